/*
 * Builds, fills, queries and destroys the Config that holds one reading of the plug-in
 * configuration, and carries idle connection pools from the Config in force over to its successor.
 * A reader starts with configCreate, which sets the defaults and gives each list its destroy
 * function, then adds groups, routes and properties, whose ownership passes to the lists, and
 * overwrites settings. configTakeOverConnections has to run before the new Config is published,
 * because it changes that Config's transports. After publication, requests read the plain fields
 * without a lock, so just the atomic members may still change. configDestroy releases the whole
 * tree at once and expects that nobody uses it any more.
 */
#include "qv_config.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_security_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_reqmetrics.h"
#include "qv_route.h"
#include "qv_route_index.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_trusted_proxy_group.h"
#include "qv_uri_group.h"
#include "qv_vhost_group.h"

// Relaxed loads and stores are enough for this flag: it stands alone, and no other data is
// published through it.
std::atomic<int32_t> killWebServerStartUpx{0};

namespace {
// Used twice in configCreate, for the interval and for the first stat time, so that the two agree
// from the start.
constexpr int32_t DEFAULT_REFRESH_INTERVAL = 60;
constexpr int32_t DEFAULT_MAXIMUM_HEADERS = 300;
constexpr int32_t MAXIMUM_HEADERS_LIMIT = 4000;

// List destroy functions: the group modules take their own pointer types.
int destroyVhostGroupItem(void* p) {
    // The list calls its destroy function with a void pointer. A wrapper with that exact signature
    // is needed, because calling a function through a pointer of another function type is
    // undefined. The cast holds as long as the list contains nothing but VhostGroup, which the
    // parameter type of configAddVhostGroup ensures.
    return vhostGroupDestroy(static_cast<VhostGroup*>(p));
}
int destroyTproxyGroupItem(void* p) {
    return tproxyGroupDestroy(static_cast<TrustedProxyGroup*>(p));
}
int destroyUriGroupItem(void* p) {
    return uriGroupDestroy(static_cast<UriGroup*>(p));
}
int destroyServerGroupItem(void* p) {
    return serverGroupDestroy(static_cast<ServerGroup*>(p));
}
int destroyRouteItem(void* p) {
    return routeDestroy(static_cast<Route*>(p));
}
// Unlike the other lists, this one has no typed add function here: it is filled through the
// pointer that configGetTLSEnvironments returns. Whoever adds to it must add HtSecurityConfig
// objects, or this cast is wrong.
int destroySecurityConfigItem(void* p) {
    return htsecurityConfigDestroy(static_cast<HtSecurityConfig*>(p));
}

// Makes the copy before it frees the old text, so a failed strdup returns 0 with the field
// unchanged, and `text` may even be the field's present value. A null `text` clears the field and
// counts as success.
int replaceText(char** field, const char* text) {
    char* copy = nullptr;
    if (text != nullptr) {
        copy = strdup(text);
        if (copy == nullptr) return 0;
    }
    free(*field);
    *field = copy;
    return 1;
}

// Passing null for %s is undefined in printf-style formatting, so names that may be missing go
// through here before they are logged.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}
}  // namespace

