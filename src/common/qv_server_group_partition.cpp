#include "qv_server_group_partition.h"

#include <cstdlib>
#include <cstring>

#include "lib_util.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_balance.h"

namespace {

const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

char* copyOf(const char* start, size_t length) {
    auto* copy = static_cast<char*>(malloc(length + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, start, length);
    copy[length] = '\0';
    return copy;
}

// A table of thousands of pairs walked under the group's mutex for every
// session request serialises the group's requests, so a table stored by
// dwlmUpdateTable carries a hash index of its pairs by partition ID. The index
// lives behind the list head in the list's own block: listDestroy's one
// free() releases both wherever the table is destroyed, and the list's destroy
// function (indexedPairDestroy) tells such a table from a plain list. Of
// pairs with the same partition ID the first is indexed, as the walk finds it.
struct IndexedTable {
    List list;  // first, so that the block is the list for listDestroy
    const ListElement* head;  // the list's ends when indexed: a list changed since is walked
    const ListElement* tail;
    size_t mask;              // slots - 1; the slots (PcPair*) follow the record
};

int indexedPairDestroy(void* pair) {
    return pcPairDestroy(pair);
}

PcPair** slotsOf(const IndexedTable* table) {
    return reinterpret_cast<PcPair**>(const_cast<IndexedTable*>(table) + 1);
}

uint64_t partitionHash(const char* text) {
    uint64_t hash = 14695981039346656037ull;
    for (; *text != '\0'; ++text) hash = (hash ^ (unsigned char)*text) * 1099511628211ull;
    return hash;
}

// The indexed form of `pairs` (which it takes over), or `pairs` itself when the
// index cannot be allocated: the walk gives the same answers.
List* indexedTableFrom(List* pairs) {
    size_t count = 0;
    for (ListElement* e = pairs->head; e != nullptr; e = e->next) ++count;
    size_t slots = 8;
    while (slots < 2 * count) slots *= 2;  // at most half full
    auto* table = static_cast<IndexedTable*>(calloc(1, sizeof(IndexedTable) + slots * sizeof(PcPair*)));
    if (table == nullptr) return pairs;
    table->list = *pairs;
    table->list.destroyFunc = indexedPairDestroy;
    table->head = table->list.head;
    table->tail = table->list.tail;
    table->mask = slots - 1;
    PcPair** slot = slotsOf(table);
    for (ListElement* e = table->list.head; e != nullptr; e = e->next) {
        auto* pair = static_cast<PcPair*>(e->data);
        if (pair == nullptr || pair->partitionID == nullptr) continue;
        size_t at = partitionHash(pair->partitionID) & table->mask;
        while (slot[at] != nullptr && strcmp(slot[at]->partitionID, pair->partitionID) != 0)
            at = (at + 1) & table->mask;
        if (slot[at] == nullptr) slot[at] = pair;
    }
    // the elements now belong to the indexed list; only the old head goes
    pairs->head = pairs->tail = nullptr;
    listDestroy(pairs);
    return &table->list;
}

// The index of a table, or null for a plain list, one changed since it was
// indexed, or while DEBUG is logged (the walk then logs every comparison).
const IndexedTable* indexOf(const List* list) {
    if (list == nullptr || list->destroyFunc != indexedPairDestroy) return nullptr;
    const auto* table = reinterpret_cast<const IndexedTable*>(list);
    if (table->list.head != table->head || table->list.tail != table->tail) return nullptr;
    Log* log = qvLog.load(std::memory_order_acquire);
    if (log != nullptr && log->level.load(std::memory_order_relaxed) >= LOG_DEBUG) return nullptr;
    return table;
}

const PcPair* indexedFind(const IndexedTable* table, const char* partitionID) {
    PcPair* const* slot = slotsOf(table);
    for (size_t at = partitionHash(partitionID) & table->mask; slot[at] != nullptr;
         at = (at + 1) & table->mask)
        if (strcmp(slot[at]->partitionID, partitionID) == 0) return slot[at];
    return nullptr;
}

}  // namespace

int pcPairDestroy(void* pair) {
    QV_DEBUG("qv_server: pcPairDestroy: Destroying PCPairings");
    auto* p = static_cast<PcPair*>(pair);
    if (p == nullptr) return 1;
    free(p->partitionID);
    free(p->cloneID);
    free(p);
    return 1;
}

List* ParsePartitionIDs(const char* text) {
    QV_DEBUG("qv_common: ParsePartitionIDs: Parsing partitionID pair from '%s'", printable(text));
    List* pairs = listCreate();
    if (pairs == nullptr) return nullptr;
    listSetDestroyFunc(pairs, pcPairDestroy);
    if (text == nullptr) return pairs;

    const char* end = text + strlen(text);
    const char* pairStart = text;
    for (const char* colon = strchr(text, ':'); colon != nullptr; colon = strchr(colon + 1, ':')) {
        // A ':' before the current pair's start lies inside the previous
        // clone ID: it belongs to that ID and starts no pair.
        if (colon < pairStart) continue;
        const char* cloneStart = colon + 1;
        const char* semicolon = strchr(cloneStart, ';');
        const char* cloneEnd = semicolon != nullptr ? semicolon : end;
        auto* pair = static_cast<PcPair*>(calloc(1, sizeof(PcPair)));
        if (pair != nullptr) {
            pair->partitionID = copyOf(pairStart, (size_t)(colon - pairStart));
            pair->cloneID = copyOf(cloneStart, (size_t)(cloneEnd - cloneStart));
        }
        if (pair == nullptr || pair->partitionID == nullptr || pair->cloneID == nullptr ||
            listAddToTail(pairs, pair) == 0) {
            QV_ERROR("qv_common: ParsePartitionIDs: Failed to allocate space for clone id from pool");
            pcPairDestroy(pair);
            listDestroy(pairs);
            return nullptr;
        }
        QV_DEBUG("qv_common: ParsePartitionIDs: Adding partitionID / clone pair '%s' : '%s'",
                 pair->partitionID, pair->cloneID);
        // The next pair starts after the ';'; without one this pair runs to the end.
        pairStart = semicolon != nullptr ? semicolon + 1 : end;
    }
    QV_DEBUG("qv_common: ParsePartitionIDs: Returning partitionID / cloneid pair list");
    return pairs;
}

int dwlmUpdateTable(ServerGroup* group, const char* table, const char* version) {
    if (group == nullptr) return 0;
    // Parsed and copied before the mutex is taken: only the swap happens under it.
    List* pairs = ParsePartitionIDs(table);
    if (pairs == nullptr) return 0;
    pairs = indexedTableFrom(pairs);
    char* versionCopy = nullptr;
    if (version != nullptr && (versionCopy = strdup(version)) == nullptr) {
        listDestroy(pairs);
        return 0;
    }
    List* oldTable = nullptr;
    char* oldVersion = nullptr;
    {
        MutexGuard guard(group->mutex);
        oldTable = group->partitionTable;
        oldVersion = group->partitionTableVersion;
        group->partitionTable = pairs;
        group->partitionTableVersion = versionCopy;
    }
    listDestroy(oldTable);
    free(oldVersion);
    return 1;
}

const char* serverGroupMatchPartitionID(ServerGroup* group, List* partitionIDs) {
    QV_DEBUG("qv_server_group: serverGroupMatchPartitionID: Looking for partitionID");
    if (group == nullptr || partitionIDs == nullptr) return nullptr;
    if (const IndexedTable* index = indexOf(group->partitionTable)) {
        while (auto* partitionID = static_cast<const char*>(listDequeue(partitionIDs))) {
            if (const PcPair* pair = indexedFind(index, partitionID)) return pair->cloneID;
        }
        return nullptr;
    }
    while (auto* partitionID = static_cast<const char*>(listDequeue(partitionIDs))) {
        ListElement* cursor = nullptr;
        for (auto* pair = static_cast<PcPair*>(listGetHead(group->partitionTable, &cursor));
             cursor != nullptr; pair = static_cast<PcPair*>(listGetNext(group->partitionTable, &cursor))) {
            if (pair == nullptr) continue;
            QV_DEBUG(
                "qv_server_group: serverGroupMatchPartitionID: Comparing curCloneID '%s' to partitionID '%s'",
                printable(pair->partitionID), partitionID);
            if (pair->partitionID != nullptr && strcmp(pair->partitionID, partitionID) == 0) {
                QV_DEBUG(
                    "qv_server_group: serverGroupMatchPartitionID: Match found for partitionID '%s'",
                    partitionID);
                return pair->cloneID;
            }
        }
    }
    return nullptr;
}

Server* serverGroupGetServerByID(ServerGroup* group, const char* cloneID) {
    if (group == nullptr || cloneID == nullptr) return nullptr;
    auto matches = [cloneID](Server* server) {
        const char* own = serverGetCloneID(server);
        if (own == nullptr) {
            QV_ERROR("qv_server_group: serverGroupGetServerByID: Null clone ID for %s",
                     printable(serverGetName(server)));
            return false;
        }
        QV_TRACE(
            "qv_server_group: serverGroupGetServerByID: Comparing curCloneID '%s' to server clone id '%s'",
            cloneID, own);
        return strcmp(own, cloneID) == 0;
    };
    ListElement* cursor = nullptr;
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextRuntimeServer(group, &cursor)) {
        if (server != nullptr && matches(server)) {
            QV_DEBUG("qv_server_group: serverGroupGetServerByID: Match for clone '%s'",
                     printable(serverGetName(server)));
            return server;
        }
    }
    cursor = nullptr;
    for (Server* server = serverGroupGetFirstBackupServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextBackupServer(group, &cursor)) {
        if (server != nullptr && matches(server)) {
            QV_DEBUG("qv_server_group: serverGroupGetServerByID: Match for clone '%s'",
                     printable(serverGetName(server)));
            return server;
        }
    }
    return nullptr;
}

