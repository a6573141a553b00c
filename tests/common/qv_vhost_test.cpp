/*
 * Checks how the text of a virtual host definition becomes a host, a port, a pattern and two
 * scores, and how a group stores the results. One call to vhostSetHostname does all the parsing,
 * and each call replaces what the previous one left, even when it fails. Matching is tried on the
 * compiled pattern directly, with the port kept apart from it. The group test then walks the list
 * through a cursor held by the caller.
 */
#include "qv_vhost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "qv_list.h"
#include "qv_vhost_group.h"

namespace {

// One definition and all that parsing should yield from it.
struct DefinitionCase {
    const char* text;
    int rc;
    const char* host;  // null: any host
    // -1 stands for any port, written as '*'; a definition with no ':' after the host gets 80.
    int port;
    int score;
    int exact;
};

// Host:port definitions: any host, any port, bracketed IPv6 literals, port parsing.
TEST(VhostTest, ParsesDefinitions) {
    // Port digits are read up to the first other character and parsing does not fail on the rest:
    // "12ab" gives 12, while "x" and an empty port give 0. Brackets are not part of the host, so
    // "[fe80::1]" scores 7.
    const DefinitionCase cases[] = {
        {"*:*", 1, nullptr, -1, 1, 0},
        {"*", 1, nullptr, 80, 1, 0},
        {"*:8080", 1, nullptr, 8080, 1, 0},
        {"shop", 1, "shop", 80, 4, 4},
        {"shop:443", 1, "shop", 443, 4, 4},
        {"*.intranet:8080", 1, "*.intranet", 8080, 9, 0},
        {"www.*.com:*", 1, "www.*.com", -1, 8, 4},
        {"host:", 1, "host", 0, 4, 4},
        {"host:*", 1, "host", -1, 4, 4},
        {"host:12ab", 1, "host", 12, 4, 4},
        {"host:x", 1, "host", 0, 4, 4},
        {"[fe80::1]:443", 1, "fe80::1", 443, 7, 7},
        {"[::1]", 1, "::1", 80, 3, 3},
        {"[::1]:*", 1, "::1", -1, 3, 3},
        // without brackets the first ':' separates the port
        {"fe80::1", 1, "fe80", 0, 4, 4},
    };
    for (const auto& c : cases) {
        Vhost* vhost = vhostCreate();
        ASSERT_NE(vhost, nullptr);
        EXPECT_EQ(vhostSetHostname(vhost, c.text), c.rc) << c.text;
        // Any host is stored as a null name with no pattern, so code that matches hosts has to
        // test for null before using the pattern.
        if (c.host == nullptr) {
            EXPECT_EQ(vhostGetHostname(vhost), nullptr) << c.text;
            EXPECT_EQ(vhostGetPattern(vhost), nullptr) << c.text;
        } else {
            ASSERT_NE(vhostGetHostname(vhost), nullptr) << c.text;
            EXPECT_STREQ(vhostGetHostname(vhost), c.host) << c.text;
            EXPECT_NE(vhostGetPattern(vhost), nullptr) << c.text;
        }
        EXPECT_EQ(vhostGetPort(vhost), c.port) << c.text;
        EXPECT_EQ(vhostGetScore(vhost), c.score) << c.text;
        EXPECT_EQ(vhostGetExactMatch(vhost), c.exact) << c.text;
        vhostDestroy(vhost);
    }
}

// Definitions that cannot be parsed fail with their ERROR, so the reader can drop them.
TEST(VhostTest, MalformedDefinitionsFail) {
    // An unclosed bracket is reported, while an empty host, as in ":8080" or "[]:80", fails
    // silently.
    const struct {
        const char* text;
        const char* error;  // null: fails without a message
    } cases[] = {
        {"[::1", "qv_vhost: vhostSetHostname: invalid IPv6 format |[::1|"},
        {"[fe80::1:443", "qv_vhost: vhostSetHostname: invalid IPv6 format |[fe80::1:443|"},
        {":8080", nullptr},
        {"[]:80", nullptr},
    };
    for (const auto& c : cases) {
        // Capturing at ERROR keeps the trace lines of the valid call below out of texts(), which
        // is compared as a whole.
        LogCapture cap(LOG_ERROR);
        Vhost* vhost = vhostCreate();
        ASSERT_NE(vhost, nullptr);
        // A valid host goes in first, to show that a failed call clears it.
        ASSERT_EQ(vhostSetHostname(vhost, "shop"), 1);
        EXPECT_EQ(vhostSetHostname(vhost, c.text), 0) << c.text;
        // After a failure the host is null, just as for a valid "*", so only the return code tells
        // a rejected definition from one that accepts any host.
        EXPECT_EQ(vhostGetHostname(vhost), nullptr) << c.text;
        EXPECT_EQ(vhostGetPattern(vhost), nullptr) << c.text;
        if (c.error != nullptr) {
            EXPECT_EQ(cap.texts(), std::vector<std::string>{c.error}) << cap.dump();
        } else {
            EXPECT_TRUE(cap.texts().empty()) << cap.dump();
        }
        vhostDestroy(vhost);
    }
}

// The host pattern is compiled from the host alone and matched without regard to case.
TEST(VhostTest, HostPatternIgnoresPortAndCase) {
    LogCapture cap(LOG_TRACE);
    Vhost* vhost = vhostCreate();
    ASSERT_NE(vhost, nullptr);
    ASSERT_EQ(vhostSetHostname(vhost, "*.Intranet:8080"), 1);
    // The host is logged and kept in the case it was given; case is ignored only when matching.
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE,
        "qv_vhost: vhostSetHostname: Setting the hostname: |*.Intranet|; score: 9; exact match: 0"))
        << cap.dump();
    EXPECT_NE(patternCaseMatch(vhostGetPattern(vhost), "www.intranet"), nullptr);
    // The pattern must cover the whole text, so a port left on the request's host prevents a
    // match.
    EXPECT_EQ(patternCaseMatch(vhostGetPattern(vhost), "www.intranet:8080"), nullptr);
    // setting again replaces the host and its pattern
    ASSERT_EQ(vhostSetHostname(vhost, "shop"), 1);
    EXPECT_EQ(patternCaseMatch(vhostGetPattern(vhost), "www.intranet"), nullptr);
    EXPECT_NE(patternCaseMatch(vhostGetPattern(vhost), "SHOP"), nullptr);
    // This overrides the port 80 that "shop" received by default.
    EXPECT_EQ(vhostSetPort(vhost, 9080), 1);
    EXPECT_EQ(vhostGetPort(vhost), 9080);
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "qv_vhost: vhostSetPort: Setting the port 9080"));
    vhostDestroy(vhost);
    EXPECT_EQ(vhostDestroy(nullptr), 1);
}

