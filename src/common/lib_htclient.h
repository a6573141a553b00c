// One exchange with an application server: the request sent, the response
// read and the connection in use.
#pragma once

#include <cstdint>

struct HtRequest;
struct HtResponse;
struct Mpool;
struct Stream;

// Allocated from the request's pool; lives and dies with it.
struct HtClient {
    HtRequest*  request;
    HtResponse* response;
    Stream*     stream;      // owned: replacing it destroys the previous one
    Mpool*      pool;
    int32_t     retryLimit;  // -1 unlimited, 0 none
    int32_t     retryCount;
};

// A client in `pool` with a request and a response limited to maxHeaders
// headers, no stream, retry limit -1 and retry count 0; null if any
// allocation fails.
[[nodiscard]] HtClient* htclientCreate(Mpool* pool, int maxHeaders);
// A new client in the source's pool: a duplicate of its request, a fresh
// response with that request's header limit, no stream, the same retry limit
// and retry count 0. Null for a null source or a failed allocation.
[[nodiscard]] HtClient* htclientDup(HtClient* client);

HtRequest*  htclientGetRequest(HtClient* client);
HtResponse* htclientGetResponse(HtClient* client);
Stream*     htclientGetStream(HtClient* client);

// Stores `stream`, destroying the one held before unless it is the same
// stream. 0 for a null client, else 1.
int htclientSetStream(HtClient* client, Stream* stream);

// A null client reads as 0 and is left alone.
int     htclientSetRetryLimit(HtClient* client, int32_t limit);
int32_t htclientGetRetryLimit(HtClient* client);
int32_t htclientGetRetryCount(HtClient* client);
// Returns the new count.
int32_t htclientIncrementRetryCount(HtClient* client);

// 1 for a null client; 0 when the limit is 0; 1 when it is negative;
// otherwise 1 while the retry count is below the limit.
int htclientRetryAllowed(HtClient* client);
