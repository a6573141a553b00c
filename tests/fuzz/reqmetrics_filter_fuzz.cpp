// The request-metrics filter walk over values from a configuration and texts
// from a client: no input may crash it, and matching follows its rule (equal
// up to a '*' in the value, or to the end of both).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mpool.h"
#include "qv_reqmetrics.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_request_info.h"

namespace {
bool reference(const std::string& value, const std::string& text) {
    size_t star = value.find('*');
    if (star == std::string::npos) return value == text;
    return text.compare(0, star, value, 0, star) == 0 && text.size() >= star;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // input: value '\n' uri '\n' address, then flags in the last byte
    std::string input(reinterpret_cast<const char*>(data), size);
    input = input.c_str();
    size_t a = input.find('\n');
    size_t b = a == std::string::npos ? std::string::npos : input.find('\n', a + 1);
    std::string value = input.substr(0, a);
    std::string uri = a == std::string::npos ? "" : input.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    std::string address = b == std::string::npos ? "" : input.substr(b + 1);
    const unsigned flags = size > 0 ? data[size - 1] : 0;

    if (reqMetricsFilterValueMatches(value.c_str(), uri.c_str()) != reference(value, uri)) abort();

    QVReqMetrics* rm = reqMetricsCreate();
    if (rm == nullptr) return 0;
    for (const char* type : {"URI", "SOURCE_IP"}) {
        ReqMetricsFilterConfig* filter = reqMetricsFilterConfigCreate();
        if (filter == nullptr) break;
        reqMetricsSetFiltersType(filter, type);
        reqMetricsSetFiltersEnable(filter, (flags & (strcmp(type, "URI") == 0 ? 1u : 2u)) ? "true" : "false");
        reqMetricsAddFilterValue(filter, strdup(value.c_str()), (flags & 4u) ? 1 : 0);
        reqMetricsAddFilterConfig(rm, filter);
    }
    RequestInfo info{};
    requestInfoInit(&info);
    info.uri = (flags & 8u) ? nullptr : uri.data();
    info.extRequestInfo.remoteAddr = (flags & 16u) ? nullptr : address.data();
    const bool in = reqMetricsIsInFilters(rm, &info);
    const bool enabled = (flags & 4u) != 0;
    bool expected = true;
    if (flags & 2u) expected = expected && enabled && reference(value, info.extRequestInfo.remoteAddr ? address : "");
    if (flags & 1u) expected = expected && enabled && reference(value, info.uri ? uri : "");
    if (in != expected) abort();
    reqMetricsDestroy(rm);
    return 0;
}
