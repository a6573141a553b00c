#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_common_seams.h"
#include "qv_config.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_server_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"

namespace {

// Each "reading" of the file makes a Config stamped with its generation.
std::atomic<int> generation{0};

Config* buildStamped() {
    Config* config = configCreate();
    if (config == nullptr) return nullptr;
    configSetMaximumHeaders(config, generation.fetch_add(1) + 1);
    ServerGroup* group = serverGroupCreate();
    UriGroup* uris = uriGroupCreate();
    Uri* uri = uriCreate();
    Route* route = routeCreate();
    if (group == nullptr || uris == nullptr || uri == nullptr || route == nullptr) return nullptr;
    configAddServerGroup(config, group);
    uriSetName(uri, "/app*");
    if (uriGroupAddUri(uris, uri) != 1) return nullptr;
    configAddUriGroup(config, uris);
    routeSetServerGroup(route, group);
    routeSetUriGroup(route, uris);
    configAddRoute(config, route);
    return config;
}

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
    if (stamp < 1 || stamp > generation.load() || configGetReferenceCount(request->config) < 1) {
        brokenConfigs.fetch_add(1);
    }
    return RC_OK;
}

class ConfigReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        generation.store(0);
        brokenConfigs.store(0);
        qvCallbacks = &callbacks;
        tolvaroSeamSetConfigBuilder(&buildStamped);
        InitInfo init{"/etc/plugin-cfg.xml", "TestServer/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK);
    }
    void TearDown() override {
        requestHandler.store(&tolvaroRequestHandler);
        tolvaroSeamSetConfigBuilder(nullptr);
        configDestroy(qvConfig.exchange(nullptr));
        qvCallbacks = nullptr;
    }

    // Replaces the Config `reloads` times while `workers` threads run `work`
    // until the last replacement is done (and at least `minimum` times each).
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
            ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
            // a reading installs the standard handler; put the test's back
            if (handler != nullptr) requestHandler.store(handler);
            std::this_thread::yield();
        }
        stop.store(true);
        for (auto& thread : threads) thread.join();
    }

    LogCapture cap{LOG_DEBUG};
};

// Threads take and release references while the Config is replaced: each sees
// a whole Config no older than the one it saw before, and every replaced Config
// is destroyed exactly once, by the replacement or by its last release.
TEST_F(ConfigReferenceTest, EveryDeadConfigIsDestroyedOnceAndNoneInUse) {
    constexpr int kReloads = 25;
    std::atomic<int> stale{0};
    runWhileReloading(8, kReloads, 2000, [&] {
        thread_local int lastSeen = 0;
        Config* config = tolvaroGetConfig();
        int stamp = configGetMaximumHeaders(config);
        if (stamp < lastSeen || configGetReferenceCount(config) < 1) stale.fetch_add(1);
        lastSeen = stamp;
        std::this_thread::yield();
        tolvaroReleaseConfig(config);
    });
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(generation.load(), kReloads + 1);
    int destroyed = cap.count("qv_common: tolvaroReleaseConfig: Destroying config") +
                    cap.count("qv_common: tolvaroUpdateConfig: Destroying old config");
    EXPECT_EQ(destroyed, kReloads);
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: Setting old config to dead"), kReloads);
    EXPECT_EQ(configGetReferenceCount(qvConfig.load()), 0);
    EXPECT_EQ(configIsDead(qvConfig.load()), 0);
}

// Whole requests run while the Config is replaced: each handler finds the
// Config of its request intact, and every reference comes back.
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
            int rc = tolvaroHandleRequest(&info);
            // between a reading and the test's handler going back, the standard
            // handler gets the request and finds no server to send it to
            if (rc != RC_OK && rc != RC_NOT_FOUND) unexpected.fetch_add(1);
            if (info.pool != nullptr) unexpected.fetch_add(1);
        },
        &checkingHandler);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(brokenConfigs.load(), 0);
    int destroyed = cap.count("qv_common: tolvaroReleaseConfig: Destroying config") +
                    cap.count("qv_common: tolvaroUpdateConfig: Destroying old config");
    EXPECT_EQ(destroyed, kReloads);
    EXPECT_EQ(configGetReferenceCount(qvConfig.load()), 0);
}

}  // namespace
