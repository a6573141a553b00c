// The table through which the ESI processor reaches the core. The core fills
// it (its own module) and hands it over at initialisation; the processor
// never includes a core request header. Every object argument is a core
// request passed as void*. Entries that report "0 or 1" give 0 on success.
// No entry is ever called while the calling thread holds an ESI lock (log
// messages made under one are written after it is released), except
// killESISocket under the monitor list's lock, which is taken before any core lock.
#pragma once

#include <cstddef>
#include <cstdint>

#define ESI_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))

// A log entry: the ESI macros test the ESI level first, the entry then
// applies the plug-in log's own level test. Declared member by member so that
// both compilers check the formats passed through the table.
#define ESI_LOG_ENTRY(name) void (*name)(const char* format, ...) ESI_PRINTF(1, 2)
using EsiLogFunc = void (*)(const char* format, ...);

// The order of the entries is the interface: ESI code calls entry i.
struct EsiCallbacks {
    void* (*requestCreate)();               // 0
    void* (*myRequestCopy)(void* request);  // 1: fresh request, routing and private headers copied
    void* (*myRequestDup)(void* request);   // 2: shares the request info
    void (*requestDestroy)(void* request);  // 3
    void (*requestStreamEnd)(void* request);              // 4: gives the connection back
    const char* (*getRequestServerGroup)(void* request);  // 5
    int (*setRequestServerGroup)(void* request,
                                 const char* name);  // 6: 0, or -1 for an unknown group
    int (*getRequestServerGroupNumberOfMarkedUpServers)(void* request);  // 7
    const char* (*getRequestServer)(void* request);                      // 8
    void* (*getRequestVHostGroup)(void* request);                        // 9
    int (*setRequestVHostGroup)(void* request, void* group);             // 10: 0
    const char* (*getRequestMethod)(void* request);                      // 11
    int (*setRequestMethod)(void* request, const char* method);          // 12: 0 or 1
    const char* (*getRequestScheme)(void* request);                      // 13
    int (*setRequestScheme)(void* request, const char* scheme);     // 14: 0, pointer kept as given
    const char* (*getRequestUrl)(void* request);                    // 15: the encoded URI
    int (*setRequestUrl)(void* request, const char* url);           // 16: 0 or 1
    const char* (*getRequestQuery)(void* request);                  // 17
    int (*setRequestQuery)(void* request, const char* query);       // 18: 0 or 1
    int64_t (*getRequestContentLength)(void* request);              // 19
    int (*setRequestContentLength)(void* request, int64_t length);  // 20: 0 or 1
    const char* (*getRequestHeader)(void* request, const char* name);  // 21
    int (*setRequestHeader)(void* request, const char* name,
                            const char* value);  // 22: 0 or 1; null value removes
    const char* (*getRequestCookie)(void* request, const char* name);  // 23
    int (*setRequestCookie)(void* request, const char* nameValue);     // 24: 0 or 1
    // 25: core status; socket I/O. ioTimeout -1: the server's own; 0: an
    // exchange that stays open (the head and writes keep the server's time-out,
    // the body's reads wait without bound and change no server's health)
    int (*tolvaroWriteRequestReadResponse)(void* request, int ioTimeout, int reuseConnection);
    int (*writeRequestBody)(void* request, const char* bytes, int length);  // 26: 0 or 1
    int (*getResponseStatus)(void* request);                                // 27
    int (*setResponseStatus)(void* request, int status);                    // 28: 0 or 1
    int64_t (*getResponseContentLength)(void* request);                     // 29: -1 when unknown
    const char* (*getResponseMessage)(void* request);                       // 30
    int (*setResponseMessage)(void* request, const char* message);          // 31: 0 or 1
    const char* (*getResponseHeader)(void* request, const char* name);      // 32
    int (*setResponseHeader)(void* request, const char* name,
                             const char* value);  // 33: 0 or 1; null value removes
    const char* (*getResponseHeaderAtIndex)(void* request, int index,
                                            const char** value);  // 34: null past the last
    const char* (*readResponseBody)(void* request, int* length);  // 35: socket I/O
    int (*writeResponseHeaders)(void* request);                   // 36: core status; client I/O
    int (*writeResponseBody)(void* request, const char* bytes, int length);  // 37: client I/O
    int (*killESISocket)(void* request);  // 38: ends the connection; any thread may call it
    ESI_LOG_ENTRY(err);                                                      // 39: level 1
    ESI_LOG_ENTRY(warn);                                                     // 40: level 2
    ESI_LOG_ENTRY(stats);                                                    // 41: level 3
    ESI_LOG_ENTRY(detail);                                                   // 42: level 4
    ESI_LOG_ENTRY(debug);                                                    // 43: level 5
    ESI_LOG_ENTRY(trace);                                                    // 44: level 6
};

static_assert(sizeof(EsiCallbacks) == 45 * sizeof(void (*)()),
              "EsiCallbacks is a table of exactly 45 function pointers");
static_assert(offsetof(EsiCallbacks, tolvaroWriteRequestReadResponse) == 25 * sizeof(void (*)()) &&
                  offsetof(EsiCallbacks, killESISocket) == 38 * sizeof(void (*)()) &&
                  offsetof(EsiCallbacks, err) == 39 * sizeof(void (*)()) &&
                  offsetof(EsiCallbacks, trace) == 44 * sizeof(void (*)()),
              "EsiCallbacks entries keep their numbers");
