// Text, URI and header utilities of lib_util (the mutex wrapper and the
// name/value pair live in lib_util_mutex.cpp).
#include "lib_util.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mpool.h"
#include "qv_log.h"
#include "qv_os.h"

namespace {

constexpr int AUTH_JOIN_SIZE = 2048;
// Base64 of the longest joined text that fits (2047 bytes), with its NUL.
constexpr int AUTH_ENCODED_SIZE = 4 * ((AUTH_JOIN_SIZE - 1 + 2) / 3) + 1;
constexpr int HOST_WORK_SIZE = 512;

// The generator state is per thread: the C library's rand() is process-wide
// and racy, rand_r keeps the same reseeding arithmetic without a lock.
// Starts where rand() starts before any srand().
thread_local unsigned int randomState = 1;

int drawReseeded();
bool isBlank(char c);

}  // namespace

// Takes three bytes at a time and turns their 24 bits into four six-bit indexes into the alphabet,
// so "Man" becomes "TWFu". The caller must size target, as nothing here checks it. A length of 0
// writes only the NUL and returns 1.
int encode(const unsigned char* source, int length, char* target) {
    char* out = target;
    int i = 0;
    for (; i + 2 < length; i += 3) {
        unsigned b0 = source[i], b1 = source[i + 1], b2 = source[i + 2];
        *out++ = six2pr[b0 >> 2];
        *out++ = six2pr[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = six2pr[((b1 & 15) << 2) | (b2 >> 6)];
        *out++ = six2pr[b2 & 63];
    }
    // One byte left over fills one character and two bits of the next, whose low four bits stay
    // zero: "M" gives "TQ==".
    if (length - i == 1) {
        unsigned b0 = source[i];
        *out++ = six2pr[b0 >> 2];
        *out++ = six2pr[(b0 & 3) << 4];
        *out++ = '=';
        *out++ = '=';
    } else if (length - i == 2) {
        // Two bytes left over need three characters, the last with two zero bits: "Ma" gives
        // "TWE=".
        unsigned b0 = source[i], b1 = source[i + 1];
        *out++ = six2pr[b0 >> 2];
        *out++ = six2pr[((b0 & 3) << 4) | (b1 >> 4)];
        *out++ = six2pr[(b1 & 15) << 2];
        *out++ = '=';
    }
    *out++ = '\0';
    return (int)(out - target);
}

char* setAuthString(const char* user, const char* password, char* buffer, int size) {
    if (user == nullptr) user = "";
    if (password == nullptr) password = "";

    /* join user:password */
    size_t userLength = strlen(user);
    size_t joinedLength = userLength + 1 + strlen(password);
    // Checked before anything is copied. Reaching the limit is already too much because of the
    // NUL, so user and password may hold 2046 characters together besides the colon.
    if (joinedLength >= (size_t)AUTH_JOIN_SIZE) {
        // The length is capped at INT_MAX because the format prints it as an int.
        QV_ERROR("lib_util: setAuthString: Buffer overflow. (%d:%d)", AUTH_JOIN_SIZE,
                 joinedLength > (size_t)INT_MAX ? INT_MAX : (int)joinedLength);
        return nullptr;
    }
    char joined[AUTH_JOIN_SIZE];
    memcpy(joined, user, userLength);
    joined[userLength] = ':';
    memcpy(joined + userLength + 1, password, joinedLength - userLength - 1);
    joined[joinedLength] = '\0';

    char encoded[AUTH_ENCODED_SIZE];
    encode(reinterpret_cast<const unsigned char*>(joined), (int)joinedLength, encoded);

    int written =
        snprintf(buffer, size > 0 ? (size_t)size : 0, "Authorization: Basic %s\r\n", encoded);
    // snprintf returns the length it wanted to write, so a result equal to size already means that
    // the NUL displaced the last character. A size of 0 or less writes nothing and ends up here
    // too.
    if (written < 0 || written >= size) {
        QV_ERROR("lib_util: setAuthString: authentication header truncated.");
    }
    return buffer;
}

// rand_r yields no negative number, so the remainder stays within 0..99.
int getRandomPercent() {
    return drawReseeded() % 100;
}

int getRandomValue(int n) {
    if (n < 1) return 0;  // no range to draw from; a modulo by it would trap
    return drawReseeded() % n;
}

int getStartTime(struct timeval* time) {
    gettimeofday(time, nullptr);
    return 1;
}

// Measures by the wall clock, so a clock set back since start gives a negative result.
int timeDifference(const struct timeval* start) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The microseconds may need a borrow from the seconds: from 10.900000 to 12.100000 the
    // difference is -800000, which becomes 200000 with borrow 1, and the result is (2 - 1) * 1000
    // + 200 = 1200.
    int64_t micros = (int64_t)now.tv_usec - (int64_t)start->tv_usec;
    int64_t borrow = 0;
    if (micros < 0) {
        micros += 1000000;
        borrow = 1;
    }
    int64_t millis = ((int64_t)now.tv_sec - (int64_t)start->tv_sec - borrow) * 1000 + micros / 1000;
    return (int)(uint32_t)millis;  // wraps as 32-bit arithmetic would
}

