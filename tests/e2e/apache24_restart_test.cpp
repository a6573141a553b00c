// httpd 2.4 restarts (a new configuration generation in the same parent) with
// a plugin-cfg.xml that cannot be read: httpd goes on with the configuration
// the parent read at its previous start or restart, and says why.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// /app/* on any host to the server at `port`; the children look at the file every second.
std::string routeTo(const ApacheServer& httpd, uint16_t port) {
    return httpd.pluginConfig(mainClusterElements(serverElement("s1", port)),
                              "RefreshInterval=\"1\"");
}

// Which back end answered a GET: 1 or 2 by the request counts, 0 for none, -1 for a failure.
int whoAnswers(const ApacheServer& httpd, const TestAppServer& one, const TestAppServer& two) {
    int before1 = one.requestCount(), before2 = two.requestCount();
    HttpReply reply = httpExchange(httpd.port(), httpRequest("GET", "/app/x", "a.test"));
    if (reply.status != 200) return -1;
    if (one.requestCount() > before1) return 1;
    if (two.requestCount() > before2) return 2;
    return 0;
}

// The lines of httpd's error log written after `from` bytes.
std::vector<std::string> linesAfter(const std::string& log, size_t from) {
    std::vector<std::string> lines;
    std::istringstream in(log.substr(std::min(from, log.size())));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether one line of `lines` is an error-level line of the module that ends
// with `text`: the message whole on its own line.
bool hasWholeErrorLine(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find("[app_server_http:error]") != std::string::npos &&
            line.size() >= text.size() &&
            line.compare(line.size() - text.size(), text.size(), text) == 0)
            return true;
    return false;
}

struct RestartCase {
    const char* name;
    int signal;
    enum { Truncated, Missing } fault;
};

class Apache24Restart : public ::testing::TestWithParam<RestartCase> {};

// A restart with a broken (or missing) file keeps the parent's previous
// configuration, with the reasons as whole error lines in httpd's error log
// and in the plug-in log. The children take the file once it is whole again;
// a restart that reads it makes it the one to keep the next time.
TEST_P(Apache24Restart, KeepsThePreviousConfigurationAndSaysWhy) {
    const RestartCase& c = GetParam();
    ApacheServer httpd(MODULE_DIR);
    TestAppServer one, two;
    ASSERT_TRUE(one.start());
    ASSERT_TRUE(two.start());
    ApacheConfig config;
    config.pluginConfig = routeTo(httpd, one.port());
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why;
    ASSERT_EQ(whoAnswers(httpd, one, two), 1);

    const std::string file = httpd.path("plugin-cfg.xml");
    const std::string toTwo = routeTo(httpd, two.port());
    // Breaks the file: cut inside the cluster (after the Log element), or gone.
    auto breakFile = [&] {
        if (c.fault == RestartCase::Truncated)
            return httpd.writeFile("plugin-cfg.xml", toTwo.substr(0, toTwo.find("<Transport") + 20));
        return unlink(file.c_str()) == 0;
    };
    std::vector<std::string> reasons = {
        "qv_common: tolvaroInit: Failed to load the config file",
        "qv_common: tolvaroInit: Using the configuration read at the previous start; " + file +
            " could not be read"};
    // A truncated file installs its own log before the fault, so its first
    // reasons go there and reach httpd's log only afterwards; a missing file's
    // go to httpd's log and reach the plug-in log afterwards.
    if (c.fault == RestartCase::Truncated) {
        reasons.insert(reasons.begin(),
                       {"qv_config_parser: configParserParse: Failed to parse the config file " + file,
                        "qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:"});
    } else {
        reasons.insert(reasons.begin(),
                       "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: " + file);
    }

    // the first restart with the fault: the first start's configuration serves
    ASSERT_TRUE(breakFile());
    size_t errorFrom = httpd.errorLog().size(), pluginFrom = httpd.pluginLog().size();
    ASSERT_TRUE(httpd.restart(c.signal, &why)) << why;
    EXPECT_EQ(whoAnswers(httpd, one, two), 1);
    std::vector<std::string> errorLines = linesAfter(httpd.errorLog(), errorFrom);
    std::string pluginLog = httpd.pluginLog().substr(pluginFrom);
    for (const std::string& reason : reasons) {
        EXPECT_TRUE(hasWholeErrorLine(errorLines, reason)) << reason << "\n" << httpd.errorLog();
        EXPECT_NE(pluginLog.find("ERROR: " + reason + "\n"), std::string::npos)
            << reason << "\n" << pluginLog;
    }
    EXPECT_EQ(countOccurrences(pluginLog, "PLUGIN: Plugins loaded."), 1) << pluginLog;

    // the whole file again: the children read it within their refresh interval
    ASSERT_TRUE(httpd.writeFile("plugin-cfg.xml", toTwo));
    int answered = 0;
    for (int i = 0; i < 100 && answered != 2; ++i) {
        answered = whoAnswers(httpd, one, two);
        if (answered != 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 2);

    // a restart that reads the file; broken once more, that one is kept
    ASSERT_TRUE(httpd.restart(c.signal, &why)) << why;
    EXPECT_EQ(whoAnswers(httpd, one, two), 2);
    ASSERT_TRUE(breakFile());
    ASSERT_TRUE(httpd.restart(c.signal, &why)) << why;
    EXPECT_EQ(whoAnswers(httpd, one, two), 2);

    ASSERT_TRUE(httpd.stop());
    EXPECT_EQ(httpd.faults(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Apache24Restart,
    ::testing::Values(RestartCase{"GracefulTruncated", SIGUSR1, RestartCase::Truncated},
                      RestartCase{"FullTruncated", SIGHUP, RestartCase::Truncated},
                      RestartCase{"GracefulMissing", SIGUSR1, RestartCase::Missing}),
    [](const ::testing::TestParamInfo<RestartCase>& p) { return std::string(p.param.name); });

}  // namespace
