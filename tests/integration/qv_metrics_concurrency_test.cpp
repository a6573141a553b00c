// Request metrics, ARM and the transport cache under many threads at once:
// reqids stay unique and gapless, the process registers with ARM once however
// many first requests arrive together, and one transport is made per host,
// port and protocol.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "arm_agent/arm_agent_on_path.h"
#include "lib_arm.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_reqmetrics.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_request_info.h"
#include "qv_transport_cache.h"
#include "qv_wlm.h"

namespace {

ArmAgentOnPath runWithAgentOnPath;

constexpr int THREADS = 8;

// Threads starting requests together each get their own reqid, and together
// they use every value from the first to the last.
TEST(MetricsConcurrency, ReqidsAreUniqueAndGapless) {
    QVReqMetrics* rm = reqMetricsCreate();
    ASSERT_NE(rm, nullptr);
    reqMetricsSetRmEnabled(rm, "true");
    reqMetricsSetTraceLevel(rm, "HOPS");
    constexpr int PER_THREAD = 500;
    std::vector<std::vector<uint64_t>> seen(THREADS);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < PER_THREAD; ++i) {
                RequestInfo info{};
                requestInfoInit(&info);
                info.pool = mpoolCreate();
                info.uri = const_cast<char*>("/x");
                ReqMetricsCorrelator* c = reqMetricsReqStart(rm, &info);
                if (c != nullptr) seen[t].push_back(c->reqid);
                mpoolDestroy(info.pool);
            }
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    std::vector<uint64_t> all;
    for (const auto& v : seen) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), (size_t)THREADS * PER_THREAD);
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i], all[i - 1] + 1);
    reqMetricsDestroy(rm);
}

// First requests of many threads arriving together register the process once
// and all get the same, initialised record.
TEST(MetricsConcurrency, ArmRegistersTheProcessOnce) {
    const std::string record = "/tmp/qv_metrics_concurrency_" + std::to_string(getpid()) + ".txt";
    setenv("ARM_TEST_RECORD", record.c_str(), 1);
    ASSERT_EQ(loadArmLibrary(), 1);
    std::vector<ArmInitArgs*> got(THREADS, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            got[t] = armProcessRecord("TestServer/1.0");
            ArmReqArgs* req = armReqCreate();
            armReqDestroy(req);
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (ArmInitArgs* g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0]->initialized, 1);
    std::ifstream in(record);
    int registrations = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(" register_application ") != std::string::npos) ++registrations;
    EXPECT_EQ(registrations, 1);
    unlink(record.c_str());
}

// Threads asking the cache for the same entry all get one transport; another
// port or protocol is another transport.
TEST(MetricsConcurrency, CacheMakesOneTransportPerEntry) {
    ASSERT_EQ(transportCacheInitialize(), 1);
    WlmServerEntry entries[] = {{"127.0.0.1", 18080, 1, {}}, {"LOCALHOST", 18080, 1, {}},
                                {"127.0.0.1", 18081, 1, {}}};
    std::vector<Transport*> got(THREADS * 3, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int e = 0; e < 3; ++e) got[t * 3 + e] = transportCacheGetTransport(&entries[(e + t) % 3]);
        });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    std::set<Transport*> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.count(nullptr), 0u);
    EXPECT_EQ(distinct.size(), 3u) << "127.0.0.1 and LOCALHOST are different names";
    EXPECT_EQ(transportCacheGetTransport(&entries[0]), transportCacheGetTransport(&entries[0]));
}

}  // namespace
