// Arbitrary bytes as a TLS server's answer, fed to our toolkit's client
// handshake through the I/O callbacks in memory, in pieces whose size the
// input's first byte picks. Whatever the handshake makes of them, every
// attribute a caller reads afterwards must be safe to read.
#include <fcntl.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vsc8_exports.h"

namespace {

// One environment, opened once with a throwaway key database, serves every input, while each input
// gets a connection of its own. The global feed carries the input to feedRead, so it must be
// filled before the handshake starts. After the handshake, failed or not, the attributes are read
// back and the connection is closed.
struct Feed {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t piece;  // at most this much per read
} feed;

// Returns the smallest of what is left, what was asked for and the piece size. With 12 bytes left,
// a request for 5 and pieces of 7, successive calls give 5, 5, 2 and then 0.
int feedRead(int, void* buffer, int length, void*) {
    size_t n = feed.size - feed.at;
    if (n > (size_t)length) n = (size_t)length;
    if (n > feed.piece) n = feed.piece;
    memcpy(buffer, feed.data + feed.at, n);
    feed.at += n;
    return (int)n;  // 0 at the end: the server closed
}

// Claims the full length as sent, so the client's own output never fails or comes up short and is
// simply dropped.
int sinkWrite(int, const void*, int length, void*) {
    return length;
}

int noOptions(int, int, void*) {
    return 0;
}

VscIoCallbacks callbacks = {feedRead, sinkWrite, nullptr, noOptions, nullptr, nullptr};
VscHandle environment = nullptr;
int descriptor = -1;

// A key database that trusts one CA of its own.
bool makeKeyDb(const char* path) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (key == nullptr || cert == nullptr) return false;
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a day in the past, so the certificate is already valid when the handshake runs.
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               (const unsigned char*)"Fuzz CA", -1, -1, 0);
    // Issuer equals subject, which makes this a self-signed root. Names, dates and key must all be
    // set before signing, because the signature covers them.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    STACK_OF(X509)* cas = sk_X509_new_null();
    sk_X509_push(cas, cert);
    // Key and own certificate are null: the file holds the CA certificate and no private key.
    PKCS12* p12 = PKCS12_create("fuzz", nullptr, nullptr, nullptr, cas, 0, 0, 0, 0, 0);
    FILE* f = p12 != nullptr ? fopen(path, "wb") : nullptr;
    bool ok = f != nullptr && i2d_PKCS12_fp(f, p12) == 1;
    if (f != nullptr) fclose(f);
    PKCS12_free(p12);
    // Frees the stack alone; pushing took no reference, so the certificate is released separately.
    sk_X509_free(cas);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char path[] = "/tmp/vsc8-fuzz-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) abort();
    close(fd);
    bool made = makeKeyDb(path);
    if (!made || vsc_environment_open(&environment) != 0 ||
        vsc_attribute_set_callback(environment, VSC_IO_CALLBACK, &callbacks) != 0 ||
        vsc_attribute_set_buffer(environment, VSC_KEYRING_FILE, path, 0) != 0 ||
        vsc_attribute_set_buffer(environment, VSC_KEYRING_PW, "fuzz", 0) != 0 ||
        vsc_environment_init(environment) != 0)
        abort();
    // The path must exist until initialisation has succeeded; nothing below uses it again.
    unlink(path);
    descriptor =
        open("/dev/null", O_RDWR);  // the connection needs a real descriptor; no byte goes to it
    if (descriptor < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t pieces[] = {1, 5, 7, 64, 1024, 1u << 20};
    // Resets the read position too, so no input resumes where the last one stopped. A first byte
    // of 0x83 (131) gives 131 % 6 = 5, the 1 MiB piece, and its top bit selects the IP address as
    // host.
    feed = {data + 1, size - 1, 0, pieces[data[0] % 6]};
    const char* host = (data[0] & 0x80) != 0 ? "127.0.0.1" : "fuzz.test";

    VscHandle connection = nullptr;
    if (vsc_secure_soc_open(environment, &connection) != 0) abort();
    TlsIoUserData userData{};
    userData.timeout = 1;
    // Setup doesn't depend on the input, so a failure here aborts, whereas a failed handshake is
    // an accepted outcome.
    if (vsc_attribute_set_numeric_value(connection, VSC_FD, descriptor) != 0 ||
        vsc_attribute_set_buffer(connection, VSC_USER_DATA,
                                 reinterpret_cast<const char*>(&userData), sizeof userData) != 0 ||
        vsc_attribute_set_buffer(connection, VSC_PEER_HOST_NAME, host, 0) != 0)
        abort();
    int code = vsc_secure_soc_init(connection);
    if (vsc_strerror(code) == nullptr) abort();
    if (code == 0) {
        char buffer[256];
        int count = 0;
        (void)vsc_secure_soc_read(connection, buffer, sizeof buffer, &count);
        (void)vsc_secure_soc_write(connection, "x", 1, &count);
    }

    /* what a caller reads after the handshake, whatever its outcome */
    VscCertDataElem* elements = nullptr;
    int count = 0;
    // The length must match strlen exactly: a NUL inside a value, or a missing terminator, would
    // make the two differ.
    if (vsc_attribute_get_cert_info(connection, VSC_PARTNER_CERT_INFO, &elements, &count) == 0)
        for (int i = 0; i < count; i++)
            if (elements[i].value == nullptr ||
                strlen(elements[i].value) != (size_t)elements[i].length)
                abort();
    for (int attribute : {VSC_CERT_VALIDATION_SUBJECT, VSC_CERT_VALIDATION_LOG, VSC_USER_DATA}) {
        char* value = nullptr;
        int length = 0;
        // The user data is a binary struct that may hold zero bytes, so it is fetched but left out
        // of the strlen comparison.
        if (vsc_attribute_get_buffer(connection, attribute, &value, &length) == 0 &&
            attribute != VSC_USER_DATA && strlen(value) != (size_t)length)
            abort();
    }
    if (vsc_strerror(vsc_get_last_validation_error(connection)) == nullptr) abort();
    // Closing must succeed even after a failed handshake, and must null the caller's handle.
    if (vsc_secure_soc_close(&connection) != 0 || connection != nullptr) abort();
    return 0;
}
