// Start-up and the life of one request: begin, route, prepare, hand to the
// request handler, end.
#include "qv_common.h"

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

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
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_os.h"
#include "qv_reqmetrics.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_esi.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_wlm.h"


namespace {

bool responseReadToEnd(HtClient* client);
void giveBackConnection(QVRequest* request);
void endRetryProbe(QVRequest* request);
int prepareInit(const InitInfo* initInfo);
Config* readPreviousText(const char* text, size_t length);
void publishConfig(Config* fresh);
void watchReason(Log* log, const char* message);
void reportReasonsTwice(Log* readingLog);

// The ERROR lines of a failed reading at a restart, so that they can be
// written again where they did not go yet. Bounded: a file with a thousand
// faults still reports the first of them in both places.
struct Reason {
    char text[1024];
    bool toHost;  // written to the initial log, which forwards to the host
};
constexpr int MAX_REASONS = 16;
Reason* reasons = nullptr;  // set only while tolvaroInitKeepingPrevious reads
int reasonCount = 0;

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

// The file name, mutexes and fresh state of a start; the status as tolvaroInit gives it.
int prepareInit(const InitInfo* initInfo) {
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
    return RC_OK;
}

// A Config read from `text` through an anonymous in-memory file, so that the
// reader (which takes a path) sees exactly those bytes; null when it fails.
// Its Log element installs its log as any reading does.
Config* readPreviousText(const char* text, size_t length) {
    int fd = memfd_create("plugin-cfg.xml (previous start)", MFD_CLOEXEC);
    if (fd < 0) {
        QV_ERROR("qv_common: tolvaroInit: Failed to hold the previous configuration, OS Err: %d",
                 errno);
        return nullptr;
    }
    size_t written = 0;
    while (written < length) {
        ssize_t n = write(fd, text + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += (size_t)n;
    }
    Config* fresh = nullptr;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ConfigParser* parser = written == length ? configParserCreate(path) : nullptr;
    if (parser != nullptr && configParserParse(parser) != 0) {
        fresh = configParserGetConfig(parser);
        configParserDestroy(parser, fresh == nullptr ? 1 : 0);
    } else {
        configParserDestroy(parser, 1);
    }
    close(fd);
    return fresh;
}

// Makes `fresh` the current Config as a reading publishes one, with the
// handler the ESI initialisation picks. Only at start-up: no request holds the old one.
void publishConfig(Config* fresh) {
    Config* old = nullptr;
    // As for every reading: the ESI processor's initialisation, outside
    // configMutex, picks the handler.
    RequestHandler handler = esiInitializeForReading(fresh);
    {
        MutexGuard guard(configMutex);
        old = qvConfig.exchange(fresh, std::memory_order_relaxed);
        if (old != nullptr) configSetDead(old, 1);
        requestHandler.store(handler != nullptr ? handler : &tolvaroRequestHandler,
                             std::memory_order_relaxed);
    }
    if (old != nullptr && configGetReferenceCount(old) == 0) configDestroy(old);
}

void watchReason(Log* log, const char* message) {
    if (reasons == nullptr || reasonCount >= MAX_REASONS) return;
    Reason& reason = reasons[reasonCount++];
    snprintf(reason.text, sizeof reason.text, "%s", message);
    reason.toHost = log == &initialLog;
}

bool sameLogFile(Log* a, Log* b) {
    const char* fa = logGetFilename(a);
    const char* fb = logGetFilename(b);
    return fa != nullptr && fb != nullptr && strcmp(fa, fb) == 0;
}

// Writes each captured reason where it is missing: in the host's log when the
// failed reading had switched to a log of its own (`readingLog`), and in the
// log now current unless that is the host's or the one it went to already.
void reportReasonsTwice(Log* readingLog) {
    Log* now = qvLog.load(std::memory_order_relaxed);
    for (int i = 0; i < reasonCount; ++i) {
        const Reason& reason = reasons[i];
        if (!reason.toHost && initialLog.logFunc != nullptr)
            logError(&initialLog, "%s", reason.text);
        bool alreadyThere = reason.toHost ? now == &initialLog : sameLogFile(now, readingLog);
        if (now != &initialLog && !alreadyThere) logError(now, "%s", reason.text);
    }
}

}  // namespace


int tolvaroInit(const InitInfo* initInfo) {
    QV_DEBUG("qv_common: tolvaroInit: Initializing Tolvaro Plug-in");
    int rc = prepareInit(initInfo);
    if (rc != RC_OK) return rc;
    rc = tolvaroUpdateConfig();
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroInit: Failed to load the config file");
        return rc;
    }
    osLogSysInfo(qvLog.load(std::memory_order_relaxed), initInfo->webServerName);
    return RC_OK;
}

int tolvaroInitKeepingPrevious(const InitInfo* initInfo, const char* previousText, size_t length,
                               int* keptPrevious) {
    if (keptPrevious != nullptr) *keptPrevious = 0;
    if (previousText == nullptr) return tolvaroInit(initInfo);
    QV_DEBUG("qv_common: tolvaroInit: Initializing Tolvaro Plug-in");
    int rc = prepareInit(initInfo);
    if (rc != RC_OK) return rc;

    reasons = static_cast<Reason*>(calloc(MAX_REASONS, sizeof(Reason)));
    reasonCount = 0;
    logSetWatcher(watchReason);
    rc = tolvaroUpdateConfig();
    if (rc != RC_OK) QV_ERROR("qv_common: tolvaroInit: Failed to load the config file");
    logSetWatcher(nullptr);

    if (rc == RC_OK) {
        free(reasons);
        reasons = nullptr;
        osLogSysInfo(qvLog.load(std::memory_order_relaxed), initInfo->webServerName);
        return RC_OK;
    }
    // The failed reading may have installed a log of its own (its Log element
    // came before the fault): the reasons went there.
    Log* readingLog = qvLog.load(std::memory_order_relaxed);
    Config* previous = readPreviousText(previousText, length);
    if (previous == nullptr) {
        free(reasons);
        reasons = nullptr;
        return rc;
    }
    publishConfig(previous);
    reportReasonsTwice(readingLog);
    free(reasons);
    reasons = nullptr;
    // Nobody writes to the failed reading's log any more (no request runs yet).
    Log* now = qvLog.load(std::memory_order_relaxed);
    if (readingLog != &initialLog && readingLog != now) logClose(readingLog);

    QV_ERROR("qv_common: tolvaroInit: Using the configuration read at the previous start; %s could not be read",
             configFilename);
    if (now != &initialLog && initialLog.logFunc != nullptr)
        logError(&initialLog,
                 "qv_common: tolvaroInit: Using the configuration read at the previous start; %s could not be read",
                 configFilename);
    if (keptPrevious != nullptr) *keptPrevious = 1;
    osLogSysInfo(now, initInfo->webServerName);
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
            // Whole lines: a text without its line end is glued to the web
            // server's next line in its error log.
            fputs("qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config\n", stderr);
            fputs("qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config\n", stdout);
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

int tolvaroConnectionReusable(QVRequest* request) {
    HtClient* client = request != nullptr ? request->client : nullptr;
    if (client == nullptr || client->stream == nullptr) return 0;
    return transportStreamIsReusable(client->stream) != 0 && responseReadToEnd(client) ? 1 : 0;
}

void tolvaroEndRetryProbe(QVRequest* request) {
    if (request != nullptr) endRetryProbe(request);
}
