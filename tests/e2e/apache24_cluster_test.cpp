// Clusters of application servers behind a real httpd 2.4 with the module:
// session affinity and its failover, a back end that dies under load, a
// configuration file changed while httpd runs, and bodies far larger than
// any buffer streamed both ways in bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

using Clock = std::chrono::steady_clock;

// Three application servers that stamp their name on every answer.
struct Trio {
    TestAppServer servers[3];
    const char* names[3] = {"s1", "s2", "s3"};

    // Each answer waits `delayMs` before its head.
    bool start(int delayMs = 0) {
        for (int i = 0; i < 3; ++i) {
            std::string name = names[i];
            servers[i].setHandler([name, delayMs](const TestRequest&) {
                ResponsePlan plan;
                plan.headers = {{"X-App", name}};
                plan.body = name;
                plan.delayBeforeHeadMs = delayMs;
                return plan;
            });
            if (!servers[i].start()) return false;
        }
        return true;
    }
    void clearRecords() {
        for (auto& s : servers) s.clearRecords();
    }
    // The index of the server whose name is `body`, or -1.
    int indexOf(const std::string& body) const {
        for (int i = 0; i < 3; ++i)
            if (body == names[i]) return i;
        return -1;
    }
};

// The MPM, and the cluster's CloneSeparator ("" for none: clone IDs after ':').
struct AffinityParam {
    std::string mpm;
    std::string separator;
};

class Apache24Affinity : public ::testing::TestWithParam<AffinityParam> {};

// Requests whose session names a clone ID, in the JSESSIONID cookie or the
// jsessionid path parameter, all go to that server and carry no "$QVFO";
// once that server is stopped they fail over to another one that gets
// "$QVFO: TRUE"; requests without a session never carry it. With a '.'
// separator the session ids are those of Java servers, route after the last dot.
TEST_P(Apache24Affinity, SessionsStickAndFailOverWithHeader) {
    const AffinityParam& param = GetParam();
    const bool dot = param.separator == ".";
    static const char* const colonClones[3] = {"c1", "c2", "c3"};
    static const char* const javaClones[3] = {"t1", "t2", "t3"};  // Tomcat's jvmRoute
    const char* const* clones = dot ? javaClones : colonClones;
    Trio trio;
    ASSERT_TRUE(trio.start());
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.mpm = param.mpm;
    std::string clusterAttributes =
        param.separator.empty() ? "" : "CloneSeparator=\"" + param.separator + "\"";
    config.pluginConfig = httpd.pluginConfig(
        mainClusterElements(serverElement("s1", trio.servers[0].port(), clones[0]) +
                                serverElement("s2", trio.servers[1].port(), clones[1]) +
                                serverElement("s3", trio.servers[2].port(), clones[2]),
                            clusterAttributes));
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;

    struct Session {
        const char* name;
        std::string target;
        std::string headers;
        int owner;  // index of the server with the session's clone ID
    };
    const Session cookie{"cookie", "/app/page",
                         dot ? "Cookie: theme=dark; JSESSIONID=8A3F.0B1C.t2\r\n"
                             : "Cookie: theme=dark; JSESSIONID=abc:c2\r\n",
                         1};
    const Session url{
        "url", dot ? "/app/page.jsp;jsessionid=8A3F0B1C.t3" : "/app/page;jsessionid=abc:c3", "", 2};

    // Sends `count` requests of `session`; what each server received.
    auto send = [&](const Session& session, int count) {
        trio.clearRecords();
        for (int i = 0; i < count; ++i) {
            HttpReply reply = httpExchange(
                httpd.port(), httpRequest("GET", session.target, "a.test", session.headers));
            EXPECT_EQ(reply.status, 200) << session.name << "\n" << reply.raw;
        }
        std::vector<std::vector<TestRequest>> seen;
        for (auto& s : trio.servers) seen.push_back(s.requests());
        return seen;
    };

    for (const Session* session : {&cookie, &url}) {
        SCOPED_TRACE(session->name);
        auto seen = send(*session, 6);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(seen[i].size(), i == session->owner ? 6u : 0u) << trio.names[i];
        for (const TestRequest& r : seen[session->owner]) {
            EXPECT_EQ(r.header("$QVFO"), nullptr);
            EXPECT_EQ(r.target, session->target);
        }
    }

    const Session none{"no session", "/app/page", "", -1};
    auto spread = send(none, 6);
    EXPECT_EQ(spread[0].size() + spread[1].size() + spread[2].size(), 6u);
    for (const auto& received : spread)
        for (const TestRequest& r : received) EXPECT_EQ(r.header("$QVFO"), nullptr);

    // The cookie's owner goes away: its sessions land elsewhere, marked as
    // failed over; the URL session's owner is still there and keeps them.
    trio.servers[1].stop();
    auto failed = send(cookie, 6);
    EXPECT_TRUE(failed[1].empty());
    EXPECT_EQ(failed[0].size() + failed[2].size(), 6u);
    for (int i : {0, 2}) {
        for (const TestRequest& r : failed[i]) {
            const std::string* flag = r.header("$QVFO");
            ASSERT_NE(flag, nullptr) << trio.names[i];
            EXPECT_EQ(*flag, "TRUE");
        }
    }
    auto kept = send(url, 4);
    EXPECT_EQ(kept[2].size(), 4u);
    for (const TestRequest& r : kept[2]) EXPECT_EQ(r.header("$QVFO"), nullptr);
    auto plain = send(none, 4);
    EXPECT_EQ(plain[0].size() + plain[2].size(), 4u);
    for (int i : {0, 2})
        for (const TestRequest& r : plain[i]) EXPECT_EQ(r.header("$QVFO"), nullptr);
    EXPECT_EQ(httpd.faults(), "");
}

