// The process-wide cache of transports made on the fly for the servers that
// an external workload-management library names.
#pragma once

struct Transport;
struct WlmServerEntry;

// Makes the cache ready; safe to call again (later calls change nothing). 1.
int transportCacheInitialize();

// The cached transport for the entry's host (any case), port and protocol
// (HTTPS for protocol 2, else HTTP), made and cached on first use: its address
// resolved and, for HTTPS, its TLS settings built with every setting left at
// its default. Null when the entry cannot be used or the transport cannot be
// made (an HTTPS entry whose TLS set-up fails is never given a plain one).
// Looking up holds the cache's lock; resolving and the TLS set-up do not, so
// a slow name lookup delays no request for another server. Cached transports
// live as long as the process; the caller does not destroy them.
Transport* transportCacheGetTransport(const WlmServerEntry* entry);

// Does nothing: the cached transports live as long as the process. 1.
int transportCacheDestroy();
