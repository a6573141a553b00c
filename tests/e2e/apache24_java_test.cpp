// Real Java application servers (Debian's Tomcat 10 and Jetty 9, each from a
// private base directory) behind a real httpd 2.4 with the module under the
// event MPM: what users send to such servers arrives byte for byte, what
// they answer comes back whole, and Tomcat's sessions keep to their
// instance and fail over when it stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "java_servers.h"
#include "test_app_server.h"

// Readable test names in ctest's list ("GetParam() = tomcat").
void PrintTo(JavaServerKind kind, std::ostream* os) {
    *os << javaServerKindName(kind);
}

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
const std::string WEBAPP = TOLVARO_SOURCE_DIR "/tests/fixtures/java/app";
constexpr uint64_t MB = 1 << 20;

// What an application server listens on, named as in plugin-cfg.xml.
struct Backend {
    std::string name;  // the Server's Name and CloneID: jvmRoute or workerName
    uint16_t port;
};

// The <ServerCluster> `name` of the given servers, with the '.' that Java
// servers put before their route in a session id; `attributes` go on each Server.
std::string clusterElement(const std::string& name, const std::vector<Backend>& backends,
                           const std::string& attributes = "") {
    std::string servers;
    for (const Backend& b : backends)
        servers += "    <Server Name=\"" + b.name + "\" CloneID=\"" + b.name +
                   "\" ConnectTimeout=\"5\" ServerIOTimeout=\"60\" " + attributes +
                   "><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(b.port) +
                   "\" Protocol=\"http\"/></Server>\n";
    return "  <ServerCluster Name=\"" + name + "\" CloneSeparator=\".\" RetryInterval=\"60\">\n" +
           servers + "  </ServerCluster>\n";
}

// Routes /app/* of the virtual host group `hosts` to `cluster`.
std::string routeElement(const std::string& hosts, const std::string& cluster) {
    return "  <Route VirtualHostGroup=\"" + hosts + "\" UriGroup=\"app\" ServerCluster=\"" +
           cluster + "\"/>\n";
}

constexpr char APP_URIS[] = "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n";

// The value of the test application's line "<key>: <value>", or "<absent>".
std::string fact(const std::string& body, const std::string& key) {
    std::string prefix = key + ": ";
    for (size_t pos = 0; pos < body.size();) {
        size_t eol = body.find('\n', pos);
        if (eol == std::string::npos) eol = body.size();
        if (body.compare(pos, prefix.size(), prefix) == 0)
            return body.substr(pos + prefix.size(), eol - pos - prefix.size());
        pos = eol + 1;
    }
    return "<absent>";
}

// "<size> <digest>" as the test application reports a body.
std::string sizeAndDigest(std::string_view bytes) {
    return std::to_string(bytes.size()) + " " +
           std::to_string(testBodyDigest(TEST_BODY_DIGEST_START, bytes));
}

// `size` bytes of every value, CR, LF and "--" among them: a body that only
// arrives right when nothing in between takes it for text or framing.
std::string binaryData(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = (char)(x >> 24);
    }
    return data;
}

// A reply's head and the first of its body, for failure messages.
std::string shown(const HttpReply& reply) {
    return reply.raw.substr(0, 1500);
}

// One Java server of the given kind and httpd in front of it, started once
// for all the rows of the test.
class Apache24Java : public ::testing::TestWithParam<JavaServerKind> {
   protected:
    void SetUp() override {
        bool tomcat = GetParam() == JavaServerKind::Tomcat;
        java = std::make_unique<JavaServer>(GetParam(), tomcat ? "t1" : "j1", WEBAPP);
        java->idleTimeoutMs = idleTimeoutMs;
        std::string why;
        ASSERT_TRUE(java->start(&why)) << why;
        // The same server twice: as it comes, and for the host "continue.test"
        // with every body held back until the server answers 100 Continue.
        std::vector<Backend> backends = {{java->instance(), java->port()}};
        ApacheConfig config;
        config.pluginConfig = httpd.pluginConfig(
            std::string(APP_URIS) +
            "  <VirtualHostGroup Name=\"plain\"><VirtualHost Name=\"plain.test:*\"/>"
            "</VirtualHostGroup>\n"
            "  <VirtualHostGroup Name=\"continue\"><VirtualHost Name=\"continue.test:*\"/>"
            "</VirtualHostGroup>\n" +
            clusterElement("java", backends) +
            clusterElement("java-continue", backends, "WaitForContinue=\"true\"") +
            routeElement("plain", "java") + routeElement("continue", "java-continue"));
        ASSERT_TRUE(httpd.start(config, &why)) << why;
        // the server's own error page, not httpd's
        errorMarker = tomcat ? "HTTP Status 404" : "HTTP ERROR 404";
    }

