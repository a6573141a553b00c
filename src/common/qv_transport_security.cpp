// The TLS set-up of an HTTPS transport, starting with the loading of the
// security library on first use.
#include "qv_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_security.h"
#include "qv_config.h"
#include "qv_log.h"

namespace {

// The library directory under the install root; heap text, or null.
char* securityLibraryDirectory(const char* root) {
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

int transportInitializeSecurity(Transport* transport, List* tlsEnvironments, int32_t sslConsolidate,
                                const char* pkcsDriver, const char* pkcsPassword, int32_t strictSecurity,
                                int32_t autoSecurity, int32_t certValidate) {
    QV_DEBUG("qv_transport: transportInitializeSecurity: transport=%p; VESCOR Library %s loaded",
             static_cast<void*>(transport), securityLibraryLoaded ? "already" : "not yet");
    if (transport == nullptr) return 0;

    // load the library once per process
    if (!securityLibraryLoaded) {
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
        // No loader for the toolkit is part of this build, so the library
        // never loads and every HTTPS transport is left out by its server.
        free(directory);
        QV_ERROR("qv_transport: transportInitializeSecurity: Unable to load security library");
        return 0;
    }
    // Only a loaded library leads here; building the environment needs the
    // toolkit layer's set-up, which this build does not have.
    (void)tlsEnvironments;
    (void)sslConsolidate;
    (void)pkcsDriver;
    (void)pkcsPassword;
    (void)strictSecurity;
    (void)autoSecurity;
    (void)certValidate;
    QV_ERROR("qv_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not possible.");
    return 0;
}
