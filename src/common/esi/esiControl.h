// The parsed Surrogate-Control header of one response.
#pragma once

#include <cstdint>

#include "esi/esiList.h"

struct EsiResponse;

struct EsiControl {
    int64_t createTime;     // when the header was parsed (project clock)
    int64_t expireTime;     // createTime + max-age, or + one day
    char* rules;            // the cacheid rule text (owned), or null
    EsiList* dependencies;  // EsiGroupRef per "depid", in order; destroys them
    uint8_t shouldParse;    // a "content" directive was present
    uint8_t shouldCache;    // rules present and no "no-store"
};

// Parses a Surrogate-Control value; directives aimed at another device are
// skipped. Null on a syntax error (logged), for a null value, or when memory
// runs out; the response is only named in a message.
[[nodiscard]] EsiControl* esiControlCreate(EsiResponse* response, const char* headerValue);
// False for a null control.
int esiControlShouldParse(EsiControl* control);
int esiControlGetShouldCache(EsiControl* control);
void esiControlSetShouldCache(EsiControl* control, int flag);
int64_t esiControlGetCreateTime(EsiControl* control);
int64_t esiControlGetExpireTime(EsiControl* control);
const char* esiControlGetRules(EsiControl* control);
EsiList* esiControlGetDependencies(EsiControl* control);
// Frees the rule text and the dependency references. Accepts null.
void esiControlDestroy(EsiControl* control);
