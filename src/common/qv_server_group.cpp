/*
 * Builds and configures a server group, then supplies the walks and health checks by which a
 * server is picked for a request. Setup goes in order: create the group, name it, add servers and
 * the primary and backup names, then swap those name lists for lists of resolved servers.
 * Ownership stays with the group's server list; the resolved lists just point into it. At request
 * time the selection functions step through a list and let serverGroupCheckServerStatus decide,
 * with the group's mutex held by the caller. A pick raises the server's counters, and
 * serverGroupReleasePick takes the pending count back when the pick went unused.
 */
#include "qv_server_group.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_status_slots.h"

namespace {
constexpr int32_t DEFAULT_RETRY_INTERVAL = 60;
constexpr int32_t DEFAULT_POST_BUFFER_SIZE = 65536;

// Adapts serverDestroy to the untyped callback of a list, so destroying the group's server list
// destroys its servers too.
int destroyServerItem(void* p) {
    return serverDestroy(static_cast<Server*>(p));
}
// Pairs with the strdup in addName. The fixed 1 reports success, since free has no result to pass
// on.
int destroyNameItem(void* p) {
    free(p);
    return 1;
}

// Passing a null pointer to %s is undefined, and a server or its name getter may yield null, so
// log arguments go through here.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The servers that selection walks: the primary servers when there is a
// primary list, else every server.
List* runtimeList(ServerGroup* group) {
    // The test is on the pointer, not the length: a primary list that exists but is empty still
    // wins, and selection then finds no server even if the group has some.
    return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

// The cursor is nulled along with the result, so a loop may test either one:
// serverGroupBindStatusSlots tests the server, serverGroupGetNumberOfMarkedUpServers the cursor.
Server* headOf(List* list, ListElement** cursor) {
    if (list == nullptr) {
        *cursor = nullptr;
        return nullptr;
    }
    return static_cast<Server*>(listGetHead(list, cursor));
}

Server* nextOf(List* list, ListElement** cursor) {
    if (list == nullptr) {
        *cursor = nullptr;
        return nullptr;
    }
    return static_cast<Server*>(listGetNext(list, cursor));
}

// The element after `at`, back to the head after the last (and for null).
ListElement* nextWrapping(List* list, ListElement* at) {
    // With servers A, B, C: from A the result is B, from C it is A again, and from null it is A.
    ListElement* next = at != nullptr ? at->next : nullptr;
    return next != nullptr ? next : listGetHeadElement(list);
}

// Creates the list on the first name, so a group without such names keeps a null list. That
// matters for the primary servers, where null means that selection uses the whole server list.
int addName(List** list, const char* name) {
    if (name == nullptr) return 0;
    if (*list == nullptr) {
        *list = listCreate();
        if (*list == nullptr) return 0;
    }
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    // The names are copies of their own: the list frees them when it goes.
    listSetDestroyFunc(*list, destroyNameItem);
    // Until listAdd succeeds the copy belongs to this function, so a failed add has to free it
    // here.
    if (listAdd(*list, copy) == 0) {
        free(copy);
        return 0;
    }
    return 1;
}

// Swaps the list and its count together, as selection bounds its loops by the count. The outgoing
// list is released by its own destroy function, which for a name list frees the names.
int32_t replaceServerList(List** field, int32_t* count, List* list) {
    // Installing the list that is already in place must not destroy it; it is merely counted
    // again.
    if (*field != list) listDestroy(*field);
    int32_t n = 0;
    if (list != nullptr) {
        // A resolved list only points at servers that the group's server list owns.
        listSetDestroyFunc(list, nullptr);
        // The count comes from walking the elements, so it matches the list whatever the caller
        // believed. A null list gives 0.
        for (ListElement* e = listGetHeadElement(list); e != nullptr; e = e->next) ++n;
    }
    *field = list;
    *count = n;
    return 1;
}
}  // namespace

namespace {
// The records of the group's repeated warnings, chosen by its name.
void setWarningLimits(ServerGroup* group) {
    // Runs at creation, when the name is still null, and again after a rename, because the records
    // are looked up by name.
    group->missingPrimaryWarning = logLimitFor("PrimaryServer tag missing", group->name);
    group->maxConnectionsWarning = logLimitFor("group at maximum connections", group->name);
}
}  // namespace

ServerGroup* serverGroupCreate() {
    // set by calloc: name, flags, clone separator, cursor, counts, lists, cluster address
    // server, partition table
    auto* group = static_cast<ServerGroup*>(calloc(1, sizeof(ServerGroup)));
    if (group == nullptr) return nullptr;
    group->mutex = mutexCreate();
    group->servers = listCreate();
    // Either allocation may have failed. The fields not yet set are null from calloc, so the
    // normal destroy path can release the half-built group.
    if (group->mutex == nullptr || group->servers == nullptr) {
        serverGroupDestroy(group);
        return nullptr;
    }
    // From here on the list owns what is added to it. It is still empty at this point, so nothing
    // was added without an owner.
    listSetDestroyFunc(group->servers, destroyServerItem);
    group->retryInterval = DEFAULT_RETRY_INTERVAL;
    group->removeSpecialHeaders = 1;
    group->loadBalance = 1;
    group->ignoreAffinityRequests = 1;
    group->postSizeLimit = -1;
    group->postBufferSize = DEFAULT_POST_BUFFER_SIZE;
    group->serverIOTimeoutRetry = -1;
    setWarningLimits(group);
    return group;
}

// Only the group's owner destroys it, once nothing else can reach it.
int serverGroupDestroy(ServerGroup* group) NO_THREAD_SAFETY_ANALYSIS {
    // Runs without the lock although it touches guarded fields, hence the disabled thread-safety
    // analysis: the mutex itself is destroyed on the way, so no other thread may still use the
    // group.
    if (group == nullptr) return 1;
    free(group->name);
    mutexDestroy(group->mutex);
    listDestroy(group->partitionTable);
    free(group->partitionTableVersion);
    // The primary and backup lists hold either name copies, which they free, or server pointers
    // with no destroy function. Servers are therefore destroyed once, through the main list below.
    listDestroy(group->primaryServers);
    listDestroy(group->backupServers);
    listDestroy(group->servers);
    serverDestroy(group->clusterAddrServer);
    free(group);
    return 1;
}

int serverGroupSetName(ServerGroup* group, const char* name) {
    if (group == nullptr || name == nullptr) return 0;
    // Copying before freeing keeps the old name when memory runs out, and also allows a caller to
    // pass the group's current name pointer.
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    free(group->name);
    group->name = copy;
    setWarningLimits(group);
    return 1;
}

int serverGroupSetRetryInterval(ServerGroup* group, int32_t seconds) {
    if (group == nullptr) return 0;
    QV_TRACE("qv_server_group: serverGroupSetRetryInterval: Setting retry interval to %d seconds",
             seconds);
    group->retryInterval = seconds;
    return 1;
}

const char* getLoadSchemeString(int32_t scheme) {
    switch (scheme) {
        case 1:
            return "Round Robin";
        case 2:
            return "Random";
        default:
            return "Unknown";
    }
}

int serverGroupSetLoadBalance(ServerGroup* group, int32_t scheme) {
    if (group == nullptr) return 0;
    QV_TRACE("qv_server_group: serverGroupSetLoadBalance: Setting load balance scheme to %s",
             getLoadSchemeString(scheme));
    // The value is stored unchecked. A scheme other than 1 or 2 is kept as given and merely traced
    // as "Unknown".
    group->loadBalance = scheme;
    return 1;
}

int serverGroupSetPostSizeLimit(ServerGroup* group, int32_t kib) {
    if (group == nullptr) return 0;
    if (kib > 0) {
        // Limits beyond what 32 bits hold in bytes mean "as large as can be".
        int64_t bytes = static_cast<int64_t>(kib) * 1024;
        // The product is formed in 64 bits so that it cannot overflow before the comparison. 1024
        // KiB becomes 1048576 bytes; 2097151 KiB gives 2147482624 and still fits; 2097152 KiB
        // gives 2147483648, one more than INT32_MAX, and is cut to 2147483647.
        group->postSizeLimit = bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
        QV_DEBUG(
            "qv_server_group: serverGroupSetPostSizeLimit: Setting post size limit to %d bytes",
            group->postSizeLimit);
    } else {
        // Zero and negative values skip the conversion, so -1 stays -1 and keeps its meaning of no
        // limit.
        group->postSizeLimit = kib;
    }
    return 1;
}

int serverGroupSetPostBufferSize(ServerGroup* group, int32_t bytes) {
    if (group == nullptr) return 0;
    group->postBufferSize = bytes;
    return 1;
}

int serverGroupSetRemoveSpecialHeaders(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    group->removeSpecialHeaders = flag;
    return 1;
}

int serverGroupSetIgnoreAffinityRequests(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    group->ignoreAffinityRequests = flag;
    return 1;
}

int serverGroupSetFailoverToNext(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    group->failoverToNext = flag;
    return 1;
}

int serverGroupSetDWLMTable(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    group->getDWLMTable = flag;
    return 1;
}

int serverGroupSetServerIOTimeoutRetry(ServerGroup* group, int32_t count) {
    if (group == nullptr) return 0;
    group->serverIOTimeoutRetry = count;
    return 1;
}

int serverGroupSetBusyDown(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    group->busyDown = flag;
    return 1;
}

int serverGroupSetUseAlternateCloneSeparator(ServerGroup* group, int32_t flag) {
    if (group == nullptr) return 0;
    QV_TRACE("qv_server_group: serverGroupSetLoadBalance: Setting use alt clone separator to %d",
             flag);
    group->useAlternateCloneSeparator = flag;
    return 1;
}

int serverGroupSetCloneSeparator(ServerGroup* group, char separator) {
    if (group == nullptr) return 0;
    // A cleared separator is traced as a blank, because a NUL character written by %c would end
    // the message text early.
    QV_TRACE("qv_server_group: serverGroupSetCloneSeparator: Setting clone separator to '%c'",
             separator != '\0' ? separator : ' ');
    group->cloneSeparator = separator;
    return 1;
}

// The group's name should be set before servers are added, since the status slot is looked up with
// it. Renaming the group does not repeat that lookup; serverGroupBindStatusSlots does.
int serverGroupAddServer(ServerGroup* group, Server* server) {
    if (group == nullptr || server == nullptr) return 0;
    QV_TRACE("qv_server_group: serverGroupAddServer: Adding server %s",
             printable(serverGetName(server)));
    // Failing here leaves the slot, the affinity flag and the count untouched, so the caller still
    // owns an unchanged server.
    if (listAdd(group->servers, server) == 0) return 0;
    // the slot is found by names while the file is read: none on the request path
    server->statusSlot = statusSlotsFor(group->name, serverGetName(server), serverGetCloneID(server),
                                        serverGetWLBMaxWt(server), &server->statusServer);
    // One server with a clone ID is enough to mark the whole group, and later servers without one
    // leave the mark in place.
    if (serverGetCloneID(server) != nullptr) {
        group->hasSessionAffinity = 1;
        QV_TRACE("qv_server_group: serverGroupAddServer: Server %s has session affinity",
                 printable(serverGetName(server)));
    }
    group->serverCount++;
    return 1;
}

void serverGroupBindStatusSlots(ServerGroup* group) {
    if (group == nullptr) return;
    ListElement* cursor = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &cursor); server != nullptr;
         server = serverGroupGetNextServer(group, &cursor)) {
        // Repeats the lookup made in serverGroupAddServer. The slot and statusServer are refreshed
        // by the same call, so they stay a matching pair, and the state is published after the new
        // slot is in place.
        server->statusSlot = statusSlotsFor(group->name, serverGetName(server), serverGetCloneID(server),
                                            serverGetWLBMaxWt(server), &server->statusServer);
        serverPublishStatus(server);
    }
}

