// Name resolution and weight reduction at the end of the Config element.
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

// Turns the names read from the file into pointers, adds the exact twins of wildcard URIs, and
// reduces server weights. The steps that take the reader work on parser->config, change its
// objects in place and return 1; the first failure that counts goes through fail, which sets the
// status and gives 0, and what was done before it stays done. Routes look up groups by name, while
// server lists are resolved only within their own group. Weight reduction stands apart: it takes
// one group, reports no result, and on an allocation failure logs and leaves the weights alone.
int resolveConfigRoutes(ConfigParser* parser) {
    Config* config = parser->config;
    QV_TRACE("qv_config_parser: resolveConfigRoutes: Resolving the routes");
    // Thousands of routes name a few hundred groups: index each list once
    // instead of walking it for every name. A name the index does not know
    // (or an index that could not be built) goes to the list walk, which
    // finds the same group or logs the miss.
    GroupIndex<VhostGroup> vhostGroups(config, configGetFirstVhostGroup, configGetNextVhostGroup,
                                       vhostGroupGetName);
    GroupIndex<UriGroup> uriGroups(config, configGetFirstUriGroup, configGetNextUriGroup,
                                   uriGroupGetName);
    GroupIndex<ServerGroup> serverGroups(config, configGetFirstServerGroup,
                                         configGetNextServerGroup, serverGroupGetName);
    ListElement* cursor = nullptr;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        // an absent name leaves the group null, which matches everything
        if (const char* name = routeGetVhostGroupName(route); name != nullptr) {
            VhostGroup* group = vhostGroups.find(name);
            if (group == nullptr) group = configGetVhostGroup(config, name);
            // The lookup result is not tested here: a 0 from the setter is what counts as a
            // missing group, so a null from both lookups is handed on to it.
            if (routeSetVhostGroup(route, group) == 0) {
                configCheckMissingGroup(parser->check, route, "VirtualHostGroup", name);
                QV_ERROR("qv_config_parser: resolveConfigRoutes: Failed to set the vhost group");
                // One unresolved name ends the whole pass, so the routes after this one keep their
                // groups unset.
                return fail(parser, RC_NOT_FOUND);
            }
        }
        if (const char* name = routeGetUriGroupName(route); name != nullptr) {
            UriGroup* group = uriGroups.find(name);
            if (group == nullptr) group = configGetUriGroup(config, name);
            if (routeSetUriGroup(route, group) == 0) {
                configCheckMissingGroup(parser->check, route, "UriGroup", name);
                QV_ERROR("qv_config_parser: resolveConfigRoutes: Failed to set the uri group");
                return fail(parser, RC_NOT_FOUND);
            }
        }
        if (const char* name = routeGetServerGroupName(route); name != nullptr) {
            ServerGroup* group = serverGroups.find(name);
            if (group == nullptr) group = configGetServerGroup(config, name);
            if (routeSetServerGroup(route, group) == 0) {
                configCheckMissingGroup(parser->check, route, "ServerCluster", name);
                QV_ERROR("qv_config_parser: resolveConfigRoutes: Failed to set the server group");
                return fail(parser, RC_NOT_FOUND);
            }
        }
    }
    return 1;
}

