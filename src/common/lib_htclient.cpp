/*
 * Ties a request, a response and a connection together for one exchange and keeps its retry
 * bookkeeping. Clients start without a stream, and htclientSetStream attaches one later. The retry
 * functions only count and answer; the caller has to increment the count and ask whether another
 * attempt is allowed.
 */
#include "lib_htclient.h"

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "mpool.h"
#include "qv_log.h"

HtClient* htclientCreate(Mpool* pool, int maxHeaders) {
    QV_TRACE("lib_htclient: htclientCreate: Creating the client with no stream");
    auto* client = static_cast<HtClient*>(mpoolCalloc(pool, 1, sizeof(HtClient)));
    if (client == nullptr) return nullptr;
    // On a failure here or below, what was already allocated is left to the pool.
    client->request = htrequestCreate(pool, maxHeaders);
    if (client->request == nullptr) return nullptr;
    client->response = htresponseCreate(pool, maxHeaders);
    if (client->response == nullptr) return nullptr;
    // set by calloc: stream, retryCount
    client->pool = pool;
    // Needs an explicit value, since the zero left by calloc would forbid retries.
    client->retryLimit = -1;
    return client;
}

HtClient* htclientDup(HtClient* source) {
    QV_DEBUG("lib_htclient: htclientCreate: Creating the client with no stream");
    // The request is checked too, because the duplicate and the response's header limit both come
    // from it.
    if (source == nullptr || source->request == nullptr) return nullptr;
    auto* client = static_cast<HtClient*>(mpoolCalloc(source->pool, 1, sizeof(HtClient)));
    if (client == nullptr) return nullptr;
    client->request = htrequestDup(source->request);
    if (client->request == nullptr) return nullptr;
    client->response = htresponseCreate(source->pool, client->request->maxHeaders);
    if (client->response == nullptr) return nullptr;
    // set by calloc: stream, retryCount
    client->pool = source->pool;
    client->retryLimit = source->retryLimit;
    QV_DEBUG("lib_htclient: Initializing response object from ESI inherited request object");
    return client;
}

HtRequest* htclientGetRequest(HtClient* client) { return client != nullptr ? client->request : nullptr; }

HtResponse* htclientGetResponse(HtClient* client) { return client != nullptr ? client->response : nullptr; }

Stream* htclientGetStream(HtClient* client) { return client != nullptr ? client->stream : nullptr; }

// Passing null destroys the held stream and leaves the client without one.
int htclientSetStream(HtClient* client, Stream* stream) {
    if (client == nullptr) return 0;
    // Handing the client the stream it already holds must not close it.
    if (client->stream != nullptr && client->stream != stream) destroyStream(client->stream);
    client->stream = stream;
    return 1;
}

int htclientSetRetryLimit(HtClient* client, int32_t limit) {
    if (client == nullptr) return 0;
    client->retryLimit = limit;
    return 1;
}

// The 0 for a null client looks like a limit of no retries, yet htclientRetryAllowed answers 1 for
// null, so the two aren't interchangeable.
int32_t htclientGetRetryLimit(HtClient* client) { return client != nullptr ? client->retryLimit : 0; }

int32_t htclientGetRetryCount(HtClient* client) { return client != nullptr ? client->retryCount : 0; }

int32_t htclientIncrementRetryCount(HtClient* client) {
    if (client == nullptr) return 0;
    return ++client->retryCount;
}

// With a limit of 2, counts 0 and 1 allow a retry and count 2 refuses it.
int htclientRetryAllowed(HtClient* client) {
    if (client == nullptr) return 1;
    if (client->retryLimit == 0) return 0;
    if (client->retryLimit < 0) return 1;
    return client->retryCount < client->retryLimit ? 1 : 0;
}
