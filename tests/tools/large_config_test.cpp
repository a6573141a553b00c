// A large generated plugin-cfg.xml (bench/gen_large_config.py) read by the
// tolvaro-plugin tool: every group, server, transport and route arrives, and
// requests take the routes the generator built them for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config_files.h"
#include "program_run.h"

namespace {

const std::string TOOL = TOLVARO_BINARY_DIR "/tools/tolvaro-plugin";
const std::string GENERATOR = TOLVARO_SOURCE_DIR "/bench/gen_large_config.py";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    return fields;
}

// Numbers of summary lines of each kind, named as in the generator's counts file.
std::map<std::string, int> summaryCounts(const std::string& summary) {
    std::map<std::string, int> counts{
        {"server_groups", 0}, {"servers", 0}, {"transports", 0}, {"routes", 0}};
    for (const std::string& line : linesOf(summary)) {
        if (line.starts_with("server group: "))
            ++counts["server_groups"];
        else if (line.starts_with("  server: "))
            ++counts["servers"];
        else if (line.starts_with("    transport: "))
            ++counts["transports"];
        else if (line.starts_with("route "))
            ++counts["routes"];
    }
    return counts;
}

class LargeConfigTest : public ::testing::Test {
   protected:
    // One file for the whole suite: a third of the benchmark's default size,
    // so that the twenty-one tool runs stay quick in the sanitizer build.
    static void SetUpTestSuite() {
        dir = new TempDir();
        config = dir->file("plugin-cfg.xml");
        generated = runProgram("python3", {GENERATOR, config, "--clusters", "100",
                                           "--vhost-groups", "100", "--uri-groups", "100",
                                           "--routes", "1000", "--overrides", "4", "--probes",
                                           "20", "--seed", "7"});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(dir->path().empty());
        struct stat status;
        ASSERT_EQ(stat(TOOL.c_str(), &status), 0) << TOOL;
        ASSERT_EQ(generated.status, 0) << generated.err;
    }

    static TempDir* dir;
    static std::string config;
    static ProgramRun generated;
};

TempDir* LargeConfigTest::dir = nullptr;
std::string LargeConfigTest::config;
ProgramRun LargeConfigTest::generated;

// check accepts the file and its summary holds every server group, server,
// transport and route in the file's order, with the weights reduced.
TEST_F(LargeConfigTest, CheckReadsEveryGroupServerTransportAndRoute) {
    ProgramRun run = runProgram(TOOL, {"check", config});
    ASSERT_EQ(run.status, 0) << run.err;
    // the generator leaves some clusters without a route; nothing else is said
    const std::regex unrouted(R"(.*plugin-cfg\.xml:\d+: warning: ServerCluster 'cluster_\d+' is named by no Route)");
    for (const std::string& line : linesOf(run.err)) EXPECT_TRUE(std::regex_match(line, unrouted)) << line;

    std::map<std::string, int> expected;
    for (const std::string& line : linesOf(readFile(config + ".counts"))) {
        std::istringstream in(line);
        std::string name;
        int value = 0;
        if (in >> name >> value) expected[name] = value;
    }
    ASSERT_EQ(expected["routes"], 1000);
    std::map<std::string, int> got = summaryCounts(run.out);
    for (const auto& [name, value] : got) EXPECT_EQ(value, expected[name]) << name;

    std::vector<std::string> want = linesOf(readFile(config + ".summary"));
    // The generator's summary predates the balancing, clone ID, virtual host and
    // URI details: compare the lines it knows.
    std::vector<std::string> have;
    const std::regex clone(", clone ID [^,]*$");
    for (const std::string& line : linesOf(run.out)) {
        if (line.starts_with("  balancing: ") || line.starts_with("  virtual hosts: ") ||
            line.starts_with("  uris (in matching order): "))
            continue;
        have.push_back(std::regex_replace(line, clone, ""));
    }
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(have[i], want[i]) << "summary line " << i + 1;
    }
}

// Each probe takes the route the generator made it for: a specific host
// beats default_host, the exact twin of /app/* answers the bare prefix, path
// parameters and the case of the host play no part, the route written later
// wins a tie, and a request no route matches is not handled.
TEST_F(LargeConfigTest, RouteProbesTakeTheirRoutes) {
    std::vector<std::string> probes = linesOf(readFile(config + ".probes"));
    ASSERT_EQ(probes.size(), 20u);
    int unrouted = 0;
    for (const std::string& line : probes) {
        std::vector<std::string> f = fieldsOf(line);  // host, port, uri, cluster, route
        ASSERT_EQ(f.size(), 5u) << line;
        SCOPED_TRACE(f[0] + ":" + f[1] + f[2]);
        ProgramRun run = runProgram(TOOL, {"route", config, f[0], f[1], f[2]});
        if (f[3] == "-") {
            ++unrouted;
            EXPECT_EQ(run.status, 16) << run.err;
            EXPECT_EQ(run.out, "not handled\n");
            continue;
        }
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("route: " + f[4] + "\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("server group: " + f[3] + "\n"), std::string::npos) << run.out;
    }
    EXPECT_GT(unrouted, 0);
    EXPECT_LT(unrouted, 20);
}

}  // namespace
