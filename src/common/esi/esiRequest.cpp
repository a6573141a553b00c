/*
 * Keeps the state of one client request while its page is put together from responses.
 * esiRequestCreate reads the client's headers through the callback table and pushes the client's
 * URL as the bottom of a stack; a later push joins the query string below it to the new URL. The
 * URL getters answer from the top entry, so their results change with pushes and pops, while the
 * method, scheme, cookie and header getters ask the callbacks about currentRequest. The first
 * response given to esiRequestAddResponse decides bypass and 304, so the page's own response must
 * come before its includes.
 */
#include "esi/esiRequest.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "esi/esiDate.h"
#include "esi/esiProcess.h"
#include "esi/esiResponse.h"
#include "esi/esiUtil.h"

namespace {

const EsiCallbacks* cb();
void releaseResponse(void* response);

// Acquire order makes the table's contents visible together with its pointer, given a release
// store. The result can be null, so callers test it before use.
const EsiCallbacks* cb() {
    return _esiCb.load(std::memory_order_acquire);
}

// Destructor of the responses list. It uses esiResponseRelease, not esiResponseDecr, because the
// response cache may share the response and must take part when a reference is given back.
void releaseResponse(void* response) {
    esiResponseRelease(static_cast<EsiResponse*>(response));
}

// A URL the stack made (the query string of the page added) is owned by it;
// those are told apart by a marker list of their own.
struct StackEntry {
    EsiUrl* url;
    // Nonzero when esiRequestPushUrl made the URL. The borrowed case never writes it and relies on
    // esiMalloc returning zeroed memory.
    uint8_t owned;
};

// Shared by the list and esiRequestPopUrl. A borrowed URL is left alone, so the client's URL at
// the bottom is freed once, by esiRequestDestroy.
void stackEntryDestroy(void* e) {
    auto* entry = static_cast<StackEntry*>(e);
    if (entry->owned) esiUrlDestroy(entry->url);
    esiFree(entry);
}

// Null for a null request or an empty stack; the URL getters rely on this instead of testing the
// request themselves.
EsiUrl* topUrl(EsiRequest* request) {
    EsiListEle* top = request != nullptr ? esiListGetTail(request->urlStack) : nullptr;
    return top != nullptr ? static_cast<StackEntry*>(esiListGetObj(top))->url : nullptr;
}

}  // namespace

EsiRequest* esiRequestCreate(void* client) {
    ESI_DEBUG("ESI: esiRequestCreate");
    const EsiCallbacks* callbacks = cb();
    if (callbacks == nullptr) return nullptr;
    auto* request = static_cast<EsiRequest*>(esiMalloc(sizeof(EsiRequest)));
    if (request == nullptr) return nullptr;
    request->currentRequest = client;
    request->url = esiUrlCreate(callbacks->getRequestUrl(client), callbacks->getRequestQuery(client),
                                callbacks->getRequestHeader(client, "Host"));
    request->urlStack = esiListCreate(nullptr, stackEntryDestroy);
    request->responses = esiListCreate(nullptr, releaseResponse);
    request->page = esiListCreate(nullptr, nullptr);
    if (request->url == nullptr || request->urlStack == nullptr || request->responses == nullptr ||
        request->page == nullptr) {
        esiRequestDestroy(request);
        return nullptr;
    }
    request->ifModifiedSince = esiParseDate(callbacks->getRequestHeader(client, "If-Modified-Since"));
    request->entityTags = callbacks->getRequestHeader(client, "If-Match") != nullptr ||
                          callbacks->getRequestHeader(client, "If-None-Match") != nullptr;
    // Stands until the first esiRequestAddResponse replaces it, so a request that got no response
    // counts as bypassed.
    request->bypassEsi = 1;
    request->copyHeaders = 1;
    request->send304 = 0;
    // The stack is still empty, so nothing is inherited and request->url itself goes in, borrowed.
    if (esiRequestPushUrl(request, request->url) == nullptr) {
        esiRequestDestroy(request);
        return nullptr;
    }
    ESI_DEBUG("ESI: esiRequestCreate: success");
    return request;
}

