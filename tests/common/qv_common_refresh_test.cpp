#include "qv_common_refresh.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config_files.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request_info.h"

namespace {

constexpr int64_t T0 = 1'700'000'000;     // the test clock at the first reading
constexpr int64_t MTIME = 1'600'000'000;  // the first file's modification time

// A configuration whose HTTPMaxHeaders stamps it, so that the Config in force shows.
std::string configText(int refreshInterval, int stamp) {
    return "<?xml version=\"1.0\"?>\n"
           "<Config RefreshInterval=\"" +
           std::to_string(refreshInterval) + "\" HTTPMaxHeaders=\"" + std::to_string(stamp) +
           "\">\n"
           "  <ServerCluster Name=\"c1\">\n"
           "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>\n"
           "  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>\n"
           "  <Route UriGroup=\"u\" ServerCluster=\"c1\"/>\n"
           "</Config>\n";
}

// Ends in the middle of an element: the reader fails with status 4.
const char BROKEN_CONFIG[] = "<Config RefreshInterval=\"60\">\n  <ServerCluster Name=\"c1\"\n";

std::string num(int64_t n) {
    return std::to_string(n);
}

class RefreshTest : public ::testing::Test {
   protected:
    void TearDown() override {
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        requestHandler.store(&tolvaroRequestHandler);
        osSetTime(0);
    }

    // Writes the first file and loads it at T0, as the web server's start does.
    void start(int refreshInterval) {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(writeFileWithMtime(path, configText(refreshInterval, 101), MTIME));
        osSetTime(T0);
        InitInfo init{path.c_str(), "RefreshTest/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK);
        first = qvConfig.load();
        ASSERT_EQ(configGetMaximumHeaders(first), 101);
    }

    // One request arriving at `at` through the adapter's early check, which
    // runs the refresh protocol; answers whether a route matched.
    int request(int64_t at) {
        osSetTime(at);
        RequestInfo info;
        requestInfoInit(&info);
        char host[] = "localhost";
        char uri[] = "/app/x";
        info.hostname = host;
        info.uri = uri;
        info.encodedUri = uri;
        info.port = 80;
        info.hostHeaderPort = 80;
        info.time = at;
        return tolvaroShouldHandleRequest(&info);
    }

    int stampInForce() { return configGetMaximumHeaders(qvConfig.load()); }

    static std::string statLine(int64_t latest, int64_t last) {
        return "qv_common: tolvaroCheckConfig: Latest config time is " + num(latest) +
               ", lastModTime is " + num(last);
    }

    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    Config* first = nullptr;
};

// With RefreshInterval -1 the file is never looked at again, however it changes.
TEST_F(RefreshTest, DisabledRefreshNeverLooksAtTheFile) {
    start(-1);
    ASSERT_TRUE(writeFileWithMtime(path, configText(-1, 102), MTIME + 10));
    LogCapture cap(LOG_TRACE);
    for (int64_t at : {T0 + 61, T0 + 3600, T0 + 30 * 86400}) EXPECT_EQ(request(at), RC_OK);
    EXPECT_EQ(cap.count("qv_common:tolvaroCheckConfig: Config refresh disabled"), 3) << cap.dump();
    EXPECT_FALSE(cap.containsFragment("Latest config time is"));
    EXPECT_FALSE(cap.contains("qv_common: tolvaroUpdateConfig: begin updating configuration"));
    EXPECT_EQ(qvConfig.load(), first);
}

// With RefreshInterval 60 the file is looked at by the first request after the
// next stat time, then by none until 60 seconds later.
TEST_F(RefreshTest, FileIsLookedAtOncePerInterval) {
    start(60);
    LogCapture cap(LOG_DEBUG);

    request(T0 + 30);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroCheckConfig: Current time is " +
                                              num(T0 + 30) + ", next stat time is " + num(T0 + 60)))
        << cap.dump();
    EXPECT_FALSE(cap.containsFragment("Latest config time is"));

