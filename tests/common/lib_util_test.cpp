#include "lib_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "lib_htrequest.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_os.h"

namespace {

struct PoolDeleter {
    void operator()(Mpool* pool) const { mpoolDestroy(pool); }
};

class UtilTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_NE(pool_, nullptr); }
    Mpool* pool() { return pool_; }

   private:
    Mpool* pool_ = mpoolCreate();
    std::unique_ptr<Mpool, PoolDeleter> owner_{pool_};
};

std::string pointerText(const void* p) {
    char text[32];
    snprintf(text, sizeof text, "%p", p);
    return text;
}

// Base64 groups of three, the padded tails, the empty input and the last two alphabet characters.
TEST(UtilEncode, WritesBase64AndCountsTheTerminator) {
    struct Case {
        std::string input;
        const char* output;
    } cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI="},
        {"a", "YQ=="},
        {"", ""},
        {"foobar", "Zm9vYmFy"},
        {"fooba", "Zm9vYmE="},
        {"\xFB\xFF\xBF", "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        char target[32];
        memset(target, 'x', sizeof target);
        int written = encode(reinterpret_cast<const unsigned char*>(c.input.data()),
                             (int)c.input.size(), target);
        EXPECT_STREQ(target, c.output) << c.input;
        EXPECT_EQ(written, (int)strlen(c.output) + 1) << c.input;
    }
}

// The Basic line is formatted whole; a short caller buffer gets the cut line and the ERROR.
TEST(UtilSetAuthString, FormatsTheLineAndReportsTruncation) {
    LogCapture cap(LOG_TRACE);
    char buffer[128];
    ASSERT_EQ(setAuthString("Aladdin", "open sesame", buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();

    char small[20];
    ASSERT_EQ(setAuthString("Aladdin", "open sesame", small, sizeof small), small);
    EXPECT_STREQ(small, "Authorization: Basi");
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR, "lib_util: setAuthString: authentication header truncated."))
        << cap.dump();
}

// Joined texts of 2048 characters or more are refused with the sizes in the message; 2047 fit.
TEST(UtilSetAuthString, RefusesJoinedTextsThatDoNotFit) {
    struct Case {
        size_t userLength;
        const char* password;
        bool fits;
    } cases[] = {{2100, "pw", false}, {2047, "", false}, {2046, "", true}, {2000, "p", true}};
    for (const auto& c : cases) {
        LogCapture cap(LOG_TRACE);
        std::string user(c.userLength, 'u');
        static char buffer[4096];
        char* result = setAuthString(user.c_str(), c.password, buffer, sizeof buffer);
        int joined = (int)(c.userLength + 1 + strlen(c.password));
        std::string overflow =
            "lib_util: setAuthString: Buffer overflow. (2048:" + std::to_string(joined) + ")";
        if (c.fits) {
            ASSERT_EQ(result, buffer) << joined;
            std::string joinedText = user + ":" + c.password;
            std::string expected(4 * ((joinedText.size() + 2) / 3) + 1, '\0');
            encode(reinterpret_cast<const unsigned char*>(joinedText.data()),
                   (int)joinedText.size(), expected.data());
            EXPECT_EQ(std::string(buffer),
                      "Authorization: Basic " + std::string(expected.c_str()) + "\r\n");
            EXPECT_FALSE(cap.containsFragment("Buffer overflow")) << cap.dump();
        } else {
            EXPECT_EQ(result, nullptr) << joined;
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, overflow)) << cap.dump();
        }
    }
}

// Draws stay in range, including the single-value range.
TEST(UtilRandom, StaysInRange) {
    for (int i = 0; i < 2000; ++i) {
        int percent = getRandomPercent();
        EXPECT_GE(percent, 0);
        EXPECT_LT(percent, 100);
        int value = getRandomValue(7);
        EXPECT_GE(value, 0);
        EXPECT_LT(value, 7);
        EXPECT_EQ(getRandomValue(1), 0);
    }
    EXPECT_EQ(getRandomValue(0), 0);
}