INSTANTIATE_TEST_SUITE_P(Mpm, Apache24Affinity,
                         ::testing::Values(AffinityParam{"event", ""}, AffinityParam{"prefork", ""},
                                           AffinityParam{"event", "."}),
                         [](const ::testing::TestParamInfo<AffinityParam>& p) {
                             return p.param.mpm + (p.param.separator == "." ? "_dot" : "");
                         });

// GETs keep succeeding while one of three application servers is stopped
// and started again under load: a request that met the dying server is sent
// to another one, and the restarted server is taken back after its retry
// interval.
TEST(Apache24Failover, BackendStoppedAndRestartedUnderLoad) {
    Trio trio;
    // slow enough answers that the stop finds requests in progress
    ASSERT_TRUE(trio.start(10));
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.pluginConfig = httpd.pluginConfig(mainClusterElements(
        serverElement("s1", trio.servers[0].port()) + serverElement("s2", trio.servers[1].port()) +
            serverElement("s3", trio.servers[2].port()),
        "RetryInterval=\"1\""));
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;

    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; !done.load(); ++i) {
                std::string target = "/app/load/" + std::to_string(t) + "/" + std::to_string(i);
                HttpReply reply = httpExchange(httpd.port(), httpRequest("GET", target, "a.test"));
                sent.fetch_add(1);
                if (reply.status != 200 || !reply.complete || trio.indexOf(reply.body) < 0) {
                    std::lock_guard<std::mutex> g(failuresMutex);
                    failures.push_back(target + ": " + reply.raw.substr(0, 300));
                }
            }
        });
    }
    // Waits until `count` more requests were answered, or a generous deadline.
    auto answered = [&](int count) {
        int target = sent.load() + count;
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (sent.load() < target && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return sent.load() >= target;
    };

    EXPECT_TRUE(answered(60));
    EXPECT_GT(trio.servers[1].requestCount(), 0);
    trio.servers[1].stop();
    EXPECT_TRUE(answered(150));
    trio.servers[1].clearRecords();
    bool restarted = trio.servers[1].restart();
    // Back in the rotation once its retry interval has passed.
    bool rejoined = restarted && trio.servers[1].waitForRequests(5, 8000);
    EXPECT_TRUE(answered(30));
    done.store(true);
    for (auto& c : clients) c.join();

    ASSERT_TRUE(restarted);
    EXPECT_TRUE(rejoined) << "the restarted server got no requests";
    std::string log = httpd.pluginLog();
    EXPECT_NE(log.find("qv_common: tolvaroHandleRequest: Failed to execute the transaction to "
                       "'s2'on host '127.0.0.1'; will try another one"),
              std::string::npos)
        << "no request met the stopped server\n"
        << log;
    std::lock_guard<std::mutex> g(failuresMutex);
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << sent.load()
                                  << " requests failed; the first:\n"
                                  << failures.front();
    EXPECT_EQ(httpd.faults(), "");
}

