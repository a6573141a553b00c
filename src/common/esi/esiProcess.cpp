/*
 * Serves a page from a process-wide response cache or from a live fetch, resolves the includes in
 * it and writes the result to the client. esiResponseGet comes first: it looks each response up,
 * fetches what is not usable from the cache, and recurses for every include, recording the
 * responses in request->page in document order. esiResponseWrite then walks that list in the same
 * order, so the two must agree on which elements take a place. Responses are reference counted and
 * held by the request while it runs, and the cache pointer, relay and settings are atomics shared
 * by all threads.
 */
#include "esi/esiProcess.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "esi/esiControl.h"
#include "esi/esiDate.h"
#include "esi/esiMonitor.h"
#include "esi/esiRequest.h"
#include "esi/esiResponse.h"
#include "esi/esiRule.h"
#include "esi/esiUtil.h"

// Only the value 1 passes the cookies of includes on; any other value leaves them ignored.
std::atomic<int32_t> _enableToPassCookies{0};
// Zero hands a bypassed response to the registered relay; any other value makes
// esiResponsePassThru copy it to the client piece by piece.
std::atomic<int32_t> _esiOldByPass{0};

namespace {

// Null until esiResponseInit creates the cache and again after esiResponseCacheDestroy, so each
// user has to cope with there being none.
std::atomic<EsiCache*> responseCache{nullptr};
std::atomic<EsiRelayFunc> relayFunc{nullptr};

// How the Set-Cookie headers of a fetched response are treated.
enum SetCookieAction : int {
    SCA_NORMAL = 0,        // into the request for later includes (not cacheable top level)
    SCA_INCLUDE = 1,       // passed on only with esiEnableToPassCookies
    SCA_NOT_CACHED = 2,    // a cacheable top level: not cached after all
};

const EsiCallbacks* cb();
EsiCache* cache();
const char* respGetId(void* obj);
int32_t respGetSize(void* obj);
EsiList* respGetDeps(void* obj);
int64_t respGetExpire(void* obj);
void respIncr(void* obj);
void respDecr(void* obj);
void* respGetObj(void* element);
void respSetObj(void* obj, void* element);
int64_t freeCacheSpace();
bool isHead(void* request);
EsiResponse* getResponseFromCache(EsiRequest* request);
EsiResponse* esiResponseCreate(EsiRequest* request, int depth, int checkStatus, int* status);
int prepareInclude(EsiRequest* request);
bool noCacheSetCookie(const char* cacheControl);
int esiResponseProcessHeaders(EsiRequest* request, EsiResponse* response, int action);
int putCookieInRequest(EsiRequest* request, const char* value);
int esiResponseReadBody(EsiResponse* response, EsiRequest* request, int depth);
int storeResponseToCache(EsiRequest* request, EsiResponse* response);
void dropPlacesAfter(EsiList* page, EsiListEle* place);
int esiResponseWriteBody(EsiRequest* request, EsiResponse* response, EsiListEle** cursor,
                         void* client);
int esiResponsePassThru(EsiRequest* request, void* client);
int flushGathered(EsiRequest* request, void* client);
int writeGathered(EsiRequest* request, void* client, const char* bytes, int32_t length);
int setNotModified(void* client);

// May be null while no callbacks are set. esiResponseGet and esiResponseWrite test for that on
// entry, and the helpers below them use the result without a test, so a new entry point needs the
// same check.
const EsiCallbacks* cb() {
    return _esiCb.load(std::memory_order_acquire);
}

// The acquire load pairs with the release store in esiResponseInit, so a thread that sees the
// pointer also sees the finished cache behind it. Callers load it once into a local and test that
// copy; a second load could return null after the first did not.
EsiCache* cache() {
    return responseCache.load(std::memory_order_acquire);
}

// From here to respSetObj are the adapters given to esiCacheCreate. The cache handles its objects
// as void pointers, and these cast them back, so nothing but an EsiResponse may be stored in this
// cache.
const char* respGetId(void* obj) {
    return esiResponseGetCacheId(static_cast<EsiResponse*>(obj));
}
int32_t respGetSize(void* obj) {
    return esiResponseGetSize(static_cast<EsiResponse*>(obj));
}
EsiList* respGetDeps(void* obj) {
    return esiResponseGetDependencies(static_cast<EsiResponse*>(obj));
}
int64_t respGetExpire(void* obj) {
    return esiResponseGetExpireTime(static_cast<EsiResponse*>(obj));
}
void respIncr(void* obj) {
    esiResponseIncr(static_cast<EsiResponse*>(obj));
}
void respDecr(void* obj) {
    esiResponseDecr(static_cast<EsiResponse*>(obj));
}
void* respGetObj(void* element) {
    return element != nullptr ? static_cast<EsiCacheEle*>(element)->obj : nullptr;
}
// The back link lets a response name the cache element that holds it; respGetObj goes the other
// way.
void respSetObj(void* obj, void* element) {
    static_cast<EsiResponse*>(obj)->cacheEle = element;
}

// Bytes the response cache can still take: its maximum less what it holds
// (never positive without a maximum).
int64_t freeCacheSpace() {
    EsiCache* c = cache();
    if (c == nullptr) return 0;
    return (int64_t)esiCacheGetMaxSize(c) - esiCacheGetCurSize(c);
}

bool isHead(void* request) {
    const char* method = cb()->getRequestMethod(request);
    return method != nullptr && strcasecmp(method, "HEAD") == 0;
}

// Returns a cached response the request may use, or null, which sends esiResponseGet on to a live
// fetch. An entry that is found but does not suit the client's condition counts as a miss here,
// and each such path gives back the reference that esiCacheObtainObj took.
EsiResponse* getResponseFromCache(EsiRequest* request) {
    char* id = esiRulesGetCacheId(request);
    // The id stays with the request even on a miss, because storeResponseToCache takes it from
    // there after the fetch instead of working it out again.
    esiRequestPutCacheId(request, id);
    if (id == nullptr) return nullptr;
    EsiCache* c = cache();
    auto* response = c != nullptr ? static_cast<EsiResponse*>(esiCacheObtainObj(c, id)) : nullptr;
    if (response == nullptr) {
        ESI_DETAIL("ESI: getResponseFromCache: cache miss; cache id = '%.*s'", ESI_LOG_URL_MAX, id);
        return nullptr;
    }
    // 0 means the client sent no If-Modified-Since, -1 that its date could not be read, and a
    // positive value is the date itself.
    const int64_t ims = request->ifModifiedSince;
    int64_t lastMod = esiResponseGetLastMod(response);
    // A cached 304 has no page to give, so it can only answer a client that made its request
    // conditional.
    if (ims == 0 && esiHdrInfoGetStatus(response->hdrInfo) == 304) {
        ESI_DEBUG(
            "ESI: getResponseFromCache: cache miss: no If-Modified-Since request header and response is 304");
        esiResponseRelease(response);
        return nullptr;
    }
    if (ims == -1) {
        ESI_ERROR("ESI: getResponseFromCache: invalid If-Modified-Since header value: 0x%x",
                  (unsigned)ims);
        esiResponseRelease(response);
        return nullptr;
    }
    // A response without a date of its own takes the client's. With ims 1000 and lastMod 0,
    // lastMod becomes 1000, the next test finds 1000 < 1000 false, and the entry is used.
    if (ims > 0 && lastMod == 0) {
        // one aligned atomic store into the shared response
        esiResponseSetLastMod(response, ims);
        lastMod = ims;
    }
    // The client's copy is older than the cached one: ims 1000 against lastMod 2000 is a miss,
    // while ims 2000 against lastMod 1000 goes on to a hit.
    if (ims > 0 && ims < lastMod) {
        ESI_DEBUG(
            "ESI: getResponseFromCache: cache miss: Last-Modified(0x%x) > If-Modified-Since(0x%x)  for '%.*s': 0x%x > 0x%x",
            (unsigned)lastMod, (unsigned)ims, ESI_LOG_URL_MAX, id, (unsigned)lastMod,
            (unsigned)ims);
        esiResponseRelease(response);
        return nullptr;
    }
    // From a successful add on, the request holds the reference and releases it at its end; only a
    // failed add leaves the release to this function.
    if (esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    ESI_DETAIL("ESI: getResponseFromCache: cache hit; cache id = '%.*s'", ESI_LOG_URL_MAX, id);
    return response;
}

// The first include of a client request makes the include request: a
// duplicate of the client's that carries no body, no conditions and no range
// (a fragment must come back whole, or the page would have a hole).
int prepareInclude(EsiRequest* request) {
    const EsiCallbacks* c = cb();
    // The client's request is kept aside because currentRequest names the include request from
    // here on. esiResponseWrite switches back to the saved one before it writes anything.
    request->savedRequest = request->currentRequest;
    request->includeRequest = c->myRequestDup(request->currentRequest);
    if (request->includeRequest == nullptr) return -1;
    request->currentRequest = request->includeRequest;
    void* include = request->includeRequest;
    ESI_DEBUG("ESI: esiResponseCreate: saved the nested request");
    ESI_DEBUG("ESI: esiResponseCreate: removing Content-Length for POSTed include");
    (void)c->setRequestHeader(include, "Content-Length", nullptr);
    ESI_DEBUG("ESI: esiResponseCreate: removing Transfer-Encoding for POSTed include");
    (void)c->setRequestHeader(include, "Transfer-Encoding", nullptr);
    static constexpr const char* DROPPED[] = {"Expect",   "If-Modified-Since",   "If-None-Match",
                                              "If-Match", "If-Unmodified-Since", "If-Range",
                                              "Range"};
    for (const char* name : DROPPED) (void)c->setRequestHeader(include, name, nullptr);
    // The duplicate may stem from a POST, so besides its length headers the length the host keeps
    // for it has to become 0 as well; otherwise the server could wait for a body that never comes.
    if (c->setRequestContentLength(include, 0) != 0) {
        ESI_ERROR("ESI: esiResponseCreate: unable to remove Transfer-Encoding");
        return -1;
    }
    // The capability header is left out when the request carries entity tags, the same rule that
    // esiResponseCreate applies to the top level.
    if (!request->entityTags) {
        ESI_DEBUG("ESI: esiResponseCreate: adding Surrogate-Capability header");
        if (c->setRequestHeader(include, "Surrogate-Capability", esiGetMyCapabilities()) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
            return -1;
        }
    } else {
        ESI_TRACE("ESI: esiResponseCreate: nested eTags found, going to bypassing caching");
    }
    return 0;
}

// Cache-Control names Set-Cookie in a no-cache directive.
bool noCacheSetCookie(const char* cacheControl) {
    const char* noCache = strcasestr(cacheControl, "no-cache=");
    if (noCache == nullptr) return false;
    for (const char* at = noCache + 9; (at = strcasestr(at, "set-cookie")) != nullptr; ++at) {
        char next = at[10];
        if (next == ',' || next == '"' || next == ' ') return true;
    }
    return false;
}

// Turns a Set-Cookie value into a request cookie by keeping the part before the first semicolon:
// "a=1; Path=/" has length 3 and gives "a=1". The attributes are meant for a browser and do not
// belong in a Cookie header. The target is currentRequest, which is the client's request at the
// top level and the shared include request below it.
int putCookieInRequest(EsiRequest* request, const char* value) {
    size_t length = strcspn(value, ";");
    auto* nameValue = static_cast<char*>(esiMalloc(length + 1));
    if (nameValue == nullptr) return -1;
    memcpy(nameValue, value, length);
    ESI_DEBUG("ESI: esiResponsePutCookieInRequest: Cookie: '%.*s'", ESI_LOG_TEXT_MAX, nameValue);
    int rc = cb()->setRequestCookie(request->currentRequest, nameValue);
    esiFree(nameValue);
    return rc == 0 ? 0 : -1;
}

// The snapshot of a cacheable response and the Set-Cookie action. A
// Set-Cookie header never goes into a snapshot: a cached copy would hand one
// user's cookie to every later one.
int esiResponseProcessHeaders(EsiRequest* request, EsiResponse* response, int action) {
    const EsiCallbacks* c = cb();
    void* current = request->currentRequest;
    EsiControl* control = esiResponseGetControl(response);
    bool snapshotting = false;
    // Only a cacheable response needs a snapshot. A live top level response already has its
    // headers on the client's request, and the headers of an include are not sent to the client,
    // apart from cookies passed on below.
    if (esiControlGetShouldCache(control)) {
        response->hdrInfo = esiHdrInfoCreate(current);
        if (response->hdrInfo == nullptr) return -1;
        snapshotting = true;
    }
    for (int i = 0;; ++i) {
        const char* value = nullptr;
        const char* name = c->getResponseHeaderAtIndex(current, i, &value);
        if (name == nullptr) break;
        if (value == nullptr) value = "";
        // Kept out of the snapshot so that a page later served from the cache does not show the
        // client this header either.
        if (strcasecmp(name, "Surrogate-Control") == 0) continue;
        if (strcasecmp(name, "Set-Cookie") == 0) {
            switch (action) {
                case SCA_INCLUDE:
                    if (_enableToPassCookies.load(std::memory_order_relaxed) == 1) {
                        ESI_DEBUG(
                            "ESI: esiResponseProcessHeaders: placing 'Set-Cookie: %.*s' in include response",
                            ESI_LOG_TEXT_MAX, value);
                        if (putCookieInRequest(request, value) != 0) return -1;
                        // passed on: the client's response carries it too
                        if (request->savedRequest != nullptr &&
                            c->setResponseHeader(request->savedRequest, "Set-Cookie", value) != 0)
                            return -1;
                    } else {
                        ESI_DEBUG(
                            "ESI: esiResponseProcessHeaders: ignoring 'Set-Cookie: %.*s' in include response",
                            ESI_LOG_TEXT_MAX, value);
                    }
                    break;
                // The first cookie makes the page uncacheable and ends the snapshot. What was
                // gathered so far stays incomplete, which does no harm because esiResponseCreate
                // tests the cache flag again before it stores anything.
                case SCA_NOT_CACHED:
                    esiControlSetShouldCache(control, 0);
                    snapshotting = false;
                    if (putCookieInRequest(request, value) != 0) return -1;
                    break;
                default:
                    if (putCookieInRequest(request, value) != 0) return -1;
                    break;
            }
            continue;
        }
        if (snapshotting && esiHdrInfoAddHdr(response->hdrInfo, name, value) == nullptr) return -1;
    }
    return 0;
}

// Reads the whole body into one chunk. 0, or -1 when the read failed.
int esiResponseReadBody(EsiResponse* response, EsiRequest* request, int depth) {
    ESI_DEBUG("ESI: responseReadBody");
    const EsiCallbacks* c = cb();
    char* bytes = nullptr;
    size_t total = 0;
    size_t capacity = 0;
    int pieces = 0;
    int length = 0;
    for (;;) {
        length = 0;
        const char* piece = c->readResponseBody(request->currentRequest, &length);
        if (piece == nullptr || length <= 0) break;
        // Sizes are kept as int32_t in the record, so the sum is checked as size_t before anything
        // is cast or copied.
        if (total + (size_t)length > (size_t)INT32_MAX - 1) {
            length = -1;  // a body the record cannot count
            break;
        }
        if (total + (size_t)length > capacity) {
            // The first piece gets exactly its size and later ones double the buffer. Three pieces
            // of 8000 bytes give capacities of 8000, 16000 and 32000, so a long body is not copied
            // again for every piece.
            size_t wanted = capacity == 0 ? (size_t)length : capacity * 2;
            while (wanted < total + (size_t)length) wanted *= 2;
            // The limit still holds the data, because the test above keeps the sum at INT32_MAX -
            // 1 or less.
            if (wanted > (size_t)INT32_MAX) wanted = (size_t)INT32_MAX;
            auto* grown = static_cast<char*>(realloc(bytes, wanted));
            // A failed realloc leaves the old block valid, and bytes still points to it, so it is
            // freed after the loop.
            if (grown == nullptr) {
                length = -1;
                break;
            }
            bytes = grown;
            capacity = wanted;
        }
        memcpy(bytes + total, piece, (size_t)length);
        total += (size_t)length;
        ++pieces;
    }
    if (length < 0) {
        free(bytes);
        ESI_DEBUG("ESI: responseReadBody not caching, read failed %d", 1244);
        return -1;
    }
    // Set only once the body was read to its end. The next include may then reuse the connection;
    // without this mark esiResponseCreate closes it, since unread bytes would be taken for the
    // start of the next response.
    if (depth > 0) request->includeReadToEnd = 1;
    // Catches a body that outgrew the free cache space without a Content-Length announcing it. A
    // body that came in a single piece is not measured here. The response is still used for this
    // page and just not stored.
    if (pieces > 1 && (int64_t)total > freeCacheSpace() &&
        esiControlGetShouldCache(esiResponseGetControl(response))) {
        ESI_DEBUG("ESI: esiResponseReadBody: response is too big to get cached |%d|", (int)total);
        esiControlSetShouldCache(esiResponseGetControl(response), 0);
    }
    int rc = pieces > 0 ? esiResponseSetBody(response, bytes, (int32_t)total) : 0;
    free(bytes);
    if (rc != 0) return -1;
    ESI_DEBUG("ESI: esiResponseReadBody: success");
    return 0;
}

// Names the response and offers it to the cache. The id made by the lookup is taken over from the
// request and freed here; when the lookup had none, the rules in the response's own
// Surrogate-Control header supply it.
int storeResponseToCache(EsiRequest* request, EsiResponse* response) {
    ESI_DEBUG("ESI: storeResponseToCache");
    char* id = esiRequestTakeCacheId(request);
    if (id == nullptr)
        id = esiRulesAddAndGetCacheId(request, esiControlGetRules(esiResponseGetControl(response)));
    if (id == nullptr) {
        ESI_ERROR("ESI: storeResponseToCache: unable to determine cache id");
        return -1;
    }
    // The id has to be set before the store, as the cache asks the response for it through
    // respGetId. It also makes esiResponseRelease go through the cache from then on.
    int rc = esiResponseSetCacheId(response, id);
    esiFree(id);
    if (rc != 0) return -1;
    EsiCache* c = cache();
    if (c != nullptr) (void)esiCacheStoreObj(c, response);  // a refusal is not reported further
    ESI_DEBUG("ESI: storeResponseToCache: done");
    return 0;
}

// A fetch. The response returned is held by the request (released at its end).
EsiResponse* esiResponseCreate(EsiRequest* request, int depth, int checkStatus, int* status) {
    ESI_DEBUG("ESI: esiResponseCreate: creating new response");
    const EsiCallbacks* c = cb();

    /* the request to send */
    if (depth == 0) {
        if (!request->entityTags) {
            ESI_DEBUG("ESI: esiResponseCreate: adding Surrogate-Capability header");
            if (c->setRequestHeader(request->currentRequest, "Surrogate-Capability",
                                    esiGetMyCapabilities()) != 0) {
                ESI_ERROR("ESI: esiResponseCreate: unable to set Surrogate-Capability header");
                return nullptr;
            }
        } else {
            ESI_TRACE("ESI: esiResponseCreate: Top level eTags found, going to bypassing caching");
        }
        // A live top level response arrives on the client's own request with its headers in place,
        // so esiResponseWrite must not copy a snapshot over them.
        request->copyHeaders = 0;
    } else {
        // One include request serves the whole page. It is made for the first include that has to
        // be fetched and gets a new path and query for each later one.
        if (request->includeRequest == nullptr && prepareInclude(request) != 0) return nullptr;
        void* include = request->includeRequest;
        EsiUrl* url = esiRequestGetUrl(request);
        // The path as the markup parser encoded it: written on the request line as it is.
        if (c->setRequestUrl(include, esiUrlGetPath(url)) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set URL");
            return nullptr;
        }
        // An include without a query string must not keep the previous one's.
        if (c->setRequestQuery(include, esiUrlGetQueryString(url)) != 0) {
            ESI_ERROR("ESI: esiResponseCreate: unable to set query string");
            return nullptr;
        }
        // A connection whose last response was left unread (a bad status
        // before an alt, a refused header) is closed, not reused.
        if (request->includeConnected && !request->includeReadToEnd) {
            c->requestStreamEnd(include);
            request->includeConnected = 0;
        }
    }
    void* current = request->currentRequest;

    // One failed start per page: a servlet that does not answer would
    // otherwise hold up each of the page's fetches for the server's time-out.
    if (!request->monitorFailed && esiMonitorStartIfNotStarted(current) != 0) {
        ESI_ERROR("ESI: esiResponseCreate: unable to start the invalidation monitor.");
        request->monitorFailed = 1;
    }

    ESI_DEBUG("ESI: esiResponseCreate: sending request and awaiting response");
    // Only includes reuse a connection, and only when the previous include's exchange succeeded
    // and its body was read to the end; the step above clears includeConnected in the other cases.
    const int reuse = depth > 0 && request->includeConnected ? 1 : 0;
    int rc = c->tolvaroWriteRequestReadResponse(current, -1, reuse);
    // Remembered for the whole page: esiResponseWrite gives no Content-Length to a HEAD request
    // once any part was fetched live.
    request->fetchedLive = 1;
    if (depth > 0) {
        request->includeReadToEnd = 0;
        request->includeConnected = rc == 0 ? 1 : 0;
        // a failed exchange may leave a head on its connection: end it by the rule
        if (rc != 0) c->requestStreamEnd(current);
    }
    if (rc != 0) {
        if (rc != ESI_RC_CLIENT_IO_ERROR)
            ESI_ERROR("ESI: getResponse: failed to get response: rc = %d", rc);
        *status = rc;
        return nullptr;
    }
    // Tested before a record exists, so a refused response leaves nothing behind on the request
    // and the alt can be tried at once. The unread body is why the connection is closed before the
    // next include.
    if (checkStatus) {
        int code = c->getResponseStatus(current);
        if (code != 200 && code != 304) {
            ESI_DEBUG("ESI: esiResponseCreate: bad status: %d", code);
            return nullptr;
        }
    }

    /* the record */
    EsiResponse* response = esiResponseNew();
    if (response == nullptr) return nullptr;
    const int64_t lastMod = esiParseDate(c->getResponseHeader(current, "Last-Modified"));
    esiResponseSetLastMod(response, lastMod);
    const char* surrogateControl = c->getResponseHeader(current, "Surrogate-Control");
    if (surrogateControl == nullptr) {
        ESI_DEBUG("ESI: esiResponseCreate: no Surrogate-Control header found");
    } else {
        EsiControl* control = esiControlCreate(response, surrogateControl);
        if (control == nullptr) {
            esiResponseRelease(response);
            return nullptr;
        }
        esiResponseSetControl(response, control);
    }
    // Only an ESI response is refused for its date; any other passes as it came.
    if (lastMod == -1 && response->control != nullptr) {
        ESI_ERROR("ESI: esiResponseCreate: invalid Last-Modified header value: 0x%x",
                  (unsigned)lastMod);
        (void)c->setResponseStatus(current, 500);
        if (esiListAddTail(request->responses, response) == nullptr) return nullptr;
        return response;
    }
    // Ownership changes here. A failed add is the last place that releases the response; the later
    // null returns leave it to the request, and a release there would drop the count twice.
    if (esiRequestAddResponse(request, response) != 0) {
        esiResponseRelease(response);
        return nullptr;
    }
    EsiControl* control = response->control;

    /* size */
    const int64_t contentLength = c->getResponseContentLength(current);
    // The announced length is compared with the space left: with a maximum of 1000000 and 900000
    // in use, a length of 150000 exceeds the 100000 free. Without a cache the space is 0, so any
    // positive length is too big.
    if (contentLength > freeCacheSpace()) {
        ESI_WARN("ESI: esiResponseCreate: response is too big to get cached |%d|",
                 contentLength > INT_MAX ? INT_MAX : (int)contentLength);
        if (depth == 0 && !esiControlShouldParse(control)) {
            ESI_DEBUG("ESI: esiResponseCreate: big first response - ESI is bypassed.");
            // Nothing in this page needs parsing, so it can go to the client unread, whatever its
            // size.
            request->bypassEsi = 1;
        } else {
            // It must be read, but is never cached: "no-store" and a missing
            // "cacheid" keep their meaning, and the cache is not emptied for it.
            ESI_DEBUG("ESI: esiResponseCreate: processing nested include - ESI can not be bypassed.");
            esiControlSetShouldCache(control, 0);
        }
    }
    // Returns before the body is read, because esiResponsePassThru relays it from the connection.
    // The header is removed here since the later step that hides it from the client is skipped.
    if (request->bypassEsi) {
        ESI_DEBUG("ESI: esiResponseCreate: bypassing ESI");
        (void)c->setResponseHeader(current, "Surrogate-Control", nullptr);
        return response;
    }

    /* Set-Cookie action */
    int action = SCA_INCLUDE;
    if (depth == 0) {
        const char* cacheControl = c->getResponseHeader(current, "Cache-control");
        bool cookieNotCached = false;
        if (cacheControl == nullptr)
            ESI_DEBUG("ESI: esiResponseCreate: no Cache-control header found");
        else
            cookieNotCached = noCacheSetCookie(cacheControl);
        if (cookieNotCached) {
            ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie header will not be cached");
        } else {
            action = esiControlGetShouldCache(control) ? SCA_NOT_CACHED : SCA_NORMAL;
        }
        // The client never sees the header meant for the surrogate.
        if (control != nullptr && c->getResponseHeader(current, "Surrogate-Control") != nullptr &&
            c->setResponseHeader(current, "Surrogate-Control", nullptr) != 0)
            return nullptr;
    }
    ESI_DEBUG("ESI: esiResponseCreate: Set-Cookie Action is %d", action);

    if (esiResponseProcessHeaders(request, response, action) != 0) return nullptr;
    if (esiResponseReadBody(response, request, depth) != 0) {
        *status = ESI_RC_SERVER_ERROR;
        return nullptr;
    }
    if (response->body != nullptr && esiResponseProcessBody(response) != 0) return nullptr;
    // The flag is read again because a cookie or the size of the body may have cleared it since.
    // Storing comes last, as other requests can find the response from that moment on and must see
    // it with its body processed. A failed store does not fail the fetch.
    if (esiControlGetShouldCache(control)) (void)storeResponseToCache(request, response);
    return response;
}

// The host flushes every write to the client: the page's pieces are gathered
// into writes of up to ESI_WRITE_GATHER bytes instead of one per element.
constexpr int32_t ESI_WRITE_GATHER = 65536;

// The length is reset even when the write fails, so the same bytes are not sent a second time.
int flushGathered(EsiRequest* request, void* client) {
    if (request->writeLength == 0) return 0;
    int rc = cb()->writeResponseBody(client, request->writeBuffer, request->writeLength);
    request->writeLength = 0;
    return rc;
}

// Copies small pieces into the request's buffer and writes large ones directly, keeping their
// order. With 60000 bytes held and a capacity of 65536, a piece of 10000 would make 70000, so the
// 60000 are written first and the 10000 are then held. The caller has to flush what remains at the
// end.
int writeGathered(EsiRequest* request, void* client, const char* bytes, int32_t length) {
    if (length <= 0) return 0;
    if (request->writeBuffer == nullptr && request->writeCapacity > 0) {
        request->writeBuffer = static_cast<char*>(malloc((size_t)request->writeCapacity));
        // Without a buffer the capacity becomes 0, and each piece is then written directly:
        // slower, but with the same output.
        if (request->writeBuffer == nullptr) request->writeCapacity = 0;
    }
    if (request->writeLength + length > request->writeCapacity) {
        int rc = flushGathered(request, client);
        if (rc != 0) return rc;
    }
    // Bytes held earlier cannot be overtaken here: a piece as large as the capacity plus anything
    // held exceeds it, so the flush above has already run.
    if (length >= request->writeCapacity) return cb()->writeResponseBody(client, bytes, length);
    memcpy(request->writeBuffer + request->writeLength, bytes, (size_t)length);
    request->writeLength += length;
    return 0;
}

// The places made after `place` (by a failed attempt) are dropped.
void dropPlacesAfter(EsiList* page, EsiListEle* place) {
    while (esiListGetTail(page) != place) (void)esiListRemoveTail(page);
}

// Writes the elements in order and recurses at each include. The cursor is shared by all levels
// and moves one place per include, depth first, just as esiResponseGet added them: if a page
// includes A and B, and A includes C, the list is page, A, C, B. A place left empty by a tolerated
// failure is still consumed and writes nothing, so the includes after it stay in step.
int esiResponseWriteBody(EsiRequest* request, EsiResponse* response, EsiListEle** cursor,
                         void* client) {
    const int call = ++request->writeCalls;
    if (response == nullptr) {
        ESI_DEBUG("ESI: esiResponseWriteBody (%d): no response to write", call);
        return 0;
    }
    for (EsiListEle* at = esiListGetHead(response->elements); at != nullptr;
         at = esiListGetNext(at)) {
        auto* ele = static_cast<EsiResponseEle*>(esiListGetObj(at));
        if (ele->type == ESI_ELE_DATA) {
            ESI_DEBUG("ESI: esiResponseWriteBody (%d): writing %d characters", call, ele->length);
            int rc = writeGathered(request, client, ele->data, ele->length);
            if (rc != 0) {
                ESI_DEBUG("ESI: esiResponseWriteBody: write body error: rc = %d", rc);
                return rc;
            }
        } else {
            *cursor = *cursor != nullptr ? esiListGetNext(*cursor) : nullptr;
            auto* included =
                *cursor != nullptr ? static_cast<EsiResponse*>(esiListGetObj(*cursor)) : nullptr;
            int rc = esiResponseWriteBody(request, included, cursor, client);
            if (rc != 0) {
                ESI_DEBUG("ESI: esiResponseWriteBody (%d): failed", call);
                return rc;
            }
        }
    }
    ESI_DEBUG("ESI: esiResponseWriteBody (%d): success", call);
    return 0;
}

// 304 on the client's response: no body, no length, httpd's own reason
// phrase. -1 when the status cannot be set, else the head's write status.
int setNotModified(void* client) {
    const EsiCallbacks* c = cb();
    if (c->setResponseStatus(client, 304) != 0) return -1;
    (void)c->setResponseMessage(client, "");
    if (c->getResponseHeader(client, "Content-Length") != nullptr)
        (void)c->setResponseHeader(client, "Content-Length", nullptr);
    if (c->getResponseHeader(client, "Transfer-Encoding") != nullptr)
        (void)c->setResponseHeader(client, "Transfer-Encoding", nullptr);
    return c->writeResponseHeaders(client);
}

// Sends a bypassed response, whose body is still unread, either through the relay or by copying it
// here. A 304 is answered first, as it needs no body.
int esiResponsePassThru(EsiRequest* request, void* client) {
    ESI_DEBUG("ESI: esiResponsePassThru");
    const EsiCallbacks* c = cb();
    if (request->send304) {
        ESI_DETAIL("ESI: esiResponsePassThru: sending 304 (Not Modified)");
        int rc = setNotModified(client);
        if (rc == -1) {
            ESI_ERROR("ESI: esiResponsePassThru: failed to set status to 304: rc = %d", 1);
            return ESI_RC_RESOURCE_ERROR;
        }
        return rc;
    }
    if (_esiOldByPass.load(std::memory_order_relaxed) == 0) {
        EsiRelayFunc relay = relayFunc.load(std::memory_order_acquire);
        // With no relay registered the response cannot be sent in this mode, and the caller gets a
        // server error.
        int rc = relay != nullptr ? relay(client) : ESI_RC_SERVER_ERROR;
        ESI_TRACE("ESI: esiResponsePassThru rc=%d\n", rc);
        return rc;
    }
    int rc = c->writeResponseHeaders(client);
    if (rc != 0) {
        ESI_ERROR("ESI: esiResponsePassThru: failed to write headers: rc = %d", rc);
        return rc;
    }
    for (;;) {
        int length = 0;
        const char* piece = c->readResponseBody(client, &length);
        if (piece == nullptr || length <= 0) break;
        rc = c->writeResponseBody(client, piece, length);
        if (rc == ESI_RC_CLIENT_IO_ERROR) {
            ESI_WARN("ESI: esiResponsePassThru: failed to write body client closed connection");
            return rc;
        }
        if (rc != 0) {
            ESI_ERROR("ESI: esiResponsePassThru: failed to write body: rc = %d", rc);
            return rc;
        }
    }
    ESI_DEBUG("ESI: esiResponsePassThru: success");
    return 0;
}

}  // namespace

void esiSetRelay(EsiRelayFunc relay) {
    relayFunc.store(relay, std::memory_order_release);
}

// The first call creates the cache; later calls keep it with its contents and change only its
// maximum size and the two settings.
int esiResponseInit(int32_t maxCacheSize, int passCookies, int oldByPass) {
    _enableToPassCookies.store(passCookies, std::memory_order_relaxed);
    _esiOldByPass.store(oldByPass, std::memory_order_relaxed);
    EsiCache* c = cache();
    if (c != nullptr) {
        esiCacheSetMaxSize(c, maxCacheSize);
        return 0;
    }
    c = esiCacheCreate("responseCache", respGetId, respGetSize, respGetDeps, respGetExpire,
                       respIncr, respDecr, respGetObj, respSetObj, maxCacheSize);
    if (c == nullptr) return -1;
    responseCache.store(c, std::memory_order_release);
    return 0;
}

// Gets one response and, through recursion, everything it includes. The result is held by the
// request, so the caller does not release it. With checkStatus set, a status other than 200 or 304
// counts as a failure, which lets the caller turn to an alt.
EsiResponse* esiResponseGet(EsiRequest* request, int depth, int checkStatus, int* status) {
    ESI_DEBUG("ESI: esiResponseGet");
    if (request == nullptr || status == nullptr || cb() == nullptr) return nullptr;
    EsiResponse* response = getResponseFromCache(request);
    if (response != nullptr) {
        if (checkStatus) {
            int code = esiHdrInfoGetStatus(response->hdrInfo);
            if (code != 200 && code != 304) {
                // taken off the request's responses again (it is the last one)
                EsiListEle* last = esiListGetTail(request->responses);
                if (last != nullptr && esiListGetObj(last) == response)
                    (void)esiListRemove(request->responses, last);
                esiResponseRelease(response);
                return nullptr;
            }
        }
    } else {
        response = esiResponseCreate(request, depth, checkStatus, status);
        if (response == nullptr) return nullptr;
    }
    // Only the top level adds its own place. The place of an include is added by the level that
    // contains it, before the fetch.
    if (depth == 0 && esiListAddTail(request->page, response) == nullptr) return nullptr;

    if (response->hasInclude) {
        ESI_DEBUG("ESI: esiResponseGet: resolving nested ESI includes");
        for (EsiListEle* at = esiListGetHead(response->elements); at != nullptr;
             at = esiListGetNext(at)) {
            auto* ele = static_cast<EsiResponseEle*>(esiListGetObj(at));
            if (ele->type != ESI_ELE_INCLUDE) continue;
            // With a maximum of 3, a response at depth 2 may still include one at depth 3, but an
            // include inside that one fails here. This also ends pages that include each other in
            // a circle.
            if (depth >= esiGetMaxIncludeDepth()) {
                ESI_ERROR("ESI: esiResponseGet: maximum include depth exceeded: %d", depth);
                return nullptr;
            }
            // The empty place is added before the recursion so that the places of nested includes
            // follow it; the writer relies on that order. It is filled in once the include has
            // succeeded.
            EsiListEle* place = esiListAddTail(request->page, nullptr);
            if (place == nullptr) return nullptr;
            ESI_DETAIL("ESI: esiResponseGet: including src: '%.*s'", ESI_LOG_URL_MAX,
                       esiUrlGetFull(ele->src));
            EsiResponse* included = nullptr;
            // The pushed URL is the one that the lookup and the fetch below work on. It is popped
            // on success and failure alike, but only if the push succeeded, so the stack is back
            // at this response's URL for the next include.
            EsiUrl* pushed = esiRequestPushUrl(request, ele->src);
            if (pushed != nullptr) {
                ESI_DEBUG("ESI: esiResponseGet: including src: '%.*s'", ESI_LOG_URL_MAX,
                          esiUrlGetFull(pushed));
                // The status is checked only if there is an alt to fall back on. Without one, an
                // error page from the server is included as it came.
                included = esiResponseGet(request, depth + 1, ele->alt != nullptr, status);
                esiRequestPopUrl(request);
            }
            if (included == nullptr && ele->alt != nullptr) {
                // The failed attempt may have added places for its own includes. They must go
                // before the alt adds its own, or the writer would pair includes with the wrong
                // responses.
                dropPlacesAfter(request->page, place);
                ESI_DEBUG("ESI: esiResponseGet: including alt: '%.*s'", ESI_LOG_URL_MAX,
                          esiUrlGetFull(ele->alt));
                if (esiRequestPushUrl(request, ele->alt) != nullptr) {
                    included = esiResponseGet(request, depth + 1, 0, status);
                    esiRequestPopUrl(request);
                }
            }
            if (included == nullptr) {
                if (!ele->continueOnError) {
                    ESI_ERROR("ESI: esiResponseGet: failed ... aborting");
                    // The failure moves up one level, where the enclosing include may have an alt
                    // or may continue on error. At depth 0 it fails the whole page.
                    return nullptr;
                }
                ESI_WARN("ESI: esiResponseGet: failed ... continuing");
                // The include's own place stays, still empty, because the writer moves on by one
                // place for this element too.
                dropPlacesAfter(request->page, place);
                continue;
            }
            place->obj = included;
        }
        ESI_DEBUG("ESI: esiResponseGet: nested ESI includes are resolved");
    }
    ESI_DEBUG("ESI: esiResponseGet: success");
    return response;
}

// Sends what esiResponseGet gathered and must run after it. The steps have a fixed order: the
// client's request is restored, then headers and length are settled, and only then is anything
// written, since the headers cannot change once they are sent.
int esiResponseWrite(EsiRequest* request) {
    const EsiCallbacks* c = cb();
    if (request == nullptr || c == nullptr) return ESI_RC_SERVER_ERROR;
    if (request->includeRequest != nullptr) request->currentRequest = request->savedRequest;
    void* client = request->currentRequest;
    if (request->bypassEsi) return esiResponsePassThru(request, client);
    ESI_DEBUG("ESI: esiResponseWrite");
    EsiListEle* cursor = esiListGetHead(request->page);
    auto* top = cursor != nullptr ? static_cast<EsiResponse*>(esiListGetObj(cursor)) : nullptr;
    if (top == nullptr) return ESI_RC_SERVER_ERROR;
    // Applies to a top level that came from the cache: its headers exist only in the snapshot and
    // have to be put on the client's response.
    if (request->copyHeaders && top->hdrInfo != nullptr &&
        esiHdrInfoCopy(top->hdrInfo, client) != 0)
        return ESI_RC_RESOURCE_ERROR;
    if (request->send304) {
        ESI_DETAIL("ESI: esiResponseWrite: sending 304 (Not Modified)");
        int rc = setNotModified(client);
        if (rc == -1) {
            ESI_ERROR("ESI: esiResponseWrite: failed to set status to 304: rc = %d", 1);
            return ESI_RC_RESOURCE_ERROR;
        }
        return rc;
    }
    int64_t total = 0;
    // A response that is included twice has two places and is counted twice, as it is also written
    // twice.
    for (EsiListEle* at = cursor; at != nullptr; at = esiListGetNext(at))
        total += esiResponseGetSize(static_cast<EsiResponse*>(esiListGetObj(at)));
    // A page smaller than the gather limit needs a buffer of just its own size: 5000 bytes give a
    // capacity of 5000, and 200000 give 65536. The buffer itself is allocated at the first piece.
    request->writeCapacity = (int32_t)(total < ESI_WRITE_GATHER ? total : ESI_WRITE_GATHER);
    if (c->getResponseHeader(client, "Content-Length") != nullptr) {
        // The length of the markup is stale even for an empty page; a HEAD
        // answer whose parts were fetched without their bodies has none to give.
        (void)c->setResponseHeader(client, "Content-Length", nullptr);
        if (!(isHead(client) && request->fetchedLive)) {
            ESI_DETAIL("ESI: esiResponseWrite: Total response size %d",
                       total > INT_MAX ? INT_MAX : (int)total);
            // Room for any 64-bit number: at most 20 characters with the sign, plus the
            // terminator.
            char text[24];
            snprintf(text, sizeof text, "%lld", (long long)total);
            if (c->setResponseHeader(client, "Content-Length", text) != 0)
                return ESI_RC_RESOURCE_ERROR;
        }
    }
    int rc = c->writeResponseHeaders(client);
    if (rc != 0) {
        ESI_DEBUG("ESI: esiResponseWrite: failed to write headers: rc = %d", rc);
        return rc;
    }
    request->writeCalls = 0;
    // The cursor starts on the top response's own place; the writer moves it forward before it
    // uses the place of an include.
    rc = esiResponseWriteBody(request, top, &cursor, client);
    // The last pieces are still in the buffer at this point. After a failed write they are not
    // sent.
    if (rc == 0) rc = flushGathered(request, client);
    if (rc != 0) {
        ESI_DEBUG("ESI: esiResponseWrite: failed to write body");
        return rc;
    }
    ESI_DEBUG("ESI: esiResponseWrite: success");
    return 0;
}

void esiResponseRelease(EsiResponse* response) {
    ESI_DEBUG("ESI: esiResponseRelease");
    if (response == nullptr) return;
    // A response that was never offered to the cache has no cache id and no
    // holder but the request that fetched it (no lookup can find it): its
    // count is dropped without the cache's lock, which every other request
    // of the process contends for.
    EsiCache* c = cache();
    if (c != nullptr && esiResponseGetCacheId(response) != nullptr)
        esiCacheReleaseObj(c, response);
    else
        esiResponseDecr(response);
}

void esiResponseCacheDestroy() {
    // The pointer is cleared before the cache is destroyed, so later calls find no cache. A thread
    // that loaded the pointer earlier would still use the old one, so requests have to be finished
    // by then. A later esiResponseInit creates a new cache.
    esiCacheDestroy(responseCache.exchange(nullptr, std::memory_order_acq_rel));
}

void esiResponseCacheInvalidate() {
    if (EsiCache* c = cache()) esiCacheInvalidate(c);
}
void esiResponseCacheInvalidateGroup(const char* id) {
    if (EsiCache* c = cache()) esiCacheInvalidateGroup(c, id);
}
void esiResponseCacheScan(EsiCacheVisitFunc visitor, void* argument) {
    if (EsiCache* c = cache()) esiCacheScan(c, visitor, argument);
}
// The result is read from the cursor, not from the pointer: true means that the cursor is attached
// to a cache and can be used.
bool esiResponseCacheCursorOpen(EsiCacheCursor* cursor) {
    esiCacheCursorOpen(cache(), cursor);
    return cursor->cache != nullptr;
}
// This and the getters below report 0 when there is no cache, so a caller cannot tell that case
// from an unused cache.
uint64_t esiResponseCacheGetNumHits() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumHits(c) : 0;
}
uint64_t esiResponseCacheGetNumMisses() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumMisses(c) : 0;
}
uint64_t esiResponseCacheGetNumExpires() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumExpires(c) : 0;
}
uint64_t esiResponseCacheGetNumEvicts() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumEvicts(c) : 0;
}
uint64_t esiResponseCacheGetNumInvReqs() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumInvReqs(c) : 0;
}
uint64_t esiResponseCacheGetNumInvEles() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumInvEles(c) : 0;
}
uint64_t esiResponseCacheGetNumInvMisses() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumInvMisses(c) : 0;
}
void esiResponseCacheResetCounters() {
    if (EsiCache* c = cache()) esiCacheResetCounters(c);
}
int32_t esiResponseCacheGetNumObjs() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetNumObjs(c) : 0;
}
int64_t esiResponseCacheGetCurSize() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetCurSize(c) : 0;
}
int32_t esiResponseCacheGetMaxSize() {
    EsiCache* c = cache();
    return c != nullptr ? esiCacheGetMaxSize(c) : 0;
}