// Each call reseeds from (epoch seconds mod 65535) - (next draw mod 512) before it draws;
// a fresh thread's generator starts from the C library's initial state and is its own.
TEST(UtilRandom, ReseedsFromTheClockAndItsOwnDraw) {
    const int64_t pinned = 1700000000;
    osSetTime(pinned);
    auto expected = [&](int calls, int n) {
        unsigned int state = 1;
        int value = 0;
        for (int i = 0; i < calls; ++i) {
            int64_t seed = pinned % 65535 - rand_r(&state) % 512;
            state = (unsigned int)(uint32_t)seed;
            value = rand_r(&state) % n;
        }
        return value;
    };
    int got[3] = {};
    std::thread drawer([&] {
        got[0] = getRandomPercent();
        got[1] = getRandomValue(1000);
        got[2] = getRandomValue(37);
    });
    drawer.join();
    osSetTime(0);
    EXPECT_EQ(got[0], expected(1, 100));
    EXPECT_EQ(got[1], expected(2, 1000));
    EXPECT_EQ(got[2], expected(3, 37));
}

// Milliseconds since a start in the past, with and without a microsecond borrow.
TEST(UtilTime, TimeDifferenceBorrowsAcrossSeconds) {
    struct timeval now;
    ASSERT_EQ(getStartTime(&now), 1);
    struct Case {
        long seconds;  // start seconds before now
        long micros;   // start microseconds
    } cases[] = {{1, 999999}, {5, 0}, {0, 0}, {2, 500000}, {100, 123456}};
    for (const auto& c : cases) {
        struct timeval start;
        start.tv_sec = now.tv_sec - c.seconds;
        start.tv_usec = c.micros;
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        int elapsed = timeDifference(&start);
        gettimeofday(&after, nullptr);
        auto millisSince = [&](const struct timeval& t) {
            return ((int64_t)(t.tv_sec - start.tv_sec) * 1000000 + (t.tv_usec - start.tv_usec)) /
                   1000;
        };
        EXPECT_GE(elapsed, millisSince(before)) << c.seconds << "." << c.micros;
        EXPECT_LE(elapsed, millisSince(after)) << c.seconds << "." << c.micros;
    }
}

// skipWS, trim and isempty over the four white-space characters.
TEST(UtilText, WhiteSpaceHelpers) {
    struct SkipCase {
        const char* text;
        size_t skipped;
    } skips[] = {{"  \t\r\nx y", 5}, {"x", 0}, {" \t", 2}, {"", 0}, {"\vx", 0}};
    for (const auto& c : skips) {
        std::string text = c.text;
        EXPECT_EQ(skipWS(text.data()), text.data() + c.skipped) << c.text;
    }

    struct TrimCase {
        const char* text;
        const char* result;
    } trims[] = {{"abc\r\n", "abc"},       {"a\nb", "a"}, {"abc", "abc"}, {"a\rb", "a"},
                 {"a\r\nb\r\n", "a\r\nb"}, {"\n", ""},    {"", ""}};
    for (const auto& c : trims) {
        std::string text = c.text;
        EXPECT_EQ(trim(text.data()), 1);
        EXPECT_STREQ(text.c_str(), c.result) << c.text;
    }

    struct EmptyCase {
        const char* text;
        int empty;
    } empties[] = {{"", 1}, {" \t\r\n", 1}, {nullptr, 1}, {" x ", 0}, {"\v", 0}};
    for (const auto& c : empties) EXPECT_EQ(isempty(c.text), c.empty) << (c.text ? c.text : "null");
}

// Date fields: two-digit numbers with a leading blank and month names in any case.
TEST(UtilText, DateFields) {
    struct NumCase {
        const char* text;
        int value;
    } nums[] = {{" 7", 7}, {"12", 12}, {"09", 9}, {"31", 31}};
    for (const auto& c : nums) EXPECT_EQ(makeNum(c.text), c.value) << c.text;

    struct MonthCase {
        const char* text;
        int index;
        const char* rewritten;
    } months[] = {{"DEC", 11, "Dec"}, {"jan", 0, "Jan"}, {"fEB 2024", 1, "Feb 2024"},
                  {"xyz", 0, "Xyz"},  {"Jul", 6, "Jul"}, {"s", 0, "S"},
                  {"", 0, ""}};
    for (const auto& c : months) {
        std::string text = c.text;
        EXPECT_EQ(makeMonth(text.data()), c.index) << c.text;
        EXPECT_STREQ(text.c_str(), c.rewritten);
    }
}

