#include "qv_status_slots.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_server_group.h"

namespace {

constexpr int64_t T = 1700000000;

// A table in ordinary memory, installed as this process's row 0 for one test.
struct TableFixture : ::testing::Test {
    void make(int32_t children, int32_t servers) {
        memory.assign(statusTableSize(children, servers) / 8 + 1, 0);
        table = statusTableFormat(memory.data(), memory.size() * 8, children, servers);
        ASSERT_NE(table, nullptr);
    }
    // make(), then the table is this process's row 0.
    void install(int32_t children, int32_t servers) {
        make(children, servers);
        statusSlotsInstall(table, 0);
    }
    void TearDown() override {
        statusSlotsInstall(nullptr, -1);
        osSetTime(0);
    }
    // A server group named "c1", or null; the test destroys it.
    static ServerGroup* newCluster() {
        ServerGroup* group = serverGroupCreate();
        if (group != nullptr) serverGroupSetName(group, "c1");
        return group;
    }
    // A server named `name`, in no group yet, or null.
    static Server* newServer(const char* name) {
        Server* server = serverCreate();
        if (server != nullptr) serverSetName(server, name);
        return server;
    }
    std::vector<uint64_t> memory;
    StatusTable* table = nullptr;
};

using StatusTableTest = TableFixture;

// The pid of a process that has exited and been reaped.
int32_t gonePid() {
    pid_t child = fork();
    if (child == 0) _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int32_t>(child);
}

// Sizes refuse nonsense, and a block too small is not formatted.
TEST(StatusTableSizeTest, RefusesBadShapes) {
    EXPECT_EQ(statusTableSize(0, 4), 0u);
    EXPECT_EQ(statusTableSize(4, -1), 0u);
    EXPECT_EQ(statusTableSize(1 << 20, 4), 0u);
    std::vector<uint64_t> small(4);
    EXPECT_EQ(statusTableFormat(small.data(), small.size() * 8, 2, 2), nullptr);
}

// Servers are keyed by (cluster, name): the same pair finds its slot again, a
// new one takes a spare, and none is left once every slot is claimed.
TEST_F(StatusTableTest, ServerSlotsByClusterAndName) {
    make(2, 3);
    EXPECT_EQ(statusTableClaimServer(table, "c1", "s1", "a", 2), 0);
    EXPECT_EQ(statusTableClaimServer(table, "c2", "s1", nullptr, 1), 1);
    EXPECT_EQ(statusTableClaimServer(table, "c1", "s1", "a", 2), 0);
    std::string longName(200, 'x');
    EXPECT_EQ(statusTableClaimServer(table, "c1", longName.c_str(), nullptr, 1), 2);
    EXPECT_EQ(statusTableClaimServer(table, "c1", longName.c_str(), nullptr, 1), 2);
    EXPECT_EQ(strlen(statusTableServer(table, 2)->name), size_t(STATUS_NAME_SIZE - 1));
    EXPECT_EQ(statusTableClaimServer(table, "c1", "s9", nullptr, 1), -1);
    EXPECT_STREQ(statusTableServer(table, 0)->cloneID, "a");
    EXPECT_EQ(statusTableServer(table, 0)->maxWeight, 2);
    EXPECT_EQ(statusTableServer(table, 3), nullptr);
    EXPECT_EQ(statusTableSlot(table, 2, 0), nullptr);
}

// Rows: free ones first; a stale row or the row of a process that is gone is
// reused only when no free row is left, and starts from zero; a live process
// keeps its row.
TEST_F(StatusTableTest, ChildRowsKeepCountsOfGoneProcesses) {
    make(2, 1);
    ASSERT_EQ(statusTableClaimChild(table, getpid()), 0);
    statusTableSlot(table, 0, 0)->total.store(7);
    statusTableReleaseChild(table, 0);
    EXPECT_EQ(statusTableClaimChild(table, gonePid()), 1);  // the stale row 0 is kept
    EXPECT_EQ(statusTableChild(table, 0)->state.load(), STATUS_CHILD_STALE);
    EXPECT_EQ(statusTableSlot(table, 0, 0)->total.load(), 7);
    // row 1 belongs to a process that is gone: reused before nothing
    statusTableSlot(table, 1, 0)->total.store(3);
    EXPECT_EQ(statusTableClaimChild(table, getpid()), 0);
    EXPECT_EQ(statusTableSlot(table, 0, 0)->total.load(), 0);
    EXPECT_EQ(statusTableClaimChild(table, getpid()), 1);
    EXPECT_EQ(statusTableSlot(table, 1, 0)->total.load(), 0);
    EXPECT_EQ(statusTableClaimChild(table, getpid()), -1);  // both rows live
}

// A server added to a group while a table is installed writes its health and
// counters into its slot: the pick, the answer with its time to first byte,
// and each mark-down with its reason and time.
TEST_F(StatusTableTest, ServerWritesItsSlot) {
    install(1, 2);
    osSetTime(T);
    ServerGroup* group = newCluster();
    ASSERT_NE(group, nullptr);
    Server* server = newServer("s1");
    ASSERT_NE(server, nullptr);
    serverSetWLBMaxWt(server, 3);
    ASSERT_EQ(serverGroupAddServer(group, server), 1);
    ServerStatusSlot* slot = statusTableSlot(table, 0, 0);
    ASSERT_EQ(server->statusSlot, slot);
    EXPECT_EQ(statusTableServer(table, 0)->maxWeight, 3);

    struct Case {
        int status;
        int32_t noted;
        int32_t reason;  // STATUS_REASON_NONE: stays up
    };
    const Case cases[] = {
        {RC_OK, STATUS_REASON_NONE, STATUS_REASON_NONE},
        {RC_SERVER_ERROR, STATUS_REASON_CONNECT_REFUSED, STATUS_REASON_CONNECT_REFUSED},
        {RC_SERVER_ERROR, STATUS_REASON_NONE, STATUS_REASON_SERVER_ERROR},
        {RC_TIMEOUT_DOWN, STATUS_REASON_CONNECT_REFUSED, STATUS_REASON_IO_TIMEOUT},
        {RC_DOWN_NO_RETRY, STATUS_REASON_NONE, STATUS_REASON_NO_RETRY},
        {RC_TIMEOUT_NO_RETRY, STATUS_REASON_NONE, STATUS_REASON_NONE},
    };
    int64_t failed = 0, total = 0, answered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        osSetTime(osTime() + 10);
        MutexGuard guard(group->mutex);
        server->failedAt.store(0);  // each case starts up
        server->currentWeight.store(3);
        serverGroupIncrementConnectionCount(server);
        EXPECT_EQ(slot->pending.load(), 1);
        EXPECT_EQ(slot->total.load(), total + 1);
        if (c.noted != STATUS_REASON_NONE) statusNoteFailure(c.noted);
        serverSetFailoverStatus(server, c.status);
        if (c.status == RC_OK) {
            ++total;
            ++answered;
        } else {
            ++failed;
        }
        EXPECT_EQ(slot->pending.load(), 0);
        EXPECT_EQ(slot->failed.load(), failed);
        EXPECT_EQ(slot->total.load(), total);
        EXPECT_EQ(slot->ttfbCount.load(), answered);
        if (c.reason != STATUS_REASON_NONE) {
            EXPECT_EQ(slot->state.load(), STATUS_DOWN);
            EXPECT_EQ(slot->downReason.load(), c.reason);
            EXPECT_EQ(slot->downAt.load(), osTime());
            EXPECT_EQ(slot->weight.load(), 0);
        } else {
            EXPECT_EQ(slot->state.load(), STATUS_UP);
        }
        EXPECT_EQ(statusTakeFailure(), STATUS_REASON_NONE);  // a note is used once
    }
    EXPECT_STREQ(statusReasonName(STATUS_REASON_CONNECT_REFUSED), "connection refused");
    EXPECT_STREQ(statusReasonName(99), "");
    serverGroupDestroy(group);
}

