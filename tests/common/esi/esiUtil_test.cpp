#include "esi/esiUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "esi/esiLock.h"
#include "esi_test_support.h"
#include "qv_os.h"

namespace {

using esitest::EsiLogCapture;

std::string take(char* text) {
    std::string out = text != nullptr ? text : "<null>";
    esiFree(text);
    return out;
}

// Joining: separator only between two non-empty texts.
TEST(EsiUtil, StrJoinTable) {
    EsiLogCapture log(0);
    struct {
        const char* a;
        const char* b;
        const char* joined;
    } cases[] = {
        {"a", "b", "a?b"}, {"a", "", "a"}, {"a", nullptr, "a"},          {nullptr, "b", "b"},
        {"", "b", "b"},    {"", "", ""},   {nullptr, nullptr, "<null>"},
    };
    for (const auto& c : cases) EXPECT_EQ(take(esiStrJoin(c.a, '?', c.b)), c.joined);
    EXPECT_EQ(take(esiStrDup(nullptr)), "<null>");
    EXPECT_STREQ(esiStrVal(nullptr), "null");
    EXPECT_STREQ(esiStrVal("x"), "x");
}

// esiSkip cuts at the first occurrence; the name list keeps the words only.
TEST(EsiUtil, SkipAndNameList) {
    char text[] = "a=b=c";
    char* rest = esiSkip(text, '=');
    EXPECT_STREQ(text, "a");
    EXPECT_STREQ(rest, "b=c");
    EXPECT_EQ(esiSkip(rest, ';'), nullptr);
    EXPECT_STREQ(rest, "b=c");

    struct {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"x y", {"x", "y"}},
        {"  one\t two\n\nthree  ", {"one", "two", "three"}},
        {"", {}},
        {"   ", {}},
        {"single", {"single"}},
    };
    for (const auto& c : cases) {
        char** list = esiNameListCreate(c.text);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> words;
        for (char** w = list; *w != nullptr; ++w) words.push_back(*w);
        EXPECT_EQ(words, c.words) << '"' << c.text << '"';
        esiNameListDestroy(list);
    }
    EXPECT_EQ(esiNameListCreate(nullptr), nullptr);
    EXPECT_GT(esiGetMyPid(), 0);
}

// The settings: name, capability string, depth; a reload to an earlier name
// reuses its strings, and a failed reload keeps the current ones.
TEST(EsiUtil, SettingsAndTheirReload) {
    EsiLogCapture log(6, "edge-1");
    EXPECT_STREQ(esiGetMyName(), "edge-1");
    EXPECT_STREQ(esiGetMyCapabilities(), "edge-1=\"ESI/1.0+\"");
    EXPECT_TRUE(log.containsAt(6, "ESI: esiUtilInit enter"));
    EXPECT_TRUE(log.containsAt(6, "ESI: esiUtilInit exit"));
    const char* firstName = esiGetMyName();
    const char* firstCaps = esiGetMyCapabilities();

    ASSERT_EQ(esiUtilInit("edge-2", 4, 6, &esitest::callbacks()), 0);
    EXPECT_STREQ(esiGetMyName(), "edge-2");
    EXPECT_EQ(esiGetMaxIncludeDepth(), 4);
    EXPECT_STREQ(firstName, "edge-1");  // still readable by a request that held it
    ASSERT_EQ(esiUtilInit("edge-1", 10, 6, &esitest::callbacks()), 0);
    EXPECT_EQ(esiGetMyName(), firstName);
    EXPECT_EQ(esiGetMyCapabilities(), firstCaps);

    EXPECT_EQ(esiUtilInit(nullptr, 7, 6, &esitest::callbacks()), -1);
    EXPECT_STREQ(esiGetMyName(), "edge-1");
    EXPECT_STREQ(esiGetMyCapabilities(), "edge-1=\"ESI/1.0+\"");
}

// Each macro writes only when the ESI level is above the level's number minus one.
TEST(EsiUtil, LogLevelGatesEachEntry) {
    for (int level = 0; level <= 6; ++level) {
        EsiLogCapture log(level);
        log.clear();
        ESI_ERROR("e");
        ESI_WARN("w");
        ESI_STATS("s");
        ESI_DETAIL("d");
        ESI_DEBUG("g %d", 5);
        ESI_TRACE("t");
        std::vector<int> levels;
        for (const auto& line : log.lines()) levels.push_back(line.level);
        std::vector<int> expected;
        for (int l = 1; l <= level; ++l) expected.push_back(l);
        EXPECT_EQ(levels, expected) << "level " << level;
    }
}

// The cached time follows the project clock only when updated.
TEST(EsiUtil, CachedTimeIsTheLastUpdate) {
    osSetTime(1000);
    esiUpdateCurTime();
    EXPECT_EQ(esiGetCurTime(), 1000);
    osAdvanceTime(50);
    EXPECT_EQ(esiGetCurTime(), 1000);
    esiUpdateCurTime();
    EXPECT_EQ(esiGetCurTime(), 1050);
    osSetTime(0);
}

// A detached thread runs its function; locks are plain mutexes.
TEST(EsiUtil, ThreadAndLock) {
    EsiLock* lock = esiLockCreate("test");
    ASSERT_NE(lock, nullptr);
    static std::atomic<int> ran{0};
    esiLockObtain(lock, "test");
    pthread_t thread = esiThreadCreate(
        [](void* arg) -> void* {
            auto* l = static_cast<EsiLock*>(arg);
            EsiLockGuard guard(l, "thread");
            ran.store(1);
            return nullptr;
        },
        lock);
    EXPECT_NE(thread, (pthread_t)0);
    EXPECT_EQ(ran.load(), 0);  // held by us
    esiLockRelease(lock);
    while (ran.load() == 0) sched_yield();
    esiThreadDestroy(thread);
    {
        EsiLockGuard guard(lock, "again");  // the thread gave it back
    }
    esiLockDestroy(lock);
    esiLockDestroy(nullptr);
}

}  // namespace

namespace {

// Messages made under an ESI lock wait for its release; past 1 MiB they are
// counted, and the count is reported.
TEST(EsiUtil, MessagesUnderALockWaitForItsRelease) {
    EsiLogCapture log(6);
    log.clear();
    EsiLock* outer = esiLockCreate("outer");
    EsiLock* inner = esiLockCreate("inner");
    esiLockObtain(outer, "test");
    esiLockObtain(inner, "test");
    ESI_DEBUG("first %d", 1);
    esiLockRelease(inner);
    EXPECT_TRUE(log.lines().empty());  // another lock is still held
    std::string text(1000, 'x');
    for (int i = 0; i < 1100; ++i) ESI_TRACE("%s", text.c_str());
    esiLockRelease(outer);
    std::vector<std::string> debug = log.at(5), trace = log.at(6);
    EXPECT_EQ(debug, std::vector<std::string>{"first 1"});
    EXPECT_GT(trace.size(), 1000u);
    EXPECT_LT(trace.size(), 1100u);
    for (const auto& line : trace) EXPECT_EQ(line, text);
    EXPECT_EQ(log.at(2), std::vector<std::string>{
                             "ESI: " + std::to_string(1100 - trace.size()) +
                             " log messages made while an ESI lock was held were dropped"});
    log.clear();
    ESI_DEBUG("direct");  // no lock: written at once
    EXPECT_EQ(log.at(5), std::vector<std::string>{"direct"});
    esiLockDestroy(inner);
    esiLockDestroy(outer);
}

}  // namespace
