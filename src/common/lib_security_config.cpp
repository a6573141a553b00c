/*
 * Keeps one transport's key-database settings as owned copies, together with the toolkit
 * environment opened from them, and shares that environment through a use count. A configuration
 * starts zeroed and is filled by the setters; storing the first environment handle creates a hold
 * whose single use belongs to the configuration. A connection takes a further use and must give it
 * back, and the release that ends the last use closes the environment, even after the
 * configuration is gone. Only the use count is atomic, so changing the other fields while another
 * thread uses them needs outside locking.
 */
#include "lib_security_config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_security.h"
#include "qv_log.h"

namespace {
// Also the size of the directory buffer in lib_checkDirExists, terminator included.
constexpr size_t LONGEST_CHECKED_PATH = 1024;

// The copy is made before the old text is freed, so a null argument or failed allocation leaves
// the field unchanged, and `text` may be the field's own current value.
int replaceText(char** field, const char* text) {
    if (text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    free(*field);
    *field = copy;
    return 1;
}

// The setters log their argument before checking it, and a null pointer is not valid for %s.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// A secret is overwritten before its memory goes back to the allocator.
void freeSecret(char* text) {
    if (text == nullptr) return;
    // Unlike a plain memset before free, this call may not be optimised away.
    explicit_bzero(text, strlen(text));
    free(text);
}

// The handle comes by value, so the toolkit clears only this local copy. Both callers free the
// record that holds theirs straight afterwards. A failed close is logged and not retried.
void closeEnvironment(void* environment) {
    QV_DEBUG("lib_security_config: htsecurityConfigDestroy: close env_handle=%p", environment);
    // An environment exists only once the toolkit is loaded, so the close
    // operation is there whenever it is needed.
    if (r_vsc_environment_close == nullptr) return;
    int rc = r_vsc_environment_close(&environment);
    if (rc != VSC_RC_OK) {
        QV_ERROR(
            "lib_security_config: htsecurityConfigDestroy: Failed in r_vsc_environment_close: %s (vsc rc = %d)",
            vscErrorText(rc), rc);
    }
}

// When either is null, the pointers are equal only if both are; null and an empty text therefore
// differ.
bool sameOrBothAbsent(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}
}  // namespace

HtSecurityConfig* htsecurityConfigCreate() {
    // set by calloc: environment, the four texts, common, hold
    auto* config = static_cast<HtSecurityConfig*>(calloc(1, sizeof(HtSecurityConfig)));
    if (config == nullptr) {
        QV_ERROR(
            "lib_security_config: htsecurityConfigCreate: Failed to create security config object");
        return nullptr;
    }
    QV_DEBUG("lib_security_config: htsecurityConfigCreate: Created a new security config at %p",
             static_cast<void*>(config));
    return config;
}

int htsecurityConfigDestroy(HtSecurityConfig* config) {
    if (config == nullptr) return 1;
    QV_DEBUG("lib_security_config: htsecurityConfigDestroy: freeing SSLconfig=%p; env_handle=%p",
             static_cast<void*>(config), config->environment);
    free(config->keyring);
    free(config->stashfile);
    freeSecret(config->password);
    free(config->certLabel);
    // With two connections open the count is 3; this release leaves 2 and the environment stays
    // open. A handle without a hold remains when the hold could not be allocated; no connection
    // can have taken a use then, so it is closed directly.
    if (config->hold != nullptr)
        htsecurityEnvironmentRelease(config->hold);
    else if (config->environment != nullptr)
        closeEnvironment(config->environment);
    free(config);
    return 1;
}

// Must run before the configuration is destroyed. The caller owes one htsecurityEnvironmentRelease
// for each non-null result.
VscEnvironmentHold* htsecurityEnvironmentAcquire(HtSecurityConfig* config) {
    if (config == nullptr || config->hold == nullptr) return nullptr;
    // the caller's configuration still holds a use, so the count is above 0
    config->hold->users.fetch_add(1, std::memory_order_relaxed);
    return config->hold;
}

void htsecurityEnvironmentRelease(VscEnvironmentHold* hold) {
    if (hold == nullptr) return;
    // acq_rel: the last user sees everything the others did with the environment
    if (hold->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    closeEnvironment(hold->environment);
    // The counter was built by placement new in malloc memory, so it is destroyed by hand and the
    // block goes to free, not delete.
    hold->users.~atomic();
    free(hold);
}

int htsecurityConfigSetKeyring(HtSecurityConfig* config, const char* path) {
    if (config == nullptr) return 0;
    QV_DEBUG("lib_security_config: htsecurityConfigSetKeyring: Setting the keyring: %s",
             printable(path));
    // The new path is stored before its directory is checked, so a result of 0 can still leave it
    // in place.
    if (replaceText(&config->keyring, path) == 0) return 0;
    QV_DEBUG("lib_security_config: htsecurityConfigSetKeyring: Verfiying keyring path from: %s",
             config->keyring);
    return lib_checkDirExists(config->keyring);
}

int htsecurityConfigSetStashfile(HtSecurityConfig* config, const char* path) {
    if (config == nullptr) return 0;
    QV_DEBUG("lib_security_config: htsecurityConfigSetStashfile: Setting the stashfile: %s",
             printable(path));
    if (replaceText(&config->stashfile, path) == 0) return 0;
    if (config->stashfile[0] == '\0') return 1;
    QV_DEBUG("lib_security_config: htsecurityConfigSetStashfile: Verfiying stashfile path from: %s",
             config->stashfile);
    return lib_checkDirExists(config->stashfile);
}

// Does not go through replaceText, which would free the old password without overwriting it.
int htsecurityConfigSetPassword(HtSecurityConfig* config, const char* text) {
    if (config == nullptr) return 0;
    QV_DEBUG("lib_security_config: htsecurityConfigSetPassword: Setting the password.");
    if (text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    freeSecret(config->password);
    config->password = copy;
    return 1;
}

int htsecurityConfigSetCertLabel(HtSecurityConfig* config, const char* text) {
    if (config == nullptr) return 0;
    QV_DEBUG("lib_security_config: htsecurityConfigSetCertLabel: Setting the certificate label: %s",
             printable(text));
    return replaceText(&config->certLabel, text);
}

int htsecurityConfigSetEnvHandle(HtSecurityConfig* config, void* environment) {
    if (config == nullptr) return 0;
    // Stored before the hold is allocated, so that destroying the configuration still closes the
    // environment if that allocation fails.
    config->environment = environment;
    if (config->hold != nullptr) {
        // The last release closes the hold's own copy of the handle, so both copies change
        // together; the count stays as it is.
        config->hold->environment = environment;
        return 1;
    }
    if (environment == nullptr) return 1;
    auto* hold = static_cast<VscEnvironmentHold*>(malloc(sizeof(VscEnvironmentHold)));
    if (hold == nullptr) return 0;
    hold->environment = environment;
    new (&hold->users) std::atomic<int32_t>(1);
    config->hold = hold;
    return 1;
}

void* htsecurityConfigGetEnvHandle(HtSecurityConfig* config) {
    return config != nullptr ? config->environment : nullptr;
}
// The text getters return the configuration's own storage, valid until the matching setter
// replaces it or the configuration is destroyed.
const char* htsecurityConfigGetKeyring(HtSecurityConfig* config) {
    return config != nullptr ? config->keyring : nullptr;
}
const char* htsecurityConfigGetStashfile(HtSecurityConfig* config) {
    return config != nullptr ? config->stashfile : nullptr;
}
const char* htsecurityConfigGetPassword(HtSecurityConfig* config) {
    return config != nullptr ? config->password : nullptr;
}
const char* htsecurityConfigGetCertLabel(HtSecurityConfig* config) {
    return config != nullptr ? config->certLabel : nullptr;
}

int htsecurityConfigSetCommon(HtSecurityConfig* config) {
    QV_DEBUG("lib_security_config: htsecurityConfigSetCommon: Setting Common flag");
    if (config != nullptr) config->common = 1;
    return 0;
}

int htsecurityConfigGetCommon(HtSecurityConfig* config) {
    if (config == nullptr) {
        QV_DEBUG("lib_security_config: htsecurityConfigGetCommon: NULL");
        return -1;
    }
    QV_DEBUG("lib_security_config: htsecurityConfigGetCommon: Common flag=%d", config->common);
    return config->common;
}

// Paths are compared as text, so two spellings of one file differ. A missing keyring matches
// nothing, not even another missing one.
int SSLenv_compare(HtSecurityConfig* a, HtSecurityConfig* b) {
    if (a == nullptr || b == nullptr || a->keyring == nullptr || b->keyring == nullptr) return 1;
    if (strcmp(a->keyring, b->keyring) != 0) return 1;
    return sameOrBothAbsent(a->certLabel, b->certLabel) ? 0 : 1;
}

int lib_checkDirExists(const char* path) {
    if (path == nullptr) return 0;
    // Keeps the copy below within its buffer: at most 1023 characters pass, so the separator's
    // index, and with it the terminator's, is at most 1022.
    if (strlen(path) >= LONGEST_CHECKED_PATH) {
        QV_DEBUG("lib_security_config: lib_checkDirExists: path longer than 1024 : %s", path);
        return 1;
    }
    const char* cut = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    // The later separator of either kind wins. For "/opt/keys/a.kdb" the cut is at index 9, which
    // leaves "/opt/keys".
    if (backslash != nullptr && (cut == nullptr || backslash > cut)) cut = backslash;
    // A bare file name lives in the working directory, which exists; so it passes.
    char directory[LONGEST_CHECKED_PATH];
    if (cut != nullptr) {
        size_t length = static_cast<size_t>(cut - path);
        memcpy(directory, path, length);
        directory[length] = '\0';
    } else {
        strcpy(directory, ".");
    }
    // stat instead of a trial chdir: the working directory stays as it is for every thread.
    struct stat info;
    // stat follows symbolic links, so a link to a directory passes, while a regular file of that
    // name fails.
    if (directory[0] != '\0' && stat(directory, &info) == 0 && S_ISDIR(info.st_mode)) {
        QV_DEBUG("lib_security_config: lib_checkDirExists: %s path is valid.", directory);
        return 1;
    }
    QV_ERROR("lib_security_config: lib_checkDirExists: %s path was not found.", directory);
    QV_DEBUG("lib_security_config: lib_checkDirExists: Original string %s", path);
    return 0;
}
