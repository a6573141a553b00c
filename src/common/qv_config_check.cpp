/*
 * Checks a plug-in configuration while its reader walks the file, and turns mistakes into warnings
 * with a line number instead of stopping the reading. The reader creates a ConfigCheck, feeds it
 * element starts and ends in file order, and then finishes and destroys it. A start looks the
 * element up in static tables, judges its attributes, and updates the shared state that later
 * calls depend on, such as the open cluster, the open server and the names seen. Findings reach an
 * optional sink at once, while their log lines wait for the finish. Questions that need the whole
 * file, such as clusters without a route, are answered there too.
 */
#include "qv_config_check.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"

namespace {

// How the reader reads an attribute's value.
enum class Type {
    Text,           // any text
    Integer,        // 32-bit, within [min, max]
    Integer64,      // 64-bit, within [min, max]
    Port,           // 1-65535
    Boolean,        // "True" is true, anything else false
    InvertedBool,   // "False" is false, anything else true
    Choice,         // one of `choices` (any case); else `fallback` is used
    HostAndPort,    // a VirtualHost definition: host[:port|:*]
};

// The tables below fill this by position, so a new field belongs at the end, or the entries have
// to change with it. checkValue reads min and max only for Integer and Integer64; Port brings its
// own limits.
struct Attribute {
    const char* name;
    Type type;
    int64_t min = INT32_MIN;
    int64_t max = INT32_MAX;
    const char* const* choices = nullptr;  // null-terminated, for Choice
    const char* fallback = nullptr;        // what a value outside the choices gives
    // The reader already writes its own message for a bad value: the plug-in
    // log is spared a second one (tools still see it).
    bool readerLogs = false;
};

// An element without attributes has a null table and a count of 0. The lookups compare with count
// first, so the null pointer is not followed.
struct Element {
    const char* name;
    const Attribute* attributes;
    size_t count;
    // The reader warns by itself about an unknown attribute of this element
    // (the Config element) or refuses it (Property).
    bool readerLogsUnknown;
};

// These lists carry no length. The walks over them stop at the closing nullptr, so it must stay
// last.
constexpr const char* LOG_LEVELS[] = {"Trace", "Debug", "Detail", "Stats", "Warn", "Error", nullptr};
constexpr const char* BALANCERS[] = {"Round Robin", "Random", nullptr};
constexpr const char* PROTOCOLS[] = {"http", "https", nullptr};
constexpr const char* PORT_PREFERENCES[] = {"HostHeader", "WebserverPort", nullptr};
constexpr const char* PRIORITIES[] = {"High", "Medium", "Low", nullptr};

// An entry that stops early takes the defaults of Attribute: RefreshInterval gives only a lower
// bound of -1 and keeps INT32_MAX above it. The two zeros in a Choice entry merely fill the places
// of min and max to reach the fields after them.
constexpr Attribute CONFIG_ATTRIBUTES[] = {
    {"RefreshInterval", Type::Integer, -1},
    {"IgnoreDNSFailures", Type::Boolean},
    {"VHostMatchingCompat", Type::Boolean},
    {"ResponseChunkSize", Type::Integer, 1, 2000000, nullptr, nullptr, true},
    {"ASDisableNagle", Type::Boolean},
    {"IISDisableFlushFlag", Type::Boolean},
    {"KillWebServerStartUpOnParseErr", Type::Boolean},
    {"IISDisableNagle", Type::Boolean},
    {"AcceptAllContent", Type::Boolean},
    {"ChunkedResponse", Type::Boolean},
    {"AppServerPortPreference", Type::Choice, 0, 0, PORT_PREFERENCES, "HostHeader", true},
    {"IISPluginPriority", Type::Choice, 0, 0, PRIORITIES, "High", true},
    {"FIPSEnable", Type::Boolean},
    {"HTTPMaxHeaders", Type::Integer, 0, 4000},
    {"FailoverToNext", Type::Boolean},
    {"TrustedProxyEnable", Type::Boolean},
    {"MarkBusyDown", Type::Boolean},
    {"SSLConsolidate", Type::Boolean},
    {"StrictSecurity", Type::Boolean},
    {"AutoSecurity", Type::Boolean},
    {"certificate_validation_strict_rfc5280", Type::Boolean},
    {"SSLPKCSdriver", Type::Text},
    {"SSLPKCSpassword", Type::Text},
    {"RX400ConvertQueryStringToJobCCSID", Type::Boolean},
};
constexpr Attribute LOG_ATTRIBUTES[] = {
    {"Name", Type::Text},
    {"LogLevel", Type::Choice, 0, 0, LOG_LEVELS, "Error"},
};
constexpr Attribute NAME_ONLY[] = {{"Name", Type::Text}};
constexpr Attribute VHOST_ATTRIBUTES[] = {{"Name", Type::HostAndPort}};
constexpr Attribute URI_ATTRIBUTES[] = {
    {"Name", Type::Text},
    {"AffinityCookie", Type::Text},
    {"AffinityURLIdentifier", Type::Text},
};
// Shared by ServerCluster and ServerGroup, so a change here alters the checks of both. The upper
// bound of PostBufferSize works out as 2147483647 / 1024 = 2097151.
constexpr Attribute CLUSTER_ATTRIBUTES[] = {
    {"Name", Type::Text},
    {"CloneSeparator", Type::Text},  // a bad one is an error of the reader
    {"RetryInterval", Type::Integer, 0},
    {"ServerIOTimeoutRetry", Type::Integer, -1},
    {"RemoveSpecialHeaders", Type::InvertedBool},
    {"CloneSeparatorChange", Type::InvertedBool},
    {"LoadBalance", Type::Choice, 0, 0, BALANCERS, "Round Robin"},
    {"IgnoreAffinityRequests", Type::InvertedBool},
    {"PostSizeLimit", Type::Integer, -1},
    {"PostBufferSize", Type::Integer, 0, INT32_MAX / 1024},
    {"GetDWLMTable", Type::Boolean},
};
// Shared by Server and ClusterAddress. ConnectTimeout spans the full 64-bit range, so only a text
// that is not a whole number can be reported for it.
constexpr Attribute SERVER_ATTRIBUTES[] = {
    {"Name", Type::Text},
    {"CloneID", Type::Text},
    // a negative weight is an error of the reader
    {"LoadBalanceWeight", Type::Integer},
    {"WaitForContinue", Type::Boolean},
    {"ContinueTimeout", Type::Integer},
    {"ExtendedHandshake", Type::Boolean},
    {"ConnectTimeout", Type::Integer64, INT64_MIN, INT64_MAX},
    {"ServerIOTimeout", Type::Integer},
    {"MaxConnections", Type::Integer},
};
constexpr Attribute TRANSPORT_ATTRIBUTES[] = {
    {"Hostname", Type::Text},
    {"Port", Type::Port},
    {"Protocol", Type::Choice, 0, 0, PROTOCOLS, "http"},
    {"ConnectionTTL", Type::Integer},
};
constexpr Attribute PROPERTY_ATTRIBUTES[] = {{"Name", Type::Text}, {"Value", Type::Text}};
constexpr Attribute ROUTE_ATTRIBUTES[] = {
    {"VirtualHostGroup", Type::Text},
    {"UriGroup", Type::Text},
    {"ServerGroup", Type::Text},
    {"ServerCluster", Type::Text},
};
// the request-metrics setters judge these values themselves
constexpr Attribute METRICS_ATTRIBUTES[] = {
    {"rmEnabled", Type::Text},
    {"armEnabled", Type::Text},
    {"loggingEnabled", Type::Text},
    {"traceLevel", Type::Text},
};
constexpr Attribute FILTERS_ATTRIBUTES[] = {{"type", Type::Text}, {"enable", Type::Text}};
constexpr Attribute FILTER_VALUES_ATTRIBUTES[] = {{"value", Type::Text}, {"enable", Type::Boolean}};

// Yields two initialisers, the table and its length, so the count in an Element follows when a
// table gains or loses an entry.
#define ATTRS(table) table, std::size(table)
// findElement takes the first match, and an unknown name is compared with these names to find a
// suggestion. An element missing here is reported as unknown.
constexpr Element ELEMENTS[] = {
    {"Config", ATTRS(CONFIG_ATTRIBUTES), true},
    {"Log", ATTRS(LOG_ATTRIBUTES), false},
    {"VirtualHostGroup", ATTRS(NAME_ONLY), false},
    {"VirtualHost", ATTRS(VHOST_ATTRIBUTES), false},
    {"UriGroup", ATTRS(NAME_ONLY), false},
    {"Uri", ATTRS(URI_ATTRIBUTES), false},
    {"TrustedProxyGroup", nullptr, 0, false},
    {"TrustedProxy", ATTRS(NAME_ONLY), false},
    {"ServerCluster", ATTRS(CLUSTER_ATTRIBUTES), false},
    {"ServerGroup", ATTRS(CLUSTER_ATTRIBUTES), false},
    {"Server", ATTRS(SERVER_ATTRIBUTES), false},
    {"ClusterAddress", ATTRS(SERVER_ATTRIBUTES), false},
    {"PrimaryServers", nullptr, 0, false},
    {"BackupServers", nullptr, 0, false},
    {"Transport", ATTRS(TRANSPORT_ATTRIBUTES), false},
    {"Property", ATTRS(PROPERTY_ATTRIBUTES), true},
    {"Route", ATTRS(ROUTE_ATTRIBUTES), false},
    {"RequestMetrics", ATTRS(METRICS_ATTRIBUTES), false},
    {"filters", ATTRS(FILTERS_ATTRIBUTES), false},
    {"filterValues", ATTRS(FILTER_VALUES_ATTRIBUTES), false},
};
#undef ATTRS
// A Server inside PrimaryServers or BackupServers only names a member.
constexpr Element SERVER_NAME = {"Server", NAME_ONLY, 1, false};

// One sink for the whole process, shared by all checks. Relaxed access is enough to exchange the
// pointer itself but orders no other memory, so data the sink relies on needs its own
// synchronisation.
std::atomic<ConfigCheckSink> sink{nullptr};

// A grown array of plain records, on malloc: the reader must not throw.
template <typename T>
struct Array {
    T* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    // The capacity goes 8, 16, 32 and so on. On false the array is unchanged and the caller still
    // owns what the item points to, which is why callers free their copy then.
    bool add(const T& item) {
        if (count == capacity) {
            size_t grown = capacity == 0 ? 8 : capacity * 2;
            // The result goes into a separate pointer because a failed realloc leaves the old
            // block alive; assigning it straight to items would lose that block.
            auto* more = static_cast<T*>(realloc(items, grown * sizeof(T)));
            if (more == nullptr) return false;
            items = more;
            capacity = grown;
        }
        items[count++] = item;
        return true;
    }
    // Frees the block only. Strings owned by the records must be freed before this. The array is
    // empty afterwards and can be filled again.
    void release() {
        free(items);
        items = nullptr;
        count = capacity = 0;
    }
};

struct Finding {
    int line;
    char* text;  // owned
};

struct NamedLine {
    char* name;  // owned
    int line;
};

struct RouteLine {
    const Route* route;  // borrowed: only compared
    int line;
};

}  // namespace