    request(T0 + 61);
    EXPECT_EQ(cap.count(statLine(MTIME, MTIME)), 1) << cap.dump();
    for (int64_t at : {T0 + 62, T0 + 90, T0 + 121}) request(at);
    EXPECT_EQ(cap.count(statLine(MTIME, MTIME)), 1) << "looked again within the interval";
    request(T0 + 122);
    EXPECT_EQ(cap.count(statLine(MTIME, MTIME)), 2);

    EXPECT_FALSE(cap.contains("qv_common: tolvaroUpdateConfig: begin updating configuration"));
    EXPECT_EQ(stampInForce(), 101);
}

// A second write within the same second (same whole-second modification time:
// a deploy tool that writes twice, or an atomic rename) is a change too: the
// file's nanoseconds, size and inode tell it from the first.
TEST_F(RefreshTest, ChangeWithinTheSameSecondIsSeen) {
    start(60);
    ASSERT_TRUE(writeFileWithMtime(path, configText(60, 102), MTIME));  // renamed over: new inode
    LogCapture cap(LOG_DEBUG);
    request(T0 + 61);
    EXPECT_EQ(stampInForce(), 102) << cap.dump();
    EXPECT_EQ(cap.count("qv_common: tolvaroShouldHandleRequest: Config was successfully reloaded"), 1);

    // Rewritten in place, same second and inode: the size differs.
    {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        const std::string text = configText(60, 1030);
        ASSERT_EQ(fwrite(text.data(), 1, text.size(), file), text.size());
        ASSERT_EQ(fclose(file), 0);
        struct timespec times[2] = {{(time_t)MTIME, 0}, {(time_t)MTIME, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    request(T0 + 122);
    EXPECT_EQ(stampInForce(), 1030) << cap.dump();
    EXPECT_EQ(cap.count("qv_common: tolvaroShouldHandleRequest: Config was successfully reloaded"), 2);
}

// A file replaced by a broken one fails once; the old Config keeps serving and
// the file is not read again until its modification time changes.
TEST_F(RefreshTest, BrokenFileFailsOnceAndTheOldConfigServes) {
    start(60);
    ASSERT_TRUE(writeFileWithMtime(path, BROKEN_CONFIG, MTIME + 100));
    LogCapture cap(LOG_DEBUG);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(T0 + 61), RC_OK);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "qv_common: tolvaroConfigCheckConfig: New config detected"));
    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "qv_common: tolvaroUpdateConfig: Setting the last mod time"));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_common: tolvaroUpdateConfig: Failed parsing plugin config file:"))
        << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config"));
    for (const std::string& stream : {out, err}) {
        EXPECT_NE(
            stream.find("qv_common: tolvaroUpdateConfig: Failed parsing the plugin config file\n"),
            std::string::npos)
            << stream;
    }
    EXPECT_EQ(qvConfig.load(), first);
    EXPECT_EQ(configLastModTime.load(), MTIME + 100);

    // Still the old Config, and the same broken file is not read again.
    for (int64_t at : {T0 + 62, T0 + 200, T0 + 500}) EXPECT_EQ(request(at), RC_OK);
    EXPECT_EQ(cap.count("qv_common: tolvaroUpdateConfig: begin updating configuration"), 1);
    EXPECT_EQ(cap.count(statLine(MTIME + 100, MTIME + 100)), 3) << cap.dump();
    EXPECT_EQ(qvConfig.load(), first);

    // Mended and touched: the next look reads it and the new Config takes over.
    ASSERT_TRUE(writeFileWithMtime(path, configText(60, 102), MTIME + 200));
    EXPECT_EQ(request(T0 + 700), RC_OK);
    EXPECT_TRUE(cap.containsAt(
        LOG_PLUGIN, "qv_common: tolvaroShouldHandleRequest: Config was successfully reloaded"));
    EXPECT_EQ(stampInForce(), 102);
}