// Also cleans up after a failed esiRequestCreate, when some members are still null. The stack goes
// before the URL its bottom entry borrows.
void esiRequestDestroy(EsiRequest* request) {
    if (request == nullptr) return;
    const EsiCallbacks* callbacks = cb();
    if (request->urlStack != nullptr) {
        ESI_DEBUG("ESI: esiRequestUrlStackDestroy");
        esiListDestroy(request->urlStack);
    }
    esiUrlDestroy(request->url);
    esiListDestroy(request->page);  // borrows the responses
    esiListDestroy(request->responses);
    esiFree(request->cacheId);
    free(request->writeBuffer);  // malloc: it is written before it is read
    if (request->includeRequest != nullptr && callbacks != nullptr) {
        // Its connection is pooled only when the last include response was
        // read to its end; the duplicate then releases what it took itself.
        callbacks->requestStreamEnd(request->includeRequest);
        callbacks->requestDestroy(request->includeRequest);
    }
    esiFree(request);
}

// The URL returned can differ from the one passed in. A borrowed url must outlive its stack entry.
EsiUrl* esiRequestPushUrl(EsiRequest* request, EsiUrl* url) {
    if (request == nullptr || url == nullptr) return nullptr;
    auto* entry = static_cast<StackEntry*>(esiMalloc(sizeof(StackEntry)));
    if (entry == nullptr) return nullptr;
    EsiUrl* top = topUrl(request);
    const char* inherited = top != nullptr ? esiUrlGetQueryString(top) : nullptr;
    if (inherited != nullptr) {
        // an include inherits the query string of the page that includes it
        const char* own = esiUrlGetQueryString(url);
        // With a=1 on top, pushing /f?b=2 gives /f with a=1&b=2, and /f alone gets a=1. The top
        // already carries the joined string, so a nested /g?c=3 then gets a=1&b=2&c=3.
        char* query = own != nullptr ? esiStrJoin(inherited, '&', own) : esiStrDup(inherited);
        EsiUrl* made = query != nullptr ? esiUrlCreate(esiUrlGetPath(url), query, esiUrlGetHost(url))
                                        : nullptr;
        esiFree(query);
        // Covers a failed join as well as a failed URL. The entry is not on the stack yet, so it
        // is freed by hand.
        if (made == nullptr) {
            esiFree(entry);
            return nullptr;
        }
        entry->url = made;
        entry->owned = 1;
    } else {
        entry->url = url;
    }
    if (esiListAddTail(request->urlStack, entry) == nullptr) return nullptr;
    ESI_DETAIL("ESI: esiRequestPushUrl: '%.*s'", ESI_LOG_URL_MAX, esiUrlGetFull(entry->url));
    return entry->url;
}

// esiListRemoveTail hands the entry over undestroyed, so that is done here. Strings the getters
// returned from a URL the stack made are invalid afterwards.
void esiRequestPopUrl(EsiRequest* request) {
    if (request == nullptr || esiListGetCount(request->urlStack) == 0) return;
    auto* entry = static_cast<StackEntry*>(esiListRemoveTail(request->urlStack));
    ESI_DETAIL("ESI: esiRequestPopUrl: '%.*s'", ESI_LOG_URL_MAX, esiUrlGetFull(entry->url));
    stackEntryDestroy(entry);
}

EsiUrl* esiRequestGetUrl(EsiRequest* request) {
    return topUrl(request);
}