// Two application servers, answering "first" and "second", each alone in a
// cluster of that name.
struct FirstAndSecond {
    TestAppServer first, second;

    bool start() {
        for (TestAppServer* s : {&first, &second}) {
            std::string body = s == &first ? "first" : "second";
            s->setHandler([body](const TestRequest&) {
                ResponsePlan plan;
                plan.body = body;
                return plan;
            });
            if (!s->start()) return false;
        }
        return true;
    }
    // `uri` on any host to `cluster`; httpd's children look at the file every second.
    std::string config(const ApacheServer& httpd, const std::string& cluster,
                       const std::string& uri = "/app/*") const {
        return httpd.pluginConfig(
            "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"app\"><Uri Name=\"" + uri + "\"/></UriGroup>\n"
            "  <ServerCluster Name=\"first\">\n" + serverElement("f1", first.port()) +
                "  </ServerCluster>\n  <ServerCluster Name=\"second\">\n" +
                serverElement("n1", second.port()) + "  </ServerCluster>\n" +
                "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"" + cluster +
                "\"/>\n",
            "RefreshInterval=\"1\"");
    }
};

// A configuration file changed while httpd runs is read again after the
// refresh interval and routes from then on; a broken one is refused and the
// configuration before it keeps serving.
TEST(Apache24Refresh, ChangedFileIsPickedUpAndBrokenFileKeepsTheOld) {
    FirstAndSecond apps;
    ASSERT_TRUE(apps.start());
    ApacheServer httpd(MODULE_DIR);
    auto configRouting = [&](const std::string& cluster) { return apps.config(httpd, cluster); };
    ApacheConfig config;
    config.pluginConfig = configRouting("first");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    auto get = [&] { return httpExchange(httpd.port(), httpRequest("GET", "/app/x", "a.test")); };
    HttpReply before = get();
    ASSERT_EQ(before.status, 200) << before.raw;
    EXPECT_EQ(before.body, "first");

    // Polls with requests until `until` holds or a few seconds have passed;
    // every answer on the way must be a success.
    auto poll = [&](const std::function<bool(const HttpReply&)>& until) {
        auto deadline = Clock::now() + std::chrono::seconds(6);
        while (Clock::now() < deadline) {
            HttpReply reply = get();
            EXPECT_EQ(reply.status, 200) << reply.raw;
            if (until(reply)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };

    const std::string file = httpd.path("plugin-cfg.xml");
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", configRouting("second")));
    ASSERT_TRUE(advanceMtime(file, 2));
    EXPECT_TRUE(poll([](const HttpReply& r) { return r.body == "second"; }))
        << "the new route was never taken\n"
        << httpd.pluginLog();

    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml",
                                "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"1\">\n"
                                "  <ServerCluster Name=\"second\"\n"));
    ASSERT_TRUE(advanceMtime(file, 4));
    EXPECT_TRUE(poll([&](const HttpReply& r) {
        EXPECT_EQ(r.body, "second");
        return httpd.pluginLog().find("Config reloading FAILED; using old config") !=
               std::string::npos;
    })) << "no reload failure reported\n"
        << httpd.pluginLog();
    std::string log = httpd.pluginLog();
    EXPECT_NE(log.find("qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:"),
              std::string::npos)
        << log;
    HttpReply after = get();
    EXPECT_EQ(after.status, 200) << after.raw;
    EXPECT_EQ(after.body, "second");
    EXPECT_EQ(httpd.faults(), "");
}