// A group holds its virtual hosts last-added first and owns them.
TEST(VhostGroupTest, KeepsVhostsInReverseOrder) {
    VhostGroup* group = vhostGroupCreate();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(vhostGroupSetName(group, "default_host"), 1);
    EXPECT_STREQ(vhostGroupGetName(group), "default_host");
    for (const char* text : {"a:80", "b:81", "c:82"}) {
        Vhost* vhost = vhostCreate();
        ASSERT_NE(vhost, nullptr);
        ASSERT_EQ(vhostSetHostname(vhost, text), 1);
        // The group takes over the virtual host here, so the test destroys only the group.
        ASSERT_EQ(vhostGroupAddVhost(group, vhost), 1);
    }
    std::vector<std::string> hosts;
    // The cursor holds the position of the walk: the first call sets it and each later call moves
    // it on.
    ListElement* cursor = nullptr;
    for (Vhost* v = vhostGroupGetFirstVhost(group, &cursor); v != nullptr;
         v = vhostGroupGetNextVhost(group, &cursor))
        hosts.push_back(std::string(vhostGetHostname(v)) + ":" + std::to_string(vhostGetPort(v)));
    // Each addition goes to the head of the list, so the walk returns the reverse of the order
    // above.
    EXPECT_EQ(hosts, (std::vector<std::string>{"c:82", "b:81", "a:80"}));
    EXPECT_EQ(vhostGroupDestroy(group), 1);
    EXPECT_EQ(vhostGroupDestroy(nullptr), 1);
}

}  // namespace
