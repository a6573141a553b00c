/*
 * Checks how a URL is split into path, query string and parameters, and how its full text is put
 * together. The table test creates one URL per case and compares each part, walking the parameter
 * list in order. The other tests cover lookups by name, the global switch that puts the host in
 * front of the full text, null arguments and the messages of a creation. The switch is shared
 * state, so the test that turns it on turns it off again.
 */
#include "esi/esiUrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi_test_support.h"

namespace {

struct UrlCase {
    const char* url;
    const char* query;
    const char* full;
    const char* path;
    const char* queryString;          // null: none
    std::vector<std::string> params;  // name=value as parsed
};

// Building a std::string from a null pointer is undefined, so a missing part gets a visible name
// and can be compared like the others.
std::string show(const char* s) {
    return s != nullptr ? s : "<null>";
}

// Path, query string and parameters for each kind of URL.
TEST(EsiUrl, PartsOfEachKindOfUrl) {
    esitest::EsiLogCapture log(0);
    const UrlCase cases[] = {
        {"/shop?id=7&lang=en",
         nullptr,
         "/shop?id=7&lang=en",
         "/shop",
         "id=7&lang=en",
         {"id=7", "lang=en"}},
        {"/shop", "id=7", "/shop?id=7", "/shop", "id=7", {"id=7"}},
        {"/shop?a=1", "b=2", "/shop?a=1?b=2", "/shop", "a=1", {"a=1"}},  // the given query is not
                                                                         // parsed
        {"http://host/p/q?x", nullptr, "http://host/p/q?x", "/p/q", "x", {"x="}},
        {"http://host", nullptr, "http://host", "", nullptr, {}},
        {"http://host", "a=1", "http://host?a=1", "", nullptr, {}},
        {"https://host/p", nullptr, "https://host/p", "https://host/p", nullptr, {}},
        {"HTTP://host/p", nullptr, "HTTP://host/p", "HTTP://host/p", nullptr, {}},
        {"/p?a=1&&b=2", nullptr, "/p?a=1&&b=2", "/p", "a=1&&b=2", {"a=1"}},  // an empty piece ends
                                                                             // them
        {"/p?=v&n&x=%41+", nullptr, "/p?=v&n&x=%41+", "/p", "=v&n&x=%41+", {"=v", "n=", "x=%41+"}},
        {"/p?", nullptr, "/p?", "/p", "", {}},
        {"/p", "", "/p", "/p", "", {}},
        {"", nullptr, "", "", nullptr, {}},
    };
    for (const UrlCase& c : cases) {
        EsiUrl* url = esiUrlCreate(c.url, c.query, nullptr);
        ASSERT_NE(url, nullptr) << c.url;
        EXPECT_EQ(show(esiUrlGetFull(url)), c.full) << c.url;
        EXPECT_EQ(show(esiUrlGetPath(url)), c.path) << c.url;
        EXPECT_EQ(show(esiUrlGetQueryString(url)), show(c.queryString)) << c.url;
        // The length is 0 both for an empty query string and for none, so the pointer has to be
        // checked to tell them apart.
        EXPECT_EQ(url->queryStringLength,
                  c.queryString != nullptr ? (int)strlen(c.queryString) : 0);
        std::vector<std::string> params;
        for (EsiListEle* e = esiListGetHead(url->params); e != nullptr; e = esiListGetNext(e)) {
            auto* p = static_cast<EsiUrlParam*>(esiListGetObj(e));
            EXPECT_EQ(p->nameLength, (int)strlen(p->name));
            EXPECT_EQ(p->valueLength, (int)strlen(p->value));
            // A parameter without '=' has an empty value, not a null one, so "n" is shown as "n=".
            params.push_back(std::string(p->name) + "=" + p->value);
        }
        EXPECT_EQ(params, c.params) << c.url;
        esiUrlDestroy(url);
    }
}

// Query values: first match, name compared without case; absent is null.
TEST(EsiUrl, QueryValueAndHost) {
    esitest::EsiLogCapture log(5);
    EsiUrl* url = esiUrlCreate("/p", "ID=1&id=2&flag", "h:81");
    EXPECT_STREQ(esiUrlGetQueryValue(url, "id"), "1");
    // Present without a value gives "", whereas an absent name gives null.
    EXPECT_STREQ(esiUrlGetQueryValue(url, "flag"), "");
    EXPECT_EQ(esiUrlGetQueryValue(url, "none"), nullptr);
    EXPECT_STREQ(esiUrlGetHost(url), "h:81");
    EXPECT_STREQ(esiUrlGetFull(url), "/p?ID=1&id=2&flag");
    // The switch acts when the full text is read: the URL created before it changes its answer,
    // and changes back once it is off.
    EXPECT_EQ(esiCacheidUrlFullInit(1), 0);
    EXPECT_STREQ(esiUrlGetFull(url), "h:81:/p?ID=1&id=2&flag");
    EXPECT_TRUE(log.containsAt(5, "ESI: cacheURL: 'h:81:/p?ID=1&id=2&flag'"));
    // Without a host the full text is the same even while the switch is on.
    EsiUrl* noHost = esiUrlCreate("/inc", nullptr, nullptr);
    EXPECT_STREQ(esiUrlGetFull(noHost), "/inc");
    EXPECT_EQ(esiCacheidUrlFullInit(0), 0);
    EXPECT_STREQ(esiUrlGetFull(url), "/p?ID=1&id=2&flag");
    EXPECT_TRUE(log.containsAt(5, "ESI: esiCacheidFullInit"));
    esiUrlDestroy(url);
    esiUrlDestroy(noHost);
    EXPECT_TRUE(log.containsAt(5, "ESI: esiUrlDestroy: '/inc'"));
    EXPECT_EQ(esiUrlGetFull(nullptr), nullptr);
    EXPECT_EQ(esiUrlGetPath(nullptr), nullptr);
    esiUrlDestroy(nullptr);
}

// The messages of a creation, and the refusal of a null URL.
TEST(EsiUrl, CreationMessages) {
    esitest::EsiLogCapture log(5);
    EXPECT_EQ(esiUrlCreate(nullptr, "q", nullptr), nullptr);
    EXPECT_TRUE(log.containsAt(1, "ESI: esiUrlCreate: null URL"));
    EsiUrl* url = esiUrlCreate("http://x", nullptr, nullptr);
    // The whole level 5 list is compared, so the refused null URL above must have added nothing to
    // it. An empty path is noted but is not an error.
    EXPECT_EQ(log.at(5), (std::vector<std::string>{
                             "ESI: esiUrlCreate: URL='http://x'; query string='null'",
                             "ESI: esiUrlCreate: url->host= NULL", "ESI: esiUrlCreate: empty path",
                             "ESI: esiUrlCreate: success"}));
    esiUrlDestroy(url);
}

}  // namespace
