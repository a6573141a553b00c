#include "qv_os.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace {

// A scratch directory with a regular file and a symbolic-link loop.
class CheckFileTest : public ::testing::Test {
   protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "qv_os_XXXXXX";
        ASSERT_NE(mkdtemp(dir_.data()), nullptr);
        file_ = dir_ + "/plugin-cfg.xml";
        FILE* f = fopen(file_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_EQ(symlink((dir_ + "/b").c_str(), (dir_ + "/a").c_str()), 0);
        ASSERT_EQ(symlink((dir_ + "/a").c_str(), (dir_ + "/b").c_str()), 0);
    }
    void TearDown() override {
        unlink((dir_ + "/a").c_str());
        unlink((dir_ + "/b").c_str());
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string file_;
};

// Each failure returns its error number and logs its own ERROR text with the path.
TEST_F(CheckFileTest, ExplainsEachFailure) {
    const std::string longName = dir_ + "/" + std::string(300, 'n');
    // clang-format off
    struct Case { std::string path; int error; std::string message; } cases[] = {
        {dir_ + "/missing.xml", ENOENT,
         "qv_os: check_file: Error accessing " + dir_ + "/missing.xml. A component of path does not name an existing file or path is an empty string.  Check the filename and correct the plugin-cfg.xml if necessary."},
        {"", ENOENT,
         "qv_os: check_file: Error accessing . A component of path does not name an existing file or path is an empty string.  Check the filename and correct the plugin-cfg.xml if necessary."},
        {file_ + "/inner", ENOTDIR,
         "qv_os: check_file: Error accessing " + file_ + "/inner. A component of path prefix is not a directory. Check the filename and correct the plugin-cfg.xml if necessary."},
        {longName, ENAMETOOLONG,
         "qv_os: check_file: Error accessing " + longName + ". The length of the path is too large. Shorten the path and regenerate the plugin-cfg.xml with the new value."},
        {dir_ + "/a", ELOOP,
         "qv_os: check_file: Error accessing " + dir_ + "/a. A loop exists in the symbolic links encountered during resolution of the path. Correct the loop or specify a new file in plugin-cfg.xml."},
    };
    // clang-format on
    for (const auto& c : cases) {
        LogCapture cap(LOG_ERROR);
        EXPECT_EQ(check_file(c.path.c_str()), c.error) << c.path;
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.message)) << cap.dump();
        EXPECT_EQ(cap.lines().size(), 1u);
    }
}

// An existing file and any path naming a key ring are usable; key rings are not looked up.
TEST_F(CheckFileTest, UsablePathsLogNothing) {
    const std::string paths[] = {file_, "safkeyring://ZUSER/Ring", "/no/such/dir/SAFKEYRING",
                                 "SafKeyRing", dir_ + "/a/safKeyring"};
    for (const auto& path : paths) {
        LogCapture cap;
        EXPECT_EQ(check_file(path.c_str()), 0) << path;
        EXPECT_TRUE(cap.lines().empty()) << cap.dump();
    }
}

// osVsnprintf/osSnprintf report the full length needed and whether the output was cut.
TEST(QvOsTest, SnprintfReportsLengthAndCut) {
    struct Case {
        int size;
        const char* text;
        int cut;
        int needed;
        const char* stored;
    } cases[] = {
        {8, "abc", 0, 3, "abc"}, {4, "abc", 0, 3, "abc"},   {4, "abcd", 1, 4, "abc"},
        {1, "abc", 1, 3, ""},    {0, "abc", 1, 3, nullptr}, {4, "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        char buffer[16];
        memset(buffer, '#', sizeof buffer);
        int length = c.size;
        EXPECT_EQ(osSnprintf(buffer, &length, "%s", c.text), c.cut) << c.size << " " << c.text;
        EXPECT_EQ(length, c.needed);
        if (c.stored != nullptr)
            EXPECT_STREQ(buffer, c.stored);
        else
            EXPECT_EQ(buffer[0], '#');
    }
}

// A fitting result is written into the caller's buffer; a longer one into a new buffer.
TEST(QvOsTest, SafeSnprintfFallsBackToTheHeap) {
    LogCapture cap;
    char small[4];
    char* result = osSafeSnprintf(small, sizeof small, "%s%d", "abc", 1234567);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, small);
    EXPECT_STREQ(result, "abc1234567");
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_os: osSafeSnprintf: Buffer overrun, trying with alloc'd buffer."));
    osSafeSnprintfFree(small, result);

    cap.clear();
    char roomy[16];
    result = osSafeSnprintf(roomy, sizeof roomy, "%s", "0123456789");
    EXPECT_EQ(result, roomy);
    EXPECT_STREQ(roomy, "0123456789");
    osSafeSnprintfFree(roomy, result);  // must not free the caller's buffer
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// Out of handles means EMFILE or ENFILE only.
TEST(QvOsTest, OutOfHandles) {
    EXPECT_EQ(osIsOutOfHandles(EMFILE), 1);
    EXPECT_EQ(osIsOutOfHandles(ENFILE), 1);
    EXPECT_EQ(osIsOutOfHandles(ENOENT), 0);
    EXPECT_EQ(osIsOutOfHandles(0), 0);
}

// The fix level: third and fourth characters, the fourth alone after a '0', none without "cf".
TEST(QvOsTest, FixLevel) {
    struct Case {
        const char* level;
        int found;
        const char* fix;
    } cases[] = {
        {"cf12", 1, "12"}, {"cf05", 1, "5"}, {"cf1", 1, "1"},  {"cf123456", 1, "12"},
        {"", 0, ""},       {"gm01", 0, ""},  {nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        char fix[3] = "??";
        EXPECT_EQ(osGetFixLevel(c.level, fix, sizeof fix), c.found) << (c.level ? c.level : "null");
        EXPECT_STREQ(fix, c.fix);
    }
}

std::string limitLine(const char* label, int resource) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) return std::string(label) + " - Could not get value.";
    auto text = [](rlim_t v) {
        return v == RLIM_INFINITY ? std::string("INFINITE") : std::to_string(v);
    };
    return std::string(label) + " = hard: " + text(limit.rlim_max) +
           ", soft: " + text(limit.rlim_cur);
}

