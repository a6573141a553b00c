/*
 * Checks the conversion of HTTP date text to seconds since 1970, and the mask matcher that tests
 * text against a pattern of character classes. A parameterized table covers the three date
 * layouts, the range limits and the warning for each kind of refusal. A separate loop compares the
 * parser with the C library over four centuries. The log capture matters as much as the return
 * value, since it tells which check turned a text down.
 */
#include "esi/esiDate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "esi_test_support.h"

namespace {

struct DateCase {
    const char* text;
    int64_t seconds;
    // Holds a "%s" where the parser prints the refused text; warn() fills it in before the
    // comparison.
    const char* warning;  // the WARNING line for a refusal, or null
};

// A new fixture is built for each parameter, so log_ starts empty. The check that an accepted date
// logs no warning depends on this.
class EsiDateTest : public ::testing::TestWithParam<DateCase> {
   protected:
    esitest::EsiLogCapture log_{6};
};

// The warning text with the date put in for its one "%s".
std::string warn(const char* format, const char* text) {
    std::string out = format;
    // The format must contain "%s": otherwise find gives npos and replace throws
    // std::out_of_range.
    size_t at = out.find("%s");
    return out.replace(at, 2, text);
}

// Each case: the result and, for refusals, the exact warning.
TEST_P(EsiDateTest, ParsesOrRefusesWithItsWarning) {
    const DateCase& c = GetParam();
    EXPECT_EQ(esiParseDate(c.text), c.seconds) << c.text;
    // Accepted dates must leave level 2 empty, so a correct number accompanied by a warning still
    // fails.
    if (c.warning != nullptr)
        EXPECT_TRUE(log_.containsAt(2, warn(c.warning, c.text))) << log_.dump();
    else
        EXPECT_TRUE(log_.at(2).empty()) << log_.dump();
}

// Second 60 rolls into the next minute, so the last second of 1999 yields 946684800, the start of
// 2000. The year 2000 is a leap year because 400 divides it; 1900 is not. 30 February gets the
// leap year message even in 2004, while 31 April is a day out of range. A lower-case "nov" fails
// on the format, but "Nox" has the right shape and fails only as a month name.
INSTANTIATE_TEST_SUITE_P(
    Dates, EsiDateTest,
    ::testing::Values(
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777, nullptr},
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777, nullptr},
        DateCase{"Sun Nov  6 08:49:37 1994", 784111777, nullptr},
        DateCase{"Sun, 6 Nov 1994 08:49:37 GMT", 784111777, nullptr},
        DateCase{"  Sun, 06 Nov 1994 08:49:37 GMT", 784111777, nullptr},
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0, nullptr},
        DateCase{"Tue, 29 Feb 2000 00:00:00 GMT", 951782400, nullptr},
        DateCase{"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000, nullptr},
        DateCase{"Sat, 31 Dec 1999 23:59:60 GMT", 946684800, nullptr},  // leap second accepted
        // beyond 32 bits: 2038 and later are valid up to 9999
        DateCase{"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL, nullptr},
        DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799LL, nullptr},
        DateCase{"Wednesday, 01-Jan-69 00:00:00 GMT", 3124224000LL, nullptr},  // 69 is 2069
        DateCase{"Thursday, 01-Jan-70 00:00:00 GMT", 0, nullptr},
        DateCase{"Thu Jan  1 00:00:00 1970 trailing", 0, nullptr},
        DateCase{"Thu, 29 Feb 2001 00:00:00 GMT", -1,
                 "ESI: esiParseDate: leapyear check failure: '%s'"},
        DateCase{"Sun, 29 Feb 1900 00:00:00 GMT", -1,
                 "ESI: esiParseDate: leapyear check failure: '%s'"},
        DateCase{"Mon, 30 Feb 2004 00:00:00 GMT", -1,
                 "ESI: esiParseDate: leapyear check failure: '%s'"},
        DateCase{"Mon, 31 Apr 2000 00:00:00 GMT", -1, "ESI: esiParseDate: day out of range: '%s'"},
        DateCase{"Mon, 00 Apr 2000 00:00:00 GMT", -1, "ESI: esiParseDate: day out of range: '%s'"},
        DateCase{"Mon, 32 May 2000 00:00:00 GMT", -1, "ESI: esiParseDate: day out of range: '%s'"},
        DateCase{"Mon, 01 May 2000 24:00:00 GMT", -1,
                 "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
        DateCase{"Mon, 01 May 2000 00:60:00 GMT", -1,
                 "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
        DateCase{"Mon, 01 May 2000 00:00:62 GMT", -1,
                 "ESI: esiParseDate: hour/min/sec out of range: '%s'"},
        DateCase{"Sun, 06 nov 1994 08:49:37 GMT", -1,
                 "ESI: esiParseDate: unrecognized date format: '%s'"},
        DateCase{"Sun, 06 Nox 1994 08:49:37 GMT", -1, "ESI: esiParseDate: invalid month: '%s'"},
        DateCase{"Sun, 06 Nov 1994 08:49:37", -1,
                 "ESI: esiParseDate: unrecognized date format: '%s'"},
        DateCase{"Sun, 06 Nov 1899 08:49:37 GMT", -1,
                 "ESI: esiParseDate: RFC 1123 format: year < 0: '%s'"},
        DateCase{"Sun Nov  6 08:49:37 1899", -1,
                 "ESI: esiParseDate: asctime format: year < 0: '%s'"},
        DateCase{"   ", -1, "ESI: esiParseDate: empty string: '%s'"},
        DateCase{"", -1, "ESI: esiParseDate: empty string: '%s'"},
        DateCase{"Sunday,06-Nov-94", -1, "ESI: esiParseDate: no space after weekday: '%s'"},
        DateCase{"Sun, 06 Nov 1994", -1, "ESI: esiParseDate: unrecognized date format: '%s'"}));

// Null text is 0; the 1969 refusal names the years since 1900.
TEST(EsiDate, NullIsZeroAnd1969NamesItsYear) {
    esitest::EsiLogCapture log(6);
    EXPECT_EQ(esiParseDate(nullptr), 0);
    // This moment is one second before the epoch, so its true count would also be -1. The return
    // value alone cannot show a refusal; the log line does.
    EXPECT_EQ(esiParseDate("Wed, 31 Dec 1969 23:59:59 GMT"), -1);
    EXPECT_TRUE(log.containsAt(2, "ESI: esiDate: esiImplodeTime: invalid year: 69")) << log.dump();
}

// Every day from 1970 to 2400 (leap centuries included) matches the C library.
TEST(EsiDate, AgreesWithTimegmOnEveryDay) {
    esitest::EsiLogCapture log(0);
    // Indexed by tm_mon, which counts from 0, so the order must stay January to December.
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The step is one day plus 1:01:01, so the time of day changes along with the date. The range
    // crosses 2000, a leap year, and 2100, 2200 and 2300, which are not.
    for (int64_t t = 0; t < 13574563200LL; t += 86400 + 3661) {
        time_t tt = (time_t)t;
        struct tm tm;
        gmtime_r(&tt, &tm);
        char text[64];
        // The weekday "Xxx" shows that the parser does not compare the day name with the date. The
        // finished text is 29 characters long, well within the buffer.
        snprintf(text, sizeof text, "Xxx, %02d %s %04d %02d:%02d:%02d GMT", tm.tm_mday,
                 months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // ASSERT ends the loop at the first mismatch, as one calendar error would otherwise be
        // reported for thousands of dates.
        ASSERT_EQ(esiParseDate(text), t) << text;
    }
}

// The mask walk: each class, the optional digit, the star and the end.
TEST(EsiDate, CheckMaskClassesAndMessages) {
    esitest::EsiLogCapture log(5);
    // In a mask, @ is an upper-case letter, $ lower-case, & a hex digit, # a digit and ~ a space
    // or digit; other characters such as the colon stand for themselves. The ? takes a digit if
    // there is one but leaves a space for the next mask character: with "#? @", "06 N" uses it for
    // the 6, while in "6 N" it takes nothing. A * accepts the rest of the text, and without it
    // both must end together.
    struct {
        const char* text;
        const char* mask;
        int match;
        const char* message;
    } cases[] = {
        {"Ab", "@$", 1, "ESI: esiCheckMask: match"},
        {"ab", "@$", 0, "ESI: esiCheckMask: not upper at 0"},
        {"AB", "@$", 0, "ESI: esiCheckMask: not lower at 1"},
        {"fF9", "&&&", 1, "ESI: esiCheckMask: match"},
        {"g", "&", 0, "ESI: esiCheckMask: not hex at 0"},
        {"x", "#", 0, "ESI: esiCheckMask: not digit at 0"},
        {" 7", "~#", 1, "ESI: esiCheckMask: match"},
        {"x7", "~#", 0, "ESI: esiCheckMask: no space or digit at 0"},
        {"6 N", "#? @", 1, "ESI: esiCheckMask: match"},
        {"06 N", "#? @", 1, "ESI: esiCheckMask: match"},
        {"0x N", "#? @", 0, "ESI: esiCheckMask: no optional space or digit at 1"},
        {"12anything", "##*", 1, "ESI: esiCheckMask: match *"},
        {"123", "##", 0, "ESI: esiCheckMask: no end at 2"},
        {"1-", "#:", 0, "ESI: esiCheckMask: mismatch at 1; : != -"},
        {"1", "#:", 0, nullptr},  // the text ends first: a mismatch with the NUL
    };
    for (const auto& c : cases) {
        // Several cases expect the same "match" line, so an old one left in the log would hide a
        // missing message.
        log.clear();
        EXPECT_EQ(esiCheckMask(c.text, c.mask), c.match) << c.text << " / " << c.mask;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.containsAt(5, c.message)) << log.dump();
        }
    }
    // The same string serves as text and mask and would match itself letter by letter, so the 0
    // can only come from the length limit.
    std::string longMask(300, 'a');
    EXPECT_EQ(esiCheckMask(longMask.c_str(), longMask.c_str()), 0);
    EXPECT_TRUE(log.containsAt(1, "ESI: esiCheckMask: mask > 256"));
}

}  // namespace
