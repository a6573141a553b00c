#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_server_group.h"

namespace {

constexpr int64_t T = 1700000000;

// Many threads checking a downed server once its retry interval has passed: exactly one probes it,
// while other threads read its health without the lock.
TEST(ServerGroupConcurrencyTest, ExactlyOneProbePerRetryInterval) {
    osSetTime(T);
    ServerGroup* group = serverGroupCreate();
    ASSERT_NE(group, nullptr);
    Server* server = serverCreate();
    ASSERT_NE(server, nullptr);
    serverSetName(server, "s1");
    ASSERT_EQ(serverGroupAddServer(group, server), 1);
    {
        MutexGuard guard(group->mutex);
        serverGroupIncrementConnectionCount(server);
        serverSetFailoverStatus(server, RC_SERVER_ERROR);
    }
    osSetTime(T + 60);

    constexpr int kThreads = 8;
    constexpr int kChecksPerThread = 200;
    std::atomic<int> probes{0};
    std::atomic<bool> stop{false};
    std::atomic<int64_t> sink{0};
    // Lock-free readers of the health fields (logs, affinity) run beside the checks.
    std::thread reader([&] {
        while (!stop.load())
            sink.store(serverIsMarkedDown(server) + serverGetFailedAt(server) +
                       serverRetryNow(server, 60, T + 60));
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < kChecksPerThread; ++k) {
                MutexGuard guard(group->mutex);
                if (serverGroupCheckServerStatus(server, serverGroupGetRetryInterval(group), 1) ==
                    0)
                    probes++;
            }
        });
    }
    for (auto& t : threads) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(probes.load(), 1);
    EXPECT_EQ(server->retrying.load(), 1);
    serverGroupDestroy(group);
    osSetTime(0);
}

}  // namespace