// Both allocation failures, of the Config itself and of a list, end in null rather than an
// exception, so callers need just one test.
Config* configCreate() {
    auto* config = new (std::nothrow) Config{};
    if (config == nullptr) return nullptr;

    config->vhostGroups = listCreate();
    config->tproxyGroups = listCreate();
    config->uriGroups = listCreate();
    config->serverGroups = listCreate();
    config->routes = listCreate();
    config->properties = listCreate();
    config->tlsEnvironments = listCreate();
    // One test after all seven calls covers each failure. The lists are still empty and have no
    // destroy functions at this point; configDestroy gets a mixture of real and null lists, so its
    // calls have to cope with null members.
    if (config->vhostGroups == nullptr || config->tproxyGroups == nullptr ||
        config->uriGroups == nullptr || config->serverGroups == nullptr ||
        config->routes == nullptr || config->properties == nullptr ||
        config->tlsEnvironments == nullptr) {
        configDestroy(config);
        return nullptr;
    }
    // From here on each list knows how to destroy its elements, which is why configDestroy needs
    // no loops of its own. A list left without its function would not release its elements in the
    // typed way they need.
    listSetDestroyFunc(config->vhostGroups, destroyVhostGroupItem);
    listSetDestroyFunc(config->tproxyGroups, destroyTproxyGroupItem);
    listSetDestroyFunc(config->uriGroups, destroyUriGroupItem);
    listSetDestroyFunc(config->serverGroups, destroyServerGroupItem);
    listSetDestroyFunc(config->routes, destroyRouteItem);
    // The install root is a copy of its own, so nothing points into a
    // property any more and the Config can free its properties.
    listSetDestroyFunc(config->properties, propertyDestroy);
    listSetDestroyFunc(config->tlsEnvironments, destroySecurityConfigItem);

    // set by value-initialisation: every count, flag and pointer not named below
    config->refreshInterval = DEFAULT_REFRESH_INTERVAL;
    // The first check of the file falls due one interval after creation: created at second 1000,
    // the Config is due at 1060. configSetRefreshInterval works this out again when the file names
    // another interval.
    config->nextStatTime.store(osTime() + DEFAULT_REFRESH_INTERVAL, std::memory_order_relaxed);
    // These defaults are on, so a reader has to store 0 explicitly to turn one off; leaving the
    // setting out of the file keeps it at 1.
    config->acceptAllContent = 1;
    config->maximumHeaders = DEFAULT_MAXIMUM_HEADERS;
    config->autoSecurity = 1;
    config->certValidate = 1;

    QV_DEBUG("qv_config: configCreate: Created a new config at %p", static_cast<void*>(config));
    return config;
}

// Looks at neither the reference count nor the dead flag, so the caller must already know that no
// request holds the Config. The TLS environments go after the server groups because the HTTPS
// transports in those groups point at them.
int configDestroy(Config* config) {
    if (config == nullptr) return 1;
    QV_DEBUG("qv_config: configDestroy: Destroying the config");
    routeIndexDestroy(config->routeIndex);  // it borrows from the groups and routes
    listDestroy(config->routes);
    listDestroy(config->serverGroups);
    listDestroy(config->uriGroups);
    listDestroy(config->vhostGroups);
    listDestroy(config->tproxyGroups);
    listDestroy(config->properties);
    listDestroy(config->tlsEnvironments);
    reqMetricsDestroy(config->reqMetrics);
    // The PKCS texts come from strdup in replaceText, so they need free, while the Config came
    // from new and needs delete.
    free(config->pkcsDriver);
    free(config->pkcsPassword);
    delete config;
    return 1;
}

int configAddVhostGroup(Config* config, VhostGroup* group) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddVhostGroup: Adding vhost group %s",
             printable(vhostGroupGetName(group)));
    // The slot is handed out only after the list has taken the group, so a failed add uses up no
    // number. Three groups added in turn get slots 0, 1 and 2, and vhostGroupSlots ends at 3, the
    // size a per-request result table needs.
    if (listAdd(config->vhostGroups, group) == 0) return 0;
    if (group != nullptr) group->matchSlot = config->vhostGroupSlots++;
    return 1;
}

// Trusted proxy groups get no match slot. Since configGetTproxyGroup answers the head of the list,
// the group added last is the one that counts.
int configAddTproxyGroup(Config* config, TrustedProxyGroup* group) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddTproxyGroup: Adding trusted proxy group");
    return listAdd(config->tproxyGroups, group);
}

int configAddUriGroup(Config* config, UriGroup* group) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddUriGroup: Adding uri group %s",
             printable(uriGroupGetName(group)));
    // URI groups count their slots separately from virtual host groups. Slot 0 therefore exists
    // once in each kind, and results kept by slot must not share one table between the kinds.
    if (listAdd(config->uriGroups, group) == 0) return 0;
    if (group != nullptr) group->matchSlot = config->uriGroupSlots++;
    return 1;
}

