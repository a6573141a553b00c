// Request processing: the response cache, obtaining a page's responses (from
// the cache or an application server, with its includes), and writing the
// assembled page or relaying an unprocessed response.
#pragma once

#include <atomic>
#include <cstdint>

#include "esi/esiCache.h"

struct EsiRequest;
struct EsiResponse;

// Statuses the processor returns, with the core's numbers.
inline constexpr int ESI_RC_OK = 0;
inline constexpr int ESI_RC_SERVER_ERROR = 2;    // the page could not be built: 500
inline constexpr int ESI_RC_RESOURCE_ERROR = 3;  // memory, or a setter of the core failed
inline constexpr int ESI_RC_CLIENT_IO_ERROR = 7;

// The core's relay of an unprocessed response (head and body from the
// connection to the client). It never returns a status of its own making
// that the host does not know.
using EsiRelayFunc = int (*)(void* request);
// Set by the core before the processor is initialised; read per request.
void esiSetRelay(EsiRelayFunc relay);

// process globals of the request processing
extern std::atomic<int32_t> _enableToPassCookies;
extern std::atomic<int32_t> _esiOldByPass;

// First call: creates the response cache with maxCacheSize bytes (0 or less:
// no limit); later calls only change the maximum. Both store the two flags.
// 0, or -1 when the cache cannot be created.
[[nodiscard]] int esiResponseInit(int32_t maxCacheSize, int passCookies, int oldByPass);
// The response for the URL on top of the request's stack, with all its
// includes resolved (depth 0 is the page). Null when it cannot be had;
// *status then holds the failed exchange's status, or 0 when none failed.
[[nodiscard]] EsiResponse* esiResponseGet(EsiRequest* request, int depth, int checkStatus,
                                          int* status);
// Writes the assembled page, a 304, or relays the response unprocessed.
[[nodiscard]] int esiResponseWrite(EsiRequest* request);
// Gives one reference back through the response cache (every response,
// cached or not, is released so).
void esiResponseRelease(EsiResponse* response);

// Destroys the response cache (the module is being unloaded); esiResponseInit makes a new one.
void esiResponseCacheDestroy();
void esiResponseCacheInvalidate();
void esiResponseCacheInvalidateGroup(const char* id);
void esiResponseCacheScan(EsiCacheVisitFunc visitor, void* argument);
// Opens a batched walk of the response cache (esiCacheCursorOpen): visit it
// with esiCacheCursorVisit and close it with esiCacheCursorClose. False (the
// cursor closed) when there is no cache.
bool esiResponseCacheCursorOpen(EsiCacheCursor* cursor);
uint64_t esiResponseCacheGetNumHits();
uint64_t esiResponseCacheGetNumMisses();
uint64_t esiResponseCacheGetNumExpires();
uint64_t esiResponseCacheGetNumEvicts();
uint64_t esiResponseCacheGetNumInvReqs();
uint64_t esiResponseCacheGetNumInvEles();
uint64_t esiResponseCacheGetNumInvMisses();
void esiResponseCacheResetCounters();
// Objects stored and bytes counted (tests and the benchmark).
int32_t esiResponseCacheGetNumObjs();
int64_t esiResponseCacheGetCurSize();
int32_t esiResponseCacheGetMaxSize();
