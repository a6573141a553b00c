/*
 * Wraps operating system calls for process and thread ids, bounded formatting, file checks and the
 * clock, and writes a banner describing the build and the machine. The banner goes to the log its
 * caller passes in, while the formatting and file checks report trouble through the QV_* macros
 * and so to the current global log. The formatting functions all rest on osVsnprintf, whose
 * in-and-out length tells the allocating variant how much memory a second try needs. The clock
 * functions share one atomic, which replaces the real time while it is not zero.
 */
#include "qv_os.h"

#include <pthread.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// 0: the real clock; anything else: the second a test pinned.
std::atomic<int64_t> pinnedTime{0};

// Build date and time of this module, as the compiler saw them.
constexpr const char* BUILD_DATE = __DATE__;
// Fixed when this source file is compiled, so an incremental build that does not recompile it
// keeps the earlier stamp.
constexpr const char* BUILD_TIME = __TIME__;

// "INFINITE" or the decimal value; the text lives in the caller's buffer, so
// the "[ERROR]" stand-in is only needed if formatting itself fails.
const char* limitText(rlim_t value, char* buffer, size_t size) {
    // The literal is returned without touching the buffer, so callers must use the returned
    // pointer and not read the buffer itself.
    if (value == RLIM_INFINITY) return "INFINITE";
    int n = snprintf(buffer, size, "%llu", (unsigned long long)value);
    return n > 0 && (size_t)n < size ? buffer : "[ERROR]";
}

void logLimit(Log* log, const char* label, int resource) {
    struct rlimit limit;
    if (getrlimit(resource, &limit) != 0) {
        logAt(LOG_PLUGIN, log, "%s - Could not get value.", label);
        return;
    }
    // Two buffers, because both texts must still be intact when the single logAt call below
    // formats them.
    char hard[32];
    char soft[32];
    logAt(LOG_PLUGIN, log, "%s = hard: %s, soft: %s", label,
          limitText(limit.rlim_max, hard, sizeof hard),
          limitText(limit.rlim_cur, soft, sizeof soft));
}

}  // namespace

uint32_t currentProcessId() {
    return (uint32_t)getpid();
}

uint32_t currentThreadId() {
    // Keeps the low 32 bits of the thread handle; where handles are wider, two threads can in
    // principle show the same number, so it suits log lines better than keys.
    return (uint32_t)(unsigned long)pthread_self();
}

// Turns a level such as "cf05..." into "5" and "cf12..." into "12": a leading zero is skipped and
// one digit is taken instead of two. Returns 0 with an empty text when there is no "cf" in the
// level, and leaves `fix` untouched when it has no room.
int osGetFixLevel(const char* buildLevel, char* fix, int size) {
    if (fix == nullptr || size <= 0) return 0;
    fix[0] = '\0';
    if (buildLevel == nullptr || strstr(buildLevel, "cf") == nullptr) return 0;
    // Reading index 2 is within bounds: a string that contains "cf" has at least two characters
    // before its terminator.
    const char* digits = buildLevel[2] == '0' ? buildLevel + 3 : buildLevel + 2;
    int n = 0;
    const int wanted = buildLevel[2] == '0' ? 1 : 2;
    // Stops one short of `size` to keep a byte for the terminator, and at the end of a short
    // level.
    while (n < wanted && n < size - 1 && digits[n] != '\0') {
        fix[n] = digits[n];
        ++n;
    }
    fix[n] = '\0';
    return 1;
}

// Uses level 0 throughout, so the log's level setting does not suppress the banner. A query that
// fails puts a placeholder in its line and the rest still follows.
void osLogSysInfo(Log* log, const char* webServerName) {
    logAt(LOG_PLUGIN, log, "Plugins loaded.");
    logAt(LOG_PLUGIN, log, "--------------------System Information-----------------------");

    char fix[3];
    if (osGetFixLevel(QV_BUILD_LEVEL, fix, sizeof fix))
        logAt(LOG_PLUGIN, log, "Bld version: %s.%s", QV_PRODUCT_VERSION, fix);
    else
        logAt(LOG_PLUGIN, log, "Bld version: %s", QV_PRODUCT_VERSION);
    logAt(LOG_PLUGIN, log, "Bld date: %s, %s", BUILD_DATE, BUILD_TIME);
    logAt(LOG_PLUGIN, log, "Webserver: %s", webServerName != nullptr ? webServerName : "");

    // The operating system and processor of the machine we run on.
    struct utsname system;
    if (uname(&system) == 0)
        logAt(LOG_PLUGIN, log, "OS : %s %s", system.sysname, system.machine);
    else
        logAt(LOG_PLUGIN, log, "OS : [COULD NOT GET OS]");

    // gethostname may leave a truncated name unterminated, so it is offered 256 bytes and the
    // extra one takes the terminator.
    char host[257];
    if (gethostname(host, 256) == 0) {
        host[256] = '\0';
        logAt(LOG_PLUGIN, log, "Hostname = %s", host);
    } else {
        logAt(LOG_PLUGIN, log, "Hostname = %s", "[COULD NOT GET HOST]");
    }

    logLimit(log, "NOFILES", RLIMIT_NOFILE);
    logLimit(log, "MAX COREFILE SZ", RLIMIT_CORE);
    logLimit(log, "DATA", RLIMIT_DATA);
    logAt(LOG_PLUGIN, log, "--------------------------------------------------------------");
}

// EMFILE is the limit of this process, ENFILE that of the whole system.
int osIsOutOfHandles(int error) {
    return error == EMFILE || error == ENFILE ? 1 : 0;
}