// The state of one reading. Array has no destructor, so configCheckDestroy frees the members one
// after another; a new owning member needs a line there.
struct ConfigCheck {
    char* fileName;                 // owned
    Array<Finding> warnings;        // in the order found; logged by configCheckFinish
    // Can exceed warnings.count, because it also counts findings that are kept out of the log and
    // those whose copy was lost for want of memory.
    int32_t warningCount;
    bool finished;
    // Set once a route's missing group has been reported; from then on configCheckElementFailed
    // stays silent.
    bool missingGroupReported;
    int configLine;                 // line of the Config element, 0 before it
    // Above 0 a Server element is a bare member name: it opens no server and its end closes none.
    int serverListDepth;            // inside PrimaryServers or BackupServers
    // the ServerCluster being read
    bool inCluster;
    char* clusterName;              // owned
    Array<NamedLine> serverNames;   // of the cluster being read
    Array<NamedLine> cloneIds;      // of the cluster being read
    // the Server or ClusterAddress being read
    bool inServer;
    int serverLine;
    char* serverName;               // owned
    int usableTransports;
    // the whole file
    Array<NamedLine> clusters;      // every named cluster with its line
    // Kept in file order, with repeats, until configCheckFinish sorts it for binary search.
    Array<NamedLine> routedGroups;  // the server group names that routes give
    int routeCount;
    Array<RouteLine> routeLines;
};

