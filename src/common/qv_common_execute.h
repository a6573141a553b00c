// Forwarding one client request to the application servers of its group:
// building the exchange, the failover loop, one attempt against one server
// and the classification of a failed read.
//
// - tolvaroCreateClient(request, removeSpecialHeaders, postSizeLimit) builds
//   the request's HtClient (method, URL, the client's headers, Host, the
//   private headers) and decides how the body is sent. 0; 3 when the client
//   cannot be made; the host's status when its headers cannot be had; 6 for
//   content the method may not carry (AcceptAllContent off) or a body whose
//   length cannot be told for sure (a Content-Length that is not a count,
//   two that differ, a Transfer-Encoding not ending in chunked); 9 when the
//   Content-Length exceeds postSizeLimit (>= 0). A request with a
//   Transfer-Encoding is always sent chunked and its Content-Length is not
//   forwarded.
// - tolvaroWriteRequestReadResponse(request, ioTimeoutOverride,
//   useExistingStream) chooses a server, sends the request and reads the
//   response head, failing over to other servers of the group while the
//   request can be sent again. On 0 the client holds the connection with the
//   response head for the relay. A failed attempt updates the server's health
//   under the group's mutex.
#pragma once

#include <cstdint>

#include "qv_host.h"
#include "qv_status_codes.h"


struct HtClient;
struct QVRequest;

// Builds the request's HtClient from the client's request.
[[nodiscard]] int tolvaroCreateClient(QVRequest* request, int removeSpecialHeaders, int postSizeLimit);
// Chooses a server, sends the request and reads the response head, failing over.
[[nodiscard]] int tolvaroWriteRequestReadResponse(QVRequest* request, int ioTimeoutOverride,
                                                  int useExistingStream);

// One attempt against the request's server over the request's transport:
// obtains a connection (the client's own one when useExistingStream is set
// and it holds one), writes the request and reads the response head. A
// pooled connection that fails on the write is replaced by a new one to the
// same server without another attempt being counted. Times are seconds.
// Returns 0 with the connection left to the client for the body; otherwise a
// status of the failover table (2, 6, 7, 9, 10, 11, 13, 14, 15, 23, 24, ...),
// and the connection is closed unless it carries a 503 head that may still be
// relayed (0 or 8).
[[nodiscard]] int tolvaroExecute(QVRequest* request, int waitForContinue, int64_t connectTimeout,
                                 int64_t ioTimeout, int useExtendedHandshake, int32_t connectionTTL,
                                 int useExistingStream);

// Classifies a failed read of a response head or body (a 503 head counts as
// one) into the status that tells the failover loop whether the server is to
// be marked down and whether the request may be sent again. A 503 makes the
// server available again, under the group's mutex, whatever the result. The
// client's connection is closed except when it carries a 503 that may still be
// relayed (results 0 and 8); a fired time-out also counts one retry on the
// client. Must not be called with the group's mutex held.
[[nodiscard]] int ServerActionfromReadRC(QVRequest* request, HtClient* client, int timedOut);

// A response whose body failed before anything of it reached the client
// (tolvaroReplyToBrowser gave RC_EXCHANGE_UNSEEN): the attempt is classified
// as a failed head read, the server's health and counters learn of it, its
// connection is closed and the server is noted as failed for this request.
// Returns the status; tolvaroExchangeMayGoElsewhere tells whether the request
// can be sent to another server.
int tolvaroFailUnseenExchange(QVRequest* request);
int tolvaroExchangeMayGoElsewhere(int status);
