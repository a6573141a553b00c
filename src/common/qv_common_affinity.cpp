#include "qv_common_affinity.h"

#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_common_partition.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_os.h"
#include "qv_server_group.h"
#include "qv_server_group_partition.h"
#include "qv_server_group_affinity.h"
#include "qv_server_group_balance.h"

namespace {
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The first element of a list that may be missing.
ListElement* firstOf(List* list) {
    return list != nullptr ? listGetHeadElement(list) : nullptr;
}

// What the searches of one affinity call share.
struct AffinitySearch {
    ServerGroup* group;
    Mpool* pool;
    int64_t time;
    char separator;
    int status;
    int failover;   // 0: the owner was found and used; 1: another server, or none
    int32_t probe;  // the server found is the one probe of a downed server
};

Server* findByValue(AffinitySearch& search, const char* value) {
    List* cloneIDs = tolvaroParseCloneIDs(search.pool, value, search.separator);
    if (cloneIDs == nullptr) return nullptr;
    return serverGroupFindClone(search.group, cloneIDs, search.time, &search.status,
                                &search.failover, &search.probe);
}

// True when the list holds at least one value.
bool hasValues(List* values) {
    return firstOf(values) != nullptr;
}

// Partition routing: when no clone ID led to a server, the values are looked up
// again, in the same order, by partition ID in the group's partition table
// (fetched first, once, by a group with "GetDWLMTable" that has none). The
// search also moves the request's dwlmStatus on and sets the failover flag.
Server* findByPartition(QVRequest* request, AffinitySearch& search, List* sslValues,
                        List* cookieValues, List* urlValues) {
    ServerGroup* group = search.group;
    RequestInfo* info = requestGetRequestInfo(request);
    auto hasTable = [group] {
        MutexGuard guard(group->mutex);
        return group->partitionTable != nullptr;
    };
    if (!hasTable() && serverGroupGetDWLMTable(group) != 0 &&
        (hasValues(sslValues) || hasValues(cookieValues) || hasValues(urlValues))) {
        QV_DEBUG(
            "qv_common: tolvaroHandleSessionAffinity: Retrieving partition table for server group");
        getPartitionTableForServerGroup(request);
    }
    if (!hasTable()) {
        QV_DEBUG(
            "qv_common: tolvaroHandleSessionAffinity: Bypassing check for partitionID cookie affinity.  No stored partition table.");
        return nullptr;
    }
    List* const sources[] = {sslValues, cookieValues, urlValues};
    for (int i = 0; i < 3; ++i) {
        if (i == 0)
            QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Look for partitionID in ssl affinity cookie");
        else if (i == 1)
            QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Look for partitionID in affinity cookie");
        else
            QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Look for partitionID in url affinity cookie");
        for (ListElement* e = firstOf(sources[i]); e != nullptr; e = e->next) {
            const auto* value = static_cast<const char*>(e->data);
            if (i == 0)
                QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the partitionID in SSL cookie JSESSIONID: %s", value);
            else if (i == 1)
                QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the partitionID in cookie JSESSIONID: %s", value);
            else
                QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the partitionID in url cookie JSESSIONID: %s", value);
            List* partitionIDs = tolvaroParseCloneIDs(search.pool, value, search.separator);
            if (partitionIDs == nullptr) continue;
            Server* server = serverGroupFindDwlmServer(group, partitionIDs, search.time,
                                                       &search.status, &info->dwlmStatus,
                                                       &search.failover, request);
            if (server != nullptr) {
                search.probe = request->retryProbe;
                return server;
            }
            if (info->dwlmStatus == DWLM_NO_SERVER) return nullptr;
        }
    }
    return nullptr;
}

// "$QVFO" tells the application server whether the session's owner was lost.
void markFailover(HtRequest* forwarded, int failover) {
    if (forwarded == nullptr) return;
    if (failover == 1) {
        QV_DEBUG(
            "qv_common: tolvaroHandleSessionAffinity: Affinity server not available, retrying another server");
        if (htrequestGetHeader(forwarded, "$QVFO") == nullptr &&
            htrequestSetHeader(forwarded, "$QVFO", "TRUE") == 1)
            QV_DEBUG(
                "qv_common: tolvaroHandleSessionAffinity: Original affinity server was not available. Failover occurred. Added $QVFO : TRUE header");
    } else if (htrequestGetHeader(forwarded, "$QVFO") != nullptr) {
        htrequestSetHeader(forwarded, "$QVFO", nullptr);
        QV_DEBUG(
            "qv_common: tolvaroHandleSessionAffinity: Another affinity server in the cluster's Partition Table was found");
    }
}
}  // namespace