// Only '0'-'9' and upper-case 'A'-'F' are hexadecimal digits.
TEST(UtilText, HexDigitsAreUpperCaseOnly) {
    for (int c = 0; c < 256; ++c) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        EXPECT_EQ(is_hex_digit(c), digit ? 1 : 0) << c;
        if (digit) {
            EXPECT_EQ(hex_value(c), (int)strtol(std::string(1, (char)c).c_str(), nullptr, 16));
        }
    }
}

// Percent-decoding: results, the exact error for each bad input, the DEBUG trace.
TEST_F(UtilTest, DecodeUri) {
    struct Case {
        const char* uri;
        const char* result;  // null: fails
        const char* error;   // ERROR text when it fails
    } cases[] = {
        {"/a%2fb", "/a/b", nullptr},
        {"/a%2Fb%41", "/a/bA", nullptr},
        {"a+b", "a+b", nullptr},
        {"/plain", "/plain", nullptr},
        {"%7e", "~", nullptr},
        {"/a%2", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
        {"/a%", nullptr, "lib_util: decodeURI: Invalid escape sequence - ran off end of URI."},
        {"/a%zz", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%ZZ'"},
        {"/a%g1x", nullptr, "lib_util: decodeURI: Invalid escape sequence: '%G1'"},
        {"", nullptr, "lib_util: decodeURI: Zero length URI."},
        {nullptr, nullptr, "lib_util: decodeURI: Null URI."},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_TRACE);
        char* result = decodeURI(pool(), c.uri);
        if (c.result != nullptr) {
            ASSERT_NE(result, nullptr) << c.uri;
            EXPECT_STREQ(result, c.result);
            EXPECT_TRUE(cap.containsAt(
                LOG_DEBUG, std::string("lib_util: decodeURI: Decoding '") + c.uri + "'"));
            EXPECT_TRUE(cap.containsAt(
                LOG_DEBUG, std::string("lib_util: decodeURI: Decoded to '") + c.result + "'"));
        } else {
            EXPECT_EQ(result, nullptr) << (c.uri ? c.uri : "null");
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.error)) << cap.dump();
        }
    }
    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(decodeURI(nullptr, "/a"), nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_util: decodeURI: Null memory pool.")) << cap.dump();
}

// Percent-encoding of the examples, and of every byte against the escape class.
TEST_F(UtilTest, EncodeUri) {
    struct Case {
        const char* uri;
        const char* result;
    } cases[] = {{"/a b?c", "/a%20b%3Fc"},
                 {"/caf\xC3\xA9", "/caf%C3%A9"},
                 {"/x%41", "/x%2541"},
                 {"", ""},
                 {"/a-z_A.Z~0!$&'()*+,/:;=@", "/a-z_A.Z~0!$&'()*+,/:;=@"}};
    for (const auto& c : cases) {
        char* result = encodeURI(pool(), c.uri);
        ASSERT_NE(result, nullptr) << c.uri;
        EXPECT_STREQ(result, c.result);
    }

    const std::string specials = "\"#%<>?[\\]^`{|}";
    for (int byte = 1; byte < 256; ++byte) {
        bool escaped =
            byte <= 0x20 || byte >= 0x7F || specials.find((char)byte) != std::string::npos;
        char uri[2] = {(char)byte, '\0'};
        char* result = encodeURI(pool(), uri);
        ASSERT_NE(result, nullptr);
        char expected[4];
        if (escaped)
            snprintf(expected, sizeof expected, "%%%02X", byte);
        else
            snprintf(expected, sizeof expected, "%c", byte);
        EXPECT_STREQ(result, expected) << byte;
        EXPECT_EQ(char_encode[byte], escaped ? 1 : 0) << byte;
    }

    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(encodeURI(nullptr, "/a"), nullptr);
    EXPECT_EQ(encodeURI(pool(), nullptr), nullptr);
    const char* uri = "/a";
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_util: encodeURI: Null memory pool or uri (" +
                                              pointerText(nullptr) + ", " + pointerText(uri) + ")"))
        << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_util: encodeURI: Null memory pool or uri (" +
                                              pointerText(pool()) + ", " + pointerText(nullptr) +
                                              ")"))
        << cap.dump();
}

