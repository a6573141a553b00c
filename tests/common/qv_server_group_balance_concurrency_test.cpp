/*
 * Puts one server group under load from eight threads and checks the totals once they have joined.
 * A worker selects a server without holding the group's mutex and then reports the outcome through
 * finish(), which takes it; health changes take it too. Each successful selection must be finished
 * exactly once, since the tests expect every pending count to return to zero.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_affinity.h"
#include "qv_server_group_balance.h"

namespace {

// The clock is set to this value and stays there, so a server marked down does not become due for
// a retry while a test runs.
constexpr int64_t T = 1700000000;
constexpr int THREADS = 8;

class BalanceConcurrencyTest : public ::testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T);
        group_ = serverGroupCreate();
        ASSERT_NE(group_, nullptr);
        serverGroupSetName(group_, "cluster");
    }
    void TearDown() override {
        serverGroupDestroy(group_);
        osSetTime(0);
    }
    // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. The
    // server is left to the group; the tests do not destroy it.
    Server* add(const char* name, int32_t weight, const char* cloneID = nullptr) {
        Server* s = serverCreate();
        EXPECT_NE(s, nullptr);
        serverSetName(s, name);
        serverSetWLBMaxWt(s, weight);
        if (cloneID != nullptr) serverSetCloneID(s, cloneID);
        EXPECT_EQ(serverGroupAddServer(group_, s), 1);
        return s;
    }
    // Records a good answer, which also gives back the pending request counted at selection.
    void finish(Server* server) {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatus(server, RC_OK);
    }
    ServerGroup* group_ = nullptr;
};

// Many threads share one round-robin cursor: every request gets a server and,
// over whole cycles, the servers take exactly their weights' shares.
TEST_F(BalanceConcurrencyTest, SharedCursorKeepsTheWeightsExact) {
    Server* a = add("a", 3);
    Server* b = add("b", 2);
    Server* c = add("c", 1);
    // The weights 3, 2 and 1 make a cycle of 6. The threads send 8 * 600 = 4800 requests, or 800
    // cycles, so a must get 2400, b 1600 and c 800.
    constexpr int PER_THREAD = 600;  // THREADS * PER_THREAD is a whole number of 6-request cycles
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // A fresh request for each pick makes it a first attempt, which moves the shared
                // cursor; a reused one would go on from its own position.
                QVRequest request;
                requestInit(&request);
                int status = -1;
                Server* s = NewserverGroupSelectServer(group_, T, &status, &request);
                if (s == nullptr) {
                    misses.fetch_add(1);
                    // A miss has no server to finish, so it is only counted.
                    continue;
                }
                finish(s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(misses.load(), 0);
    constexpr int64_t CYCLES = THREADS * PER_THREAD / 6;
    EXPECT_EQ(a->totalRequests.load(), 3 * CYCLES);
    EXPECT_EQ(b->totalRequests.load(), 2 * CYCLES);
    EXPECT_EQ(c->totalRequests.load(), 1 * CYCLES);
    for (Server* s : {a, b, c}) EXPECT_EQ(s->pendingRequests.load(), 0);
}

// Round robin, affinity searches with their accounting, and health changes
// run together: the owner is always found and the counters add up.
TEST_F(BalanceConcurrencyTest, AffinityAndHealthChangesAlongsideRoundRobin) {
    // Affinity requests are not ignored, so they lower b's weight while the round-robin threads
    // use and refill the same weights.
    serverGroupSetIgnoreAffinityRequests(group_, 0);
    Server* a = add("a", 2, "c1");
    Server* b = add("b", 1, "c2");
    Server* flapping = add("f", 1, "c3");
    constexpr int PER_THREAD = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> affinityPicks{0};
    std::atomic<int> picks{0};

    std::thread flapper([&] {
        while (!stop.load()) {
            {
                MutexGuard guard(group_->mutex);
                // Reading the state and flipping it happen under one lock. This call changes only
                // the health; it must not give back a pending request, since none belongs to it.
                serverSetFailoverStatusJustMarkDown(
                    flapping, serverIsMarkedDown(flapping) == 0 ? RC_SERVER_ERROR : RC_OK);
            }
            // Yields after the guard's scope has ended, so the workers can get the mutex.
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                int status = -1;
                Server* s = nullptr;
                // Even threads use round robin and odd ones search for the owner of "c2", four
                // threads each.
                if (t % 2 == 0) {
                    QVRequest request;
                    requestInit(&request);
                    s = NewserverGroupSelectServer(group_, T, &status, &request);
                } else {
                    List* ids = listCreate();
                    listAddToTail(ids, const_cast<char*>("c2"));
                    int failover = -1;
                    s = serverGroupFindClone(group_, ids, T, &status, &failover);
                    // Affinity is booked only when the owner itself was found and not a
                    // substitute.
                    if (s == b && failover == 0) {
                        serverGroupDecrementAffinityServer(group_, s);
                        affinityPicks.fetch_add(1);
                    }
                }
                if (s == nullptr) continue;
                picks.fetch_add(1);
                // A good outcome marks a server up, so the workers also change the health of the
                // flapping server.
                finish(s);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Set only after the workers have joined, so that the health keeps changing during their whole
    // run.
    stop = true;
    flapper.join();

    // b is never marked down, so each search must succeed: 4 threads * 400 = 1600.
    EXPECT_EQ(affinityPicks.load(), THREADS / 2 * PER_THREAD);
    EXPECT_EQ(b->affinityRequests.load(), affinityPicks.load());
    // The request totals include the affinity picks as well as the round-robin ones.
    EXPECT_EQ(a->totalRequests.load() + b->totalRequests.load() + flapping->totalRequests.load(),
              picks.load());
    for (Server* s : {a, b, flapping}) EXPECT_EQ(s->pendingRequests.load(), 0);
    EXPECT_LT(SafetySeed.load(), 100000u);
}

// Random selection and its seed shared by many threads: picks stay on the
// usable servers and the seed stays in its range.
TEST_F(BalanceConcurrencyTest, RandomSelectionFromManyThreads) {
    // Scheme 2 selects at random; the weights play no part in it.
    serverGroupSetLoadBalance(group_, 2);
    Server* a = add("a", 1);
    Server* down = add("d", 1);
    Server* c = add("c", 1);
    {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(down, RC_SERVER_ERROR);
    }
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                int status = -1;
                // No request is passed, as random selection keeps no position between attempts. T
                // + i varies only the argument; the clock itself stays at T, so the downed server
                // remains out.
                Server* s = NewserverGroupSelectServer(group_, T + i, &status, nullptr);
                // This also catches null, which is neither a nor c.
                if (s != a && s != c) {
                    bad.fetch_add(1);
                    continue;
                }
                finish(s);
                // Read while other threads advance the seed, so a value stored before its
                // reduction would show up here.
                if (SafetySeed.load() >= 100000u) bad.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(a->pendingRequests.load() + c->pendingRequests.load(), 0);
    // 8 * 300 = 2400 picks, all booked on the two usable servers.
    EXPECT_EQ(a->totalRequests.load() + c->totalRequests.load(), THREADS * 300);
}

}  // namespace
