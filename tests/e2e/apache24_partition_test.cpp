// Partition routing through a real httpd 2.4: the first session request of a
// GetDWLMTable cluster fetches the table once (the table request with "-1"),
// then goes to the partition's owner without "$QVFO" and carrying the version
// held; the table never reaches the client; a client's own version header is
// replaced by the plug-in's.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
const std::string TABLE_REQUEST =
    "GET /_QV/PT HTTP/1.1\r\nHost: _QV_HAPART_WLMUPD:\r\n_QV_HAPRT_WLMVERSION: -1\r\n\r\n";

TestAppServer::Handler partitionServer(const std::string& name) {
    return [name](const TestRequest& r) {
        ResponsePlan plan;
        plan.headers = {{"$QVPT", "P1:c2;P2:c1"}, {"_QV_HAPRT_WLMVERSION", "7"}};
        plan.body = r.target == "/_QV/PT" ? "table" : name;
        return plan;
    };
}

TEST(Apache24Partition, FirstSessionRequestFetchesTheTableOnceAndGoesToTheOwner) {
    TestAppServer s1, s2;
    s1.setHandler(partitionServer("s1"));
    s2.setHandler(partitionServer("s2"));
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.pluginConfig = httpd.pluginConfig(mainClusterElements(
        serverElement("s1", s1.port(), "c1") + serverElement("s2", s2.port(), "c2"),
        "GetDWLMTable=\"true\""));
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;

    for (int i = 0; i < 3; ++i) {
        HttpReply reply = httpExchange(
            httpd.port(), httpRequest("GET", "/app/cart", "a.test",
                                      "Cookie: JSESSIONID=0000abc:P1\r\n"
                                      "_qv_haprt_wlmversion: forged\r\n"));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, "s2");
        EXPECT_EQ(reply.header("$QVPT"), nullptr);
        EXPECT_EQ(reply.header("_QV_HAPRT_WLMVERSION"), nullptr);
    }
    int fetches = 0;
    for (TestAppServer* s : {&s1, &s2}) {
        for (const TestRequest& r : s->requests()) {
            if (r.target != "/_QV/PT") continue;
            ++fetches;
            EXPECT_EQ(r.raw, TABLE_REQUEST);
        }
    }
    // one child here: the table is fetched once (a second child would fetch its own)
    EXPECT_GE(fetches, 1);
    EXPECT_LE(fetches, 2);
    for (const TestRequest& r : s2.requests()) {
        if (r.target == "/_QV/PT") continue;
        EXPECT_EQ(r.header("$QVFO"), nullptr);
        int versions = 0;
        for (const auto& header : r.headers) versions += strcasecmp(header.first.c_str(), "_QV_HAPRT_WLMVERSION") == 0;
        EXPECT_EQ(versions, 1);
        ASSERT_NE(r.header("_QV_HAPRT_WLMVERSION"), nullptr);
        EXPECT_NE(*r.header("_QV_HAPRT_WLMVERSION"), "forged");
    }
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
