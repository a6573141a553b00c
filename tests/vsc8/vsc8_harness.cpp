/*
 * Gives the tests their tools: the toolkit's entry points loaded at run time, throwaway
 * certificates and key databases, a small TLS server on loopback, and a client that drives the
 * toolkit. A test usually makes identities, writes them to a key database, opens an environment on
 * it and connects a Client to a server that uses a matching identity. The I/O callbacks given to
 * each environment count their traffic in one process-wide record. Setup steps that cannot
 * sensibly fail abort the process, while results a test may want to examine are returned.
 */
#include "vsc8_harness.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_stream.h"

namespace {

void* mustLoad(const std::string& path) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps the library's symbols from satisfying lookups by libraries loaded later.
    // The handle is never closed, so the function pointers stay valid until exit.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        abort();
    }
    return handle;
}

// The caller names the function type and nothing checks it against the library, so a wrong T
// compiles and fails only when called.
template <typename T>
T mustFind(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) {
        fprintf(stderr, "the toolkit has no %s\n", name);
        abort();
    }
    return reinterpret_cast<T>(symbol);
}

// The issuer is needed for values derived from it, such as the authority key identifier; a
// self-signed certificate passes itself. X509_add_ext() stores a copy, so the extension is freed
// here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) {
        fprintf(stderr, "cannot add extension %d=%s\n", nid, value.c_str());
        abort();
    }
    X509_EXTENSION_free(ext);
}

// Wraps the real read callback and notes the timeout it was given. Only positive results add to
// the byte count, so errors and end of stream leave it alone.
int recordingRead(int socket, void* buffer, int length, void* userData) {
    CallbackRecord& r = callbackRecord();
    TlsIoUserData data;
    // Copying the bytes out avoids assuming that userData is aligned for the struct.
    memcpy(&data, userData, sizeof data);
    r.lastTimeout = data.timeout;
    // Counts I/O that came before any socket option call since the last reset, which lets a test
    // check the order of the callbacks.
    if (r.socketOptionCalls == 0) r.ioBeforeSocketOptions++;
    int n = plugin_ssl_read(socket, buffer, length, userData);
    if (n > 0) r.bytesRead += (uint64_t)n;
    return n;
}

int recordingWrite(int socket, const void* buffer, int length, void* userData) {
    CallbackRecord& r = callbackRecord();
    TlsIoUserData data;
    memcpy(&data, userData, sizeof data);
    r.lastTimeout = data.timeout;
    if (r.socketOptionCalls == 0) r.ioBeforeSocketOptions++;
    int n = plugin_ssl_write(socket, buffer, length, userData);
    if (n > 0) r.bytesWritten += (uint64_t)n;
    return n;
}

int recordingSocketOptions(int socket, int option, void* argument) {
    CallbackRecord& r = callbackRecord();
    r.socketOptionCalls++;
    r.socketOption = option;
    // Without an argument the recorded timeout keeps its former value, which is -1 after a reset.
    if (argument != nullptr) {
        int64_t timeout;
        memcpy(&timeout, argument, sizeof timeout);
        r.socketOptionTimeout = timeout;
    }
    return setsocketoptions_callback(socket, option, argument);
}

}  // namespace

std::string vsc8LibraryDir() {
    return std::string(TOLVARO_BINARY_DIR) + "/vsc8/vsc8_64";
}

