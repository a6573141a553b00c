// HTTPS to the application servers through `tolvaro-plugin`, which reads the
// file, loads the built TLS toolkit from PluginInstallRoot and takes one
// request through the plug-in: real TLS servers on loopback in front of the
// test application server, with a CA this test makes.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <string>
#include <vector>

#include "program_run.h"
#include "test_app_server.h"
#include "tls_front.h"
#include "vsc8_harness.h"

namespace {

const std::string TOOL = TOLVARO_BINARY_DIR "/tools/tolvaro-plugin";
constexpr char PASSWORD[] = "keydb-secret-42";

// One HTTPS member: a TLS front with its own certificate before its own app server.
struct HttpsMember {
    std::string name;
    std::string cloneId;
    std::string host;  // the transport's Hostname
    int port;
    std::vector<std::string> properties;  // extra <Property> lines of the transport
};

class ToolHttps : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(spare.start());
        ca = makeIdentity({"Test CA", {}, {}, -1, 30, true}, nullptr);
        server = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &ca);
        client = makeIdentity({"plugin client", {}, {}, -1, 30, false}, &ca);
        keyDb = dir.file("keys.p12");
        stash = dir.file("keys.sth");
        writeKeyDb(keyDb, PASSWORD, {&ca}, &client, "client1");
        writeFile(stash, std::string(PASSWORD) + "\n", 0600);
        app.setHandler([](const TestRequest& r) {
            ResponsePlan plan;
            if (r.target == "/app/big") {
                plan.generatedBodySize = 5 * 1024 * 1024;
            } else {
                plan.headers = {{"X-App", "app"}};
                plan.body =
                    r.method + " " + std::to_string(r.bodySize) + (r.chunked ? " chunked" : "");
            }
            return plan;
        });
        spare.setResponse([] {
            ResponsePlan plan;
            plan.body = "spare";
            return plan;
        }());
    }

    // A file with one cluster: the members in order, then a plain member
    // "spare" that serves when they fail.
    std::string writeConfig(const std::vector<HttpsMember>& members,
                            const std::string& extra = "") {
        std::string text =
            "<?xml version=\"1.0\"?>\n<Config" + extra +
            ">\n  <Property Name=\"PluginInstallRoot\" Value=\"" TOLVARO_BINARY_DIR
            "\"/>\n"
            "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
            "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "  <ServerCluster Name=\"main\" RetryInterval=\"600\">\n";
        for (const HttpsMember& m : members) {
            text += "    <Server Name=\"" + m.name + "\" CloneID=\"" + m.cloneId +
                    "\" ConnectTimeout=\"2\" ServerIOTimeout=\"2\">\n      <Transport Hostname=\"" +
                    m.host + "\" Port=\"" + std::to_string(m.port) + "\" Protocol=\"https\">\n";
            for (const std::string& p : m.properties) text += "        " + p + "\n";
            text += "      </Transport>\n    </Server>\n";
        }
        text +=
            "    <Server Name=\"spare\" CloneID=\"c9\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
            std::to_string(spare.port()) +
            "\" Protocol=\"http\"/></Server>\n"
            "  </ServerCluster>\n"
            "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n"
            "</Config>\n";
        std::string path = dir.file("plugin-cfg.xml");
        writeFile(path, text, 0644);
        return path;
    }

    std::vector<std::string> keyProperties(const std::string& label = "") const {
        std::vector<std::string> p = {"<Property Name=\"Keyring\" Value=\"" + keyDb + "\"/>",
                                      "<Property Name=\"Stashfile\" Value=\"" + stash + "\"/>"};
        if (!label.empty()) p.push_back("<Property Name=\"certLabel\" Value=\"" + label + "\"/>");
        return p;
    }

    // The session cookie sends the request to s1 first, whatever the balancer's start.
    ProgramRun request(const std::string& config, std::vector<std::string> args) {
        args.insert(args.begin(), {"request", config});
        args.insert(args.end(), {"-H", "Cookie: JSESSIONID=x:c1", "--log-level", "Debug"});
        return runProgram(TOOL, args);
    }

    TempDir dir;
    TestAppServer app, spare;
    Identity ca, server, client;
    std::string keyDb, stash;
};

std::string bodyOf(const std::string& out) {
    size_t at = out.find("\r\n\r\n");
    return at == std::string::npos ? "" : out.substr(at + 4);
}

// `check` lists the accepted HTTPS transport; GET, POSTs with a length and
// chunked, and a 5 MiB download are relayed over TLS; the server sees the
// transport's host as SNI on every connection.
TEST_F(ToolHttps, RelaysOverTlsWithTheHostAsSni) {
    TlsFront front({&server, app.port()});
    std::string config = writeConfig({{"s1", "c1", "localhost", front.port(), keyProperties()}});

    ProgramRun check = runProgram(TOOL, {"check", config});
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("transport: https localhost:" + std::to_string(front.port())),
              std::string::npos)
        << check.out;

    struct Case {
        std::vector<std::string> args;
        std::string body;
    } cases[] = {
        {{"GET", "http://shop/app/page"}, "GET 0"},
        {{"POST", "http://shop/app/form", "--data", std::string(70000, 'p')}, "POST 70000"},
        {{"POST", "http://shop/app/form", "--data", std::string(3000, 'c'), "--chunked"},
         "POST 3000 chunked"},
    };
    for (const Case& c : cases) {
        ProgramRun run = request(config, c.args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << run.out;
        EXPECT_EQ(bodyOf(run.out), c.body);
    }
    ProgramRun big = request(config, {"GET", "http://shop/app/big"});
    std::string body = bodyOf(big.out);
    ASSERT_EQ(body.size(), 5u * 1024 * 1024) << big.err.substr(0, 4000);
    EXPECT_TRUE(generatedBodyMatches(0, body));
    EXPECT_EQ(spare.requestCount(), 0);

    ASSERT_TRUE(front.waitHandshakes(4));
    for (const FrontHandshake& h : front.handshakes()) {
        EXPECT_TRUE(h.ok);
        EXPECT_EQ(h.sni, "localhost");
        EXPECT_TRUE(h.clientSubject.empty()) << "no label, no client certificate";
    }
    EXPECT_EQ(big.err.find(PASSWORD), std::string::npos);
}

