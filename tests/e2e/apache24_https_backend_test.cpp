// HTTPS from a real httpd 2.4 with the module to TLS application servers on
// loopback (a CA this test makes): bodies both ways, SNI and a client
// certificate, pooled TLS connections across many requests of one client
// connection, untrusted and stalled back ends failing over, and a reload in
// a child that builds its TLS environments again from the files.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "test_app_server.h"
#include "tls_front.h"
#include "vsc8_harness.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
// Goes into the key database and the stash. One test also searches the plug-in log for it, since
// the password must never be written there.
constexpr char PASSWORD[] = "e2e-keydb-pass";
using Clock = std::chrono::steady_clock;

// httpd's children read the key database and the stash at a reload: both
// belong to the user they run as.
void giveToChildren(const std::string& path) {
    // Without root the children run as the test's own user, who owns the files already. With root
    // but no www-data account the files keep their owner.
    if (geteuid() != 0) return;
    if (passwd* pw = getpwnam("www-data")) {
        ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0) << path;
    }
}

// Each test gets a fresh httpd, key database and pair of application servers. `app` sits behind a
// TlsFront, which ends TLS and passes the request on, while `spare` speaks plain HTTP and is a
// member of the same cluster. A request that s1 could not serve therefore shows up in the spare's
// count or as the body "spare". Tests create their fronts before start(), because the ports go
// into the configuration.
class Apache24HttpsBackend : public ::testing::Test {
   protected:
    void SetUp() override {
        // The two numbers are the validity in days from now, here from yesterday to 30 days ahead.
        // The last flag marks a CA, which is made without an issuer.
        ca = makeIdentity({"E2E CA", {}, {}, -1, 30, true}, nullptr);
        server = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &ca);
        client = makeIdentity({"e2e plugin", {}, {}, -1, 30, false}, &ca);
        keyDb = httpd.path("keys.p12");
        stash = httpd.path("keys.sth");
        // The database holds the CA that back ends are checked against, and the plug-in's own
        // certificate under the label client1, which certLabel can name.
        writeKeyDb(keyDb, PASSWORD, {&ca}, &client, "client1");
        // Mode 0600 lets only the owner read the stash, so the change of owner below is what makes
        // it readable for httpd's children.
        writeFile(stash, std::string(PASSWORD) + "\n", 0600);
        giveToChildren(keyDb);
        giveToChildren(stash);
        app.setHandler([](const TestRequest& r) {
            ResponsePlan plan;
            if (r.target == "/app/big") {
                plan.generatedBodySize = 8 * 1024 * 1024;
            } else {
                // The reply describes the request as it arrived, for example "POST 60000 chunked",
                // so a client can check the upload from the answer alone.
                plan.body =
                    r.method + " " + std::to_string(r.bodySize) + (r.chunked ? " chunked" : "");
            }
            return plan;
        });
        ASSERT_TRUE(app.start());
        spare.setResponse([] {
            ResponsePlan plan;
            plan.body = "spare";
            return plan;
        }());
        ASSERT_TRUE(spare.start());
    }
    void TearDown() override { EXPECT_EQ(httpd.faults(), ""); }

    // CloneID ties a session cookie to this member. The time-outs of 2 seconds keep a stalled back
    // end from holding up a test for long. `host` is the address to connect to and also the name
    // the certificate is checked against; an empty label leaves certLabel out.
    std::string member(const std::string& name, const std::string& clone, int port,
                       const std::string& label = "", const std::string& host = "localhost") const {
        std::string text =
            "    <Server Name=\"" + name + "\" CloneID=\"" + clone +
            "\" ConnectTimeout=\"2\" ServerIOTimeout=\"2\">\n      <Transport Hostname=\"" + host +
            "\" Port=\"" + std::to_string(port) +
            "\" Protocol=\"https\">\n        <Property Name=\"Keyring\" Value=\"" + keyDb +
            "\"/>\n        <Property Name=\"Stashfile\" Value=\"" + stash + "\"/>\n";
        if (!label.empty())
            text += "        <Property Name=\"certLabel\" Value=\"" + label + "\"/>\n";
        return text + "      </Transport>\n    </Server>\n";
    }
    // With a RetryInterval of 600 a member marked down stays down for the whole test, so one
    // failure cannot be hidden by a later retry.
    std::string pluginConfig(const std::string& members,
                             const std::string& logLevel = "Error") const {
        return httpd.pluginConfig(
            "  <Property Name=\"PluginInstallRoot\" Value=\"" TOLVARO_BINARY_DIR
            "\"/>\n"
            "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "  <ServerCluster Name=\"main\" RetryInterval=\"600\">\n" +
                members +
                "    <Server Name=\"spare\" CloneID=\"c9\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
                std::to_string(spare.port()) +
                "\" Protocol=\"http\"/></Server>\n  </ServerCluster>\n"
                "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n",
            "RefreshInterval=\"1\"", logLevel);
    }
    void start(const std::string& members, const std::string& logLevel = "Error") {
        ApacheConfig config;
        config.pluginConfig = pluginConfig(members, logLevel);
        std::string why;
        ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();
    }

    ApacheServer httpd{MODULE_DIR};
    // Fronts are given pointers to these identities. As fixture members they outlive the fronts,
    // which are local to the tests.
    Identity ca, server, client;
    std::string keyDb, stash;
    TestAppServer app, spare;
};

