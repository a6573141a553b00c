// Requests through a real httpd 2.4 with the module, under the event and the
// prefork MPM: routing, what reaches the application server, bodies both
// ways, HEAD and 304, and the mapping of the core's failures to HTTP.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return text;
}

const std::string BIG = pattern(300000);
// More than the loopback socket buffers hold, so that writing to a client
// that left fails.
const std::string HUGE_BODY = pattern(24 << 20);

// The application server's answers, chosen by the request's path.
ResponsePlan answer(const TestRequest& request, const std::string& name) {
    ResponsePlan plan;
    plan.headers = {{"X-App", name}};
    plan.body = name;
    const std::string& t = request.target;
    if (t.starts_with("/app/304")) {
        plan.status = 304;
        plan.reason = "Not Modified";
        plan.headers.push_back({"ETag", "\"v1\""});
        plan.framing = TestFraming::NoBody;
    } else if (t.starts_with("/app/headers")) {
        plan.headers.push_back({"Content-Type", "text/x-app; charset=utf-8"});
        plan.headers.push_back({"Content-Language", "de"});
        plan.headers.push_back({"Set-Cookie", "a=1"});
        plan.headers.push_back({"Set-Cookie", "b=2"});
    } else if (t.starts_with("/app/head")) {
        plan.body = std::string(1234, 'h');
    } else if (t.starts_with("/app/big-chunked")) {
        plan.body = BIG;
        plan.framing = TestFraming::Chunked;
        plan.chunkSize = 4096;
    } else if (t.starts_with("/app/huge")) {
        plan.body = HUGE_BODY;
    } else if (t.starts_with("/app/big")) {
        plan.body = BIG;
    } else if (t.starts_with("/app/cut-length")) {
        plan.body = BIG;
        plan.closeAfterBodyBytes = 5000;
    } else if (t.starts_with("/app/cut-chunked")) {
        plan.body = BIG;
        plan.framing = TestFraming::Chunked;
        plan.chunkSize = 1000;
        plan.closeAfterBodyBytes = 5000;
    } else if (t.starts_with("/app/busy")) {
        plan.status = 503;
        plan.reason = "Service Unavailable";
        plan.body = "busy";
    }
    return plan;
}

// One httpd per MPM with two application servers, started on first use and
// kept for the whole suite.
struct Site {
    TestAppServer a;
    TestAppServer b;
    std::unique_ptr<ApacheServer> httpd;
    std::string failure;
};

std::string siteConfig(const ApacheServer& httpd, uint16_t a, uint16_t b, uint16_t dead) {
    auto cluster = [](const std::string& name, const std::string& attributes, uint16_t port) {
        return "  <ServerCluster Name=\"" + name + "\" " + attributes + ">\n    <Server Name=\"" +
               name + "-1\"><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) +
               "\" Protocol=\"http\"/></Server>\n  </ServerCluster>\n";
    };
    return httpd.pluginConfig(
        "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <VirtualHostGroup Name=\"b\"><VirtualHost Name=\"b.test:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
        "  <UriGroup Name=\"b\"><Uri Name=\"/b/*\"/></UriGroup>\n"
        "  <UriGroup Name=\"dead\"><Uri Name=\"/dead/*\"/></UriGroup>\n"
        "  <UriGroup Name=\"limited\"><Uri Name=\"/limited/*\"/></UriGroup>\n" +
            cluster("main", "", a) + cluster("other", "", b) + cluster("dead", "", dead) +
            cluster("limited", "PostSizeLimit=\"1\"", a) +
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n"
            "  <Route VirtualHostGroup=\"b\" UriGroup=\"b\" ServerCluster=\"other\"/>\n"
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"dead\" ServerCluster=\"dead\"/>\n"
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"limited\" ServerCluster=\"limited\"/>\n",
        "AcceptAllContent=\"False\"");
}

