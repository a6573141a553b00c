// Relaying the response: the head to the host, then the body piece by piece.
#include "qv_common_relay.h"

#include <strings.h>

#include <cstdint>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "qv_common_config.h"
#include "qv_common_execute.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"

struct ReqMetricsDetail;

namespace {

// A body without length or chunking ends where the server closes the
// connection: that end of file is the body's end, not a failed read.
bool bodyEndedAtClose(HtResponse* response, Stream* stream) {
    return response->contentLength < 0 && response->chunked == 0 && rerror(stream->rio) == 0 &&
           reof(stream->rio) != 0;
}

// The body could not be read to its end: the client already has the head, so
// the status stays; only the server's health learns of the failure.
void noteBodyReadFailure(QVRequest* request, HtClient* client, Stream* stream) {
    const int timedOut = (rerror(stream->rio) & RIO_TIMED_OUT) != 0 ? 1 : 0;
    const int result = ServerActionfromReadRC(request, client, timedOut);
    Server* server = request->server;
    ServerGroup* group = request->serverGroup;
    if (server == nullptr || group == nullptr) return;
    MutexGuard guard(group->mutex);
    serverSetFailoverStatusJustMarkDown(server, result);
}

}  // namespace

int tolvaroReplyToBrowser(QVRequest* request) {
    QV_TRACE("qv_common: tolvaroReplyToBrowser");
    RequestInfo* info = request->requestInfo;
    HtClient* client = request->client;
    HtResponse* response = htclientGetResponse(client);
    Stream* stream = htclientGetStream(client);
    Log* log = qvLog.load(std::memory_order_acquire);

    int status = qvCallbacks->cb_write_headers(info, response);
    if (status != RC_OK) {
        logAt(levelFor(status), log,
              "[%s:/%s] qv_common: tolvaroReplyToBrowser: Failed to write the headers rc=%d",
              tolvaroClientForLog(request), tolvaroUrlForLog(request), status);
        // The body stays unread on the connection.
        if (stream != nullptr) setStreamIsClosing(stream, 1);
        return status;
    }

    const char* method = htrequestGetMethod(htclientGetRequest(client));
    if (method != nullptr && strcasecmp(method, "HEAD") == 0) {
        QV_DEBUG("qv_common: tolvaroReplyToBrowser: Head request so no body to read");
        return RC_OK;
    }

    hostSetState(info, 7);

    // ResponseChunkSize in bytes; 0 lets the reader take its own piece size.
    const int pieceSize = configGetResponseChunkSize(request->config);
    int length = 0;
    bool bodyComplete = true;
    bool bodyDelivered = false;  // a piece of the body went to the host
    if (stream != nullptr) {
        for (;;) {
            length = 0;  // a body that runs to the close asks for a whole piece
            char* piece = htresponseReadBody(response, stream, pieceSize, &length);
            if (piece == nullptr) break;
            QV_DEBUG("qv_common: tolvaroReplyToBrowser: Read body of length |%d|", length);
            if (length <= 0) break;
            bodyDelivered = true;
            status = qvCallbacks->cb_write_body(info, piece, length);
            if (info->reqMetricsDetail != nullptr)
                reqMetricsDetailAddBytesOut(info->reqMetricsDetail, length);
            if (status != RC_OK) {
                logAt(
                    levelFor(status), log,
                    "[%s:/%s] qv_common: tolvaroReplyToBrowser: Failed to write the chunked body to the browser rc=%d",
                    tolvaroClientForLog(request), tolvaroUrlForLog(request), status);
                bodyComplete = false;  // the rest of the body stays unread
                break;
            }
        }
        if (length < 0 && !bodyEndedAtClose(response, stream) && !bodyDelivered &&
            info->headDeferred != 0 && info->responseSent == 0) {
            // The server sent its head and failed before the body, and the host
            // has not sent anything yet: the exchange failed as if no head had
            // come, and the request may still go to another server.
            QV_ERROR(
                "qv_common: tolvaroReplyToBrowser: Failed to read the response body from '%s' before any of it reached the client",
                serverGetName(request->server) != nullptr ? serverGetName(request->server) : "");
            Stream* current = htclientGetStream(client);
            if (current != nullptr) setStreamIsClosing(current, 1);
            return RC_EXCHANGE_UNSEEN;
        }
        if (length < 0 && !bodyEndedAtClose(response, stream)) {
            bodyComplete = false;
            noteBodyReadFailure(request, client, stream);
            // The client holds a cut body that its framing may present as whole
            // (a chunked reply that the host ends with its last chunk): report
            // the failure so that the host aborts the client connection.
            if (status == RC_OK) status = RC_NO_RETRY;
        }
        // A connection whose last response was not read to its end holds bytes
        // (or a state) that the next request would take for its own response.
        Stream* current = htclientGetStream(client);
        if (!bodyComplete && current != nullptr) setStreamIsClosing(current, 1);
    }

    if (status != RC_CLIENT_IO_ERROR) hostSetState(info, 0);
    if (status == RC_OK) return RC_OK;
    logAt(levelFor(status), log,
          "[%s:/%s] qv_common: tolvaroReplyToBrowser: Failed to reply to the browser rc=%d",
          tolvaroClientForLog(request), tolvaroUrlForLog(request), status);
    return status;
}

int tolvaroBodyEndedAtClose(HtResponse* response, Stream* stream) {
    return response != nullptr && stream != nullptr && bodyEndedAtClose(response, stream) ? 1 : 0;
}

int tolvaroGetChunkedResponse() {
    // A reference, not a bare look: a Config that is replaced meanwhile may be
    // destroyed as soon as its last reference goes.
    if (configMutex == nullptr) return 0;
    Config* config = tolvaroGetConfig();
    if (config == nullptr) return 0;
    const int chunked = configGetChunkedResponse(config);
    tolvaroReleaseConfig(config);
    return chunked;
}