// Names are not checked for duplicates. Two groups with the same name both stay in the list, and
// configGetServerGroup finds the one added later, because additions go to the head.
int configAddServerGroup(Config* config, ServerGroup* group) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddServerGroup: Adding server group %s",
             printable(serverGroupGetName(group)));
    return listAdd(config->serverGroups, group);
}

int configAddRoute(Config* config, Route* route) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddRoute: Adding route");
    return listAdd(config->routes, route);
}

int configAddProperty(Config* config, Property* property) {
    if (config == nullptr) return 0;
    QV_TRACE("qv_config: configAddProperty: Adding property %s",
             printable(propertyGetName(property)));
    return listAdd(config->properties, property);
}

int configSetReqMetrics(Config* config, QVReqMetrics* rm) {
    if (config == nullptr) return 0;
    // Setting the object that is already there must not destroy it, as the field would then point
    // at freed memory. Passing null destroys the present object and leaves the Config without
    // metrics.
    if (config->reqMetrics != rm) reqMetricsDestroy(config->reqMetrics);
    config->reqMetrics = rm;
    return 1;
}

QVReqMetrics* configGetReqMetrics(Config* config) {
    return config != nullptr ? config->reqMetrics : nullptr;
}

// A linear search with a case-sensitive comparison. Groups without a name are passed over, and a
// null Config or null name skips the search but still reaches the error log, so each failed lookup
// leaves a trace.
VhostGroup* configGetVhostGroup(Config* config, const char* name) {
    if (config != nullptr && name != nullptr) {
        ListElement* cursor = nullptr;
        for (auto* g = static_cast<VhostGroup*>(listGetHead(config->vhostGroups, &cursor));
             g != nullptr;
             g = static_cast<VhostGroup*>(listGetNext(config->vhostGroups, &cursor))) {
            const char* groupName = vhostGroupGetName(g);
            if (groupName != nullptr && strcmp(groupName, name) == 0) return g;
        }
    }
    QV_ERROR("qv_config: configGetVhostGroup: Failed to find vhost group for %s", printable(name));
    return nullptr;
}

// Works as configGetVhostGroup does. The result still belongs to the Config and is valid only as
// long as the Config is.
UriGroup* configGetUriGroup(Config* config, const char* name) {
    if (config != nullptr && name != nullptr) {
        ListElement* cursor = nullptr;
        for (auto* g = static_cast<UriGroup*>(listGetHead(config->uriGroups, &cursor));
             g != nullptr; g = static_cast<UriGroup*>(listGetNext(config->uriGroups, &cursor))) {
            const char* groupName = uriGroupGetName(g);
            if (groupName != nullptr && strcmp(groupName, name) == 0) return g;
        }
    }
    QV_ERROR("qv_config: configGetUriGroup: Failed to find uri group for %s", printable(name));
    return nullptr;
}

ServerGroup* configGetServerGroup(Config* config, const char* name) {
    if (config != nullptr && name != nullptr) {
        ListElement* cursor = nullptr;
        for (auto* g = static_cast<ServerGroup*>(listGetHead(config->serverGroups, &cursor));
             g != nullptr;
             g = static_cast<ServerGroup*>(listGetNext(config->serverGroups, &cursor))) {
            const char* groupName = serverGroupGetName(g);
            if (groupName != nullptr && strcmp(groupName, name) == 0) return g;
        }
    }
    QV_ERROR("qv_config: configGetServerGroup: Failed to find server group for %s",
             printable(name));
    return nullptr;
}

// The cursor is local and dropped, since only the head is wanted. A null Config takes the same
// path as an empty list: null, with a trace message and no error, because having no such group is
// a normal set-up.
TrustedProxyGroup* configGetTproxyGroup(Config* config) {
    ListElement* cursor = nullptr;
    TrustedProxyGroup* group = nullptr;
    if (config != nullptr)
        group = static_cast<TrustedProxyGroup*>(listGetHead(config->tproxyGroups, &cursor));
    // Logged whenever there is no group, not only for a missing list: the
    // list always exists once the Config does.
    if (group == nullptr)
        QV_TRACE("qv_config: configGetTproxyGroup : No Trusted proxy group is defined");
    return group;
}

