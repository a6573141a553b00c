// TEMPORARY. Declarations that belong to modules not built yet. Each goes when
// its module lands;
// see qv_common_seams.cpp.
#pragma once

#include <cstdint>

struct Config;
struct Mpool;
struct QVRequest;
struct QVReqMetrics;
struct ReqMetricsCorrelator;
struct ReqMetricsDetail;
struct RequestInfo;

// Request metrics of one request.
int32_t reqMetricsIsRmEnabled(QVReqMetrics* rm);
ReqMetricsCorrelator* reqMetricsReqStart(QVReqMetrics* rm, RequestInfo* requestInfo);
int reqMetricsReqStop(QVReqMetrics* rm, RequestInfo* requestInfo);
char* reqMetricsCorrelatorGetString(Mpool* pool, ReqMetricsCorrelator* correlator);
void reqMetricsDetailSetRc(ReqMetricsDetail* detail, int status);
// Byte counts of a request's metrics detail (nothing for a null detail).
void reqMetricsDetailAddBytesIn(ReqMetricsDetail* detail, int64_t bytes);
void reqMetricsDetailAddBytesOut(ReqMetricsDetail* detail, int64_t bytes);

// Describes the request to the external workload-management library and
// obtains its server list: 0, 1 (declined) or 5 (library error).
[[nodiscard]] int wlmExecute(QVRequest* request);
