#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config_files.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"

namespace {

constexpr int64_t T0 = 1'700'000'000;
constexpr int64_t MTIME = 1'600'000'000;
constexpr int STAMP_BASE = 100;  // generation g is stamped STAMP_BASE + g

std::string configText(int generation) {
    return "<Config RefreshInterval=\"1\" HTTPMaxHeaders=\"" +
           std::to_string(STAMP_BASE + generation) +
           "\">\n"
           "  <ServerCluster Name=\"c1\">\n"
           "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
           "  </ServerCluster>\n"
           "  <Route ServerCluster=\"c1\"/>\n"
           "</Config>\n";
}

// The stamp of the Config in force, looked at through a reference of its own:
// a Config read without one may be destroyed under the reader.
int stampInForce() {
    Config* config = tolvaroGetConfig();
    int stamp = configGetMaximumHeaders(config);
    tolvaroReleaseConfig(config);
    return stamp;
}

const char BROKEN_CONFIG[] = "<Config RefreshInterval=\"1\">\n  <ServerCluster";

// Waits (yielding, never sleeping) until `done` holds, testing it every
// `spinsPerTest` yields; gives up after ten seconds.
template <typename Condition>
bool waitFor(Condition done, long spinsPerTest = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        for (long i = 0; i < spinsPerTest; ++i) std::this_thread::yield();
    }
    return done();
}