const Vsc8Toolkit& vsc8() {
    // The language runs this initializer once, even when several threads make the first call
    // together; the others wait until the table is complete.
    static const Vsc8Toolkit toolkit = [] {
        void* ssl = mustLoad(vsc8LibraryDir() + "/libvsc8ssl_64.so");
        void* km = mustLoad(vsc8LibraryDir() + "/libvsc8km_64.so");
        Vsc8Toolkit t{};
        t.environmentOpen = mustFind<VscEnvironmentOpenFn>(ssl, "vsc_environment_open");
        t.environmentInit = mustFind<VscEnvironmentInitFn>(ssl, "vsc_environment_init");
        t.environmentClose = mustFind<VscEnvironmentCloseFn>(ssl, "vsc_environment_close");
        t.open = mustFind<VscSecureSocOpenFn>(ssl, "vsc_secure_soc_open");
        t.init = mustFind<VscSecureSocInitFn>(ssl, "vsc_secure_soc_init");
        t.read = mustFind<VscSecureSocReadFn>(ssl, "vsc_secure_soc_read");
        t.write = mustFind<VscSecureSocWriteFn>(ssl, "vsc_secure_soc_write");
        t.close = mustFind<VscSecureSocCloseFn>(ssl, "vsc_secure_soc_close");
        t.misc = mustFind<VscSecureSocMiscFn>(ssl, "vsc_secure_soc_misc");
        t.setBuffer = mustFind<VscAttributeSetBufferFn>(ssl, "vsc_attribute_set_buffer");
        t.getBuffer = mustFind<VscAttributeGetBufferFn>(ssl, "vsc_attribute_get_buffer");
        t.setNumeric = mustFind<VscAttributeSetNumericFn>(ssl, "vsc_attribute_set_numeric_value");
        t.getNumeric = mustFind<VscAttributeGetNumericFn>(ssl, "vsc_attribute_get_numeric_value");
        t.setEnum = mustFind<VscAttributeSetEnumFn>(ssl, "vsc_attribute_set_enum");
        t.getEnum = mustFind<VscAttributeGetEnumFn>(ssl, "vsc_attribute_get_enum");
        t.setCallback = mustFind<VscAttributeSetCallbackFn>(ssl, "vsc_attribute_set_callback");
        t.certInfo = mustFind<VscAttributeGetCertInfoFn>(ssl, "vsc_attribute_get_cert_info");
        t.lastValidationError =
            mustFind<VscGetLastValidationErrorFn>(ssl, "vsc_get_last_validation_error");
        t.strerror = mustFind<VscStrerrorFn>(ssl, "vsc_strerror");
        t.kmInit = mustFind<VsckmInitFn>(km, "VSCKM_Init");
        t.kmExpiry = mustFind<VsckmGetKeyDbPwdExpireTimeFn>(km, "VSCKM_GetKeyDbPwdExpireTime");
        t.kmChangePassword = mustFind<VsckmChangeKeyDbPwdFn>(km, "VSCKM_ChangeKeyDbPwd");
        return t;
    }();
    return toolkit;
}

// Owns both objects. The OpenSSL free functions accept null, so a half-built identity can be
// destroyed too.
Identity::~Identity() {
    EVP_PKEY_free(key);
    X509_free(cert);
}

