// The key database (a PKCS#12 file) and the stash file that holds its password.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vsc8_internal.h"

namespace {

// OpenSSL's "file:" source reads at most this much of the first line.
constexpr size_t STASH_LINE_MAX = 1023;

// Returns a copy, because the bag is freed while the database entry lives on. Null stands for an
// absent ID, one of another type, or a failed copy.
ASN1_OCTET_STRING* localKeyIdOf(const PKCS12_SAFEBAG* bag) {
    const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
    if (attr == nullptr || attr->type != V_ASN1_OCTET_STRING) return nullptr;
    return ASN1_OCTET_STRING_dup(attr->value.octet_string);
}

// Makes room for one more element; call it before each append with the current count. The capacity
// isn't stored but follows from the count, so the array must grow through this function alone. T
// must be a plain struct, as realloc moves its bytes.
template <typename T>
bool grow(T** array, int count) {
    // doubles at powers of two; the arrays stay small
    if (count != 0 && (count & (count - 1)) != 0) return true;
    // Count 0 gives room for 4, count 1 for 2, count 2 for 4; count 3 returned above, and count 4
    // gives 8. There is thus room for index `count` each time.
    size_t wanted = count == 0 ? 4 : (size_t)count * 2;
    auto* bigger = static_cast<T*>(realloc(*array, wanted * sizeof(T)));
    // A failed realloc leaves the old block valid and still in *array, where vsc8KeyDbFree finds
    // it.
    if (bigger == nullptr) return false;
    *array = bigger;
    return true;
}

// Declared ahead because addBag and addBags call each other for nested bags.
int addBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int passwordLength,
            Vsc8KeyDb* db, int depth);

int addBag(const PKCS12_SAFEBAG* bag, const char* password, int passwordLength, Vsc8KeyDb* db,
           int depth) {
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
            EVP_PKEY* key = nullptr;
            if (PKCS12_SAFEBAG_get_nid(bag) == NID_keyBag) {
                // This structure belongs to the bag and must not be freed here, unlike the
                // decrypted one below, which is new and is released once the key is made from it.
                const PKCS8_PRIV_KEY_INFO* plain = PKCS12_SAFEBAG_get0_p8inf(bag);
                key = plain != nullptr ? EVP_PKCS82PKEY(plain) : nullptr;
            } else {
                PKCS8_PRIV_KEY_INFO* info = PKCS12_decrypt_skey(bag, password, passwordLength);
                if (info == nullptr)
                    return vsc8FailWithOpenssl(VSC8_RC_KEYDB_PASSWORD,
                                               "cannot decrypt a key of the key database");
                key = EVP_PKCS82PKEY(info);
                PKCS8_PRIV_KEY_INFO_free(info);
            }
            if (key == nullptr)
                return vsc8FailWithOpenssl(VSC8_RC_KEYDB_FORMAT,
                                           "cannot decode a key of the key database");
            // Until it is stored in the array the key has no other owner, so this failure path
            // must free it.
            if (!grow(&db->keys, db->keyCount)) {
                EVP_PKEY_free(key);
                return vsc8FailPlain(VSC8_RC_NO_MEMORY);
            }
            db->keys[db->keyCount++] = {
                key, PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)), localKeyIdOf(bag)};
            return 0;
        }
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                return 0;  // SDSI and others
            // get1 takes a reference of our own, so the certificate outlives the bag.
            X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
            if (cert == nullptr)
                return vsc8FailWithOpenssl(VSC8_RC_KEYDB_FORMAT,
                                           "cannot decode a certificate of the key database");
            if (!grow(&db->certs, db->certCount)) {
                X509_free(cert);
                return vsc8FailPlain(VSC8_RC_NO_MEMORY);
            }
            // The key stays null until vsc8KeyDbRead has collected all bags, since a certificate
            // may come before its key.
            db->certs[db->certCount++] = {cert,
                                          PKCS12_get_friendlyname(const_cast<PKCS12_SAFEBAG*>(bag)),
                                          localKeyIdOf(bag), nullptr};
            return 0;
        }
        case NID_safeContentsBag:
            // Bounds the recursion. The outermost bags have depth 0, so five containers inside one
            // another are accepted and a sixth is refused.
            if (depth > 4) return vsc8Fail(VSC8_RC_KEYDB_FORMAT, "the key database nests too deep");
            return addBags(PKCS12_SAFEBAG_get0_safes(bag), password, passwordLength, db, depth + 1);
        default:
            return 0;  // CRL and secret bags carry nothing we use
    }
}

int addBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const char* password, int passwordLength,
            Vsc8KeyDb* db, int depth) {
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        int rc = addBag(sk_PKCS12_SAFEBAG_value(bags, i), password, passwordLength, db, depth);
        // Entries added before the failure stay in *db for the caller to free.
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

int vsc8ReadStashFile(const char* path, char** password) {
    *password = nullptr;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return vsc8Fail(VSC8_RC_STASH_READ, "cannot open the stash file %s: %s", path,
                        strerror(errno));
    // The mode of the opened file, not of a name that may change meanwhile;
    // the owner is not checked: httpd's parent reads what its children own.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return vsc8Fail(VSC8_RC_STASH_READ, "the stash file %s is not a regular file", path);
    }
    // Tests every group and other bit: 0640 & 077 is 040 and is refused, while 0600 and 0400 pass.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        return vsc8Fail(
            VSC8_RC_STASH_MODE,
            "the stash file %s must be readable by its owner only (mode 0600), its mode is %04o",
            path, (unsigned)(st.st_mode & 07777));
    }
    // 1025 bytes hold the longest accepted line, its '\n' and one more, so a line that is too long
    // shows as such without reading the rest.
    char line[STASH_LINE_MAX + 2];
    size_t got = 0;
    int rc = 0;
    // A read may return less than asked, so this goes on until a newline, the end of the file or a
    // full buffer.
    while (got < sizeof line) {
        ssize_t n = read(fd, line + got, sizeof line - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = vsc8Fail(VSC8_RC_STASH_READ, "cannot read the stash file %s: %s", path,
                          strerror(errno));
            break;
        }
        if (n == 0) break;
        if (memchr(line + got, '\n', (size_t)n) != nullptr) {
            got += (size_t)n;
            break;
        }
        got += (size_t)n;
    }
    close(fd);
    if (rc == 0) {
        // Without a newline all that was read is the line. An empty file therefore gives an empty
        // password, not an error, and a '\r' before the '\n' stays part of the password.
        const char* end = static_cast<const char*>(memchr(line, '\n', got));
        size_t length = end != nullptr ? (size_t)(end - line) : got;
        if (length > STASH_LINE_MAX) {
            rc = vsc8Fail(VSC8_RC_STASH_TOO_LONG,
                          "the first line of the stash file %s is longer than %zu bytes", path,
                          STASH_LINE_MAX);
        } else {
            *password = vsc8SecretCopy(line, length);
            if (*password == nullptr) rc = vsc8FailPlain(VSC8_RC_NO_MEMORY);
        }
    }
    // The buffer held the password and perhaps bytes after it; success and failure paths from the
    // read onwards both pass here.
    OPENSSL_cleanse(line, sizeof line);
    return rc;
}