char* skipWS(char* text) {
    while (isBlank(*text)) ++text;
    return text;
}

// The search for the CR sees the text already cut at the LF, so "abc\r\n" loses both. Only the
// last of each counts: "a\nb\n" keeps its first line feed.
int trim(char* text) {
    char* cut = strrchr(text, '\n');
    if (cut != nullptr) *cut = '\0';
    cut = strrchr(text, '\r');
    if (cut != nullptr) *cut = '\0';
    return 1;
}

int isempty(const char* text) {
    if (text == nullptr) return 1;
    for (; *text != '\0'; ++text)
        if (!isBlank(*text)) return 0;
    return 1;
}

// Changes the caller's text, which must be writable. Only three characters are compared, so
// "SEPTEMBER" becomes "SepTEMBER" and gives 8. A result of 0 stands for January as well as for no
// match.
int makeMonth(char* text) {
    // Rewrites only as far as the text goes, so a short text is never overrun.
    if (text[0] == '\0') return 0;
    // The cast matters where char is signed: toupper and tolower accept only unsigned char values
    // and EOF.
    text[0] = (char)toupper((unsigned char)text[0]);
    if (text[1] == '\0') return 0;
    text[1] = (char)tolower((unsigned char)text[1]);
    if (text[2] == '\0') return 0;
    text[2] = (char)tolower((unsigned char)text[2]);
    for (int i = 0; i < 12; ++i)
        if (strncmp(text, month_names[i], 3) == 0) return i;
    return 0;
}

// Expects a digit in second place: "12" gives 10 * 1 + 2, and " 7" gives 7.
int makeNum(const char* text) {
    if (isdigit((unsigned char)text[0])) return 10 * (text[0] - '0') + (text[1] - '0');
    return text[1] - '0';
}

int is_hex_digit(int c) {
    return ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) ? 1 : 0;
}

// Only for characters that is_hex_digit accepts. Digits sort below 'A', so one comparison
// separates the ranges; 'F' gives 15. Lower case must be raised first, as decodeURI does.
int hex_value(int c) {
    return c < 'A' ? c - '0' : c - 'A' + 10;
}

