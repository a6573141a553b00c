// TLS environments: their attributes, and the SSL_CTX that initialisation
// builds from the key database. Once initialised an environment never
// changes, so any number of threads may open connections in it at once.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "vsc8_exports.h"
#include "vsc8_ssl.h"

namespace {

// Names of TLS 1.2 signature algorithms as callers write them, and OpenSSL's.
struct SigalgName {
    // A string_view, so that it compares directly with an item cut out of the caller's list, which
    // has no terminator of its own.
    std::string_view name;
    const char* openssl;
};
constexpr SigalgName SIGALG_NAMES[] = {
    {"VSC_TLS_SIGALG_RSA_WITH_SHA1", "RSA+SHA1"},
    {"VSC_TLS_SIGALG_RSA_WITH_SHA224", "RSA+SHA224"},
    {"VSC_TLS_SIGALG_RSA_WITH_SHA256", "RSA+SHA256"},
    {"VSC_TLS_SIGALG_RSA_WITH_SHA384", "RSA+SHA384"},
    {"VSC_TLS_SIGALG_RSA_WITH_SHA512", "RSA+SHA512"},
    {"VSC_TLS_SIGALG_ECDSA_WITH_SHA1", "ECDSA+SHA1"},
    {"VSC_TLS_SIGALG_ECDSA_WITH_SHA224", "ECDSA+SHA224"},
    {"VSC_TLS_SIGALG_ECDSA_WITH_SHA256", "ECDSA+SHA256"},
    {"VSC_TLS_SIGALG_ECDSA_WITH_SHA384", "ECDSA+SHA384"},
    {"VSC_TLS_SIGALG_ECDSA_WITH_SHA512", "ECDSA+SHA512"},
};
// OpenSSL has one list for both versions; TLS 1.3 needs these beside the
// TLS 1.2 choice, or a TLS 1.3 server with an RSA key could not sign at all.
constexpr const char* TLS13_SIGALGS =
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// Converts a comma-separated list of our names into OpenSSL's form; null for
// an unknown name or without memory (*rc says which).
char* convertSigalgs(const char* list, int* rc) {
    // Walks the list item by item, translating through SIGALG_NAMES, then appends the TLS 1.3
    // names. "VSC_TLS_SIGALG_RSA_WITH_SHA256, VSC_TLS_SIGALG_ECDSA_WITH_SHA256" gives
    // "RSA+SHA256:ECDSA+SHA256:" followed by TLS13_SIGALGS. The caller frees the result.
    std::string_view rest(list);
    // Room for every table name once, the TLS 1.3 names, and a separator or terminator for each.
    // Repeats are skipped below, so the text cannot outgrow this and the snprintf calls never
    // truncate.
    size_t room = strlen(TLS13_SIGALGS) + 1;
    for (const SigalgName& s : SIGALG_NAMES) room += strlen(s.openssl) + 1;
    auto* out = static_cast<char*>(calloc(1, room * 2));
    if (out == nullptr) {
        *rc = vsc8FailPlain(VSC8_RC_NO_MEMORY);
        return nullptr;
    }
    size_t length = 0;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        // Without a further comma, find gives npos: substr above took the whole remainder as the
        // name, and an empty rest ends the loop.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        // Doubled or trailing commas are tolerated: "A,,B," is read as A and B. A list of nothing
        // but blanks and commas yields the TLS 1.3 names alone.
        if (name.empty()) continue;
        const char* mapped = nullptr;
        for (const SigalgName& s : SIGALG_NAMES)
            if (s.name == name) mapped = s.openssl;
        if (mapped == nullptr) {
            // The name is a view into the caller's list, not into out, so the message can still
            // print it after this free. The precision in %.*s bounds it, since no terminator
            // follows the item.
            free(out);
            *rc = vsc8Fail(VSC8_RC_BAD_VALUE, "unknown signature algorithm %.*s", (int)name.size(),
                           name.data());
            return nullptr;
        }
        // A substring test is enough because no OpenSSL name in the table occurs inside another:
        // "RSA+SHA1" is not part of "ECDSA+SHA1". A new table entry must keep that true, or it
        // could be dropped as a repeat.
        if (strstr(out, mapped) != nullptr) continue;  // named twice
        // snprintf returns the characters written without the terminator, so length stays the
        // offset at which the next name starts. The colon is left out before the first one.
        length += (size_t)snprintf(out + length, room * 2 - length, "%s%s", length > 0 ? ":" : "",
                                   mapped);
    }
    snprintf(out + length, room * 2 - length, "%s%s", length > 0 ? ":" : "", TLS13_SIGALGS);
    *rc = 0;
    return out;
}