namespace {

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// A null text becomes an owned empty string, so a null result means that memory ran out.
char* copyOf(const char* text) {
    return strdup(orEmpty(text));
}

// Records one finding and hands it to the sink at once; the plug-in log gets
// it at the end of the reading (a Log element may come later in the file).
void report(ConfigCheck* check, int line, bool toLog, const char* format, ...)
    QV_PRINTF(4, 5);
void report(ConfigCheck* check, int line, bool toLog, const char* format, ...) {
    // vsnprintf cuts a longer message to 1023 characters plus the terminator, so a very long
    // attribute value shortens the text but cannot overrun it.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Counted before anything can fail or return, so the total holds for findings that are never
    // logged.
    ++check->warningCount;
    if (ConfigCheckSink s = sink.load(std::memory_order_relaxed); s != nullptr)
        s(check->fileName, line, CONFIG_CHECK_WARNING, text);
    // The sink has been served by now; this spares only the log, where the reader writes a message
    // of its own.
    if (!toLog) return;
    char* copy = strdup(text);
    // a lost copy only costs the log line; the count and the sink have it
    if (copy != nullptr && !check->warnings.add(Finding{line, copy})) free(copy);
}

// Edit distance with transpositions, without regard to case; large for long texts.
int distance(const char* a, const char* b) {
    // Keeps the table at a fixed size on the stack, with no allocation. Texts of 64 characters or
    // more are not measured.
    constexpr size_t LIMIT = 64;
    size_t n = strlen(a);
    size_t m = strlen(b);
    // INT_MAX lies above whatever nearest allows, so a long text gets no suggestion.
    if (n >= LIMIT || m >= LIMIT) return INT_MAX;
    int d[LIMIT + 1][LIMIT + 1];
    // Against an empty text the distance is the length of the other one: i deletions here, j
    // insertions in the next loop.
    for (size_t i = 0; i <= n; ++i) d[i][0] = (int)i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = (int)j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            // The casts matter: tolower is undefined for a negative char, which a byte above 127
            // can be.
            int cost = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]) ? 0 : 1;
            int best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (d[i - 1][j - 1] + cost < best) best = d[i - 1][j - 1] + cost;
            // Two swapped neighbours cost 1 instead of 2. For "Trasnport" against "Transport", at
            // i = j = 5 the pairs "sn" and "ns" match crosswise, so d[5][5] becomes d[3][3] + 1 =
            // 1.
            if (i > 1 && j > 1 && tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 2]) &&
                tolower((unsigned char)a[i - 2]) == tolower((unsigned char)b[j - 1]) &&
                d[i - 2][j - 2] + 1 < best)
                best = d[i - 2][j - 2] + 1;
            d[i][j] = best;
        }
    }
    return d[n][m];
}