// Decoding never lengthens the text, so one buffer of the input's size is enough. When a bad
// escape is met, the buffer already taken stays in the pool until the pool is cleared or
// destroyed.
char* decodeURI(Mpool* pool, const char* uri) {
    if (uri == nullptr) {
        QV_ERROR("lib_util: decodeURI: Null URI.");
        return nullptr;
    }
    if (pool == nullptr) {
        QV_ERROR("lib_util: decodeURI: Null memory pool.");
        return nullptr;
    }
    size_t length = strlen(uri);
    if (length == 0) {
        QV_ERROR("lib_util: decodeURI: Zero length URI.");
        return nullptr;
    }
    QV_DEBUG("lib_util: decodeURI: Decoding '%s'", uri);

    // The bound keeps length + 1 within int; a longer URI is handled like a failed allocation.
    char* decoded =
        length < (size_t)INT_MAX ? static_cast<char*>(mpoolAlloc(pool, (int)length + 1)) : nullptr;
    if (decoded == nullptr) {
        QV_ERROR("lib_util: decodeURI: Couldn't allocate memory for decoding.");
        return nullptr;
    }

    char* out = decoded;
    for (size_t i = 0; i < length; ++i) {
        if (uri[i] != '%') {
            *out++ = uri[i];
            continue;
        }
        // Both digits must come before the NUL: in "a%4" the escape starts at 1 and 1 + 2 reaches
        // the length 3, so it is refused, while "%41" passes with 2 < 3.
        if (i + 2 >= length) {
            QV_ERROR("lib_util: decodeURI: Invalid escape sequence - ran off end of URI.");
            return nullptr;
        }
        // Raised to upper case so that "%2f" is accepted like "%2F"; both give 16 * 2 + 15 = 47, a
        // slash.
        int high = toupper((unsigned char)uri[i + 1]);
        int low = toupper((unsigned char)uri[i + 2]);
        if (!is_hex_digit(high) || !is_hex_digit(low)) {
            QV_ERROR("lib_util: decodeURI: Invalid escape sequence: '%%%c%c'", high, low);
            return nullptr;
        }
        *out++ = (char)(16 * hex_value(high) + hex_value(low));
        // Steps over the two digits, and the loop over the percent sign. Decoded output is not
        // scanned again, so "%2541" gives "%41".
        i += 2;
    }
    *out = '\0';
    QV_DEBUG("lib_util: decodeURI: Decoded to '%s'", decoded);
    return decoded;
}

char* encodeURI(Mpool* pool, const char* uri) {
    if (pool == nullptr || uri == nullptr) {
        QV_ERROR("lib_util: encodeURI: Null memory pool or uri (%p, %p)", (void*)pool,
                 (const void*)uri);
        return nullptr;
    }
    size_t length = strlen(uri);
    // Reserves three output bytes for each input byte, the worst case, so the loop needs no bounds
    // check. The limit keeps 3 * length + 1 within int.
    char* encoded = length <= (size_t)(INT_MAX - 1) / 3
                        ? static_cast<char*>(mpoolAlloc(pool, 3 * (int)length + 1))
                        : nullptr;
    if (encoded == nullptr) {
        QV_ERROR("lib_util: encodeURI: Failed to allocate memory for encoded URI.");
        return nullptr;
    }
    char* out = encoded;
    // Read as unsigned because the byte indexes a table of 256 entries. A space becomes "%20"; the
    // percent sign is in the table too, so text encoded twice turns "%20" into "%2520".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(uri); *p != '\0'; ++p) {
        if (char_encode[*p]) {
            *out++ = '%';
            *out++ = hex_digit_tab[*p >> 4];
            *out++ = hex_digit_tab[*p & 15];
        } else {
            *out++ = (char)*p;
        }
    }
    *out = '\0';
    return encoded;
}

// Without a query the result is the caller's own string and lives only as long as that does, not
// as long as the pool.
const char* uriTrimQuery(Mpool* pool, const char* uri) {
    if (pool == nullptr) {
        QV_ERROR("lib_util: uriTrimQuery: Null pool.");
        return nullptr;
    }
    if (uri == nullptr) {
        QV_ERROR("lib_util: uriTrimQuery: Null uri.");
        return nullptr;
    }
    const char* query = strchr(uri, '?');
    if (query == nullptr) {
        QV_DEBUG("lib_util: uriTrimQuery: No query in '%s' to be trimmed.", uri);
        return uri;
    }
    if (query == uri) {
        QV_ERROR("lib_util: uriTrimQuery: Zero length uri.");
        return nullptr;
    }
    size_t length = (size_t)(query - uri);
    char* trimmed =
        length < (size_t)INT_MAX ? static_cast<char*>(mpoolAlloc(pool, (int)length + 1)) : nullptr;
    if (trimmed == nullptr) {
        QV_ERROR("lib_util: uriTrimQuery: Failed to allocate memory");
        return nullptr;
    }
    memcpy(trimmed, uri, length);
    trimmed[length] = '\0';
    QV_DEBUG("lib_util: uriTrimQuery: '%s' trimmed to '%s'.", uri, trimmed);
    return trimmed;
}

