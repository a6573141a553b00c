// Inside the vsc8 TLS toolkit: its return codes, the failure texts, secrets and
// the key database reader that both of its libraries share.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>

#include "lib_security_abi.h"

// --- Return codes (vsc_strerror gives their texts) ------------------------------
inline constexpr int VSC8_RC_BAD_HANDLE = 401;
inline constexpr int VSC8_RC_BAD_ARGUMENT = 402;
inline constexpr int VSC8_RC_BAD_ATTRIBUTE = 403;
inline constexpr int VSC8_RC_BAD_VALUE = 404;
inline constexpr int VSC8_RC_NO_MEMORY = 405;
inline constexpr int VSC8_RC_WRONG_STATE = 406;
inline constexpr int VSC8_RC_IO_ERROR = 407;
inline constexpr int VSC8_RC_CONNECTION_CLOSED = VSC_RC_CONNECTION_CLOSED;  // 408
inline constexpr int VSC8_RC_HANDSHAKE_FAILED = 409;
inline constexpr int VSC8_RC_PROTOCOL_ERROR = 410;
inline constexpr int VSC8_RC_NO_HOST_NAME = 411;
inline constexpr int VSC8_RC_TLS_SETUP = 412;
inline constexpr int VSC8_RC_NO_KEYDB = 420;
inline constexpr int VSC8_RC_KEYDB_READ = 421;
inline constexpr int VSC8_RC_KEYDB_FORMAT = 422;
inline constexpr int VSC8_RC_KEYDB_PASSWORD = 423;
inline constexpr int VSC8_RC_NO_PASSWORD = 424;
inline constexpr int VSC8_RC_NO_TRUST_ANCHOR = 425;
inline constexpr int VSC8_RC_LABEL_NOT_FOUND = 426;
inline constexpr int VSC8_RC_LABEL_NO_KEY = 427;
inline constexpr int VSC8_RC_STASH_READ = 428;
inline constexpr int VSC8_RC_STASH_MODE = 429;
inline constexpr int VSC8_RC_STASH_TOO_LONG = 430;
inline constexpr int VSC8_RC_FIPS_UNAVAILABLE = 431;
inline constexpr int VSC8_RC_PKCS11_UNSUPPORTED = 432;
inline constexpr int VSC8_RC_KEYDB_WRITE = 433;
inline constexpr int VSC8_RC_DATA_PENDING = VSC_RC_DATA_PENDING;  // 435
inline constexpr int VSC8_RC_IO_TIMEOUT = VSC_RC_IO_TIMEOUT;      // 502
// A certificate-validation failure: this base plus OpenSSL's X509_V_ERR_* code,
// so that its text is OpenSSL's own ("certificate has expired").
inline constexpr int VSC8_RC_VALIDATION_BASE = 1000;
inline constexpr int VSC8_RC_VALIDATION_LAST = 1999;

// Records a failure of this thread with a text of its own (the file it
// concerns, OpenSSL's reason) and returns the code. vsc_strerror(code) on the
// same thread gives that text until the thread's next failure; any other
// code, or another thread, gets the code's fixed text.
int vsc8Fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Records a failure that has only its fixed text; returns the code.
int vsc8FailPlain(int code);
// The text of a code; never null.
const char* vsc8ErrorText(int code);
// Appends OpenSSL's first queued reason (or nothing) to the thread's text of
// `code`, clears the queue and returns the code.
int vsc8FailWithOpenssl(int code, const char* what);

// --- Secrets ----------------------------------------------------------------------
// A heap copy of `length` bytes (NUL-terminated); null without memory.
char* vsc8SecretCopy(const char* value, size_t length);
// Cleanses and frees a secret made by vsc8SecretCopy; accepts null; clears *secret.
void vsc8SecretFree(char** secret);

// Reads the first line of a stash file (without its '\n', as OpenSSL's "file:"
// password source reads it) into a new secret. Refuses a file that its group
// or others may read or write, and a line longer than the bound.
[[nodiscard]] int vsc8ReadStashFile(const char* path, char** password);

// --- Key database (a PKCS#12 file) --------------------------------------------------
struct Vsc8KeyDbCert {
    X509* cert;
    char* friendlyName;             // UTF-8 or null
    ASN1_OCTET_STRING* localKeyId;  // or null
    EVP_PKEY* key;                  // the database's key for this certificate, or null
};

struct Vsc8KeyDbKey {
    EVP_PKEY* key;
    char* friendlyName;
    ASN1_OCTET_STRING* localKeyId;
};

// Everything a key database holds; destroy with vsc8KeyDbFree.
struct Vsc8KeyDb {
    Vsc8KeyDbCert* certs;
    int certCount;
    Vsc8KeyDbKey* keys;
    int keyCount;
};

// Reads and decrypts the key database at `path` with the password (its MAC
// checked) into *db, which the caller frees with vsc8KeyDbFree (also after
// a failure). Each certificate is paired with the key whose public half it
// carries.
[[nodiscard]] int vsc8KeyDbRead(const char* path, const char* password, Vsc8KeyDb* db);
void vsc8KeyDbFree(Vsc8KeyDb* db);
