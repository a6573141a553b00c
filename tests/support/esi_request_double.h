// TEMPORARY stand-in for the ESI request record and its eight accessors
// (esi/esiRequest.h), so that the cache-id rules can be tested before the
// request path exists. Remove it when the real EsiRequest lands.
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