int serverGroupSetClusterAddrServer(ServerGroup* group, Server* server) {
    if (group == nullptr) return 0;
    // Setting the same server again must not destroy it. Passing null destroys the current one and
    // leaves the group without any.
    if (group->clusterAddrServer != server) serverDestroy(group->clusterAddrServer);
    group->clusterAddrServer = server;
    return 1;
}

// Adds a name, not a server, and leaves primaryServerCount alone. The primary walks cast list
// elements to Server, so they must wait until serverGroupSetPrimaryServerList has replaced the
// names.
int serverGroupAddPrimaryServerName(ServerGroup* group, const char* name) {
    return group != nullptr ? addName(&group->primaryServers, name) : 0;
}

int serverGroupAddBackupServerName(ServerGroup* group, const char* name) {
    return group != nullptr ? addName(&group->backupServers, name) : 0;
}

int serverGroupSetPrimaryServerList(ServerGroup* group, List* list) {
    if (group == nullptr) return 0;
    // A null list removes the split: the count becomes 0 and the runtime servers are the full
    // server list again.
    return replaceServerList(&group->primaryServers, &group->primaryServerCount, list);
}

int serverGroupSetBackupServerList(ServerGroup* group, List* list) {
    if (group == nullptr) return 0;
    return replaceServerList(&group->backupServers, &group->backupServerCount, list);
}

