/*
 * Loads an external workload-management library and asks it, request by request, which servers to
 * use. wlmInit finds or adds the library's entry in a process-wide list, loads and initialises it
 * if needed, and publishes it through currentLibrary. wlmExecute takes that pointer without a
 * lock, fills the request's WlmInfo record, passes it to the library and turns the result into a
 * status. The server list comes back in the same record, where wlmServerCount and wlmEntryUsable
 * help to read it.
 */
#include "qv_wlm.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "mpool.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_transport_cache.h"

namespace {

using WplInit = void (*)(WlmInfo*);
using WplGetServerList = void (*)(WlmInfo*);
using WplHelloWorld = int (*)();

// One library of this process. Never freed nor closed: requests may be
// inside its functions whenever a reading runs.
struct WlmLibrary {
    char*            path;
    void*            handle;
    WplInit          init;
    WplGetServerList getServerList;
    WplHelloWorld    helloWorld;
    // Set only after "wplInit" reported 0; until then a wlmInit for this path loads and
    // initialises again.
    bool             initialised;
    WlmLibrary*      next;
};

// Readings run one at a time (under configMutex, or before any request), but
// the lock keeps the list sound whatever the caller.
std::mutex librariesMutex;
WlmLibrary* libraries = nullptr;  // guarded by librariesMutex
// The library requests call; published whole.
std::atomic<WlmLibrary*> currentLibrary{nullptr};

// Call with librariesMutex held. The entry is linked before loading is tried, so a path that
// failed keeps its entry and a later attempt reuses it.
WlmLibrary* findOrAddLibrary(const char* path) {
    for (WlmLibrary* lib = libraries; lib != nullptr; lib = lib->next)
        if (strcmp(lib->path, path) == 0) return lib;
    auto* lib = static_cast<WlmLibrary*>(calloc(1, sizeof(WlmLibrary)));
    if (lib == nullptr) return nullptr;
    lib->path = strdup(path);
    if (lib->path == nullptr) {
        free(lib);
        return nullptr;
    }
    lib->next = libraries;
    libraries = lib;
    return lib;
}

// Opens the library and resolves its three entry points; false (logged) when
// it cannot. A handle that lacks an entry point stays open but unused.
bool loadWLMLibrary(WlmLibrary* lib) {
    QV_DEBUG("qv_wlm: loadWLMLibrary: In load wlm library");
    // A handle left by an earlier attempt is reused; only the entry points are looked up again.
    if (lib->handle == nullptr) {
        lib->handle = dlopen(lib->path, RTLD_LAZY | RTLD_GLOBAL);
        if (lib->handle == nullptr) {
            const char* error = dlerror();
            QV_ERROR("qv_wlm: loadWLMLibrary: Failed to load wlm library %s",
                     error != nullptr ? error : lib->path);
            return false;
        }
    }
    lib->init = reinterpret_cast<WplInit>(dlsym(lib->handle, "wplInit"));
    lib->getServerList = reinterpret_cast<WplGetServerList>(dlsym(lib->handle, "wplGetServerList"));
    lib->helloWorld = reinterpret_cast<WplHelloWorld>(dlsym(lib->handle, "wplHelloWorld"));
    if (lib->init == nullptr || lib->getServerList == nullptr || lib->helloWorld == nullptr) {
        QV_ERROR("qv_wlm: loadWLMLibrary: Failed to resolve the wlm library functions");
        return false;
    }
    // "wplHelloWorld" is called for the debug message alone, and only when the log's level is
    // above 4.
    Log* log = qvLog.load(std::memory_order_acquire);
    if (log != nullptr && log->level > 4)
        QV_DEBUG("qv_wlm: loadWLMLibrary: HelloWorld returns %d", lib->helloWorld());
    return true;
}

const char* schemeOf(RequestInfo* info) {
    return info->extRequestInfo.scheme;
}

}  // namespace