// Builds a P-256 certificate, signed by the issuer or by its own key when issuer is null. The
// order matters: key and subject come first because later steps read them, and the signature comes
// last because it covers everything else.
Identity makeIdentity(const CertSpec& spec, const Identity* issuer) {
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (id.key == nullptr || id.cert == nullptr) abort();
    // The field is zero-based, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(id.cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // With the top bit clear, the encoded serial number needs no extra leading zero byte and stays
    // within eight bytes.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(id.cert));
    BN_free(bn);
    // Offsets are in days from now: -1 and 365 become -86400 and 31536000 seconds, valid from
    // yesterday for a year ahead. A negative notAfterDays gives an expired certificate.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), spec.notBeforeDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), spec.notAfterDays * 86400L);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, (const unsigned char*)"Vsc8 Test", -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               (const unsigned char*)spec.commonName.c_str(), -1, -1, 0);
    // For a self-signed certificate this reads back the subject filled in just above, so the name
    // entries must already be there.
    X509* issuerCert = issuer != nullptr ? issuer->cert : id.cert;
    X509_set_issuer_name(id.cert, X509_get_subject_name(issuerCert));
    // "hash" is computed from the public key, which therefore has to be set by now. Certificates
    // issued by this one later copy the value into their authority key identifier.
    addExtension(id.cert, issuerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr)
        addExtension(id.cert, issuerCert, NID_authority_key_identifier, "keyid:always");
    if (spec.ca) {
        addExtension(id.cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(id.cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(id.cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(id.cert, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(id.cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
        std::string san;
        // Joins the names into one value: "a.test" and "b.test" give "DNS:a.test,DNS:b.test". With
        // no names at all the extension is left out. A CA certificate ignores both lists.
        for (const std::string& d : spec.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        for (const std::string& i : spec.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + i;
        if (!san.empty()) addExtension(id.cert, issuerCert, NID_subject_alt_name, san);
    }
    EVP_PKEY* signer = issuer != nullptr ? issuer->key : id.key;
    // Any change to the certificate after this point would invalidate the signature.
    if (X509_sign(id.cert, signer, EVP_sha256()) == 0) abort();
    // decode the extensions once, before server threads share the certificate
    (void)X509_check_purpose(id.cert, -1, 0);
    return id;
}

// The certificate comes first, then, on request, the private key without encryption, as no cipher
// is passed.
std::string pemOf(const Identity& id, bool withKey) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, id.cert);
    if (withKey) PEM_write_bio_PrivateKey(out, id.key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    // The pointer leads into the BIO's own memory, so the text must be copied before BIO_free().
    std::string text(data, (size_t)length);
    BIO_free(out);
    return text;
}

std::string subjectOf(X509* cert) {
    BIO* out = BIO_new(BIO_s_mem());
    // RFC 2253 order puts the last entry first, so a certificate from makeIdentity() for "client1"
    // reads "CN=client1,O=Vsc8 Test".
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long length = BIO_get_mem_data(out, &data);
    std::string text(data, (size_t)length);
    BIO_free(out);
    return text;
}

// Writes a PKCS#12 file with the anchors and, if client is given, its key and certificate under
// the label. Without a client the label is ignored.
void writeKeyDb(const std::string& path, const std::string& password,
                const std::vector<const Identity*>& anchors, const Identity* client,
                const std::string& label) {
    STACK_OF(X509)* cas = sk_X509_new_null();
    // The stack only borrows the certificates: pushing takes no reference, and sk_X509_free()
    // frees the stack but not its elements.
    for (const Identity* a : anchors) sk_X509_push(cas, a->cert);
    PKCS12* p12 = PKCS12_create(password.c_str(), client != nullptr ? label.c_str() : nullptr,
                                client != nullptr ? client->key : nullptr,
                                client != nullptr ? client->cert : nullptr, cas, 0, 0, 0, 0, 0);
    sk_X509_free(cas);
    if (p12 == nullptr) abort();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || i2d_PKCS12_fp(f, p12) != 1) abort();
    fclose(f);
    PKCS12_free(p12);
}

// Assembles the PKCS#12 file bag by bag so that each anchor carries its own friendly name. It
// holds certificates only, no private key. The bags are encrypted with the password, and the MAC
// over the whole is keyed with the same one.
void writeNamedAnchorsKeyDb(const std::string& path, const std::string& password,
                            const std::vector<std::pair<const Identity*, std::string>>& anchors) {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    for (const auto& [anchor, name] : anchors) {
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&bags, anchor->cert);
        if (bag == nullptr || PKCS12_add_friendlyname_utf8(bag, name.c_str(), -1) != 1) abort();
    }
    STACK_OF(PKCS7)* safes = nullptr;
    if (PKCS12_add_safe(&safes, bags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password.c_str()) != 1)
        abort();
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    if (p12 == nullptr ||
        PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr) != 1)
        abort();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr || i2d_PKCS12_fp(f, p12) != 1) abort();
    fclose(f);
    PKCS12_free(p12);
    // The bags and safes were encoded into the file structure rather than handed over to it, so
    // both stacks are freed here with their elements.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != (ssize_t)content.size()) abort();
    // The mode given to open() is narrowed by the umask and ignored for an existing file, so the
    // exact mode is set here. Doing it after the write means even a read-only mode works.
    fchmod(fd, (mode_t)mode);
    close(fd);
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/vsc8-test-XXXXXX";
    // mkdtemp() replaces the X characters in place, which is why it gets the string's writable
    // buffer.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) abort();
    path = made;
}

TempDir::~TempDir() {
    std::string command = "rm -rf '" + path + "'";
    // A directory that cannot be removed is only reported; it does not fail the test.
    if (system(command.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", path.c_str());
}

/* the server */

SSL_CTX* newServerContext(const Identity* identity, int minVersion, int maxVersion,
                          const Identity* clientCa) {
    // The caller owns the returned context. It holds its own references to the certificate and
    // key, so it does not depend on the Identity staying alive.
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, identity->cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity->key) != 1)
        abort();
    // Zero leaves OpenSSL's default limit in place.
    if (minVersion != 0) SSL_CTX_set_min_proto_version(ctx, minVersion);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, maxVersion);
    if (maxVersion != 0 && maxVersion < TLS1_2_VERSION) {
        // an old server as they still exist: its ciphers need the lowest level
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    // The verify flags work together: the first asks for a client certificate, the second ends the
    // handshake if none comes. The CA goes into the context's store so that the certificate can be
    // checked against it.
    if (clientCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), clientCa->cert);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname() reads back. The socket
// listens from here on, so clients may connect before start() and wait in the backlog.
LoopbackAcceptor::LoopbackAcceptor(int backlog) {
    signal(SIGPIPE, SIG_IGN);  // a client that went away is an error on the server's socket
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, (sockaddr*)&address, sizeof address) != 0 ||
        listen(listenFd_, backlog) != 0 ||
        getsockname(listenFd_, (sockaddr*)&address, &length) != 0)
        abort();
    port_ = ntohs(address.sin_port);
}

