// The reader of plugin-cfg.xml: turns the file's elements into a Config with
// its groups, routes, properties, trusted proxies and request-metrics
// settings, and installs the log that the file names.
#pragma once

#include <cstdint>
#include <memory>

struct Config;
struct ConfigCheck;
struct List;
struct Log;
struct Property;
struct QVReqMetrics;
struct ReqMetricsFilterConfig;
struct Route;
struct Server;
struct ServerGroup;
struct SxpParser;
struct Transport;
struct TrustedProxy;
struct TrustedProxyGroup;
struct Uri;
struct UriGroup;
struct Vhost;
struct VhostGroup;

// One reading of one file. The "current" pointers name the object of the most
// recent element of each kind; a child element attaches to the current object
// of its parent's kind. They stay set after their element ends (except the
// transport), so they do not by themselves say who owns the object: the
// pending flags below do.
struct ConfigParser {
    char*                   fileName;            // owned copy
    int32_t                 inPrimaryServers;    // inside a PrimaryServers element
    int32_t                 inBackupServers;     // inside a BackupServers element
    int32_t                 ignoreDNSFailures;   // Config attribute "IgnoreDNSFailures"
    int32_t                 skipServer;          // drop the current server at its end
    int32_t                 status;              // 0, RC_RESOURCE_ERROR or RC_NOT_FOUND
    Config*                 config;              // being built; owned until handed over
    Log*                    log;                 // made by the Log element
    Property*               currentProperty;
    Route*                  currentRoute;
    Server*                 currentServer;
    ServerGroup*            currentServerGroup;
    Transport*              currentTransport;    // cleared at the end of its element
    Uri*                    currentUri;
    UriGroup*               currentUriGroup;
    Vhost*                  currentVhost;
    VhostGroup*             currentVhostGroup;
    TrustedProxyGroup*      currentTproxyGroup;
    TrustedProxy*           currentTproxy;
    QVReqMetrics*           currentReqMetrics;
    ReqMetricsFilterConfig* currentFilterConfig;
    SxpParser*              sxpParser;           // owned
    ConfigCheck*            check;               // owned; the reading's warnings (may be null)

    // Set while the object has been made by its start and not yet handed to
    // its parent: the parser owns it and destroys it when the reading stops
    // half way. Once attached, the parent owns it.
    bool logPending;
    bool propertyPending;
    bool routePending;
    bool serverPending;
    bool serverGroupPending;
    bool transportPending;
    bool uriPending;
    bool uriGroupPending;
    bool vhostPending;
    bool vhostGroupPending;
    bool tproxyGroupPending;
    bool tproxyPending;
    bool reqMetricsPending;
    bool filterConfigPending;
    // A Property that started inside a Transport belongs to it; only
    // top-level properties may name the install root.
    bool propertyInTransport;
    // Set once the Config element has ended and its names are resolved: an
    // element after it (inside some outer root), or one around it, would join
    // the Config unresolved.
    bool configEnded;
};

// A parser for `filename` with every other field empty; null when an
// allocation fails. Destroy it with configParserDestroy.
[[nodiscard]] ConfigParser* configParserCreate(const char* filename);

// Reads the file once. 1 when the whole file was read and the Config is
// complete; 0 otherwise, with the reason in the status (RC_RESOURCE_ERROR when
// the file could not be opened or memory ran out, RC_NOT_FOUND for an error in
// the file). On success the file is echoed to the log at DEBUG, passwords masked.
[[nodiscard]] int configParserParse(ConfigParser* parser);

Config* configParserGetConfig(ConfigParser* parser);
Log*    configParserGetLog(ConfigParser* parser);
int32_t configParserGetStatus(ConfigParser* parser);

// Frees the parser and whatever it still holds that no parent took. With
// destroyConfig non-zero (after a failed reading) the Config goes too, with
// everything attached to it; with 0 the caller keeps it. Accepts null; returns 1.
int configParserDestroy(ConfigParser* parser, int destroyConfig);

// Tools that keep their own log set a hook before reading: the end of each
// Log element then hands the element's Log (file name and level set, never
// opened) to the hook, which owns it; no file is opened or created and qvLog
// stays as it is. Null, the default, installs the log.
using ConfigLogHook = void (*)(Log* log);
void configParserSetLogHook(ConfigLogHook hook);

// The XML reader's callbacks; `parser` is the ConfigParser. Element and
// attribute names are compared without regard to case; an unknown element is
// ignored. 0 stops the reading (the status says why).
int handleStartElement(const char* name, List* attributes, void* parser);
int handleEndElement(const char* name, void* parser);

// Value conversions of the file's attributes.
// 1 for "True" in any case, else 0.
int stringToBoolean(const char* value);
// "hostheader" 0, "webserverport" 1 (any case); anything else 0, with a WARNING.
int stringToPortSwitch(const char* value);
// "high" 0, "medium" 1, "low" 2 (any case); anything else 0, with a WARNING.
int stringToIISPriority(const char* value);

// Greatest common divisor (binary method); gcd(0, b) is b.
uint32_t gcd(uint32_t a, uint32_t b);
// Greatest common divisor of the non-zero values; 1 when fewer than two are non-zero.
uint32_t gcdReduce(const uint32_t* values, int count);
// Divides the weights of a group with more than one server by their greatest
// common divisor; a group with a single server keeps its weight.
void normalizeServerGroupWeights(ServerGroup* group);

struct ConfigParserDeleter {
    void operator()(ConfigParser* parser) const { configParserDestroy(parser, 1); }
};
// Owns a parser together with its Config: for a reading whose Config is not kept.
using ConfigParserPtr = std::unique_ptr<ConfigParser, ConfigParserDeleter>;
