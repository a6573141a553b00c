// Pages assembled from ESI fragments inside a real httpd 2.4 with one child
// process (so every request meets one response cache), against the test
// application server: assembly, the cache, 304, include depth, failed
// includes, cookies, pass-through of everything else, reloads of the ESI
// properties, and a soak with many clients.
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
// The macro has to expand to a string literal, since the path is joined to it by literal
// concatenation when the file is compiled.
const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
// The two halves work separately: content="ESI/1.0" has the body searched for includes, and
// cacheid="URL" has the response cached under its address. Tests that need only one of them pass
// that one alone, for instance just content for a page that must be fetched on each request.
const char* const ESI_CONTROL = "content=\"ESI/1.0\", cacheid=\"URL\"";
const char* const LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT";

// An ESI page unless another Surrogate-Control is given.
ResponsePlan page(const std::string& body, const std::string& control = ESI_CONTROL,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // An empty control is passed for plain pages, which the module relays or inserts without
    // looking for includes in them.
    return esiPage(body, control, std::move(headers));
}

// Makes bytes that a text-minded copy would damage: the first is NUL and many are above 127. The i
// / 7 term keeps the pattern from repeating every 256 bytes; it repeats after 1792, where i / 7
// has grown by 256. For i = 7 the sum is 917 + 1 = 918, so the byte is 150.
std::string binary(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = (char)((i * 131 + i / 7) & 0xff);
    return text;
}

// One httpd (event MPM, one child) for the whole suite.
struct Site {
    // Members are destroyed in reverse order, so httpd goes before the application server it
    // forwards to. Keep app declared first.
    TestAppServer app;
    std::unique_ptr<ApacheServer> httpd;
    // Empty while the site is usable. Otherwise it holds the reason the start failed, which each
    // later test reports instead of trying the start again.
    std::string failure;
};

// A second child would have a cache of its own, and exact fetch counts such as "1 after three
// requests" would no longer hold. The soak also measures the memory of this one process.
// MaxRequestWorkers is ServerLimit times ThreadsPerChild, 1 * 16, which leaves room for the soak's
// 8 clients at once.
const char* const ONE_CHILD =
    "ServerLimit 1\nStartServers 1\nThreadsPerChild 16\nMinSpareThreads 1\n"
    "MaxSpareThreads 16\nMaxRequestWorkers 16\n";

std::string siteConfig(const ApacheServer& httpd, uint16_t port, const std::string& properties) {
    return httpd.pluginConfig(
        properties +
            "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "  <ServerCluster Name=\"main\">\n    <Server Name=\"main-1\"><Transport "
            "Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(port) +
            "\" Protocol=\"http\"/></Server>\n  </ServerCluster>\n"
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n",
        "RefreshInterval=\"1\"");
}

// The first SetUp starts the site and the tests after it reuse it, so cached entries, planned
// responses and request counts carry over from test to test. For this reason each test has paths
// of its own; a new test that reused one could be answered from an entry an earlier test left in
// the cache.
class Apache24Esi : public ::testing::Test {
   protected:
    // A static inside a function is built on first use, and returning it by reference lets SetUp
    // fill it and TearDownTestSuite empty it.
    static std::unique_ptr<Site>& site() {
        static std::unique_ptr<Site> s;
        return s;
    }
    // Ends httpd and the application server while the test program is still fully running, not
    // during the destruction of statics at exit.
    static void TearDownTestSuite() { site().reset(); }

    void SetUp() override {
        if (!site()) {
            site() = std::make_unique<Site>();
            Site& one = *site();
            one.app.setHandler([](const TestRequest&) { return page("default", ""); });
            if (!one.app.start()) {
                one.failure = "application server did not start";
            } else {
                // The order matters: the application server must be listening before its port can
                // be written into the configuration, and the ApacheServer object must exist
                // because siteConfig() asks it for the plug-in configuration text.
                one.httpd = std::make_unique<ApacheServer>(MODULE_DIR);
                ApacheConfig config;
                config.extra = ONE_CHILD;
                // a sanitizer build's quarantine would hide whether memory stays flat
                config.asanOptions = "quarantine_size_mb=4";
                config.pluginConfig = siteConfig(*one.httpd, one.app.port(), "");
                // start() writes its reason into the same string. The prefix makes the string
                // non-empty even if no reason was given, so the assertion below still stops the
                // test.
                if (!one.httpd->start(config, &one.failure)) one.failure = "httpd: " + one.failure;
            }
        }
        // Set before the assertion because TearDown runs even when SetUp fails, and it reads `s`.
        // A fatal failure here keeps the test body from running.
        s = site().get();
        ASSERT_EQ(s->failure, "");
    }

