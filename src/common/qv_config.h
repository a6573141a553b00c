// The in-memory form of one reading of plugin-cfg.xml: the objects the file
// describes and the plug-in's global settings, plus the few process-wide
// settings that outlive a reload.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_security.h"
#include "lib_thread_safety.h"
#include "qv_common_config.h"
#include "qv_property.h"

struct List;
struct ListElement;
struct VhostGroup;
struct UriGroup;
struct ServerGroup;
struct Route;
struct TrustedProxyGroup;
struct HtSecurityConfig;
struct QVReqMetrics;
struct Property;
struct RouteIndex;

// Booleans are 32-bit integers holding 0 or 1. Nothing in a published Config
// changes except the reference count and the dead flag (under configMutex) and
// the next stat time, which request threads move forward without a lock.
struct Config {
    List*                vhostGroups;      // VhostGroup, destroyed with the Config
    List*                tproxyGroups;     // TrustedProxyGroup, destroyed with the Config
    List*                uriGroups;        // UriGroup, destroyed with the Config
    List*                serverGroups;     // ServerGroup, destroyed with the Config
    List*                routes;           // Route, destroyed with the Config
    List*                properties;       // top-level Property, destroyed with the Config
    List*                tlsEnvironments;  // shared HtSecurityConfig, destroyed with the Config
    QVReqMetrics*        reqMetrics;       // owned, or null
    int32_t              hasCustomWLM;
    std::atomic<int32_t> referenceCount;   // changed under configMutex
    int32_t              refreshInterval;  // seconds; -1 never checks the file
    std::atomic<int64_t> nextStatTime;     // seconds since the epoch
    std::atomic<int32_t> dead;             // changed under configMutex
    int32_t              responseChunkSize;  // KiB; 0 when not configured
    int32_t              iisDisableNagle;
    int32_t              asDisableNagle;
    int32_t              iisDisableFlush;
    int32_t              acceptAllContent;
    int32_t              chunkedResponse;
    int32_t              usePhysicalPortForMatching;
    int32_t              iisPriority;          // 0 high, 1 medium, 2 low
    int32_t              appServerPortPref;    // 0 Host header, 1 web-server port
    int32_t              maximumHeaders;
    int32_t              trustedProxyEnable;
    int32_t              sslConsolidate;
    char*                pkcsDriver;    // owned, or null
    char*                pkcsPassword;  // owned, or null; never logged
    int32_t              strictSecurity;
    int32_t              autoSecurity;
    int32_t              certValidate;
    int32_t              failoverToNext;
    int32_t              convertQueryStringToJobCCSID;
    int32_t              busyDown;
    int32_t              vhostGroupSlots;  // match slots handed out by configAddVhostGroup
    int32_t              uriGroupSlots;    // match slots handed out by configAddUriGroup
    RouteIndex*          routeIndex;  // owned; built when a reading succeeds, null without one
};

// Process-wide settings: they survive a reload and are overwritten by each
// reading that sets them (while requests may be running, hence atomic).
extern std::atomic<int32_t> killWebServerStartUpx;
// fipsEnable (the FIPS setting the TLS toolkit is given) lives with the toolkit's loader: lib_security.h.
// The install root (pluginInstallRoot, configSetPluginInstallRoot,
// configGetPluginInstallRoot) lives with the properties: qv_property.h.

// A Config with every default and its seven lists; null when any allocation
// fails (what was built is destroyed). The caller owns the result.
[[nodiscard]] Config* configCreate();
// Destroys the routes, server groups, URI groups, virtual host groups, trusted
// proxy groups, properties, TLS environments and request metrics, the PKCS
// texts and the Config itself. Accepts null; returns 1.
int configDestroy(Config* config);

// Each takes ownership of the object and puts it at the head of its list;
// 1 on success; 0 (object not taken) for a null Config or when the list
// element cannot be allocated.
// A virtual host or URI group added also gets the next match slot of its
// kind, which lets route matching keep one result per group and request.
int configAddVhostGroup(Config* config, VhostGroup* group);
int configAddTproxyGroup(Config* config, TrustedProxyGroup* group);
int configAddUriGroup(Config* config, UriGroup* group);
int configAddServerGroup(Config* config, ServerGroup* group);
int configAddRoute(Config* config, Route* route);
int configAddProperty(Config* config, Property* property);

// Takes ownership of `rm`, destroying a request-metrics object set before.
int configSetReqMetrics(Config* config, QVReqMetrics* rm);
QVReqMetrics* configGetReqMetrics(Config* config);

// The first group in list order (the last one written in the file) whose name
// equals `name` exactly; null, logged at ERROR, when there is none.
VhostGroup*  configGetVhostGroup(Config* config, const char* name);
UriGroup*    configGetUriGroup(Config* config, const char* name);
ServerGroup* configGetServerGroup(Config* config, const char* name);
// The head of the trusted-proxy-group list, or null.
TrustedProxyGroup* configGetTproxyGroup(Config* config);

