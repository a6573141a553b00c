/*
 * Checks what a log writes and where it goes: the exact text of file lines, the level rules, the
 * escaping of control bytes, and the opening, comparison and ownership of logs. File cases write
 * through the FileLogTest log, read the temporary file back and split its lines with parseLine;
 * others send messages to a LogCapture and compare levels and texts. Log functions are tested
 * through recordingLogger, which leaves what it got in the global received for the test to read.
 * Tests that change process-wide state (TZ, logMutex, the file owner) put it back afterwards,
 * because later tests share the process.
 */
#include "qv_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib_util.h"
#include "log_capture.h"
#include "qv_os.h"

namespace {

// Lowercase and zero-padded to eight digits, as the id columns of a line are: 500 gives
// "000001f4".
std::string hex8(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Uses the C library's own %p, so a null pointer gets whatever text the platform prints for it and
// the expected messages need not assume one.
std::string pointerText(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// getline removes only the LF. A raw CR would stay in the string, and a raw LF inside a message
// would show up as an extra line, so the callers' line counts catch a split.
std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One file line taken apart: the prefix by pattern, the message as the rest.
struct Line {
    // Always 20 characters when parsed, such as "07/Mar/2025:09:05:03"; the fraction is matched
    // but not kept.
    std::string stamp;  // up to the seconds
    std::string pid;
    std::string tid;
    std::string level;
    std::string message;
};

// Returns false and leaves out untouched when the prefix does not match.
bool parseLine(const std::string& line, Line& out) {
    static const std::regex prefix(
        R"(^\[(\d{2}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d{2}:\d{2}:\d{2})\.\d{5}\] )"
        R"(([0-9a-f]{8}) ([0-9a-f]{8}) - ([A-Z]+): )");
    // The prefix fits well within 80 characters (58 with "WARNING: "), so the regex never has to
    // walk a message that may be over 100,000 characters long. The match starts at the line's
    // first character, so its length is also the message's offset in the full line.
    const std::string head = line.substr(0, 80);
    std::smatch m;
    if (!std::regex_search(head, m, prefix)) return false;
    // Group 2 is the month name nested inside the stamp, which is why the process id is group 3.
    out = {m[1].str(), m[3].str(), m[4].str(), m[5].str(), line.substr((size_t)m.length(0))};
    return true;
}

// A file log in a fresh temporary file, local time pinned to UTC.
class FileLogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        // Copied into a string because the setenv below may invalidate the pointer that getenv
        // returned.
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        path_ = ::testing::TempDir() + "qv_log_XXXXXX";
        // mkstemp creates the file under a unique name. Its descriptor is closed at once because
        // the log opens the file itself, by path.
        int fd = mkstemp(path_.data());
        ASSERT_GE(fd, 0);
        close(fd);
        log_ = logCreate();
        ASSERT_NE(log_, nullptr);
        ASSERT_EQ(logSetFilename(log_, path_.c_str()), 1);
        ASSERT_EQ(logOpen(log_), 1);
    }
    // Also runs when SetUp stopped at a failed ASSERT, so log_ may still be null; logClose accepts
    // that.
    void TearDown() override {
        logClose(log_);
        unlink(path_.c_str());
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string path_;
    Log* log_ = nullptr;
    // Tells a TZ that was unset from one that was set but empty, so that TearDown restores the
    // right one of the two.
    bool hadTz_ = false;
    std::string oldTz_;
};

// The time stamp: day/Mon/year:hh:mm:ss and five fraction digits, in local time.
TEST_F(FileLogTest, TimeStampShowsFiveFractionDigits) {
    // The fraction is cut, not rounded: 123456 microseconds show as .12345 and 999999 as .99999,
    // so the seconds never carry. Small values keep their leading zeros: 42 gives .00004.
    struct Case {
        int year, month, day, hour, minute, second;
        long micros;
        const char* text;
    } cases[] = {
        {2025, 3, 7, 9, 5, 3, 42, "07/Mar/2025:09:05:03.00004"},
        {2024, 12, 19, 11, 48, 0, 123456, "19/Dec/2024:11:48:00.12345"},
        {2000, 1, 1, 0, 0, 0, 999999, "01/Jan/2000:00:00:00.99999"},
        {1999, 6, 30, 23, 59, 59, 0, "30/Jun/1999:23:59:59.00000"},
    };
    for (const auto& c : cases) {
        struct tm broken {};
        broken.tm_year = c.year - 1900;
        broken.tm_mon = c.month - 1;
        broken.tm_mday = c.day;
        broken.tm_hour = c.hour;
        broken.tm_min = c.minute;
        broken.tm_sec = c.second;
        char text[64];
        // timegm reads the fields as UTC while logFormatTime prints local time; the two agree only
        // because the fixture pins TZ to UTC.
        EXPECT_STREQ(logFormatTime(timegm(&broken), c.micros, text, sizeof text), c.text);
    }
}

// One ERROR line in the file: stamp, process id, thread id, level name, message.
TEST_F(FileLogTest, WritesTheExactLineFormat) {
    Mutex* previous = logMutex;
    logMutex = mutexCreate();
    ASSERT_NE(logMutex, nullptr);
    // The clock may tick between the calls, so the line's stamp may match the second taken before
    // or the one taken after.
    time_t before = time(nullptr);
    logError(log_, "qv_list: listAddToTail: Failed to create list element");
    logAt(LOG_PLUGIN, log_, "Plugins loaded.");
    time_t after = time(nullptr);
    mutexDestroy(logMutex);
    logMutex = previous;

    // The log is still open here, so each line must have reached the file by the time its logging
    // call returned.
    auto lines = readLines(path_);
    ASSERT_EQ(lines.size(), 2u);
    Line line;
    ASSERT_TRUE(parseLine(lines[0], line)) << lines[0];
    char first[64], last[64];
    logFormatTime(before, 0, first, sizeof first);
    logFormatTime(after, 0, last, sizeof last);
    // The first 20 characters drop the fraction, which was formatted from 0 microseconds and would
    // not match the line's.
    EXPECT_TRUE(line.stamp == std::string(first, 20) || line.stamp == std::string(last, 20))
        << lines[0];
    EXPECT_EQ(line.pid, hex8(currentProcessId()));
    EXPECT_EQ(line.tid, hex8(currentThreadId()));
    EXPECT_EQ(line.level, "ERROR");
    EXPECT_EQ(line.message, "qv_list: listAddToTail: Failed to create list element");
    ASSERT_TRUE(parseLine(lines[1], line)) << lines[1];
    EXPECT_EQ(line.level, "PLUGIN");
    EXPECT_EQ(line.message, "Plugins loaded.");
}

// CR, LF and other control bytes from arguments are escaped: one line, the fixed text unchanged.
TEST_F(FileLogTest, ArgumentsCannotSplitALine) {
    // The tab belongs to the fixed text and must come through as it is, while the CR and LF come
    // from the argument and must each turn into a backslash and a letter.
    logError(log_, "qv_test: f: user=%s\tend",
             "bob\r\n[19/Dec/2024:11:48:00.12345] 000001f4 0000002a - ERROR: fake");
    auto lines = readLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    Line line;
    ASSERT_TRUE(parseLine(lines[0], line)) << lines[0];
    EXPECT_EQ(line.message,
              "qv_test: f: user=bob\\r\\n[19/Dec/2024:11:48:00.12345] 000001f4 0000002a - ERROR: "
              "fake\tend");
}

// A message far beyond the stack buffer is written whole, still escaped.
TEST_F(FileLogTest, LongMessagesAreWrittenWhole) {
    // The LF sits in the middle of the argument, so escaping has to work far past the start of a
    // long text. The second argument adds 70,000 more characters by field width alone.
    std::string big(100000, 'x');
    big[50000] = '\n';
    logWarn(log_, "qv_test: f: %s|%-70000s|", big.c_str(), "pad");
    auto lines = readLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    // The single LF becomes two characters, so the message is one longer than the plain output: 12
    // + 100,001 + 1 + 70,000 + 1 = 170,015.
    std::string expected = "qv_test: f: " + big.substr(0, 50000) + "\\n" + big.substr(50001) +
                           "|pad" + std::string(70000 - 3, ' ') + "|";
    Line line;
    ASSERT_TRUE(parseLine(lines[0], line));
    EXPECT_EQ(line.level, "WARNING");
    // Compared inside EXPECT_TRUE so that a failure does not print both huge strings.
    EXPECT_TRUE(line.message == expected);
}

// logAt: 42 writes nothing, levels other than 0, 1, 2, 6 become TRACE, written up to the log's
// level.
TEST(QvLogTest, LogAtLevelRules) {
    // The level is mapped first and tested afterwards: 3 becomes TRACE (6), so a log at level 5
    // drops it although 3 is below 5, and a log at 6 shows it as TRACE. For the same reason -1
    // does not pass as something below 0. 42 is dropped even at UINT32_MAX, so that is a rule of
    // its own and not a result of the comparison.
    struct Case {
        uint32_t logLevel;
        int at;
        bool written;
        int seen;
    } cases[] = {
        {0, LOG_PLUGIN, true, LOG_PLUGIN},
        {0, LOG_ERROR, false, 0},
        {0, LOG_TRACE, false, 0},
        {1, LOG_ERROR, true, LOG_ERROR},
        {1, LOG_WARNING, false, 0},
        {2, LOG_WARNING, true, LOG_WARNING},
        {5, 3, false, 0},
        {6, 3, true, LOG_TRACE},
        {6, 5, true, LOG_TRACE},
        {6, -1, true, LOG_TRACE},
        {6, 42, false, 0},
        {UINT32_MAX, 42, false, 0},
        {0, 42, false, 0},
    };
    LogCapture cap;
    for (const auto& c : cases) {
        cap.clear();
        cap.setLevel(c.logLevel);
        logAt(c.at, cap.log(), "qv_test: logAt: %d", c.at);
        auto lines = cap.lines();
        // Must be an ASSERT: lines[0] below exists only if the count is right.
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u) << c.logLevel << " " << c.at;
        if (c.written) {
            EXPECT_EQ(lines[0].level, c.seen) << c.logLevel << " " << c.at;
        }
    }
}

// The macros test the level (level 0 writes only level 0); the level functions themselves never do.
TEST(QvLogTest, MacrosTestTheLevelAndFunctionsDoNot) {
    LogCapture cap;
    for (uint32_t level = 0; level <= 6; ++level) {
        cap.clear();
        cap.setLevel(level);
        QV_ERROR("e");
        QV_WARN("w");
        QV_STATS("s");
        QV_DETAIL("d");
        QV_DEBUG("g");
        QV_TRACE("t");
        QV_PLUGIN("p");
        std::vector<int> seen;
        for (const auto& l : cap.lines()) seen.push_back(l.level);
        // Levels 1 up to the log's level in call order, then PLUGIN, whose macro is called last.
        // At level 2 that is 1, 2, 0; at level 0 only the 0 is left.
        std::vector<int> expected;
        for (int l = 1; l <= (int)level; ++l) expected.push_back(l);
        expected.push_back(LOG_PLUGIN);
        EXPECT_EQ(seen, expected) << "level " << level;
    }
    cap.setLevel(1);
    cap.clear();
    // TRACE is far above the log's level 1, yet the line arrives because logTrace itself makes no
    // level test.
    logTrace(cap.log(), "direct");
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "direct")) << cap.dump();
}

