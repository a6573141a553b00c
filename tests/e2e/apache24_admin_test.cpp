// What an Apache administrator relies on around the routes: TolvaroRouting off
// keeps a <Location> or <Directory> with Apache under a catch-all route, and
// "apachectl -t" reads plugin-cfg.xml as start-up does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "apache_harness.h"
#include "config_files.h"
#include "program_run.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// Everything, on any host, to the application server at `port`.
std::string catchAll(const ApacheServer& httpd, uint16_t port) {
    return httpd.pluginConfig(
        "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"all\"><Uri Name=\"/*\"/></UriGroup>\n"
        "  <ServerCluster Name=\"main\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" "
        "Port=\"" + std::to_string(port) + "\" Protocol=\"http\"/></Server></ServerCluster>\n"
        "  <Route VirtualHostGroup=\"any\" UriGroup=\"all\" ServerCluster=\"main\"/>\n");
}

// Under a /* route, /server-status stays with mod_status and a <Directory>
// that turns routing off is served from the disk; the rest still goes to the
// application server.
TEST(Apache24Admin, RoutingOffKeepsLocationsAndDirectoriesWithApache) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(httpd.writeFile("htdocs/static/hello.txt", "from the disk\n"));
    ApacheConfig config;
    config.pluginConfig = catchAll(httpd, app.port());
    config.extra = "LoadModule status_module /usr/lib/apache2/modules/mod_status.so\n"
                   "<Location /server-status>\n  SetHandler server-status\n"
                   "  TolvaroRouting off\n</Location>\n"
                   "<Directory \"" + httpd.path("htdocs/static") + "\">\n  TolvaroRouting off\n"
                   "</Directory>\n";
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();

    HttpReply status = httpExchange(httpd.port(), httpRequest("GET", "/server-status?auto", "localhost"));
    EXPECT_EQ(status.status, 200) << status.raw;
    EXPECT_NE(status.body.find("ServerVersion:"), std::string::npos) << status.body;
    HttpReply file = httpExchange(httpd.port(), httpRequest("GET", "/static/hello.txt", "localhost"));
    EXPECT_EQ(file.status, 200) << file.raw;
    EXPECT_EQ(file.body, "from the disk\n");
    int before = app.requestCount();
    HttpReply routed = httpExchange(httpd.port(), httpRequest("GET", "/anything", "localhost"));
    EXPECT_EQ(routed.status, 200) << routed.raw;
    EXPECT_EQ(app.requestCount(), before + 1);
    EXPECT_EQ(httpd.faults(), "");
}

// The access log names the cluster, server, clone ID and address that
// answered and says whether the request failed over: one server of two
// refuses connections, so a request that tried it first is marked as failed over.
TEST(Apache24Admin, AccessLogShowsTheAnsweringServer) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    const uint16_t closed = pickFreePort();
    ApacheConfig config;
    config.pluginConfig = httpd.pluginConfig(
        "  <UriGroup Name=\"all\"><Uri Name=\"/*\"/></UriGroup>\n"
        "  <ServerCluster Name=\"shop\">\n"
        "    <Server Name=\"gone\" CloneID=\"c1\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
        std::to_string(closed) + "\" Protocol=\"http\"/></Server>\n"
        "    <Server Name=\"live\" CloneID=\"c2\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
        std::to_string(app.port()) + "\" Protocol=\"http\"/></Server>\n"
        "  </ServerCluster>\n"
        "  <Route UriGroup=\"all\" ServerCluster=\"shop\"/>\n");
    config.extra =
        "LogFormat \"%U %{TOLVARO_CLUSTER}e %{TOLVARO_SERVER}e %{TOLVARO_CLONE_ID}e "
        "%{TOLVARO_FAILOVER}e %{TOLVARO_BACKEND}n\" tolvaro\n"
        "CustomLog \"" + httpd.path("access.log") + "\" tolvaro\n";
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();
    for (const char* path : {"/a", "/b", "/c"}) {
        HttpReply reply = httpExchange(httpd.port(), httpRequest("GET", path, "localhost"));
        EXPECT_EQ(reply.status, 200) << reply.raw;
    }
    ASSERT_TRUE(httpd.stop());
    std::ifstream in(httpd.path("access.log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    const std::string backend = "127.0.0.1:" + std::to_string(app.port());
    int failedOver = 0;
    for (const std::string& line : lines) {
        bool first = line == "/a shop live c2 1 " + backend || line == "/b shop live c2 1 " + backend;
        failedOver += first ? 1 : 0;
        EXPECT_TRUE(first || line.ends_with(" shop live c2 0 " + backend)) << line;
    }
    // the first request (at least) met the refusing server first
    EXPECT_GE(failedOver, 1);

    // The error log tells of the refused connection and the mark-down, with
    // the client's address, once for each time the plug-in log does.
    std::string errors = httpd.errorLog();
    std::istringstream errorLines(errors);
    int refused = 0;
    int markedDown = 0;
    for (std::string line; std::getline(errorLines, line);) {
        if (line.find("[client 127.0.0.1:") == std::string::npos) continue;
        if (line.find("qv_common: tolvaroGetStream: Failed to connect to app server on host "
                      "'127.0.0.1', OS err=111 (Connection refused)") != std::string::npos)
            ++refused;
        if (line.find("qv_server: serverSetFailoverStatus: Marking gone down") != std::string::npos)
            ++markedDown;
    }
    std::string plugin = httpd.pluginLog();
    EXPECT_GE(markedDown, 1) << errors;
    EXPECT_EQ(markedDown, countOccurrences(plugin, "Marking gone down")) << errors << plugin;
    EXPECT_EQ(refused, countOccurrences(plugin, "Failed to connect to app server on host")) << errors;
    EXPECT_GE(refused, 1) << errors;
}

// What the plug-in writes to its standard streams reaches httpd's error log
// as whole lines with the module's tag: after a reload that fails in a child
// and a graceful restart that finds the file still broken, every line of
// error.log is one of httpd's, and the reasons are among them, once each.
TEST(Apache24Admin, ErrorLogHasWholeLinesOnly) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ApacheConfig config;
    config.pluginConfig = catchAll(httpd, app.port());
    size_t at = config.pluginConfig.find("<Config ");
    ASSERT_NE(at, std::string::npos);
    config.pluginConfig.insert(at + 8, "RefreshInterval=\"0\"");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();
    ASSERT_EQ(httpExchange(httpd.port(), httpRequest("GET", "/x", "localhost")).status, 200);

    // broken, and newer: the next request's reading fails in the child
    ASSERT_TRUE(writeFileWithMtime(httpd.path("plugin-cfg.xml"),
                                   "<?xml version=\"1.0\"?>\n<Config>\n  <UriGroup Name=\"u\"\n",
                                   time(nullptr) + 10));
    // a request in a later second than the reading looks at the file again
    bool reloadFailed = false;
    for (int i = 0; i < 40 && !reloadFailed; ++i) {
        httpExchange(httpd.port(), httpRequest("GET", "/x", "localhost"));
        reloadFailed = httpd.pluginLog().find("Config reloading FAILED") != std::string::npos;
        if (!reloadFailed) usleep(100000);
    }
    ASSERT_TRUE(reloadFailed) << httpd.pluginLog();
    ASSERT_TRUE(httpd.restartGracefully(&why)) << why << httpd.errorLog();
    EXPECT_EQ(httpExchange(httpd.port(), httpRequest("GET", "/x", "localhost")).status, 200);
    ASSERT_TRUE(httpd.stop());

    std::string errors = httpd.errorLog();
    std::istringstream lines(errors);
    int failedReadings = 0;  // one in the child, one in the restarting parent
    for (std::string line; std::getline(lines, line);) {
        // httpd's own prefix: [time] [module:level] ...
        EXPECT_TRUE(line.starts_with("[") && line.find("] [") != std::string::npos) << line;
        if (line.find("[app_server_http:error]") != std::string::npos &&
            line.ends_with("] qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file"))
            ++failedReadings;
    }
    EXPECT_GE(failedReadings, 2) << errors;
    EXPECT_EQ(errors.find("qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file["),
              std::string::npos)
        << errors;
    EXPECT_EQ(httpd.faults(), "");
}