    void TearDown() override {
        EXPECT_EQ(httpd.faults(), "");
        // nothing was retried, refused or marked down on the way
        EXPECT_EQ(countOccurrences(httpd.pluginLog(), " - ERROR: "), 0);
        if (HasFailure())
            std::printf("--- plug-in log\n%s--- httpd error log\n%s--- %s output (tail)\n%s\n",
                        httpd.pluginLog().c_str(), httpd.errorLog().c_str(),
                        javaServerKindName(GetParam()),
                        java->output()
                            .substr(java->output().size() > 6000 ? java->output().size() - 6000 : 0)
                            .c_str());
    }

    HttpReply exchange(const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "") {
        return httpExchange(httpd.port(), httpRequest(method, target, host, headers, body),
                            method == "HEAD", 60000);
    }

    // A POST of the URL-encoded `form`.
    HttpReply postForm(const std::string& target, const std::string& form) {
        return exchange("POST", target,
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " +
                            std::to_string(form.size()) + "\r\n",
                        form);
    }

    // Sends `head` and `body` on a kept connection and reads the answer whole.
    StreamedReply post(const std::string& head, std::string_view body, std::string* answer) {
        HttpConnection client;
        EXPECT_TRUE(client.open(httpd.port(), 60000));
        // in pieces: the client's own pace, not one write of the whole
        EXPECT_TRUE(client.send(head));
        for (size_t at = 0; at < body.size(); at += 64 << 10)
            if (!client.send(body.substr(at, 64 << 10))) break;
        return client.read([&](std::string_view piece) { answer->append(piece); });
    }

    ApacheServer httpd{MODULE_DIR};
    std::unique_ptr<JavaServer> java;
    std::string errorMarker;
    std::string host;       // the Host of every request: which of the two routes it takes
    int idleTimeoutMs = 0;  // the server's keep-alive time-out; 0: its default
};