// A query is cut into a pool copy; without one the same pointer comes back.
TEST_F(UtilTest, UriTrimQuery) {
    LogCapture cap(LOG_TRACE);
    const char* withQuery = "/app/page?x=1";
    const char* trimmed = uriTrimQuery(pool(), withQuery);
    ASSERT_NE(trimmed, nullptr);
    EXPECT_NE(trimmed, withQuery);
    EXPECT_STREQ(trimmed, "/app/page");
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG,
                               "lib_util: uriTrimQuery: '/app/page?x=1' trimmed to '/app/page'."));

    const char* plain = "/app/page";
    EXPECT_EQ(uriTrimQuery(pool(), plain), plain);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG,
                               "lib_util: uriTrimQuery: No query in '/app/page' to be trimmed."));

    EXPECT_STREQ(uriTrimQuery(pool(), "/a?b?c"), "/a");

    struct Bad {
        bool nullPool;
        const char* uri;
        const char* error;
    } bad[] = {{false, "?x=1", "lib_util: uriTrimQuery: Zero length uri."},
               {true, "/a", "lib_util: uriTrimQuery: Null pool."},
               {false, nullptr, "lib_util: uriTrimQuery: Null uri."}};
    for (const auto& b : bad) {
        cap.clear();
        EXPECT_EQ(uriTrimQuery(b.nullPool ? nullptr : pool(), b.uri), nullptr);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, b.error)) << cap.dump();
    }
}

// Host and port from the Host header: IPv6 literals, scheme defaults, and
// ports outside 1..65535 (overflowing digits included) falling back to the default.
TEST(UtilParseHostHeader, SplitsHostAndPort) {
    struct Case {
        const char* header;
        const char* scheme;
        int result;
        const char* host;
        int port;
        const char* log;  // a line that must be logged, or null
    } cases[] = {
        {"apphost:8080", "http", 1, "apphost", 8080,
         "lib_util: parseHostHeader: Host: 'apphost', port 8080"},
        {"[fe80::1]:9443", "http", 1, "fe80::1", 9443,
         "lib_util: parseHostHeader: Host: 'fe80::1', port 9443"},
        {"[fe80::1]", "HTTPS", 1, "fe80::1", 443,
         "lib_util: parseHostHeader: Defaulting port for scheme 'HTTPS'"},
        {"apphost", "http", 1, "apphost", 80,
         "lib_util: parseHostHeader: Defaulting port for scheme 'http'"},
        {"apphost", "https", 1, "apphost", 443, nullptr},
        {"apphost", "ftp", 1, "apphost", 80,
         "lib_util: parseHostHeader: Unrecognized scheme 'ftp'"},
        {"host:", "http", 1, "host", 7777, nullptr},
        {"host:0", "http", 1, "host", 7777, nullptr},
        {"host:-80", "http", 1, "host", 7777, nullptr},
        {"host:65535", "http", 1, "host", 65535, nullptr},
        {"host:65536", "http", 1, "host", 7777, nullptr},
        {"host:99999999999", "http", 1, "host", 7777, nullptr},
        {"host:999999999999999999999999", "http", 1, "host", 7777, nullptr},
        {"host:81abc", "http", 1, "host", 81, nullptr},
        {":9080", "http", 1, "", 9080, nullptr},
        {"[fe80::1", "http", 0, nullptr, 0,
         "lib_util: parseHostHeader: invalid IPv6 format |[fe80::1|"},
        {nullptr, "http", 1, "defhost", 7777,
         "lib_util: parseHostHeader: Host: 'defhost', port 7777"},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_TRACE);
        char host[64] = "unchanged";
        int port = -42;
        EXPECT_EQ(parseHostHeader(c.header, c.scheme, host, sizeof host, &port, "defhost", 7777),
                  c.result)
            << (c.header ? c.header : "null");
        if (c.result == 1) {
            EXPECT_STREQ(host, c.host) << c.header;
            EXPECT_EQ(port, c.port) << c.header;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(cap.contains(c.log)) << cap.dump();
        }
    }

    LogCapture cap(LOG_TRACE);
    char host[64];
    int port = 0;
    parseHostHeader("apphost", "ftp", host, sizeof host, &port, "d", 1);
    EXPECT_TRUE(
        cap.containsAt(LOG_WARNING, "lib_util: parseHostHeader: Unrecognized scheme 'ftp'"));
}

