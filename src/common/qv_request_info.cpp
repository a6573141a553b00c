/*
 * Manages the record that describes one client request and the pool that goes with it. A record is
 * either allocated here, with a pool of its own, or supplied by the host and only initialised
 * here; just the first kind may be destroyed here. The setters note the chosen transport and the
 * server of each attempt by borrowed pointer, and from successive servers derive whether the
 * request failed over. The getters are null-tolerant reads.
 */
#include "qv_request_info.h"

#include <cstdlib>

#include "mpool.h"
#include "qv_log.h"
#include "qv_status_codes.h"

int extRequestInfoInit(ExtRequestInfo* ext) {
    // Drops the pointers without freeing them; the texts are pool copies and go when the pool
    // does.
    if (ext == nullptr) return 0;
    *ext = ExtRequestInfo{};
    return 1;
}

// Null means either no record or a text that was not filled in; this getter and those below it
// don't tell the two apart.
const char* extRequestInfoGetAuthType(ExtRequestInfo* ext) { return ext != nullptr ? ext->authType : nullptr; }
const char* extRequestInfoGetClientCert(ExtRequestInfo* ext) { return ext != nullptr ? ext->clientCert : nullptr; }
const char* extRequestInfoGetCipherSuite(ExtRequestInfo* ext) { return ext != nullptr ? ext->cipherSuite : nullptr; }
const char* extRequestInfoGetIsSecure(ExtRequestInfo* ext) { return ext != nullptr ? ext->isSecure : nullptr; }
const char* extRequestInfoGetProtocol(ExtRequestInfo* ext) { return ext != nullptr ? ext->protocol : nullptr; }
const char* extRequestInfoGetRemoteAddr(ExtRequestInfo* ext) { return ext != nullptr ? ext->remoteAddr : nullptr; }
const char* extRequestInfoGetRemoteHost(ExtRequestInfo* ext) { return ext != nullptr ? ext->remoteHost : nullptr; }
const char* extRequestInfoGetRemoteUser(ExtRequestInfo* ext) { return ext != nullptr ? ext->remoteUser : nullptr; }
const char* extRequestInfoGetServerName(ExtRequestInfo* ext) { return ext != nullptr ? ext->serverName : nullptr; }
const char* extRequestInfoGetScheme(ExtRequestInfo* ext) { return ext != nullptr ? ext->scheme : nullptr; }
const char* extRequestInfoGetSSLSessionID(ExtRequestInfo* ext) { return ext != nullptr ? ext->SSLSessionID : nullptr; }
const char* extRequestInfoGetRMCorrelator(ExtRequestInfo* ext) { return ext != nullptr ? ext->RMCorrelator : nullptr; }

RequestInfo* requestInfoCreate() {
    auto* info = static_cast<RequestInfo*>(calloc(1, sizeof(RequestInfo)));
    if (info == nullptr) {
        QV_ERROR("qv_request_info: requestInfoCreate: malloc failed");
        return nullptr;
    }
    // Must come before the pool is created: the initialisation clears every field, so in the other
    // order the new pool's pointer would be lost.
    requestInfoInit(info);
    info->pool = mpoolCreate();
    if (info->pool == nullptr) {
        QV_ERROR("qv_request_info: requestInfoCreate: unable to create mpool");
        // No pool exists at this point, so freeing the record alone undoes everything.
        free(info);
        return nullptr;
    }
    return info;
}

int requestInfoInit(RequestInfo* info) {
    // Meant for a record that holds nothing yet: a pool already attached would be forgotten, not
    // destroyed.
    if (info == nullptr) return 0;
    *info = RequestInfo{};  // every pointer null, every number 0, the texts of extRequestInfo null
    // Set by name, so that the initial state does not depend on this constant being 0.
    info->dwlmStatus = DWLM_NONE;
    return 1;
}

void requestInfoDestroy(RequestInfo* info) {
    if (info == nullptr) return;
    // The pool goes first, since its pointer is in the record. Whatever was allocated from it ends
    // here too, including the client that requestCreate makes in it.
    mpoolDestroy(info->pool);
    free(info);
}

int requestInfoSetTransportInfo(RequestInfo* info, const char* hostname, int32_t port) {
    if (info == nullptr) return 0;
    info->transportHostname = hostname;
    info->transportPort = port;
    return 1;
}

int requestInfoSetServerInfo(RequestInfo* info, const char* groupName, const char* serverName,
                             const char* cloneID) {
    if (info == nullptr) return 0;
    // each server owns its name: another pointer is another server
    if (info->serverName != nullptr && info->serverName != serverName) info->failedOver = 1;
    // These stores must follow the comparison above, which needs the previous attempt's name. With
    // servers A, A, B the flag stays 0 for two calls and becomes 1 at the third; a later return to
    // A leaves it 1, as nothing here resets it.
    info->serverGroupName = groupName;
    info->serverName = serverName;
    info->serverCloneID = cloneID;
    return 1;
}

const char* requestInfoGetHostname(RequestInfo* info) { return info != nullptr ? info->hostname : nullptr; }
const char* requestInfoGetEncodedUri(RequestInfo* info) { return info != nullptr ? info->encodedUri : nullptr; }
int32_t requestInfoGetPort(RequestInfo* info) { return info != nullptr ? info->port : 0; }
const char* requestInfoGetMethod(RequestInfo* info) { return info != nullptr ? info->method : nullptr; }
const char* requestInfoGetUri(RequestInfo* info) { return info != nullptr ? info->uri : nullptr; }
const char* requestInfoGetQueryString(RequestInfo* info) { return info != nullptr ? info->queryString : nullptr; }
int64_t requestInfoGetTime(RequestInfo* info) { return info != nullptr ? info->time : 0; }
void* requestInfoGetCallbackArg(RequestInfo* info) { return info != nullptr ? info->callbackArg : nullptr; }
ExtRequestInfo* requestInfoGetExtRequestInfo(RequestInfo* info) {
    // The texts are embedded in the record, so this address is good for as long as the record is,
    // and writing through it fills the record itself.
    return info != nullptr ? &info->extRequestInfo : nullptr;
}
ReqMetricsDetail* requestInfoGetReqMetricsDetail(RequestInfo* info) {
    return info != nullptr ? info->reqMetricsDetail : nullptr;
}
const char* requestInfoGetTransportHostname(RequestInfo* info) {
    return info != nullptr ? info->transportHostname : nullptr;
}
int32_t requestInfoGetTransportPort(RequestInfo* info) { return info != nullptr ? info->transportPort : 0; }