// The level names of the line, "TRACE" for any other number.
TEST(QvLogTest, LevelNames) {
    const char* names[] = {"PLUGIN", "ERROR", "WARNING", "STATS", "DETAIL", "DEBUG", "TRACE"};
    for (int i = 0; i <= 6; ++i) EXPECT_STREQ(getLevelString(i), names[i]);
    EXPECT_STREQ(getLevelString(7), "TRACE");
    EXPECT_STREQ(getLevelString(42), "TRACE");
    EXPECT_STREQ(getLevelString(-1), "TRACE");
}

// Same file name and level are equivalent; anything else is not, with the DEBUG reasons.
TEST(QvLogTest, Equivalence) {
    LogCapture cap(LOG_DEBUG);
    Log* a = logCreate();
    Log* b = logCreate();
    Log* unnamed = logCreate();
    ASSERT_TRUE(a && b && unnamed);
    ASSERT_EQ(logSetFilename(a, "/var/log/plugin.log"), 1);
    ASSERT_EQ(logSetFilename(b, "/var/log/plugin.log"), 1);
    EXPECT_EQ(logsAreEquivalent(a, b), 1);
    ASSERT_EQ(logSetLevel(b, LOG_TRACE), 1);
    EXPECT_EQ(logsAreEquivalent(a, b), 0);
    // Back to the level a new log has, so that the file name is the only difference left. It
    // differs just in the capital P, which shows that names are compared with case.
    ASSERT_EQ(logSetLevel(b, 1), 1);
    ASSERT_EQ(logSetFilename(b, "/var/log/Plugin.log"), 1);
    EXPECT_EQ(logsAreEquivalent(a, b), 0);
    EXPECT_STREQ(logGetFilename(b), "/var/log/Plugin.log");
    // Differences in level or name are silent even at DEBUG; only the null cases below give a
    // reason.
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();

    EXPECT_EQ(logsAreEquivalent(a, nullptr), 0);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_log: logsAreEquivalent:  Null logger (" +
                                              pointerText(a) + ", " + pointerText(nullptr) + ")"))
        << cap.dump();
    // The unnamed log goes first, so the null comes first in the message, which prints the two
    // fileName pointers and not the names. The text must match exactly, down to the single space
    // here against two in the null logger message.
    EXPECT_EQ(logsAreEquivalent(unnamed, a), 0);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_log: logsAreEquivalent: Null file (" +
                                              pointerText(nullptr) + ", " +
                                              pointerText(a->fileName) + ")"))
        << cap.dump();
    logClose(a);
    logClose(b);
    logClose(unnamed);
}

