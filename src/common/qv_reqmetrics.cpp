/*
 * Keeps the request-metrics settings of one configuration: switches, a trace level, this host's
 * numeric address and up to two filters. reqMetricsCreate makes the object with defaults, the
 * setters change it from attribute text, and a filter is built apart before
 * reqMetricsAddFilterConfig hands it over. Ownership runs downwards, so reqMetricsDestroy releases
 * filters, values and address together. The start time and creator pid are process-wide atomics
 * that outlive any one object, and the per-request side reads them for its process stamp. The
 * switches are plain fields without a lock, so they need to be set before requests read them.
 */
#include "qv_reqmetrics.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "lib_arm.h"
#include "qv_log.h"
#include "qv_os.h"

namespace {
// Process-wide: written only while a configuration is read.
std::atomic<int64_t> reqMetricsStartTime{0};
// Compared with a process's own pid to tell whether the start time above was taken by that process
// or inherited through a fork.
std::atomic<uint32_t> reqMetricsCreatorPid{0};

constexpr size_t HOST_NAME_SIZE = 128;

// Passing null for %s is undefined, and types, values and the address may all be null.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// "TRUE" gives 1, while "1", "yes" and "on" give 0. Null is not handled here, so callers test for
// it first.
int32_t isTrue(const char* text) {
    return strcasecmp(text, "true") == 0 ? 1 : 0;
}

// The numeric text of the first address of this host's name that converts;
// heap text, or null (logged).
char* getIP() {
    // The extra zeroed byte keeps the name terminated even when gethostname fills all 128 bytes,
    // since a truncated name need not carry a terminator.
    char host[HOST_NAME_SIZE + 1] = {};
    if (gethostname(host, HOST_NAME_SIZE) != 0) host[0] = '\0';
    addrinfo hints{};
    // Either address family will do. Fixing the socket type stops the resolver from listing the
    // same address once per type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &result);
    if (rc != 0) {
        QV_ERROR("qv_reqmetrics: getIP: Failed to get address for [%s], ret %d", host, rc);
        return nullptr;
    }
    char* ip = nullptr;
    // Goes through the addresses in the resolver's order and stops at the first that yields text.
    // A failed conversion or a failed copy leaves ip null, so the next address is tried.
    for (const addrinfo* info = result; info != nullptr && ip == nullptr; info = info->ai_next) {
        char text[NI_MAXHOST];
        // NI_NUMERICHOST asks for the digits themselves, so no reverse name lookup is made.
        if (getnameinfo(info->ai_addr, info->ai_addrlen, text, sizeof text, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            QV_ERROR("qv_reqmetrics: getIP: Failed to get IP");
            continue;
        }
        ip = strdup(text);
    }
    freeaddrinfo(result);
    if (ip == nullptr) QV_ERROR("qv_reqmetrics: getIP: Failed to get IP for [%s]", host);
    return ip;
}

// The next pointer is read before its node is freed. A loop rather than recursion keeps stack use
// constant for long lists.
void destroyValues(ReqMetricsFilterValue* value) {
    while (value != nullptr) {
        ReqMetricsFilterValue* next = value->next;
        free(value->value);
        free(value);
        value = next;
    }
}

}  // namespace

int64_t reqMetricsGetStartTime() {
    return reqMetricsStartTime.load(std::memory_order_relaxed);
}

uint32_t reqMetricsGetCreatorPid() {
    return reqMetricsCreatorPid.load(std::memory_order_relaxed);
}

// Widening tv_sec before the multiplication keeps the product in 64 bits. 5 s and 250999 us give
// 5000 + 250 = 5250, the rest being cut off. This reads the system clock directly, so osSetTime
// has no effect on it.
int64_t getTimeMillis() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

QVReqMetrics* reqMetricsCreate() {
    int64_t start = reqMetricsStartTime.load(std::memory_order_relaxed);
    // Zero means not yet set. A later configuration reading finds the stored value and keeps it,
    // so correlators made before and after a reload can carry the same start time.
    if (start < 1) {
        start = getTimeMillis();
        reqMetricsStartTime.store(start, std::memory_order_relaxed);
        QV_TRACE("qv_reqmetrics: reqMetricsCreate: set reqMetricsStartTime=%" PRId64, start);
    } else {
        QV_TRACE("qv_reqmetrics: reqMetricsCreate: use existing reqMetricsStartTime=%" PRId64,
                 start);
    }

    auto* rm = static_cast<QVReqMetrics*>(calloc(1, sizeof(QVReqMetrics)));
    if (rm == nullptr) {
        QV_WARN("qv_reqmetrics: reqMetricsCreate: failed to create QVReqMetrics");
        return nullptr;
    }
    // Stored only once the object exists. A worker forked afterwards has a different pid and
    // therefore takes a start time of its own.
    reqMetricsCreatorPid.store(currentProcessId(), std::memory_order_relaxed);
    // set by calloc: traceLevel, rmEnabled, armEnabled, both filters
    rm->ip = getIP();
    // Must not be negative, because the correlator text function returns null for a negative
    // version. Logging is switched on below, yet reqMetricsIsLogEnabled still answers 0 until the
    // trace level is raised from 0.
    rm->version = 1;
    rm->logEnabled = 1;
    // The three shared marker correlators are static records of the
    // per-request side (qv_reqmetrics_correlator), made once per process.
    return rm;
}

// Correlators borrow the address pointer instead of copying it, so the object has to outlive the
// requests that were started with it.
void reqMetricsDestroy(QVReqMetrics* rm) {
    if (rm == nullptr) return;
    QV_TRACE("qv_reqmetrics: reqMetricsDestroy");
    reqMetricsFilterConfigDestroy(rm->uriFilters);
    reqMetricsFilterConfigDestroy(rm->sourceIpFilters);
    free(rm->ip);
    free(rm);
}

// Names match in any case but digits must match exactly: "hops" and "1" give 1, while "01" or "4"
// change nothing. Unknown text still returns 1, so the result does not tell whether the level was
// recognised.
int reqMetricsSetTraceLevel(QVReqMetrics* rm, const char* text) {
    if (rm == nullptr || text == nullptr) return 0;
    if (strcasecmp(text, "NONE") == 0 || strcmp(text, "0") == 0)
        rm->traceLevel = 0;
    else if (strcasecmp(text, "HOPS") == 0 || strcmp(text, "1") == 0)
        rm->traceLevel = 1;
    else if (strcasecmp(text, "PERF_DEBUG") == 0 || strcmp(text, "2") == 0)
        rm->traceLevel = 2;
    else if (strcasecmp(text, "DEBUG") == 0 || strcmp(text, "3") == 0)
        rm->traceLevel = 3;
    QV_TRACE("qv_reqmetrics: reqMetricsSetTraceLevel: level=%s, %d", text, rm->traceLevel);
    return 1;
}

int reqMetricsSetRmEnabled(QVReqMetrics* rm, const char* text) {
    if (rm == nullptr || text == nullptr) return 0;
    rm->rmEnabled = isTrue(text);
    QV_TRACE("qv_reqmetrics: reqMetricsSetRmEnabled: rmEnable=%s, %d", text, rm->rmEnabled);
    return 1;
}

// The agent is loaded only when the text is "true", because the && stops before loadArmLibrary
// otherwise.
int reqMetricsSetArmEnabled(QVReqMetrics* rm, const char* text) {
    if (rm == nullptr || text == nullptr) return 0;
    // "true" turns ARM on only when the agent loads (once per process; a failed
    // load is tried again by the next reading).
    rm->armEnabled = isTrue(text) != 0 && loadArmLibrary() != 0 ? 1 : 0;
    // Text "true" printed next to 0 means that the agent did not load.
    QV_TRACE("qv_reqmetrics: reqMetricsSetArmEnabled: armEnable=%s, %d", text, rm->armEnabled);
    return 1;
}

int reqMetricsSetLogEnabled(QVReqMetrics* rm, const char* text) {
    if (rm == nullptr || text == nullptr) return 0;
    rm->logEnabled = isTrue(text);
    QV_TRACE("qv_reqmetrics: reqMetricsSetLogEnabled: logEnable=%s, %d", text, rm->logEnabled);
    return 1;
}

// A new filter is disabled and so restricts no request until reqMetricsSetFiltersEnable turns it
// on.
ReqMetricsFilterConfig* reqMetricsFilterConfigCreate() {
    // set by calloc: enable, type, values
    return static_cast<ReqMetricsFilterConfig*>(calloc(1, sizeof(ReqMetricsFilterConfig)));
}

void reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig* filter) {
    if (filter == nullptr) return;
    destroyValues(filter->values);
    free(filter->type);
    free(filter);
}

