#include "qv_server_group.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "lib_util.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group_affinity.h"
#include "qv_transport.h"

namespace {

constexpr int64_t T = 1700000000;

Server* named(const char* name) {
    Server* s = serverCreate();
    if (s != nullptr) serverSetName(s, name);
    return s;
}

// One request's life on a server: picked, then its outcome recorded, under the group's mutex.
void runRequest(ServerGroup* group, Server* server, int status) {
    MutexGuard guard(group->mutex);
    serverGroupIncrementConnectionCount(server);
    serverSetFailoverStatus(server, status);
}

int check(ServerGroup* group, Server* server, int32_t ignoreWeights = 0) {
    MutexGuard guard(group->mutex);
    return serverGroupCheckServerStatus(server, serverGroupGetRetryInterval(group), ignoreWeights);
}

// Resolves a name list the way the reader does: names in list order, first server of that name,
// listAdd.
void resolve(ServerGroup* group, bool primary) {
    List* names = primary ? group->primaryServers : group->backupServers;
    List* servers = listCreate();
    ASSERT_NE(servers, nullptr);
    ListElement* n = nullptr;
    for (auto* name = static_cast<char*>(listGetHead(names, &n)); n != nullptr;
         name = static_cast<char*>(listGetNext(names, &n))) {
        ListElement* s = nullptr;
        for (Server* server = serverGroupGetFirstServer(group, &s); s != nullptr;
             server = serverGroupGetNextServer(group, &s)) {
            if (strcasecmp(serverGetName(server), name) == 0) {
                ASSERT_EQ(listAdd(servers, server), 1);
                break;
            }
        }
    }
    if (primary)
        serverGroupSetPrimaryServerList(group, servers);
    else
        serverGroupSetBackupServerList(group, servers);
}

class ServerGroupTest : public ::testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T);
        logLimitsReset();
        group_ = serverGroupCreate();
        ASSERT_NE(group_, nullptr);
        serverGroupSetName(group_, "cluster");
    }
    void TearDown() override {
        serverGroupDestroy(group_);
        osSetTime(0);
    }
    // Adds servers in file order; the group holds them last-written first.
    void add(std::initializer_list<const char*> names) {
        for (const char* n : names) ASSERT_EQ(serverGroupAddServer(group_, named(n)), 1);
    }
    Server* byName(const char* name) {
        ListElement* c = nullptr;
        for (Server* s = serverGroupGetFirstServer(group_, &c); c != nullptr;
             s = serverGroupGetNextServer(group_, &c))
            if (strcmp(serverGetName(s), name) == 0) return s;
        return nullptr;
    }
    ServerGroup* group_ = nullptr;
};

// A new server and group carry their defaults.
TEST_F(ServerGroupTest, Defaults) {
    Server* s = serverCreate();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(serverGetName(s), nullptr);
    EXPECT_EQ(serverGetCloneID(s), nullptr);
    EXPECT_EQ(s->serverIOTimeout, 900);
    EXPECT_EQ(serverGetWLBMaxWt(s), 1);
    EXPECT_EQ(s->currentWeight.load(), 0);
    EXPECT_EQ(serverGetConnectTimeout(s), 0);
    EXPECT_EQ(serverGetTransportCount(s), 0);
    EXPECT_EQ(serverGetSSLTransportCount(s), 0);
    EXPECT_EQ(serverIsMarkedDown(s), 0);
    EXPECT_EQ(serverGetWLBMaxWt(nullptr), 1);
    serverDestroy(s);

    EXPECT_EQ(serverGroupGetRetryInterval(group_), 60);
    EXPECT_EQ(serverGroupRemoveSpecialHeaders(group_), 1);
    EXPECT_EQ(serverGroupGetLoadBalance(group_), 1);
    EXPECT_EQ(serverGroupIgnoreAffinityRequests(group_), 1);
    EXPECT_EQ(serverGroupGetFailoverToNext(group_), 0);
    EXPECT_EQ(serverGroupGetPostSizeLimit(group_), -1);
    EXPECT_EQ(serverGroupGetPostBufferSize(group_), 65536);
    EXPECT_EQ(serverGroupGetServerIOTimeoutRetry(group_), -1);
    EXPECT_EQ(serverGroupHasSessionAffinity(group_), 0);
    EXPECT_EQ(serverGroupGetNumServers(group_), 0);
    EXPECT_EQ(serverGroupGetClusterAddrServer(group_), nullptr);
    EXPECT_NE(group_->mutex, nullptr);
}

