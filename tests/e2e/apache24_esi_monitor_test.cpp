// The ESI invalidation monitor inside a real httpd 2.4 with one child process
// (one response cache, one set of monitors), the test application server
// acting as the invalidator servlet: invalidation by depid, the last monitor's
// end, servlets that stay silent or stop reading, silence longer than
// ServerIOTimeout, and reloads that switch monitoring off and on.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "esi_app_server.h"
#include "test_app_server.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
constexpr int WAIT_MS = 8000;
constexpr int SERVER_IO_TIMEOUT = 2;

int openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

const char* const ONE_CHILD =
    "ServerLimit 1\nStartServers 1\nThreadsPerChild 16\nMinSpareThreads 1\n"
    "MaxSpareThreads 16\nMaxRequestWorkers 16\n";

std::string siteConfig(const ApacheServer& httpd, uint16_t port, bool monitoring, int generation,
                       const std::string& logLevel) {
    return httpd.pluginConfig(
        "  <Property Name=\"esiInvalidationMonitor\" Value=\"" +
            std::string(monitoring ? "true" : "false") +
            "\"/>\n  <Property Name=\"generation\" Value=\"" + std::to_string(generation) +
            "\"/>\n"
            "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "  <ServerCluster Name=\"main\">\n    <Server Name=\"main-1\" ServerIOTimeout=\"" +
            std::to_string(SERVER_IO_TIMEOUT) + "\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(port) +
            "\" Protocol=\"http\"/></Server>\n  </ServerCluster>\n"
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n",
        "RefreshInterval=\"0\"", logLevel);
}

class Apache24EsiMonitor : public ::testing::Test {
   protected:
    void SetUp() override {
        app.setInvalidator(InvalidatorMode::Accept);
        app.setPathResponse(
            "/app/page",
            esiPage("<p><esi:include src=\"/app/f1\"/>|<esi:include src=\"/app/f2\"/></p>",
                    "content=\"ESI/1.0\", cacheid=\"URL\""));
        app.setPathResponse("/app/f1", esiPage("one", "cacheid=\"URL\", depid=\"x\""));
        app.setPathResponse("/app/f2", esiPage("two", "cacheid=\"URL\", depid=\"y\""));
        app.setPathResponse("/app/other", esiPage("other", "cacheid=\"URL\""));
        ASSERT_TRUE(app.start());
        httpd = std::make_unique<ApacheServer>(MODULE_DIR);
        ApacheConfig config;
        config.extra = ONE_CHILD;
        config.pluginConfig = siteConfig(*httpd, app.port(), true, generation, logLevel);
        std::string why;
        ASSERT_TRUE(httpd->start(config, &why)) << why;
    }
    void TearDown() override {
        if (httpd) {
            EXPECT_EQ(httpd->faults(), "");
            httpd->stop();
        }
        app.stop();
    }

    HttpReply get(const std::string& target) {
        return httpExchange(httpd->port(), httpRequest("GET", target, "a.test", ""));
    }

    // A new plugin-cfg.xml, then requests until `until` holds.
    bool reload(bool monitoring, const std::function<bool()>& until) {
        ++generation;
        if (!httpd->writeFile("plugin-cfg.xml",
                              siteConfig(*httpd, app.port(), monitoring, generation, logLevel)) ||
            !advanceMtime(httpd->path("plugin-cfg.xml"), 2 * generation))
            return false;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            (void)get("/app/other");  // the next request reads the file
            if (until()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Commands without a reply are done once a get-PID is answered.
    void sync(InvalidatorExchange& ex) {
        ASSERT_TRUE(ex.send(invalidatorInt(1)));
        std::string pid;
        ASSERT_TRUE(ex.readReply(4, &pid, WAIT_MS)) << httpd->pluginLog();
        const std::vector<pid_t> children = childProcesses(httpd->pid());
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(pid, invalidatorInt(children[0]));
    }

    TestAppServer app;
    std::unique_ptr<ApacheServer> httpd;
    int generation = 0;
    std::string logLevel = "Debug";
};

// For floods of commands: warnings and errors only.
class Apache24EsiMonitorQuiet : public Apache24EsiMonitor {
   protected:
    void SetUp() override {
        logLevel = "Warn";
        Apache24EsiMonitor::SetUp();
    }
};

// Command 5 naming a fragment's depid: that fragment is fetched again, the
// other still comes from the cache; the last monitor's end empties both
// caches and the next ESI request starts a new monitor.
TEST_F(Apache24EsiMonitor, InvalidationAndTheLastMonitorsEnd) {
    ASSERT_EQ(get("/app/page").body, "<p>one|two</p>");
    auto ex = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(ex, nullptr) << httpd->pluginLog();
    ASSERT_EQ(get("/app/page").body, "<p>one|two</p>");
    EXPECT_EQ(app.requestCountForPath("/app/page"), 1);

    ASSERT_TRUE(ex->send(invalidatorInt(5) + invalidatorString("x")));
    sync(*ex);
    EXPECT_EQ(get("/app/page").body, "<p>one|two</p>");
    EXPECT_EQ(app.requestCountForPath("/app/f1"), 2);
    EXPECT_EQ(app.requestCountForPath("/app/f2"), 1);
    EXPECT_EQ(app.requestCountForPath("/app/page"), 1);  // the page itself stays cached

    ASSERT_TRUE(ex->send(invalidatorInts({2, 0})));
    std::string gather;
    ASSERT_TRUE(ex->readReply(8, &gather, WAIT_MS));
    EXPECT_EQ(gather, invalidatorInts({2, 6}));

    ASSERT_TRUE(ex->send(invalidatorInt(7)));
    EXPECT_TRUE(ex->waitPeerClosed(WAIT_MS));
    EXPECT_EQ(get("/app/page").body, "<p>one|two</p>");
    EXPECT_EQ(app.requestCountForPath("/app/f2"), 2);
    EXPECT_NE(app.nextInvalidator(WAIT_MS), nullptr) << httpd->pluginLog();
    const std::string log = httpd->pluginLog();
    EXPECT_NE(log.find("ESI: esiMonitorRun: invalid message type: 7"), std::string::npos);
    EXPECT_NE(log.find("ESI: esiMonitorRun: Invalidating cache for main_main-1."),
              std::string::npos);
}

// A servlet that never answers holds up only the request that met it, and
// that one for ServerIOTimeout; one that stops reading holds up nobody, and
// its monitor ends once a write has waited that long.
TEST_F(Apache24EsiMonitorQuiet, SilentOrDeafServletHoldsUpNoOtherRequest) {
    app.setInvalidator(InvalidatorMode::Stall);
    HttpReply first;
    std::atomic<bool> firstDone{false};
    const auto began = Clock::now();
    std::thread waiting([&] {
        first = get("/app/page");
        firstDone = true;
    });
    auto stalled = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(stalled, nullptr);
    EXPECT_EQ(get("/app/other").body, "other");
    EXPECT_FALSE(firstDone.load());
    waiting.join();
    // the page waited for the servlet once, not once per fragment
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(2 * SERVER_IO_TIMEOUT));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "<p>one|two</p>");
    EXPECT_TRUE(stalled->waitPeerClosed(WAIT_MS)) << "the unanswered connection is closed";
    EXPECT_EQ(app.invalidatorCount(), 1) << "one attempt for the page, none for the other request";

