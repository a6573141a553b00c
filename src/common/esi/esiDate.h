// HTTP dates: the three forms of RFC 9110 (IMF-fixdate, RFC 850, asctime).
#pragma once

#include <cstdint>

// 1 when text matches the mask: '@' upper-case letter, '$' lower-case, '&' hex
// digit, '#' digit, '~' space or digit, '?' digit or an optional space that
// does not use up text, '*' anything from here on, any other character itself;
// the end of the mask must meet the end of the text.
int esiCheckMask(const char* text, const char* mask);

// Seconds since 1970-01-01 00:00:00 UTC (the zone text is ignored); 0 for null
// text, -1 (logged at WARNING) when the text is not a valid HTTP date. Computed
// in 64 bits: every year from 1970 to 9999 is valid.
int64_t esiParseDate(const char* text);
