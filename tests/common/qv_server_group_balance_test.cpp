#include "qv_server_group_balance.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "lib_util.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"

namespace {

constexpr int64_t T = 1700000000;

class BalanceTest : public ::testing::Test {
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

    Server* add(const char* name, int32_t weight = 1) {
        Server* s = serverCreate();
        EXPECT_NE(s, nullptr);
        serverSetName(s, name);
        serverSetWLBMaxWt(s, weight);
        EXPECT_EQ(serverGroupAddServer(group_, s), 1);
        return s;
    }

    // A list of servers in the given order, as the reader leaves a resolved
    // primary or backup list.
    static List* listOf(std::initializer_list<Server*> servers) {
        List* list = listCreate();
        for (Server* s : servers) listAddToTail(list, s);
        return list;
    }

    // The first attempt of a new request.
    Server* pick(int* status = nullptr, int32_t* probe = nullptr) {
        QVRequest request;
        requestInit(&request);
        int ignored = 0;
        return NewserverGroupSelectServer(group_, T, status != nullptr ? status : &ignored,
                                          &request, probe);
    }

    // The outcome of a request, recorded as request execution does.
    void finish(Server* server, int status = RC_OK) {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatus(server, status);
    }

    void markDown(Server* server) {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(server, RC_SERVER_ERROR);
    }

    // The runtime server after `server`, wrapping.
    Server* after(Server* server) {
        ListElement* cursor = nullptr;
        Server* first = serverGroupGetFirstRuntimeServer(group_, &cursor);
        for (Server* s = first; cursor != nullptr;
             s = serverGroupGetNextRuntimeServer(group_, &cursor)) {
            if (s == server) {
                Server* next = serverGroupGetNextRuntimeServer(group_, &cursor);
                return cursor != nullptr ? next : first;
            }
        }
        return nullptr;
    }

    ServerGroup* group_ = nullptr;
};

// Weights 2 and 1: each cycle of three requests gives the first server two and
// the second one, and the weights are refilled only before the fourth request.
TEST_F(BalanceTest, RoundRobinFollowsTheWeightsAndRefillsBeforeTheFourthRequest) {
    Server* a = add("a", 2);
    Server* b = add("b", 1);
    LogCapture cap(LOG_TRACE);
    std::map<Server*, int> picks;
    for (int i = 0; i < 3; ++i) {
        Server* s = pick();
        ASSERT_NE(s, nullptr);
        ++picks[s];
        finish(s);
    }
    EXPECT_EQ(picks[a], 2);
    EXPECT_EQ(picks[b], 1);
    EXPECT_EQ(a->currentWeight.load(), 0);
    EXPECT_EQ(b->currentWeight.load(), 0);
    // The first request found all weights at 0 too.
    EXPECT_EQ(cap.count("qv_server_group: weights_need_reset: Time to reset the weights"), 1)
        << cap.dump();

    cap.clear();
    Server* fourth = pick();
    ASSERT_NE(fourth, nullptr);
    EXPECT_TRUE(cap.contains("qv_server_group: weights_need_reset: Time to reset the weights"))
        << cap.dump();
    EXPECT_TRUE(cap.contains("qv_server_group: assureWeightsValid: max multiplication factor 1."));
    EXPECT_TRUE(cap.contains("qv_server_group: assureWeightsValid: Server a: 2 max, 2 cur."));
    EXPECT_TRUE(cap.contains("qv_server_group: assureWeightsValid: Server b: 1 max, 1 cur."));
    EXPECT_EQ(a->totalRequests.load() + b->totalRequests.load(), 4);
}

// The shared cursor moves one server per request; a retry of the same request
// goes on from its own position and leaves the shared cursor where it was.
TEST_F(BalanceTest, RetryUsesTheRequestsOwnPositionNotTheSharedCursor) {
    add("a", 5);
    add("b", 5);
    add("c", 5);
    QVRequest first;
    requestInit(&first);
    int status = -1;
    Server* x = NewserverGroupSelectServer(group_, T, &status, &first);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(requestGetRoundRobinPicks(&first), 1);
    finish(x, RC_SERVER_ERROR);  // marks x down

    Server* y = NewserverGroupSelectServer(group_, T, &status, &first);
    EXPECT_EQ(y, after(x));
    EXPECT_EQ(group_->roundRobinCursor->data, x);

    // The next request takes the server after the shared cursor, then the
    // one after that: x is skipped for its health.
    EXPECT_EQ(pick(), y);
    EXPECT_EQ(pick(), after(y));
    EXPECT_EQ(pick(), y);
}

// A downed server is skipped and keeps weight 0 through refills; once its
// retry interval has passed, one request probes it and is told so.
TEST_F(BalanceTest, DownServerIsSkippedUntilOneRequestProbesIt) {
    Server* a = add("a", 1);
    Server* b = add("b", 1);
    markDown(b);
    for (int i = 0; i < 4; ++i) {
        int32_t probe = -1;
        EXPECT_EQ(pick(nullptr, &probe), a);
        EXPECT_EQ(probe, 0);
        EXPECT_EQ(b->currentWeight.load(), 0);
        finish(a);
    }
    osAdvanceTime(serverGroupGetRetryInterval(group_));
    std::vector<Server*> got;
    std::vector<int32_t> probes;
    for (int i = 0; i < 3; ++i) {
        int32_t probe = -1;
        got.push_back(pick(nullptr, &probe));
        probes.push_back(probe);
    }
    // b is let through exactly once, as a probe, wherever the rotation stands.
    int bPicks = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == a || got[i] == b);
        EXPECT_EQ(probes[i], got[i] == b ? 1 : 0);
        if (got[i] == b) ++bPicks;
    }
    EXPECT_EQ(bPicks, 1);
    EXPECT_EQ(b->retrying.load(), 1);
}

