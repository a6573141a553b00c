#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config_files.h"
#include "program_run.h"
#include "test_app_server.h"

namespace {

const std::string TOOL = TOLVARO_BINARY_DIR "/tools/tolvaro-plugin";

using ToolRun = ProgramRun;

// Runs the built tool with `args` and collects both output streams.
ToolRun runTool(const std::vector<std::string>& args) { return runProgram(TOOL, args); }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

class ToolTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(exists(TOOL)) << TOOL;
        ASSERT_TRUE(writeFileWithMtime(config, configText(), 1'600'000'000));
    }

    // Three routes: any host and shop:80 for /app/*, and admin:8443 without a
    // server group. The Log element names a file that must never appear.
    std::string configText() const {
        return "<?xml version=\"1.0\"?>\n"
               "<Config RefreshInterval=\"60\">\n"
               "  <Log Name=\"" +
               logFile +
               "\" LogLevel=\"Trace\"/>\n"
               "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
               "  <VirtualHostGroup Name=\"shop\"><VirtualHost Name=\"shop:80\"/></VirtualHostGroup>\n"
               "  <VirtualHostGroup Name=\"admin\"><VirtualHost Name=\"admin:8443\"/></VirtualHostGroup>\n"
               "  <UriGroup Name=\"app\">\n"
               "    <Uri Name=\"/app/*\" AffinityCookie=\"SHOPSESSION\" AffinityURLIdentifier=\"shopid\"/>\n"
               "  </UriGroup>\n"
               "  <ServerCluster Name=\"main\">\n"
               "    <Server Name=\"a\" LoadBalanceWeight=\"4\">\n"
               "      <Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/>\n"
               "    </Server>\n"
               "    <Server Name=\"b\" LoadBalanceWeight=\"6\">\n"
               "      <Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/>\n"
               "    </Server>\n"
               "  </ServerCluster>\n"
               "  <ServerCluster Name=\"shopCluster\">\n"
               "    <Server Name=\"c\"><Transport Hostname=\"127.0.0.1\" Port=\"9090\" Protocol=\"http\"/></Server>\n"
               "  </ServerCluster>\n"
               "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n"
               "  <Route VirtualHostGroup=\"shop\" UriGroup=\"app\" ServerCluster=\"shopCluster\"/>\n"
               "  <Route VirtualHostGroup=\"admin\"/>\n"
               "</Config>\n";
    }

    TempDir dir;
    std::string config = dir.file("plugin-cfg.xml");
    std::string logFile = dir.file("never.log");
};

// check accepts a good file: exit 0, the summary alone on standard output in
// the file's order, nothing on standard error at the default level, and the
// Log element is reported but its file is not created.
TEST_F(ToolTest, CheckSummarisesAnAcceptedFile) {
    ToolRun run = runTool({"check", config});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "server group: main\n"
              "  server: a, weight 2\n"
              "    transport: http 127.0.0.1:9080\n"
              "  server: b, weight 3\n"
              "    transport: http 127.0.0.1:9081\n"
              "  balancing: Round Robin, retry interval 60 s\n"
              "server group: shopCluster\n"
              "  server: c, weight 1\n"
              "    transport: http 127.0.0.1:9090\n"
              "  balancing: Round Robin, retry interval 60 s\n"
              "route 1: virtual host group any, uri group app, server group main\n"
              "  virtual hosts: *:*\n"
              "  uris (in matching order): /app, /app/*\n"
              "route 2: virtual host group shop, uri group app, server group shopCluster\n"
              "  virtual hosts: shop:80\n"
              "  uris (in matching order): /app, /app/*\n"
              "route 3: virtual host group admin, uri group (none), server group (none)\n"
              "  virtual hosts: admin:8443\n"
              "log: " +
                  logFile + ", level Trace\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(logFile));
}

// check warns about what the reader lets pass and names the element's line
// for what it refuses: one broken variant of the good file per row, the line
// on standard error, and the exit status without and with --strict.
TEST_F(ToolTest, CheckWarnsWithFileAndLine) {
    struct Case {
        std::string from, to;  // the variant: the first `from` replaced by `to`
        std::string line;      // expected on standard error, after "FILE:"
        int status, strictStatus;
    };
    const std::string serverB =
        "<Server Name=\"b\" LoadBalanceWeight=\"6\">\n"
        "      <Transport Hostname=\"127.0.0.1\" Port=\"9081\" Protocol=\"http\"/>\n"
        "    </Server>";
    const std::string shopTransport =
        "<Server Name=\"c\"><Transport Hostname=\"127.0.0.1\" Port=\"9090\" Protocol=\"http\"/></Server>";
    const std::string routes =
        "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n"
        "  <Route VirtualHostGroup=\"shop\" UriGroup=\"app\" ServerCluster=\"shopCluster\"/>\n"
        "  <Route VirtualHostGroup=\"admin\"/>\n";
    const Case cases[] = {
        {"LoadBalanceWeight=\"4\"", "LoadBalanceWieght=\"4\"",
         "11: warning: unknown attribute LoadBalanceWieght of Server is ignored; did you mean "
         "LoadBalanceWeight?", 0, 4},
        {serverB, replaceAll(serverB, "Server", "Sever"),
         "14: warning: unknown element Sever is ignored (what it holds joins the elements around "
         "it); did you mean Server?", 0, 4},
        {"Port=\"9090\"", "Port=\"abc\"",
         "19: warning: Transport Port=\"abc\" is not a whole number; 0 is used", 0, 4},
        {"Port=\"9090\"", "Port=\"99999\"",
         "19: warning: Transport Port=\"99999\" is out of range (1 to 65535)", 0, 4},
        {"9090\" Protocol=\"http\"", "9090\" Protocol=\"ftp\"",
         "19: warning: Transport Protocol=\"ftp\" is not one of http, https; http is used", 0, 4},
        {"<ServerCluster Name=\"main\"", "<ServerCluster Name=\"main\" LoadBalance=\"Roundrobin\"",
         "10: warning: ServerCluster LoadBalance=\"Roundrobin\" is not one of Round Robin, Random; "
         "Round Robin is used; did you mean Round Robin?", 0, 4},
        {"LogLevel=\"Trace\"", "LogLevel=\"Verbose\"",
         "3: warning: Log LogLevel=\"Verbose\" is not one of Trace, Debug, Detail, Stats, Warn, "
         "Error; Error is used", 0, 4},
        {"RefreshInterval=\"60\"", "RefreshInterval=\"abc\"",
         "2: warning: Config RefreshInterval=\"abc\" is not a whole number; 0 is used", 0, 4},
        {"LoadBalanceWeight=\"4\"", "LoadBalanceWeight=\"4\" ServerIOTimeout=\"ten\"",
         "11: warning: Server ServerIOTimeout=\"ten\" is not a whole number; 0 is used", 0, 4},
        {"shop:80", "www.shop.example:abc",
         "5: warning: VirtualHost Name=\"www.shop.example:abc\" has a port that is not * or a "
         "number from 1 to 65535, so it matches no request", 0, 4},
        {"Name=\"b\"", "Name=\"a\"",
         "14: warning: Server name 'a' is used twice in ServerCluster 'main' (first on line 11)",
         0, 4},
        {"\"4\">", "\"4\" CloneID=\"4ac\">", "", 0, 0},  // one clone ID alone is fine
        {"\"6\">", "\"6\" CloneID=\"4ac\">", "", 0, 0},
        {shopTransport, "<Server Name=\"c\"/>",
         "19: warning: Server 'c' has no usable Transport (Hostname, Port 1-65535, Protocol http or "
         "https): its share of requests and its sessions fail with 500", 0, 4},
        {"ServerCluster=\"shopCluster\"", "ServerCluster=\"main\"",
         "18: warning: ServerCluster 'shopCluster' is named by no Route", 0, 4},
        {routes, "", "2: warning: the file has no Route: no request is sent to an application server",
         0, 4},
        // errors: the element at fault, for a Route its own line
        {"ServerCluster=\"shopCluster\"", "ServerCluster=\"shopClstr\"",
         "22: error: Route ServerCluster=\"shopClstr\" names no group of the file", 4, 4},
        {"LoadBalanceWeight=\"4\"", "LoadBalanceWeight=\"-4\"",
         "11: error: the Server element is refused: LoadBalanceWeight must be a positive integer: -4",
         4, 4},
        {"<ServerCluster Name=\"main\"", "<ServerCluster Name=\"main\" CloneSeparator=\"::\"",
         "10: error: the ServerCluster element is refused: ServerCluster main: CloneSeparator must "
         "be one character, not '::'", 4, 4},
        // a tag written over two lines is named by the line of its '<'
        {"<Server Name=\"a\" LoadBalanceWeight=\"4\">",
         "<Server Name=\"a\"\n            LoadBalanceWieght=\"4\">",
         "11: warning: unknown attribute LoadBalanceWieght of Server is ignored; did you mean "
         "LoadBalanceWeight?", 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string text = configText();
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        ASSERT_TRUE(writeFileWithMtime(config, text, 1'600'000'300));
        ToolRun run = runTool({"check", config});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.line.empty()) {
            EXPECT_EQ(run.err, "");
        } else {
            std::vector<std::string> lines = linesOf(run.err);
            EXPECT_NE(std::find(lines.begin(), lines.end(), config + ":" + c.line), lines.end())
                << run.err;
        }
        ToolRun strict = runTool({"check", "--strict", config});
        EXPECT_EQ(strict.status, c.strictStatus) << strict.err;
    }
    // both clone IDs the same: at the later server's line
    std::string text = configText();
    text = replaceAll(replaceAll(text, "\"4\">", "\"4\" CloneID=\"4ac\">"), "\"6\">",
                      "\"6\" CloneID=\"4ac\">");
    ASSERT_TRUE(writeFileWithMtime(config, text, 1'600'000'350));
    ToolRun twice = runTool({"check", config});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.err, config + ":14: warning: CloneID '4ac' is used twice in ServerCluster "
                                  "'main' (first on line 11)\n");
    // the good file: no warning, and --strict after FILE changes nothing
    ASSERT_TRUE(writeFileWithMtime(config, configText(), 1'600'000'400));
    ToolRun clean = runTool({"check", config, "--strict"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

// The log goes to standard error in the log's line format at the level asked
// for (any case), not at the Log element's level and never into its file.
TEST_F(ToolTest, LogGoesToStandardErrorAtTheChosenLevel) {
    const std::regex line(
        R"(\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d\.\d{5}\] [0-9a-f]{8} [0-9a-f]{8} - (\w+): .*)");
    ToolRun debug = runTool({"check", config, "--log-level", "dEBUG"});
    EXPECT_EQ(debug.status, 0) << debug.err;
    std::vector<std::string> lines = linesOf(debug.err);
    ASSERT_FALSE(lines.empty());
    bool sawBegin = false;
    for (const std::string& text : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, line)) << text;
        EXPECT_NE(match[1], "TRACE") << text;
        if (text.ends_with("- DEBUG: qv_common: tolvaroUpdateConfig: begin updating configuration"))
            sawBegin = true;
    }
    EXPECT_TRUE(sawBegin) << debug.err;
    EXPECT_NE(debug.err.find("- DEBUG: Config: <Config RefreshInterval=\"60\">"),
              std::string::npos);
    EXPECT_FALSE(exists(logFile));

    ToolRun warn = runTool({"check", config, "--log-level", "Warn"});
    EXPECT_EQ(warn.status, 0);
    EXPECT_EQ(warn.err, "");
}

// A file the reader rejects exits with the reader's status, with the reasons on
// standard error and nothing on standard output. What the core writes to both
// of its streams arrives twice on standard error.
TEST_F(ToolTest, CheckFailsWithTheReadersStatus) {
    struct Case {
        const char* what;
        const char* text;  // null: no file at all
        int status;
        std::string expected;  // on standard error
        int times;
    };
    const Case cases[] = {
        {"syntax error", "<Config>\n  <UriGroup Name=\"u\"\n", 4,
         "qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file\n", 2},
        {"missing group", "<Config><Route UriGroup=\"none\"/></Config>\n", 4,
         "- ERROR: qv_config_parser: resolveConfigRoutes: Failed to set the uri group\n", 1},
        {"no file", nullptr, 3,
         "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file for " + config + "\n",
         1},
        {"no file, log line", nullptr, 3,
         "- ERROR: qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: " + config +
             "\n",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.text != nullptr) {
            ASSERT_TRUE(writeFileWithMtime(config, c.text, 1'600'000'100));
        } else {
            unlink(config.c_str());
        }
        ToolRun run = runTool({"check", config});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(occurrences(run.err, c.expected), c.times) << run.err;
    }
}

// A cluster's own CloneSeparator shows under its group line; where the file
// also sets CloneSeparatorChange, standard error says which one counts. A
// separator that is not one character fails the reading with status 4.
TEST_F(ToolTest, CheckShowsTheCloneSeparator) {
    struct Case {
        const char* attributes;  // added to the "main" cluster
        int status;
        const char* shown;    // the line under "server group: main"; null: none
        const char* warning;  // on standard error; null: nothing there
    };
    const Case cases[] = {
        {" CloneSeparator=\".\"", 0, "  clone separator: .\n", nullptr},
        {" CloneSeparator=\"+\"", 0, "  clone separator: +\n", nullptr},
        {" CloneSeparatorChange=\"true\" CloneSeparator=\".\"", 0, "  clone separator: .\n",
         "tolvaro-plugin: server group main: CloneSeparator '.' wins over CloneSeparatorChange\n"},
        {" CloneSeparatorChange=\"true\"", 0, nullptr, nullptr},
        {" CloneSeparator=\".t\"", 4, nullptr,
         "- ERROR: qv_config_parser: handleServerGroupStart: ServerCluster main: CloneSeparator "
         "must be one character, not '.t'\n"},
    };
    const std::string plainGroup = "<ServerCluster Name=\"main\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        std::string text = configText();
        text.insert(text.find(plainGroup) + plainGroup.size(), c.attributes);
        ASSERT_TRUE(writeFileWithMtime(config, text, 1'600'000'200));
        ToolRun run = runTool({"check", config});
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status != 0) {
            EXPECT_EQ(run.out, "");
        } else {
            std::string expected = std::string("server group: main\n") +
                                   (c.shown != nullptr ? c.shown : "") + "  server: a, weight 2\n";
            EXPECT_TRUE(run.out.starts_with(expected)) << run.out;
            // the other cluster sets none
            EXPECT_EQ(occurrences(run.out, "clone separator"), c.shown != nullptr ? 1 : 0);
        }
        if (c.warning != nullptr) {
            EXPECT_EQ(occurrences(run.err, c.warning), 1) << run.err;
        } else {
            EXPECT_EQ(run.err, "");
        }
    }
}

// route prints the choice of the route matcher: the best route with its groups
// and affinity names, "not handled" with 16 when no route matches and with 6
// when the best route has no server group.
TEST_F(ToolTest, RouteShowsTheChosenRoute) {
    struct Case {
        std::vector<std::string> request;  // HOST PORT URI [options]
        int status;
        std::string out;
    };
    const Case cases[] = {
        {{"shop", "80", "/app/x"},
         0,
         "route: 2\nvirtual host group: shop\nuri group: app\nserver group: shopCluster\n"
         "affinity cookie: SHOPSESSION\naffinity url: shopid\n"},
        {{"www.example", "80", "/app/x"},
         0,
         "route: 1\nvirtual host group: any\nuri group: app\nserver group: main\n"
         "affinity cookie: SHOPSESSION\naffinity url: shopid\n"},
        // a port is decimal, leading zeros and all
        {{"shop", "080", "/app/x"},
         0,
         "route: 2\nvirtual host group: shop\nuri group: app\nserver group: shopCluster\n"
         "affinity cookie: SHOPSESSION\naffinity url: shopid\n"},
        // without VHostMatchingCompat the physical port plays no part
        {{"shop", "80", "/app/x", "--physical-port", "8080"},
         0,
         "route: 2\nvirtual host group: shop\nuri group: app\nserver group: shopCluster\n"
         "affinity cookie: SHOPSESSION\naffinity url: shopid\n"},
        {{"shop", "80", "/static/x"}, 16, "not handled\n"},
        {{"admin", "8443", "/x"}, 6, "not handled\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"route", config};
        args.insert(args.end(), c.request.begin(), c.request.end());
        SCOPED_TRACE(c.request[0] + ":" + c.request[1] + c.request[2]);
        ToolRun run = runTool(args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    ToolRun noGroup = runTool({"route", config, "admin", "8443", "/x"});
    EXPECT_NE(noGroup.err.find(
                  "- ERROR: qv_common: tolvaroFindServerGroup: Failed to get the server group\n"),
              std::string::npos)
        << noGroup.err;
    EXPECT_FALSE(exists(logFile));
}

// With VHostMatchingCompat the physical port, not the Host header's, is matched.
TEST_F(ToolTest, RouteMatchesThePhysicalPortWhenAsked) {
    ASSERT_TRUE(writeFileWithMtime(
        config,
        "<Config VHostMatchingCompat=\"true\">\n"
        "  <VirtualHostGroup Name=\"inner\"><VirtualHost Name=\"*:8080\"/></VirtualHostGroup>\n"
        "  <ServerCluster Name=\"c\"><Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server></ServerCluster>\n"
        "  <Route VirtualHostGroup=\"inner\" ServerCluster=\"c\"/>\n"
        "</Config>\n",
        1'600'000'000));
    ToolRun physical = runTool({"route", config, "shop", "80", "/x", "--physical-port", "8080"});
    EXPECT_EQ(physical.status, 0) << physical.err;
    EXPECT_EQ(physical.out,
              "route: 1\nvirtual host group: inner\nuri group: (none)\nserver group: c\n"
              "affinity cookie: (none)\naffinity url: (none)\n");
    ToolRun logical = runTool({"route", config, "shop", "8080", "/x", "--physical-port", "80"});
    EXPECT_EQ(logical.status, 16);
    EXPECT_EQ(logical.out, "not handled\n");
}

// A command line the tool does not understand prints the usage on standard
// error and exits 64, reading nothing.
TEST_F(ToolTest, UsageErrorsExit64) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", config},
        {"check"},
        {"check", config, "--log-level", "loud"},
        {"check", config, "extra"},
        {"route", config, "shop", "eighty", "/x"},
        {"route", config, "shop", "80"},
        {"route", config, "shop", "80", "/x", "--physical-port", "-1"},
        {"route", config, "shop", "0x50", "/x"},
        {"route", config, "shop", "80", "/x", "--physical-port", "65536"},
        {"request", config, "GET"},
        {"request", config, "GET", "shop/app/x"},
        {"request", config, "GET", "ftp://shop/app/x"},
        {"request", config, "GET", "http://shop:0/app/x"},
        {"request", config, "GET", "http://shop:80x/app/x"},
        {"request", config, "GET", "http://[::1/app/x"},
        {"request", config, "GET", "http:///app/x"},
        {"request", config, "GET", "http://shop/app/a b"},
        {"request", config, "GET", "http://shop/app/%2Fetc"},
        {"request", config, "GET", "http://shop/app/%00"},
        {"request", config, "GET", "http://shop/app/%zz"},
        {"request", config, "G T", "http://shop/app/x"},
        {"request", config, "GET", "http://shop/app/x", "-H", "NoColon"},
        {"request", config, "GET", "http://shop/app/x", "-H", "Bad Name: v"},
        {"request", config, "GET", "http://shop/app/x", "-H", "Host: [::1"},
        {"request", config, "POST", "http://shop/app/x", "--data", "a", "--data-file", config},
        {"request", config, "GET", "http://shop/app/x", "--client-addr", "client.example"},
        {"request", config, "GET", "http://shop/app/x", "--scheme", "ftp"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        ToolRun run = runTool(args);
        EXPECT_EQ(run.status, 64) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("Usage: "), std::string::npos) << run.err;
    }
    EXPECT_FALSE(exists(logFile));
}

// Values of every header called `name` (case-insensitive) in arrival order.
std::vector<std::string> headerValues(const TestRequest& request, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [n, v] : request.headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
    return values;
}

std::string valueOf(const TestRequest& request, const char* name) {
    const std::string* value = request.header(name);
    return value != nullptr ? *value : "(absent)";
}

// Requests taken through the plug-in to a real application server on loopback:
// one route, /app/* on any host, to one server. The Log element names a file
// that must never appear.
class RequestTest : public ToolTest {
   protected:
    void SetUp() override {
        ToolTest::SetUp();
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(writeFileWithMtime(config, configFor(app.port()), 1'600'000'000));
    }

    std::string configFor(int port, const std::string& configAttributes = "",
                          const std::string& clusterAttributes = "") const {
        return "<Config" + configAttributes +
               ">\n"
               "  <Log Name=\"" +
               logFile +
               "\" LogLevel=\"Trace\"/>\n"
               "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
               "  <UriGroup Name=\"app\"><Uri Name=\"/app/*\"/></UriGroup>\n"
               "  <ServerCluster Name=\"main\"" +
               clusterAttributes +
               ">\n"
               "    <Server Name=\"a\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
               std::to_string(port) +
               "\" Protocol=\"http\"/></Server>\n"
               "  </ServerCluster>\n"
               "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n"
               "</Config>\n";
    }

    std::vector<std::string> request(std::vector<std::string> args) const {
        args.insert(args.begin(), {"request", config});
        return args;
    }

    TestAppServer app;
};

// A GET is forwarded as the web server would pass it on (path decoded and
// normalised, encoded again, query as written, the URL's Host header, the
// private headers, a client's own "$QV" header dropped with the ERROR line)
// and the response is written in wire form: the app server's head, then
// "Connection: close", then the body. The Log element's file is not created.
TEST_F(RequestTest, GetIsForwardedAndRelayedInWireForm) {
    ResponsePlan plan;
    plan.echo = true;
    plan.headers = {{"X-App", "one"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    app.setResponse(plan);
    // -H may come before and after the URL.
    ToolRun run = runTool(
        request({"GET", "-H", "X-Test:  yes ",
                 "http://shop.example:8080/app/a%20b/./c/../d?x=%41&y", "-H", "$QVRA: 6.6.6.6"}));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(app.requestCount(), 1);
    TestRequest seen = app.lastRequest();
    EXPECT_TRUE(seen.rawHead.starts_with("GET /app/a%20b/d?x=%41&y HTTP/1.1\r\n")) << seen.rawHead;
    EXPECT_EQ(headerValues(seen, "Host"), std::vector<std::string>{"shop.example:8080"});
    EXPECT_EQ(valueOf(seen, "X-Test"), "yes");
    EXPECT_EQ(headerValues(seen, "$QVRA"), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(valueOf(seen, "$QVRH"), "127.0.0.1");
    EXPECT_EQ(valueOf(seen, "$QVSN"), "shop.example");
    EXPECT_EQ(valueOf(seen, "$QVSP"), "8080");
    EXPECT_EQ(valueOf(seen, "$QVPR"), "HTTP/1.1");
    EXPECT_EQ(valueOf(seen, "$QVIS"), "false");
    EXPECT_EQ(valueOf(seen, "$QVSC"), "http");
    EXPECT_EQ(valueOf(seen, "Content-Length"), "(absent)");
    EXPECT_EQ(run.out,
              "HTTP/1.1 200 OK\r\nX-App: one\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
              "Content-Length: " +
                  std::to_string(seen.raw.size()) + "\r\nConnection: close\r\n\r\n" + seen.raw);
    EXPECT_NE(run.err.find("- ERROR: tolvaro-plugin: cb_get_headers: Skipping header name '$QVRA'; "
                           "This is a restricted Tolvaro header\n"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(exists(logFile));
}

// A chunked response reaches standard output de-chunked, without the
// back end's Transfer-Encoding and Connection headers: the tool's own
// "Connection: close" ends it.
TEST_F(RequestTest, ChunkedResponseIsWrittenUnframed) {
    ResponsePlan plan;
    plan.status = 201;
    plan.reason = "Created";
    plan.headers = {{"Connection", "keep-alive"}, {"Keep-Alive", "timeout=5"}};
    plan.body = "hello chunked world";
    plan.framing = TestFraming::Chunked;
    plan.chunkSize = 4;
    app.setResponse(plan);
    ToolRun run = runTool(request({"GET", "http://shop/app/x"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\nhello chunked world");
}

// A body given on the command line is sent with a Content-Length of its size,
// or with --chunked (or a Transfer-Encoding header of the client's) as a
// chunked body that the plug-in reads in pieces up to the end mark and
// forwards re-chunked, piece by piece.
TEST_F(RequestTest, PostSendsTheBodyCountedOrChunked) {
    std::string big;
    for (int i = 0; i < 10000; ++i) big += (char)('a' + i % 26);
    std::string dataFile = dir.file("body.bin");
    ASSERT_TRUE(writeFileWithMtime(dataFile, big, 1'600'000'000));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string body;
        bool chunked;
    };
    const Case cases[] = {
        {"counted text", {"--data", "name=value&x=1"}, "name=value&x=1", false},
        {"counted file", {"--data-file", dataFile}, big, false},
        {"empty counted", {"--data", ""}, "", false},
        {"chunked file", {"--data-file", dataFile, "--chunked"}, big, true},
        {"empty chunked", {"--chunked"}, "", true},
        {"chunked by header", {"-H", "Transfer-Encoding: chunked", "--data", "abc"}, "abc", true},
    };
    ResponsePlan plan;
    plan.body = "stored";
    app.setResponse(plan);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.clearRecords();
        std::vector<std::string> args{"POST", "http://shop/app/form"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = runTool(request(args));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.ends_with("\r\n\r\nstored")) << run.out;
        ASSERT_EQ(app.requestCount(), 1);
        TestRequest seen = app.lastRequest();
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.chunked, c.chunked);
        if (c.chunked) {
            EXPECT_EQ(valueOf(seen, "Content-Length"), "(absent)");
        } else {
            EXPECT_EQ(valueOf(seen, "Content-Length"), std::to_string(c.body.size()));
        }
    }
    // The 10000 bytes went out as the pieces the tool handed over: 4096, 4096, 1808.
    app.clearRecords();
    ToolRun run =
        runTool(request({"POST", "http://shop/app/form", "--data-file", dataFile, "--chunked"}));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(app.requestCount(), 1);
    std::string raw = app.lastRequest().raw;
    std::string wire = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(wire, "1000\r\n" + big.substr(0, 4096) + "\r\n1000\r\n" + big.substr(4096, 4096) +
                        "\r\n710\r\n" + big.substr(8192) + "\r\n0\r\n\r\n");
}

// The client facts the app server receives: from the URL, from a Host header
// given on the command line, over TLS (--scheme https or an https URL), and
// from --client-addr.
TEST_F(RequestTest, ClientFactsReachTheAppServer) {
    struct Case {
        std::vector<std::string> args;
        std::string host, serverName, serverPort, isSecure, scheme, remoteAddr;
    };
    const Case cases[] = {
        {{"http://shop/app/x"}, "shop", "shop", "80", "false", "http", "127.0.0.1"},
        {{"http://shop:8080/app/x", "-H", "Host: front.example:9000"},
         "front.example:9000",
         "front.example",
         "9000",
         "false",
         "http",
         "127.0.0.1"},
        {{"http://shop/app/x", "--scheme", "https"},
         "shop",
         "shop",
         "443",
         "true",
         "https",
         "127.0.0.1"},
        {{"https://shop:8443/app/x"}, "shop:8443", "shop", "8443", "true", "https", "127.0.0.1"},
        {{"http://[::1]:81/app/x", "--client-addr", "2001:db8::7"},
         "[::1]:81",
         "::1",
         "81",
         "false",
         "http",
         "2001:db8::7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] + " " + c.args[2] : ""));
        app.clearRecords();
        std::vector<std::string> args{"GET"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run = runTool(request(args));
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(app.requestCount(), 1);
        TestRequest seen = app.lastRequest();
        EXPECT_EQ(headerValues(seen, "Host"), std::vector<std::string>{c.host});
        EXPECT_EQ(valueOf(seen, "$QVSN"), c.serverName);
        EXPECT_EQ(valueOf(seen, "$QVSP"), c.serverPort);
        EXPECT_EQ(valueOf(seen, "$QVIS"), c.isSecure);
        EXPECT_EQ(valueOf(seen, "$QVSC"), c.scheme);
        EXPECT_EQ(valueOf(seen, "$QVRA"), c.remoteAddr);
        EXPECT_EQ(valueOf(seen, "$QVRH"), c.remoteAddr);
    }
}

// A URL no route matches exits 16 with nothing on standard output and no
// request sent.
TEST_F(RequestTest, NoRouteExits16) {
    ToolRun run = runTool(request({"GET", "http://shop/static/x"}));
    EXPECT_EQ(run.status, 16) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(app.requestCount(), 0);
}

// When the plug-in fails before any head went out, the exit status is the
// core's and standard output holds the answer a web server gives for it: a
// back end that is not listening (2: 500), a body above PostSizeLimit (9:
// 413), content on a GET with AcceptAllContent off (6: 400).
TEST_F(RequestTest, FailuresGiveTheCoresStatusAndTheWebServersAnswer) {
    struct Case {
        const char* what;
        std::string configAttributes, clusterAttributes;
        std::vector<std::string> args;
        int status;
        std::string statusLine;
        std::string logLine;
    };
    const Case cases[] = {
        {"dead back end",
         "",
         "",
         {"GET", "http://shop/app/x"},
         2,
         "HTTP/1.1 500 Internal Server Error",
         "- ERROR: [127.0.0.1://app/x] qv_common: tolvaroHandleRequest: Failed to handle request "
         "rc=2\n"},
        {"too large",
         "",
         " PostSizeLimit=\"1\"",
         {"POST", "http://shop/app/x", "--data", std::string(1025, 'x')},
         9,
         "HTTP/1.1 413 Request Entity Too Large",
         "- ERROR: qv_common: tolvaroCreateClient: POST (request content) greater than the size "
         "limit; please adjust PostSizeLimit attribute for this server group if you wish to "
         "allow for this. 1025 > 1024.\n"},
        {"content on GET",
         " AcceptAllContent=\"False\"",
         "",
         {"GET", "http://shop/app/x", "--data", "x"},
         6,
         "HTTP/1.1 400 Bad Request",
         "- ERROR: Returning error, content found and AcceptAllContent set to FALSE\n"},
    };
    const uint16_t port = app.port();
    app.stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(writeFileWithMtime(
            config, configFor(port, c.configAttributes, c.clusterAttributes), 1'600'000'000));
        ToolRun run = runTool(request(c.args));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.statusLine + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_NE(run.err.find(c.logLine), std::string::npos) << run.err;
    }
}

}  // namespace

// Java servers send status lines without a reason phrase: they are relayed with
// their bodies and the standard phrase, while a line without a code still fails
// with the reader's message and the line as received.
TEST_F(RequestTest, StatusLinesWithoutAReasonAreRelayed) {
    struct Case {
        std::string raw;
        int status;
        std::string statusLine;  // empty: nothing expected on standard output
        std::string logLine;     // empty: none expected
    };
    const Case cases[] = {
        {"HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", 0, "HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", 0, "HTTP/1.1 200 OK", ""},
        {"HTTP/1.1 404 \r\nContent-Length: 4\r\n\r\nnope", 0, "HTTP/1.1 404 Not Found", ""},
        {"HTTP/1.1 299 \r\nContent-Length: 2\r\n\r\nok", 0, "HTTP/1.1 299 ", ""},
        {"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok", 2, "HTTP/1.1 500 Internal Server Error",
         "- ERROR: lib_htresponse: htresponseRead: Response code 0 received. Error occured in "
         "reading response 1.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        ResponsePlan plan;
        plan.raw = c.raw;
        plan.closeAfterResponse = true;
        app.setResponse(plan);
        ToolRun run = runTool(request({"GET", "http://shop/app/x"}));
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.statusLine + "\r\n")) << run.out;
        if (c.status == 0) {
            const std::string body = c.raw.substr(c.raw.find("\r\n\r\n") + 4);
            EXPECT_TRUE(run.out.ends_with("\r\n\r\n" + body)) << run.out;
        }
        if (!c.logLine.empty()) {
            EXPECT_NE(run.err.find(c.logLine), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("lib_htresponse: htresponseRead: The status line received was "
                                   "|HTTP/1.1 OK|"),
                      std::string::npos)
                << run.err;
        }
    }
}

// A POST waits for "100 Continue" only a moment: a bare "HTTP/1.1 100 " lets the
// body go, so does a server that never answers the expectation (one that waits
// for the body, or an HTTP/1.0 server), within about a second; a server that
// answers at once with a final status gets no body and that answer is the
// client's.
TEST_F(RequestTest, ContinueIsAwaitedBrieflyAndAFinalAnswerIsRelayed) {
    const std::string body(5000, 'p');
    struct Case {
        const char* what;
        ContinueMode mode;
        std::string continueLine;
        std::string raw;  // a crafted answer instead of the built one
        std::string statusLine;
        bool bodyArrives;
    };
    const Case cases[] = {
        {"bare interim line", ContinueMode::Send, "HTTP/1.1 100 ", "", "HTTP/1.1 200 OK", true},
        {"never answered", ContinueMode::Ignore, "", "", "HTTP/1.1 200 OK", true},
        {"HTTP/1.0 server", ContinueMode::Ignore, "", "HTTP/1.0 200 OK\r\n\r\nold", "HTTP/1.1 200 OK",
         true},
        {"refused with 417", ContinueMode::Refuse, "", "", "HTTP/1.1 417 Expectation Failed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.clearRecords();
        app.setContinueMode(c.mode);
        if (!c.continueLine.empty()) app.setContinueLine(c.continueLine);
        ResponsePlan plan;
        if (c.mode == ContinueMode::Refuse) {
            plan.status = 417;
            plan.reason = "Expectation Failed";
            plan.closeAfterResponse = true;
        }
        plan.raw = c.raw;
        plan.closeAfterResponse = plan.closeAfterResponse || !c.raw.empty();
        app.setResponse(plan);
        ToolRun run = runTool(
            request({"POST", "http://shop/app/form", "--data", body, "--log-level", "Detail"}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.out.starts_with(c.statusLine + "\r\n")) << run.out;
        ASSERT_EQ(app.requestCount(), 1);
        TestRequest seen = app.lastRequest();
        EXPECT_EQ(seen.bodyRead, c.bodyArrives);
        EXPECT_EQ(seen.body, c.bodyArrives ? body : "");
        // The body went after the default one-second wait, not after ServerIOTimeout.
        const bool waited = run.err.find("lib_htrequest: htrequestWrite: No continue response "
                                         "within 1000 ms; sending the content") != std::string::npos;
        EXPECT_EQ(waited, c.mode == ContinueMode::Ignore) << run.err;
    }
    app.setContinueMode(ContinueMode::Send);
}

// route resolves the URI's dot segments as request and the web server do, and
// an unreadable data file exits 66 with the system's reason, whatever the file.
TEST_F(ToolTest, RouteResolvesDotSegmentsAndUnreadableDataExits66) {
    ToolRun climbed = runTool({"route", config, "shop", "80", "/app/../admin/x"});
    EXPECT_EQ(climbed.status, 16) << climbed.out << climbed.err;
    EXPECT_EQ(climbed.out, "not handled\n");
    ToolRun back = runTool({"route", config, "shop", "80", "/other/../app/./x"});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(back.out.starts_with("route: 2\n")) << back.out;

    const std::pair<const char*, const char*> files[] = {
        {"/nonexistent/body", "No such file or directory"},
        {"/proc/self/mem", "Input/output error"},
        {"/tmp", "Is a directory"},
    };
    for (const auto& [file, reason] : files) {
        ToolRun run = runTool({"request", config, "POST", "http://shop/app/x", "--data-file", file});
        EXPECT_EQ(run.status, 66) << file << run.err;
        EXPECT_NE(run.err.find(std::string("cannot read ") + file + ": " + reason),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(run.out, "");
    }
}