// '/app/*' also answers the bare '/app': each such URI gets an exact twin.
int addExactMatchUris(ConfigParser* parser) {
    Config* config = parser->config;
    // The group walk and the URI walk each need a cursor of their own, as one runs inside the
    // other.
    ListElement* groupCursor = nullptr;
    for (UriGroup* group = configGetFirstUriGroup(config, &groupCursor); group != nullptr;
         group = configGetNextUriGroup(config, &groupCursor)) {
        // Take the sources first: the twins go into the list being walked.
        int count = 0;
        ListElement* cursor = nullptr;
        for (Uri* uri = uriGroupGetFirstUri(group, &cursor); uri != nullptr;
             uri = uriGroupGetNextUri(group, &cursor))
            ++count;
        if (count == 0) continue;
        auto** sources = static_cast<Uri**>(malloc(sizeof(Uri*) * static_cast<size_t>(count)));
        if (sources == nullptr) return fail(parser, RC_RESOURCE_ERROR);
        int n = 0;
        // The bound on n keeps the second walk within the array, which was sized by the first.
        for (Uri* uri = uriGroupGetFirstUri(group, &cursor); uri != nullptr && n < count;
             uri = uriGroupGetNextUri(group, &cursor))
            sources[n++] = uri;

        int ok = 1;
        for (int i = 0; i < n && ok != 0; ++i) {
            const char* name = uriGetName(sources[i]);
            size_t length = name != nullptr ? strlen(name) : 0;
            // A missing name counts as length 0 and is skipped here; the length test also keeps
            // the pointer from starting before the text.
            if (length < 2 || strcmp(name + length - 2, "/*") != 0) continue;
            char* exact = strndup(name, length - 2);
            Uri* twin = exact != nullptr ? uriCreate() : nullptr;
            // Covers a failed copy and a failed uriCreate alike; free accepts the null of the
            // first case.
            if (twin == nullptr) {
                free(exact);
                ok = fail(parser, RC_RESOURCE_ERROR);
                break;
            }
            QV_TRACE("qv_config_parser: addExactMatchUris: Adding exact match URI for |%s|", exact);
            // "/*" gives the empty name, which never matches: its result is of no interest
            (void)uriSetName(twin, exact);
            free(exact);
            // As the setter's result is ignored, a name that is still null is the sign that it
            // could not be stored. The twin also takes over the affinity cookie of its source
            // before it joins the group.
            if (uriGetName(twin) == nullptr ||
                uriSetAffinityCookie(twin, uriGetAffinityCookie(sources[i])) == 0 ||
                uriGroupAddUri(group, twin) == 0) {
                // The group did not take the twin, so it is destroyed here; twins added in earlier
                // rounds stay in their groups.
                uriDestroy(twin);
                ok = fail(parser, RC_RESOURCE_ERROR);
            }
        }
        // Frees only the array of pointers, after success and failure alike; the URIs remain in
        // the group.
        free(sources);
        if (ok == 0) return 0;
    }
    return 1;
}

// The servers of `group` named in `names`, in the order the names were
// written (both lists are filled at the head). Null when the list cannot be
// made; *outOfMemory is set when it was made but could not be filled.
List* convertNameListToServerList(ServerGroup* group, List* names, bool* outOfMemory) {
    // Walking the names from the head and adding at the head reverses them twice: A, B, C as
    // written are stored C, B, A and come out A, B, C.
    List* servers = listCreate();
    if (servers == nullptr) {
        QV_ERROR("qv_config_parser: convertNameListToServerList: Failed to create the return list");
        return nullptr;
    }
    ListElement* nameCursor = nullptr;
    for (auto* name = static_cast<const char*>(listGetHead(names, &nameCursor)); name != nullptr;
         name = static_cast<const char*>(listGetNext(names, &nameCursor))) {
        Server* found = nullptr;
        ListElement* cursor = nullptr;
        for (Server* server = serverGroupGetFirstServer(group, &cursor); server != nullptr;
             server = serverGroupGetNextServer(group, &cursor)) {
            const char* serverName = serverGetName(server);
            // Server names match without regard to case, unlike the group names of the routes.
            // With equal names the first server in the group's list wins.
            if (serverName != nullptr && strcasecmp(serverName, name) == 0) {
                found = server;
                break;
            }
        }
        if (found == nullptr) {
            QV_ERROR("qv_config_parser: converNameListToServerList: Failed to find server %s",
                     name);
            // An unknown name is logged and left out, not treated as a failure, so the result may
            // be shorter than the list of names, or even empty.
            continue;
        }
        if (listAdd(servers, found) == 0) {
            listDestroy(servers);
            *outOfMemory = true;
            return nullptr;
        }
    }
    return servers;
}

