// The TLS set-up of HTTPS transports against the recording stand-in of the
// toolkit, for what the real toolkit cannot show: which attributes reach the
// environment with AutoSecurity, StrictSecurity, FIPS and PKCS#11 settings,
// a shared environment that a second set-up must not free, and the host name
// set on each connection before its handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_property.h"
#include "qv_transport.h"
#include "tls_standin.h"

namespace {

// As the deleter of TransportPtr this destroys the transport on each way out of a test, including
// a failed ASSERT, which returns from the test body early.
struct TransportDeleter {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

// Has the shape listSetDestroyFunc takes, a void pointer in and an int out. The cast is right only
// as long as nothing but HtSecurityConfig pointers is put into the environments list.
int destroyEnvironmentItem(void* p) {
    return htsecurityConfigDestroy(static_cast<HtSecurityConfig*>(p));
}

// Builds an HTTPS transport that has its properties but no TLS environment yet; that comes with
// setUp. The properties must be added before setUp, which reads the key database settings from
// them.
TransportPtr transportWith(const std::vector<std::pair<const char*, const char*>>& properties) {
    TransportPtr t(transportCreate());
    transportSetHostname(t.get(), "app.test");
    transportSetPort(t.get(), 9443);
    transportSetProtocol(t.get(), "https");
    for (const auto& [name, value] : properties) {
        // The property is not freed here: once added it is left to the transport.
        Property* p = propertyCreate();
        propertySetName(p, name);
        propertySetValue(p, value);
        transportAddProperty(t.get(), p);
    }
    return t;
}

const std::vector<std::pair<const char*, const char*>> KEYS = {{"Keyring", "/tmp/keys.p12"},
                                                               {"Password", "standin-pass-1"}};

// The defaults describe the plain case: no PKCS#11 driver, auto security on, strict security off
// and certificate validation at 1. A test names just the settings it changes, and
// SecuritySettings{} stands for all the defaults.
struct SecuritySettings {
    const char* pkcsDriver = nullptr;
    const char* pkcsPassword = nullptr;
    int32_t strictSecurity = 0;
    int32_t autoSecurity = 1;
    int32_t certValidate = 1;
};

// Each test gets a new fixture, so the toolkit's recordings and the list of environments start
// afresh. Transports held by a test body are destroyed when the body returns, before TearDown
// destroys the list, so a shared environment outlives the transports that point to it.
class TransportSecurity : public ::testing::Test {
   protected:
    void SetUp() override {
        environments = listCreate();
        listSetDestroyFunc(environments, destroyEnvironmentItem);
    }
    void TearDown() override {
        listDestroy(environments);
        // fipsEnable is global to the process; left at 1 it would make the set-ups of later tests
        // ask for FIPS as well.
        fipsEnable.store(0);
    }
    // With consolidate at 0 the transport gets an environment of its own. With 1 the environment
    // goes through the shared list, and transports with equal settings can end up with the same
    // one.
    int setUp(Transport* t, const SecuritySettings& s, int32_t consolidate = 0) {
        return transportInitializeSecurity(t, environments, consolidate, s.pkcsDriver,
                                           s.pkcsPassword, s.strictSecurity, s.autoSecurity,
                                           s.certValidate);
    }
    std::vector<int> enumAttributes() const {
        std::vector<int> out;
        for (const auto& [attribute, value] : standin.environmentEnums()) out.push_back(attribute);
        return out;
    }
    // Searches all that was recorded since the test began, not just the last set-up. Attribute and
    // value must match in the same entry, so a value given to some other attribute does not count.
    bool hasBuffer(int attribute, const std::string& value) const {
        for (const auto& [a, v] : standin.environmentBuffers())
            if (a == attribute && v == value) return true;
        return false;
    }
    bool hasEnum(int attribute, int value) const {
        for (const auto& [a, v] : standin.environmentEnums())
            if (a == attribute && v == value) return true;
        return false;
    }