const char* serverGroupGetName(ServerGroup* group) {
    // The pointer is the group's own string and is invalid after the next serverGroupSetName or
    // the group's destruction.
    return group != nullptr ? group->name : nullptr;
}
int32_t serverGroupGetRetryInterval(ServerGroup* group) {
    // A null group reads as 0 in the integer getters, which can differ from the creation default:
    // here 0 instead of 60.
    return group != nullptr ? group->retryInterval : 0;
}
int32_t serverGroupRemoveSpecialHeaders(ServerGroup* group) {
    return group != nullptr ? group->removeSpecialHeaders : 0;
}
int32_t serverGroupGetLoadBalance(ServerGroup* group) {
    return group != nullptr ? group->loadBalance : 0;
}
int32_t serverGroupIgnoreAffinityRequests(ServerGroup* group) {
    return group != nullptr ? group->ignoreAffinityRequests : 0;
}
int32_t serverGroupGetPostSizeLimit(ServerGroup* group) {
    return group != nullptr ? group->postSizeLimit : 0;
}
int32_t serverGroupGetPostBufferSize(ServerGroup* group) {
    return group != nullptr ? group->postBufferSize : 0;
}
int32_t serverGroupGetServerIOTimeoutRetry(ServerGroup* group) {
    return group != nullptr ? group->serverIOTimeoutRetry : 0;
}
int32_t serverGroupUsesAlternateCloneSeparator(ServerGroup* group) {
    return group != nullptr ? group->useAlternateCloneSeparator : 0;
}
char serverGroupGetCloneSeparator(ServerGroup* group) {
    return group != nullptr ? group->cloneSeparator : '\0';
}
char serverGroupGetAffinitySeparator(ServerGroup* group) {
    // A separator '!' gives '!' whatever the flag says. Without one, flag 1 gives '+' and flag 0
    // gives ':'. A null group also ends at ':', because the flag getter returns 0 for it.
    if (group != nullptr && group->cloneSeparator != '\0') return group->cloneSeparator;
    return serverGroupUsesAlternateCloneSeparator(group) != 0 ? '+' : ':';
}
Server* serverGroupGetClusterAddrServer(ServerGroup* group) {
    return group != nullptr ? group->clusterAddrServer : nullptr;
}
int32_t serverGroupHasSessionAffinity(ServerGroup* group) {
    return group != nullptr ? group->hasSessionAffinity : 0;
}
int32_t serverGroupGetNumServers(ServerGroup* group) {
    return group != nullptr ? group->serverCount : 0;
}
int32_t serverGroupGetFailoverToNext(ServerGroup* group) {
    return group != nullptr ? group->failoverToNext : 0;
}
int32_t serverGroupGetDWLMTable(ServerGroup* group) {
    return group != nullptr ? group->getDWLMTable : 0;
}
int32_t serverGroupGetBusyDown(ServerGroup* group) {
    return group != nullptr ? group->busyDown : 0;
}