// The position lives in the caller's cursor and not in the list, so several requests can walk the
// same published Config at once. The First call sets the cursor that the Next call continues from,
// so it has to come first; the other pairs below work alike.
VhostGroup* configGetFirstVhostGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<VhostGroup*>(listGetHead(config->vhostGroups, cursor))
                             : nullptr;
}
VhostGroup* configGetNextVhostGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<VhostGroup*>(listGetNext(config->vhostGroups, cursor))
                             : nullptr;
}
UriGroup* configGetFirstUriGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<UriGroup*>(listGetHead(config->uriGroups, cursor))
                             : nullptr;
}
UriGroup* configGetNextUriGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<UriGroup*>(listGetNext(config->uriGroups, cursor))
                             : nullptr;
}
ServerGroup* configGetFirstServerGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<ServerGroup*>(listGetHead(config->serverGroups, cursor))
                             : nullptr;
}
ServerGroup* configGetNextServerGroup(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<ServerGroup*>(listGetNext(config->serverGroups, cursor))
                             : nullptr;
}
Route* configGetFirstRoute(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<Route*>(listGetHead(config->routes, cursor)) : nullptr;
}
Route* configGetNextRoute(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<Route*>(listGetNext(config->routes, cursor)) : nullptr;
}
Property* configGetFirstProperty(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<Property*>(listGetHead(config->properties, cursor))
                             : nullptr;
}
Property* configGetNextProperty(Config* config, ListElement** cursor) {
    return config != nullptr ? static_cast<Property*>(listGetNext(config->properties, cursor))
                             : nullptr;
}
// Hands out the list itself, not a copy: an environment added through this pointer belongs to the
// Config and is destroyed with it.
List* configGetTLSEnvironments(Config* config) {
    return config != nullptr ? config->tlsEnvironments : nullptr;
}

