#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config_files.h"

extern char** environ;

namespace {

const std::string TOOL = TOLVARO_BINARY_DIR "/tools/tolvaro-plugin";

struct ToolRun {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

// Runs the built tool with `args` and collects both output streams.
ToolRun runTool(const std::vector<std::string>& args) {
    ToolRun run;
    int out[2];
    int err[2];
    if (pipe(out) != 0) return run;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv{const_cast<char*>(TOOL.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, TOOL.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);

    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (spawned == 0 && open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, (size_t)n);
            } else {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(out[0]);
    close(err[0]);
    int wstatus = 0;
    if (spawned == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
        run.status = WEXITSTATUS(wstatus);
    }
    return run;
}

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
              "server group: shopCluster\n"
              "  server: c, weight 1\n"
              "    transport: http 127.0.0.1:9090\n"
              "route 1: virtual host group any, uri group app, server group main\n"
              "route 2: virtual host group shop, uri group app, server group shopCluster\n"
              "route 3: virtual host group admin, uri group (none), server group (none)\n"
              "log: " +
                  logFile + ", level Trace\n");
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(logFile));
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

}  // namespace
