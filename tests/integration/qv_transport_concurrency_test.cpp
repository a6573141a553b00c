#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_rio.h"
#include "lib_stream.h"
#include "qv_common.h"
#include "qv_common_transport.h"
#include "qv_log.h"
#include "qv_transport.h"
#include "stream_round_trip.h"
#include "test_app_server.h"

namespace {


}  // namespace

// Many threads take connections from one transport's pool, use them and give them
// back, while another thread empties the pool now and then: every answer reaches the
// thread that asked for it, connections are reused, and no stream is lost or shared.
TEST(TransportConcurrencyTest, ThreadsShareThePool) {
    qvLog.store(nullptr);  // no log: the test is about the pool, not the messages
    TestAppServer server;
    ASSERT_TRUE(server.start());
    server.setHandler([](const TestRequest& r) {
        ResponsePlan plan;
        plan.body = r.target;
        return plan;
    });
    Transport* transport = transportCreate();
    ASSERT_NE(transport, nullptr);
    transportSetHostname(transport, "127.0.0.1");
    transportSetPort(transport, server.port());
    ASSERT_EQ(transportSetServerAddress(transport), 1);

    constexpr int THREADS = 12, ROUNDS = 40;
    std::atomic<int> answered{0}, wrong{0}, noStream{0};
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop.load()) {
            closeKeepAliveStreams(transport);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < THREADS; ++i) {
        workers.emplace_back([&, i] {
            for (int k = 0; k < ROUNDS; ++k) {
                int status = -1, isNew = -1;
                Stream* s = tolvaroGetStream(transport, nullptr, &status, &isNew, 5, 10, 0, 0);
                if (s == nullptr) {
                    noStream++;
                    continue;
                }
                std::string target = "/" + std::to_string(i) + "/" + std::to_string(k);
                if (roundTrip(s, target) == target)
                    answered++;
                else
                    wrong++;
                transportStreamRelease(transport, s);
            }
        });
    }
    for (auto& w : workers) w.join();
    stop = true;
    sweeper.join();

    EXPECT_EQ(noStream.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), THREADS * ROUNDS);
    EXPECT_EQ(server.requestCount(), THREADS * ROUNDS);
    EXPECT_LT(server.acceptedConnections(), THREADS * ROUNDS);  // pooled connections were reused
    transportDestroy(transport);
    EXPECT_TRUE(server.waitForClosedConnections(server.acceptedConnections(), 5000));
}
