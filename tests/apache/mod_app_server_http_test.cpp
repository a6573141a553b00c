// The adapter's callbacks, status mapping and helpers, linked into the test
// and driven on requests of the Apache 1.3 stand-in.
#include "mod_app_server_http.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <ostream>
#include <string>
#include <vector>

#include "ap13_host.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_request_info.h"

namespace {

// One request of the stand-in with the RequestInfo that translation would
// have made for it, and a core pool.
class CallbackRequest {
   public:
    CallbackRequest(const HostRequestSpec& spec, server_rec* server) : request_(spec, server) {
        requestInfoInit(&info_);
        info_.callbackArg = request_.rec();
        info_.pool = mpoolCreate();
        info_.hostname = const_cast<char*>("shop.example.test");
        info_.hostHeaderPort = 8080;
        slot_ = {&info_, 1, 0};
        ap_set_module_config(request_.rec()->request_config, &ostrane_app_server_http_module,
                             &slot_);
    }
    ~CallbackRequest() { mpoolDestroy(info_.pool); }

    RequestInfo* info() { return &info_; }
    request_rec* rec() { return request_.rec(); }
    AsRequestSlot& slot() { return slot_; }
    HostResponse& response() {
        request_.collect();
        return request_.response();
    }
    // The core's pool goes, as at the end of the request.
    void dropCorePool() {
        mpoolDestroy(info_.pool);
        info_.pool = nullptr;
    }

   private:
    HostRequest request_;
    RequestInfo info_{};
    AsRequestSlot slot_{};
};

class AdapterTest : public ::testing::Test {
   protected:
    void SetUp() override { asSslModule.store(AS_SSL_UNKNOWN); }

