// HTTPS transports with the real TLS toolkit, loaded from the build tree as
// the plug-in loads it: environments built and shared, TLS connections
// pooled and checked like plain ones, an environment that outlives its
// configuration while a connection of it lives, and the key-database expiry
// reset that never writes the file unless it is configured.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "qv_common_transport.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_property.h"
#include "qv_transport.h"
#include "test_app_server.h"
#include "tls_front.h"
#include "vsc8_harness.h"

namespace {

constexpr char PASSWORD[] = "pool-secret-7";

struct TransportDeleter {
    void operator()(Transport* t) const { transportDestroy(t); }
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

int destroyEnvironmentItem(void* p) {
    return htsecurityConfigDestroy(static_cast<HtSecurityConfig*>(p));
}

class HttpsTransport : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_EQ(configSetPluginInstallRoot(TOLVARO_BINARY_DIR), 1);
        ca = makeIdentity({"Pool CA", {}, {}, -1, 30, true}, nullptr);
        server = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &ca);
        client = makeIdentity({"pool client", {}, {}, -1, 30, false}, &ca);
        keyDb = dir.file("keys.p12");
        stash = dir.file("keys.sth");
        writeKeyDb(keyDb, PASSWORD, {&ca}, &client, "client1");
        writeFile(stash, std::string(PASSWORD) + "\n", 0600);
        environments = listCreate();
        ASSERT_NE(environments, nullptr);
        listSetDestroyFunc(environments, destroyEnvironmentItem);
        ASSERT_TRUE(app.start());
    }
    void TearDown() override { listDestroy(environments); }

    // An HTTPS transport to localhost:port with the given properties, set up
    // like the configuration reader does it; null when the set-up failed.
    TransportPtr https(int port, const std::vector<std::pair<std::string, std::string>>& properties,
                       int consolidate = 0) {
        TransportPtr t(transportCreate());
        if (t == nullptr) return nullptr;
        transportSetHostname(t.get(), "localhost");
        transportSetPort(t.get(), port);
        transportSetProtocol(t.get(), "https");
        for (const auto& [name, value] : properties) {
            Property* p = propertyCreate();
            propertySetName(p, name.c_str());
            propertySetValue(p, value.c_str());
            transportAddProperty(t.get(), p);
        }
        if (transportSetServerAddress(t.get()) == 0) return nullptr;
        if (transportInitializeSecurity(t.get(), environments, consolidate, nullptr, nullptr, 0, 1,
                                        1) == 0)
            return nullptr;
        return t;
    }
    std::vector<std::pair<std::string, std::string>> keys(const std::string& label = "") const {
        std::vector<std::pair<std::string, std::string>> p = {{"Keyring", keyDb},
                                                              {"Stashfile", stash}};
        if (!label.empty()) p.push_back({"certLabel", label});
        return p;
    }

    TempDir dir;
    Identity ca, server, client;
    std::string keyDb, stash;
    List* environments = nullptr;
    TestAppServer app;
};

// Sends one GET on the stream and reads the whole answer ("ok" by default).
std::string exchange(Stream* stream, const std::string& path = "/x") {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (writeBuffer(stream, request.data(), (int)request.size()) != (int)request.size()) return "";
    if (flushStream(stream) != 1) return "";
    std::string head;
    char line[1024];
    long length = 0;
    while (readLine(stream, line, sizeof line) != nullptr) {
        head += line;
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtol(line + 15, nullptr, 10);
        if (strcmp(line, "\r\n") == 0) break;
    }
    std::string body(length, '\0');
    long got = 0;
    while (got < length) {
        int n = readBuffer(stream, body.data() + got, (int)(length - got));
        if (n <= 0) return "";
        got += n;
    }
    return body;
}

int fragments(const LogCapture& cap, const std::string& fragment) {
    int n = 0;
    for (const std::string& text : cap.texts())
        n += text.find(fragment) != std::string::npos ? 1 : 0;
    return n;
}

Stream* get(Transport* t, int* isNew, int32_t ttl = 0) {
    int status = -1;
    Stream* s = tolvaroGetStream(t, nullptr, &status, isNew, 2, 5, 0, ttl);
    return s;
}