// Relaxed order suffices because configMutex already orders the changes. The field is atomic for
// the sake of readers that look at it without the mutex.
int configIncReferenceCount(Config* config) {
    if (config == nullptr) return 0;
    config->referenceCount.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

// Only counts down. Reaching zero destroys nothing here, so the decision to call configDestroy
// stays with the caller, who should make it while still holding configMutex, before another thread
// can take a new reference.
int configDecReferenceCount(Config* config) {
    if (config == nullptr) return 0;
    config->referenceCount.fetch_sub(1, std::memory_order_relaxed);
    return 1;
}

// A null Config answers 0, which cannot be told from a Config that nobody holds.
int32_t configGetReferenceCount(Config* config) {
    return config != nullptr ? config->referenceCount.load(std::memory_order_relaxed) : 0;
}

int configSetDead(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->dead.store(flag, std::memory_order_relaxed);
    return 1;
}

int32_t configIsDead(Config* config) {
    return config != nullptr ? config->dead.load(std::memory_order_relaxed) : 0;
}

// With an interval of -1 the stored time lies one second in the past: at second 1000 it becomes
// 999. A check by time alone would be due at once, so a caller must test the interval for -1
// before it compares times.
int configSetRefreshInterval(Config* config, int32_t seconds) {
    if (config == nullptr) return 0;
    config->refreshInterval = seconds;
    config->nextStatTime.store(osTime() + seconds, std::memory_order_relaxed);
    return 1;
}

int32_t configGetRefreshInterval(Config* config) {
    return config != nullptr ? config->refreshInterval : 0;
}

// Takes the time from the caller, who has usually just compared it with the old value. With an
// interval of 60, a check at second 5000 moves the next one to 5060. If two threads store at
// nearly the same moment the last one wins, and both values are good.
int configSetNextStatTime(Config* config, int64_t now) {
    if (config == nullptr) return 0;
    config->nextStatTime.store(now + config->refreshInterval, std::memory_order_relaxed);
    return 1;
}

int64_t configGetNextStatTime(Config* config) {
    return config != nullptr ? config->nextStatTime.load(std::memory_order_relaxed) : 0;
}

int configSetHasCustomWLM(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->hasCustomWLM = flag;
    return 1;
}

int32_t configHasCustomWLM(Config* config) {
    return config != nullptr ? config->hasCustomWLM : 0;
}

int configSetMaximumHeaders(Config* config, int32_t n) {
    if (config == nullptr) return 0;
    // 3999 takes the first branch. 4000 itself takes the second, which stores the same number but
    // also logs the error; 5000 is cut to 4000.
    if (n < MAXIMUM_HEADERS_LIMIT) {
        config->maximumHeaders = n;
    } else {
        config->maximumHeaders = MAXIMUM_HEADERS_LIMIT;
        QV_ERROR("qv_config: configSetMaximumHeaders: Maximum number of headers is %d",
                 MAXIMUM_HEADERS_LIMIT);
    }
    return 1;
}

int32_t configGetMaximumHeaders(Config* config) {
    return config != nullptr ? config->maximumHeaders : 0;
}

int configSetResponseChunkSize(Config* config, int32_t kib) {
    if (config == nullptr) return 0;
    config->responseChunkSize = kib;
    return 1;
}

// The product is formed in 64 bits because a signed 32-bit overflow would be undefined. 64 KiB
// gives 65536 bytes; the largest size whose byte count still fits the result is 2097151 KiB.
int32_t configGetResponseChunkSize(Config* config) {
    // The reader keeps the size at 2000000 KiB or less, which fits in 32 bits.
    return config != nullptr
               ? static_cast<int32_t>(static_cast<int64_t>(config->responseChunkSize) * 1024)
               : 0;
}

// Like the other plain setters, this writes an ordinary field without a lock, so it belongs to the
// time before the Config is published.
int configSetIISDisableNagle(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->iisDisableNagle = flag;
    return 1;
}

int configSetASDisableNagle(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->asDisableNagle = flag;
    return 1;
}

int configSetIISDisableFlushFlag(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->iisDisableFlush = flag;
    return 1;
}

int32_t configShouldDisableASNagle(Config* config) {
    return config != nullptr ? config->asDisableNagle : 0;
}
int32_t configShouldDisableIISNagle(Config* config) {
    return config != nullptr ? config->iisDisableNagle : 0;
}
int32_t configShouldDisableIISFlushFlag(Config* config) {
    return config != nullptr ? config->iisDisableFlush : 0;
}

int configSetAcceptAllContent(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->acceptAllContent = flag;
    return 1;
}

// A null Config answers 0, although a fresh Config answers 1. Code that may run without a Config
// therefore sees the opposite of the default.
int32_t configGetAcceptAllContent(Config* config) {
    return config != nullptr ? config->acceptAllContent : 0;
}

int configSetChunkedResponse(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->chunkedResponse = flag;
    return 1;
}

int32_t configGetChunkedResponse(Config* config) {
    return config != nullptr ? config->chunkedResponse : 0;
}

int configSetUsePhysicalPortForMatching(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->usePhysicalPortForMatching = flag;
    return 1;
}

int32_t configUsePhysicalPortForMatching(Config* config) {
    return config != nullptr ? config->usePhysicalPortForMatching : 0;
}

int configSetAppserverPortPref(Config* config, int32_t pref) {
    if (config == nullptr) return 0;
    config->appServerPortPref = pref;
    return 1;
}

// For a null Config the answer 0 is also a real preference, the port of the Host header.
int32_t configGetAppserverPortPref(Config* config) {
    return config != nullptr ? config->appServerPortPref : 0;
}

int configSetIISPriority(Config* config, int32_t priority) {
    if (config == nullptr) return 0;
    config->iisPriority = priority;
    return 1;
}

// The 0 returned for a null Config reads as high priority, so it does not mean that nothing was
// set.
int32_t configGetIISPriority(Config* config) {
    return config != nullptr ? config->iisPriority : 0;
}

int configSetTrustedProxyEnable(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->trustedProxyEnable = flag;
    return 1;
}

int32_t configGetTrustedProxyEnable(Config* config) {
    return config != nullptr ? config->trustedProxyEnable : 0;
}

int configSetFailoverToNext(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    QV_TRACE("Setting failover to %d", flag);
    config->failoverToNext = flag;
    return 1;
}

int32_t configGetFailoverToNext(Config* config) {
    return config != nullptr ? config->failoverToNext : 0;
}

int configSetSSLConsolidation(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->sslConsolidate = flag;
    return 1;
}

int32_t configGetSSLConsolidation(Config* config) {
    return config != nullptr ? config->sslConsolidate : 0;
}

int configSetStrictSecurity(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->strictSecurity = flag;
    return 1;
}

int32_t configGetStrictSecurity(Config* config) {
    return config != nullptr ? config->strictSecurity : 0;
}

int configSetAutoSecurity(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->autoSecurity = flag;
    return 1;
}

int configSetCertValidate(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->certValidate = flag;
    return 1;
}

// Compares with 1 instead of returning the stored value, so a stored 2 reads as off.
// sameTlsSettings goes through this getter and the next one, and so treats two Configs holding 0
// and 2 as equal.
int32_t configGetAutoSecurity(Config* config) {
    return config != nullptr && config->autoSecurity == 1 ? 1 : 0;
}

int32_t configGetCertValidate(Config* config) {
    return config != nullptr && config->certValidate == 1 ? 1 : 0;
}

int configSetPKCSDriver(Config* config, const char* text) {
    if (config == nullptr) return 0;
    return replaceText(&config->pkcsDriver, text);
}

int configSetPKCSPassword(Config* config, const char* text) {
    if (config == nullptr) return 0;
    return replaceText(&config->pkcsPassword, text);
}

// The pointer refers to the Config's own text. The next configSetPKCSDriver or configDestroy frees
// it, so a caller that needs it longer must copy it.
const char* configGetPKCSDriver(Config* config) {
    return config != nullptr ? config->pkcsDriver : nullptr;
}

const char* configGetPKCSPassword(Config* config) {
    return config != nullptr ? config->pkcsPassword : nullptr;
}

int configSetRX400ConvertQueryStringToJobCCSID(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    QV_TRACE("Setting RX400ConvertQueryStringToJobCCSID to %d", flag);
    config->convertQueryStringToJobCCSID = flag;
    return 1;
}

int32_t configGetRX400ConvertQueryStringToJobCCSID(Config* config) {
    return config != nullptr ? config->convertQueryStringToJobCCSID : 0;
}

int configSetBusyDown(Config* config, int32_t flag) {
    if (config == nullptr) return 0;
    config->busyDown = flag;
    return 1;
}

int32_t configGetBusyDown(Config* config) {
    return config != nullptr ? config->busyDown : 0;
}

void configSetShouldKillWebServerStartUp(int32_t flag) {
    killWebServerStartUpx.store(flag, std::memory_order_relaxed);
}

// Loads the flag once into a local, so that the value logged is the value returned even if another
// thread stores a new one in between.
int32_t configGetShouldKillWebServerStartUp() {
    int32_t flag = killWebServerStartUpx.load(std::memory_order_relaxed);
    QV_TRACE("returning killWebServer to %d", flag);
    return flag;
}

// The group should be complete when this runs: the count is taken now, and a server added later
// does not take the setting back from the first one. An empty or null group is left alone.
void ensureLoneServerFailover(ServerGroup* group) {
    if (group == nullptr || serverGroupGetNumServers(group) != 1) return;
    ListElement* cursor = nullptr;
    Server* server = serverGroupGetFirstServer(group, &cursor);
    if (server != nullptr) serverAlwaysUp(server, 1);
}

namespace {

// A transport (plain or HTTPS) of the configuration in force, a candidate for
// handing its pool to the new configuration.
struct PoolCandidate {
    // Both pointers are borrowed from the configuration in force and stay valid only while that
    // Config is kept alive; the array of candidates owns nothing behind them.
    Server*    server;
    Transport* transport;
    // Set once the pool has been shared, so that a second transport of the new Config with the
    // same key moves on to another candidate.
    bool       taken;
};

// Calls visit(server, transport) for every transport, plain and HTTPS, of
// every server of the Config (the groups' members and their cluster-address
// servers).
template <typename Visit>
void forEachTransport(Config* config, Visit visit) {
    ListElement* groupCursor = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &groupCursor); group != nullptr;
         group = configGetNextServerGroup(config, &groupCursor)) {
        auto visitServer = [&](Server* server) {
            // A server without a name is left out for both Configs, because compareKey passes the
            // name straight to strcmp. This test also covers a group without a cluster-address
            // server, for which the call below passes null.
            if (server == nullptr || serverGetName(server) == nullptr) return;
            ListElement* cursor = nullptr;
            for (Transport* t = serverGetFirstTransport(server, &cursor); t != nullptr;
                 t = serverGetNextTransport(server, &cursor))
                visit(server, t);
            // The HTTPS transports form a list of their own, so the walk starts again with a
            // cleared cursor.
            cursor = nullptr;
            for (Transport* t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
                 t = serverGetNextSSLTransport(server, &cursor))
                visit(server, t);
        };
        ListElement* serverCursor = nullptr;
        for (Server* server = serverGroupGetFirstServer(group, &serverCursor); server != nullptr;
             server = serverGroupGetNextServer(group, &serverCursor))
            visitServer(server);
        visitServer(group->clusterAddrServer);
    }
}

