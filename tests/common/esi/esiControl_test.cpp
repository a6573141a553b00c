/*
 * Checks how a Surrogate-Control header string becomes a control object with parse and cache
 * flags, an expiry, cacheid rules and a dependency list. Header text goes into esiControlCreate;
 * an accepted header is judged through the getters and its control destroyed afterwards, a refused
 * one by a null result and its error in the captured log. The fixture's tests share a fixed clock
 * and a log capture, while the last test makes its own capture in order to change the device name.
 */
#include "esi/esiControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "esi/esiCache.h"
#include "esi_test_support.h"
#include "qv_os.h"

namespace {

struct ControlCase {
    const char* header;
    bool parse;
    // True in the cases below only when a cacheid is present and no no-store applies to this
    // device.
    bool cache;
    int64_t maxAge;     // expiration - creation
    const char* rules;  // null: none
    // Compared in order, so the names must stand as they do in the header.
    std::vector<std::string> depids;
};

// The clock is pinned because creation time is compared with the literal 50000. The log capture is
// a member, so it exists before SetUp runs and outlives TearDown.
class EsiControlTest : public ::testing::Test {
   protected:
    void SetUp() override { osSetTime(50000); }
    void TearDown() override { osSetTime(0); }
    esitest::EsiLogCapture log_{5};
};

std::vector<std::string> depids(EsiControl* c) {
    std::vector<std::string> out;
    // A header without depid gives an empty vector, whether the list is empty or null, because
    // esiListGetHead accepts null.
    for (EsiListEle* e = esiListGetHead(esiControlGetDependencies(c)); e != nullptr;
         e = esiListGetNext(e))
        out.push_back(esiGroupRefGetName(static_cast<EsiGroupRef*>(esiListGetObj(e))));
    return out;
}

// Accepted headers: the flags, the expiry, the rules and the dependencies.
TEST_F(EsiControlTest, AcceptedHeaders) {
    // Without an applicable max-age the lifetime is 86400 seconds. Number parsing stops at the
    // first non-digit, so "300+60" gives 300 and "abc" gives 0, and an oversized number is held at
    // 2147483647. When cacheid is repeated the last one wins, whereas repeated depids add up. In
    // the two max-age case the 10 is aimed at other-box, which leaves 20.
    const ControlCase cases[] = {
        {"max-age=300, content=\"ESI/1.0\", cacheid=\"URL\"", true, true, 300, "URL", {}},
        {"max-age=300", false, false, 300, nullptr, {}},
        {"cacheid=\"URL\", no-store", false, false, 86400, "URL", {}},
        {"no-store;other, cacheid=\"URL\"", false, true, 86400, "URL", {}},
        // the default device's name holds a '-': its directives count wherever they stand
        {"no-store;QV-ESI, cacheid=\"URL\"", false, false, 86400, "URL", {}},
        {"content=\"ESI/1.0\";QV-ESI, cacheid=\"()\";QV-ESI max-age=60;QV-ESI",
         true,
         true,
         60,
         "()",
         {}},
        {"max-age=10;other-box, max-age=20", false, false, 20, nullptr, {}},
        {"max-age=\"300+60\"", false, false, 300, nullptr, {}},
        {"max-age=abc", false, false, 0, nullptr, {}},
        {"max-age=99999999999999999999", false, false, 2147483647, nullptr, {}},
        {"max-age=", false, false, 0, nullptr, {}},
        {"cacheid=\"URL\" cacheid=\"(a)\" depid=x depid=\"y z\"",
         false,
         true,
         86400,
         "(a)",
         {"x", "y z"}},
        {"cacheid=\"a\\\"b\"", false, true, 86400, "a\\\"b", {}},             // the backslash stays
        {"  serial ,, content=x;QV-ESI  ", true, false, 86400, nullptr, {}},  // empty elements
        {"", false, false, 86400, nullptr, {}},
    };
    for (const ControlCase& c : cases) {
        EsiControl* control = esiControlCreate(nullptr, c.header);
        ASSERT_NE(control, nullptr) << c.header << "\n" << log_.dump();
        EXPECT_EQ(esiControlShouldParse(control), c.parse) << c.header;
        EXPECT_EQ(esiControlGetShouldCache(control), c.cache) << c.header;
        EXPECT_EQ(esiControlGetCreateTime(control), 50000);
        EXPECT_EQ(esiControlGetExpireTime(control) - esiControlGetCreateTime(control), c.maxAge)
            << c.header;
        // Both sides pass through esiStrVal because std::string cannot be built from a null
        // pointer, and the rules are null when no cacheid was given.
        EXPECT_EQ(std::string(esiStrVal(esiControlGetRules(control))), esiStrVal(c.rules))
            << c.header;
        EXPECT_EQ(depids(control), c.depids) << c.header;
        esiControlDestroy(control);
    }
}

// Refused headers and their exact errors.
TEST_F(EsiControlTest, RefusedHeaders) {
    // A bare "max-age" is refused, while "max-age=" is accepted above as 0: the equals sign makes
    // the difference. In the second case the backslash escapes the last quote, so the value is
    // never closed.
    struct {
        const char* header;
        const char* error;
    } cases[] = {
        {"cacheid=\"URL", "ESI: esiControlCreate: no closing \" in Surrogate-Control header value"},
        {"max-age=1, depid=\"a\\\"",
         "ESI: esiControlCreate: no closing \" in Surrogate-Control header value"},
        {"cacheid", "ESI: esiControlCreate: no value for 'cacheid'"},
        {"depid, cacheid=\"URL\"", "ESI: esiControlCreate: no value for 'depid'"},
        {"max-age;QV-ESI", "ESI: esiControlCreate: no value for 'max-age'"},
        {"content", "ESI: esiControlCreate: no value for 'content'"},
        {"cacheid = \"URL\"",
         "ESI: esiControlCreate: no value for 'cacheid'"},  // a blank ends the name
    };
    for (const auto& c : cases) {
        // Clearing keeps errors of earlier headers out of the exact comparison below.
        log_.clear();
        EXPECT_EQ(esiControlCreate(nullptr, c.header), nullptr) << c.header;
        // Comparing the whole vector also proves that the refusal logs one level 1 message and no
        // more.
        EXPECT_EQ(log_.at(1), std::vector<std::string>{c.error}) << c.header;
    }
    // a refused directive aimed elsewhere does not refuse the header
    EsiControl* control = esiControlCreate(nullptr, "cacheid;other");
    EXPECT_NE(control, nullptr);
    esiControlDestroy(control);
    EXPECT_EQ(esiControlCreate(nullptr, nullptr), nullptr);
}

// The message sequence of one header, skips and unknown directives included.
TEST_F(EsiControlTest, Messages) {
    EsiControl* control = esiControlCreate(nullptr, "no-store;box, foo=1, , cacheid=\"URL\"");
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(
        log_.containsAt(5, "ESI: esiControlCreate: skipping 'no-store'; targetted for 'box'"));
    // The exact match shows that the blank element between the commas raises no level 2 message of
    // its own.
    EXPECT_EQ(log_.at(2),
              std::vector<std::string>{"ESI: esiControlCreate: unknown directive: foo"});
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiControlCreate: name='cacheid', value='URL'"));
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiControlCreate: do cache it"));
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiControlCreate: success"));
    // The setter overrides the flag that parsing had set to true through cacheid.
    esiControlSetShouldCache(control, 0);
    EXPECT_FALSE(esiControlGetShouldCache(control));
    esiControlDestroy(control);
    EXPECT_FALSE(esiControlShouldParse(nullptr));
    EXPECT_FALSE(esiControlGetShouldCache(nullptr));
    // Nothing can be read back from a null control, so this call and the next pass simply by
    // returning.
    esiControlSetShouldCache(nullptr, 1);
    esiControlDestroy(nullptr);
}

// Another device name: only its own targets and untargeted directives count.
TEST(EsiControlDevice, TargetsFollowTheDeviceName) {
    esitest::EsiLogCapture log(0, "edge_7");
    // The no-store names QV-ESI, the default device in the tests above, but here the device is
    // edge_7, so it is skipped and caching stays on.
    EsiControl* control =
        esiControlCreate(nullptr, "no-store;QV-ESI, content=1;edge_7, cacheid=URL;edge_7");
    ASSERT_NE(control, nullptr);
    EXPECT_TRUE(esiControlShouldParse(control));
    EXPECT_TRUE(esiControlGetShouldCache(control));
    esiControlDestroy(control);
}

}  // namespace
