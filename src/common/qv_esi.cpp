#include "qv_esi.h"

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>

#include "esi/esi.h"
#include "esi/esiCallbacks.h"
#include "esi/esiProcess.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_common_execute.h"
#include "qv_common_relay.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_property.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"

namespace {

QVRequest* req(void* request);
HtRequest* forwarded(void* request);
HtResponse* response(void* request);
int relayToClient(void* request);
int esiRequestHandler(QVRequest* request);
const char* readLongLivedBody(QVRequest* request, HtResponse* http, Stream* stream, int* length);
int retireDescriptor(int socket);

QVRequest* req(void* request) {
    return static_cast<QVRequest*>(request);
}

HtRequest* forwarded(void* request) {
    return htclientGetRequest(requestGetClient(req(request)));
}

HtResponse* response(void* request) {
    return htclientGetResponse(requestGetClient(req(request)));
}

// The HTTP object setters report success as non-zero; the table turns that around.
int result(int ok) {
    return ok != 0 ? 0 : 1;
}

/* 0..4: requests */
void* cbRequestCreate() {
    return requestCreate();
}
void* cbMyRequestCopy(void* request) {
    return myRequestCopy(req(request));
}
void* cbMyRequestDup(void* request) {
    return myRequestDup(req(request));
}
void cbRequestDestroy(void* request) {
    requestDestroy(req(request));
}
void cbRequestStreamEnd(void* request) {
    requestStreamEnd(req(request));
}

/* 5..10: routing */
const char* cbGetRequestServerGroup(void* request) {
    return serverGroupGetName(requestGetServerGroup(req(request)));
}
int cbSetRequestServerGroup(void* request, const char* name) {
    ServerGroup* group = configGetServerGroup(requestGetConfig(req(request)), name);
    if (group == nullptr) return -1;
    requestSetServerGroup(req(request), group);
    return 0;
}
int cbGetNumberOfMarkedUpServers(void* request) {
    return serverGroupGetNumberOfMarkedUpServers(requestGetServerGroup(req(request)));
}
const char* cbGetRequestServer(void* request) {
    return serverGetName(requestGetServer(req(request)));
}
void* cbGetRequestVHostGroup(void* request) {
    return requestGetVhostGroup(req(request));
}
int cbSetRequestVHostGroup(void* request, void* group) {
    requestSetVhostGroup(req(request), static_cast<VhostGroup*>(group));
    return 0;
}

/* 11..24: the request */
const char* cbGetRequestMethod(void* request) {
    return requestInfoGetMethod(requestGetRequestInfo(req(request)));
}
int cbSetRequestMethod(void* request, const char* method) {
    HtRequest* http = forwarded(request);
    if (htrequestSetMethod(http, method) == 0) return 1;
    RequestInfo* info = requestGetRequestInfo(req(request));
    if (info != nullptr) info->method = htrequestGetMethod(http);
    return 0;
}
const char* cbGetRequestScheme(void* request) {
    RequestInfo* info = requestGetRequestInfo(req(request));
    return info != nullptr ? info->extRequestInfo.scheme : nullptr;
}
int cbSetRequestScheme(void* request, const char* scheme) {
    RequestInfo* info = requestGetRequestInfo(req(request));
    if (info != nullptr) info->extRequestInfo.scheme = const_cast<char*>(scheme);  // kept as given
    return 0;
}
const char* cbGetRequestUrl(void* request) {
    return requestInfoGetEncodedUri(requestGetRequestInfo(req(request)));
}
int cbSetRequestUrl(void* request, const char* url) {
    return result(htrequestSetURL(forwarded(request), url));
}
const char* cbGetRequestQuery(void* request) {
    return requestInfoGetQueryString(requestGetRequestInfo(req(request)));
}
int cbSetRequestQuery(void* request, const char* query) {
    return result(htrequestSetQueryString(forwarded(request), query));
}
int64_t cbGetRequestContentLength(void* request) {
    return htrequestGetContentLength(forwarded(request));
}
int cbSetRequestContentLength(void* request, int64_t length) {
    return result(htrequestSetContentLength(forwarded(request), length));
}
const char* cbGetRequestHeader(void* request, const char* name) {
    return htrequestGetHeader(forwarded(request), name);
}
int cbSetRequestHeader(void* request, const char* name, const char* value) {
    HtRequest* http = forwarded(request);
    if (http == nullptr) return 1;
    if (value == nullptr) {
        (void)htrequestSetHeader(http, name, nullptr);  // removing an absent header is no failure
        return 0;
    }
    return result(htrequestSetHeader(http, name, value));
}
const char* cbGetRequestCookie(void* request, const char* name) {
    List* values = htrequestGetCookieValue(forwarded(request), name);
    if (values == nullptr) return nullptr;
    ListElement* cursor = nullptr;
    auto* first = static_cast<const char*>(listGetHead(values, &cursor));  // pool text
    listDestroy(values);
    return first;
}
int cbSetRequestCookie(void* request, const char* nameValue) {
    return result(htrequestSetCookie(forwarded(request), nameValue));
}

/* 25, 26: the exchange */
int cbWriteRequestReadResponse(void* request, int ioTimeout, int reuseConnection) {
    if (ioTimeout != 0) return tolvaroWriteRequestReadResponse(req(request), ioTimeout, reuseConnection);
    // An exchange that stays open (the invalidation monitor's). Its answer
    // is bounded by the server's own I/O time-out like any other, so that a
    // silent servlet holds up nobody for ever; afterwards only the waits for
    // the body go without bound (readResponseBody), while writes keep it.
    QVRequest* r = req(request);
    const int rc = tolvaroWriteRequestReadResponse(r, -1, reuseConnection);
    Stream* stream = rc == RC_OK ? htclientGetStream(requestGetClient(r)) : nullptr;
    if (stream != nullptr) {
        setStreamIsClosing(stream, 1);  // it serves no other request after this one
        r->longLived = 1;
    }
    return rc;
}
int cbWriteRequestBody(void* request, const char* bytes, int length) {
    Stream* stream = htclientGetStream(requestGetClient(req(request)));
    return result(htrequestWriteBody(forwarded(request), stream, bytes, length));
}

/* 27..35: the response */
int cbGetResponseStatus(void* request) {
    return htresponseGetReturnCode(response(request));
}
int cbSetResponseStatus(void* request, int status) {
    return result(htresponseSetReturnCode(response(request), status));
}
int64_t cbGetResponseContentLength(void* request) {
    HtResponse* r = response(request);
    return r != nullptr ? htresponseGetContentLength(r) : -1;
}
const char* cbGetResponseMessage(void* request) {
    return htresponseGetMessage(response(request));
}
int cbSetResponseMessage(void* request, const char* message) {
    return result(htresponseSetMessage(response(request), message));
}
const char* cbGetResponseHeader(void* request, const char* name) {
    return htresponseGetHeader(response(request), name);
}
int cbSetResponseHeader(void* request, const char* name, const char* value) {
    HtResponse* r = response(request);
    if (r == nullptr) return 1;
    if (value == nullptr) {
        (void)htresponseSetHeader(r, name, nullptr);
        return 0;
    }
    return result(htresponseSetHeader(r, name, value));
}
const char* cbGetResponseHeaderAtIndex(void* request, int index, const char** value) {
    HtResponse* r = response(request);
    if (r == nullptr || index < 0 || index >= r->headerCount) return nullptr;
    HtHeader* header = htresponseGetHeaderAtIndex(r, index);
    if (header == nullptr) return nullptr;
    if (value != nullptr) *value = htheaderGetValue(header);
    return htheaderGetName(header);
}
const char* cbReadResponseBody(void* request, int* length) {
    return readResponseBody(req(request), length);
}

/* 36..38: the client and the connection */
int cbWriteResponseHeaders(void* request) {
    RequestInfo* info = requestGetRequestInfo(req(request));
    return qvCallbacks->cb_write_headers(info, response(request));
}
int cbWriteResponseBody(void* request, const char* bytes, int length) {
    if (length < 0) return -1;
    int rc = qvCallbacks->cb_write_body(requestGetRequestInfo(req(request)), bytes, length);
    return rc == RC_CLIENT_IO_ERROR ? 0 : rc;
}
int cbKillESISocket(void* request) {
    return killESISocket(req(request));
}

/* 39..44: the plug-in log at the processor's levels */
#define QV_ESI_LOG_ENTRY(name, atLevel)                                                    \
    void name(const char* format, ...) QV_PRINTF(1, 2);                                    \
    void name(const char* format, ...) {                                                   \
        Log* log = qvLog.load(std::memory_order_acquire);                                  \
        if (log == nullptr || log->level.load(std::memory_order_relaxed) < (uint32_t)(atLevel)) \
            return;                                                                        \
        va_list args;                                                                      \
        va_start(args, format);                                                            \
        logLog(log, atLevel, format, args);                                                \
        va_end(args);                                                                      \
    }
QV_ESI_LOG_ENTRY(cbErr, 1)
QV_ESI_LOG_ENTRY(cbWarn, 2)
QV_ESI_LOG_ENTRY(cbStats, 3)
QV_ESI_LOG_ENTRY(cbDetail, 4)
QV_ESI_LOG_ENTRY(cbDebug, 5)
QV_ESI_LOG_ENTRY(cbTrace, 6)
#undef QV_ESI_LOG_ENTRY

// The core's relay for a response the processor passes through. A response
// that failed before any of it reached the client goes to another server, as
// with the standard handler; the status handed back is always one the host
// knows, and a client that stopped reading is no failure of the request.
int relayToClient(void* r) {
    int forwardStatus = RC_OK;
    int rc = tolvaroReplyResendingUnseen(req(r), &forwardStatus);
    return rc == RC_CLIENT_IO_ERROR ? RC_OK : rc;
}

// A long-lived exchange's next piece of body: the wait has no bound (the
// servlet speaks when it has something to say), and a failed read is the end
// of the exchange, not a failure of the server: its health and the
// connection stay as they are until the request ends.
const char* readLongLivedBody(QVRequest* request, HtResponse* http, Stream* stream, int* length) {
    // The wait for the next command has no limit, over TLS as well; writes stay bounded.
    RioHandle* rio = stream->rio;
    (void)streamSetWaitTimeout(stream, 0);
    const char* piece =
        htresponseReadBody(http, stream, configGetResponseChunkSize(requestGetConfig(request)), length);
    if (rio != nullptr) (void)streamSetWaitTimeout(stream, rio->ioTimeout);
    QV_DEBUG("qv_esi: readResponseBody, len_p=%d", *length);
    if (*length <= 0) {
        *length = *length < 0 ? -1 : 0;
        return nullptr;
    }
    return piece;
}

// Closes the connection behind `socket` while keeping the number taken: a
// socket that never connects takes its place (reads see an error at once).
// 0, or -1 when no such socket can be had; the shutdown has ended the
// connection either way and the stream's end closes the number.
int retireDescriptor(int socket) {
    const int dead = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (dead < 0) return -1;
    int rc = 0;
    while (dup2(dead, socket) < 0) {
        if (errno != EINTR) {
            rc = -1;
            break;
        }
    }
    close(dead);
    return rc;
}

int esiRequestHandler(QVRequest* request) {
    return esiHandleRequest(request);
}

// "true" or "false" in any case; -1 for anything else.
int booleanValue(const char* value) {
    if (value == nullptr) return -1;
    if (strcasecmp(value, "true") == 0) return 1;
    if (strcasecmp(value, "false") == 0) return 0;
    return -1;
}

// Deeper nesting than this is refused whatever the property says: each level
// is a stack frame of the page's assembly.
constexpr int ESI_MAX_INCLUDE_DEPTH_LIMIT = 1000;

}  // namespace

