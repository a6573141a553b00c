// Test callback table for the ESI processor: its six log entries record each
// formatted message with its level, and the response entries can be pointed
// at a test's own functions. EsiLogCapture installs it through esiUtilInit.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "esi/esiCallbacks.h"
#include "esi/esiList.h"
#include "esi/esiUtil.h"

namespace esitest {

struct LogLine {
    int level;
    std::string text;
};

inline std::mutex& logMutex() {
    static std::mutex mutex;
    return mutex;
}

inline std::vector<LogLine>& logLines() {
    static std::vector<LogLine> lines;
    return lines;
}

inline void record(int level, const char* format, va_list args) ESI_PRINTF(2, 0);
inline void record(int level, const char* format, va_list args) {
    char buffer[1024];
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    std::string text(buffer, n < 0 ? 0 : (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1);
    std::lock_guard<std::mutex> guard(logMutex());
    logLines().push_back({level, text});
}

#define ESITEST_LOG_ENTRY(name, level)                          \
    inline void name(const char* format, ...) ESI_PRINTF(1, 2); \
    inline void name(const char* format, ...) {                 \
        va_list args;                                           \
        va_start(args, format);                                 \
        record(level, format, args);                            \
        va_end(args);                                           \
    }
ESITEST_LOG_ENTRY(logErr, 1)
ESITEST_LOG_ENTRY(logWarn, 2)
ESITEST_LOG_ENTRY(logStats, 3)
ESITEST_LOG_ENTRY(logDetail, 4)
ESITEST_LOG_ENTRY(logDebug, 5)
ESITEST_LOG_ENTRY(logTrace, 6)
#undef ESITEST_LOG_ENTRY

// The table the tests install; a test may set further entries on it.
inline EsiCallbacks& callbacks() {
    static EsiCallbacks table = [] {
        EsiCallbacks t{};
        t.err = logErr;
        t.warn = logWarn;
        t.stats = logStats;
        t.detail = logDetail;
        t.debug = logDebug;
        t.trace = logTrace;
        return t;
    }();
    return table;
}

class EsiLogCapture {
   public:
    explicit EsiLogCapture(int level = 6, const char* deviceName = "QV-ESI") {
        clear();
        if (esiUtilInit(deviceName, 10, level, &callbacks()) != 0) abort();
    }
    ~EsiLogCapture() { (void)esiUtilInit("QV-ESI", 10, 0, &callbacks()); }
    EsiLogCapture(const EsiLogCapture&) = delete;
    EsiLogCapture& operator=(const EsiLogCapture&) = delete;

    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> guard(logMutex());
        return logLines();
    }
    bool containsAt(int level, const std::string& text) const {
        for (const LogLine& line : lines())
            if (line.level == level && line.text == text) return true;
        return false;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    int count(const std::string& text) const {
        int n = 0;
        for (const LogLine& line : lines()) n += line.text == text;
        return n;
    }
    // Lines at this level, in order.
    std::vector<std::string> at(int level) const {
        std::vector<std::string> texts;
        for (const LogLine& line : lines())
            if (line.level == level) texts.push_back(line.text);
        return texts;
    }
    size_t longestLine() const {
        size_t longest = 0;
        for (const LogLine& line : lines()) longest = std::max(longest, line.text.size());
        return longest;
    }
    std::string dump() const {
        std::string all;
        for (const LogLine& line : lines())
            all += std::to_string(line.level) + " " + line.text + "\n";
        return all;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(logMutex());
        logLines().clear();
    }
};

// The cache's read and take entries for a test's cached object type `T`,
// which has the members id (std::string), size, deps, expire and refs (a
// plain count: the cache changes it under its own lock). Releasing the
// object is each test's own business.
template <typename T>
struct CachedObject {
    static const char* id(void* o) { return static_cast<T*>(o)->id.c_str(); }
    static int32_t size(void* o) { return static_cast<T*>(o)->size; }
    static EsiList* deps(void* o) { return static_cast<T*>(o)->deps; }
    static int64_t expire(void* o) { return static_cast<T*>(o)->expire; }
    static void incr(void* o) { static_cast<T*>(o)->refs++; }
};

}  // namespace esitest