Server* serverGroupGetFirstServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetFirstServer: getting the first server");
    return headOf(group != nullptr ? group->servers : nullptr, cursor);
}

Server* serverGroupGetNextServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetNextServer: getting the next server");
    return nextOf(group != nullptr ? group->servers : nullptr, cursor);
}

Server* serverGroupGetFirstPrimaryServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetFirstPrimaryServer: getting the first primary server");
    return headOf(group != nullptr ? group->primaryServers : nullptr, cursor);
}

Server* serverGroupGetNextPrimaryServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetNextPrimaryServer: getting the next primary server");
    return nextOf(group != nullptr ? group->primaryServers : nullptr, cursor);
}

Server* serverGroupGetFirstBackupServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetFirstBackupServer: getting the first backup server");
    return headOf(group != nullptr ? group->backupServers : nullptr, cursor);
}

Server* serverGroupGetNextBackupServer(ServerGroup* group, ListElement** cursor) {
    QV_TRACE("qv_server_group: serverGroupGetNextBackupServer: getting the next backup server");
    return nextOf(group != nullptr ? group->backupServers : nullptr, cursor);
}

Server* serverGroupGetFirstRuntimeServer(ServerGroup* group, ListElement** cursor) {
    return headOf(group != nullptr ? runtimeList(group) : nullptr, cursor);
}