class Apache24Requests : public ::testing::TestWithParam<std::string> {
   protected:
    static std::map<std::string, std::unique_ptr<Site>>& sites() {
        static std::map<std::string, std::unique_ptr<Site>> all;
        return all;
    }

    static void TearDownTestSuite() { sites().clear(); }

    void SetUp() override {
        auto& slot = sites()[GetParam()];
        if (!slot) {
            slot = std::make_unique<Site>();
            Site& s = *slot;
            s.a.setHandler([](const TestRequest& r) { return answer(r, "A"); });
            s.b.setHandler([](const TestRequest& r) { return answer(r, "B"); });
            if (!s.a.start() || !s.b.start()) {
                s.failure = "application servers did not start";
            } else {
                s.httpd = std::make_unique<ApacheServer>(MODULE_DIR);
                s.httpd->writeFile("htdocs/static.txt", "static file");
                s.httpd->writeFile("htdocs/b/file.txt", "static b");
                s.httpd->writeFile("htdocs/app/file.txt", "static app");
                ApacheConfig config;
                config.mpm = GetParam();
                config.pluginConfig = siteConfig(*s.httpd, s.a.port(), s.b.port(), pickFreePort());
                if (!s.httpd->start(config, &s.failure)) s.failure = "httpd: " + s.failure;
            }
        }
        site = slot.get();
        ASSERT_EQ(site->failure, "");
        site->a.clearRecords();
        site->b.clearRecords();
    }

    void TearDown() override {
        if (site != nullptr && site->httpd) {
            EXPECT_EQ(site->httpd->faults(), "");
        }
    }

    HttpReply send(const std::string& request, bool headOnly = false) {
        return httpExchange(site->httpd->port(), request, headOnly);
    }

    Site* site = nullptr;
};

struct RouteCase {
    const char* host;
    const char* target;
    int status;
    const char* body;  // null: not compared
    int toA;
    int toB;
};

// Requests go to the application server whose route matches host and URI
// best; everything else is served by httpd itself, from its document root.
TEST_P(Apache24Requests, RoutesByHostAndUri) {
    const RouteCase cases[] = {
        {"a.test", "/app/x", 200, "A", 1, 0},
        {"b.test", "/b/x", 200, "B", 0, 1},
        {"a.test", "/b/file.txt", 200, "static b", 0, 0},  // /b/* is b.test's only
        {"a.test", "/static.txt", 200, "static file", 0, 0},
        {"a.test", "/app/file.txt", 200, "A", 1, 0},  // claimed: the file is not looked at
        {"b.test:8123", "/b/y", 200, "B", 0, 1},
        {"a.test", "/nothing-here", 404, nullptr, 0, 0},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.host) + c.target);
        site->a.clearRecords();
        site->b.clearRecords();
        HttpReply reply = send(httpRequest("GET", c.target, c.host));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(site->a.requestCount(), c.toA);
        EXPECT_EQ(site->b.requestCount(), c.toB);
    }
}