// A back end that requires a client certificate gets the one the label names.
TEST_F(ToolHttps, LabelChoosesTheClientCertificate) {
    TlsFront front({&server, app.port(), 0, 0, &ca});
    std::string config =
        writeConfig({{"s1", "c1", "localhost", front.port(), keyProperties("client1")}});
    ProgramRun run = request(config, {"GET", "http://shop/app/page"});
    EXPECT_EQ(bodyOf(run.out), "GET 0") << run.err;
    ASSERT_TRUE(front.waitHandshakes(1));
    EXPECT_NE(front.handshakes()[0].clientSubject.find("plugin client"), std::string::npos);
    EXPECT_EQ(run.err.find(PASSWORD), std::string::npos);
}

// Each back end that must not be trusted, or cannot be reached over TLS 1.2
// or later, fails the handshake with the toolkit's diagnostics; the server is
// marked down and the spare answers the request.
TEST_F(ToolHttps, UntrustedBackEndsFailOverToAnotherMember) {
    Identity rogueCa = makeIdentity({"Rogue CA", {}, {}, -1, 30, true}, nullptr);
    Identity rogue = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &rogueCa);
    Identity otherName = makeIdentity({"other.test", {"other.test"}, {}, -1, 30, false}, &ca);
    Identity expired = makeIdentity({"localhost", {"localhost"}, {}, -20, -1, false}, &ca);
    struct Case {
        const char* what;
        TlsFrontOptions front;
        std::string host;
        std::vector<std::string> expected;  // texts of the log, in any order
    } cases[] = {
        {"rogue CA",
         {&rogue, app.port()},
         "localhost",
         {"Subject [", "] failed certificate validation", "X509 Certificate validation log: [",
          "unable to get local issuer certificate"}},
        {"wrong host name", {&otherName, app.port()}, "localhost", {"hostname mismatch"}},
        {"IP host not in the certificate",
         {&server, app.port()},
         "127.0.0.1",
         {"IP address mismatch"}},
        {"expired", {&expired, app.port()}, "localhost", {"certificate has expired"}},
        {"TLS 1.1 only", {&server, app.port(), TLS1_VERSION, TLS1_1_VERSION}, "localhost", {}},
        {"stalled handshake",
         {&server, app.port(), 0, 0, nullptr, true},
         "localhost",
         {"lib_stream: timeout during handshake operation", "(vsc rc = 502)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsFront front(c.front);
        std::string config = writeConfig({{"s1", "c1", c.host, front.port(), keyProperties()}});
        ProgramRun run = request(config, {"GET", "http://shop/app/page"});
        EXPECT_EQ(bodyOf(run.out), "spare") << run.out << run.err;
        EXPECT_NE(run.err.find("lib_stream: openStream: Failed in r_vsc_secure_soc_init: "),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("Marking s1 down"), std::string::npos) << run.err;
        for (const std::string& text : c.expected)
            EXPECT_NE(run.err.find(text), std::string::npos) << text;
        EXPECT_EQ(app.requestCount(), 0);
    }
}

// A transport that cannot be set up is left out (its reason on stderr) and
// `check` does not list it; FIPS cannot be had here, so asking for it leaves
// every HTTPS transport out.
TEST_F(ToolHttps, TransportsThatCannotBeSetUpAreLeftOut) {
    struct Case {
        const char* what;
        std::vector<std::string> properties;
        std::string extra;
        std::string reason;
    } cases[] = {
        {"only a keyring",
         {"<Property Name=\"Keyring\" Value=\"" + keyDb + "\"/>"},
         "",
         "qv_transport: transportInitializeSecurity: No stashfile or keyring password given"},
        {"a label that names nothing", keyProperties("nobody"), "",
         "qv_transport: transportInitializeSecurity: Failed to initialize security. Secure transports are not possible."},
        {"FIPS", keyProperties(), " FIPSEnable=\"true\"",
         "libSecurity: Failed to enable FIPS support for SSL with code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string config = writeConfig({{"s1", "c1", "localhost", 443, c.properties}}, c.extra);
        ProgramRun run = runProgram(TOOL, {"check", config, "--log-level", "Debug"});
        EXPECT_EQ(run.out.find("transport: https"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("qv_server: serverAddTransport: HTTPS Transport is skipped."),
                  std::string::npos);
        EXPECT_EQ(run.err.find(PASSWORD), std::string::npos);
    }
}

}  // namespace
