// The default request handler: forward, then relay; a response that fails
// before the client saw any of it goes on to another server.
#include "qv_common_handler.h"

#include "lib_htclient.h"
#include "qv_common_execute.h"
#include "qv_common_relay.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_status_codes.h"
#include "qv_transport.h"

// Relaying and forwarding alternate here until a response has been relayed, the rounds run out, or
// an attempt ends with a status that rules out another server. Two results travel side by side:
// the return value carries the latest status, while forwardStatus records only whether forwarding
// failed. The default handler uses the second to choose its log message and what its caller gets.
std::atomic<RequestHandler> requestHandler{&tolvaroRequestHandler};

int tolvaroReplyResendingUnseen(QVRequest* request, int* forwardStatus) {
    *forwardStatus = RC_OK;
    // Bounds the loop: with 3 servers, rounds 0 and 1 may forward again and round 2 breaks off, so
    // the response is relayed at most three times, the first included.
    const int rounds = serverGroupGetNumServers(request->serverGroup);
    int rc = tolvaroReplyToBrowser(request);
    for (int round = 0; rc == RC_EXCHANGE_UNSEEN; ++round) {
        // Comes before the limit test so that the last failure is classified and recorded too; its
        // status replaces RC_EXCHANGE_UNSEEN and is what the caller gets after the break.
        rc = tolvaroFailUnseenExchange(request);
        if (tolvaroExchangeMayGoElsewhere(rc) == 0 || round + 1 >= rounds) break;
        QV_ERROR(
            "qv_common: tolvaroHandleRequest: Failed to execute the transaction to '%s'on host '%s'; will try another one",
            serverGetName(request->server) != nullptr ? serverGetName(request->server) : "",
            transportGetHostname(request->transport) != nullptr
                ? transportGetHostname(request->transport)
                : "");
        rc = tolvaroWriteRequestReadResponse(request, -1, 0);
        if (rc != RC_OK) {
            *forwardStatus = rc;
            return rc;
        }
        rc = tolvaroReplyToBrowser(request);
    }
    return rc;  // the loop ends only on another status, or after classifying the failure
}

int tolvaroRequestHandler(QVRequest* request) {
    QV_DEBUG("qv_common: tolvaroRequestHandler");
    int rc = tolvaroWriteRequestReadResponse(request, -1, 0);
    int forwardStatus = rc;
    if (rc == RC_OK) rc = tolvaroReplyResendingUnseen(request, &forwardStatus);
    if (forwardStatus != RC_OK) {
        // A client error while forwarding skips this message, since no server is to blame, but is
        // still returned as it is; the same error during the relay becomes RC_OK below.
        if (forwardStatus != RC_CLIENT_IO_ERROR) {
            QV_ERROR("qv_common: tolvaroRequestHandler: Failed to find an app server to handle this request");
        }
        return forwardStatus;
    }
    if (rc == RC_OK || rc == RC_CLIENT_IO_ERROR) return RC_OK;
    QV_ERROR("[%s:/%s] qv_common: tolvaroRequestHandler: Failed to reply to the browser rc=%d",
             tolvaroClientForLog(request), tolvaroUrlForLog(request), rc);
    return rc;
}
