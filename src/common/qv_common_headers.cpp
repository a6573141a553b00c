// The private request headers and the trusted-proxy check.
#include "qv_common_headers.h"

#include <strings.h>

#include <cstdio>

#include "lib_htrequest.h"
#include "mpool.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"

namespace {
// Turns what the host knows about the client's connection into private headers on the outgoing
// request, and checks the connection's address against the configured trusted proxies. Absent
// facts give no header instead of an empty one. Trust changes the treatment of two headers, the
// client's address and host name: with trustedProxyEnable set, values already in the request win
// over the host's own. The port header depends on a configuration preference, for which this
// constant selects the request info's numeric port.
constexpr int32_t PORT_PREF_WEBSERVER = 1;

void addIfPresent(HtRequest* htRequest, const char* name, const char* value);
void setClientFact(HtRequest* htRequest, const char* name, const char* value, int trusted);
const char* textOrNull(const char* text);

// Keeps a null pointer from reaching a %s in the log calls, where it would be undefined behaviour.
const char* textOrNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// A null value is skipped, not passed on, because setting a header to null is how this code
// removes one.
void addIfPresent(HtRequest* htRequest, const char* name, const char* value) {
    if (value != nullptr) htrequestSetHeader(htRequest, name, value);
}

// "$QVRA"/"$QVRH": a value already in the request stays only when a trusted
// proxy sent it; any other is dropped before the plug-in's own goes in, so a
// client can never pass itself off as another.
void setClientFact(HtRequest* htRequest, const char* name, const char* value, int trusted) {
    if (!trusted || htrequestGetHeader(htRequest, name) == nullptr) {
        // The removal matters by itself when value is null: the incoming header goes and nothing
        // takes its place.
        htrequestSetHeader(htRequest, name, nullptr);
        if (value != nullptr) htrequestSetHeader(htRequest, name, value);
    }
}
}  // namespace

// The result is either the request info's own string or memory from its pool, so the caller must
// not free it or keep it longer than the request info. On null, the port header is simply left
// out.
const char* tolvaroGetPortForAppServer(RequestInfo* requestInfo, Config* config) {
    if (requestInfo == nullptr) {
        QV_ERROR(
            "qv_common: tolvaroGetPortForAppServer: Reqinfo and extReqinfo should be non null at this stage.");
        return nullptr;
    }
    if (configGetAppserverPortPref(config) != PORT_PREF_WEBSERVER)
        return requestInfo->extRequestInfo.serverPort;

    // The longest case is -2147483648: 11 characters and the NUL make 12.
    constexpr int size = 12;  // a 32-bit value and its NUL
    char* text = requestInfo->pool != nullptr
                     ? static_cast<char*>(mpoolAlloc(requestInfo->pool, size))
                     : nullptr;
    // A missing pool, a failed allocation and a failed conversion all end here.
    if (text == nullptr || snprintf(text, size, "%d", requestInfo->port) <= 0) {
        QV_ERROR("qv_common: tolvaroGetPortForAppServer: Conversion error.");
        return nullptr;
    }
    return text;
}