    void TearDown() override {
        // httpd is null when the application server did not start, so there is nothing to ask for
        // faults then.
        if (s != nullptr && s->httpd) {
            EXPECT_EQ(s->httpd->faults(), "");
        }
    }

    // `extra` is pasted into the request head, so each header line in it must end with CRLF.
    // `head` is used twice: it picks the method and tells httpExchange that no body follows the
    // reply's head.
    HttpReply get(const std::string& target, const std::string& extra = "", bool head = false) {
        return httpExchange(s->httpd->port(),
                            httpRequest(head ? "HEAD" : "GET", target, "a.test", extra), head);
    }

    // Rewrites plugin-cfg.xml with `properties` and polls until `until` holds.
    bool reload(const std::string& properties, const std::function<bool()>& until) {
        if (!s->httpd->writeFile("plugin-cfg.xml", siteConfig(*s->httpd, s->app.port(), properties)))
            return false;
        // Moves the file's modification time on, so that a rewrite soon after the previous one
        // still shows as a change.
        if (!advanceMtime(s->httpd->path("plugin-cfg.xml"), 2)) return false;
        // Nothing reports directly that a reload is done, so its effect is polled. `until` runs
        // about every 100 ms for up to 8 seconds and usually sends a request itself, so it has to
        // be repeatable. A time-out returns false and the caller prints the plug-in log.
        auto deadline = Clock::now() + std::chrono::seconds(8);
        while (Clock::now() < deadline) {
            if (until()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    Site* s = nullptr;
};

// Nested includes assembled byte for byte with the right length; repeats
// from the cache with the back end's counts unchanged and the page's headers kept.
TEST_F(Apache24Esi, AssemblesAndCachesNestedIncludes) {
    // Two levels: the page includes head, and head includes logo. Logo and foot have a cacheid but
    // no content, so they are cached and inserted as they stand.
    s->app.setPathResponse("/app/page", page("<html><esi:include src=\"/app/head\"/>|body|"
                                             "<esi:include src=\"/app/foot\"/></html>",
                                             ESI_CONTROL, {{"X-Page", "p1"}}));
    s->app.setPathResponse("/app/head", page("<h><esi:include src=\"/app/logo\"/></h>"));
    s->app.setPathResponse("/app/logo", page("LOGO", "cacheid=\"URL\""));
    s->app.setPathResponse("/app/foot", page("<f/>", "cacheid=\"URL\""));
    const std::string expected = "<html><h>LOGO</h>|body|<f/></html>";
    // Round 0 fills the cache and rounds 1 and 2 are answered from it. Checking X-Page in each
    // round shows that the page's headers are stored along with its body.
    for (int round = 0; round < 3; ++round) {
        HttpReply reply = get("/app/page");
        ASSERT_EQ(reply.status, 200) << reply.raw;
        EXPECT_EQ(reply.body, expected);
        ASSERT_NE(reply.header("Content-Length"), nullptr) << reply.raw;
        // The length must be that of the assembled text, 34 bytes here, not that of the page with
        // its include tags.
        EXPECT_EQ(*reply.header("Content-Length"), std::to_string(expected.size()));
        ASSERT_NE(reply.header("X-Page"), nullptr) << "round " << round;
        // Surrogate-Control is meant for the module and must not reach the client.
        EXPECT_EQ(reply.header("Surrogate-Control"), nullptr);
    }
    for (const char* path : {"/app/page", "/app/head", "/app/logo", "/app/foot"})
        EXPECT_EQ(s->app.requestCountForPath(path), 1) << path;
    const TestRequest seen = s->app.requestsForPath("/app/page").at(0);
    ASSERT_NE(seen.header("Surrogate-Capability"), nullptr);
    EXPECT_EQ(*seen.header("Surrogate-Capability"), "QV-ESI=\"ESI/1.0+\"");
}

// 304 without body or length at or after Last-Modified; an earlier date fetches.
TEST_F(Apache24Esi, ConditionalRequests) {
    s->app.setPathResponse("/app/lm", page("dated", ESI_CONTROL, {{"Last-Modified", LAST_MODIFIED}}));
    ASSERT_EQ(get("/app/lm").body, "dated");
    // An equal date counts as not modified. The fetch count of 1 checked below shows that both 304
    // answers come from the cached entry without asking the application server.
    HttpReply same = get("/app/lm", std::string("If-Modified-Since: ") + LAST_MODIFIED + "\r\n");
    EXPECT_EQ(same.status, 304) << same.raw;
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.header("Content-Length"), nullptr) << same.raw;
    HttpReply later = get("/app/lm", "If-Modified-Since: Mon, 07 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(later.status, 304);
    EXPECT_EQ(s->app.requestCountForPath("/app/lm"), 1);
    // The entry is still in the cache, yet the count rises to 2: a client date before
    // Last-Modified leads to a new fetch.
    HttpReply earlier = get("/app/lm", "If-Modified-Since: Sat, 05 Nov 1994 08:49:37 GMT\r\n");
    EXPECT_EQ(earlier.status, 200);
    EXPECT_EQ(earlier.body, "dated");
    EXPECT_EQ(s->app.requestCountForPath("/app/lm"), 2);
}

// Includes nested 10 deep are assembled, 11 deep refused with 500; failed
// includes give their alt, their 404 body, or an empty place.
TEST_F(Apache24Esi, DepthAndFailedIncludes) {
    // Builds a chain in which page n(i) is its number followed by an include of n(i+1), and n11 is
    // plain. Starting at n1 there are 10 includes below the page, giving "1" to "11" joined as
    // 1234567891011; starting at n0 there are 11, one too many. No page has a cacheid, so the
    // second request walks the chain afresh.
    for (int i = 0; i <= 11; ++i) {
        std::string body = std::to_string(i);
        if (i < 11) body += "<esi:include src=\"/app/n" + std::to_string(i + 1) + "\"/>";
        s->app.setPathResponse("/app/n" + std::to_string(i),
                               page(body, i < 11 ? "content=\"ESI/1.0\"" : ""));
    }
    HttpReply ten = get("/app/n1");
    EXPECT_EQ(ten.status, 200) << ten.raw;
    EXPECT_EQ(ten.body, "1234567891011");
    HttpReply eleven = get("/app/n0");
    EXPECT_EQ(eleven.status, 500);

    ResponsePlan missing;
    missing.status = 404;
    missing.reason = "Not Found";
    missing.body = "404!";
    s->app.setPathResponse("/app/missing", missing);
    s->app.setPathResponse("/app/alt", page("alt", ""));
    // The quote in this control value is never closed. The fragment arrives with a good status but
    // its control cannot be read, which makes the include fail.
    s->app.setPathResponse("/app/refused", page("x", "cacheid=\"broken"));
    s->app.setPathResponse("/app/f-alt", page("[<esi:include src=\"/app/missing\" alt=\"/app/alt\"/>]",
                                              "content=\"ESI/1.0\""));
    s->app.setPathResponse("/app/f-404", page("[<esi:include src=\"/app/missing\"/>]", "content=\"ESI/1.0\""));
    s->app.setPathResponse("/app/f-continue", page("[<esi:include src=\"/app/refused\" onerror=\"continue\"/>]",
                                                   "content=\"ESI/1.0\""));
    s->app.setPathResponse("/app/f-abort", page("[<esi:include src=\"/app/refused\"/>]", "content=\"ESI/1.0\""));
    // A 404 counts as a usable fragment when there is no alt, so its body lands in the page. The
    // refused fragment is a real failure: onerror="continue" leaves its place empty, and without
    // it the whole page becomes a 500. A null body means that the error page's text is not
    // compared.
    struct Case {
        const char* target;
        int status;
        const char* body;
    } cases[] = {{"/app/f-alt", 200, "[alt]"},
                 {"/app/f-404", 200, "[404!]"},
                 {"/app/f-continue", 200, "[]"},
                 {"/app/f-abort", 500, nullptr}};
    for (const Case& c : cases) {
        HttpReply reply = get(c.target);
        EXPECT_EQ(reply.status, c.status) << c.target << "\n" << reply.raw;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body) << c.target;
            ASSERT_NE(reply.header("Content-Length"), nullptr);
            EXPECT_EQ(*reply.header("Content-Length"), std::to_string(reply.body.size()));
        }
    }
    // the next request is served normally
    s->app.setPathResponse("/app/after", page("fine", ""));
    EXPECT_EQ(get("/app/after").body, "fine");
}

// no-store, a cache id from a query parameter, and cookies that never reach
// the cache or another user.
TEST_F(Apache24Esi, CacheRulesAndCookies) {
    // The page has a cacheid as well, so a count of 2 after two requests shows that no-store wins.
    s->app.setPathResponse("/app/nostore", page("n", "cacheid=\"URL\", no-store"));
    (void)get("/app/nostore");
    (void)get("/app/nostore");
    EXPECT_EQ(s->app.requestCountForPath("/app/nostore"), 2);

    // The key comes from the id parameter alone. The requests id=1 and id=2 are fetched; x=0&id=1
    // then hits the entry of id=1 although its address differs, and the second id=2 hits too. Four
    // answers, two fetches.
    s->app.setPathResponse("/app/item", page("item", "cacheid=\"(id)\""));
    for (const char* t : {"/app/item?id=1", "/app/item?id=2", "/app/item?x=0&id=1", "/app/item?id=2"})
        EXPECT_EQ(get(t).body, "item");
    EXPECT_EQ(s->app.requestCountForPath("/app/item"), 2);

    s->app.setPathResponse("/app/login", page("<esi:include src=\"/app/who\"/>", ESI_CONTROL,
                                              {{"Set-Cookie", "sid=s1; Path=/"}}));
    s->app.setPathResponse("/app/who", page("who", ""));
    HttpReply first = get("/app/login");
    EXPECT_EQ(first.body, "who");
    ASSERT_NE(first.header("Set-Cookie"), nullptr);
    HttpReply second = get("/app/login");
    EXPECT_EQ(s->app.requestCountForPath("/app/login"), 2);  // a page that sets a cookie is not cached
    // The client sent no cookie. The one found here was set by the page's own response and passed
    // on to the fragment's request, so the fragment sees the session the page has just opened.
    const TestRequest who = s->app.requestsForPath("/app/who").at(0);
    ASSERT_NE(who.header("Cookie"), nullptr);
    EXPECT_EQ(*who.header("Cookie"), "sid=s1");

    // Unlike the login page, this one names Set-Cookie in no-cache, so it may be cached without
    // that header. The second client gets the body from the cache but not the first one's cookie.
    s->app.setPathResponse("/app/shared", page("shared", ESI_CONTROL,
                                               {{"Cache-Control", "no-cache=\"Set-Cookie\""},
                                                {"Set-Cookie", "user=alice"}}));
    HttpReply alice = get("/app/shared");
    HttpReply bob = get("/app/shared");
    EXPECT_EQ(bob.body, "shared");
    EXPECT_EQ(bob.header("Set-Cookie"), nullptr) << bob.raw;
    EXPECT_EQ(s->app.requestCountForPath("/app/shared"), 1);
}

// A fragment kept for max-age seconds is fetched again once they have passed
// (real time: the server's clock cannot be set from here).
TEST_F(Apache24Esi, MaxAgeExpires) {
    s->app.setPathResponse("/app/aged", page("[<esi:include src=\"/app/aged-f\"/>]"));
    s->app.setPathResponse("/app/aged-f", page("f", "cacheid=\"URL\", max-age=1"));
    // Both requests must fall within the fragment's one second, so nothing slow should be put
    // between them.
    ASSERT_EQ(get("/app/aged").body, "[f]");
    ASSERT_EQ(get("/app/aged").body, "[f]");
    const int first = s->app.requestCountForPath("/app/aged-f");
    EXPECT_EQ(first, 1);
    // Polls about every 200 ms and stops at the first new fetch. The count is therefore exactly
    // one higher; a module that no longer cached the fragment would already have failed the check
    // for 1 above.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && s->app.requestCountForPath("/app/aged-f") == first) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(get("/app/aged").body, "[f]");
    }
    EXPECT_EQ(s->app.requestCountForPath("/app/aged-f"), first + 1);
    EXPECT_EQ(s->app.requestCountForPath("/app/aged"), 1) << "the page itself is kept a day";
}

