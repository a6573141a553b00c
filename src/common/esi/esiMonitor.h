// The invalidation monitor's entry points as the request path and the
// initialisation use them.
//
// TEMPORARY: stand-ins until the invalidation monitor itself is built. They
// keep no monitor: nothing is started, so nothing is stopped.
#pragma once

// Records whether monitoring is wanted; 0.
[[nodiscard]] int esiMonitorInit(int enabled);
// 0 when monitoring is off or the monitors run, non-zero when none could be
// started. The request is the core request about to be sent.
[[nodiscard]] int esiMonitorStartIfNotStarted(void* request);
// Stops every monitor.
void esiMonitorClean();