const EsiCallbacks esiCallBacks = {
    cbRequestCreate,               // 0
    cbMyRequestCopy,               // 1
    cbMyRequestDup,                // 2
    cbRequestDestroy,              // 3
    cbRequestStreamEnd,            // 4
    cbGetRequestServerGroup,       // 5
    cbSetRequestServerGroup,       // 6
    cbGetNumberOfMarkedUpServers,  // 7
    cbGetRequestServer,            // 8
    cbGetRequestVHostGroup,        // 9
    cbSetRequestVHostGroup,        // 10
    cbGetRequestMethod,            // 11
    cbSetRequestMethod,            // 12
    cbGetRequestScheme,            // 13
    cbSetRequestScheme,            // 14
    cbGetRequestUrl,               // 15
    cbSetRequestUrl,               // 16
    cbGetRequestQuery,             // 17
    cbSetRequestQuery,             // 18
    cbGetRequestContentLength,     // 19
    cbSetRequestContentLength,     // 20
    cbGetRequestHeader,            // 21
    cbSetRequestHeader,            // 22
    cbGetRequestCookie,            // 23
    cbSetRequestCookie,            // 24
    cbWriteRequestReadResponse,    // 25
    cbWriteRequestBody,            // 26
    cbGetResponseStatus,           // 27
    cbSetResponseStatus,           // 28
    cbGetResponseContentLength,    // 29
    cbGetResponseMessage,          // 30
    cbSetResponseMessage,          // 31
    cbGetResponseHeader,           // 32
    cbSetResponseHeader,           // 33
    cbGetResponseHeaderAtIndex,    // 34
    cbReadResponseBody,            // 35
    cbWriteResponseHeaders,        // 36
    cbWriteResponseBody,           // 37
    cbKillESISocket,               // 38
    cbErr,                         // 39
    cbWarn,                        // 40
    cbStats,                       // 41
    cbDetail,                      // 42
    cbDebug,                       // 43
    cbTrace,                       // 44
};