// A group without a primary list whose only server, the owner of session
// `clone`, is down (and not due for a retry during the test).
void addDownedOwner(ServerGroup* group, const char* clone) {
    Server* owner = named(clone);
    serverSetCloneID(owner, clone);
    ASSERT_EQ(serverGroupAddServer(group, owner), 1);
    serverGroupSetRetryInterval(group, 100000);
    runRequest(group, owner, RC_SERVER_ERROR);
}

// The warning that a session's server is down in a group without a primary
// list, which every such request gives, is written at most once a minute per
// group (the test clock), the next one followed by the count held back;
// nothing is counted while warnings are off; another group has its own, and
// a group of the same name read again (a reload) goes on with the old one's.
TEST_F(ServerGroupTest, MissingPrimaryWarningOncePerMinutePerGroup) {
    LogCapture cap(LOG_WARNING);
    ServerGroup* other = serverGroupCreate();
    ASSERT_NE(other, nullptr);
    serverGroupSetName(other, "other");
    addDownedOwner(group_, "c1");
    addDownedOwner(other, "c2");
    auto lookUp = [](ServerGroup* group, const char* clone) {
        List* ids = listCreate();
        listAdd(ids, const_cast<char*>(clone));
        int status = 0, failover = 0;
        return serverGroupFindClone(group, ids, osTime(), &status, &failover);
    };
    const std::string warning = "PrimaryServer tag missing from config";
    auto heldBack = [](int n) {
        return "qv_server_group: serverGroupFindClone: " + std::to_string(n) +
               " more like this were held back since the last one";
    };
    struct Step {
        int64_t at;
        uint32_t level;
        int requests;
        int warnings;  // lines written
        int held;      // the count reported after the warning, 0 for no such line
    } steps[] = {
        {T, LOG_WARNING, 5, 1, 0},        // the first passes, four held back
        {T + 59, LOG_WARNING, 3, 0, 0},   // seven held back
        {T + 60, LOG_WARNING, 2, 1, 7},   // a minute on: one passes with the seven, one held
        {T + 61, LOG_ERROR, 10, 0, 0},    // warnings off: not counted
        {T + 200, LOG_WARNING, 1, 1, 1},  // the one held at T+60
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at - T);
        osSetTime(step.at);
        cap.setLevel(step.level);
        cap.clear();
        for (int i = 0; i < step.requests; ++i) EXPECT_EQ(lookUp(group_, "c1"), nullptr);
        EXPECT_EQ(cap.count(warning), step.warnings) << cap.dump();
        EXPECT_EQ(cap.containsFragment("more like this"), step.held != 0) << cap.dump();
        if (step.held != 0) {
            EXPECT_TRUE(cap.containsAt(LOG_WARNING, heldBack(step.held))) << cap.dump();
        }
    }
    // group_ holds its warning back until T+260; the other group's passes;
    // group_ read again from the file holds it back as well.
    cap.clear();
    EXPECT_EQ(lookUp(group_, "c1"), nullptr);
    EXPECT_EQ(lookUp(other, "c2"), nullptr);
    EXPECT_EQ(cap.count(warning), 1) << cap.dump();
    ServerGroup* reread = serverGroupCreate();
    ASSERT_NE(reread, nullptr);
    serverGroupSetName(reread, "cluster");
    addDownedOwner(reread, "c1");
    cap.clear();
    EXPECT_EQ(lookUp(reread, "c1"), nullptr);
    EXPECT_EQ(cap.count(warning), 0) << cap.dump();
    osSetTime(T + 260);
    EXPECT_EQ(lookUp(reread, "c1"), nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_WARNING, heldBack(2))) << cap.dump();
    serverGroupDestroy(reread);
    serverGroupDestroy(other);
}

