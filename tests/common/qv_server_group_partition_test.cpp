#include "qv_server_group_partition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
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

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs pairsOf(List* list) {
    Pairs pairs;
    ListElement* cursor = nullptr;
    for (auto* p = static_cast<PcPair*>(listGetHead(list, &cursor)); cursor != nullptr;
         p = static_cast<PcPair*>(listGetNext(list, &cursor)))
        pairs.emplace_back(p->partitionID, p->cloneID);
    return pairs;
}

// A "$QVPT" text gives its pairs in order; a ':' inside a clone ID belongs to
// that ID and never gives the next partition ID a negative length.
TEST(ParsePartitionIDs, Cases) {
    const std::pair<const char*, Pairs> cases[] = {
        {"P1:c1;P2:c2", {{"P1", "c1"}, {"P2", "c2"}}},
        {"", {}},
        {"no colon", {}},
        {"P1:c1:x;P2:c2", {{"P1", "c1:x"}, {"P2", "c2"}}},
        {"P1:c1:x", {{"P1", "c1:x"}}},
        {"P1:;P2:c2", {{"P1", ""}, {"P2", "c2"}}},
        {"P1:c1;", {{"P1", "c1"}}},
        {":c1", {{"", "c1"}}},
        {"P1:c1;junk;P2:c2", {{"P1", "c1"}, {"junk;P2", "c2"}}},
    };
    for (const auto& [text, expected] : cases) {
        List* list = ParsePartitionIDs(text);
        ASSERT_NE(list, nullptr) << text;
        EXPECT_EQ(pairsOf(list), expected) << text;
        listDestroy(list);
    }
}

class PartitionTest : public ::testing::Test {
   protected:
    void SetUp() override { build(); }
    void TearDown() override {
        serverGroupDestroy(group_);
        osSetTime(0);
    }

    // A group of s_c1, s_c2, s_c3 with the table P1 -> c1, P2 -> c2, P9 -> cX.
    void build() {
        osSetTime(T);
        servers_.clear();
        group_ = serverGroupCreate();
        ASSERT_NE(group_, nullptr);
        serverGroupSetName(group_, "cluster");
        serverGroupSetRetryInterval(group_, 600);
        for (const char* clone : {"c1", "c2", "c3"}) {
            Server* s = serverCreate();
            serverSetName(s, (std::string("s") + clone).c_str());
            serverSetCloneID(s, clone);
            ASSERT_EQ(serverGroupAddServer(group_, s), 1);
            servers_.push_back(s);
        }
        ASSERT_EQ(dwlmUpdateTable(group_, "P1:c1;P2:c2;P9:cX", "v1"), 1);
    }

    static List* ids(std::initializer_list<const char*> values) {
        List* list = listCreate();
        for (const char* v : values) listAddToTail(list, const_cast<char*>(v));
        return list;
    }
    void markDown(Server* server) {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(server, RC_SERVER_ERROR);
    }

    ServerGroup* group_ = nullptr;
    std::vector<Server*> servers_;
};

// A new table with another version replaces the old one; the version is a copy.
TEST_F(PartitionTest, TableAndVersionAreReplaced) {
    std::string version = "v2";
    ASSERT_EQ(dwlmUpdateTable(group_, "P5:c3", version.c_str()), 1);
    version = "changed";
    EXPECT_EQ(pairsOf(group_->partitionTable), (Pairs{{"P5", "c3"}}));
    EXPECT_STREQ(group_->partitionTableVersion, "v2");
    ASSERT_EQ(dwlmUpdateTable(group_, "P6:c1", nullptr), 1);
    EXPECT_EQ(group_->partitionTableVersion, nullptr);
}

