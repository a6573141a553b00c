#include "qv_common_headers.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "lib_htrequest.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_config.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One forwarded request under construction: its pool, its RequestInfo and the
// HtRequest that already holds what the client sent.
class Forwarded : public ::testing::Test {
   protected:
    void SetUp() override {
        pool_ = mpoolCreate();
        ASSERT_NE(pool_, nullptr);
        requestInfoInit(&info_);
        info_.pool = pool_;
        info_.port = 8080;
        info_.hostHeaderPort = 80;
        request_ = htrequestCreate(pool_, 100);
        ASSERT_NE(request_, nullptr);
        config_ = configCreate();
        ASSERT_NE(config_, nullptr);
    }
    void TearDown() override {
        configDestroy(config_);
        mpoolDestroy(pool_);
    }

    // Pool copy, as the host's extended-information callback makes them.
    char* text(const char* value) { return value != nullptr ? mpoolStrdup(pool_, value) : nullptr; }

    void plainClient() {
        ExtRequestInfo& ext = info_.extRequestInfo;
        ext.isSecure = text("false");
        ext.protocol = text("HTTP/1.1");
        ext.remoteAddr = text("10.1.2.3");
        ext.remoteHost = text("client.example");
        ext.serverName = text("shop");
        ext.serverPort = text("80");
        ext.scheme = text("http");
    }

    Headers headers() {
        Headers out;
        HtHeader** slots = htrequestGetHeaders(request_);
        for (int i = 0; i < htrequestGetNumHeaders(request_); ++i)
            out.emplace_back(htheaderGetName(slots[i]), htheaderGetValue(slots[i]));
        return out;
    }

    int add(int trusted, int removeSpecial) {
        return tolvaroAddSpecialHeaders(&info_, request_, trusted, removeSpecial, config_);
    }

    Mpool* pool_ = nullptr;
    RequestInfo info_{};
    HtRequest* request_ = nullptr;
    Config* config_ = nullptr;
};

// A plain HTTP request from 10.1.2.3 with no user: only the facts the host
// has, after the client's own headers, in their fixed order.
TEST_F(Forwarded, PlainRequestHeadersInOrder) {
    htrequestSetHeader(request_, "Accept", "*/*");
    plainClient();
    EXPECT_EQ(add(0, 1), RC_OK);
    Headers expected = {{"Accept", "*/*"},     {"$QVIS", "false"},    {"$QVSC", "http"},
                        {"$QVPR", "HTTP/1.1"}, {"$QVRA", "10.1.2.3"}, {"$QVRH", "client.example"},
                        {"$QVSN", "shop"},     {"$QVSP", "80"}};
    EXPECT_EQ(headers(), expected);
}

// An HTTPS request with every fact present gives all thirteen headers in
// order; "true" is recognised without regard to case.
TEST_F(Forwarded, SecureRequestCarriesEveryHeader) {
    plainClient();
    ExtRequestInfo& ext = info_.extRequestInfo;
    ext.authType = text("CLIENT-CERT");
    ext.clientCert = text("MIIBcert");
    ext.cipherSuite = text("TLS_AES_128_GCM_SHA256");
    ext.isSecure = text("TRUE");
    ext.remoteUser = text("alice");
    ext.SSLSessionID = text("sess-1");
    ext.RMCorrelator = text("ver=1.0,ip=10.0.0.1");
    EXPECT_EQ(add(0, 1), RC_OK);
    Headers expected = {{"$QVAT", "CLIENT-CERT"},
                        {"$QVCC", "MIIBcert"},
                        {"$QVCS", "TLS_AES_128_GCM_SHA256"},
                        {"$QVIS", "TRUE"},
                        {"$QVSC", "https"},
                        {"$QVPR", "HTTP/1.1"},
                        {"$QVRA", "10.1.2.3"},
                        {"$QVRH", "client.example"},
                        {"$QVRU", "alice"},
                        {"$QVSN", "shop"},
                        {"$QVSP", "80"},
                        {"$QVSI", "sess-1"},
                        {"rmcorrelator", "ver=1.0,ip=10.0.0.1"}};
    EXPECT_EQ(headers(), expected);
}

