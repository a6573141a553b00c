// ESI requests for tests of the cache-id rules: a real EsiRequest
// (esiRequestCreate) over a small stand-in for the core request, whose
// method, scheme, URL, query, cookies and headers the test sets. Creating one
// points the processor's callback table at a copy of the current one with
// the request entries filled in.
#pragma once

#include "esi/esiRequest.h"

// A request for method and scheme whose URL is esiUrlCreate(url, query, host).
// Null when the URL cannot be made.
EsiRequest* esiTestRequestCreate(const char* method, const char* scheme, const char* url,
                                 const char* query, const char* host);
void esiTestRequestSetCookie(EsiRequest* request, const char* name, const char* value);
// Header names compare without regard to case.
void esiTestRequestSetHeader(EsiRequest* request, const char* name, const char* value);
void esiTestRequestDestroy(EsiRequest* request);