// Consolidation shares an environment only between equal key databases and
// labels, and only when it is on.
TEST_F(HttpsTransport, EqualSettingsShareAnEnvironmentWhenConsolidating) {
    LogCapture cap(LOG_DEBUG);
    TransportPtr a = https(1, keys("client1"), 1);
    TransportPtr b = https(2, keys("client1"), 1);
    TransportPtr c = https(3, keys(), 1);
    TransportPtr d = https(4, keys("client1"), 0);
    ASSERT_TRUE(a && b && c && d) << cap.dump();
    EXPECT_EQ(transportGetSecurityConfig(a.get()), transportGetSecurityConfig(b.get()));
    EXPECT_NE(transportGetSecurityConfig(a.get()), transportGetSecurityConfig(c.get()))
        << "labels differ";
    EXPECT_NE(transportGetSecurityConfig(a.get()), transportGetSecurityConfig(d.get()))
        << "consolidation off";
    EXPECT_EQ(fragments(cap, "duplicate; destroying"), 1) << cap.dump();
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(a.get())), 1);
    EXPECT_EQ(htsecurityConfigGetCommon(transportGetSecurityConfig(d.get())), 0);
    EXPECT_EQ(cap.dump().find(PASSWORD), std::string::npos);
}

// An empty Stashfile satisfies the check for a password source but sets no
// stash file: the environment then has no password and fails to open the
// key database; with a Password as well it works.
TEST_F(HttpsTransport, EmptyStashfileSetsNoStashFile) {
    LogCapture cap(LOG_DEBUG);
    EXPECT_EQ(https(1, {{"Keyring", keyDb}, {"Stashfile", ""}}), nullptr);
    EXPECT_FALSE(cap.contains(
        "qv_transport: transportInitializeSecurity: No stashfile or keyring password given"));
    EXPECT_TRUE(cap.contains("lib_security: setVscEnvironment: VSC_KEYRING_STASH_FILE="))
        << cap.dump();
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR,
                       "lib_security: initializeSecurity: Failed to initialize VSC environment. "
                       "Secure transports are not possible."));
    TransportPtr ok = https(1, {{"Keyring", keyDb}, {"Stashfile", ""}, {"Password", PASSWORD}});
    EXPECT_NE(ok, nullptr) << cap.dump();
    EXPECT_EQ(cap.dump().find(PASSWORD), std::string::npos);
}

