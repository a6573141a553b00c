// Keeping the configuration current: the per-request check whether the file
// is due for a look, the reading and publication of a changed file, and the
// lookup of the file from the environment.
#include "qv_common_refresh.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request_info.h"

namespace {

Mutex* reloadMutex();
bool modificationTime(const char* path, int64_t* mtime);

// Serialises the readers of the file. Reading (with name resolution and the
// loading of TLS libraries) can take long; it runs under this lock, so that
// configMutex, which every request takes for its reference, is held only to
// publish. Created on first use, so that it exists for every caller of
// tolvaroUpdateConfig whether or not tolvaroInit ran first.
Mutex* reloadMutex() {
    // Owned by a static object so that unloading the module (a web server
    // restart) frees it.
    struct ReloadLock {
        Mutex* mutex = mutexCreate();
        ~ReloadLock() { mutexDestroy(mutex); }
    };
    static ReloadLock lock;
    return lock.mutex;
}

bool modificationTime(const char* path, int64_t* mtime) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    *mtime = (int64_t)status.st_mtime;
    return true;
}

}  // namespace

int tolvaroCheckConfig(RequestInfo* requestInfo, Config* config) {
    // No Config in hand (none loaded yet): nothing says when to look.
    if (config == nullptr) return 0;
    if (configGetRefreshInterval(config) == -1) {
        QV_DEBUG("qv_common:tolvaroCheckConfig: Config refresh disabled");
        return 0;
    }
    int64_t now = requestInfo != nullptr ? requestInfo->time : osTime();
    int64_t nextStat = configGetNextStatTime(config);
    QV_DEBUG("qv_common: tolvaroCheckConfig: Current time is %lld, next stat time is %lld",
             (long long)now, (long long)nextStat);
    if (now <= nextStat) return 0;

    int64_t latest = 0;
    const char* file = configFilename != nullptr ? configFilename : "";
    if (!modificationTime(file, &latest)) {
        // The reading reports the missing file. Moving the next look on makes
        // that happen once per interval, not on every request until it is back.
        configSetNextStatTime(config, now);
        QV_DEBUG("qv_common: tolvaroConfigCheckConfig: New config detected");
        return 1;
    }
    int64_t lastRead = configLastModTime.load(std::memory_order_relaxed);
    QV_DEBUG("qv_common: tolvaroCheckConfig: Latest config time is %lld, lastModTime is %lld",
             (long long)latest, (long long)lastRead);
    if (latest != lastRead) {
        // Every request from now on tries until a reading records this time.
        QV_DEBUG("qv_common: tolvaroConfigCheckConfig: New config detected");
        return 1;
    }
    configSetNextStatTime(config, now);
    return 0;
}

int tolvaroUpdateConfig() {
    QV_DEBUG("qv_common: tolvaroUpdateConfig: begin updating configuration");
    Mutex* reload = reloadMutex();
    if (reload == nullptr) {
        QV_ERROR("qv_common: tolvaroUpdateConfig: Failed to create the reload mutex");
        return RC_SYSTEM_ERROR;
    }
    const char* file = configFilename != nullptr ? configFilename : "";
    Config* old = nullptr;
    bool destroyOld = false;
    {
        MutexGuard readers(reload);

        int64_t mtime = 0;
        if (!modificationTime(file, &mtime)) {
            QV_ERROR("qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: %s", file);
            fprintf(stderr,
                    "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: %s\n",
                    file);
            fprintf(stdout,
                    "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file for %s\n",
                    file);
            return RC_RESOURCE_ERROR;
        }
        // Only readers change the time and the current Config, and they hold
        // the reload lock, so both can be compared here without configMutex.
        if (mtime == configLastModTime.load(std::memory_order_relaxed) &&
            qvConfig.load(std::memory_order_relaxed) != nullptr) {
            QV_DEBUG("qv_common: tolvaroUpdateConfig: plug-in config not modified");
            return RC_OK;
        }
        if (mtime != configLastModTime.load(std::memory_order_relaxed)) {
            // Stored before reading: a file that fails is not read again
            // until it changes once more.
            QV_DEBUG("qv_common: tolvaroUpdateConfig: Setting the last mod time");
            configLastModTime.store(mtime, std::memory_order_relaxed);
        }

        ConfigParser* parser = configParserCreate(file);
        if (parser == nullptr) {
            QV_ERROR("qv_common: tolvaroUpdateConfig: Failed to create the parser object for %s",
                     file);
            fprintf(
                stderr,
                "qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file for %s\n",
                file);
            fprintf(
                stdout,
                "qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file for %s\n",
                file);
            return RC_RESOURCE_ERROR;
        }
        int parsed = configParserParse(parser);
        Config* fresh = configParserGetConfig(parser);
        if (parsed == 0 || fresh == nullptr) {
            int status = configParserGetStatus(parser);
            // A reading that fails must never be reported as a success.
            if (status == RC_OK) status = RC_NOT_FOUND;
            QV_ERROR("qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:");
            fprintf(stderr,
                    "qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file\n");
            fprintf(stdout,
                    "qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file\n");
            configParserDestroy(parser, 1);
            return status;
        }
        configParserDestroy(parser, 0);

        MutexGuard guard(configMutex);
        old = qvConfig.exchange(fresh, std::memory_order_relaxed);
        if (old != nullptr) {
            QV_DEBUG("qv_common: tolvaroUpdateConfig: Setting old config to dead");
            configSetDead(old, 1);
            if (configGetReferenceCount(old) == 0) {
                QV_DEBUG("qv_common: tolvaroUpdateConfig: Destroying old config");
                destroyOld = true;
            }
        }
        // ESI: once the processor exists, its initialisation picks the handler:
        //     handler = esiInitialize(fresh, qvLog's level);
        RequestHandler handler = nullptr;
        requestHandler.store(handler != nullptr ? handler : &tolvaroRequestHandler,
                             std::memory_order_relaxed);
    }
    // Dead with no reference: unreachable now, so it is destroyed outside the
    // locks (destroying closes its pooled connections).
    if (destroyOld) configDestroy(old);
    QV_DEBUG("qv_common: tolvaroUpdateConfig: Updated configuration");
    return RC_OK;
}

int tolvaroGetConfigFilename(char* buffer, int size) {
    constexpr const char* SUFFIX = "/config/cells/plugin-cfg.xml";
    const char* explicitFile = getenv("OPX_PLUGIN_CONFIG_FILE");
    const char* base = nullptr;
    size_t needed = 0;
    if (explicitFile != nullptr && explicitFile[0] != '\0') {
        needed = strlen(explicitFile) + 1;
    } else {
        base = getenv("OPX_HOME");
        if (base == nullptr || base[0] == '\0') base = "/opt/Ostrane/Tolvaro/Plugins";
        needed = strlen(base) + strlen(SUFFIX) + 1;
    }
    if (buffer == nullptr || size < 0 || (size_t)size < needed) {
        QV_ERROR(
            "qv_common: tolvaroGetConfigFilename: Config file path too long: %d for confFile: %d",
            (int)needed, size);
        return 0;
    }
    if (base == nullptr) {
        memcpy(buffer, explicitFile, needed);
    } else {
        snprintf(buffer, (size_t)size, "%s%s", base, SUFFIX);
    }

    struct stat status;
    if (stat(buffer, &status) != 0) {
        QV_ERROR("qv_common: tolvaroInit: Failed to stat file %s. ", buffer);
        QV_ERROR("   If the plugin-cfg.xml file is not located at %s", buffer);
        QV_ERROR(
            "   set the OPX_PLUGIN_CONFIG_FILE environment variable to the correct plugin-cfg.xml file");
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}