// The application server gets the request line as the client sent it, the
// client's headers in their order without the private ones it forged, and
// the plug-in's own private headers with the client's facts.
TEST_P(Apache24Requests, ForwardsClientHeadersAndPrivateHeaders) {
    HttpReply reply =
        send(httpRequest("GET", "/app/a%20b?x=1&y=%2F", "a.test:8123",
                         "X-First: 1\r\n$QVRA: 6.6.6.6\r\n$QVSN: forged\r\nX-Last: 2\r\n"));
    ASSERT_EQ(reply.status, 200) << reply.raw;
    ASSERT_EQ(site->a.requestCount(), 1);
    TestRequest seen = site->a.lastRequest();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/app/a%20b?x=1&y=%2F");

    std::vector<std::string> names;
    for (const auto& h : seen.headers) names.push_back(h.first);
    auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("Host"), at("X-First"));
    EXPECT_LT(at("X-First"), at("X-Last"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "$QVRA"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "$QVSN"), 1);

    const std::map<std::string, std::string> expected = {
        {"Host", "a.test:8123"}, {"X-First", "1"},       {"X-Last", "2"},
        {"$QVIS", "false"},      {"$QVSC", "http"},      {"$QVPR", "HTTP/1.1"},
        {"$QVRA", "127.0.0.1"},  {"$QVRH", "127.0.0.1"}, {"$QVSN", "a.test"},
        {"$QVSP", "8123"},
    };
    for (const auto& [name, value] : expected) {
        const std::string* got = seen.header(name);
        ASSERT_NE(got, nullptr) << name;
        EXPECT_EQ(*got, value) << name;
    }
    for (const char* absent : {"$QVAT", "$QVCC", "$QVCS", "$QVSI", "$QVRU"})
        EXPECT_EQ(seen.header(absent), nullptr) << absent;

    std::string log = site->httpd->pluginLog();
    for (const char* name : {"$QVRA", "$QVSN"}) {
        EXPECT_NE(
            log.find(
                std::string("ERROR: mod_app_server_http: cb_get_headers: Skipping header name '") +
                name + "'; This is a restricted Tolvaro header"),
            std::string::npos)
            << log;
    }

    // Without a port in the Host header the scheme's port is the one addressed.
    ASSERT_EQ(send(httpRequest("GET", "/app/p", "a.test")).status, 200);
    TestRequest plain = site->a.lastRequest();
    const std::string* port = plain.header("$QVSP");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(*port, "80");
}

struct BodyCase {
    const char* name;
    bool chunked;
    size_t size;
};

// Client bodies reach the application server whole, with their length or
// chunked, read through httpd's input filters.
TEST_P(Apache24Requests, ForwardsPostBodies) {
    const BodyCase cases[] = {
        {"small with length", false, 10},
        {"large with length", false, 200000},
        {"small chunked", true, 10},
        {"large chunked", true, 200000},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.name);
        site->a.clearRecords();
        std::string body = pattern(c.size);
        std::string request;
        if (c.chunked) {
            std::string framed;
            for (size_t at = 0; at < body.size(); at += 7000) {
                std::string piece = body.substr(at, 7000);
                char size[16];
                snprintf(size, sizeof size, "%zx\r\n", piece.size());
                framed += size + piece + "\r\n";
            }
            framed += "0\r\n\r\n";
            request = httpRequest("POST", "/app/post", "a.test", "Transfer-Encoding: chunked\r\n",
                                  framed);
        } else {
            request = httpRequest("POST", "/app/post", "a.test",
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
        }
        HttpReply reply = send(request);
        EXPECT_EQ(reply.status, 200) << reply.raw.substr(0, 500);
        EXPECT_EQ(reply.body, "A");
        ASSERT_EQ(site->a.requestCount(), 1);
        TestRequest seen = site->a.lastRequest();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body.size(), body.size());
        EXPECT_TRUE(seen.body == body);
        EXPECT_EQ(seen.chunked, c.chunked);
        if (!c.chunked) {
            ASSERT_NE(seen.header("Content-Length"), nullptr);
            EXPECT_EQ(*seen.header("Content-Length"), std::to_string(c.size));
        }
    }
}

// HEAD keeps the application server's length and sends no body; a 304
// passes with its validator and no body.
TEST_P(Apache24Requests, HeadAndNotModified) {
    HttpReply head = send(httpRequest("HEAD", "/app/head", "a.test"), true);
    EXPECT_EQ(head.status, 200) << head.raw;
    ASSERT_NE(head.header("Content-Length"), nullptr) << head.raw;
    EXPECT_EQ(*head.header("Content-Length"), "1234");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(site->a.lastRequest().method, "HEAD");

    HttpReply notModified =
        send(httpRequest("GET", "/app/304", "a.test", "If-None-Match: \"v1\"\r\n"));
    EXPECT_EQ(notModified.status, 304) << notModified.raw;
    ASSERT_NE(notModified.header("ETag"), nullptr);
    EXPECT_EQ(*notModified.header("ETag"), "\"v1\"");
    EXPECT_EQ(notModified.body, "");
    ASSERT_NE(site->a.lastRequest().header("If-None-Match"), nullptr);
}

