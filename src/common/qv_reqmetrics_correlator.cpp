/*
 * Decides for each request whether it gets a metrics correlator, and writes the metrics line when
 * the request ends. reqMetricsReqStart yields null, a shared marker, or a correlator from the
 * request's pool with a detail record attached to the request. reqMetricsCorrelatorGetString turns
 * that outcome into text, and the detail functions gather bytes and status while the request runs.
 * reqMetricsReqStop reads the text and the detail from the request, logs them and clears the
 * pointers. Requests share only the markers, an atomic counter and a per-process stamp, so no lock
 * is taken here.
 */
#include "qv_reqmetrics_correlator.h"

#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_reqmetrics.h"
#include "qv_request_info.h"

namespace {

// Fixed labels take 33 characters and the numbers at most 81 (10 for ver, 11 for pid, 20 each for
// time, reqid and event). That leaves 85 of the 199 usable characters for the address, where plain
// IPv6 text needs at most 45.
constexpr int CORRELATOR_TEXT_SIZE = 200;
constexpr char NOT_AVAILABLE[] = "n/a";
// Produced by reqMetricsCorrelatorGetString and recognised again by reqMetricsReqStop, so both
// must use this one constant.
constexpr char FILTER_OUT[] = "filterOut";

// Shared markers: made at static initialisation; no code writes them afterwards.
ReqMetricsCorrelator notInFilterMarker{RM_MARKER_NOT_IN_FILTER, NOT_AVAILABLE, 0, 0, 0, 0};
// In a marker, ver holds the marker's kind instead of a correlator version. Markers belong to no
// pool and must not be freed.
ReqMetricsCorrelator logDisabledMarker{RM_MARKER_LOG_DISABLED, NOT_AVAILABLE, 0, 0, 0, 0};
ReqMetricsCorrelator logDisabledNotInFilterMarker{RM_MARKER_LOG_DISABLED_NOT_IN_FILTER,
                                                  NOT_AVAILABLE, 0, 0, 0, 0};

// One atomic add keeps the reqids unique and gapless without a lock on the
// request path (reqMetricsMutex stays for hosts that take it around more).
std::atomic<uint64_t> requestCounter{0};

// This process's pid and start time, made whole before they are published
// and dropped in a forked child (which makes its own on its first request).
struct ProcessStamp {
    int32_t pid;
    // Milliseconds since the epoch.
    int64_t startTime;
};
// Null until this process needs a stamp. Once published, a record is neither changed nor freed, so
// readers may keep the pointer.
std::atomic<ProcessStamp*> processStamp{nullptr};

// Runs in the child, where only the forking thread exists, so a relaxed store is enough. It does
// not call free, since another thread may have held the heap's lock at the moment of the fork.
void forgetParentStamp() {
    // The parent's record stays allocated in the child's copy of the heap; it is tiny.
    processStamp.store(nullptr, std::memory_order_relaxed);
}

const ProcessStamp* currentProcessStamp() {
    // A function-local static is initialised once even when threads race, so the handler is
    // registered a single time and before this process's first stamp is made. A forked child
    // inherits both the handler and the initialised static.
    static const int registered = pthread_atfork(nullptr, nullptr, &forgetParentStamp);
    (void)registered;
    ProcessStamp* stamp = processStamp.load(std::memory_order_acquire);
    if (stamp != nullptr) return stamp;
    auto* made = static_cast<ProcessStamp*>(malloc(sizeof(ProcessStamp)));
    if (made == nullptr) return nullptr;
    made->pid = static_cast<int32_t>(currentProcessId());
    const int64_t metricsStart = reqMetricsGetStartTime();
    // If process 100 read the configuration at 5000, its own stamp says 5000. A worker forked from
    // it as process 200 does not match the creator pid and takes the current time instead.
    made->startTime = static_cast<uint32_t>(made->pid) == reqMetricsGetCreatorPid() &&
                              metricsStart > 0
                          ? metricsStart
                          : getTimeMillis();
    ProcessStamp* none = nullptr;
    // On failure the exchange puts the winner's pointer into `none`, which is then returned. The
    // strong form matters: a spurious failure of the weak one would leave `none` null.
    if (processStamp.compare_exchange_strong(none, made, std::memory_order_acq_rel)) return made;
    free(made);  // another thread published first: every thread uses the same stamp
    return none;
}

const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// An absent or disabled filter places no restriction on requests.
bool filterTakesPart(const ReqMetricsFilterConfig* filter) {
    return filter != nullptr && filter->enable != 0;
}

// One enabled match is enough. An enabled filter whose values are all disabled, or which has none,
// therefore matches nothing and shuts out every request.
bool anyValueMatches(const ReqMetricsFilterConfig* filter, const char* text) {
    for (const ReqMetricsFilterValue* v = filter->values; v != nullptr; v = v->next) {
        if (v->enable != 0 && reqMetricsFilterValueMatches(v->value, text)) return true;
    }
    return false;
}

}  // namespace

