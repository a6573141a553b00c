/*
 * Builds the cache ids under which responses are looked up, from rules that a response supplies
 * for its URL path. Rule text is parsed into a tree: a rule set per path, its rules in written
 * order, and the elements of generic rules. Evaluation walks that tree against a request, and the
 * first rule that yields an id wins. Rule sets are kept in one shared, reference-counted cache
 * keyed by path, so a later request for the same path can get its id before a response is at hand.
 * esiRulesInit has to run first, since lookups without the cache return null.
 */
#include "esi/esiRule.h"

#include <cstring>

#include "esi/esiCache.h"
#include "esi/esiRequest.h"
#include "esi/esiUtil.h"

namespace {

// Created by the first esiRulesInit, before any request runs; never freed.
std::atomic<EsiCache*> rulesCache{nullptr};

// A growing text for the ids being built; `failed` is sticky.
struct IdBuffer {
    char* text = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    // Set when an allocation fails; later appends then do nothing and take returns null, so
    // callers check once at the end instead of after each append.
    bool failed = false;

    ~IdBuffer() { esiFree(text); }
    void append(const char* bytes, size_t count);
    void append(const char* s) { append(s, strlen(s)); }
    char* take();
};

enum EleResult { ELE_NO_MATCH, ELE_EMPTY, ELE_ID };

void ruleDestroy(void* rule);
void ruleEleDestroy(void* ele);
const char* findClosing(const char* text, char closing);
int ruleListCreate(EsiList* list, const char* text);
int ruleEleListCreate(EsiRule* rule, const char* text);
int ruleEleCreate(EsiRule* rule, int32_t type, const char* start, size_t length);
EleResult ruleEleGetCacheId(EsiRuleEle* ele, EsiRequest* request, IdBuffer& out);
int ruleEleValueListMatch(EsiRuleEle* ele, const char* value);
const char* rulesGetPath(void* rules);
void rulesSetObject(void* rules, void* element);
const char* orEmpty(const char* text);

// Grows to twice the space needed, counting the NUL. Appending the 3 bytes of "GET" to an empty
// buffer allocates (0+3+1)*2 = 8; a following "_" needs 5 and fits, while "http" then needs 4+4+1
// = 9 and grows it to 18.
void IdBuffer::append(const char* bytes, size_t count) {
    if (failed) return;
    if (length + count + 1 > capacity) {
        size_t wanted = (length + count + 1) * 2;
        auto* grown = static_cast<char*>(realloc(text, wanted));
        if (grown == nullptr) {
            ESI_ERROR("ESI: esiMalloc: malloc failure");
            // A failed realloc leaves the old block valid, and text still points at it, so the
            // destructor frees it.
            failed = true;
            return;
        }
        text = grown;
        capacity = wanted;
    }
    memcpy(text + length, bytes, count);
    length += count;
    text[length] = '\0';
}

// The text built, handed to the caller; null when building failed.
char* IdBuffer::take() {
    if (failed) return nullptr;
    // Nothing was appended yet: this allocates an empty string, so that null keeps the single
    // meaning of failure.
    if (text == nullptr) append("", 0);
    char* result = failed ? nullptr : text;
    // Ownership has passed to the caller, so the destructor must not free the block. This has to
    // be the last use of the buffer, because length and capacity keep their old values.
    text = nullptr;
    return result;
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

void ruleDestroy(void* r) {
    auto* rule = static_cast<EsiRule*>(r);
    esiListDestroy(rule->elements);
    esiFree(rule);
}

void ruleEleDestroy(void* e) {
    auto* ele = static_cast<EsiRuleEle*>(e);
    esiFree(ele->name);
    esiNameListDestroy(ele->values);
    esiFree(ele);
}

// The first `closing` after text[0], or null (logged).
const char* findClosing(const char* text, char closing) {
    // Callers pass a pointer to the opening character, so text[0] is not NUL and text + 1 is still
    // inside the string. Nesting is not tracked: the first closing character counts.
    const char* at = strchr(text + 1, closing);
    if (at == nullptr) ESI_ERROR("ESI: findClosing: no closing '%c' at '%s'", closing, text);
    return at;
}

// The rules written one after the other: "URL", "()" or "(" text ")".
int ruleListCreate(EsiList* list, const char* text) {
    const char* p = text;
    // Rules follow each other without separators: "(a)()URL" gives three, while a space between
    // them is refused as an invalid start. Empty text succeeds with no rules. After a failure the
    // rules already added stay in the list, and rulesCreate destroys them with the set.
    while (*p != '\0') {
        auto* rule = static_cast<EsiRule*>(esiMalloc(sizeof(EsiRule)));
        if (rule == nullptr) return -1;
        if (strncmp(p, "URL", 3) == 0) {
            ESI_DEBUG("ESI: ruleListCreate: adding URL rule");
            rule->type = ESI_RULE_FULL_URL;
            p += 3;
        } else if (strncmp(p, "()", 2) == 0) {
            // "()" has to be tested before the single '(' below, which would otherwise take it for
            // a generic rule without elements.
            ESI_DEBUG("ESI: ruleListCreate: adding PATH rule");
            rule->type = ESI_RULE_URL_PATH;
            p += 2;
        } else if (*p == '(') {
            ESI_DEBUG("ESI: ruleListCreate: adding generic rule");
            rule->type = ESI_RULE_GENERIC;
            // The rule ends at the first ')', even inside braces, so a listed value cannot contain
            // that character.
            const char* close = findClosing(p, ')');
            rule->elements = esiListCreate(nullptr, ruleEleDestroy);
            char* inner = close != nullptr ? strndup(p + 1, (size_t)(close - p - 1)) : nullptr;
            if (close == nullptr || rule->elements == nullptr || inner == nullptr ||
                ruleEleListCreate(rule, inner) != 0) {
                esiFree(inner);
                ruleDestroy(rule);
                return -1;
            }
            // The elements hold their own copies of names and values, so the inner text can go as
            // soon as it is parsed.
            esiFree(inner);
            p = close + 1;
        } else {
            ESI_ERROR("ESI: ruleListCreate: invalid start of rule at '%s'", p);
            esiFree(rule);
            return -1;
        }
        if (esiListAddTail(list, rule) == nullptr) return -1;
    }
    ESI_DEBUG("ESI: ruleListCreate: success");
    return 0;
}

// Up to three ','-separated groups (query parameters, cookies, headers) of
// white-space separated elements.
int ruleEleListCreate(EsiRule* rule, const char* text) {
    ESI_DEBUG("ESI: ruleEleListCreate: '%s'", text);
    const char* group = text;
    // The group's position selects the source: in "a b,c" the elements a and b are query
    // parameters and c is a cookie, and ",,h" names just the header h. A third comma opens a
    // fourth group and is refused, even if nothing follows it.
    for (int32_t type = 0;; ++type) {
        if (type > ESI_RULE_HEADER) {
            ESI_ERROR("ESI: ruleEleListCreate: more than three groups in '%s'", text);
            return -1;
        }
        // Commas are found before brackets are looked at, so a comma inside braces also ends the
        // group.
        const char* comma = strchr(group, ',');
        const char* end = comma != nullptr ? comma : group + strlen(group);
        const char* q = group;
        for (;;) {
            while (q < end && esiIsSpace((unsigned char)*q)) ++q;
            if (q == end) break;
            // an element ends at white space, or just after the ']' or '}'
            // that closes its first bracket when white space follows it
            const char* stop = q;
            while (stop < end && !esiIsSpace((unsigned char)*stop) && *stop != '[' && *stop != '{')
                ++stop;
            if (stop < end && (*stop == '[' || *stop == '{')) {
                const char* close = static_cast<const char*>(
                    memchr(stop, *stop == '[' ? ']' : '}', (size_t)(end - stop)));
                // In "a={x y} b" the '}' is followed by a space, so the element is "a={x y}" and b
                // comes next. In "a={x}b c" it is not, so the whole text goes to ruleEleCreate,
                // which refuses what follows the '}'.
                if (close != nullptr && (close + 1 == end || esiIsSpace((unsigned char)close[1])))
                    stop = close + 1;
                else
                    stop = end;  // the rest of the group is this one element
            }
            // The element has at least one byte: q is not white space here, and a bracket at q
            // moves stop beyond it. That is what lets the loop advance.
            if (ruleEleCreate(rule, type, q, (size_t)(stop - q)) != 0) return -1;
            q = stop;
        }
        if (comma == nullptr) break;
        group = comma + 1;
    }
    ESI_DEBUG("ESI: ruleEleListCreate: done");
    return 0;
}

// One element: ["[" ] name or "<" name ">" [("=" | "!=") "{" values "}"] ["]"].
int ruleEleCreate(EsiRule* rule, int32_t type, const char* start, size_t length) {
    char* text = strndup(start, length);
    if (text == nullptr) {
        ESI_ERROR("ESI: esiStrdup: strdup failure");
        return -1;
    }
    ESI_DEBUG("ESI: ruleEleListCreate: About to create '%s'", text);
    ESI_DEBUG("ESI: ruleEleCreate: type=%d, string='%s'", type, text);
    // The memory comes zeroed, so the flags start at 0, the operator at "equal" and the pointers
    // at null, and the cleanup at the end can handle a half-built element.
    auto* ele = static_cast<EsiRuleEle*>(esiMalloc(sizeof(EsiRuleEle)));
    int rc = -1;
    char* p = text;
    const char* name = nullptr;
    if (ele == nullptr) goto done;
    ele->sourceType = type;
    // The text is a private copy, so brackets are cut off by writing NULs into it. The square
    // brackets are the outer layer: "[<a>]" is an optional, name-only element.
    if (*p == '[') {
        char* close = const_cast<char*>(findClosing(p, ']'));
        if (close == nullptr) goto done;
        *close = '\0';  // what follows ']' is ignored
        ele->optional = 1;
        ++p;
    }
    if (*p == '<') {
        char* close = const_cast<char*>(findClosing(p, '>'));
        if (close == nullptr) goto done;
        *close = '\0';
        name = p + 1;
        ele->nameOnly = 1;
        p = close + 1;
        // The name must be copied, because the working text it points into is freed before
        // returning.
        ele->name = esiStrDup(name);
    } else {
        name = p;
        while (esiIsAlnum((unsigned char)*p) || *p == '-' || *p == '_' || *p == '*') ++p;
        // '*' counts as a name character so that "*" can stand for the whole query string, see
        // ruleEleGetCacheId.
        ele->name = strndup(name, (size_t)(p - name));
    }
    if (ele->name == nullptr) goto done;
    if (*p != '\0') {
        if (*p == '=') {
            ele->op = ESI_RULE_EQUAL;
            p += 1;
        } else if (p[0] == '!' && p[1] == '=') {
            ele->op = ESI_RULE_NOT_EQUAL;
            p += 2;
        } else {
            ESI_ERROR("ESI: parseRuleEleList: invalid operator at '%s'", p);
            goto done;
        }
        if (*p != '{') {
            ESI_ERROR("ESI: parseRuleEleValues: expecting '{' at '%s'", p);
            goto done;
        }
        char* close = const_cast<char*>(findClosing(p, '}'));
        if (close == nullptr) goto done;
        // The '}' must be the last character, after any enclosing ']' has been cut away.
        if (close[1] != '\0') {
            ESI_ERROR("ESI: parseRuleEleValues: invalid rule termination at '%s'", close + 1);
            goto done;
        }
        *close = '\0';
        ele->values = esiNameListCreate(p + 1);
        if (ele->values == nullptr) goto done;
    }
    if (esiListAddTail(rule->elements, ele) == nullptr) {
        ele = nullptr;  // the list destroyed it
        goto done;
    }
    // The list owns the element now; clearing the pointer keeps the shared cleanup from destroying
    // it.
    ele = nullptr;
    rc = 0;
done:
    if (ele != nullptr) ruleEleDestroy(ele);
    esiFree(text);
    return rc;
}

// Without a value list any value that is present matches. With x and y listed, "equal" accepts
// exactly x or y and "not equal" accepts everything else. The comparison is case-sensitive and
// covers the whole value.
int ruleEleValueListMatch(EsiRuleEle* ele, const char* value) {
    ESI_DEBUG("ESI: ruleEleValueListMatch: value='%s'", value);
    if (ele->values == nullptr) {
        ESI_DEBUG("ESI: ruleEleValueListMatch: match ... no value list");
        return 1;
    }
    bool listed = false;
    for (char** v = ele->values; *v != nullptr && !listed; ++v) listed = strcmp(*v, value) == 0;
    if (ele->op == ESI_RULE_EQUAL) {
        if (listed)
            ESI_DEBUG("ESI: ruleEleValueListMatch: match found");
        else
            ESI_DEBUG("ESI: ruleEleValueListMatch: no match found");
        return listed;
    }
    if (listed)
        ESI_DEBUG("ESI: ruleEleValueListMatch: mismatch found");
    else
        ESI_DEBUG("ESI: ruleEleValueListMatch: no mismatch found");
    return !listed;
}

// Appends the element's part of the id (ELE_ID), or tells that it adds
// nothing (ELE_EMPTY) or that the rule cannot match (ELE_NO_MATCH).
EleResult ruleEleGetCacheId(EsiRuleEle* ele, EsiRequest* request, IdBuffer& out) {
    const char* value = nullptr;
    switch (ele->sourceType) {
        case ESI_RULE_QUERY:
            // For a request with the query string "a=1&b=2", the element "*" adds "*=a=1&b=2" to
            // the id. The other sources look "*" up like an ordinary name.
            value = strcmp(ele->name, "*") == 0 ? esiRequestGetQueryString(request)
                                                : esiRequestGetQueryValue(request, ele->name);
            ESI_DEBUG("ESI: ruleEleGetCacheId: query: name='%s', value='%s'", ele->name,
                      esiStrVal(value));
            break;
        case ESI_RULE_COOKIE:
            value = esiRequestGetCookie(request, ele->name);
            ESI_DEBUG("ESI: ruleEleGetCacheId: cookie: name='%s', value='%s'", ele->name,
                      esiStrVal(value));
            break;
        default:
            value = esiRequestGetHeader(request, ele->name);
            ESI_DEBUG("ESI: ruleEleGetCacheId: header: name='%s', value='%s'", ele->name,
                      esiStrVal(value));
            break;
    }
    // Absence is decided before the operator is looked at, so a required "a!={x}" does not match a
    // request that lacks a.
    if (value == nullptr) {
        if (ele->optional) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: null value, but optional");
            return ELE_EMPTY;
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: null value ... no match");
        return ELE_NO_MATCH;
    }
    if (!ruleEleValueListMatch(ele, value)) {
        if (ele->optional) {
            ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch, but optional");
            return ELE_EMPTY;
        }
        ESI_DEBUG("ESI: ruleEleGetCacheId: value mismatch");
        return ELE_NO_MATCH;
    }
    // The separator is written after the checks above, so a skipped optional element leaves no
    // stray ':'. For a=1, b absent and c=3, "a [b] c" gives "a=1:c=3".
    if (out.length > 0) out.append(":");
    out.append(ele->name);
    if (ele->nameOnly) {
        ESI_DEBUG("ESI: ruleEleGetCacheId: return name only");
    } else {
        ESI_DEBUG("ESI: ruleEleGetCacheId: return name and value");
        out.append("=");
        out.append(value);
    }
    return ELE_ID;
}

const char* rulesGetPath(void* rules) {
    return static_cast<EsiRules*>(rules)->path;
}

void rulesSetObject(void* rules, void* element) {
    static_cast<EsiRules*>(rules)->cacheEle = element;
}

}  // namespace

// Parsing is all or nothing: one bad rule discards the whole set. The count starts at 0, so a
// caller that hands the set to the cache has to take its own reference first.
EsiRules* rulesCreate(const char* path, const char* text) {
    if (path == nullptr || text == nullptr) return nullptr;
    ESI_DEBUG("ESI: rulesCreate: parsing '%s'", text);
    auto* rules = static_cast<EsiRules*>(esiMalloc(sizeof(EsiRules)));
    if (rules == nullptr) return nullptr;
    rules->path = esiStrDup(path);  // set by calloc: refCount, cacheEle
    rules->rules = esiListCreate(nullptr, ruleDestroy);
    if (rules->path == nullptr || rules->rules == nullptr ||
        ruleListCreate(rules->rules, text) != 0) {
        rulesDestroy(rules);
        return nullptr;
    }
    return rules;
}

void rulesDestroy(EsiRules* rules) {
    if (rules == nullptr) return;
    ESI_DEBUG("ESI: rulesDestroy: %s", esiStrVal(rules->path));
    esiListDestroy(rules->rules);
    esiFree(rules->path);
    esiFree(rules);
}

// Ids start with method and scheme, so GET and HEAD or http and https get separate entries. For
// GET, http and path /a, "()" gives "GET_http_/a" and "(q)" with q=1 gives "GET_http_/a_q=1".
// Order matters: "(q)URL" falls back to the full URL when q is absent.
char* rulesGetCacheId(EsiRules* rules, EsiRequest* request) {
    ESI_DEBUG("ESI: rulesGetCacheId: searching for a matching rule");
    int number = 0;
    for (EsiListEle* at = esiListGetHead(rules->rules); at != nullptr; at = esiListGetNext(at)) {
        auto* rule = static_cast<EsiRule*>(esiListGetObj(at));
        IdBuffer id;
        ++number;
        id.append(orEmpty(esiRequestGetMethod(request)));
        id.append("_");
        id.append(orEmpty(esiRequestGetScheme(request)));
        id.append("_");
        if (rule->type == ESI_RULE_FULL_URL) {
            ESI_DEBUG("ESI: ruleGetCacheId: full URL");
            id.append(orEmpty(esiRequestGetFullUrl(request)));
        } else if (rule->type == ESI_RULE_URL_PATH) {
            ESI_DEBUG("ESI: ruleGetCacheId: URL path");
            id.append(orEmpty(esiRequestGetUrlPath(request)));
        } else {
            ESI_DEBUG("ESI: ruleGetCacheId: generic rule");
            ESI_DEBUG("ESI: ruleEleListGetCacheId: enter");
            IdBuffer parts;
            // A rule such as "( )" parses to no elements and cannot match. If the elements are all
            // optional and none applies, the rule still matches with an empty part, giving
            // "GET_http_/a_".
            EleResult result = esiListGetCount(rule->elements) > 0 ? ELE_EMPTY : ELE_NO_MATCH;
            for (EsiListEle* e = esiListGetHead(rule->elements);
                 e != nullptr && result != ELE_NO_MATCH; e = esiListGetNext(e)) {
                if (ruleEleGetCacheId(static_cast<EsiRuleEle*>(esiListGetObj(e)), request, parts) ==
                    ELE_NO_MATCH)
                    result = ELE_NO_MATCH;
            }
            if (result == ELE_NO_MATCH) {
                ESI_DEBUG("ESI: ruleEleListGetCacheId: exit");
                continue;  // a generic rule without an id passes on
            }
            const char* joined = parts.text != nullptr ? parts.text : "";
            ESI_DEBUG("ESI: ruleEleListGetCacheId: id = '%s'", joined);
            id.append(orEmpty(esiRequestGetUrlPath(request)));
            id.append("_");
            id.append(joined);
            // A failure in the parts must spoil the whole id; a shortened one could be equal for
            // requests that differ.
            if (parts.failed) id.failed = true;
        }
        char* result = id.take();
        if (result == nullptr) continue;
        ESI_DEBUG("ESI: rulesGetCacheId: matched rule number %d; cache id = '%s'", number, result);
        return result;
    }
    ESI_DEBUG("ESI: rulesGetCacheId: no matching rule found");
    return nullptr;
}

// The cache is given this function and rulesDecr as callbacks, which is why they take void
// pointers. The count is a plain integer and relies on the cache's lock.
void rulesIncr(void* r) {
    auto* rules = static_cast<EsiRules*>(r);
    rules->refCount++;
    ESI_DEBUG("ESI: rulesIncr: for %s; refcnt: %d", rules->path, rules->refCount);
}

void rulesDecr(void* r) {
    auto* rules = static_cast<EsiRules*>(r);
    rules->refCount--;
    ESI_DEBUG("ESI: rulesDecr: for %s; refcnt: %d", rules->path, rules->refCount);
    // The set may be gone after this, so the log line above has to come first.
    if (rules->refCount <= 0) rulesDestroy(rules);
}

int esiRulesInit() {
    EsiCache* cache = rulesCache.load(std::memory_order_acquire);
    if (cache != nullptr) {
        // The cache object itself stays, so threads that already loaded the pointer can go on
        // using it.
        esiCacheInvalidate(cache);
        return 0;
    }
    cache = esiCacheCreate("rulesCache", rulesGetPath, nullptr, nullptr, nullptr, rulesIncr,
                           rulesDecr, nullptr, rulesSetObject, 0);
    if (cache == nullptr) {
        ESI_ERROR("ESI: esiRulesInit: unable to create rules cache");
        return -1;
    }
    // The release store pairs with the acquire loads elsewhere, so a thread that sees the pointer
    // also sees the finished cache.
    rulesCache.store(cache, std::memory_order_release);
    return 0;
}

char* esiRulesGetCacheId(EsiRequest* request) {
    const char* path = esiRequestGetUrlPath(request);
    ESI_DEBUG("ESI: esiRulesGetCacheId: getting cache id for '%s'", esiStrVal(path));
    EsiCache* cache = rulesCache.load(std::memory_order_acquire);
    if (cache == nullptr || path == nullptr) return nullptr;
    auto* rules = static_cast<EsiRules*>(esiCacheObtainObj(cache, path));
    if (rules == nullptr) {
        ESI_DETAIL("ESI: esiRulesGetCacheId: cache miss; no rule for '%s'", path);
        return nullptr;
    }
    // the reference from the lookup keeps the rules alive while they are used
    char* id = rulesGetCacheId(rules, request);
    // The id is a separate allocation and outlives this release, but the rule set must not be
    // touched after it.
    esiCacheReleaseObj(cache, rules);
    ESI_DETAIL("ESI: esiRulesGetCacheId: cache id is '%s'", esiStrVal(id));
    return id;
}

char* esiRulesAddAndGetCacheId(EsiRequest* request, const char* rulesText) {
    const char* path = esiRequestGetUrlPath(request);
    if (path == nullptr) return nullptr;
    ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: URL = '%s', rules = '%s'", path,
               esiStrVal(rulesText));
    EsiRules* rules = rulesCreate(path, rulesText);
    if (rules == nullptr) return nullptr;
    // not shared yet: this reference is ours, given back through the cache
    rules->refCount = 1;
    // The id is computed while the set is still private and certain to exist; after the release
    // below it may already be destroyed. A null id does not stop the rules from being stored,
    // since they may match a later request for this path.
    char* id = rulesGetCacheId(rules, request);
    EsiCache* cache = rulesCache.load(std::memory_order_acquire);
    if (cache == nullptr) {
        rulesDestroy(rules);
    } else {
        int32_t held = esiCacheGetNumObjs(cache);
        // With 50000 sets held, the next call empties the cache and then stores its own set, even
        // if its path was already known.
        if (held >= ESI_RULES_MAX_SETS) {
            ESI_WARN(
                "ESI: esiRulesAddAndGetCacheId: the rules cache holds %d rule sets; emptying it "
                "before learning the rules for '%s'",
                (int)held, path);
            esiCacheInvalidate(cache);
        }
        (void)esiCacheStoreObj(cache, rules);  // a refusal leaves only our reference
        esiCacheReleaseObj(cache, rules);
    }
    ESI_DETAIL("ESI: esiRulesAddAndGetCacheId: cache id is '%s'", esiStrVal(id));
    return id;
}

void esiRulesCacheDestroy() {
    // Swapping in null first makes later lookups return null. The swap does not wait for threads
    // that loaded the pointer earlier, so no request may still be using the cache.
    esiCacheDestroy(rulesCache.exchange(nullptr, std::memory_order_acq_rel));
}

void esiRulesCacheInvalidate() {
    esiCacheInvalidate(rulesCache.load(std::memory_order_acquire));
}

uint64_t esiRulesCacheGetNumMisses() {
    EsiCache* cache = rulesCache.load(std::memory_order_acquire);
    return cache != nullptr ? esiCacheGetNumMisses(cache) : 0;
}

void esiRulesCacheResetCounters() {
    esiCacheResetCounters(rulesCache.load(std::memory_order_acquire));
}
