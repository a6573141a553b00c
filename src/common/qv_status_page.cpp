/*
 * Turns the shared status table into one text, as HTML, JSON or Prometheus metrics.
 * statusPageRender picks a renderer, which walks servers and process rows, copies slots with
 * readSlot and appends to a growing Text through put, putf and the escaping helpers. Free rows are
 * skipped; rows of processes that are gone still show and still count in the sums, while the
 * overall state looks at live rows alone. The table is read by atomic loads without a lock, so a
 * page is not an exact snapshot. A failed allocation is remembered in Text and tested at the end.
 */
#include "qv_status_page.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qv_status_slots.h"

namespace {

// A growing text; once an allocation fails it stays failed and the render
// returns null.
struct Text {
    // Owned by the Text but not freed by a destructor: whoever declares a Text must free it or
    // hand it on.
    char*  data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool   failed = false;
};

// Makes room for `more` bytes plus the terminating NUL, doubling from 4096: with 4000 bytes held,
// adding 200 needs 4201 and gives 8192. False means nothing may be written.
bool reserve(Text* text, size_t more) {
    if (text->failed) return false;
    if (text->length + more + 1 <= text->capacity) return true;
    size_t capacity = text->capacity != 0 ? text->capacity : 4096;
    while (capacity < text->length + more + 1) capacity *= 2;
    char* grown = static_cast<char*>(realloc(text->data, capacity));
    if (grown == nullptr) {
        // realloc leaves the old block valid when it fails, so `data` keeps it and the owner can
        // still free it.
        text->failed = true;
        return false;
    }
    text->data = grown;
    text->capacity = capacity;
    return true;
}

void put(Text* text, const char* s, size_t n) {
    if (!reserve(text, n)) return;
    memcpy(text->data + text->length, s, n);
    text->length += n;
    // The terminator is not counted in `length`; the next append overwrites it.
    text->data[text->length] = '\0';
}

void put(Text* text, const char* s) {
    put(text, s, strlen(s));
}

// Formats into a stack buffer first and appends from there; a longer result is formatted again
// straight into the text. Arguments go in unescaped, so names from the table must pass through
// putHtml or putQuoted instead.
__attribute__((format(printf, 2, 3))) void putf(Text* text, const char* format, ...) {
    char small[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        put(text, small, static_cast<size_t>(n));
        return;
    }
    // A result of 300 bytes does not fit the 256-byte buffer; n is then the full length wanted, so
    // this reserves exactly enough, and reserve adds the byte for the NUL that vsnprintf writes.
    if (!reserve(text, static_cast<size_t>(n))) return;
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(args, format);
    vsnprintf(text->data + text->length, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    text->length += static_cast<size_t>(n);
}

// Both quote characters are escaped too, so the result fits inside attribute values as well as
// between tags.
void putHtml(Text* text, const char* s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
            case '<': put(text, "&lt;"); break;
            case '>': put(text, "&gt;"); break;
            case '&': put(text, "&amp;"); break;
            case '"': put(text, "&quot;"); break;
            case '\'': put(text, "&#39;"); break;
            default: put(text, s, 1);
        }
    }
}

// JSON string contents and Prometheus label values share the escapes of
// backslash, quote and line feed; JSON also needs the other control bytes.
void putQuoted(Text* text, const char* s, bool json) {
    for (; *s != '\0'; ++s) {
        // As a signed char, a UTF-8 byte of 0x80 or above would be negative and pass the
        // control-byte test below; the cast lets such bytes through unchanged.
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '\\') put(text, "\\\\");
        else if (c == '"') put(text, "\\\"");
        else if (c == '\n') put(text, "\\n");
        else if (c < 0x20) {
            // For Prometheus the byte is dropped, since its label values have no escape for it.
            if (json) putf(text, "\\u%04x", c);
        } else put(text, s, 1);
    }
}

// The names serve as visible text, as JSON values and as CSS classes in the HTML page, so renaming
// one means changing the style rules in renderHtml too. Any other state value reads as "up".
const char* stateName(int32_t state) {
    switch (state) {
        case STATUS_DOWN: return "down";
        case STATUS_PROBING: return "probing";
        default: return "up";
    }
}

