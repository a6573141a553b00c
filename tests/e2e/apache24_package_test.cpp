// The packaged install: cmake --install into a scratch prefix puts the module
// and its a2enmod files, a sample plugin-cfg.xml and a logrotate snippet in
// Apache's layout under that prefix, and httpd loads the module through the
// a2enmod-style mods-enabled links alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "apache_harness.h"
#include "config_files.h"
#include "program_run.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Installs, enables the module as a2enmod does (links in mods-enabled), points
// the installed plugin-cfg.xml at a test application server, and serves a
// routed request through the installed module.
TEST(Apache24Package, ScratchInstallLoadsThroughA2enmodFiles) {
    TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    // httpd's children read the files under the scratch prefix
    ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
    ProgramRun install = runProgram(
        "cmake", {"--install", TOLVARO_BINARY_DIR, "--prefix", scratch.path(), "--component", "apache"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;

    const std::string prefix = scratch.path();
    const std::string mods = prefix + "/etc/apache2/mods-available";
    const std::string module = prefix + "/lib/apache2/modules/mod_app_server_http24.so";
    struct stat status;
    ASSERT_EQ(stat(module.c_str(), &status), 0) << install.out;
    EXPECT_NE(readText(mods + "/app_server_http.load")
                  .find("LoadModule app_server_http_module " + module + "\n"),
              std::string::npos);
    const std::string cfg = prefix + "/etc/tolvaro/plugin-cfg.xml";
    EXPECT_NE(readText(mods + "/app_server_http.conf").find("TolvaroPluginConfig " + cfg + "\n"),
              std::string::npos);
    EXPECT_EQ(stat((cfg + ".sample").c_str(), &status), 0);
    std::string rotate = readText(prefix + "/etc/logrotate.d/tolvaro-plugin");
    EXPECT_NE(rotate.find(prefix + "/var/log/apache2/plugin.log {"), std::string::npos) << rotate;
    EXPECT_NE(rotate.find("\tcreate 640 www-data adm\n"), std::string::npos) << rotate;

    // a2enmod: links in mods-enabled
    const std::string enabled = prefix + "/etc/apache2/mods-enabled";
    ASSERT_EQ(mkdir(enabled.c_str(), 0755), 0);
    for (const char* name : {"app_server_http.load", "app_server_http.conf"})
        ASSERT_EQ(symlink(("../mods-available/" + std::string(name)).c_str(),
                          (enabled + "/" + name).c_str()),
                  0);

    TestAppServer app;
    ASSERT_TRUE(app.start());
    std::string sample = readText(cfg);
    size_t at = sample.find("Port=\"9080\"");
    ASSERT_NE(at, std::string::npos) << sample;
    sample.replace(at, 11, "Port=\"" + std::to_string(app.port()) + "\"");
    at = sample.find("RefreshInterval=\"60\"");
    ASSERT_NE(at, std::string::npos) << sample;
    sample.replace(at, 20, "RefreshInterval=\"1\"");
    std::ofstream(cfg) << sample;
    // the children write the installed log directory
    ASSERT_EQ(chmod((prefix + "/var/log/apache2").c_str(), 0777), 0);

    ApacheServer httpd(MODULE_DIR);  // for the sanitizer preload list only
    ApacheConfig config;
    config.loadModule = false;
    config.directive = "";
    config.extra = "IncludeOptional " + enabled + "/*.load\nIncludeOptional " + enabled + "/*.conf\n";
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();
    HttpReply routed = httpExchange(httpd.port(), httpRequest("GET", "/app/hello", "localhost"));
    EXPECT_EQ(routed.status, 200) << routed.raw << httpd.errorLog();
    HttpReply local = httpExchange(httpd.port(), httpRequest("GET", "/elsewhere", "localhost"));
    EXPECT_EQ(local.status, 404) << local.raw;

    // The root parent made the log; it belongs to the children's user, and a
    // LogLevel change reaches the children (same file: only the level changes).
    const std::string log = prefix + "/var/log/apache2/plugin.log";
    ASSERT_EQ(stat(log.c_str(), &status), 0);
    if (geteuid() == 0) {
        EXPECT_NE(status.st_uid, 0u) << "the plug-in log stayed root's";
    }
    std::string traced = readText(cfg);
    at = traced.find("LogLevel=\"Error\"");
    ASSERT_NE(at, std::string::npos);
    traced.replace(at, std::string("LogLevel=\"Error\"").size(), "LogLevel=\"Trace\"");
    ASSERT_TRUE(writeFileWithMtime(cfg, traced, time(nullptr) + 5));
    bool sawTrace = false;
    for (int i = 0; i < 40 && !sawTrace; ++i) {
        httpExchange(httpd.port(), httpRequest("GET", "/app/again", "localhost"));
        sawTrace = readText(log).find("- TRACE: ") != std::string::npos;
        if (!sawTrace) usleep(250000);
    }
    EXPECT_TRUE(sawTrace) << readText(log) << httpd.errorLog();
    EXPECT_EQ(readText(log).find("Failed to open log file"), std::string::npos) << readText(log);
    EXPECT_TRUE(httpd.stop());
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
