/*
 * Checks how a rule text and a request give a cache id, and how rule sets are remembered per path.
 * The first tests work on a single rule set through rulesCreate and rulesGetCacheId. The later
 * ones go through the process-wide rules cache, where esiRulesAddAndGetCacheId learns a text and
 * esiRulesGetCacheId answers from what was learned. That cache and the full-id switch are shared
 * state, so tests initialise or reset them around their checks. Ids are returned as allocated
 * text, which the tests release with esiFree.
 */
#include "esi/esiRule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi/esiCache.h"
#include "esi/esiUrl.h"
#include "esi_test_request.h"
#include "esi_test_support.h"

namespace {

// A null query means that the request has none. Cookies and headers default to empty, so a case
// can leave them out.
struct Req {
    const char* url;
    const char* query;
    std::vector<std::pair<const char*, const char*>> cookies = {};
    std::vector<std::pair<const char*, const char*>> headers = {};
};

// The caller owns the request and releases it with esiTestRequestDestroy.
EsiRequest* make(const Req& r, const char* host = nullptr) {
    EsiRequest* request = esiTestRequestCreate("GET", "http", r.url, r.query, host);
    for (auto& [n, v] : r.cookies) esiTestRequestSetCookie(request, n, v);
    for (auto& [n, v] : r.headers) esiTestRequestSetHeader(request, n, v);
    return request;
}

std::string idFor(const char* rulesText, const Req& r) {
    EsiRequest* request = make(r);
    EsiRules* rules = rulesCreate(esiRequestGetUrlPath(request), rulesText);
    std::string out = "<refused>";
    if (rules != nullptr) {
        char* id = rulesGetCacheId(rules, request);
        out = id != nullptr ? id : "<none>";
        // out already holds its own copy of the id. When no rule matched, id is null here.
        esiFree(id);
        rulesDestroy(rules);
    }
    esiTestRequestDestroy(request);
    return out;
}

struct IdCase {
    const char* rules;
    Req request;
    const char* id;
};

class EsiRuleTest : public ::testing::Test {
   protected:
    esitest::EsiLogCapture log_{5};
};

// Each rule text against a request: the id, no id, or a refusal.
TEST_F(EsiRuleTest, CacheIdsOfRuleTexts) {
    // Parentheses hold up to three comma-separated lists: query parameters, cookies, headers.
    // Square brackets make an element optional, and angle brackets put its name in the id without
    // the value. Rules are tried from left to right: "(a)(b)" with b=2 fails on a and answers with
    // b. An optional element that does not match leaves a bare '_', as in "GET_http_/p_". The id
    // takes the rule's spelling of a name, so rule A with a=1 gives A=1. "()" matches with the
    // path alone, but "( )" matches nothing.
    const IdCase cases[] = {
        {"(id [lang])URL", {"/shop", "id=7"}, "GET_http_/shop_id=7"},
        {"(id [lang])URL", {"/shop", "id=7&lang=de"}, "GET_http_/shop_id=7:lang=de"},
        {"(id [lang])URL", {"/shop", nullptr}, "GET_http_/shop"},
        {"URL", {"/shop", "b=1&a=2"}, "GET_http_/shop?b=1&a=2"},
        {"()", {"/shop", "b=1"}, "GET_http_/shop"},
        {"()URL", {"/shop", "b=1"}, "GET_http_/shop"},
        {"(,JSESSIONID)", {"/a", nullptr, {{"JSESSIONID", "s1"}}}, "GET_http_/a_JSESSIONID=s1"},
        {"(,JSESSIONID)", {"/a", nullptr, {{"other", "s1"}}}, "<none>"},
        {"(,,<Accept-Language>)",
         {"/a", nullptr, {}, {{"accept-language", "fr"}}},
         "GET_http_/a_Accept-Language"},
        {"(,,<Accept-Language>)", {"/a", nullptr}, "<none>"},
        {"(a={x y})", {"/p", "a=x"}, "GET_http_/p_a=x"},
        {"(a={x y})", {"/p", "a=y"}, "GET_http_/p_a=y"},
        {"(a={x y})", {"/p", "a=z"}, "<none>"},
        {"(a={x y})", {"/p", "a=X"}, "<none>"},
        {"(a!={x})", {"/p", "a=z"}, "GET_http_/p_a=z"},
        {"(a!={x})", {"/p", "a=x"}, "<none>"},
        {"(a!={x})", {"/p", nullptr}, "<none>"},
        {"([a={x}])", {"/p", nullptr}, "GET_http_/p_"},
        {"([a={x}])", {"/p", "a=y"}, "GET_http_/p_"},
        {"([a={x}])", {"/p", "a=x"}, "GET_http_/p_a=x"},
        {"([a] b)", {"/p", "b=2"}, "GET_http_/p_b=2"},
        {"(a b, c, d)",
         {"/p", "a=1&b=2", {{"c", "3"}}, {{"d", "4"}}},
         "GET_http_/p_a=1:b=2:c=3:d=4"},
        {"(<a> b)", {"/p", "a=1&b=2"}, "GET_http_/p_a:b=2"},
        {"(*)", {"/p", "z=1&y=2"}, "GET_http_/p_*=z=1&y=2"},
        {"(A)", {"/p", "a=1"}, "GET_http_/p_A=1"},  // parameter names ignore case
        {"(a)(b)", {"/p", "b=2"}, "GET_http_/p_b=2"},
        {"(a)(b)", {"/p", "c=2"}, "<none>"},
        {"( )", {"/p", nullptr}, "<none>"},
        {"(,)", {"/p", nullptr}, "<none>"},
        {"", {"/p", nullptr}, "<none>"},
        {"(a={x y}    b)", {"/p", "a=x&b=1"}, "GET_http_/p_a=x:b=1"},
        // refusals
        {"(a", {"/p", nullptr}, "<refused>"},
        {"X", {"/p", nullptr}, "<refused>"},
        {"URL ()", {"/p", nullptr}, "<refused>"},
        {"(a,b,c,d)", {"/p", nullptr}, "<refused>"},
        {"(a={x)", {"/p", nullptr}, "<refused>"},
        {"(a=x)", {"/p", nullptr}, "<refused>"},
        {"(a={x}y)", {"/p", nullptr}, "<refused>"},
        {"([a)", {"/p", nullptr}, "<refused>"},
        {"(<a)", {"/p", nullptr}, "<refused>"},
        {"(a+b)", {"/p", nullptr}, "<refused>"},
        {"(a!{x})", {"/p", nullptr}, "<refused>"},
    };
    for (const IdCase& c : cases) EXPECT_EQ(idFor(c.rules, c.request), c.id) << c.rules;
}

// The exact errors of refused rule texts.
TEST_F(EsiRuleTest, RefusalMessages) {
    // An error at the start of a rule quotes the rest of the text, 'Z' for "()Z". An error inside
    // parentheses quotes up to the closing one but leaves it out, '+b' for "(a+b)".
    struct {
        const char* rules;
        const char* error;
    } cases[] = {
        {"X(a)", "ESI: ruleListCreate: invalid start of rule at 'X(a)'"},
        {"()Z", "ESI: ruleListCreate: invalid start of rule at 'Z'"},
        {"(a={x)", "ESI: findClosing: no closing '}' at '{x'"},
        {"([a)", "ESI: findClosing: no closing ']' at '[a'"},
        {"(<a)", "ESI: findClosing: no closing '>' at '<a'"},
        {"(a+b)", "ESI: parseRuleEleList: invalid operator at '+b'"},
        {"(a=x)", "ESI: parseRuleEleValues: expecting '{' at 'x'"},
        {"(a={x}y)", "ESI: parseRuleEleValues: invalid rule termination at 'y'"},
    };
    for (const auto& c : cases) {
        // Leaves just the errors of this text, since exactly one is expected.
        log_.clear();
        EXPECT_EQ(rulesCreate("/p", c.rules), nullptr) << c.rules;
        EXPECT_EQ(log_.at(1), std::vector<std::string>{c.error}) << c.rules;
    }
}

// With full cache ids a URL rule includes the Host header.
TEST_F(EsiRuleTest, FullCacheIdIncludesTheHost) {
    // The switch is global and is read when an id is made, not when rules are created: below, the
    // same rules and request give an id without the host once it is off. Turning it off again also
    // keeps it from reaching other tests.
    EXPECT_EQ(esiCacheidUrlFullInit(1), 0);
    EsiRequest* request = make({"/p", nullptr}, "h:81");
    EsiRules* rules = rulesCreate("/p", "URL");
    char* id = rulesGetCacheId(rules, request);
    EXPECT_STREQ(id, "GET_http_h:81:/p");
    // Rules are numbered from 1 in this message.
    EXPECT_TRUE(log_.containsAt(
        5, "ESI: rulesGetCacheId: matched rule number 1; cache id = 'GET_http_h:81:/p'"));
    esiFree(id);
    EXPECT_EQ(esiCacheidUrlFullInit(0), 0);
    id = rulesGetCacheId(rules, request);
    EXPECT_STREQ(id, "GET_http_/p");
    esiFree(id);
    rulesDestroy(rules);
    esiTestRequestDestroy(request);
}

// The rules cache learns per path, answers later requests, counts misses, and
// is emptied by invalidation and by a reinitialisation.
TEST_F(EsiRuleTest, RulesCacheLearnsAndForgets) {
    ASSERT_EQ(esiRulesInit(), 0);
    // The miss count is compared with an exact 1 below, so misses from earlier tests must not be
    // included.
    esiRulesCacheResetCounters();
    EsiRequest* first = make({"/shop", "id=7"});
    EXPECT_EQ(esiRulesGetCacheId(first), nullptr);
    EXPECT_TRUE(log_.containsAt(4, "ESI: esiRulesGetCacheId: cache miss; no rule for '/shop'"));
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 1u);
    // Learning also answers for the request at hand, so no second lookup is needed.
    char* id = esiRulesAddAndGetCacheId(first, "(id)URL");
    EXPECT_STREQ(id, "GET_http_/shop_id=7");
    EXPECT_TRUE(
        log_.containsAt(4, "ESI: esiRulesAddAndGetCacheId: cache id is 'GET_http_/shop_id=7'"));
    esiFree(id);