// Replaces each group's primary and backup names by the servers they stand for. The lists read
// here must still hold names, since the conversion treats every entry as text.
int resolveServerLists(ConfigParser* parser) {
    Config* config = parser->config;
    QV_TRACE("qv_config_parser: resolveServerLists: Resolving the server lists");
    ListElement* cursor = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor)) {
        bool outOfMemory = false;
        if (group->primaryServers != nullptr) {
            // a list that cannot be made leaves the group without it
            serverGroupSetPrimaryServerList(
                group, convertNameListToServerList(group, group->primaryServers, &outOfMemory));
        }
        // Once the primary list has run out of memory the backup list is not tried; the check
        // below then ends the pass.
        if (!outOfMemory && group->backupServers != nullptr) {
            serverGroupSetBackupServerList(
                group, convertNameListToServerList(group, group->backupServers, &outOfMemory));
        }
        if (outOfMemory) return fail(parser, RC_RESOURCE_ERROR);
    }
    return 1;
}

}  // namespace configparser

using namespace configparser;

// ---------------------------------------------------------------- weights

uint32_t gcd(uint32_t a, uint32_t b) {
    // The zero cases must leave early: halving 0 gives 0, so the loops that strip factors of two
    // would never end.
    if (a == 0) return b;
    if (b == 0) return a;
    int shift = 0;
    // Factors of two common to both are taken out here and put back by the final shift: 12 and 18
    // become 6 and 9 with shift 1.
    while (((a | b) & 1u) == 0) {
        a >>= 1;
        b >>= 1;
        ++shift;
    }
    while ((a & 1u) == 0) a >>= 1;
    // Both values are odd when subtracted, so the difference is even and can be halved without
    // losing a common factor. For 3 and 9: 9 - 3 = 6, halved to 3, then 3 - 3 = 0, leaving 3 << 1
    // = 6.
    do {
        while ((b & 1u) == 0) b >>= 1;
        // Keeps the smaller value in a, so that the unsigned subtraction cannot wrap.
        if (a > b) {
            uint32_t t = a;
            a = b;
            b = t;
        }
        b -= a;
    } while (b != 0);
    return a << shift;
}

// Zeros take no part: 6, 0, 4 starts with 6 and goes on to gcd(6, 4) = 2. The result is never 0,
// which normalizeServerGroupWeights relies on when it divides by it.
uint32_t gcdReduce(const uint32_t* values, int count) {
    // A lone non-zero weight has nothing to be reduced against: 3 and 0 stay
    // 3 and 0, as a single server keeps the weight written for it.
    uint32_t g = 0;
    int nonZero = 0;
    for (int i = 0; i < count; ++i) {
        if (values[i] == 0) continue;
        g = nonZero++ == 0 ? values[i] : gcd(g, values[i]);
    }
    return nonZero < 2 ? 1 : g;
}

void normalizeServerGroupWeights(ServerGroup* group) {
    int32_t count = serverGroupGetNumServers(group);
    if (count <= 1) return;
    auto* weights = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * static_cast<size_t>(count)));
    auto** servers = static_cast<Server**>(malloc(sizeof(Server*) * static_cast<size_t>(count)));
    // Either allocation may have failed alone, so both are freed; the null one is ignored.
    if (weights == nullptr || servers == nullptr) {
        QV_ERROR("qv_config_parser: normalizeServerGroupWeights: Alloc failure.");
        free(weights);
        free(servers);
        return;
    }
    int n = 0;
    ListElement* cursor = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &cursor); server != nullptr && n < count;
         server = serverGroupGetNextServer(group, &cursor)) {
        int32_t weight = serverGetWLBMaxWt(server);
        servers[n] = server;
        // A negative weight is taken as 0, and is written back as 0 below.
        weights[n++] = weight > 0 ? static_cast<uint32_t>(weight) : 0;
    }
    uint32_t g = gcdReduce(weights, n);
    // The division leaves no remainder and keeps the proportions: 20, 0, 10 has divisor 10 and
    // becomes 2, 0, 1.
    for (int i = 0; i < n; ++i) serverSetWLBMaxWt(servers[i], static_cast<int32_t>(weights[i] / g));
    QV_DEBUG("qv_config_parser: normalizeServerGroupWeights: Weights for %s reduced by %d.",
             printable(serverGroupGetName(group)), static_cast<int>(g));
    free(weights);
    free(servers);
}
