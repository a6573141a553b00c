/*
 * Holds the route index to the answers of the plain walk over the routes, which serves as the
 * reference. Configurations are XML texts, written to a temporary directory, parsed through
 * routegen and published in qvConfig when a request is to be run against them; compareWithWalk()
 * and match() then give the difference and the outcome. Random configurations look for unforeseen
 * disagreements, hand-written ones also fix the right answer, and a last test swaps two indexes to
 * provoke a report. The fixture owns the configurations, and a published one must leave qvConfig
 * before it is destroyed.
 */
#include "qv_route_index.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <random>
#include <set>
#include <string>

#include "config_files.h"
#include "lib_util.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "route_index_gen.h"

namespace {

class RouteIndexTest : public ::testing::Test {
   protected:
    // The mutexes are process-wide, so they are created only if no other suite has done so, and
    // they are left in place afterwards.
    static void SetUpTestSuite() {
        if (configMutex == nullptr) configMutex = mutexCreate();
        if (logMutex == nullptr) logMutex = mutexCreate();
        if (reqMetricsMutex == nullptr) reqMetricsMutex = mutexCreate();
    }
    void TearDown() override {
        // Unpublishing comes first; otherwise qvConfig would point at a destroyed Config for a
        // moment.
        qvConfig.store(nullptr);
        for (Config* c : configs_) configDestroy(c);
        // A failed ASSERT leaves a test early, so the variable is removed here as well and the
        // check mode cannot spread to the next test.
        unsetenv("TOLVARO_ROUTE_CHECK");
    }

    // Reads the text as a plugin-cfg.xml; the Config lives until the test ends.
    Config* read(const std::string& xml) {
        // The name comes from the number of configurations held. The random test removes each one
        // after use, so it writes the same file again and again.
        std::string file = dir_.file("plugin-cfg-" + std::to_string(configs_.size()) + ".xml");
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before the file is read.
        std::ofstream(file) << xml;
        Config* config = routegen::readConfig(file);
        // A failed read is not kept, so TearDown only meets real configurations.
        if (config != nullptr) configs_.push_back(config);
        return config;
    }
    // Reads and publishes it, as tolvaroShouldHandleRequest needs.
    Config* load(const std::string& xml) {
        Config* config = read(xml);
        // A failed read publishes null. A former configuration is replaced here but not destroyed;
        // it stays in configs_ until the end of the test.
        qvConfig.store(config);
        return config;
    }