// Order of the candidates: server name, host name, port.
int compareKey(const char* serverName, const char* host, int32_t port, const PoolCandidate& c) {
    // Negative when the key sorts before the candidate, positive when after. Names are non-null
    // here because forEachTransport filters them, while a missing host compares as an empty one.
    // Ports are compared and not subtracted, so the result cannot overflow: with equal name and
    // host, 9080 against 9443 gives -1.
    int byName = strcmp(serverName, serverGetName(c.server));
    if (byName != 0) return byName;
    const char* otherHost = transportGetHostname(c.transport);
    int byHost = strcmp(host != nullptr ? host : "", otherHost != nullptr ? otherHost : "");
    if (byHost != 0) return byHost;
    int32_t otherPort = transportGetPort(c.transport);
    return port < otherPort ? -1 : port > otherPort ? 1 : 0;
}

// Uses compareKey, so that the sort and the binary search follow the same order; a difference
// between them would make the search miss candidates. qsort does not keep equal elements in order,
// which does no harm since the whole run of equal keys is tried.
int compareCandidates(const void* a, const void* b) {
    const auto& x = *static_cast<const PoolCandidate*>(a);
    const auto& y = *static_cast<const PoolCandidate*>(b);
    return compareKey(serverGetName(x.server), transportGetHostname(x.transport),
                      transportGetPort(x.transport), y);
}