// Set the type before reqMetricsAddFilterConfig, which picks the slot from it at that moment.
// Copying before freeing keeps the old type when memory runs out.
int reqMetricsSetFiltersType(ReqMetricsFilterConfig* filter, const char* text) {
    if (filter == nullptr || text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    free(filter->type);
    filter->type = copy;
    QV_TRACE("qv_reqmetrics: reqMetricsSetFiltersType: type=%s", copy);
    return 1;
}

int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig* filter, const char* text) {
    if (filter == nullptr || text == nullptr) {
        QV_ERROR("qv_reqmetrics: reqMetricsSetFiltersEnable: fconfig or enableStr is null");
        return 0;
    }
    filter->enable = isTrue(text);
    QV_TRACE("qv_reqmetrics: reqMetricsSetFiltersEnable: enable=%d", filter->enable);
    return 1;
}

// The caller gives up `value` whatever the result and must not free it afterwards.
int reqMetricsAddFilterValue(ReqMetricsFilterConfig* filter, char* value, int32_t enable) {
    if (filter == nullptr || value == nullptr) {
        free(value);
        return 0;
    }
    auto* entry = static_cast<ReqMetricsFilterValue*>(malloc(sizeof(ReqMetricsFilterValue)));
    if (entry == nullptr) {
        QV_TRACE("qv_reqmetrics: reqMetricsFilterValueCreate: return null");
        free(value);
        return 0;
    }
    // malloc leaves the node uninitialised, so each of its fields is assigned here. Adding "/a"
    // and then "/b" gives the list "/b", "/a"; the order does not change a filter's verdict, since
    // one match is enough.
    entry->value = value;
    entry->enable = enable;
    entry->next = filter->values;
    filter->values = entry;
    return 1;
}