// Every row of the per-request state machine: the state on entry, the
// request's partition IDs, whether the owner of P1 (s_c1) is down, and what
// comes out.
TEST_F(PartitionTest, StateMachine) {
    struct Case {
        const char* name;
        int32_t entry;
        std::vector<const char*> partitionIDs;
        bool ownerDown;
        int owner;        // index of the server expected, -1: any server but s_c1, -2: none
        int32_t exit;
        int failover;
    };
    const Case cases[] = {
        {"owner up", DWLM_NONE, {"P1"}, false, 0, DWLM_SERVER_FOUND, 0},
        {"unknown clone skipped", DWLM_NONE, {"P9", "P2"}, false, 1, DWLM_SERVER_FOUND, 0},
        {"owner down: fetch a table", DWLM_NONE, {"P1"}, true, -1, DWLM_FETCH_TABLE, 0},
        {"after 25, owner down", DWLM_NO_SERVER, {"P1"}, true, -1, DWLM_FETCH_TABLE, 0},
        {"table received, owner down", DWLM_TABLE_RECEIVED, {"P1"}, true, -1, DWLM_RETRY_OTHER, 0},
        {"after 21", DWLM_SERVER_FOUND, {"P1"}, false, -3, DWLM_FETCH_TABLE, 0},
        {"after 22", DWLM_FETCH_TABLE, {"P1"}, false, -3, DWLM_FETCH_TABLE, 0},
        {"after 24", DWLM_TABLE_NOT_RECEIVED, {"P1"}, false, -3, DWLM_RETRY_OTHER, 0},
        {"after 26", DWLM_RETRY_OTHER, {"P1"}, false, -3, DWLM_RETRY_OTHER, 0},
        {"no partition in the table", DWLM_NONE, {"P7"}, false, -2, DWLM_NONE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serverGroupDestroy(group_);
        build();
        if (c.ownerDown) markDown(servers_[0]);
        QVRequest request;
        requestInit(&request);
        int32_t state = c.entry;
        int status = 0;
        int failover = -1;
        List* partitionIDs = listCreate();
        for (const char* id : c.partitionIDs) listAddToTail(partitionIDs, const_cast<char*>(id));
        Server* chosen =
            serverGroupFindDwlmServer(group_, partitionIDs, T, &status, &state, &failover, &request);
        EXPECT_EQ(state, c.exit);
        EXPECT_EQ(failover, c.failover);
        if (c.owner >= 0) {
            EXPECT_EQ(chosen, servers_[c.owner]);
        } else if (c.owner == -1) {
            ASSERT_NE(chosen, nullptr);
            EXPECT_NE(chosen, servers_[0]);
        } else if (c.owner == -2) {
            EXPECT_EQ(chosen, nullptr);
        } else {
            EXPECT_NE(chosen, nullptr);  // load balancing, the table not consulted
        }
    }
}

// A large table answers through its index as the walk over it does (the walk
// runs while DEBUG is logged): the first of two pairs with one partition ID,
// a clone ID holding ':', unknown IDs among known ones, and a pair added to
// the stored list after the index was built.
TEST_F(PartitionTest, LookupAnswersAsTheWalk) {
    std::string text;
    for (int k = 0; k < 3000; ++k) text += "Q" + std::to_string(k) + ":c" + std::to_string(k % 3 + 1) + ";";
    text += "Q7:cFirstSeenLater;P1:c2:x;Q1:c3";
    ASSERT_EQ(dwlmUpdateTable(group_, text.c_str(), "big"), 1);
    const std::vector<std::vector<const char*>> lookups = {
        {"Q0"}, {"Q7"}, {"Q1"}, {"Q2999"}, {"P1"}, {"Q3000", "Q1234"}, {"nope", "", "Q42"},
        {"Q3000"}, {}, {"Q29990"}};
    auto matchAll = [this, &lookups] {
        std::vector<std::string> answers;
        for (const auto& idsOfOne : lookups) {
            List* partitionIDs = listCreate();
            for (const char* id : idsOfOne) listAddToTail(partitionIDs, const_cast<char*>(id));
            MutexGuard guard(group_->mutex);
            const char* clone = serverGroupMatchPartitionID(group_, partitionIDs);
            answers.emplace_back(clone != nullptr ? clone : "(none)");
            listDestroy(partitionIDs);
        }
        return answers;
    };
    const std::vector<std::string> expected = {"c1", "c2", "c2", "c3", "c2:x", "c2", "c1", "(none)",
                                               "(none)", "(none)"};
    EXPECT_EQ(matchAll(), expected);
    {
        LogCapture debug(LOG_DEBUG);
        EXPECT_EQ(matchAll(), expected);
        EXPECT_TRUE(debug.containsFragment("Comparing curCloneID 'Q0' to partitionID 'Q1'"));
    }
    auto* added = static_cast<PcPair*>(calloc(1, sizeof(PcPair)));
    ASSERT_NE(added, nullptr);
    added->partitionID = strdup("Q29990");
    added->cloneID = strdup("c3");
    ASSERT_EQ(listAddToTail(group_->partitionTable, added), 1);
    EXPECT_EQ(matchAll().back(), "c3");
}

// With every server down, load balancing finds nothing: 25, no server.
TEST_F(PartitionTest, NobodyLeftGives25) {
    for (Server* s : servers_) markDown(s);
    int32_t state = DWLM_NONE;
    int status = 0;
    int failover = 0;
    QVRequest request;
    requestInit(&request);
    EXPECT_EQ(serverGroupFindDwlmServer(group_, ids({"P1"}), T, &status, &state, &failover, &request),
              nullptr);
    EXPECT_EQ(state, DWLM_NO_SERVER);
    EXPECT_EQ(failover, 1);
}

}  // namespace