// "$QVSP" follows AppServerPortPreference of the Config handed in: the
// listening port for "webserverport", the Host header's port otherwise.
TEST_F(Forwarded, PortForAppServerFollowsPreference) {
    plainClient();
    configSetAppserverPortPref(config_, 1);
    EXPECT_STREQ(tolvaroGetPortForAppServer(&info_, config_), "8080");
    configSetAppserverPortPref(config_, 0);
    EXPECT_STREQ(tolvaroGetPortForAppServer(&info_, config_), "80");
    EXPECT_STREQ(tolvaroGetPortForAppServer(&info_, nullptr), "80");

    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(tolvaroGetPortForAppServer(nullptr, config_), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_common: tolvaroGetPortForAppServer: Reqinfo and extReqinfo should be non null at this stage."));
    configSetAppserverPortPref(config_, 1);
    info_.pool = nullptr;  // nowhere to make the text
    EXPECT_EQ(tolvaroGetPortForAppServer(&info_, config_), nullptr);
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR, "qv_common: tolvaroGetPortForAppServer: Conversion error."));
}

// Without trust, "$QVRA"/"$QVRH" a client sent never reach the application
// server: the plug-in's values replace them, or they go when it has none. A
// trusted proxy's values are kept.
TEST_F(Forwarded, ClientAddressHeadersNeedTrust) {
    const struct {
        int trusted;
        const char* remoteAddr;
        const char* remoteHost;
        Headers expected;
    } cases[] = {
        {0, "10.1.2.3", "client.example", {{"$QVRA", "10.1.2.3"}, {"$QVRH", "client.example"}}},
        {0, nullptr, nullptr, {}},
        {1, "192.0.2.7", "proxy.example", {{"$QVRA", "6.6.6.6"}, {"$QVRH", "forged.example"}}},
    };
    for (const auto& c : cases) {
        TearDown();  // a fresh request for each case
        SetUp();
        htrequestSetHeader(request_, "$QVRA", "6.6.6.6");
        htrequestSetHeader(request_, "$QVRH", "forged.example");
        info_.extRequestInfo.remoteAddr = text(c.remoteAddr);
        info_.extRequestInfo.remoteHost = text(c.remoteHost);
        LogCapture cap(LOG_DETAIL);
        EXPECT_EQ(add(c.trusted, 0), RC_OK);
        EXPECT_EQ(headers(), c.expected) << "trusted " << c.trusted;
        EXPECT_EQ(
            cap.containsAt(
                LOG_DETAIL,
                "qv_common: tolvaroAddSpecialHeaders: Request passed through a designated proxy server. REMOTE ADDRESS $QVRA header already set by proxy server |proxy.example|"),
            c.trusted == 1);
        EXPECT_EQ(
            cap.containsAt(
                LOG_DETAIL,
                "qv_common: tolvaroAddSpecialHeaders: Request passed through a designated proxy server. REMOTE HOSTNAME $QVRH header already set by proxy server |proxy.example|"),
            c.trusted == 1);
    }
}

// A trusted proxy that sent no "$QVRA" gets the plug-in's own value.
TEST_F(Forwarded, TrustedProxyWithoutItsOwnValues) {
    info_.extRequestInfo.remoteAddr = text("192.0.2.7");
    EXPECT_EQ(add(1, 1), RC_OK);
    EXPECT_EQ(headers(), (Headers{{"$QVRA", "192.0.2.7"}}));
}

// With RemoveSpecialHeaders on, a client's own "rmcorrelator" is dropped like
// its "$" headers; with it off it travels beside the plug-in's.
TEST_F(Forwarded, ClientCorrelatorFollowsRemoveSpecialHeaders) {
    const struct {
        int removeSpecial;
        const char* ours;
        Headers expected;
    } cases[] = {
        {1, "real", {{"Accept", "*/*"}, {"rmcorrelator", "real"}}},
        {1, nullptr, {{"Accept", "*/*"}}},
        {0, "real", {{"rmcorrelator", "forged"}, {"Accept", "*/*"}, {"rmcorrelator", "real"}}},
    };
    for (const auto& c : cases) {
        TearDown();  // a fresh request for each case
        SetUp();
        htrequestSetHeader(request_, "rmcorrelator", "forged");
        htrequestSetHeader(request_, "Accept", "*/*");
        info_.extRequestInfo.RMCorrelator = text(c.ours);
        EXPECT_EQ(add(0, c.removeSpecial), RC_OK);
        EXPECT_EQ(headers(), c.expected) << "remove " << c.removeSpecial;
    }
}

