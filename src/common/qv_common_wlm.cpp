/*
 * Walks the server list that the workload-management library left in the request, sending the
 * request to one entry after another until an answer stands or an error forbids going elsewhere.
 */
#include "qv_common_wlm.h"

#include "lib_htclient.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_common_execute.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_transport.h"
#include "qv_transport_cache.h"
#include "qv_wlm.h"

namespace {

// A Server's defaults stand in for the settings the library's servers lack.
constexpr int64_t LIBRARY_CONNECT_TIMEOUT = 0;
constexpr int64_t LIBRARY_IO_TIMEOUT = 900;

// Common exit: the host state is set to 0 except after a client I/O error, and the status passes
// through unchanged.
int finish(RequestInfo* info, int status) {
    if (status != RC_CLIENT_IO_ERROR) hostSetState(info, 0);
    return status;
}

}  // namespace

int tolvaroForwardByLibrary(QVRequest* request) {
    RequestInfo* info = request->requestInfo;
    auto* record = static_cast<WlmInfo*>(requestGetWLMInfo(request));
    const int count = wlmServerCount(record);
    // The last entry that can be tried: a 503 from it is the answer.
    int last = -1;
    // With three entries of which only the first two are usable, last is 1. With none usable it
    // stays -1, the loop below is skipped and RC_NO_RETRY is returned.
    for (int i = 0; i < count; ++i)
        if (wlmEntryUsable(&record->servers[i])) last = i;

    int status = RC_NO_RETRY;
    for (int i = 0; i <= last; ++i) {
        Transport* transport = transportCacheGetTransport(&record->servers[i]);
        if (transport == nullptr) continue;  // unusable, unresolvable, or its TLS set-up failed
        requestSetTransport(request, transport);
        status = tolvaroExecute(request, 0, LIBRARY_CONNECT_TIMEOUT, LIBRARY_IO_TIMEOUT, 0,
                                transportGetConnectionTTL(transport), 0);
        if (status == RC_SERVER_UNAVAILABLE) {
            if (i == last) return finish(info, RC_OK);
            // Detaches the refused attempt's stream from the client before the next entry is
            // tried.
            htclientSetStream(request->client, nullptr);
            continue;
        }
        if (tolvaroExchangeMayGoElsewhere(status) == 0) return finish(info, status);
    }
    QV_ERROR(
        "qv_common: tolvaroWriteRequestReadResponse: Failed to find an app server to handle this request");
    return finish(info, status);
}
