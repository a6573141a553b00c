// Counted references to the current configuration.
#include "qv_common_config.h"

#include "lib_util.h"
#include "qv_config.h"
#include "qv_log.h"

Mutex* configMutex = nullptr;
Mutex* reqMetricsMutex = nullptr;
char* configFilename = nullptr;
std::atomic<Config*> qvConfig{nullptr};
std::atomic<int64_t> configLastModTime{0};

Config* tolvaroGetConfig() {
    MutexGuard guard(configMutex);
    Config* config = qvConfig.load(std::memory_order_relaxed);
    if (config != nullptr) configIncReferenceCount(config);
    return config;
}

void tolvaroRetainConfig(Config* config) {
    if (config == nullptr) return;
    MutexGuard guard(configMutex);
    configIncReferenceCount(config);
}

int tolvaroReleaseConfig(Config* config) {
    if (config == nullptr) return 1;
    bool destroy = false;
    {
        MutexGuard guard(configMutex);
        configDecReferenceCount(config);
        if (configIsDead(config)) {
            QV_DEBUG("qv_common: tolvaroReleaseConfig: Dead config detected");
            if (configGetReferenceCount(config) == 0) {
                QV_DEBUG("qv_common: tolvaroReleaseConfig: Destroying config");
                destroy = true;
            }
        }
    }
    // Dead with no reference left: no one can reach it any more, so it is
    // destroyed outside the mutex (destroying closes pooled connections).
    if (destroy) configDestroy(config);
    return 1;
}