// The part after the colon matches CloneID c1, so the request goes to s1 and is not balanced to
// the spare.
const std::string TO_S1 = "Cookie: JSESSIONID=x:c1\r\n";

// On one client connection: a GET, a POST with a length, a chunked POST and
// an 8 MiB download, then twenty more GETs with pauses in which the server
// sends TLS 1.3 session tickets; one back-end TLS connection carries them
// all, with SNI and the client certificate the label names.
TEST_F(Apache24HttpsBackend, ManyRequestsOnePooledTlsConnection) {
    TlsFrontOptions options{&server, app.port(), 0, 0, &ca};
    // A ticket leaves unread bytes on a pooled connection. A pool that took them for a closed or
    // broken peer would connect again, and the single handshake checked below would become two or
    // more.
    options.ticketsWhenIdle = true;
    TlsFront front(options);
    start(member("s1", "c1", front.port(), "client1"));

    // One client connection stays with one httpd child and so with one pool. Separate connections
    // could reach different children, each with a handshake of its own.
    HttpConnection connection;
    ASSERT_TRUE(connection.open(httpd.port()));
    std::string body;
    auto sink = [&](std::string_view piece) { body.append(piece); };
    // Adds the blank line that ends the head, so `extra` must consist of whole lines with their
    // CRLF.
    auto head = [&](const std::string& method, const std::string& target,
                    const std::string& extra) {
        return method + " " + target + " HTTP/1.1\r\nHost: a.test\r\n" + TO_S1 + extra + "\r\n";
    };

    ASSERT_TRUE(connection.send(head("GET", "/app/page", "")));
    StreamedReply reply = connection.read(sink);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(body, "GET 0");

    body.clear();
    ASSERT_TRUE(connection.send(head("POST", "/app/form", "Content-Length: 100000\r\n") +
                                std::string(100000, 'p')));
    reply = connection.read(sink);
    EXPECT_EQ(body, "POST 100000");

    body.clear();
    // Three pieces of 20000 bytes make the 60000 expected below; this needs a buffer of at least
    // that capacity. Returning 0 ends the chunked body.
    size_t left = 3;
    ASSERT_TRUE(connection.send(head("POST", "/app/form", "Transfer-Encoding: chunked\r\n")));
    ASSERT_TRUE(connection.sendChunked([&](char* buffer, size_t capacity) -> size_t {
        if (left == 0) return 0;
        left--;
        size_t n = std::min<size_t>(capacity, 20000);
        memset(buffer, 'c', n);
        return n;
    }));
    reply = connection.read(sink);
    EXPECT_EQ(body, "POST 60000 chunked");

    uint64_t offset = 0;
    bool intact = true;
    ASSERT_TRUE(connection.send(head("GET", "/app/big", "")));
    // Checks each piece against its position as it arrives, so the 8 MiB are never held in memory.
    // The final offset is also the length received.
    reply = connection.read([&](std::string_view piece) {
        intact = intact && generatedBodyMatches(offset, piece);
        offset += piece.size();
    });
    EXPECT_EQ(offset, 8u * 1024 * 1024);
    EXPECT_TRUE(intact);

    for (int i = 0; i < 20; i++) {
        body.clear();
        ASSERT_TRUE(connection.send(head("GET", "/app/n" + std::to_string(i), "")));
        reply = connection.read(sink);
        ASSERT_EQ(reply.status, 200) << i;
        // Pauses at i = 0, 5, 10 and 15, which gives the server four idle spells and explains the
        // minimum of 4 tickets below.
        if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(spare.requestCount(), 0);
    // Four requests before the loop and 20 in it.
    EXPECT_EQ(app.requestCount(), 24);
    EXPECT_GE(front.ticketsSentWhenIdle(), 4);
    EXPECT_EQ(front.completedHandshakes(), 1) << httpd.pluginLog();
    ASSERT_GE(front.handshakes().size(), 1u);
    EXPECT_EQ(front.handshakes()[0].sni, "localhost");
    EXPECT_NE(front.handshakes()[0].clientSubject.find("e2e plugin"), std::string::npos);
    EXPECT_EQ(httpd.pluginLog().find(PASSWORD), std::string::npos);
}

// On one client connection (one httpd child): a back end that ends its idle
// TLS connection costs the next request nothing but a new handshake, and a
// reload of an unchanged file keeps the pooled TLS connection.
TEST_F(Apache24HttpsBackend, ClosedConnectionsAreReplacedAndReloadsKeepThePool) {
    TlsFront front({&server, app.port()});
    start(member("s1", "c1", front.port()));
    HttpConnection connection;
    ASSERT_TRUE(connection.open(httpd.port()));
    // Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a
    // value.
    auto get = [&] {
        std::string body;
        EXPECT_TRUE(connection.send("GET /app/x HTTP/1.1\r\nHost: a.test\r\n" + TO_S1 + "\r\n"));
        StreamedReply reply = connection.read([&](std::string_view piece) { body.append(piece); });
        EXPECT_EQ(reply.status, 200);
        return body;
    };
    EXPECT_EQ(get(), "GET 0");
    EXPECT_EQ(get(), "GET 0");
    // The first two requests shared handshake 1. The pause gives the close time to reach httpd's
    // side, so the third request finds a dead pooled connection and has to make handshake 2.
    front.closeConnections();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(get(), "GET 0");
    EXPECT_EQ(front.completedHandshakes(), 2);

    // Only the log level differs from the running configuration. The server's address and key
    // files stay the same, which is the condition for its idle connections to be carried over.
    ASSERT_TRUE(
        httpd.writeFile("plugin-cfg.xml", pluginConfig(member("s1", "c1", front.port()), "Debug")));
    ASSERT_TRUE(advanceMtime(httpd.path("plugin-cfg.xml"), 2));
    const std::string kept =
        "qv_config: configTakeOverConnections: Server s1 keeps the idle connections to localhost:" +
        std::to_string(front.port());
    bool reloaded = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(8);
         !reloaded && Clock::now() < deadline;) {
        // Requests go on while the reload is awaited, so each of them also checks that service is
        // not interrupted.
        EXPECT_EQ(get(), "GET 0");
        reloaded = httpd.pluginLog().find(kept) != std::string::npos;
        if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(reloaded) << httpd.pluginLog();
    EXPECT_EQ(get(), "GET 0");
    // The log line alone would only say that connections were kept. The unchanged count of 2
    // proves that they were really used after the reload.
    EXPECT_EQ(front.completedHandshakes(), 2);
    EXPECT_EQ(spare.requestCount(), 0);
}

// Back ends that must not be trusted or cannot be reached over TLS 1.2 or
// later, each a member of its own: its request goes to the spare, the member
// is marked down, and the plug-in log has the validation diagnostics (or the
// handshake time-out) that say why.
TEST_F(Apache24HttpsBackend, UntrustedBackEndsFailOver) {
    // Each identity is wrong in a single way, so a refusal can have only one cause: rogue has the
    // right name but an unknown issuer, otherName the right issuer but another name, and expired
    // ended a day ago.
    Identity rogueCa = makeIdentity({"Rogue CA", {}, {}, -1, 30, true}, nullptr);
    Identity rogue = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &rogueCa);
    Identity otherName = makeIdentity({"other.test", {"other.test"}, {}, -1, 30, false}, &ca);
    Identity expired = makeIdentity({"localhost", {"localhost"}, {}, -20, -1, false}, &ca);
    // `expected` lists the texts the plug-in log must contain. It is empty for the front limited
    // to TLS 1.0 and 1.1, where only the mark-down and the common handshake error are checked. The
    // last front never completes its handshake, so that case lasts until the member's time-out.
    struct Case {
        TlsFrontOptions front;
        std::string host;
        std::vector<std::string> expected;
    } cases[] = {
        {{&rogue, app.port()},
         "localhost",
         {"] failed certificate validation", "X509 Certificate validation log: [",
          "unable to get local issuer certificate"}},
        {{&otherName, app.port()}, "localhost", {"hostname mismatch"}},
        {{&server, app.port()}, "127.0.0.1", {"IP address mismatch"}},
        {{&expired, app.port()}, "localhost", {"certificate has expired"}},
        {{&server, app.port(), TLS1_VERSION, TLS1_1_VERSION}, "localhost", {}},
        {{&server, app.port(), 0, 0, nullptr, true},
         "localhost",
         {"lib_stream: timeout during handshake operation", "(vsc rc = 502)"}},
    };
    // Keeps all fronts running until the test ends, since their ports are written into the
    // configuration before httpd starts.
    std::vector<std::unique_ptr<TlsFront>> fronts;
    std::string members;
    for (size_t i = 0; i < std::size(cases); i++) {
        fronts.push_back(std::make_unique<TlsFront>(cases[i].front));
        std::string n = std::to_string(i + 1);
        members += member("s" + n, "c" + n, fronts.back()->port(), "", cases[i].host);
    }
    start(members);
    // The cookie's clone id sends request n to member n first. No member can complete a
    // connection, so only the spare is able to answer.
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string n = std::to_string(i + 1);
        HttpReply reply = httpExchange(
            httpd.port(),
            httpRequest("GET", "/app/x", "a.test", "Cookie: JSESSIONID=x:c" + n + "\r\n"));
        EXPECT_EQ(reply.status, 200) << n << reply.raw;
        EXPECT_EQ(reply.body, "spare") << n;
    }
    // Five of the fronts could have passed a request on after a handshake, so 0 also shows that
    // nothing was sent to a back end before it was verified.
    EXPECT_EQ(app.requestCount(), 0);
    const std::string log = httpd.pluginLog();
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string n = std::to_string(i + 1);
        EXPECT_NE(log.find("Marking s" + n + " down"), std::string::npos) << n;
        for (const std::string& text : cases[i].expected)
            EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    // At least one failure for each of the 6 members; the count may be higher if a member is tried
    // more than once.
    EXPECT_GE(countOccurrences(log, "Failed in r_vsc_secure_soc_init: "), (int)std::size(cases));
}