    TempDir dir_;
    // Raw owning pointers: whoever destroys a Config early must also take it out of this list, or
    // TearDown destroys it again.
    std::vector<Config*> configs_;
};

// The seed to replay alone (TOLVARO_ROUTE_INDEX_SEED), or 0 for the usual run.
uint32_t seedToReplay() {
    const char* seed = getenv("TOLVARO_ROUTE_INDEX_SEED");
    // Text that is not a number converts to 0, which means the usual run, just as if the variable
    // were not set.
    return seed != nullptr ? static_cast<uint32_t>(strtoul(seed, nullptr, 10)) : 0;
}

// On random configurations and requests the index chooses what the walk
// chooses: status, server group, virtual host group, affinity names, the
// early yes or no, and the URI left as it was. Every third configuration is
// read with the check on, which must find nothing to report.
TEST_F(RouteIndexTest, ChoosesAsTheWalkOnRandomConfigurations) {
    // With a seed to replay, the loop shrinks to that single seed; otherwise it covers 1 to 400.
    uint32_t replay = seedToReplay();
    uint32_t first = replay != 0 ? replay : 1;
    uint32_t last = replay != 0 ? replay : 400;
    std::set<int> statuses;
    int routed = 0;
    int requests = 0;
    for (uint32_t seed = first; seed <= last; ++seed) {
        std::mt19937 rng(seed);
        // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined. The standard
        // fixes the sequence of mt19937, so a seed draws the same numbers in a replay.
        auto pick = [&rng](uint32_t n) { return n != 0 ? static_cast<uint32_t>(rng() % n) : 0u; };
        routegen::Generated g = routegen::generate(pick, 40);
        // Seeds 3, 6 and so on up to 399, which makes 133 of the 400 configurations.
        bool check = seed % 3 == 0;
        // The variable is needed only while the configuration is read: the index keeps the request
        // for a check, as the assertion after unsetenv shows.
        if (check) setenv("TOLVARO_ROUTE_CHECK", "1", 1);
        Config* config = load(g.xml);
        unsetenv("TOLVARO_ROUTE_CHECK");
        ASSERT_NE(config, nullptr) << "seed " << seed << "\n" << g.xml;
        ASSERT_NE(config->routeIndex, nullptr) << "seed " << seed;
        ASSERT_EQ(routeIndexCheckRequested(config->routeIndex), check ? 1 : 0);
        LogCapture cap(LOG_ERROR);
        for (const routegen::Request& q : g.requests) {
            // An empty string means that index and walk agree. The separate match() afterwards
            // only collects outcomes for the coverage check at the end.
            std::string difference = routegen::compareWithWalk(config, q);
            ASSERT_EQ(difference, "")
                << "seed " << seed << " (TOLVARO_ROUTE_INDEX_SEED=" << seed << " replays it)\n"
                << g.xml;
            routegen::Outcome o = routegen::match(config, q);
            statuses.insert(o.findStatus);
            routed += o.findStatus == RC_OK ? 1 : 0;
            ++requests;
        }
        EXPECT_FALSE(cap.containsFragment("The route index and the walk differ"))
            << "seed " << seed << "\n"
            << cap.dump();
        // Destroyed here so that 400 configurations do not pile up. The order is unpublish,
        // destroy, forget; without the pop TearDown would destroy it a second time.
        qvConfig.store(nullptr);
        configDestroy(config);
        configs_.pop_back();
    }
    // A single replayed configuration need not reach every status, so coverage is judged only on
    // the full run.
    if (replay == 0) {
        // the generator reaches every outcome, and routes a fair share
        EXPECT_EQ(statuses, (std::set<int>{RC_OK, RC_BAD_REQUEST, RC_NOT_HANDLED}));
        // More than a quarter must be routed: of 100 requests at least 26.
        EXPECT_GT(routed * 4, requests);
    }
}

// Leaves the Config element open; each test appends its groups and routes and closes it. The
// routes can name the clusters s0 and s1 defined here.
const char* const HEAD = R"(<?xml version="1.0"?>
<Config RefreshInterval="-1">
  <ServerCluster Name="s0"><Server Name="m0"><Transport Hostname="127.0.0.1" Port="9" Protocol="http"/></Server></ServerCluster>
  <ServerCluster Name="s1"><Server Name="m1"><Transport Hostname="127.0.0.1" Port="9" Protocol="http"/></Server></ServerCluster>
)";

