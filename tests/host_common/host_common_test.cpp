#include "host_common.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib_util.h"
#include "mpool.h"

namespace {

struct PoolDeleter {
    void operator()(Mpool* pool) const { mpoolDestroy(pool); }
};
using PoolPtr = std::unique_ptr<Mpool, PoolDeleter>;

// One request's facts as an adapter reads them, and what it must get back.
struct HostCase {
    const char* name;
    const char* hostHeader;  // null: the request has no Host header
    const char* scheme;
    const char* requestHost;
    const char* serverHost;
    int ok;
    const char* host;  // expected when ok
    int port;          // expected when ok
};

constexpr int LISTENING = 8443;

// The header decides where it can; the request's host name, else the
// server's, and the listening port stand in for what it lacks or gets wrong.
TEST(HostAndPortTest, SplitsTheHostHeader) {
    const HostCase cases[] = {
        {"name and port", "apphost:8080", "http", "req", "srv", 1, "apphost", 8080},
        {"IPv6 and port", "[fe80::1]:9443", "http", "req", "srv", 1, "fe80::1", 9443},
        {"IPv6, no port, https", "[fe80::1]", "https", "req", "srv", 1, "fe80::1", 443},
        {"IPv6, colon inside only", "[::1]", "http", "req", "srv", 1, "::1", 80},
        {"IPv6 left open", "[fe80::1:8080", "http", "req", "srv", 0, nullptr, 0},
        {"no port, http", "apphost", "http", "req", "srv", 1, "apphost", 80},
        {"no port, HTTPS in capitals", "apphost", "HTTPS", "req", "srv", 1, "apphost", 443},
        {"empty port", "apphost:", "http", "req", "srv", 1, "apphost", LISTENING},
        {"port 0", "apphost:0", "http", "req", "srv", 1, "apphost", LISTENING},
        {"negative port", "apphost:-80", "http", "req", "srv", 1, "apphost", LISTENING},
        {"highest port", "apphost:65535", "http", "req", "srv", 1, "apphost", 65535},
        {"port above range", "apphost:65536", "http", "req", "srv", 1, "apphost", LISTENING},
        {"port past long", "apphost:99999999999999999999", "http", "req", "srv", 1, "apphost",
         LISTENING},
        {"empty header", "", "https", "req", "srv", 1, "", 443},
        {"empty host with port", ":8080", "http", "req", "srv", 1, "", 8080},
        {"no header", nullptr, "http", "req", "srv", 1, "req", LISTENING},
        {"no header, no request host", nullptr, "http", nullptr, "srv", 1, "srv", LISTENING},
        {"no header, no host names", nullptr, "http", nullptr, nullptr, 0, nullptr, 0},
        {"header, no host names", "apphost", "http", nullptr, nullptr, 0, nullptr, 0},
        {"no scheme", "apphost", nullptr, "req", "srv", 0, nullptr, 0},
    };
    for (const HostCase& c : cases) {
        char host[512] = "untouched";
        int port = -7;
        ASSERT_EQ(hostCommonHostAndPort(c.hostHeader, c.scheme, c.requestHost, c.serverHost,
                                        LISTENING, host, (int)sizeof host, &port),
                  c.ok)
            << c.name;
        if (c.ok == 0) continue;
        EXPECT_STREQ(host, c.host) << c.name;
        EXPECT_EQ(port, c.port) << c.name;
    }
}

// A host longer than the buffer is cut, never overrun, and still terminated;
// a header longer than the parser's working space is cut before it is split.
TEST(HostAndPortTest, CutsToTheBuffer) {
    char small[5];
    int port = 0;
    ASSERT_EQ(hostCommonHostAndPort("apphost:8080", "http", "req", "srv", LISTENING, small,
                                    (int)sizeof small, &port),
              1);
    EXPECT_STREQ(small, "apph");
    EXPECT_EQ(port, 8080);

    std::string longHeader = std::string(600, 'h') + ":8080";
    char host[1024];
    ASSERT_EQ(hostCommonHostAndPort(longHeader.c_str(), "http", "req", "srv", LISTENING, host,
                                    (int)sizeof host, &port),
              1);
    EXPECT_EQ(std::string(host), std::string(511, 'h'));
    EXPECT_EQ(port, 80);  // the ":8080" fell beyond what was read
}

// Certificate bytes as Base64, wrapped in PEM lines of `width` characters.
std::string pemOf(const std::string& base64, size_t width) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (size_t at = 0; at < base64.size(); at += width) pem += base64.substr(at, width) + "\n";
    return pem + "-----END CERTIFICATE-----\n";
}

std::string base64Of(size_t bytes) {
    std::vector<unsigned char> der(bytes);
    for (size_t i = 0; i < bytes; ++i) der[i] = (unsigned char)(i * 37 + 11);
    std::string text(4 * ((bytes + 2) / 3) + 1, '\0');
    int written = encode(der.data(), (int)bytes, text.data());
    text.resize((size_t)written - 1);
    return text;
}

// A PEM certificate as mod_ssl writes it (64 characters a line, the last line
// short or full) gives back the one Base64 text it was wrapped from.
TEST(PemBodyTest, UnwrapsSixtyFourCharacterLines) {
    PoolPtr pool(mpoolCreate());
    ASSERT_NE(pool, nullptr);
    // 48 bytes make exactly one full line; 96 two; 100 a short last line; 700 a
    // certificate-sized body.
    for (size_t bytes : {1u, 48u, 96u, 100u, 700u}) {
        std::string base64 = base64Of(bytes);
        std::string pem = pemOf(base64, 64);
        const char* body = hostCommonPemBody(pool.get(), pem.c_str());
        ASSERT_NE(body, nullptr) << bytes;
        EXPECT_EQ(body, base64) << bytes;
    }
}

// Only line-feed-terminated lines count; armour (any line with "-----") is
// dropped wherever it stands; an empty or absent text gives no body.
TEST(PemBodyTest, TakesOnlyTerminatedLinesWithoutArmour) {
    PoolPtr pool(mpoolCreate());
    ASSERT_NE(pool, nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"-----BEGIN CERTIFICATE-----\nAAAA\nBBBB\n-----END CERTIFICATE-----", "AAAABBBB"},
        {"AAAA\nBB", "AAAA"},
        {"AAAA", ""},
        {"\n\nAAAA\n\n", "AAAA"},
        {"AA-----AA\nBBBB\nCC----C\n", "BBBBCC----C"},
        {"-----BEGIN-----\n-----END-----\n", ""},
    };
    for (const auto& [pem, body] : cases) {
        const char* got = hostCommonPemBody(pool.get(), pem);
        ASSERT_NE(got, nullptr) << pem;
        EXPECT_STREQ(got, body) << pem;
    }
    EXPECT_EQ(hostCommonPemBody(pool.get(), ""), nullptr);
    EXPECT_EQ(hostCommonPemBody(pool.get(), nullptr), nullptr);
}

}  // namespace
