// The TLS toolkit's operation table and the diagnostics that read it.
#include "lib_security.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_security_config.h"
#include "lib_stream.h"
#include "qv_log.h"

// Finds the entry points of a TLS toolkit in two shared libraries at run time and configures
// toolkit environments through them. loadSecurityLibrary fills the pointer table below and has to
// succeed before initializeSecurity can. That function has setVscEnvironment open an environment
// and describe the key material to it, then sets protocols, FIPS mode and the I/O callbacks, and
// finally initializes the environment. loadMutex guards the loading, the stored expiry passwords
// and the filling of the callback table, but calls through the pointers take no lock. Toolkit
// failures come back as codes, which are logged with their text and reduced to 0 for the caller.
VscEnvironmentOpenFn          r_vsc_environment_open = nullptr;
VscEnvironmentInitFn          r_vsc_environment_init = nullptr;
VscEnvironmentCloseFn         r_vsc_environment_close = nullptr;
VscSecureSocOpenFn            r_vsc_secure_soc_open = nullptr;
VscSecureSocInitFn            r_vsc_secure_soc_init = nullptr;
VscSecureSocReadFn            r_vsc_secure_soc_read = nullptr;
VscSecureSocWriteFn           r_vsc_secure_soc_write = nullptr;
VscSecureSocCloseFn           r_vsc_secure_soc_close = nullptr;
VscSecureSocMiscFn            r_vsc_secure_soc_misc = nullptr;
VscAttributeSetBufferFn       r_vsc_attribute_set_buffer = nullptr;
VscAttributeGetBufferFn       r_vsc_attribute_get_buffer = nullptr;
VscAttributeSetNumericFn      r_vsc_attribute_set_numeric_value = nullptr;
VscAttributeGetNumericFn      r_vsc_attribute_get_numeric_value = nullptr;
VscAttributeSetEnumFn         r_vsc_attribute_set_enum = nullptr;
VscAttributeGetEnumFn         r_vsc_attribute_get_enum = nullptr;
VscAttributeSetCallbackFn     r_vsc_attribute_set_callback = nullptr;
VscAttributeGetCertInfoFn     r_vsc_attribute_get_cert_info = nullptr;
VscGetLastValidationErrorFn   r_vsc_get_last_validation_error = nullptr;
VscStrerrorFn                 r_vsc_strerror = nullptr;
VsckmInitFn                   r_VSCKM_Init = nullptr;
VsckmGetKeyDbPwdExpireTimeFn  r_VSCKM_GetKeyDbPwdExpireTime = nullptr;
VsckmChangeKeyDbPwdFn         r_VSCKM_ChangeKeyDbPwd = nullptr;

// Set to 1 only after the pointers are published, so a thread that reads 1 here also sees the
// filled table.
std::atomic<int> securityLibraryLoaded{0};
// Any value but 0 makes FIPS mode mandatory in initializeSecurity. It is read during each set-up,
// so a change has no effect on environments set up earlier.
std::atomic<int32_t> fipsEnable{0};

// The toolkit is given the address of this object, not of a local, so the table outlives the
// set-up call that registers it.
VscIoCallbacks plugin_iocallback = {};

// The result is never null, so callers can pass it straight to %s. It also works before a library
// is loaded, which lets the not-loaded code travel the same error path as the toolkit's own codes.
const char* vscErrorText(int code) {
    if (code == VSC_RC_LIBRARY_NOT_LOADED) return "security library not loaded";
    if (r_vsc_strerror == nullptr) return "security library not loaded";
    const char* text = r_vsc_strerror(code);
    return text != nullptr ? text : "";
}

namespace {
// A read-only text attribute of the connection, when the toolkit gives a non-empty one.
const char* readTextAttribute(VscHandle connection, int attribute) {
    // The caller gets the pointer the toolkit stored here and does not free it. The size only
    // serves to reject an empty value.
    char* value = nullptr;
    int   size = 0;
    if (r_vsc_attribute_get_buffer(connection, attribute, &value, &size) != VSC_RC_OK) return nullptr;
    if (value == nullptr || size <= 0 || value[0] == '\0') return nullptr;
    return value;
}
}  // namespace

// Explains a failed certificate check with up to three log lines. Each part is left out when its
// operation or its text is absent, so this can be called with no library loaded.
void vsc_error(VscHandle connection) {
    if (connection == nullptr) return;
    // readTextAttribute calls through this pointer without a test of its own, so the test has to
    // stay around both uses.
    if (r_vsc_attribute_get_buffer != nullptr) {
        if (const char* subject = readTextAttribute(connection, VSC_CERT_VALIDATION_SUBJECT))
            QV_ERROR("Subject [%s] failed certificate validation", subject);
        if (const char* validationLog = readTextAttribute(connection, VSC_CERT_VALIDATION_LOG))
            QV_ERROR("X509 Certificate validation log: [%s]", validationLog);
    }
    if (r_vsc_get_last_validation_error != nullptr) {
        int code = r_vsc_get_last_validation_error(connection);
        // A code of 0 means there is no validation error to report.
        if (code != 0) QV_ERROR("%s", vscErrorText(code));
    }
}

