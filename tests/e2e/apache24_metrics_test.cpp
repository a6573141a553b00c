// Request metrics, ARM and the workload-management library through a real
// Apache httpd 2.4: the "rmcorrelator" and "arm_correlator" headers at the
// application server, the trace lines in the plug-in log, what our recording
// ARM agent was told, and a declined request served by httpd itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apache_harness.h"
#include "arm_agent/arm_agent_on_path.h"
#include "test_app_server.h"

namespace {

ArmAgentOnPath runWithAgentOnPath;

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
const std::string WLM_LIBRARY = TOLVARO_BINARY_DIR "/tests/support/wlm_library/wlm_test.so";

std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: shop.example\r\n" + extra + "Connection: close\r\n\r\n";
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class Apache24Metrics : public ::testing::TestWithParam<std::string> {
   protected:
    void SetUp() override {
        char d[] = "/tmp/apache24_metrics.XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        chmod(d, 0777);
        record = dir + "/arm.txt";
        std::ofstream(record).close();
        chmod(record.c_str(), 0666);
        setenv("ARM_TEST_RECORD", record.c_str(), 1);
        ASSERT_TRUE(app.start());
        httpd = std::make_unique<ApacheServer>(MODULE_DIR);
        httpd->writeFile("htdocs/static.txt", "static file");
    }
    void TearDown() override {
        if (httpd) {
            EXPECT_EQ(httpd->faults(), "");
        }
        httpd.reset();
        unsetenv("ARM_TEST_RECORD");
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    void start(const std::string& elements) {
        ApacheConfig config;
        config.mpm = GetParam();
        config.pluginConfig = httpd->pluginConfig(
            elements +
            "<ServerCluster Name=\"c\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(app.port()) + "\" Protocol=\"http\"/></Server></ServerCluster>"
            "<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/><Uri Name=\"/skip/*\"/></UriGroup>"
            "<Route ServerCluster=\"c\" UriGroup=\"u\"/>");
        std::string why;
        ASSERT_TRUE(httpd->start(config, &why)) << why;
    }
    // Lines the agent recorded: pid -> the rest of each line starting with `what`.
    std::multimap<std::string, std::string> agent(const std::string& what) const {
        std::multimap<std::string, std::string> found;
        for (const std::string& line : lines(record)) {
            size_t blank = line.find(' ');
            if (blank != std::string::npos && line.compare(blank + 1, what.size(), what) == 0)
                found.emplace(line.substr(0, blank), line.substr(blank + 1 + what.size()));
        }
        return found;
    }

    std::string dir, record;
    TestAppServer app;
    std::unique_ptr<ApacheServer> httpd;
};

// Measured requests carry consecutive reqids per child and write one trace
// line each; a filtered one carries "filterOut" and writes none. Every request
// httpd serves is an ARM transaction, blocked only around an exchange, its
// correlator at the application server; each child registers once.
TEST_P(Apache24Metrics, CorrelatorsTraceLinesAndTransactions) {
    start("<RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\">"
          "<filters type=\"URI\" enable=\"true\"><filterValues value=\"/app*\" enable=\"true\"/></filters>"
          "</RequestMetrics>");
    std::map<std::string, std::vector<uint64_t>> reqids;  // per pid
    int measured = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string target = i % 3 == 2 ? "/skip/x" : "/app/" + std::to_string(i);
        HttpReply reply = httpExchange(httpd->port(), get(target));
        ASSERT_EQ(reply.status, 200) << httpd->errorLog();
        const TestRequest seen = app.lastRequest();
        const std::string* rm = seen.header("rmcorrelator");
        ASSERT_NE(rm, nullptr);
        ASSERT_NE(seen.header("arm_correlator"), nullptr);
        if (target == "/skip/x") {
            EXPECT_EQ(*rm, "filterOut");
            continue;
        }
        ++measured;
        ASSERT_EQ(rm->rfind("ver=1,ip=", 0), 0u) << *rm;
        EXPECT_EQ(rm->substr(rm->size() - 8), ",event=1");
        const std::string pid = rm->substr(rm->find(",pid=") + 5, rm->find(",reqid=") - rm->find(",pid=") - 5);
        reqids[pid].push_back(std::stoull(rm->substr(rm->find(",reqid=") + 7)));
    }
    for (const auto& [pid, ids] : reqids)
        for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << "pid " << pid;
    HttpReply own = httpExchange(httpd->port(), get("/static.txt"));
    EXPECT_EQ(own.body, "static file");

    const std::string log = httpd->pluginLog();
    EXPECT_EQ(countOccurrences(log, " parent:ver=1,ip="), measured) << log;
    EXPECT_EQ(countOccurrences(log, " bytesIn=0 bytesOut=2"), measured) << log;

    auto registrations = agent("register_application ");
    std::set<std::string> registered;
    for (const auto& [pid, rest] : registrations) EXPECT_TRUE(registered.insert(pid).second) << "twice in " << pid;
    EXPECT_GE(registered.size(), 1u);
    EXPECT_EQ(agent("start_transaction ").size(), 7u) << "six routed and the server's own";
    EXPECT_EQ(agent("block_transaction ").size(), (size_t)measured) << "none when filtered or the server's own";
    EXPECT_EQ(agent("stop_transaction ").size(), 7u);
    auto starts = agent("start_application ");
    for (const auto& [pid, rest] : starts) {
        char digits[16];
        snprintf(digits, sizeof digits, "%.10d", std::stoi(pid));
        EXPECT_NE(rest.find("/PID=" + std::string(digits) + " "), std::string::npos) << rest;
    }
}

// A request the library declines is served by httpd as if no route matched;
// a library error is a 500; a listed server serves the request.
TEST_P(Apache24Metrics, WorkloadLibraryDecidesOrDeclines) {
    start("<Property Name=\"WLMLibrary\" Value=\"" + WLM_LIBRARY + "\"/>");
    HttpReply declined = httpExchange(httpd->port(), get("/static.txt", "X-Wlm-Result: decline\r\n"));
    EXPECT_EQ(declined.status, 200) << httpd->errorLog();
    EXPECT_EQ(declined.body, "static file");
    HttpReply failed = httpExchange(httpd->port(), get("/static.txt", "X-Wlm-Result: fail\r\n"));
    EXPECT_EQ(failed.status, 500);
    HttpReply listed = httpExchange(
        httpd->port(), get("/anything", "X-Wlm-Servers: 127.0.0.1:" + std::to_string(app.port()) + ":1\r\n"));
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, "ok");
    EXPECT_EQ(app.requestCount(), 1);
}

