// Key management over a key database (a PKCS#12 file): the password's expiry
// (a PKCS#12 password never expires) and changing the password, which writes
// the file again atomically with its mode kept. Failures carry the fixed
// texts that vsc_strerror of libvsc8ssl_64.so gives; the caller names the file.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vsc8_exports.h"
#include "vsc8_internal.h"

namespace {

// Builds a PKCS#12 structure that holds every certificate and key of `db`
// with their names and key IDs, protected by `password`; null on failure.
PKCS12* repack(const Vsc8KeyDb* db, const char* password) {
    STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
    STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12* p12 = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < db->certCount; i++) {
        const Vsc8KeyDbCert& c = db->certs[i];
        PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, c.cert);
        ok = bag != nullptr &&
             (c.friendlyName == nullptr || PKCS12_add_friendlyname_utf8(bag, c.friendlyName, -1)) &&
             (c.localKeyId == nullptr ||
              PKCS12_add_localkeyid(bag, c.localKeyId->data, c.localKeyId->length));
    }
    for (int i = 0; ok && i < db->keyCount; i++) {
        const Vsc8KeyDbKey& k = db->keys[i];
        PKCS12_SAFEBAG* bag =
            PKCS12_add_key(&keyBags, k.key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, password);
        ok = bag != nullptr &&
             (k.friendlyName == nullptr || PKCS12_add_friendlyname_utf8(bag, k.friendlyName, -1)) &&
             (k.localKeyId == nullptr ||
              PKCS12_add_localkeyid(bag, k.localKeyId->data, k.localKeyId->length));
    }
    if (ok && certBags != nullptr)
        ok = PKCS12_add_safe(&safes, certBags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, password) == 1;
    if (ok && keyBags != nullptr) ok = PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1;
    if (ok) p12 = PKCS12_add_safes(safes, 0);
    if (p12 != nullptr &&
        PKCS12_set_mac(p12, password, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()) != 1) {
        PKCS12_free(p12);
        p12 = nullptr;
    }
    sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
    sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return p12;
}

// Writes `p12` over `path` through a temporary file beside it, so that a
// reader sees the old file or the new one, never a part; keeps the mode.
int replaceFile(const char* path, PKCS12* p12, mode_t mode) {
    unsigned char* der = nullptr;
    int length = i2d_PKCS12(p12, &der);
    if (length <= 0)
        return vsc8FailWithOpenssl(VSC8_RC_KEYDB_WRITE, "cannot encode the key database");
    size_t pathLength = strlen(path);
    auto* temporary = static_cast<char*>(malloc(pathLength + 8));
    if (temporary == nullptr) {
        OPENSSL_free(der);
        return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    }
    snprintf(temporary, pathLength + 8, "%s.XXXXXX", path);
    int rc = 0;
    int fd = mkstemp(temporary);
    if (fd < 0) {
        rc = vsc8Fail(VSC8_RC_KEYDB_WRITE, "cannot create a file beside the key database %s: %s",
                      path, strerror(errno));
    } else {
        ssize_t written = 0;
        while (written < length) {
            ssize_t n = write(fd, der + written, (size_t)(length - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += n;
        }
        bool ok = written == length && fchmod(fd, mode & 07777) == 0 && fsync(fd) == 0;
        int saved = errno;
        if (close(fd) != 0) ok = false;
        if (ok && rename(temporary, path) != 0) {
            ok = false;
            saved = errno;
        }
        if (!ok) {
            unlink(temporary);
            rc = vsc8Fail(VSC8_RC_KEYDB_WRITE, "cannot write the key database %s: %s", path,
                          strerror(saved));
        }
    }
    free(temporary);
    OPENSSL_free(der);
    return rc;
}

}  // namespace

VSC8_EXPORT int VSCKM_Init() {
    return OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : vsc8FailPlain(VSC8_RC_NO_MEMORY);
}

VSC8_EXPORT int VSCKM_GetKeyDbPwdExpireTime(const char* file, const char* password,
                                            int64_t* expiry) {
    if (file == nullptr || password == nullptr || expiry == nullptr)
        return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    *expiry = 0;  // a PKCS#12 password does not expire
    Vsc8KeyDb db;
    int rc = vsc8KeyDbRead(file, password, &db);
    vsc8KeyDbFree(&db);
    return rc;
}

VSC8_EXPORT int VSCKM_ChangeKeyDbPwd(const char* file, const char* oldPassword,
                                     const char* newPassword, int flags) {
    if (file == nullptr || oldPassword == nullptr || newPassword == nullptr || flags != 0)
        return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    struct stat st {};
    if (stat(file, &st) != 0)
        return vsc8Fail(VSC8_RC_KEYDB_READ, "cannot open the key database %s: %s", file,
                        strerror(errno));
    Vsc8KeyDb db;
    int rc = vsc8KeyDbRead(file, oldPassword, &db);
    if (rc == 0) {
        PKCS12* p12 = repack(&db, newPassword);
        if (p12 == nullptr) {
            rc = vsc8FailWithOpenssl(VSC8_RC_KEYDB_WRITE, "cannot build the key database");
        } else {
            rc = replaceFile(file, p12, st.st_mode);
            PKCS12_free(p12);
        }
    }
    vsc8KeyDbFree(&db);
    return rc;
}