// The result is 1 whatever the code, so it says nothing about success; fatal ignores it and
// supplies its own 0.
int logSSLError(int code) {
    QV_ERROR("lib_security: logSSLError: str_security (vsc error %d):  %s", code, vscErrorText(code));
    return 1;
}

namespace {

// This library is required for a load to succeed; the key management library below it is optional.
constexpr char SSL_LIBRARY[] = "libvsc8ssl_64.so";
constexpr char KM_LIBRARY[] = "libvsc8km_64.so";

// One comma-separated string built from adjacent literals: every piece except the last must end in
// a comma, or two algorithm names would run together. It is applied only under strict security.
constexpr char STRICT_TLS12_SIGNATURE_ALGORITHMS[] =
    "VSC_TLS_SIGALG_RSA_WITH_SHA1,VSC_TLS_SIGALG_RSA_WITH_SHA224,VSC_TLS_SIGALG_RSA_WITH_SHA256,"
    "VSC_TLS_SIGALG_RSA_WITH_SHA384,VSC_TLS_SIGALG_RSA_WITH_SHA512,VSC_TLS_SIGALG_ECDSA_WITH_SHA224,"
    "VSC_TLS_SIGALG_ECDSA_WITH_SHA256,VSC_TLS_SIGALG_ECDSA_WITH_SHA384,VSC_TLS_SIGALG_ECDSA_WITH_SHA512";

// Process-wide loader state, written only under loadMutex. The handles are
// never closed: pointers into the libraries may be held anywhere.
std::mutex loadMutex;
void*      skitLib = nullptr;
void*      skitLibKM = nullptr;
// Stays false after a failed load, which is what allows another attempt with a different
// directory.
bool       toolkitResolved = false;  // every required pointer published once

// Process-wide, so the key management library is initialized once however many environments are
// set up.
std::once_flag km_initialized;

// The expiry reset's settings; none until the host gives all three.
struct ExpiryReset {
    // Both passwords are owned heap copies, and they are either both set or both null. The marker
    // is the expiry value that identifies a database still needing the reset.
    char*   defaultPassword;
    char*   temporaryPassword;
    int64_t marker;
};
ExpiryReset expiryReset{};

// Wipes the text before freeing it, so that a password does not linger in released memory;
// explicit_bzero is used because a plain memset before free may be optimized away. The pointer
// ends up null, which makes a second call harmless.
void freeSecret(char** text) {
    if (*text == nullptr) return;
    explicit_bzero(*text, strlen(*text));
    free(*text);
    *text = nullptr;
}

// <directory>/<name>, heap text or null.
char* libraryPath(const char* directory, const char* name) {
    // One byte for the slash and one for the terminating zero: "/opt/lib" (8) with
    // "libvsc8km_64.so" (15) needs 8 + 1 + 15 + 1 = 25 bytes.
    size_t size = strlen(directory) + 1 + strlen(name) + 1;
    auto* path = static_cast<char*>(malloc(size));
    if (path != nullptr) snprintf(path, size, "%s/%s", directory, name);
    return path;
}

// Null means either no memory for the path or a failed dlopen; callers treat both alike.
void* openLibrary(const char* directory, const char* name) {
    char* path = libraryPath(directory, name);
    if (path == nullptr) return nullptr;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call during a
    // connection. RTLD_GLOBAL offers the library's symbols to libraries loaded after it.
    void* handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    free(path);
    return handle;
}

// The whole table, filled from the libraries before any of it is published.
struct Operations {
    // A new operation needs a member here, a lookUp in loadSecurityLibrary and an assignment in
    // publish, plus an entry in the required list if callers will use it without a null test.
    VscEnvironmentOpenFn         environmentOpen;
    VscEnvironmentCloseFn        environmentClose;
    VscEnvironmentInitFn         environmentInit;
    VscSecureSocOpenFn           socOpen;
    VscSecureSocInitFn           socInit;
    VscSecureSocCloseFn          socClose;
    VscSecureSocReadFn           socRead;
    VscSecureSocWriteFn          socWrite;
    VscAttributeSetNumericFn     setNumeric;
    VscAttributeGetNumericFn     getNumeric;
    VscAttributeSetBufferFn      setBuffer;
    VscAttributeGetBufferFn      getBuffer;
    VscStrerrorFn                strerrorFn;
    VscAttributeSetCallbackFn    setCallback;
    VscAttributeGetCertInfoFn    getCertInfo;
    VscAttributeSetEnumFn        setEnum;
    VscGetLastValidationErrorFn  lastValidationError;
    VscSecureSocMiscFn           socMisc;
    VscAttributeGetEnumFn        getEnum;
    VsckmInitFn                  kmInit;
    VsckmGetKeyDbPwdExpireTimeFn kmExpiry;
    VsckmChangeKeyDbPwdFn        kmChange;
};

// The function type comes from the slot, and nothing checks it against the symbol, so name and
// member must be paired with care. A null library gives a null pointer, which is how a missing key
// management library shows up.
template <typename Fn>
void lookUp(void* library, const char* name, Fn* slot) {
    *slot = library != nullptr ? reinterpret_cast<Fn>(dlsym(library, name)) : nullptr;
}

// Overwrites the whole table, so an empty Operations clears it. These are plain assignments under
// loadMutex, a lock that users of the pointers do not take; the first load therefore has to finish
// before other threads call through them.
void publish(const Operations& o) {
    r_vsc_environment_open = o.environmentOpen;
    r_vsc_environment_close = o.environmentClose;
    r_vsc_environment_init = o.environmentInit;
    r_vsc_secure_soc_open = o.socOpen;
    r_vsc_secure_soc_init = o.socInit;
    r_vsc_secure_soc_close = o.socClose;
    r_vsc_secure_soc_read = o.socRead;
    r_vsc_secure_soc_write = o.socWrite;
    r_vsc_attribute_set_numeric_value = o.setNumeric;
    r_vsc_attribute_get_numeric_value = o.getNumeric;
    r_vsc_attribute_set_buffer = o.setBuffer;
    r_vsc_attribute_get_buffer = o.getBuffer;
    r_vsc_strerror = o.strerrorFn;
    r_vsc_attribute_set_callback = o.setCallback;
    r_vsc_attribute_get_cert_info = o.getCertInfo;
    r_vsc_attribute_set_enum = o.setEnum;
    r_vsc_get_last_validation_error = o.lastValidationError;
    r_vsc_secure_soc_misc = o.socMisc;
    r_vsc_attribute_get_enum = o.getEnum;
    r_VSCKM_Init = o.kmInit;
    r_VSCKM_GetKeyDbPwdExpireTime = o.kmExpiry;
    r_VSCKM_ChangeKeyDbPwd = o.kmChange;
}

// Stands in for null in log lines, since passing null to %s is undefined.
const char* orDash(const char* text) { return text != nullptr ? text : "-"; }
// Optional settings count as absent both when null and when empty.
bool nonEmpty(const char* text) { return text != nullptr && text[0] != '\0'; }

// A fatal step of setVscEnvironment: the code with its text, and 0.
int fatal(int code) {
    // Returning 0 lets a failing step log and leave setVscEnvironment in one statement.
    logSSLError(code);
    return 0;
}

// Step 3 of setVscEnvironment: the reset of a shipped key database's expiring
// password, only when the host has given its three values. The toolkit writes
// the file atomically and keeps its mode.
void resetKeyringExpiry(const char* keyring) {
    // Has to precede the other key management calls. Concurrent set-ups wait here until the first
    // has finished, and the returned code is only logged, so a failure does not stop the attempt
    // below.
    std::call_once(km_initialized, [] {
        if (r_VSCKM_Init != nullptr) {
            int rc = r_VSCKM_Init();
            QV_DEBUG("CHGPW: VSCKM_Init() returned %d", rc);
        }
    });
    // the settings stay put while they are used (a set-up may run on a request thread)
    std::lock_guard<std::mutex> guard(loadMutex);
    // A reference, not a copy, so the lock must be held until the function returns. loadMutex is
    // not recursive: calling this function with it already held would deadlock.
    const ExpiryReset& reset = expiryReset;
    if (reset.defaultPassword == nullptr || reset.temporaryPassword == nullptr) {
        QV_DEBUG("CHGPW: No expiry change needed on %s", keyring);
        return;
    }
    // Assumes a reset is needed unless the expiry proves otherwise. If the query is unavailable or
    // fails, the value stays 1 and the change is still tried.
    int needsReset = 1;
    if (r_VSCKM_GetKeyDbPwdExpireTime != nullptr) {
        int64_t expiry = 0;
        int rc = r_VSCKM_GetKeyDbPwdExpireTime(keyring, reset.defaultPassword, &expiry);
        if (rc == 0) {
            // Only an exact match counts: with a marker of 1000, an expiry of 1000 asks for the
            // reset and 2000 does not.
            needsReset = expiry == reset.marker ? 1 : 0;
            QV_DEBUG("CHGPW: Expiry for %s, %ld", keyring, static_cast<long>(expiry));
        } else {
            QV_DEBUG("CHGPW: Couldn't determine expiry for %s, %d", keyring, rc);
        }
    }
    if (needsReset == 0 || r_VSCKM_ChangeKeyDbPwd == nullptr) {
        QV_DEBUG("CHGPW: No expiry change needed on %s", keyring);
        return;
    }
    QV_DEBUG("CHGPW: resetting expiry on %s", keyring);
    // First half of a round trip from the default password to the temporary one and back, so the
    // database ends with the password it started with. If this half fails, the second is not tried
    // and the set-up carries on.
    int rc = r_VSCKM_ChangeKeyDbPwd(keyring, reset.defaultPassword, reset.temporaryPassword, 0);
    if (rc != 0) {
        QV_DEBUG("CHGPW : lib_security: Couldn't remove expiry from keystore '%s',  maybe it's not the GA one, %d:%s",
                 keyring, rc, vscErrorText(rc));
        return;
    }
    // The file now opens only with the temporary password: failing to change
    // it back must be seen.
    rc = r_VSCKM_ChangeKeyDbPwd(keyring, reset.temporaryPassword, reset.defaultPassword, 0);
    if (rc != 0)
        QV_ERROR("lib_security: setVscEnvironment: Failed to restore the password of key database %s: %s (vsc rc = %d)",
                 keyring, vscErrorText(rc), rc);
}

}  // namespace

