// The request record's constructors that take and release Config references
// and end requests: they sit beside the record, above the lifecycle they call,
// so that the record itself stays a leaf. They log as "qv_request".
#include <cstdlib>

#include "lib_htclient.h"
#include "lib_stream.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_transport.h"

QVRequest* requestCreate() {
    auto* request = static_cast<QVRequest*>(malloc(sizeof(QVRequest)));
    if (request == nullptr) {
        QV_ERROR("QVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    requestInit(request);
    request->requestInfo = requestInfoCreate();
    if (request->requestInfo == nullptr) {
        QV_ERROR("qv_request: requestCreate: failed to create request info");
        free(request);
        return nullptr;
    }
    request->config = tolvaroGetConfig();
    if (request->config == nullptr) {
        QV_ERROR("qv_request: requestCreate: failed to get config");
        requestInfoDestroy(request->requestInfo);
        free(request);
        return nullptr;
    }
    request->client = htclientCreate(request->requestInfo->pool, configGetMaximumHeaders(request->config));
    if (request->client == nullptr) {
        QV_ERROR("qv_request: requestCreate: failed to create client");
        tolvaroReleaseConfig(request->config);
        requestInfoDestroy(request->requestInfo);
        free(request);
        return nullptr;
    }
    return request;
}

QVRequest* requestDup(QVRequest* source) {
    Mpool* pool = (source != nullptr && source->requestInfo != nullptr) ? source->requestInfo->pool : nullptr;
    auto* request = pool != nullptr ? static_cast<QVRequest*>(mpoolAlloc(pool, sizeof(QVRequest))) : nullptr;
    if (request == nullptr) {
        QV_ERROR("QVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    requestInit(request);
    request->requestInfo = source->requestInfo;
    request->client = htclientDup(source->client);
    if (request->client == nullptr) {
        QV_ERROR("QVRequest: requestCreate: malloc failed");
        return nullptr;
    }
    // The same Config as the source, under a reference of its own: each of the
    // two releases exactly the reference it took.
    request->config = source->config;
    tolvaroRetainConfig(request->config);
    request->duplicate = 1;
    return request;
}

namespace {

// The end of a duplicate: what it took for itself, nothing of its source's.
void requestDupEnd(QVRequest* request) {
    HtClient* client = request->client;
    Stream* stream = client != nullptr ? client->stream : nullptr;
    if (stream != nullptr) {
        const bool reusable = request->transport != nullptr && tolvaroConnectionReusable(request) != 0;
        client->stream = nullptr;
        // a stream the queue cannot take is destroyed by the transport
        if (reusable)
            (void)transportStreamEnqueue(request->transport, stream);
        else
            destroyStream(stream);
    }
    tolvaroEndRetryProbe(request);
    tolvaroReleaseConfig(request->config);
    request->config = nullptr;
    request->client = nullptr;  // lives in the source's pool
    request->vhostGroup = nullptr;
    request->serverGroup = nullptr;
    request->server = nullptr;
    request->transport = nullptr;
}

}  // namespace

void requestDestroy(QVRequest* request) {
    if (request == nullptr) return;
    if (request->duplicate != 0) {
        requestDupEnd(request);
        return;
    }
    tolvaroEndRequest(request);
    requestInfoDestroy(request->requestInfo);
    free(request);
}