// Every runtime server at its connection limit: nothing is selected and the
// last check's status 3 reaches the caller.
TEST_F(BalanceTest, RoundRobinWithEveryServerAtItsLimitSelectsNothing) {
    for (const char* name : {"a", "b"}) {
        Server* s = add(name, 1);
        serverSetMaxConnectionsCount(s, 1);
        MutexGuard guard(group_->mutex);
        serverGroupIncrementConnectionCount(s);
    }
    LogCapture cap(LOG_ERROR);
    int status = -1;
    EXPECT_EQ(pick(&status), nullptr);
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server in group cluster; all could be down or have reached the maximum connections limit"))
        << cap.dump();
}

// The refill factor lifts the deepest debt above 0; the sums are computed in
// 64 bits and saturate at the 32-bit limits instead of wrapping.
TEST_F(BalanceTest, RefillFactorAndSaturation) {
    struct Case {
        const char* label;
        int32_t maxA, curA, maxB, curB;
        bool atLimit;  // both servers held at their connection limit
        int32_t wantA, wantB;
        const char* factorLine;
    };
    const Case cases[] = {
        {"debt of 3 at weight 2", 2, -3, 1, 0, false, 1, 2,
         "qv_server_group: assureWeightsValid: max multiplication factor 2."},
        {"affinity debt", 1, -9, 1, 0, false, 1, 10,
         "qv_server_group: assureWeightsValid: max multiplication factor 10."},
        {"weight 0 ignored", 0, -5, 1, 0, false, -5, 1,
         "qv_server_group: assureWeightsValid: max multiplication factor 1."},
        {"held at the limit near the top", 1000, INT32_MAX - 10, 7, INT32_MAX, true, INT32_MAX,
         INT32_MAX, "qv_server_group: assureWeightsValid: max multiplication factor 1."},
        {"deepest debt", 1, INT32_MIN, 3, 0, false, 1, INT32_MAX,
         "qv_server_group: assureWeightsValid: max multiplication factor 2147483649."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        Server* a = add("a", c.maxA);
        Server* b = add("b", c.maxB);
        a->currentWeight = c.curA;
        b->currentWeight = c.curB;
        if (c.atLimit) {
            for (Server* s : {a, b}) {
                serverSetMaxConnectionsCount(s, 1);
                s->pendingRequests = 1;
            }
        }
        LogCapture cap(LOG_DEBUG);
        {
            MutexGuard guard(group_->mutex);
            assureWeightsValid(group_);
        }
        EXPECT_EQ(a->currentWeight.load(), c.wantA);
        EXPECT_EQ(b->currentWeight.load(), c.wantB);
        EXPECT_TRUE(cap.contains(c.factorLine)) << cap.dump();
    }
}

// Servers that stay at their connection limit are refilled on every request
// and their weights must stop at the top, not wrap into debt.
TEST_F(BalanceTest, RepeatedRefillsAtTheConnectionLimitDoNotOverflow) {
    Server* a = add("a", 1 << 30);
    serverSetMaxConnectionsCount(a, 1);
    a->pendingRequests = 1;
    for (int i = 0; i < 4; ++i) {
        int status = -1;
        EXPECT_EQ(pick(&status), nullptr);
        EXPECT_EQ(status, 3);
        EXPECT_GT(a->currentWeight.load(), 0);
    }
    EXPECT_EQ(a->currentWeight.load(), INT32_MAX);
}

// Affinity accounting: the affinity count always grows; the weight drops only
// in a round-robin group that does not ignore affinity requests.
TEST_F(BalanceTest, AffinityAccounting) {
    struct Case {
        int32_t scheme;
        int32_t ignoreAffinity;
        int32_t wantWeight;
    };
    // Weight 1 with b still holding weight, so that no refill happens.
    const Case cases[] = {{1, 0, -2}, {1, 1, 1}, {2, 0, 1}, {2, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scheme " << c.scheme << " ignore " << c.ignoreAffinity);
        TearDown();
        SetUp();
        serverGroupSetLoadBalance(group_, c.scheme);
        serverGroupSetIgnoreAffinityRequests(group_, c.ignoreAffinity);
        Server* a = add("a", 1);
        Server* b = add("b", 1);
        a->currentWeight = 1;
        b->currentWeight = 1;
        for (int i = 0; i < 3; ++i) serverGroupDecrementAffinityServer(group_, a);
        EXPECT_EQ(a->currentWeight.load(), c.wantWeight);
        EXPECT_EQ(a->affinityRequests.load(), 3);
        EXPECT_EQ(b->currentWeight.load(), 1);
        EXPECT_EQ(a->pendingRequests.load(), 0);
    }
}

// Random selection over four servers with three down tries each index at most
// once and picks the fourth.
TEST_F(BalanceTest, RandomTriesEachIndexOnceAndFindsTheUsableServer) {
    serverGroupSetLoadBalance(group_, 2);
    Server* up = nullptr;
    for (const char* name : {"a", "b", "c", "d"}) {
        Server* s = add(name, 1);
        if (std::string(name) == "c")
            up = s;
        else
            markDown(s);
    }
    for (int round = 0; round < 20; ++round) {
        LogCapture cap(LOG_DEBUG);
        EXPECT_EQ(pick(), up);
        for (const char* name : {"a", "b", "d"}) {
            EXPECT_LE(
                cap.count(std::string("qv_server_group: serverGroupCheckServerStatus: Server ") +
                          name + " is marked down; retry in 60"),
                1)
                << cap.dump();
        }
        finish(up);
    }
    EXPECT_EQ(up->currentWeight.load(), 0);  // random selection never touches weights
}

// Random selection only ever returns usable servers, and reaches all of them.
TEST_F(BalanceTest, RandomStaysWithinUsableServers) {
    serverGroupSetLoadBalance(group_, 2);
    Server* a = add("a");
    Server* b = add("b");
    Server* c = add("c");
    Server* d = add("d");
    markDown(b);
    serverSetMaxConnectionsCount(d, 1);
    d->pendingRequests = 1;
    std::map<Server*, int> picks;
    for (int i = 0; i < 200; ++i) {
        Server* s = pick();
        ASSERT_TRUE(s == a || s == c) << serverGetName(s);
        ++picks[s];
        finish(s);
    }
    EXPECT_GT(picks[a], 0);
    EXPECT_GT(picks[c], 0);
    EXPECT_EQ(a->pendingRequests.load() + c->pendingRequests.load(), 0);
}

// When the scheme finds no runtime server, the backup servers are tried in the
// file's order, for either scheme; an unknown scheme leaves it to them too.
TEST_F(BalanceTest, BackupServersInFileOrder) {
    for (int32_t scheme : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << "scheme " << scheme);
        TearDown();
        SetUp();
        serverGroupSetLoadBalance(group_, scheme);
        Server* p1 = add("p1");
        Server* p2 = add("p2");
        Server* k1 = add("k1");
        Server* k2 = add("k2");
        serverGroupSetPrimaryServerList(group_, listOf({p1, p2}));
        serverGroupSetBackupServerList(group_, listOf({k1, k2}));
        if (scheme != 7) {
            Server* s = pick();
            EXPECT_TRUE(s == p1 || s == p2);
            finish(s);
        }
        markDown(p1);
        markDown(p2);
        EXPECT_EQ(pick(), k1);
        EXPECT_EQ(pick(), k1);
        EXPECT_EQ(k1->pendingRequests.load(), 2);
        markDown(k1);
        EXPECT_EQ(pick(), k2);
        markDown(k2);
        int status = -1;
        EXPECT_EQ(pick(&status), nullptr);
        EXPECT_EQ(status, 1);
    }
}

// A primary list that names no existing server leaves no runtime servers: both
// schemes select nothing and the backup list decides.
TEST_F(BalanceTest, EmptyPrimaryListLeavesItToTheBackups) {
    for (int32_t scheme : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "scheme " << scheme);
        TearDown();
        SetUp();
        serverGroupSetLoadBalance(group_, scheme);
        add("a");
        Server* k = add("k");
        serverGroupSetPrimaryServerList(group_, listOf({}));
        int status = -1;
        {
            QVRequest request;
            requestInit(&request);
            EXPECT_EQ(scheme == 1 ? NewserverGroupNextRoundRobinServer(group_, T, &status, &request)
                                  : serverGroupNextRandomServer(group_, T, &status),
                      nullptr);
        }
        EXPECT_EQ(status, -1);  // nothing was checked
        serverGroupSetBackupServerList(group_, listOf({k}));
        EXPECT_EQ(pick(), k);
    }
}

