// The ESI processor's per-request state. The cache-id rules read a request
// only through these accessors; each result is null when absent and stays
// valid while the request's current URL does.
#pragma once

struct EsiRequest;

// Of the request being served: its method and scheme.
const char* esiRequestGetMethod(EsiRequest* request);
const char* esiRequestGetScheme(EsiRequest* request);
// Of the URL being served (the page, or the include being fetched).
const char* esiRequestGetUrlPath(EsiRequest* request);
const char* esiRequestGetFullUrl(EsiRequest* request);  // with "host:" while cache ids are full
const char* esiRequestGetQueryString(EsiRequest* request);
const char* esiRequestGetQueryValue(EsiRequest* request, const char* name);
// Of the request being served: a cookie's and a header's value.
const char* esiRequestGetCookie(EsiRequest* request, const char* name);
const char* esiRequestGetHeader(EsiRequest* request, const char* name);
