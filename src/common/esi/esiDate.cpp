/*
 * Converts an HTTP date to a count of seconds in two stages: a mask comparison settles which
 * layout the text has, then fixed offsets pick the fields out of it. esiParseDate steps over the
 * weekday, tries its masks in turn, checks the ranges and leaves the day arithmetic to
 * implodeTime. The digit reader checks nothing itself, so a mask must have matched before a field
 * is read. Months count from 0 throughout, and no state is kept between calls.
 */
#include "esi/esiDate.h"

#include <cstring>

#include "esi/esiUtil.h"

namespace {

// Bounds the walk over a mask, terminator included: index 255 is the last one examined, so a
// longer mask fails unless a mismatch or '*' ends the walk sooner.
constexpr int ESI_MASK_MAX = 256;

// The index of a name is the month number used by DAY_OFFSET and by the month-length checks, so
// the order must stay January to December.
constexpr const char* MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Days from 1 March to the first of each month (the year starts in March so
// that the leap day falls at its end).
constexpr int DAY_OFFSET[12] = {306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275};
// Days from 1 March 1900 to 1 January 1970.
constexpr int64_t DAYS_1900_03_TO_EPOCH = 25508;

int digits(const char* text, int count);
int isLeapYear(int year);
int64_t implodeTime(int year, int month, int day, int hour, int minute, int second);

// The decimal value of count digits (all checked by the mask already).
int digits(const char* text, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

int isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Seconds since the epoch for a checked date; -1 before 1970.
int64_t implodeTime(int year, int month, int day, int hour, int minute, int second) {
    // Years 1900 to 1969 pass the century checks in esiParseDate and are stopped here. This keeps
    // -1 free as the error value, since it would otherwise also mean the last second of 1969.
    if (year < 1970) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid year: %d", year - 1900);
        return -1;
    }
    int64_t y = year - 1900;
    // January and February belong to the March-based year that began in the previous calendar
    // year.
    if (month < 2) y -= 1;
    // y / 4 counts leap days, y / 100 takes the century years out again and (y / 100 + 3) / 4 puts
    // back 2000, 2400 and so on. 1 January 1970 has y = 69: 25185 + 17 + 306 - 25508 = 0. 1 March
    // 2000 has y = 100: 36500 + 25 - 1 + 1 - 25508 = 11017.
    int64_t days = 365 * y + y / 4 - y / 100 + (y / 100 + 3) / 4 + DAY_OFFSET[month] + day - 1 -
                   DAYS_1900_03_TO_EPOCH;
    if (days < 0) {
        ESI_WARN("ESI: esiDate: esiImplodeTime: invalid days: %d", (int)days);
        return -1;
    }
    // days is 64 bits wide, which carries the whole product past 2038. A second of 60 or 61 simply
    // runs over into the next minute.
    return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

}  // namespace

int esiCheckMask(const char* text, const char* mask) {
    ESI_DEBUG("ESI: esiCheckMask: date = '%s'; mask = '%s'", esiStrVal(text), esiStrVal(mask));
    if (text == nullptr || mask == nullptr) return 0;
    int t = 0;
    for (int m = 0;; ++m) {
        if (m >= ESI_MASK_MAX) {
            ESI_ERROR("ESI: esiCheckMask: mask > 256");
            return 0;
        }
        unsigned char c = (unsigned char)text[t];
        switch (mask[m]) {
            case '@':
                if (!esiIsUpper(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: not upper at %d", m);
                    return 0;
                }
                break;
            case '$':
                if (!esiIsLower(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: not lower at %d", m);
                    return 0;
                }
                break;
            case '&':
                if (!esiIsHex(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: not hex at %d", m);
                    return 0;
                }
                break;
            case '#':
                if (!esiIsDigit(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: not digit at %d", m);
                    return 0;
                }
                break;
            case '~':
                if (c != ' ' && !esiIsDigit(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: no space or digit at %d", m);
                    return 0;
                }
                break;
            case '?':
                if (c == ' ') continue;  // an absent digit: the space is matched next
                if (!esiIsDigit(c)) {
                    ESI_DEBUG("ESI: esiCheckMask: no optional space or digit at %d", m);
                    return 0;
                }
                break;
            case '*':
                ESI_DEBUG("ESI: esiCheckMask: match *");
                return 1;
            case '\0':
                if (c != '\0') {
                    ESI_DEBUG("ESI: esiCheckMask: no end at %d", m);
                    return 0;
                }
                ESI_DEBUG("ESI: esiCheckMask: match");
                return 1;
            default:
                // A text shorter than its mask fails here or in a class test, because its
                // terminator matches neither, so t cannot run past the end of the text.
                if (c != (unsigned char)mask[m]) {
                    ESI_DEBUG("ESI: esiCheckMask: mismatch at %d; %c != %c", m, mask[m], c);
                    return 0;
                }
                break;
        }
        // Only a mask character that used up a text character gets here; the absent-digit case of
        // '?' continues the loop instead and leaves t on the space.
        ++t;
    }
}

int64_t esiParseDate(const char* text) {
    if (text == nullptr) return 0;
    const char* start = text;
    while (esiIsSpace((unsigned char)*start)) ++start;
    if (*start == '\0') {
        ESI_WARN("ESI: esiParseDate: empty string: '%s'", text);
        return -1;
    }
    // the weekday is not examined
    const char* space = strchr(start, ' ');
    if (space == nullptr) {
        ESI_WARN("ESI: esiParseDate: no space after weekday: '%s'", text);
        return -1;
    }
    // Exactly one space is skipped. With a second one, d would start with a space, which no mask
    // below accepts.
    const char* d = space + 1;
    int day, month = -1, year, hour, minute, second;
    const char* monthText;
    const char* timeText;
    // The closing " *" demands a space after the seconds but accepts whatever follows it, even
    // nothing.
    if (esiCheckMask(d, "#? @$$ #### ##:##:## *")) {
        ESI_DEBUG("ESI: esiParseDate: RFC 1123 format");
        // o is the offset of the month name: 2 for "6 Nov 1994", 3 for "06 Nov 1994". The year and
        // time offsets build on it.
        int o = d[1] == ' ' ? 2 : 3;
        day = o == 2 ? digits(d, 1) : digits(d, 2);
        monthText = d + o;
        if (digits(d + o + 4, 2) < 19) {
            ESI_WARN("ESI: esiParseDate: RFC 1123 format: year < 0: '%s'", text);
            return -1;
        }
        year = digits(d + o + 4, 4);
        timeText = d + o + 9;
    } else if (esiCheckMask(d, "##-@$$-## ##:##:## *")) {
        ESI_DEBUG("ESI: esiParseDate: RFC 850 format");
        day = digits(d, 2);
        monthText = d + 3;
        year = digits(d + 7, 2);
        // Two-digit years pivot at 70: 69 becomes 2069 and 70 becomes 1970, so this form cannot
        // yield a year before the epoch.
        year += year < 70 ? 2000 : 1900;
        timeText = d + 10;
    } else if (esiCheckMask(d, "@$$ ~# ##:##:## ####*")) {
        ESI_DEBUG("ESI: esiParseDate: asctime format");
        // asctime pads a one-digit day with a space, which counts as a zero tens digit: " 6" gives
        // 6.
        day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
        monthText = d;
        if (digits(d + 16, 2) < 19) {
            ESI_WARN("ESI: esiParseDate: asctime format: year < 0: '%s'", text);
            return -1;
        }
        year = digits(d + 16, 4);
        timeText = d + 7;
    } else {
        ESI_WARN("ESI: esiParseDate: unrecognized date format: '%s'", text);
        return -1;
    }
    if (day < 1 || day > 31) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%s'", text);
        return -1;
    }
    hour = digits(timeText, 2);
    minute = digits(timeText + 3, 2);
    second = digits(timeText + 6, 2);
    // Seconds 60 and 61 are let through to allow for leap seconds.
    if (hour >= 24 || minute >= 60 || second >= 62) {
        ESI_WARN("ESI: esiParseDate: hour/min/sec out of range: '%s'", text);
        return -1;
    }
    // The mask proved only the shape, one capital and two small letters, so a word such as "Foo"
    // gets this far and leaves month at -1.
    for (int i = 0; i < 12; ++i) {
        if (strncmp(monthText, MONTHS[i], 3) == 0) {
            month = i;
            break;
        }
    }
    if (month < 0) {
        ESI_WARN("ESI: esiParseDate: invalid month: '%s'", text);
        return -1;
    }
    // April, June, September and November, counted from 0; February has its own check below.
    if (day == 31 && (month == 3 || month == 5 || month == 8 || month == 10)) {
        ESI_WARN("ESI: esiParseDate: day out of range: '%s'", text);
        return -1;
    }
    if (month == 1 && (day > 29 || (day == 29 && !isLeapYear(year)))) {
        ESI_WARN("ESI: esiParseDate: leapyear check failure: '%s'", text);
        return -1;
    }
    return implodeTime(year, month, day, hour, minute, second);
}