// The banner's lines in order, all at level 0 so that they reach even a level-0 log.
TEST(QvOsTest, BannerLinesInOrder) {
    LogCapture cap(LOG_PLUGIN);
    osLogSysInfo(cap.log(), "Apache/1.3.42");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 11u) << cap.dump();
    for (const auto& l : lines) EXPECT_EQ(l.level, LOG_PLUGIN);

    char fix[3];
    ASSERT_EQ(osGetFixLevel(QV_BUILD_LEVEL, fix, sizeof fix), 1);
    struct utsname system;
    ASSERT_EQ(uname(&system), 0);
    char host[257] = {};
    ASSERT_EQ(gethostname(host, 256), 0);
    EXPECT_EQ(lines[0].text, "Plugins loaded.");
    EXPECT_EQ(lines[1].text, "--------------------System Information-----------------------");
    EXPECT_EQ(lines[2].text, std::string("Bld version: ") + QV_PRODUCT_VERSION + "." + fix);
    EXPECT_TRUE(std::regex_match(
        lines[3].text, std::regex(R"(Bld date: [A-Z][a-z]{2} [ 0-9]\d \d{4}, \d\d:\d\d:\d\d)")))
        << lines[3].text;
    EXPECT_EQ(lines[4].text, "Webserver: Apache/1.3.42");
    EXPECT_EQ(lines[5].text, std::string("OS : ") + system.sysname + " " + system.machine);
    EXPECT_EQ(lines[6].text, std::string("Hostname = ") + host);
    EXPECT_EQ(lines[7].text, limitLine("NOFILES", RLIMIT_NOFILE));
    EXPECT_EQ(lines[8].text, limitLine("MAX COREFILE SZ", RLIMIT_CORE));
    EXPECT_EQ(lines[9].text, limitLine("DATA", RLIMIT_DATA));
    EXPECT_EQ(lines[10].text, std::string(62, '-'));
}

// The clock follows real time until pinned; a pinned clock moves only when advanced.
TEST(QvOsTest, ClockPinAndAdvance) {
    osSetTime(0);
    int64_t real = (int64_t)time(nullptr);
    EXPECT_LE(real, osTime());
    EXPECT_LE(osTime(), (int64_t)time(nullptr));

    osSetTime(1000);
    EXPECT_EQ(osTime(), 1000);
    osAdvanceTime(25);
    EXPECT_EQ(osTime(), 1025);
    osAdvanceTime(-5);
    EXPECT_EQ(osTime(), 1020);

    osSetTime(0);
    int64_t before = (int64_t)time(nullptr);
    osAdvanceTime(3600);  // pins an unpinned clock an hour ahead
    int64_t pinned = osTime();
    EXPECT_GE(pinned, before + 3600);
    EXPECT_LE(pinned, (int64_t)time(nullptr) + 3600);
    EXPECT_EQ(osTime(), pinned);
    osSetTime(0);
}

// Ids: the process id, and a thread id that differs between live threads.
TEST(QvOsTest, ProcessAndThreadIds) {
    EXPECT_EQ(currentProcessId(), (uint32_t)getpid());
    uint32_t mine = currentThreadId();
    EXPECT_EQ(currentThreadId(), mine);
    uint32_t other = mine;
    std::thread worker([&other] { other = currentThreadId(); });
    worker.join();
    EXPECT_NE(other, mine);
}

}  // namespace