LoopbackAcceptor::~LoopbackAcceptor() {
    // Harmless if the owner has already called it: the thread is no longer joinable and the worker
    // list is empty.
    stop();
    close(listenFd_);
}

// Call it once, since assigning over a running std::thread terminates the program. serve_ is set
// before the thread exists, so the loop reads it without a lock.
void LoopbackAcceptor::start(std::function<void(int fd)> serve) {
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The accepting thread is joined before the workers are collected, so none can be added after the
// swap. A worker holds this up until its handler returns, so handlers must notice stopping() or
// end by themselves.
void LoopbackAcceptor::stop() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
}

void LoopbackAcceptor::acceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 100 ms limit bounds how long a stop can go unnoticed if nothing wakes the poll.
        int ready = poll(&p, 1, 100);
        if (stopping_) return;
        if (ready <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard<std::mutex> g(mutex_);
        // Finished threads stay in the list until stop() joins them.
        workers_.emplace_back([this, fd] { serve_(fd); });
    }
}

// Throws away what the peer sends until it closes, an error occurs or the acceptor stops. It takes
// over fd and closes it, so callers must not.
void readUntilClosed(int fd, const LoopbackAcceptor& acceptor) {
    char buffer[4096];
    while (!acceptor.stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    close(fd);
}

bool waitUntil(const std::function<bool()>& done) {
    // At most 1000 checks 10 ms apart make about 10 s. The first comes before any sleep, so a
    // condition that already holds returns at once.
    for (int i = 0; i < 1000; i++) {
        if (done()) return true;
        usleep(10000);
    }
    return false;
}

TlsServer::TlsServer(const TlsServerOptions& options)
    : options_(options),
      ctx_(newServerContext(options.identity, options.minVersion, options.maxVersion,
                            options.clientCa)),
      acceptor_(128) {
    // Started in the body, when all members exist, because a connection may be served immediately.
    acceptor_.start([this](int fd) { serve(fd); });
}

TlsServer::~TlsServer() {
    // The workers create their sessions from ctx_, so they must be gone before it is freed.
    acceptor_.stop();
    SSL_CTX_free(ctx_);
}

// Serves one connection with a protocol of newline-ended commands: "ECHO hi" returns "hi" and a
// newline, "BLOB 3" returns three bytes of the blobByte() pattern, and "QUIT" ends the session.
// Other lines get no reply.
void TlsServer::serve(int fd) {
    ServedConnection record;
    timeval limit{10, 0};
    // Limits each wait for the client to 10 s, in the handshake as well as later, so a silent
    // client cannot keep the worker, and with it stop(), waiting forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (options_.stall) {
        // take the client's hello and never answer, until it gives up
        readUntilClosed(fd, acceptor_);
    } else {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            record.handshakeOk = true;
            const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            record.sni = sni != nullptr ? sni : "";
            record.version = SSL_get_version(ssl);
            if (X509* peer = SSL_get0_peer_certificate(ssl)) record.clientSubject = subjectOf(peer);
            std::string line;
            char ch = 0;
            size_t n = 0;
            // Reading byte by byte leaves whatever follows a newline inside OpenSSL, so several
            // commands sent in one write are handled in turn.
            while (SSL_read_ex(ssl, &ch, 1, &n) == 1) {
                if (ch != '\n') {
                    line.push_back(ch);
                    continue;
                }
                std::string reply;
                if (line.rfind("ECHO ", 0) == 0) {
                    reply = line.substr(5) + "\n";
                } else if (line == "QUIT") {
                    break;
                } else if (line.rfind("BLOB ", 0) == 0) {
                    size_t size = strtoul(line.c_str() + 5, nullptr, 10);
                    reply.resize(size);
                    for (size_t i = 0; i < size; i++) reply[i] = blobByte(i);
                }
                line.clear();
                // "BLOB 0" and unknown commands leave the reply empty and skip the write.
                if (!reply.empty() && SSL_write_ex(ssl, reply.data(), reply.size(), &n) != 1) break;
            }
            SSL_shutdown(ssl);
        }
        ERR_clear_error();
        // Counted at the socket, so handshake and record overhead are included. The BIOs belong to
        // the session, so the numbers must be read before SSL_free().
        record.rawRead = BIO_number_read(SSL_get_rbio(ssl));
        record.rawWritten = BIO_number_written(SSL_get_wbio(ssl));
        SSL_free(ssl);
        close(fd);
    }
    std::lock_guard<std::mutex> g(mutex_);
    // Stored only when the connection is over, so waitServed() counts finished connections,
    // including those whose handshake failed.
    served_.push_back(record);
}