    // As a member it is destroyed after TearDown has run, so it still exists while the list frees
    // its environments.
    TlsStandin standin;
    List* environments = nullptr;
};

bool contains(const std::vector<int>& all, int one) {
    return std::find(all.begin(), all.end(), one) != all.end();
}

// The explicit TLS 1.0/1.1/1.2 enables happen only when auto security is off
// or refused; strict security then adds the TLS 1.2 signature algorithms.
TEST_F(TransportSecurity, AutoSecurityDecidesTheExplicitProtocolEnables) {
    // The expectations are about attempts, not successes: a refused attribute is recorded too. In
    // the last row TLS 1.2 is refused, yet explicitEnables is true because the call was made. In
    // the third row certValidate 0 asks for strict RFC 5280 checking, its refusal counts as a
    // refusal of auto security, and the explicit enables follow.
    struct Case {
        const char* what;
        int32_t autoSecurity, certValidate, strict;
        int refuse;  // an enumeration the toolkit refuses
        bool explicitEnables;
        bool strictRfc5280;
        bool sigalgs;
    } cases[] = {
        {"auto accepted", 1, 1, 0, 0, false, false, false},
        {"auto refused", 1, 1, 0, VSC_AUTO_SECURITY, true, false, false},
        {"auto with strict RFC 5280 refused", 1, 0, 0, VSC_CERT_VALIDATION_MODE, true, true, false},
        {"auto with strict RFC 5280 accepted", 1, 0, 1, 0, false, true, false},
        {"auto off, strict security", 0, 1, 1, 0, true, false, true},
        {"auto off, TLS 1.2 refused", 0, 1, 1, VSC_PROTOCOL_TLSV12, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned on each pass, so that a row with 0 also clears the refusal left by the row
        // before it.
        standin.options.refuseEnumAttribute = c.refuse;
        TransportPtr t = transportWith(KEYS);
        // The recording grows over all rows. Remembering the sizes before the set-up lets the
        // checks look at this row's entries alone; otherwise the enables of an earlier row would
        // show up in a later one.
        size_t enumsBefore = standin.environmentEnums().size();
        size_t buffersBefore = standin.environmentBuffers().size();
        SecuritySettings s;
        s.autoSecurity = c.autoSecurity;
        s.certValidate = c.certValidate;
        s.strictSecurity = c.strict;
        // A refusal of any attribute in this table must not fail the set-up, in contrast to a
        // refusal of FIPS mode.
        ASSERT_EQ(setUp(t.get(), s), 1);
        auto enums = standin.environmentEnums();
        std::vector<int> set;
        for (size_t i = enumsBefore; i < enums.size(); i++) set.push_back(enums[i].first);
        EXPECT_TRUE(contains(set, VSC_PROTOCOL_TLS));
        EXPECT_EQ(contains(set, VSC_AUTO_SECURITY), c.autoSecurity == 1);
        EXPECT_EQ(contains(set, VSC_CERT_VALIDATION_MODE), c.strictRfc5280);
        for (int v : {VSC_PROTOCOL_TLSV10, VSC_PROTOCOL_TLSV11, VSC_PROTOCOL_TLSV12})
            EXPECT_EQ(contains(set, v), c.explicitEnables) << v;
        bool sigalgs = false;
        auto buffers = standin.environmentBuffers();
        for (size_t i = buffersBefore; i < buffers.size(); i++)
            sigalgs |=
                buffers[i].first == VSC_TLS12_SIGNATURE_ALGORITHMS &&
                buffers[i].second.find("VSC_TLS_SIGALG_ECDSA_WITH_SHA512") != std::string::npos;
        EXPECT_EQ(sigalgs, c.sigalgs);
    }
}

// A PKCS#11 driver is handed on with the token named by the label's part
// before ':' and the token password; without a driver the accelerator is off.
TEST_F(TransportSecurity, PkcsDriverGetsTheTokenOfTheLabel) {
    // Captured at LOG_TRACE so that the search for the passwords covers the trace lines too, where
    // the attribute values are printed.
    LogCapture cap(LOG_TRACE);
    TransportPtr t = transportWith({{"Keyring", "/tmp/keys.p12"},
                                    {"Stashfile", "/tmp/keys.sth"},
                                    {"certLabel", "token1:server-cert"}});
    SecuritySettings s;
    s.pkcsDriver = "/opt/hsm/libpkcs11.so";
    s.pkcsPassword = "token-pin-99";
    ASSERT_EQ(setUp(t.get(), s), 1) << cap.dump();
    EXPECT_TRUE(hasBuffer(VSC_PKCS11_DRIVER_PATH, "/opt/hsm/libpkcs11.so"));
    EXPECT_TRUE(hasBuffer(VSC_PKCS11_TOKEN_LABEL, "token1"));
    EXPECT_TRUE(hasBuffer(VSC_PKCS11_TOKEN_PWD, "token-pin-99"));
    // The token name is cut at the colon, giving "token1", while the key label keeps the whole
    // text "token1:server-cert".
    EXPECT_TRUE(hasBuffer(VSC_KEYRING_LABEL, "token1:server-cert"));
    EXPECT_TRUE(hasEnum(VSC_PKCS11_SYMMETRIC_CIPHER, VSC_PKCS11_SYMMETRIC_CIPHER_ON));
    EXPECT_TRUE(hasEnum(VSC_ACCELERATOR_NCIPHER_NF, VSC_ACCELERATOR_NCIPHER_NF_ON));
    EXPECT_TRUE(cap.contains("lib_security: setVscEnvironment: VSC_PKCS11_TOKEN_LABEL=token1"));
    EXPECT_FALSE(cap.containsFragment("token-pin-99")) << "a PKCS#11 password is never logged";

    // The recording still holds the entries of the first set-up, which turned the accelerator on.
    // The checks below ask for the OFF values, which come from this second set-up.
    TransportPtr plain = transportWith(KEYS);
    ASSERT_EQ(setUp(plain.get(), SecuritySettings{}), 1);
    EXPECT_TRUE(hasEnum(VSC_ACCELERATOR_NCIPHER_NF, VSC_ACCELERATOR_NCIPHER_NF_OFF));
    EXPECT_TRUE(hasEnum(VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE, VSC_PKCS11_SYMMETRIC_CIPHER_OFF));
    EXPECT_FALSE(cap.containsFragment("standin-pass-1"))
        << "a key database password is never logged";
}

// FIPS asked for: enabled when the toolkit accepts it; when it refuses, the
// transport is not set up (no silent downgrade).
TEST_F(TransportSecurity, FipsRefusedFailsTheSetUp) {
    fipsEnable.store(1);
    LogCapture cap(LOG_DEBUG);
    TransportPtr t = transportWith(KEYS);
    ASSERT_EQ(setUp(t.get(), SecuritySettings{}), 1);
    EXPECT_TRUE(cap.contains("libSecurity: FIPS support for SSL  successfully enabled"));
    EXPECT_TRUE(hasEnum(VSC_FIPS_MODE, VSC_FIPS_MODE_ON));

    // Set after the first set-up has succeeded, so the same test shows FIPS both accepted and
    // refused. Clearing the capture makes the error lines below belong to the refused transport.
    standin.options.refuseEnumAttribute = VSC_FIPS_MODE;
    cap.clear();
    TransportPtr refused = transportWith(KEYS);
    EXPECT_EQ(setUp(refused.get(), SecuritySettings{}), 0);
    // The failed set-up must leave no configuration behind that a later connection could use.
    EXPECT_EQ(transportGetSecurityConfig(refused.get()), nullptr);
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR, "libSecurity: Failed to enable FIPS support for SSL with code " +
                                      std::to_string(STANDIN_RC_BAD_ATTRIBUTE)))
        << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "lib_security: logSSLError: str_security (vsc error 431):  bad attribute"));
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR,
                       "qv_transport: transportInitializeSecurity: Failed to initialize security. "
                       "Secure transports are not possible."));
}