// What a pooled connection took from its server when it was opened: its I/O
// time-out (blocking or not, and the bound of each wait), the shortened
// time-out of interim waits, and whether it passed the extended handshake.
bool sameServerConnections(Server* fresh, Server* older) {
    // A reused connection keeps what it was opened with. If the I/O time-out goes from 60 to 120
    // seconds, sharing would leave requests on old connections with the 60-second bound, so any
    // difference here refuses the pool.
    return fresh->connectTimeout == older->connectTimeout &&
           fresh->serverIOTimeout == older->serverIOTimeout &&
           fresh->useExtendedHandshake == older->useExtendedHandshake;
}

// What a TLS connection took from its configuration when its environment was
// built: the TLS settings that the transports' own properties do not carry.
bool sameTlsSettings(Config* fresh, Config* older) {
    // Two missing texts count as equal, a missing one against a present one as different; strcmp
    // sees only pairs in which both are present.
    auto same = [](const char* a, const char* b) { return a == nullptr || b == nullptr ? a == b : strcmp(a, b) == 0; };
    return configGetStrictSecurity(fresh) == configGetStrictSecurity(older) &&
           configGetAutoSecurity(fresh) == configGetAutoSecurity(older) &&
           configGetCertValidate(fresh) == configGetCertValidate(older) &&
           same(configGetPKCSDriver(fresh), configGetPKCSDriver(older)) &&
           same(configGetPKCSPassword(fresh), configGetPKCSPassword(older));
}

}  // namespace