// The candidate nearest to `text` when it is near enough to be a slip of the
// keyboard, else null. `next` walks the candidates.
template <typename Next>
const char* nearest(const char* text, Next next) {
    size_t length = strlen(text);
    // The tolerance grows with the length, since a few changes turn one short word into another.
    // "Sever" has 5 letters and may differ by 2; it is 1 away from "Server", so that is suggested.
    int allowed = length >= 8 ? 3 : length >= 4 ? 2 : 1;
    const char* best = nullptr;
    // Starting one above the limit makes the strict comparison below reject what is too far away
    // and keep the first candidate on a tie.
    int bestDistance = allowed + 1;
    for (const char* candidate = next(); candidate != nullptr; candidate = next()) {
        int d = distance(text, candidate);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

// "; did you mean X?" or nothing.
void suggestion(const char* near, char* out, size_t size) {
    // Both branches leave a terminated string, because callers print the buffer with %s whether or
    // not there was a suggestion.
    if (near != nullptr)
        snprintf(out, size, "; did you mean %s?", near);
    else if (size > 0)
        out[0] = '\0';
}

// Case is ignored, so "config" finds Config. The result points into the static table and is not to
// be freed.
const Element* findElement(const char* name) {
    for (const Element& element : ELEMENTS) {
        if (strcasecmp(element.name, name) == 0) return &element;
    }
    return nullptr;
}

const Attribute* findAttribute(const Element* element, const char* name) {
    for (size_t i = 0; i < element->count; ++i) {
        if (strcasecmp(element->attributes[i].name, name) == 0) return &element->attributes[i];
    }
    return nullptr;
}

// Whole decimal integer with optional blanks around it and an optional sign;
// false for anything else. Out of 64 bits saturates.
bool parseWholeInteger(const char* text, int64_t* value) {
    // Read as unsigned char because isspace is undefined for negative values.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (isspace(*p)) ++p;
    bool negative = false;
    // Takes a single sign. What follows must be a digit, so "+-5", "- 5" and a lone "-" are
    // refused.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // The test comes before the multiplication so that nothing overflows. With v =
        // 922337203685477580 a digit 7 gives exactly INT64_MAX, while a digit 8 saturates. Once
        // there v stays there, and negating it is always possible because v never exceeds
        // INT64_MAX.
        v = v > (INT64_MAX - digit) / 10 ? INT64_MAX : v * 10 + digit;
    }
    while (isspace(*p)) ++p;
    if (*p != '\0') return false;
    *value = negative ? -v : v;
    return true;
}

// The number the reader takes from a text that is not a whole integer: the
// digits that open it, 0 without any.
long long leadingValue(const char* text) {
    // strtoll stops at the first character that does not fit: "60s" gives 60, "1.5" gives 1 and
    // "abc" gives 0. checkValue quotes this number in its warning.
    return strtoll(text, nullptr, 10);
}

const char* choiceList(const char* const* choices, char* out, size_t size) {
    size_t used = 0;
    out[0] = '\0';
    for (size_t i = 0; choices[i] != nullptr; ++i) {
        int n = snprintf(out + used, size - used, "%s%s", i == 0 ? "" : ", ", choices[i]);
        // snprintf returns the length it wanted to write, so n reaching the remaining space means
        // the text was cut. Stopping here keeps used below size, and the buffer stays terminated.
        if (n < 0 || (size_t)n >= size - used) break;
        used += (size_t)n;
    }
    return out;
}

bool isChoice(const char* const* choices, const char* value) {
    for (size_t i = 0; choices[i] != nullptr; ++i) {
        if (strcasecmp(choices[i], value) == 0) return true;
    }
    return false;
}

// A VirtualHost definition: a host, or "[v6]", then nothing, ":*" or ":port".
bool validHostAndPort(const char* value, const char** why) {
    const char* host = value;
    const char* colon;
    // The brackets are what tells the colons of an IPv6 address from the one before the port, so
    // the search for a port starts only after ']'.
    if (value[0] == '[') {
        const char* close = strchr(value, ']');
        if (close == nullptr) {
            *why = "has an IPv6 address without its closing ']'";
            return false;
        }
        colon = close[1] == ':' ? close + 1 : nullptr;
        if (close[1] != '\0' && close[1] != ':') {
            *why = "has text after the IPv6 address that is not a port";
            return false;
        }
    } else {
        // The first colon ends the host. An IPv6 address without brackets therefore fails:
        // "fe80::1" leaves ":1" as the port.
        colon = strchr(value, ':');
    }
    // Catches an empty value and one like ":80", where the colon is the first character.
    if (host[0] == '\0' || host == colon) {
        *why = "has no host (write * for any host)";
        return false;
    }
    if (colon == nullptr || strcmp(colon + 1, "*") == 0) return true;
    int64_t port = 0;
    const char* digits = colon + 1;
    // parseWholeInteger alone would let blanks and a sign through, so strspn first insists on
    // digits: "host:+80" and "host: 80" are refused here. "host:0" and "host:70000" fail on the
    // range.
    if (digits[0] == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
        !parseWholeInteger(digits, &port) || port < 1 || port > 65535) {
        *why = "has a port that is not * or a number from 1 to 65535, so it matches no request";
        return false;
    }
    return true;
}

// Gives at most one finding for a value. Most messages use the table's spelling of the attribute;
// HostAndPort prints the name as the file wrote it.
void checkValue(ConfigCheck* check, const Element* element, const Attribute* attribute,
                const char* name, const char* value, int line) {
    bool toLog = !attribute->readerLogs;
    char list[256];
    char hint[128];
    int64_t number = 0;
    switch (attribute->type) {
        case Type::Text:
            return;
        case Type::Integer:
        case Type::Integer64:
        case Type::Port: {
            int64_t min = attribute->type == Type::Port ? 1 : attribute->min;
            int64_t max = attribute->type == Type::Port ? 65535 : attribute->max;
            // A number too big for 64 bits still parses, as a saturated value, so for a 32-bit
            // attribute it ends up in the range test and not here.
            if (!parseWholeInteger(value, &number)) {
                report(check, line, toLog, "%s %s=\"%s\" is not a whole number; %lld is used",
                       element->name, attribute->name, value, leadingValue(value));
            } else if (number < min || number > max) {
                if (min == INT32_MIN || min == INT64_MIN)
                    report(check, line, toLog, "%s %s=\"%s\" is out of range (at most %lld)",
                           element->name, attribute->name, value, (long long)max);
                else if (max == INT32_MAX || max == INT64_MAX)
                    report(check, line, toLog, "%s %s=\"%s\" is out of range (at least %lld)",
                           element->name, attribute->name, value, (long long)min);
                else
                    report(check, line, toLog, "%s %s=\"%s\" is out of range (%lld to %lld)",
                           element->name, attribute->name, value, (long long)min, (long long)max);
            }
            return;
        }
        case Type::Boolean:
            if (strcasecmp(value, "True") != 0 && strcasecmp(value, "False") != 0)
                report(check, line, toLog, "%s %s=\"%s\" is neither True nor False; it counts as False",
                       element->name, attribute->name, value);
            return;
        case Type::InvertedBool:
            if (strcasecmp(value, "True") != 0 && strcasecmp(value, "False") != 0)
                report(check, line, toLog, "%s %s=\"%s\" is neither True nor False; it counts as True",
                       element->name, attribute->name, value);
            return;
        case Type::Choice: {
            if (isChoice(attribute->choices, value)) return;
            size_t i = 0;
            // The lambda hands out the choices and finally their nullptr, where nearest stops, so
            // i does not run past the list. "Ramdom" for LoadBalance is 1 away from "Random" and
            // gets that suggestion.
            const char* near = nearest(value, [&]() { return attribute->choices[i++]; });
            suggestion(near, hint, sizeof hint);
            report(check, line, toLog, "%s %s=\"%s\" is not one of %s; %s is used%s", element->name,
                   attribute->name, value, choiceList(attribute->choices, list, sizeof list),
                   attribute->fallback, hint);
            return;
        }
        case Type::HostAndPort: {
            const char* why = nullptr;
            if (!validHostAndPort(value, &why))
                report(check, line, toLog, "%s %s=\"%s\" %s", element->name, name, value, why);
            return;
        }
    }
}

// Returns null when the attribute is absent and "" when it is there without a value; callers treat
// the two differently. The pointer is borrowed from the list, so it must be copied to outlive it.
const char* attributeOf(List* attributes, const char* wanted) {
    ListElement* at = attributes != nullptr ? listGetHeadElement(attributes) : nullptr;
    // the reader applies the first written last: that one wins
    const char* found = nullptr;
    for (; at != nullptr; at = at->next) {
        auto* pair = static_cast<NvPair*>(at->data);
        if (pair->name != nullptr && strcasecmp(pair->name, wanted) == 0) found = orEmpty(pair->value);
    }
    return found;
}

// Adds the name to `seen`, or reports it when it is there already.
void checkUnique(ConfigCheck* check, Array<NamedLine>* seen, const char* what, const char* name,
                 int line) {
    // Names are compared with case, so "a" and "A" are two names. A repeat is not added, so a
    // third use still refers to the line of the first.
    for (size_t i = 0; i < seen->count; ++i) {
        if (strcmp(seen->items[i].name, name) == 0) {
            report(check, line, true, "%s '%s' is used twice in ServerCluster '%s' (first on line %d)",
                   what, name, orEmpty(check->clusterName), seen->items[i].line);
            return;
        }
    }
    // A copy, because the entry must outlast the attribute list it came from. If memory runs out
    // the name is simply not remembered.
    char* copy = strdup(name);
    if (copy != nullptr && !seen->add(NamedLine{copy, line})) free(copy);
}

// Orders by name alone. qsort and bsearch in configCheckFinish must use this same order, or
// lookups would miss names that are there.
int byName(const void* a, const void* b) {
    return strcmp(static_cast<const NamedLine*>(a)->name, static_cast<const NamedLine*>(b)->name);
}

// The strings go first, while the array still says where they are. The list can be filled again
// afterwards, which is how one cluster's names make way for the next.
void releaseNames(Array<NamedLine>* names) {
    for (size_t i = 0; i < names->count; ++i) free(names->items[i].name);
    names->release();
}

void startServer(ConfigCheck* check, List* attributes, int line) {
    check->inServer = true;
    check->serverLine = line;
    check->usableTransports = 0;
    // Still holds the name of the server before, or null for the first one, which free accepts.
    free(check->serverName);
    check->serverName = copyOf(attributeOf(attributes, "Name"));
    // Uniqueness is judged within a cluster; outside one there is no list to compare with. Empty
    // names and CloneIDs are skipped below, so several servers may leave them out.
    if (!check->inCluster) return;
    if (const char* name = attributeOf(attributes, "Name"); name != nullptr && name[0] != '\0')
        checkUnique(check, &check->serverNames, "Server name", name, line);
    if (const char* clone = attributeOf(attributes, "CloneID"); clone != nullptr && clone[0] != '\0')
        checkUnique(check, &check->cloneIds, "CloneID", clone, line);
}

// A transport the reader can connect with: a host, a port from 1 to 65535
// and http or https.
bool usableTransport(List* attributes) {
    const char* host = attributeOf(attributes, "Hostname");
    const char* port = attributeOf(attributes, "Port");
    const char* protocol = attributeOf(attributes, "Protocol");
    int64_t number = 0;
    // Hostname and Port must be given, but Protocol may be missing. When present it must be http
    // or https in any case, so an empty Protocol makes the transport unusable.
    return host != nullptr && host[0] != '\0' && port != nullptr &&
           parseWholeInteger(port, &number) && number >= 1 && number <= 65535 &&
           (protocol == nullptr || isChoice(PROTOCOLS, protocol));
}

}  // namespace