    // The rule names id alone, so x=1 does not become part of the cache id.
    EsiRequest* second = make({"/shop", "id=8&x=1"});
    id = esiRulesGetCacheId(second);
    EXPECT_STREQ(id, "GET_http_/shop_id=8");
    EXPECT_TRUE(log_.containsAt(4, "ESI: esiRulesGetCacheId: cache id is 'GET_http_/shop_id=8'"));
    esiFree(id);
    EsiRequest* third = make({"/shop", nullptr});
    id = esiRulesGetCacheId(third);
    EXPECT_STREQ(id, "GET_http_/shop");  // no id: the URL rule answers
    esiFree(id);

    // newer rules for the path replace the older ones
    id = esiRulesAddAndGetCacheId(third, "()");
    EXPECT_STREQ(id, "GET_http_/shop");
    esiFree(id);
    // The replaced rules would have given "GET_http_/shop_id=8" for this request; the id without
    // it shows that they are gone.
    id = esiRulesGetCacheId(second);
    EXPECT_STREQ(id, "GET_http_/shop");
    esiFree(id);
    EXPECT_EQ(esiRulesAddAndGetCacheId(third, "(a"), nullptr);  // refused: nothing learned
    id = esiRulesGetCacheId(second);
    EXPECT_STREQ(id, "GET_http_/shop");
    esiFree(id);