// getRandom stays in range, answers 0 for empty ranges and advances the seed
// by its fixed step, kept below 100000.
TEST(GetRandomTest, RangeAndSeed) {
    struct Case {
        int32_t n;
        int64_t salt;
    };
    const Case cases[] = {{1, 0}, {2, T}, {3, -1}, {7, INT64_MAX}, {1000, T}};
    for (const Case& c : cases) {
        for (int i = 0; i < 50; ++i) {
            int32_t r = getRandom(c.n, c.salt);
            EXPECT_GE(r, 0);
            EXPECT_LT(r, c.n);
        }
    }
    uint32_t before = SafetySeed.load();
    EXPECT_EQ(getRandom(0, T), 0);
    EXPECT_EQ(getRandom(-4, T), 0);
    EXPECT_EQ(SafetySeed.load(), before);
    SafetySeed = 99999;
    getRandom(5, T);
    EXPECT_EQ(SafetySeed.load(), (99999u + 3571u) % 100000u);
}

}  // namespace

namespace {

// Health changes only with evidence: an answer marks a downed server up, the
// mark-down statuses mark it down, and everything else (a stale connection, a
// retried time-out, a client's failure) leaves it as it was, up or down.
TEST_F(BalanceTest, OnlyAnswersAndMarkDownStatusesChangeHealth) {
    struct Case {
        int status;
        int fromDown;  // marked down after the outcome, starting marked down
        int fromUp;    // marked down after the outcome, starting up
    };
    const Case cases[] = {
        {RC_OK, 0, 0},           {RC_SERVER_UNAVAILABLE, 0, 0}, {RC_SERVER_ERROR, 1, 1},
        {RC_DOWN_NO_RETRY, 1, 1}, {RC_TIMEOUT_DOWN, 1, 1},       {RC_RETRY, 1, 0},
        {RC_NO_RETRY, 1, 0},      {RC_TIMEOUT_NO_RETRY, 1, 0},   {RC_BAD_REQUEST, 1, 0},
        {RC_CLIENT_IO_ERROR, 1, 0}, {RC_CONTENT_TOO_LARGE, 1, 0},
    };
    Server* s = add("s");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        for (int startDown : {1, 0}) {
            if (startDown) {
                markDown(s);
            } else {
                finish(s, RC_OK);
            }
            const int64_t failedAt = s->failedAt.load();
            s->pendingRequests.fetch_add(1);
            finish(s, c.status);
            const int expected = startDown ? c.fromDown : c.fromUp;
            EXPECT_EQ(serverIsMarkedDown(s), expected) << "starting " << (startDown ? "down" : "up");
            if (startDown && expected == 1 && c.status == RC_RETRY) {
                EXPECT_EQ(s->failedAt.load(), failedAt);  // the retry interval is not restarted
            }
            EXPECT_EQ(s->retrying.load(), 0);
        }
    }
}

// A retry passes over the servers that failed the request while another one
// can take it, even one whose weight is spent; when only failed ones are left
// the exclusion gives way.
TEST_F(BalanceTest, ExcludedServersArePassedOverWhileAnotherCanServe) {
    Server* a = add("a");
    Server* b = add("b");
    Server* first = pick();
    ASSERT_NE(first, nullptr);
    finish(first);  // its weight is spent now; the other one's is not
    Server* other = first == a ? b : a;
    {
        Server* failed[] = {other};
        ServerExclusion exclusion(failed, 1);
        Server* chosen = pick();
        EXPECT_EQ(chosen, first);  // the spent server, since the other failed
        finish(chosen);
        Server* both[] = {a, b};
        ServerExclusion none(both, 2);
        EXPECT_EQ(pick(), nullptr);
    }
    EXPECT_NE(pick(), nullptr);
}

}  // namespace
