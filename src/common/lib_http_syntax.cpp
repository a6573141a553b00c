/*
 * Turns raw text from HTTP messages into checked values: a status line is cut up in place, chunk
 * sizes and Content-Length values become integers, and a Transfer-Encoding value is reduced to its
 * last coding. The functions share no state and allocate nothing; the strings they hand back point
 * into the caller's text or into a constant table. The two number parsers check the range digit by
 * digit and write their result only on success. Finding the last coding and judging it are
 * separate steps, so a caller can carry the coding across several headers before asking whether it
 * is chunked.
 */
#include "lib_http_syntax.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// Only space and tab count here, unlike isspace in httpSplitStatusLine, so CR and LF stay visible
// to the parsers that have to judge them.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct Reason {
    int         code;
    const char* text;
};

// The registered codes with their usual phrases, in order of code.
constexpr Reason REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

int httpSplitStatusLine(char* line, char** protocol, int* code, char** reason) {
    *protocol = nullptr;
    *reason = nullptr;
    *code = 0;
    auto blank = [](char c) { return c != '\0' && isspace((unsigned char)c); };

    char* p = line;
    while (blank(*p)) ++p;
    if (*p == '\0') return 0;
    char* word = p;
    while (*p != '\0' && !blank(*p)) ++p;
    char* wordEnd = p;
    while (blank(*p)) ++p;

    // The code: read as a number as far as it goes, for the log; valid only
    // as exactly three digits from 100 to 599 standing alone.
    const char* digits = p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long number = 0;
    int count = 0;
    bool fits = true;
    for (; isdigit((unsigned char)*p); ++p, ++count) {
        // Once the number has passed INT_MAX it stops growing, so a long run of digits cannot
        // overflow, while the loop still counts and skips them all.
        if (number <= INT_MAX) number = number * 10 + (*p - '0');
        if (number > INT_MAX) fits = false;
    }
    if (count > 0 && fits) *code = (int)(negative ? -number : number);
    // "-200" leaves -200 in *code and "200OK" leaves 200, yet both are invalid: the sign puts p at
    // digits + 4, and the letter O is not a blank.
    const bool valid = count == 3 && p == digits + 3 && number >= 100 && number <= 599 &&
                       (*p == '\0' || blank(*p));
    *wordEnd = '\0';  // only now: the code may follow the version without a blank
    *protocol = word;
    if (!valid) return 1;

    while (blank(*p)) ++p;
    // The reason phrase is the rest of the line, several words included.
    *reason = p;
    return *p != '\0' ? 3 : 2;
}

bool httpParseChunkSize(const char* line, int* size) {
    const char* p = line;
    uint64_t value = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        int c = (unsigned char)*p;
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * 16 + (uint64_t)digit;
        // Tested after each digit, so the value before a step is at most the limit and the
        // multiplication by 16 cannot overflow 64 bits. Leading zeros pass in any number; "1a"
        // gives 1 * 16 + 10 = 26.
        if (value > (uint64_t)HTTP_MAX_CHUNK_SIZE) return false;
    }
    if (digits == 0) return false;
    while (isBlank(*p)) ++p;
    // An extension runs to the line end; what it says does not matter here.
    if (*p != ';') {
        // CR and LF are each optional, but nothing may follow them.
        if (*p == '\r') ++p;
        if (*p == '\n') ++p;
        if (*p != '\0') return false;
    }
    *size = (int)value;
    return true;
}

bool httpParseContentLength(const char* text, int64_t* value) {
    if (text == nullptr) return false;
    while (isBlank(*text)) ++text;
    if (!isdigit((unsigned char)*text)) return false;
    int64_t n = 0;
    for (; isdigit((unsigned char)*text); ++text) {
        int digit = *text - '0';
        // Tests before multiplying, since signed overflow is undefined. With n =
        // 922337203685477580 a final digit 7 gives exactly INT64_MAX and passes, while 8 lowers
        // the bound to 922337203685477579 and is refused.
        if (n > (INT64_MAX - digit) / 10) return false;
        n = n * 10 + digit;
    }
    while (isBlank(*text)) ++text;
    if (*text != '\0') return false;
    *value = n;
    return true;
}

void httpLastCoding(const char* value, const char** last, size_t* length) {
    if (value == nullptr) return;
    for (const char* item = value; *item != '\0';) {
        // The span runs to the next comma or to the end of the value. For "gzip, chunked, " the
        // passes see gzip, chunked and an empty element, so chunked with length 7 remains.
        size_t span = strcspn(item, ",");
        const char* start = item;
        const char* end = item + span;
        while (start < end && isBlank(*start)) ++start;
        while (end > start && isBlank(end[-1])) --end;
        if (end > start) {  // empty list elements do not count
            *last = start;
            *length = (size_t)(end - start);
        }
        item += span;
        if (*item == ',') ++item;
    }
}

// The coding is a slice of a longer value without its own NUL, so the length has to be compared as
// well: a prefix test alone would accept "chunkedfoo".
bool httpCodingIsChunked(const char* coding, size_t length) {
    return coding != nullptr && length == 7 && strncasecmp(coding, "chunked", 7) == 0;
}

bool httpLastCodingIsChunked(const char* value) {
    const char* last = nullptr;
    size_t length = 0;
    httpLastCoding(value, &last, &length);
    return httpCodingIsChunked(last, length);
}

// Binary search over the half-open range low to high, which relies on REASONS staying sorted by
// code. 404 is compared with 408, 301, 401, 405 and 403 before it is found.
const char* httpStandardReason(int code) {
    size_t low = 0;
    size_t high = sizeof REASONS / sizeof REASONS[0];
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (REASONS[middle].code == code) return REASONS[middle].text;
        if (REASONS[middle].code < code)
            low = middle + 1;
        else
            high = middle;
    }
    return "";
}
