/*
 * Asks the servers of a request's group, one after another, for the partition table and stores the
 * first usable answer in the group. Each attempt picks a server, finds its transport, opens a
 * stream, writes the table request and reads the reply's headers, where the table travels. A
 * failure at any of these steps moves on to the next attempt. The group's mutex is held here only
 * for short accesses to shared state, not while this code connects, writes or reads.
 */
#include "qv_common_partition.h"

#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_common_transport.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_balance.h"
#include "qv_server_group_partition.h"
#include "qv_transport.h"

namespace {

constexpr int64_t FETCH_CONNECT_TIMEOUT = 5;
constexpr int64_t FETCH_IO_TIMEOUT = 10;

// Keeps null pointers away from the "%s" of the log calls, where they would be undefined
// behaviour.
const char* orNull(const char* text) {
    return text != nullptr ? text : "null";
}

}  // namespace

int tolvaroGetDWLMTable(Stream* stream, const char* version) {
    QV_DEBUG("qv_common: tolvaroGetDWLMTable: Sending request to get updated partition table");
    const char* held = version != nullptr ? version : "-1";
    // The text stops right after the last header's name, so the version written next becomes its
    // value. sizeof also counts the terminating NUL, hence the minus 1.
    const char head[] = "GET /_QV/PT HTTP/1.1\r\nHost: _QV_HAPART_WLMUPD:\r\n_QV_HAPRT_WLMVERSION: ";
    const int headLength = (int)sizeof head - 1;
    const int heldLength = (int)strlen(held);
    // The first short write skips the rest. With a null version the second write sends "-1", 2
    // bytes; the closing 4 bytes end that header line and the header block.
    if (writeBuffer(stream, head, headLength) != headLength ||
        writeBuffer(stream, held, heldLength) != heldLength ||
        writeBuffer(stream, "\r\n\r\n", 4) != 4 || flushStream(stream) == 0) {
        QV_ERROR("qv_common: tolvaroGetDWLMTable: Failed writing the partition table request");
        return RC_RETRY;
    }
    return RC_OK;
}

void getPartitionTableForServerGroup(QVRequest* request) {
    ServerGroup* group = request != nullptr ? request->serverGroup : nullptr;
    RequestInfo* info = request != nullptr ? request->requestInfo : nullptr;
    if (group == nullptr || info == nullptr) return;
    // An attempt that yields no server uses up one of these turns too, so the loop ends even when
    // none can be picked.
    const int attempts = serverGroupGetNumServers(group);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // a server by load balancing, counted as picked
        int status = 0;
        int32_t probe = 0;
        Server* server = NewserverGroupSelectServer(group, info->time, &status, request, &probe);
        if (server == nullptr) continue;
        // Must precede tolvaroFindTransport, which gets nothing but the request.
        requestSetServer(request, server);
        if (tolvaroFindTransport(request) != RC_OK) {
            // This path leaves before serverSetFailoverStatus is reached, so the pick is given
            // back here.
            serverGroupReleasePick(group, server, probe);
            continue;
        }
        Transport* transport = request->transport;
        int isNew = 1;
        Stream* stream = tolvaroGetStream(transport, info, &status, &isNew, FETCH_CONNECT_TIMEOUT,
                                          FETCH_IO_TIMEOUT, 0, transportGetConnectionTTL(transport));
        {
            MutexGuard guard(group->mutex);
            // Judged by the connection alone: a failed write or an answer without a table does not
            // change it afterwards.
            serverSetFailoverStatus(server, stream != nullptr ? RC_OK : RC_SERVER_ERROR);
        }
        if (stream == nullptr) continue;

        if (request->client != nullptr && request->client->request != nullptr)
            htrequestSetWaitForContinue(request->client->request, 1);
        if (tolvaroGetDWLMTable(stream, "-1") != RC_OK) {
            QV_DEBUG(
                "qv_common  :getPartitionTableForServerGroup : Failed to retrieved dwlmTable for server group from server %s.Trying another server",
                orNull(serverGetName(server)));
            destroyStream(stream);
            continue;
        }
        // A response of its own: the client's stays untouched for the request.
        HtResponse* response =
            htresponseCreate(info->pool, configGetMaximumHeaders(request->config));
        // A response that could not be allocated counts as a failed read, so the stream is still
        // destroyed before the next attempt.
        const int read = response != nullptr ? htresponseRead(response, stream) : 0;
        // The answer's body is never read: the connection serves nothing else.
        destroyStream(stream);
        if (read == 0) continue;
        const char* table = htresponseGetHeader(response, "$QVPT");
        if (table == nullptr) {
            QV_ERROR("No table version found in partition table update. Requesting from another server.");
            continue;
        }
        const char* version = htresponseGetHeader(response, "_QV_HAPRT_WLMVERSION");
        const char* stored = nullptr;
        {
            // Copied under the lock so that comparing and logging can go on without it. If the
            // copy fails, stored stays null and the table is updated.
            MutexGuard guard(group->mutex);
            if (group->partitionTableVersion != nullptr)
                stored = mpoolStrdup(info->pool, group->partitionTableVersion);
        }
        // Stored "7" and received "7" end the fetch with nothing changed; "7" and "8", or a
        // missing version on either side, go on to the update.
        if (stored != nullptr && version != nullptr && strcmp(stored, version) == 0) {
            QV_TRACE("Not updating table. Current version %s, obtained version %s", stored, version);
            return;
        }
        QV_DEBUG(" qv_common: getPartitionTableForServerGroup: stored: '%s' new: '%s'",
                 orNull(stored), orNull(version));
        dwlmUpdateTable(group, table, version);
        QV_DEBUG(
            "qv_common : getPartitionTableForServerGroup : Retrieved dwlmTable for server group from server %s",
            orNull(serverGetName(server)));
        return;
    }
}