// A negative ServerIOTimeout is stored as its absolute value and sets the mark-down flag for good.
TEST_F(ServerGroupTest, ServerIOTimeoutSign) {
    const struct {
        int64_t given;
        int64_t stored;
        int32_t down;
    } steps[] = {{-120, 120, 1}, {30, 30, 1}, {0, 0, 1}};
    Server* s = serverCreate();
    serverSetServerIOTimeout(s, 45);
    EXPECT_EQ(serverGetServerIOTimeout(s, nullptr), 45);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s, nullptr), 0);
    for (const auto& k : steps) {
        serverSetServerIOTimeout(s, k.given);
        EXPECT_EQ(serverGetServerIOTimeout(s, nullptr), k.stored) << k.given;
        EXPECT_EQ(serverGetServerIOTimeoutDown(s, nullptr), k.down) << k.given;
    }
    serverDestroy(s);
}

// A request's own ServerIOTimeout, when set, decides both the time-out and the mark-down flag.
TEST_F(ServerGroupTest, RequestOverridesServerIOTimeout) {
    Server* s = serverCreate();
    serverSetServerIOTimeout(s, -300);
    RequestInfo info{};
    info.serverIOTimeoutOverride = 20;
    EXPECT_EQ(serverGetServerIOTimeout(s, &info), 300);  // not set yet
    EXPECT_EQ(serverGetServerIOTimeoutDown(s, &info), 1);
    info.serverIOTimeoutOverrideSet = 1;
    EXPECT_EQ(serverGetServerIOTimeout(s, &info), 20);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s, &info), 0);
    info.serverIOTimeoutOverride = -7;
    EXPECT_EQ(serverGetServerIOTimeout(s, &info), 7);
    EXPECT_EQ(serverGetServerIOTimeoutDown(s, &info), 1);
    serverDestroy(s);
}

// Marked down at T with retry 60: T+59 answers 1, T+60 lets one probe through, T+61 answers 1
// again.
TEST_F(ServerGroupTest, HealthCycleWithOneProbePerInterval) {
    LogCapture cap(LOG_TRACE);
    add({"s1"});
    Server* s = byName("s1");
    serverSetWLBMaxWt(s, 3);
    s->currentWeight = 2;
    runRequest(group_, s, RC_SERVER_ERROR);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_server: serverSetFailoverStatus: Marking s1 down"))
        << cap.dump();
    EXPECT_EQ(serverGetFailedAt(s), T);
    EXPECT_EQ(s->currentWeight.load(), 0);

    osSetTime(T + 59);
    EXPECT_EQ(check(group_, s), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupCheckServerStatus: Server s1 is marked down; retry in 1"));
    EXPECT_TRUE(cap.containsAt(
        LOG_STATS,
        "qv_server_group: serverGroupCheckServerStatus: Checking status of s1, ignoreWeights 0, markedDown 1, retryNow 0, retryInSec 1, wlbAllows 0 reachedMaxConnectionsLimit 0"));
    EXPECT_EQ(s->retrying.load(), 0);

    osSetTime(T + 60);
    EXPECT_EQ(check(group_, s), 0);
    EXPECT_EQ(s->retrying.load(), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_server_group: serverGroupCheckServerStatus: Time to retry server s1"));

    osSetTime(T + 61);
    EXPECT_EQ(check(group_, s), 1);
    EXPECT_EQ(check(group_, s, 1), 1);  // ignoring weights does not let a second probe through

    // The probe succeeds: weight back to its maximum, WARNING without a blank after the first
    // colon.
    runRequest(group_, s, RC_OK);
    EXPECT_TRUE(cap.containsAt(LOG_WARNING, "qv_server:serverSetFailoverStatus: Marking s1 up"));
    EXPECT_EQ(serverIsMarkedDown(s), 0);
    EXPECT_EQ(s->retrying.load(), 0);
    EXPECT_EQ(s->currentWeight.load(), 3);
    EXPECT_EQ(check(group_, s), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_STATS,
        "qv_server_group: serverGroupCheckServerStatus: Checking status of s1, ignoreWeights 0, markedDown 0, retryNow 0, retryInSec --, wlbAllows 3 reachedMaxConnectionsLimit 0"));
    EXPECT_TRUE(cap.containsAt(
        LOG_STATS,
        "qv_server: serverSetFailoverStatus: Server s1 : pendingRequests 0 failedRequests 1 affinityRequests 0 totalRequests 1."));

    // A probe that fails marks the server down again at the new time.
    osSetTime(T + 200);
    EXPECT_EQ(check(group_, s), 0);
    runRequest(group_, s, RC_TIMEOUT_DOWN);
    EXPECT_EQ(serverGetFailedAt(s), T + 200);
    EXPECT_EQ(s->retrying.load(), 0);
}

// Which statuses mark a server down and which count as failed requests.
TEST_F(ServerGroupTest, FailoverStatusTable) {
    const struct {
        int status;
        bool down;
        int64_t failed;
    } cases[] = {{RC_OK, false, 0},
                 {RC_SERVER_ERROR, true, 1},
                 {RC_DOWN_NO_RETRY, true, 1},
                 {RC_TIMEOUT_DOWN, true, 1},
                 {RC_TIMEOUT_NO_RETRY, false, 1},
                 {RC_RETRY, false, 1},
                 {RC_SERVER_UNAVAILABLE, false, 1}};
    for (const auto& k : cases) {
        Server* s = named("x");
        runRequest(group_, s, k.status);
        EXPECT_EQ(serverIsMarkedDown(s) == 1, k.down) << k.status;
        EXPECT_EQ(s->failedRequests.load(), k.failed) << k.status;
        EXPECT_EQ(s->totalRequests.load(), 1 - k.failed) << k.status;
        EXPECT_EQ(s->pendingRequests.load(), 0) << k.status;
        serverDestroy(s);
    }
}

// Marking up an up server with weight left logs nothing and keeps its weight.
TEST_F(ServerGroupTest, MarkUpOfAnUpServerIsSilent) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("u");
    serverSetWLBMaxWt(s, 5);
    s->currentWeight = 0;
    runRequest(group_, s, RC_OK);
    EXPECT_EQ(s->currentWeight.load(), 0);
    EXPECT_FALSE(cap.containsFragment("Marking u up"));
    serverDestroy(s);
}

