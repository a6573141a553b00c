#include "qv_uri_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "qv_list.h"
#include "qv_uri.h"

namespace {

// Adds URIs named in order (one named twice may carry a suffix after '#' for its cookie).
UriGroup* groupOf(const std::vector<std::string>& names) {
    UriGroup* group = uriGroupCreate();
    EXPECT_NE(group, nullptr);
    for (size_t i = 0; i < names.size(); ++i) {
        Uri* uri = uriCreate();
        EXPECT_NE(uri, nullptr);
        EXPECT_EQ(uriSetName(uri, names[i].c_str()), 1);
        // the cookie records the order of addition, to tell equal names apart
        EXPECT_EQ(uriSetAffinityCookie(uri, std::to_string(i).c_str()), 1);
        EXPECT_EQ(uriGroupAddUri(group, uri), 1);
    }
    return group;
}

// "name#addition" from the head.
std::vector<std::string> walk(UriGroup* group) {
    std::vector<std::string> out;
    ListElement* cursor = nullptr;
    for (Uri* u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor))
        out.push_back(std::string(uriGetName(u)) + "#" + uriGetAffinityCookie(u));
    return out;
}

// URIs are kept in ascending score; equal scores keep the order in which they were added.
TEST(UriGroupTest, KeepsScoreOrderWithStableTies) {
    const struct {
        std::vector<std::string> added;
        std::vector<std::string> expected;
    } cases[] = {
        // scores 5, 3, 5, 1
        {{"/app/*", "/a/*", "/bpp/*", "x"}, {"x#3", "/a/*#1", "/app/*#0", "/bpp/*#2"}},
        // ascending input goes to the end each time
        {{"a", "ab", "abc"}, {"a#0", "ab#1", "abc#2"}},
        // descending input goes to the front each time
        {{"abc", "ab", "a"}, {"a#2", "ab#1", "abc#0"}},
        // a run of ties, then one inserted into the middle, then another tie at the end
        {{"aa", "bb", "cc", "a", "dd", "eee", "ff"},
         {"a#3", "aa#0", "bb#1", "cc#2", "dd#4", "ff#6", "eee#5"}},
        // '*' scores 0 and leads
        {{"/a", "*", "*"}, {"*#1", "*#2", "/a#0"}},
    };
    for (const auto& c : cases) {
        UriGroup* group = groupOf(c.added);
        EXPECT_EQ(walk(group), c.expected);
        uriGroupDestroy(group);
    }
}

// Each way of inserting logs its own line.
TEST(UriGroupTest, LogsWhereEachUriGoes) {
    LogCapture cap(LOG_TRACE);
    UriGroup* group = groupOf({"/app/*", "/a/*", "/bpp/*", "x", "/b/*"});
    EXPECT_TRUE(cap.containsAt(LOG_TRACE,
                               "qv_uri_group: uriGroupAddUri: Adding uri /app/* to front of list"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE,
                               "qv_uri_group: uriGroupAddUri: Adding uri /a/* to front of list"));
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_uri_group: uriGroupAddUri: Adding uri /bpp/* after /app/*(end of list)"));
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_uri_group: uriGroupAddUri: Adding uri x to front of list"));
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_uri_group: uriGroupAddUri: Adding uri /b/*(3) after /a/*(3) and before /app/*(5)"))
        << cap.dump();
    EXPECT_EQ(walk(group),
              (std::vector<std::string>{"x#3", "/a/*#1", "/b/*#4", "/app/*#0", "/bpp/*#2"}));
    EXPECT_EQ(uriGroupSetName(group, "default_uris"), 1);
    EXPECT_STREQ(uriGroupGetName(group), "default_uris");
    uriGroupDestroy(group);
    EXPECT_EQ(uriGroupDestroy(nullptr), 1);
}

}  // namespace