// Replaces the stored settings with copies, so the caller keeps its own strings. A null for either
// password switches the reset off. The lock makes this wait for a reset that is using the old
// values.
void securitySetKeyringExpiryReset(const char* defaultPassword, const char* temporaryPassword,
                                   int64_t expiryMarker) {
    std::lock_guard<std::mutex> guard(loadMutex);
    freeSecret(&expiryReset.defaultPassword);
    freeSecret(&expiryReset.temporaryPassword);
    // Stored even when the reset is being switched off; without the passwords it has no effect.
    expiryReset.marker = expiryMarker;
    if (defaultPassword == nullptr || temporaryPassword == nullptr) return;
    expiryReset.defaultPassword = strdup(defaultPassword);
    expiryReset.temporaryPassword = strdup(temporaryPassword);
    // If one copy fails the other is dropped too, which keeps the pair both set or both null.
    if (expiryReset.defaultPassword == nullptr || expiryReset.temporaryPassword == nullptr) {
        freeSecret(&expiryReset.defaultPassword);
        freeSecret(&expiryReset.temporaryPassword);
    }
}

// Returns 1 once the toolkit is usable and 0 on failure. After a success, later calls do no
// loading and ignore which directory they name, though a null directory still gives 0.
int loadSecurityLibrary(const char* directory) {
    QV_DEBUG("lib_security: loadSecurityLibrary: In load security library");
    if (directory == nullptr) return 0;
    // Two threads may get here at once (the transport cache sets up on request
    // threads): the second waits and finds the work done.
    std::lock_guard<std::mutex> guard(loadMutex);
    // Tested under the lock, so a thread that waited for another's load returns here instead of
    // opening the libraries again.
    if (toolkitResolved) {
        securityLibraryLoaded.store(1);
        return 1;
    }

    /* by full path: LD_LIBRARY_PATH is read only at process start, and a
       bare name could find another library */
    // A library that fails the checks below is left open but forgotten: a
    // later try (another directory) starts afresh, and nothing is closed
    // that someone may have resolved.
    void* ssl = openLibrary(directory, SSL_LIBRARY);
    if (ssl == nullptr) {
        QV_ERROR("lib_security: loadSecurityLibrary: Failed to load vsc library from %s", directory);
        return 0;
    }
    // Not fatal when missing: TLS works without it, and only the password expiry reset is lost.
    void* km = openLibrary(directory, KM_LIBRARY);
    if (km == nullptr)
        QV_ERROR("lib_security: loadSecurityLibrary: Failed to load key management library from %s", directory);

    // Starts with null members and is filled locally, so other threads do not see a table that is
    // still being checked.
    Operations o{};
    lookUp(ssl, "vsc_environment_open", &o.environmentOpen);
    lookUp(ssl, "vsc_environment_close", &o.environmentClose);
    lookUp(ssl, "vsc_environment_init", &o.environmentInit);
    lookUp(ssl, "vsc_secure_soc_open", &o.socOpen);
    lookUp(ssl, "vsc_secure_soc_init", &o.socInit);
    lookUp(ssl, "vsc_secure_soc_close", &o.socClose);
    lookUp(ssl, "vsc_secure_soc_read", &o.socRead);
    lookUp(ssl, "vsc_secure_soc_write", &o.socWrite);
    lookUp(ssl, "vsc_attribute_set_numeric_value", &o.setNumeric);
    lookUp(ssl, "vsc_attribute_get_numeric_value", &o.getNumeric);
    lookUp(ssl, "vsc_attribute_set_buffer", &o.setBuffer);
    lookUp(ssl, "vsc_attribute_get_buffer", &o.getBuffer);
    lookUp(ssl, "vsc_strerror", &o.strerrorFn);
    lookUp(ssl, "vsc_attribute_set_callback", &o.setCallback);
    lookUp(ssl, "vsc_attribute_get_cert_info", &o.getCertInfo);
    lookUp(ssl, "vsc_attribute_set_enum", &o.setEnum);
    lookUp(ssl, "vsc_get_last_validation_error", &o.lastValidationError);
    lookUp(ssl, "vsc_secure_soc_misc", &o.socMisc);
    lookUp(ssl, "vsc_attribute_get_enum", &o.getEnum);
    // With km null these three become null, and resetKeyringExpiry tests each before calling it.
    lookUp(km, "VSCKM_Init", &o.kmInit);
    lookUp(km, "VSCKM_GetKeyDbPwdExpireTime", &o.kmExpiry);
    lookUp(km, "VSCKM_ChangeKeyDbPwd", &o.kmChange);

    // These operations are called elsewhere in this file without individual null tests, or are
    // demanded up front. Those left out, such as vsc_get_last_validation_error, may be null after
    // a successful load, so their callers must test them. The casts give the pointers one common
    // type for the null comparison.
    const struct {
        const char* name;
        const void* present;
    } required[] = {
        {"vsc_environment_open", reinterpret_cast<const void*>(o.environmentOpen)},
        {"vsc_environment_close", reinterpret_cast<const void*>(o.environmentClose)},
        {"vsc_environment_init", reinterpret_cast<const void*>(o.environmentInit)},
        {"vsc_secure_soc_open", reinterpret_cast<const void*>(o.socOpen)},
        {"vsc_secure_soc_init", reinterpret_cast<const void*>(o.socInit)},
        {"vsc_secure_soc_close", reinterpret_cast<const void*>(o.socClose)},
        {"vsc_secure_soc_read", reinterpret_cast<const void*>(o.socRead)},
        {"vsc_secure_soc_write", reinterpret_cast<const void*>(o.socWrite)},
        {"vsc_attribute_set_numeric_value", reinterpret_cast<const void*>(o.setNumeric)},
        {"vsc_attribute_get_numeric_value", reinterpret_cast<const void*>(o.getNumeric)},
        {"vsc_attribute_set_buffer", reinterpret_cast<const void*>(o.setBuffer)},
        {"vsc_attribute_get_buffer", reinterpret_cast<const void*>(o.getBuffer)},
        {"vsc_strerror", reinterpret_cast<const void*>(o.strerrorFn)},
        {"vsc_attribute_set_callback", reinterpret_cast<const void*>(o.setCallback)},
        {"vsc_attribute_get_cert_info", reinterpret_cast<const void*>(o.getCertInfo)},
        {"vsc_attribute_set_enum", reinterpret_cast<const void*>(o.setEnum)},
    };
    // Stops at the first missing name, so the log shows one undefined function even if several are
    // absent.
    for (const auto& operation : required) {
        if (operation.present == nullptr) {
            QV_ERROR("lib_security: loadSecurityLibrary: %s function undefined", operation.name);
            // nothing half-loaded may be called
            publish(Operations{});
            return 0;
        }
    }
    // The three key management operations are reported when absent, but the load still succeeds.
    if (o.kmChange == nullptr) QV_ERROR("CHGPW lib_security: loadSecurityLibrary: r_vsc_changepw or undefined");
    if (o.kmInit == nullptr) QV_ERROR("CHGPW lib_security: loadSecurityLibrary: r_vsc_kminit undefined");
    if (o.kmExpiry == nullptr) QV_ERROR("CHGPW lib_security: loadSecurityLibrary: r_vsc_checkexpiry or undefined");

    skitLib = ssl;
    skitLibKM = km;
    publish(o);
    toolkitResolved = true;
    // Comes after publish, so that the flag does not announce pointers that are not there yet.
    securityLibraryLoaded.store(1);
    return 1;
}

