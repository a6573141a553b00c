// The value conversions of the configuration reader.
#include "qv_config_parser_internal.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib_sxp.h"
#include "lib_util.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_config.h"
#include "qv_config_check.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_property.h"
#include "qv_reqmetrics.h"
#include "qv_route.h"
#include "qv_route_index.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"
#include "qv_wlm.h"

namespace configparser {

// Turns attribute text into numbers and switches, and keeps the reader's failure status.
// Unrecognized text ends in a default, not in a failure. fail keeps the first non-zero status and
// gives 0, so that callers can return its result directly. The integer readers and
// stringToInvertedBoolean need non-null text, which attributeValue provides by giving an empty one
// for an absent value.
int fail(ConfigParser* parser, int32_t status) {
    if (parser->status == 0) parser->status = status;
    return 0;
}

bool is(const char* text, const char* word) {
    return strcasecmp(text, word) == 0;
}

const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}



const char* attributeName(NvPair* pair) {
    return pair->name != nullptr ? pair->name : "";
}
const char* attributeValue(NvPair* pair) {
    return pair->value != nullptr ? pair->value : "";
}

int64_t parseInteger(const char* text) {
    // Read as unsigned char because isspace is undefined for negative values other than EOF.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (isspace(*p)) ++p;
    bool negative = false;
    // Takes one sign at most: '--5' stops at the second one and gives 0.
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        // Tested before multiplying, since signed overflow is undefined. Text after the digits is
        // ignored, so '30s' gives 30.
        if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Clamps instead of cutting off high bits: '3000000000' gives 2147483647.
int32_t toInt32(const char* text) {
    int64_t value = parseInteger(text);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t stringToInvertedBoolean(const char* value) {
    return strcasecmp(value, "False") == 0 ? 0 : 1;
}

}  // namespace configparser

using namespace configparser;

// ---------------------------------------------------------------- conversions

int stringToBoolean(const char* value) {
    // Anything but 'True', null included, counts as off; stringToInvertedBoolean has the opposite
    // default.
    return value != nullptr && strcasecmp(value, "True") == 0 ? 1 : 0;
}

// 0 selects the host header and 1 the web server port; null or unknown text is logged and gives 0.
int stringToPortSwitch(const char* value) {
    if (value != nullptr && strcasecmp(value, "hostheader") == 0) return 0;
    if (value != nullptr && strcasecmp(value, "webserverport") == 0) return 1;
    QV_WARN(
        "qv_config_parser: '%s' is not a recognized AppServerPortPreference value, defaulting to 'HostHeader'",
        printable(value));
    return 0;
}

// The levels are numbered from the highest down: high 0, medium 1, low 2.
int stringToIISPriority(const char* value) {
    if (value != nullptr && strcasecmp(value, "high") == 0) return 0;
    if (value != nullptr && strcasecmp(value, "medium") == 0) return 1;
    if (value != nullptr && strcasecmp(value, "low") == 0) return 2;
    QV_WARN(
        "qv_config_parser: '%s' is not a recognized IISPluginPriority level, defaulting to 'HIGH'",
        printable(value));
    return 0;
}
