// The default request handler: forward, then relay; a response that fails
// before the client saw any of it goes on to another server.
#include "lib_htclient.h"
#include "qv_common.h"
#include "qv_common_execute.h"
#include "qv_common_relay.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"

int tolvaroRequestHandler(QVRequest* request) {
    QV_DEBUG("qv_common: tolvaroRequestHandler");
    // A response that fails before the client saw any of it sends the request
    // on to another server, at most once per server of the group.
    const int rounds = serverGroupGetNumServers(request->serverGroup);
    int rc = RC_OK;
    for (int round = 0;; ++round) {
        rc = tolvaroWriteRequestReadResponse(request, -1, 0);
        if (rc != RC_OK) {
            if (rc != RC_CLIENT_IO_ERROR) {
                QV_ERROR("qv_common: tolvaroRequestHandler: Failed to find an app server to handle this request");
            }
            return rc;
        }
        rc = tolvaroReplyToBrowser(request);
        if (rc != RC_EXCHANGE_UNSEEN) break;
        rc = tolvaroFailUnseenExchange(request);
        if (tolvaroExchangeMayGoElsewhere(rc) == 0 || round + 1 >= rounds) break;
        QV_ERROR(
            "qv_common: tolvaroHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try another one",
            serverGetName(request->server) != nullptr ? serverGetName(request->server) : "",
            transportGetHostname(request->transport) != nullptr
                ? transportGetHostname(request->transport)
                : "");
    }
    if (rc == RC_OK || rc == RC_CLIENT_IO_ERROR) return RC_OK;
    QV_ERROR("[%s:/%s] qv_common: tolvaroRequestHandler: Failed to reply to the browser rc=%d",
             tolvaroClientForLog(request), tolvaroUrlForLog(request), rc);
    return rc;
}