Server* serverGroupGetNextRuntimeServer(ServerGroup* group, ListElement** cursor) {
    return nextOf(group != nullptr ? runtimeList(group) : nullptr, cursor);
}

int32_t serverGroupGetNumRuntimeServers(ServerGroup* group) {
    if (group == nullptr) return 0;
    // Has to choose by the same test as runtimeList, or the number would not match the servers
    // that the runtime walk visits.
    return group->primaryServers != nullptr ? group->primaryServerCount : group->serverCount;
}

Server* serverGroupGetServer(ServerGroup* group, int32_t index) {
    if (group == nullptr || index < 0) return nullptr;
    ListElement* cursor = nullptr;
    Server* server = serverGroupGetFirstRuntimeServer(group, &cursor);
    // With A, B, C, index 2 takes two steps and ends on C. Index 3 steps past C, which nulls the
    // cursor, so the result is null.
    for (int32_t i = 0; i < index && cursor != nullptr; ++i)
        server = serverGroupGetNextRuntimeServer(group, &cursor);
    return cursor != nullptr ? server : nullptr;
}

int serverGroupGetServerIterator(ServerGroup* group, int32_t start) {
    if (group == nullptr) return 0;
    QV_TRACE(
        "qv_server_group: serverGroupGetServerIterator: Getting the round robin iterator starting point %d",
        start);
    ListElement* cursor = listGetHeadElement(runtimeList(group));
    // Unlike nextWrapping this does not wrap: with three servers, start 2 lands on the third and
    // start 3 leaves a null cursor and returns 0. A start of 0 or less stays on the head.
    for (int32_t i = 0; i < start && cursor != nullptr; ++i) cursor = cursor->next;
    group->roundRobinCursor = cursor;
    return cursor != nullptr ? 1 : 0;
}

int32_t wlbAllowsServerToHandle(Server* server) {
    // A weight of 0 or below refuses, and so does a null server.
    return server != nullptr && server->currentWeight.load(std::memory_order_relaxed) > 0 ? 1 : 0;
}

void serverGroupIncrementConnectionCount(Server* server) {
    if (server == nullptr) return;
    // fetch_add returns the value before the addition, so 1 is added to log the count including
    // this pick.
    int32_t pending = server->pendingRequests.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t total = server->totalRequests.fetch_add(1, std::memory_order_relaxed) + 1;
    // The slot is null when status slots are off. The counters above are raised either way.
    if (server->statusSlot != nullptr) {
        serverPublishStatus(server);
        statusSlotPicked(server->statusSlot);
    }
    QV_DEBUG(
        "qv_server_group: serverGroupIncrementConnectionCount: Server %s picked, pendingConnectionCount %d totalConnectionsCount %ld.",
        printable(server->name), pending, static_cast<long>(total));
}

namespace {
// Kept per thread, so a retry on one thread does not hide servers from requests on other threads.
// The array is borrowed and has to outlive the ServerExclusion that set it.
thread_local Server* const* excludedServers = nullptr;
thread_local int excludedCount = 0;
}  // namespace

// Saves the thread's current list and replaces it. Nested exclusions do not add up: while the
// inner one lives, just its own servers are passed over.
ServerExclusion::ServerExclusion(Server* const* servers, int count)
    : previous_(excludedServers), previousCount_(excludedCount) {
    excludedServers = servers;
    excludedCount = count;
}

// Puts back what was in force before, which is right as long as nested objects end in reverse
// order, as scoped locals do.
ServerExclusion::~ServerExclusion() {
    excludedServers = previous_;
    excludedCount = previousCount_;
}

bool serverGroupIsExcluded(const Server* server) {
    // Servers are compared by address. With a count of 0 the loop never reads the array, which may
    // be null then.
    for (int i = 0; i < excludedCount; ++i)
        if (excludedServers[i] == server) return true;
    return false;
}