// An always-up server ignores mark-down with its DEBUG line but still counts the failure.
TEST_F(ServerGroupTest, AlwaysUpServerIgnoresMarkDown) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("keep");
    serverAlwaysUp(s, 1);
    runRequest(group_, s, RC_SERVER_ERROR);
    EXPECT_EQ(serverIsMarkedDown(s), 0);
    EXPECT_EQ(s->failedRequests.load(), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_server: serverSetFailoverStatus: Request to mark keep down ignored."));
    {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(s, RC_DOWN_NO_RETRY);
    }
    EXPECT_EQ(serverIsMarkedDown(s), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server: serverSetFailoverStatusJustMarkDown: Request to mark keep down ignored."));
    serverDestroy(s);
}

// The relay-time variant changes health with its own messages and leaves every counter alone.
TEST_F(ServerGroupTest, JustMarkDownLeavesCounters) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("r");
    serverSetWLBMaxWt(s, 2);
    {
        MutexGuard guard(group_->mutex);
        serverGroupIncrementConnectionCount(s);
        s->retrying = 1;
        serverSetFailoverStatusJustMarkDown(s, RC_SERVER_ERROR);
    }
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_server: serverSetFailoverStatusJustMarkDown: Marking r down"));
    EXPECT_EQ(serverGetFailedAt(s), T);
    EXPECT_EQ(s->retrying.load(), 0);
    EXPECT_EQ(s->pendingRequests.load(), 1);
    EXPECT_EQ(s->failedRequests.load(), 0);
    EXPECT_EQ(s->totalRequests.load(), 1);
    {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(s, RC_OK);
    }
    EXPECT_TRUE(
        cap.containsAt(LOG_WARNING, "qv_server:serverSetFailoverStatusJustMarkDown: Marking r up"));
    EXPECT_TRUE(cap.containsAt(
        LOG_STATS,
        "qv_server: serverSetFailoverStatusJustMarkDown: Server r : pendingRequests 1 failedRequests 0 affinityRequests 0 totalRequests 1."));
    EXPECT_EQ(serverIsMarkedDown(s), 0);
    EXPECT_EQ(s->currentWeight.load(), 2);
    EXPECT_EQ(s->pendingRequests.load(), 1);
    serverDestroy(s);
}