// After a reload in a child the HTTPS transports are built again from the
// key database and stash, which the child (not root) reads.
TEST_F(Apache24HttpsBackend, ReloadInAChildBuildsTheEnvironmentsAgain) {
    TestAppServer second;
    second.setResponse([] {
        ResponsePlan plan;
        plan.body = "second";
        return plan;
    }());
    ASSERT_TRUE(second.start());
    TlsFront first({&server, app.port()});
    // Both fronts show the same certificate and only the port changes. No pooled connection leads
    // to this port, so a new handshake is needed, and it works only if the child could load the
    // key files.
    TlsFront next({&server, second.port()});
    start(member("s1", "c1", first.port()));
    // Opens a client connection for each call, so requests may land in different children, and
    // each child reloads for itself.
    auto get = [&] {
        return httpExchange(httpd.port(), httpRequest("GET", "/app/x", "a.test", TO_S1));
    };
    HttpReply before = get();
    ASSERT_EQ(before.status, 200) << before.raw;
    ASSERT_EQ(before.body, "GET 0");

    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", pluginConfig(member("s1", "c1", next.port()))));
    ASSERT_TRUE(advanceMtime(httpd.path("plugin-cfg.xml"), 2));
    bool switched = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(8);
         !switched && Clock::now() < deadline;) {
        // Before the switch the old server answers and after it the new one. Either is accepted,
        // but the status must be 200 throughout.
        HttpReply reply = get();
        EXPECT_EQ(reply.status, 200) << reply.raw;
        switched = reply.body == "second";
        if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(switched) << httpd.pluginLog();
    // Had the key database or stash been unreadable, s1 would have no usable transport and
    // requests would move to the spare. The search for the "skipped" message below checks the same
    // from the log.
    EXPECT_EQ(spare.requestCount(), 0) << httpd.pluginLog();
    EXPECT_GE(next.completedHandshakes(), 1);
    EXPECT_EQ(httpd.pluginLog().find("HTTPS Transport is skipped"), std::string::npos)
        << httpd.pluginLog();
}

}  // namespace
