// Cache-id rules: the rule language of the Surrogate-Control "cacheid"
// directive, its evaluation against a request, and the rules cache that
// remembers the rules per URL path.
#pragma once

#include <cstdint>

#include "esi/esiList.h"

struct EsiRequest;

enum EsiRuleType : int32_t { ESI_RULE_FULL_URL = 0, ESI_RULE_URL_PATH = 1, ESI_RULE_GENERIC = 2 };
enum EsiRuleSource : int32_t { ESI_RULE_QUERY = 0, ESI_RULE_COOKIE = 1, ESI_RULE_HEADER = 2 };
enum EsiRuleOperator : int32_t { ESI_RULE_EQUAL = 0, ESI_RULE_NOT_EQUAL = 1 };

// One part of a generic rule: a query parameter, cookie or header.
struct EsiRuleEle {
    int32_t sourceType;  // EsiRuleSource
    char* name;          // owned
    uint8_t optional;    // written in [ ]
    uint8_t nameOnly;    // written in < >: the id part is the name alone
    int32_t op;          // EsiRuleOperator, when values is set
    char** values;       // esiNameListCreate list, or null
};

struct EsiRule {
    int32_t type;       // EsiRuleType
    EsiList* elements;  // EsiRuleEle, generic rules only
};

// The rules learned for one URL path; lives in the rules cache.
struct EsiRules {
    int32_t refCount;  // changed only under the rules cache's lock
    char* path;        // owned; the cache key
    EsiList* rules;    // EsiRule in header order
    void* cacheEle;    // the EsiCacheEle that holds it
};

// At most this many rule sets are kept: learning one more first empties the
// rules cache (it is learned again from the next responses).
inline constexpr int32_t ESI_RULES_MAX_SETS = 50000;

// First call: creates the rules cache; later calls empty it. 0, or -1.
[[nodiscard]] int esiRulesInit();
// The cache id for the request from the rules known for its path; a new
// string (esiFree) or null.
[[nodiscard]] char* esiRulesGetCacheId(EsiRequest* request);
// Parses a response's rule text, remembers it for the request's path and
// returns the request's cache id under it; a new string or null.
[[nodiscard]] char* esiRulesAddAndGetCacheId(EsiRequest* request, const char* rulesText);
void esiRulesCacheInvalidate();
// Destroys the rules cache (the module is being unloaded); esiRulesInit makes a new one.
void esiRulesCacheDestroy();
uint64_t esiRulesCacheGetNumMisses();
void esiRulesCacheResetCounters();

// Reference counting of a rule set (called by the rules cache under its lock).
void rulesIncr(void* rules);
void rulesDecr(void* rules);

// The rule set for path parsed from text, with count 0; null when the text is
// refused (logged) or memory runs out. Free with rulesDestroy.
[[nodiscard]] EsiRules* rulesCreate(const char* path, const char* text);
void rulesDestroy(EsiRules* rules);
// The first rule's id for the request; a new string or null.
[[nodiscard]] char* rulesGetCacheId(EsiRules* rules, EsiRequest* request);