int esiRequestAddResponse(EsiRequest* request, EsiResponse* response) {
    if (request == nullptr || response == nullptr) return -1;
    EsiControl* control = esiResponseGetControl(response);
    const bool cacheable = esiControlGetShouldCache(control) != 0;
    if (!request->addedTopLevel) {
        /* bypass and 304: the top-level response decides */
        request->addedTopLevel = 1;
        if (control == nullptr)
            request->bypassEsi = 1;
        else
            request->bypassEsi = !cacheable && esiControlShouldParse(control) == 0;
        // Only a provisional yes: this same response still has to pass the date test below.
        if (cacheable) {
            if (request->ifModifiedSince == -1)
                ESI_WARN("ESI: esiRequestAddResponse: invalid If-Modified-Since header value: 0x%x",
                         (unsigned)request->ifModifiedSince);
            else if (request->ifModifiedSince > 0)
                request->send304 = 1;
        }
    }
    // Every later response (an include) can only take the 304 away: a page is
    // not modified only when none of its parts is newer or of unknown date.
    if (request->send304) {
        // With If-Modified-Since parsed to 1000, parts dated 900 and 1000 keep the 304 and one
        // dated 1001 clears it. Once cleared it stays so, because addedTopLevel bars the branch
        // that sets it.
        int64_t lastMod = esiResponseGetLastMod(response);
        if (lastMod <= 0) {
            ESI_DEBUG("ESI: getResponseFromCache: unknown response date");
            request->send304 = 0;
        } else if (lastMod > request->ifModifiedSince) {
            ESI_DEBUG("ESI: getResponseFromCache: 0x%x > 0x%x", (unsigned)lastMod,
                      (unsigned)request->ifModifiedSince);
            request->send304 = 0;
        }
    }
    if (esiListAddTail(request->responses, response) == nullptr) return -1;
    return 0;
}

// The id is consumed even when the request is null, so the caller gives up ownership either way.
void esiRequestPutCacheId(EsiRequest* request, char* cacheId) {
    if (request == nullptr) {
        esiFree(cacheId);
        return;
    }
    esiFree(request->cacheId);
    request->cacheId = cacheId;
}

char* esiRequestTakeCacheId(EsiRequest* request) {
    if (request == nullptr) return nullptr;
    char* id = request->cacheId;
    // Clearing the field keeps esiRequestDestroy from freeing an id the caller now owns.
    request->cacheId = nullptr;
    return id;
}

const char* esiRequestGetMethod(EsiRequest* request) {
    const EsiCallbacks* callbacks = cb();
    return request != nullptr && callbacks != nullptr
               ? callbacks->getRequestMethod(request->currentRequest)
               : nullptr;
}

const char* esiRequestGetScheme(EsiRequest* request) {
    const EsiCallbacks* callbacks = cb();
    return request != nullptr && callbacks != nullptr
               ? callbacks->getRequestScheme(request->currentRequest)
               : nullptr;
}

const char* esiRequestGetUrlPath(EsiRequest* request) {
    EsiUrl* url = topUrl(request);
    return url != nullptr ? esiUrlGetPath(url) : nullptr;
}

const char* esiRequestGetFullUrl(EsiRequest* request) {
    EsiUrl* url = topUrl(request);
    return url != nullptr ? esiUrlGetFull(url) : nullptr;
}

const char* esiRequestGetQueryString(EsiRequest* request) {
    EsiUrl* url = topUrl(request);
    return url != nullptr ? esiUrlGetQueryString(url) : nullptr;
}

// Finds inherited parameters too, since the top URL holds the joined query string.
const char* esiRequestGetQueryValue(EsiRequest* request, const char* name) {
    EsiUrl* url = topUrl(request);
    return url != nullptr ? esiUrlGetQueryValue(url, name) : nullptr;
}

const char* esiRequestGetCookie(EsiRequest* request, const char* name) {
    const EsiCallbacks* callbacks = cb();
    return request != nullptr && callbacks != nullptr
               ? callbacks->getRequestCookie(request->currentRequest, name)
               : nullptr;
}

const char* esiRequestGetHeader(EsiRequest* request, const char* name) {
    const EsiCallbacks* callbacks = cb();
    return request != nullptr && callbacks != nullptr
               ? callbacks->getRequestHeader(request->currentRequest, name)
               : nullptr;
}
