// The ESI processor's per-request state: the client request's URL and the
// stack of URLs being served, the responses the request holds, the page's
// places, and the include request that fetches every fragment. The cache-id
// rules read a request only through the eight accessors below; each result is
// null when absent and stays valid while the request's current URL does.
#pragma once

#include <cstdint>

#include "esi/esiList.h"
#include "esi/esiUrl.h"

struct EsiResponse;

struct EsiRequest {
    uint8_t  bypassEsi;        // decided by the top-level response; relay it as it came
    int64_t  ifModifiedSince;  // the client's header parsed: 0 absent, -1 unparsable
    uint8_t  copyHeaders;      // write a cached top-level response's header snapshot
    uint8_t  send304;          // see esiRequestAddResponse
    EsiUrl*  url;              // the client request's URL (owned)
    EsiList* urlStack;         // EsiUrl; the top (tail) is the URL being served
    EsiList* responses;        // EsiResponse, each released when the request ends
    EsiList* page;             // EsiResponse or null (an empty place), in writing order
    char*    cacheId;          // the last lookup's id (owned), or null
    void*    currentRequest;   // the core request callbacks act on
    void*    savedRequest;     // the client's request while includes are fetched, or null
    void*    includeRequest;   // the one duplicate for every include, or null
    uint8_t  entityTags;       // the client sent If-Match or If-None-Match
    // set by calloc: everything below
    uint8_t  includeConnected;   // the include request holds a connection
    uint8_t  includeReadToEnd;   // the last include response on it was read to its end
    uint8_t  addedTopLevel;      // the first (top-level) response was added
    uint8_t  fetchedLive;        // a response of the page came from an application server
    int32_t  writeCalls;         // esiResponseWriteBody's call number (messages only)
    char*    writeBuffer;        // the page's bytes gathered for one write to the client, or null
    int32_t  writeLength;        // bytes waiting in it
    int32_t  writeCapacity;      // its size: the page's, up to a limit
    uint8_t  monitorFailed;      // starting the invalidation monitor failed once for this page
};

// A request for the client's core request: its URL (encoded URI, query string
// and Host header), If-Modified-Since and entity-tag facts. Null on failure.
[[nodiscard]] EsiRequest* esiRequestCreate(void* clientRequest);
// Pops the URL stack, destroys the URL, releases every response held, frees
// the cache id and ends the include request (its connection goes back to the
// pool only when its last response was read to the end). Accepts null.
void esiRequestDestroy(EsiRequest* request);

// Pushes url (borrowed), or a new URL that adds the top URL's query string
// to it (owned by the stack). The URL pushed, or null when memory runs out.
EsiUrl* esiRequestPushUrl(EsiRequest* request, EsiUrl* url);
// Pops the top URL, destroying it when the push made it.
void esiRequestPopUrl(EsiRequest* request);
EsiUrl* esiRequestGetUrl(EsiRequest* request);

// Takes the response into the request (bypass and 304 decisions): 0, or -1
// when memory runs out. The request now holds the caller's reference.
[[nodiscard]] int esiRequestAddResponse(EsiRequest* request, EsiResponse* response);
// Stores an id (freeing an older one) / hands it over to the caller (esiFree).
void esiRequestPutCacheId(EsiRequest* request, char* cacheId);
[[nodiscard]] char* esiRequestTakeCacheId(EsiRequest* request);

// Of the request being served: its method and scheme.
const char* esiRequestGetMethod(EsiRequest* request);
const char* esiRequestGetScheme(EsiRequest* request);
// Of the URL being served (the page, or the include being fetched).
const char* esiRequestGetUrlPath(EsiRequest* request);
const char* esiRequestGetFullUrl(EsiRequest* request);  // with "host:" while cache ids are full
const char* esiRequestGetQueryString(EsiRequest* request);
const char* esiRequestGetQueryValue(EsiRequest* request, const char* name);
// Of the request being served: a cookie's and a header's value.
const char* esiRequestGetCookie(EsiRequest* request, const char* name);
const char* esiRequestGetHeader(EsiRequest* request, const char* name);
