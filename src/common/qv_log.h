// The plug-in log: one global Log that every module writes through, either to
// a host function (before the configuration names a file) or to a file.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#define QV_PRINTF(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))

// Host logger: receives the level, the format and its arguments.
using LogFunc = void (*)(int level, const char* format, va_list args);

struct Log {
    char*                 fileName;  // owned; null until set
    std::atomic<uint32_t> level;     // highest level written; read by requests without a lock
    FILE*                 file;      // open for appending, or null
    LogFunc               logFunc;   // when set, every message goes to it instead of the file
};

enum LogLevel : int {
    LOG_PLUGIN  = 0,
    LOG_ERROR   = 1,
    LOG_WARNING = 2,
    LOG_STATS   = 3,
    LOG_DETAIL  = 4,
    LOG_DEBUG   = 5,
    LOG_TRACE   = 6,
    LOG_NOTHING = 42,  // logAt writes nothing at this level
};

struct Mutex;

// The current log; swapped by a configuration load while requests read it.
extern std::atomic<Log*> qvLog;
// The static log that forwards to the host's logger until a file log exists.
extern Log initialLog;
// Serialises the writes that form one line of a file log (created by tolvaroInit).
extern Mutex* logMutex;

[[nodiscard]] Log* logCreate();
int logSetFilename(Log* log, const char* name);
int logSetLevel(Log* log, uint32_t level);
int logSetLogFunc(Log* log, LogFunc fn);
// Opens the file for appending; 0 when the log or its name is null or the open fails.
// In a process running as root, a file owned by root (made by this open or an
// earlier one) is given to the owner set with logSetFileOwner.
int logOpen(Log* log);
// The user and group that log files opened by a root process are given to
// (the web server's children's); -1 for none, the default. Set before the
// configuration is read.
void logSetFileOwner(int64_t uid, int64_t gid);
const char* logGetFilename(Log* log);

// The level functions never test the level: the QV_* macros below do.
void logError(Log* log, const char* format, ...) QV_PRINTF(2, 3);
void logWarn(Log* log, const char* format, ...) QV_PRINTF(2, 3);
void logStats(Log* log, const char* format, ...) QV_PRINTF(2, 3);
void logDetail(Log* log, const char* format, ...) QV_PRINTF(2, 3);
void logDebug(Log* log, const char* format, ...) QV_PRINTF(2, 3);
void logTrace(Log* log, const char* format, ...) QV_PRINTF(2, 3);
// Level 42 writes nothing; levels other than 0, 1, 2 and 6 become 6; written
// when the resulting level is at most the log's level.
void logAt(int level, Log* log, const char* format, ...) QV_PRINTF(3, 4);
// Writes one message; control bytes that the arguments carry are escaped so
// that no argument can forge or split a log line.
void logLog(Log* log, int level, const char* format, va_list args) QV_PRINTF(3, 0);
// Frees the name, closes the file and frees the Log unless it has a log function. Accepts null.
int logClose(Log* log);

// Lets one message of a kind through per period and counts those held back
// in between, for warnings that traffic can repeat on every request. Zero-
// filled it is ready (the first message passes); plain fields, so that it fits
// zero-filled records, touched only through logLimitPass with relaxed atomics.
struct LogLimit {
    alignas(8) int64_t nextAt;  // clock second from which the next message passes
    int32_t            heldBack; // messages held back since the last one passed
};

// The process-wide LogLimit for messages of `kind` about `name` (a group's or
// a server's; null counts as empty): the same record for the same texts in
// every Config, so that a reload does not let the message through again.
// Different names may share a record (a fixed table); never null.
[[nodiscard]] LogLimit* logLimitFor(const char* kind, const char* name);
// Tests: every record of logLimitFor back to its zero-filled state.
void logLimitsReset();

// How long a repeated warning is held back: one per minute.
inline constexpr int32_t LOG_REPEAT_PERIOD = 60;  // seconds

// 1 when a message may be written at `now` (seconds on the caller's clock):
// the next may pass `period` seconds later, and *heldBack receives the number
// held back since the previous one. 0 when it is to be held back (and counted).
[[nodiscard]] int logLimitPass(LogLimit* limit, int64_t now, int32_t period, int32_t* heldBack);

// QV_WARN at most once per `period` seconds per `limit`; the message that
// passes is followed by `heldBackFormat` (one %d) with the count held back
// before it, when there was one. Nothing is counted while WARNING is off.
#define QV_WARN_LIMITED(limit, now, period, heldBackFormat, ...)                              \
    do {                                                                                      \
        Log* qvLogNow_ = qvLog.load(std::memory_order_acquire);                               \
        int32_t qvHeldBack_ = 0;                                                              \
        if (qvLogNow_ != nullptr && qvLogNow_->level.load(std::memory_order_relaxed) > 1u &&  \
            logLimitPass((limit), (now), (period), &qvHeldBack_) != 0) {                      \
            logWarn(qvLogNow_, __VA_ARGS__);                                                  \
            if (qvHeldBack_ > 0) logWarn(qvLogNow_, heldBackFormat, qvHeldBack_);             \
        }                                                                                     \
    } while (0)

// Also hands every ERROR message, as written, to `watcher` together with the
// log it went to; null (the default) for none. For a start-up that must report
// its reasons in more than one place; set only while no request runs.
using LogWatcher = void (*)(Log* log, const char* message);
void logSetWatcher(LogWatcher watcher);
// 1 when both logs name the same file (case-sensitive) at the same level.
int logsAreEquivalent(Log* a, Log* b);
const char* getLevelString(int level);

// The time stamp of a file line, "07/Mar/2025:09:05:03.00004" (local time,
// five fraction digits), for `seconds` and `microseconds`; returns buffer.
char* logFormatTime(time_t seconds, long microseconds, char* buffer, size_t size);

// One macro per level: the level test of the caller, then the call. The acquire
// load pairs with the release store that publishes a freshly built log, so its
// fields are seen whole (a plain load on x86).
#define QV_LOG_IF_(minLevelExclusive, fn, ...)                                              \
    do {                                                                                     \
        Log* qvLogNow_ = qvLog.load(std::memory_order_acquire);                              \
        if (qvLogNow_ != nullptr &&                                                          \
            qvLogNow_->level.load(std::memory_order_relaxed) > (uint32_t)(minLevelExclusive)) \
            fn(qvLogNow_, __VA_ARGS__);                                                      \
    } while (0)

#define QV_ERROR(...)  QV_LOG_IF_(0, logError, __VA_ARGS__)
#define QV_WARN(...)   QV_LOG_IF_(1, logWarn, __VA_ARGS__)
#define QV_STATS(...)  QV_LOG_IF_(2, logStats, __VA_ARGS__)
#define QV_DETAIL(...) QV_LOG_IF_(3, logDetail, __VA_ARGS__)
#define QV_DEBUG(...)  QV_LOG_IF_(4, logDebug, __VA_ARGS__)
#define QV_TRACE(...)  QV_LOG_IF_(5, logTrace, __VA_ARGS__)
// Level 0: always written (banner, reload notices).
#define QV_PLUGIN(...)                                                 \
    do {                                                               \
        Log* qvLogNow_ = qvLog.load(std::memory_order_acquire);        \
        if (qvLogNow_ != nullptr) logAt(LOG_PLUGIN, qvLogNow_, __VA_ARGS__); \
    } while (0)