// Applies to findings made from now on, in checks already running too. Null turns the sink off.
void configCheckSetSink(ConfigCheckSink s) {
    sink.store(s, std::memory_order_relaxed);
}

// Returns null when memory runs out. The other functions that take a check accept null, so a
// reader can carry on without one. The caller ends it with configCheckDestroy.
ConfigCheck* configCheckCreate(const char* fileName) {
    // set by value-initialisation: every count, flag and pointer
    auto* check = new (std::nothrow) ConfigCheck{};
    if (check == nullptr) return nullptr;
    check->fileName = copyOf(fileName);
    if (check->fileName == nullptr) {
        delete check;
        return nullptr;
    }
    return check;
}

// Frees the findings without logging them, so configCheckFinish has to run first if they are to
// reach the log.
void configCheckDestroy(ConfigCheck* check) {
    if (check == nullptr) return;
    for (size_t i = 0; i < check->warnings.count; ++i) free(check->warnings.items[i].text);
    check->warnings.release();
    releaseNames(&check->serverNames);
    releaseNames(&check->cloneIds);
    releaseNames(&check->clusters);
    releaseNames(&check->routedGroups);
    check->routeLines.release();
    free(check->clusterName);
    free(check->serverName);
    free(check->fileName);
    delete check;
}

// Runs in three steps: find the element, judge its attributes, then update the state. The first
// two use the state left by the elements that enclose this one, so calls must come in file order.
void configCheckStartElement(ConfigCheck* check, const char* name, List* attributes, int line) {
    if (check == nullptr || name == nullptr) return;
    char hint[128];
    const Element* element = findElement(name);
    if (element == nullptr) {
        size_t i = 0;
        const char* near = nearest(name, [&]() {
            return i < std::size(ELEMENTS) ? ELEMENTS[i++].name : nullptr;
        });
        suggestion(near, hint, sizeof hint);
        report(check, line, true, "unknown element %s is ignored (what it holds joins the elements around it)%s",
               name, hint);
        // Leaves the state alone. Children of an unknown element are judged as if they stood
        // directly in its parent.
        return;
    }
    // Inside PrimaryServers or BackupServers a Server is checked against a table that knows only
    // Name, so something like a CloneID there is reported as unknown.
    bool nameOnly = check->serverListDepth > 0 && strcasecmp(element->name, "Server") == 0;
    if (nameOnly) element = &SERVER_NAME;

    // The list holds the attributes last written first: report them in the file's order.
    ListElement* at = attributes != nullptr ? listGetHeadElement(attributes) : nullptr;
    while (at != nullptr && at->next != nullptr) at = at->next;
    // Runs backwards from the tail found above, so the warnings for one element come out in the
    // order its attributes were written.
    for (; at != nullptr; at = at->previous) {
        auto* pair = static_cast<NvPair*>(at->data);
        const char* attributeName = orEmpty(pair->name);
        const Attribute* attribute = findAttribute(element, attributeName);
        if (attribute == nullptr) {
            size_t i = 0;
            const char* near = nearest(attributeName, [&]() {
                return i < element->count ? element->attributes[i++].name : nullptr;
            });
            suggestion(near, hint, sizeof hint);
            // Negated because the flag says that the reader speaks up itself; the finding then
            // goes to the sink and the count but not to the log.
            report(check, line, !element->readerLogsUnknown,
                   "unknown attribute %s of %s is ignored%s", attributeName, element->name, hint);
            continue;
        }
        checkValue(check, element, attribute, attributeName, orEmpty(pair->value), line);
    }

    // what the whole file is checked for later
    if (strcasecmp(element->name, "Config") == 0) {
        check->configLine = line;
    } else if (strcasecmp(element->name, "PrimaryServers") == 0 ||
               strcasecmp(element->name, "BackupServers") == 0) {
        ++check->serverListDepth;
    } else if (strcasecmp(element->name, "ServerCluster") == 0 ||
               strcasecmp(element->name, "ServerGroup") == 0) {
        check->inCluster = true;
        // Names and CloneIDs need to be unique within one cluster only, so both lists start empty
        // for the next one.
        releaseNames(&check->serverNames);
        releaseNames(&check->cloneIds);
        free(check->clusterName);
        const char* clusterName = attributeOf(attributes, "Name");
        check->clusterName = copyOf(clusterName);
        // A cluster without a Name attribute is not recorded, so it cannot show up later as
        // unused. clusterName still becomes "" so that messages have something to print.
        char* copy = clusterName != nullptr ? strdup(clusterName) : nullptr;
        if (copy != nullptr && !check->clusters.add(NamedLine{copy, line})) free(copy);
    } else if (!nameOnly && (strcasecmp(element->name, "Server") == 0 ||
                             strcasecmp(element->name, "ClusterAddress") == 0)) {
        startServer(check, attributes, line);
    } else if (strcasecmp(element->name, "Transport") == 0) {
        if (!check->inServer)
            report(check, line, true,
                   "Transport outside a Server or ClusterAddress element: it joins the server "
                   "read before it, if any");
        else if (usableTransport(attributes))
            ++check->usableTransports;
    } else if (strcasecmp(element->name, "Route") == 0) {
        ++check->routeCount;
        const char* group = attributeOf(attributes, "ServerCluster");
        // ServerCluster wins when a Route gives both; ServerGroup counts only when the other is
        // absent.
        if (group == nullptr) group = attributeOf(attributes, "ServerGroup");
        char* copy = group != nullptr ? strdup(group) : nullptr;
        if (copy != nullptr && !check->routedGroups.add(NamedLine{copy, line})) free(copy);
    }
}