// A pooled TLS connection is used again, also after the server's TLS 1.3
// session tickets arrived on it; one the server closed, or one older than
// the time-to-live, is replaced by a new one.
TEST_F(HttpsTransport, PooledTlsConnectionsAreReusedAndReplaced) {
    TlsFrontOptions options{&server, app.port()};
    options.ticketsWhenIdle = true;
    TlsFront front(options);
    TransportPtr t = https(front.port(), keys());
    ASSERT_NE(t, nullptr);
    int isNew = -1;
    Stream* s = get(t.get(), &isNew);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(exchange(s), "ok");
    ASSERT_TRUE(transportStreamRelease(t.get(), s));
    usleep(100 * 1000);  // a ticket is on the wire by now
    for (int i = 0; i < 5; i++) {
        s = get(t.get(), &isNew);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(isNew, 0) << "request " << i;
        EXPECT_EQ(exchange(s), "ok");
        ASSERT_TRUE(transportStreamRelease(t.get(), s));
        usleep(100 * 1000);
    }
    EXPECT_GE(front.ticketsSentWhenIdle(), 5);
    EXPECT_EQ(front.completedHandshakes(), 1);
    ASSERT_TRUE(front.waitHandshakes(1));
    EXPECT_EQ(front.handshakes()[0].version, "TLSv1.3");

    // the server ends its idle connection
    LogCapture cap(LOG_DEBUG);
    front.closeConnections();
    usleep(200 * 1000);
    s = get(t.get(), &isNew);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(isNew, 1);
    EXPECT_TRUE(cap.containsFragment(
        "qv_common: tolvaroGetStream: Destroying queued stream; socket already closed"))
        << cap.dump();
    EXPECT_EQ(exchange(s), "ok");
    ASSERT_TRUE(transportStreamRelease(t.get(), s));

    // too old for a time-to-live of 1 second
    s = transportStreamDequeue(t.get());
    ASSERT_NE(s, nullptr);
    streamSetLastUsed(s, streamGetLastUsed(s) - 5);
    transportStreamPush(t.get(), s);
    s = get(t.get(), &isNew, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(isNew, 1);
    EXPECT_TRUE(cap.containsFragment("socket too old")) << cap.dump();
    EXPECT_EQ(exchange(s), "ok");
    destroyStream(s);
    EXPECT_EQ(front.completedHandshakes(), 3);
}

// A TLS connection keeps its environment open when the transport and its
// security configuration are destroyed first (a reload hands pooled
// connections to a new configuration and destroys the old one).
TEST_F(HttpsTransport, ConnectionOutlivesItsConfiguration) {
    TlsFront front({&server, app.port()});
    TransportPtr t = https(front.port(), keys());
    ASSERT_NE(t, nullptr);
    int isNew = -1;
    Stream* s = get(t.get(), &isNew);
    ASSERT_NE(s, nullptr);
    LogCapture cap(LOG_DEBUG);
    t.reset();
    EXPECT_FALSE(cap.containsFragment("htsecurityConfigDestroy: close env_handle"))
        << "closed under a live connection";
    EXPECT_EQ(exchange(s), "ok");
    destroyStream(s);
    EXPECT_TRUE(cap.containsFragment("htsecurityConfigDestroy: close env_handle")) << cap.dump();
}

// A reload hands idle TLS connections to an HTTPS transport only when its key
// database, stash file, password and label are equal; a handed connection
// serves the new transport after the old one and its environment are gone.
TEST_F(HttpsTransport, ReloadHandsOverTlsConnectionsOnlyForEqualKeys) {
    TlsFront front({&server, app.port()});
    TransportPtr older = https(front.port(), keys());
    ASSERT_NE(older, nullptr);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> properties;
        int same;
    } cases[] = {
        {"equal", keys(), 1},
        {"another label", keys("client1"), 0},
        {"a password instead of the stash", {{"Keyring", keyDb}, {"Password", PASSWORD}}, 0},
    };
    for (const Case& c : cases) {
        TransportPtr fresh = https(front.port(), c.properties);
        ASSERT_NE(fresh, nullptr) << c.what;
        EXPECT_EQ(transportSameConnections(fresh.get(), older.get()), c.same) << c.what;
    }
    int isNew = -1;
    Stream* s = get(older.get(), &isNew);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(exchange(s), "ok");
    ASSERT_TRUE(transportStreamRelease(older.get(), s));
    TransportPtr fresh = https(front.port(), keys());
    ASSERT_EQ(transportSharePool(fresh.get(), older.get()), 1);
    older.reset();
    s = get(fresh.get(), &isNew);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(exchange(s), "ok");
    destroyStream(s);
    EXPECT_EQ(front.completedHandshakes(), 1);
}

// Without its three settings the expiry step never touches the key database;
// with them, the password goes away and back and the file keeps its mode.
TEST_F(HttpsTransport, ExpiryResetWritesTheKeyDatabaseOnlyWhenConfigured) {
    chmod(keyDb.c_str(), 0640);
    struct stat before {};
    ASSERT_EQ(stat(keyDb.c_str(), &before), 0);
    {
        LogCapture cap(LOG_DEBUG);
        ASSERT_NE(https(1, keys()), nullptr);
        EXPECT_TRUE(cap.contains("CHGPW: No expiry change needed on " + keyDb)) << cap.dump();
        struct stat after {};
        ASSERT_EQ(stat(keyDb.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written";
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
    securitySetKeyringExpiryReset(PASSWORD, "temporary-pass",
                                  0);  // a PKCS#12 password "expires" at 0
    {
        LogCapture cap(LOG_DEBUG);
        ASSERT_NE(https(1, keys()), nullptr) << cap.dump();
        EXPECT_TRUE(cap.contains("CHGPW: resetting expiry on " + keyDb)) << cap.dump();
        EXPECT_FALSE(cap.containsFragment("Failed to restore the password")) << cap.dump();
        struct stat after {};
        ASSERT_EQ(stat(keyDb.c_str(), &after), 0);
        EXPECT_FALSE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                     after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
            << "not rewritten";
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        EXPECT_EQ(cap.dump().find("temporary-pass"), std::string::npos);
    }
    securitySetKeyringExpiryReset(nullptr, nullptr, 0);
    // the database still opens with its own password
    TlsFront front({&server, app.port()});
    TransportPtr t = https(front.port(), keys());
    ASSERT_NE(t, nullptr);
    int isNew = -1;
    Stream* s = get(t.get(), &isNew);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(exchange(s), "ok");
    destroyStream(s);
}

}  // namespace