// Response headers reach the client (content type, language, every
// Set-Cookie); large bodies arrive whole, and a chunked one is framed by
// httpd alone.
TEST_P(Apache24Requests, RelaysResponseHeadersAndBodies) {
    HttpReply headers = send(httpRequest("GET", "/app/headers", "a.test"));
    EXPECT_EQ(headers.status, 200) << headers.raw;
    ASSERT_NE(headers.header("Content-Type"), nullptr) << headers.raw;
    EXPECT_EQ(*headers.header("Content-Type"), "text/x-app; charset=utf-8");
    ASSERT_NE(headers.header("Content-Language"), nullptr);
    EXPECT_EQ(*headers.header("Content-Language"), "de");
    EXPECT_EQ(headers.headerCount("Set-Cookie"), 2);
    ASSERT_NE(headers.header("X-App"), nullptr);
    EXPECT_EQ(*headers.header("X-App"), "A");

    HttpReply sized = send(httpRequest("GET", "/app/big", "a.test"));
    EXPECT_EQ(sized.status, 200);
    EXPECT_TRUE(sized.complete);
    EXPECT_EQ(sized.body.size(), BIG.size());
    EXPECT_TRUE(sized.body == BIG);

    HttpReply chunked = send(httpRequest("GET", "/app/big-chunked", "a.test"));
    EXPECT_EQ(chunked.status, 200);
    EXPECT_TRUE(chunked.chunked);
    EXPECT_TRUE(chunked.complete);
    EXPECT_EQ(chunked.headerCount("Transfer-Encoding"), 1);
    EXPECT_EQ(chunked.body.size(), BIG.size());
    EXPECT_TRUE(chunked.body == BIG);
}

struct StatusCase {
    const char* name;
    std::string request;
    int status;
    const char* body;  // null: not compared
    int reachesApp;    // requests application server A receives
};

// The core's failures become HTTP results: no server 500, a body over the
// group's limit 413, a body on a GET while AcceptAllContent is off 400, a
// chunked upload httpd cannot read 400 as httpd answers it, and a 503 of the
// only server is relayed as it came.
TEST_P(Apache24Requests, MapsCoreStatusesToHttp) {
    const std::string big(2000, 'p');
    const StatusCase cases[] = {
        {"no server", httpRequest("GET", "/dead/x", "a.test"), 500, nullptr, 0},
        {"over PostSizeLimit",
         httpRequest("POST", "/limited/x", "a.test", "Content-Length: 2000\r\n", big), 413, nullptr,
         0},
        {"content not accepted",
         httpRequest("GET", "/app/x", "a.test", "Content-Length: 5\r\n", "hello"), 400, nullptr, 0},
        {"busy server", httpRequest("GET", "/app/busy", "a.test"), 503, "busy", 1},
        {"malformed chunk size",
         httpRequest("POST", "/app/x", "a.test", "Transfer-Encoding: chunked\r\n",
                     "zz\r\nabc\r\n0\r\n\r\n"),
         400, nullptr, 0},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        site->a.clearRecords();
        HttpReply reply = send(c.request);
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.body != nullptr) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(site->a.requestCount(), c.reachesApp);
    }
}

