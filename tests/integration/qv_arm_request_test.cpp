// ARM transactions through the core with our recording agent: registration,
// one transaction per request with its context and parent, the blocked period
// around the exchange with a real application server, and the correlator it
// receives. The agent is found by the loader's search (LD_LIBRARY_PATH), so
// the test runs itself again with that set.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "arm_agent/arm_agent_on_path.h"
#include "client_host.h"
#include "config_files.h"
#include "lib_arm.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_reqmetrics.h"
#include "qv_request_info.h"
#include "test_app_server.h"

namespace {

ArmAgentOnPath runWithAgentOnPath;

std::string configText(uint16_t port, const std::string& filter) {
    return "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\">\n"
           "  <ServerCluster Name=\"c\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(port) + "\" Protocol=\"http\"/></Server></ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c\" UriGroup=\"u\"/>\n"
           "  <RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\">\n"
           "    <filters type=\"URI\" enable=\"true\"><filterValues value=\"" + filter + "\" enable=\"true\"/></filters>\n"
           "  </RequestMetrics>\n</Config>\n";
}

class ArmRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { setenv("ARM_TEST_RECORD", recordPath().c_str(), 1); }
    static std::string recordPath() {
        static const std::string path = "/tmp/qv_arm_record_" + std::to_string(getpid()) + ".txt";
        return path;
    }
    static void TearDownTestSuite() { unlink(recordPath().c_str()); }
    void SetUp() override {
        if (getenv("ARM_TEST_AGENT") != nullptr) GTEST_SKIP() << "runs with the whole agent";
        qvCallbacks = &testClientCallbacks;
        ASSERT_TRUE(app.start());
        read("/shop*");
    }
    void TearDown() override {
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        qvCallbacks = nullptr;
    }
    void read(const std::string& filter) {
        configDestroy(qvConfig.exchange(nullptr));
        ASSERT_TRUE(writeFileWithMtime(path, configText(app.port(), filter), ++mtime));
        InitInfo init{path.c_str(), "TestServer/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK) << cap.dump();
    }
    // The host's phases as an adapter runs them: translation attaches the
    // records, fix-ups start the transaction and pass its correlator on, the
    // handler runs the core, logging stops and destroys. Returns the records'
    // transaction handle (-1 when it never started).
    int64_t phases(const std::string& uri, const char* incoming, int* statusOut = nullptr) {
        RequestInfo info{};
        requestInfoInit(&info);
        std::string copy = uri;
        info.hostname = const_cast<char*>("Shop.Example");
        info.method = const_cast<char*>("GET");
        info.uri = copy.data();
        info.encodedUri = copy.data();
        info.queryString = const_cast<char*>("a=1");
        info.port = 8080;
        info.time = osTime();
        TestClient client;
        client.protocol = "HTTP/1.1";
        client.scheme = "HTTP";
        client.serverNameIsHost = true;
        info.callbackArg = &client;
        info.armHandle = armProcessRecord("TestServer/1.0");
        info.armRequest = armReqCreate();
        info.pool = mpoolCreate();
        testClientCallbacks.cb_get_extended_info(&info);
        armStart(&info, incoming);
        auto* req = static_cast<ArmReqArgs*>(info.armRequest);
        if (req != nullptr && req->started != 0 && req->correlatorText[0] != '\0')
            client.headers.emplace_back("arm_correlator", req->correlatorText);
        int status = tolvaroHandleRequest(&info);
        if (statusOut != nullptr) *statusOut = status;
        int64_t handle = -1;
        if (req != nullptr && req->started != 0) {
            handle = req->tranHandle;
            armStop(req->tranHandle, client.status);
        }
        armReqDestroy(static_cast<ArmReqArgs*>(info.armRequest));
        mpoolDestroy(info.pool);
        return handle;
    }
    std::vector<std::string> recorded(const std::string& what) const {
        std::ifstream in(recordPath());
        std::vector<std::string> lines;
        const std::string prefix = std::to_string(getpid()) + " " + what;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
        return lines;
    }

    LogCapture cap{LOG_TRACE};
    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    int64_t mtime = 1'600'000'000;
    TestAppServer app;
};

// One registration per process (also across readings: no second load, no
// second registration, LD_LIBRARY as the first load made it).
TEST_F(ArmRequestTest, ProcessRegistersOnceWithItsIdentity) {
    ASSERT_NE(armProcessRecord("TestServer/1.0"), nullptr);
    read("/shop*");
    EXPECT_EQ(armProcessRecord("other"), armProcessRecord("TestServer/1.0"));
    std::vector<std::string> loads = recorded("load ");
    ASSERT_EQ(loads.size(), 1u);
    const char* libraryVar = getenv("LD_LIBRARY");
    ASSERT_NE(libraryVar, nullptr);
    EXPECT_EQ(std::string(libraryVar), "/usr/lib:/lib") << "set once, never grown";
    std::vector<std::string> apps = recorded("register_application ");
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0], "name=Ostrane Webserving Plugin input=none flags=0 buffer=102:PluginType=Tolvaro LD_LIBRARY=/usr/lib:/lib");
    std::vector<std::string> starts = recorded("start_application ");
    ASSERT_EQ(starts.size(), 1u);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char pid[16];
    snprintf(pid, sizeof pid, "%.10d", (int)getpid());
    EXPECT_EQ(starts[0], std::string("group=TestServer/1.0 instance=") + host + "/PID=" + pid + " flags=0");
    std::vector<std::string> classes = recorded("register_transaction ");
    ASSERT_EQ(classes.size(), 1u);
    EXPECT_EQ(classes[0], "name=WebRequest flags=0 buffer=104:HostInfo,Port,RemoteAddress,Protocol,Scheme,QueryString,RemoteUser,ServerName,ServerVersion");
}

