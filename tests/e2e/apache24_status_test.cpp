// The status page through a real httpd 2.4 with several children (prefork and event):
// every child's view of every server, read from the table they share, as
// JSON, Prometheus text and HTML.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "program_run.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// A server that is given up on quickly when it does not answer.
std::string timedServer(const std::string& name, uint16_t port) {
    return serverElement(name, port, "", " ConnectTimeout=\"2\"");
}

// One process's view of one server, taken from the JSON.
struct View {
    int pid = 0;
    std::string state, reason;
    long failed = 0, total = 0, ttfbCount = 0;
};

// The per-process views of server `name` in the JSON page.
std::vector<View> viewsOf(const std::string& json, const std::string& name) {
    std::vector<View> views;
    const size_t at = json.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return views;
    size_t end = json.find("{\"cluster\"", at);
    const std::string part = json.substr(at, end == std::string::npos ? std::string::npos : end - at);
    static const std::regex process(
        R"re(\{"row":\d+,"pid":(\d+),"state":"([a-z ]+)","reason":"([^"]*)","markedDownAt":\d+,"pending":-?\d+,"weight":-?\d+,"failed":(\d+),"affinity":\d+,"total":(-?\d+),"ttfb":\{"count":(\d+))re");
    for (auto it = std::sregex_iterator(part.begin(), part.end(), process); it != std::sregex_iterator(); ++it) {
        View v;
        v.pid = std::stoi((*it)[1]);
        v.state = (*it)[2];
        v.reason = (*it)[3];
        v.failed = std::stol((*it)[4]);
        v.total = std::stol((*it)[5]);
        v.ttfbCount = std::stol((*it)[6]);
        views.push_back(v);
    }
    return views;
}

// The JSON page checked against the schema in docs/ with Debian's
// python3-jsonschema; the validator's complaint, empty when it holds.
std::string schemaErrors(ApacheServer& httpd, const std::string& json) {
    if (!httpd.writeFile("page.json", json)) return "page.json not written";
    ProgramRun run = runProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys, jsonschema\n"
         "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))\n",
         httpd.path("page.json"), TOLVARO_SOURCE_DIR "/docs/status-page.schema.json"});
    return run.status == 0 ? "" : "status " + std::to_string(run.status) + ": " + run.err;
}

// `promtool check metrics` (Debian's prometheus package) on the Prometheus
// text; its complaint, empty when it finds nothing.
std::string promtoolErrors(ApacheServer& httpd, const std::string& text) {
    if (!httpd.writeFile("page.prom", text)) return "page.prom not written";
    ProgramRun run = runProgram("/bin/sh", {"-c", "promtool check metrics < \"$0\"", httpd.path("page.prom")});
    return run.status == 0 ? "" : "status " + std::to_string(run.status) + ": " + run.out + run.err;
}

long sumTotal(const std::vector<View>& views) {
    long n = 0;
    for (const View& v : views) n += v.total;
    return n;
}

// The cluster "main" of s1 and s2, then `more` servers; routes every URL.
std::string clusterElements(const TestAppServer& a, const TestAppServer& b,
                            const std::vector<const TestAppServer*>& more = {}) {
    std::string servers = timedServer("s1", a.port()) + timedServer("s2", b.port());
    for (size_t i = 0; i < more.size(); ++i)
        servers += timedServer("s" + std::to_string(i + 3), more[i]->port());
    return "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
           "  <UriGroup Name=\"all\"><Uri Name=\"/*\"/></UriGroup>\n"
           "  <ServerCluster Name=\"main\" RetryInterval=\"1\">\n" +
           servers +
           "  </ServerCluster>\n"
           "  <Route VirtualHostGroup=\"any\" UriGroup=\"all\" ServerCluster=\"main\"/>\n";
}

class Apache24Status : public ::testing::TestWithParam<std::string> {
   protected:
    void SetUp() override {
        ResponsePlan plan;
        plan.body = "ok";
        s1.setResponse(plan);
        s2.setResponse(plan);
        ASSERT_TRUE(s1.start());
        ASSERT_TRUE(s2.start());
        ApacheConfig config;
        config.mpm = GetParam();
        // every URL is routed: the status page must still never reach a back end
        config.pluginConfig = httpd.pluginConfig(clusterElements(s1, s2), "RefreshInterval=\"1\"");
        // two children from the start with either MPM
        config.extra =
            "StartServers 2\n"
            "LoadModule authz_host_module /usr/lib/apache2/modules/mod_authz_host.so\n"
            "<Location \"/tolvaro-status\">\n  SetHandler tolvaro-status\n  Require ip 127.0.0.1\n</Location>\n";
        std::string why;
        ASSERT_TRUE(httpd.start(config, &why)) << why;
    }

    // `count` requests from four clients at once, each on its own connection
    // so that the children share them; the number answered 200.
    int load(int count) {
        std::atomic<int> ok{0};
        std::atomic<int> next{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
            clients.emplace_back([&] {
                while (next.fetch_add(1) < count) {
                    HttpReply reply = httpExchange(httpd.port(), httpRequest("GET", "/app/page", "a.test"));
                    if (reply.status == 200 && reply.body == "ok") ok++;
                }
            });
        }
        for (auto& t : clients) t.join();
        return ok.load();
    }

    std::string page(const std::string& query) {
        HttpReply reply = httpExchange(httpd.port(), httpRequest("GET", "/tolvaro-status" + query, "a.test"));
        EXPECT_EQ(reply.status, 200) << reply.raw;
        return reply.body;
    }

    TestAppServer s1, s2;
    ApacheServer httpd{MODULE_DIR};
};

// A killed back end shows as marked down with "connection refused" in every
// child that tried it and up again after it restarts; the totals over the
// children are the client's successful requests and what each back end
// counted; the Prometheus text says the same.
TEST_P(Apache24Status, ChildrenViewsAddUp) {
    // scrapes during the load change nothing of what the load counts
    std::atomic<bool> loading{true};
    std::atomic<int> scrapes{0};
    std::thread scraper([&] {
        const char* queries[] = {"?json", "?prometheus", ""};
        for (int i = 0; loading.load(); ++i) {
            HttpReply reply =
                httpExchange(httpd.port(), httpRequest("GET", std::string("/tolvaro-status") + queries[i % 3], "a.test"));
            if (reply.status == 200 && reply.complete) scrapes++;
        }
    });
    const int answered = load(40);
    loading = false;
    scraper.join();
    ASSERT_EQ(answered, 40);
    EXPECT_GT(scrapes.load(), 0);
    s1.stop();
    ASSERT_EQ(load(40), 40);  // s2 takes every request

    std::string json = page("?json");
    EXPECT_EQ(schemaErrors(httpd, json), "");
    std::vector<View> v1 = viewsOf(json, "s1"), v2 = viewsOf(json, "s2");
    ASSERT_GE(v1.size(), 2u) << json;  // several children
    ASSERT_EQ(v1.size(), v2.size());
    EXPECT_EQ(sumTotal(v1) + sumTotal(v2), 80) << json;
    EXPECT_EQ(sumTotal(v1), s1.requestCount());
    EXPECT_EQ(sumTotal(v2), s2.requestCount());
    int downed = 0;
    long failed = 0;
    for (const View& v : v1) {
        failed += v.failed;
        if (v.failed == 0) continue;  // never tried s1 after the kill
        // the failed probe of a later retry marks it down again, for the same reason
        EXPECT_NE(v.state, "up") << json;
        EXPECT_EQ(v.reason, "connection refused") << json;
        ++downed;
    }
    EXPECT_GE(downed, 1) << json;
    EXPECT_GE(failed, downed);
    for (const View& v : v2) {
        EXPECT_EQ(v.failed, 0);
        EXPECT_EQ(v.ttfbCount, v.total);  // every answer timed
    }

    const std::string prom = page("?prometheus");
    EXPECT_EQ(promtoolErrors(httpd, prom), "");
    EXPECT_NE(prom.find("# TYPE tolvaro_server_requests_total counter"), std::string::npos);
    EXPECT_NE(prom.find("# TYPE tolvaro_server_ttfb_seconds histogram"), std::string::npos);
    static const std::regex totals(R"(tolvaro_server_requests_total\{cluster="main",server="s[12]",pid="\d+"\} (-?\d+))");
    long promTotal = 0;
    for (auto it = std::sregex_iterator(prom.begin(), prom.end(), totals); it != std::sregex_iterator(); ++it)
        promTotal += std::stol((*it)[1]);
    EXPECT_EQ(promTotal, 80) << prom;

    const std::string html = page("");
    EXPECT_NE(html.find("<h2>Cluster main</h2>"), std::string::npos);
    EXPECT_NE(html.find("connection refused"), std::string::npos);

    // back again: after the retry interval each child's probe finds it up
    ASSERT_TRUE(s1.restart());
    bool allUp = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!allUp && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(load(16), 16);
        allUp = true;
        for (const View& v : viewsOf(page("?json"), "s1")) allUp = allUp && v.state == "up";
    }
    EXPECT_TRUE(allUp) << page("?json");
    EXPECT_EQ(httpd.faults(), "");
}