// Opens an environment, attaches it to the configuration and sets its key material and hardware
// attributes. The first refused attribute ends it with 0. The environment is not usable for
// connections yet: vscEnvironmentInitialize must follow once the remaining attributes are set.
int setVscEnvironment(HtSecurityConfig* config, const char* pkcsDriver, const char* pkcsPassword) {
    if (config == nullptr) return 0;
    /* open */
    VscHandle environment = nullptr;
    // The required pointers are published together or not at all, so a non-null open operation
    // stands for the others, and the calls below rely on that instead of testing each one.
    int rc = r_vsc_environment_open != nullptr ? r_vsc_environment_open(&environment) : VSC_RC_LIBRARY_NOT_LOADED;
    QV_DEBUG("lib_security: setVscEnvironment: r_vsc_environment_open() rc=%d; env_handle=%p", rc, environment);
    if (rc == VSC_RC_OK) {
        char* version = nullptr;
        int length = 0;
        // Only for the log: the separate vrc keeps a failed version query from failing the set-up.
        int vrc = r_vsc_attribute_get_buffer(environment, VSC_VERSION, &version, &length);
        if (vrc == VSC_RC_OK)
            QV_DEBUG("LIb_SECURITY: setVscEnvironment show Vescor version =%s= ", version != nullptr ? version : "");
        else
            QV_ERROR("LIb_SECURITY: setVscEnvironment can't determine the Vescor version =%d=%s= ", vrc,
                     vscErrorText(vrc));
    }
    if (rc != VSC_RC_OK) return fatal(rc);
    // Attached before any attribute is set, so that after a failure below the environment can
    // still be reached through the configuration.
    if (htsecurityConfigSetEnvHandle(config, environment) == 0) {
        // no memory for the hold: the environment is the configuration's alone
        config->environment = environment;
    }

    const char* keyring = config->keyring;
    // The reset may rewrite the key database, so it runs before the toolkit is pointed at that
    // file.
    if (nonEmpty(keyring)) resetKeyringExpiry(keyring);

    // Set even when there is no keyring, as empty text, whereas the optional attributes below are
    // skipped when absent.
    rc = r_vsc_attribute_set_buffer(environment, VSC_KEYRING_FILE, keyring != nullptr ? keyring : "", 0);
    QV_DEBUG("lib_security: setVscEnvironment: VSC_KEYRING_FILE rc=%d; ssl_value=%s", rc, orDash(keyring));
    if (rc != VSC_RC_OK) return fatal(rc);

    // Tested for null only, so an empty password is still handed over, unlike the label and stash
    // file. The log line gives the code but not the password.
    if (config->password != nullptr) {
        rc = r_vsc_attribute_set_buffer(environment, VSC_KEYRING_PW, config->password, 0);
        QV_DEBUG("lib_security: setVscEnvironment: VSC_KEYRING_PW rc=%d", rc);
        if (rc != VSC_RC_OK) return fatal(rc);
    }

    QV_DEBUG("lib_security: setVscEnvironment: VSC_KEYRING_LABEL=%s", orDash(config->certLabel));
    if (nonEmpty(config->certLabel)) {
        rc = r_vsc_attribute_set_buffer(environment, VSC_KEYRING_LABEL, config->certLabel, 0);
        if (rc != VSC_RC_OK) return fatal(rc);
    }

    QV_DEBUG("lib_security: setVscEnvironment: VSC_KEYRING_STASH_FILE=%s", orDash(config->stashfile));
    if (nonEmpty(config->stashfile)) {
        rc = r_vsc_attribute_set_buffer(environment, VSC_KEYRING_STASH_FILE, config->stashfile, 0);
        if (rc != VSC_RC_OK) return fatal(rc);
    }

    QV_DEBUG("lib_security: setVscEnvironment: VSC_PKCS11_DRIVER_PATH=%s", orDash(pkcsDriver));
    // The driver path alone decides between the two branches: with it the token is described and
    // hardware ciphers are switched on, without it both hardware features are explicitly switched
    // off.
    if (nonEmpty(pkcsDriver)) {
        rc = r_vsc_attribute_set_buffer(environment, VSC_PKCS11_DRIVER_PATH, pkcsDriver, 0);
        if (rc != VSC_RC_OK) return fatal(rc);

        QV_DEBUG("lib_security: setVscEnvironment: htsecurityConfigGetCertLabel: %s", orDash(config->certLabel));
        if (nonEmpty(config->certLabel)) {
            // the token is named by the label's part before its first ':'
            const char* label = config->certLabel;
            const char* colon = strchr(label, ':');
            // For "mytoken:mycert" the colon is at offset 7, so the token is "mytoken". A label
            // without a colon is used whole.
            size_t length = colon != nullptr ? static_cast<size_t>(colon - label) : strlen(label);
            char* token = static_cast<char*>(malloc(length + 1));
            if (token == nullptr) {
                QV_ERROR("lib_security: setVscEnvironment: No memory for the token label");
                // There is no toolkit code to report here, so this returns 0 directly instead of
                // going through fatal.
                return 0;
            }
            memcpy(token, label, length);
            token[length] = '\0';
            rc = r_vsc_attribute_set_buffer(environment, VSC_PKCS11_TOKEN_LABEL, token, 0);
            QV_DEBUG("lib_security: setVscEnvironment: VSC_PKCS11_TOKEN_LABEL=%s", token);
            // Placed after the log line that still reads the token and before the check of rc, so
            // a refused label does not leak it.
            free(token);
            if (rc != VSC_RC_OK) return fatal(rc);
        }
        if (nonEmpty(pkcsPassword)) {
            rc = r_vsc_attribute_set_buffer(environment, VSC_PKCS11_TOKEN_PWD, pkcsPassword, 0);
            if (rc != VSC_RC_OK) return fatal(rc);
        }
        QV_DEBUG("lib_security: setVscEnvironment: VSC_PKCS11_SYMMETRIC_CIPHER_ON");
        rc = r_vsc_attribute_set_enum(environment, VSC_PKCS11_SYMMETRIC_CIPHER, VSC_PKCS11_SYMMETRIC_CIPHER_ON);
        // The second switch is tried only if the first was accepted, so rc holds the code of
        // whichever failed and one check covers both.
        if (rc == VSC_RC_OK) {
            QV_DEBUG("lib_security: setVscEnvironment: VSC_ACCELERATOR_NCIPHER_NF_ON");
            rc = r_vsc_attribute_set_enum(environment, VSC_ACCELERATOR_NCIPHER_NF, VSC_ACCELERATOR_NCIPHER_NF_ON);
        }
        if (rc != VSC_RC_OK) return fatal(rc);
    } else {
        QV_DEBUG("lib_security: setVscEnvironment: VSC_PKCS11_SYMMETRIC_CIPHER_OFF");
        rc = r_vsc_attribute_set_enum(environment, VSC_ACCELERATOR_NCIPHER_NF, VSC_ACCELERATOR_NCIPHER_NF_OFF);
        if (rc == VSC_RC_OK) {
            QV_DEBUG("lib_security: setVscEnvironment: VSC_ACCELERATOR_NCIPHER_NF_OFF");
            rc = r_vsc_attribute_set_enum(environment, VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE,
                                          VSC_PKCS11_SYMMETRIC_CIPHER_OFF);
        }
        if (rc != VSC_RC_OK) return fatal(rc);
    }
    return 1;
}

