#include "qv_transport.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_rio.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_property.h"

namespace {

// Replaces *field with a copy of text; false when the copy fails.
bool replaceText(char** field, const char* text) {
    char* copy = nullptr;
    if (text != nullptr) {
        copy = strdup(text);
        if (copy == nullptr) return false;
    }
    free(*field);
    *field = copy;
    return true;
}

const char* printable(const char* text) { return text != nullptr ? text : "(null)"; }

// An empty pool with one user; null when an allocation fails (logged by the caller).
TransportPool* poolCreate(bool* listFailed) {
    auto* pool = static_cast<TransportPool*>(calloc(1, sizeof(TransportPool)));
    if (pool == nullptr) return nullptr;
    // set by calloc: mutex, streams
    new (&pool->users) std::atomic<int32_t>(1);
    new (&pool->used) std::atomic<int32_t>(0);
    pool->streams = listCreate();
    if (pool->streams == nullptr) {
        *listFailed = true;
        free(pool);
        return nullptr;
    }
    listSetDestroyFunc(pool->streams, destroyStream);
    pool->mutex = mutexCreate();
    if (pool->mutex == nullptr) {
        listDestroy(pool->streams);
        free(pool);
        return nullptr;
    }
    return pool;
}

// Marks the pool as asked for a connection; a load first, so that the hot
// path writes the shared line only once.
void poolMarkUsed(TransportPool* pool) {
    if (pool->used.load(std::memory_order_relaxed) == 0) pool->used.store(1, std::memory_order_relaxed);
}

// Drops one use; the last user closes the pooled streams and frees the pool.
// (acq_rel: the last user sees every list change the others made.)
void poolRelease(TransportPool* pool) {
    if (pool == nullptr) return;
    if (pool->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    listDestroy(pool->streams);
    mutexDestroy(pool->mutex);
    free(pool);
}

bool isHttps(const Transport* t) {
    return t->securityConfig != nullptr || (t->protocol != nullptr && strcasecmp(t->protocol, "https") == 0);
}

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

bool sameAddress(const addrinfo* a, const addrinfo* b) {
    return a->ai_family == b->ai_family && a->ai_socktype == b->ai_socktype && a->ai_protocol == b->ai_protocol &&
           a->ai_addrlen == b->ai_addrlen && a->ai_addr != nullptr && b->ai_addr != nullptr &&
           memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

// Every address of `some` is one of `all`.
bool addressesWithin(const addrinfo* some, const addrinfo* all) {
    for (const addrinfo* a = some; a != nullptr; a = a->ai_next) {
        bool found = false;
        for (const addrinfo* b = all; b != nullptr && !found; b = b->ai_next) found = sameAddress(a, b);
        if (!found) return false;
    }
    return true;
}

}  // namespace

Transport* transportCreate() {
    // set by calloc: hostname, port, protocol, serverAddress, securityConfig, connectionTTL, disableNagle
    auto* t = static_cast<Transport*>(calloc(1, sizeof(Transport)));
    if (t == nullptr) {
        QV_ERROR("qv_transport: transportCreate: Failed to create transport");
        return nullptr;
    }
    t->properties = listCreate();
    if (t->properties == nullptr) {
        QV_ERROR("qv_transport: transportCreate: Failed to create properties list");
        transportDestroy(t);
        return nullptr;
    }
    listSetDestroyFunc(t->properties, propertyDestroy);
    bool listFailed = false;
    t->pool = poolCreate(&listFailed);
    if (t->pool == nullptr) {
        if (listFailed)
            QV_ERROR("qv_transport: transportCreate: Failed to create streams queue");
        else
            QV_ERROR("qv_transport: transportCreate: Failed to create streams queue mutex");
        transportDestroy(t);
        return nullptr;
    }
    QV_TRACE("qv_transport: transportCreate: Created transport at %p", static_cast<void*>(t));
    return t;
}

int transportDestroy(Transport* transport) {
    QV_DEBUG("qv_transport: transportDestroy: Destroying transport");
    if (transport == nullptr) return 1;
    free(transport->hostname);
    free(transport->protocol);
    listDestroy(transport->properties);
    // the pool outlives this transport while a later configuration's shares it
    poolRelease(transport->pool);
    // a common configuration belongs to the Config's list of TLS environments
    if (transport->securityConfig != nullptr && transport->securityConfig->common != 1)
        htsecurityConfigDestroy(transport->securityConfig);
    if (transport->serverAddress != nullptr) freeaddrinfo(transport->serverAddress);
    free(transport);
    return 1;
}

int transportSetHostname(Transport* transport, const char* hostname) {
    if (transport == nullptr) return 0;
    QV_TRACE("qv_transport: transportSetHostname: Setting the hostname %s", printable(hostname));
    return replaceText(&transport->hostname, hostname) ? 1 : 0;
}

int transportSetProtocol(Transport* transport, const char* protocol) {
    if (transport == nullptr) return 0;
    QV_TRACE("qv_transport: transportSetProtocol: Setting the protocol %s", printable(protocol));
    return replaceText(&transport->protocol, protocol) ? 1 : 0;
}

int transportSetPort(Transport* transport, int32_t port) {
    if (transport == nullptr) return 0;
    QV_TRACE("qv_transport: transportSetPort: Setting the port %d", port);
    transport->port = port;
    return 1;
}

int transportSetConnectionTTL(Transport* transport, int32_t seconds) {
    if (transport == nullptr) return 0;
    QV_TRACE("qv_transport: transportSetConnectionTTL: Setting the ConnectionTTL %d", seconds);
    transport->connectionTTL = seconds;
    return 1;
}

int transportSetServerAddress(Transport* transport) {
    if (transport == nullptr) return 0;
    char service[16];
    snprintf(service, sizeof service, "%d", transport->port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(transport->hostname, service, &hints, &result);
    if (transport->serverAddress != nullptr) freeaddrinfo(transport->serverAddress);
    transport->serverAddress = nullptr;
    if (rc != 0 || result == nullptr) {
        QV_ERROR("qv_transport: transportSetServerAddress: Failed to resolve address [%s] and port [%s], error %d",
                 printable(transport->hostname), service, rc);
        if (result != nullptr) freeaddrinfo(result);
        return 0;
    }
    transport->serverAddress = result;
    return 1;
}

int transportAddProperty(Transport* transport, Property* property) {
    if (transport == nullptr) return 0;
    QV_DEBUG("qv_transport: transportAddProperty: Adding property %s", printable(propertyGetName(property)));
    if (listAdd(transport->properties, property) == 0) {
        // the transport took ownership: do not leak what it could not keep
        propertyDestroy(property);
        return 0;
    }
    return 1;
}

const char* transportGetHostname(Transport* transport) { return transport != nullptr ? transport->hostname : nullptr; }
int32_t transportGetPort(Transport* transport) { return transport != nullptr ? transport->port : 0; }
const char* transportGetProtocol(Transport* transport) { return transport != nullptr ? transport->protocol : nullptr; }
int32_t transportGetConnectionTTL(Transport* transport) { return transport != nullptr ? transport->connectionTTL : 0; }
addrinfo* transportGetServerAddress(Transport* transport) {
    return transport != nullptr ? transport->serverAddress : nullptr;
}
HtSecurityConfig* transportGetSecurityConfig(Transport* transport) {
    return transport != nullptr ? transport->securityConfig : nullptr;
}

Property* transportGetFirstProperty(Transport* transport, ListElement** cursor) {
    if (transport == nullptr) return nullptr;
    return static_cast<Property*>(listGetHead(transport->properties, cursor));
}

Property* transportGetNextProperty(Transport* transport, ListElement** cursor) {
    if (transport == nullptr) return nullptr;
    return static_cast<Property*>(listGetNext(transport->properties, cursor));
}

int transportStreamEnqueue(Transport* transport, Stream* stream) {
    if (stream == nullptr) {
        QV_ERROR("qv_transport: transportStreamEnqueue: Tried to enqueue a NULL stream");
        return 0;
    }
    if (transport == nullptr) return 0;
    QV_DEBUG("qv_transport: transportStreamEnqueue: Adding existing stream to the queue");
    // socket I/O and the clock before the lock
    flushStream(stream);
    streamSetLastUsed(stream, osTime());
    poolMarkUsed(transport->pool);
    int added;
    {
        MutexGuard guard(transport->pool->mutex);
        added = listEnqueue(transport->pool->streams, stream);
    }
    if (added == 0) {
        // no list element: the stream cannot be kept, so close it rather than leak it
        destroyStream(stream);
        return 0;
    }
    return 1;
}

Stream* transportStreamDequeue(Transport* transport) {
    QV_DEBUG("qv_transport: transportStreamDequeue: Checking for existing stream from the queue");
    if (transport == nullptr) return nullptr;
    // every connection a request gets starts here, a new one included
    poolMarkUsed(transport->pool);
    MutexGuard guard(transport->pool->mutex);
    return static_cast<Stream*>(listDequeue(transport->pool->streams));
}

int transportStreamPush(Transport* transport, Stream* stream) {
    if (stream == nullptr) {
        QV_ERROR("qv_transport: transportStreamPush: Tried to push a NULL stream");
        return 0;
    }
    QV_DEBUG("qv_transport: transportStreamPush: Pushing stream back on queue");
    if (transport == nullptr) return 0;
    MutexGuard guard(transport->pool->mutex);
    return listPush(transport->pool->streams, stream);
}

int transportStreamCount(Transport* transport) {
    if (transport == nullptr) return 0;
    int n = 0;
    MutexGuard guard(transport->pool->mutex);
    for (ListElement* e = listGetHeadElement(transport->pool->streams); e != nullptr; e = e->next) ++n;
    return n;
}

int transportSameConnections(Transport* fresh, Transport* older) {
    if (fresh == nullptr || older == nullptr) return 0;
    // A TLS connection also carries its key database, password and client
    // certificate: only equal ones may serve through the new transport. (The
    // connection keeps its old environment open until it is closed.)
    if (isHttps(fresh) != isHttps(older)) return 0;
    if (isHttps(fresh)) {
        const HtSecurityConfig* a = fresh->securityConfig;
        const HtSecurityConfig* b = older->securityConfig;
        if (a == nullptr || b == nullptr || !sameText(a->keyring, b->keyring) ||
            !sameText(a->stashfile, b->stashfile) || !sameText(a->password, b->password) ||
            !sameText(a->certLabel, b->certLabel))
            return 0;
    }
    if (fresh->serverAddress == nullptr || older->serverAddress == nullptr) return 0;
    return sameText(fresh->hostname, older->hostname) && fresh->port == older->port &&
                   sameText(fresh->protocol, older->protocol) && fresh->connectionTTL == older->connectionTTL &&
                   fresh->disableNagle == older->disableNagle &&
                   // a pooled connection goes to one of the old addresses: both sets must agree
                   addressesWithin(fresh->serverAddress, older->serverAddress) &&
                   addressesWithin(older->serverAddress, fresh->serverAddress)
               ? 1
               : 0;
}

int transportSharePool(Transport* fresh, Transport* older) {
    if (fresh == nullptr || older == nullptr || fresh->pool == older->pool) return 0;
    // A request of the old configuration that has its reference but has not
    // yet asked for a connection gives its new one to the old pool, which
    // closes it with the old configuration: one reconnect at most, at a
    // transport's very first use.
    if (older->pool->used.load(std::memory_order_relaxed) == 0) return 0;
    if (transportStreamCount(fresh) != 0) return 0;
    // older's pool is alive: older holds a use of it until it is destroyed
    older->pool->users.fetch_add(1, std::memory_order_relaxed);
    poolRelease(fresh->pool);
    fresh->pool = older->pool;
    return 1;
}

int transportStreamIsReusable(Stream* stream) {
    if (stream == nullptr || stream->rio == nullptr) return 0;
    if (streamIsClosing(stream)) return 0;
    RioHandle* rio = stream->rio;
    if (rerror(rio) != 0 || reof(rio) != 0) return 0;
    // bytes still buffered mean the response was not read to its end; the next
    // request on this connection would read them as its own
    return rio->readPosition == rio->readEnd ? 1 : 0;
}

int transportStreamRelease(Transport* transport, Stream* stream) {
    if (stream == nullptr) return 0;
    if (transport != nullptr && transportStreamIsReusable(stream)) return transportStreamEnqueue(transport, stream);
    destroyStream(stream);
    return 0;
}
