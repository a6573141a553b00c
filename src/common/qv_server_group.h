// A cluster of application servers (ServerCluster element): its members,
// optionally split into primary and backup servers, and the group-wide
// settings of request execution and selection.
#pragma once

#include <cstdint>

#include "lib_thread_safety.h"
#include "qv_log.h"

struct List;
struct ListElement;
struct CAPABILITY("mutex") Mutex;
struct Server;

// The mutex guards the health, weights and counters of the group's servers,
// the round-robin cursor and the partition table. Everything else is
// configuration, written only while the file is read.
struct ServerGroup {
    char*        name;                    // owned, or null
    int32_t      retryInterval;           // seconds
    int32_t      removeSpecialHeaders;
    int32_t      loadBalance;             // 1 round robin, 2 random
    int32_t      ignoreAffinityRequests;
    int32_t      failoverToNext;
    Mutex*       mutex;                   // owned
    ListElement* roundRobinCursor GUARDED_BY(mutex);  // position in the runtime servers, or null
    int32_t      hasSessionAffinity;
    List*        servers;                 // every Server, owned; the last written comes first
    int32_t      serverCount;
    List*        primaryServers;          // names while the file is read, then Servers (not owned), or null
    int32_t      primaryServerCount;
    List*        backupServers;           // as primaryServers
    int32_t      backupServerCount;
    int32_t      useAlternateCloneSeparator;
    char         cloneSeparator;          // "CloneSeparator", or 0 when the file sets none
    int32_t      postSizeLimit;           // bytes; -1 no limit
    int32_t      postBufferSize;          // bytes
    Server*      clusterAddrServer;       // owned, or null
    char*        partitionTableVersion GUARDED_BY(mutex);  // owned, or null
    List*        partitionTable GUARDED_BY(mutex);         // of partition/clone pairs, owned, or null
    int32_t      getDWLMTable;
    int32_t      busyDown;
    int32_t      serverIOTimeoutRetry;
    // Warnings that every request can repeat, written once a minute per
    // group name (logLimitFor: the records outlive a reload); never null.
    LogLimit*    missingPrimaryWarning;   // "PrimaryServer tag missing from config"
    LogLimit*    maxConnectionsWarning;   // "Application servers have reached maximum connection limit"
};

// Defaults, the mutex and the (empty) server list; null when an allocation fails.
[[nodiscard]] ServerGroup* serverGroupCreate();
// Frees the name, the mutex, the partition table and its version, every server,
// the cluster address server and the primary and backup lists. Accepts null;
// returns 1.
int serverGroupDestroy(ServerGroup* group);

// Replaces the name with a copy; 1 when the copy succeeded.
int serverGroupSetName(ServerGroup* group, const char* name);
int serverGroupSetRetryInterval(ServerGroup* group, int32_t seconds);
int serverGroupSetLoadBalance(ServerGroup* group, int32_t scheme);
// A positive value is KiB and stored as bytes; zero or a negative value as given.
int serverGroupSetPostSizeLimit(ServerGroup* group, int32_t kib);
int serverGroupSetPostBufferSize(ServerGroup* group, int32_t bytes);
int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int32_t flag);
int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int32_t flag);
int serverGroupSetFailoverToNext(ServerGroup* group, int32_t flag);
int serverGroupSetDWLMTable(ServerGroup* group, int32_t flag);
int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int32_t count);
int serverGroupSetBusyDown(ServerGroup* group, int32_t flag);
int serverGroupSetUseAlternateCloneSeparator(ServerGroup* group, int32_t flag);
// The character written as "CloneSeparator"; 0 clears it. When set, it wins
// over the alternate-separator flag.
int serverGroupSetCloneSeparator(ServerGroup* group, char separator);

// Takes ownership of `server` and puts it at the head of the servers; 1 on
// success, 0 (server not taken) when the list element cannot be allocated.
int serverGroupAddServer(ServerGroup* group, Server* server);
// Takes ownership of `server`, destroying the previous cluster address server.
int serverGroupSetClusterAddrServer(ServerGroup* group, Server* server);
// Adds a copy of `name` at the head of the primary (backup) name list, which
// is created when missing; 1 when the copy succeeded.
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name);
int serverGroupAddBackupServerName(ServerGroup* group, const char* name);
// Replaces the primary (backup) list by `list`, whose elements are servers of
// this group (not owned by the list), and counts them. The group takes the
// list; the previous one (a name list with its names) is destroyed.
int serverGroupSetPrimaryServerList(ServerGroup* group, List* list);
int serverGroupSetBackupServerList(ServerGroup* group, List* list);

