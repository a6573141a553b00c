// The interface to an external workload-management library: the 480-byte
// exchange record it shares with the plug-in, its loading and initialisation,
// and the per-request call that asks it for the servers of a request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qv_log.h"

struct HtHeader;
struct QVRequest;

inline constexpr int WLM_MAX_SERVERS     = 10;
inline constexpr int WLM_PROTOCOL_HTTPS  = 2;
inline constexpr int WLM_SCHEME_HTTP     = 1;
inline constexpr int WLM_SCHEME_HTTPS    = 2;
inline constexpr int WLM_RESULT_OK       = 0;
inline constexpr int WLM_RESULT_DECLINE  = -1;

using WlmLogFunc = void (*)(int level, const char* format, ...);

// One server named by the library. The plug-in reads the first three fields.
struct WlmServerEntry {
    const char* hostname;  // the library's text; borrowed for the request
    int32_t     port;
    int32_t     protocol;  // WLM_PROTOCOL_HTTPS, any other value HTTP
    char        unused[24];
};

// The record handed to "wplInit" and "wplGetServerList". Library writers
// rely on every offset, so each is fixed below.
struct WlmInfo {
    const char*    configFileName;  // initialisation only
    const char*    uri;
    const char*    hostname;        // the host the client addressed
    int32_t        port;            // the listening port
    int32_t        reserved1;
    const char*    remoteAddr;
    int32_t        scheme;          // WLM_SCHEME_HTTPS for "https", else WLM_SCHEME_HTTP
    int32_t        reserved2;
    HtHeader**     headers;         // the forwarded request's headers
    int32_t        numHeaders;
    int32_t        reserved3;
    WlmServerEntry servers[WLM_MAX_SERVERS];  // filled by the library
    int32_t        numServers;      // 0 before the call
    int32_t        result;          // 0 success, -1 decline, anything else an error
    WlmLogFunc     log;
};
static_assert(sizeof(WlmServerEntry) == 40);
static_assert(offsetof(WlmServerEntry, port) == 8 && offsetof(WlmServerEntry, protocol) == 12);
static_assert(offsetof(WlmInfo, uri) == 8 && offsetof(WlmInfo, hostname) == 16);
static_assert(offsetof(WlmInfo, port) == 24 && offsetof(WlmInfo, remoteAddr) == 32);
static_assert(offsetof(WlmInfo, scheme) == 40 && offsetof(WlmInfo, headers) == 48);
static_assert(offsetof(WlmInfo, numHeaders) == 56 && offsetof(WlmInfo, servers) == 64);
static_assert(offsetof(WlmInfo, numServers) == 464 && offsetof(WlmInfo, result) == 468);
static_assert(offsetof(WlmInfo, log) == 472 && sizeof(WlmInfo) == 480);

// Loads the library at `path` and runs its "wplInit" with the configuration
// file name, once per process for each path: a later reading that names a
// library already initialised makes it the current one again and returns 0
// without touching it. A load or an initialisation that failed is tried again
// by the next reading. 0, 5 (cannot load, or lacks an entry point) or 4
// (initialisation failed).
[[nodiscard]] int wlmInit(const char* path, const char* configFileName);

// Describes the request (its forwarded headers included, so the client must
// exist) in its own zeroed record (request->WLMInfo, made in its pool) and
// asks the current library for its servers. 0 (the list is in the record), 1
// (declined: the web server serves the request) or 5 (no library, or it failed).
[[nodiscard]] int wlmExecute(QVRequest* request);

// The log function handed to the library: level 1 is written as TRACE when
// the log's level is TRACE, any other level always, labelled TRACE.
void wlmLog(int level, const char* format, ...) QV_PRINTF(2, 3);

// How many of the record's entries the plug-in uses: at most ten, none for a
// negative count.
int wlmServerCount(const WlmInfo* info);
// Whether an entry can be sent to: a host name and a port from 1 to 65535.
bool wlmEntryUsable(const WlmServerEntry* entry);