// Names as configured: numeric ones, IPv6 literals without their brackets,
// and the refusals with their log lines. Nothing here needs a name server.
TEST(TrustedProxy, SetHostnameTable) {
    const struct {
        const char* name;
        int result;
        const char* hostname;
        const char* address;
        const char* log;
    } cases[] = {
        {"10.1.2.3", 1, "10.1.2.3", "10.1.2.3",
         "qv_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [10.1.2.3] | [10.1.2.3]"},
        {"[::1]", 1, "::1", "::1",
         "qv_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [[::1]] | [::1]"},
        {"[::1", 0, nullptr, nullptr,
         "qv_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|"},
        {nullptr, 0, nullptr, nullptr, "qv_trusted_proxy: tproxySetHostname: hostname is NULL"},
        {"[]", 0, "", nullptr,
         "qv_trusted_proxy: tproxySetHostname: Failed to resolve address [[]], error -2"},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_DEBUG);
        TrustedProxy* proxy = tproxyCreate();
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(tproxySetHostname(proxy, c.name), c.result) << (c.name ? c.name : "null");
        EXPECT_STREQ(tproxyGetHostname(proxy), c.hostname);
        EXPECT_STREQ(tproxyGetAddress(proxy), c.address);
        EXPECT_TRUE(cap.contains(c.log)) << cap.dump();
        EXPECT_EQ(tproxyHasAddress(proxy, c.address), c.address != nullptr ? 1 : 0);
        tproxyDestroy(proxy);
    }
}

// A proxy named by host name is resolved when it is configured; every address
// the name stands for is trusted.
TEST(TrustedProxy, HostNameResolvedWhenSet) {
    TrustedProxy* proxy = tproxyCreate();
    ASSERT_NE(proxy, nullptr);
    ASSERT_EQ(tproxySetHostname(proxy, "localhost"), 1);
    EXPECT_STREQ(tproxyGetHostname(proxy), "localhost");
    ASSERT_GE(tproxyGetAddressCount(proxy), 1);
    EXPECT_STREQ(tproxyGetAddressAt(proxy, 0), tproxyGetAddress(proxy));
    EXPECT_EQ(tproxyGetAddressAt(proxy, tproxyGetAddressCount(proxy)), nullptr);
    for (int32_t i = 0; i < tproxyGetAddressCount(proxy); ++i) {
        std::string address = tproxyGetAddressAt(proxy, i);
        EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
        EXPECT_EQ(tproxyHasAddress(proxy, address.c_str()), 1);
    }
    EXPECT_EQ(tproxyHasAddress(proxy, "localhost"), 0);
    tproxyDestroy(proxy);
}

// A proxy given a new name that fails no longer trusts the old address.
TEST(TrustedProxy, FailedRenameDropsOldAddress) {
    TrustedProxy* proxy = tproxyCreate();
    ASSERT_NE(proxy, nullptr);
    ASSERT_EQ(tproxySetHostname(proxy, "10.1.2.3"), 1);
    EXPECT_EQ(tproxySetHostname(proxy, "[10.1.2.4"), 0);
    EXPECT_EQ(tproxyHasAddress(proxy, "10.1.2.3"), 0);
    EXPECT_EQ(tproxyGetAddress(proxy), nullptr);
    tproxyDestroy(proxy);
}

