// Parses the input as a Surrogate-Control value and, when it carries cache-id
// rules, learns them for a request and computes its cache id; then asks the
// rules cache again, which must give the same id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "esi/esiControl.h"
#include "esi/esiRule.h"
#include "esi_fuzz_log.h"
// Real ESI requests over a stand-in for the core request.
#include "../support/esi_test_request.cpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static EsiRequest* request = [] {
        esifuzz::init();
        if (esiRulesInit() != 0) abort();
        EsiRequest* r = esiTestRequestCreate("GET", "http", "/shop", "id=7&lang=en&x", "host:81");
        esiTestRequestSetCookie(r, "JSESSIONID", "abc");
        esiTestRequestSetHeader(r, "Accept-Language", "fr");
        return r;
    }();
    if (size > 4096) return 0;
    std::string header(reinterpret_cast<const char*>(data), size);
    header = header.c_str();  // a header value is text
    EsiControl* control = esiControlCreate(nullptr, header.c_str());
    if (control != nullptr && esiControlGetRules(control) != nullptr) {
        char* learned = esiRulesAddAndGetCacheId(request, esiControlGetRules(control));
        char* again = esiRulesGetCacheId(request);
        // learned rules are in force: the cache answers with the same id (a
        // refused text or one without an id for this request leaves nothing to compare)
        if (learned != nullptr && (again == nullptr || strcmp(learned, again) != 0)) abort();
        esiFree(learned);
        esiFree(again);
    }
    esiControlDestroy(control);
    return 0;
}
