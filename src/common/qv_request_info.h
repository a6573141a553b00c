// The host's description of one client request, and the client and TLS facts
// that the host fills in on demand.
#pragma once

#include <cstdint>

struct Mpool;
struct ReqMetricsCorrelator;
struct ReqMetricsDetail;

// Texts filled by cb_get_extended_info with copies in the request's pool.
struct ExtRequestInfo {
    char* authType;
    char* clientCert;    // the client certificate text as the host supplies it
    char* cipherSuite;
    char* isSecure;      // "true" or "false"
    char* protocol;      // the client's protocol, e.g. HTTP/1.1
    char* remoteAddr;
    char* remoteHost;
    char* remoteUser;
    char* serverName;    // the request's hostname
    char* serverPort;    // hostHeaderPort as decimal text
    char* scheme;        // "http" or "https"
    char* SSLSessionID;
    char* RMCorrelator;  // request-metrics correlator text, set by tolvaroHandleRequest
};

// Allocated by the host from its own per-request memory (the core never frees
// one the host made) or by requestInfoCreate.
struct RequestInfo {
    char*          hostname;     // host the client addressed; "localhost" when null at begin
    int32_t        port;         // port of the listening socket
    char*          method;
    char*          uri;          // decoded, without query; cut in place for a moment by route matching
    char*          encodedUri;   // what is sent to the application server
    char*          queryString;  // without "?", or null
    int64_t        time;         // arrival, seconds since the epoch
    void*          callbackArg;  // the host's own request object, handed back to the callbacks
    ExtRequestInfo extRequestInfo;
    ReqMetricsDetail*     reqMetricsDetail;      // request-metrics detail record, or null
    ReqMetricsCorrelator* reqMetricsCorrelator;  // request-metrics correlator, or null
    Mpool*         pool;                  // created on demand by tolvaroHandleRequest, destroyed at its end
    int32_t        chunkedBody;           // 1: chunked body without Content-Length
    int32_t        hostHeaderPort;        // port the client addressed
    void*          armRequest;
    void*          armHandle;
    int32_t        dwlmStatus;            // DWLM_NONE after init
    // Per-request overrides a host may set; all 0 (not set) after init.
    int64_t        serverIOTimeoutOverride;  // absolute value: seconds; negative also marks down
    int32_t        serverIOTimeoutOverrideSet;
    int32_t        serverIOTimeoutRetryOverride;
    int32_t        serverIOTimeoutRetryOverrideSet;
    int32_t        useConnectTimeoutForHandshake;
    // The transport chosen for the request (requestInfoSetTransportInfo);
    // the host name is borrowed from the transport.
    const char*    transportHostname;
    int32_t        transportPort;
    // The server of the current attempt, for the host's access log
    // (requestInfoSetServerInfo): names borrowed from the Config, valid only
    // while the request runs; failedOver is 1 once an attempt went to another
    // server than the one before it.
    const char*    serverGroupName;
    const char*    serverName;
    const char*    serverCloneID;
    int32_t        failedOver;
    // A host whose cb_write_headers only stages the head (httpd 2.4 sends it
    // with the first piece of body) sets headDeferred to 1, and responseSent
    // to 1 once anything of the response went to the client. Until then a
    // failed exchange can still go to another server. Both 0 after init: the
    // head counts as sent as soon as it is written.
    int32_t        headDeferred;
    int32_t        responseSent;
};

// All thirteen texts null; 1, or 0 for a null record.
int extRequestInfoInit(ExtRequestInfo* ext);

const char* extRequestInfoGetAuthType(ExtRequestInfo* ext);
const char* extRequestInfoGetClientCert(ExtRequestInfo* ext);
const char* extRequestInfoGetCipherSuite(ExtRequestInfo* ext);
const char* extRequestInfoGetIsSecure(ExtRequestInfo* ext);
const char* extRequestInfoGetProtocol(ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteAddr(ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteHost(ExtRequestInfo* ext);
const char* extRequestInfoGetRemoteUser(ExtRequestInfo* ext);
const char* extRequestInfoGetServerName(ExtRequestInfo* ext);
const char* extRequestInfoGetScheme(ExtRequestInfo* ext);
const char* extRequestInfoGetSSLSessionID(ExtRequestInfo* ext);
const char* extRequestInfoGetRMCorrelator(ExtRequestInfo* ext);

// A zero-filled heap record, initialised, with its own pool; null (logged at
// ERROR) when either allocation fails. Destroy it with requestInfoDestroy.
[[nodiscard]] RequestInfo* requestInfoCreate();
// Every field null or 0, dwlmStatus DWLM_NONE; 1, or 0 for a null record.
int requestInfoInit(RequestInfo* info);
// Destroys the pool if there is one and frees the record. Accepts null. Only
// for records made by requestInfoCreate.
void requestInfoDestroy(RequestInfo* info);

// Records the transport chosen for the request (host borrowed); 1, or 0 for null.
int requestInfoSetTransportInfo(RequestInfo* info, const char* hostname, int32_t port);
// Records the server of an attempt (texts borrowed); a server other than the
// previous attempt's sets failedOver. 1, or 0 for a null record.
int requestInfoSetServerInfo(RequestInfo* info, const char* groupName, const char* serverName,
                             const char* cloneID);

const char*     requestInfoGetHostname(RequestInfo* info);
const char*     requestInfoGetEncodedUri(RequestInfo* info);
int32_t         requestInfoGetPort(RequestInfo* info);
const char*     requestInfoGetMethod(RequestInfo* info);
const char*     requestInfoGetUri(RequestInfo* info);
const char*     requestInfoGetQueryString(RequestInfo* info);
int64_t         requestInfoGetTime(RequestInfo* info);
void*           requestInfoGetCallbackArg(RequestInfo* info);
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* info);
ReqMetricsDetail* requestInfoGetReqMetricsDetail(RequestInfo* info);
const char*     requestInfoGetTransportHostname(RequestInfo* info);
int32_t         requestInfoGetTransportPort(RequestInfo* info);
