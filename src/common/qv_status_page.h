// The status page: a status table (qv_status_slots) as HTML, JSON or the
// Prometheus text format. Host-independent; the host serves the text.
#pragma once

#include <cstddef>
#include <cstdint>

struct StatusTable;

enum StatusPageFormat : int32_t { STATUS_PAGE_HTML = 0, STATUS_PAGE_JSON = 1, STATUS_PAGE_PROMETHEUS = 2 };

// "text/html; charset=utf-8", "application/json" or the Prometheus text type.
const char* statusPageContentType(int32_t format);

// Renders every server of the table with each process's view of it, as of
// `now` (seconds); `untracked` servers found no slot and are listed as such.
// The text holds names, health and counters only. Returns a NUL-terminated
// text that the caller frees with free(), its length in *length; null when an
// allocation fails or the table is null.
[[nodiscard]] char* statusPageRender(StatusTable* table, int32_t format, int64_t now, int32_t untracked,
                                     size_t* length);