List* tolvaroParseSessionID(Mpool* /*pool*/, char* text, const char* name) {
    if (text == nullptr) return nullptr;
    QV_DEBUG("qv_common: tolvaroParseSessionID: Parsing session id from '%s'", text);
    List* items = nullptr;
    size_t nameLength = name != nullptr ? strlen(name) : 0;
    // An empty name would match everywhere and identify nothing.
    char* at = nameLength > 0 ? text : nullptr;
    while (at != nullptr && *at != '\0') {
        char* occurrence = strstr(at, name);
        if (occurrence == nullptr) break;
        char* semicolon = strchr(occurrence, ';');
        if (occurrence[nameLength] == '=') {
            if (semicolon != nullptr) *semicolon = '\0';
            if (items == nullptr) {
                items = listCreate();
                if (items == nullptr) {
                    QV_ERROR(
                        "lib_htrequest: htrequestGetCookieValue: failed to create list for %s sessions",
                        name);
                    return nullptr;
                }
            }
            if (listAddToTail(items, occurrence) == 0) {
                QV_ERROR(
                    "lib_htrequest: htrequestGetCookieValue: failed to create list for %s sessions",
                    name);
                listDestroy(items);
                return nullptr;
            }
            QV_DEBUG("qv_common: tolvaroParseSessionID: Parsed session id '%s'", occurrence);
        }
        at = semicolon != nullptr ? semicolon + 1 : nullptr;
    }
    if (items == nullptr)
        QV_DEBUG("qv_common: tolvaroParseSessionID: No session found for %s", printable(name));
    return items;
}

List* tolvaroParseCloneIDs(Mpool* pool, const char* value, char separator) {
    if (value == nullptr) return nullptr;
    QV_DEBUG("qv_common: tolvaroParseCloneID: Parsing clone ids from '%s'", value);
    List* cloneIDs = listCreate();
    if (cloneIDs == nullptr) {
        QV_ERROR("qv_common: tolvaroParseCloneID: Failed to allocate space for clone id from pool");
        return nullptr;
    }
    // ':' and '+' chain any number of clone IDs. Any other separator is one a
    // Java server puts before its route ("8A3F1C.t1"), where the session part
    // may hold the same character: only the text after its last occurrence is
    // the clone ID.
    bool chained = separator == ':' || separator == '+';
    const char* at = separator == '\0' ? nullptr
                     : chained         ? strchr(value, separator)
                                       : strrchr(value, separator);
    while (at != nullptr) {
        const char* start = at + 1;
        const char* next = chained ? strchr(start, separator) : nullptr;
        size_t length = next != nullptr ? static_cast<size_t>(next - start) : strlen(start);
        // What follows a '*' belongs to partition routing.
        const void* star = memchr(start, '*', length);
        if (star != nullptr) length = static_cast<size_t>(static_cast<const char*>(star) - start);
        auto* cloneID = static_cast<char*>(mpoolAlloc(pool, static_cast<int>(length) + 1));
        if (cloneID == nullptr || listAddToTail(cloneIDs, cloneID) == 0) {
            QV_ERROR(
                "qv_common: tolvaroParseCloneID: Failed to allocate space for clone id from pool");
            listDestroy(cloneIDs);
            return nullptr;
        }
        memcpy(cloneID, start, length);
        cloneID[length] = '\0';
        QV_DEBUG("qv_common: tolvaroParseCloneID: Adding clone id '%s'", cloneID);
        at = next;
    }
    QV_DEBUG("qv_common: tolvaroParseCloneID: Returning list of clone ids");
    return cloneIDs;
}

int tolvaroHandleSessionAffinity(QVRequest* request) {
    QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking for session affinity");
    ServerGroup* group = requestGetServerGroup(request);
    RequestInfo* info = requestGetRequestInfo(request);
    if (group == nullptr || info == nullptr) return 1;
    HtRequest* forwarded = htclientGetRequest(requestGetClient(request));

    AffinitySearch search{};
    search.group = group;
    search.pool = info->pool;
    search.time = info->time;
    search.separator = serverGroupGetAffinitySeparator(group);
    search.failover = 0;

    Server* server = nullptr;
    List* sslValues = nullptr;
    List* cookieValues = nullptr;
    List* urlValues = nullptr;

    // SSL cookie
    QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the SSL cookie affinity: %s",
             "SSLJSESSION");
    sslValues = htrequestGetCookieValue(forwarded, "SSLJSESSION");
    for (ListElement* e = firstOf(sslValues); e != nullptr && server == nullptr; e = e->next) {
        const auto* value = static_cast<const char*>(e->data);
        QV_DEBUG(
            "qv_common: tolvaroHandleSessionAffinity: Checking the JSESSIONID in SSL cookie: %s",
            value);
        server = findByValue(search, value);
    }

    // affinity cookie
    const char* cookieName = requestGetAffinityCookie(request);
    if (server == nullptr && cookieName != nullptr) {
        QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the cookie affinity: %s",
                 cookieName);
        cookieValues = htrequestGetCookieValue(forwarded, cookieName);
        for (ListElement* e = firstOf(cookieValues); e != nullptr && server == nullptr;
             e = e->next) {
            const auto* value = static_cast<const char*>(e->data);
            QV_DEBUG(
                "qv_common: tolvaroHandleSessionAffinity: Checking the JSESSIONID in cookie: %s",
                value);
            server = findByValue(search, value);
        }
    }

    // URL rewriting: the path parameters of the URL sent to the application server
    const char* urlName = requestGetAffinityURL(request);
    if (server == nullptr && urlName != nullptr) {
        QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the url rewrite affinity: %s",
                 urlName);
        const char* url =
            forwarded != nullptr ? htrequestGetURL(forwarded) : requestInfoGetEncodedUri(info);
        char* copy = url != nullptr ? mpoolStrdup(info->pool, url) : nullptr;
        if (copy != nullptr) urlValues = tolvaroParseSessionID(info->pool, copy, urlName);
        for (ListElement* e = firstOf(urlValues); e != nullptr && server == nullptr; e = e->next) {
            const auto* value = static_cast<const char*>(e->data);
            QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Checking the JSESSIONID in url: %s",
                     value);
            server = findByValue(search, value);
        }
    }

    // partition routing
    if (server == nullptr)
        server = findByPartition(request, search, sslValues, cookieValues, urlValues);

    listDestroy(sslValues);
    listDestroy(cookieValues);
    listDestroy(urlValues);

    markFailover(forwarded, search.failover);

    if (info->dwlmStatus == DWLM_NO_SERVER) return DWLM_NO_SERVER;
    if (server == nullptr) return 1;
    QV_DEBUG("qv_common: tolvaroHandleSessionAffinity: Setting server to %s",
             printable(serverGetName(server)));
    requestSetServer(request, server);
    requestSetRetryProbe(request, search.probe);
    serverGroupDecrementAffinityServer(group, server);
    return 0;
}

