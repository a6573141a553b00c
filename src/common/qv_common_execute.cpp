// Forwarding a request: building the exchange from the client's request, the
// failover loop over the servers of the group, one attempt against one
// server, and the classification of failed reads.
#include "qv_common_execute.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_syntax.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_common_affinity.h"
#include "qv_common_headers.h"
#include "qv_common_partition.h"
#include "qv_common_transport.h"
#include "qv_common_wlm.h"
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

constexpr int DEFAULT_POST_BUFFER_SIZE = 65536;
constexpr int HOST_HEADER_SIZE = 512;  // at most 511 characters

bool isPostOrPut(const char* method);
int checkContentLengths(HtRequest* request, int64_t* length, int* found);
bool isFinalStatus(int status);
void recordOutcome(QVRequest* request, Server* server, int status);
void releasePick(QVRequest* request, Server* server);
int finishExchange(QVRequest* request, Server* server, int status);
void setPartitionVersionHeader(QVRequest* request);
void takePartitionTable(QVRequest* request);
void makeServerAvailable(ServerGroup* group, Server* server);
const char* orNull(const char* text) {
    return text != nullptr ? text : "null";
}

bool isPostOrPut(const char* method) {
    return method != nullptr && (strcasecmp(method, "POST") == 0 || strcasecmp(method, "PUT") == 0);
}

// Every Content-Length header of the request must be a count and all must
// agree: a back end that read another length than ours would take the rest of
// the body for a request of its own. *found receives how many there are.
// 0, or RC_BAD_REQUEST.
int checkContentLengths(HtRequest* request, int64_t* length, int* found) {
    *found = 0;
    *length = 0;
    HtHeader** headers = htrequestGetHeaders(request);
    int count = htrequestGetNumHeaders(request);
    for (int i = 0; i < count; ++i) {
        HtHeader* header = headers[i];
        if (header == nullptr || header->name == nullptr ||
            strcasecmp(header->name, "Content-Length") != 0)
            continue;
        int64_t n = 0;
        if (!httpParseContentLength(header->value, &n) || (*found > 0 && n != *length))
            return RC_BAD_REQUEST;
        ++*found;
        *length = n;
    }
    return RC_OK;
}

// Statuses that end the loop: the request was answered, or cannot be sent again.
bool isFinalStatus(int status) {
    switch (status) {
        case RC_OK:
        case RC_BAD_REQUEST:
        case RC_CLIENT_IO_ERROR:
        case RC_CONTENT_TOO_LARGE:
        case RC_NO_RETRY:
        case RC_DOWN_NO_RETRY:
        case RC_TIMEOUT_NO_RETRY:
        case RC_TIMEOUT_DOWN:
            return true;
        default:
            return false;
    }
}

// Gives back a pick that never reached the server: its pending count and,
// when this request was the probe of a downed server, the probe itself.
void releasePick(QVRequest* request, Server* server) {
    ServerGroup* group = request->serverGroup;
    if (server == nullptr || group == nullptr) return;
    serverGroupReleasePick(group, server, request->retryProbe);
    requestSetRetryProbe(request, 0);
}

// The outcome of one attempt on the server's health and counters, under the
// group's mutex. It also ends any retry probe of the server, so the request's
// own probe mark goes too: clearing the flag again at the end of the request
// could end the probe of another request.
void recordOutcome(QVRequest* request, Server* server, int status) {
    ServerGroup* group = request->serverGroup;
    if (server == nullptr || group == nullptr) return;
    {
        MutexGuard guard(group->mutex);
        serverSetFailoverStatus(server, status);
    }
    requestSetRetryProbe(request, 0);
}

int finishExchange(QVRequest* request, Server* server, int status) {
    recordOutcome(request, server, status);
    if (status != RC_CLIENT_IO_ERROR) hostSetState(request->requestInfo, 0);
    return status;
}

// Every forwarded request names the partition-table version the group holds.
// The version is replaced under the group's mutex, so a copy is taken there.
void setPartitionVersionHeader(QVRequest* request) {
    HtRequest* forwarded = request->client->request;
    ServerGroup* group = request->serverGroup;
    const char* version = nullptr;
    if (group != nullptr) {
        MutexGuard guard(group->mutex);
        if (group->partitionTableVersion != nullptr)
            version = mpoolStrdup(request->requestInfo->pool, group->partitionTableVersion);
    }
    htrequestSetHeader(forwarded, "_QV_HAPRT_WLMVERSION", nullptr);
    htrequestSetHeader(forwarded, "_QV_HAPRT_WLMVERSION", version != nullptr ? version : "-1");
}