std::vector<ServedConnection> TlsServer::served() const {
    std::lock_guard<std::mutex> g(mutex_);
    return served_;
}

bool TlsServer::waitServed(size_t count) const {
    return waitUntil([&] {
        std::lock_guard<std::mutex> g(mutex_);
        return served_.size() >= count;
    });
}

// Returns a connected blocking socket that the caller must close, or -1 if nothing accepts the
// connection.
int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void CallbackRecord::reset() {
    bytesRead = 0;
    bytesWritten = 0;
    socketOptionCalls = 0;
    ioBeforeSocketOptions = 0;
    // -1 marks a timeout that no callback has reported yet.
    lastTimeout = -1;
    socketOptionTimeout = -1;
    socketOption = 0;
}

CallbackRecord& callbackRecord() {
    // One record serves all connections of the process, so its numbers add up across them until
    // reset() is called.
    static CallbackRecord record;
    return record;
}

VscIoCallbacks recordingCallbacks() {
    VscIoCallbacks callbacks{};
    callbacks.read = recordingRead;
    callbacks.write = recordingWrite;
    callbacks.socketOptions = recordingSocketOptions;
    return callbacks;
}

// Returns the environment even when its initialization fails, with the result in initCode, so
// tests can examine bad passwords or labels. The caller closes it. Empty fields of the spec are
// not passed on at all, which leaves those attributes unset.
VscHandle openEnvironment(const EnvSpec& spec, int* initCode) {
    const Vsc8Toolkit& t = vsc8();
    VscHandle environment = nullptr;
    if (t.environmentOpen(&environment) != 0) abort();
    // Static, so the address handed to the toolkit stays valid however long an environment lives.
    static VscIoCallbacks callbacks = recordingCallbacks();
    if (t.setCallback(environment, VSC_IO_CALLBACK, &callbacks) != 0) abort();
    if (t.setBuffer(environment, VSC_KEYRING_FILE, spec.keyDb.c_str(), 0) != 0) abort();
    if (!spec.password.empty() &&
        t.setBuffer(environment, VSC_KEYRING_PW, spec.password.c_str(), 0) != 0)
        abort();
    if (!spec.stashFile.empty() &&
        t.setBuffer(environment, VSC_KEYRING_STASH_FILE, spec.stashFile.c_str(), 0) != 0)
        abort();
    if (!spec.label.empty() &&
        t.setBuffer(environment, VSC_KEYRING_LABEL, spec.label.c_str(), 0) != 0)
        abort();
    *initCode = t.environmentInit(environment);
    return environment;
}

