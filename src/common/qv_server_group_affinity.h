// Finding the member of a server group that owns a session, by the clone IDs
// carried in its session identifier, and the controlled fallbacks when that
// member cannot take the request.
#pragma once

#include <cstdint>

struct List;
struct Server;
struct ServerGroup;

// Looks for a usable runtime server whose clone ID equals one of `cloneIDs`
// (texts, tried in order). When none is usable:
// - a group without a primary list gives null (load balancing decides);
// - when no clone ID names a primary server and some primary server is
//   usable, null (load balancing decides); when none is usable, a backup
//   server carrying one of the clone IDs;
// - when the owner is a primary server that cannot take the request, another
//   primary server (the next one in the file's order with failover-to-next,
//   else one at a random distance from the owner), else the first usable
//   backup server.
// The server returned is counted as picked. *failover is 0 when the server
// returned carries one of the session's clone IDs, else 1; *status holds the
// last status check; *probe (when given) 1 when the pick is the one probe of
// a server marked down. `time` is the request's arrival time. Destroys
// `cloneIDs` (null reads as an empty list). Holds the group's mutex for the
// whole search.
[[nodiscard]] Server* serverGroupFindClone(ServerGroup* group, List* cloneIDs, int64_t time,
                                           int* status, int* failover, int32_t* probe = nullptr);
