/*
 * Drives one in-memory status table from nine threads at once and checks its numbers once they
 * have all joined. The table is formatted, given a child row and installed before the servers join
 * their group, because joining is what binds a server to its slot. The final checks compare exact
 * totals, so a lost update or a doubled slot shows as a wrong number.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_status_slots.h"

namespace {

// Request threads record picks and outcomes on two servers while a page
// reader walks every slot without a lock, and more threads claim server slots
// by name at the same time: each name ends with one slot, and the slots end
// with the servers' own counts.
TEST(StatusSlotsConcurrencyTest, WritersAndReader) {
    constexpr int32_t kServers = 8;
    // Eight-byte words keep the block aligned for 64-bit fields, and the extra word covers a size
    // that is no multiple of eight: 100 bytes would give 13 words, or 104 bytes.
    std::vector<uint64_t> memory(statusTableSize(1, kServers) / 8 + 1);
    StatusTable* table = statusTableFormat(memory.data(), memory.size() * 8, 1, kServers);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(statusTableClaimChild(table, 1), 0);
    statusSlotsInstall(table, 0);

    ServerGroup* group = serverGroupCreate();
    ASSERT_NE(group, nullptr);
    serverGroupSetName(group, "c1");
    Server* servers[2];
    for (int i = 0; i < 2; ++i) {
        servers[i] = serverCreate();
        ASSERT_NE(servers[i], nullptr);
        serverSetName(servers[i], i == 0 ? "a" : "b");
        ASSERT_EQ(serverGroupAddServer(group, servers[i]), 1);
    }

    constexpr int kWriters = 4;
    constexpr int kRequests = 500;
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sink{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int64_t sum = 0;
            const int32_t used = table->used.load(std::memory_order_acquire);
            for (int32_t i = 0; i < used; ++i) {
                ServerStatusSlot* slot = statusTableSlot(table, 0, i);
                sum += slot->total.load(std::memory_order_relaxed) + slot->failed.load(std::memory_order_relaxed) +
                       slot->state.load(std::memory_order_relaxed) + slot->ttfbCount.load(std::memory_order_relaxed) +
                       statusTableServer(table, i)->name[0];
            }
            sink.store(sum);
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int k = 0; k < kRequests; ++k) {
                // Failures fall on even k, so thread w fails only on servers[w % 2]; over four
                // threads each server gets 1000 picks, 100 of them failing.
                Server* server = servers[(w + k) % 2];
                // The lock spans the pick and its outcome, so the writers take turns and leave
                // nothing pending between requests.
                MutexGuard guard(group->mutex);
                serverGroupIncrementConnectionCount(server);
                serverSetFailoverStatus(server, k % 10 == 0 ? RC_TIMEOUT_NO_RETRY : RC_OK);
            }
        });
    }
    // -2 is neither a slot index nor the -1 of a full table; each thread writes its own element,
    // so no lock is needed.
    std::vector<int32_t> claimed(4, -2);
    for (int c = 0; c < 4; ++c) {
        threads.emplace_back([&, c] {
            int32_t first = statusTableClaimServer(table, "c2", "shared", nullptr, 1);
            for (int k = 0; k < 50; ++k)
                EXPECT_EQ(statusTableClaimServer(table, "c2", "shared", nullptr, 1), first);
            claimed[c] = first;
        });
    }
    // The reader is stopped only after these joins, so it keeps walking for as long as slots
    // change.
    for (auto& t : threads) t.join();
    stop = true;
    reader.join();

    for (int c = 1; c < 4; ++c) EXPECT_EQ(claimed[c], claimed[0]);
    // Three slots: "a", "b" and the one "shared" that four threads claimed.
    EXPECT_EQ(table->used.load(), 3);
    int64_t total = 0, failed = 0, answered = 0;
    for (Server* server : servers) {
        ServerStatusSlot* slot = server->statusSlot;
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->total.load(), server->totalRequests.load());
        EXPECT_EQ(slot->failed.load(), server->failedRequests.load());
        EXPECT_EQ(slot->pending.load(), 0);
        total += slot->total.load();
        failed += slot->failed.load();
        answered += slot->ttfbCount.load();
    }
    // A failed request is taken back out of total: of 2000 requests 200 fail, leaving 1800 here
    // and 200 in failed.
    EXPECT_EQ(total, kWriters * kRequests * 9 / 10);
    EXPECT_EQ(failed, kWriters * kRequests / 10);
    EXPECT_EQ(answered, total);
    // Uninstalled while `memory` still exists, or the process would keep a pointer to a freed
    // table.
    statusSlotsInstall(nullptr, -1);
    serverGroupDestroy(group);
}

}  // namespace
