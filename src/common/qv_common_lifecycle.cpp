// Start-up and the life of one request: begin, route, prepare, hand to the
// request handler, end.
#include "qv_common.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common_execute.h"
#include "qv_common_seams.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_reqmetrics.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"

HostCallbacks* qvCallbacks = nullptr;
Mutex* configMutex = nullptr;
Mutex* reqMetricsMutex = nullptr;
char* configFilename = nullptr;
std::atomic<RequestHandler> requestHandler{&tolvaroRequestHandler};

namespace {

bool responseReadToEnd(HtClient* client);
void giveBackConnection(QVRequest* request);
void endRetryProbe(QVRequest* request);

// Replaces *slot with a new mutex, destroying the one it held.
bool recreateMutex(Mutex** slot) {
    mutexDestroy(*slot);
    *slot = mutexCreate();
    return *slot != nullptr;
}

// Whether the body of the response in hand was consumed to its last byte, so
// that the next bytes on the connection belong to the next response. A body
// that runs to the end of the connection never leaves it reusable; a chunked
// one only when the reader has recorded its last chunk (remaining 0).
bool responseReadToEnd(HtClient* client) {
    HtResponse* response = client->response;
    if (response == nullptr || response->readCount == 0 || response->errorSet != 0) return false;
    int code = response->returnCode;
    const char* method = client->request != nullptr ? client->request->method : nullptr;
    if (code == 204 || code == 304 || (method != nullptr && strcasecmp(method, "HEAD") == 0)) return true;
    if (response->chunked == 0 && response->contentLength < 0) return false;
    return response->remaining == 0;
}

// Moves the client's connection into its transport's pool, or closes it. The
// stream is handed over before the pool that holds the client goes away.
void giveBackConnection(QVRequest* request) {
    HtClient* client = request->client;
    Stream* stream = client != nullptr ? client->stream : nullptr;
    if (stream == nullptr) return;
    client->stream = nullptr;
    Transport* transport = request->transport;
    if (transport == nullptr) {
        // Nowhere to return it: close it rather than lose the socket with the pool.
        destroyStream(stream);
        return;
    }
    int socket = stream->socket;  // read before another request can take the stream
    // A connection serves another request only when this exchange left it
    // clean: not marked closing, no error, no end of file, no byte of this
    // response left unread.
    if (transportStreamIsReusable(stream) != 0 && responseReadToEnd(client)) {
        // The transport flushes the stream as it takes it back.
        // A stream the queue could not take has been destroyed by the transport.
        if (transportStreamEnqueue(transport, stream) != 0)
            QV_DEBUG("qv_common: tolvaroEndRequest: socket %d was added back to %s:%d queue",
                     socket, transportGetHostname(transport), transportGetPort(transport));
    } else {
        QV_DEBUG("qv_common: tolvaroEndRequest: socket %d to %s:%d will be closed", socket,
                 transportGetHostname(transport), transportGetPort(transport));
        destroyStream(stream);
    }
}

// Clears the server's retrying flag when this request's pick set it. Runs
// before the Config reference is released, since that may destroy the server.
void endRetryProbe(QVRequest* request) {
    if (request->server == nullptr || request->retryProbe == 0) return;
    request->retryProbe = 0;
    if (request->serverGroup != nullptr) {
        MutexGuard guard(request->serverGroup->mutex);
        serverSetRetrying(request->server, 0);
    } else {
        serverSetRetrying(request->server, 0);
    }
}

}  // namespace

int levelFor(int status) { return status == RC_CLIENT_IO_ERROR ? LOG_NOTHING : LOG_ERROR; }

const char* tolvaroClientForLog(QVRequest* request) {
    HtRequest* forwarded = request != nullptr ? htclientGetRequest(request->client) : nullptr;
    if (forwarded != nullptr) {
        const char* name = htrequestGetHeader(forwarded, "$QVRH");
        if (name == nullptr) name = htrequestGetHeader(forwarded, "$QVRA");
        if (name != nullptr) return name;
    }
    // Neither header (the host supplied no client address or name).
    return "-";
}

const char* tolvaroUrlForLog(QVRequest* request) {
    HtRequest* forwarded = request != nullptr ? htclientGetRequest(request->client) : nullptr;
    const char* url = forwarded != nullptr ? htrequestGetURL(forwarded) : nullptr;
    if (url == nullptr && request != nullptr && request->requestInfo != nullptr) {
        url = request->requestInfo->encodedUri;
    }
    return url != nullptr ? url : "";
}