// Responses without Surrogate-Control are relayed byte for byte.
TEST_F(Apache24Esi, PassesThroughEverythingElse) {
    // 70000 bytes is more than 64 KiB, so a body cut off at a 16-bit length would be noticed.
    ResponsePlan bin = page(binary(70000), "", {{"Content-Type", "application/octet-stream"}});
    ResponsePlan chunked = page("a <esi:include src=\"/app/none\"/> b", "");
    chunked.framing = TestFraming::Chunked;
    // Chunks of 7 bytes cut the include tag apart; the first one is "a <esi:". Were the tag acted
    // on, /app/none would be requested, which the count of 0 below rules out.
    chunked.chunkSize = 7;
    ResponsePlan big;
    big.generatedBodySize = 3u << 20;
    s->app.setPathResponse("/app/bin", bin);
    s->app.setPathResponse("/app/chunked", chunked);
    s->app.setPathResponse("/app/big", big);
    HttpReply b = get("/app/bin");
    EXPECT_EQ(b.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print 70000 binary bytes.
    EXPECT_TRUE(b.body == bin.body) << "binary body changed";
    HttpReply c = get("/app/chunked");
    EXPECT_EQ(c.body, "a <esi:include src=\"/app/none\"/> b");
    EXPECT_EQ(s->app.requestCountForPath("/app/none"), 0);
    HttpReply g = get("/app/big");
    EXPECT_EQ(g.status, 200);
    ASSERT_EQ(g.body.size(), (size_t)(3u << 20));
    EXPECT_TRUE(generatedBodyMatches(0, g.body));
    // The capability is announced on the request, before it is known whether the response will use
    // ESI, so plain responses see it too.
    const TestRequest seen = s->app.requestsForPath("/app/big").at(0);
    EXPECT_NE(seen.header("Surrogate-Capability"), nullptr);
    HttpReply head = get("/app/bin", "", true);
    EXPECT_EQ(head.status, 200);
}

// esiEnable off and on again by reloads, and a new device name and depth
// taking effect.
TEST_F(Apache24Esi, ReloadsChangeTheProperties) {
    // None of the three pages has a cacheid. Each request therefore reaches the application server
    // and shows the properties now in force, not an older cached result.
    s->app.setPathResponse("/app/r", page("r<esi:include src=\"/app/r1\"/>", "content=\"ESI/1.0\""));
    s->app.setPathResponse("/app/r1", page("1<esi:include src=\"/app/r2\"/>", "content=\"ESI/1.0\""));
    s->app.setPathResponse("/app/r2", page("2", ""));
    ASSERT_EQ(get("/app/r").body, "r12");
    // Clears the records first, so that seen[0] is the request made under the current properties.
    // A missing request and a missing header both give "".
    auto capability = [&]() -> std::string {
        s->app.clearRecords();
        (void)get("/app/r");
        auto seen = s->app.requestsForPath("/app/r");
        const std::string* h = seen.empty() ? nullptr : seen[0].header("Surrogate-Capability");
        return h != nullptr ? *h : "";
    };
    // With ESI off the include tag reaches the client as plain text, which is the sign that the
    // reload has taken effect.
    EXPECT_TRUE(reload("  <Property Name=\"esiEnable\" Value=\"false\"/>\n",
                       [&] { return get("/app/r").body == "r<esi:include src=\"/app/r1\"/>"; }))
        << s->httpd->pluginLog();
    EXPECT_EQ(capability(), "");
    // esiEnable is absent here, so ESI is on again by default. Page r needs two levels, r1 and r2,
    // so a depth of 1 turns it into a 500, which marks the reload as done.
    EXPECT_TRUE(reload("  <Property Name=\"esiDeviceName\" Value=\"edge-7\"/>\n"
                       "  <Property Name=\"esiMaxIncludeDepth\" Value=\"1\"/>\n",
                       [&] { return get("/app/r").status == 500; }))
        << s->httpd->pluginLog();
    EXPECT_EQ(capability(), "edge-7=\"ESI/1.0+\"");
    EXPECT_TRUE(reload("", [&] { return get("/app/r").body == "r12"; })) << s->httpd->pluginLog();
    EXPECT_EQ(capability(), "QV-ESI=\"ESI/1.0+\"");
}

// Thousands of requests from many clients mixing hits, misses, failed
// includes and pass-through: every answer right, and the child's resident
// memory flat after warm-up.
TEST_F(Apache24Esi, SoakKeepsAnswersRightAndMemoryFlat) {
    // The soak sends 8 * 100 + 8 * 300 = 3200 requests, so the application server is told not to
    // keep a record of them. It is switched on again at the end because other tests share the
    // server and read its records.
    s->app.setRecording(false);
    s->app.setPathResponse("/app/s-page", page("<esi:include src=\"/app/s-frag\"/>+"
                                               "<esi:include src=\"/app/s-live\"/>"));
    s->app.setPathResponse("/app/s-frag", page(std::string(2000, 'f'), "cacheid=\"URL\""));
    s->app.setPathResponse("/app/s-live", page("live", ""));
    s->app.setPathResponse("/app/s-fail", page("<esi:include src=\"/app/s-bad\" onerror=\"continue\"/>ok",
                                               "content=\"ESI/1.0\""));
    // An unknown esi tag makes this fragment fail, so the page including it is reduced to "ok".
    s->app.setPathResponse("/app/s-bad", page("<esi:nope/>"));
    s->app.setPathResponse("/app/s-raw", page(std::string(5000, 'r'), ""));
    const std::string pageBody = std::string(2000, 'f') + "+live";
    auto round = [&](int perClient, std::atomic<int>& wrong) {
        std::vector<std::thread> clients;
        for (int c = 0; c < 8; ++c) {
            // `c` is captured by value because the loop changes it while the threads run. The
            // other captures are references, which stay valid since `round` joins all threads
            // before it returns.
            clients.emplace_back([&, c] {
                for (int i = 0; i < perClient; ++i) {
                    // Adding `c` staggers the clients: at i = 0 they take kinds 0, 1, 2, 3, 0, 1,
                    // 2, 3, so hits, failures, pass-through and misses overlap. A new miss number
                    // is a new address and so a new cache entry; the second round goes past the
                    // first one's 99 and adds 200 more.
                    int kind = (i + c) % 4;
                    std::string target = kind == 0   ? "/app/s-page"
                                         : kind == 1 ? "/app/s-fail"
                                         : kind == 2 ? "/app/s-raw"
                                                     : "/app/s-page?miss=" + std::to_string(i);
                    HttpReply r = get(target);
                    const std::string want = kind == 1 ? "ok" : kind == 2 ? std::string(5000, 'r') : pageBody;
                    if (r.status != 200 || r.body != want) wrong++;
                }
            });
        }
        for (auto& t : clients) t.join();
    };
    std::atomic<int> wrong{0};
    round(100, wrong);  // warm-up
    // Read after the warm-up, when the child has its threads and first cache entries. More than
    // one child would make the memory figure of children[0] meaningless.
    std::vector<pid_t> children = childProcesses(s->httpd->pid());
    ASSERT_EQ(children.size(), 1u);
    long before = residentKb(children[0]);
    round(300, wrong);
    long after = residentKb(children[0]);
    EXPECT_EQ(wrong.load(), 0);
    // The allowance is 6 MiB over 2400 requests, so a steady leak of more than about 2.6 KiB a
    // request fails the test.
    EXPECT_LT(after - before, 6144) << "resident KiB " << before << " -> " << after;
    s->app.setRecording(true);
}

}  // namespace
