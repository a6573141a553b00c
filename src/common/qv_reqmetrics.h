// Request-metrics settings of one configuration (the RequestMetrics element).
#pragma once

#include <cstdint>

// One value of a filter; values form a singly linked list, newest first.
struct ReqMetricsFilterValue {
    char*                  value;   // owned
    int32_t                enable;
    ReqMetricsFilterValue* next;    // owned
};

// A filter of type "URI" or "SOURCE_IP" with its values.
struct ReqMetricsFilterConfig {
    int32_t                enable;
    char*                  type;    // owned, or null
    ReqMetricsFilterValue* values;  // owned, newest first
};

struct QVReqMetrics {
    int32_t                 version;          // correlator version, 1
    char*                   ip;               // owned numeric address of this host, or null
    int32_t                 traceLevel;       // 0 NONE, 1 HOPS, 2 PERF_DEBUG, 3 DEBUG
    int32_t                 rmEnabled;
    int32_t                 armEnabled;
    int32_t                 logEnabled;
    ReqMetricsFilterConfig* uriFilters;       // owned, or null
    ReqMetricsFilterConfig* sourceIpFilters;  // owned, or null
};

// Version 1, trace level 0, metrics and ARM off, logging on, no filters, and
// the numeric address of this host (null when it cannot be found). The first
// call of the process fixes the metrics start time. Null (logged at WARNING)
// when the allocation fails.
[[nodiscard]] QVReqMetrics* reqMetricsCreate();

// Frees the address, both filters with their values, and the object; accepts null.
void reqMetricsDestroy(QVReqMetrics* rm);

// Setters of the RequestMetrics attributes: 1, or 0 for a null argument.
// "NONE"/"0", "HOPS"/"1", "PERF_DEBUG"/"2", "DEBUG"/"3" in any case; any other
// text leaves the level as it is.
int reqMetricsSetTraceLevel(QVReqMetrics* rm, const char* text);
// 1 for "true" in any case, else 0.
int reqMetricsSetRmEnabled(QVReqMetrics* rm, const char* text);
int reqMetricsSetArmEnabled(QVReqMetrics* rm, const char* text);
int reqMetricsSetLogEnabled(QVReqMetrics* rm, const char* text);

// Enable 0, no type, no values; null when the allocation fails.
[[nodiscard]] ReqMetricsFilterConfig* reqMetricsFilterConfigCreate();
void reqMetricsFilterConfigDestroy(ReqMetricsFilterConfig* filter);
// Keeps a copy of the type; 0 for a null argument or a failed copy.
int reqMetricsSetFiltersType(ReqMetricsFilterConfig* filter, const char* text);
// 1 for "true" in any case, else 0; 0 (logged at ERROR) for a null argument.
int reqMetricsSetFiltersEnable(ReqMetricsFilterConfig* filter, const char* text);
// Takes ownership of `value` (heap text) and puts a new value at the head of
// the list. 0 for a null argument or when out of memory; `value` is freed then.
int reqMetricsAddFilterValue(ReqMetricsFilterConfig* filter, char* value, int32_t enable);
// Takes ownership of `filter`: type "URI" becomes the URI filter and
// "SOURCE_IP" the source-IP filter (any case), each replacing (destroying) a
// filter of the same type set before; a filter of any other type is
// destroyed. Returns 1, or 0 for a null object.
int reqMetricsAddFilterConfig(QVReqMetrics* rm, ReqMetricsFilterConfig* filter);
// The filter of type "URI" or "SOURCE_IP" (exact names), or null.
ReqMetricsFilterConfig* reqMetricsGetFilters(QVReqMetrics* rm, const char* type);

int32_t     reqMetricsIsArmEnabled(QVReqMetrics* rm);
int32_t     reqMetricsGetTraceLevel(QVReqMetrics* rm);
const char* reqMetricsGetIP(QVReqMetrics* rm);
// Trace level 1 or more.
int32_t reqMetricsIsTraceEnabled(QVReqMetrics* rm);
// Logging on and trace level 1 or more.
int32_t reqMetricsIsLogEnabled(QVReqMetrics* rm);

// Writes the settings and the filters to the log at TRACE.
void reqMetricsPrintConfig(QVReqMetrics* rm);

// The metrics start time fixed by the process's first reqMetricsCreate (0
// before it), and the pid of the process that last created a QVReqMetrics.
int64_t  reqMetricsGetStartTime();
uint32_t reqMetricsGetCreatorPid();

// Current time in milliseconds since the epoch.
int64_t getTimeMillis();