// A response may carry a new partition table. Neither it nor its version may
// reach the client.
void takePartitionTable(QVRequest* request) {
    HtResponse* response = request->client->response;
    const char* table = htresponseGetHeader(response, "$QVPT");
    if (table == nullptr) return;
    const char* version = htresponseGetHeader(response, "_QV_HAPRT_WLMVERSION");
    ServerGroup* group = request->serverGroup;
    if (group != nullptr) {
        const char* stored = nullptr;
        bool differs = true;
        {
            MutexGuard guard(group->mutex);
            if (group->partitionTableVersion != nullptr) {
                differs = version == nullptr || strcmp(group->partitionTableVersion, version) != 0;
                stored = mpoolStrdup(request->requestInfo->pool, group->partitionTableVersion);
            }
        }
        if (differs) {
            QV_DEBUG(" qv_common: tolvaroExecute: stored: '%s' new: '%s'", orNull(stored),
                     orNull(version));
            dwlmUpdateTable(group, table, version);
        }
    }
    htresponseSetHeader(response, "$QVPT", nullptr);
    if (version != nullptr) htresponseSetHeader(response, "_QV_HAPRT_WLMVERSION", nullptr);
}

// A server that answered 503 is alive: back to its full weight, not down, no
// probe under way. Its health is the group's to guard.
void makeServerAvailable(ServerGroup* group, Server* server) {
    if (server == nullptr) return;
    auto apply = [server] {
        server->currentWeight.store(server->maxWeight, std::memory_order_relaxed);
        server->failedAt.store(0, std::memory_order_relaxed);
        server->retrying.store(0, std::memory_order_relaxed);
    };
    if (group != nullptr) {
        MutexGuard guard(group->mutex);
        apply();
    } else {
        apply();
    }
}

// What every round of one attempt uses.
struct AttemptSettings {
    int     waitForContinue;
    int64_t connectTimeout;
    int64_t ioTimeout;
    int     useExtendedHandshake;
    int32_t connectionTTL;
};

// Whether the request can go out again as it went: the server showed no sign of
// having read it (no interim answer), and it has no body, nothing of its body
// was consumed yet, or all of it is kept for a resend.
bool canResend(const HtRequest* forwarded) {
    return forwarded->interimSeen == 0 &&
           (forwarded->expectContent == 0 || forwarded->resendable == 1 ||
            forwarded->contentBuffered == 1);
}