// Request threads begin and end requests (which run the refresh protocol and
// hold their Config in between) while the file is replaced, once by a broken
// file. No thread ever finds its Config changed or released under it, the
// broken file is read once, and every replaced Config is destroyed exactly once.
TEST(ConfigReloadConcurrencyTest, ReplacedConfigsAreDestroyedOnlyWhenUnused) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.file("plugin-cfg.xml");
    ASSERT_TRUE(writeFileWithMtime(path, configText(1), MTIME + 1));
    osSetTime(T0);
    InitInfo init{path.c_str(), "ReloadTest/1.0"};
    ASSERT_EQ(tolvaroInit(&init), RC_OK);

    constexpr int kGenerations = 8;       // 1 is loaded at start, 2..8 replace it
    constexpr int kBrokenGeneration = 4;  // a broken file takes its place
    LogCapture cap(LOG_DEBUG);
    std::atomic<bool> stop{false};
    std::atomic<int> faults{0};
    std::atomic<long> requests{0};

    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            int lastSeen = 0;
            while (!stop.load()) {
                RequestInfo info;
                requestInfoInit(&info);
                char host[] = "localhost";
                char uri[] = "/app";
                info.hostname = host;
                info.uri = uri;
                info.encodedUri = uri;
                info.time = osTime();
                QVRequest request;
                requestInit(&request);
                requestSetRequestInfo(&request, &info);
                if (tolvaroBeginRequest(&request) != RC_OK) {
                    faults.fetch_add(1);
                    continue;
                }
                Config* config = request.config;
                int stamp = configGetMaximumHeaders(config);
                if (stamp <= STAMP_BASE || stamp > STAMP_BASE + kGenerations || stamp < lastSeen ||
                    configGetReferenceCount(config) < 1) {
                    faults.fetch_add(1);
                }
                lastSeen = stamp;
                std::this_thread::yield();  // a reload may happen while the Config is held
                if (configGetMaximumHeaders(config) != stamp ||
                    configGetReferenceCount(config) < 1) {
                    faults.fetch_add(1);
                }
                tolvaroEndRequest(&request);
                requests.fetch_add(1);
            }
        });
    }

    int published = 0;
    for (int g = 2; g <= kGenerations; ++g) {
        const int64_t mtime = MTIME + g;
        const bool broken = g == kBrokenGeneration;
        ASSERT_TRUE(writeFileWithMtime(path, broken ? BROKEN_CONFIG : configText(g), mtime));
        osAdvanceTime(2);  // past the next stat time
        ASSERT_TRUE(waitFor([&] { return configLastModTime.load() == mtime; }))
            << "generation " << g;
        if (broken) {
            // (the capture is copied for each look, so look seldom)
            ASSERT_TRUE(waitFor(
                [&] {
                    return cap.count(
                               "qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:") ==
                           1;
                },
                10'000));
            // Several more intervals pass over the unchanged broken file.
            for (int i = 0; i < 3; ++i) {
                long before = requests.load();
                osAdvanceTime(2);
                ASSERT_TRUE(waitFor([&] { return requests.load() > before + 50; }));
            }
            continue;
        }
        ++published;
        ASSERT_TRUE(waitFor([&] { return stampInForce() == STAMP_BASE + g; }));
    }
    long before = requests.load();
    ASSERT_TRUE(waitFor([&] { return requests.load() > before + 50; }));
    stop.store(true);
    for (auto& worker : workers) worker.join();

    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:"), 1)
        << "the broken file was read again without changing";
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: Updated configuration"), published);
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: Setting old config to dead"), published);
    int destroyed = cap.count("qv_common: tolvaroReleaseConfig: Destroying config") +
                    cap.count("qv_common: tolvaroUpdateConfig: Destroying old config");
    EXPECT_EQ(destroyed, published) << "a dead Config was kept or destroyed twice";
    Config* current = qvConfig.exchange(nullptr);
    EXPECT_EQ(configGetMaximumHeaders(current), STAMP_BASE + kGenerations);
    EXPECT_EQ(configGetReferenceCount(current), 0);
    EXPECT_EQ(configIsDead(current), 0);
    configDestroy(current);
    configLastModTime.store(0);
    osSetTime(0);
}

// A loaded configuration whose file is then replaced by a FIFO with a newer
// modification time: a reading of it waits until the test writes the data,
// which stands in for slow name resolution.
class SlowReading : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(writeFileWithMtime(path, configText(1), MTIME + 1));
        InitInfo init{path.c_str(), "ReloadTest/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK);
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        struct timespec times[2] = {{MTIME + 2, 0}, {MTIME + 2, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    void TearDown() override {
        Config* current = qvConfig.exchange(nullptr);
        EXPECT_EQ(configGetMaximumHeaders(current), STAMP_BASE + 2);
        configDestroy(current);
        configLastModTime.store(0);
    }
    // Waits until a reader has the FIFO open; the descriptor to feed it, or -1.
    int openFeed() {
        int feed = -1;
        waitFor([&] { return (feed = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
        return feed;
    }
    // Writes the newer configuration and lets the reading end.
    void finishReading(int feed) {
        const std::string text = configText(2);
        EXPECT_EQ(write(feed, text.data(), text.size()), (ssize_t)text.size());
        close(feed);
    }

    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
};

// While a file is being read (here the reader waits for the data of a FIFO
// that stands in for slow name resolution), requests still take and release
// references to the current Config; the new one is published when the
// reading ends.
TEST_F(SlowReading, ReadingDoesNotHoldUpRequests) {
    std::atomic<int> readStatus{-1};
    std::thread reader([&] { readStatus.store(tolvaroUpdateConfig()); });
    int feed = openFeed();
    ASSERT_GE(feed, 0);

    std::atomic<bool> served{false};
    std::thread request([&] {
        for (int i = 0; i < 100; ++i) {
            Config* config = tolvaroGetConfig();
            bool current = configGetMaximumHeaders(config) == STAMP_BASE + 1;
            tolvaroReleaseConfig(config);
            if (!current) return;
        }
        served.store(true);
    });
    bool servedWhileReading = waitFor([&] { return served.load(); });
    EXPECT_EQ(readStatus.load(), -1) << "the reading ended before its file was written";

    finishReading(feed);
    reader.join();
    request.join();
    EXPECT_TRUE(servedWhileReading) << "requests waited for the reading";
    EXPECT_TRUE(served.load());
    EXPECT_EQ(readStatus.load(), RC_OK);
}

// A request that finds the file changed while another thread is reading it
// does not wait for that reading (requests, httpd's own static ones too, must
// not queue behind it) and reports no reload of its own: it goes on with the
// published configuration.
TEST_F(SlowReading, RequestsDoNotWaitForAnotherThreadsReading) {
    std::atomic<int> readStatus{-1};
    std::atomic<int> readPublished{-1};
    std::thread reader([&] {
        int published = 0;
        readStatus.store(tolvaroRefreshConfig(&published));
        readPublished.store(published);
    });
    int feed = openFeed();
    ASSERT_GE(feed, 0);

    std::atomic<int> otherStatus{-1};
    std::atomic<int> otherPublished{-1};
    std::thread other([&] {
        int published = -1;
        otherStatus.store(tolvaroRefreshConfig(&published));
        otherPublished.store(published);
    });
    const bool wentOn = waitFor([&] { return otherStatus.load() != -1; });
    EXPECT_TRUE(wentOn) << "the request waited for the other thread's reading";
    EXPECT_EQ(readStatus.load(), -1);

    finishReading(feed);
    reader.join();
    other.join();
    EXPECT_EQ(otherStatus.load(), RC_OK);
    EXPECT_EQ(otherPublished.load(), 0);
    EXPECT_EQ(readStatus.load(), RC_OK);
    EXPECT_EQ(readPublished.load(), 1);
}

}  // namespace