// A graceful restart makes a new table for the new generation: the page
// shows the counts of the new configuration, which adds up again.
TEST_P(Apache24Status, GracefulRestartStartsANewTable) {
    ASSERT_EQ(load(12), 12);
    std::string why;
    ASSERT_TRUE(httpd.restartGracefully(&why)) << why;
    ASSERT_EQ(load(20), 20);
    const std::string json = page("?json");
    std::vector<View> v1 = viewsOf(json, "s1"), v2 = viewsOf(json, "s2");
    ASSERT_FALSE(v1.empty()) << json;
    EXPECT_EQ(sumTotal(v1) + sumTotal(v2), 20) << json;
    for (const View& v : v1) EXPECT_EQ(v.state, "up");
    EXPECT_EQ(httpd.faults(), "");
}

// A reload that adds three servers to two: two take the spare slots and show
// with the exact counts of their back ends, the third is "not tracked until
// restart".
TEST_P(Apache24Status, ReloadTakesSpareSlots) {
    ASSERT_EQ(load(8), 8);
    TestAppServer more[3];
    ResponsePlan plan;
    plan.body = "ok";
    for (TestAppServer& m : more) {
        m.setResponse(plan);
        ASSERT_TRUE(m.start());
    }
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", httpd.pluginConfig(clusterElements(s1, s2, {&more[0], &more[1], &more[2]}),
                                                                     "RefreshInterval=\"1\"")));
    ASSERT_TRUE(advanceMtime(httpd.path("plugin-cfg.xml"), 2));
    std::string json;
    int tracked = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(load(12), 12);
        json = page("?json");
        tracked = 0;
        int reached = 0;  // requests the tracked new servers answered so far
        for (int i = 0; i < 3; ++i) {
            if (viewsOf(json, "s" + std::to_string(i + 3)).empty()) continue;
            ++tracked;
            reached += more[i].requestCount();
        }
        if (tracked == 2 && reached > 0 && json.find("\"untracked\":1,") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(tracked, 2) << json;
    EXPECT_NE(json.find("\"untracked\":1,"), std::string::npos) << json;
    int served = 0;
    for (int i = 0; i < 3; ++i) {
        std::vector<View> views = viewsOf(json, "s" + std::to_string(i + 3));
        if (views.empty()) continue;
        EXPECT_EQ(sumTotal(views), more[i].requestCount()) << json;
        served += more[i].requestCount();
    }
    EXPECT_GT(served, 0);
    EXPECT_NE(page("").find("not tracked until restart"), std::string::npos);
    EXPECT_EQ(httpd.faults(), "");
}

