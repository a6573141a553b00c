// Failures a chaos run meets, through a real httpd 2.4 with the module: a back
// end that sends its head and dies before the body, and a session whose server
// was killed. No request that could go elsewhere fails at the client.
#include <gtest/gtest.h>

#include <string>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

ResponsePlan named(const std::string& name) {
    ResponsePlan plan;
    plan.headers = {{"X-App", name}};
    plan.body = name;
    return plan;
}

class Apache24Failover : public ::testing::TestWithParam<std::string> {
   protected:
    void SetUp() override {
        // s1 sends its head and dies before the body; s2 answers.
        ResponsePlan dies = named(std::string(4000, 'x'));
        dies.closeAfterBodyBytes = 0;
        s1.setResponse(dies);
        s2.setResponse(named("s2"));
        ASSERT_TRUE(s1.start());
        ASSERT_TRUE(s2.start());
        ApacheConfig config;
        config.mpm = GetParam();
        config.pluginConfig = httpd.pluginConfig(mainClusterElements(
            serverElement("s1", s1.port(), "c1") + serverElement("s2", s2.port(), "c2"),
            "RetryInterval=\"600\""));
        std::string why;
        ASSERT_TRUE(httpd.start(config, &why)) << why;
    }

    TestAppServer s1, s2;
    ApacheServer httpd{MODULE_DIR};
};

// The head of s1 never reaches the client: a GET and a buffered POST are both
// answered whole by s2, and s1 is marked down, so later requests of the same
// httpd child go straight to s2.
TEST_P(Apache24Failover, HeadThenDeathIsServedByAnotherServer) {
    const std::string requests[] = {
        httpRequest("GET", "/app/page", "a.test"),
        httpRequest("POST", "/app/form", "a.test", "Content-Length: 8192\r\n",
                    std::string(8192, 'p')),
        httpRequest("GET", "/app/again", "a.test"),
    };
    for (const std::string& request : requests) {
        HttpReply reply = httpExchange(httpd.port(), request);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "s2");
        EXPECT_TRUE(reply.complete);
    }
    // Each httpd child learns of s1 once (the event MPM here runs one or two;
    // prefork may hand each request to another child).
    EXPECT_GE(s1.requestCount(), 1);
    EXPECT_LE(s1.requestCount(), GetParam() == "event" ? 2 : 3);
    ASSERT_EQ(s2.requestCount(), 3);
    EXPECT_EQ(s2.requests()[1].body, std::string(8192, 'p'));
    const std::string log = httpd.pluginLog();
    EXPECT_NE(log.find("qv_server: serverSetFailoverStatusJustMarkDown: Marking s1 down"),
              std::string::npos)
        << log;
}

// A session whose server was killed is answered by the other server on the
// first try, with "$QVFO".
TEST_P(Apache24Failover, SessionOnAKilledServerFailsOverAtOnce) {
    s1.stop();
    for (int i = 0; i < 5; ++i) {
        HttpReply reply = httpExchange(
            httpd.port(), httpRequest("GET", "/app/cart", "a.test", "Cookie: JSESSIONID=abc:c1\r\n"));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "s2");
    }
    ASSERT_EQ(s2.requestCount(), 5);
    for (const TestRequest& r : s2.requests()) {
        ASSERT_NE(r.header("$QVFO"), nullptr);
        EXPECT_EQ(*r.header("$QVFO"), "TRUE");
    }
    EXPECT_NE(httpd.pluginLog().find("Marking s1 down"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Mpm, Apache24Failover, ::testing::Values("event", "prefork"));

}  // namespace