// Replaces one text attribute with a private copy. A positive length counts the bytes; zero or
// negative means value is null-terminated. The value itself must not be null.
int setText(char** field, const char* value, int length, bool secret) {
    size_t size = length > 0 ? (size_t)length : strlen(value);
    // The fields are used as C strings later, so an embedded null byte would silently cut the
    // value short. A length that counts the terminator is refused too: "abc" with length 4 fails,
    // with length 3 it passes.
    if (memchr(value, '\0', size) != nullptr) return vsc8FailPlain(VSC8_RC_BAD_VALUE);
    // The copy is made before the old value is released, so a failure leaves the attribute as it
    // was, and value may even point into the text being replaced.
    char* copy = vsc8SecretCopy(value, size);
    if (copy == nullptr) return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    if (secret)
        vsc8SecretFree(field);
    else
        free(*field);
    *field = copy;
    return 0;
}

// Builds the trust store and client identity from the key database.
int loadKeyDb(Vsc8Environment* e, const char* password) {
    // Needs e->ctx to exist already. On failure the context may be left half filled;
    // vsc_environment_init then discards it. The database is released on every path, a failed read
    // included.
    Vsc8KeyDb db;
    int rc = vsc8KeyDbRead(e->keyringFile, password, &db);
    if (rc != 0) {
        vsc8KeyDbFree(&db);
        return rc;
    }

    /* trust anchors: the certificates without a key, and nothing else */
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        vsc8KeyDbFree(&db);
        return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    }
    SSL_CTX_set_cert_store(e->ctx, store);  // the context owns it now
    int anchors = 0;
    for (int i = 0; i < db.certCount; i++) {
        // A certificate with a key is an identity, not an anchor. A database with one CA
        // certificate and one client certificate with its key therefore gives one anchor.
        if (db.certs[i].key != nullptr) continue;
        // Fill the certificate's cache of decoded extensions now: connections
        // on many threads read it, and OpenSSL fills it lazily on first use.
        (void)X509_check_purpose(db.certs[i].cert, -1, 0);
        if (X509_STORE_add_cert(store, db.certs[i].cert) != 1) ERR_clear_error();  // a duplicate
        anchors++;
    }
    // With an empty store no server could ever be verified, so this is reported at initialisation
    // rather than by each handshake.
    if (anchors == 0) {
        vsc8KeyDbFree(&db);
        return vsc8Fail(
            VSC8_RC_NO_TRUST_ANCHOR,
            "the key database %s holds no trusted certificate (a certificate without a key)",
            e->keyringFile);
    }

    /* the client certificate: only the one the label names */
    if (e->label != nullptr && e->label[0] != '\0') {
        const Vsc8KeyDbCert* chosen = nullptr;
        // Stops at the first exact, case-sensitive match; certificates without a friendly name are
        // passed over. The result points into db and is good only until vsc8KeyDbFree.
        for (int i = 0; i < db.certCount && chosen == nullptr; i++)
            if (db.certs[i].friendlyName != nullptr &&
                strcmp(db.certs[i].friendlyName, e->label) == 0)
                chosen = &db.certs[i];
        if (chosen == nullptr) {
            rc = vsc8Fail(VSC8_RC_LABEL_NOT_FOUND,
                          "the certificate label '%s' names no certificate in the key database %s",
                          e->label, e->keyringFile);
        } else if (chosen->key == nullptr) {
            rc = vsc8Fail(VSC8_RC_LABEL_NO_KEY,
                          "the certificate labelled '%s' in the key database %s has no private key",
                          e->label, e->keyringFile);
        } else if (X509_check_purpose(chosen->cert, -1, 0) < 0 ||
                   SSL_CTX_use_certificate(e->ctx, chosen->cert) != 1 ||
                   SSL_CTX_use_PrivateKey(e->ctx, chosen->key) != 1 ||
                   SSL_CTX_check_private_key(e->ctx) != 1) {
            rc = vsc8FailWithOpenssl(VSC8_RC_TLS_SETUP, "cannot use the labelled certificate");
        }
    }
    // The store and the context took their own references to the certificates and the key they
    // were given, so the database can go now.
    vsc8KeyDbFree(&db);
    return rc;
}