// Cases where a shortcut would go wrong; each is checked against the walk
// and against the answer it must give.
TEST_F(RouteIndexTest, AgreesWithTheWalkWhereShortcutsWouldNot) {
    struct Case {
        const char* name;
        // For "*aa" and "/aaa" the first "aa" ends one character before the end, and the one that
        // reaches the end overlaps it; the expected answer is no match.
        std::string body;  // groups and routes, in file order
        // std::nullopt in the first field makes a request without a host name.
        routegen::Request request;
        int status;
        const char* serverGroup;  // expected on RC_OK
        // "JSESSIONID" is expected where the matching Uri sets no AffinityCookie, and null where
        // the route has no URI group to supply a name.
        const char* cookie;
    } cases[] = {
        {"a better route without a server group stops the walk when it comes first",
         R"(<VirtualHostGroup Name="v"><VirtualHost Name="*:*"/></VirtualHostGroup>
            <UriGroup Name="short"><Uri Name="/a/*"/></UriGroup>
            <UriGroup Name="long"><Uri Name="/a/b/*"/></UriGroup>
            <Route VirtualHostGroup="v" UriGroup="long" ServerCluster="s0"/>
            <Route VirtualHostGroup="v" UriGroup="short"/>)",
         {"h", 80, 80, "/a/b/c"},
         RC_BAD_REQUEST,
         nullptr,
         nullptr},
        {"and not when a better route comes before it",
         R"(<VirtualHostGroup Name="v"><VirtualHost Name="*:*"/></VirtualHostGroup>
            <UriGroup Name="short"><Uri Name="/a/*"/></UriGroup>
            <UriGroup Name="long"><Uri Name="/a/b/*"/></UriGroup>
            <Route VirtualHostGroup="v" UriGroup="short"/>
            <Route VirtualHostGroup="v" UriGroup="long" ServerCluster="s0"/>)",
         {"h", 80, 80, "/a/b/c"},
         RC_OK,
         "s0",
         "JSESSIONID"},
        {"a suffix whose occurrences overlap does not match",
         R"(<UriGroup Name="u"><Uri Name="*aa"/></UriGroup>
            <Route UriGroup="u" ServerCluster="s0"/>)",
         {"h", 80, 80, "/aaa"},
         RC_NOT_HANDLED,
         nullptr,
         nullptr},
        {"host names ignore case, URIs do not",
         R"(<VirtualHostGroup Name="v"><VirtualHost Name="Shop.Example"/></VirtualHostGroup>
            <UriGroup Name="u"><Uri Name="/App/*" AffinityCookie="A"/><Uri Name="/app/*" AffinityCookie="B"/></UriGroup>
            <Route VirtualHostGroup="v" UriGroup="u" ServerCluster="s1"/>)",
         {"sHOP.example", 80, 80, "/app/x"},
         RC_OK,
         "s1",
         "B"},
        {"path parameters are cut, the exact twin of /app/* matches /app",
         R"(<UriGroup Name="u"><Uri Name="/app/*" AffinityCookie="T"/></UriGroup>
            <Route UriGroup="u" ServerCluster="s0"/>)",
         {"h", 80, 80, "/app;jsessionid=1"},
         RC_OK,
         "s0",
         "T"},
        {"of equal patterns in one group the first written gives the names",
         R"(<UriGroup Name="u"><Uri Name="/a*bc" AffinityCookie="F"/><Uri Name="/a*b*c" AffinityCookie="S"/></UriGroup>
            <Route UriGroup="u" ServerCluster="s0"/>)",
         {"h", 80, 80, "/abc"},
         RC_OK,
         "s0",
         "F"},
        {"of equal routes the later in the file wins",
         R"(<UriGroup Name="u"><Uri Name="*.jsp"/></UriGroup>
            <Route UriGroup="u" ServerCluster="s0"/>
            <Route UriGroup="u" ServerCluster="s1"/>)",
         {"h", 80, 80, "/x.jsp"},
         RC_OK,
         "s1",
         "JSESSIONID"},
        {"a final backslash stands for a line feed",
         R"(<UriGroup Name="u"><Uri Name="/a\"/></UriGroup>
            <Route UriGroup="u" ServerCluster="s0"/>)",
         {"h", 80, 80, "/a\n"},
         RC_OK,
         "s0",
         "JSESSIONID"},
        {"a route naming no group matches everything with score 0",
         R"(<Route ServerCluster="s0"/>)",
         {"h", 80, 80, "/x"},
         RC_NOT_HANDLED,
         nullptr,
         nullptr},
        {"without a host name only any-host definitions match",
         R"(<VirtualHostGroup Name="named"><VirtualHost Name="h*"/></VirtualHostGroup>
            <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>
            <UriGroup Name="u"><Uri Name="/x"/></UriGroup>
            <Route VirtualHostGroup="any" UriGroup="u" ServerCluster="s1"/>
            <Route VirtualHostGroup="named" UriGroup="u" ServerCluster="s0"/>)",
         {std::nullopt, 80, 80, "/x"},
         RC_OK,
         "s1",
         "JSESSIONID"},
        {"a host outside ASCII is walked",
         "<VirtualHostGroup Name=\"v\"><VirtualHost Name=\"h\xc3\xa9*\"/></VirtualHostGroup>"
         "<Route VirtualHostGroup=\"v\" ServerCluster=\"s0\"/>",
         {"h\xc3\xa9x", 80, 80, "/"},
         RC_OK,
         "s0",
         nullptr},
    };
    for (const Case& c : cases) {
        Config* config = load(std::string(HEAD) + c.body + "\n</Config>\n");
        ASSERT_NE(config, nullptr) << c.name;
        ASSERT_NE(config->routeIndex, nullptr) << c.name;
        // Agreement alone would also hold if index and walk were wrong in the same way, so the
        // fixed answers are checked next.
        EXPECT_EQ(routegen::compareWithWalk(config, c.request), "") << c.name;
        routegen::Outcome o = routegen::match(config, c.request);
        EXPECT_EQ(o.findStatus, c.status) << c.name;
        if (c.status == RC_OK) {
            EXPECT_STREQ(serverGroupGetName(o.serverGroup), c.serverGroup) << c.name;
            EXPECT_STREQ(o.cookie, c.cookie) << c.name;
        }
    }
    // the route that names no group still makes the early check say yes
    Config* config = load(std::string(HEAD) + "<Route ServerCluster=\"s0\"/></Config>\n");
    ASSERT_NE(config, nullptr);
    // The table above expects RC_NOT_HANDLED from the full search for this same kind of route, so
    // a yes from the early check does not promise a server group.
    EXPECT_EQ(routegen::match(config, {"h", 80, 80, "/x"}).shouldHandle, RC_OK);
}

// With the check on, an index that answers otherwise than the walk is
// reported at ERROR, and the walk's answer is the one the request gets.
TEST_F(RouteIndexTest, CheckReportsADifferenceAndKeepsTheWalk) {
    setenv("TOLVARO_ROUTE_CHECK", "1", 1);
    // Only read, not published: this one exists to lend its index. It is read with the check on as
    // well, since b will run with this index and its check setting.
    Config* a = read(std::string(HEAD) +
                     R"(<UriGroup Name="u"><Uri Name="/only-a/*"/></UriGroup>
                        <Route UriGroup="u" ServerCluster="s0"/></Config>)");
    Config* b = load(std::string(HEAD) +
                     R"(<UriGroup Name="u"><Uri Name="/only-b/*"/></UriGroup>
                        <Route UriGroup="u" ServerCluster="s1"/></Config>)");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(routeIndexCheckRequested(b->routeIndex), 1);
    // b answers with a's index: a stand-in for an index gone wrong
    std::swap(a->routeIndex, b->routeIndex);

    LogCapture cap(LOG_ERROR);
    routegen::Outcome o = routegen::match(b, {"h", 80, 80, "/only-a/x"});
    EXPECT_EQ(o.findStatus, RC_NOT_HANDLED);
    EXPECT_EQ(o.shouldHandle, RC_NOT_HANDLED);
    // The full search and the early check each compare for themselves, so one request leads to two
    // reports.
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroFindServerGroup: The route index and the walk differ for vhost='h'; port=80; uri='/only-a/x': index status 0, server group s0, score 8, exact match 8; walk status 16, server group -, score 0, exact match 0"))
        << cap.dump();
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroShouldHandleRequest: The route index and the walk differ for vhost='h'; port=80; uri='/only-a/x': index 1, walk 0"))
        << cap.dump();

    cap.clear();
    // The opposite direction: the walk finds s1 in b's routes, while the borrowed index knows no
    // "/only-b/".
    o = routegen::match(b, {"h", 80, 80, "/only-b/x"});
    EXPECT_EQ(o.findStatus, RC_OK);
    EXPECT_STREQ(serverGroupGetName(o.serverGroup), "s1");
    EXPECT_TRUE(cap.containsFragment("The route index and the walk differ")) << cap.dump();
    // Gives each Config its own index back before TearDown destroys them. Only EXPECTs stand
    // between the two swaps, so a failed check cannot skip this step.
    std::swap(a->routeIndex, b->routeIndex);
}

}  // namespace