int reqMetricsAddFilterConfig(QVReqMetrics* rm, ReqMetricsFilterConfig* filter) {
    if (rm == nullptr) {
        reqMetricsFilterConfigDestroy(filter);
        return 0;
    }
    // No filter counts as nothing to add, hence success.
    if (filter == nullptr) return 1;
    // The object owns what it is given: a replaced filter and one of a type
    // that no request looks at are freed here rather than lost.
    ReqMetricsFilterConfig** slot = nullptr;
    if (filter->type != nullptr && strcasecmp(filter->type, "URI") == 0)
        slot = &rm->uriFilters;
    else if (filter->type != nullptr && strcasecmp(filter->type, "SOURCE_IP") == 0)
        slot = &rm->sourceIpFilters;
    if (slot == nullptr) {
        reqMetricsFilterConfigDestroy(filter);
        return 1;
    }
    // Adding the filter that already sits in the slot must not destroy it, or the slot would keep
    // a pointer to freed memory.
    if (*slot != filter) reqMetricsFilterConfigDestroy(*slot);
    *slot = filter;
    return 1;
}

// The result stays owned by the object and becomes invalid once another filter of that type is
// added.
ReqMetricsFilterConfig* reqMetricsGetFilters(QVReqMetrics* rm, const char* type) {
    if (rm == nullptr || type == nullptr) return nullptr;
    if (strcmp(type, "URI") == 0) return rm->uriFilters;
    if (strcmp(type, "SOURCE_IP") == 0) return rm->sourceIpFilters;
    return nullptr;
}

int32_t reqMetricsIsArmEnabled(QVReqMetrics* rm) {
    return rm != nullptr ? rm->armEnabled : 0;
}
int32_t reqMetricsGetTraceLevel(QVReqMetrics* rm) {
    return rm != nullptr ? rm->traceLevel : 0;
}
const char* reqMetricsGetIP(QVReqMetrics* rm) {
    return rm != nullptr ? rm->ip : nullptr;
}
int32_t reqMetricsIsTraceEnabled(QVReqMetrics* rm) {
    return rm != nullptr && rm->traceLevel >= 1 ? 1 : 0;
}
// With the defaults (logging 1, level 0) this gives 0; setting "HOPS" makes it 1. Setting logging
// to "false" gives 0 at any level.
int32_t reqMetricsIsLogEnabled(QVReqMetrics* rm) {
    return rm != nullptr && rm->logEnabled != 0 && rm->traceLevel >= 1 ? 1 : 0;
}

namespace {
// `uri` selects only the label of the heading line; the values are printed alike for both filters.
void printFilter(ReqMetricsFilterConfig* filter, bool uri) {
    if (filter == nullptr) return;
    if (uri)
        QV_TRACE("uriFilters: type=%s, enable=%d", printable(filter->type), filter->enable);
    else
        QV_TRACE("ipFilters: type=%s, enable=%d", printable(filter->type), filter->enable);
    for (ReqMetricsFilterValue* v = filter->values; v != nullptr; v = v->next) {
        QV_TRACE("value=%s, enable=%d", printable(v->value), v->enable);
    }
}
}  // namespace

void reqMetricsPrintConfig(QVReqMetrics* rm) {
    if (rm == nullptr) return;
    // The pid is that of the last creating process, which in a forked worker differs from the
    // worker's own.
    QV_TRACE(
        "ReqMetrics config: rmEnable=%1d, armEnable=%1d, logEnable=%1d, traceLevel=%1d, ip=%s, pid=%1d",
        rm->rmEnabled, rm->armEnabled, rm->logEnabled, rm->traceLevel, printable(rm->ip),
        static_cast<int>(reqMetricsCreatorPid.load(std::memory_order_relaxed)));
    printFilter(rm->uriFilters, true);
    printFilter(rm->sourceIpFilters, false);
}