// The host is cut to the caller's buffer, and the header to its first 511 characters.
TEST(UtilParseHostHeader, CutsLongHosts) {
    char small[4];
    int port = 0;
    ASSERT_EQ(parseHostHeader("apphost:81", "http", small, sizeof small, &port, "d", 1), 1);
    EXPECT_STREQ(small, "app");
    EXPECT_EQ(port, 81);

    std::string longHost(600, 'h');
    std::string header = longHost + ":8080";
    char big[1024];
    ASSERT_EQ(parseHostHeader(header.c_str(), "http", big, sizeof big, &port, "d", 1), 1);
    EXPECT_EQ(std::string(big), std::string(511, 'h'));
    EXPECT_EQ(port, 80);  // the separator lay beyond the 511 characters kept
}

// Null arguments are named in the ERROR in the order scheme, buffer, default host, port.
TEST(UtilParseHostHeader, RefusesNullArguments) {
    LogCapture cap(LOG_TRACE);
    char host[8];
    int port = 0;
    EXPECT_EQ(parseHostHeader("h", nullptr, host, sizeof host, &port, "d", 1), 0);
    EXPECT_EQ(parseHostHeader("h", "http", host, sizeof host, nullptr, "d", 1), 0);
    const char* scheme = "http";
    const char* defaultHost = "d";
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_util: parseHostHeader: Null pointer (" +
                                              pointerText(nullptr) + ", " + pointerText(host) +
                                              ", " + pointerText(defaultHost) + ", " +
                                              pointerText(&port) + ")"))
        << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_util: parseHostHeader: Null pointer (" +
                                              pointerText(scheme) + ", " + pointerText(host) +
                                              ", " + pointerText(defaultHost) + ", " +
                                              pointerText(nullptr) + ")"))
        << cap.dump();
}

// Case-insensitive search, including the empty haystack and empty needle.
TEST(UtilStrcasestr, FindsTheFirstOccurrence) {
    struct Case {
        const char* haystack;
        const char* needle;
        int offset;  // -1: not found
    } cases[] = {{"Content-TYPE", "type", 8},
                 {"abcABC", "ABC", 0},
                 {"abc", "abcd", -1},
                 {"", "", -1},
                 {"", "a", -1},
                 {"xyz", "", 0},
                 {"aXbxc", "XC", 3},
                 {"short", "shorter", -1}};
    for (const auto& c : cases) {
        const char* found = PLG_strcasestr(c.haystack, c.needle);
        const char* expected = c.offset < 0 ? nullptr : c.haystack + c.offset;
        EXPECT_EQ(found, expected) << c.haystack << " / " << c.needle;
    }
}

// hash * 33 + byte from 0, wrapping at 32 bits, over unsigned bytes.
TEST(UtilHash, IsTimesThirtyThreePlusByte) {
    struct Case {
        const char* text;
    } cases[] = {{""},        {"a"}, {"ab"}, {"$QVRA"}, {"a much longer header name that wraps"},
                 {"\xFF\x80"}};
    for (const auto& c : cases) {
        uint64_t hash = 0;
        for (const char* p = c.text; *p != '\0'; ++p)
            hash = (hash * 33 + (unsigned char)*p) & 0xFFFFFFFFu;
        EXPECT_EQ(utilStringHash(c.text), (uint32_t)hash) << c.text;
    }
    EXPECT_EQ(utilStringHash("ab"), 97u * 33u + 98u);
}

