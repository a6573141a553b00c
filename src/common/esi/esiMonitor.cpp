// TEMPORARY: stand-ins for the invalidation monitor (see esiMonitor.h).
#include "esi/esiMonitor.h"

#include <atomic>

namespace {

std::atomic<int> monitoringWanted{0};

}  // namespace

int esiMonitorInit(int enabled) {
    monitoringWanted.store(enabled != 0 ? 1 : 0, std::memory_order_relaxed);
    return 0;
}

int esiMonitorStartIfNotStarted(void*) {
    return 0;
}

void esiMonitorClean() {}
