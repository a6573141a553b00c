/*
 * Checks a URI definition from creation to destruction: setting a name compiles its pattern and
 * derives both scores in one step, so the three are tested together and again after a second name.
 * The affinity identifiers are independent of the name and start with defaults. Several checks
 * read the captured trace log, whose wording is therefore part of what is tested.
 */
#include "qv_uri.h"

#include <gtest/gtest.h>

#include "log_capture.h"

namespace {

// Scores and exact-match counts come from the pattern compiled when the name is set.
TEST(UriTest, NameSetsPatternAndScores) {
    const struct {
        const char* name;
        int rc;
        int score;
        int exact;
        bool hasPattern;
    } cases[] = {
        {"*", 1, 0, 0, true},    {"/app/*", 1, 5, 5, true}, {"/app/*.jsp", 1, 9, 5, true},
        {"/app", 1, 4, 4, true}, {"", 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_TRACE);
        Uri* uri = uriCreate();
        ASSERT_NE(uri, nullptr);
        // A valid name goes in first, so the refused empty name must also clear an earlier pattern
        // and its scores, not merely leave a new URI blank.
        ASSERT_EQ(uriSetName(uri, "/old/*"), 1);
        EXPECT_EQ(uriSetName(uri, c.name), c.rc) << c.name;
        // Even the refused name is stored: the result is an empty string, whereas a URI never
        // named returns null.
        ASSERT_NE(uriGetName(uri), nullptr);
        EXPECT_STREQ(uriGetName(uri), c.name);
        EXPECT_EQ(uriGetScore(uri), c.score) << c.name;
        EXPECT_EQ(uriGetExactMatch(uri), c.exact) << c.name;
        EXPECT_EQ(uriGetPattern(uri) != nullptr, c.hasPattern) << c.name;
        EXPECT_TRUE(cap.containsAt(LOG_TRACE, "qv_uri: uriSetName: Setting the name " +
                                                  std::string(c.name) + " with score " +
                                                  std::to_string(c.score) + ", exact match " +
                                                  std::to_string(c.exact)))
            << cap.dump();
        uriDestroy(uri);
    }
}

// The old pattern goes with the old name: '/app/*' no longer matches after renaming.
TEST(UriTest, RenamingReplacesThePattern) {
    Uri* uri = uriCreate();
    ASSERT_NE(uri, nullptr);
    ASSERT_EQ(uriSetName(uri, "/app/*"), 1);
    EXPECT_NE(patternMatch(uriGetPattern(uri), "/app/x"), nullptr);
    // patternMatch respects case, unlike the patternCaseMatch used for hosts.
    EXPECT_EQ(patternMatch(uriGetPattern(uri), "/APP/x"), nullptr);
    ASSERT_EQ(uriSetName(uri, "/other"), 1);
    EXPECT_EQ(patternMatch(uriGetPattern(uri), "/app/x"), nullptr);
    EXPECT_NE(patternMatch(uriGetPattern(uri), "/other"), nullptr);
    uriDestroy(uri);
}

// Identifier names default to JSESSIONID / jsessionid and are replaced by copies; null is refused.
TEST(UriTest, AffinityNames) {
    LogCapture cap(LOG_TRACE);
    Uri* uri = uriCreate();
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uriGetName(uri), nullptr);
    EXPECT_EQ(uriGetScore(uri), 0);
    EXPECT_STREQ(uriGetAffinityCookie(uri), "JSESSIONID");
    EXPECT_STREQ(uriGetAffinityURL(uri), "jsessionid");

    std::string cookie = "MYSESSION";
    EXPECT_EQ(uriSetAffinityCookie(uri, cookie.c_str()), 1);
    // Changing the caller's string afterwards shows that the setter took a copy.
    cookie = "changed";
    EXPECT_STREQ(uriGetAffinityCookie(uri), "MYSESSION");
    EXPECT_EQ(uriSetAffinityURL(uri, "mysession"), 1);
    EXPECT_STREQ(uriGetAffinityURL(uri), "mysession");
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_uri: uriSetAffinityCookie: Setting the affinity cookie MYSESSION"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE,
                               "qv_uri: uriSetAffinityURL: Setting the affinity cookie mysession"));

    // A refused null leaves the earlier value in place, unlike a refused name, which replaces the
    // old one.
    EXPECT_EQ(uriSetAffinityCookie(uri, nullptr), 0);
    EXPECT_EQ(uriSetAffinityURL(uri, nullptr), 0);
    EXPECT_STREQ(uriGetAffinityCookie(uri), "MYSESSION");
    EXPECT_STREQ(uriGetAffinityURL(uri), "mysession");
    uriDestroy(uri);
    EXPECT_EQ(uriDestroy(nullptr), 1);
}

}  // namespace