// A connection limit of 2 with two pending requests answers 3 even for an up server; 0 means no
// limit.
TEST_F(ServerGroupTest, ConnectionLimit) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("busy");
    s->currentWeight = 5;
    serverSetMaxConnectionsCount(s, 2);
    {
        MutexGuard guard(group_->mutex);
        serverGroupIncrementConnectionCount(s);
    }
    EXPECT_EQ(serverHasReachedMaxConnections(s), 0);
    EXPECT_EQ(check(group_, s), 0);
    {
        MutexGuard guard(group_->mutex);
        serverGroupIncrementConnectionCount(s);
    }
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupIncrementConnectionCount: Server busy picked, pendingConnectionCount 2 totalConnectionsCount 2."));
    EXPECT_EQ(serverHasReachedMaxConnections(s), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server: serverHasReachedMaxConnections: server busy - currentConnectionsCount 2, maxConnectionsCount 2."));
    EXPECT_EQ(check(group_, s), 3);
    EXPECT_EQ(check(group_, s, 1), 3);
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING,
        "qv_server_group: serverGroupCheckServerStatus: Server busy has reached maximum connections and is not selected"));
    // A finished request frees a slot.
    {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatus(s, RC_OK);
    }
    EXPECT_EQ(check(group_, s), 0);
    serverSetMaxConnectionsCount(s, 0);
    s->pendingRequests = 100;
    EXPECT_EQ(serverHasReachedMaxConnections(s), 0);
    serverDestroy(s);
}

// An up server without weight answers 2 unless weights are ignored.
TEST_F(ServerGroupTest, WeightUsedUp) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("w");
    EXPECT_EQ(wlbAllowsServerToHandle(s), 0);
    EXPECT_EQ(check(group_, s), 2);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupCheckServerStatus: Server w is marked up and not selected; current weight 0"));
    EXPECT_EQ(check(group_, s, 1), 0);
    s->currentWeight = 1;
    EXPECT_EQ(wlbAllowsServerToHandle(s), 1);
    EXPECT_EQ(check(group_, s), 0);
    EXPECT_EQ(wlbAllowsServerToHandle(nullptr), 0);
    serverDestroy(s);
}

// serverRetryNow needs a downed server, no probe under way and the interval passed.
TEST_F(ServerGroupTest, RetryNowRules) {
    Server* s = named("p");
    EXPECT_EQ(serverRetryNow(s, 0, T), 0);  // up
    s->failedAt = T;
    EXPECT_EQ(serverRetryNow(s, 10, T + 9), 0);
    EXPECT_EQ(serverRetryNow(s, 10, T + 10), 1);
    serverSetRetrying(s, 1);
    EXPECT_EQ(serverRetryNow(s, 10, T + 100), 0);
    serverDestroy(s);
}