// Setters and open report null objects and failures; close frees heap logs but never the initial
// log.
TEST(QvLogTest, CreateSetOpenClose) {
    // Setters and logOpen answer 0 for a null log, but closing one counts as success and gives 1.
    EXPECT_EQ(logSetFilename(nullptr, "x"), 0);
    EXPECT_EQ(logSetLevel(nullptr, 3), 0);
    EXPECT_EQ(logSetLogFunc(nullptr, nullptr), 0);
    EXPECT_EQ(logOpen(nullptr), 0);
    EXPECT_EQ(logClose(nullptr), 1);

    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->level.load(), 1u);
    EXPECT_EQ(log->fileName, nullptr);
    EXPECT_EQ(logOpen(log), 0);  // no name
    ASSERT_EQ(logSetFilename(log, "/nonexistent-dir/qv.log"), 1);
    // Cleared first so that ENOENT can only come from this logOpen, which must leave the reason in
    // errno for its caller.
    errno = 0;
    EXPECT_EQ(logOpen(log), 0);
    EXPECT_EQ(errno, ENOENT);
    logError(log, "dropped: no file and no function");
    EXPECT_EQ(logClose(log), 1);

    // The object is still read after logClose: only its name is released, and fileName must go
    // back to null rather than keep pointing at the old text.
    EXPECT_EQ(initialLog.level.load(), 1u);
    ASSERT_EQ(logSetFilename(&initialLog, "/tmp/never-opened.log"), 1);
    EXPECT_EQ(logClose(&initialLog), 1);
    EXPECT_EQ(initialLog.fileName, nullptr);
}