void configCheckEndElement(ConfigCheck* check, const char* name) {
    if (check == nullptr || name == nullptr) return;
    if (strcasecmp(name, "PrimaryServers") == 0 || strcasecmp(name, "BackupServers") == 0) {
        // The guard keeps an end without a start from taking the depth below 0, which would make
        // the next PrimaryServers bring it only back to 0.
        if (check->serverListDepth > 0) --check->serverListDepth;
    } else if (strcasecmp(name, "ServerCluster") == 0 || strcasecmp(name, "ServerGroup") == 0) {
        check->inCluster = false;
    } else if (check->inServer && check->serverListDepth == 0 &&
               (strcasecmp(name, "Server") == 0 || strcasecmp(name, "ClusterAddress") == 0)) {
        // Only reached outside the member lists, so the end of a bare member name does not close a
        // server. The verdict waits until here because the transports are read between the start
        // and the end.
        check->inServer = false;
        if (check->usableTransports == 0)
            report(check, check->serverLine, true,
                   "Server '%s' has no usable Transport (Hostname, Port 1-65535, Protocol http or "
                   "https): its share of requests and its sessions fail with 500",
                   orEmpty(check->serverName));
    }
}

void configCheckNoteRoute(ConfigCheck* check, const Route* route, int line) {
    if (check == nullptr || route == nullptr) return;
    // a lost entry only costs the line of a later error
    (void)check->routeLines.add(RouteLine{route, line});
}