// Iteration with a caller-owned cursor; null at the end.
VhostGroup*  configGetFirstVhostGroup(Config* config, ListElement** cursor);
VhostGroup*  configGetNextVhostGroup(Config* config, ListElement** cursor);
UriGroup*    configGetFirstUriGroup(Config* config, ListElement** cursor);
UriGroup*    configGetNextUriGroup(Config* config, ListElement** cursor);
ServerGroup* configGetFirstServerGroup(Config* config, ListElement** cursor);
ServerGroup* configGetNextServerGroup(Config* config, ListElement** cursor);
Route*       configGetFirstRoute(Config* config, ListElement** cursor);
Route*       configGetNextRoute(Config* config, ListElement** cursor);
Property*    configGetFirstProperty(Config* config, ListElement** cursor);
Property*    configGetNextProperty(Config* config, ListElement** cursor);
// The TLS environments shared by HTTPS transports (handed to serverAddTransport).
List*        configGetTLSEnvironments(Config* config);

// Reference count and dead flag: changed only by a caller that holds
// configMutex; read without it for a moment's look.
int     configIncReferenceCount(Config* config) REQUIRES(configMutex);
int     configDecReferenceCount(Config* config) REQUIRES(configMutex);
int32_t configGetReferenceCount(Config* config);
int     configSetDead(Config* config, int32_t flag) REQUIRES(configMutex);
int32_t configIsDead(Config* config);

// Stores the interval and sets the next stat time to now (osTime) plus it.
int     configSetRefreshInterval(Config* config, int32_t seconds);
int32_t configGetRefreshInterval(Config* config);
// Next stat time = now + refresh interval.
int     configSetNextStatTime(Config* config, int64_t now);
int64_t configGetNextStatTime(Config* config);

int     configSetHasCustomWLM(Config* config, int32_t flag);
int32_t configHasCustomWLM(Config* config);

// Values up to 3999 are stored as given; anything larger stores 4000 and is
// logged at ERROR.
int     configSetMaximumHeaders(Config* config, int32_t n);
int32_t configGetMaximumHeaders(Config* config);

// Stored in KiB; the getter answers bytes (0 when not configured).
int     configSetResponseChunkSize(Config* config, int32_t kib);
int32_t configGetResponseChunkSize(Config* config);

int     configSetIISDisableNagle(Config* config, int32_t flag);
int     configSetASDisableNagle(Config* config, int32_t flag);
int     configSetIISDisableFlushFlag(Config* config, int32_t flag);
int32_t configShouldDisableASNagle(Config* config);
int32_t configShouldDisableIISNagle(Config* config);
int32_t configShouldDisableIISFlushFlag(Config* config);

int     configSetAcceptAllContent(Config* config, int32_t flag);
int32_t configGetAcceptAllContent(Config* config);
int     configSetChunkedResponse(Config* config, int32_t flag);
int32_t configGetChunkedResponse(Config* config);

int     configSetUsePhysicalPortForMatching(Config* config, int32_t flag);
int32_t configUsePhysicalPortForMatching(Config* config);
int     configSetAppserverPortPref(Config* config, int32_t pref);
int32_t configGetAppserverPortPref(Config* config);
int     configSetIISPriority(Config* config, int32_t priority);
int32_t configGetIISPriority(Config* config);
int     configSetTrustedProxyEnable(Config* config, int32_t flag);
int32_t configGetTrustedProxyEnable(Config* config);
int     configSetFailoverToNext(Config* config, int32_t flag);
int32_t configGetFailoverToNext(Config* config);

// Settings handed to the security set-up of each HTTPS transport.
int         configSetSSLConsolidation(Config* config, int32_t flag);
int32_t     configGetSSLConsolidation(Config* config);
int         configSetStrictSecurity(Config* config, int32_t flag);
int32_t     configGetStrictSecurity(Config* config);
int         configSetAutoSecurity(Config* config, int32_t flag);
int         configSetCertValidate(Config* config, int32_t flag);
// 1 only for a Config whose stored value is exactly 1.
int32_t     configGetAutoSecurity(Config* config);
int32_t     configGetCertValidate(Config* config);
// Replace the text with a copy; 0 for a null Config or a failed copy.
int         configSetPKCSDriver(Config* config, const char* text);
int         configSetPKCSPassword(Config* config, const char* text);
const char* configGetPKCSDriver(Config* config);
const char* configGetPKCSPassword(Config* config);

int     configSetRX400ConvertQueryStringToJobCCSID(Config* config, int32_t flag);
int32_t configGetRX400ConvertQueryStringToJobCCSID(Config* config);
// 1 when the Config is not null, else 0.
int     configSetBusyDown(Config* config, int32_t flag);
int32_t configGetBusyDown(Config* config);

void    configSetShouldKillWebServerStartUp(int32_t flag);
int32_t configGetShouldKillWebServerStartUp();


// Lets each transport of `fresh` share the idle connections of the transport
// of `current` that reaches the same server in the same way: same server
// name, connect and I/O time-outs and extended handshake, and a transport
// that transportSameConnections calls equal; an HTTPS one only when both
// Configs also have the same TLS settings (strict and auto security,
// certificate validation, PKCS#11 driver and password). Each transport of
// `current` is shared with at most one of `fresh`. Runs before `fresh` is
// published, while the caller holds what keeps `current` from being destroyed
// (the reload lock: only a publication makes a Config dead). Transports that
// find no partner, or whose partner was never asked for a connection, keep
// their own empty pool; those of `current` that are not
// shared close their connections when `current` is destroyed. Takes no lock
// but the pool mutexes, one at a time, and does no I/O. Returns the number of
// transports that now share a pool; 0 for a null Config.
int configTakeOverConnections(Config* fresh, Config* current);

// A group with exactly one server makes that server always up, so that its
// only member is never left marked down.
void ensureLoneServerFailover(ServerGroup* group);