    Ap13Host host_{&ostrane_app_server_http_module};
};

std::vector<std::pair<std::string, std::string>> headersOf(HtRequest* request) {
    std::vector<std::pair<std::string, std::string>> out;
    HtHeader** headers = htrequestGetHeaders(request);
    for (int i = 0; i < htrequestGetNumHeaders(request); ++i)
        out.emplace_back(htheaderGetName(headers[i]), htheaderGetValue(headers[i]));
    return out;
}

void callLogger(int level, const char* format, ...) QV_PRINTF(2, 3);
void callLogger(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    apacheLogger(level, format, args);
    va_end(args);
}

std::string pemOf(int bodyLines) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (int i = 0; i < bodyLines; ++i) pem += "QUJD" + std::to_string(i) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

std::string joinedBody(int bodyLines) {
    std::string body;
    for (int i = 0; i < bodyLines; ++i) body += "QUJD" + std::to_string(i);
    return body;
}

// --- Status mapping ---------------------------------------------------------------

struct StatusCase {
    int coreStatus;
    bool subRequest;
    bool headSent;
    int result;
    int requestStatus;  // the request's status afterwards (200: left alone)
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << "status " << c.coreStatus << (c.subRequest ? " sub-request" : "")
        << (c.headSent ? " head sent" : "");
}

class StatusMapTest : public AdapterTest, public ::testing::WithParamInterface<StatusCase> {};

// Every core status maps to the Apache result (and request status) that the
// server is to act on; a bad request answers 400 unless the head is already out.
TEST_P(StatusMapTest, MapsCoreStatusToApacheResult) {
    const StatusCase& c = GetParam();
    HostRequestSpec spec;
    spec.subRequest = c.subRequest;
    HostRequest request(spec, host_.server());
    AsRequestSlot slot{nullptr, 1, c.headSent ? 1 : 0};
    EXPECT_EQ(asResultForStatus(request.rec(), &slot, c.coreStatus), c.result);
    EXPECT_EQ(request.rec()->status, c.requestStatus);
    bool failed = c.coreStatus != 0 && c.coreStatus != 1 && c.coreStatus != 6 && c.coreStatus != 7;
    EXPECT_EQ(request.rec()->connection->aborted, failed && c.headSent ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    AllStatuses, StatusMapTest,
    ::testing::Values(
        StatusCase{0, false, true, DONE, 200}, StatusCase{0, true, true, OK, 200},
        StatusCase{1, false, false, DECLINED, 200}, StatusCase{2, false, false, 500, 200},
        StatusCase{3, false, false, 500, 200}, StatusCase{4, false, false, 500, 200},
        StatusCase{5, false, false, 500, 200}, StatusCase{6, false, false, 400, 200},
        StatusCase{6, false, true, DONE, 400}, StatusCase{6, true, true, DONE, 400},
        StatusCase{7, false, false, DONE, 400}, StatusCase{7, false, true, DONE, 400},
        StatusCase{8, false, false, 503, 200}, StatusCase{9, false, false, 413, 200},
        StatusCase{10, false, false, 500, 200}, StatusCase{11, false, false, 500, 500},
        StatusCase{12, false, false, 500, 200}, StatusCase{13, false, false, 500, 200},
        StatusCase{16, false, false, 500, 200}, StatusCase{23, false, false, 500, 200},
        // after the head: nothing more is sent (the connection is dropped)
        StatusCase{2, false, true, DONE, 200}, StatusCase{8, false, true, DONE, 200},
        StatusCase{11, false, true, DONE, 500}));

// --- Cipher names -------------------------------------------------------------------

// The other SSL module's cipher names become OpenSSL names; others pass unchanged.
TEST(NormalizeCipherTest, TranslatesTheOtherModulesNames) {
    const std::pair<const char*, const char*> table[] = {
        {"SSL_DES_192_EDE3_CBC_WITH_MD5", "DES-CBC3-MD5"},
        {"SSL_RC4_128_WITH_MD5", "RC4-MD5"},
        {"SSL_RC2_CBC_128_CBC_WITH_MD5", "RC2-MD5"},
        {"SSL_DES_64_CBC_WITH_MD5", "DES-CBC-MD5"},
        {"SSL_RC4_128_EXPORT40_WITH_MD5", "EXP-RC4-MD5"},
        {"SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5", "EXP-RC2-MD5"},
        {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
        {"SSL_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
        {"SSL_RSA_WITH_RC4_128_MD5", "RC4-MD5"},
        {"SSL_RSA_WITH_DES_CBC_SHA", "DES-CBC-SHA"},
        {"SSL_RSA_EXPORT_WITH_RC4_40_MD5", "EXP-RC4-MD5"},
        {"SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5", "EXP-RC2-CBC-MD5"},
        {"TLS_RSA_EXPORT1024_WITH_RC4_56_SHA", "EXP1024-RC4-SHA"},
        {"TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA", "EXP1024-DES-CBC-SHA"},
        {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
        {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
    };
    for (const auto& [received, given] : table)
        EXPECT_STREQ(normalizeCipher(received), given) << received;
    const char* unknown = "ECDHE-RSA-AES256-GCM-SHA384";
    EXPECT_EQ(normalizeCipher(unknown), unknown);
    EXPECT_STREQ(normalizeCipher("ssl_rsa_with_rc4_128_md5"),
                 "ssl_rsa_with_rc4_128_md5");  // exact match only
    EXPECT_EQ(normalizeCipher(nullptr), nullptr);
}

// --- Client headers -------------------------------------------------------------------

// The client's headers reach the core in arrival order; with removal on, a "$"
// header is dropped with an ERROR naming it, with removal off it is passed on.
TEST_F(AdapterTest, GetHeadersKeepsOrderAndDropsRestrictedHeaders) {
    HostRequestSpec spec;
    spec.headers = {{"Host", "shop.example.test"},
                    {"Accept", "*/*"},
                    {"$QVSN", "forged"},
                    {"Cookie", "a=1"},
                    {"X-Trace", "t1"},
                    {"Cookie", "b=2"}};
    for (int removeSpecial : {1, 0}) {
        CallbackRequest request(spec, host_.server());
        HtRequest* out = htrequestCreate(request.info()->pool, 100);
        ASSERT_NE(out, nullptr);
        LogCapture cap(LOG_ERROR);
        EXPECT_EQ(cb_get_headers(request.info(), out, removeSpecial), 0);

        std::vector<std::pair<std::string, std::string>> expected = {{"Host", "shop.example.test"},
                                                                     {"Accept", "*/*"},
                                                                     {"$QVSN", "forged"},
                                                                     {"Cookie", "a=1"},
                                                                     {"X-Trace", "t1"},
                                                                     {"Cookie", "b=2"}};
        const std::string skipped =
            "mod_app_server_http: cb_get_headers: Skipping header name '$QVSN'; This is a restricted Tolvaro header";
        if (removeSpecial != 0) {
            expected.erase(expected.begin() + 2);
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, skipped)) << cap.dump();
        } else {
            EXPECT_FALSE(cap.contains(skipped));
        }
        EXPECT_EQ(headersOf(out), expected);
    }
}

// --- Client body ----------------------------------------------------------------------

// A sized body is read in pieces, the body set up once, every time-out cancelled;
// reading past its end is a failure, since only a chunked body ends with 0.
TEST_F(AdapterTest, ReadBodySizedBody) {
    HostRequestSpec spec;
    spec.method = "POST";
    spec.body = "0123456789abcdefghij";
    CallbackRequest request(spec, host_.server());
    std::string got;
    char buffer[8];
    for (int i = 0; i < 3; ++i) {
        int n = -1;
        ASSERT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 0);
        got.append(buffer, (size_t)n);
    }
    EXPECT_EQ(got, spec.body);
    int n = -1;
    EXPECT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 7);
    EXPECT_EQ(n, 0);
    HostResponse& r = request.response();
    EXPECT_EQ(r.bodySetups, 1);
    EXPECT_STREQ(ap_table_get(request.rec()->notes, "OPX_CB_READ_BODY"), "done");
    EXPECT_EQ(r.timeouts, std::vector<std::string>(4, "OPX plugin read for post data"));
    EXPECT_FALSE(r.timeoutLeftRunning);
}

// A chunked body ends with a read of 0 bytes, which is success.
TEST_F(AdapterTest, ReadBodyChunkedEnd) {
    HostRequestSpec spec;
    spec.method = "POST";
    spec.body = "first-second";
    spec.chunked = true;
    spec.chunkPiece = 6;
    CallbackRequest request(spec, host_.server());
    std::string got;
    char buffer[64];
    int n = -1;
    for (;;) {
        ASSERT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 0);
        if (n == 0) break;
        got.append(buffer, (size_t)n);
    }
    EXPECT_EQ(got, "first-second");
    EXPECT_FALSE(request.response().timeoutLeftRunning);
}

// The server's refusal of the body (a 4xx) is returned as it stands, a request
// without body reads nothing, and both set the count they report.
TEST_F(AdapterTest, ReadBodyRefusedOrAbsent) {
    {
        HostRequestSpec spec;
        spec.method = "POST";
        spec.body = "data";
        spec.refuseBody = 411;
        CallbackRequest request(spec, host_.server());
        LogCapture cap(LOG_WARNING);
        char buffer[16];
        int n = -5;
        EXPECT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 411);
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(cap.containsAt(
            LOG_WARNING, "mod_app_server_http: ap_setup_client_block failed with code = 411"))
            << cap.dump();
        EXPECT_FALSE(request.response().timeoutLeftRunning);
    }
    {
        HostRequestSpec spec;
        CallbackRequest request(spec, host_.server());
        char buffer[16];
        int n = -5;
        EXPECT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 0);
        EXPECT_EQ(n, 0);
        EXPECT_FALSE(request.response().timeoutLeftRunning);
    }
}

