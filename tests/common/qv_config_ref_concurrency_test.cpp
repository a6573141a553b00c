#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "config_files.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "test_app_server.h"

namespace {

constexpr int STAMP_BASE = 100;  // generation g of the file is stamped STAMP_BASE + g
constexpr int64_t MTIME = 1'600'000'000;

// Generation `generation` of the file: its HTTPMaxHeaders stamps the Config
// read from it; one route for /app* to one server. Refresh is off, so that
// only the test's own readings replace the Config. No Log element: qvLog stays
// the test's capture.
std::string configText(int generation, uint16_t port) {
    return "<?xml version=\"1.0\"?>\n"
           "<Config RefreshInterval=\"-1\" HTTPMaxHeaders=\"" +
           std::to_string(STAMP_BASE + generation) +
           "\">\n"
           "  <ServerCluster Name=\"c1\">\n"
           "    <Server Name=\"s1\" ConnectTimeout=\"5\" ServerIOTimeout=\"10\">\n"
           "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port) +
           "\" Protocol=\"http\"/>\n"
           "    </Server>\n"
           "  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/app*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c1\" UriGroup=\"u\"/>\n"
           "</Config>\n";
}

// The newest generation whose file has been handed to a reading.
std::atomic<int> published{0};

int getHeaders(RequestInfo*, HtRequest*, int) { return 0; }
int getExtendedInfo(RequestInfo*) { return 0; }
int readBody(RequestInfo*, char*, int, int* bytesRead) {
    *bytesRead = 0;
    return 0;
}
int writeHeaders(RequestInfo*, HtResponse*) { return 0; }
int writeBody(RequestInfo*, const char*, int) { return 0; }
HostCallbacks callbacks = {getHeaders, getExtendedInfo, readBody, writeHeaders, writeBody, nullptr};

// The handler checks that the Config its request holds is still whole.
std::atomic<int> brokenConfigs{0};
int checkingHandler(QVRequest* request) {
    int stamp = configGetMaximumHeaders(request->config);
    if (stamp <= STAMP_BASE || stamp > STAMP_BASE + published.load() ||
        configGetReferenceCount(request->config) < 1) {
        brokenConfigs.fetch_add(1);
    }
    return RC_OK;
}

class ConfigReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        published.store(1);
        brokenConfigs.store(0);
        qvCallbacks = &callbacks;
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(writeFileWithMtime(path, configText(1, app.port()), MTIME + 1));
        InitInfo init{path.c_str(), "TestServer/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK);
    }
    void TearDown() override {
        requestHandler.store(&tolvaroRequestHandler);
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        qvCallbacks = nullptr;
    }

    // Replaces the file `reloads` times, reading each new one, while `workers`
    // threads run `work` until the last reading is done (and at least
    // `minimum` times each).
    template <typename Work>
    void runWhileReloading(int workers, int reloads, int minimum, Work work, RequestHandler handler = nullptr) {
        std::atomic<bool> stop{false};
        std::atomic<int> running{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < workers; ++t) {
            threads.emplace_back([&] {
                running.fetch_add(1);
                for (int i = 0; i < minimum || !stop.load(); ++i) work();
            });
        }
        while (running.load() < workers) std::this_thread::yield();
        for (int r = 0; r < reloads; ++r) {
            const int generation = published.load() + 1;
            EXPECT_TRUE(writeFileWithMtime(path, configText(generation, app.port()), MTIME + generation));
            published.store(generation);
            EXPECT_EQ(tolvaroUpdateConfig(), RC_OK);
            // a reading installs the standard handler; put the test's back
            if (handler != nullptr) requestHandler.store(handler);
            std::this_thread::yield();
        }
        stop.store(true);
        for (auto& thread : threads) thread.join();
    }

    LogCapture cap{LOG_DEBUG};
    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    TestAppServer app;
};

// Threads take and release references while the file is replaced and read
// again: each sees a whole Config no older than the one it saw before, and
// every replaced Config is destroyed exactly once, by the replacement or by
// its last release.
TEST_F(ConfigReferenceTest, EveryDeadConfigIsDestroyedOnceAndNoneInUse) {
    constexpr int kReloads = 25;
    std::atomic<int> stale{0};
    runWhileReloading(8, kReloads, 2000, [&] {
        thread_local int lastSeen = 0;
        Config* config = tolvaroGetConfig();
        int stamp = configGetMaximumHeaders(config);
        if (stamp < lastSeen || stamp <= STAMP_BASE || configGetReferenceCount(config) < 1) stale.fetch_add(1);
        lastSeen = stamp;
        std::this_thread::yield();
        tolvaroReleaseConfig(config);
    });
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(configGetMaximumHeaders(qvConfig.load()), STAMP_BASE + kReloads + 1) << "every file was read";
    int destroyed = cap.count("qv_common: tolvaroReleaseConfig: Destroying config") +
                    cap.count("qv_common: tolvaroUpdateConfig: Destroying old config");
    EXPECT_EQ(destroyed, kReloads);
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: Setting old config to dead"), kReloads);
    EXPECT_EQ(configGetReferenceCount(qvConfig.load()), 0);
    EXPECT_EQ(configIsDead(qvConfig.load()), 0);
}

// Whole requests run while the file is replaced and read again: each handler
// finds the Config of its request intact, and every reference comes back.
TEST_F(ConfigReferenceTest, RequestsKeepTheirConfigAcrossReloads) {
    requestHandler.store(&checkingHandler);
    constexpr int kReloads = 10;
    std::atomic<int> unexpected{0};
    runWhileReloading(
        6, kReloads, 300,
        [&] {
            RequestInfo info;
            requestInfoInit(&info);
            char uri[] = "/app";
            info.uri = uri;
            info.encodedUri = uri;
            // Between a reading and the test's handler going back, the standard
            // handler gets the request and forwards it to the application server.
            int rc = tolvaroHandleRequest(&info);
            if (rc != RC_OK) unexpected.fetch_add(1);
            if (info.pool != nullptr) unexpected.fetch_add(1);
        },
        &checkingHandler);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(brokenConfigs.load(), 0);
    EXPECT_EQ(configGetMaximumHeaders(qvConfig.load()), STAMP_BASE + kReloads + 1) << "every file was read";
    int destroyed = cap.count("qv_common: tolvaroReleaseConfig: Destroying config") +
                    cap.count("qv_common: tolvaroUpdateConfig: Destroying old config");
    EXPECT_EQ(destroyed, kReloads);
    EXPECT_EQ(configGetReferenceCount(qvConfig.load()), 0);
}

}  // namespace