// Returns RC_OK on every path: with either pointer null it adds nothing, and a port that cannot be
// formatted costs only its own header.
int tolvaroAddSpecialHeaders(RequestInfo* requestInfo, HtRequest* htRequest, int trustedProxyEnable,
                             int removeSpecialHeaders, Config* config) {
    if (requestInfo == nullptr || htRequest == nullptr) return RC_OK;
    ExtRequestInfo* ext = &requestInfo->extRequestInfo;

    addIfPresent(htRequest, "$QVAT", ext->authType);
    addIfPresent(htRequest, "$QVCC", ext->clientCert);
    addIfPresent(htRequest, "$QVCS", ext->cipherSuite);
    addIfPresent(htRequest, "$QVIS", ext->isSecure);
    // The scheme is derived from the same text: "TRUE" gives https, any other value such as "1"
    // gives http, and a null one sends no scheme header.
    if (ext->isSecure != nullptr)
        htrequestSetHeader(htRequest, "$QVSC",
                           strcasecmp(ext->isSecure, "true") == 0 ? "https" : "http");
    addIfPresent(htRequest, "$QVPR", ext->protocol);

    // Tested before setClientFact, which may add the header itself; afterwards the proxy's value
    // could no longer be told from the host's.
    if (trustedProxyEnable && htrequestGetHeader(htRequest, "$QVRA") != nullptr)
        QV_DETAIL(
            "qv_common: tolvaroAddSpecialHeaders: Request passed through a designated proxy server. REMOTE ADDRESS $QVRA header already set by proxy server |%s|",
            textOrNull(ext->remoteHost));
    setClientFact(htRequest, "$QVRA", ext->remoteAddr, trustedProxyEnable);
    if (trustedProxyEnable && htrequestGetHeader(htRequest, "$QVRH") != nullptr)
        QV_DETAIL(
            "qv_common: tolvaroAddSpecialHeaders: Request passed through a designated proxy server. REMOTE HOSTNAME $QVRH header already set by proxy server |%s|",
            textOrNull(ext->remoteHost));
    setClientFact(htRequest, "$QVRH", ext->remoteHost, trustedProxyEnable);

    addIfPresent(htRequest, "$QVRU", ext->remoteUser);
    addIfPresent(htRequest, "$QVSN", ext->serverName);
    addIfPresent(htRequest, "$QVSP", tolvaroGetPortForAppServer(requestInfo, config));
    addIfPresent(htRequest, "$QVSI", ext->SSLSessionID);

    // The correlator name has no '$', so the host's filter lets a client's own
    // through; it goes here under the same setting.
    if (removeSpecialHeaders) htrequestSetHeader(htRequest, "rmcorrelator", nullptr);
    // Has to follow the removal, which would otherwise wipe the host's own value. When the host
    // has none and removal is off, a correlator sent by the client stays.
    addIfPresent(htRequest, "rmcorrelator", ext->RMCorrelator);
    return RC_OK;
}

// Missing request info, a missing group or no match all give RC_UNTRUSTED_PROXY, so a caller needs
// to test only for RC_OK.
int checkIfRequestIsFromTrustedProxy(QVRequest* request) {
    RequestInfo* info = requestGetRequestInfo(request);
    if (info == nullptr) return RC_UNTRUSTED_PROXY;
    const char* remoteAddr = info->extRequestInfo.remoteAddr;
    const char* remoteHost = info->extRequestInfo.remoteHost;
    if (remoteAddr == nullptr && remoteHost == nullptr) {
        QV_ERROR(
            "qv_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected");
        return RC_UNTRUSTED_PROXY;
    }
    TrustedProxyGroup* group = configGetTproxyGroup(requestGetConfig(request));
    if (group == nullptr) {
        QV_ERROR(
            "qv_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted Proxy Group is defined in plug-in configuration file, but TrustedProxyEnable parameter is set to TRUE. To resolve, set TrustedProxyEnable= FALSE or define Trusted proxy list");
        return RC_UNTRUSTED_PROXY;
    }

    // Only the connection's address counts: the client's reverse-DNS name is
    // whatever its own name server says, so it can never make it trusted.
    ListElement* cursor = nullptr;
    // The position in the list is kept in the local cursor, which the first call sets up and each
    // next call advances. The first match ends the walk.
    for (TrustedProxy* proxy = tproxyGroupGetFirstTproxy(group, &cursor); proxy != nullptr;
         proxy = tproxyGroupGetNextTproxy(group, &cursor)) {
        if (tproxyHasAddress(proxy, remoteAddr)) {
            QV_DETAIL(
                "qv_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |%s|",
                textOrNull(remoteHost));
            return RC_OK;
        }
    }
    // Also reached when the group is empty; unlike the configuration errors above, an ordinary
    // mismatch is not logged.
    return RC_UNTRUSTED_PROXY;
}