const char* childStateName(int32_t state) {
    return state == STATUS_CHILD_LIVE ? "live" : "stale";
}

// True for live rows and for those left by processes that are gone. The acquire load keeps the
// reads of the row that follow from moving ahead of this test.
bool rowShown(StatusTable* table, int32_t row) {
    return statusTableChild(table, row)->state.load(std::memory_order_acquire) != STATUS_CHILD_FREE;
}

bool rowLive(StatusTable* table, int32_t row) {
    return statusTableChild(table, row)->state.load(std::memory_order_acquire) == STATUS_CHILD_LIVE;
}

// One process's slot, read once so that the page's numbers agree with each other.
struct SlotView {
    int32_t state, reason, pending, weight;
    int64_t downAt, failed, affinity, total, ttfbCount, ttfbSumUs;
    int64_t buckets[STATUS_TTFB_BUCKETS];
};

// Relaxed loads give whole values field by field but do not freeze the slot: a process may update
// it between two loads. Working from the copy at least keeps a number from changing between two
// uses.
SlotView readSlot(ServerStatusSlot* slot) {
    SlotView v{};
    v.state = slot->state.load(std::memory_order_relaxed);
    v.reason = slot->downReason.load(std::memory_order_relaxed);
    v.downAt = slot->downAt.load(std::memory_order_relaxed);
    v.pending = slot->pending.load(std::memory_order_relaxed);
    v.weight = slot->weight.load(std::memory_order_relaxed);
    v.failed = slot->failed.load(std::memory_order_relaxed);
    v.affinity = slot->affinity.load(std::memory_order_relaxed);
    v.total = slot->total.load(std::memory_order_relaxed);
    for (int b = 0; b < STATUS_TTFB_BUCKETS; ++b) v.buckets[b] = slot->ttfbBuckets[b].load(std::memory_order_relaxed);
    // the count and sum of the buckets as read, not as they moved meanwhile
    v.ttfbCount = 0;
    // Deriving the count from the copied buckets makes it equal their sum by construction, as a
    // histogram's count must.
    for (int64_t n : v.buckets) v.ttfbCount += n;
    v.ttfbSumUs = slot->ttfbSumUs.load(std::memory_order_relaxed);
    return v;
}

// Overall: "up" when no live process has it down, "down" when every live
// process that sent it requests has it down, else "partly down".
const char* overallState(StatusTable* table, int32_t index) {
    int down = 0, up = 0;
    for (int32_t row = 0; row < table->children; ++row) {
        if (!rowLive(table, row)) continue;
        SlotView v = readSlot(statusTableSlot(table, row, index));
        // A probing server counts as down here. A process that has it up but shows no answered,
        // failed or pending request counts for neither side, since it has no evidence: with one
        // process down and one idle the result is "down", and it turns to "partly down" once the
        // idle one has traffic.
        if (v.state != STATUS_UP) ++down;
        else if (v.total + v.failed + v.pending > 0) ++up;
    }
    if (down == 0) return "up";
    return up == 0 ? "down" : "partly down";
}

// The bucket bound (ms) under which a fraction q of the answers fell; -1 when none.
int32_t percentileMs(const int64_t* buckets, double q) {
    int64_t count = 0;
    for (int b = 0; b < STATUS_TTFB_BUCKETS; ++b) count += buckets[b];
    // Without this, a count of 0 would satisfy the test below at the first bucket and report a
    // bound for a server that has no answers.
    if (count == 0) return -1;
    int64_t seen = 0;
    // The last bucket is left out because it is open-ended and has no bound. For counts 5, 3, 2
    // and q = 0.5 the target is 5, reached at the first bucket; for q = 0.95 it is 9.5, reached at
    // the third, where `seen` is 10.
    for (int b = 0; b < STATUS_TTFB_BUCKETS - 1; ++b) {
        seen += buckets[b];
        if (static_cast<double>(seen) >= q * static_cast<double>(count)) return STATUS_TTFB_BOUNDS_MS[b];
    }
    return 0;  // beyond the last bound
}