class DuplicateHeaderTest : public UtilTest {
   protected:
    void SetUp() override {
        UtilTest::SetUp();
        request_ = static_cast<HtRequest*>(calloc(1, sizeof(HtRequest)));
        ASSERT_NE(request_, nullptr);
        request_->pool = pool();
    }
    void TearDown() override { free(request_); }

    void put(int slot, const char* name, const char* value) {
        auto* header = static_cast<HtHeader*>(mpoolAlloc(pool(), sizeof(HtHeader)));
        ASSERT_NE(header, nullptr);
        header->name = mpoolStrdup(pool(), name);
        header->value = mpoolStrdup(pool(), value);
        request_->headers[slot] = header;
        if (slot + 1 > request_->headerCount) request_->headerCount = slot + 1;
    }

    HtRequest* request_ = nullptr;
};

// Only the same name and value (case respected) count, even when hashes collide.
TEST_F(DuplicateHeaderTest, MatchesExactNameAndValueOnly) {
    ASSERT_EQ(utilStringHash("#rVRA"), utilStringHash("$QVRA"));  // a real collision
    put(0, "Accept", "*/*");
    put(1, "#rVRA", "10.0.0.1");
    put(2, "X-Tag", "#rVRA");

    struct Case {
        const char* name;
        const char* value;
        int duplicate;
    } cases[] = {
        {"Accept", "*/*", 1},     {"accept", "*/*", 0},     {"Accept", "text/html", 0},
        {"$QVRA", "10.0.0.1", 0}, {"#rVRA", "10.0.0.1", 1}, {"X-Tag", "$QVRA", 0},
        {"X-Tag", "#rVRA", 1},    {"Host", "h", 0},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(isDuplicateHeader(request_, c.name, c.value), c.duplicate)
            << c.name << ": " << c.value;
        EXPECT_EQ(cap.count("lib_util: isDuplicateHeader: Name - Value pair already exists."),
                  c.duplicate)
            << cap.dump();
    }
}

// The walk stops at the first empty slot.
TEST_F(DuplicateHeaderTest, StopsAtTheFirstEmptySlot) {
    EXPECT_EQ(isDuplicateHeader(request_, "Accept", "*/*"), 0);
    put(0, "Accept", "*/*");
    put(2, "Host", "h");
    EXPECT_EQ(isDuplicateHeader(request_, "Accept", "*/*"), 1);
    EXPECT_EQ(isDuplicateHeader(request_, "Host", "h"), 0);
    put(HT_MAX_HEADER_SLOTS - 1, "Last", "x");
    for (int i = 1; i < HT_MAX_HEADER_SLOTS - 1; ++i) request_->headers[i] = request_->headers[0];
    EXPECT_EQ(isDuplicateHeader(request_, "Last", "x"), 1);
}

// Setters store their own copies, replace the old text, and give 0 for a null pair or text.
TEST(UtilNvPair, SettersCopyReplaceAndRefuseNull) {
    NvPair* pair = nvpairCreate();
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(nvpairGetName(pair), nullptr);
    EXPECT_EQ(nvpairGetValue(pair), nullptr);

    char name[] = "Name";
    EXPECT_EQ(nvpairSetName(pair, name), 1);
    name[0] = 'X';
    EXPECT_STREQ(nvpairGetName(pair), "Name");
    EXPECT_EQ(nvpairSetName(pair, "Other"), 1);
    EXPECT_STREQ(nvpairGetName(pair), "Other");
    EXPECT_EQ(nvpairSetValue(pair, "v"), 1);
    EXPECT_STREQ(nvpairGetValue(pair), "v");
    EXPECT_EQ(nvpairSetValue(pair, nullptr), 0);

    EXPECT_EQ(nvpairSetName(nullptr, "n"), 0);
    EXPECT_EQ(nvpairSetValue(nullptr, "v"), 0);
    EXPECT_EQ(nvpairDestroy(pair), 1);
    EXPECT_EQ(nvpairDestroy(nullptr), 1);
}

}  // namespace
