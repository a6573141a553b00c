// Partition routing from many threads while responses keep replacing the
// group's table and version: every request is answered by the partition's
// owner of one of the tables, and ThreadSanitizer sees no race on the table.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_host.h"
#include "qv_common.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_partition.h"
#include "test_app_server.h"

namespace {

TEST(PartitionConcurrencyTest, RoutingWhileResponsesReplaceTheTable) {
    osSetTime(1700000000);
    TestHostCallbacks host;
    std::vector<std::unique_ptr<TestAppServer>> apps;
    auto version = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
        apps.push_back(std::make_unique<TestAppServer>());
        const std::string name = "s" + std::to_string(i + 1);
        // Every answer hands over a table with a new version; P1 stays with c1.
        apps.back()->setHandler([name, version](const TestRequest&) {
            ResponsePlan plan;
            const int v = version->fetch_add(1);
            plan.headers = {{"$QVPT", "P1:c1;P" + std::to_string(v % 7) + ":c2"},
                            {"_QV_HAPRT_WLMVERSION", std::to_string(v)}};
            plan.body = name;
            return plan;
        });
        ASSERT_TRUE(apps.back()->start());
    }
    ForwardingConfig setup({apps[0].get(), apps[1].get()});
    ASSERT_TRUE(setup.ok());
    serverSetCloneID(setup.server(0), "c1");
    serverSetCloneID(setup.server(1), "c2");
    setup.group()->hasSessionAffinity = 1;
    ASSERT_EQ(dwlmUpdateTable(setup.group(), "P1:c1", "start"), 1);

    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ClientExchange ex;
                ex.affinityCookie = "JSESSIONID";
                ex.headers = {{"Cookie", "JSESSIONID=0000abc:P1"}};
                if (forwardRequest(setup, ex) != RC_OK || ex.body() != "s1") wrong.fetch_add(1);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(version->load(), 200);
}

}  // namespace
