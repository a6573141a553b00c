/*
 * Builds a small status table in memory and checks how statusPageRender writes it out as HTML,
 * JSON and Prometheus text. The fixture claims process rows first, then servers, and publishes
 * counters into the slots where the two meet. The tests then render that same state through one
 * helper with a fixed clock, so the expected ages, sums and histogram counts can be worked out by
 * hand from the numbers in SetUp. A last test covers a null table without the fixture.
 */
#include "qv_status_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qv_status_slots.h"

namespace {

// Two processes (one gone) and three servers in two clusters; one server has
// a name that needs escaping, one is marked down by the live process.
struct StatusPageTest : ::testing::Test {
    void SetUp() override {
        // The size is in bytes and the vector holds 8-byte words, so the division is rounded up by
        // one word; uint64_t elements also keep the table 8-byte aligned.
        memory.assign(statusTableSize(3, 4) / 8 + 1, 0);
        table = statusTableFormat(memory.data(), memory.size() * 8, 3, 4);
        ASSERT_NE(table, nullptr);
        // Claims return the index taken, and the slot lookups below rely on these exact values,
        // hence ASSERT rather than EXPECT.
        ASSERT_EQ(statusTableClaimChild(table, 101), 0);
        ASSERT_EQ(statusTableClaimChild(table, 102), 1);
        statusTableReleaseChild(table, 1);
        ASSERT_EQ(statusTableClaimServer(table, "c1", "s1", "a1", 2), 0);
        ASSERT_EQ(statusTableClaimServer(table, "c1", "<b>\"x\\", nullptr, 1), 1);
        ASSERT_EQ(statusTableClaimServer(table, "c2", "t1", nullptr, 1), 2);
        ServerStatusSlot* down = statusTableSlot(table, 0, 0);
        statusSlotPublish(down, STATUS_DOWN, 1, 0, 4, 2, 10);
        statusSlotMarkedDown(down, STATUS_REASON_CONNECT_REFUSED, 1000);
        // Row 1 was released above, yet its slot still gets counts, which lets the tests see that
        // a gone process stays in the sums.
        statusSlotPublish(statusTableSlot(table, 1, 0), STATUS_UP, 0, 2, 1, 0, 5);
        // In microseconds: one value under 1 ms, two between 1 and 5 ms, and one of 20 s that lies
        // past the last finite bound of 10 s.
        for (int64_t us : {500, 3000, 3000, 20000000}) statusSlotObserveTtfb(down, us);
    }
    // ASSERT macros need a void function, so a null result is reported with EXPECT and returned as
    // an empty string.
    std::string render(int32_t format, int32_t untracked = 0) {
        size_t length = 0;
        char* text = statusPageRender(table, format, 1030, untracked, &length);
        EXPECT_NE(text, nullptr);
        if (text == nullptr) return "";
        std::string s(text, length);
        free(text);
        // Equal lengths show that the reported length leaves out the terminator and that the text
        // has no embedded NUL.
        EXPECT_EQ(s.size(), strlen(s.c_str()));
        return s;
    }
    // Backing storage for table, which points into it, so it must not be resized after SetUp.
    std::vector<uint64_t> memory;
    StatusTable* table = nullptr;
};

// Each process's view with the sums over processes, a gone process's counts
// included, and the last mark-down's reason and age; names are escaped.
TEST_F(StatusPageTest, HtmlOneTablePerCluster) {
    const std::string html = render(STATUS_PAGE_HTML, 2);
    EXPECT_NE(html.find("<meta http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(html.find("<h2>Cluster c1</h2>"), std::string::npos);
    EXPECT_NE(html.find("<h2>Cluster c2</h2>"), std::string::npos);
    // Searching again from one past the first hit proves a single heading, although c1 has two
    // servers.
    EXPECT_EQ(html.find("<h2>Cluster c1</h2>", html.find("<h2>Cluster c1</h2>") + 1), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&quot;x\\"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // s1: partly down (101 down, 102 gone), counters summed over both processes
    EXPECT_NE(html.find("<td>s1</td><td>a1</td><td>2</td><td>down</td>"), std::string::npos);
    EXPECT_NE(html.find("101:down"), std::string::npos);
    EXPECT_NE(html.find("102:up(gone)"), std::string::npos);
    // The age is 1030 - 1000 = 30 s. The sums are pending 1+0, failed 4+1, affinity 2+0 and total
    // 10+5.
    EXPECT_NE(html.find("connection refused, 30 s ago</td><td>1</td><td>5</td><td>2</td><td>15</td>"),
              std::string::npos);
    // p50 in the 5 ms bucket, p99 beyond the last bound
    EXPECT_NE(html.find("<td>&le;5 ms</td><td>&gt;10000 ms</td><td>&gt;10000 ms</td>"), std::string::npos);
    EXPECT_NE(html.find("2 server(s) added by a reload are not tracked until restart"), std::string::npos);
}

// The JSON has every shown process and server with its per-process view.
TEST_F(StatusPageTest, JsonFields) {
    const std::string json = render(STATUS_PAGE_JSON);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(json.rfind("{\"now\":1030,", 0), 0u);
    EXPECT_NE(json.find("{\"row\":0,\"pid\":101,\"state\":\"live\""), std::string::npos);
    EXPECT_NE(json.find("{\"row\":1,\"pid\":102,\"state\":\"stale\""), std::string::npos);
    EXPECT_NE(json.find("\"name\":\"<b>\\\"x\\\\\""), std::string::npos);
    EXPECT_NE(json.find("\"state\":\"down\",\"reason\":\"connection refused\",\"markedDownAt\":1000,"
                        "\"pending\":1,\"weight\":0,\"failed\":4,\"affinity\":2,\"total\":10,"
                        "\"ttfb\":{\"count\":4,\"sumSeconds\":20.006500"),
              std::string::npos);
    // JSON buckets hold their own counts: the overflow bucket has just the 20 s value, where the
    // Prometheus +Inf bucket has all 4.
    EXPECT_NE(json.find("{\"leMs\":null,\"count\":1}"), std::string::npos);
    EXPECT_EQ(json.find("\"row\":2"), std::string::npos);  // a free row is not shown
    // Brackets inside strings are counted too, so fixture names must not contain unbalanced ones.
    int depth = 0;
    for (char c : json) {
        depth += (c == '{' || c == '[') - (c == '}' || c == ']');
        ASSERT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
}

// Every sample line is name{labels} value, each metric has HELP and TYPE,
// histogram buckets are cumulative and end in +Inf equal to the count.
TEST_F(StatusPageTest, PrometheusText) {
    const std::string prom = render(STATUS_PAGE_PROMETHEUS, 1);
    // A label value is read as plain characters or backslash pairs, so an escaped quote does not
    // end it. The label block is optional for metrics without a server.
    const std::regex sample(R"(^([a-z_]+)(\{cluster="(?:[^"\\]|\\.)*",server="(?:[^"\\]|\\.)*"(,pid="\d+")?(,le="[^"]+")?\})? -?[0-9.]+$)");
    std::istringstream lines(prom);
    std::string line;
    std::vector<std::string> typed;
    int samples = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("# TYPE ", 0) == 0) {
            typed.push_back(line.substr(7, line.find(' ', 7) - 7));
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        std::string family = m[1];
        // Histogram samples carry a suffix that their TYPE line lacks, so it is cut off before the
        // comparison.
        for (const char* suffix : {"_bucket", "_sum", "_count"})
            if (family.size() > strlen(suffix) && family.compare(family.size() - strlen(suffix), std::string::npos,
                                                                 suffix) == 0 &&
                family.rfind("tolvaro_server_ttfb_seconds", 0) == 0)
                family = "tolvaro_server_ttfb_seconds";
        // A sample must follow the TYPE line of its own family; one that comes before any TYPE
        // line is compared with an empty name and fails.
        EXPECT_EQ(family, typed.empty() ? "" : typed.back()) << line;
        ++samples;
    }
    // Without this, empty output would pass the loop unchecked.
    EXPECT_GT(samples, 0);
    EXPECT_NE(prom.find("# TYPE tolvaro_server_requests_total counter"), std::string::npos);
    EXPECT_NE(prom.find("# TYPE tolvaro_server_ttfb_seconds histogram"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_requests_total{cluster=\"c1\",server=\"s1\",pid=\"101\"} 10\n"),
              std::string::npos);
    EXPECT_NE(prom.find("server=\"<b>\\\"x\\\\\""), std::string::npos);
    const std::string labels = "{cluster=\"c1\",server=\"s1\",pid=\"101\"";
    // Cumulative counts: 500 us gives 1 at 0.001, the two 3000 us values make 3 at 0.005, nothing
    // is added up to 10, and 20 s appears only in +Inf.
    EXPECT_NE(prom.find("tolvaro_server_ttfb_seconds_bucket" + labels + ",le=\"0.001\"} 1\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_ttfb_seconds_bucket" + labels + ",le=\"0.005\"} 3\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_ttfb_seconds_bucket" + labels + ",le=\"10\"} 3\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_ttfb_seconds_bucket" + labels + ",le=\"+Inf\"} 4\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_ttfb_seconds_count" + labels + "} 4\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_server_up" + labels + "} 0\n"), std::string::npos);
    EXPECT_NE(prom.find("tolvaro_untracked_servers 1\n"), std::string::npos);
}

TEST(StatusPageNullTest, NullTable) {
    EXPECT_EQ(statusPageRender(nullptr, STATUS_PAGE_JSON, 0, 0, nullptr), nullptr);
    EXPECT_STREQ(statusPageContentType(STATUS_PAGE_JSON), "application/json");
}

}  // namespace