void configCheckMissingGroup(ConfigCheck* check, const Route* route, const char* attribute,
                             const char* name) {
    if (check == nullptr) return;
    int line = 0;
    for (size_t i = 0; i < check->routeLines.count; ++i) {
        if (check->routeLines.items[i].route == route) line = check->routeLines.items[i].line;
    }
    check->missingGroupReported = true;
    // An error goes to the log at once, unlike the warnings, which wait for configCheckFinish. It
    // is not part of warningCount.
    QV_ERROR("qv_config_check: %s:%d: Route %s=\"%s\" names no group of the file",
             check->fileName, line, orEmpty(attribute), orEmpty(name));
    if (ConfigCheckSink s = sink.load(std::memory_order_relaxed); s != nullptr) {
        char text[512];
        snprintf(text, sizeof text, "Route %s=\"%s\" names no group of the file", orEmpty(attribute),
                 orEmpty(name));
        s(check->fileName, line, CONFIG_CHECK_ERROR, text);
    }
}

void configCheckElementFailed(ConfigCheck* check, const char* name, int line) {
    // When a missing group has been named, a refused element would only repeat that failure in
    // vaguer words.
    if (check == nullptr || check->missingGroupReported) return;
    if (ConfigCheckSink s = sink.load(std::memory_order_relaxed); s != nullptr) {
        char text[256];
        snprintf(text, sizeof text, "the %s element is refused", orEmpty(name));
        s(check->fileName, line, CONFIG_CHECK_ERROR, text);
    }
}

