// Reloads that hand pooled back-end connections to the new configuration
// while many threads run requests through the same transports.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config_files.h"
#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_os.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1'700'000'000;
constexpr int64_t MTIME = 1'600'000'000;
constexpr int THREADS = 6;
constexpr int RELOADS = 40;

std::string configText(int generation, int port1, int port2) {
    std::string text = "<Config RefreshInterval=\"-1\">\n  <ServerCluster Name=\"c1\">\n";
    const int ports[] = {port1, port2};
    for (int i = 0; i < 2; ++i) {
        text += "    <Server Name=\"s" + std::to_string(i + 1) + "\" LoadBalanceWeight=\"" +
                std::to_string(1 + (generation + i) % 5) +
                "\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(ports[i]) +
                "\" Protocol=\"http\"/></Server>\n";
    }
    return text +
           "  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c1\" UriGroup=\"u\"/>\n"
           "</Config>\n";
}

// A GET for /app/page through the whole request path; true when answered "ok".
bool get() { return forwardGet("/app/page"); }

// Request threads keep every connection of both servers busy while the file
// is reloaded again and again with new weights: no request fails, and the
// servers never see more connections than there are threads, since each
// reload hands the idle ones over and the requests that ran across it give
// theirs back into the pool the new configuration uses. Old configurations
// are destroyed by whichever thread releases them last, while the others
// use the pool they shared. Then s2 moves to a third server: its old
// connections are all closed once no request holds an old configuration,
// and when the last configuration goes every connection is closed.
TEST(TransportReloadConcurrencyTest, ReloadsKeepPooledConnectionsWhileRequestsRun) {
    osSetTime(T0);
    TestHostCallbacks host;
    TestAppServer apps[3];
    for (auto& app : apps) {
        ASSERT_TRUE(app.start());
        app.setRecording(false);
    }
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("plugin-cfg.xml");
    ASSERT_TRUE(writeFileWithMtime(path, configText(0, apps[0].port(), apps[1].port()), MTIME));
    InitInfo init{path.c_str(), "ReloadTest/1.0"};
    ASSERT_EQ(tolvaroInit(&init), RC_OK);
    LogCapture cap(LOG_WARNING);

    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::atomic<long> served{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            while (!stop.load()) {
                if (!get()) failed.fetch_add(1);
                served.fetch_add(1);
            }
        });
    }
    auto letRequestsRun = [&](long count) {
        const long before = served.load();
        while (served.load() < before + count) std::this_thread::yield();
    };

    letRequestsRun(50);
    for (int g = 1; g <= RELOADS; ++g) {
        ASSERT_TRUE(
            writeFileWithMtime(path, configText(g, apps[0].port(), apps[1].port()), MTIME + g));
        ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
        letRequestsRun(10);
    }
    EXPECT_LE(apps[0].acceptedConnections(), THREADS);
    EXPECT_LE(apps[1].acceptedConnections(), THREADS);
    EXPECT_EQ(apps[0].closedConnections() + apps[1].closedConnections(), 0);

    ASSERT_TRUE(writeFileWithMtime(path, configText(0, apps[0].port(), apps[2].port()),
                                   MTIME + RELOADS + 1));
    ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
    letRequestsRun(200);
    stop.store(true);
    for (auto& worker : workers) worker.join();

    EXPECT_EQ(failed.load(), 0) << cap.dump();
    // (requests of the old configuration may still have opened one or two)
    EXPECT_LE(apps[1].acceptedConnections(), THREADS);
    EXPECT_TRUE(apps[1].waitForClosedConnections(apps[1].acceptedConnections(), 5000));
    EXPECT_LE(apps[0].acceptedConnections(), THREADS);
    EXPECT_EQ(apps[0].closedConnections(), 0);
    EXPECT_GE(apps[2].acceptedConnections(), 1);

    configDestroy(qvConfig.exchange(nullptr));
    EXPECT_TRUE(apps[0].waitForClosedConnections(apps[0].acceptedConnections(), 5000));
    EXPECT_TRUE(apps[2].waitForClosedConnections(apps[2].acceptedConnections(), 5000));
    configLastModTime.store(0);
    osSetTime(0);
}

}  // namespace
