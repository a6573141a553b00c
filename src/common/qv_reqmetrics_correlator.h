// Request metrics of one request: the correlator that follows it to the
// application server, the filters that decide which requests are measured,
// the detail record of its byte counts and the trace line written at its end.
#pragma once

#include <cstdint>

struct Mpool;
struct QVReqMetrics;
struct RequestInfo;

// Marker versions: a correlator with one of these stands for a decision, not a request.
inline constexpr int32_t RM_MARKER_NOT_IN_FILTER             = -1;
inline constexpr int32_t RM_MARKER_LOG_DISABLED              = -2;
inline constexpr int32_t RM_MARKER_LOG_DISABLED_NOT_IN_FILTER = -3;

struct ReqMetricsCorrelator {
    int32_t     ver;    // 1, or a marker version
    const char* ip;     // borrowed from the QVReqMetrics; "n/a" for the markers and an unknown host
    int32_t     pid;
    int64_t     time;   // start time of this process, milliseconds since the epoch
    uint64_t    reqid;  // the process's request counter when the request started
    int64_t     event;  // 1 for a correlator made for a request
};

// One per measured request, in its pool.
struct ReqMetricsDetail {
    int64_t startTime;  // milliseconds
    int64_t bytesIn;    // client body bytes read
    int64_t bytesOut;   // response body bytes relayed
    int32_t status;     // the core status of the request
};

// Metrics on; 0 for a null object.
int32_t reqMetricsIsRmEnabled(QVReqMetrics* rm);

// Whether the request passes the enabled filters: the source-IP filter looks
// at the client's remoteAddr, the URI filter at the uri (a missing text counts
// as empty); with both enabled both must match, with none every request passes.
bool reqMetricsIsInFilters(QVReqMetrics* rm, RequestInfo* requestInfo);

// Whether a filter value matches a text: equal up to a '*' in the value (which
// matches any rest) or up to the end of both. Null counts as empty.
bool reqMetricsFilterValueMatches(const char* value, const char* text);

// Starts the metrics of a request. Null when metrics are off; a shared marker
// when logging is off or the filters reject the request; otherwise a new
// correlator in the request's pool (which must exist), with the request's
// detail record created beside it (requestInfo->reqMetricsDetail).
ReqMetricsCorrelator* reqMetricsReqStart(QVReqMetrics* rm, RequestInfo* requestInfo);

// Ends the metrics of a request: with logging on and a real correlator text,
// writes the trace line (always, level 0). The request's correlator, its text
// and its detail are then forgotten, so a second stop writes nothing. 1, or 0
// for a null argument.
int reqMetricsReqStop(QVReqMetrics* rm, RequestInfo* requestInfo);

// The correlator's text made in `pool`: "ver=...,ip=...,..." for a real one,
// "filterOut" for the not-in-filter marker, null for the other markers, a
// null argument or a pool that refuses.
char* reqMetricsCorrelatorGetString(Mpool* pool, const ReqMetricsCorrelator* correlator);

// Detail setters; each does nothing for a null detail.
void reqMetricsDetailSetTime(ReqMetricsDetail* detail, int64_t millis);
void reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, int64_t bytes);
void reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, int64_t bytes);
void reqMetricsDetailSetRc(ReqMetricsDetail* detail, int status);

// The process's request counter, then incremented: 0 for the first request.
uint64_t reqMetricsGetRequestCounter();

// The marker of a version (-1, -2, -3); null for any other. Shared, never freed.
const ReqMetricsCorrelator* reqMetricsMarker(int32_t version);