// Shows a percentile as an upper limit, since buckets tell no more than that. The results -1 and 0
// of percentileMs are markers and not times: a dash, and "more than the last bound".
void putPercentile(Text* text, const int64_t* buckets, double q) {
    const int32_t ms = percentileMs(buckets, q);
    if (ms < 0) put(text, "-");
    else if (ms == 0) putf(text, "&gt;%d ms", STATUS_TTFB_BOUNDS_MS[STATUS_TTFB_BUCKETS - 2]);
    else putf(text, "&le;%d ms", ms);
}

void renderHtml(Text* text, StatusTable* table, int64_t now, int32_t untracked) {
    put(text,
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">\n"
        "<title>Application servers</title>\n"
        "<style>table{border-collapse:collapse;margin-bottom:1em}td,th{border:1px solid #999;padding:2px 6px}"
        ".down{background:#f99}.probing{background:#fd8}</style></head><body>\n<h1>Application servers</h1>\n");
    int live = 0, stale = 0;
    for (int32_t row = 0; row < table->children; ++row) {
        if (rowLive(table, row)) ++live;
        else if (rowShown(table, row)) ++stale;
    }
    putf(text, "<p>Web-server processes: %d live, %d gone. Refreshed every 5 seconds.</p>\n", live, stale);
    if (untracked > 0)
        putf(text, "<p>%d server(s) added by a reload are not tracked until restart.</p>\n", untracked);
    // Loaded once, so that the search for clusters and the rows under them cover the same servers
    // even if one is added meanwhile.
    const int32_t used = table->used.load(std::memory_order_acquire);
    for (int32_t first = 0; first < used; ++first) {
        StatusServer* head = statusTableServer(table, first);
        // one table per cluster, at the cluster's first server
        bool seen = false;
        for (int32_t j = 0; j < first && !seen; ++j)
            seen = strcmp(statusTableServer(table, j)->cluster, head->cluster) == 0;
        if (seen) continue;
        put(text, "<h2>Cluster ");
        putHtml(text, head->cluster);
        put(text,
            "</h2>\n<table><tr><th>Server</th><th>Clone ID</th><th>Weight</th><th>State</th><th>Per process</th>"
            "<th>Last mark-down</th><th>Pending</th><th>Failed</th><th>Affinity</th><th>Total</th>"
            "<th>TTFB p50</th><th>p95</th><th>p99</th></tr>\n");
        // Servers of a cluster need not be adjacent in the table, so the scan runs to the end; it
        // can start at `first` because no earlier server has this cluster.
        for (int32_t i = first; i < used; ++i) {
            StatusServer* server = statusTableServer(table, i);
            if (strcmp(server->cluster, head->cluster) != 0) continue;
            SlotView sum{};
            int64_t lastDownAt = 0;
            int32_t lastReason = 0;
            // Collected apart because the per-process cell comes after cells that depend on the
            // totals, and one pass over the rows fills both.
            Text perChild;
            for (int32_t row = 0; row < table->children; ++row) {
                if (!rowShown(table, row)) continue;
                SlotView v = readSlot(statusTableSlot(table, row, i));
                sum.pending += v.pending;
                sum.failed += v.failed;
                sum.affinity += v.affinity;
                sum.total += v.total;
                for (int b = 0; b < STATUS_TTFB_BUCKETS; ++b) sum.buckets[b] += v.buckets[b];
                // The latest mark-down among the processes wins, with its own reason; on equal
                // times the earlier row keeps it. A time of 0 means never, so it cannot replace
                // the initial 0 and the cell stays empty.
                if (v.downAt > lastDownAt) {
                    lastDownAt = v.downAt;
                    lastReason = v.reason;
                }
                putf(&perChild, "<span class=\"%s\">%d:%s%s</span> ", stateName(v.state),
                     statusTableChild(table, row)->pid.load(std::memory_order_relaxed), stateName(v.state),
                     rowLive(table, row) ? "" : "(gone)");
            }
            const char* overall = overallState(table, i);
            // "partly down" gets the "down" class as well, so a row is highlighted as soon as one
            // live process has the server down or probing.
            putf(text, "<tr class=\"%s\"><td>", strcmp(overall, "up") == 0 ? "up" : "down");
            putHtml(text, server->name);
            put(text, "</td><td>");
            putHtml(text, server->cloneID);
            // One load for both the test and the subtraction, so the time left cannot come out
            // negative: with now = 1000 and a value of 1030 the cell says 30 s.
            const int64_t drainUntil = server->drainUntil.load(std::memory_order_relaxed);
            putf(text, "</td><td>%d</td><td>%s", server->maxWeight, overall);
            if (drainUntil > now)
                putf(text, ", drained for %lld s more", static_cast<long long>(drainUntil - now));
            put(text, "</td><td>");
            // Goes in unescaped because it is already markup, built from fixed names and numbers.
            // `data` is null when no row is shown.
            if (perChild.data != nullptr) put(text, perChild.data, perChild.length);
            // A failure in the side text must fail the page too, or it would go out with processes
            // missing.
            text->failed = text->failed || perChild.failed;
            free(perChild.data);
            put(text, "</td><td>");
            if (lastDownAt != 0)
                putf(text, "%s, %lld s ago", statusReasonName(lastReason), static_cast<long long>(now - lastDownAt));
            putf(text, "</td><td>%d</td><td>%lld</td><td>%lld</td><td>%lld</td><td>", sum.pending,
                 static_cast<long long>(sum.failed), static_cast<long long>(sum.affinity),
                 static_cast<long long>(sum.total));
            putPercentile(text, sum.buckets, 0.5);
            put(text, "</td><td>");
            putPercentile(text, sum.buckets, 0.95);
            put(text, "</td><td>");
            putPercentile(text, sum.buckets, 0.99);
            put(text, "</td></tr>\n");
        }
        put(text, "</table>\n");
    }
    put(text, "</body></html>\n");
}

