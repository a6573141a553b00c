#include "qv_log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "lib_util.h"
#include "qv_os.h"

// Starts at the initial log, where the host adapter points it anyway; until the
// adapter installs its logger there, messages are dropped.
std::atomic<Log*> qvLog{&initialLog};
// Level 1, no file; the host adapter installs its logger with logSetLogFunc.
Log initialLog = {nullptr, 1, nullptr, nullptr};
Mutex* logMutex = nullptr;

namespace {

std::atomic<LogWatcher> logWatcher{nullptr};

constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr const char* LEVEL_NAMES[7] = {"PLUGIN", "ERROR", "WARNING", "STATS",
                                        "DETAIL", "DEBUG", "TRACE"};

// Most messages fit the stack buffer; longer ones move to the heap.
constexpr size_t STACK_MESSAGE = 2048;
constexpr size_t STACK_PIECE = 512;

// The message being built: a stack buffer that grows onto the heap. When the
// heap refuses, the text is cut where it stands; logging never fails.
struct MessageBuffer {
    char* data;
    size_t length;
    size_t capacity;
    bool onHeap;
    bool full;
};

bool reserve(MessageBuffer& out, size_t extra) {
    if (out.full) return false;
    if (out.length + extra < out.capacity) return true;
    size_t capacity = out.capacity;
    while (out.length + extra >= capacity) capacity *= 2;
    char* grown = static_cast<char*>(out.onHeap ? realloc(out.data, capacity) : malloc(capacity));
    if (grown == nullptr) {
        out.full = true;
        return false;
    }
    if (!out.onHeap) memcpy(grown, out.data, out.length);
    out.data = grown;
    out.capacity = capacity;
    out.onHeap = true;
    return true;
}

void appendRaw(MessageBuffer& out, const char* text, size_t length) {
    if (!reserve(out, length)) return;
    memcpy(out.data + out.length, text, length);
    out.length += length;
}

bool isControl(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Appends what a conversion produced, with control bytes made visible, so
// that an argument can neither end the line nor forge a new one.
void appendEscaped(MessageBuffer& out, const char* text, size_t length) {
    static constexpr char HEX[] = "0123456789abcdef";
    size_t start = 0;
    for (size_t i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (!isControl(c)) continue;
        appendRaw(out, text + start, i - start);
        start = i + 1;
        if (c == '\r') {
            appendRaw(out, "\\r", 2);
        } else if (c == '\n') {
            appendRaw(out, "\\n", 2);
        } else {
            char escape[4] = {'\\', 'x', HEX[c >> 4], HEX[c & 0xf]};
            appendRaw(out, escape, 4);
        }
    }
    appendRaw(out, text + start, length - start);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Formats one value with the conversion spec rebuilt from the caller's format
// (checked at the caller's call site by the printf attribute).
template <typename T>
void appendConversion(MessageBuffer& out, const char* spec, T value) {
    char stackPiece[STACK_PIECE];
    int n = snprintf(stackPiece, sizeof stackPiece, spec, value);
    if (n < 0) return;
    if ((size_t)n < sizeof stackPiece) {
        appendEscaped(out, stackPiece, (size_t)n);
        return;
    }
    auto* heapPiece = static_cast<char*>(malloc((size_t)n + 1));
    if (heapPiece == nullptr) {
        appendEscaped(out, stackPiece, sizeof stackPiece - 1);
        out.full = true;
        return;
    }
    snprintf(heapPiece, (size_t)n + 1, spec, value);
    appendEscaped(out, heapPiece, (size_t)n);
    free(heapPiece);
}
#pragma GCC diagnostic pop

enum class Length { NONE, HH, H, L, LL, J, Z, T, LONG_DOUBLE };

// One conversion of a format, rebuilt with starred values written out.
struct Conversion {
    char spec[64];
    char type;  // d, s, f...
    Length length;
    bool plain;  // no flags, width, precision or length
};

// Writes the decimal digits of value at p; returns the new end.
char* putNumber(char* p, int value) {
    char digits[12];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (count > 0) *p++ = digits[--count];
    return p;
}

// Digits at *q, kept within a sane bound.
int readNumber(const char*& q) {
    long value = 0;
    while (*q >= '0' && *q <= '9') {
        if (value < 100000000) value = value * 10 + (*q - '0');
        ++q;
    }
    return (int)value;
}

// Parses the conversion that follows a '%' at q, taking the '*' values from
// args. Returns the position of its conversion character, or null when the
// text is no conversion this walk knows.
const char* parseConversion(const char* q, va_list* args, Conversion& c) {
    char flags[8];
    size_t flagCount = 0;
    bool leftAlign = false;
    while (*q != '\0' && strchr("-+ #0'I", *q) != nullptr) {
        if (flagCount == sizeof flags) return nullptr;
        if (*q == '-') leftAlign = true;
        flags[flagCount++] = *q++;
    }
    int width = -1;
    if (*q == '*') {
        int starred = va_arg(*args, int);
        if (starred < 0) {  // a negative starred width means left alignment
            leftAlign = true;
            starred = starred == INT_MIN ? INT_MAX : -starred;
        }
        width = starred;
        ++q;
    } else if (*q >= '0' && *q <= '9') {
        width = readNumber(q);
    }
    int precision = -1;
    if (*q == '.') {
        ++q;
        if (*q == '*') {
            int starred = va_arg(*args, int);
            precision = starred < 0 ? -1 : starred;  // negative: as if omitted
            ++q;
        } else {
            precision = readNumber(q);
        }
    }
    c.length = Length::NONE;
    switch (*q) {
        case 'h':
            c.length = q[1] == 'h' ? Length::HH : Length::H;
            q += q[1] == 'h' ? 2 : 1;
            break;
        case 'l':
            c.length = q[1] == 'l' ? Length::LL : Length::L;
            q += q[1] == 'l' ? 2 : 1;
            break;
        case 'q':
            c.length = Length::LL;
            ++q;
            break;
        case 'j':
            c.length = Length::J;
            ++q;
            break;
        case 'z':
            c.length = Length::Z;
            ++q;
            break;
        case 't':
            c.length = Length::T;
            ++q;
            break;
        case 'L':
            c.length = Length::LONG_DOUBLE;
            ++q;
            break;
        default:
            break;
    }
    if (*q == '\0' || strchr("diuoxXcspfFeEgGaAmn%", *q) == nullptr) return nullptr;
    c.type = *q;
    c.plain = flagCount == 0 && width < 0 && precision < 0 && c.length == Length::NONE;

    static constexpr const char* LENGTH_TEXT[] = {"", "hh", "h", "l", "ll", "j", "z", "t", "L"};
    char* s = c.spec;
    *s++ = '%';
    if (leftAlign && memchr(flags, '-', flagCount) == nullptr) *s++ = '-';
    memcpy(s, flags, flagCount);
    s += flagCount;
    if (width >= 0) s = putNumber(s, width);
    if (precision >= 0) {
        *s++ = '.';
        s = putNumber(s, precision);
    }
    const char* lengthText = LENGTH_TEXT[(int)c.length];
    size_t lengthSize = strlen(lengthText);
    memcpy(s, lengthText, lengthSize);
    s += lengthSize;
    *s++ = c.type;
    *s = '\0';
    return q;
}

// Takes the conversion's argument with the type that its length says and
// appends its escaped output.
void appendArgument(MessageBuffer& out, const Conversion& c, va_list* args, int savedErrno) {
    const char* spec = c.spec;
    switch (c.type) {
        case 'd':
        case 'i':
            switch (c.length) {
                case Length::L:
                    appendConversion(out, spec, va_arg(*args, long));
                    break;
                case Length::LL:
                case Length::LONG_DOUBLE:
                    appendConversion(out, spec, va_arg(*args, long long));
                    break;
                case Length::J:
                    appendConversion(out, spec, va_arg(*args, intmax_t));
                    break;
                case Length::Z:
                    appendConversion(out, spec, va_arg(*args, ssize_t));
                    break;
                case Length::T:
                    appendConversion(out, spec, va_arg(*args, ptrdiff_t));
                    break;
                default:
                    appendConversion(out, spec, va_arg(*args, int));
                    break;
            }
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            switch (c.length) {
                case Length::L:
                    appendConversion(out, spec, va_arg(*args, unsigned long));
                    break;
                case Length::LL:
                case Length::LONG_DOUBLE:
                    appendConversion(out, spec, va_arg(*args, unsigned long long));
                    break;
                case Length::J:
                    appendConversion(out, spec, va_arg(*args, uintmax_t));
                    break;
                case Length::Z:
                    appendConversion(out, spec, va_arg(*args, size_t));
                    break;
                case Length::T:
                    appendConversion(out, spec, va_arg(*args, ptrdiff_t));
                    break;
                default:
                    appendConversion(out, spec, va_arg(*args, unsigned int));
                    break;
            }
            break;
        case 'c':
            if (c.length == Length::L)
                appendConversion(out, spec, va_arg(*args, wint_t));
            else
                appendConversion(out, spec, va_arg(*args, int));
            break;
        case 's':
            if (c.length == Length::L) {
                appendConversion(out, spec, va_arg(*args, const wchar_t*));
            } else if (c.plain) {
                // the common case needs no formatting pass and no length limit
                const char* text = va_arg(*args, const char*);
                if (text == nullptr) text = "(null)";
                appendEscaped(out, text, strlen(text));
            } else {
                appendConversion(out, spec, va_arg(*args, const char*));
            }
            break;
        case 'p':
            appendConversion(out, spec, va_arg(*args, void*));
            break;
        case 'm': {
            char reason[256];
            const char* text = strerror_r(savedErrno, reason, sizeof reason);
            appendEscaped(out, text, strlen(text));
            break;
        }
        case 'n':
            (void)va_arg(*args, void*);  // nothing is ever written through an argument
            break;
        case '%':
            appendRaw(out, "%", 1);
            break;
        default:  // the floating conversions
            if (c.length == Length::LONG_DOUBLE)
                appendConversion(out, spec, va_arg(*args, long double));
            else
                appendConversion(out, spec, va_arg(*args, double));
            break;
    }
}

// Formats `format` with `args`, one conversion at a time: the fixed text is
// copied unchanged, each conversion's output is escaped. A conversion that is
// not understood ends the walk and the rest of the format is copied as it
// stands, so that no argument is ever read with a wrong type. %n writes nothing.
void formatMessage(MessageBuffer& out, const char* format, va_list* args, int savedErrno) {
    const char* p = format;
    while (*p != '\0') {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) {
            appendRaw(out, p, strlen(p));
            return;
        }
        appendRaw(out, p, (size_t)(percent - p));
        Conversion c;
        const char* end = parseConversion(percent + 1, args, c);
        if (end == nullptr) {
            appendRaw(out, percent, strlen(percent));
            return;
        }
        appendArgument(out, c, args, savedErrno);
        p = end + 1;
    }
}

// Hands the finished text to a log function as "%s" and its argument.
void callLogFunc(LogFunc fn, int level, const char* format, ...) QV_PRINTF(3, 4);
void callLogFunc(LogFunc fn, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    fn(level, format, args);
    va_end(args);
}

}  // namespace

Log* logCreate() {
    // Level 1 and nothing else set.
    return new (std::nothrow) Log{nullptr, 1, nullptr, nullptr};
}

int logSetFilename(Log* log, const char* name) {
    if (log == nullptr || name == nullptr) return 0;
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    free(log->fileName);
    log->fileName = copy;
    return 1;
}

int logSetLevel(Log* log, uint32_t level) {
    if (log == nullptr) return 0;
    log->level.store(level, std::memory_order_relaxed);
    return 1;
}

int logSetLogFunc(Log* log, LogFunc fn) {
    if (log == nullptr) return 0;
    log->logFunc = fn;
    return 1;
}

namespace {
// Slots of logLimitFor; a power of two. Zero-filled: every one ready.
constexpr size_t LOG_LIMIT_SLOTS = 1024;
LogLimit logLimits[LOG_LIMIT_SLOTS];
}  // namespace

LogLimit* logLimitFor(const char* kind, const char* name) {
    // FNV-1a over both texts, with a separator that neither holds
    uint64_t h = 14695981039346656037ull;
    for (const char* text : {kind, "\x01", name})
        for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c) h = (h ^ (unsigned char)*c) * 1099511628211ull;
    return &logLimits[h & (LOG_LIMIT_SLOTS - 1)];
}

