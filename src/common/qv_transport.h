// One way of reaching an application server (host, port, protocol) with its
// resolved addresses, its TLS settings and its pool of idle keep-alive connections.
#pragma once

#include <atomic>
#include <cstdint>

struct addrinfo;
struct HtSecurityConfig;
struct List;
struct ListElement;
struct Mutex;
struct Property;
struct Stream;

// The idle keep-alive connections of a transport with the mutex that guards
// them. A reload lets the new configuration's transport share the pool of the
// old one when both reach the same server in the same way, so that requests
// of either configuration return their connections into one queue and the
// reload costs no reconnect. The pool goes with the last transport using it.
struct TransportPool {
    Mutex*               mutex;    // guards streams, held for the list operation only
    List*                streams;  // of idle Stream, owned; oldest first
    std::atomic<int32_t> users;    // transports sharing the pool
    // 1 once a request asked for a connection: only such a pool is worth
    // handing over. Sharing every pool would keep the small pool records of
    // idle transports alive across readings, scattered among the freed
    // configurations, and the allocator's holes around them cost more on
    // every later reading of a large file than the handover saves.
    std::atomic<int32_t> used;
};

// Only the pool is shared between request threads, and only under its mutex;
// every other field is written while the configuration is read and read-only after.
struct Transport {
    char*             hostname;        // owned
    int32_t           port;
    char*             protocol;        // owned; "HTTPS" in any case means TLS
    addrinfo*         serverAddress;   // owned (freeaddrinfo); never empty for a transport in use
    HtSecurityConfig* securityConfig;  // owned unless marked common (then the Config's)
    List*             properties;      // of Property, owned; listAdd, so last added first
    TransportPool*    pool;            // one use of the pool; shared with at most one
                                       // transport of each later configuration
    int32_t           connectionTTL;   // seconds; below 1: no limit
    // The owning configuration's "ASDisableNagle", copied when the reader builds
    // the transport: a request must not read the published Config, which a
    // reload may destroy under it.
    int32_t           disableNagle;
};

// Every field empty or 0, both lists and the pool mutex made; null (logged at
// ERROR) when any allocation fails. The caller destroys it with transportDestroy.
[[nodiscard]] Transport* transportCreate();
// Frees the texts, the properties, the security configuration unless it is
// common, and the addresses; releases its use of the pool, and when it was the
// last, destroys every pooled stream (closing it) and the pool's mutex.
// Accepts null; returns 1.
int transportDestroy(Transport* transport);

// Replace the text with a copy; 1 when the copy succeeded, 0 otherwise or for null.
int transportSetHostname(Transport* transport, const char* hostname);
int transportSetProtocol(Transport* transport, const char* protocol);
int transportSetPort(Transport* transport, int32_t port);
int transportSetConnectionTTL(Transport* transport, int32_t seconds);
// Resolves hostname and port (any family, stream sockets) and keeps the whole
// list. 0 (logged at ERROR, earlier list released) when the lookup fails.
[[nodiscard]] int transportSetServerAddress(Transport* transport);
// Takes ownership of the property (listAdd); returns 1.
int transportAddProperty(Transport* transport, Property* property);

const char*       transportGetHostname(Transport* transport);
int32_t           transportGetPort(Transport* transport);
const char*       transportGetProtocol(Transport* transport);
int32_t           transportGetConnectionTTL(Transport* transport);
addrinfo*         transportGetServerAddress(Transport* transport);
HtSecurityConfig* transportGetSecurityConfig(Transport* transport);
// Walk the properties with a caller-held cursor; null at the end.
Property* transportGetFirstProperty(Transport* transport, ListElement** cursor);
Property* transportGetNextProperty(Transport* transport, ListElement** cursor);

// Puts a stream back at the tail of the pool: flushes it and stamps its last-used
// time first, outside the mutex. 1, or 0 for a null stream. It does not judge
// whether the stream may serve again: see transportStreamRelease.
int transportStreamEnqueue(Transport* transport, Stream* stream);
// Takes the oldest pooled stream, or null when the pool is empty.
[[nodiscard]] Stream* transportStreamDequeue(Transport* transport);
// Puts a stream at the front of the pool. 1, or 0 for a null stream.
int transportStreamPush(Transport* transport, Stream* stream);
// The number of idle streams pooled now (a snapshot).
int transportStreamCount(Transport* transport);

// 1 when a pooled connection of `older` may serve a request through `fresh`:
// same host name, port, protocol, resolved addresses, connection time-to-live
// and Nagle setting, and for HTTPS equal key databases, stash files,
// passwords and certificate labels. The servers' own settings are
// the caller's to compare. No I/O.
int transportSameConnections(Transport* fresh, Transport* older);
// Makes `fresh`, which no request can reach yet (its configuration is not
// published), use the pool of `older` from now on; its own pool, which must be
// empty, is released. Needs no pool mutex: the pool's list is not touched,
// and the published configuration is what makes `fresh` visible to requests.
// 1 on success, 0 (nothing changed) for null arguments, the same pool, a
// non-empty pool of `fresh`, or a pool of `older` that no request has asked
// for a connection yet (there is nothing to keep).
int transportSharePool(Transport* fresh, Transport* older);

// 1 when the stream may serve another request: it is not marked closing, its
// handle has no error flag and no end of file, and no unread byte of the last
// response is left in its buffer. Does no I/O.
int transportStreamIsReusable(Stream* stream);
// The end of a request's use of a connection: pools the stream when
// transportStreamIsReusable says so (1), else destroys it, closing the socket (0).
// Either way the caller no longer owns the stream. A null stream gives 0.
int transportStreamRelease(Transport* transport, Stream* stream);

// Builds the TLS settings of an HTTPS transport from its properties, loading
// the security library on first use, and shares an equal environment from
// tlsEnvironments when sslConsolidate is set. 1 on success; 0 (logged at
// ERROR, the transport then has no security configuration) otherwise.
[[nodiscard]] int transportInitializeSecurity(Transport* transport, List* tlsEnvironments,
                                              int32_t sslConsolidate, const char* pkcsDriver,
                                              const char* pkcsPassword, int32_t strictSecurity,
                                              int32_t autoSecurity, int32_t certValidate);