// A POST drains a server in every child until the time it gives, and
// seconds=0 ends the drain; bad or unknown targets change nothing.
TEST_P(Apache24Status, DrainInEveryChild) {
    auto post = [&](const std::string& query) {
        return httpExchange(httpd.port(), httpRequest("POST", "/tolvaro-status" + query, "a.test",
                                                      "Content-Length: 0\r\n"));
    };
    struct Bad {
        const char* query;
        int status;
    };
    for (const Bad& bad : {Bad{"", 400}, Bad{"?drain=main/s1", 400}, Bad{"?drain=main&seconds=5", 400},
                           Bad{"?drain=main/s1&seconds=-1", 400}, Bad{"?drain=main/s1&seconds=5x", 400},
                           Bad{"?drain=main/s9&seconds=5", 404}, Bad{"?drain=other/s1&seconds=5", 404}}) {
        EXPECT_EQ(post(bad.query).status, bad.status) << bad.query;
    }
    // a form of another site, posted by an operator's browser
    HttpReply crossSite = httpExchange(
        httpd.port(), httpRequest("POST", "/tolvaro-status?drain=main/s1&seconds=600", "a.test",
                                  "Origin: http://evil.test\r\nContent-Length: 0\r\n"));
    EXPECT_EQ(crossSite.status, 403);
    HttpReply sameSite = httpExchange(
        httpd.port(), httpRequest("POST", "/tolvaro-status?drain=main/s1&seconds=0", "a.test",
                                  "Origin: http://a.test\r\nContent-Length: 0\r\n"));
    EXPECT_EQ(sameSite.status, 200);
    HttpReply drained = post("?drain=main%2Fs1&seconds=600");
    EXPECT_EQ(drained.status, 200) << drained.raw;
    ASSERT_EQ(load(30), 30);
    EXPECT_EQ(s1.requestCount(), 0);
    EXPECT_EQ(s2.requestCount(), 30);
    const std::string json = page("?json");
    EXPECT_EQ(schemaErrors(httpd, json), "");
    EXPECT_EQ(json.find("\"name\":\"s1\",\"cloneID\":\"\",\"maxWeight\":1,\"drainUntil\":0,"), std::string::npos) << json;
    EXPECT_NE(page("").find("drained for"), std::string::npos);
    EXPECT_NE(page("?prometheus").find("tolvaro_server_drained_until_timestamp_seconds{cluster=\"main\",server=\"s1\"} "),
              std::string::npos);

    EXPECT_EQ(post("?drain=main/s1&seconds=0").status, 200);
    ASSERT_EQ(load(30), 30);
    EXPECT_GT(s1.requestCount(), 0);
    EXPECT_EQ(httpd.faults(), "");
}

