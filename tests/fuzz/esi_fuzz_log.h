// The ESI fuzz targets log at every level through a table that formats each
// message and keeps nothing, so that every format and argument is exercised.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "esi/esiCallbacks.h"
#include "esi/esiUtil.h"

namespace esifuzz {

inline void sink(const char* format, ...) ESI_PRINTF(1, 2);
inline void sink(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
}

inline const EsiCallbacks* table() {
    static const EsiCallbacks t = [] {
        EsiCallbacks c{};
        c.err = c.warn = c.stats = c.detail = c.debug = c.trace = sink;
        return c;
    }();
    return &t;
}

inline void init() {
    static const bool done = esiUtilInit("QV-ESI", 10, 6, table()) == 0;
    (void)done;
}

}  // namespace esifuzz