// A missing file is reported by one request per refresh interval, not by every
// request, and the old Config keeps serving.
TEST_F(RefreshTest, MissingFileIsReportedOncePerInterval) {
    start(60);
    ASSERT_EQ(unlink(path.c_str()), 0);
    LogCapture cap(LOG_ERROR);
    const std::string failed =
        "qv_common: tolvaroUpdateConfig: Failed to stat plugin config file: " + path;

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(request(T0 + 61), RC_OK);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cap.count(failed), 1) << cap.dump();
    EXPECT_NE(err.find(failed + "\n"), std::string::npos) << err;
    EXPECT_NE(out.find("qv_common: tolvaroUpdateConfig: Failed to stat plugin config file for " +
                       path + "\n"),
              std::string::npos)
        << out;

    for (int64_t at : {T0 + 62, T0 + 100, T0 + 121}) EXPECT_EQ(request(at), RC_OK);
    EXPECT_EQ(cap.count(failed), 1) << "reported again within the interval";
    EXPECT_EQ(request(T0 + 122), RC_OK);
    EXPECT_EQ(cap.count(failed), 2);
    EXPECT_EQ(qvConfig.load(), first);
}

// Sets an environment variable (or unsets it for null) for one scope.
class ScopedEnv {
   public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        if (old != nullptr) saved_ = old, hadValue_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (hadValue_)
            setenv(name_, saved_.c_str(), 1);
        else
            unsetenv(name_);
    }

   private:
    const char* name_;
    std::string saved_;
    bool hadValue_ = false;
};

// The configuration file is found from OPX_PLUGIN_CONFIG_FILE, else OPX_HOME,
// else the default directory; a buffer of exactly the path's size is enough,
// one byte less is "too long", and a missing file empties the buffer.
TEST_F(RefreshTest, ConfigFilenameFromTheEnvironment) {
    ASSERT_FALSE(dir.path().empty());
    std::string cells = dir.path() + "/config/cells";
    ASSERT_EQ(mkdir((dir.path() + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cells.c_str(), 0700), 0);
    std::string homeFile = cells + "/plugin-cfg.xml";
    ASSERT_TRUE(writeFileWithMtime(homeFile, configText(60, 101), MTIME));
    ASSERT_TRUE(writeFileWithMtime(path, configText(60, 101), MTIME));

    struct Case {
        const char* explicitFile;
        std::string home;  // "" leaves OPX_HOME unset
        std::string expected;
        bool exists;
    };
    const Case cases[] = {
        {nullptr, "/srv/app", "/srv/app/config/cells/plugin-cfg.xml", false},
        {nullptr, dir.path(), homeFile, true},
        {"", dir.path(), homeFile, true},
        {path.c_str(), "/srv/app", path, true},
        {nullptr, "", "/opt/Ostrane/Tolvaro/Plugins/config/cells/plugin-cfg.xml", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ScopedEnv file("OPX_PLUGIN_CONFIG_FILE", c.explicitFile);
        ScopedEnv home("OPX_HOME", c.home.empty() ? nullptr : c.home.c_str());
        int needed = (int)c.expected.size() + 1;
        std::vector<char> buffer((size_t)needed, 'x');
        LogCapture cap(LOG_ERROR);

        int rc = tolvaroGetConfigFilename(buffer.data(), needed);
        if (c.exists) {
            EXPECT_EQ(rc, 1) << cap.dump();
            EXPECT_STREQ(buffer.data(), c.expected.c_str());
            EXPECT_TRUE(cap.lines().empty()) << cap.dump();
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(buffer[0], '\0');
            EXPECT_EQ(
                cap.texts(),
                (std::vector<std::string>{
                    "qv_common: tolvaroInit: Failed to stat file " + c.expected + ". ",
                    "   If the plugin-cfg.xml file is not located at " + c.expected,
                    "   set the OPX_PLUGIN_CONFIG_FILE environment variable to the correct plugin-cfg.xml file"}));
        }

        cap.clear();
        EXPECT_EQ(tolvaroGetConfigFilename(buffer.data(), needed - 1), 0);
        EXPECT_EQ(cap.texts(),
                  (std::vector<std::string>{
                      "qv_common: tolvaroGetConfigFilename: Config file path too long: " +
                      num(needed) + " for confFile: " + num(needed - 1)}));
    }
}

}  // namespace