// Every row of what users send to a Java server holds through the module,
// with bodies sent at once and with bodies held back until the server asks
// (the plug-in's Expect line is answered by "HTTP/1.1 100 " from Tomcat).
TEST_P(Apache24Java, RequestsArriveWholeAndAnswersComeBackWhole) {
    for (const char* name : {"plain.test", "continue.test"}) {
        host = name;
        SCOPED_TRACE(host);
        {
            SCOPED_TRACE("query string with escaped '/', '=', '&' and UTF-8, byte for byte");
            const std::string query =
                "path=%2Fa%2Fb%2F&eq=x%3Dy&amp=1%262&utf8=%C3%A9t%C3%A9%E2%82%AC&plus=a+b&empty=&"
                "pct=100%25";
            HttpReply reply = exchange("GET", "/app/echo.jsp?" + query);
            ASSERT_EQ(reply.status, 200) << shown(reply);
            // Tomcat sends no reason phrase: httpd's own stands in for it
            EXPECT_EQ(reply.reason, "OK");
            EXPECT_EQ(fact(reply.body, "query"), query);
            EXPECT_EQ(fact(reply.body, "uri"), "/app/echo.jsp");
            EXPECT_EQ(fact(reply.body, "method"), "GET");
            EXPECT_EQ(fact(reply.body, "instance"), java->instance());
        }
        {
            SCOPED_TRACE("custom headers, one of 2000 bytes");
            std::string longValue;
            for (int i = 0; longValue.size() < 2000; ++i)
                longValue += "v" + std::to_string(i) + ";";
            longValue.resize(2000);
            HttpReply reply =
                exchange("GET", "/app/echo.jsp",
                         "X-Long: " + longValue + "\r\nX-Custom: a b, c=\"d\"\r\nX-Dash: -\r\n");
            ASSERT_EQ(reply.status, 200) << shown(reply);
            EXPECT_EQ(fact(reply.body, "header x-long"), longValue);
            EXPECT_EQ(fact(reply.body, "header x-custom"), "a b, c=\"d\"");
            EXPECT_EQ(fact(reply.body, "header x-dash"), "-");
            EXPECT_EQ(fact(reply.body, "header $qvfo"), "<absent>");
        }
        {
            SCOPED_TRACE("a 100 KB urlencoded form");
            // the decoded bytes of "big" and its encoding, escapes of every kind among them
            std::string big;
            std::string encoded = "small=a+b%26c&big=";
            const char* pieces[][2] = {{"abc", "abc"},  {" ", "+"},   {"&", "%26"},
                                       {"=", "%3D"},    {"+", "%2B"}, {"\xC3\xA9", "%C3%A9"},
                                       {"%", "%25"},    {"/", "%2F"}, {"\xE2\x82\xAC", "%E2%82%AC"},
                                       {"xyz0", "xyz0"}};
            for (size_t i = 0; encoded.size() < 100 * 1024 - 32; ++i) {
                const auto& p = pieces[(i * 7) % std::size(pieces)];
                big += p[0];
                encoded += p[1];
            }
            encoded += "&last=end";
            std::string answer;
            StreamedReply reply = post("POST /app/form.jsp HTTP/1.1\r\nHost: " + host +
                                           "\r\nContent-Type: "
                                           "application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(encoded.size()) + "\r\n\r\n",
                                       encoded, &answer);
            ASSERT_EQ(reply.status, 200) << answer;
            EXPECT_EQ(fact(answer, "field big"), sizeAndDigest(big));
            EXPECT_EQ(fact(answer, "field small"), sizeAndDigest("a b&c"));
            EXPECT_EQ(fact(answer, "field last"), sizeAndDigest("end"));
        }
        {
            SCOPED_TRACE("a 5 MB multipart upload");
            const std::string boundary = "----tolvaro7MA4YWxkTrZu0gW";
            std::string file = binaryData(5 * MB, 0x2545F491);
            ASSERT_EQ(file.find("--" + boundary), std::string::npos);
            std::string body =
                "--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
                "\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"data.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                file + "\r\n--" + boundary + "--\r\n";
            std::string answer;
            StreamedReply reply = post(
                "POST /app/upload HTTP/1.1\r\nHost: " + host +
                    "\r\nContent-Type: multipart/form-data; "
                    "boundary=" +
                    boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
                body, &answer);
            ASSERT_EQ(reply.status, 200) << answer;
            EXPECT_EQ(fact(answer, "file"), sizeAndDigest(file));
            EXPECT_EQ(fact(answer, "filename"), "data.bin");
            EXPECT_EQ(fact(answer, "note"), "hello");
        }
        {
            SCOPED_TRACE("a 3 MB chunked request body");
            std::string data = binaryData(3 * MB, 0x9E3779B9);
            HttpConnection client;
            ASSERT_TRUE(client.open(httpd.port(), 60000));
            ASSERT_TRUE(
                client.send("POST /app/body.jsp HTTP/1.1\r\nHost: " + host +
                            "\r\nContent-Type: "
                            "application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
            size_t offset = 0;
            // uneven chunks, none of them aligned to anything
            ASSERT_TRUE(client.sendChunked([&](char* buffer, size_t capacity) {
                size_t n =
                    std::min({capacity, data.size() - offset, (size_t)100000 + offset % 777});
                std::copy_n(data.data() + offset, n, buffer);
                offset += n;
                return n;
            }));
            std::string answer;
            StreamedReply reply =
                client.read([&](std::string_view piece) { answer.append(piece); });
            ASSERT_EQ(reply.status, 200) << answer;
            EXPECT_EQ(fact(answer, "body"), sizeAndDigest(data));
        }
        {
            SCOPED_TRACE("a client that waits for 100 Continue itself, as curl does");
            std::string data = binaryData(MB, 0x51ED27);
            HttpConnection client;
            ASSERT_TRUE(client.open(httpd.port(), 60000));
            ASSERT_TRUE(client.send("POST /app/body.jsp HTTP/1.1\r\nHost: " + host +
                                    "\r\nExpect: 100-continue\r\nContent-Length: " +
                                    std::to_string(data.size()) + "\r\n\r\n"));
            StreamedReply interim = client.read([](std::string_view) {});
            ASSERT_EQ(interim.status, 100);
            ASSERT_TRUE(client.send(data));
            std::string answer;
            StreamedReply reply =
                client.read([&](std::string_view piece) { answer.append(piece); });
            ASSERT_EQ(reply.status, 200) << answer;
            EXPECT_EQ(fact(answer, "body"), sizeAndDigest(data));
        }
        {
            SCOPED_TRACE("a 50 MB streamed response");
            HttpConnection client;
            ASSERT_TRUE(client.open(httpd.port(), 60000));
            ASSERT_TRUE(
                client.send("GET /app/stream.jsp?mb=50 HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
            uint64_t offset = 0;
            int wrong = 0;
            StreamedReply reply = client.read([&](std::string_view piece) {
                if (!generatedBodyMatches(offset, piece)) ++wrong;
                offset += piece.size();
            });
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.complete);
            EXPECT_EQ(reply.bodyBytes, 50 * MB);
            EXPECT_EQ(wrong, 0);
            // and the connection goes on with the next request
            ASSERT_TRUE(
                client.send("GET /app/echo.jsp?next HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
            std::string answer;
            StreamedReply next = client.read([&](std::string_view piece) { answer.append(piece); });
            EXPECT_EQ(next.status, 200) << answer;
            EXPECT_EQ(fact(answer, "query"), "next");
        }
        {
            SCOPED_TRACE("a client that leaves in the middle of a 50 MB response");
            ASSERT_TRUE(abandonResponse(
                httpd.port(), httpRequest("GET", "/app/stream.jsp?mb=50", host), 2 * MB, 60000));
            // nothing of the abandoned answer reaches the requests that follow
            for (int i = 0; i < 5; ++i) {
                HttpReply reply = exchange("GET", "/app/echo.jsp?after=" + std::to_string(i));
                ASSERT_EQ(reply.status, 200) << shown(reply);
                EXPECT_EQ(fact(reply.body, "query"), "after=" + std::to_string(i));
            }
        }
        const std::string staticText =
            "A static resource, served by the application server itself.\n";
        {
            SCOPED_TRACE("HEAD without a body");
            HttpReply reply = exchange("HEAD", "/app/static.txt");
            ASSERT_EQ(reply.status, 200) << shown(reply);
            EXPECT_TRUE(reply.complete) << "bytes after the head: " << reply.body.size();
            EXPECT_NE(reply.header("Last-Modified"), nullptr) << shown(reply);
            // the length a GET would have
            ASSERT_NE(reply.header("Content-Length"), nullptr) << shown(reply);
            EXPECT_EQ(*reply.header("Content-Length"), std::to_string(staticText.size()));
            HttpReply page = exchange("HEAD", "/app/echo.jsp");
            ASSERT_EQ(page.status, 200) << shown(page);
            EXPECT_TRUE(page.complete) << "bytes after the head: " << page.body.size();
        }
        {
            SCOPED_TRACE("304 for a static resource with If-Modified-Since");
            HttpReply first = exchange("GET", "/app/static.txt");
            ASSERT_EQ(first.status, 200) << shown(first);
            EXPECT_EQ(first.body, staticText);
            ASSERT_NE(first.header("Last-Modified"), nullptr) << shown(first);
            const std::string modified = *first.header("Last-Modified");
            HttpReply again =
                exchange("GET", "/app/static.txt", "If-Modified-Since: " + modified + "\r\n");
            EXPECT_EQ(again.status, 304) << shown(again);
            EXPECT_TRUE(again.body.empty()) << shown(again);
            HttpReply older = exchange("GET", "/app/static.txt",
                                       "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
            EXPECT_EQ(older.status, 200) << shown(older);
            EXPECT_EQ(older.body, staticText);
        }
        {
            // both servers' default servlets answer it as a GET, without reading the body
            SCOPED_TRACE("a POST to a static resource");
            const std::string form = "a=1";
            HttpReply reply = postForm("/app/static.txt", form);
            EXPECT_EQ(reply.status, 200) << shown(reply);
            EXPECT_EQ(reply.body, staticText);
        }
        {
            SCOPED_TRACE("a session whose id ends in .<route> is the server's own");
            HttpReply created = exchange("GET", "/app/session.jsp");
            ASSERT_EQ(created.status, 200) << shown(created);
            const std::string* setCookie = created.header("Set-Cookie");
            ASSERT_NE(setCookie, nullptr) << shown(created);
            std::string cookie = setCookie->substr(0, setCookie->find(';'));
            EXPECT_TRUE(cookie.ends_with("." + java->instance())) << cookie;
            for (int i = 0; i < 3; ++i) {
                HttpReply reply = exchange("GET", "/app/session.jsp", "Cookie: " + cookie + "\r\n");
                ASSERT_EQ(reply.status, 200) << shown(reply);
                EXPECT_EQ(fact(reply.body, "count"), std::to_string(i + 2));
                // its clone ID named this server: no failover
                EXPECT_EQ(fact(reply.body, "failover"), "null");
            }
        }
        {
            SCOPED_TRACE("the server's own 404 page, for a GET and for a POST");
            HttpReply get = exchange("GET", "/app/missing.html");
            EXPECT_EQ(get.status, 404) << shown(get);
            EXPECT_EQ(get.reason, "Not Found");
            EXPECT_NE(get.body.find(errorMarker), std::string::npos) << shown(get);
            const std::string form = "a=1&b=2";
            HttpReply post = postForm("/app/missing.html", form);
            EXPECT_EQ(post.status, 404) << shown(post);
            EXPECT_NE(post.body.find(errorMarker), std::string::npos) << shown(post);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Server, Apache24Java,
                         ::testing::Values(JavaServerKind::Tomcat, JavaServerKind::Jetty),
                         [](const ::testing::TestParamInfo<JavaServerKind>& p) {
                             return std::string(javaServerKindName(p.param));
                         });

// The same with a server that closes a kept connection after 300 ms idle.
class Apache24JavaIdle : public Apache24Java {
   protected:
    Apache24JavaIdle() { idleTimeoutMs = 300; }
};

// Every server closes the connections it keeps once they were idle for its
// keep-alive time-out: the plug-in's pooled connection to it is gone when the
// next request comes, and that request, with or without a body, still gets
// its answer.
TEST_P(Apache24JavaIdle, RequestsAfterTheServerClosedIdleConnections) {
    const std::string data = binaryData(20000, 77);
    for (const char* name : {"plain.test", "continue.test"}) {
        host = name;
        SCOPED_TRACE(host);
        HttpReply first = exchange("GET", "/app/echo.jsp?first");
        EXPECT_EQ(first.status, 200) << shown(first);
        EXPECT_EQ(fact(first.body, "query"), "first");
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * idleTimeoutMs));
        HttpReply post = exchange("POST", "/app/body.jsp",
                                  "Content-Length: " + std::to_string(data.size()) + "\r\n", data);
        EXPECT_EQ(post.status, 200) << shown(post);
        EXPECT_EQ(fact(post.body, "body"), sizeAndDigest(data));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * idleTimeoutMs));
        HttpReply get = exchange("GET", "/app/echo.jsp?again");
        EXPECT_EQ(get.status, 200) << shown(get);
        EXPECT_EQ(fact(get.body, "query"), "again");
    }
}

INSTANTIATE_TEST_SUITE_P(Server, Apache24JavaIdle,
                         ::testing::Values(JavaServerKind::Tomcat, JavaServerKind::Jetty),
                         [](const ::testing::TestParamInfo<JavaServerKind>& p) {
                             return std::string(javaServerKindName(p.param));
                         });

// Two Tomcats, jvmRoute t1 and t2, in one cluster whose CloneIDs are those
// routes: concurrent requests spread over both, each session keeps to the
// instance that created it, and a session whose instance stopped goes to the
// other one marked as failed over.
TEST(Apache24Tomcat, ConcurrentRequestsSpreadAndSessionsStickThenFailOver) {
    JavaServer t1(JavaServerKind::Tomcat, "t1", WEBAPP);
    JavaServer t2(JavaServerKind::Tomcat, "t2", WEBAPP);
    std::string why;
    ASSERT_TRUE(startJavaServers({&t1, &t2}, &why)) << why;
    ApacheServer httpd(MODULE_DIR);
    ApacheConfig config;
    config.pluginConfig = httpd.pluginConfig(
        std::string(APP_URIS) +
        "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n" +
        clusterElement("java", {{"t1", t1.port()}, {"t2", t2.port()}}) +
        routeElement("any", "java"));
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    auto get = [&](const std::string& target, const std::string& headers = "") {
        return httpExchange(httpd.port(), httpRequest("GET", target, "a.test", headers), false,
                            60000);
    };

    {
        SCOPED_TRACE("50 concurrent requests");
        std::mutex mutex;
        std::vector<std::string> failures;
        std::map<std::string, int> served;
        std::vector<std::thread> clients;
        for (int i = 0; i < 50; ++i)
            clients.emplace_back([&, i] {
                HttpReply reply = get("/app/echo.jsp?client=" + std::to_string(i));
                std::lock_guard<std::mutex> g(mutex);
                if (reply.status != 200 ||
                    fact(reply.body, "query") != "client=" + std::to_string(i))
                    failures.push_back(std::to_string(i) + ": " + shown(reply));
                else
                    ++served[fact(reply.body, "instance")];
            });
        for (auto& c : clients) c.join();
        EXPECT_TRUE(failures.empty()) << failures.size() << " of 50 failed; the first:\n"
                                      << failures.front();
        EXPECT_GT(served["t1"], 0);
        EXPECT_GT(served["t2"], 0);
        EXPECT_EQ(served["t1"] + served["t2"], (int)(50 - failures.size()));
    }

    // One session created on each instance (new sessions spread as requests do).
    std::map<std::string, std::string> cookies;  // instance -> "JSESSIONID=<id>.<route>"
    for (int i = 0; i < 10 && cookies.size() < 2; ++i) {
        HttpReply reply = get("/app/session.jsp");
        ASSERT_EQ(reply.status, 200) << shown(reply);
        const std::string* setCookie = reply.header("Set-Cookie");
        ASSERT_NE(setCookie, nullptr) << shown(reply);
        std::string cookie = setCookie->substr(0, setCookie->find(';'));
        std::string instance = fact(reply.body, "instance");
        EXPECT_TRUE(cookie.ends_with("." + instance)) << cookie;
        cookies.emplace(instance, cookie);
    }
    ASSERT_EQ(cookies.size(), 2u) << "no session from one of the instances";

    for (const auto& [instance, cookie] : cookies) {
        SCOPED_TRACE("session of " + instance + " for 20 requests");
        for (int i = 0; i < 20; ++i) {
            HttpReply reply = get("/app/session.jsp", "Cookie: theme=dark; " + cookie + "\r\n");
            ASSERT_EQ(reply.status, 200) << shown(reply);
            EXPECT_EQ(fact(reply.body, "instance"), instance);
            EXPECT_EQ(fact(reply.body, "count"), std::to_string(i + 2));
            EXPECT_EQ(fact(reply.body, "failover"), "null");
        }
    }
    {
        SCOPED_TRACE("the session of t2 in the URL");
        std::string id = cookies["t2"].substr(cookies["t2"].find('=') + 1);
        HttpReply reply = get("/app/session.jsp;jsessionid=" + id);
        ASSERT_EQ(reply.status, 200) << shown(reply);
        EXPECT_EQ(fact(reply.body, "instance"), "t2");
        EXPECT_EQ(fact(reply.body, "count"), "22");
        EXPECT_EQ(fact(reply.body, "failover"), "null");
    }

    ASSERT_TRUE(t1.stop());
    {
        SCOPED_TRACE("the session of stopped t1 fails over to t2");
        for (int i = 0; i < 3; ++i) {
            HttpReply reply = get("/app/session.jsp", "Cookie: " + cookies["t1"] + "\r\n");
            ASSERT_EQ(reply.status, 200) << shown(reply);
            EXPECT_EQ(fact(reply.body, "instance"), "t2");
            EXPECT_EQ(fact(reply.body, "failover"), "TRUE");
        }
        HttpReply kept = get("/app/session.jsp", "Cookie: " + cookies["t2"] + "\r\n");
        ASSERT_EQ(kept.status, 200) << shown(kept);
        EXPECT_EQ(fact(kept.body, "instance"), "t2");
        EXPECT_EQ(fact(kept.body, "count"), "23");
        EXPECT_EQ(fact(kept.body, "failover"), "null");
    }
    EXPECT_EQ(httpd.faults(), "");
    if (::testing::Test::HasFailure())
        std::printf("--- plug-in log\n%s--- httpd error log\n%s", httpd.pluginLog().c_str(),
                    httpd.errorLog().c_str());
}

}  // namespace