// A client that goes away in the middle of its body fails the read with 7,
// whether the body is sized or chunked, and the time-out is reported.
TEST_F(AdapterTest, ReadBodyAbortedClient) {
    for (bool chunked : {false, true}) {
        HostRequestSpec spec;
        spec.method = "POST";
        spec.body = std::string(100, 'x');
        spec.chunked = chunked;
        spec.abortAfterBodyBytes = 10;
        CallbackRequest request(spec, host_.server());
        LogCapture cap(LOG_WARNING);
        char buffer[64];
        int n = -1;
        ASSERT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 0);
        EXPECT_EQ(n, 10);
        EXPECT_EQ(cb_read_body(request.info(), buffer, (int)sizeof buffer, &n), 7);
        EXPECT_EQ(n, 0);
        EXPECT_TRUE(
            cap.containsAt(LOG_WARNING, "mod_app_server_http: cb_read_body: Read timed out"));
        EXPECT_FALSE(request.response().timeoutLeftRunning);
    }
}

// --- Response head ----------------------------------------------------------------------

// The response head becomes the request's status, status line, content
// fields and outgoing headers (duplicates kept, Transfer-Encoding dropped), all
// in the server's own pool: they outlive the core's pool.
TEST_F(AdapterTest, WriteHeadersCopiesTheHeadIntoTheRequest) {
    HostRequestSpec spec;
    CallbackRequest request(spec, host_.server());
    HtResponse* response = htresponseCreate(request.info()->pool, 50);
    ASSERT_NE(response, nullptr);
    htresponseSetReturnCode(response, 201);
    htresponseSetMessage(response, "Created Here");
    htresponseSetHeader(response, "Content-Type", "text/plain; charset=utf-8");
    htresponseSetHeader(response, "Set-Cookie", "a=1");
    htresponseSetHeader(response, "Transfer-Encoding", "chunked");
    htresponseSetHeader(response, "CONTENT-LANGUAGE", "de");
    htresponseSetHeader(response, "Content-Encoding", "gzip");
    htresponseSetHeader(response, "Set-Cookie", "b=2");
    htresponseSetHeader(response, "X-Served-By", "node1");

    EXPECT_EQ(cb_write_headers(request.info(), response), 0);
    request.dropCorePool();

    HostResponse& r = request.response();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.statusLine, "201 Created Here");
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(r.contentLanguage, "de");
    EXPECT_EQ(r.contentEncoding, "gzip");
    EXPECT_EQ(r.headersOut,
              (HeaderList{{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Served-By", "node1"}}));
    EXPECT_EQ(r.headSentCount, 1);
    EXPECT_EQ(request.slot().headSent, 1);
}

// A status line the server's pool cannot hold fails the head with 3.
TEST_F(AdapterTest, WriteHeadersWithoutMemory) {
    HostRequestSpec spec;
    CallbackRequest request(spec, host_.server());
    HtResponse* response = htresponseCreate(request.info()->pool, 10);
    ASSERT_NE(response, nullptr);
    LogCapture cap(LOG_ERROR);
    ap13PoolFailAfter(request.rec()->pool, 0);
    EXPECT_EQ(cb_write_headers(request.info(), response), 3);
    ap13PoolFailAfter(request.rec()->pool, -1);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "mod_app_server_http: cb_write_headers: Failed to allocate the buffer for the status line"));
    EXPECT_EQ(request.response().headSentCount, 0);
    EXPECT_EQ(request.slot().headSent, 0);
}

// --- Response body ------------------------------------------------------------------------

// Each piece is written and flushed at once; a length of 0 writes nothing.
TEST_F(AdapterTest, WriteBodyWritesAndFlushesEachPiece) {
    HostRequestSpec spec;
    CallbackRequest request(spec, host_.server());
    EXPECT_EQ(cb_write_body(request.info(), "hello ", 6), 0);
    EXPECT_EQ(cb_write_body(request.info(), "", 0), 0);
    EXPECT_EQ(cb_write_body(request.info(), "world", 5), 0);
    HostResponse& r = request.response();
    EXPECT_EQ(r.body, "hello world");
    EXPECT_EQ(r.flushes, 2);
    EXPECT_EQ(r.timeouts, std::vector<std::string>(2, "OPX plugin response write"));
    EXPECT_FALSE(r.timeoutLeftRunning);
}

// A client that takes only part of a piece, or a flush that fails, gives 7.
TEST_F(AdapterTest, WriteBodyFailures) {
    {
        HostRequestSpec spec;
        spec.writeLimit = 4;
        CallbackRequest request(spec, host_.server());
        LogCapture cap(LOG_WARNING);
        EXPECT_EQ(cb_write_body(request.info(), "0123456789", 10), 7);
        EXPECT_TRUE(cap.containsAt(
            LOG_WARNING,
            "mod_app_server_http: cb_write_body: write failed , 10 attempted, 4 actual."))
            << cap.dump();
        EXPECT_TRUE(
            cap.containsAt(LOG_WARNING, "mod_app_server_http: cb_write_body: Write timed out"));
        EXPECT_FALSE(request.response().timeoutLeftRunning);
    }
    {
        HostRequestSpec spec;
        spec.failFlush = true;
        CallbackRequest request(spec, host_.server());
        LogCapture cap(LOG_WARNING);
        EXPECT_EQ(cb_write_body(request.info(), "abc", 3), 7);
        EXPECT_TRUE(cap.containsAt(LOG_WARNING,
                                   "mod_app_server_http: cb_write_body: response flush failed."));
        EXPECT_FALSE(request.response().timeoutLeftRunning);
    }
}

// --- Client and TLS facts ---------------------------------------------------------------------

// A plain request: the client facts are copied, nothing of TLS is set.
TEST_F(AdapterTest, ExtendedInfoPlainRequest) {
    HostRequestSpec spec;
    spec.protocol = "HTTP/1.0";
    spec.remoteIp = "10.1.2.3";
    spec.user = "alice";
    spec.authType = "Basic";
    CallbackRequest request(spec, host_.server());
    ASSERT_EQ(cb_get_extended_info(request.info()), 0);
    ExtRequestInfo* ext = &request.info()->extRequestInfo;
    EXPECT_STREQ(ext->authType, "Basic");
    EXPECT_STREQ(ext->protocol, "HTTP/1.0");
    EXPECT_STREQ(ext->remoteAddr, "10.1.2.3");
    EXPECT_STREQ(ext->remoteHost, "10.1.2.3");  // name lookups are off
    EXPECT_STREQ(ext->remoteUser, "alice");
    EXPECT_STREQ(ext->serverName, "shop.example.test");
    EXPECT_STREQ(ext->serverPort, "8080");
    EXPECT_STREQ(ext->scheme, "http");
    EXPECT_STREQ(ext->isSecure, "false");
    EXPECT_EQ(ext->cipherSuite, nullptr);
    EXPECT_EQ(ext->clientCert, nullptr);
    EXPECT_EQ(ext->SSLSessionID, nullptr);
    EXPECT_EQ(asSslModule.load(), AS_SSL_UNKNOWN);  // only HTTPS decides the module
}

// Without a pool nothing can be copied: ERROR and success, the facts left empty.
TEST_F(AdapterTest, ExtendedInfoWithoutPool) {
    HostRequestSpec spec;
    CallbackRequest request(spec, host_.server());
    request.dropCorePool();
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(cb_get_extended_info(request.info()), 0);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "mod_app_server_http: cb_get_extended_info: NULL pool."));
    EXPECT_EQ(request.info()->extRequestInfo.protocol, nullptr);
}

