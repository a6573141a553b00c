// Request metrics through the whole request: the "rmcorrelator" header that
// reaches a real application server, and the trace line with its byte counts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client_host.h"
#include "config_files.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request_info.h"
#include "test_app_server.h"

namespace {

std::string configText(uint16_t port, const std::string& metrics) {
    return "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\">\n"
           "  <ServerCluster Name=\"c\" RemoveSpecialHeaders=\"true\">\n"
           "    <Server Name=\"s1\" ConnectTimeout=\"5\" ServerIOTimeout=\"10\">\n"
           "      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) +
           "\" Protocol=\"http\"/>\n"
           "    </Server>\n  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c\" UriGroup=\"u\"/>\n" +
           metrics + "</Config>\n";
}

// The tests lean on this filter: "/shop/a" matches "/shop*" and is measured, while "/home" does
// not match and is filtered out.
const std::string METRICS_ON =
    "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"false\" loggingEnabled=\"true\" traceLevel=\"HOPS\">\n"
    "    <filters type=\"URI\" enable=\"true\"><filterValues value=\"/shop*\" enable=\"true\"/></filters>\n"
    "  </RequestMetrics>\n";

// The callbacks, configuration and modification time used here are process-wide, so TearDown puts
// them back for the next test. A test calls start() with its metrics element, sends requests with
// request(), then reads the log through traceLines().
class ReqMetricsRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvCallbacks = &testClientCallbacks;
        ASSERT_TRUE(app.start());
        ResponsePlan plan;
        // The tests compare this size with what the client receives and with bytesOut=1024 in the
        // trace line, so change them together.
        plan.body = std::string(1024, 'x');
        app.setResponse(plan);
    }
    void TearDown() override {
        // The exchange takes the configuration out of the global before it is destroyed, so the
        // global never points at a destroyed one.
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        qvCallbacks = nullptr;
    }
    // Each file gets the same fixed modification time, which lets a test write a newer one later
    // by passing a larger value.
    void start(const std::string& metrics) {
        ASSERT_TRUE(writeFileWithMtime(path, configText(app.port(), metrics), 1'600'000'000));
        InitInfo init{path.c_str(), "TestServer/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK) << cap.dump();
    }
    // One request for `uri`; returns the core's status.
    int request(const char* method, const std::string& uri, TestClient& client) {
        RequestInfo info{};
        requestInfoInit(&info);
        // The request fields take a mutable char*, so the URI is copied; both fields share this
        // buffer, which lives until the call has returned.
        std::string uriCopy = uri;
        info.hostname = const_cast<char*>("shop.example");
        info.method = const_cast<char*>(method);
        info.uri = uriCopy.data();
        info.encodedUri = uriCopy.data();
        info.port = 80;
        info.time = osTime();
        info.callbackArg = &client;
        return tolvaroHandleRequest(&info);
    }
    // rfind with position 0 can match only at the start of the text, so this keeps lines that
    // begin with " parent:". Call cap.clear() before a request to see that request's lines alone.
    std::vector<std::string> traceLines() const {
        std::vector<std::string> found;
        for (const CapturedLine& line : cap.lines())
            if (line.level == LOG_PLUGIN && line.text.rfind(" parent:", 0) == 0) found.push_back(line.text);
        return found;
    }

    LogCapture cap{LOG_ERROR};
    TempDir dir;
    // Initialised from `dir`, which must therefore stay declared above it.
    std::string path = dir.file("plugin-cfg.xml");
    TestAppServer app;
};

// Measured requests carry consecutive reqids with no gap for a filtered one,
// a filtered request carries "filterOut"; each measured one writes one trace
// line with the bytes read from the client (Content-Length or chunked) and relayed.
TEST_F(ReqMetricsRequestTest, CorrelatorHeaderAndTraceLines) {
    start(METRICS_ON);
    struct Case {
        const char* method;
        const char* uri;
        std::vector<std::pair<std::string, std::string>> headers;
        std::vector<std::string> body;
        bool measured;
        // Payload bytes only, without chunk framing: "abc" and "defgh" give 8.
        int bytesIn;
    } cases[] = {
        {"GET", "/shop/a", {}, {}, true, 0},
        {"GET", "/home", {}, {}, false, 0},
        {"POST", "/shop/b", {{"Content-Length", "10"}}, {"12345", "67890"}, true, 10},
        {"POST", "/shop/c", {{"Transfer-Encoding", "chunked"}}, {"abc", "defgh"}, true, 8},
    };
    // Other tests in the process may have used reqids already, so the first measured request sets
    // the base instead of a fixed number.
    uint64_t firstReqid = 0;
    int measured = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        cap.clear();
        TestClient client;
        client.headers = c.headers;
        client.body = c.body;
        ASSERT_EQ(request(c.method, c.uri, client), RC_OK) << cap.dump();
        EXPECT_EQ(client.received.size(), 1024u);
        // A named copy keeps the request alive while `header`, a pointer obtained from it, is in
        // use.
        const TestRequest seen = app.lastRequest();
        const std::string* header = seen.header("rmcorrelator");
        ASSERT_NE(header, nullptr);
        std::vector<std::string> lines = traceLines();
        if (!c.measured) {
            EXPECT_EQ(*header, "filterOut");
            EXPECT_TRUE(lines.empty()) << cap.dump();
            // Skips ++measured, so "/home" uses no number: "/shop/a", "/shop/b" and "/shop/c"
            // expect the base plus 0, 1 and 2.
            continue;
        }
        const std::string prefix = "ver=1,ip=";
        ASSERT_EQ(header->rfind(prefix, 0), 0u) << *header;
        const size_t at = header->find(",reqid=");
        ASSERT_NE(at, std::string::npos);
        // The 7 skips ",reqid=" itself; stoull then stops at the comma after the digits.
        const uint64_t reqid = std::stoull(header->substr(at + 7));
        if (measured == 0) firstReqid = reqid;
        EXPECT_EQ(reqid, firstReqid + (uint64_t)measured) << "no gap, filtered requests take none";
        ++measured;
        EXPECT_NE(header->find(",pid=" + std::to_string(getpid()) + ","), std::string::npos);
        // ",event=1" is 8 characters long, so this checks that the header ends with it.
        EXPECT_EQ(header->substr(header->size() - 8), ",event=1");
        ASSERT_EQ(lines.size(), 1u) << cap.dump();
        // Parent and current both equal the header sent to the server. The comparison stops at
        // "elapsed=" because the time after it varies.
        EXPECT_EQ(lines[0].rfind(" parent:" + *header + " - current:" + *header +
                                     " type=HTTP detail=" + c.uri + " elapsed=", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find(" bytesIn=" + std::to_string(c.bytesIn) + " bytesOut=1024"),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(seen.body.size(), (size_t)c.bytesIn);
    }
}

// With a trace level of NONE, or with logging off, no header goes out and no
// trace line is written.
TEST_F(ReqMetricsRequestTest, NoHeaderWithoutTraceLevelOrLogging) {
    for (const char* attributes : {"loggingEnabled=\"true\" traceLevel=\"NONE\"",
                                   "loggingEnabled=\"false\" traceLevel=\"HOPS\""}) {
        SCOPED_TRACE(attributes);
        // Removes the configuration left by the previous pass before start() installs the next
        // one.
        configDestroy(qvConfig.exchange(nullptr));
        // No filters element is given, so a missing header comes from the attributes and not from
        // a filtered URI.
        start(std::string("  <RequestMetrics rmEnabled=\"true\" ") + attributes + "/>\n");
        cap.clear();
        TestClient client;
        ASSERT_EQ(request("GET", "/shop/a", client), RC_OK) << cap.dump();
        EXPECT_EQ(app.lastRequest().header("rmcorrelator"), nullptr);
        EXPECT_TRUE(traceLines().empty()) << cap.dump();
    }
}

// A request that fails (the server answers nothing) still writes its trace
// line, with the bytes reached.
TEST_F(ReqMetricsRequestTest, FailedRequestStillWritesItsTraceLine) {
    start(METRICS_ON);
    ResponsePlan plan;
    plan.closeWithoutAnswer = true;
    app.setResponse(plan);
    TestClient client;
    client.headers = {{"Content-Length", "4"}};
    client.body = {"abcd"};
    EXPECT_NE(request("POST", "/shop/x", client), RC_OK);
    std::vector<std::string> lines = traceLines();
    ASSERT_EQ(lines.size(), 1u) << cap.dump();
    EXPECT_NE(lines[0].find(" bytesIn=4 bytesOut=0"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// The counter belongs to the process: a configuration read again goes on
// from where the previous one stopped.
TEST_F(ReqMetricsRequestTest, ReqidsContinueAcrossAReading) {
    start(METRICS_ON);
    // Returns UINT64_MAX on failure, since gtest's ASSERT macros need a function returning void.
    auto reqid = [this]() -> uint64_t {
        TestClient client;
        if (request("GET", "/shop/r", client) != RC_OK) return UINT64_MAX;
        const TestRequest seen = app.lastRequest();
        const std::string* header = seen.header("rmcorrelator");
        if (header == nullptr || header->find(",reqid=") == std::string::npos) return UINT64_MAX;
        return std::stoull(header->substr(header->find(",reqid=") + 7));
    };
    const uint64_t before = reqid();
    ASSERT_NE(before, UINT64_MAX) << cap.dump();
    // The text is unchanged; only the modification time moves, 100 seconds past the one start()
    // wrote.
    ASSERT_TRUE(writeFileWithMtime(path, configText(app.port(), METRICS_ON), 1'600'000'100));
    ASSERT_EQ(tolvaroUpdateConfig(), RC_OK) << cap.dump();
    EXPECT_EQ(reqid(), before + 1);
}

}  // namespace