// Turns the collected attributes into a ready SSL_CTX. Cheap checks of the configuration come
// first, before the password is taken out of the environment.
int buildContext(Vsc8Environment* e) {
    if (e->pkcs11Driver != nullptr && e->pkcs11Driver[0] != '\0')
        return vsc8Fail(VSC8_RC_PKCS11_UNSUPPORTED,
                        "PKCS#11 devices are not supported by this toolkit (driver %s)",
                        e->pkcs11Driver);
    if (e->keyringFile == nullptr || e->keyringFile[0] == '\0')
        return vsc8FailPlain(VSC8_RC_NO_KEYDB);

    /* the password: given, else the stash file's */
    char* password = nullptr;
    // Ownership of the password moves from the environment to this function, so that it does not
    // stay in memory for the environment's lifetime. If initialisation fails after this point, a
    // retry must set the password again, or it falls through to the stash file.
    if (e->password != nullptr) {
        password = e->password;
        e->password = nullptr;
    } else if (e->stashFile != nullptr && e->stashFile[0] != '\0') {
        int rc = vsc8ReadStashFile(e->stashFile, &password);
        if (rc != 0) return rc;
    } else {
        return vsc8FailPlain(VSC8_RC_NO_PASSWORD);
    }

    // From here on a failure may return with e->ctx set; vsc_environment_init frees it.
    e->ctx = SSL_CTX_new(TLS_client_method());
    if (e->ctx == nullptr) {
        vsc8SecretFree(&password);
        return vsc8FailWithOpenssl(VSC8_RC_TLS_SETUP, "cannot create the TLS context");
    }
    int rc = loadKeyDb(e, password);
    // Released before rc is looked at, so that success and failure are both covered. Nothing after
    // this needs the password.
    vsc8SecretFree(&password);
    if (rc != 0) return rc;

    /* TLS 1.2 is the floor, 1.3 allowed; whatever 436/437 said */
    if (SSL_CTX_set_min_proto_version(e->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(e->ctx, 0) != 1)
        return vsc8FailWithOpenssl(VSC8_RC_TLS_SETUP, "cannot set the TLS versions");
    // A null list means the attribute was never set, and OpenSSL's default algorithms stay in
    // force.
    if (e->sigalgs != nullptr && SSL_CTX_set1_sigalgs_list(e->ctx, e->sigalgs) != 1)
        return vsc8FailWithOpenssl(VSC8_RC_TLS_SETUP, "cannot set the signature algorithms");
    // HTTP frames its own messages; many servers close without close_notify,
    // and such an end reads as the end of the stream.
    SSL_CTX_set_options(e->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    // A read may meet a TLS 1.3 session ticket before any application data. In this mode SSL_read
    // handles such a record and carries on, instead of returning to ask for a retry.
    SSL_CTX_set_mode(e->ctx, SSL_MODE_AUTO_RETRY);

    /* chain and name are always verified */
    SSL_CTX_set_verify(e->ctx, SSL_VERIFY_PEER, vsc8VerifyCallback);
    // The context still owns param, so it must not be freed here. Connections created from the
    // context start with these settings.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(e->ctx);
    // The key database's certificates are the anchors the user chose, an
    // intermediate CA among them too.
    unsigned long flags = X509_V_FLAG_PARTIAL_CHAIN;
    // Any other mode value keeps the ordinary chain check; strict mode only adds a flag to it.
    if (e->validationMode == VSC_CERT_VALIDATION_STRICT_RFC5280) flags |= X509_V_FLAG_X509_STRICT;
    X509_VERIFY_PARAM_set_flags(param, flags);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return 0;
}

// Releases the attribute texts only; the context and the environment itself are left to the
// caller. Fields never set are null, so this works at any stage of set-up.
void freeFields(Vsc8Environment* e) {
    free(e->keyringFile);
    vsc8SecretFree(&e->password);
    free(e->label);
    free(e->stashFile);
    free(e->pkcs11Driver);
    free(e->tokenLabel);
    vsc8SecretFree(&e->tokenPassword);
    free(e->sigalgs);
    e->keyringFile = e->label = e->stashFile = e->pkcs11Driver = e->tokenLabel = e->sigalgs =
        nullptr;
}

bool oneOf(int value, std::initializer_list<int> allowed) {
    for (int a : allowed)
        if (a == value) return true;
    return false;
}

}  // namespace

// Every exported function here that takes an environment handle passes through this check. It
// reads the tag through the pointer, so a non-null handle must point to readable memory.
Vsc8Environment* vsc8AsEnvironment(VscHandle handle) {
    auto* e = static_cast<Vsc8Environment*>(handle);
    return e != nullptr && e->magic == VSC8_ENVIRONMENT_MAGIC ? e : nullptr;
}

VSC8_EXPORT int vsc_environment_open(VscHandle* environment) {
    if (environment == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    *environment = nullptr;
    // The nothrow form gives null when memory runs out, so no exception crosses the exported
    // interface.
    auto* e = new (std::nothrow) Vsc8Environment();  // value-initialised: every field empty
    if (e == nullptr) return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    e->magic = VSC8_ENVIRONMENT_MAGIC;
    e->protocolTls = VSC_PROTOCOL_TLS_ON;
    // These defaults are there to be read back through vsc8EnvironmentGetEnum; buildContext does
    // not consult them when it sets the protocol versions.
    e->tls10 = e->tls11 = e->tls12 = VSC_ENUM_ON;
    e->accelerator = VSC_ACCELERATOR_NCIPHER_NF_OFF;
    // Names the OpenSSL library loaded at run time, which may differ from the headers used to
    // build. Text too long for the field is cut and still terminated.
    snprintf(e->version, sizeof e->version, "vsc8 1.0 over %s", OpenSSL_version(OPENSSL_VERSION));
    *environment = e;
    return 0;
}

// Succeeds once per environment. After a failure the environment stays uninitialised, so
// attributes can be corrected and the call repeated. Set-up and this call belong on one thread.
VSC8_EXPORT int vsc_environment_init(VscHandle environment) {
    Vsc8Environment* e = vsc8AsEnvironment(environment);
    if (e == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (e->initialized.load()) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    if (!e->callbacksSet)
        return vsc8Fail(VSC8_RC_WRONG_STATE, "the environment has no I/O callbacks (attribute %d)",
                        VSC_IO_CALLBACK);
    // OpenSSL's error queue belongs to the thread and may hold leftovers from earlier work, which
    // could otherwise be mistaken for the cause of a failure here.
    ERR_clear_error();
    int rc = buildContext(e);
    if (rc != 0) {
        // The context is null if buildContext failed early, which SSL_CTX_free accepts. Resetting
        // the pointer keeps a retry or a close from freeing it twice.
        SSL_CTX_free(e->ctx);
        e->ctx = nullptr;
        return rc;
    }
    // Set last, when the context is complete: a thread that loads true also sees everything
    // written before it. From then on the setters refuse changes.
    e->initialized.store(true);
    return 0;
}

// Takes the address of the handle so that it can be cleared; a second close through the same
// variable then returns VSC8_RC_BAD_HANDLE. An environment that was never initialised can be
// closed too.
VSC8_EXPORT int vsc_environment_close(VscHandle* environment) {
    if (environment == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    Vsc8Environment* e = vsc8AsEnvironment(*environment);
    if (e == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    // Open connections hold their own reference on the context.
    SSL_CTX_free(e->ctx);
    // Texts handed out by vsc8EnvironmentGetBuffer end here as well, since they are not copies.
    freeFields(e);
    e->magic = 0;
    delete e;
    *environment = nullptr;
    return 0;
}

// Stores texts without judging whether they are usable: a wrong key database path, for example,
// only shows up in vsc_environment_init.
int vsc8EnvironmentSetBuffer(Vsc8Environment* e, int attribute, const char* value, int length) {
    if (e->initialized.load()) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    switch (attribute) {
        case VSC_KEYRING_FILE:
            return setText(&e->keyringFile, value, length, false);
        case VSC_KEYRING_PW:
            return setText(&e->password, value, length, true);
        case VSC_KEYRING_LABEL:
            return setText(&e->label, value, length, false);
        case VSC_KEYRING_STASH_FILE:
            return setText(&e->stashFile, value, length, false);
        // Accepted here, but any non-empty driver path makes buildContext refuse the environment.
        case VSC_PKCS11_DRIVER_PATH:
            return setText(&e->pkcs11Driver, value, length, false);
        case VSC_PKCS11_TOKEN_LABEL:
            return setText(&e->tokenLabel, value, length, false);
        case VSC_PKCS11_TOKEN_PWD:
            return setText(&e->tokenPassword, value, length, true);
        // The value may be counted rather than terminated, so setText first makes a terminated
        // copy for convertSigalgs. The previous list is replaced only once the conversion has
        // succeeded.
        case VSC_TLS12_SIGNATURE_ALGORITHMS: {
            char* text = nullptr;
            int rc = setText(&text, value, length, false);
            if (rc != 0) return rc;
            char* converted = convertSigalgs(text, &rc);
            free(text);
            if (converted == nullptr) return rc;
            free(e->sigalgs);
            e->sigalgs = converted;
            return 0;
        }
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    }
}

// Hands out the environment's own storage, which is valid until the attribute is set again or the
// environment is closed.
int vsc8EnvironmentGetBuffer(Vsc8Environment* e, int attribute, char** value, int* length) {
    const char* text = nullptr;
    switch (attribute) {
        case VSC_VERSION:
            text = e->version;
            break;
        case VSC_KEYRING_FILE:
            text = e->keyringFile;
            break;
        case VSC_KEYRING_LABEL:
            text = e->label;
            break;
        case VSC_KEYRING_STASH_FILE:
            text = e->stashFile;
            break;
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);  // passwords are never given back
    }
    // An attribute that was never set reads as an empty text of length 0, not as null.
    if (text == nullptr) text = "";
    *value = const_cast<char*>(text);
    *length = (int)strlen(text);
    return 0;
}

// The switch only picks the field and judges the value; the single store at the end means a
// refused value leaves the old setting in place.
int vsc8EnvironmentSetEnum(Vsc8Environment* e, int attribute, int value) {
    if (e->initialized.load()) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    int* field = nullptr;
    bool accepted = false;
    switch (attribute) {
        case VSC_PROTOCOL_TLS:
            field = &e->protocolTls;
            // TLS cannot be switched off: every value but VSC_PROTOCOL_TLS_ON ends in
            // VSC8_RC_BAD_VALUE.
            accepted = value == VSC_PROTOCOL_TLS_ON;
            break;
        // Accepted and without effect: TLS 1.2 is the floor and 1.3 is allowed.
        case VSC_PROTOCOL_TLSV10:
            field = &e->tls10;
            accepted = oneOf(value, {0, VSC_ENUM_ON});
            break;
        case VSC_PROTOCOL_TLSV11:
            field = &e->tls11;
            accepted = oneOf(value, {0, VSC_ENUM_ON});
            break;
        case VSC_PROTOCOL_TLSV12:
            field = &e->tls12;
            accepted = oneOf(value, {0, VSC_ENUM_ON});
            break;
        case VSC_AUTO_SECURITY:
            field = &e->autoSecurity;
            accepted = oneOf(value, {0, VSC_ENUM_ON});
            break;
        // Any mode: strict RFC 5280 checks more, none checks less than chain and name.
        case VSC_CERT_VALIDATION_MODE:
            field = &e->validationMode;
            accepted = true;
            break;
        case VSC_FIPS_MODE:
            // Asking for FIPS fails outright, so a caller cannot believe it is in force. Every
            // other value is simply stored.
            if (value == VSC_FIPS_MODE_ON)
                return vsc8Fail(
                    VSC8_RC_FIPS_UNAVAILABLE,
                    "FIPS mode is not available: this toolkit runs over %s without a FIPS provider",
                    OpenSSL_version(OPENSSL_VERSION));
            field = &e->fipsMode;
            accepted = true;
            break;
        case VSC_ACCELERATOR_NCIPHER_NF:
            field = &e->accelerator;
            accepted =
                oneOf(value, {VSC_ACCELERATOR_NCIPHER_NF_ON, VSC_ACCELERATOR_NCIPHER_NF_OFF});
            break;
        // This attribute and the next each accept one value only, the first its ON and the second
        // its OFF.
        case VSC_PKCS11_SYMMETRIC_CIPHER:
            field = &e->symmetricCipher;
            accepted = value == VSC_PKCS11_SYMMETRIC_CIPHER_ON;
            break;
        case VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE:
            field = &e->symmetricCipherDisable;
            accepted = value == VSC_PKCS11_SYMMETRIC_CIPHER_OFF;
            break;
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    }
    // Unknown attributes have already returned from the switch, so field is never null here.
    if (!accepted) return vsc8FailPlain(VSC8_RC_BAD_VALUE);
    *field = value;
    return 0;
}

// Reports the stored settings, before or after initialisation, not what a connection negotiates:
// TLS 1.0 can read as on although the floor is TLS 1.2. It covers the same attributes as
// vsc8EnvironmentSetEnum, so a new one needs a case in both.
int vsc8EnvironmentGetEnum(Vsc8Environment* e, int attribute, int* value) {
    switch (attribute) {
        case VSC_PROTOCOL_TLS:
            *value = e->protocolTls;
            return 0;
        case VSC_PROTOCOL_TLSV10:
            *value = e->tls10;
            return 0;
        case VSC_PROTOCOL_TLSV11:
            *value = e->tls11;
            return 0;
        case VSC_PROTOCOL_TLSV12:
            *value = e->tls12;
            return 0;
        case VSC_AUTO_SECURITY:
            *value = e->autoSecurity;
            return 0;
        case VSC_CERT_VALIDATION_MODE:
            *value = e->validationMode;
            return 0;
        case VSC_FIPS_MODE:
            *value = e->fipsMode;
            return 0;
        case VSC_ACCELERATOR_NCIPHER_NF:
            *value = e->accelerator;
            return 0;
        case VSC_PKCS11_SYMMETRIC_CIPHER:
            *value = e->symmetricCipher;
            return 0;
        case VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE:
            *value = e->symmetricCipherDisable;
            return 0;
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    }
}

VSC8_EXPORT int vsc_attribute_set_callback(VscHandle environment, int attribute,
                                           VscIoCallbacks* callbacks) {
    Vsc8Environment* e = vsc8AsEnvironment(environment);
    if (e == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (attribute != VSC_IO_CALLBACK) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    // Only read and write are checked; they are the members that must be present.
    if (callbacks == nullptr || callbacks->read == nullptr || callbacks->write == nullptr)
        return vsc8FailPlain(VSC8_RC_BAD_VALUE);
    if (e->initialized.load()) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    // The structure is copied, so the caller's own may go away after the call. Until
    // initialisation a later call replaces the whole set.
    e->callbacks = *callbacks;
    // vsc_environment_init refuses to run without this flag, so callbacks must be set before it.
    e->callbacksSet = true;
    return 0;
}