struct OtherModuleCase {
    const char* cipher;
    const char* certBody;
    const char* certLength;
    const char* expectedCipher;
    const char* expectedCert;  // null: no certificate
};

void PrintTo(const OtherModuleCase& c, std::ostream* os) {
    *os << (c.cipher != nullptr ? c.cipher : "no cipher") << ", length "
        << (c.certLength != nullptr ? c.certLength : "none");
}

class OtherSslModuleTest : public AdapterTest,
                           public ::testing::WithParamInterface<OtherModuleCase> {};

// With the SSL module that is not OpenSSL-based, the cipher is renamed and the
// certificate is the first CERTBODYLEN characters of its body, never more than
// the body holds.
TEST_P(OtherSslModuleTest, TakesCipherCertificateAndSession) {
    const OtherModuleCase& c = GetParam();
    HostRequestSpec spec;
    spec.scheme = "https";
    spec.environment = {{"SSL_CLIENT_SESSIONID", "sess-42"}};
    if (c.cipher != nullptr) spec.environment.emplace_back("SSL_CIPHER", c.cipher);
    if (c.certBody != nullptr) spec.environment.emplace_back("SSL_CLIENT_CERTBODY", c.certBody);
    if (c.certLength != nullptr)
        spec.environment.emplace_back("SSL_CLIENT_CERTBODYLEN", c.certLength);
    CallbackRequest request(spec, host_.server());
    ASSERT_EQ(cb_get_extended_info(request.info()), 0);
    ExtRequestInfo* ext = &request.info()->extRequestInfo;
    EXPECT_EQ(asSslModule.load(), AS_SSL_OTHER);
    EXPECT_STREQ(ext->isSecure, "true");
    EXPECT_STREQ(ext->scheme, "https");
    EXPECT_STREQ(ext->SSLSessionID, "sess-42");
    if (c.expectedCipher == nullptr)
        EXPECT_EQ(ext->cipherSuite, nullptr);
    else
        EXPECT_STREQ(ext->cipherSuite, c.expectedCipher);
    if (c.expectedCert == nullptr)
        EXPECT_EQ(ext->clientCert, nullptr);
    else
        EXPECT_STREQ(ext->clientCert, c.expectedCert);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtherSslModuleTest,
    ::testing::Values(
        OtherModuleCase{"SSL_RSA_WITH_RC4_128_MD5", "MIIBODY", "7", "RC4-MD5", "MIIBODY"},
        OtherModuleCase{"TLS_AES_128_GCM_SHA256", "MIIBODY", "3", "TLS_AES_128_GCM_SHA256", "MII"},
        OtherModuleCase{nullptr, "MIIBODY", "5000", nullptr, "MIIBODY"},
        OtherModuleCase{"SSL_RSA_WITH_RC4_128_SHA", "MIIBODY", "-4", "RC4-SHA", ""},
        OtherModuleCase{"SSL_RSA_WITH_RC4_128_SHA", "MIIBODY", nullptr, "RC4-SHA", nullptr},
        OtherModuleCase{"SSL_RSA_WITH_RC4_128_SHA", nullptr, "7", "RC4-SHA", nullptr}));