void logLimitsReset() {
    for (LogLimit& limit : logLimits) {
        std::atomic_ref<int64_t>(limit.nextAt).store(0, std::memory_order_relaxed);
        std::atomic_ref<int32_t>(limit.heldBack).store(0, std::memory_order_relaxed);
    }
}

int logLimitPass(LogLimit* limit, int64_t now, int32_t period, int32_t* heldBack) {
    std::atomic_ref<int64_t> nextAt(limit->nextAt);
    std::atomic_ref<int32_t> held(limit->heldBack);
    int64_t next = nextAt.load(std::memory_order_relaxed);
    // Of the threads that find the period over, one moves it on and writes.
    if (now < next || !nextAt.compare_exchange_strong(next, now + period, std::memory_order_relaxed)) {
        held.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    *heldBack = held.exchange(0, std::memory_order_relaxed);
    return 1;
}

void logSetWatcher(LogWatcher watcher) {
    logWatcher.store(watcher, std::memory_order_relaxed);
}

namespace {
// Who a log file made by a root process is given to; -1: nobody.
std::atomic<int64_t> fileOwnerUid{-1};
std::atomic<int64_t> fileOwnerGid{-1};
}  // namespace

void logSetFileOwner(int64_t uid, int64_t gid) {
    fileOwnerUid.store(uid, std::memory_order_relaxed);
    fileOwnerGid.store(gid, std::memory_order_relaxed);
}

int logOpen(Log* log) {
    if (log == nullptr || log->fileName == nullptr) {
        errno = EINVAL;  // the caller reports errno: never a stale one
        return 0;
    }
    // Text and binary mode are the same here, so plain append is the "at" of the log.
    FILE* file = fopen(log->fileName, "a");
    if (file == nullptr) return 0;
    // A root parent hands the file to the children's user, as the web server
    // does with its own files: a root-owned log could never be reopened by
    // them. A file someone else owns is left as it is.
    int64_t uid = fileOwnerUid.load(std::memory_order_relaxed);
    struct stat status;
    if (uid >= 0 && geteuid() == 0 && fstat(fileno(file), &status) == 0 && status.st_uid == 0) {
        // a failed change only leaves the file as root made it
        (void)fchown(fileno(file), static_cast<uid_t>(uid),
                     static_cast<gid_t>(fileOwnerGid.load(std::memory_order_relaxed)));
    }
    if (log->file != nullptr) fclose(log->file);  // a second open must not leak the first stream
    log->file = file;
    return 1;
}

const char* logGetFilename(Log* log) {
    return log != nullptr ? log->fileName : nullptr;
}

void logError(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_ERROR, format, args);
    va_end(args);
}