int32_t reqMetricsIsRmEnabled(QVReqMetrics* rm) {
    return rm != nullptr ? rm->rmEnabled : 0;
}

bool reqMetricsFilterValueMatches(const char* value, const char* text) {
    if (value == nullptr) value = "";
    if (text == nullptr) text = "";
    for (;; ++value, ++text) {
        // The star is tested first so that "/a*" also matches "/a", whose text has ended by then.
        // Testing for inequality before the terminator keeps both pointers inside their strings.
        if (*value == '*') return true;
        if (*value != *text) return false;
        if (*value == '\0') return true;
    }
}

// Filters combine with "and", the values inside one filter with "or": a request must match an
// enabled address value and an enabled URI value when both filters take part.
bool reqMetricsIsInFilters(QVReqMetrics* rm, RequestInfo* requestInfo) {
    if (rm == nullptr || requestInfo == nullptr) return true;
    const bool ipTakesPart = filterTakesPart(rm->sourceIpFilters);
    const bool uriTakesPart = filterTakesPart(rm->uriFilters);
    if (ipTakesPart &&
        !anyValueMatches(rm->sourceIpFilters, requestInfo->extRequestInfo.remoteAddr))
        return false;
    if (uriTakesPart && !anyValueMatches(rm->uriFilters, requestInfo->uri)) return false;
    return true;
}

ReqMetricsCorrelator* reqMetricsReqStart(QVReqMetrics* rm, RequestInfo* requestInfo) {
    if (rm == nullptr || requestInfo == nullptr) return nullptr;
    // Taken before the enabled test, so a process using its own clock is stamped at its first
    // request even while metrics are off. A null stamp matters only further down, where a
    // correlator is built.
    const ProcessStamp* stamp = currentProcessStamp();
    const ExtRequestInfo& ext = requestInfo->extRequestInfo;
    QV_TRACE(
        "qv_reqmetrics: reqMetricsReqStart: reqInfo->hostname=%s, reqInfo->uri=%s, extReqInfo->remoteAddr=%s, extReqInfo->remoteHost=%s",
        orNull(requestInfo->hostname), orNull(requestInfo->uri), orNull(ext.remoteAddr),
        orNull(ext.remoteHost));
    if (reqMetricsIsRmEnabled(rm) == 0) {
        QV_TRACE("qv_reqmetrics: reqMetricsReqStart: reqMetrics is not enabled");
        return nullptr;
    }
    // Worked out before the logging test because the choice of marker needs it in both cases.
    const bool inFilters = reqMetricsIsInFilters(rm, requestInfo);
    if (reqMetricsIsLogEnabled(rm) == 0) {
        if (!inFilters) {
            QV_TRACE(
                "qv_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled and not pass filter");
            return &logDisabledNotInFilterMarker;
        }
        QV_TRACE("qv_reqmetrics: reqMetricsReqStart: reqMetrics log is not enabled");
        return &logDisabledMarker;
    }
    if (!inFilters) {
        QV_TRACE("qv_reqmetrics: reqMetricsReqStart: not pass filter");
        return &notInFilterMarker;
    }

    // Read before the allocations; reqMetricsReqStop measures the elapsed time from this moment.
    const int64_t now = getTimeMillis();
    auto* correlator = static_cast<ReqMetricsCorrelator*>(
        mpoolAlloc(requestInfo->pool, (int)sizeof(ReqMetricsCorrelator)));
    auto* detail = static_cast<ReqMetricsDetail*>(
        mpoolAlloc(requestInfo->pool, (int)sizeof(ReqMetricsDetail)));
    // Whichever record was allocated needs no free, as it belongs to the request's pool.
    if (correlator == nullptr || detail == nullptr || stamp == nullptr) {
        QV_WARN("qv_reqmetrics: reqMetricsReqStart: null correlator created");
        return nullptr;
    }
    correlator->ver = rm->version;
    // Borrowed from the settings object, not copied.
    correlator->ip = rm->ip != nullptr ? rm->ip : NOT_AVAILABLE;
    correlator->pid = stamp->pid;
    // The start of the process, not of the request. Since the counter begins again at 0 after a
    // restart, this value keeps equal pid and reqid pairs apart.
    correlator->time = stamp->startTime;
    // Taken last, so that a request that gets no correlator leaves no gap.
    correlator->reqid = reqMetricsGetRequestCounter();
    correlator->event = 1;
    *detail = ReqMetricsDetail{now, 0, 0, 0};
    // Attached only for a full correlator; the null and marker outcomes leave this field
    // untouched.
    requestInfo->reqMetricsDetail = detail;
    return correlator;
}