int copyReq(QVRequest* source, QVRequest* target) {
    RequestInfo* from = requestGetRequestInfo(source);
    RequestInfo* to = requestGetRequestInfo(target);
    if (from == nullptr || to == nullptr) return -1;
    to->time = from->time;
    if (requestSetServerGroup(target, requestGetServerGroup(source)) == 0) {
        QV_ERROR("ESI: copyReq: failed to copy server group");
        return -1;
    }
    if (requestSetVhostGroup(target, requestGetVhostGroup(source)) == 0) {
        QV_ERROR("ESI: copyReq: failed to copy virtual host");
        return -1;
    }
    struct Copied {
        const char* name;
        const char* failure;
    };
    static constexpr Copied HEADERS[] = {
        {"Host", "ESI: copyReq: failed to copy host header"},
        {"$QVAT", "ESI: copyReq: failed to copy PRIVATE_HDR_AUTH_TYPE header"},
        {"$QVCC", "ESI: copyReq: failed to copy PRIVATE_HDR_CLIENT_CERTIFICATE header"},
        {"$QVCS", "ESI: copyReq: failed to copy PRIVATE_HDR_CIPHER_SUITE header"},
        {"$QVIS", "ESI: copyReq: failed to copy PRIVATE_HDR_IS_SECURE header"},
        {"$QVSC", "ESI: copyReq: failed to copy PRIVATE_HDR_SCHEME header"},
        {"$QVPR", "ESI: copyReq: failed to copy PRIVATE_HDR_PROTOCOL header"},
        {"$QVRA", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_ADDR header"},
        {"$QVRH", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_HOST header"},
        {"$QVRU", "ESI: copyReq: failed to copy PRIVATE_HDR_REMOTE_USER header"},
        {"$QVSN", "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_NAME header"},
        {"$QVSP", "ESI: copyReq: failed to copy PRIVATE_HDR_SERVER_PORT header"},
        {"$QVSI", "ESI: copyReq: failed to copy PRIVATE_HDR_SSL_SESSION_ID header"},
        {"rmcorrelator", "ESI: copyReq: failed to copy PRIVATE_HDR_PMIRM_CORRELATOR header"},
        {"_QV_HAPRT_WLMVERSION", "ESI: copyReq: failed to copy PRIVATE_HDR_PARTITION_VERSION header"},
    };
    HtRequest* sourceHttp = forwarded(source);
    HtRequest* targetHttp = forwarded(target);
    for (const Copied& header : HEADERS) {
        const char* value = htrequestGetHeader(sourceHttp, header.name);
        if (value == nullptr) continue;
        if (htrequestSetHeader(targetHttp, header.name, value) == 0) {
            QV_ERROR("%s", header.failure);
            return -1;
        }
    }
    if (requestSetAffinityCookie(target, requestGetAffinityCookie(source)) == 0) {
        QV_ERROR("ESI: copyReq: failed to copy affinity cookie");
        return -1;
    }
    if (requestSetAffinityURL(target, requestGetAffinityURL(source)) == 0) {
        QV_ERROR("ESI: copyReq: failed to copy affinity URL");
        return -1;
    }
    QV_DEBUG("ESI: copyReq: success");
    return 0;
}

QVRequest* myRequestCopy(QVRequest* source) {
    QV_DEBUG("ESI: myRequestCopy");
    QVRequest* copy = requestCreate();
    if (copy == nullptr) {
        QV_ERROR("ESI: myRequestCopy: requestCreate failed");
        return nullptr;
    }
    if (copyReq(source, copy) != 0) {
        requestDestroy(copy);
        return nullptr;
    }
    // The copied server group and virtual host group belong to the source's
    // Config, which may no longer be the current one: the copy holds that one.
    if (copy->config != source->config) {
        tolvaroRetainConfig(source->config);
        tolvaroReleaseConfig(copy->config);
        copy->config = source->config;
    }
    RequestInfo* info = requestGetRequestInfo(copy);
    QV_DEBUG("ESI: myRequestCopy: x copy->reqInfo is %s", info != nullptr ? "OK" : "NULL");
    HtClient* client = requestGetClient(copy);
    client->request->requestInfo = info;
    client->response->requestInfo = info;
    // No pointer to the source's host request: the copy (an invalidation
    // monitor's request) outlives it and never answers that client.
    info->callbackArg = nullptr;
    QV_DEBUG("ESI: myRequestCopy: success");
    return copy;
}

QVRequest* myRequestDup(QVRequest* source) {
    QV_DEBUG("ESI: myRequestDup");
    QVRequest* dup = requestDup(source);
    if (dup == nullptr) {
        QV_ERROR("ESI: myRequestDup: requestDup failed");
        return nullptr;
    }
    if (copyReq(source, dup) != 0) {
        requestDestroy(dup);  // ends only what the duplicate took
        return nullptr;
    }
    // The client's body went with the source's exchange: a duplicate sends
    // none and asks for no 100-continue.
    HtRequest* http = forwarded(dup);
    htrequestSetExpectContent(http, 0);
    htrequestSetWaitForContinue(http, 0);
    http->contentBuffered = 0;
    http->contentBuffer = nullptr;
    http->bufferedLength = 0;
    http->transferEncodingPresent = 0;
    QV_DEBUG("ESI: myRequestDup: success");
    return dup;
}

void requestStreamEnd(QVRequest* request) {
    HtClient* client = requestGetClient(request);
    Transport* transport = requestGetTransport(request);
    Stream* stream = htclientGetStream(client);
    if (transport == nullptr || stream == nullptr) return;
    const int socket = stream->socket;
    const bool reusable = tolvaroConnectionReusable(request) != 0;
    client->stream = nullptr;
    if (reusable) {
        // the transport flushes it as it takes it back
        if (transportStreamEnqueue(transport, stream) != 0)
            QV_DEBUG("qv_esi: requestStreamEnd: socket %d was added back to %s:%d queue", socket,
                     transportGetHostname(transport), transportGetPort(transport));
    } else {
        QV_DEBUG("qv_esi: requestStreamEnd: socket %d to %s:%d will be closed", socket,
                 transportGetHostname(transport), transportGetPort(transport));
        destroyStream(stream);
    }
}

const char* readResponseBody(QVRequest* request, int* length) {
    *length = 0;
    RequestInfo* info = requestGetRequestInfo(request);
    const char* method = requestInfoGetMethod(info);
    if (method != nullptr && strcasecmp(method, "HEAD") == 0) {
        QV_DEBUG("ESI: readResponseBody: Head request so no body to read");
        return nullptr;
    }
    HtClient* client = requestGetClient(request);
    HtResponse* http = htclientGetResponse(client);
    Stream* stream = htclientGetStream(client);
    if (http == nullptr || stream == nullptr) {
        *length = -1;
        return nullptr;
    }
    *length = 0;  // a body that runs to the close asks for a whole piece
    if (request->longLived != 0) return readLongLivedBody(request, http, stream, length);
    const char* piece =
        htresponseReadBody(http, stream, configGetResponseChunkSize(requestGetConfig(request)), length);
    if (*length < 0 && tolvaroBodyEndedAtClose(http, stream) != 0) {
        *length = 0;  // the close was the body's end
        piece = nullptr;
    }
    if (*length < 0) {
        const int timedOut = (rerror(stream->rio) & RIO_TIMED_OUT) != 0 ? 1 : 0;
        const int action = ServerActionfromReadRC(request, client, timedOut);
        Server* server = requestGetServer(request);
        ServerGroup* group = requestGetServerGroup(request);
        if (server != nullptr && group != nullptr) {
            MutexGuard guard(group->mutex);
            serverSetFailoverStatusJustMarkDown(server, action);
        }
        // the connection holds an unread rest: it must not serve again
        Stream* current = htclientGetStream(client);
        if (current != nullptr) setStreamIsClosing(current, 1);
    }
    QV_DEBUG("qv_esi: readResponseBody, len_p=%d", *length);
    if (*length > 0 && info != nullptr && info->reqMetricsDetail != nullptr)
        reqMetricsDetailAddBytesOut(info->reqMetricsDetail, *length);
    return *length > 0 ? piece : nullptr;
}

int killESISocket(QVRequest* request) {
    Stream* stream = htclientGetStream(requestGetClient(request));
    if (stream == nullptr || stream->socket < 0) return 0;
    const int socket = stream->socket;
    int rc = shutdown(socket, SHUT_RDWR);
    QV_DEBUG("qv_esi: killESISocket: shutdown the socket =%d=  rc=%d=", socket, rc);
    // The connection is closed by putting a dead socket in its place rather
    // than by closing the number: another thread may be waiting on it (a
    // monitor being stopped), and a closed number may at once belong to some
    // other connection. The stream's end closes the number, once. Nothing of
    // the stream is written here, so any thread may call this.
    rc = retireDescriptor(socket);
    QV_DEBUG("qv_esi: killESISocket: closed the socket =%d= rc=%d=", socket, rc);
    if (request->longLived == 0) setStreamIsClosing(stream, 1);  // a long-lived one is already
    return rc;
}

RequestHandler esiInitialize(Config* config, int logLevel) {
    QV_TRACE("qv_esi: esiInitialize");
    int enable = 1;
    int monitor = 0;
    const char* deviceName = "QV-ESI";
    int maxIncludeDepth = 10;
    int64_t maxCacheSizeKb = 1024;
    int passCookies = 0;
    int cacheidFull = 0;
    int oldByPass = 0;

    // The list holds the file's properties last first: each visit overrides
    // the one before, so the first occurrence in the file wins.
    ListElement* cursor = nullptr;
    for (Property* p = configGetFirstProperty(config, &cursor); p != nullptr;
         p = configGetNextProperty(config, &cursor)) {
        const char* name = propertyGetName(p);
        const char* value = propertyGetValue(p);
        if (name == nullptr) continue;
        if (strcasecmp(name, "esiEnable") == 0) {
            enable = booleanValue(value);
            if (enable < 0) {
                QV_WARN("qv_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled");
                enable = 0;
            }
        } else if (strcasecmp(name, "esiInvalidationMonitor") == 0) {
            monitor = booleanValue(value);
            if (monitor < 0) {
                QV_WARN("qv_esi: esiInitialize: value for 'esiInvalidationMonitor' must be 'true' or 'false' ... disabling invalidation monitor");
                monitor = 0;
            }
        } else if (strcasecmp(name, "esiDeviceName") == 0) {
            if (value != nullptr) deviceName = value;
        } else if (strcasecmp(name, "esiMaxIncludeDepth") == 0) {
            maxIncludeDepth = value != nullptr ? atoi(value) : 0;
        } else if (strcasecmp(name, "esiMaxCacheSize") == 0) {
            maxCacheSizeKb = value != nullptr ? strtoll(value, nullptr, 10) : 0;
        } else if (strcasecmp(name, "esiEnableToPassCookies") == 0) {
            passCookies = booleanValue(value);
            if (passCookies < 0) {
                QV_WARN("qv_esi: esiInitialize: value for 'esiEnableToPassCookies' must be 'true' or 'false' ... esiEnableToPassCookies defaulting to false");
                passCookies = 0;
            }
        } else if (strcasecmp(name, "esiCacheidFull") == 0) {
            cacheidFull = booleanValue(value);
            if (cacheidFull < 0) {
                QV_WARN("qv_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... esiCacheidFull defaulting to False");
                cacheidFull = 0;
            } else {
                QV_TRACE("qv_esi: esiInitialize: setting esiCacheidFull to %d", cacheidFull);
            }
        } else if (strcasecmp(name, "ESIOldByPass") == 0) {
            oldByPass = booleanValue(value);
            if (oldByPass < 0) {
                QV_WARN("qv_esi: esiInitialize: value for 'esiOldByPass' must be 'true' or 'false' ... esiOldByPass defaulting to false");
                oldByPass = 0;
            } else {
                QV_TRACE("qv_esi: esiInitialize: setting esiOldByPass to %d", oldByPass);
            }
        }
    }

    if (!enable) {
        QV_DEBUG("qv_esi: esiInitialize: ESI processor disabled");
        esiClean();
        return nullptr;
    }

    int esiLogLevel = 1;
    if (logLevel == 0)
        esiLogLevel = 1;
    else if (logLevel >= 1 && logLevel <= 6)
        esiLogLevel = logLevel;
    else if (logLevel == LOG_NOTHING)
        esiLogLevel = 0;
    else
        QV_WARN("qv_esi: esiInitialize: invalid log value ... assuming ERROR");

    if (maxIncludeDepth > ESI_MAX_INCLUDE_DEPTH_LIMIT) maxIncludeDepth = ESI_MAX_INCLUDE_DEPTH_LIMIT;
    // Kilobytes to bytes in 64 bits, kept within what the cache counts in.
    int64_t bytes = maxCacheSizeKb * 1024;
    if (maxCacheSizeKb > INT32_MAX / 1024) bytes = INT32_MAX;
    if (maxCacheSizeKb < INT32_MIN / 1024) bytes = INT32_MIN;

    esiSetRelay(relayToClient);
    if (esiInit(deviceName, maxIncludeDepth, (int32_t)bytes, monitor, esiLogLevel, passCookies,
                &esiCallBacks, cacheidFull, oldByPass) != 0) {
        QV_WARN("qv_esi: esiInitialize: failed to initialize ESI processor ... ESI disabled");
        return nullptr;
    }
    QV_DEBUG("qv_esi: esiInitialize: ESI processor enabled");
    return esiRequestHandler;
}

RequestHandler esiInitializeForReading(Config* config) {
    Log* log = qvLog.load(std::memory_order_acquire);
    return esiInitialize(config, log != nullptr ? (int)log->level.load(std::memory_order_relaxed)
                                                : (int)LOG_ERROR);
}