// Children that exit after a few connections stay on the page as stale rows
// with their counts, so the totals still add up to every request served.
TEST_P(Apache24Status, ExitedChildrenKeepTheirCounts) {
    ApacheServer recycled{MODULE_DIR};
    ApacheConfig config;
    config.mpm = GetParam();
    config.pluginConfig = recycled.pluginConfig(clusterElements(s1, s2));
    config.extra = "MaxConnectionsPerChild 5\n"
                   "<Location \"/tolvaro-status\">\n  SetHandler tolvaro-status\n</Location>\n";
    std::string why;
    ASSERT_TRUE(recycled.start(config, &why)) << why;
    for (int i = 0; i < 20; ++i) {
        HttpReply reply = httpExchange(recycled.port(), httpRequest("GET", "/app/page", "a.test"));
        ASSERT_EQ(reply.status, 200) << reply.raw;
    }
    HttpReply reply = httpExchange(recycled.port(), httpRequest("GET", "/tolvaro-status?json", "a.test"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(schemaErrors(recycled, reply.body), "");
    EXPECT_NE(reply.body.find("\"state\":\"stale\""), std::string::npos) << reply.body;
    EXPECT_EQ(sumTotal(viewsOf(reply.body, "s1")) + sumTotal(viewsOf(reply.body, "s2")), 20) << reply.body;
    EXPECT_EQ(recycled.faults(), "");
}

// Only GET and POST are served, and the page's own requests never reach a back end.
TEST_P(Apache24Status, PageIsNeverRouted) {
    HttpReply put = httpExchange(httpd.port(), httpRequest("PUT", "/tolvaro-status", "a.test",
                                                           "Content-Length: 2\r\n", "x="));
    EXPECT_EQ(put.status, 405);
    for (const char* query : {"", "?json", "?prometheus"}) page(query);
    EXPECT_EQ(s1.requestCount() + s2.requestCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Mpm, Apache24Status, ::testing::Values("prefork", "event"));

}  // namespace