// With no table installed servers carry no slot; with a full table a new
// server goes untracked and the others keep theirs.
TEST_F(StatusTableTest, OffOrFullLeavesServersUntracked) {
    ServerGroup* group = newCluster();
    ASSERT_NE(group, nullptr);
    Server* a = newServer("a");
    ASSERT_EQ(serverGroupAddServer(group, a), 1);
    EXPECT_EQ(a->statusSlot, nullptr);
    install(1, 1);
    Server* b = newServer("b");
    ASSERT_EQ(serverGroupAddServer(group, b), 1);
    serverGroupBindStatusSlots(group);  // b keeps its slot, a finds none
    EXPECT_EQ(b->statusSlot, statusTableSlot(table, 0, 0));
    EXPECT_EQ(a->statusSlot, nullptr);
    EXPECT_EQ(statusSlotsUntracked(), 1);
    serverGroupDestroy(group);
}

// A drain of the server's shared entry holds it out of the status check in
// this process until the drain's end, like a mark-down, and 0 ends it early.
TEST_F(StatusTableTest, DrainHoldsTheServerOut) {
    install(1, 1);
    osSetTime(T);
    ServerGroup* group = newCluster();
    ASSERT_NE(group, nullptr);
    Server* server = newServer("s1");
    ASSERT_EQ(serverGroupAddServer(group, server), 1);
    StatusServer* entry = statusTableFindServer(table, "c1", "s1");
    ASSERT_EQ(server->statusServer, entry);
    EXPECT_EQ(statusTableFindServer(table, "c1", "s2"), nullptr);
    {
        MutexGuard guard(group->mutex);
        statusServerDrain(entry, T + 30);
        EXPECT_EQ(serverGroupCheckServerStatus(server, 60, 1), 1);
        osSetTime(T + 30);
        EXPECT_EQ(serverGroupCheckServerStatus(server, 60, 1), 0);
        statusServerDrain(entry, T + 90);
        EXPECT_EQ(serverGroupCheckServerStatus(server, 60, 1), 1);
        statusServerDrain(entry, 0);
        EXPECT_EQ(serverGroupCheckServerStatus(server, 60, 1), 0);
    }
    serverGroupDestroy(group);
}

// Bucket bounds are inclusive upper bounds in milliseconds; the last bucket
// takes the rest.
TEST_F(StatusTableTest, TtfbBuckets) {
    make(1, 1);
    ServerStatusSlot* slot = statusTableSlot(table, 0, 0);
    for (int64_t us : {int64_t(-5), int64_t(1000), int64_t(1001), int64_t(10000000), int64_t(99000000)})
        statusSlotObserveTtfb(slot, us);
    EXPECT_EQ(slot->ttfbBuckets[0].load(), 2);
    EXPECT_EQ(slot->ttfbBuckets[1].load(), 1);
    EXPECT_EQ(slot->ttfbBuckets[STATUS_TTFB_BUCKETS - 2].load(), 1);
    EXPECT_EQ(slot->ttfbBuckets[STATUS_TTFB_BUCKETS - 1].load(), 1);
    EXPECT_EQ(slot->ttfbCount.load(), 5);
    EXPECT_EQ(slot->ttfbSumUs.load(), 1000 + 1001 + 10000000 + 99000000);
    statusSlotObserveTtfb(nullptr, 5);  // ignored
}

}  // namespace