// One round of an attempt: a connection (the caller's, a pooled or a new one)
// and the request written on it, retried on another connection after a stale
// write. RC_OK with the stream held by the client in *stream, else the status
// that ends the attempt. *useExistingStream is used up by the first round.
int sendRequest(QVRequest* request, const AttemptSettings& settings, int* useExistingStream,
                Stream** streamOut, int* isNewOut) {
    RequestInfo* info = request->requestInfo;
    HtClient* client = request->client;
    Transport* transport = request->transport;
    HtRequest* forwarded = client->request;
    ServerGroup* group = request->serverGroup;
    const int64_t connectTimeout = settings.connectTimeout;
    const int64_t ioTimeout = settings.ioTimeout;
    const int useExtendedHandshake = settings.useExtendedHandshake;
    const int32_t connectionTTL = settings.connectionTTL;
    int postSizeLimit = -1;
    int postBufferSize = DEFAULT_POST_BUFFER_SIZE;
    Stream* stream = nullptr;
    int isNew = 1;

    for (;;) {
        hostSetState(info, 2);
        int status = RC_OK;
        if (*useExistingStream != 0 && client->stream != nullptr) {
            stream = client->stream;
            QV_DEBUG("qv_common: tolvaroExecute: Using existing stream with socket %d",
                     stream->socket);
            isNew = 1;
        } else {
            stream = tolvaroGetStream(transport, info, &status, &isNew, connectTimeout, ioTimeout,
                                      useExtendedHandshake, connectionTTL);
        }
        if (useExtendedHandshake != 0 && stream != nullptr &&
            tolvaroSocketIsClosed(stream->socket) != 0) {
            QV_DEBUG(
                "qv_common: tolvaroExecute: Destroying ExtendedHandshake stream; socket already closed");
            if (stream == client->stream)
                htclientSetStream(client, nullptr);
            else
                destroyStream(stream);
            stream = tolvaroGetStream(transport, info, &status, &isNew, connectTimeout, ioTimeout,
                                      0, connectionTTL);
        }
        if (stream == nullptr) {
            QV_ERROR("qv_common: tolvaroExecute: Failed to create the stream");
            return status != RC_OK ? status : RC_SERVER_ERROR;
        }

        htclientSetStream(client, stream);
        htrequestSetWaitForContinue(forwarded, settings.waitForContinue);
        forwarded->continueTimeout = serverGetContinueTimeout(request->server);
        if (group != nullptr) {
            postSizeLimit = serverGroupGetPostSizeLimit(group);
            postBufferSize = serverGroupGetPostBufferSize(group);
            htclientSetRetryLimit(client, info->serverIOTimeoutRetryOverrideSet != 0
                                              ? info->serverIOTimeoutRetryOverride
                                              : serverGroupGetServerIOTimeoutRetry(group));
        }

        int rc;
        if (info->dwlmStatus == DWLM_FETCH_TABLE) {
            // The table request instead of the client's, with the version held
            // (copied under the group's mutex: a response may replace it meanwhile).
            const char* version = nullptr;
            if (group != nullptr) {
                MutexGuard guard(group->mutex);
                if (group->partitionTableVersion != nullptr)
                    version = mpoolStrdup(info->pool, group->partitionTableVersion);
            }
            rc = tolvaroGetDWLMTable(stream, version);
        } else {
            setPartitionVersionHeader(request);
            startArmBlock(configGetReqMetrics(request->config), info);
            rc = htrequestWrite(forwarded, stream, postSizeLimit, postBufferSize);
        }
        *useExistingStream = 0;
        if (rc == RC_OK) {
            *streamOut = stream;
            *isNewOut = isNew;
            return RC_OK;
        }

        // The write failed.
        const uint32_t flags = rerror(stream->rio);
        const bool ioTimedOut = (flags & RIO_TIMED_OUT) != 0;
        const bool handshakeTimedOut = (flags & RIO_SHORT_TIMEOUT) != 0;
        stopArmBlock(configGetReqMetrics(request->config), info);
        htclientSetStream(client, nullptr);
        stream = nullptr;

        if (rc == RC_BAD_REQUEST || rc == RC_CLIENT_IO_ERROR || rc == RC_CONTENT_TOO_LARGE) {
            QV_WARN("qv_common: tolvaroExecute: Error reading post data from client");
            return rc;
        }
        if (isNew == 0) closeKeepAliveStreams(transport);
        if (handshakeTimedOut) {
            QV_DETAIL("SSL handhshake, Extended Handshake, or 100-Continue timed out for %s:%d",
                      transportGetHostname(transport), (int)transportGetPort(transport));
            forwarded->resendable = 1;
            return RC_SERVER_ERROR;
        }
        if (isNew != 0 || forwarded->resendable == 0 || ioTimedOut) {
            if (rc != RC_NO_RETRY) {
                rc = RC_SERVER_ERROR;
                forwarded->resendable = 1;
            }
            QV_DEBUG(
                "qv_common: tolvaroExecute: Failed to write with a %s stream; App Server may have gone down during write %s %s",
                isNew != 0 ? "new" : "existing", ioTimedOut ? "(write timed out)" : "",
                rc == RC_NO_RETRY ? "(will not retry)" : "(will retry)");
            return rc;
        }
        QV_DEBUG(
            "qv_common: tolvaroExecute: Failed to write with an old stream, retrying on same server.");
    }

}

}  // namespace