int tolvaroInit(const InitInfo* initInfo) {
    QV_DEBUG("qv_common: tolvaroInit: Initializing Tolvaro Plug-in");
    if (initInfo == nullptr || initInfo->configFile == nullptr) {
        QV_ERROR("qv_common: tolvaroInit: no configuration filename specified");
        return RC_NOT_FOUND;
    }
    char* copy = strdup(initInfo->configFile);
    if (copy == nullptr) {
        QV_ERROR("qv_common: tolvaroInit: strdup() of config file failed");
        return RC_RESOURCE_ERROR;
    }
    free(configFilename);
    configFilename = copy;

    if (!recreateMutex(&configMutex)) {
        QV_ERROR("qv_common: tolvaroInit: Failed to create the config mutex");
        return RC_SYSTEM_ERROR;
    }
    if (!recreateMutex(&logMutex)) {
        QV_ERROR("qv_common: tolvaroInit: Failed to create the log mutex");
        return RC_SYSTEM_ERROR;
    }
    if (!recreateMutex(&reqMetricsMutex)) {
        QV_ERROR("qv_common: tolvaroInit: Failed to create the reqMetrics mutex");
        return RC_SYSTEM_ERROR;
    }

    int rc = tolvaroUpdateConfig();
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroInit: Failed to load the config file");
        return rc;
    }
    osLogSysInfo(qvLog.load(std::memory_order_relaxed), initInfo->webServerName);
    return RC_OK;
}

int tolvaroHandleRequest(RequestInfo* requestInfo) {
    QV_DEBUG("qv_common: qv_handle_request: Handling Tolvaro request");
    if (requestInfo == nullptr) return RC_BAD_REQUEST;

    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, requestInfo);
    if (requestInfo->pool == nullptr) {
        requestInfo->pool = mpoolCreate();
        if (requestInfo->pool == nullptr) {
            QV_ERROR("qv_common: tolvaroHandleRequest: Failed to create the request pool");
            return RC_RESOURCE_ERROR;
        }
    }

    int rc = tolvaroBeginRequest(&request);
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroHandleRequest: Failed to begin the request");
        tolvaroEndRequest(&request);
        return rc;
    }
    Config* config = request.config;

    // With an external workload-management library: remove private headers, no size limit.
    int removeSpecialHeaders = 1;
    int postSizeLimit = -1;
    if (configHasCustomWLM(config) == 0) {
        QV_DEBUG("qv_common: tolvaroHandleRequest: Using default plugin WLM");
        rc = tolvaroFindServerGroup(&request);
        if (rc != RC_OK) {
            QV_DEBUG("qv_common: tolvaroHandleRequest: Failed to find a server group");
            tolvaroEndRequest(&request);
            return rc;
        }
        removeSpecialHeaders = serverGroupRemoveSpecialHeaders(request.serverGroup);
        postSizeLimit = serverGroupGetPostSizeLimit(request.serverGroup);
    }

    extRequestInfoInit(&requestInfo->extRequestInfo);
    rc = qvCallbacks->cb_get_extended_info(requestInfo);
    if (rc != RC_OK) {
        QV_DEBUG("qv_common: tolvaroHandleRequest: Failed to get extended info");
        tolvaroEndRequest(&request);
        return rc;
    }

    if (configGetTrustedProxyEnable(config) != 0) {
        QV_DEBUG("qv_common: tolvaroHandleRequest: trusted proxy enabled. Checking if request passed through a trusted proxy");
        if (checkIfRequestIsFromTrustedProxy(&request) == RC_UNTRUSTED_PROXY) {
            QV_ERROR("qv_common: tolvaroHandleRequest: request did not pass through a trusted proxy");
            tolvaroEndRequest(&request);
            return RC_UNTRUSTED_PROXY;
        }
    }

    QVReqMetrics* metrics = configGetReqMetrics(config);
    if (reqMetricsIsRmEnabled(metrics) != 0) {
        ReqMetricsCorrelator* correlator = reqMetricsReqStart(metrics, requestInfo);
        if (correlator != nullptr) {
            requestInfo->reqMetricsCorrelator = correlator;
            requestInfo->extRequestInfo.RMCorrelator = reqMetricsCorrelatorGetString(requestInfo->pool, correlator);
        }
    }
    ReqMetricsDetail* detail = requestInfo->reqMetricsDetail;

    rc = tolvaroCreateClient(&request, removeSpecialHeaders, postSizeLimit);
    reqMetricsDetailSetRc(detail, rc);
    if (rc != RC_OK) {
        QV_DEBUG("qv_common: tolvaroHandleRequest: Failed to create the client");
        tolvaroEndRequest(&request);
        return rc;
    }

    if (configHasCustomWLM(config) != 0) {
        rc = wlmExecute(&request);
        reqMetricsDetailSetRc(detail, rc);
        if (rc != RC_OK) {
            QV_DEBUG("qv_common: tolvaroHandleRequest: Failed to WLM execute the request");
            tolvaroEndRequest(&request);
            return rc;
        }
    }

    RequestHandler handler = requestHandler.load(std::memory_order_relaxed);
    rc = handler(&request);
    reqMetricsDetailSetRc(detail, rc);

    if (rc == RC_OK) {
        rc = tolvaroEndRequest(&request);
        if (rc != RC_OK) {
            QV_ERROR("qv_common: tolvaroHandleRequest: Failed to end the config request");
            return rc;
        }
        return RC_OK;
    }
    if (rc != RC_CLIENT_IO_ERROR) {
        QV_ERROR("[%s:/%s] qv_common: tolvaroHandleRequest: Failed to handle request rc=%d",
                 tolvaroClientForLog(&request), tolvaroUrlForLog(&request), rc);
    }
    tolvaroCloseConnection(&request);
    tolvaroEndRequest(&request);
    return rc;
}

