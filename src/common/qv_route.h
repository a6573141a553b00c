// A route ties one virtual host group and one URI group to one server group.
#pragma once

struct ServerGroup;
struct UriGroup;
struct VhostGroup;

struct Route {
    char*        vhostGroupName;   // owned; null when the element named none
    char*        uriGroupName;     // owned; null when the element named none
    char*        serverGroupName;  // owned; null when the element named none
    VhostGroup*  vhostGroup;       // borrowed from the Config; null until resolved
    UriGroup*    uriGroup;         // borrowed from the Config; null until resolved
    ServerGroup* serverGroup;      // borrowed from the Config; null until resolved
};

// Route with all six fields null; null (logged at ERROR) on allocation failure.
[[nodiscard]] Route* routeCreate();

// Replace a name with a copy; 0 for a null name (route unchanged) or a failed copy.
int routeSetVhostGroupName(Route* route, const char* name);
int routeSetUriGroupName(Route* route, const char* name);
int routeSetServerGroupName(Route* route, const char* name);

// Store a resolved group; a null group is refused (logged at ERROR) with 0.
int routeSetVhostGroup(Route* route, VhostGroup* group);
int routeSetUriGroup(Route* route, UriGroup* group);
int routeSetServerGroup(Route* route, ServerGroup* group);

const char*  routeGetVhostGroupName(Route* route);
const char*  routeGetUriGroupName(Route* route);
const char*  routeGetServerGroupName(Route* route);
VhostGroup*  routeGetVhostGroup(Route* route);
UriGroup*    routeGetUriGroup(Route* route);
ServerGroup* routeGetServerGroup(Route* route);

// Frees the three names and the object, never the groups. Accepts null; returns 1.
int routeDestroy(Route* route);