// What the last recordingLogger call got; the level starts at -1, which is no named level.
struct Received {
    int level = -1;
    std::string format;
    std::string text;
};
Received received;

// Declared apart from the definition because GCC does not accept an attribute after the parameter
// list of a function that is being defined.
void recordingLogger(int level, const char* format, va_list args) QV_PRINTF(2, 0);
void recordingLogger(int level, const char* format, va_list args) {
    received.level = level;
    received.format = format;
    // The measuring vsnprintf uses up the list it is given, so it works on a copy and leaves args
    // for the real one.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A negative result, meaning a formatting error, is treated as length 0.
    received.text.assign((size_t)(n > 0 ? n : 0), '\0');
    // The extra byte lets the terminator land on the string's own terminating null.
    vsnprintf(received.text.data(), received.text.size() + 1, format, args);
}

// A log function gets the finished, escaped message as "%s" and its argument, never a format to
// expand.
TEST(QvLogTest, LogFunctionReceivesTheFinishedMessage) {
    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(logSetLogFunc(log, recordingLogger), 1);
    // The argument holds %s and %n, which must stay plain text. They would be expanded if the
    // finished message were ever used as a format itself.
    logWarn(log, "qv_test: f: header %s=%d%%", "X%s%n\r\n", 7);
    EXPECT_EQ(received.level, LOG_WARNING);
    EXPECT_EQ(received.format, "%s");
    EXPECT_EQ(received.text, "qv_test: f: header X%s%n\\r\\n=7%");

    // %m prints the text for errno, so the log must still have the caller's value when it formats
    // the message, and must leave errno unchanged on return.
    errno = EACCES;
    logError(log, "qv_test: f: %m");
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(received.text, std::string("qv_test: f: ") + strerror(EACCES));
    logClose(log);  // a log with a function is not freed
    delete log;
}

