// TEMPORARY STAND-INS. The request lifecycle calls into work that is not built
// yet: per-request metrics and the workload-management library.
// Each function here is the smallest stand-in that lets the lifecycle run and
// be tested, and is deleted when the real one lands; this file then goes.
#include "qv_common_seams.h"

#include "qv_common.h"

// Stand-ins for request metrics: never enabled, so the others are not reached.
int32_t reqMetricsIsRmEnabled(QVReqMetrics*) { return 0; }
ReqMetricsCorrelator* reqMetricsReqStart(QVReqMetrics*, RequestInfo*) { return nullptr; }
int reqMetricsReqStop(QVReqMetrics*, RequestInfo*) { return 0; }
char* reqMetricsCorrelatorGetString(Mpool*, ReqMetricsCorrelator*) { return nullptr; }
void reqMetricsDetailSetRc(ReqMetricsDetail*, int) {}
void reqMetricsDetailAddBytesIn(ReqMetricsDetail*, int64_t) {}
void reqMetricsDetailAddBytesOut(ReqMetricsDetail*, int64_t) {}

// Stand-in for the workload-management library: none can be loaded yet.
int wlmExecute(QVRequest*) { return RC_SYSTEM_ERROR; }
