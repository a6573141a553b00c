/*
 * Stands in for a real request behind the esiRequest getters: a test creates one, sets cookies and
 * headers, and the getters answer from those stored values. Path, query and full URL come from an
 * EsiUrl that the request owns and destroys with itself.
 */
#include "esi_request_double.h"

#include <strings.h>

#include <map>
#include <string>

#include "esi/esiUrl.h"

namespace {

// Makes "Host" and "HOST" one header entry, whereas cookie names stay case-sensitive.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

}  // namespace

struct EsiRequest {
    std::string method;
    std::string scheme;
    EsiUrl* url;
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string, CaseLess> headers;
};

EsiRequest* esiTestRequestCreate(const char* method, const char* scheme, const char* url,
                                 const char* query, const char* host) {
    // Without a URL there is no request, and callers get null, which esiTestRequestDestroy
    // accepts. Method and scheme must not be null, since they become strings.
    EsiUrl* u = esiUrlCreate(url, query, host);
    if (u == nullptr) return nullptr;
    return new EsiRequest{method, scheme, u, {}, {}};
}

void esiTestRequestSetCookie(EsiRequest* request, const char* name, const char* value) {
    request->cookies[name] = value;
}

void esiTestRequestSetHeader(EsiRequest* request, const char* name, const char* value) {
    request->headers[name] = value;
}

void esiTestRequestDestroy(EsiRequest* request) {
    if (request == nullptr) return;
    esiUrlDestroy(request->url);
    delete request;
}

const char* esiRequestGetMethod(EsiRequest* request) {
    return request->method.c_str();
}

const char* esiRequestGetScheme(EsiRequest* request) {
    return request->scheme.c_str();
}

const char* esiRequestGetUrlPath(EsiRequest* request) {
    return esiUrlGetPath(request->url);
}

const char* esiRequestGetFullUrl(EsiRequest* request) {
    return esiUrlGetFull(request->url);
}

const char* esiRequestGetQueryString(EsiRequest* request) {
    return esiUrlGetQueryString(request->url);
}

const char* esiRequestGetQueryValue(EsiRequest* request, const char* name) {
    return esiUrlGetQueryValue(request->url, name);
}

// Uses find, as operator[] would add an empty cookie for an absent name. The returned pointer
// lasts until that cookie is set again or the request is destroyed.
const char* esiRequestGetCookie(EsiRequest* request, const char* name) {
    auto it = request->cookies.find(name);
    return it != request->cookies.end() ? it->second.c_str() : nullptr;
}

const char* esiRequestGetHeader(EsiRequest* request, const char* name) {
    auto it = request->headers.find(name);
    return it != request->headers.end() ? it->second.c_str() : nullptr;
}
