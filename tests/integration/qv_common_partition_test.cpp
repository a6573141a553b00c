// Partition routing against real application servers on loopback: the first
// session request of a group with GetDWLMTable fetches the table, then goes to
// the partition's owner; a table riding on any response replaces the group's.
#include "qv_common_partition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_partition.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1700000000;
const std::string TABLE_REQUEST =
    "GET /_QV/PT HTTP/1.1\r\nHost: _QV_HAPART_WLMUPD:\r\n_QV_HAPRT_WLMVERSION: -1\r\n\r\n";

// Server `name` answers the table request with `table` (none when empty) and
// every other request with its name.
TestAppServer::Handler partitionServer(const std::string& name, const std::string& table) {
    return [name, table](const TestRequest& r) {
        ResponsePlan plan;
        if (r.target == "/_QV/PT") {
            if (!table.empty()) plan.headers = {{"$QVPT", table}, {"_QV_HAPRT_WLMVERSION", "7"}};
            plan.body = "table";
        } else {
            plan.body = name;
        }
        return plan;
    };
}

// The group's table as "P:c;" pairs.
std::string pairsHeld(ForwardingConfig& setup) {
    std::string held;
    ListElement* cursor = nullptr;
    List* table = setup.group()->partitionTable;
    for (auto* p = static_cast<PcPair*>(listGetHead(table, &cursor)); cursor != nullptr;
         p = static_cast<PcPair*>(listGetNext(table, &cursor)))
        held += std::string(p->partitionID) + ":" + p->cloneID + ";";
    return held;
}

class PartitionRoutingTest : public ::testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T0);
        for (int i = 0; i < 2; ++i) {
            apps.push_back(std::make_unique<TestAppServer>());
            ASSERT_TRUE(apps.back()->start());
        }
    }
    void configure(ForwardingConfig& setup) {
        serverSetCloneID(setup.server(0), "c1");
        serverSetCloneID(setup.server(1), "c2");
        setup.group()->hasSessionAffinity = 1;
        serverGroupSetDWLMTable(setup.group(), 1);
    }
    std::vector<TestAppServer*> servers() const {
        return {apps[0].get(), apps[1].get()};
    }
    int fetches(int i) const {
        int n = 0;
        for (const TestRequest& r : apps[(size_t)i]->requests()) n += r.target == "/_QV/PT";
        return n;
    }

    TestHostCallbacks host;
    std::vector<std::unique_ptr<TestAppServer>> apps;
};

// The first session request fetches the table once, with exactly the four
// lines and the version -1, and then goes to P1's owner (c2) without "$QVFO",
// naming the version now held; the next request uses the table it has.
TEST_F(PartitionRoutingTest, FirstSessionRequestFetchesTheTableAndGoesToTheOwner) {
    apps[0]->setHandler(partitionServer("s1", "P1:c2;P2:c1"));
    apps[1]->setHandler(partitionServer("s2", "P1:c2;P2:c1"));
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());
    configure(setup);
    LogCapture cap(LOG_TRACE);
    for (int i = 0; i < 2; ++i) {
        ClientExchange ex;
        ex.affinityCookie = "JSESSIONID";
        ex.headers = {{"Cookie", "JSESSIONID=0000abc:P1"}};
        ASSERT_EQ(forwardRequest(setup, ex), RC_OK) << cap.dump();
        EXPECT_EQ(ex.body(), "s2");
    }
    EXPECT_EQ(fetches(0) + fetches(1), 1);
    for (auto& app : apps)
        for (const TestRequest& r : app->requests())
            if (r.target == "/_QV/PT") {
                EXPECT_EQ(r.raw, TABLE_REQUEST);
            }
    TestRequest routed = apps[1]->lastRequest();
    EXPECT_EQ(routed.header("$QVFO"), nullptr);
    ASSERT_NE(routed.header("_QV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_EQ(*routed.header("_QV_HAPRT_WLMVERSION"), "7");
    EXPECT_EQ(pairsHeld(setup), "P1:c2;P2:c1;");
}

// The owner is down: the table is fetched again from another server (22, then
// 23), and as it still names the downed owner, the request itself goes to the
// other server (26) with "$QVFO" left off, since a server was found for the partition.
TEST_F(PartitionRoutingTest, OwnerDownFetchesAgainThenSendsTheRequestElsewhere) {
    apps[0]->setHandler(partitionServer("s1", "P1:c2"));
    apps[1]->setHandler(partitionServer("s2", "P1:c2"));
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());
    configure(setup);
    ASSERT_EQ(dwlmUpdateTable(setup.group(), "P1:c2", "6"), 1);
    apps[1]->stop();
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    ex.affinityCookie = "JSESSIONID";
    ex.headers = {{"Cookie", "JSESSIONID=0000abc:P1"}};
    ASSERT_EQ(forwardRequest(setup, ex), RC_OK) << cap.dump();
    EXPECT_EQ(ex.body(), "s1");
    EXPECT_EQ(fetches(0), 1);
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroExecute: Updated DWLM table received; dwlmStatus = 23"))
        << cap.dump();
    EXPECT_TRUE(cap.containsFragment("Sending request to next up dwlm server (dwlmStatus = 26)"));
    ASSERT_EQ(apps[0]->requestCount(), 2);
    // the table request on its own connection carried the version held
    EXPECT_NE(apps[0]->requests()[0].raw.find("_QV_HAPRT_WLMVERSION: 6\r\n"), std::string::npos);
}

// A table riding on an ordinary response replaces the group's when its version
// differs, and neither it nor its version reaches the client.
TEST_F(PartitionRoutingTest, TableOnAResponseReplacesTheGroupsAndStaysHidden) {
    ResponsePlan plan;
    plan.headers = {{"$QVPT", "P3:c1"}, {"_QV_HAPRT_WLMVERSION", "9"}, {"X-Keep", "1"}};
    plan.body = "ok";
    apps[0]->setResponse(plan);
    apps[1]->setResponse(plan);
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());
    configure(setup);
    ClientExchange ex;
    ASSERT_EQ(forwardRequest(setup, ex), RC_OK);
    EXPECT_EQ(pairsHeld(setup), "P3:c1;");
    EXPECT_STREQ(setup.group()->partitionTableVersion, "9");
    EXPECT_EQ(ex.responseHeader("$QVPT"), nullptr);
    EXPECT_EQ(ex.responseHeader("_QV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_NE(ex.responseHeader("X-Keep"), nullptr);
}

}  // namespace
