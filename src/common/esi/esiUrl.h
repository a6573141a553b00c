// URLs as the ESI processor uses them: the client's URL, and the src and alt
// of include tags, with their path, query string and parameters.
#pragma once

#include <atomic>
#include <cstdint>

#include "esi/esiList.h"

// Non-zero: full URLs in cache ids and messages are prefixed with "host:".
extern std::atomic<int32_t> _esiCacheidFull;

// One query parameter, raw (not percent-decoded).
struct EsiUrlParam {
    int32_t nameLength;
    char* name;  // in the same allocation as the record
    int32_t valueLength;
    char* value;  // "" when the piece had no '='
};

struct EsiUrl {
    char* full;         // URL, or URL "?" query
    char* path;         // into cut, or a static ""
    char* queryString;  // owned, or null
    int32_t queryStringLength;
    EsiList* params;     // EsiUrlParam in order of appearance
    const char* host;    // borrowed from the request, or null
    char* fullWithHost;  // "host:full", made on demand
    char* cut;           // owned copy of the URL that path points into
};

// Null (logged) for a null url or when memory runs out. query is used only
// when url has no "?"; host is borrowed and must outlive the URL.
[[nodiscard]] EsiUrl* esiUrlCreate(const char* url, const char* query, const char* host);
// The full text, or "host:full" while _esiCacheidFull is set and the URL has a host.
const char* esiUrlGetFull(EsiUrl* url);
const char* esiUrlGetPath(EsiUrl* url);
const char* esiUrlGetQueryString(EsiUrl* url);
const char* esiUrlGetHost(EsiUrl* url);
// The value of the first parameter so named (ignoring case), or null.
const char* esiUrlGetQueryValue(EsiUrl* url, const char* name);
// Accepts null.
void esiUrlDestroy(EsiUrl* url);

// Sets _esiCacheidFull; returns 0.
int esiCacheidUrlFullInit(int flag);