// With an OpenSSL-based module the cipher and session id are taken as they
// are and the PEM certificate of 20 lines yields its 18 Base64 lines joined.
TEST_F(AdapterTest, ExtendedInfoOpenSslModule) {
    HostRequestSpec spec;
    spec.scheme = "https";
    spec.environment = {{"SSL_VERSION_LIBRARY", "OpenSSL/3.0.2"},
                        {"SSL_CIPHER", "SSL_RSA_WITH_RC4_128_MD5"},
                        {"SSL_SESSION_ID", "ABCDEF0123"},
                        {"SSL_CLIENT_CERT", pemOf(18)}};
    CallbackRequest request(spec, host_.server());
    ASSERT_EQ(cb_get_extended_info(request.info()), 0);
    ExtRequestInfo* ext = &request.info()->extRequestInfo;
    EXPECT_EQ(asSslModule.load(), AS_SSL_OPENSSL);
    EXPECT_STREQ(ext->cipherSuite, "SSL_RSA_WITH_RC4_128_MD5");
    EXPECT_STREQ(ext->SSLSessionID, "ABCDEF0123");
    EXPECT_STREQ(ext->clientCert, joinedBody(18).c_str());

    // The module is decided once: a later request without the library variable
    // is still read the OpenSSL way.
    HostRequestSpec later = spec;
    later.environment = {{"SSL_CLIENT_CERT", pemOf(2)},
                         {"SSL_CLIENT_CERTBODY", "OTHER"},
                         {"SSL_CLIENT_CERTBODYLEN", "5"}};
    CallbackRequest second(later, host_.server());
    ASSERT_EQ(cb_get_extended_info(second.info()), 0);
    EXPECT_STREQ(second.info()->extRequestInfo.clientCert, joinedBody(2).c_str());
}