// Primary [a, b] and backup [c]: the runtime servers are a and b only, in the written order.
TEST_F(ServerGroupTest, PrimaryAndBackupWalks) {
    LogCapture cap(LOG_TRACE);
    add({"a", "b", "c"});
    ASSERT_EQ(serverGroupAddPrimaryServerName(group_, "A"), 1);
    ASSERT_EQ(serverGroupAddPrimaryServerName(group_, "b"), 1);
    ASSERT_EQ(serverGroupAddBackupServerName(group_, "c"), 1);
    resolve(group_, true);
    resolve(group_, false);
    Server* a = byName("a");
    Server* b = byName("b");
    Server* c = byName("c");
    for (Server* s : {a, b, c}) s->currentWeight = 1;

    EXPECT_EQ(group_->primaryServerCount, 2);
    EXPECT_EQ(group_->backupServerCount, 1);
    EXPECT_EQ(serverGroupGetNumRuntimeServers(group_), 2);
    EXPECT_EQ(serverGroupGetServer(group_, 0), a);
    EXPECT_EQ(serverGroupGetServer(group_, 1), b);
    EXPECT_EQ(serverGroupGetServer(group_, 2), nullptr);
    EXPECT_EQ(serverGroupGetServer(group_, -1), nullptr);
    ListElement* cursor = nullptr;
    EXPECT_EQ(serverGroupGetFirstRuntimeServer(group_, &cursor), a);
    EXPECT_EQ(serverGroupGetNextRuntimeServer(group_, &cursor), b);
    EXPECT_EQ(serverGroupGetNextRuntimeServer(group_, &cursor), nullptr);
    EXPECT_EQ(serverGroupGetFirstBackupServer(group_, &cursor), c);
    EXPECT_EQ(serverGroupGetNextBackupServer(group_, &cursor), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE,
        "qv_server_group: serverGroupGetFirstBackupServer: getting the first backup server"));
    // All servers, last written first.
    EXPECT_EQ(serverGroupGetFirstServer(group_, &cursor), c);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_server_group: serverGroupGetFirstServer: getting the first server"));

    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(group_), 2);
    runRequest(group_, a, RC_SERVER_ERROR);
    EXPECT_EQ(serverGroupGetNumberOfMarkedUpServers(group_), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupGetNumberOfMarkedUpServers: Number of marked up servers: 1"));

    MutexGuard guard(group_->mutex);
    int status = -1;
    // Next up primary after b wraps past the downed a back to b.
    ListElement* at = listGetHeadElement(group_->primaryServers)->next;
    EXPECT_EQ(serverGroupGetNextUpPrimaryServer(group_, &at, &status), b);
    EXPECT_EQ(status, 0);
    // The random walk from a, skipping one, lands on b.
    ListElement* from = listGetHeadElement(group_->primaryServers);
    EXPECT_EQ(serverGroupGetRandomUpPrimaryServer(group_, &from, &status, 1, 2), b);
    // Skipping two from a comes back to the downed a, then tries b.
    from = listGetHeadElement(group_->primaryServers);
    EXPECT_EQ(serverGroupGetRandomUpPrimaryServer(group_, &from, &status, 2, 2), b);
    from = listGetHeadElement(group_->primaryServers);
    EXPECT_EQ(serverGroupGetRandomUpPrimaryServer(group_, &from, &status, 2, 1), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupGetRandomUpPrimaryServer: No primary servers is selected"));

    // The backup server is counted as picked.
    EXPECT_EQ(serverGroupGetNextUpBackupServer(group_, &status), c);
    EXPECT_EQ(c->pendingRequests.load(), 1);
    serverSetFailoverStatus(c, RC_SERVER_ERROR);
    serverSetFailoverStatus(b, RC_SERVER_ERROR);
    at = nullptr;
    EXPECT_EQ(serverGroupGetNextUpPrimaryServer(group_, &at, &status), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupGetNextUpPrimaryServer: No primary servers is selected"));
    EXPECT_EQ(serverGroupGetNextUpBackupServer(group_, &status), nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "qv_server_group: serverGroupGetNextUpBackupServer: No backup servers is selected"));
}

// Without a primary list the runtime servers are all servers; the iterator fails past the end.
TEST_F(ServerGroupTest, RoundRobinIterator) {
    LogCapture cap(LOG_TRACE);
    add({"x", "y", "z"});
    EXPECT_EQ(serverGroupGetNumRuntimeServers(group_), 3);
    EXPECT_EQ(serverGroupGetServer(group_, 0), byName("z"));
    MutexGuard guard(group_->mutex);
    EXPECT_EQ(serverGroupGetServerIterator(group_, 5), 0);
    EXPECT_EQ(serverGroupGetServerIterator(group_, 3), 0);
    EXPECT_EQ(serverGroupGetServerIterator(group_, 2), 1);
    ASSERT_NE(group_->roundRobinCursor, nullptr);
    EXPECT_EQ(group_->roundRobinCursor->data, byName("x"));
    EXPECT_EQ(serverGroupGetServerIterator(group_, 0), 1);
    EXPECT_EQ(group_->roundRobinCursor->data, byName("z"));
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE,
        "qv_server_group: serverGroupGetServerIterator: Getting the round robin iterator starting point 5"));
}

// A group whose primary list names no existing server has no runtime servers.
TEST_F(ServerGroupTest, EmptyPrimaryListMeansNoRuntimeServers) {
    add({"a"});
    serverGroupAddPrimaryServerName(group_, "missing");
    resolve(group_, true);
    EXPECT_EQ(serverGroupGetNumRuntimeServers(group_), 0);
    EXPECT_EQ(serverGroupGetServer(group_, 0), nullptr);
    MutexGuard guard(group_->mutex);
    EXPECT_EQ(serverGroupGetServerIterator(group_, 0), 0);
}

