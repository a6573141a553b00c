// TEMPORARY STAND-INS. The request lifecycle calls into work that is not built
// yet: reading the configuration file, building the client, request metrics,
// request execution, relaying and the workload-management library.
// Each function here is the smallest stand-in that lets the lifecycle run and
// be tested, and is deleted when the real one lands; this file then goes.
#include "qv_common_seams.h"

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_util.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"

namespace {
std::atomic<ConfigBuilder> configBuilder{nullptr};
}  // namespace

void tolvaroSeamSetConfigBuilder(ConfigBuilder builder) { configBuilder.store(builder); }

// Stand-in for the configuration reader: publishes the builder's Config (or an
// empty one) as if the file had been read, with the dead-marking of the Config
// it replaces and the choice of the standard request handler.
int tolvaroUpdateConfig() {
    QV_DEBUG("qv_common: tolvaroUpdateConfig: begin updating configuration");
    Config* old = nullptr;
    bool destroyOld = false;
    {
        MutexGuard guard(configMutex);
        ConfigBuilder builder = configBuilder.load();
        Config* fresh = builder != nullptr ? builder() : configCreate();
        if (fresh == nullptr) return RC_RESOURCE_ERROR;
        old = qvConfig.exchange(fresh);
        if (old != nullptr) {
            QV_DEBUG("qv_common: tolvaroUpdateConfig: Setting old config to dead");
            configSetDead(old, 1);
            if (configGetReferenceCount(old) == 0) {
                QV_DEBUG("qv_common: tolvaroUpdateConfig: Destroying old config");
                destroyOld = true;
            }
        }
        requestHandler.store(&tolvaroRequestHandler);
    }
    if (destroyOld) configDestroy(old);
    QV_DEBUG("qv_common: tolvaroUpdateConfig: Updated configuration");
    return RC_OK;
}

// Stand-in for the refresh check: the file is never read again.
int tolvaroCheckConfig(RequestInfo*, Config*) { return 0; }

// Stand-in for building the client: the client with method, URL, query and
// the client's own headers; no Host header, private headers or body rules.
int tolvaroCreateClient(QVRequest* request, int removeSpecialHeaders, int /*postSizeLimit*/) {
    RequestInfo* info = request->requestInfo;
    HtClient* client = htclientCreate(info->pool, configGetMaximumHeaders(request->config));
    if (client == nullptr) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to create the client");
        return RC_RESOURCE_ERROR;
    }
    requestSetClient(request, client);
    client->request->requestInfo = info;
    client->response->requestInfo = info;
    if (info->method != nullptr) htrequestSetMethod(client->request, info->method);
    htrequestSetURL(client->request, info->encodedUri);
    if (info->queryString != nullptr) htrequestSetQueryString(client->request, info->queryString);
    int rc = qvCallbacks->cb_get_headers(info, client->request, removeSpecialHeaders);
    if (rc != RC_OK) {
        QV_ERROR("qv_common: tolvaroCreateClient: Failed to get the headers");
        return rc;
    }
    return RC_OK;
}

// Stand-in for request execution: no server can be chosen yet.
int tolvaroWriteRequestReadResponse(QVRequest*, int, int) { return RC_NOT_FOUND; }

// Stand-in for the relay: the response head only.
int tolvaroReplyToBrowser(QVRequest* request) {
    return qvCallbacks->cb_write_headers(request->requestInfo, htclientGetResponse(request->client));
}

// Stand-ins for request metrics: never enabled, so the others are not reached.
int32_t reqMetricsIsRmEnabled(QVReqMetrics*) { return 0; }
ReqMetricsCorrelator* reqMetricsReqStart(QVReqMetrics*, RequestInfo*) { return nullptr; }
int reqMetricsReqStop(QVReqMetrics*, RequestInfo*) { return 0; }
char* reqMetricsCorrelatorGetString(Mpool*, ReqMetricsCorrelator*) { return nullptr; }
void reqMetricsDetailSetRc(ReqMetricsDetail*, int) {}

// Stand-in for the workload-management library: none can be loaded yet.
int wlmExecute(QVRequest*) { return RC_SYSTEM_ERROR; }