// Makes the environment usable with the attributes it has been given, so it belongs after the last
// of them. Returns 1, or 0 after logging the code.
int vscEnvironmentInitialize(HtSecurityConfig* config) {
    if (config == nullptr) return 0;
    int rc = r_vsc_environment_init != nullptr ? r_vsc_environment_init(config->environment)
                                               : VSC_RC_LIBRARY_NOT_LOADED;
    if (rc != VSC_RC_OK) {
        logSSLError(rc);
        return 0;
    }
    return 1;
}

// Runs the whole set-up for one configuration and returns 1 or 0. Key material, FIPS mode, the
// callbacks and the final initialization can fail it; refused protocol settings are only logged.
// The flags are compared with exact values, so a strictSecurity or autoSecurity of 2 counts as
// off.
int initializeSecurity(HtSecurityConfig* config, int32_t /*sslConsolidate*/, const char* pkcsDriver,
                       const char* pkcsPassword, int32_t strictSecurity, int32_t autoSecurity,
                       int32_t certValidate) {
    QV_DEBUG("lib_security: initializeSecurity: Initializing...");
    if (config == nullptr || setVscEnvironment(config, pkcsDriver, pkcsPassword) == 0) {
        QV_ERROR("lib_security: initializeSecurity: Failed to set vsc environment. rc=%d", 0);
        return 0;
    }
    VscHandle environment = config->environment;

    int rc = r_vsc_attribute_set_enum(environment, VSC_PROTOCOL_TLS, VSC_PROTOCOL_TLS_ON);
    if (rc != VSC_RC_OK)
        QV_DEBUG("lib_security: setVscEnvironment: enable TLS support rc=%d : %s", rc, vscErrorText(rc));

    /* auto security; the code of its last call decides the explicit enables */
    int autoCode = -1;
    if (autoSecurity == 1) {
        autoCode = r_vsc_attribute_set_enum(environment, VSC_AUTO_SECURITY, VSC_ENUM_ON);
        QV_DEBUG("lib_security: vsc_vaccinate rc=%d", autoCode);
        // Zero is the value that asks for strict RFC 5280 validation, and it is looked at only
        // under auto security. If this mode is refused, the explicit enables run even though auto
        // security itself was accepted.
        if (certValidate == 0) {
            autoCode = r_vsc_attribute_set_enum(environment, VSC_CERT_VALIDATION_MODE,
                                                VSC_CERT_VALIDATION_STRICT_RFC5280);
            QV_DEBUG("lib_security: certificate_validation_strict_rfc5280 rc=%d", autoCode);
        }
    }
    if (autoSecurity != 1 || autoCode != VSC_RC_OK) {
        // The toolkit keeps TLS 1.2 as its floor: the 1.0 and 1.1 enables are
        // accepted and change nothing.
        rc = r_vsc_attribute_set_enum(environment, VSC_PROTOCOL_TLSV10, VSC_ENUM_ON);
        if (rc != VSC_RC_OK)
            QV_DEBUG("lib_security: setVscEnvironment: enable TLSv10 support rc=%d : %s", rc, vscErrorText(rc));
        rc = r_vsc_attribute_set_enum(environment, VSC_PROTOCOL_TLSV11, VSC_ENUM_ON);
        if (rc != VSC_RC_OK)
            QV_TRACE("lib_security: setVscEnvironment: enable TLSv11 support rc=%d : %s", rc, vscErrorText(rc));
        rc = r_vsc_attribute_set_enum(environment, VSC_PROTOCOL_TLSV12, VSC_ENUM_ON);
        if (rc != VSC_RC_OK)
            QV_TRACE("lib_security: setVscEnvironment: enable TLSv12 support rc=%d : %s", rc, vscErrorText(rc));
        // By now rc holds the TLS 1.2 result alone, so refusals of 1.0 or 1.1 do not matter. The
        // signature list is set only if TLS 1.2 was accepted, and a refusal of the list is logged
        // without ending the set-up.
        if (rc == VSC_RC_OK && strictSecurity == 1) {
            int sigalgs = r_vsc_attribute_set_buffer(environment, VSC_TLS12_SIGNATURE_ALGORITHMS,
                                                     STRICT_TLS12_SIGNATURE_ALGORITHMS, 0);
            if (sigalgs != VSC_RC_OK) QV_ERROR("lib_security: TLS12 set attributes failed %d", sigalgs);
        }
    }

    QV_DEBUG("lib_security: initializeSecurity: Setting FIPS environment over SSL transports");
    // Relaxed order is enough because no other data is published through this flag.
    if (fipsEnable.load(std::memory_order_relaxed) == 0) {
        QV_DEBUG("libSecurity: FIPS support for SSL is disabled");
    } else {
        rc = r_vsc_attribute_set_enum(environment, VSC_FIPS_MODE, VSC_FIPS_MODE_ON);
        if (rc == VSC_RC_OK) {
            QV_DEBUG("libSecurity: FIPS support for SSL  successfully enabled");
        } else {
            // FIPS was asked for: carrying on without it would be a silent downgrade
            QV_ERROR("libSecurity: Failed to enable FIPS support for SSL with code %d", rc);
            logSSLError(rc);
            return 0;
        }
    }

    QV_DEBUG("lib_security: initializeSecurity: setting VSC iocallback");
    {
        // Filled once: a later set-up on another thread (the transport cache)
        // only reads it, after this lock.
        std::lock_guard<std::mutex> guard(loadMutex);
        // Once the three functions are in place the table is not written again, so an environment
        // already using it does not see it cleared for a moment.
        if (plugin_iocallback.read != plugin_ssl_read || plugin_iocallback.write != plugin_ssl_write ||
            plugin_iocallback.socketOptions != setsocketoptions_callback) {
            // Clears the slots that are not assigned below, leaving those callbacks null.
            plugin_iocallback = {};
            plugin_iocallback.read = plugin_ssl_read;
            plugin_iocallback.write = plugin_ssl_write;
            plugin_iocallback.socketOptions = setsocketoptions_callback;
        }
    }
    // The toolkit receives a pointer to the shared table, so environments set up here all refer to
    // the same callbacks. Unlike a refused protocol, a refusal here ends the set-up.
    rc = r_vsc_attribute_set_callback(environment, VSC_IO_CALLBACK, &plugin_iocallback);
    if (rc != VSC_RC_OK) {
        QV_ERROR("lib_security: initializeSecurity: Failed to set VSC iocallback");
        return 0;
    }

    // Kept last, because the attributes and callbacks set above are meant to be in place when the
    // environment is initialized.
    if (vscEnvironmentInitialize(config) == 0) {
        QV_ERROR("lib_security: initializeSecurity: Failed to initialize VSC environment. Secure transports are not possible.");
        return 0;
    }
    QV_DEBUG("lib_security: initializeSecurity: Finished performing SSL setup");
    return 1;
}