// Connects, configures the connection and runs init, whose result goes to code. If an earlier step
// fails the constructor returns with code unchanged, and the destructor releases whatever was
// opened.
Client::Client(VscHandle environment, int port, const std::string& host, int64_t timeoutSeconds) {
    const Vsc8Toolkit& t = vsc8();
    fd = connectLoopback(port);
    if (fd < 0 || t.open(environment, &connection) != 0) return;
    // Filled in before the struct is handed over below, so the toolkit sees the right timeout from
    // the first callback.
    userData.timeout = timeoutSeconds;
    if (t.setNumeric(connection, VSC_FD, fd) != 0 ||
        t.setBuffer(connection, VSC_USER_DATA, reinterpret_cast<const char*>(&userData),
                    sizeof userData) != 0)
        return;
    // With an empty host no peer name is set on the connection.
    if (!host.empty() && t.setBuffer(connection, VSC_PEER_HOST_NAME, host.c_str(), 0) != 0) return;
    code = t.init(connection);
}

Client::~Client() {
    // The socket must outlive the toolkit's connection: if closed first, its number could be
    // reused by another thread while the toolkit still refers to it.
    if (connection != nullptr) vsc8().close(&connection);
    if (fd >= 0) close(fd);
}

bool Client::send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        int count = 0;
        // A write may take only part of the data, so the loop goes on from where it stopped.
        // Success with nothing written counts as failure, since it would otherwise loop forever.
        if (vsc8().write(connection, data.data() + sent, (int)(data.size() - sent), &count) != 0 ||
            count <= 0)
            return false;
        sent += (size_t)count;
    }
    return true;
}

// Reads until at least expect bytes have come, so 20000 bytes take two reads or more with this
// buffer. An error or end of stream returns what arrived so far. The result can also be longer
// than expect, because each read offers the whole buffer.
std::string Client::receive(size_t expect) {
    std::string out;
    char buffer[16384];
    while (out.size() < expect) {
        int count = 0;
        if (vsc8().read(connection, buffer, sizeof buffer, &count) != 0 || count == 0) break;
        out.append(buffer, (size_t)count);
    }
    return out;
}

std::string Client::text(int attribute) const {
    char* value = nullptr;
    int length = 0;
    // A failed call and an attribute without a value both give an empty string, so callers cannot
    // tell them apart.
    if (vsc8().getBuffer(connection, attribute, &value, &length) != 0 || value == nullptr)
        return "";
    return std::string(value, (size_t)length);
}