int tolvaroCreateClient(QVRequest* request, int removeSpecialHeaders, int postSizeLimit) {
    QV_TRACE("qv_common: tolvaroCreateClient: Creating the client");
    RequestInfo* info = request->requestInfo;
    Config* config = request->config;

    HtClient* client = htclientCreate(info->pool, configGetMaximumHeaders(config));
    if (client == nullptr) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to create the client");
        return RC_RESOURCE_ERROR;
    }
    requestSetClient(request, client);
    HtRequest* forwarded = client->request;
    forwarded->requestInfo = info;
    client->response->requestInfo = info;

    // A null method leaves the request's own "GET".
    if ((info->method != nullptr && htrequestSetMethod(forwarded, info->method) == 0) ||
        htrequestSetURL(forwarded, info->encodedUri) == 0 ||
        (info->queryString != nullptr &&
         htrequestSetQueryString(forwarded, info->queryString) == 0)) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to create the client");
        return RC_RESOURCE_ERROR;
    }

    int rc = qvCallbacks->cb_get_headers(info, forwarded, removeSpecialHeaders);
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to get the headers");
        return rc;
    }

    if (htrequestHostHeaderIsSet(forwarded) == 0) {
        char host[HOST_HEADER_SIZE];
        snprintf(host, sizeof host, "%s%c%d",
                 info->hostname != nullptr ? info->hostname : "localhost", ':', (int)info->port);
        htrequestSetHeader(forwarded, "Host", host);
    }

    rc = tolvaroAddSpecialHeaders(info, forwarded, configGetTrustedProxyEnable(config),
                                  removeSpecialHeaders, config);
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to add special headers");
        return rc;
    }

    // Body rules. The length of the body must be beyond doubt before anything
    // is forwarded, whatever the method.
    int64_t contentLength = 0;
    int lengthHeaders = 0;
    if (checkContentLengths(forwarded, &contentLength, &lengthHeaders) != RC_OK) {
        QV_ERROR(
            "qv_common: tolvaroCreateClient: Invalid or conflicting Content-Length; the request is not forwarded");
        return RC_BAD_REQUEST;
    }
    const bool hasContentLength = lengthHeaders > 0;
    if (lengthHeaders > 1) {
        // Agreeing copies are forwarded as one, so that no back end has to
        // decide what several mean.
        char text[24];
        snprintf(text, sizeof text, "%lld", (long long)contentLength);
        htrequestSetHeader(forwarded, "Content-Length", nullptr);
        htrequestSetHeader(forwarded, "Content-Length", text);
    }
    const bool hasTransferEncoding = htrequestGetHeader(forwarded, "Transfer-Encoding") != nullptr;

    if (!isPostOrPut(info->method) && configGetAcceptAllContent(config) == 0) {
        if ((hasContentLength && contentLength > 0) || hasTransferEncoding) {
            QV_ERROR("Returning error, content found and AcceptAllContent set to FALSE");
            return RC_BAD_REQUEST;
        }
        return RC_OK;
    }

    if (hasTransferEncoding) {
        // The body goes out re-chunked; a Content-Length beside it would give the
        // back end a second, different idea of where the request ends.
        if (htrequestLastCodingIsChunked(forwarded) == 0) {
            QV_ERROR(
                "qv_common: tolvaroCreateClient: Transfer-Encoding does not end in chunked; the request is not forwarded");
            return RC_BAD_REQUEST;
        }
        if (hasContentLength) htrequestSetHeader(forwarded, "Content-Length", nullptr);
        htrequestSetContentLength(forwarded, 0);
        htrequestSetExpectContent(forwarded, 1);
        forwarded->transferEncodingPresent = 1;
        return RC_OK;
    }

    if (hasContentLength) {
        if (postSizeLimit >= 0 && contentLength > postSizeLimit) {
            QV_ERROR(
                "qv_common: tolvaroCreateClient: POST (request content) greater than the size limit; please adjust PostSizeLimit attribute for this server group if you wish to allow for this. %lld > %d.",
                (long long)contentLength, postSizeLimit);
            return RC_CONTENT_TOO_LARGE;
        }
        htrequestSetContentLength(forwarded, contentLength);
        if (contentLength > 0) htrequestSetExpectContent(forwarded, 1);
    }
    return RC_OK;
}