// Gives the rows unsummed, one object for each shown process under each server, with absolute
// times; adding up and computing ages is left to the reader of the JSON.
void renderJson(Text* text, StatusTable* table, int64_t now, int32_t untracked) {
    putf(text, "{\"now\":%lld,\"createdAt\":%lld,\"untracked\":%d,\"processes\":[", static_cast<long long>(now),
         static_cast<long long>(table->createdAt), untracked);
    // The comma depends on what has been written and not on the row number, because free rows are
    // skipped and row 0 may be one of them.
    bool firstRow = true;
    for (int32_t row = 0; row < table->children; ++row) {
        if (!rowShown(table, row)) continue;
        StatusChild* child = statusTableChild(table, row);
        putf(text, "%s{\"row\":%d,\"pid\":%d,\"state\":\"%s\",\"startedAt\":%lld}", firstRow ? "" : ",", row,
             child->pid.load(std::memory_order_relaxed),
             childStateName(child->state.load(std::memory_order_relaxed)),
             static_cast<long long>(child->startedAt.load(std::memory_order_relaxed)));
        firstRow = false;
    }
    put(text, "],\"servers\":[");
    const int32_t used = table->used.load(std::memory_order_acquire);
    for (int32_t i = 0; i < used; ++i) {
        StatusServer* server = statusTableServer(table, i);
        put(text, i == 0 ? "{\"cluster\":\"" : ",{\"cluster\":\"");
        putQuoted(text, server->cluster, true);
        put(text, "\",\"name\":\"");
        putQuoted(text, server->name, true);
        put(text, "\",\"cloneID\":\"");
        putQuoted(text, server->cloneID, true);
        putf(text, "\",\"maxWeight\":%d,\"drainUntil\":%lld,\"state\":\"%s\",\"processes\":[", server->maxWeight,
             static_cast<long long>(server->drainUntil.load(std::memory_order_relaxed)), overallState(table, i));
        bool first = true;
        for (int32_t row = 0; row < table->children; ++row) {
            if (!rowShown(table, row)) continue;
            SlotView v = readSlot(statusTableSlot(table, row, i));
            putf(text,
                 "%s{\"row\":%d,\"pid\":%d,\"state\":\"%s\",\"reason\":\"%s\",\"markedDownAt\":%lld,"
                 "\"pending\":%d,\"weight\":%d,\"failed\":%lld,\"affinity\":%lld,\"total\":%lld,"
                 "\"ttfb\":{\"count\":%lld,\"sumSeconds\":%.6f,\"buckets\":[",
                 first ? "" : ",", row, statusTableChild(table, row)->pid.load(std::memory_order_relaxed),
                 stateName(v.state), statusReasonName(v.reason), static_cast<long long>(v.downAt), v.pending,
                 v.weight, static_cast<long long>(v.failed), static_cast<long long>(v.affinity),
                 static_cast<long long>(v.total), static_cast<long long>(v.ttfbCount),
                 static_cast<double>(v.ttfbSumUs) / 1e6);
            // These counts are per bucket, not cumulative as in the Prometheus form; the
            // open-ended last bucket has null as its bound.
            for (int b = 0; b < STATUS_TTFB_BUCKETS; ++b) {
                if (b < STATUS_TTFB_BUCKETS - 1)
                    putf(text, "%s{\"leMs\":%d,\"count\":%lld}", b == 0 ? "" : ",", STATUS_TTFB_BOUNDS_MS[b],
                         static_cast<long long>(v.buckets[b]));
                else
                    putf(text, ",{\"leMs\":null,\"count\":%lld}", static_cast<long long>(v.buckets[b]));
            }
            put(text, "]}}");
            first = false;
        }
        put(text, "]}");
    }
    put(text, "]}\n");
}

