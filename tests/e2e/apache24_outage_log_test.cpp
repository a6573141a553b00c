// The plug-in log through a real httpd 2.4 while a session's server is down:
// the warning that each such request gives is written a bounded number of
// times, not once per request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// A few seconds of sessions on a stopped server, at LogLevel Warn, in a
// cluster without PrimaryServers: every request is served by the other
// server, and each child writes "PrimaryServer tag missing from config" once
// in the minute instead of once per request.
TEST(Apache24OutageLog, RepeatedWarningIsWrittenOncePerMinutePerChild) {
    TestAppServer s1, s2;
    ASSERT_TRUE(s1.start());
    ASSERT_TRUE(s2.start());
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.pluginConfig =
        httpd.pluginConfig(mainClusterElements(serverElement("s1", s1.port(), "c1") +
                                                   serverElement("s2", s2.port(), "c2"),
                                               "RetryInterval=\"600\""),
                           "", "Warn");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    s1.stop();

    const std::string request =
        httpRequest("GET", "/app/cart", "a.test", "Cookie: JSESSIONID=0000abcdef:c1\r\n");
    std::atomic<int> served{0}, failed{0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (std::chrono::steady_clock::now() < deadline) {
                HttpReply reply = httpExchange(httpd.port(), request);
                (reply.status == 200 ? served : failed)++;
            }
        });
    }
    for (auto& client : clients) client.join();

    EXPECT_EQ(failed.load(), 0);
    ASSERT_GT(served.load(), 20);
    EXPECT_EQ(s2.requestCount(), served.load());
    // The harness's event MPM runs at most two children, each with its own copy of the group.
    int lines = countOccurrences(httpd.pluginLog(), "PrimaryServer tag missing from config");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, 2) << served.load() << " requests";
    ASSERT_TRUE(httpd.stop());
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