// Group setters: the logged ones, post size in KiB, session affinity from a clone ID.
TEST_F(ServerGroupTest, Setters) {
    LogCapture cap(LOG_TRACE);
    serverGroupSetRetryInterval(group_, 30);
    EXPECT_EQ(serverGroupGetRetryInterval(group_), 30);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE,
        "qv_server_group: serverGroupSetRetryInterval: Setting retry interval to 30 seconds"));
    const struct {
        int32_t scheme;
        const char* text;
    } schemes[] = {{1, "Round Robin"}, {2, "Random"}, {7, "Unknown"}};
    for (const auto& k : schemes) {
        serverGroupSetLoadBalance(group_, k.scheme);
        EXPECT_EQ(serverGroupGetLoadBalance(group_), k.scheme);
        EXPECT_TRUE(cap.containsAt(
            LOG_TRACE,
            std::string(
                "qv_server_group: serverGroupSetLoadBalance: Setting load balance scheme to ") +
                k.text));
    }
    serverGroupSetUseAlternateCloneSeparator(group_, 1);
    EXPECT_EQ(serverGroupUsesAlternateCloneSeparator(group_), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE,
        "qv_server_group: serverGroupSetLoadBalance: Setting use alt clone separator to 1"));
    // A separator of the file's own wins over the flag; cleared, the flag counts again.
    EXPECT_EQ(serverGroupGetAffinitySeparator(group_), '+');
    serverGroupSetCloneSeparator(group_, '.');
    EXPECT_EQ(serverGroupGetCloneSeparator(group_), '.');
    EXPECT_EQ(serverGroupGetAffinitySeparator(group_), '.');
    serverGroupSetCloneSeparator(group_, '\0');
    EXPECT_EQ(serverGroupGetAffinitySeparator(group_), '+');
    serverGroupSetUseAlternateCloneSeparator(group_, 0);
    EXPECT_EQ(serverGroupGetAffinitySeparator(group_), ':');

    const struct {
        int32_t kib;
        int32_t bytes;
    } limits[] = {{10, 10240}, {0, 0}, {-3, -3}, {2097151, 2147482624}, {3000000, 2147483647}};
    for (const auto& k : limits) {
        serverGroupSetPostSizeLimit(group_, k.kib);
        EXPECT_EQ(serverGroupGetPostSizeLimit(group_), k.bytes) << k.kib;
    }
    serverGroupSetPostBufferSize(group_, 0);
    EXPECT_EQ(serverGroupGetPostBufferSize(group_), 0);

    Server* plain = named("plain");
    ASSERT_EQ(serverGroupAddServer(group_, plain), 1);
    EXPECT_EQ(serverGroupHasSessionAffinity(group_), 0);
    Server* cloned = named("cloned");
    serverSetCloneID(cloned, "c1");
    ASSERT_EQ(serverGroupAddServer(group_, cloned), 1);
    EXPECT_EQ(serverGroupHasSessionAffinity(group_), 1);
    EXPECT_EQ(serverGroupGetNumServers(group_), 2);
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_server_group: serverGroupAddServer: Adding server cloned"));
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_server_group: serverGroupAddServer: Server cloned has session affinity"));
    EXPECT_FALSE(
        cap.contains("qv_server_group: serverGroupAddServer: Server plain has session affinity"));
}