// The PEM body: only line-feed-terminated lines without dashes; an unterminated
// last line is not taken; nothing for an empty or absent text.
TEST(PemBodyTest, JoinsTheBase64Lines) {
    Mpool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    const std::pair<const char*, const char*> cases[] = {
        {"-----BEGIN CERTIFICATE-----\nAAA\nBBB\n-----END CERTIFICATE-----\n", "AAABBB"},
        {"-----BEGIN CERTIFICATE-----\nAAA\nBBB\n-----END CERTIFICATE-----", "AAABBB"},
        {"AAA\nBBB", "AAA"},
        {"AAA\r\nBBB\r\n", "AAA\rBBB\r"},
        {"-----BEGIN-----\n-----END-----\n", ""},
    };
    for (const auto& [pem, body] : cases) EXPECT_STREQ(asPemBody(pool, pem), body) << pem;
    EXPECT_EQ(asPemBody(pool, ""), nullptr);
    EXPECT_EQ(asPemBody(pool, nullptr), nullptr);
    mpoolDestroy(pool);
}

// --- Logging before the plug-in log exists ---------------------------------------------------

// ERROR, WARNING and TRACE messages reach the error log as they stand; any
// other level is marked as unknown; every line at error level without errno.
TEST_F(AdapterTest, ApacheLoggerLevels) {
    const std::pair<int, std::string> cases[] = {
        {1, "qv_list: failed 7"},
        {2, "qv_list: failed 7"},
        {6, "qv_list: failed 7"},
        {0, "unknown log level: 0; qv_list: failed 7"},
        {3, "unknown log level: 3; qv_list: failed 7"},
        {4, "unknown log level: 4; qv_list: failed 7"},
        {5, "unknown log level: 5; qv_list: failed 7"},
        {9, "unknown log level: 9; qv_list: failed 7"},
    };
    for (const auto& [level, line] : cases) {
        host_.clearErrorLog();
        callLogger(level, "qv_list: failed %d", 7);
        ASSERT_EQ(host_.errorLog().size(), 1u) << level;
        EXPECT_EQ(host_.errorLog()[0].text, line);
        EXPECT_EQ(host_.errorLog()[0].level, APLOG_ERR);
        EXPECT_TRUE(host_.errorLog()[0].noErrno);
    }
    host_.clearErrorLog();
    callLogger(1, "%s", std::string(6000, 'm').c_str());
    ASSERT_EQ(host_.errorLog().size(), 1u);
    EXPECT_EQ(host_.errorLog()[0].text, std::string(4095, 'm'));
}