// The order of the tests decides the result: exclusion, drain, connection limit, then health and
// weight. An early return also means that the retrying flag is not set, so a server turned away
// for one of the first three reasons does not use up its probe.
int serverGroupCheckServerStatus(Server* server, int32_t retryInterval, int32_t ignoreWeights) {
    if (server == nullptr) return 1;
    if (excludedCount > 0 && serverGroupIsExcluded(server)) {
        QV_DEBUG(
            "qv_server_group: serverGroupCheckServerStatus: Server %s failed this request already and is not selected",
            printable(server->name));
        return 2;
    }
    // One clock reading serves the drain test, the retry test and the warning limit, so they judge
    // the same moment.
    int64_t now = osTime();
    // an operator's drain from the status page holds it out in every process
    if (server->statusServer != nullptr && serverIsDrained(server, now) != 0) {
        QV_DEBUG("qv_server_group: serverGroupCheckServerStatus: Server %s is drained and not selected",
                 printable(server->name));
        // Shares status 1 with a server that is marked down. Returning before the retry logic
        // keeps a drained server from being probed.
        return 1;
    }
    int32_t markedDown = serverIsMarkedDown(server);
    int32_t retryNow = serverRetryNow(server, retryInterval, now);
    int32_t weight = server->currentWeight.load(std::memory_order_relaxed);
    int32_t reachedMax = serverHasReachedMaxConnections(server);
    int32_t retryInSec = 0;
    if (markedDown != 0) {
        // For the log text alone; the decision rests on retryNow. With an interval of 60, a
        // failure at 1000 and now 1045, 15 seconds remain; at 1070 the value is -10, meaning
        // overdue.
        retryInSec = static_cast<int32_t>(retryInterval - (now - serverGetFailedAt(server)));
        QV_STATS(
            "qv_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, markedDown %d, retryNow %d, retryInSec %d, wlbAllows %d reachedMaxConnectionsLimit %d",
            printable(server->name), ignoreWeights, markedDown, retryNow, retryInSec, weight,
            reachedMax);
    } else {
        QV_STATS(
            "qv_server_group: serverGroupCheckServerStatus: Checking status of %s, ignoreWeights %d, markedDown %d, retryNow %d, retryInSec --, wlbAllows %d reachedMaxConnectionsLimit %d",
            printable(server->name), ignoreWeights, markedDown, retryNow, weight, reachedMax);
    }

    // Tested ahead of health, so a full server yields 3 even when it is marked down and due for a
    // retry.
    if (reachedMax != 0) {
        // Every request says it while the server is full: once a minute per server name.
        QV_WARN_LIMITED(
            server->maxConnectionsWarning, now, LOG_REPEAT_PERIOD,
            "qv_server_group: serverGroupCheckServerStatus: %d more like this were held back since the last one",
            "qv_server_group: serverGroupCheckServerStatus: Server %s has reached maximum connections and is not selected",
            printable(server->name));
        return 3;
    }
    // An up server with weight 0 is refused in normal selection but accepted with ignoreWeights
    // set, as the primary and backup pickers below do.
    if (markedDown == 0 && (wlbAllowsServerToHandle(server) != 0 || ignoreWeights != 0)) return 0;
    // Weight plays no part for a probe: a downed server that is due is let through even at weight
    // 0.
    if (markedDown != 0 && retryNow != 0) {
        QV_DEBUG("qv_server_group: serverGroupCheckServerStatus: Time to retry server %s",
                 printable(server->name));
        // The probe: callers after this one see the flag and skip the server
        // until the probe's outcome clears it.
        server->retrying.store(1, std::memory_order_relaxed);
        return 0;
    }
    // Being up and still here means that the weight was 0 or less and was not ignored.
    if (markedDown == 0) {
        QV_DEBUG(
            "qv_server_group: serverGroupCheckServerStatus: Server %s is marked up and not selected; current weight %d",
            printable(server->name), weight);
        return 2;
    }
    QV_DEBUG("qv_server_group: serverGroupCheckServerStatus: Server %s is marked down; retry in %d",
             printable(server->name), retryInSec);
    return 1;
}

Server* serverGroupGetNextUpPrimaryServer(ServerGroup* group, ListElement** cursor, int* status) {
    QV_TRACE(
        "qv_server_group: serverGroupGetNextUpPrimaryServer: Getting the next up primary server");
    if (group != nullptr && group->primaryServers != nullptr) {
        // Bounded by the count, so the walk makes at most one round. With A, B, C and the cursor
        // on A it checks B, C and finally A. On success the cursor stays on the chosen server, and
        // the next call begins after it. The pick is not counted here.
        for (int32_t i = 0; i < group->primaryServerCount; ++i) {
            *cursor = nextWrapping(group->primaryServers, *cursor);
            if (*cursor == nullptr) break;
            auto* server = static_cast<Server*>((*cursor)->data);
            *status = serverGroupCheckServerStatus(server, group->retryInterval, 1);
            if (*status == 0) return server;
        }
    }
    QV_DEBUG("qv_server_group: serverGroupGetNextUpPrimaryServer: No primary servers is selected");
    // With a missing or empty list, *status was never written, so a caller should give it a value
    // beforehand.
    return nullptr;
}