    app.setInvalidator(InvalidatorMode::Accept);
    app.setPathResponse("/app/fresh", esiPage("fresh", "cacheid=\"URL\""));
    ASSERT_EQ(get("/app/fresh").status, 200);
    auto deaf = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(deaf, nullptr) << httpd->pluginLog();
    deaf->setReading(false);
    std::string many;
    for (int i = 0; i < 100000; ++i) many += invalidatorInts({2, 0xffff});
    // the commands themselves may not all fit before the monitor gives up
    std::thread flood([&] { (void)deaf->send(many); });
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get("/app/page").body, "<p>one|two</p>");
    auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS + 1000 * SERVER_IO_TIMEOUT);
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        ended =
            httpd->pluginLog().find("ESI: esiMonitorRun: monitor for main_main-1 terminating...") !=
            std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended) << httpd->pluginLog();
    deaf->setReading(true);  // to see the close behind the replies
    EXPECT_TRUE(deaf->waitPeerClosed(WAIT_MS));
    flood.join();
}

// A monitor waits for commands longer than ServerIOTimeout.
TEST_F(Apache24EsiMonitor, MonitorOutlivesSilence) {
    ASSERT_EQ(get("/app/page").status, 200);
    auto ex = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(ex, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(SERVER_IO_TIMEOUT + 1));  // real socket time
    sync(*ex);
    EXPECT_FALSE(ex->peerClosed());
}

// A reload that switches monitoring off ends the monitor within seconds and
// the Config it held is destroyed; cycles of reloads and monitors leave the
// child with the descriptors it had and destroy every Config they replace.
TEST_F(Apache24EsiMonitor, ReloadsEndMonitorsAndReleaseTheirConfigs) {
    auto destroyedConfigs = [&] {
        const std::string log = httpd->pluginLog();
        return countOccurrences(log, "qv_common: tolvaroReleaseConfig: Destroying config") +
               countOccurrences(log, "qv_common: tolvaroUpdateConfig: Destroying old config");
    };
    ASSERT_EQ(get("/app/page").status, 200);
    auto ex = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(ex, nullptr);
    const int destroyedBefore = destroyedConfigs();
    ASSERT_TRUE(reload(false, [&] {
        return ex->peerClosed() && destroyedConfigs() == destroyedBefore + 1;
    })) << httpd->pluginLog();
    const std::vector<pid_t> children = childProcesses(httpd->pid());
    ASSERT_EQ(children.size(), 1u);
    const int descriptors = openDescriptors(children[0]);
    ASSERT_GT(descriptors, 0);

    constexpr int CYCLES = 50;  // reloads, switching monitoring on and off in turn
    for (int cycle = 0; cycle < CYCLES; ++cycle) {
        SCOPED_TRACE(cycle);
        const bool on = cycle % 2 == 0;
        std::shared_ptr<InvalidatorExchange> started;
        ASSERT_TRUE(reload(on, [&] {
            if (!on) return ex->peerClosed();
            if (get("/app/page").status != 200) return false;
            started = app.nextInvalidator(0);
            return started != nullptr;
        })) << cycle;
        if (on) ex = started;
    }
    auto settled = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < settled && destroyedConfigs() < destroyedBefore + generation)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(destroyedConfigs(), destroyedBefore + generation)
        << "every replaced Config is destroyed";
    EXPECT_EQ(openDescriptors(children[0]), descriptors);
    EXPECT_EQ(app.openInvalidators(), 0);
}

}  // namespace