    esiRulesCacheInvalidate();
    EXPECT_EQ(esiRulesGetCacheId(second), nullptr);
    // The cache has to hold something again, or the miss after esiRulesInit would prove nothing.
    id = esiRulesAddAndGetCacheId(third, "()");
    esiFree(id);
    ASSERT_EQ(esiRulesInit(), 0);  // a reload empties it too
    EXPECT_EQ(esiRulesGetCacheId(second), nullptr);
    for (EsiRequest* r : {first, second, third}) esiTestRequestDestroy(r);
}

// The rules cache keeps at most its maximum of rule sets: one more empties it first.
TEST(EsiRulesCap, LearningBeyondTheMaximumEmptiesTheCache) {
    esitest::EsiLogCapture log(2);
    // Starts from an empty cache, so that the loop fills it exactly to the maximum.
    ASSERT_EQ(esiRulesInit(), 0);
    std::string path;
    for (int i = 0; i < ESI_RULES_MAX_SETS; ++i) {
        path = "/p" + std::to_string(i);
        // Req stores just the pointer to path's text. The request is destroyed before the next
        // turn changes path.
        EsiRequest* request = make({path.c_str(), nullptr});
        esiFree(esiRulesAddAndGetCacheId(request, "()"));
        esiTestRequestDestroy(request);
    }
    // Reaching the maximum is still allowed; it takes one more path to empty the cache.
    EXPECT_TRUE(log.at(2).empty());
    EsiRequest* last = make({"/p0", nullptr});
    char* id = esiRulesGetCacheId(last);
    EXPECT_STREQ(id, "GET_http_/p0");  // all 50 000 are kept
    esiFree(id);
    EsiRequest* extra = make({"/extra", nullptr});
    id = esiRulesAddAndGetCacheId(extra, "()");
    EXPECT_STREQ(id, "GET_http_/extra");
    esiFree(id);
    // The number is written out in the expected text, so a change of ESI_RULES_MAX_SETS has to be
    // made here as well.
    EXPECT_EQ(log.at(2), std::vector<std::string>{
                             "ESI: esiRulesAddAndGetCacheId: the rules cache holds 50000 "
                             "rule sets; emptying it before learning the rules for '/extra'"});
    // The oldest set is gone while the newest still answers below, so the cache is emptied before
    // the new rules are stored, not after.
    EXPECT_EQ(esiRulesGetCacheId(last), nullptr);
    id = esiRulesGetCacheId(extra);
    EXPECT_STREQ(id, "GET_http_/extra");
    esiFree(id);
    esiTestRequestDestroy(last);
    esiTestRequestDestroy(extra);
    esiRulesCacheInvalidate();
}

}  // namespace
