// Small operating-system helpers: ids, formatting, the file check, the
// start-up banner, and the clock that time-driven behaviour reads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "qv_log.h"

uint32_t currentProcessId();
uint32_t currentThreadId();  // truncated to 32 bits

// Build identity shown in the banner; chosen for this product, not derived
// from anything at build time: a three-number version and a "cf" fix level.
inline constexpr char QV_PRODUCT_VERSION[] = "1.0.0";
inline constexpr char QV_BUILD_LEVEL[] = "cf01";

// Writes the system-information banner at level 0.
void osLogSysInfo(Log* log, const char* webServerName);

// The fix level of a build level text "cf<digits>": its third and fourth
// characters, or the fourth alone when the third is '0'. Returns 0 (fix empty)
// when the text holds no "cf".
int osGetFixLevel(const char* buildLevel, char* fix, int size);

// 1 for EMFILE or ENFILE.
int osIsOutOfHandles(int error);

// Formats at most *length bytes (terminator included); sets *length to the
// length the whole output needs; 1 when the output was cut or formatting failed.
int osVsnprintf(char* buffer, int* length, const char* format, va_list args) QV_PRINTF(3, 0);
int osSnprintf(char* buffer, int* length, const char* format, ...) QV_PRINTF(3, 4);
// The caller's buffer when the text fits, else a heap buffer (free it with
// osSafeSnprintfFree), or null.
char* osSafeSnprintf(char* buffer, int length, const char* format, ...) QV_PRINTF(3, 4);
void osSafeSnprintfFree(char* buffer, char* result);

// 0 when the path is usable, else the system error number (logged at ERROR).
int check_file(const char* path);

// Seconds since the epoch. Retry intervals, TTLs, refresh intervals and cache
// expiry read time only through this, so that tests can set it.
int64_t osTime();
// Tests: pin the clock to `seconds` (0 returns to the real clock).
void osSetTime(int64_t seconds);
// Tests: move a pinned clock forward.
void osAdvanceTime(int64_t seconds);