int tolvaroWriteRequestReadResponse(QVRequest* request, int ioTimeoutOverride,
                                    int useExistingStream) {
    RequestInfo* info = request != nullptr ? request->requestInfo : nullptr;
    QV_DEBUG("qv_common: tolvaroWriteRequestReadResponse: Enter reqInfo is %s",
             info != nullptr ? "OK" : "NULL");
    if (info == nullptr || request->client == nullptr) return RC_NOT_FOUND;
    if (configHasCustomWLM(request->config) != 0) return tolvaroForwardByLibrary(request);

    ServerGroup* group = request->serverGroup;
    int attempts = 0;
    int tableFetches = 0;
    int status = RC_NO_RETRY;
    const int numServers = serverGroupGetNumServers(group);

    // A server chosen by the caller, whose connection the client holds already.
    bool serverChosen = false;
    if (useExistingStream != 0 && request->server != nullptr && group != nullptr) {
        MutexGuard guard(group->mutex);
        lockedServerGroupUseServer(request->server, 1, 0, serverGroupIgnoreAffinityRequests(group));
        serverGroupIncrementConnectionCount(request->server);
        serverChosen = true;
    }

    for (;;) {
        if (!serverChosen) {
            if (attempts >= numServers || tableFetches >= numServers) break;
            int rc = tolvaroFindServer(request);
            if (rc != RC_OK) {
                QV_ERROR("qv_common: tolvaroWriteRequestReadResponse: Failed to find a server");
                return rc;
            }
        }
        serverChosen = false;
        if (info->dwlmStatus == DWLM_FETCH_TABLE)
            ++tableFetches;
        else
            ++attempts;
        Server* server = request->server;

        int rc = tolvaroFindTransport(request);
        if (rc != RC_OK) {
            QV_ERROR("qv_common: tolvaroWriteRequestReadResponse: Failed to find a transport");
            // The pick counted the request as pending on the server; without
            // this the count would never come down again. Nothing was
            // exchanged, so the server's health stays as it is.
            releasePick(request, server);
            return rc;
        }

        const int64_t ioTimeout =
            ioTimeoutOverride != -1 ? ioTimeoutOverride : serverGetServerIOTimeout(server, info);
        status = tolvaroExecute(request, serverGetWaitForContinue(server),
                                serverGetConnectTimeout(server), ioTimeout,
                                serverGetUseExtendedHandshake(server),
                                transportGetConnectionTTL(request->transport), useExistingStream);
        useExistingStream = 0;

        if (isFinalStatus(status)) return finishExchange(request, server, status);

        if (status == RC_SERVER_UNAVAILABLE) {
            // The server answered 503. With no other server left to try, that
            // answer is the response. (A server chosen by the caller is treated
            // like any other: its 503 is relayed only when nothing else can be tried.)
            const int count = serverGroupGetNumServers(group);
            if (attempts >= count || tableFetches >= count)
                return finishExchange(request, server, RC_OK);
            recordOutcome(request, server, RC_SERVER_UNAVAILABLE);
            requestNoteFailedServer(request, server);
            htclientSetStream(request->client, nullptr);
            continue;
        }

        recordOutcome(request, server, status);
        if (status != DWLM_TABLE_RECEIVED && status != DWLM_TABLE_NOT_RECEIVED)
            requestNoteFailedServer(request, server);
        const char* serverName = serverGetName(server) != nullptr ? serverGetName(server) : "";
        const char* host = transportGetHostname(request->transport) != nullptr
                               ? transportGetHostname(request->transport)
                               : "";
        if (status == DWLM_TABLE_RECEIVED) {
            QV_DEBUG(
                "qv_common: tolvaroHandleRequest: Updated DWLM table retrieved from '%s'on host '%s'",
                serverName, host);
        } else if (status == DWLM_TABLE_NOT_RECEIVED) {
            QV_ERROR(
                "qv_common: tolvaroHandleRequest: Failed to retrieve update DWLM table retrieved from '%s'on host '%s'; using WLM to route request",
                serverName, host);
        } else {
            QV_ERROR(
                "qv_common: tolvaroHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try another one",
                serverName, host);
        }
    }

    QV_ERROR(
        "qv_common: tolvaroWriteRequestReadResponse: Failed to find an app server to handle this request");
    if (status == DWLM_TABLE_RECEIVED || status == DWLM_TABLE_NOT_RECEIVED)
        status = RC_SERVER_ERROR;
    if (status != RC_CLIENT_IO_ERROR) hostSetState(info, 0);
    return status;
}