// An application server that dies in the middle of a body with a length
// leaves the client a response visibly short of it, and httpd closes even a
// kept-alive connection after it; the server goes on serving.
TEST_P(Apache24Requests, TruncatedSizedBodyStaysVisiblyShort) {
    HttpReply sized = httpExchange(
        site->httpd->port(), "GET /app/cut-length HTTP/1.1\r\nHost: a.test\r\n\r\n", false, 2000);
    EXPECT_EQ(sized.status, 200);
    ASSERT_NE(sized.header("Content-Length"), nullptr);
    EXPECT_EQ(*sized.header("Content-Length"), std::to_string(BIG.size()));
    EXPECT_FALSE(sized.complete);
    EXPECT_TRUE(sized.closed);
    EXPECT_LT(sized.body.size(), BIG.size());
    EXPECT_TRUE(BIG.starts_with(sized.body));
    EXPECT_EQ(send(httpRequest("GET", "/app/after", "a.test")).status, 200);
}

// The same for a chunked body: the client must not get the last chunk that
// would make the cut body look whole.
TEST_P(Apache24Requests, TruncatedChunkedBodyGetsNoLastChunk) {
    HttpReply chunked = httpExchange(
        site->httpd->port(), "GET /app/cut-chunked HTTP/1.1\r\nHost: a.test\r\n\r\n", false, 2000);
    EXPECT_EQ(chunked.status, 200);
    EXPECT_TRUE(chunked.chunked);
    EXPECT_FALSE(chunked.complete);
    EXPECT_TRUE(chunked.closed);
    EXPECT_TRUE(BIG.starts_with(chunked.body));
    EXPECT_EQ(send(httpRequest("GET", "/app/after", "a.test")).status, 200);
}

// A client that goes away is no failure of the request: one that stops
// sending its body gets the 400 of a client error, one that stops reading
// the response costs nothing but the connection; the plug-in logs no error
// for either, and serving goes on.
TEST_P(Apache24Requests, ClientThatLeavesIsNotAnError) {
    size_t logBefore = site->httpd->pluginLog().size();

    HttpReply shortBody = httpExchangeHalfClosed(
        site->httpd->port(), httpRequest("POST", "/app/post", "a.test",
                                         "Content-Length: 100000\r\n", std::string(1000, 'q')));
    EXPECT_EQ(shortBody.status, 400) << shortBody.raw;

    EXPECT_TRUE(
        abandonResponse(site->httpd->port(), httpRequest("GET", "/app/huge", "a.test"), 70000));

    EXPECT_EQ(send(httpRequest("GET", "/app/after", "a.test")).status, 200);
    EXPECT_EQ(site->httpd->pluginLog().substr(logBefore), "");
}

INSTANTIATE_TEST_SUITE_P(Mpm, Apache24Requests, ::testing::Values("event", "prefork"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// Every server of the group at its MaxConnections: httpd answers 503 itself
// while the one connection allowed is busy. (Connection counts live in each
// process, so the two requests must meet in one: the event MPM's threads.)
TEST(Apache24Limits, ServersAtTheirConnectionLimitGive503) {
    TestAppServer app;
    app.setHandler([](const TestRequest& r) {
        ResponsePlan plan;
        plan.body = "slow";
        if (r.target.starts_with("/app/slow")) plan.delayBeforeHeadMs = 800;
        return plan;
    });
    ASSERT_TRUE(app.start());
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.pluginConfig = httpd.pluginConfig(
        "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
        "  <ServerCluster Name=\"one\"><Server Name=\"s1\" MaxConnections=\"1\"><Transport "
        "Hostname=\"127.0.0.1\" Port=\"" +
        std::to_string(app.port()) +
        "\" Protocol=\"http\"/></Server></ServerCluster>\n"
        "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"one\"/>\n");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;

    auto slow = std::async(std::launch::async, [&] {
        return httpExchange(httpd.port(), httpRequest("GET", "/app/slow", "a.test"));
    });
    ASSERT_TRUE(app.waitForRequests(1, 5000));
    HttpReply refused = httpExchange(httpd.port(), httpRequest("GET", "/app/other", "a.test"));
    EXPECT_EQ(refused.status, 503) << refused.raw;
    EXPECT_EQ(slow.get().status, 200);
    EXPECT_EQ(app.requestCount(), 1);
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