// Each conversion prints what printf prints; control bytes are escaped only inside arguments.
TEST(QvLogTest, ConversionsMatchPrintfAndOnlyArgumentsAreEscaped) {
    LogCapture cap;
    std::string got;
    char want[1024];
// Runs the same format and arguments through the log and through snprintf, so the C library
// supplies the expected text. The arguments are evaluated twice and must have no side effects.
// PLUGIN is level 0 and passes at any log level.
#define EXPECT_LIKE_PRINTF(...)                                       \
    do {                                                              \
        cap.clear();                                                  \
        logAt(LOG_PLUGIN, cap.log(), __VA_ARGS__);                    \
        snprintf(want, sizeof want, __VA_ARGS__);                     \
        ASSERT_EQ(cap.lines().size(), 1u);                            \
        EXPECT_EQ(cap.texts()[0], std::string(want)) << #__VA_ARGS__; \
    } while (0)
    EXPECT_LIKE_PRINTF("plain text, no conversions");
    EXPECT_LIKE_PRINTF("%d %i %5d %-5d| %05d %+d % d", 42, -7, 3, 4, -5, 6, 7);
    // These arrive promoted to int, so the length modifier has to be honoured to cut them back to
    // their own type.
    EXPECT_LIKE_PRINTF("%hhd %hhu %hd %hu", (signed char)-5, (unsigned char)200, (short)-3000,
                       (unsigned short)60000);
    EXPECT_LIKE_PRINTF("%ld %lu %lld %llu", LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX);
    EXPECT_LIKE_PRINTF("%zu %zd %jd %ju %td", (size_t)12345, (ssize_t)-3, (intmax_t)-9,
                       (uintmax_t)9, (ptrdiff_t)-4);
    EXPECT_LIKE_PRINTF("%o %#o %x %#x %X %#X %08x", 8u, 8u, 255u, 255u, 255u, 255u, 0xabcu);
    EXPECT_LIKE_PRINTF("%c%c%c|%-3c|", 'a', 'B', '~', 'z');
    EXPECT_LIKE_PRINTF("%s|%.2s|%10s|%-10s|%10.3s|", "hello", "hello", "hi", "hi", "abcdef");
    // Each star takes an int from the arguments ahead of the value. A negative width means
    // left-aligned, so -6 pads to 6 on the right, and a negative precision counts as none given.
    EXPECT_LIKE_PRINTF("%*d|%-*d|%*d|%.*s|%*.*f|%.*d", 6, 1, 6, 2, -6, 3, 2, "abcdef", 10, 3,
                       3.14159, -1, 5);
    EXPECT_LIKE_PRINTF("%p %p", (void*)&cap, (void*)nullptr);
    EXPECT_LIKE_PRINTF("%f %.3f %e %E %g %G %a %A %F", 1.5, 2.0 / 3, 12345.678, 0.000123, 1e20,
                       1e-10, 1.0, 0.5, 2.25);
    // A long double must be fetched as its own type; read as a double, it would give a wrong value
    // and could misplace the arguments after it.
    EXPECT_LIKE_PRINTF("%Lf %Le %Lg %10.2La", 1.25L, 3.5L, 1e30L, 2.0L);
    EXPECT_LIKE_PRINTF("%-+8.3f|% 08.2e|%#g|%.0f", 3.14159, -2.5, 1.0, 0.5);
    EXPECT_LIKE_PRINTF("100%% of %d%%", 50);
    EXPECT_LIKE_PRINTF("%lc %ls", (wint_t)L'z', L"wide");
#undef EXPECT_LIKE_PRINTF

    // Escapes come from %s, %c and precision/width output alike; fixed text keeps its tab.
    cap.clear();
    // Precision and width apply before escaping: %.5s keeps five of the six CRs and shows five
    // escapes, and %5s pads the LF with four spaces before it grows to two characters. A null byte
    // given to %c must appear as \x00 and not end the message. The tab inside the argument is not
    // escaped.
    logAt(LOG_PLUGIN, cap.log(), "fixed\ttext %s|%c|%c|%.5s|%5s|", "a\r\n[fake line]b\x01\x7f\tz",
          '\n', '\0', "\r\r\r\r\r\r", "\n");
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.texts()[0],
              "fixed\ttext a\\r\\n[fake line]b\\x01\\x7f\tz|\\n|\\x00|\\r\\r\\r\\r\\r|    \\n|");
}

