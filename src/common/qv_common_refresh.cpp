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
#include "qv_esi.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request_info.h"

namespace {

Mutex* reloadMutex();

// What tells one version of the file from another: the modification time in
// nanoseconds, the size and the file itself (an atomic rename gives a new
// inode), so that two writes within one second are both seen.
struct FileStamp {
    int64_t  mtime;        // whole seconds, as configLastModTime holds them
    uint64_t fingerprint;  // of every field above
};
bool fileStamp(const char* path, FileStamp* stamp);
bool fileChanged(const FileStamp& stamp);
void recordFileStamp(const FileStamp& stamp);
int updateConfig(bool waitForReader, bool* published);

// The fingerprint of the file when it was last read (or attempted); 0 before.
std::atomic<uint64_t> configFileFingerprint{0};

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

bool fileStamp(const char* path, FileStamp* stamp) {
    struct stat status;
    if (stat(path, &status) != 0) return false;
    stamp->mtime = (int64_t)status.st_mtime;
    // FNV-1a over the fields; never 0, which stands for "not read yet".
    uint64_t h = 14695981039346656037ull;
    const uint64_t fields[] = {(uint64_t)status.st_mtim.tv_sec, (uint64_t)status.st_mtim.tv_nsec,
                               (uint64_t)status.st_size, (uint64_t)status.st_ino,
                               (uint64_t)status.st_dev};
    for (uint64_t field : fields) {
        for (int i = 0; i < 8; ++i) {
            h ^= (field >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    stamp->fingerprint = h != 0 ? h : 1;
    return true;
}

bool fileChanged(const FileStamp& stamp) {
    return stamp.mtime != configLastModTime.load(std::memory_order_relaxed) ||
           stamp.fingerprint != configFileFingerprint.load(std::memory_order_relaxed);
}

void recordFileStamp(const FileStamp& stamp) {
    configLastModTime.store(stamp.mtime, std::memory_order_relaxed);
    configFileFingerprint.store(stamp.fingerprint, std::memory_order_relaxed);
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

    FileStamp latest{};
    const char* file = configFilename != nullptr ? configFilename : "";
    if (!fileStamp(file, &latest)) {
        // The reading reports the missing file. Moving the next look on makes
        // that happen once per interval, not on every request until it is back.
        configSetNextStatTime(config, now);
        QV_DEBUG("qv_common: tolvaroConfigCheckConfig: New config detected");
        return 1;
    }
    int64_t lastRead = configLastModTime.load(std::memory_order_relaxed);
    QV_DEBUG("qv_common: tolvaroCheckConfig: Latest config time is %lld, lastModTime is %lld",
             (long long)latest.mtime, (long long)lastRead);
    if (fileChanged(latest)) {
        // Every request from now on tries until a reading records this time.
        QV_DEBUG("qv_common: tolvaroConfigCheckConfig: New config detected");
        return 1;
    }
    configSetNextStatTime(config, now);
    return 0;
}

int tolvaroUpdateConfig() {
    bool published = false;
    return updateConfig(true, &published);
}

int tolvaroRefreshConfig(int* published) {
    bool done = false;
    int rc = updateConfig(false, &done);
    if (published != nullptr) *published = done ? 1 : 0;
    return rc;
}

namespace {

// Reads and publishes the file when it changed. Without waitForReader a thread
// that finds another one reading goes on with the published configuration
// instead of waiting (requests, Apache's own static ones included, must not
// queue behind a slow reading); the first load always waits. *published tells
// whether this call put a new configuration in place.
int updateConfig(bool waitForReader, bool* published) {
    QV_DEBUG("qv_common: tolvaroUpdateConfig: begin updating configuration");
    *published = false;
    Mutex* reload = reloadMutex();
    if (reload == nullptr) {
        QV_ERROR("qv_common: tolvaroUpdateConfig: Failed to create the reload mutex");
        return RC_SYSTEM_ERROR;
    }
    if (!waitForReader && qvConfig.load(std::memory_order_relaxed) != nullptr) {
        if (!mutexTryLock(reload)) {
            QV_DEBUG("qv_common: tolvaroUpdateConfig: Another thread is reading the config");
            return RC_OK;
        }
    } else {
        mutexLock(reload);
    }
    const char* file = configFilename != nullptr ? configFilename : "";
    Config* old = nullptr;
    bool destroyOld = false;
    {
        MutexAdopt readers(reload);

        FileStamp stamp{};
        if (!fileStamp(file, &stamp)) {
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
        // A thread that finds the reading done by another one reads and logs nothing.
        if (!fileChanged(stamp) && qvConfig.load(std::memory_order_relaxed) != nullptr) {
            QV_DEBUG("qv_common: tolvaroUpdateConfig: plug-in config not modified");
            return RC_OK;
        }
        if (fileChanged(stamp)) {
            // Stored before reading: a file that fails is not read again
            // until it changes once more.
            QV_DEBUG("qv_common: tolvaroUpdateConfig: Setting the last mod time");
            recordFileStamp(stamp);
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

        // Unchanged transports keep their idle connections. Under the reload
        // lock alone: only a publication kills the Config in force.
        configTakeOverConnections(fresh, qvConfig.load(std::memory_order_relaxed));

        // The ESI processor's initialisation picks the handler. It runs under
        // the reload lock alone: it may stop or start monitors, whose lock is
        // never taken inside a core lock.
        RequestHandler handler = esiInitializeForReading(fresh);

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
        requestHandler.store(handler != nullptr ? handler : &tolvaroRequestHandler,
                             std::memory_order_relaxed);
    }
    // Dead with no reference: unreachable now, so it is destroyed outside the
    // locks (destroying closes its pooled connections).
    if (destroyOld) configDestroy(old);
    QV_DEBUG("qv_common: tolvaroUpdateConfig: Updated configuration");
    *published = true;
    return RC_OK;
}

}  // namespace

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
