// An index over the routes of one Config, built once when the file has been
// read, that gives for a request's host, port and URI the same route as the
// walk over every route and every pattern, while looking only at the patterns
// whose literal text the request can contain: exact texts and literal
// prefixes and suffixes through hash tables, the few remaining wildcards in a
// short list. Read by every request thread without a lock; it never changes
// after it is built and dies with its Config.
#pragma once

#include <cstdint>

struct Config;
struct RouteIndex;
struct ServerGroup;
struct VhostGroup;

// What matching decides for a request; the pointers are borrowed from the
// Config (null names when the route has no URI group).
struct RouteChoice {
    ServerGroup* serverGroup;
    VhostGroup* vhostGroup;
    const char* affinityCookie;
    const char* affinityURL;
    int32_t score;
    int32_t exact;
};

enum RouteIndexAnswer : int {
    ROUTE_INDEX_MATCH = 0,            // a route was chosen
    ROUTE_INDEX_NO_MATCH = 1,         // no route matches
    ROUTE_INDEX_NO_SERVER_GROUP = 2,  // the walk would stop at a best route without a server group
    ROUTE_INDEX_DECLINED = 3,         // this request is beyond the index: walk the routes instead
};

// Builds the index over `config`'s routes as they stand (groups resolved).
// Null, logged, when an allocation fails or a URI group is not in ascending
// order of score (the walk's early stop relies on it); matching then walks.
// Reads TOLVARO_ROUTE_CHECK once: set and not "0" asks the caller to check
// every answer against the walk. The caller owns the result; it borrows from
// `config`, which must outlive it.
[[nodiscard]] RouteIndex* routeIndexCreate(Config* config);
// Accepts null.
void routeIndexDestroy(RouteIndex* index);

// The route the walk of tolvaroFindServerGroup chooses for host (null: no
// host), port (as compared with the virtual hosts' ports) and uri (null: no
// URI). The URI is cut at its first ';' for a moment, as the walk does, so it
// must be writable and belong to the caller. Fills *choice on ROUTE_INDEX_MATCH.
[[nodiscard]] int routeIndexFind(const RouteIndex* index, const char* host, int32_t port, char* uri,
                                 RouteChoice* choice);
// Whether any route matches, as the walk of tolvaroShouldHandleRequest
// decides: ROUTE_INDEX_MATCH, ROUTE_INDEX_NO_MATCH or ROUTE_INDEX_DECLINED.
[[nodiscard]] int routeIndexAnyRoute(const RouteIndex* index, const char* host, int32_t port,
                                     char* uri);

// 1 when TOLVARO_ROUTE_CHECK asked, at build time, for every answer to be
// checked against the walk.
int32_t routeIndexCheckRequested(const RouteIndex* index);
