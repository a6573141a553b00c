// The toolkit's codes and their texts, with the thread's last detailed failure.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vsc8_internal.h"

namespace {

// The last failure of this thread with its own text. The text is kept until
// the thread's next failure, so a caller that logs the code right after the
// call (on the same thread) gets it.
struct LastFailure {
    // 0 means that no detailed text is held. A new thread starts there, since thread_local storage
    // is zeroed.
    int code;
    char text[1024];
};
// One buffer per thread needs no lock, but a pointer into it is good only until the same thread
// fails again.
thread_local LastFailure lastFailure;

struct CodeText {
    int code;
    const char* text;
};

// vsc8ErrorText searches this table from the top, so a new return code needs an entry here or it
// reads as unknown. Validation codes from 1000 to 1999 are left out because OpenSSL supplies their
// texts.
constexpr CodeText CODE_TEXTS[] = {
    {VSC_RC_OK, "no error"},
    {VSC8_RC_BAD_HANDLE, "invalid toolkit handle"},
    {VSC8_RC_BAD_ARGUMENT, "invalid argument"},
    {VSC8_RC_BAD_ATTRIBUTE, "attribute not supported for this handle"},
    {VSC8_RC_BAD_VALUE, "value not supported for this attribute"},
    {VSC8_RC_NO_MEMORY, "out of memory"},
    {VSC8_RC_WRONG_STATE, "operation not allowed in the handle's current state"},
    {VSC8_RC_IO_ERROR, "I/O callback failed"},
    {VSC8_RC_CONNECTION_CLOSED, "connection closed by the peer"},
    {VSC8_RC_HANDSHAKE_FAILED, "TLS handshake failed"},
    {VSC8_RC_PROTOCOL_ERROR, "TLS protocol error"},
    {VSC8_RC_NO_HOST_NAME,
     "no host name set on the connection: the server's certificate cannot be checked"},
    {VSC8_RC_TLS_SETUP, "TLS set-up failed"},
    {VSC8_RC_NO_KEYDB, "no key database set"},
    {VSC8_RC_KEYDB_READ, "cannot read the key database"},
    {VSC8_RC_KEYDB_FORMAT, "the key database is not a PKCS#12 file"},
    {VSC8_RC_KEYDB_PASSWORD,
     "wrong key database password, or a key database that cannot be decrypted"},
    {VSC8_RC_NO_PASSWORD, "neither a key database password nor a stash file set"},
    {VSC8_RC_NO_TRUST_ANCHOR,
     "the key database holds no trusted certificate (a certificate without a key)"},
    {VSC8_RC_LABEL_NOT_FOUND, "the certificate label names no certificate in the key database"},
    {VSC8_RC_LABEL_NO_KEY,
     "the certificate the label names has no private key in the key database"},
    {VSC8_RC_STASH_READ, "cannot read the stash file"},
    {VSC8_RC_STASH_MODE, "the stash file must be readable by its owner only (mode 0600)"},
    {VSC8_RC_STASH_TOO_LONG, "the stash file's first line is too long"},
    {VSC8_RC_FIPS_UNAVAILABLE, "FIPS mode is not available: this toolkit has no FIPS provider"},
    {VSC8_RC_PKCS11_UNSUPPORTED, "PKCS#11 devices are not supported by this toolkit"},
    {VSC8_RC_KEYDB_WRITE, "cannot write the key database"},
    {VSC8_RC_DATA_PENDING, "data arrived on an idle connection"},
    {VSC8_RC_IO_TIMEOUT, "timed out waiting for the socket"},
};

}  // namespace

// Formats straight into the thread's buffer, so no argument may be a text that vsc8ErrorText
// returned from that buffer: source and target would overlap.
int vsc8Fail(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A text that is too long is cut, not refused: 2000 characters leave the first 1023 and a NUL,
    // and n is still 2000.
    int n = vsnprintf(lastFailure.text, sizeof lastFailure.text, format, args);
    va_end(args);
    // When formatting fails the buffer can't be relied on, so 0 sends vsc8ErrorText to the fixed
    // text.
    lastFailure.code = n >= 0 ? code : 0;
    return code;
}

int vsc8FailPlain(int code) {
    // Drops an older detail for the same code. After a vsc8Fail with 421 that named one file, a
    // plain 421 must not show that file's name again.
    lastFailure.code = 0;
    return code;
}

int vsc8FailWithOpenssl(int code, const char* what) {
    // Peeks at the oldest queued error, which is normally the root cause; later entries tend to be
    // callers reporting it again. The queue is emptied only after the reason has been looked up.
    unsigned long e = ERR_peek_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    ERR_clear_error();
    if (reason == nullptr) return vsc8Fail(code, "%s", what);
    return vsc8Fail(code, "%s: %s", what, reason);
}

const char* vsc8ErrorText(int code) {
    // Without the test for 0, asking for code 0 would match the "no detail" mark and return
    // whatever the buffer last held.
    if (code != 0 && lastFailure.code == code) return lastFailure.text;
    if (code >= VSC8_RC_VALIDATION_BASE && code <= VSC8_RC_VALIDATION_LAST) {
        // Code 1010 becomes 10, X509_V_ERR_CERT_HAS_EXPIRED, and so gives "certificate has
        // expired".
        const char* text = X509_verify_cert_error_string(code - VSC8_RC_VALIDATION_BASE);
        return text != nullptr ? text : "certificate validation failed";
    }
    for (const CodeText& entry : CODE_TEXTS)
        if (entry.code == code) return entry.text;
    return "unknown toolkit error code";
}

char* vsc8SecretCopy(const char* value, size_t length) {
    auto* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    // A null value is allowed with length 0, and memcpy must not be given a null pointer even for
    // no bytes.
    if (length > 0) memcpy(copy, value, length);
    copy[length] = '\0';
    return copy;
}

void vsc8SecretFree(char** secret) {
    if (secret == nullptr || *secret == nullptr) return;
    // OPENSSL_cleanse is used because a plain memset just before free may be optimized away.
    OPENSSL_cleanse(*secret, strlen(*secret));
    free(*secret);
    *secret = nullptr;
}