namespace {
int findServerOnce(QVRequest* request);

// Whether a server this request has not failed on may be up: not marked down,
// or due for its retry. Read without the group's mutex: it only decides which
// search runs first.
bool untriedServerMayServe(QVRequest* request) {
    ServerGroup* group = request->serverGroup;
    const int64_t now = osTime();
    ListElement* cursor = nullptr;
    for (Server* server = serverGroupGetFirstServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextServer(group, &cursor)) {
        bool failed = false;
        for (int32_t i = 0; i < request->failedServerCount; ++i)
            failed = failed || request->failedServers[i] == server;
        if (failed) continue;
        if (serverIsMarkedDown(server) == 0 ||
            serverRetryNow(server, serverGroupGetRetryInterval(group), now) != 0)
            return true;
    }
    return false;
}
}  // namespace

int tolvaroFindServer(QVRequest* request) {
    if (request == nullptr || request->failedServerCount == 0 || request->serverGroup == nullptr ||
        !untriedServerMayServe(request))
        return findServerOnce(request);
    // A retry: first among the servers that have not failed this request
    // (a session's owner that failed counts as lost), then, when none of them
    // can take it, among all as before.
    int rc;
    {
        ServerExclusion exclusion(request->failedServers, request->failedServerCount);
        rc = findServerOnce(request);
    }
    if (rc == RC_NOT_FOUND || rc == RC_SERVER_UNAVAILABLE) rc = findServerOnce(request);
    return rc;
}

namespace {

int findServerOnce(QVRequest* request) {
    ServerGroup* group = requestGetServerGroup(request);
    if (group == nullptr) {
        QV_ERROR("qv_common: tolvaroFindServer: Failed to find a server");
        return RC_NOT_FOUND;
    }

    if (serverGroupHasSessionAffinity(group) != 0) {
        int affinity = tolvaroHandleSessionAffinity(request);
        if (affinity == 0) return RC_OK;
        if (affinity == DWLM_NO_SERVER) return RC_SERVER_ERROR;
    }

    Server* clusterAddress = serverGroupGetClusterAddrServer(group);
    if (clusterAddress != nullptr) {
        // The cluster address fronts every member: no balancing, health
        // checks or connection limit of ours applies to it. The pick is still
        // counted, because the attempt's outcome takes it off the pending and
        // total counts again, which would otherwise fall below zero.
        QV_DEBUG("qv_common: tolvaroFindServer: Have a cluster address server so using it: %s",
                 printable(serverGetName(clusterAddress)));
        {
            MutexGuard guard(group->mutex);
            serverGroupIncrementConnectionCount(clusterAddress);
        }
        requestSetServer(request, clusterAddress);
        return RC_OK;
    }

    int status = 0;
    int32_t probe = 0;
    Server* server = NewserverGroupSelectServer(
        group, requestInfoGetTime(requestGetRequestInfo(request)), &status, request, &probe);
    if (server != nullptr) {
        requestSetServer(request, server);
        requestSetRetryProbe(request, probe);
        return RC_OK;
    }
    if (status == 3) {
        // Every request says it while the group is full: once a minute per group name.
        QV_WARN_LIMITED(
            group->maxConnectionsWarning, osTime(), LOG_REPEAT_PERIOD,
            "qv_common: tolvaroFindServer: %d more like this were held back since the last one",
            "qv_common: tolvaroFindServer: Application servers have reached maximum connection limit");
        return RC_SERVER_UNAVAILABLE;
    }
    QV_ERROR("qv_common: tolvaroFindServer: Failed to find a server");
    return RC_NOT_FOUND;
}

}  // namespace