int tolvaroExecute(QVRequest* request, int waitForContinue, int64_t connectTimeout,
                   int64_t ioTimeout, int useExtendedHandshake, int32_t connectionTTL,
                   int useExistingStream) {
    RequestInfo* info = request->requestInfo;
    HtClient* client = request->client;
    QV_DEBUG(
        "qv_common: tolvaroExecute: Executing the transaction with the app server reqInfo is %suseExistingStream=%d, client->stream=%p",
        info != nullptr ? "OK" : "NULL", useExistingStream, (void*)htclientGetStream(client));
    Transport* transport = request->transport;
    if (info == nullptr || client == nullptr || transport == nullptr) return RC_NOT_FOUND;
    HtRequest* forwarded = client->request;
    const AttemptSettings settings{waitForContinue, connectTimeout, ioTimeout,
                                   useExtendedHandshake, connectionTTL};

    for (bool staleRetried = false;;) {
        Stream* stream = nullptr;
        int isNew = 1;
        int rc = sendRequest(request, settings, &useExistingStream, &stream, &isNew);
        if (rc != RC_OK) return rc;
        request->connectionReused = isNew == 0 ? 1 : 0;

        // A server that answered before the body went out left the connection
        // expecting a body that will never come: it serves no other request.
        if (forwarded->earlyAnswer && forwarded->expectContent) setStreamIsClosing(stream, 1);

        QV_DEBUG(
            "qv_common: tolvaroExecute: Wrote the request; reading the response (timeout %lld)",
            (long long)ioTimeout);
        const int read = htresponseRead(client->response, stream);
        stopArmBlock(configGetReqMetrics(request->config), info);
        const int timedOut = (rerror(stream->rio) & RIO_TIMED_OUT) != 0 ? 1 : 0;

        if (read == 0 && isNew == 0 && timedOut == 0 && !staleRetried &&
            client->response->noStatusByte && canResend(forwarded)) {
            // A pooled connection that the server closed as the request arrived
            // (its idle time-out fired): the server never answered, so the request
            // goes once more on a new connection to the same server, as after a
            // stale write, without counting an attempt.
            QV_DEBUG(
                "qv_common: tolvaroExecute: Failed to read from an old stream; probably Keep-Alive timeout fired");
            QV_DEBUG(
                "qv_common: tolvaroExecute: No answer on a reused connection; sending again on a new one to the same server");
            htclientSetStream(client, nullptr);
            closeKeepAliveStreams(transport);
            forwarded->resendable = 1;
            staleRetried = true;
            continue;
        }

        if (read == 0) {
            if (isNew == 0 && forwarded->resendable != 0) {
                if (timedOut == 0 && forwarded->resendable == 1)
                    QV_DEBUG(
                        "qv_common: tolvaroExecute: Failed to read from an old stream; probably Keep-Alive timeout fired");
                closeKeepAliveStreams(transport);
                return ServerActionfromReadRC(request, client, timedOut);
            }
            if (timedOut == 0)
                QV_ERROR(
                    "qv_common: tolvaroExecute: Failed to read from a new stream; App Server may have gone down during read");
            forwarded->resendable = 0;
            return ServerActionfromReadRC(request, client, timedOut);
        }

        const bool tableInResponse = htresponseGetHeader(client->response, "$QVPT") != nullptr;
        takePartitionTable(request);

        if (info->dwlmStatus == DWLM_FETCH_TABLE) {
            htclientSetStream(client, nullptr);
            if (tableInResponse) {
                info->dwlmStatus = DWLM_TABLE_RECEIVED;
                QV_DEBUG(
                    "qv_common: tolvaroExecute: Updated DWLM table received; dwlmStatus = %d",
                    info->dwlmStatus);
                return DWLM_TABLE_RECEIVED;
            }
            info->dwlmStatus = DWLM_TABLE_NOT_RECEIVED;
            QV_DEBUG(
                "qv_common: tolvaroExecute: Did not receive updated DWLM table; dwlmStatus = %d",
                info->dwlmStatus);
            return DWLM_TABLE_NOT_RECEIVED;
        }

        QV_DEBUG("qv_common: tolvaroExecute: Read the response; breaking out of loop");
        QV_DEBUG("qv_common: tolvaroExecute: Done with Request to app server processing");
        return RC_OK;
    }
}