// An unclosed '[' returns before hostBuffer or *port is written, so both keep their old contents.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostBuffer,
                    int hostBufferSize, int* port, const char* defaultHost, int defaultPort) {
    if (scheme == nullptr || hostBuffer == nullptr || defaultHost == nullptr || port == nullptr) {
        QV_ERROR("lib_util: parseHostHeader: Null pointer (%p, %p, %p, %p)", (const void*)scheme,
                 (void*)hostBuffer, (const void*)defaultHost, (void*)port);
        return 0;
    }

    // Declared outside the branch because host may point into it until the final copy.
    char work[HOST_WORK_SIZE];
    const char* host = defaultHost;
    if (hostHeader == nullptr) {
        *port = defaultPort;
    } else {
        // Splitting writes NULs, so it works on a copy and leaves the header intact. Only the
        // first 511 characters are considered.
        size_t copied = strnlen(hostHeader, HOST_WORK_SIZE - 1);
        memcpy(work, hostHeader, copied);
        work[copied] = '\0';

        /* split host and port */
        char* separator;
        if (work[0] == '[') {
            char* close = strchr(work, ']');
            if (close == nullptr) {
                QV_ERROR("lib_util: parseHostHeader: invalid IPv6 format |%s|", hostHeader);
                return 0;
            }
            // The search starts at the bracket because the address has colons of its own, and
            // comes before the bracket is overwritten, since the NUL would stop it. "[::1]:8080"
            // gives host "::1" and port 8080.
            separator = strchr(close, ':');
            *close = '\0';
            host = work + 1;
        } else {
            separator = strchr(work, ':');
            if (separator != nullptr) *separator = '\0';
            host = work;
        }

        // Without a colon defaultPort plays no part. A colon with nothing after it does count as a
        // port: strtol gives 0, so defaultPort applies.
        if (separator == nullptr) {
            QV_DEBUG("lib_util: parseHostHeader: Defaulting port for scheme '%s'", scheme);
            if (strcasecmp(scheme, "http") == 0) {
                *port = 80;
            } else if (strcasecmp(scheme, "https") == 0) {
                *port = 443;
            } else {
                QV_WARN("lib_util: parseHostHeader: Unrecognized scheme '%s'", scheme);
                *port = 80;
            }
        } else {
            // strtol saturates on overflow, so every value outside 1..65535,
            // however many digits it has, falls back to the default.
            long value = strtol(separator + 1, nullptr, 10);
            *port = (value < 1 || value > 65535) ? defaultPort : (int)value;
        }
    }

    // With a size of 0 or less the host is not stored, yet the port is set and the call succeeds.
    if (hostBufferSize > 0) {
        size_t copied = strnlen(host, (size_t)hostBufferSize - 1);
        memcpy(hostBuffer, host, copied);
        hostBuffer[copied] = '\0';
    }
    QV_DEBUG("lib_util: parseHostHeader: Host: '%s', port %d", hostBufferSize > 0 ? hostBuffer : "",
             *port);
    return 1;
}

const char* PLG_strcasestr(const char* haystack, const char* needle) {
    if (haystack == nullptr || needle == nullptr) return nullptr;
    size_t needleLength = strlen(needle);
    // The comparison stops at the haystack's NUL, so a needle longer than the rest is no danger
    // near the end.
    for (const char* p = haystack; *p != '\0'; ++p)
        if (strncasecmp(p, needle, needleLength) == 0) return p;
    return nullptr;
}

// "ab" gives 97 * 33 + 98 = 3299. Bytes are read unsigned, so the value does not depend on whether
// char is signed.
uint32_t utilStringHash(const char* text) {
    uint32_t hash = 0;
    if (text == nullptr) return hash;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p)
        hash = hash * 33u + *p;
    return hash;
}

namespace {

// The previous state feeds the new seed, so draws made at the same clock value can still differ. A
// difference below zero wraps: 100 - 300 becomes 4294967096.
int drawReseeded() {
    int64_t seed = osTime() % 65535 - rand_r(&randomState) % 512;
    randomState = (unsigned int)(uint32_t)seed;
    return rand_r(&randomState);
}

// The NUL is not blank, which is what ends the loop in skipWS.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace
