// Partition routing inside a server group: the table of partition owners the
// application servers publish, its parsing and replacement, and the search for
// the owner of a request's partition with its per-request state (dwlmStatus).
#pragma once

#include <cstdint>

#include "qv_server_group.h"

struct List;
struct QVRequest;
struct Server;

// One entry of a partition table: the partition and the clone that owns it.
struct PcPair {
    char* partitionID;  // owned
    char* cloneID;      // owned
};

// Frees both texts and the pair; accepts null; usable as a list destroy function.
int pcPairDestroy(void* pair);

// The pairs of a "$QVPT" text ('P1:c1;P2:c2'), in order, in a list that owns
// them; an empty list for a text without ':'. A ':' inside a clone ID belongs
// to that clone ID ('P1:c1:x;P2:c2' gives P1 -> 'c1:x', P2 -> 'c2'). Null when
// an allocation fails. The text is left unchanged.
[[nodiscard]] List* ParsePartitionIDs(const char* text);

// Parses `table` and, when that succeeds, replaces the group's table and its
// version (a copy of `version`; none when null) under the group's mutex. An
// unparsable table leaves the old one. 1 when replaced, else 0.
int dwlmUpdateTable(ServerGroup* group, const char* table, const char* version);

// The clone ID that owns the first of `partitionIDs` (texts, taken from the
// front of the list one at a time and removed) found in the group's table,
// or null when the list runs out. The caller holds the group's mutex.
const char* serverGroupMatchPartitionID(ServerGroup* group, List* partitionIDs)
    REQUIRES(group->mutex);

// The runtime server, else the backup server, whose clone ID is `cloneID`
// (case-sensitive), or null.
Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneID);

// The server for a request by partition routing, following and updating the
// request's *dwlmStatus: the owner of one of `partitionIDs` when it is usable
// (21), else a server chosen by load balancing from which the table is to be
// fetched (22) or to which the request itself goes (26); null with 25 when no
// server can be found, or without a server when no partition ID is in the
// table. *failover is 0 when the owner (or a server to try on its behalf) was
// found, else 1. Destroys `partitionIDs`. The server returned is counted as picked.
[[nodiscard]] Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIDs,
                                                int64_t time, int* status, int32_t* dwlmStatus,
                                                int* failover, QVRequest* request);