void logWarn(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_WARNING, format, args);
    va_end(args);
}

void logStats(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_STATS, format, args);
    va_end(args);
}

void logDetail(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_DETAIL, format, args);
    va_end(args);
}

void logDebug(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_DEBUG, format, args);
    va_end(args);
}

void logTrace(Log* log, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logLog(log, LOG_TRACE, format, args);
    va_end(args);
}

void logAt(int level, Log* log, const char* format, ...) {
    if (level == LOG_NOTHING || log == nullptr) return;
    if (level != LOG_PLUGIN && level != LOG_ERROR && level != LOG_WARNING && level != LOG_TRACE)
        level = LOG_TRACE;
    if ((uint32_t)level > log->level.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    logLog(log, level, format, args);
    va_end(args);
}

char* logFormatTime(time_t seconds, long microseconds, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return buffer;
    struct tm local;
    if (localtime_r(&seconds, &local) == nullptr) {
        buffer[0] = '\0';
        return buffer;
    }
    int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    int n = snprintf(buffer, size, "%02d/%s/%4d:%02d:%02d:%02d.%06d", local.tm_mday, MONTHS[month],
                     local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                     (int)(microseconds % 1000000));
    // Drop the last digit: the line shows tens of microseconds.
    if (n > 0 && (size_t)n < size) buffer[n - 1] = '\0';
    return buffer;
}

void logLog(Log* log, int level, const char* format, va_list args) {
    if (log == nullptr || format == nullptr) return;
    if (log->logFunc == nullptr && log->file == nullptr) return;
    // Callers report errno after logging; keep it for them (and for %m).
    const int savedErrno = errno;

    char stackMessage[STACK_MESSAGE];
    MessageBuffer message{stackMessage, 0, sizeof stackMessage, false, false};
    va_list walk;
    va_copy(walk, args);
    formatMessage(message, format, &walk, savedErrno);
    va_end(walk);
    message.data[message.length] = '\0';  // reserve() always leaves room for it

    if (level == LOG_ERROR) {
        if (LogWatcher watcher = logWatcher.load(std::memory_order_relaxed); watcher != nullptr)
            watcher(log, message.data);
    }
    if (log->logFunc != nullptr) {
        callLogFunc(log->logFunc, level, "%s", message.data);
    } else {
        FILE* file = log->file;
        // The three writes of one line go out together.
        auto writeLine = [&] {
            struct timeval now;
            gettimeofday(&now, nullptr);
            char stamp[64];
            logFormatTime(now.tv_sec, (long)now.tv_usec, stamp, sizeof stamp);
            fprintf(file, "[%s] %08x %08x - %s: ", stamp, currentProcessId(), currentThreadId(),
                    getLevelString(level));
            fwrite(message.data, 1, message.length, file);
            fputc('\n', file);
        };
        if (Mutex* mutex = logMutex; mutex != nullptr) {
            MutexGuard guard(mutex);
            writeLine();
        } else {
            writeLine();
        }
        fflush(file);
    }

    if (message.onHeap) free(message.data);
    errno = savedErrno;
}

int logClose(Log* log) {
    if (log == nullptr) return 1;
    free(log->fileName);
    log->fileName = nullptr;
    if (log->file != nullptr) fclose(log->file);
    log->file = nullptr;
    // The initial log is static: it stays even when no host logger was installed.
    if (log->logFunc == nullptr && log != &initialLog) delete log;
    return 1;
}

int logsAreEquivalent(Log* a, Log* b) {
    if (a == nullptr || b == nullptr) {
        QV_DEBUG("qv_log: logsAreEquivalent:  Null logger (%p, %p)", (void*)a, (void*)b);
        return 0;
    }
    if (a->fileName == nullptr || b->fileName == nullptr) {
        QV_DEBUG("qv_log: logsAreEquivalent: Null file (%p, %p)", (void*)a->fileName,
                 (void*)b->fileName);
        return 0;
    }
    return strcmp(a->fileName, b->fileName) == 0 && a->level.load(std::memory_order_relaxed) ==
                                                        b->level.load(std::memory_order_relaxed)
               ? 1
               : 0;
}

const char* getLevelString(int level) {
    return level >= LOG_PLUGIN && level <= LOG_TRACE ? LEVEL_NAMES[level] : "TRACE";
}