Server* serverGroupFindDwlmServer(ServerGroup* group, List* partitionIDs, int64_t time,
                                  int* status, int32_t* dwlmStatus, int* failover,
                                  QVRequest* request) {
    QV_DEBUG("qv_server_group: serverGroupFindDwlmServer: Looking for dwlm pair");
    if (group == nullptr) {
        listDestroy(partitionIDs);
        return nullptr;
    }
    const int32_t state = *dwlmStatus;
    int32_t probe = 0;
    const bool consultTable = state != DWLM_SERVER_FOUND && state != DWLM_FETCH_TABLE &&
                              state != DWLM_TABLE_NOT_RECEIVED && state != DWLM_RETRY_OTHER;
    if (consultTable) {
        Server* owner = nullptr;
        {
            MutexGuard guard(group->mutex);
            for (;;) {
                const char* cloneID = serverGroupMatchPartitionID(group, partitionIDs);
                if (cloneID == nullptr) break;
                Server* server = serverGroupGetServerByID(group, cloneID);
                if (server == nullptr) continue;  // an owner not in this group
                QV_DEBUG("qv_server_group: serverGroupFindDwlmServer: Match for clone '%s'",
                         printable(serverGetName(server)));
                *status = serverGroupCheckServerStatus(server, serverGroupGetRetryInterval(group), 1);
                if (*status == 0) {
                    serverGroupIncrementConnectionCount(server);
                    *dwlmStatus = DWLM_SERVER_FOUND;
                    QV_DEBUG(
                        "qv_server_group: serverGroupFindDwlmServer: Available dwlm server found (dwlmStatus = %d)",
                        *dwlmStatus);
                    owner = server;
                } else if (state == DWLM_TABLE_RECEIVED) {
                    *dwlmStatus = DWLM_RETRY_OTHER;
                    QV_DEBUG(
                        "qv_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Sending request to next up dwlm server (dwlmStatus = %d)",
                        printable(serverGetName(server)), *dwlmStatus);
                } else {
                    *dwlmStatus = DWLM_SERVER_FOUND;
                    QV_DEBUG(
                        "qv_server_group: serverGroupFindDwlmServer: Server '%s' is down.  Will retrieve updated table from next up dwlm server (dwlmStatus = %d)",
                        printable(serverGetName(server)), *dwlmStatus);
                }
                break;
            }
            if (owner != nullptr) probe = serverGroupPickIsRetryProbe(owner);
        }
        listDestroy(partitionIDs);
        if (owner != nullptr) {
            if (request != nullptr) requestSetRetryProbe(request, probe);
            *failover = 0;
            return owner;
        }
        if (*dwlmStatus == state) {
            // no partition ID of the request names an owner in the table
            QV_DEBUG("qv_server_group: serverGroupFindDwlmServer: Failed to find dwlm server");
            *failover = 1;
            return nullptr;
        }
    } else {
        listDestroy(partitionIDs);
    }

    Server* server = NewserverGroupSelectServer(group, time, status, request, &probe);
    if (server == nullptr) {
        *dwlmStatus = DWLM_NO_SERVER;
        QV_DEBUG(
            "qv_server_group: serverGroupFindDwlmServer: Failed to find server to handle request (dwlmStatus = %d)",
            *dwlmStatus);
        *failover = 1;
        return nullptr;
    }
    if (*dwlmStatus == DWLM_SERVER_FOUND || *dwlmStatus == DWLM_FETCH_TABLE) {
        *dwlmStatus = DWLM_FETCH_TABLE;
        QV_DEBUG(
            "qv_server_group: serverGroupFindDwlmServer: Retrieve updated dwlm partition table from server %s (dwlmStatus = %d)",
            printable(serverGetName(server)), *dwlmStatus);
    } else {
        *dwlmStatus = DWLM_RETRY_OTHER;
        QV_DEBUG(
            "qv_server_group: serverGroupFindDwlmServer: Retrying request on server %s (dwlmStatus = %d)",
            printable(serverGetName(server)), *dwlmStatus);
    }
    if (request != nullptr) requestSetRetryProbe(request, probe);
    *failover = 0;
    return server;
}