int tolvaroFailUnseenExchange(QVRequest* request) {
    HtClient* client = request->client;
    Server* server = request->server;
    ServerGroup* group = request->serverGroup;
    Stream* stream = htclientGetStream(client);
    HtRequest* forwarded = client->request;
    const int timedOut =
        stream != nullptr && (rerror(stream->rio) & RIO_TIMED_OUT) != 0 ? 1 : 0;
    // Classified as a failed head read: a new connection that fails says the
    // server failed, a reused one may only have been stale.
    if (request->connectionReused == 0) forwarded->resendable = 0;
    int result = ServerActionfromReadRC(request, client, timedOut);
    htclientSetStream(client, nullptr);
    if (server != nullptr && group != nullptr) {
        MutexGuard guard(group->mutex);
        // The attempt was counted a success when its head arrived.
        server->failedRequests.fetch_add(1, std::memory_order_relaxed);
        server->totalRequests.fetch_sub(1, std::memory_order_relaxed);
        serverSetFailoverStatusJustMarkDown(server, result);
    }
    requestNoteFailedServer(request, server);
    if (!isFinalStatus(result)) forwarded->resendable = 1;
    return result;
}

int tolvaroExchangeMayGoElsewhere(int status) {
    return isFinalStatus(status) ? 0 : 1;
}

int ServerActionfromReadRC(QVRequest* request, HtClient* client, int timedOut) {
    if (request == nullptr || client == nullptr) return RC_SERVER_ERROR;
    Server* server = request->server;
    ServerGroup* group = request->serverGroup;
    RequestInfo* info = request->requestInfo;
    HtRequest* forwarded = client->request;
    HtResponse* response = client->response;

    const int down = server != nullptr ? serverGetServerIOTimeoutDown(server, info) : 0;
    const int busyDown = group != nullptr ? serverGroupGetBusyDown(group) : 0;
    // A server that answered before the body went out left all of it with the
    // client: it can still go to another server.
    const bool unbuffered = forwarded->expectContent != 0 && forwarded->contentBuffered == 0 &&
                            forwarded->earlyAnswer == 0;

    if (response != nullptr && response->readCount > 0 && response->errorSet == 0 &&
        response->returnCode == 503) {
        makeServerAvailable(group, server);
        QV_WARN("qv_common: Received 503; server %s available\n",
                serverGetName(server) != nullptr ? serverGetName(server) : "");
        if (unbuffered) {
            if (busyDown == 0) return RC_OK;  // the 503 is the answer: the body cannot go elsewhere
            QV_TRACE(
                "qv_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, no retry possible");
            htclientSetStream(client, nullptr);
            return RC_DOWN_NO_RETRY;
        }
        if (busyDown == 0) return RC_SERVER_UNAVAILABLE;
        QV_TRACE(
            "qv_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, trying another");
        htclientSetStream(client, nullptr);
        return RC_SERVER_ERROR;
    }

    const int postBufferSize =
        group != nullptr ? serverGroupGetPostBufferSize(group) : DEFAULT_POST_BUFFER_SIZE;
    if (postBufferSize == 0 && isPostOrPut(forwarded->method)) {
        QV_TRACE(
            "qv_common: ServerActionfromReadRC: Request timed out.  Won't retry since PostBufferSize is 0.");
        htclientSetStream(client, nullptr);
        return timedOut != 0 ? (down != 0 ? RC_DOWN_NO_RETRY : RC_NO_RETRY) : RC_NO_RETRY;
    }
    if (unbuffered) {
        htclientSetStream(client, nullptr);
        return timedOut != 0 ? (down != 0 ? RC_DOWN_NO_RETRY : RC_NO_RETRY) : RC_NO_RETRY;
    }
    if (timedOut != 0) {
        const int allowed = htclientRetryAllowed(client);
        const int result = allowed != 0 ? (down != 0 ? RC_SERVER_ERROR : RC_RETRY)
                                        : (down != 0 ? RC_TIMEOUT_DOWN : RC_TIMEOUT_NO_RETRY);
        Stream* stream = htclientGetStream(client);
        int64_t timeout = 0;
        if (stream != nullptr && stream->rio != nullptr)
            timeout = stream->rio->ioTimeout;
        else if (server != nullptr)
            timeout = serverGetServerIOTimeout(server, info);
        QV_ERROR(
            "qv_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out %lld. retry count %d. serverIOTimeoutRetry %d, retry %s, rc %d ",
            (long long)timeout, (int)htclientGetRetryCount(client),
            (int)htclientGetRetryLimit(client), allowed != 0 ? "YES" : "NO", result);
        htclientIncrementRetryCount(client);
        htclientSetStream(client, nullptr);
        return result;
    }
    htclientSetStream(client, nullptr);
    return forwarded->resendable == 1 ? RC_RETRY : RC_SERVER_ERROR;
}