// A request: started bound to the thread with the nine values, the URI and its
// arrival time; blocked around the exchange; its correlator reaches the
// application server as upper-case hex; stopped with the status of the answer.
TEST_F(ArmRequestTest, TransactionFollowsTheRequest) {
    struct Case {
        int httpStatus;
        int armStatus;
    } cases[] = {{200, 0}, {404, 2}, {503, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.httpStatus);
        ResponsePlan plan;
        plan.status = c.httpStatus;
        plan.reason = "X";
        app.setResponse(plan);
        const int64_t handle = phases("/shop/cart", nullptr);
        ASSERT_GT(handle, 0) << cap.dump();
        const std::string h = " handle=" + std::to_string(handle);
        std::vector<std::string> starts = recorded("start_transaction app=7" + h + " ");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].rfind("flags=2 parent=none buffer=105:shop.example|8080|10.1.2.3|HTTP/1.1|http|a=1||Shop.Example| uri=/shop/cart;4:", 0), 0u) << starts[0];
        const std::string current = starts[0].substr(starts[0].find(" current=") + 9);
        EXPECT_EQ(recorded("block_transaction" + h).size(), 1u);
        EXPECT_EQ(recorded("unblock_transaction" + h + " block=" + std::to_string(handle * 10)).size(), 1u);
        std::vector<std::string> stops = recorded("stop_transaction" + h + " status=");
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0], std::to_string(c.armStatus));
        const TestRequest seen = app.lastRequest();
        ASSERT_NE(seen.header("arm_correlator"), nullptr);
        EXPECT_EQ(*seen.header("arm_correlator"), current);
    }
}