// Leaves the brace open so that the caller can add a label such as `le` or close the set. The pid
// keeps the series of different processes apart.
void putLabels(Text* text, StatusServer* server, int32_t pid) {
    put(text, "{cluster=\"");
    putQuoted(text, server->cluster, false);
    put(text, "\",server=\"");
    putQuoted(text, server->name, false);
    putf(text, "\",pid=\"%d\"", pid);
}

struct Metric {
    const char* name;
    const char* type;
    const char* help;
};

// The position in this array is the number that metricValue switches on, so an entry added or
// moved here needs the same change there.
constexpr Metric METRICS[] = {
    {"tolvaro_server_up", "gauge", "1 while the web-server process has the server up (a probe counts as down)."},
    {"tolvaro_server_marked_down_timestamp_seconds", "gauge", "When the process last marked the server down; 0: never."},
    {"tolvaro_server_pending_requests", "gauge", "Requests the process has under way on the server."},
    {"tolvaro_server_weight", "gauge", "The server's current round-robin weight in the process."},
    {"tolvaro_server_failed_requests_total", "counter", "Failed attempts on the server."},
    {"tolvaro_server_affinity_requests_total", "counter", "Requests sent to the server by session affinity."},
    {"tolvaro_server_requests_total", "counter", "Requests the server answered (the server's own count)."},
};

// Reads the value for entry m of METRICS from a slot copy. The last entry is served by `default`,
// so a new entry without its own case would report the request total.
int64_t metricValue(int m, const SlotView& v) {
    switch (m) {
        case 0: return v.state == STATUS_UP ? 1 : 0;
        case 1: return v.downAt;
        case 2: return v.pending;
        case 3: return v.weight;
        case 4: return v.failed;
        case 5: return v.affinity;
        default: return v.total;
    }
}

