// The TLS set-up of an HTTPS transport, starting with the loading of the
// security library on first use.
#include "qv_transport.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_security.h"
#include "lib_security_config.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_property.h"

namespace {

// The library directory under the install root; heap text, or null.
char* securityLibraryDirectory(const char* root) {
    // The buffer fits the longer form. For root "/opt/qv" (7 characters) the size is 7 + 14 = 21:
    // the 13 characters of "/vsc8/vsc8_64" plus the terminator that sizeof counts. For "/opt/qv/"
    // the slash is not repeated, so one of the 22 bytes stays spare.
    size_t length = strlen(root);
    bool slash = length > 0 && root[length - 1] == '/';
    size_t size = length + sizeof("/vsc8/vsc8_64");
    char* directory = static_cast<char*>(malloc(size));
    if (directory == nullptr) return nullptr;
    if (slash)
        snprintf(directory, size, "%svsc8/vsc8_64", root);
    else
        snprintf(directory, size, "%s/vsc8/vsc8_64", root);
    return directory;
}

}  // namespace

// Works in stages: load the library, replace the old configuration with a fresh one, fill it from
// the properties, check the required settings, then either adopt an equal environment or
// initialize this one. From the fresh configuration on, a failing stage destroys it and clears the
// transport's pointer, so the transport is not left with a half-built one.
int transportInitializeSecurity(Transport* transport, List* tlsEnvironments, int32_t sslConsolidate,
                                const char* pkcsDriver, const char* pkcsPassword, int32_t strictSecurity,
                                int32_t autoSecurity, int32_t certValidate) {
    QV_DEBUG("qv_transport: transportInitializeSecurity: transport=%p; VESCOR Library %s loaded",
             static_cast<void*>(transport), securityLibraryLoaded.load() ? "already" : "not yet");
    if (transport == nullptr) return 0;

    // load the library once per process
    if (!securityLibraryLoaded.load()) {
        // The flag is only read in this function, so a load that failed earlier is tried again by
        // the next HTTPS transport as long as the flag stays unset.
        const char* root = configGetPluginInstallRoot();
        if (root == nullptr) {
            QV_ERROR("qv_transport: transportInitializeSecurity:security library not found. PluginInstallRoot is not defined.");
            return 0;
        }
        char* directory = securityLibraryDirectory(root);
        if (directory == nullptr) {
            QV_ERROR("qv_transport: transportInitializeSecurity: Failed to determine security library Install Location");
            return 0;
        }
        QV_DEBUG("qv_transport : transportInitializeSecurity: security library loading from %s", directory);
        int loaded = loadSecurityLibrary(directory);
        // The path is needed only for the load call, so it is freed before the result is judged
        // and both outcomes share the one release.
        free(directory);
        if (loaded == 0) {
            QV_ERROR("qv_transport: transportInitializeSecurity: Unable to load security library");
            return 0;
        }
        QV_DEBUG("qv_transport: transportInitializeSecurity: Loaded security library");
    }

    /* a fresh security configuration; a shared earlier one is the Config's */
    if (transport->securityConfig != nullptr && transport->securityConfig->common != 1)
        htsecurityConfigDestroy(transport->securityConfig);
    // Cleared before the new one is made: if htsecurityConfigCreate returns null, the transport
    // must not keep a pointer to the configuration destroyed just above.
    transport->securityConfig = nullptr;
    HtSecurityConfig* config = htsecurityConfigCreate();
    if (config == nullptr) return 0;
    // The transport owns the configuration from here on. Each later exit that destroys it must
    // also reset this pointer, or transportDestroy would free it a second time.
    transport->securityConfig = config;

    /* the transport's properties */
    bool unknown = false;
    ListElement* cursor = nullptr;
    // The list runs from the last property added to the first, so when a name occurs twice the
    // setter is called last with the value that was added first.
    for (Property* p = transportGetFirstProperty(transport, &cursor); p != nullptr;
         p = transportGetNextProperty(transport, &cursor)) {
        const char* name = propertyGetName(p);
        const char* value = propertyGetValue(p);
        // Null names and values become empty text, because strcasecmp and the value[0] test below
        // need a real string. A property without a name therefore ends up as an unknown one.
        if (name == nullptr) name = "";
        if (value == nullptr) value = "";
        if (strcasecmp(name, "Keyring") == 0) {
            check_file(value);
            QV_DEBUG("qv_transport: transportInitializeSecurity: Setting keyring: %s", value);
            htsecurityConfigSetKeyring(config, value);
        } else if (strcasecmp(name, "Stashfile") == 0) {
            // An empty stash file value names no file, so the file check is left out for it, while
            // the value still goes to the setter.
            if (value[0] != '\0') check_file(value);
            QV_DEBUG("qv_transport: transportInitializeSecurity: Setting stashfile: %s", value);
            htsecurityConfigSetStashfile(config, value);
        } else if (strcasecmp(name, "Password") == 0) {
            // Unlike the other settings, the message leaves out the value, so that the password
            // does not reach the log.
            QV_DEBUG("qv_transport: transportInitializeSecurity: Setting password");
            htsecurityConfigSetPassword(config, value);
        } else if (strcasecmp(name, "certLabel") == 0 || strcasecmp(name, "SSLServerCert") == 0) {
            // Two property names lead to the same setting, so the one visited later in the walk
            // makes the last call to the setter.
            QV_DEBUG("qv_transport: transportInitializeSecurity: Setting certificate label: %s", value);
            htsecurityConfigSetCertLabel(config, value);
        } else {
            QV_ERROR("qv_transport: transportInitializeSecurity: unknown property: %s", name);
            // Only noted here: the walk goes on so that one run logs every unknown property, and
            // the set-up is refused after the loop.
            unknown = true;
        }
    }

    /* what a TLS environment cannot do without */
    bool missing = false;
    if (htsecurityConfigGetKeyring(config) == nullptr) {
        QV_ERROR("qv_transport: transportInitializeSecurity: Keyring was not set");
        missing = true;
    }
    // One of the two is enough to open the key database: a stash file alone or a password alone
    // passes, and only the absence of both is an error.
    if (htsecurityConfigGetStashfile(config) == nullptr && htsecurityConfigGetPassword(config) == nullptr) {
        QV_ERROR("qv_transport: transportInitializeSecurity: No stashfile or keyring password given");
        missing = true;
    }
    if (unknown) QV_ERROR("qv_transport: transportInitializeSecurity: Unknown property");
    if (missing || unknown) {
        htsecurityConfigDestroy(config);
        transport->securityConfig = nullptr;
        return 0;
    }

    /* share an equal environment that an earlier transport built */
    const bool sharing = tlsEnvironments != nullptr && sslConsolidate != 0;
    // The search comes before initializeSecurity, so a duplicate is dropped without the cost of
    // building an environment. Only the settings read from the properties have been put into
    // config at this point.
    if (sharing) {
        HtSecurityConfig* equal = nullptr;
        ListElement* at = nullptr;
        for (auto* candidate = static_cast<HtSecurityConfig*>(listGetHead(tlsEnvironments, &at)); candidate != nullptr;
             candidate = static_cast<HtSecurityConfig*>(listGetNext(tlsEnvironments, &at))) {
            // A result of 0 means equal; the first equal candidate ends the search.
            int different = SSLenv_compare(candidate, config);
            QV_DEBUG("qv_transport: transportInitializeSecurity %d: different_sslenv=%d\n", __LINE__, different);
            if (different == 0) {
                equal = candidate;
                break;
            }
        }
        if (equal != nullptr) {
            QV_DEBUG("qv_transport: transportInitializeSecurity %d: duplicate; destroying %p; using %p\n", __LINE__,
                     static_cast<void*>(config), static_cast<void*>(equal));
            htsecurityConfigDestroy(config);
            // The adopted configuration belongs to the Config, not to this transport. The common
            // mark set when it was put in the list is what keeps transportDestroy from freeing it.
            // The PKCS, strictness and certificate arguments of this call are not used on this
            // path.
            transport->securityConfig = equal;
            QV_DEBUG("qv_transport: transportInitializeSecurity: Using initted SSL env @ %p", static_cast<void*>(equal));
            return 1;
        }
    }

    /* a new environment of its own */
    if (initializeSecurity(config, sslConsolidate, pkcsDriver, pkcsPassword, strictSecurity, autoSecurity,
                           certValidate) == 0) {
        QV_ERROR("qv_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not possible.");
        // The configuration has not been listed yet, so no other transport can be sharing it and
        // it can be destroyed here.
        htsecurityConfigDestroy(config);
        transport->securityConfig = nullptr;
        return 0;
    }
    QV_DEBUG("qv_transport: transportInitializeSecurity: Initialized SSLconfig @ %p", static_cast<void*>(config));
    if (sharing) {
        // Listed only after initialization succeeded, so a later transport does not pick up an
        // environment that failed.
        int rc = listAdd(tlsEnvironments, config);
        // Ownership moves to the list only if the add worked. When it fails, the configuration
        // stays unmarked and this transport goes on owning and later freeing it; the set-up still
        // succeeds, just without sharing.
        if (rc != 0) htsecurityConfigSetCommon(config);
        QV_DEBUG("qv_transport: transportInitializeSecurity %d: listAdd rc=%d\n", __LINE__, rc);
        QV_DEBUG("qv_transport: transportInitializeSecurity %d: SSLenvirons=%p; listhead=%p\n", __LINE__,
                 static_cast<void*>(tlsEnvironments), static_cast<void*>(listGetHeadElement(tlsEnvironments)));
    }
    return 1;
}
