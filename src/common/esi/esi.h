// The ESI processor's entry: its (re)initialisation from the ESI settings,
// the request handler and the clean-up.
#pragma once

#include <cstdint>

#include "esi/esiCallbacks.h"

// Initialises the processor, stopping at the first failing step: settings,
// rules cache (emptied on a reload), response cache (created, or only given
// the new maximum), monitors, full cache ids. 0, or the failing step's status.
[[nodiscard]] int esiInit(const char* deviceName, int maxIncludeDepth, int32_t maxCacheSizeBytes,
                          int invalidationMonitor, int esiLogLevel, int passCookies,
                          const EsiCallbacks* callbacks, int cacheidFull, int oldByPass);
// The ESI request handler for one routed and prepared core request: 0, or a
// core status (a page that cannot be built for a reason other than a failed
// exchange gives 2, so that the client gets 500).
[[nodiscard]] int esiHandleRequest(void* request);
// Stops the monitors and empties both caches.
void esiClean();