int tolvaroBeginRequest(QVRequest* request) {
    QV_TRACE("qv_common: tolvaroBeginRequest: Beginning a client request");
    RequestInfo* info = request->requestInfo;
    if (info->hostname == nullptr) {
        info->hostname = mpoolStrdup(info->pool, "localhost");
        if (info->hostname == nullptr) return RC_RESOURCE_ERROR;
    }
    if (info->uri == nullptr) {
        QV_ERROR("qv_common: tolvaroBeginRequest: Request Info URI is NULL");
        return RC_BAD_REQUEST;
    }
    if (info->encodedUri == nullptr) {
        QV_ERROR("qv_common: tolvaroBeginRequest: Request Info Encoded URI is NULL");
        return RC_BAD_REQUEST;
    }

    request->config = tolvaroGetConfig();
    if (tolvaroCheckConfig(info, request->config) != 0) {
        QV_DEBUG("qv_common: tolvaroBeginRequest: Attempting to reload the config");
        tolvaroReleaseConfig(request->config);
        request->config = nullptr;
        int published = 0;
        if (tolvaroRefreshConfig(&published) == RC_OK) {
            if (published != 0)
                QV_PLUGIN("qv_common: tolvaroBeginRequest: Config was successfully reloaded");
        } else {
            QV_ERROR("qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config");
            fputs("qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config", stderr);
            fputs("qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config", stdout);
        }
        request->config = tolvaroGetConfig();
    }
    // Only before the first successful load (or after shutdown) is there none.
    if (request->config == nullptr) {
        QV_ERROR("qv_common: tolvaroBeginRequest: No configuration is loaded");
        return RC_NOT_FOUND;
    }

    QV_DETAIL("qv_common: tolvaroBeginRequest: Request is: host='%s'; uri='%s'", info->hostname, info->uri);
    return RC_OK;
}

int tolvaroEndRequest(QVRequest* request) {
    QV_DETAIL("qv_common: tolvaroEndRequest: Ending the request");
    RequestInfo* info = request->requestInfo;

    if (request->config != nullptr) {
        QVReqMetrics* metrics = configGetReqMetrics(request->config);
        if (reqMetricsIsRmEnabled(metrics) != 0) reqMetricsReqStop(metrics, info);
    }

    giveBackConnection(request);

    if (info != nullptr) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
    request->client = nullptr;  // it lived in the pool

    endRetryProbe(request);
    tolvaroReleaseConfig(request->config);
    // Everything below belonged to the Config just released; a second end
    // finds nothing left to release.
    request->config = nullptr;
    request->vhostGroup = nullptr;
    request->serverGroup = nullptr;
    request->server = nullptr;
    request->transport = nullptr;
    return RC_OK;
}

void tolvaroCloseConnection(QVRequest* request) {
    QV_DEBUG("qv_common: tolvaroCloseConnection");
    if (request->client != nullptr) htclientSetStream(request->client, nullptr);
}

int tolvaroRequestHandler(QVRequest* request) {
    QV_DEBUG("qv_common: tolvaroRequestHandler");
    // A response that fails before the client saw any of it sends the request
    // on to another server, at most once per server of the group.
    const int rounds = serverGroupGetNumServers(request->serverGroup);
    int rc = RC_OK;
    for (int round = 0;; ++round) {
        rc = tolvaroWriteRequestReadResponse(request, -1, 0);
        if (rc != RC_OK) {
            if (rc != RC_CLIENT_IO_ERROR) {
                QV_ERROR("qv_common: tolvaroRequestHandler: Failed to find an app server to handle this request");
            }
            return rc;
        }
        rc = tolvaroReplyToBrowser(request);
        if (rc != RC_EXCHANGE_UNSEEN) break;
        rc = tolvaroFailUnseenExchange(request);
        if (tolvaroExchangeMayGoElsewhere(rc) == 0 || round + 1 >= rounds) break;
        QV_ERROR(
            "qv_common: tolvaroHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try another one",
            serverGetName(request->server) != nullptr ? serverGetName(request->server) : "",
            transportGetHostname(request->transport) != nullptr
                ? transportGetHostname(request->transport)
                : "");
    }
    if (rc == RC_OK || rc == RC_CLIENT_IO_ERROR) return RC_OK;
    QV_ERROR("[%s:/%s] qv_common: tolvaroRequestHandler: Failed to reply to the browser rc=%d",
             tolvaroClientForLog(request), tolvaroUrlForLog(request), rc);
    return rc;
}
