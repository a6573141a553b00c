// ARM and the workload-management library through the built Apache 1.3
// module: registration at child start, a transaction for every request the
// server sees, and a declined request left to the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ap13_host.h"
#include "arm_agent/arm_agent_on_path.h"
#include "test_app_server.h"

namespace {

// At namespace scope the constructor runs during static initialisation, ahead of the first SetUp
// and so ahead of the first loading of the module.
ArmAgentOnPath runWithAgentOnPath;

constexpr const char* MODULE_PATH = AP13_MODULE_PATH;

// Gives each test its own directory, application server and freshly loaded module, so the record
// files and request counts start empty.
class Ap13ArmTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char d[] = "/tmp/ap13_arm_test.XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
        // Both record paths go into the environment before the module is loaded below. recorded()
        // later reads arm.txt back from the same directory.
        setenv("ARM_TEST_RECORD", (dir_ + "/arm.txt").c_str(), 1);
        setenv("WLM_TEST_RECORD", (dir_ + "/wlm.txt").c_str(), 1);
        ASSERT_TRUE(app_.start());
        unsetenv("KAP_TOLVARO_INIT_VARIABLE");
        // The generation is a process-wide variable of the host, so a value left by an earlier
        // test would otherwise carry over.
        ap_my_generation = 0;
        std::string error;
        host_ = Ap13Host::load(MODULE_PATH, &error);
        ASSERT_NE(host_, nullptr) << error;
    }
    // Runs even after a fatal failure in SetUp, so host_ may still be null here, which reset()
    // accepts. The host goes first because its destructor runs the module's clean-ups, and the
    // directory should outlast them.
    void TearDown() override {
        host_.reset();
        std::string cmd = "rm -rf " + dir_;
        (void)!system(cmd.c_str());
    }
    void startWith(const std::string& body) {
        const std::string path = dir_ + "/plugin-cfg.xml";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before startUp has it read.
        std::ofstream(path) << "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"600\">\n" << body
                            << "  <ServerCluster Name=\"apps\"><Server Name=\"app1\"><Transport Hostname=\"127.0.0.1\" Port=\""
                            << app_.port()
                            << "\" Protocol=\"http\"/></Server></ServerCluster>\n"
                               "  <UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>\n"
                               "  <Route ServerCluster=\"apps\" UriGroup=\"u\"/>\n</Config>\n";
        // startUp configures and initialises twice, with a reload between the passes, while
        // childInit runs once. That is why a single registration is expected afterwards.
        host_->startUp(path);
        host_->childInit();
    }
    // Returns what follows `what` on each matching line, in file order. With "stop_transaction ",
    // a line "7 stop_transaction x status=0" gives "x status=0". A missing file gives an empty
    // list.
    std::vector<std::string> recorded(const std::string& what) const {
        std::ifstream in(dir_ + "/arm.txt");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            size_t blank = line.find(' ');
            // The comparison begins right after the first blank, so "block_transaction " does not
            // match an unblock_transaction line. The blank that callers put at the end keeps out
            // longer names with the same beginning.
            if (blank != std::string::npos && line.compare(blank + 1, what.size(), what) == 0)
                lines.push_back(line.substr(blank + 1 + what.size()));
        }
        return lines;
    }
    static HostRequestSpec request(const std::string& uri) {
        HostRequestSpec spec;
        spec.uri = uri;
        spec.headers = {{"Host", "shop.example.test"}};
        return spec;
    }

    std::string dir_;
    TestAppServer app_;
    std::unique_ptr<Ap13Host> host_;
};

// The child registers once; every request becomes a transaction (the server's
// own too), blocked only around an exchange with the application server;
// the correlator replaces the client's for the application server; the
// child's exit destroys the registration.
TEST_F(Ap13ArmTest, PhasesDriveTheTransactions) {
    startWith("  <RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\"/>\n");
    EXPECT_EQ(recorded("register_application ").size(), 1u) << host_->errorLogDump();

    HostResponse routed = host_->run(request("/app/a"));
    EXPECT_EQ(routed.handlerResult, DONE) << host_->errorLogDump();
    HostResponse own = host_->run(request("/static/x"));
    EXPECT_TRUE(own.serverHandled);
    // Carries a correlator from the client, which must appear as the parent of the third
    // transaction.
    HostRequestSpec withParent = request("/app/b");
    withParent.headers.emplace_back("arm_correlator", "000A0000000000000001");
    ResponsePlan notFound;
    notFound.status = 404;
    notFound.reason = "Not Found";
    // Set only after the first routed request has finished, so the 404 applies to /app/b alone.
    app_.setResponse(notFound);
    host_->run(withParent);

    std::vector<std::string> starts = recorded("start_transaction ");
    ASSERT_EQ(starts.size(), 3u) << host_->errorLogDump();
    EXPECT_NE(starts[0].find(" parent=none "), std::string::npos);
    EXPECT_NE(starts[1].find(" uri=/static/x;4:"), std::string::npos) << starts[1];
    EXPECT_NE(starts[2].find(" parent=000A0000000000000001 "), std::string::npos) << starts[2];
    EXPECT_EQ(recorded("block_transaction ").size(), 2u) << "not for the server's own request";
    EXPECT_EQ(recorded("unblock_transaction ").size(), 2u);
    std::vector<std::string> stops = recorded("stop_transaction ");
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_NE(stops[0].find(" status=0"), std::string::npos);
    EXPECT_NE(stops[2].find(" status=2"), std::string::npos) << "404";
    ASSERT_EQ(app_.requestCount(), 2);
    const TestRequest last = app_.lastRequest();
    ASSERT_NE(last.header("arm_correlator"), nullptr);
    // " current=" is nine characters long with its blank, and the value runs to the end of the
    // line, so this holds only while the correlator is the last field recorded.
    EXPECT_EQ(*last.header("arm_correlator"), starts[2].substr(starts[2].find(" current=") + 9));

    // Called explicitly because the host's destructor only destroys the configuration pool and
    // does not call the child-exit hook.
    host_->childExit();
    EXPECT_EQ(recorded("destroy_application ").size(), 1u);
}

// A request the workload-management library declines is the server's.
TEST_F(Ap13ArmTest, DeclinedRequestIsLeftToTheServer) {
    const std::string library = std::string(TOLVARO_BINARY_DIR) + "/tests/support/wlm_library/wlm_test.so";
    startWith("  <Property Name=\"WLMLibrary\" Value=\"" + library + "\"/>\n");
    HostRequestSpec declined = request("/app/page");
    declined.headers.emplace_back("X-Wlm-Result", "decline");
    HostResponse r = host_->run(declined);
    // The module still claims the request at translation and declines only in its content handler.
    // run() then produces the "static" body checked below.
    EXPECT_EQ(r.translateResult, OK);
    EXPECT_EQ(r.handlerResult, DECLINED) << host_->errorLogDump();
    EXPECT_TRUE(r.serverHandled);
    EXPECT_EQ(r.body, "static");
    // This path matches no configured route, so the request can reach the application server only
    // through the list in the header.
    HostRequestSpec listed = request("/any/where");
    listed.headers.emplace_back("X-Wlm-Servers", "127.0.0.1:" + std::to_string(app_.port()) + ":1");
    HostResponse served = host_->run(listed);
    EXPECT_EQ(served.handlerResult, DONE) << host_->errorLogDump();
    // Exactly one request arrived, which also shows that the declined one was never forwarded.
    EXPECT_EQ(app_.requestCount(), 1);
}

}  // namespace