// Setting up a transport again whose environment is shared leaves the shared
// one to the list (freeing it would free it twice); an unshared one is
// replaced. ASan sees a double free or a leak.
TEST_F(TransportSecurity, SetUpAgainKeepsASharedEnvironment) {
    // Both transports have the same key settings, which is what lets the consolidated set-up give
    // b the environment made for a.
    TransportPtr a = transportWith(KEYS);
    TransportPtr b = transportWith(KEYS);
    ASSERT_EQ(setUp(a.get(), SecuritySettings{}, 1), 1);
    ASSERT_EQ(setUp(b.get(), SecuritySettings{}, 1), 1);
    HtSecurityConfig* shared = transportGetSecurityConfig(a.get());
    ASSERT_EQ(transportGetSecurityConfig(b.get()), shared);
    // At this point b already holds the shared environment. If the set-up freed it before looking
    // in the list, a would be left with a dangling pointer, and the keyring read below would touch
    // freed memory.
    ASSERT_EQ(setUp(b.get(), SecuritySettings{}, 1), 1);
    EXPECT_EQ(transportGetSecurityConfig(b.get()), shared);
    EXPECT_EQ(htsecurityConfigGetKeyring(shared), std::string("/tmp/keys.p12"));

    TransportPtr own = transportWith(KEYS);
    ASSERT_EQ(setUp(own.get(), SecuritySettings{}, 0), 1);
    // The first environment belongs to this transport alone, so nobody else would free it; the
    // second set-up has to.
    ASSERT_EQ(setUp(own.get(), SecuritySettings{}, 0), 1);
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(own.get())), 0);
}

// The host name reaches the connection before its handshake.
TEST_F(TransportSecurity, HostNameIsSetBeforeTheHandshake) {
    TlsStandinEnvironment environment;
    ASSERT_TRUE(environment.ready());
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    // The peer needs a thread of its own, because each side of the handshake waits for the other
    // and openStream returns only when its side is done.
    std::thread peer([&] { tlsStandinPeerHandshake(pair.server); });
    int status = -1;
    Stream* stream = openStream(pair.client, 0, 5, environment.config(), &status, "app.test");
    // Joined before the first assertion: a failed ASSERT returns, and destroying a thread that is
    // still joinable ends the process.
    peer.join();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(standin.peerHostName(), "app.test");
    std::vector<std::string> ops = standin.operations();
    // the user data and the host name, both before the handshake
    auto handshake = std::find(ops.begin(), ops.end(), "secure_soc_init");
    // Operations are recorded in the order they were called, so the range up to the handshake
    // holds what was set before it.
    EXPECT_EQ(std::count(ops.begin(), handshake, std::string("attribute_set_buffer")), 2);
    destroyStream(stream);
}

}  // namespace
