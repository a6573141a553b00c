// TEMPORARY STAND-INS. The request lifecycle calls into work that is not built
// yet: the workload-management library.
// Each function here is the smallest stand-in that lets the lifecycle run and
// be tested, and is deleted when the real one lands; this file then goes.
#include "qv_common_seams.h"

#include "qv_common.h"

// Stand-in for the workload-management library: none can be loaded yet.
int wlmExecute(QVRequest*) { return RC_SYSTEM_ERROR; }
