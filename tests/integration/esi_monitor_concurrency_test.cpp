// The invalidation monitors under concurrency (run under ThreadSanitizer):
// two monitors of a group ending at once, esiMonitorClean and reloads while
// monitors end, gathers while requests store and invalidate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esi/esi.h"
#include "esi/esiMonitor.h"
#include "esi/esiProcess.h"
#include "esi_app_server.h"
#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_config.h"
#include "qv_esi.h"
#include "qv_property.h"
#include "test_app_server.h"

namespace {

// Upper bound in milliseconds for each wait below, reached only when something has gone wrong.
constexpr int WAIT_MS = 10000;

// Polls up to 1000 times with 10 ms sleeps, so it gives up after about ten seconds and returns
// false rather than hanging.
bool waitThreadsEnded() {
    for (int i = 0; i < WAIT_MS / 10; ++i) {
        if (esiMonitorThreadsRunning() == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Puts two application servers in one configuration, so a single ESI request leads to one monitor
// per server.
class EsiMonitorConcurrency : public ::testing::Test {
   public:
    void SetUp() override {
        ASSERT_TRUE(startedA && startedB);
        ASSERT_TRUE(setup.ok());
        for (TestAppServer* app : {&appA, &appB}) {
            app->setInvalidator(InvalidatorMode::Accept);
            app->setRecording(false);
            app->setHandler([](const TestRequest& r) {
                // The last path segment names the page and its dependency id: "/app/p7?x=1" is cut
                // to "/app/p7" and yields "p7", so invalidating "p7" hits just that page.
                const std::string path = r.target.substr(0, r.target.find('?'));
                const std::string tag = path.substr(path.rfind('/') + 1);
                return esiPage(tag, "cacheid=\"URL\", depid=\"" + tag + "\"");
            });
        }
        setEsiMonitoring(setup.config(), "true");
        handler = esiInitialize(setup.config(), LOG_WARNING);
        ASSERT_NE(handler, nullptr);
        esiClean();
    }
    void TearDown() override {
        // Runs while the servers and configuration still exist, since members are destroyed only
        // after TearDown.
        esiClean();
        EXPECT_EQ(esiMonitorThreadsRunning(), 0);
    }

    // Called from several threads at once; each call has its own exchange, while the configuration
    // and handler are shared.
    int get(const std::string& uri) {
        ClientExchange ex;
        ex.uri = uri;
        ex.headers = {{"Host", "shop.example"}};
        return forwardRequestWith(setup, ex, handler);
    }

    // Both servers' monitors, started by one ESI request.
    bool startBoth(std::shared_ptr<InvalidatorExchange>* a,
                   std::shared_ptr<InvalidatorExchange>* b) {
        if (get("/app/p0") != RC_OK) return false;
        *a = appA.nextInvalidator(WAIT_MS);
        *b = appB.nextInvalidator(WAIT_MS);
        return *a != nullptr && *b != nullptr;
    }

    // Declaration order matters: both servers are started by their initializers before the
    // configuration is built from them. SetUp checks the two results.
    TestHostCallbacks host;
    TestAppServer appA;
    TestAppServer appB;
    bool startedA = appA.start();
    bool startedB = appB.start();
    ForwardingConfig setup{{&appA, &appB}};
    LogCapture log{LOG_WARNING};
    RequestHandler handler = nullptr;
};

// Two monitors of a group ending at the same moment: exactly one of them is
// the last, and the caches end up empty every time.
TEST_F(EsiMonitorConcurrency, TwoMonitorsOfAGroupEndTogether) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // Keeps the message count at the end of the round to this round alone.
        log.clear();
        std::shared_ptr<InvalidatorExchange> a, b;
        ASSERT_TRUE(startBoth(&a, &b)) << log.dump();
        // The page must be cached first, or the later check for zero objects would prove nothing.
        ASSERT_EQ(esiResponseCacheGetNumObjs(), 1);
        // 7 is not a command type, so receiving it ends the monitor. Separate threads let the two
        // endings overlap.
        std::thread ta([&] { a->send(invalidatorInt(7)); });
        std::thread tb([&] { b->send(invalidatorInt(7)); });
        ta.join();
        tb.join();
        ASSERT_TRUE(waitThreadsEnded());
        EXPECT_EQ(esiResponseCacheGetNumObjs(), 0);
        // Either server's monitor may be the last, so the two counts are added: 0 means nobody
        // emptied the caches, 2 means both thought they were last.
        EXPECT_EQ(log.count("ESI: esiMonitorRun: Invalidating cache for cluster_s1.") +
                      log.count("ESI: esiMonitorRun: Invalidating cache for cluster_s2."),
                  1)
            << log.dump();
    }
}

// esiMonitorClean and reloads that switch monitoring off and on, while
// monitors end on their own and requests start new ones.
TEST_F(EsiMonitorConcurrency, CleanAndReloadsWhileMonitorsEnd) {
    std::atomic<bool> done{false};
    // Ends each new monitor soon after it connects; the 5 ms wait returns null when no connection
    // came, and the loop moves on to the other server.
    std::thread enders([&] {
        while (!done.load()) {
            for (TestAppServer* app : {&appA, &appB}) {
                auto ex = app->nextInvalidator(5);
                if (ex != nullptr) ex->send(invalidatorInt(7));
            }
        }
    });
    std::thread requests([&] {
        for (int i = 0; !done.load(); ++i) EXPECT_EQ(get("/app/p" + std::to_string(i % 8)), RC_OK);
    });
    for (int round = 0; round < 40; ++round) {
        if (round % 3 == 0) esiMonitorClean();
        // Even rounds switch monitoring off and odd ones on, so round 39 leaves it on. Rounds
        // divisible by 6 both clean and switch off.
        setEsiMonitoring(setup.config(), round % 2 == 0 ? "false" : "true");
        ASSERT_NE(esiInitialize(setup.config(), LOG_WARNING), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    requests.join();
    enders.join();
    // Comes after the joins, so no request can start another monitor behind it.
    esiClean();
    EXPECT_TRUE(waitThreadsEnded());
}

// Gathers of every entry and invalidations from the servlet while request
// threads store pages: every reply stays well formed.
TEST_F(EsiMonitorConcurrency, GathersWhileRequestsStoreAndInvalidate) {
    std::shared_ptr<InvalidatorExchange> a, b;
    ASSERT_TRUE(startBoth(&a, &b)) << log.dump();
    std::atomic<bool> done{false};
    std::vector<std::thread> requests;
    for (int t = 0; t < 3; ++t)
        requests.emplace_back([&, t] {
            // 3 and 50 share no factor, so each thread visits all 50 pages, from a different
            // start.
            for (int i = 0; !done.load(); ++i)
                EXPECT_EQ(get("/app/p" + std::to_string((i * 3 + t) % 50)), RC_OK);
        });
    for (int round = 0; round < 100; ++round) {
        InvalidatorExchange& ex = round % 2 == 0 ? *a : *b;
        // The invalidation sends no reply, so the next bytes read belong to the gather.
        ASSERT_TRUE(ex.send(invalidatorInt(ESI_MON_INVALIDATE_ID) +
                            invalidatorString("p" + std::to_string(round % 50)) +
                            invalidatorInt(ESI_MON_GATHER) + invalidatorInt(0x1080)));
        // 2, 7, hits, then (12, id, 6)*, then 6
        std::string head;
        // Three 4-byte integers; the hit count changes under the running requests, so only the
        // first two are compared.
        ASSERT_TRUE(ex.readReply(12, &head, WAIT_MS));
        ASSERT_EQ(head.substr(0, 8), invalidatorInt(2) + invalidatorInt(7));
        for (;;) {
            std::string tag;
            ASSERT_TRUE(ex.readReply(4, &tag, WAIT_MS));
            // Each entry's own closing 6 is consumed at the bottom of the loop, so a 6 here is the
            // end marker.
            if (tag == invalidatorInt(6)) break;
            ASSERT_EQ(tag, invalidatorInt(12));
            std::string len;
            ASSERT_TRUE(ex.readReply(2, &len, WAIT_MS));
            // High byte first: 0x01 0x2c gives 300. The unsigned casts keep bytes above 0x7f from
            // turning negative.
            const size_t n = (size_t)(((unsigned char)len[0] << 8) | (unsigned char)len[1]);
            std::string id;
            ASSERT_TRUE(ex.readReply(n, &id, WAIT_MS));
            EXPECT_NE(id.find("/app/p"), std::string::npos) << id;
            ASSERT_TRUE(ex.readReply(4, &tag, WAIT_MS));
            ASSERT_EQ(tag, invalidatorInt(6));
        }
    }
    done = true;
    for (auto& t : requests) t.join();
    // Both monitors must have survived all 100 rounds without dropping the connection.
    EXPECT_FALSE(a->peerClosed());
    EXPECT_FALSE(b->peerClosed());
}

}  // namespace