// Destroy frees servers, the cluster address server (also a replaced one), name and server lists
// and the partition table; the leak sanitizer holds the test to it.
TEST(ServerGroupDestroyTest, FreesEverything) {
    ServerGroup* group = serverGroupCreate();
    ASSERT_NE(group, nullptr);
    serverGroupSetName(group, "g");
    serverGroupSetName(group, "g2");
    ASSERT_EQ(serverGroupAddServer(group, named("a")), 1);
    ASSERT_EQ(serverGroupAddServer(group, named("b")), 1);
    serverGroupSetClusterAddrServer(group, named("front1"));
    serverGroupSetClusterAddrServer(group, named("front2"));
    EXPECT_STREQ(serverGetName(serverGroupGetClusterAddrServer(group)), "front2");
    // A primary name list left unresolved (a reading that failed half way) and a resolved backup
    // list.
    serverGroupAddPrimaryServerName(group, "a");
    serverGroupAddPrimaryServerName(group, "b");
    serverGroupAddBackupServerName(group, "b");
    resolve(group, false);
    // Replacing a resolved list by another frees the first.
    List* again = listCreate();
    ASSERT_NE(again, nullptr);
    ListElement* cursor = nullptr;
    listAdd(again, serverGroupGetFirstServer(group, &cursor));
    serverGroupSetBackupServerList(group, again);
    EXPECT_EQ(group->backupServerCount, 1);
    group->partitionTable = listCreate();
    ASSERT_NE(group->partitionTable, nullptr);
    listSetDestroyFunc(group->partitionTable, [](void* p) {
        free(p);
        return 1;
    });
    listAdd(group->partitionTable, strdup("P1:c1"));
    group->partitionTableVersion = strdup("7");
    EXPECT_EQ(serverGroupDestroy(group), 1);
    EXPECT_EQ(serverGroupDestroy(nullptr), 1);
    EXPECT_EQ(serverDestroy(nullptr), 1);
}

Transport* makeTransport(const char* host, int port, const char* protocol) {
    Transport* t = transportCreate();
    if (t == nullptr) return nullptr;
    transportSetHostname(t, host);
    transportSetPort(t, port);
    transportSetProtocol(t, protocol);
    return t;
}

// Plain transports are filed and counted; the server frees them with itself.
TEST(ServerTransportTest, PlainTransportIsAdded) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("s");
    Transport* t1 = makeTransport("127.0.0.1", 9080, "http");
    Transport* t2 = makeTransport("localhost", 9081, "HTTP");
    ASSERT_EQ(serverAddTransport(s, t1, nullptr, 0, nullptr, nullptr, 0, 1, 1), 1);
    ASSERT_EQ(serverAddTransport(s, t2, nullptr, 0, nullptr, nullptr, 0, 1, 1), 1);
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_server: serverAddTransport: Adding transport 127.0.0.1"));
    EXPECT_EQ(serverGetTransportCount(s), 2);
    EXPECT_EQ(serverGetSSLTransportCount(s), 0);
    ListElement* cursor = nullptr;
    EXPECT_EQ(serverGetFirstTransport(s, &cursor), t2);
    EXPECT_EQ(serverGetNextTransport(s, &cursor), t1);
    EXPECT_EQ(serverGetNextTransport(s, &cursor), nullptr);
    EXPECT_EQ(serverGetFirstSSLTransport(s, &cursor), nullptr);
    serverDestroy(s);
}

// An HTTPS transport whose security set-up fails is skipped with both ERRORs, freed, and the call
// succeeds.
TEST(ServerTransportTest, FailedHttpsTransportIsSkippedAndFreed) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("s");
    Transport* t = makeTransport("127.0.0.1", 9443, "HtTpS");
    EXPECT_EQ(serverAddTransport(s, t, nullptr, 0, nullptr, nullptr, 0, 1, 1), 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_server: serverAddTransport: Transport is secure. Initializing security"));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."))
        << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is defined, it will be used for communication to the application server."));
    EXPECT_EQ(serverGetSSLTransportCount(s), 0);
    ListElement* cursor = nullptr;
    EXPECT_EQ(serverGetFirstSSLTransport(s, &cursor), nullptr);
    serverDestroy(s);
}

// A transport whose address cannot be resolved fails the call with its ERROR and is freed.
TEST(ServerTransportTest, UnresolvableTransportFailsAndIsFreed) {
    LogCapture cap(LOG_TRACE);
    Server* s = named("s");
    Transport* t = makeTransport("no-such-host.invalid", 9080, "http");
    EXPECT_EQ(serverAddTransport(s, t, nullptr, 0, nullptr, nullptr, 0, 1, 1), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_server: serverAddTransport: Failed to initialize server address"));
    EXPECT_EQ(serverGetTransportCount(s), 0);
    serverDestroy(s);
}

}  // namespace