// On entry *length is the buffer's capacity, on return the length of the full text without its
// terminator, or negative if formatting failed. Returns 1 when the text did not fit: eight
// characters in eight bytes count as cut, since the terminator needs a ninth. A null buffer or no
// capacity only measures. `args` is used up, so a caller that formats twice needs a copy.
int osVsnprintf(char* buffer, int* length, const char* format, va_list args) {
    size_t room = *length > 0 && buffer != nullptr ? (size_t)*length : 0;
    int needed = vsnprintf(room > 0 ? buffer : nullptr, room, format, args);
    *length = needed;
    if (needed < 0) return 1;
    return (size_t)needed >= room ? 1 : 0;
}

int osSnprintf(char* buffer, int* length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int cut = osVsnprintf(buffer, length, format, args);
    va_end(args);
    return cut;
}

// Returns `buffer` when the text fits, a malloc'd block when it does not, and null on failure.
// Hand the result to osSafeSnprintfFree together with the same `buffer`.
char* osSafeSnprintf(char* buffer, int length, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // Copied before the first try, which leaves `args` unusable for a second one.
    va_copy(again, args);
    int needed = length;
    int cut = osVsnprintf(buffer, &needed, format, args);
    va_end(args);
    if (!cut) {
        va_end(again);
        return buffer;
    }
    if (needed <= 0) {
        va_end(again);
        QV_ERROR("qv_os: osSafeSnprintf: Couldn't retry, buffer overrun.");
        return nullptr;
    }
    auto* result = static_cast<char*>(malloc((size_t)needed + 1));
    QV_DEBUG("qv_os: osSafeSnprintf: Buffer overrun, trying with alloc'd buffer.");
    if (result == nullptr) {
        va_end(again);
        QV_ERROR("qv_os: osSafeSnprintf: alloc failed.");
        return nullptr;
    }
    // With the terminator counted, a 300-character text gets 301 bytes and the retry is not
    // reported as cut.
    int size = needed + 1;
    cut = osVsnprintf(result, &size, format, again);
    va_end(again);
    if (cut) {
        QV_ERROR("qv_os: osSafeSnprintf: second try failed.");
        free(result);
        return nullptr;
    }
    return result;
}

void osSafeSnprintfFree(char* buffer, char* result) {
    // Comparing pointers tells a heap block from the caller's own buffer; a null result from a
    // failed call is harmless to free.
    if (result != buffer) free(result);
}

int check_file(const char* path) {
    // A null path is treated like the empty one: it names nothing.
    if (path == nullptr) path = "";
    // A key ring of the security product, not a file.
    if (strcasestr(path, "safkeyring") != nullptr) return 0;

    struct stat status;
    // Asks only whether the path resolves, following symbolic links: a directory passes, and a
    // file this process may not read can pass too.
    if (stat(path, &status) == 0) return 0;
    // Saved at once, because the logging calls below may overwrite errno and the value is also the
    // return value.
    const int error = errno;
    // The messages stay whole on one line each so that grep finds them.
    // clang-format off
    switch (error) {
    case ENOENT:
        QV_ERROR("qv_os: check_file: Error accessing %s. A component of path does not name an existing file or path is an empty string.  Check the filename and correct the plugin-cfg.xml if necessary.", path);
        break;
    case EIO:
        QV_ERROR("qv_os: check_file: Error accessing %s. An error occurred while reading from the file system. If the file exists, remove it and retry.", path);
        break;
    case EACCES:
        QV_ERROR("qv_os: check_file: Error accessing %s. Search permission is denied for a component of the path prefix. Check the filename and correct the plugin-cfg.xml if necessary.", path);
        break;
    case ENOTDIR:
        QV_ERROR("qv_os: check_file: Error accessing %s. A component of path prefix is not a directory. Check the filename and correct the plugin-cfg.xml if necessary.", path);
        break;
    case ENAMETOOLONG:
        QV_ERROR("qv_os: check_file: Error accessing %s. The length of the path is too large. Shorten the path and regenerate the plugin-cfg.xml with the new value.", path);
        break;
    case ELOOP:
        QV_ERROR("qv_os: check_file: Error accessing %s. A loop exists in the symbolic links encountered during resolution of the path. Correct the loop or specify a new file in plugin-cfg.xml.", path);
        break;
    case EOVERFLOW:
        QV_ERROR("qv_os: check_file: Error accessing %s. If the file exists, delete it and try again.", path);
        break;
    default:
        QV_ERROR("qv_os: check_file: Error accessing %s. OS specific return code %d ", path, error);
        break;
    }
    // clang-format on
    return error;
}

int64_t osTime() {
    int64_t pinned = pinnedTime.load(std::memory_order_relaxed);
    return pinned != 0 ? pinned : (int64_t)time(nullptr);
}

// Zero goes back to the real clock, as osTime takes it to mean that nothing is pinned.
void osSetTime(int64_t seconds) {
    pinnedTime.store(seconds, std::memory_order_relaxed);
}

void osAdvanceTime(int64_t seconds) {
    // An unpinned clock is pinned at the real time first.
    int64_t current = pinnedTime.load(std::memory_order_relaxed);
    // A failed exchange reloads `current`, and `next` is worked out again from it, so concurrent
    // advances add up: from 1000, steps of 5 and 10 end at 1015.
    int64_t next;
    do {
        next = (current != 0 ? current : (int64_t)time(nullptr)) + seconds;
    } while (!pinnedTime.compare_exchange_weak(current, next, std::memory_order_relaxed));
}