// Two writes of the file within one second (a deploy tool that writes twice,
// or writes a file and fixes it) are both seen: the second, with another route
// and the same whole-second modification time, is read too.
TEST(Apache24Refresh, TwoWritesWithinOneSecondAreBothSeen) {
    FirstAndSecond apps;
    ASSERT_TRUE(apps.start());
    ApacheServer httpd(MODULE_DIR);
    auto configRouting = [&](const std::string& cluster, const std::string& uri) {
        return apps.config(httpd, cluster, uri);
    };
    ApacheConfig config;
    config.pluginConfig = configRouting("first", "/app/*");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    auto get = [&] { return httpExchange(httpd.port(), httpRequest("GET", "/app/x", "a.test")); };
    auto poll = [&](const std::string& body) {
        auto deadline = Clock::now() + std::chrono::seconds(6);
        while (Clock::now() < deadline) {
            if (get().body == body) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    const std::string file = httpd.path("plugin-cfg.xml");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const int64_t second0 = st.st_mtim.tv_sec + 10;

    // The first write routes to "second" and is read...
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", configRouting("second", "/app/*")));
    ASSERT_TRUE(setMtime(file, second0, 100000000));
    ASSERT_TRUE(poll("second")) << httpd.pluginLog();
    // ...then a second write within the same second routes back to "first".
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", configRouting("first", "/app/*")));
    ASSERT_TRUE(setMtime(file, second0, 600000000));
    EXPECT_TRUE(poll("first")) << "the second write was never read\n" << httpd.pluginLog();
    EXPECT_EQ(httpd.faults(), "");
}

// A reload that changes only weights costs no reconnect: the Apache child's
// idle connections to the unchanged servers serve the requests after it.
TEST(Apache24Refresh, WeightOnlyReloadKeepsTheBackEndConnections) {
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ApacheServer httpd(MODULE_DIR);
    auto configWithWeight = [&](int weight) {
        return httpd.pluginConfig(
            mainClusterElements(serverElement(
                "s1", app.port(), "", " LoadBalanceWeight=\"" + std::to_string(weight) + "\"")),
            "RefreshInterval=\"1\"");
    };
    ApacheConfig config;
    config.pluginConfig = configWithWeight(1);
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    auto get = [&] { return httpExchange(httpd.port(), httpRequest("GET", "/app/x", "a.test")); };
    ASSERT_EQ(get().status, 200);
    const int before = app.acceptedConnections();
    ASSERT_GE(before, 1);

    const std::string file = httpd.path("plugin-cfg.xml");
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", configWithWeight(5)));
    ASSERT_TRUE(advanceMtime(file, 2));
    // requests until the new reading is in force, then a few more
    auto deadline = Clock::now() + std::chrono::seconds(6);
    bool reloaded = false;
    while (Clock::now() < deadline && !reloaded) {
        EXPECT_EQ(get().status, 200);
        reloaded = httpd.pluginLog().find("Config was successfully reloaded") != std::string::npos;
        if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reloaded) << httpd.pluginLog();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get().status, 200);
    EXPECT_EQ(app.acceptedConnections(), before) << "the reload reconnected";
    EXPECT_EQ(httpd.faults(), "");
}

constexpr uint64_t MB = 1 << 20;
constexpr uint64_t DOWNLOAD_SIZE = 200 * MB;
constexpr uint64_t UPLOAD_SIZE = 50 * MB;
// Resident growth allowed to the httpd child that served a large body:
// generous, a body kept whole would be several times as much.
constexpr long MAX_GROWTH_KB = 64 * 1024;

// httpd's children and their resident sets.
std::map<pid_t, long> residentSets(const ApacheServer& httpd) {
    std::map<pid_t, long> sets;
    for (pid_t child : childProcesses(httpd.pid())) sets[child] = residentKb(child);
    return sets;
}

// The largest growth of a child present both times (the one that served the
// connection was there before: it answered the warm-up); none when no child is.
std::optional<long> largestGrowthKb(const std::map<pid_t, long>& before,
                                    const std::map<pid_t, long>& after) {
    std::optional<long> largest;
    for (const auto& [pid, kb] : after) {
        auto it = before.find(pid);
        if (it != before.end() && kb >= 0 && it->second >= 0)
            largest = std::max(largest.value_or(kb - it->second), kb - it->second);
    }
    return largest;
}

class Apache24Streaming : public ::testing::Test {
   protected:
    void SetUp() override {
        app.setKeepBodies(false);
        app.setHandler([](const TestRequest& r) {
            ResponsePlan plan;
            if (r.target.starts_with("/app/download/")) {
                plan.generatedBodySize = std::stoull(r.target.substr(14)) * MB;
            } else {
                plan.body = std::to_string(r.bodySize);
            }
            return plan;
        });
        ASSERT_TRUE(app.start());
        ApacheConfig config;
        config.pluginConfig =
            httpd.pluginConfig(mainClusterElements(serverElement("s1", app.port())));
        std::string why;
        ASSERT_TRUE(httpd.start(config, &why)) << why;
        ASSERT_TRUE(client.open(httpd.port(), 60000));
    }

    void TearDown() override { EXPECT_EQ(httpd.faults(), ""); }

    // Downloads /app/download/<megabytes> on the kept connection, checking
    // every piece against the generated pattern without keeping any.
    StreamedReply download(uint64_t megabytes, int* wrongPieces) {
        uint64_t offset = 0;
        *wrongPieces = 0;
        EXPECT_TRUE(client.send("GET /app/download/" + std::to_string(megabytes) +
                                " HTTP/1.1\r\nHost: a.test\r\n\r\n"));
        return client.read([&](std::string_view piece) {
            if (!generatedBodyMatches(offset, piece)) ++*wrongPieces;
            offset += piece.size();
        });
    }

    TestAppServer app;
    ApacheServer httpd{MODULE_DIR};
    HttpConnection client;
};

// A 200 MB response streams through httpd whole and in order, and the child
// that relays it does not grow by anything near the body's size.
TEST_F(Apache24Streaming, LargeDownloadInBoundedMemory) {
    int wrong = 0;
    // warm-up: the relay's buffers exist before the first measurement
    StreamedReply warm = download(8, &wrong);
    ASSERT_EQ(warm.status, 200);
    ASSERT_EQ(warm.bodyBytes, 8 * MB);
    auto before = residentSets(httpd);
    ASSERT_FALSE(before.empty());

    StreamedReply big = download(DOWNLOAD_SIZE / MB, &wrong);
    auto after = residentSets(httpd);
    EXPECT_EQ(big.status, 200);
    EXPECT_TRUE(big.complete);
    EXPECT_EQ(big.bodyBytes, DOWNLOAD_SIZE);
    EXPECT_EQ(wrong, 0);
    ASSERT_NE(big.header("Content-Length"), nullptr);
    EXPECT_EQ(*big.header("Content-Length"), std::to_string(DOWNLOAD_SIZE));
    std::optional<long> growth = largestGrowthKb(before, after);
    ASSERT_TRUE(growth.has_value()) << "the serving child is gone";
    EXPECT_LE(*growth, MAX_GROWTH_KB);
}

// A 50 MB chunked upload reaches the application server whole (counted and
// digested there, never stored), in bounded memory of httpd's child.
TEST_F(Apache24Streaming, LargeChunkedUploadArrivesWhole) {
    ASSERT_TRUE(client.send("POST /app/upload HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    StreamedReply warm = client.read([](std::string_view) {});
    ASSERT_EQ(warm.status, 200);
    auto before = residentSets(httpd);

    uint64_t offset = 0;
    uint64_t digest = TEST_BODY_DIGEST_START;
    ASSERT_TRUE(client.send(
        "POST /app/upload HTTP/1.1\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(client.sendChunked([&](char* buffer, size_t capacity) {
        size_t n = (size_t)std::min<uint64_t>(capacity, UPLOAD_SIZE - offset);
        generatedBodyFill(offset, buffer, n);
        digest = testBodyDigest(digest, std::string_view(buffer, n));
        offset += n;
        return n;
    }));
    std::string body;
    StreamedReply reply = client.read([&](std::string_view piece) { body.append(piece); });
    auto after = residentSets(httpd);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body, std::to_string(UPLOAD_SIZE));
    TestRequest seen = app.lastRequest();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.bodySize, UPLOAD_SIZE);
    EXPECT_EQ(seen.bodyDigest, digest);
    EXPECT_TRUE(seen.chunked);
    std::optional<long> growth = largestGrowthKb(before, after);
    ASSERT_TRUE(growth.has_value()) << "the serving child is gone";
    EXPECT_LE(*growth, MAX_GROWTH_KB);
}

}  // namespace