// Goes through the current Config twice, to count its transports and to fill one array of that
// size, sorts the array, then looks up each transport of the new Config in it. Giving up early is
// harmless, since a transport without a partner simply opens its own connections.
int configTakeOverConnections(Config* fresh, Config* current) {
    if (fresh == nullptr || current == nullptr || fresh == current) return 0;
    size_t count = 0;
    forEachTransport(current, [&](Server*, Transport*) { ++count; });
    if (count == 0) return 0;
    auto* candidates = static_cast<PoolCandidate*>(calloc(count, sizeof(PoolCandidate)));
    if (candidates == nullptr) {
        // not fatal: the new configuration opens connections of its own
        QV_WARN("qv_config: configTakeOverConnections: No memory to keep the idle connections");
        return 0;
    }
    size_t n = 0;
    forEachTransport(current, [&](Server* server, Transport* t) {
        // The bound keeps the writes inside the array even if this walk met more transports than
        // the counting walk; n, not count, is then the length used for sorting and searching.
        if (n < count) candidates[n++] = PoolCandidate{server, t, false};
    });
    // sorted, so that a large file is matched in n log n, not n squared
    qsort(candidates, n, sizeof(PoolCandidate), compareCandidates);

    int shared = 0;
    const bool tlsAlike = sameTlsSettings(fresh, current);
    forEachTransport(fresh, [&](Server* server, Transport* t) {
        // A change in the TLS settings rules out only transports that have a security
        // configuration. If certificate validation was switched, the HTTPS transports start with
        // empty pools, while the plain ones can still take theirs over.
        if (!tlsAlike && transportGetSecurityConfig(t) != nullptr) return;
        const char* name = serverGetName(server);
        const char* host = transportGetHostname(t);
        const int32_t port = transportGetPort(t);
        // the first candidate with this key, then the run of equal keys
        size_t low = 0, high = n;
        // Entries before low sort below the key, entries from high on do not. With ports 9080,
        // 9080, 9443 on one server and host and a key of 9443, mid 1 moves low to 2, then mid 2
        // matches and moves high to 2, so the search ends at index 2. A key that is absent ends
        // where it would belong, and the next loop stops at once.
        while (low < high) {
            size_t mid = low + (high - low) / 2;
            if (compareKey(name, host, port, candidates[mid]) > 0)
                low = mid + 1;
            else
                high = mid;
        }
        // Several transports can have the same server, host and port yet differ in other settings,
        // so a candidate that is taken or does not fit is passed over and the next of the run is
        // tried.
        for (size_t i = low; i < n && compareKey(name, host, port, candidates[i]) == 0; ++i) {
            PoolCandidate& c = candidates[i];
            if (c.taken || !sameServerConnections(server, c.server) ||
                transportSameConnections(t, c.transport) == 0)
                continue;
            // The candidate is marked only when the share succeeded, so after a refusal it stays
            // available to another transport.
            if (transportSharePool(t, c.transport) != 0) {
                c.taken = true;
                ++shared;
                QV_DEBUG("qv_config: configTakeOverConnections: Server %s keeps the idle connections to %s:%d",
                         name, printable(host), port);
            }
            // Ends the search after the first fitting candidate, whether or not its pool could be
            // shared; going on after a success would share a second pool with the same transport.
            break;
        }
    });
    // Frees just the array. The servers and transports it pointed at still belong to the current
    // Config.
    free(candidates);
    return shared;
}
