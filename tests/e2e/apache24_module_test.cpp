// The httpd 2.4 module as httpd meets it: what it exports, how it starts,
// refuses bad configurations, lives through a new generation and shuts down.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// A configuration with one route, /app/* on any host, to `port`.
std::string oneRoute(const ApacheServer& httpd, uint16_t port,
                     const std::string& logLevel = "Error") {
    return httpd.pluginConfig(mainClusterElements(serverElement("s1", port)), "", logLevel);
}

// The dynamic symbols the module defines: httpd looks up the module record
// and nothing else may leak out of it.
TEST(Apache24Module, ExportsOnlyTheModuleRecord) {
    std::string command = "nm -D --defined-only " + MODULE_DIR + "/mod_app_server_http24.so";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        size_t space = text.find_last_of(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(names, std::set<std::string>{"app_server_http_module"});
}

struct StartupCase {
    const char* name;
    // What the configuration gets wrong.
    enum { VirtualHostDirective, NoDirective, MissingFile, SyntaxError } fault;
    std::vector<std::string> errorLogLines;  // expected in httpd's error log, in order
    std::vector<std::string> outputLines;    // expected on httpd's standard output or error
};

class Apache24Startup : public ::testing::TestWithParam<StartupCase> {};

// A configuration that cannot work stops httpd during start-up with status
// 1, and the logs say exactly why.
TEST_P(Apache24Startup, StopsHttpdWithTheReason) {
    const StartupCase& c = GetParam();
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ApacheConfig config;
    config.pluginConfig = oneRoute(httpd, app.port());
    std::string missing = httpd.path("no-such-dir/plugin-cfg.xml");
    switch (c.fault) {
        case StartupCase::VirtualHostDirective:
            config.directive = "";
            config.extra =
                "<VirtualHost 127.0.0.1:*>\n  TolvaroPluginConfig plugin-cfg.xml\n</VirtualHost>";
            break;
        case StartupCase::NoDirective:
            config.directive = "";
            break;
        case StartupCase::MissingFile:
            config.directive = "TolvaroPluginConfig no-such-dir/plugin-cfg.xml";
            break;
        case StartupCase::SyntaxError:
            config.pluginConfig = "<?xml version=\"1.0\"?>\n<Config>\n  <UriGroup Name=\"x\"\n";
            break;
    }
    ASSERT_EQ(httpd.runUntilExit(config), 1) << httpd.output() << httpd.errorLog();

    auto expand = [&](std::string text) {
        size_t at = text.find("{missing}");
        if (at != std::string::npos) text.replace(at, 9, missing);
        return text;
    };
    std::string log = httpd.errorLog();
    size_t from = 0;
    for (const std::string& line : c.errorLogLines) {
        size_t at = log.find(expand(line), from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << expand(line) << "\n"
                                         << log;
        from = at;
    }
    std::string output = httpd.output();
    for (const std::string& line : c.outputLines)
        EXPECT_NE(output.find(expand(line)), std::string::npos) << expand(line) << "\n" << output;
    // Nothing was initialised by a dry run that could hide the failure.
    EXPECT_EQ(httpd.faults(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Apache24Startup,
    ::testing::Values(
        StartupCase{
            "DirectiveInVirtualHost",
            StartupCase::VirtualHostDirective,
            {},
            {"Syntax error on line",
             "mod_app_server_http: as_config: TolvaroPluginConfig is allowed only in the main "
             "server configuration, not inside <VirtualHost>: one plug-in configuration serves "
             "every virtual host of the server"}},
        StartupCase{
            "NoDirective",
            StartupCase::NoDirective,
            {"Initializing the Tolvaro Plugin",
             "qv_common: tolvaroInit: no configuration filename specified",
             "mod_app_server_http: as_init: unable to initialize tolvaro", "Configuration Failed"},
            {}},
        StartupCase{
            "MissingFile",
            StartupCase::MissingFile,
            {"Initializing the Tolvaro Plugin",
             "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: {missing}",
             "qv_common: tolvaroInit: Failed to load the config file",
             "mod_app_server_http: as_init: unable to initialize tolvaro", "Configuration Failed"},
            {"qv_common: tolvaroUpdateConfig: Failed to stat plugin config file for {missing}"}},
        StartupCase{
            "SyntaxError",
            StartupCase::SyntaxError,
            {"qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:",
             "qv_common: tolvaroInit: Failed to load the config file",
             "mod_app_server_http: as_init: unable to initialize tolvaro", "Configuration Failed"},
            {"qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file"}}),
    [](const ::testing::TestParamInfo<StartupCase>& p) { return std::string(p.param.name); });

// The core starts once per configuration generation, never in the dry run;
// a graceful restart tears the old configuration down and brings a new one up
// that routes as before; shutdown destroys it in the parent, cleanly.
TEST(Apache24Lifecycle, OneCoreStartPerGenerationAndCleanShutdown) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ApacheConfig config;
    config.pluginConfig = oneRoute(httpd, app.port(), "Debug");
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    EXPECT_EQ(countOccurrences(httpd.errorLog(), "Initializing the Tolvaro Plugin"), 1);
    EXPECT_EQ(
        countOccurrences(httpd.errorLog(),
                         "PLUGIN: mod_app_server_http: apache_log_header: Tolvaro Plugins loaded."),
        1);
    EXPECT_EQ(countOccurrences(httpd.pluginLog(), "PLUGIN: Plugins loaded."), 1);

    HttpReply before = httpExchange(httpd.port(), httpRequest("GET", "/app/one", "a.test"));
    EXPECT_EQ(before.status, 200) << before.raw;

    ASSERT_TRUE(httpd.restartGracefully(&why)) << why;
    EXPECT_EQ(countOccurrences(httpd.errorLog(), "Initializing the Tolvaro Plugin"), 2);
    EXPECT_EQ(countOccurrences(httpd.pluginLog(), "PLUGIN: Plugins loaded."), 2);
    // the first generation's configuration went with its pool
    EXPECT_EQ(
        countOccurrences(httpd.pluginLog(), "qv_config: configDestroy: Destroying the config"), 1);

    HttpReply after = httpExchange(httpd.port(), httpRequest("GET", "/app/two", "a.test"));
    EXPECT_EQ(after.status, 200) << after.raw;
    EXPECT_EQ(app.requestCount(), 2);

    pid_t parent = httpd.pid();
    ASSERT_TRUE(httpd.stop());
    char parentId[16];
    snprintf(parentId, sizeof parentId, "%08x", (unsigned)parent);
    std::string destroyed = std::string(parentId) + " ";
    std::string log = httpd.pluginLog();
    EXPECT_EQ(countOccurrences(log, "qv_config: configDestroy: Destroying the config"), 2) << log;
    size_t last = log.rfind("qv_config: configDestroy: Destroying the config");
    size_t lineStart = log.rfind('\n', last);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    EXPECT_NE(log.substr(lineStart, last - lineStart).find(destroyed), std::string::npos)
        << "not destroyed by the parent: " << log.substr(lineStart, last - lineStart);
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
