#include "qv_transport.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

Transport* transportCreate() {
    // set by calloc: hostname, port, protocol, serverAddress, securityConfig, connectionTTL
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
    t->pool = listCreate();
    if (t->pool == nullptr) {
        QV_ERROR("qv_transport: transportCreate: Failed to create streams queue");
        transportDestroy(t);
        return nullptr;
    }
    listSetDestroyFunc(t->pool, destroyStream);
    t->poolMutex = mutexCreate();
    if (t->poolMutex == nullptr) {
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
    listDestroy(transport->pool);
    if (transport->poolMutex != nullptr) mutexDestroy(transport->poolMutex);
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
    int added;
    {
        MutexGuard guard(transport->poolMutex);
        added = listEnqueue(transport->pool, stream);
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
    MutexGuard guard(transport->poolMutex);
    return static_cast<Stream*>(listDequeue(transport->pool));
}

int transportStreamPush(Transport* transport, Stream* stream) {
    if (stream == nullptr) {
        QV_ERROR("qv_transport: transportStreamPush: Tried to push a NULL stream");
        return 0;
    }
    QV_DEBUG("qv_transport: transportStreamPush: Pushing stream back on queue");
    if (transport == nullptr) return 0;
    MutexGuard guard(transport->poolMutex);
    return listPush(transport->pool, stream);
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
