/*
 * Finds a server for a request that carries clone IDs, first by matching those IDs and then
 * through ordered fallbacks. serverGroupFindClone holds the group's mutex around findCloneLocked,
 * reads the probe flag before letting go, and destroys the ID list on both of its ways out.
 * Inside, searchClones either returns a usable match or reports the list element of one that could
 * not take the request; for a primary server, that element decides whether a substitute is sought.
 * A null result means that this search picked nothing, not that the whole group is down.
 */
#include "qv_server_group_affinity.h"

#include <cstring>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_balance.h"

namespace {
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The first element of a list that may be missing.
ListElement* firstOf(List* list) {
    return list != nullptr ? listGetHeadElement(list) : nullptr;
}

// The test is for null only: a primary list that exists but is empty still hides the full server
// list.
List* runtimeList(ServerGroup* group) {
    return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

// For each clone ID in order and each server of `servers` in order, the first
// match that is usable, counted as picked. *lastUnusable (when given) receives
// the element of the last match that could not take the request.
Server* searchClones(ServerGroup* group, List* servers, List* cloneIDs, int* status,
                     ListElement** lastUnusable) {
    // The IDs form the outer loop, so their order outranks the order of the servers: for IDs B, A
    // and servers A, B, server B is checked first.
    for (ListElement* id = firstOf(cloneIDs); id != nullptr; id = id->next) {
        const auto* cloneID = static_cast<const char*>(id->data);
        if (cloneID == nullptr) continue;
        for (ListElement* e = firstOf(servers); e != nullptr; e = e->next) {
            auto* server = static_cast<Server*>(e->data);
            const char* serverCloneID = serverGetCloneID(server);
            if (serverCloneID == nullptr) {
                QV_ERROR("qv_server_group: serverGroupFindClone: Null clone ID for %s",
                         printable(serverGetName(server)));
                continue;
            }
            QV_DEBUG(
                "qv_server_group: serverGroupFindClone: Comparing curCloneID '%s' to server clone id '%s'",
                cloneID, serverCloneID);
            if (strcmp(cloneID, serverCloneID) != 0) continue;
            QV_DEBUG("qv_server_group: serverGroupFindClone: Match for clone '%s'",
                     printable(serverGetName(server)));
            *status = serverGroupCheckServerStatus(server, group->retryInterval, 1);
            // An unusable match does not end the search, since a later server or a later ID may
            // still match; the element reported is therefore the last such match.
            if (*status == 0) {
                // Counted here, under the mutex the caller holds, so code that gets this server
                // back must not count it again.
                serverGroupIncrementConnectionCount(server);
                return server;
            }
            if (lastUnusable != nullptr) *lastUnusable = e;
        }
    }
    return nullptr;
}

bool carriesCloneID(Server* server, List* cloneIDs) {
    const char* serverCloneID = serverGetCloneID(server);
    if (serverCloneID == nullptr) return false;
    for (ListElement* id = firstOf(cloneIDs); id != nullptr; id = id->next) {
        if (id->data != nullptr && strcmp(static_cast<const char*>(id->data), serverCloneID) == 0)
            return true;
    }
    return false;
}

// The whole search with its fallbacks; the caller holds the group's mutex.
Server* findCloneLocked(ServerGroup* group, List* cloneIDs, int64_t time, int* status,
                        int* failover) REQUIRES(group->mutex) {
    QV_TRACE("qv_server_group: serverGroupFindClone: Searching primary server group for match");
    ListElement* owner = nullptr;
    Server* server = searchClones(group, runtimeList(group), cloneIDs, status, &owner);
    if (server != nullptr) {
        *failover = 0;
        return server;
    }
    // Without a primary list the search above already went through group->servers, so no
    // substitute is sought, even when an owner was found.
    if (group->primaryServers == nullptr) {
        // Every request of a session whose server is down says it: once a minute per group name.
        QV_WARN_LIMITED(group->missingPrimaryWarning, osTime(), LOG_REPEAT_PERIOD,
                        "qv_server_group: serverGroupFindClone: %d more like this were held back since the last one",
                        "PrimaryServer tag missing from config");
        return nullptr;
    }

    if (owner == nullptr) {
        QV_DEBUG(
            "qv_server_group: serverGroupFindClone: No match in primaryservers, are any available ?");
        for (ListElement* e = firstOf(group->primaryServers); e != nullptr; e = e->next) {
            auto* primary = static_cast<Server*>(e->data);
            *status = serverGroupCheckServerStatus(primary, group->retryInterval, 1);
            if (*status != 0) continue;
            QV_DEBUG(
                "qv_server_group: serverGroupFindClone: Primary servers available, not searching backup servers for a match");
            // The check may have made this request the probe of a downed
            // server; load balancing, not this search, chooses the server.
            if (serverGroupPickIsRetryProbe(primary) != 0) serverSetRetrying(primary, 0);
            // Null goes with *status 0 here, so the caller has to judge by the pointer, not by the
            // status.
            return nullptr;
        }
        QV_DEBUG(
            "qv_server_group: serverGroupFindClone: No match in primaryservers, checking backups for match");
        server = searchClones(group, group->backupServers, cloneIDs, status, nullptr);
        if (server != nullptr) {
            *failover = 0;
            return server;
        }
    } else {
        int32_t count = group->primaryServerCount;
        ListElement* cursor = owner;
        // Both ways start from the owner's element. With failoverToNext at 0, a count of 4 makes
        // getRandom(3, time) give 0..2 and skip 1..3, so the distance is never 0, which would be
        // the owner itself. For a count of 1, getRandom returns 0 and skip is 1.
        if (group->failoverToNext == 0) {
            // Spreads the sessions of a lost server over the other primaries.
            int32_t skip = getRandom(count - 1, time) + 1;
            QV_DEBUG("Getting next server by distribution serv=%d", skip);
            server = serverGroupGetRandomUpPrimaryServer(group, &cursor, status, skip, count);
        } else {
            QV_DEBUG("Getting next server by failoverToNext");
            server = serverGroupGetNextUpPrimaryServer(group, &cursor, status);
        }
        if (server != nullptr) {
            serverGroupIncrementConnectionCount(server);
            QV_DEBUG(
                "qv_server_group: serverGroupFindClone: Returning primary server (match not found) %s",
                printable(serverGetName(server)));
            return server;
        }
        QV_DEBUG(
            "qv_server_group: serverGroupFindClone: No primary servers found; searching for backup server");
        if (group->backupServers != nullptr) {
            server = serverGroupGetNextUpBackupServer(group, status);
            if (server != nullptr) {
                QV_DEBUG(
                    "qv_server_group: serverGroupFindClone: Returning next up backup server %s",
                    printable(serverGetName(server)));
                // *failover still holds the 1 set by serverGroupFindClone; on this path it drops
                // to 0 only for a backup server that carries one of the session's IDs.
                if (carriesCloneID(server, cloneIDs)) *failover = 0;
                return server;
            }
        }
    }
    QV_DEBUG(
        "qv_server_group: serverGroupFindClone: Failed to find server that matched the clone id");
    return nullptr;
}
}  // namespace

Server* serverGroupFindClone(ServerGroup* group, List* cloneIDs, int64_t time, int* status,
                             int* failover, int32_t* probe) {
    // Set before the null check, so a missing group still yields defined *probe and *failover;
    // *status is left untouched in that case.
    if (probe != nullptr) *probe = 0;
    *failover = 1;
    QV_TRACE("qv_server_group: serverGroupFindClone: Looking for clone");
    if (group == nullptr) {
        listDestroy(cloneIDs);
        return nullptr;
    }
    Server* server = nullptr;
    {
        MutexGuard guard(group->mutex);
        server = findCloneLocked(group, cloneIDs, time, status, failover);
        // Read while the mutex is still held, because another request could change the server's
        // state once it is released.
        if (server != nullptr && probe != nullptr) *probe = serverGroupPickIsRetryProbe(server);
    }
    // The search only reads the IDs, so freeing them can wait until the mutex is released.
    listDestroy(cloneIDs);
    return server;
}