// A graceful restart reads the configuration again in the parent: the agent
// is not loaded a second time, LD_LIBRARY does not grow, and no child
// registers twice.
TEST_P(Apache24Metrics, RestartLoadsTheAgentOnce) {
    start("<RequestMetrics rmEnabled=\"true\" armEnabled=\"true\" loggingEnabled=\"true\" traceLevel=\"HOPS\"/>");
    ASSERT_EQ(httpExchange(httpd->port(), get("/app/1")).status, 200) << httpd->errorLog();
    std::string why;
    ASSERT_TRUE(httpd->restartGracefully(&why)) << why;
    ASSERT_EQ(httpExchange(httpd->port(), get("/app/2")).status, 200) << httpd->errorLog();
    auto loads = agent("load ");
    ASSERT_EQ(loads.size(), 1u) << "loaded once, in the parent";
    EXPECT_EQ(loads.begin()->second, "LD_LIBRARY=/usr/lib:/lib");
    std::set<std::string> registered;
    for (const auto& [pid, rest] : agent("register_application ")) {
        EXPECT_TRUE(registered.insert(pid).second) << "twice in " << pid;
        EXPECT_NE(rest.find(" LD_LIBRARY=/usr/lib:/lib"), std::string::npos) << rest;
    }
    EXPECT_EQ(agent("stop_transaction ").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Mpm, Apache24Metrics, ::testing::Values("event", "prefork"));

}  // namespace