// The line is written before the pointers are cleared because it reads through them. A second call
// for the same request finds no text and logs nothing.
int reqMetricsReqStop(QVReqMetrics* rm, RequestInfo* requestInfo) {
    if (rm == nullptr || requestInfo == nullptr) return 0;
    QV_TRACE("qv_reqmetrics: reqMetricsReqStop");
    const char* text = requestInfo->extRequestInfo.RMCorrelator;
    ReqMetricsDetail* detail = requestInfo->reqMetricsDetail;
    if (reqMetricsIsLogEnabled(rm) != 0 && text != nullptr && detail != nullptr &&
        strcmp(text, FILTER_OUT) != 0) {
        // Parent and current are the same text here. A start at 5000 and a stop at 5250 give
        // elapsed=250.
        QV_PLUGIN(" parent:%s - current:%s type=%s detail=%s elapsed=%" PRId64 " bytesIn=%" PRId64
                  " bytesOut=%" PRId64,
                  text, text, "HTTP", orNull(requestInfo->uri), getTimeMillis() - detail->startTime,
                  detail->bytesIn, detail->bytesOut);
    }
    // They live in the request's pool, which ends with the request.
    requestInfo->reqMetricsDetail = nullptr;
    requestInfo->reqMetricsCorrelator = nullptr;
    requestInfo->extRequestInfo.RMCorrelator = nullptr;
    return 1;
}

char* reqMetricsCorrelatorGetString(Mpool* pool, const ReqMetricsCorrelator* correlator) {
    if (pool == nullptr || correlator == nullptr) return nullptr;
    // Comes before the test for negative versions so that this marker yields its text whatever its
    // sign; other negative versions have no text.
    if (correlator->ver == RM_MARKER_NOT_IN_FILTER) return mpoolStrdup(pool, FILTER_OUT);
    if (correlator->ver < 0) return nullptr;
    auto* text = static_cast<char*>(mpoolAlloc(pool, CORRELATOR_TEXT_SIZE));
    if (text == nullptr) return nullptr;
    snprintf(text, CORRELATOR_TEXT_SIZE, "ver=%d,ip=%s,time=%" PRId64 ",pid=%ld,reqid=%" PRIu64
             ",event=%" PRId64,
             (int)correlator->ver, correlator->ip != nullptr ? correlator->ip : NOT_AVAILABLE,
             correlator->time, (long)correlator->pid, correlator->reqid, correlator->event);
    QV_TRACE("qv_reqmetrics: reqMetricsCorrelatorGetString %s", text);
    return text;
}

// Replaces the moment from which elapsed time is counted. Like the functions below it accepts
// null, so callers need not check whether the request has a detail record.
void reqMetricsDetailSetTime(ReqMetricsDetail* detail, int64_t millis) {
    if (detail != nullptr) detail->startTime = millis;
}
// Adds up, so it can be called once per chunk: 100 and then 50 give 150.
void reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, int64_t bytes) {
    if (detail != nullptr) detail->bytesIn += bytes;
}
void reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, int64_t bytes) {
    if (detail != nullptr) detail->bytesOut += bytes;
}
// Overwrites, so the last status given is the one kept.
void reqMetricsDetailSetRc(ReqMetricsDetail* detail, int status) {
    if (detail != nullptr) detail->status = status;
}

// Returns the value before the addition, so the first id is 0. Each call uses up an id, so calling
// it merely to look at the counter would leave a gap. Relaxed order suffices because no other data
// is published through it.
uint64_t reqMetricsGetRequestCounter() {
    return requestCounter.fetch_add(1, std::memory_order_relaxed);
}

// Returns the very objects that reqMetricsReqStart hands out, so a marker can be recognised by
// comparing pointers.
const ReqMetricsCorrelator* reqMetricsMarker(int32_t version) {
    switch (version) {
        case RM_MARKER_NOT_IN_FILTER:
            return &notInFilterMarker;
        case RM_MARKER_LOG_DISABLED:
            return &logDisabledMarker;
        case RM_MARKER_LOG_DISABLED_NOT_IN_FILTER:
            return &logDisabledNotInFilterMarker;
        default:
            return nullptr;
    }
}