// "apache2 -t" with the harness's httpd.conf and the sanitizer runtimes the
// module needs; both streams together.
ProgramRun configTest(const ApacheServer& httpd) {
    std::ifstream in(MODULE_DIR + "/sanitizer-preload.txt");
    std::string preload;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) preload += (preload.empty() ? "" : ":") + line;
    return runProgram("env", {"LD_PRELOAD=" + preload, "ASAN_OPTIONS=detect_leaks=0",
                              "/usr/sbin/apache2", "-t", "-f", httpd.path("httpd.conf")});
}

// apachectl -t reads plugin-cfg.xml with the plug-in's reader: a good file
// passes (its warnings on standard error), a broken one fails with the
// reader's reason, naming the element at fault; no log file is made.
TEST(Apache24Admin, ConfigTestFailsWithTheReadersReason) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ApacheConfig config;
    const std::string good = catchAll(httpd, app.port());
    config.pluginConfig = good;
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();  // writes httpd.conf
    ASSERT_TRUE(httpd.stop());
    unlink(httpd.pluginLogPath().c_str());
    const std::string file = httpd.path("plugin-cfg.xml");

    ProgramRun ok = configTest(httpd);
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_NE((ok.out + ok.err).find("Syntax OK"), std::string::npos) << ok.out << ok.err;

    struct Case {
        std::string from, to;  // the broken variant of the good file
        int status;
        std::string said;  // on httpd's output
    };
    const Case cases[] = {
        {"Port=\"", "LoadBalanceWieght=\"2\" Port=\"", 0,
         file + ":6: warning: unknown attribute LoadBalanceWieght of Transport is ignored"},
        {"ServerCluster=\"main\"/>", "ServerCluster=\"mian\"/>", 1,
         "plugin-cfg.xml cannot be used: " + file +
             ":7: Route ServerCluster=\"mian\" names no group of the file"},
        {"<Server Name=\"s1\">", "<Server Name=\"s1\" LoadBalanceWeight=\"-1\">", 1,
         "plugin-cfg.xml cannot be used: " + file +
             ":6: the Server element is refused (qv_config_parser: handleServerStart: "
             "LoadBalanceWeight must be a positive integer: -1)"},
        {"</Config>", "", 1, "plugin-cfg.xml cannot be used: lib_sxp: sxpParse:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        std::string text = good;
        size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, c.from.size(), c.to);
        ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", text));
        ProgramRun run = configTest(httpd);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    }
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", good));
    unlink(file.c_str());
    ProgramRun missing = configTest(httpd);
    EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
    EXPECT_NE((missing.out + missing.err).find("plugin-cfg.xml cannot be used: lib_sxp: sxpCreate: Can't open"),
              std::string::npos)
        << missing.out << missing.err;
    EXPECT_NE(access(httpd.pluginLogPath().c_str(), F_OK), 0) << "a configuration test made the log";
}

}  // namespace