const char* serverGroupGetName(ServerGroup* group);
int32_t     serverGroupGetRetryInterval(ServerGroup* group);
int32_t     serverGroupRemoveSpecialHeaders(ServerGroup* group);
int32_t     serverGroupGetLoadBalance(ServerGroup* group);
int32_t     serverGroupIgnoreAffinityRequests(ServerGroup* group);
int32_t     serverGroupGetPostSizeLimit(ServerGroup* group);
int32_t     serverGroupGetPostBufferSize(ServerGroup* group);
int32_t     serverGroupGetServerIOTimeoutRetry(ServerGroup* group);
int32_t     serverGroupUsesAlternateCloneSeparator(ServerGroup* group);
// The separator the file set, or 0 when it set none.
char        serverGroupGetCloneSeparator(ServerGroup* group);
// The separator that session values are read with: the one the file set,
// else '+' with the alternate-separator flag, else ':'.
char        serverGroupGetAffinitySeparator(ServerGroup* group);
Server*     serverGroupGetClusterAddrServer(ServerGroup* group);
int32_t     serverGroupHasSessionAffinity(ServerGroup* group);
int32_t     serverGroupGetNumServers(ServerGroup* group);
int32_t     serverGroupGetFailoverToNext(ServerGroup* group);
int32_t     serverGroupGetDWLMTable(ServerGroup* group);
int32_t     serverGroupGetBusyDown(ServerGroup* group);

// "Round Robin", "Random" or "Unknown".
const char* getLoadSchemeString(int32_t scheme);

// Walks with a caller-owned cursor; null at the end or when the list is missing.
Server* serverGroupGetFirstServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetNextServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetFirstPrimaryServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetNextPrimaryServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetFirstBackupServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetNextBackupServer(ServerGroup* group, ListElement** cursor);

// Points every server of the group at this process's status slot (or at none
// when slots are off) and publishes its state. Before requests run: a web
// server's process calls it for the Config it inherited.
void serverGroupBindStatusSlots(ServerGroup* group);
// The runtime servers: the primary servers when a primary list exists, else all.
Server* serverGroupGetFirstRuntimeServer(ServerGroup* group, ListElement** cursor);
Server* serverGroupGetNextRuntimeServer(ServerGroup* group, ListElement** cursor);
// The number of runtime servers.
int32_t serverGroupGetNumRuntimeServers(ServerGroup* group);
// The runtime server at 0-based `index`; null when there are fewer.
Server* serverGroupGetServer(ServerGroup* group, int32_t index);
// Places the round-robin cursor on the runtime server at position `start`;
// 0 when there is no such server (the cursor is then null), else 1. The caller
// holds the group's mutex.
int serverGroupGetServerIterator(ServerGroup* group, int32_t start) REQUIRES(group->mutex);

// Whether `server` may take a request now: 0 usable, 1 marked down and not yet
// due for a retry, 2 up but its weight used up (ignored when ignoreWeights is
// set), 3 connection limit reached. A downed server whose retry interval has
// passed is let through once (its retrying flag is set). The caller holds the
// group's mutex.
int serverGroupCheckServerStatus(Server* server, int32_t retryInterval, int32_t ignoreWeights);

// While one of these lives on a thread, every pick of that thread passes over
// the listed servers as if their weight were spent (status 2), so that a retry
// goes to another server while one can take it. Scoped to one selection call;
// borrows the array.
class ServerExclusion {
   public:
    ServerExclusion(Server* const* servers, int count);
    ~ServerExclusion();
    ServerExclusion(const ServerExclusion&) = delete;
    ServerExclusion& operator=(const ServerExclusion&) = delete;

   private:
    Server* const* previous_;
    int previousCount_;
};
// Whether the current thread's selection passes over `server`.
bool serverGroupIsExcluded(const Server* server);

// From the primary server after *cursor (wrapping; a null cursor starts at the
// first), the first usable one; *status holds the last check. Null when none.
// The caller holds the group's mutex.
Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListElement** cursor, int* status)
    REQUIRES(group->mutex);
// Moves *cursor on `skip` primary servers (wrapping; a null cursor stands on
// the first), then checks up to `tries` servers from there. Null when none.
// The caller holds the group's mutex.
Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListElement** cursor, int* status, int32_t skip,
                                            int32_t tries) REQUIRES(group->mutex);
// The first usable backup server in the file's order, counted as picked; null
// when none. The caller holds the group's mutex.
Server* serverGroupGetNextUpBackupServer(ServerGroup* group, int* status) REQUIRES(group->mutex);
// The runtime servers that are not marked down; takes the group's mutex.
int32_t serverGroupGetNumberOfMarkedUpServers(ServerGroup* group) EXCLUDES(group->mutex);

// Picking accounting: pending and total requests + 1. The caller holds the
// group's mutex.
void serverGroupIncrementConnectionCount(Server* server);
// Gives back a pick that never reached the server: its pending count and, when
// the pick was the probe of a downed server, the probe. Takes the group's mutex;
// the server's health stays as it is.
void serverGroupReleasePick(ServerGroup* group, Server* server, int32_t probe) EXCLUDES(group->mutex);
// 1 when the server has weight left in the current round-robin cycle.
int32_t wlbAllowsServerToHandle(Server* server);
