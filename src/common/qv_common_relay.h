// Relaying an application server's response to the web server's client.
//
// tolvaroReplyToBrowser(request) hands the response head (read by request execution) to
// the host, then copies the body from the client's connection to the host
// piece by piece (chunked bodies without their chunk framing), in pieces of
// the configuration's ResponseChunkSize. Returns 0; 11 when the body could
// not be read to its end (the client keeps what was sent, and the failure
// lets the host abort a reply its framing would present as whole; the
// server's health is updated under its group's mutex); the host's status when
// the head could not be written (3, 7) or a body write failed (7). A response
// whose body was not relayed to its end leaves its connection marked closing,
// so that it never serves another request.
#pragma once

#include "qv_host.h"
#include "qv_status_codes.h"


struct HtResponse;
struct QVRequest;
struct Stream;

// Relays the response head and body to the client.
[[nodiscard]] int tolvaroReplyToBrowser(QVRequest* request);

// The current configuration's ChunkedResponse setting; 0 while none is loaded.
int tolvaroGetChunkedResponse();

// Whether a failed body read is in fact the end of a body that runs to the
// close of the connection (no length, not chunked, end of file, no error).
int tolvaroBodyEndedAtClose(HtResponse* response, Stream* stream);
