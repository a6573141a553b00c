// Parses the input as an HTTP date; any result but -1, written back as an
// RFC 1123 date, must parse to itself. (A leap second on 31 Dec 9999 lands in
// the year 10000, which no four-digit date can write back.)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "esi/esiDate.h"
#include "esi_fuzz_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    esifuzz::init();
    if (size > 256) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    int64_t seconds = esiParseDate(text.c_str());
    if (seconds == -1) return 0;
    constexpr int64_t LAST_WRITABLE = 253402300799LL;  // 9999-12-31 23:59:59
    if (seconds < 0 || seconds > LAST_WRITABLE + 2) abort();
    if (seconds > LAST_WRITABLE) return 0;
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = (time_t)seconds;
    struct tm tm;
    if (gmtime_r(&t, &tm) == nullptr) abort();
    char again[64];
    snprintf(again, sizeof again, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
             tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (esiParseDate(again) != seconds) abort();
    return 0;
}
