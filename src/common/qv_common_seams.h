// TEMPORARY. Declarations that belong to modules not built yet. Each goes when
// its module lands;
// see qv_common_seams.cpp.
#pragma once

#include <cstdint>

struct QVRequest;

// Describes the request to the external workload-management library and
// obtains its server list: 0, 1 (declined) or 5 (library error).
[[nodiscard]] int wlmExecute(QVRequest* request);