void renderPrometheus(Text* text, StatusTable* table, int32_t untracked) {
    const int32_t used = table->used.load(std::memory_order_acquire);
    // every series of one metric together, each read of a slot once per metric
    for (int m = 0; m < static_cast<int>(sizeof METRICS / sizeof METRICS[0]); ++m) {
        putf(text, "# HELP %s %s\n# TYPE %s %s\n", METRICS[m].name, METRICS[m].help, METRICS[m].name,
             METRICS[m].type);
        for (int32_t i = 0; i < used; ++i) {
            for (int32_t row = 0; row < table->children; ++row) {
                if (!rowShown(table, row)) continue;
                SlotView v = readSlot(statusTableSlot(table, row, i));
                put(text, METRICS[m].name);
                putLabels(text, statusTableServer(table, i), statusTableChild(table, row)->pid.load());
                putf(text, "} %lld\n", static_cast<long long>(metricValue(m, v)));
            }
        }
    }
    put(text,
        "# HELP tolvaro_server_ttfb_seconds Time from the pick of the server to the head of its answer.\n"
        "# TYPE tolvaro_server_ttfb_seconds histogram\n");
    for (int32_t i = 0; i < used; ++i) {
        for (int32_t row = 0; row < table->children; ++row) {
            if (!rowShown(table, row)) continue;
            SlotView v = readSlot(statusTableSlot(table, row, i));
            StatusServer* server = statusTableServer(table, i);
            const int32_t pid = statusTableChild(table, row)->pid.load(std::memory_order_relaxed);
            int64_t cumulative = 0;
            for (int b = 0; b < STATUS_TTFB_BUCKETS; ++b) {
                // Prometheus buckets are cumulative: counts 5, 3, 2 come out as 5, 8, 10. The +Inf
                // bucket therefore holds all answers and equals the _count line below.
                cumulative += v.buckets[b];
                put(text, "tolvaro_server_ttfb_seconds_bucket");
                putLabels(text, server, pid);
                if (b < STATUS_TTFB_BUCKETS - 1)
                    putf(text, ",le=\"%g\"} %lld\n", STATUS_TTFB_BOUNDS_MS[b] / 1000.0,
                         static_cast<long long>(cumulative));
                else
                    putf(text, ",le=\"+Inf\"} %lld\n", static_cast<long long>(cumulative));
            }
            put(text, "tolvaro_server_ttfb_seconds_sum");
            putLabels(text, server, pid);
            putf(text, "} %.6f\n", static_cast<double>(v.ttfbSumUs) / 1e6);
            put(text, "tolvaro_server_ttfb_seconds_count");
            putLabels(text, server, pid);
            putf(text, "} %lld\n", static_cast<long long>(cumulative));
        }
    }
    put(text,
        "# HELP tolvaro_server_drained_until_timestamp_seconds Until when an operator drained the server in every "
        "process; 0: not drained.\n"
        "# TYPE tolvaro_server_drained_until_timestamp_seconds gauge\n");
    // Draining is stored with the server and not in the process slots, so there is one series per
    // server and no pid label.
    for (int32_t i = 0; i < used; ++i) {
        StatusServer* server = statusTableServer(table, i);
        put(text, "tolvaro_server_drained_until_timestamp_seconds{cluster=\"");
        putQuoted(text, server->cluster, false);
        put(text, "\",server=\"");
        putQuoted(text, server->name, false);
        putf(text, "\"} %lld\n", static_cast<long long>(server->drainUntil.load(std::memory_order_relaxed)));
    }
    putf(text,
         "# HELP tolvaro_untracked_servers Servers added by a reload that found no status slot.\n"
         "# TYPE tolvaro_untracked_servers gauge\ntolvaro_untracked_servers %d\n",
         untracked);
}

}  // namespace

// Tests the same format values as statusPageRender and falls back to HTML as it does, so header
// and body agree for an unknown format; a new format has to be added to both.
const char* statusPageContentType(int32_t format) {
    switch (format) {
        case STATUS_PAGE_JSON: return "application/json";
        case STATUS_PAGE_PROMETHEUS: return "text/plain; version=0.0.4; charset=utf-8";
        default: return "text/html; charset=utf-8";
    }
}

// The result comes from realloc and belongs to the caller, who releases it with free. It is a
// complete page or null, for a null table or a failed allocation; `length` may be null, leaves out
// the terminating NUL and stays untouched when null is returned.
char* statusPageRender(StatusTable* table, int32_t format, int64_t now, int32_t untracked, size_t* length) {
    if (table == nullptr) return nullptr;
    Text text;
    if (format == STATUS_PAGE_JSON) renderJson(&text, table, now, untracked);
    else if (format == STATUS_PAGE_PROMETHEUS) renderPrometheus(&text, table, untracked);
    else renderHtml(&text, table, now, untracked);
    // A failed Text can still hold the part written before the failure, so it is freed here and
    // not returned cut short.
    if (text.failed || text.data == nullptr) {
        free(text.data);
        return nullptr;
    }
    if (length != nullptr) *length = text.length;
    return text.data;
}
