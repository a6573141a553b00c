#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_os.h"
#include "qv_server.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1700000000;
constexpr int THREADS = 8;
constexpr int REQUESTS_PER_THREAD = 30;

// "ok" in one write: a connection that closes around it loses all or nothing.
ResponsePlan okInOneWrite() {
    ResponsePlan plan;
    plan.raw = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return plan;
}

// `count` started servers that answer `plan`; `raw` lists them for ForwardingConfig.
void startServers(int count, const ResponsePlan& plan,
                  std::vector<std::unique_ptr<TestAppServer>>& apps,
                  std::vector<TestAppServer*>& raw) {
    for (int i = 0; i < count; ++i) {
        apps.push_back(std::make_unique<TestAppServer>());
        ASSERT_TRUE(apps.back()->start());
        apps.back()->setResponse(plan);
        raw.push_back(apps.back().get());
    }
}

// Many threads forward GETs to a group of three servers while one of them is
// stopped and started again, after which another answers 503 now and then:
// every request (all of them may be sent again) is answered, none is lost.
TEST(ForwardConcurrencyTest, StoppingAServerLosesNoResendableRequest) {
    osSetTime(T0);
    TestHostCallbacks host;
    std::vector<std::unique_ptr<TestAppServer>> apps;
    std::vector<TestAppServer*> raw;
    const ResponsePlan plan = okInOneWrite();
    ASSERT_NO_FATAL_FAILURE(startServers(3, plan, apps, raw));
    // Once the stopped server is back, every fourth request to s3 is answered
    // 503. (Earlier, two 503s and a dying server could use up a request's
    // attempts, which is the loop's rule and no loss.)
    auto busyPhase = std::make_shared<std::atomic<bool>>(false);
    auto seen = std::make_shared<std::atomic<int>>(0);
    apps[2]->setHandler([busyPhase, seen, plan](const TestRequest&) {
        ResponsePlan busy;
        busy.raw = "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy";
        return busyPhase->load() && seen->fetch_add(1) % 4 == 0 ? busy : plan;
    });
    ForwardingConfig setup(raw);
    ASSERT_TRUE(setup.ok());
    LogCapture cap(LOG_WARNING);

    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::mutex failureMutex;
    std::string firstFailure;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < REQUESTS_PER_THREAD; ++i) {
                ClientExchange ex;
                int rc = forwardRequest(setup, ex);
                // a 503 is relayed only when every attempt met one: an answer all the same
                bool answered = (ex.status == 200 && ex.body() == "ok") ||
                                (ex.status == 503 && ex.body() == "busy");
                if (rc != 0 || !answered) {
                    std::lock_guard<std::mutex> guard(failureMutex);
                    if (failed.fetch_add(1) == 0)
                        firstFailure = "rc " + std::to_string(rc) + ", status " +
                                       std::to_string(ex.status) + ", body '" + ex.body() + "'";
                }
                done.fetch_add(1);
            }
        });
    }

    const int total = THREADS * REQUESTS_PER_THREAD;
    auto waitFor = [&](int count) {
        while (done.load() < count) std::this_thread::yield();
    };
    waitFor(total / 4);
    apps[1]->stop();
    waitFor(total / 2);
    ASSERT_TRUE(apps[1]->restart());
    osAdvanceTime(61);  // past the retry interval: the stopped server may be probed again
    busyPhase->store(true);
    for (auto& worker : workers) worker.join();

    EXPECT_EQ(failed.load(), 0) << firstFailure << "\n" << cap.dump();
    // the stopped server was met and passed over; so were the 503 answers
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_server: serverSetFailoverStatus: Marking s2 down"));
    EXPECT_GT(cap.count("qv_common: Received 503; server s3 available\n"), 0);
    int answered = 0;
    for (auto& app : apps) answered += app->requestCount();
    EXPECT_GE(answered, total);
}

// Many threads reuse pooled connections that one server closes as each second
// request on them arrives (its keep-alive race): every request is answered
// through a resend on a new connection, and a stale connection never changes
// the server's health, however the threads interleave.
TEST(ForwardConcurrencyTest, StaleConnectionsNeverChangeHealth) {
    osSetTime(T0);
    TestHostCallbacks host;
    std::vector<std::unique_ptr<TestAppServer>> apps;
    std::vector<TestAppServer*> raw;
    const ResponsePlan plan = okInOneWrite();
    ASSERT_NO_FATAL_FAILURE(startServers(2, plan, apps, raw));
    apps[0]->setHandler([plan](const TestRequest& r) {
        ResponsePlan gone;
        gone.closeWithoutAnswer = true;
        return r.indexOnConnection >= 2 ? gone : plan;
    });
    ForwardingConfig setup(raw);
    ASSERT_TRUE(setup.ok());
    LogCapture cap(LOG_WARNING);

    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < REQUESTS_PER_THREAD; ++i) {
                ClientExchange ex;
                if (forwardRequest(setup, ex) != 0 || ex.body() != "ok") failed.fetch_add(1);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failed.load(), 0) << cap.dump();
    EXPECT_FALSE(cap.containsFragment("Marking")) << cap.dump();
    EXPECT_EQ(serverIsMarkedDown(setup.server(0)), 0);
    EXPECT_EQ(setup.server(0)->pendingRequests.load() + setup.server(1)->pendingRequests.load(), 0);
}

}  // namespace
