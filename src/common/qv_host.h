// The host's callback table (filled by the adapter) and the helpers through
// which the lower layers call it, so that none of them needs the core's
// lifecycle to reach the web server.
#pragma once

struct HtRequest;
struct HtResponse;
struct RequestInfo;

// The host's side of the boundary, filled by the adapter. Slots in this order.
struct HostCallbacks {
    // Adds the client's headers to `request` in the host's order; with the flag
    // set, leaves out every header whose name begins with '$'. 0 on success.
    int (*cb_get_headers)(RequestInfo* info, HtRequest* request, int removeSpecialHeaders);
    // Fills info->extRequestInfo with pool copies of the client and TLS facts.
    int (*cb_get_extended_info)(RequestInfo* info);
    // Reads up to `length` body bytes: 0 with *bytesRead > 0 for data, 0 with 0
    // at the end of a chunked body, 7 when the client is gone, 400-499 when the
    // host refuses the body.
    int (*cb_read_body)(RequestInfo* info, char* buffer, int length, int* bytesRead);
    // Sends the status line and headers, once per response. 0, or 3 on allocation failure.
    int (*cb_write_headers)(RequestInfo* info, HtResponse* response);
    // Writes and flushes `length` body bytes; 0 writes nothing. 7 on any failure.
    int (*cb_write_body)(RequestInfo* info, const char* buffer, int length);
    // Optional (may be null): told what the request is doing.
    void (*cb_set_state)(RequestInfo* info, int state);
};

// The adapter's table, published before tolvaroInit runs and never changed
// while requests run. A pointer rather than a copy of the table, so that the
// adapter keeps one static table and tests can install their own.
extern HostCallbacks* qvCallbacks;

// Tells the host what the request is doing, when it asked to be told (a table
// with cb_set_state and a request with the host's own object).
void hostSetState(RequestInfo* info, int state);

// Reads up to `length` bytes of the client's body through the host: the
// callback's status, RC_CLIENT_IO_ERROR (7) when there is no host to ask.
int hostReadClientBody(RequestInfo* info, char* buffer, int length, int* bytesRead);