// Acts once for a check; later calls return at the flag. With complete at 0 the whole-file
// questions are skipped, since a route or cluster may simply not have been read yet, but the
// findings so far are still logged.
void configCheckFinish(ConfigCheck* check, int complete) {
    if (check == nullptr || check->finished) return;
    check->finished = true;
    if (complete != 0) {
        if (check->routeCount == 0)
            report(check, check->configLine, true,
                   "the file has no Route: no request is sent to an application server");
        // thousands of routes name a few hundred clusters: sort once, look up each
        if (check->routedGroups.count > 1)
            qsort(check->routedGroups.items, check->routedGroups.count, sizeof(NamedLine), byName);
        for (size_t i = 0; i < check->clusters.count; ++i) {
            // The key borrows the cluster's name for the lookup; its line is 0 because byName does
            // not look at it.
            NamedLine key{check->clusters.items[i].name, 0};
            bool used = check->routedGroups.count > 0 &&
                        bsearch(&key, check->routedGroups.items, check->routedGroups.count,
                                sizeof(NamedLine), byName) != nullptr;
            // Without a Route the warning above already covers the file, so the clusters are not
            // listed one by one as well.
            if (!used && check->routeCount > 0)
                report(check, check->clusters.items[i].line, true,
                       "ServerCluster '%s' is named by no Route", check->clusters.items[i].name);
        }
    }
    // Has to come after the checks above, because their findings are added to this same array.
    for (size_t i = 0; i < check->warnings.count; ++i)
        QV_WARN("qv_config_check: %s:%d: %s", check->fileName, check->warnings.items[i].line,
                check->warnings.items[i].text);
}

// Includes the warnings that were kept out of the log and leaves out errors. The number is final
// only after configCheckFinish, which can add to it.
int32_t configCheckWarningCount(const ConfigCheck* check) {
    return check != nullptr ? check->warningCount : 0;
}
