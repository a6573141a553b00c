/*
 * Backs real ESI requests with in-memory records that a test fills. Creation first puts the
 * getters into the processor's callback table, then wraps a heap record with esiRequestCreate; the
 * setters and the destroy call reach that record again through currentRequest. Getters return
 * pointers into the record's own strings, so a value lasts only until the test sets it again or
 * destroys the request.
 */
#include "esi_test_request.h"

#include <strings.h>

#include <map>
#include <string>

#include "esi/esiUtil.h"

namespace {

struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// What the callbacks read of "the core request".
struct TestCoreRequest {
    std::string method;
    std::string scheme;
    std::string url;
    std::string query;
    bool hasQuery = false;
    std::map<std::string, std::string> cookies;
    std::map<std::string, std::string, CaseLess> headers;
};

TestCoreRequest* core(void* request) {
    return static_cast<TestCoreRequest*>(request);
}

const char* getMethod(void* r) {
    return core(r)->method.c_str();
}
const char* getScheme(void* r) {
    return core(r)->scheme.c_str();
}
const char* getUrl(void* r) {
    return core(r)->url.c_str();
}
const char* getQuery(void* r) {
    return core(r)->hasQuery ? core(r)->query.c_str() : nullptr;
}
const char* getHeader(void* r, const char* name) {
    auto it = core(r)->headers.find(name);
    return it != core(r)->headers.end() ? it->second.c_str() : nullptr;
}
const char* getCookie(void* r, const char* name) {
    auto it = core(r)->cookies.find(name);
    return it != core(r)->cookies.end() ? it->second.c_str() : nullptr;
}

EsiCallbacks table{};

void installRequestEntries() {
    const EsiCallbacks* current = _esiCb.load(std::memory_order_acquire);
    // Once this table is installed, further calls change nothing. If another table was published
    // since, it is copied whole first, so entries other than these six carry over.
    if (current != &table) {
        if (current != nullptr) table = *current;
        table.getRequestMethod = getMethod;
        table.getRequestScheme = getScheme;
        table.getRequestUrl = getUrl;
        table.getRequestQuery = getQuery;
        table.getRequestHeader = getHeader;
        table.getRequestCookie = getCookie;
        _esiCb.store(&table, std::memory_order_release);
    }
}

}  // namespace

EsiRequest* esiTestRequestCreate(const char* method, const char* scheme, const char* url,
                                 const char* query, const char* host) {
    installRequestEntries();
    // hasQuery keeps a null query apart from an empty one: getQuery gives nullptr for the first
    // and "" for the second.
    auto* request = new TestCoreRequest{method, scheme, url != nullptr ? url : "",
                                        query != nullptr ? query : "", query != nullptr, {}, {}};
    // A later esiTestRequestSetHeader for "host" replaces this value, since CaseLess treats both
    // spellings as one key.
    if (host != nullptr) request->headers["Host"] = host;
    EsiRequest* esi = url != nullptr ? esiRequestCreate(request) : nullptr;
    if (esi == nullptr) delete request;
    return esi;
}

void esiTestRequestSetCookie(EsiRequest* request, const char* name, const char* value) {
    core(request->currentRequest)->cookies[name] = value;
}

void esiTestRequestSetHeader(EsiRequest* request, const char* name, const char* value) {
    core(request->currentRequest)->headers[name] = value;
}

void esiTestRequestDestroy(EsiRequest* request) {
    if (request == nullptr) return;
    // The record must be fetched before esiRequestDestroy, because the wrapper holds the pointer
    // to it.
    TestCoreRequest* owner = core(request->currentRequest);
    esiRequestDestroy(request);
    delete owner;
}
