/*
 * Splits a URL into path, query string and parameters, and supplies the full text that serves as a
 * cache key. esiUrlCreate does the cutting on a private copy, and the getters then return pointers
 * into the object, which stay valid until esiUrlDestroy. The host is borrowed from the caller and
 * has to outlive the object. A process-wide flag, set through esiCacheidUrlFullInit, decides
 * whether the full text is prefixed with that host.
 */
#include "esi/esiUrl.h"

#include <strings.h>

#include <cstring>

#include "esi/esiUtil.h"

std::atomic<int32_t> _esiCacheidFull{0};

namespace {

char EMPTY_PATH[] = "";

void paramDestroy(void* param);
int parseParams(EsiUrl* url);

void paramDestroy(void* param) {
    esiFree(param);
}

// Splits the query string at '&' into parameters; an empty piece ends the
// list. 0, or -1 when memory runs out.
int parseParams(EsiUrl* url) {
    const char* at = url->queryString;
    while (*at != '\0') {
        const char* end = strchr(at, '&');
        size_t length = end != nullptr ? (size_t)(end - at) : strlen(at);
        // "a=1&&b=2" therefore yields a alone.
        if (length == 0) break;
        // The first '=' divides the piece: "a=b=c" has the name a and the value "b=c", and "a"
        // alone has an empty value. Bytes are kept as written, without percent-decoding.
        const char* equals = static_cast<const char*>(memchr(at, '=', length));
        size_t nameLength = equals != nullptr ? (size_t)(equals - at) : length;
        size_t valueLength = equals != nullptr ? length - nameLength - 1 : 0;
        // Record, name and value share one block, so one free releases them. The 2 extra bytes
        // hold the terminators: "ab" without '=' uses 2 for the name, 1 for its NUL and 1 for the
        // empty value.
        auto* param = static_cast<EsiUrlParam*>(esiMalloc(sizeof(EsiUrlParam) + length + 2));
        if (param == nullptr) return -1;
        param->name = reinterpret_cast<char*>(param + 1);
        memcpy(param->name, at, nameLength);  // set by calloc: the terminators
        param->nameLength = (int32_t)nameLength;
        param->value = param->name + nameLength + 1;
        if (valueLength > 0) memcpy(param->value, equals + 1, valueLength);
        param->valueLength = (int32_t)valueLength;
        if (esiListAddTail(url->params, param) == nullptr) return -1;
        if (end == nullptr) break;
        at = end + 1;
    }
    return 0;
}

}  // namespace

EsiUrl* esiUrlCreate(const char* url, const char* query, const char* host) {
    if (url == nullptr) {
        ESI_ERROR("ESI: esiUrlCreate: null URL");
        return nullptr;
    }
    ESI_DEBUG("ESI: esiUrlCreate: URL='%.*s'; query string='%.*s'", ESI_LOG_URL_MAX, url,
              ESI_LOG_URL_MAX, esiStrVal(query));
    auto* u = static_cast<EsiUrl*>(esiMalloc(sizeof(EsiUrl)));
    if (u == nullptr) {
        ESI_ERROR("ESI: esiUrlCreate: failed to create URL");
        return nullptr;
    }
    u->full = esiStrJoin(url, '?', query);
    if (u->full == nullptr && *url == '\0' && (query == nullptr || *query == '\0'))
        u->full = esiStrDup("");  // the join of two empty texts is no text
    u->cut = esiStrDup(url);
    u->params = esiListCreate(nullptr, paramDestroy);
    u->host = host;
    ESI_DEBUG("ESI: esiUrlCreate: url->host= %s", host != nullptr ? host : "NULL");
    if (u->full == nullptr || u->cut == nullptr || u->params == nullptr) {
        ESI_ERROR("ESI: esiUrlCreate: failed to create URL");
        esiUrlDestroy(u);
        return nullptr;
    }
    u->path = u->cut;
    if (strncmp(u->cut, "http://", 7) == 0) {
        u->path = strchr(u->cut + 7, '/');
        if (u->path == nullptr) {
            ESI_DEBUG("ESI: esiUrlCreate: empty path");
            u->path = EMPTY_PATH;
            ESI_DEBUG("ESI: esiUrlCreate: success");
            return u;
        }
    }
    // A query inside the URL takes precedence over the query argument. "/a?" gives an empty query
    // string, which differs from the null of a URL without one.
    char* question = strchr(u->path, '?');
    if (question != nullptr) {
        *question = '\0';
        u->queryString = esiStrDup(question + 1);
    } else if (query != nullptr) {
        u->queryString = esiStrDup(query);
    }
    if ((question != nullptr || query != nullptr) &&
        (u->queryString == nullptr || parseParams(u) != 0)) {
        ESI_ERROR("ESI: esiUrlCreate: failed to create URL");
        esiUrlDestroy(u);
        return nullptr;
    }
    if (u->queryString != nullptr) u->queryStringLength = (int32_t)strlen(u->queryString);
    ESI_DEBUG("ESI: esiUrlCreate: success");
    return u;
}

const char* esiUrlGetFull(EsiUrl* url) {
    if (url == nullptr) return nullptr;
    const char* full = url->full;
    // The prefixed text is built on first use and kept: host "h" and "/a" give "h:/a". If memory
    // runs out, the plain text is returned instead.
    if (_esiCacheidFull.load(std::memory_order_relaxed) != 0 && url->host != nullptr) {
        // only request URLs have a host, and each belongs to one thread
        if (url->fullWithHost == nullptr) url->fullWithHost = esiStrJoin(url->host, ':', url->full);
        if (url->fullWithHost != nullptr) full = url->fullWithHost;
    }
    ESI_DEBUG("ESI: cacheURL: '%.*s'", ESI_LOG_URL_MAX, full);
    return full;
}

const char* esiUrlGetPath(EsiUrl* url) {
    return url != nullptr ? url->path : nullptr;
}

const char* esiUrlGetQueryString(EsiUrl* url) {
    return url != nullptr ? url->queryString : nullptr;
}

const char* esiUrlGetHost(EsiUrl* url) {
    return url != nullptr ? url->host : nullptr;
}

// Names compare without regard to case, and the first of several equal names wins. A parameter
// without a value returns an empty string; null means it is absent.
const char* esiUrlGetQueryValue(EsiUrl* url, const char* name) {
    if (url == nullptr || name == nullptr) return nullptr;
    for (EsiListEle* at = esiListGetHead(url->params); at != nullptr; at = esiListGetNext(at)) {
        auto* param = static_cast<EsiUrlParam*>(esiListGetObj(at));
        if (strcasecmp(param->name, name) == 0) return param->value;
    }
    return nullptr;
}

// Also cleans up after a failed esiUrlCreate. The path is not freed, as it points into cut or at
// EMPTY_PATH, and neither is the borrowed host.
void esiUrlDestroy(EsiUrl* url) {
    if (url == nullptr) return;
    ESI_DEBUG("ESI: esiUrlDestroy: '%.*s'", ESI_LOG_URL_MAX, esiStrVal(url->full));
    esiFree(url->full);
    esiFree(url->cut);
    esiFree(url->queryString);
    esiListDestroy(url->params);
    esiFree(url->fullWithHost);
    esiFree(url);
}

int esiCacheidUrlFullInit(int flag) {
    ESI_DEBUG("ESI: esiCacheidFullInit");
    // Relaxed order is enough, since no other data is published through the flag. Any nonzero
    // value turns the host prefix on.
    _esiCacheidFull.store(flag, std::memory_order_relaxed);
    return 0;
}
