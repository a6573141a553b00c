/*
 * Builds a Config object tree, and the log that goes with it, by reacting to the start and end
 * events of an XML reader. configParserParse registers handleStartElement and handleEndElement,
 * which look the element up in ELEMENTS and run its handlers. A start handler creates an object,
 * parks it in the parser and raises its pending flag; the end handler clears the flag and hands
 * the object to its parent. A raised flag means the parser still owns the object, and
 * configParserDestroy frees by these flags. Handlers return 1 to go on and 0 to refuse the
 * element. The end of Config resolves names, so no known element may start or end after it.
 */
#include "qv_config_parser.h"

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
#include "qv_config_parser_internal.h"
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

using namespace configparser;

namespace {

// Given to a Transport whose attribute list has no ConnectionTTL; an explicit value, even 0, is
// kept.
constexpr int32_t DEFAULT_CONNECTION_TTL = 28;
// Both bounds are inclusive: 1 and 2000000 are accepted, while 0 and 2000001 are logged as an
// error and replaced by the default of 64. A bad chunk size does not stop the reading.
constexpr int32_t MIN_RESPONSE_CHUNK_KIB = 1;
constexpr int32_t MAX_RESPONSE_CHUNK_KIB = 2000000;
constexpr int32_t DEFAULT_RESPONSE_CHUNK_KIB = 64;

using StartHandler = int (*)(ConfigParser* parser, List* attributes, const char* name);
using EndHandler = int (*)(ConfigParser* parser, const char* name);

// The handlers are declared ahead because the ELEMENTS table needs their addresses and stands
// before their definitions. A new element needs a row in that table as well as its handlers, since
// nothing else connects a name to its code.
int handleConfigStart(ConfigParser* parser, List* attributes, const char* name);
int handleConfigEnd(ConfigParser* parser, const char* name);
int handleLogStart(ConfigParser* parser, List* attributes, const char* name);
int handleLogEnd(ConfigParser* parser, const char* name);
int handleVhostGroupStart(ConfigParser* parser, List* attributes, const char* name);
int handleVhostGroupEnd(ConfigParser* parser, const char* name);
int handleVhostStart(ConfigParser* parser, List* attributes, const char* name);
int handleVhostEnd(ConfigParser* parser, const char* name);
int handleUriGroupStart(ConfigParser* parser, List* attributes, const char* name);
int handleUriGroupEnd(ConfigParser* parser, const char* name);
int handleUriStart(ConfigParser* parser, List* attributes, const char* name);
int handleUriEnd(ConfigParser* parser, const char* name);
int handleTproxyGroupStart(ConfigParser* parser, List* attributes, const char* name);
int handleTproxyGroupEnd(ConfigParser* parser, const char* name);
int handleTproxyStart(ConfigParser* parser, List* attributes, const char* name);
int handleTproxyEnd(ConfigParser* parser, const char* name);
int handleServerGroupStart(ConfigParser* parser, List* attributes, const char* name);
int handleServerGroupEnd(ConfigParser* parser, const char* name);
int handleServerStart(ConfigParser* parser, List* attributes, const char* name);
int handleServerEnd(ConfigParser* parser, const char* name);
int handleClusterAddressEnd(ConfigParser* parser, const char* name);
int handlePrimaryServersStart(ConfigParser* parser, List* attributes, const char* name);
int handlePrimaryServersEnd(ConfigParser* parser, const char* name);
int handleBackupServersStart(ConfigParser* parser, List* attributes, const char* name);
int handleBackupServersEnd(ConfigParser* parser, const char* name);
int handleTransportStart(ConfigParser* parser, List* attributes, const char* name);
int handleTransportEnd(ConfigParser* parser, const char* name);
int handlePropertyStart(ConfigParser* parser, List* attributes, const char* name);
int handlePropertyEnd(ConfigParser* parser, const char* name);
int handleRouteStart(ConfigParser* parser, List* attributes, const char* name);
int handleRouteEnd(ConfigParser* parser, const char* name);
int handleReqMetricsStart(ConfigParser* parser, List* attributes, const char* name);
int handleReqMetricsEnd(ConfigParser* parser, const char* name);
int handleFiltersStart(ConfigParser* parser, List* attributes, const char* name);
int handleFiltersEnd(ConfigParser* parser, const char* name);
int handleFilterValuesStart(ConfigParser* parser, List* attributes, const char* name);

// One row of the vocabulary. The start handler is called without a null test, so each row must
// have one; only the end handler and the pending flag may be null.
struct ElementHandlers {
    const char* name;
    StartHandler start;
    EndHandler end;  // null: nothing happens at the element's end
    // The pending flag of the kind of object the element makes (null for
    // elements that make none). An element that starts while one of its own
    // kind is still open would overwrite the open object and attach it twice.
    bool ConfigParser::*pending;
};

// The file's vocabulary. "Server" and "ClusterAddress" share the start.
constexpr ElementHandlers ELEMENTS[] = {
    {"Config", handleConfigStart, handleConfigEnd, nullptr},
    {"Log", handleLogStart, handleLogEnd, &ConfigParser::logPending},
    {"VirtualHostGroup", handleVhostGroupStart, handleVhostGroupEnd,
     &ConfigParser::vhostGroupPending},
    {"VirtualHost", handleVhostStart, handleVhostEnd, &ConfigParser::vhostPending},
    {"UriGroup", handleUriGroupStart, handleUriGroupEnd, &ConfigParser::uriGroupPending},
    {"Uri", handleUriStart, handleUriEnd, &ConfigParser::uriPending},
    {"TrustedProxyGroup", handleTproxyGroupStart, handleTproxyGroupEnd,
     &ConfigParser::tproxyGroupPending},
    {"TrustedProxy", handleTproxyStart, handleTproxyEnd, &ConfigParser::tproxyPending},
    {"ServerCluster", handleServerGroupStart, handleServerGroupEnd,
     &ConfigParser::serverGroupPending},
    {"ServerGroup", handleServerGroupStart, handleServerGroupEnd,
     &ConfigParser::serverGroupPending},
    {"Server", handleServerStart, handleServerEnd, &ConfigParser::serverPending},
    {"ClusterAddress", handleServerStart, handleClusterAddressEnd, &ConfigParser::serverPending},
    {"PrimaryServers", handlePrimaryServersStart, handlePrimaryServersEnd, nullptr},
    {"BackupServers", handleBackupServersStart, handleBackupServersEnd, nullptr},
    {"Transport", handleTransportStart, handleTransportEnd, &ConfigParser::transportPending},
    {"Property", handlePropertyStart, handlePropertyEnd, &ConfigParser::propertyPending},
    {"Route", handleRouteStart, handleRouteEnd, &ConfigParser::routePending},
    {"RequestMetrics", handleReqMetricsStart, handleReqMetricsEnd,
     &ConfigParser::reqMetricsPending},
    {"filters", handleFiltersStart, handleFiltersEnd, &ConfigParser::filterConfigPending},
    {"filterValues", handleFilterValuesStart, nullptr, nullptr},
};

// The lengths of the names above. Two texts equal without regard to case have
// the same length, so most names are told apart without comparing them.
constexpr auto ELEMENT_NAME_LENGTHS = [] {
    // Filled at compile time from ELEMENTS, so the lengths stay in step with the names when a row
    // is added or renamed. Index i here belongs to row i there.
    std::array<size_t, std::size(ELEMENTS)> lengths{};
    // char_traits is used for the length because it can be evaluated in a constant expression,
    // which strlen does not promise.
    for (size_t i = 0; i < lengths.size(); ++i)
        lengths[i] = std::char_traits<char>::length(ELEMENTS[i].name);
    return lengths;
}();

// Finds the row for an element name, ignoring case, or returns null for a name outside the
// vocabulary, which callers treat as an element to pass over. For "server", of length 6, only
// "Config" and "Server" have the same length and are compared. The name must not be null.
const ElementHandlers* findElement(const char* name) {
    size_t length = strlen(name);
    for (size_t i = 0; i < std::size(ELEMENTS); ++i) {
        if (ELEMENT_NAME_LENGTHS[i] == length && strcasecmp(ELEMENTS[i].name, name) == 0)
            return &ELEMENTS[i];
    }
    return nullptr;
}

// ---------------------------------------------------------------- Config

int handleConfigStart(ConfigParser* parser, List* attributes, const char*) {
    // Creates the Config and copies each known attribute into it. The attributes are taken in the
    // order they are given, so a repeated one overrides the earlier.
    Config* config = configCreate();
    if (config == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    // Stored before the attributes are read, so that a failure halfway leaves the object reachable
    // for configParserDestroy. Config has no pending flag: a non-null pointer here is also how
    // startElement recognises a second Config element.
    parser->config = config;

    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "RefreshInterval")) {
            configSetRefreshInterval(config, toInt32(value));
        } else if (is(name, "IgnoreDNSFailures")) {
            // Kept in the parser and not in the Config, because it matters only during the
            // reading: handleTransportEnd uses it to choose between failing and dropping the
            // server.
            parser->ignoreDNSFailures = stringToBoolean(value);
        } else if (is(name, "VHostMatchingCompat")) {
            configSetUsePhysicalPortForMatching(config, stringToBoolean(value));
        } else if (is(name, "ResponseChunkSize")) {
            int32_t kib = toInt32(value);
            if (kib < MIN_RESPONSE_CHUNK_KIB || kib > MAX_RESPONSE_CHUNK_KIB) {
                QV_ERROR(
                    "qv_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k.");
                kib = DEFAULT_RESPONSE_CHUNK_KIB;
            }
            configSetResponseChunkSize(config, kib);
        } else if (is(name, "ASDisableNagle")) {
            configSetASDisableNagle(config, stringToBoolean(value));
        } else if (is(name, "IISDisableFlushFlag")) {
            configSetIISDisableFlushFlag(config, stringToBoolean(value));
        } else if (is(name, "KillWebServerStartUpOnParseErr")) {
            // This setter takes no Config, so the choice is not tied to the object being built and
            // does not go away when that object is destroyed.
            configSetShouldKillWebServerStartUp(stringToBoolean(value));
        } else if (is(name, "IISDisableNagle")) {
            configSetIISDisableNagle(config, stringToBoolean(value));
        } else if (is(name, "AcceptAllContent")) {
            configSetAcceptAllContent(config, stringToBoolean(value));
        } else if (is(name, "ChunkedResponse")) {
            configSetChunkedResponse(config, stringToBoolean(value));
        } else if (is(name, "AppServerPortPreference")) {
            configSetAppserverPortPref(config, stringToPortSwitch(value));
        } else if (is(name, "IISPluginPriority")) {
            configSetIISPriority(config, stringToIISPriority(value));
        } else if (is(name, "FIPSEnable")) {
            // Also stored outside the Config. It takes effect as soon as the attribute is read,
            // even if a later element makes the reading fail.
            fipsEnable.store(stringToBoolean(value), std::memory_order_relaxed);
        } else if (is(name, "HTTPMaxHeaders")) {
            configSetMaximumHeaders(config, toInt32(value));
        } else if (is(name, "FailoverToNext")) {
            // Besides its place in the Config, this value is copied into each cluster by
            // handleServerGroupStart, as is MarkBusyDown. It works because Config's attributes are
            // read before the clusters inside it start.
            configSetFailoverToNext(config, stringToBoolean(value));
        } else if (is(name, "TrustedProxyEnable")) {
            configSetTrustedProxyEnable(config, stringToBoolean(value));
        } else if (is(name, "MarkBusyDown")) {
            configSetBusyDown(config, stringToBoolean(value));
        } else if (is(name, "SSLConsolidate")) {
            configSetSSLConsolidation(config, stringToBoolean(value));
        } else if (is(name, "StrictSecurity")) {
            configSetStrictSecurity(config, stringToBoolean(value));
        } else if (is(name, "AutoSecurity")) {
            configSetAutoSecurity(config, stringToBoolean(value));
        } else if (is(name, "certificate_validation_strict_rfc5280")) {
            configSetCertValidate(config, stringToBoolean(value));
        } else if (is(name, "SSLPKCSdriver")) {
            // The PKCS driver and password setters are the only ones in this handler whose failure
            // is tested; a zero result ends the reading as a lack of resources.
            if (configSetPKCSDriver(config, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "SSLPKCSpassword")) {
            if (configSetPKCSPassword(config, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "RX400ConvertQueryStringToJobCCSID")) {
            configSetRX400ConvertQueryStringToJobCCSID(config, stringToBoolean(value));
        } else {
            // An unknown attribute of Config is only logged. Compare handlePropertyStart, where it
            // ends the reading.
            QV_WARN(
                "qv_config_parser: handleConfigStart: Unknown property %s.  It will be ignored.",
                name);
        }
    }
    return 1;
}

// Completes the Config once all its children are in. References by name are settled here and not
// where they are read, so a Route may stand in the file before the groups it names. The first step
// that returns 0 ends the reading, and the later steps are not run.
int handleConfigEnd(ConfigParser* parser, const char*) {
    if (resolveConfigRoutes(parser) == 0) return 0;
    if (addExactMatchUris(parser) == 0) return 0;
    if (resolveServerLists(parser) == 0) return 0;
    // From here on startElement and endElement refuse every known element, because an object added
    // now would miss the resolution done above. The flag is still false while Config's own end is
    // handled, so that end gets through.
    parser->configEnded = true;
    // Each "WLMLibrary" property loads its library (once per process) and
    // decides whether this configuration routes through it.
    ListElement* cursor = nullptr;
    // Walks the Config's own properties only; one inside a Transport went to that transport in
    // handlePropertyEnd and is not seen here.
    for (Property* p = configGetFirstProperty(parser->config, &cursor); p != nullptr;
         p = configGetNextProperty(parser->config, &cursor)) {
        // A property element may have had no Name attribute, hence the null test before the
        // comparison, which ignores case.
        if (p->name == nullptr || strcasecmp(p->name, "WLMLibrary") != 0) continue;
        // With several WLMLibrary properties the last one decides, since each result overwrites
        // the one before: a library that loads followed by one that does not leaves 0. A failed
        // load does not stop the reading.
        configSetHasCustomWLM(parser->config, wlmInit(p->value, parser->fileName) == RC_OK ? 1 : 0);
    }
    return 1;
}

// ---------------------------------------------------------------- Log

int handleLogStart(ConfigParser* parser, List* attributes, const char*) {
    // The new Log is not open yet and collects only its file name and level. Opening waits for
    // handleLogEnd, when both are known and can be compared with the log in use.
    Log* log = logCreate();
    if (log == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->log = log;
    // Raised before the attributes are read, so that a failed copy of the file name still leaves
    // the Log to be closed by configParserDestroy.
    parser->logPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Name")) {
            if (logSetFilename(log, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "LogLevel")) {
            // any other value leaves the level as it is (1 for a new log)
            if (is(value, "Trace"))
                logSetLevel(log, LOG_TRACE);
            else if (is(value, "Debug"))
                logSetLevel(log, LOG_DEBUG);
            else if (is(value, "Detail"))
                logSetLevel(log, LOG_DETAIL);
            else if (is(value, "Stats"))
                logSetLevel(log, LOG_STATS);
            else if (is(value, "Warn"))
                logSetLevel(log, LOG_WARNING);
            else if (is(value, "Error"))
                logSetLevel(log, LOG_ERROR);
        }
    }
    return 1;
}

// When set, the hook receives each finished Log in place of the installation in qvLog. It is
// shared by all parsers, and atomic so that setting it does not race with a reading.
std::atomic<ConfigLogHook> logHook{nullptr};

// Settles what becomes of the Log, in this order: give it to the hook; drop it when it equals the
// log in use; take over only its level when the file is the same; otherwise open it and install it
// in qvLog. Each of these paths returns 1, so a log file that cannot be opened does not cost the
// server its configuration.
int handleLogEnd(ConfigParser* parser, const char*) {
    if (!parser->logPending) return 1;
    Log* log = parser->log;
    // Cleared first because each path below disposes of the Log itself; with the flag still set,
    // configParserDestroy would close it a second time.
    parser->logPending = false;
    if (ConfigLogHook hook = logHook.load(); hook != nullptr) {
        // The hook owns the Log from here, so the parser forgets it and configParserGetLog returns
        // null.
        parser->log = nullptr;
        hook(log);
        return 1;
    }
    Log* current = qvLog.load(std::memory_order_relaxed);
    if (logsAreEquivalent(log, current) != 0) {
        logClose(log);
        parser->log = nullptr;
        return 1;
    }
    // The file already open with another level: only the level changes. A
    // web server's children could not open again a file their root parent
    // made, and the lines go on in the same file either way.
    if (current != nullptr && current->file != nullptr && current->logFunc == nullptr &&
        current->fileName != nullptr && log->fileName != nullptr &&
        strcmp(current->fileName, log->fileName) == 0) {
        // Example: app.log is open at Warn and the file now asks for app.log at Trace; the open
        // log becomes Trace and the new object is closed without having been opened. A log in use
        // that has a logFunc or no open file does not come here and is replaced below. Relaxed
        // order is enough because the level stands alone and no other data is published with it.
        current->level.store(log->level.load(std::memory_order_relaxed), std::memory_order_relaxed);
        logClose(log);
        parser->log = nullptr;
        return 1;
    }
    if (logOpen(log) == 0) {
        // Saved at once, since the logging and printing that follow may change errno before the
        // last message uses it.
        int error = errno;
        // The text may belong to the Log, so the Log is closed only after the last message that
        // prints the name.
        const char* file = printable(logGetFilename(log));
        QV_ERROR("qv_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d", file,
                 error);
        // Repeated on stdout and stderr because at start-up there may be no log in use that could
        // carry the error.
        fprintf(stdout,
                "qv_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d\n", file,
                error);
        fprintf(stderr,
                "qv_config_parser: handleLogEnd: Failed to open log file: '%s', OS Err: %d\n", file,
                error);
        // Whatever the old log's level, say that the new Log element is not in
        // force, so that a later "successfully reloaded" is not read as if it were.
        if (current != nullptr)
            logWarn(current,
                    "qv_config_parser: handleLogEnd: The Log element for '%s' at level %s is not "
                    "applied (%s); the previous log stays in use at level %s",
                    file, getLevelString((int)log->level.load(std::memory_order_relaxed)),
                    strerror(error),
                    getLevelString((int)current->level.load(std::memory_order_relaxed)));
        logClose(log);
        parser->log = nullptr;
        return 1;
    }
    // The log it replaces stays open: other threads may still be writing to it.
    qvLog.store(log, std::memory_order_release);
    return 1;
}

// ---------------------------------------------------------------- virtual hosts

int handleVhostGroupStart(ConfigParser* parser, List* attributes, const char*) {
    // The group is parked in the parser so that the VirtualHost elements that follow can find it;
    // they are added one by one at their own ends. Routes refer to the group by its name.
    VhostGroup* group = vhostGroupCreate();
    if (group == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentVhostGroup = group;
    parser->vhostGroupPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        if (is(attributeName(pair), "Name") && vhostGroupSetName(group, attributeValue(pair)) == 0)
            return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// Moves the finished group into the Config. A flag that is already down means there is no group to
// hand over, and the end passes without error.
int handleVhostGroupEnd(ConfigParser* parser, const char*) {
    if (!parser->vhostGroupPending) return 1;
    // The flag goes down before the group is handed over, because both outcomes end the parser's
    // ownership: the Config takes the group, or it is destroyed just below. Were the flag still
    // up, configParserDestroy would free the group again. The other end handlers follow the same
    // rule.
    parser->vhostGroupPending = false;
    if (configAddVhostGroup(parser->config, parser->currentVhostGroup) == 0) {
        vhostGroupDestroy(parser->currentVhostGroup);
        parser->currentVhostGroup = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// Creates a virtual host from its Name. A Name that cannot be parsed costs only this host, not the
// reading: the object is destroyed, the flag goes down and handleVhostEnd then finds nothing to
// add.
int handleVhostStart(ConfigParser* parser, List* attributes, const char*) {
    Vhost* vhost = vhostCreate();
    if (vhost == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentVhost = vhost;
    parser->vhostPending = true;
    // Starts at 1, so an element without a Name keeps the host as vhostCreate made it. With a
    // repeated Name only the result of the last one counts.
    int defined = 1;
    for (NvPair* pair : Attributes(attributes)) {
        if (is(attributeName(pair), "Name"))
            defined = vhostSetHostname(vhost, attributeValue(pair));
    }
    if (defined == 0) {
        // A definition that cannot be parsed must not stand for every host
        // on port 80: the virtual host is left out (its ERROR is logged).
        vhostDestroy(vhost);
        // The pointer and the flag must both be cleared after the destroy; otherwise
        // handleVhostEnd would add a freed host to the group.
        parser->currentVhost = nullptr;
        parser->vhostPending = false;
    }
    return 1;
}

int handleVhostEnd(ConfigParser* parser, const char*) {
    if (!parser->vhostPending) return 1;
    // Tested while the flag is still up: on this error the parser remains the owner and
    // configParserDestroy frees the host. The same order is used for Uri, TrustedProxy, Server and
    // filters.
    if (parser->currentVhostGroup == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleVhostEnd: VirtualHost element outside of a VirtualHostGroup element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->vhostPending = false;
    if (vhostGroupAddVhost(parser->currentVhostGroup, parser->currentVhost) == 0) {
        vhostDestroy(parser->currentVhost);
        parser->currentVhost = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// ---------------------------------------------------------------- URIs

int handleUriGroupStart(ConfigParser* parser, List* attributes, const char*) {
    // Works as the virtual host group does: the Uri elements inside are attached to
    // currentUriGroup as each of them ends.
    UriGroup* group = uriGroupCreate();
    if (group == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentUriGroup = group;
    parser->uriGroupPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        if (is(attributeName(pair), "Name") && uriGroupSetName(group, attributeValue(pair)) == 0)
            return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// The group reaches the Config only here, with its Uri elements already in it, so a reading that
// stops inside the group leaves the Config without it.
int handleUriGroupEnd(ConfigParser* parser, const char*) {
    if (!parser->uriGroupPending) return 1;
    parser->uriGroupPending = false;
    if (configAddUriGroup(parser->config, parser->currentUriGroup) == 0) {
        uriGroupDestroy(parser->currentUriGroup);
        parser->currentUriGroup = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// Creates a Uri with its pattern and the names of its affinity cookie and URL identifier.
// Attributes other than these three are ignored by the reader.
int handleUriStart(ConfigParser* parser, List* attributes, const char*) {
    Uri* uri = uriCreate();
    if (uri == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentUri = uri;
    parser->uriPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Name")) {
            // an empty name is kept and never matches; only a lost copy matters
            (void)uriSetName(uri, value);
            // The setter's result cannot tell an empty name from a failed copy, so the stored name
            // is asked for instead: null means the copy was lost.
            if (uriGetName(uri) == nullptr) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "AffinityCookie")) {
            if (uriSetAffinityCookie(uri, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "AffinityURLIdentifier")) {
            if (uriSetAffinityURL(uri, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        }
    }
    return 1;
}

// Attaches the Uri to the open group. If the group cannot take it, the Uri is destroyed here,
// because its flag is already down and nobody else would free it.
int handleUriEnd(ConfigParser* parser, const char*) {
    if (!parser->uriPending) return 1;
    if (parser->currentUriGroup == nullptr) {
        QV_ERROR("qv_config_parser: handleUriEnd: Uri element outside of a UriGroup element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->uriPending = false;
    if (uriGroupAddUri(parser->currentUriGroup, parser->currentUri) == 0) {
        uriDestroy(parser->currentUri);
        parser->currentUri = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// ---------------------------------------------------------------- trusted proxies

int handleTproxyGroupStart(ConfigParser* parser, List*, const char*) {
    // The group has no name and its attributes are not read: it is not looked up by routes but
    // added to the Config as a whole.
    TrustedProxyGroup* group = tproxyGroupCreate();
    if (group == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentTproxyGroup = group;
    parser->tproxyGroupPending = true;
    return 1;
}

// Hands the group with its proxies to the Config, or destroys it when the Config cannot take it.
int handleTproxyGroupEnd(ConfigParser* parser, const char*) {
    if (!parser->tproxyGroupPending) return 1;
    parser->tproxyGroupPending = false;
    if (configAddTproxyGroup(parser->config, parser->currentTproxyGroup) == 0) {
        tproxyGroupDestroy(parser->currentTproxyGroup);
        parser->currentTproxyGroup = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// A host name that is refused does not fail here but at the element's end, where the lowered flag
// is noticed. An element without a Name keeps the proxy as tproxyCreate made it.
int handleTproxyStart(ConfigParser* parser, List* attributes, const char*) {
    TrustedProxy* proxy = tproxyCreate();
    if (proxy == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentTproxy = proxy;
    parser->tproxyPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        if (is(attributeName(pair), "Name") &&
            tproxySetHostname(proxy, attributeValue(pair)) == 0) {
            // the element has no proxy: its end fails the reading
            tproxyDestroy(proxy);
            parser->currentTproxy = nullptr;
            parser->tproxyPending = false;
            // The loop has to stop: the proxy is gone, and a further Name attribute would be
            // written into freed memory.
            break;
        }
    }
    return 1;
}

int handleTproxyEnd(ConfigParser* parser, const char*) {
    // Stricter than handleVhostEnd, which passes over a host it could not define: a proxy that
    // could not be defined ends the reading.
    if (!parser->tproxyPending) return fail(parser, RC_NOT_FOUND);
    if (parser->currentTproxyGroup == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleTproxyEnd: TrustedProxy element outside of a TrustedProxyGroup element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->tproxyPending = false;
    if (tproxyGroupAddTproxy(parser->currentTproxyGroup, parser->currentTproxy) == 0) {
        tproxyDestroy(parser->currentTproxy);
        parser->currentTproxy = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// ---------------------------------------------------------------- server groups and servers

int handleServerGroupStart(ConfigParser* parser, List* attributes, const char*) {
    // Creates a cluster, gives it the defaults of the Config and then applies its own attributes.
    // Its servers come later and are attached by handleServerEnd.
    ServerGroup* group = serverGroupCreate();
    if (group == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentServerGroup = group;
    parser->serverGroupPending = true;
    // A cluster that starts before the Config element has no defaults to copy; it keeps those of
    // serverGroupCreate.
    if (attributes != nullptr && parser->config != nullptr) {
        serverGroupSetFailoverToNext(group, configGetFailoverToNext(parser->config) != 0 ? 1 : 0);
        serverGroupSetBusyDown(group, configGetBusyDown(parser->config) != 0 ? 1 : 0);
    }
    // Null as long as no CloneSeparator was wrong. Otherwise it points to the offending attribute
    // text, or to an empty text when there was no value. A later valid CloneSeparator in the same
    // element does not clear it.
    const char* badSeparator = nullptr;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Name")) {
            if (serverGroupSetName(group, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "CloneSeparator")) {
            // One byte: session identifiers are ASCII, and the parse looks
            // for a single char.
            if (value != nullptr && value[0] != '\0' && value[1] == '\0')
                serverGroupSetCloneSeparator(group, value[0]);
            else
                badSeparator = value != nullptr ? value : "";
        } else if (is(name, "RetryInterval")) {
            serverGroupSetRetryInterval(group, toInt32(value));
        } else if (is(name, "ServerIOTimeoutRetry")) {
            serverGroupSetServerIOTimeoutRetry(group, toInt32(value));
        } else if (is(name, "RemoveSpecialHeaders")) {
            serverGroupSetRemoveSpecialHeaders(group, stringToInvertedBoolean(value));
        } else if (is(name, "CloneSeparatorChange")) {
            serverGroupSetUseAlternateCloneSeparator(group, stringToInvertedBoolean(value));
        } else if (is(name, "LoadBalance")) {
            // Any other text leaves the method that serverGroupCreate chose, without a message
            // from the reader.
            if (is(value, "Round Robin"))
                serverGroupSetLoadBalance(group, 1);
            else if (is(value, "Random"))
                serverGroupSetLoadBalance(group, 2);
        } else if (is(name, "IgnoreAffinityRequests")) {
            serverGroupSetIgnoreAffinityRequests(group, stringToInvertedBoolean(value));
        } else if (is(name, "PostSizeLimit")) {
            serverGroupSetPostSizeLimit(group, toInt32(value));
        } else if (is(name, "PostBufferSize")) {
            // KiB to bytes, kept within 32 bits instead of wrapping
            int64_t bytes = static_cast<int64_t>(toInt32(value)) * 1024;
            // Worked numbers: 3 becomes 3072; 2097151 becomes 2147482624 and still fits; 2097152
            // would be 2147483648, one more than an int32_t can hold, and is stored as 2147483647.
            // A negative value stays negative, so -1 becomes -1024.
            if (bytes > INT32_MAX) bytes = INT32_MAX;
            if (bytes < INT32_MIN) bytes = INT32_MIN;
            serverGroupSetPostBufferSize(group, static_cast<int32_t>(bytes));
        } else if (is(name, "GetDWLMTable")) {
            serverGroupSetDWLMTable(group, stringToBoolean(value));
        }
    }
    // Reported once the loop is done, so that the message can name the
    // cluster whichever order the attributes were written in.
    if (badSeparator != nullptr) {
        QV_ERROR(
            "qv_config_parser: handleServerGroupStart: ServerCluster %s: CloneSeparator must be one character, not '%s'",
            printable(serverGroupGetName(group)), badSeparator);
        // The cluster stays pending after this error and is freed by configParserDestroy, not
        // here.
        return fail(parser, RC_NOT_FOUND);
    }
    return 1;
}

// Checks and completes the cluster before the Config gets it. Weights and the failover setting
// depend on the whole set of servers, so they can be settled only now.
int handleServerGroupEnd(ConfigParser* parser, const char*) {
    if (!parser->serverGroupPending) return 1;
    ServerGroup* group = parser->currentServerGroup;
    // A cluster can also be empty because takeEndingServer dropped its servers. IgnoreDNSFailures
    // therefore lets single servers go, but a cluster left with none still ends the reading.
    if (serverGroupGetNumServers(group) == 0) {
        QV_ERROR(
            "qv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers");
        return fail(parser, RC_NOT_FOUND);
    }
    normalizeServerGroupWeights(group);
    ensureLoneServerFailover(group);
    // Lowered only after the check for servers, so that an empty cluster is still owned by the
    // parser when the reading fails.
    parser->serverGroupPending = false;
    if (configAddServerGroup(parser->config, group) == 0) {
        serverGroupDestroy(group);
        parser->currentServerGroup = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// A Server inside PrimaryServers or BackupServers only names a member.
int addServerName(ConfigParser* parser, List* attributes) {
    ServerGroup* group = parser->currentServerGroup;
    if (group == nullptr) return fail(parser, RC_NOT_FOUND);
    for (NvPair* pair : Attributes(attributes)) {
        if (!is(attributeName(pair), "Name")) continue;
        // The two lists are told apart by the primary flag alone: when it is down, the backup list
        // must be the open one, as inServerList has already found that one of them is.
        int added = parser->inPrimaryServers != 0
                        ? serverGroupAddPrimaryServerName(group, attributeValue(pair))
                        : serverGroupAddBackupServerName(group, attributeValue(pair));
        if (added == 0) return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// Tells a Server that only names a member from one that defines a server. Start, end and the
// nesting test in startElement all ask here, so they agree about the same element. A
// ClusterAddress is always a definition, even inside a list.
bool inServerList(ConfigParser* parser, const char* element) {
    return (parser->inPrimaryServers != 0 || parser->inBackupServers != 0) && is(element, "Server");
}

// Start of Server and ClusterAddress.
int handleServerStart(ConfigParser* parser, List* attributes, const char* element) {
    // Must come before serverCreate: a name in a list would otherwise become a second, empty
    // server of the cluster.
    if (inServerList(parser, element)) return addServerName(parser, attributes);

    Server* server = serverCreate();
    if (server == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentServer = server;
    // While this flag is up, a second Server or a ClusterAddress is refused by startElement, since
    // both use currentServer.
    parser->serverPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Name")) {
            if (serverSetName(server, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "CloneID")) {
            if (serverSetCloneID(server, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "LoadBalanceWeight")) {
            int32_t weight = toInt32(value);
            // The limit is at zero: a weight of 0 is accepted and stored, -1 ends the reading. The
            // server is still pending then and is freed with the parser.
            if (weight < 0) {
                QV_ERROR("qv_config_parser: handleServerStart: %s must be a positive integer: %d",
                         name, weight);
                return fail(parser, RC_NOT_FOUND);
            }
            serverSetWLBMaxWt(server, weight);
        } else if (is(name, "WaitForContinue")) {
            serverSetWaitForContinue(server, stringToBoolean(value));
        } else if (is(name, "ContinueTimeout")) {
            serverSetContinueTimeout(server, toInt32(value));
        } else if (is(name, "ExtendedHandshake")) {
            serverSetUseExtendedHandshake(server, stringToBoolean(value));
        } else if (is(name, "ConnectTimeout")) {
            serverSetConnectTimeout(server, parseInteger(value));
        } else if (is(name, "ServerIOTimeout")) {
            serverSetServerIOTimeout(server, toInt32(value));
        } else if (is(name, "MaxConnections")) {
            serverSetMaxConnectionsCount(server, toInt32(value));
        }
    }
    return 1;
}

// The server whose end is being handled, taken from the parser, or null when
// it is to be dropped (skip-server flag) or there is none to hand over.
Server* takeEndingServer(ConfigParser* parser) {
    // Null is no error: both callers then return 1 and leave the cluster as it is.
    if (!parser->serverPending) return nullptr;
    Server* server = parser->currentServer;
    if (parser->skipServer != 0) {
        // a transport could not be resolved and IgnoreDNSFailures is set
        parser->skipServer = 0;
        // skipServer was reset just above because it concerns this server alone; left set, it
        // would drop the next one too. The server's flag and pointer go as well, so that neither
        // the parser nor a later handler touches the freed object.
        parser->serverPending = false;
        parser->currentServer = nullptr;
        serverDestroy(server);
        return nullptr;
    }
    // The pending flag is still up at this point. The caller lowers it once it knows that there is
    // a cluster to take the server.
    return server;
}

// Adds the finished server, with its transports, to the open cluster. A server whose transport
// failed under IgnoreDNSFailures never gets that far, because takeEndingServer has destroyed it.
int handleServerEnd(ConfigParser* parser, const char* element) {
    // The member name was stored at the start of the element, so its end has nothing to do.
    if (inServerList(parser, element)) return 1;
    Server* server = takeEndingServer(parser);
    if (server == nullptr) return 1;
    if (parser->currentServerGroup == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleServerEnd: Server element outside of a ServerCluster element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->serverPending = false;
    if (serverGroupAddServer(parser->currentServerGroup, server) == 0) {
        serverDestroy(server);
        parser->currentServer = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// The cluster holds this server apart from its members: it goes through its own setter and not
// through serverGroupAddServer. That setter gives no result, so there is no failure to undo.
int handleClusterAddressEnd(ConfigParser* parser, const char*) {
    Server* server = takeEndingServer(parser);
    if (server == nullptr) return 1;
    if (parser->currentServerGroup == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleClusterAddressEnd: ClusterAddress element outside of a ServerCluster element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->serverPending = false;
    serverGroupSetClusterAddrServer(parser->currentServerGroup, server);
    return 1;
}

// Gives the current group a new, empty name list for PrimaryServers or BackupServers.
int startServerList(ConfigParser* parser, bool primary) {
    ServerGroup* group = parser->currentServerGroup;
    // Only the message depends on the kind of list; in both cases the flag stays down, so a Server
    // that follows is not taken for a member name.
    if (group == nullptr) {
        if (primary)
            QV_ERROR(
                "qv_config_parser: handlePrimaryServersStart: PrimaryServers element outside of a ServerCluster element");
        else
            QV_ERROR(
                "qv_config_parser: handleBackupServersStart: BackupServers element outside of a ServerCluster element");
        return fail(parser, RC_NOT_FOUND);
    }
    // The list is created here and handed to the cluster in the next step. The flag is raised
    // last, when addServerName has a list to fill.
    List* names = listCreate();
    if (names == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    if (primary) {
        serverGroupSetPrimaryServerList(group, names);
        parser->inPrimaryServers = 1;
    } else {
        serverGroupSetBackupServerList(group, names);
        parser->inBackupServers = 1;
    }
    return 1;
}

int handlePrimaryServersStart(ConfigParser* parser, List*, const char*) {
    return startServerList(parser, true);
}

int handlePrimaryServersEnd(ConfigParser* parser, const char*) {
    // From here a Server element defines a server again.
    parser->inPrimaryServers = 0;
    return 1;
}

int handleBackupServersStart(ConfigParser* parser, List*, const char*) {
    return startServerList(parser, false);
}

int handleBackupServersEnd(ConfigParser* parser, const char*) {
    // Each list lowers only its own flag, so the other list's state is not disturbed.
    parser->inBackupServers = 0;
    return 1;
}

// ---------------------------------------------------------------- transports

int handleTransportStart(ConfigParser* parser, List* attributes, const char*) {
    Transport* transport = transportCreate();
    if (transport == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    // A non-null currentTransport also tells handlePropertyStart that a Property belongs to this
    // transport and not to the Config.
    parser->currentTransport = transport;
    parser->transportPending = true;
    // Records that the attribute was present and not what it said, because no stored number could
    // stand for "not given" without excluding that number from use.
    bool ttlGiven = false;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Hostname")) {
            if (transportSetHostname(transport, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "Port")) {
            transportSetPort(transport, toInt32(value));
        } else if (is(name, "Protocol")) {
            if (transportSetProtocol(transport, value) == 0) return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "ConnectionTTL")) {
            transportSetConnectionTTL(transport, toInt32(value));
            ttlGiven = true;
        }
    }
    if (attributes != nullptr && !ttlGiven)
        transportSetConnectionTTL(transport, DEFAULT_CONNECTION_TTL);
    return 1;
}

// Hands the transport, complete with its properties, to its server. This waits for the element's
// end because serverAddTransport needs those properties along with the TLS settings of the Config.
int handleTransportEnd(ConfigParser* parser, const char*) {
    if (!parser->transportPending) return 1;
    Transport* transport = parser->currentTransport;
    // Let go before anything can fail, since the transport is either destroyed below or taken by
    // serverAddTransport. Clearing the pointer also sends a later Property to the Config again.
    parser->currentTransport = nullptr;
    parser->transportPending = false;
    Server* server = parser->currentServer;
    if (server == nullptr) {
        transportDestroy(transport);
        QV_ERROR(
            "qv_config_parser: handleTransportEnd: Transport element outside of a Server element");
        return fail(parser, RC_NOT_FOUND);
    }
    // Not null here: endElement refuses any element that ends before a Config exists.
    Config* config = parser->config;
    // the Config element's attributes come before any transport
    transport->disableNagle = configShouldDisableASNagle(config);
    // serverAddTransport takes the transport whatever happens
    int added = serverAddTransport(server, transport, configGetTLSEnvironments(config),
                                   configGetSSLConsolidation(config), configGetPKCSDriver(config),
                                   configGetPKCSPassword(config), configGetStrictSecurity(config),
                                   configGetAutoSecurity(config), configGetCertValidate(config));
    // A transport that could not be added either ends the reading or, with IgnoreDNSFailures,
    // marks the whole server to be dropped at its end, even if its other transports were added.
    // Example: of two transports the second fails; the server is destroyed and the next server is
    // read as usual.
    if (added == 0) {
        if (parser->ignoreDNSFailures == 0) return fail(parser, RC_NOT_FOUND);
        // Only a server still being read can be left out at its end.
        if (parser->serverPending) parser->skipServer = 1;
    }
    return 1;
}

// ---------------------------------------------------------------- properties

int handlePropertyStart(ConfigParser* parser, List* attributes, const char*) {
    // Creates a name and value pair for the Transport that is open, or else for the Config. For
    // the Config the attributes are stored as they come; for a transport they are first collected
    // and then stored in a fixed order.
    Property* property = propertyCreate();
    if (property == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentProperty = property;
    parser->propertyPending = true;
    // Fixed at the start and used again by handlePropertyEnd, so that the place where the property
    // goes matches the way it was filled.
    parser->propertyInTransport = parser->currentTransport != nullptr;

    // Inside a Transport the name is set before the value, so that the
    // install-root rule of propertySetName (top-level properties only) cannot fire.
    const char* transportName = nullptr;
    // Both pointers borrow the text of the attribute list and are used only within this call. With
    // Value written before Name, both are simply held until the loop is done.
    const char* transportValue = nullptr;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        if (is(name, "Name")) {
            if (parser->propertyInTransport)
                transportName = value;
            else if (propertySetName(property, value) == 0)
                return fail(parser, RC_RESOURCE_ERROR);
        } else if (is(name, "Value")) {
            if (parser->propertyInTransport)
                transportValue = value;
            else if (propertySetValue(property, value) == 0)
                return fail(parser, RC_RESOURCE_ERROR);
        } else {
            // An unknown attribute ends the reading here, so a misspelt Name or Value cannot leave
            // a half-filled property in the configuration.
            QV_ERROR("qv_config_parser: handlePropertyStart: Unknown attribute: %s", name);
            return fail(parser, RC_NOT_FOUND);
        }
    }
    // Null means the attribute was absent, and then the field is left as propertyCreate made it.
    if (transportName != nullptr && propertySetName(property, transportName) == 0)
        return fail(parser, RC_RESOURCE_ERROR);
    if (transportValue != nullptr && propertySetValue(property, transportValue) == 0)
        return fail(parser, RC_RESOURCE_ERROR);
    return 1;
}

// Passes the property to the owner chosen at its start. The two owners differ on failure: the
// transport frees what it cannot keep, while for the Config the property has to be destroyed here.
int handlePropertyEnd(ConfigParser* parser, const char*) {
    if (!parser->propertyPending) return 1;
    Property* property = parser->currentProperty;
    parser->propertyPending = false;
    if (parser->propertyInTransport && parser->currentTransport != nullptr) {
        // transportAddProperty frees a property it cannot keep
        if (transportAddProperty(parser->currentTransport, property) == 0) {
            // Only forgotten, not destroyed, as it has already been freed; a destroy here would
            // free it twice.
            parser->currentProperty = nullptr;
            return fail(parser, RC_RESOURCE_ERROR);
        }
        return 1;
    }
    if (configAddProperty(parser->config, property) == 0) {
        // configAddProperty leaves a refused property with the caller, unlike the transport's
        // version above.
        propertyDestroy(property);
        parser->currentProperty = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// ---------------------------------------------------------------- routes

int handleRouteStart(ConfigParser* parser, List* attributes, const char*) {
    // Stores only the names of the groups the route joins. They are turned into objects by
    // resolveConfigRoutes at the end of Config, and a name that finds nothing is reported there.
    Route* route = routeCreate();
    if (route == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentRoute = route;
    parser->routePending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        // Stays 1 for an attribute that is not known, which is thus ignored. ServerGroup and
        // ServerCluster fill the same field, so if both are given the later one counts.
        int stored = 1;
        if (is(name, "VirtualHostGroup"))
            stored = routeSetVhostGroupName(route, value);
        else if (is(name, "UriGroup"))
            stored = routeSetUriGroupName(route, value);
        else if (is(name, "ServerGroup") || is(name, "ServerCluster"))
            stored = routeSetServerGroupName(route, value);
        if (stored == 0) return fail(parser, RC_NOT_FOUND);
    }
    return 1;
}

// Adds the route to the Config while its group names are still unresolved. Its line was noted by
// handleStartElement when the Route object was made.
int handleRouteEnd(ConfigParser* parser, const char*) {
    if (!parser->routePending) return 1;
    parser->routePending = false;
    if (configAddRoute(parser->config, parser->currentRoute) == 0) {
        routeDestroy(parser->currentRoute);
        parser->currentRoute = nullptr;
        return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

// ---------------------------------------------------------------- request metrics

int handleReqMetricsStart(ConfigParser* parser, List* attributes, const char*) {
    // Creates the metrics settings from the attributes. The object stays open until the element's
    // end, so that the filters inside can be attached to it.
    QVReqMetrics* rm = reqMetricsCreate();
    if (rm == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentReqMetrics = rm;
    parser->reqMetricsPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        const char* value = attributeValue(pair);
        int accepted = 1;
        if (is(name, "rmEnabled"))
            accepted = reqMetricsSetRmEnabled(rm, value);
        else if (is(name, "armEnabled"))
            accepted = reqMetricsSetArmEnabled(rm, value);
        else if (is(name, "loggingEnabled"))
            accepted = reqMetricsSetLogEnabled(rm, value);
        else if (is(name, "traceLevel"))
            accepted = reqMetricsSetTraceLevel(rm, value);
        // The setters judge the values: one they do not accept ends the reading, while an
        // attribute with an unknown name is ignored.
        if (accepted == 0) return fail(parser, RC_NOT_FOUND);
    }
    return 1;
}

int handleReqMetricsEnd(ConfigParser* parser, const char*) {
    if (!parser->reqMetricsPending) return 1;
    parser->reqMetricsPending = false;
    // the Config takes it, replacing one set by an earlier element
    configSetReqMetrics(parser->config, parser->currentReqMetrics);
    // Printed at the end of the element, when the filters have been added. The pointer is still
    // good although the Config now owns the object.
    reqMetricsPrintConfig(parser->currentReqMetrics);
    return 1;
}

int handleFiltersStart(ConfigParser* parser, List* attributes, const char*) {
    // Opens one filter, to which the filterValues elements that follow add their entries. Type and
    // enable are checked by their setters, and a refused value ends the reading.
    ReqMetricsFilterConfig* filter = reqMetricsFilterConfigCreate();
    if (filter == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    parser->currentFilterConfig = filter;
    parser->filterConfigPending = true;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        int accepted = 1;
        if (is(name, "type"))
            accepted = reqMetricsSetFiltersType(filter, attributeValue(pair));
        else if (is(name, "enable"))
            accepted = reqMetricsSetFiltersEnable(filter, attributeValue(pair));
        if (accepted == 0) return fail(parser, RC_NOT_FOUND);
    }
    return 1;
}

int handleFiltersEnd(ConfigParser* parser, const char*) {
    if (!parser->filterConfigPending) return 1;
    // filters must stand inside RequestMetrics, because the finished filter has no other owner to
    // go to.
    if (parser->currentReqMetrics == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleFiltersEnd: filters element outside of a RequestMetrics element");
        return fail(parser, RC_NOT_FOUND);
    }
    parser->filterConfigPending = false;
    reqMetricsAddFilterConfig(parser->currentReqMetrics, parser->currentFilterConfig);
    // The metrics object owns it now and frees a filter of a type it does not
    // use: later values must not reach it.
    parser->currentFilterConfig = nullptr;
    return 1;
}

int handleFilterValuesStart(ConfigParser* parser, List* attributes, const char*) {
    // filterValues makes no object of its own and has no end handler: it adds directly to the open
    // filter. handleFiltersEnd clears that pointer, so an element that comes too late is caught
    // here and not written into a filter that may be gone.
    if (parser->currentFilterConfig == nullptr) {
        QV_ERROR(
            "qv_config_parser: handleFilterValuesStart: filterValues element outside of a filters element");
        return fail(parser, RC_NOT_FOUND);
    }
    const char* value = nullptr;
    // An entry is off unless enable says "true"; a missing attribute or another text leaves 0.
    int32_t enable = 0;
    for (NvPair* pair : Attributes(attributes)) {
        const char* name = attributeName(pair);
        if (is(name, "value"))
            value = attributeValue(pair);
        else if (is(name, "enable"))
            enable = is(attributeValue(pair), "true") ? 1 : 0;
    }
    char* copy = nullptr;
    if (value != nullptr) {
        // The attribute text is only borrowed for the length of this call, while the filter
        // outlives it, so the filter is given a copy.
        copy = strdup(value);
        if (copy == nullptr) return fail(parser, RC_RESOURCE_ERROR);
    }
    // a missing value is rejected
    if (reqMetricsAddFilterValue(parser->currentFilterConfig, copy, enable) == 0)
        return fail(parser, RC_NOT_FOUND);
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- parser

ConfigParser* configParserCreate(const char* filename) {
    // Null is returned for a null name and when memory runs out, with nothing left behind. The
    // caller frees the result with configParserDestroy.
    if (filename == nullptr) return nullptr;
    // set by value-initialisation: every flag, the status and every pointer
    auto* parser = new (std::nothrow) ConfigParser{};
    if (parser == nullptr) return nullptr;
    parser->fileName = strdup(filename);
    if (parser->fileName == nullptr) {
        delete parser;
        return nullptr;
    }
    // without memory for it the reading only goes without its warnings
    parser->check = configCheckCreate(filename);
    return parser;
}

// Reads the whole file and returns 1, or 0 with the reason in the status. On failure a partly
// built Config may remain in the parser and is freed by configParserDestroy when asked to. One
// parser serves one reading, as nothing here resets the Config or configEnded.
int configParserParse(ConfigParser* parser) {
    if (parser == nullptr) return 0;
    const char* file = parser->fileName;
    parser->sxpParser = sxpCreate(file);
    if (parser->sxpParser == nullptr) {
        QV_ERROR(
            "qv_config_parser: configParserParse: Failed to create the sxpParser object for %s",
            file);
        fprintf(
            stderr,
            "qv_config_parser: configParserParse: Failed to create the sxpParser object for %s\n",
            file);
        fprintf(
            stdout,
            "qv_config_parser: configParserParse: Failed to create the sxpParser object for %s\n",
            file);
        parser->status = RC_RESOURCE_ERROR;
        // Every way out finishes the check exactly once. The 0 says that the file was not read to
        // its end, so findings about the file as a whole, such as missing routes, are not made
        // from a part of it.
        configCheckFinish(parser->check, 0);
        return 0;
    }
    sxpSetStartFunc(parser->sxpParser, handleStartElement);
    sxpSetEndFunc(parser->sxpParser, handleEndElement);
    // Has to be set before sxpParse, since both callbacks cast this argument to the parser without
    // a test.
    sxpSetCallbackArg(parser->sxpParser, parser);
    if (sxpParse(parser->sxpParser) == 0) {
        QV_ERROR("qv_config_parser: configParserParse: Failed to parse the config file %s", file);
        fprintf(stderr, "qv_config_parser: configParserParse: Failed to parse the config file %s\n",
                file);
        fprintf(stdout, "qv_config_parser: configParserParse: Failed to parse the config file %s\n",
                file);
        // A handler that refused an element has already left its own status, which must survive.
        // It is still 0 when the XML itself could not be read, and then gets a general code so
        // that a failure never looks like success.
        if (parser->status == 0) parser->status = RC_NOT_FOUND;
        configCheckFinish(parser->check, 0);
        return 0;
    }
    configCheckFinish(parser->check, 1);
    // Runs only for a file that was read completely.
    echoConfigFile(file);
    // every reading gets its route index; without one, matching walks the routes
    if (parser->config != nullptr) parser->config->routeIndex = routeIndexCreate(parser->config);
    return 1;
}

// Returns a plain pointer and transfers nothing by itself. A caller that keeps the Config must
// pass 0 to configParserDestroy, or it is destroyed with the parser.
Config* configParserGetConfig(ConfigParser* parser) {
    return parser != nullptr ? parser->config : nullptr;
}
// Null when there was no Log element, when the hook took the log, or when handleLogEnd closed it
// because it was not needed or did not open. Otherwise, after a complete reading, it is the log
// installed in qvLog.
Log* configParserGetLog(ConfigParser* parser) {
    return parser != nullptr ? parser->log : nullptr;
}
// 0 means that no failure was recorded, which is also the answer for a null parser.
int32_t configParserGetStatus(ConfigParser* parser) {
    return parser != nullptr ? parser->status : 0;
}

// Frees the parser and whatever it still owns, which after a failed reading can be a chain such as
// a transport, its server and its cluster. These were not yet attached to each other, so each is
// freed by its own flag and none twice. It returns 1 in every case and accepts null.
int configParserDestroy(ConfigParser* parser, int destroyConfig) {
    if (parser == nullptr) return 1;
    free(parser->fileName);
    // what no parent took
    if (parser->logPending) logClose(parser->log);
    if (parser->propertyPending) propertyDestroy(parser->currentProperty);
    if (parser->transportPending) transportDestroy(parser->currentTransport);
    if (parser->serverPending) serverDestroy(parser->currentServer);
    if (parser->serverGroupPending) serverGroupDestroy(parser->currentServerGroup);
    if (parser->routePending) routeDestroy(parser->currentRoute);
    if (parser->uriPending) uriDestroy(parser->currentUri);
    if (parser->uriGroupPending) uriGroupDestroy(parser->currentUriGroup);
    if (parser->vhostPending) vhostDestroy(parser->currentVhost);
    if (parser->vhostGroupPending) vhostGroupDestroy(parser->currentVhostGroup);
    if (parser->tproxyPending) tproxyDestroy(parser->currentTproxy);
    if (parser->tproxyGroupPending) tproxyGroupDestroy(parser->currentTproxyGroup);
    if (parser->filterConfigPending) reqMetricsFilterConfigDestroy(parser->currentFilterConfig);
    if (parser->reqMetricsPending) reqMetricsDestroy(parser->currentReqMetrics);
    // Pending objects are not yet part of the Config, so freeing them above does not overlap with
    // this. With 0 the Config lives on and belongs to the caller.
    if (destroyConfig != 0) configDestroy(parser->config);
    configCheckDestroy(parser->check);
    sxpDestroy(parser->sxpParser);
    delete parser;
    return 1;
}

namespace {

// Decides whether an element may start here, then runs its handler. Rules about the proper parent
// are left to the handlers, many of which apply them only at the element's end.
int startElement(ConfigParser* parser, const char* name, List* attributes) {
    const ElementHandlers* element = findElement(name);
    // An unknown element is passed over, but not its content: known elements inside it are handled
    // as if it were not there. As this comes before the test below, unknown elements are also let
    // through after the end of Config.
    if (element == nullptr) return 1;
    if (parser->configEnded) {
        QV_ERROR(
            "qv_config_parser: handleStartElement: %s element after the end of the Config element",
            name);
        return fail(parser, RC_NOT_FOUND);
    }
    // The name from the table is compared, so the test holds however the file spells Config.
    bool nestedConfig = is(element->name, "Config") && parser->config != nullptr;
    // Rows that share a flag exclude each other: a ServerGroup inside a ServerCluster is refused,
    // and so is a Server inside a ClusterAddress. A Server in a name list is exempt, because it
    // creates nothing that could overwrite the open object.
    bool nestedKind =
        element->pending != nullptr && parser->*(element->pending) && !inServerList(parser, name);
    if (nestedConfig || nestedKind) {
        QV_ERROR(
            "qv_config_parser: handleStartElement: %s element inside another element of its kind",
            name);
        return fail(parser, RC_NOT_FOUND);
    }
    // The handler gets the name as the file spells it; the server handlers use it to tell Server
    // from ClusterAddress.
    return element->start(parser, attributes, name);
}

int endElement(ConfigParser* parser, const char* name) {
    // Comes before the lookup, so even an unknown element that ends before Config has started ends
    // the reading. It also lets the end handlers use the Config without a null test.
    if (parser->config == nullptr) {
        QV_ERROR("qv_config_parser: handleEndElement: current config is NULL");
        return fail(parser, RC_NOT_FOUND);
    }
    const ElementHandlers* element = findElement(name);
    // An unknown element may enclose the Config: its end comes after configEnded is set, but it
    // leaves here before that test.
    if (element == nullptr) return 1;
    // Only elements that enclose the Config element end after it: what they
    // made would join the Config after its names were resolved.
    if (parser->configEnded) {
        QV_ERROR("qv_config_parser: handleEndElement: %s element encloses the Config element",
                 name);
        return fail(parser, RC_NOT_FOUND);
    }
    if (element->end == nullptr) return 1;
    return element->end(parser, name);
}

}  // namespace

// The check sees every element before the reader does, and learns the line of
// an element the reader refuses.
int handleStartElement(const char* name, List* attributes, void* arg) {
    // Callback for each start tag. It finds the line, informs the check, runs the element and
    // reports back what came of it; the result tells the XML reader whether to go on.
    auto* parser = static_cast<ConfigParser*>(arg);
    int line = sxpGetTagLine(parser->sxpParser);
    configCheckStartElement(parser->check, name, attributes, line);
    // Comparing the flag before and after shows whether this very element made a Route. Testing it
    // only afterwards would also be true for any element inside an open Route, and would note the
    // wrong line for it.
    bool routeWasPending = parser->routePending;
    int ok = startElement(parser, name, attributes);
    if (ok == 0)
        configCheckElementFailed(parser->check, name, line);
    else if (!routeWasPending && parser->routePending)
        configCheckNoteRoute(parser->check, parser->currentRoute, line);
    return ok;
}

// Callback for each end tag. The check is told first, so it follows the nesting even when the
// reader refuses the end.
int handleEndElement(const char* name, void* arg) {
    auto* parser = static_cast<ConfigParser*>(arg);
    configCheckEndElement(parser->check, name);
    int ok = endElement(parser, name);
    // The line is asked for only on failure and is that of the tag at hand. A route with a missing
    // group is discovered at the end of Config, far from the Route itself; in that case the check
    // has already reported the Route's line and ignores this call.
    if (ok == 0) configCheckElementFailed(parser->check, name, sxpGetTagLine(parser->sxpParser));
    return ok;
}

// Null brings back the normal installation in qvLog. The change applies to every Log element that
// ends afterwards, in whichever parser.
void configParserSetLogHook(ConfigLogHook hook) { logHook.store(hook); }