// Overwrites *db without freeing it, so it may be uninitialized but must not still own an earlier
// result.
int vsc8KeyDbRead(const char* path, const char* password, Vsc8KeyDb* db) {
    *db = Vsc8KeyDb{};
    BIO* file = BIO_new_file(path, "rb");
    if (file == nullptr) {
        ERR_clear_error();
        return vsc8Fail(VSC8_RC_KEYDB_READ, "cannot open the key database %s: %s", path,
                        strerror(errno));
    }
    PKCS12* p12 = d2i_PKCS12_bio(file, nullptr);
    BIO_free(file);
    if (p12 == nullptr) {
        ERR_clear_error();
        return vsc8Fail(VSC8_RC_KEYDB_FORMAT, "the key database %s is not a PKCS#12 file", path);
    }

    /* check the MAC; an empty password may have been stored as none */
    const char* pass = password != nullptr ? password : "";
    int passLength = (int)strlen(pass);
    if (PKCS12_mac_present(p12)) {
        if (!PKCS12_verify_mac(p12, pass, passLength)) {
            // PKCS#12 key derivation treats an empty password (two zero bytes) and none at all
            // differently, so both are tried. The form that matches is kept in `pass`, because
            // decrypting the bags needs the same one.
            if (passLength == 0 && PKCS12_verify_mac(p12, nullptr, 0)) {
                pass = nullptr;
            } else {
                PKCS12_free(p12);
                ERR_clear_error();
                return vsc8Fail(VSC8_RC_KEYDB_PASSWORD, "wrong password for the key database %s",
                                path);
            }
        }
    }

    /* every bag of every safe */
    int rc = 0;
    STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
    if (safes == nullptr)
        rc = vsc8FailWithOpenssl(VSC8_RC_KEYDB_FORMAT, "cannot unpack the key database");
    for (int i = 0; rc == 0 && i < sk_PKCS7_num(safes); i++) {
        PKCS7* safe = sk_PKCS7_value(safes, i);
        STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
        // Plain and password-encrypted safes are read; one of another content type is skipped
        // without an error.
        int type = OBJ_obj2nid(safe->type);
        if (type == NID_pkcs7_data)
            bags = PKCS12_unpack_p7data(safe);
        else if (type == NID_pkcs7_encrypted)
            bags = PKCS12_unpack_p7encdata(safe, pass, pass != nullptr ? passLength : 0);
        else
            continue;
        if (bags == nullptr) {
            rc = vsc8FailWithOpenssl(VSC8_RC_KEYDB_PASSWORD, "cannot decrypt the key database");
            break;
        }
        // The entries hold their own copies and references, so the bags can be freed straight
        // after, whether or not this succeeded.
        rc = addBags(bags, pass, pass != nullptr ? passLength : 0, db, 0);
        sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    }
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_free(p12);
    if (rc != 0) return rc;

    /* pair certificates with their keys by the public key they share */
    for (int c = 0; c < db->certCount; c++) {
        for (int k = 0; k < db->keyCount; k++) {
            // The first matching key wins and is borrowed, with no reference taken: db->keys stays
            // its owner, and several certificates may point to one key.
            if (X509_check_private_key(db->certs[c].cert, db->keys[k].key) == 1) {
                db->certs[c].key = db->keys[k].key;
                break;
            }
        }
    }
    ERR_clear_error();  // the mismatches X509_check_private_key reported
    return 0;
}

// Leaves certs[i].key alone, since freeing it there as well as in the keys loop would release it
// twice.
void vsc8KeyDbFree(Vsc8KeyDb* db) {
    if (db == nullptr) return;
    for (int i = 0; i < db->certCount; i++) {
        X509_free(db->certs[i].cert);
        // Names come from OpenSSL's allocator and need OPENSSL_free; the arrays come from realloc
        // and need free.
        OPENSSL_free(db->certs[i].friendlyName);
        ASN1_OCTET_STRING_free(db->certs[i].localKeyId);
    }
    for (int i = 0; i < db->keyCount; i++) {
        EVP_PKEY_free(db->keys[i].key);
        OPENSSL_free(db->keys[i].friendlyName);
        ASN1_OCTET_STRING_free(db->keys[i].localKeyId);
    }
    // Both may be null after a failed read, which free accepts. Clearing *db afterwards makes a
    // second call harmless.
    free(db->certs);
    free(db->keys);
    *db = Vsc8KeyDb{};
}
