// Processor-wide ESI settings, the ESI log macros, memory and string helpers
// and the cached current time.
#pragma once

#include <atomic>
#include <cstdint>

#include "esi/esiCallbacks.h"

// Settings read by request threads without a lock; rewritten by esiUtilInit at
// every (re)initialisation, hence atomics.
extern std::atomic<const EsiCallbacks*> _esiCb;
extern std::atomic<int32_t> _esiLogLevel;  // 0..6, the plug-in's level numbers
extern std::atomic<int32_t> _maxIncludeDepth;
extern std::atomic<int64_t> _curTime;  // see esiUpdateCurTime

// ESI locks this thread holds. Messages made while it is above 0 are kept and
// written once the last lock is released, so that no log write happens under
// a cache lock and the ESI locks stay innermost.
extern constinit thread_local int esiLocksHeld;
// True while this thread has messages waiting for its last ESI lock's release.
extern constinit thread_local bool esiLogPending;

// One ESI message: the ESI level test, then the table's entry for the level
// (or the deferred queue while an ESI lock is held).
#define ESI_LOG_IF_(minLevelExclusive, entry, ...)                                      \
    do {                                                                                \
        if (_esiLogLevel.load(std::memory_order_relaxed) > (minLevelExclusive)) {       \
            if (esiLocksHeld > 0) {                                                     \
                esiLogDeferred((minLevelExclusive) + 1, __VA_ARGS__);                   \
            } else {                                                                    \
                const EsiCallbacks* esiCbNow_ = _esiCb.load(std::memory_order_acquire); \
                if (esiCbNow_ != nullptr && esiCbNow_->entry != nullptr)                \
                    esiCbNow_->entry(__VA_ARGS__);                                      \
            }                                                                           \
        }                                                                               \
    } while (0)

// Formats a message for later (at most 1 MiB of them per locked stretch; the
// rest are counted and reported as dropped).
void esiLogDeferred(int level, const char* format, ...) ESI_PRINTF(2, 3);
// Writes the kept messages in order through the callback table (the last ESI
// lock of this thread has just been released).
void esiLogFlushDeferred();

#define ESI_ERROR(...) ESI_LOG_IF_(0, err, __VA_ARGS__)
#define ESI_WARN(...) ESI_LOG_IF_(1, warn, __VA_ARGS__)
#define ESI_STATS(...) ESI_LOG_IF_(2, stats, __VA_ARGS__)
#define ESI_DETAIL(...) ESI_LOG_IF_(3, detail, __VA_ARGS__)
#define ESI_DEBUG(...) ESI_LOG_IF_(4, debug, __VA_ARGS__)
#define ESI_TRACE(...) ESI_LOG_IF_(5, trace, __VA_ARGS__)

// Messages that quote text from a back end (a body, a tag) show at most this
// many bytes of it, with "%.*s".
inline constexpr int ESI_LOG_TEXT_MAX = 64;
// URLs in messages (they may come from markup) show at most this many bytes.
inline constexpr int ESI_LOG_URL_MAX = 512;

// Character classes of the C locale, whatever locale the host has set.
constexpr bool esiIsUpper(unsigned char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool esiIsLower(unsigned char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool esiIsAlpha(unsigned char c) {
    return esiIsUpper(c) || esiIsLower(c);
}
constexpr bool esiIsDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool esiIsAlnum(unsigned char c) {
    return esiIsAlpha(c) || esiIsDigit(c);
}
constexpr bool esiIsHex(unsigned char c) {
    return esiIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool esiIsSpace(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Stores the callback table, the log level and the include depth, then makes
// the device name and the capability string ("<name>=\"ESI/1.0+\"") current.
// Returns -1, keeping the previous name and capability string, when either
// cannot be built (a null name included). Strings once published are never
// freed, because request threads may still hold them; a name used before is
// published again without a new allocation.
[[nodiscard]] int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logLevel,
                              const EsiCallbacks* callbacks);
// The current device name and capability string (null before the first
// successful esiUtilInit); valid until the process ends.
const char* esiGetMyName();
const char* esiGetMyCapabilities();
int esiGetMaxIncludeDepth();

// Zero-filled block, or null (logged at ERROR). Free with esiFree.
[[nodiscard]] void* esiMalloc(size_t size);
// Heap copy; null for null input or when memory runs out (logged).
[[nodiscard]] char* esiStrDup(const char* text);
void esiFree(void* block);
// New string a + c + b; a copy of b when a is null or empty, of a when b is
// null or empty; null when both are null or memory runs out.
[[nodiscard]] char* esiStrJoin(const char* a, char c, const char* b);
// text, or "null" for null (log arguments).
const char* esiStrVal(const char* text);
// Cuts text at its first c and returns the position after it; null when c
// does not occur.
char* esiSkip(char* text, char c);
// The white-space separated words of text as a null-terminated array; the
// array and the words share one allocation (esiNameListDestroy). Null for
// null text or when memory runs out.
[[nodiscard]] char** esiNameListCreate(const char* text);
void esiNameListDestroy(char** list);
int esiGetMyPid();

// _curTime = the project clock (osTime).
void esiUpdateCurTime();
// The time of the last update, not the clock.
int64_t esiGetCurTime();