// Proxies are visited newest first; destroying the group destroys them.
TEST(TrustedProxy, GroupOrderAndDestroy) {
    LogCapture cap(LOG_DEBUG);
    TrustedProxyGroup* group = tproxyGroupCreate();
    ASSERT_NE(group, nullptr);
    for (const char* name : {"10.0.0.1", "10.0.0.2"}) {
        TrustedProxy* proxy = tproxyCreate();
        ASSERT_EQ(tproxySetHostname(proxy, name), 1);
        ASSERT_EQ(tproxyGroupAddTproxy(group, proxy), 1);
    }
    ListElement* cursor = nullptr;
    EXPECT_STREQ(tproxyGetHostname(tproxyGroupGetFirstTproxy(group, &cursor)), "10.0.0.2");
    EXPECT_STREQ(tproxyGetHostname(tproxyGroupGetNextTproxy(group, &cursor)), "10.0.0.1");
    EXPECT_EQ(tproxyGroupGetNextTproxy(group, &cursor), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_trusted_proxy_group: tproxyGroupAddTproxy: Adding the tproxy |10.0.0.1|"));
    EXPECT_EQ(tproxyGroupDestroy(group), 1);
    EXPECT_EQ(cap.count("qv_trusted_proxy: tproxyDestroy: Destroyed trusted proxy."), 2);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_trusted_proxy_group: tproxyGroupDestroy: Destroying tproxy group"));
}

// The trusted-proxy check of a request: by the connection's address only, and
// closed whenever anything is missing.
class ProxyCheck : public ::testing::Test {
   protected:
    void SetUp() override {
        config_ = configCreate();
        ASSERT_NE(config_, nullptr);
        requestInfoInit(&info_);
        requestInit(&request_);
        request_.requestInfo = &info_;
        request_.config = config_;
    }
    void TearDown() override { configDestroy(config_); }

    void trust(std::initializer_list<const char*> names) {
        TrustedProxyGroup* group = tproxyGroupCreate();
        ASSERT_NE(group, nullptr);
        for (const char* name : names) {
            TrustedProxy* proxy = tproxyCreate();
            ASSERT_EQ(tproxySetHostname(proxy, name), 1) << name;
            ASSERT_EQ(tproxyGroupAddTproxy(group, proxy), 1);
        }
        ASSERT_EQ(configAddTproxyGroup(config_, group), 1);
    }
    int check(const char* addr, const char* host) {
        addr_ = addr != nullptr ? addr : "";
        host_ = host != nullptr ? host : "";
        info_.extRequestInfo.remoteAddr = addr != nullptr ? addr_.data() : nullptr;
        info_.extRequestInfo.remoteHost = host != nullptr ? host_.data() : nullptr;
        return checkIfRequestIsFromTrustedProxy(&request_);
    }

    Config* config_ = nullptr;
    RequestInfo info_{};
    QVRequest request_{};
    std::string addr_;
    std::string host_;
};

// Only a configured address lets the request through; a client whose
// reverse-DNS name equals a proxy's name is refused.
TEST_F(ProxyCheck, AddressDecidesNotReverseName) {
    trust({"10.1.2.3", "localhost", "[::1]"});
    const struct {
        const char* addr;
        const char* host;
        int expected;
    } cases[] = {
        {"10.1.2.3", "edge.example", RC_OK},
        {"127.0.0.1", nullptr, RC_OK},
        {"::1", "whatever", RC_OK},
        {"10.9.9.9", "10.1.2.3", RC_UNTRUSTED_PROXY},
        {"10.9.9.9", "localhost", RC_UNTRUSTED_PROXY},
        {nullptr, "localhost", RC_UNTRUSTED_PROXY},
        {"10.1.2.30", nullptr, RC_UNTRUSTED_PROXY},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_DETAIL);
        EXPECT_EQ(check(c.addr, c.host), c.expected)
            << (c.addr ? c.addr : "null") << " / " << (c.host ? c.host : "null");
        if (c.expected == RC_OK && c.host != nullptr) {
            EXPECT_TRUE(cap.containsAt(
                LOG_DETAIL,
                std::string(
                    "qv_common: checkIfRequestIsFromTrustedProxy: request sent from a trusted proxy server |") +
                    c.host + "|"));
        }
    }
}

// Missing facts or a missing proxy list fail closed, each with its ERROR.
TEST_F(ProxyCheck, FailsClosed) {
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(check("10.1.2.3", nullptr), RC_UNTRUSTED_PROXY);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_common: checkIfRequestIsFromTrustedProxy: Configuration error. No Trusted Proxy Group is defined in plug-in configuration file, but TrustedProxyEnable parameter is set to TRUE. To resolve, set TrustedProxyEnable= FALSE or define Trusted proxy list"));
    trust({"10.1.2.3"});
    EXPECT_EQ(check(nullptr, nullptr), RC_UNTRUSTED_PROXY);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_common: checkIfRequestIsFromTrustedProxy: Proxy server IP Address or hostname was not detected"));
    EXPECT_EQ(checkIfRequestIsFromTrustedProxy(nullptr), RC_UNTRUSTED_PROXY);
}

}  // namespace
