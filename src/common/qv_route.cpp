/*
 * Ties a virtual host group, a URI group and a server group together as one route. Each link
 * exists twice: as a name, which the route copies and owns, and as a pointer to the group, which
 * it only borrows. Names and groups are set independently, and nothing here checks that they
 * agree. Destroying a route therefore frees the names and leaves the groups alone.
 */
#include "qv_route.h"

#include <cstdlib>
#include <cstring>

#include "qv_log.h"
#include "qv_uri_group.h"
#include "qv_vhost_group.h"

namespace {

int replaceName(char** field, const char* name) {
    // A null name is refused, so a name once set can be replaced but not cleared.
    if (name == nullptr) return 0;
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    // The old name is freed only once the copy exists: a failed strdup leaves the field as it was,
    // and passing the field's own current text is harmless.
    free(*field);
    *field = copy;
    return 1;
}

// Group names may be null, and a null given to "%s" is undefined behaviour; the trace calls go
// through here for that reason.
const char* orNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

}  // namespace

Route* routeCreate() {
    auto* route = static_cast<Route*>(calloc(1, sizeof(Route)));
    if (route == nullptr) {
        QV_ERROR("qv_route: routeCreate: Failed to create route");
        return nullptr;
    }
    // set by calloc: the three names and the three groups
    return route;
}

int routeSetVhostGroupName(Route* route, const char* name) {
    return route != nullptr ? replaceName(&route->vhostGroupName, name) : 0;
}

int routeSetUriGroupName(Route* route, const char* name) {
    return route != nullptr ? replaceName(&route->uriGroupName, name) : 0;
}

int routeSetServerGroupName(Route* route, const char* name) {
    return route != nullptr ? replaceName(&route->serverGroupName, name) : 0;
}

int routeSetVhostGroup(Route* route, VhostGroup* group) {
    if (route == nullptr) return 0;
    // A null group is rejected before anything is stored, so the earlier link stays in place.
    if (group == nullptr) {
        QV_ERROR("qv_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route");
        return 0;
    }
    QV_TRACE("qv_route: routeSetVhostGroup: Setting the vhost group %s",
             orNull(vhostGroupGetName(group)));
    route->vhostGroup = group;
    return 1;
}

int routeSetUriGroup(Route* route, UriGroup* group) {
    if (route == nullptr) return 0;
    if (group == nullptr) {
        QV_ERROR("qv_route: routeSetUriGroup: Attempted to set a NULL uri group for route");
        return 0;
    }
    QV_TRACE("qv_route: routeSetUriGroup: Setting the uri group %s",
             orNull(uriGroupGetName(group)));
    route->uriGroup = group;
    return 1;
}

int routeSetServerGroup(Route* route, ServerGroup* group) {
    if (route == nullptr) return 0;
    if (group == nullptr) {
        QV_ERROR("qv_route: routeSetServerGroup: Attempted to set a NULL server group for route");
        return 0;
    }
    // The group is found by this very name, which keeps routes free of the
    // server-group module.
    QV_TRACE("qv_route: routeSetServerGroup: Setting the server group %s",
             orNull(route->serverGroupName));
    // Set the server group name before this call if the trace is to show it; the link itself is
    // stored either way.
    route->serverGroup = group;
    return 1;
}

const char* routeGetVhostGroupName(Route* route) {
    // The text still belongs to the route: the next successful rename or routeDestroy frees it, so
    // a caller that needs it longer must copy it. The other two name getters work alike.
    return route != nullptr ? route->vhostGroupName : nullptr;
}

const char* routeGetUriGroupName(Route* route) {
    return route != nullptr ? route->uriGroupName : nullptr;
}

const char* routeGetServerGroupName(Route* route) {
    return route != nullptr ? route->serverGroupName : nullptr;
}

VhostGroup* routeGetVhostGroup(Route* route) {
    return route != nullptr ? route->vhostGroup : nullptr;
}

UriGroup* routeGetUriGroup(Route* route) {
    return route != nullptr ? route->uriGroup : nullptr;
}

ServerGroup* routeGetServerGroup(Route* route) {
    return route != nullptr ? route->serverGroup : nullptr;
}

int routeDestroy(Route* route) {
    // Null counts as success, so cleanup code can call this without a check.
    if (route == nullptr) return 1;
    // Names never set are null, which free accepts, so a partly filled route can be destroyed too.
    free(route->vhostGroupName);
    free(route->uriGroupName);
    free(route->serverGroupName);
    free(route);
    return 1;
}