// An incoming correlator becomes the parent; one of odd length, or one whose
// length says more than arrived, is logged and the transaction starts without.
TEST_F(ArmRequestTest, IncomingCorrelatorIsTheParentWhenValid) {
    struct Case {
        const char* incoming;
        const char* parent;
        const char* message;
    } cases[] = {
        {"000A0102030405060708", "000A0102030405060708", "qv_arm: armStart: 18: Valid Parent Correlator: 000A0102030405060708"},
        {"000a01020304050607080", "none", "qv_arm: _deStringifyCorrelator: 10: 21: Odd length correlator"},
        {"0010AB", "none", "qv_arm: armStart: 19: Invalid Parent Correlator: 0010AB"},
        {"0000", "none", "qv_arm: armStart: 19: Invalid Parent Correlator: 0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.incoming);
        cap.clear();
        const int64_t handle = phases("/shop/p", c.incoming);
        ASSERT_GT(handle, 0);
        std::vector<std::string> starts = recorded("start_transaction app=7 handle=" + std::to_string(handle) + " ");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].rfind(std::string("flags=2 parent=") + c.parent + " ", 0), 0u) << starts[0];
        EXPECT_TRUE(cap.contains(c.message)) << cap.dump();
    }
}

// A request that the metrics filters leave out is still a transaction, but
// reports no blocked period.
TEST_F(ArmRequestTest, FilteredRequestHasNoBlockedPeriod) {
    const int64_t handle = phases("/home", nullptr);
    ASSERT_GT(handle, 0);
    const std::string h = " handle=" + std::to_string(handle);
    EXPECT_EQ(recorded("block_transaction" + h).size(), 0u);
    EXPECT_EQ(recorded("unblock_transaction" + h).size(), 0u);
    EXPECT_EQ(recorded("stop_transaction" + h + " status=0").size(), 1u);
    EXPECT_EQ(app.lastRequest().header("rmcorrelator") != nullptr, true);
}

// The codec: upper-case hex, high nibble first; a text starts empty, and a
// length outside 1-512 gives none.
TEST(ArmCorrelatorCodec, EncodesAndDecodes) {
    arm_correlator_t c{};
    ASSERT_EQ(armDecodeCorrelator("00ff1Aa0", &c), 4);
    EXPECT_EQ(c.opaque[1], 0xFF);
    EXPECT_EQ(c.opaque[2], 0x1A);
    EXPECT_EQ(c.opaque[3], 0xA0);
    EXPECT_EQ(c.opaque[4], 0) << "the rest is zeroed";
    char text[ARM_CORRELATOR_TEXT_MAX + 1] = "stale";
    armEncodeCorrelator(&c, 4, text);
    EXPECT_STREQ(text, "00FF1AA0");
    for (int bad : {0, -1, 513}) {
        strcpy(text, "stale");
        armEncodeCorrelator(&c, bad, text);
        EXPECT_STREQ(text, "") << bad;
    }
    EXPECT_EQ(armDecodeCorrelator(std::string(1026, 'A').c_str(), &c), -1);
    EXPECT_EQ(armDecodeCorrelator("ABC", &c), -1);
}

// Run by LackingAgentTurnsArmOff in a process of its own: an agent without
// one function leaves ARM off, with the message naming it.
TEST(ArmLackingAgent, InAProcessOfItsOwn) {
    const char* which = getenv("ARM_TEST_AGENT");
    if (which == nullptr || std::string(which) != "lacking") GTEST_SKIP();
    LogCapture cap(LOG_TRACE);
    QVReqMetrics* rm = reqMetricsCreate();
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(reqMetricsSetArmEnabled(rm, "true"), 1);
    EXPECT_EQ(reqMetricsIsArmEnabled(rm), 0);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined")) << cap.dump();
    EXPECT_EQ(armFunctions(), nullptr);
    reqMetricsDestroy(rm);
}

TEST(ArmLackingAgentTest, LackingAgentTurnsArmOff) {
    if (getenv("ARM_TEST_AGENT") != nullptr) GTEST_SKIP();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("ARM_TEST_AGENT", "lacking", 1);
        unsetenv("LD_LIBRARY_PATH");
        execl("/proc/self/exe", "qv_arm_request_test", "--gtest_filter=ArmLackingAgent.InAProcessOfItsOwn",
              (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