// --- Helpers -------------------------------------------------------------------------------------

// The listening port comes from the connection's local end; a null request has none.
TEST_F(AdapterTest, ListeningPortAndHostDefaults) {
    EXPECT_EQ(getListeningPort(nullptr), -1);
    HostRequestSpec spec;
    spec.localPort = 8443;
    spec.scheme = "https";
    {
        HostRequest request(spec, host_.server());
        EXPECT_EQ(getListeningPort(request.rec()), 8443);
        char host[512];
        int port = 0;
        ASSERT_EQ(get_host_and_port(request.rec(), host, (int)sizeof host, &port), 1);
        EXPECT_STREQ(host, "www.example.test");  // no Host header, no host name: the server's name
        EXPECT_EQ(port, 8443);
    }
    spec.hostname = "named.example.test";
    {
        HostRequest request(spec, host_.server());
        char host[512];
        int port = 0;
        ASSERT_EQ(get_host_and_port(request.rec(), host, (int)sizeof host, &port), 1);
        EXPECT_STREQ(host, "named.example.test");
        EXPECT_EQ(port, 8443);
    }
    spec.headers = {{"Host", "shop.example.test"}};
    {
        HostRequest request(spec, host_.server());
        char host[512];
        int port = 0;
        ASSERT_EQ(get_host_and_port(request.rec(), host, (int)sizeof host, &port), 1);
        EXPECT_STREQ(host, "shop.example.test");
        EXPECT_EQ(port, 443);  // https without a port in the header
    }
}

// The directive takes one file name in the server configuration; a missing
// argument is refused with the module's text.
TEST_F(AdapterTest, ConfigDirective) {
    const command_rec* cmd = ostrane_app_server_http_module.cmds;
    ASSERT_NE(cmd, nullptr);
    EXPECT_STREQ(cmd->name, "TolvaroPluginConfig");
    EXPECT_EQ(cmd->req_override, RSRC_CONF);
    EXPECT_EQ(cmd->args_how, TAKE1);
    EXPECT_STREQ(cmd->errmsg, "Tolvaro module config file");
    EXPECT_EQ(cmd[1].name, nullptr);

    EXPECT_EQ(host_.directive("TolvaroPluginConfig", nullptr),
              std::optional<std::string>(
                  "mod_app_server_http: as_config : Null value passed for config file name"));
    std::string path = "/etc/tolvaro/plugin-cfg.xml";
    EXPECT_EQ(host_.directive("TolvaroPluginConfig", path.c_str()), std::nullopt);
    path.assign("overwritten");  // the record keeps its own copy
    auto* config = static_cast<AsServerConfig*>(
        ap_get_module_config(host_.server()->module_config, &ostrane_app_server_http_module));
    ASSERT_NE(config, nullptr);
    EXPECT_STREQ(config->configFile, "/etc/tolvaro/plugin-cfg.xml");
    EXPECT_EQ(config->armHandle, nullptr);
}

}  // namespace
