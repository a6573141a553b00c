/*
 * Finds or makes one shared transport for each server that a workload-management entry describes.
 * A request first searches the list under the mutex, then builds a transport with the mutex
 * released, and searches again under the mutex before inserting, so two requests racing for one
 * server end up with the same transport. Entries are added but not removed here, which is why a
 * returned pointer stays usable after the mutex is released.
 */
#include "qv_transport_cache.h"

#include <strings.h>

#include <mutex>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_transport.h"
#include "qv_wlm.h"

namespace {

std::once_flag cacheOnce;
Mutex* cacheMutex = nullptr;  // made once, never destroyed while the process runs
List* cache = nullptr;        // of Transport, guarded by cacheMutex

// Runs once under cacheOnce and is not retried: if either allocation gives null, each later
// transportCacheInitialize returns 0.
void makeCache() {
    cacheMutex = mutexCreate();
    cache = listCreate();
}

bool isHttps(const WlmServerEntry* entry) {
    return entry->protocol == WLM_PROTOCOL_HTTPS;
}

// A protocol other than HTTPS, or none, counts as plain, so host and port being equal, an HTTPS
// entry and an HTTP entry still get separate transports.
bool transportMatches(Transport* t, const WlmServerEntry* entry) {
    const char* protocol = transportGetProtocol(t);
    const bool https = protocol != nullptr && strcasecmp(protocol, "https") == 0;
    return transportGetPort(t) == entry->port && https == isHttps(entry) &&
           transportGetHostname(t) != nullptr &&
           strcasecmp(transportGetHostname(t), entry->hostname) == 0;
}

// The caller must hold cacheMutex for the whole walk.
Transport* lookUp(const WlmServerEntry* entry) {
    ListElement* cursor = nullptr;
    for (auto* t = static_cast<Transport*>(listGetHead(cache, &cursor)); t != nullptr;
         t = static_cast<Transport*>(listGetNext(cache, &cursor))) {
        if (transportMatches(t, entry)) return t;
    }
    return nullptr;
}

// A new transport for the entry, outside the cache's lock; null when any step fails.
Transport* build(const WlmServerEntry* entry) {
    Transport* t = transportCreate();
    if (t == nullptr) return nullptr;
    // The order matters: the address lookup needs the host name and port already stored, and &&
    // stops at the first step that fails.
    bool ok = transportSetHostname(t, entry->hostname) != 0 &&
              transportSetPort(t, entry->port) != 0 &&
              transportSetProtocol(t, isHttps(entry) ? "https" : "http") != 0 &&
              transportSetServerAddress(t) != 0;
    // With no environment list and consolidation off, the transport owns its security
    // configuration alone.
    if (ok && isHttps(entry))
        ok = transportInitializeSecurity(t, nullptr, 0, nullptr, nullptr, 0, 0, 0) != 0;
    if (!ok) {
        transportDestroy(t);
        return nullptr;
    }
    return t;
}

}  // namespace

int transportCacheInitialize() {
    std::call_once(cacheOnce, &makeCache);
    return cacheMutex != nullptr && cache != nullptr ? 1 : 0;
}

Transport* transportCacheGetTransport(const WlmServerEntry* entry) {
    if (!wlmEntryUsable(entry) || transportCacheInitialize() == 0) return nullptr;
    {
        MutexGuard guard(cacheMutex);
        if (Transport* found = lookUp(entry); found != nullptr) return found;
    }
    Transport* made = build(entry);
    if (made == nullptr) return nullptr;
    MutexGuard guard(cacheMutex);
    // Another request may have made the same one meanwhile: the first insert wins.
    if (Transport* found = lookUp(entry); found != nullptr) {
        // The loser's transport was not published, so no request can hold it and it can be
        // destroyed at once.
        transportDestroy(made);
        return found;
    }
    // On 0 the list did not take the transport, so it is still owned here and must be freed.
    if (listAdd(cache, made) == 0) {
        transportDestroy(made);
        return nullptr;
    }
    return made;
}

int transportCacheDestroy() {
    return 1;
}