Server* serverGroupGetRandomUpPrimaryServer(ServerGroup* group, ListElement** cursor, int* status,
                                            int32_t skip, int32_t tries) {
    QV_TRACE(
        "qv_server_group: serverGroupGetRandomUpPrimaryServer: Getting the random up primary server");
    // The head test matters because the loop below reads the cursor's data without a null check;
    // in a list with a head, nextWrapping always yields an element.
    if (group != nullptr && group->primaryServers != nullptr &&
        listGetHeadElement(group->primaryServers) != nullptr) {
        List* list = group->primaryServers;
        if (*cursor == nullptr) *cursor = listGetHeadElement(list);
        // With A, B, C, a null cursor and skip 4, the cursor goes from A over B, C and A to B.
        for (int32_t i = 0; i < skip; ++i) *cursor = nextWrapping(list, *cursor);
        // Checks the element under the cursor first and then moves on, whereas
        // serverGroupGetNextUpPrimaryServer moves first. From B with tries 2 it checks B and C; if
        // both fail, the cursor is left on A. More tries than servers check some of them twice.
        for (int32_t i = 0; i < tries; ++i) {
            auto* server = static_cast<Server*>((*cursor)->data);
            *status = serverGroupCheckServerStatus(server, group->retryInterval, 1);
            if (*status == 0) return server;
            *cursor = nextWrapping(list, *cursor);
        }
    }
    QV_DEBUG(
        "qv_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers is selected");
    return nullptr;
}

Server* serverGroupGetNextUpBackupServer(ServerGroup* group, int* status) {
    QV_TRACE(
        "qv_server_group: serverGroupGetNextUpBackupServer: Getting the next up backup server");
    if (group != nullptr && group->backupServers != nullptr) {
        // The cursor is local, so the search restarts at the head on each call. Backups are not
        // rotated: the first usable one keeps being chosen while it passes the check.
        ListElement* cursor = nullptr;
        for (auto* server = static_cast<Server*>(listGetHead(group->backupServers, &cursor));
             cursor != nullptr;
             server = static_cast<Server*>(listGetNext(group->backupServers, &cursor))) {
            *status = serverGroupCheckServerStatus(server, group->retryInterval, 1);
            if (*status == 0) {
                // Counted here, unlike in the two primary pickers, so a caller must not count a
                // backup pick a second time.
                serverGroupIncrementConnectionCount(server);
                return server;
            }
        }
    }
    QV_DEBUG("qv_server_group: serverGroupGetNextUpBackupServer: No backup servers is selected");
    return nullptr;
}

int32_t serverGroupGetNumberOfMarkedUpServers(ServerGroup* group) {
    if (group == nullptr) return 0;
    int32_t count = 0;
    {
        // The inner block releases the mutex before the message is logged. The function locks for
        // itself, so a caller must not already hold the mutex.
        MutexGuard guard(group->mutex);
        ListElement* cursor = nullptr;
        for (Server* server = serverGroupGetFirstRuntimeServer(group, &cursor); cursor != nullptr;
             server = serverGroupGetNextRuntimeServer(group, &cursor)) {
            // Looks at the down mark alone; weight, connection limit and this thread's exclusions
            // do not lower the number.
            if (serverIsMarkedDown(server) == 0) ++count;
        }
    }
    QV_DEBUG(
        "qv_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: %d",
        count);
    return count;
}

// Undoes one serverGroupIncrementConnectionCount and must be called at most once per pick, or the
// pending count falls too low. The total of requests is not reduced.
void serverGroupReleasePick(ServerGroup* group, Server* server, int32_t probe) {
    if (group == nullptr || server == nullptr) return;
    MutexGuard guard(group->mutex);
    server->pendingRequests.fetch_sub(1, std::memory_order_relaxed);
    // Cleared just for the pick that was the probe. A non-probe pick must leave the flag alone, as
    // it may belong to another request's probe still under way. If an abandoned probe left it set,
    // the server would go on being skipped.
    if (probe != 0) server->retrying.store(0, std::memory_order_relaxed);
    // Published last, so the status carries both the lowered count and the cleared flag.
    serverPublishStatus(server);
}
