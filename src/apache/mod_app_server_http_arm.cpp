// The adapter's side of ARM instrumentation: the process's registration at
// child start, a request record for every request translation sees, the
// transaction started at fix-ups (or at logging as a last resort) with its
// correlator passed on in "arm_correlator", and stopped at logging.
#include "host_common.h"
#include "mod_app_server_http.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_request_info.h"

namespace {

void freeArmRequest(RequestInfo* info) {
    armReqDestroy(static_cast<ArmReqArgs*>(info->armRequest));
    info->armRequest = nullptr;
}

// What logging never saw (the request ended early) goes with the request's
// pool: the ARM record, and the pool that fix-ups made for its context.
void requestPoolCleanup(void* data) {
    auto* info = static_cast<RequestInfo*>(data);
    freeArmRequest(info);
    mpoolDestroy(info->pool);
    info->pool = nullptr;
}

// The client facts the transaction's context needs, as the core's
// extended-information callback copies them into the request's pool.
void get_arm_extended_info(RequestInfo* info) {
    if (info->pool == nullptr) info->pool = mpoolCreate();
    if (info->pool != nullptr) cb_get_extended_info(info);
}

void as_armStart(RequestInfo* info) {
    QV_DEBUG("mod_app_server_http: as_armStart");
    auto* r = static_cast<request_rec*>(info->callbackArg);
    get_arm_extended_info(info);
    const char* incoming = r != nullptr ? ap_table_get(r->headers_in, "arm_correlator") : nullptr;
    const char* correlator = hostCommonArmStart(info, incoming);
    if (r != nullptr && correlator != nullptr)
        ap_table_set(r->headers_in, "arm_correlator", correlator);
}

}  // namespace

int asArmEnabled() noexcept {
    return isArmEnabled();
}

void as_arm_init(server_rec* s) noexcept {
    QV_DEBUG("mod_app_server_http: as_arm_init pid= %08X", (unsigned)armGetPID());
    AsServerConfig* config = s != nullptr ? static_cast<AsServerConfig*>(ap_get_module_config(
                                                s->module_config, &ostrane_app_server_http_module))
                                          : nullptr;
    if (config == nullptr) return;
    // one record per process, made whole by the first caller
    config->armHandle = armProcessRecord(ap_get_server_version());
}

void asArmAttach(request_rec* r, RequestInfo* info) noexcept {
    if (r == nullptr || info == nullptr) return;
    if (info->armHandle == nullptr) {
        auto* config = static_cast<AsServerConfig*>(
            ap_get_module_config(r->server->module_config, &ostrane_app_server_http_module));
        if (config == nullptr) return;
        if (config->armHandle == nullptr) as_arm_init(r->server);
        info->armHandle = config->armHandle;
    }
    if (info->armHandle == nullptr || info->armRequest != nullptr) return;
    info->armRequest = armReqCreate();
    if (info->armRequest != nullptr)
        ap_register_cleanup(r->pool, info, &requestPoolCleanup, &ap_null_cleanup);
}

void asArmStartIfWaiting(RequestInfo* info) noexcept {
    if (info == nullptr || info->armHandle == nullptr || info->armRequest == nullptr) return;
    if (static_cast<ArmReqArgs*>(info->armRequest)->started == 0) as_armStart(info);
}

void asArmRecordStatus(RequestInfo* info, int status) noexcept {
    if (info != nullptr && info->armRequest != nullptr)
        static_cast<ArmReqArgs*>(info->armRequest)->httpStatus = status;
}

void asArmFinish(request_rec* r, RequestInfo* info) noexcept {
    asArmStartIfWaiting(info);
    auto* req = static_cast<ArmReqArgs*>(info->armRequest);
    if (req == nullptr) return;
    if (req->started != 0) armStop(req->tranHandle, r->status);
    freeArmRequest(info);
}

void asArmChildExit(AsServerConfig* config) noexcept {
    auto* record = static_cast<ArmInitArgs*>(config->armHandle);
    armUnInitialize(record);
    armForgetProcessRecord();
    armDestroy(record);
    config->armHandle = nullptr;
}