int wlmInit(const char* path, const char* configFileName) {
    QV_DEBUG("qv_wlm: wlmInit: In wlmInit");
    if (path == nullptr) {
        QV_ERROR("qv_wlm: wlmInit: Failed to load the wlm library");
        return RC_SYSTEM_ERROR;
    }
    // Held through "wplInit" as well, so two callers cannot initialise one library twice. wlmLog
    // does not take this lock, so the library may log from inside that call.
    std::lock_guard<std::mutex> guard(librariesMutex);
    WlmLibrary* lib = findOrAddLibrary(path);
    if (lib == nullptr || (!lib->initialised && !loadWLMLibrary(lib))) {
        QV_ERROR("qv_wlm: wlmInit: Failed to load the wlm library");
        return RC_SYSTEM_ERROR;
    }
    if (!lib->initialised) {
        if (transportCacheInitialize() == 0) {
            QV_ERROR("qv_wlm: wlmInit: Failed to load the wlm library");
            return RC_SYSTEM_ERROR;
        }
        WlmInfo record{};  // every field not named below stays zero for the library
        record.configFileName = configFileName;
        record.log = &wlmLog;
        lib->init(&record);
        // The library answers through the record, as its function returns nothing.
        if (record.result != 0) {
            QV_ERROR("qv_wlm: wlmInit: Failed to initialize the wlm library rc = %d", record.result);
            return RC_NOT_FOUND;  // 4: the library refused to initialise
        }
        lib->initialised = true;
    }
    // Reached only on success: after a failure, requests go on with the library published before,
    // if there was one. The release pairs with the acquire in wlmExecute, which makes the resolved
    // entry points visible there.
    currentLibrary.store(lib, std::memory_order_release);
    return RC_OK;
}

int wlmExecute(QVRequest* request) {
    WlmLibrary* lib = currentLibrary.load(std::memory_order_acquire);
    RequestInfo* info = request != nullptr ? request->requestInfo : nullptr;
    HtClient* client = request != nullptr ? request->client : nullptr;
    auto* record = request != nullptr ? static_cast<WlmInfo*>(request->WLMInfo) : nullptr;
    // A second call for the same request reuses its record; the pool owns it, so nothing here
    // frees it.
    if (record == nullptr && info != nullptr) {
        record = static_cast<WlmInfo*>(mpoolAlloc(info->pool, (int)sizeof(WlmInfo)));
        requestSetWLMInfo(request, record);
    }
    // Checked after the allocation, so that one test covers a pool that refused as well.
    if (lib == nullptr || info == nullptr || client == nullptr || record == nullptr) {
        QV_ERROR("qv_common: wlmExecute: Failed to get the server list");
        return RC_SYSTEM_ERROR;
    }

    // A record the library saw before holds nothing of this request.
    memset(record, 0, sizeof *record);
    // The record borrows the request's strings rather than copying them.
    record->uri = info->uri;
    record->hostname = info->hostname;
    record->port = info->port;
    record->remoteAddr = info->extRequestInfo.remoteAddr;
    const char* scheme = schemeOf(info);
    record->scheme = scheme != nullptr && strcmp(scheme, "https") == 0 ? WLM_SCHEME_HTTPS
                                                                        : WLM_SCHEME_HTTP;
    record->headers = htrequestGetHeaders(client->request);
    record->numHeaders = htrequestGetNumHeaders(client->request);
    record->log = &wlmLog;

    QV_DEBUG("qv_wlm: wlmGetServerList: Getting the server list");
    lib->getServerList(record);
    int status;
    if (record->result == WLM_RESULT_OK) {
        QV_DEBUG("qv_wlm: wlmGetServerList: Got the server list");
        status = RC_OK;
    } else if (record->result == WLM_RESULT_DECLINE) {
        QV_DEBUG("qv_wlm: wlmGetServerList: Declining the request");
        status = RC_DECLINED;
    } else {
        QV_ERROR("qv_wlm: wlmGetServerList: Error obtaining servers from WLM library");
        status = RC_SYSTEM_ERROR;
    }
    if (status != RC_OK) QV_ERROR("qv_common: wlmExecute: Failed to get the server list");
    return status;
}

void wlmLog(int level, const char* format, ...) {
    // The log is loaded on each call, so the library can keep this function's address while qvLog
    // changes.
    Log* log = qvLog.load(std::memory_order_acquire);
    if (log == nullptr || format == nullptr) return;
    if (level == 1 && log->level != LOG_TRACE) return;
    va_list args;
    va_start(args, format);
    logLog(log, LOG_TRACE, format, args);
    va_end(args);
}

int wlmServerCount(const WlmInfo* info) {
    // A count of 12 gives 10 and -3 gives 0, so a loop over the servers array stays within its ten
    // entries.
    if (info == nullptr || info->numServers < 0) return 0;
    return info->numServers > WLM_MAX_SERVERS ? WLM_MAX_SERVERS : info->numServers;
}

bool wlmEntryUsable(const WlmServerEntry* entry) {
    // An entry the library left zeroed fails at the null host name.
    return entry != nullptr && entry->hostname != nullptr && entry->hostname[0] != '\0' &&
           entry->port >= 1 && entry->port <= 65535;
}