// A conversion that is not understood stops the walk and the rest is copied; %n writes nothing.
TEST(QvLogTest, UnknownConversionsAndPercentN) {
    LogCapture cap;
    int written = -1;
    const char* odd = "before %d then %y and %s";
    const char* trailing = "100%";
    const char* percentN = "a%nb";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // After the unknown %y the type of the next argument cannot be known, so the later %s is
    // copied as text and "x" is never read.
    logAt(LOG_PLUGIN, cap.log(), odd, 5, "x");
    logAt(LOG_PLUGIN, cap.log(), trailing);
    // The %n disappears from the text and must not store through its pointer, so written keeps its
    // -1.
    logAt(LOG_PLUGIN, cap.log(), percentN, &written);
#pragma GCC diagnostic pop
    EXPECT_EQ(cap.texts(), (std::vector<std::string>{"before 5 then %y and %s", "100%", "ab"}));
    EXPECT_EQ(written, -1);
}

}  // namespace

namespace {

// A file a root process opens for the log goes to the owner set for log
// files (the web server's children's user and group), whether this open made
// it or an earlier one did; a file another user owns keeps its owner.
TEST(QvLogOwnerTest, RootMadeFilesGoToTheChildrensUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the web server's parent runs";
    std::string dir = ::testing::TempDir() + "qv_log_owner_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string made = dir + "/made.log";
    const std::string theirs = dir + "/theirs.log";
    // Creates the file empty, so that it already exists and can be given to another user before
    // any log opens it.
    std::ofstream(theirs) << "";
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);

    // User and group differ so that swapping them would be noticed.
    logSetFileOwner(65534, 65533);
    // The first pass creates made.log and the second finds it already there; theirs.log belongs to
    // 4242, not to root, and must be left alone.
    for (const std::string& path : {made, made, theirs}) {
        Log* log = logCreate();
        ASSERT_NE(log, nullptr);
        ASSERT_EQ(logSetFilename(log, path.c_str()), 1);
        ASSERT_EQ(logOpen(log), 1) << path;
        logClose(log);
    }
    // The owner setting is process-wide, so -1, -1 clears it both for plain.log below and for
    // later tests.
    logSetFileOwner(-1, -1);
    struct stat status;
    ASSERT_EQ(stat(made.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65533u);
    ASSERT_EQ(stat(theirs.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 4242u);

    // without an owner set, a root-made file stays root's
    const std::string plain = dir + "/plain.log";
    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(logSetFilename(log, plain.c_str()), 1);
    ASSERT_EQ(logOpen(log), 1);
    logClose(log);
    ASSERT_EQ(stat(plain.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 0u);
    // The files go first because rmdir removes only an empty directory.
    for (const std::string& path : {made, theirs, plain}) unlink(path.c_str());
    rmdir(dir.c_str());
}

}  // namespace
