#include "esi/esi.h"

#include "esi/esiMonitor.h"
#include "esi/esiProcess.h"
#include "esi/esiRequest.h"
#include "esi/esiRule.h"
#include "esi/esiUrl.h"
#include "esi/esiUtil.h"

namespace {

// The processor's state lives as long as the process, or the loaded module:
// unloading it (a web server's restart) frees both caches and the monitor
// list. No request runs then.
struct EsiStateOwner {
    ~EsiStateOwner() {
        _esiCb.store(nullptr, std::memory_order_release);  // the core's log may be gone
        esiMonitorRelease();
        esiResponseCacheDestroy();
        esiRulesCacheDestroy();
    }
} esiStateOwner;

}  // namespace

int esiInit(const char* deviceName, int maxIncludeDepth, int32_t maxCacheSizeBytes,
            int invalidationMonitor, int esiLogLevel, int passCookies,
            const EsiCallbacks* callbacks, int cacheidFull, int oldByPass) {
    int rc = esiUtilInit(deviceName, maxIncludeDepth, esiLogLevel, callbacks);
    if (rc != 0) return rc;
    ESI_DEBUG("ESI: esiInit: initializing ...");
    if ((rc = esiRulesInit()) != 0) return rc;
    if ((rc = esiResponseInit(maxCacheSizeBytes, passCookies, oldByPass)) != 0) return rc;
    if ((rc = esiMonitorInit(invalidationMonitor)) != 0) return rc;
    ESI_TRACE("ESI:  esiInit->esiCacheidFull");
    if ((rc = esiCacheidUrlFullInit(cacheidFull)) != 0) return rc;
    ESI_DEBUG("ESI: esiInit: successful initialization");
    return 0;
}

int esiHandleRequest(void* request) {
    ESI_DEBUG("ESI: esiHandleRequest");
    EsiRequest* esiRequest = esiRequestCreate(request);
    if (esiRequest == nullptr) {
        ESI_ERROR("ESI: esiHandleRequest: failed to create request");
        return ESI_RC_RESOURCE_ERROR;
    }
    int status = ESI_RC_OK;
    if (esiResponseGet(esiRequest, 0, 0, &status) == nullptr) {
        ESI_DEBUG("ESI: esiHandleRequest: failed to get response");
        esiRequestDestroy(esiRequest);
        // Nothing was written: a page that failed without a failed exchange
        // (markup, Surrogate-Control, depth, an include) is a server error.
        return status != ESI_RC_OK ? status : ESI_RC_SERVER_ERROR;
    }
    status = esiResponseWrite(esiRequest);
    if (status == ESI_RC_OK) {
        esiRequestDestroy(esiRequest);
        ESI_DEBUG("ESI: esiHandleRequest: success");
        return ESI_RC_OK;
    }
    if (status != ESI_RC_CLIENT_IO_ERROR) ESI_ERROR("ESI: esiHandleRequest: failed to write response");
    esiRequestDestroy(esiRequest);
    return status;
}

void esiClean() {
    ESI_DEBUG("ESI: esiClean: stopping invalidators and cleaning cache");
    esiMonitorClean();
    esiRulesCacheInvalidate();
    esiResponseCacheInvalidate();
}
