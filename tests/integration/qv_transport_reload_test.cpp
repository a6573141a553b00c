// A reload keeps the idle back-end connections of the transports it leaves
// unchanged, and closes those of the transports it changes or removes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "config_files.h"
#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_common_transport.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_transport.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1'700'000'000;
constexpr int64_t MTIME = 1'600'000'000;

// One cluster "c1"; a server's attributes and its transport's are given whole,
// so that a case can change any one of them.
const char DEFAULT_SERVER[] = "ConnectTimeout=\"5\" ServerIOTimeout=\"10\" LoadBalanceWeight=\"2\"";
struct ServerShape {
    std::string name;
    int port;
    std::string serverAttributes;
    std::string transportAttributes;
};
ServerShape shape(std::string name, int port, std::string server = DEFAULT_SERVER,
                  std::string transport = "") {
    return ServerShape{std::move(name), port, std::move(server), std::move(transport)};
}

std::string configText(const std::vector<ServerShape>& servers, const std::string& cluster = "") {
    std::string text =
        "<Config RefreshInterval=\"-1\">\n  <ServerCluster Name=\"c1\" " + cluster + ">\n";
    for (const auto& s : servers) {
        text += "    <Server Name=\"" + s.name + "\" " + s.serverAttributes +
                "><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(s.port) +
                "\" Protocol=\"http\" " + s.transportAttributes + "/></Server>\n";
    }
    return text +
           "  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c1\" UriGroup=\"u\"/>\n"
           "</Config>\n";
}

// A GET for /app/page through the whole request path; true when answered "ok".
bool get() { return forwardGet("/app/page"); }

class TransportReloadTest : public testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T0);
        for (auto& app : apps) {
            app = std::make_unique<TestAppServer>();
            ASSERT_TRUE(app->start());
            app->setRecording(false);
        }
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override {
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        osSetTime(0);
    }
    // Writes the file (each version with a modification time of its own) and
    // reads it, the first time through tolvaroInit.
    bool load(const std::string& text) {
        if (!writeFileWithMtime(path, text, MTIME + ++version)) return false;
        if (version == 1) {
            InitInfo init{path.c_str(), "ReloadTest/1.0"};
            return tolvaroInit(&init) == RC_OK;
        }
        return tolvaroUpdateConfig() == RC_OK;
    }
    int port(int i) const { return apps[i]->port(); }

    TestHostCallbacks host;
    std::unique_ptr<TestAppServer> apps[3];
    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    int version = 0;
    LogCapture cap{LOG_DEBUG};
};

// Which changes keep the connection of a lone server "s1": only those that a
// pooled connection does not depend on.
TEST_F(TransportReloadTest, OnlyAnUnchangedTransportKeepsItsConnection) {
    const ServerShape base = shape("s1", 0);
    struct Case {
        const char* label;
        ServerShape changed;
        std::string cluster;
        bool kept;
    } cases[] = {
        {"same file, new time", base, "", true},
        {"weight",
         shape("s1", 0, "ConnectTimeout=\"5\" ServerIOTimeout=\"10\" LoadBalanceWeight=\"7\""), "",
         true},
        {"clone ID", shape("s1", 0, base.serverAttributes + " CloneID=\"x9\""), "", true},
        {"cluster settings", base, "RetryInterval=\"3\" LoadBalance=\"Random\"", true},
        {"server name", shape("s9", 0), "", false},
        {"port", shape("s1", 2), "", false},
        {"ConnectionTTL", shape("s1", 0, base.serverAttributes, "ConnectionTTL=\"30\""), "", false},
        {"ServerIOTimeout",
         shape("s1", 0, "ConnectTimeout=\"5\" ServerIOTimeout=\"11\" LoadBalanceWeight=\"2\""), "",
         false},
        {"ConnectTimeout",
         shape("s1", 0, "ConnectTimeout=\"0\" ServerIOTimeout=\"10\" LoadBalanceWeight=\"2\""), "",
         false},
        {"extended handshake",
         shape("s1", 0, base.serverAttributes + " ExtendedHandshake=\"true\""), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        version = 0;
        ServerShape before = base;
        before.port = port(0);
        ServerShape after = c.changed;
        after.port = c.changed.port == 2 ? port(2) : port(0);
        const int accepted0 = apps[0]->acceptedConnections();
        const int accepted2 = apps[2]->acceptedConnections();
        ASSERT_TRUE(load(configText({before})));
        ASSERT_TRUE(get());
        ASSERT_EQ(apps[0]->acceptedConnections(), accepted0 + 1);
        ASSERT_TRUE(load(configText({after}, c.cluster))) << cap.dump();
        ASSERT_TRUE(get());
        ASSERT_TRUE(get());
        const int opened =
            apps[0]->acceptedConnections() - accepted0 + apps[2]->acceptedConnections() - accepted2;
        EXPECT_EQ(opened, c.kept ? 1 : 2);
        EXPECT_EQ(cap.containsFragment("qv_config: configTakeOverConnections: Server s1 keeps"),
                  c.kept);
        cap.clear();
    }
}

// Reloads that change only weights make no new connection, whether the old
// Config was destroyed at once or by a request that ran across the reload;
// then a reload that moves s2 to another port closes s2's old connection and
// keeps s1's.
TEST_F(TransportReloadTest, WeightsChangeWithoutReconnectingAndAMovedServerClosesItsPool) {
    auto twoServers = [&](int weight, int s2App) {
        const std::string weights = "LoadBalanceWeight=\"" + std::to_string(weight) + "\"";
        return configText({shape("s1", port(0), weights), shape("s2", port(s2App), weights)});
    };
    ASSERT_TRUE(load(twoServers(1, 1)));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(get());
    ASSERT_EQ(apps[0]->acceptedConnections(), 1);
    ASSERT_EQ(apps[1]->acceptedConnections(), 1);

    // no request holds the old Config: it is destroyed by the reload itself
    ASSERT_TRUE(load(twoServers(3, 1)));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroUpdateConfig: Destroying old config"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(get());
    EXPECT_EQ(apps[0]->acceptedConnections(), 1);
    EXPECT_EQ(apps[1]->acceptedConnections(), 1);

    // A request that holds its connection across a reload gives it back to
    // the pool the new Config uses, and the old Config's destruction at its
    // end closes nothing. (Its server is told to wait until the reload is done.)
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
        apps[i]->setHandler([release, held](const TestRequest&) {
            held->fetch_add(1);
            while (!release->load()) std::this_thread::yield();
            ResponsePlan plan;
            plan.body = "ok";
            return plan;
        });
    }
    bool answered = false;
    std::thread across([&] { answered = get(); });
    while (held->load() == 0) std::this_thread::yield();
    ASSERT_TRUE(load(twoServers(5, 1)));
    EXPECT_FALSE(cap.contains("qv_common: tolvaroReleaseConfig: Destroying config"));
    release->store(true);
    across.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(cap.contains("qv_common: tolvaroReleaseConfig: Destroying config"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(get());
    EXPECT_EQ(apps[0]->acceptedConnections(), 1);
    EXPECT_EQ(apps[1]->acceptedConnections(), 1);
    EXPECT_EQ(apps[0]->closedConnections() + apps[1]->closedConnections(), 0);

    // s2 moves to the third server: its old pool goes with the old Config
    ASSERT_TRUE(load(twoServers(5, 2)));
    EXPECT_TRUE(apps[1]->waitForClosedConnections(1, 5000));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(get());
    EXPECT_EQ(apps[0]->acceptedConnections(), 1);
    EXPECT_EQ(apps[0]->closedConnections(), 0);
    EXPECT_EQ(apps[2]->acceptedConnections(), 1);
}

// HTTPS transports never share a pool (their security settings are not
// compared yet); plain ones with equal settings do, once a request asked the
// older for a connection, and only once; the shared pool
// outlives the transport it came from.
TEST(TransportPoolTest, OnlyEqualPlainTransportsSharePools) {
    struct Destroy {
        void operator()(Transport* t) const { transportDestroy(t); }
    };
    using TransportPtr = std::unique_ptr<Transport, Destroy>;
    TestAppServer app;
    ASSERT_TRUE(app.start());
    auto make = [&](const char* protocol) {
        TransportPtr t(transportCreate());
        transportSetHostname(t.get(), TestAppServer::host());
        transportSetPort(t.get(), app.port());
        transportSetProtocol(t.get(), protocol);
        EXPECT_EQ(transportSetServerAddress(t.get()), 1);
        return t;
    };
    TransportPtr older = make("http"), fresh = make("http"), busy = make("http");
    TransportPtr secureOld = make("https"), secureNew = make("https");
    EXPECT_EQ(transportSameConnections(secureNew.get(), secureOld.get()), 0);
    EXPECT_EQ(transportSameConnections(fresh.get(), secureOld.get()), 0);
    EXPECT_EQ(transportSameConnections(fresh.get(), older.get()), 1);
    transportSetConnectionTTL(fresh.get(), 5);
    EXPECT_EQ(transportSameConnections(fresh.get(), older.get()), 0);
    transportSetConnectionTTL(fresh.get(), 0);

    EXPECT_EQ(transportSharePool(fresh.get(), older.get()), 0) << "never asked: nothing to keep";
    int status = 0, isNew = 0;
    Stream* stream = tolvaroGetStream(older.get(), nullptr, &status, &isNew, 5, 10, 0, 0);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(transportStreamEnqueue(older.get(), stream), 1);
    // a transport whose own pool is not empty refuses
    Stream* other = tolvaroGetStream(busy.get(), nullptr, &status, &isNew, 5, 10, 0, 0);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(transportStreamEnqueue(busy.get(), other), 1);
    EXPECT_EQ(transportSharePool(busy.get(), older.get()), 0);

    EXPECT_EQ(transportSharePool(fresh.get(), older.get()), 1);
    EXPECT_EQ(transportSharePool(fresh.get(), older.get()), 0) << "already shared";
    EXPECT_EQ(transportStreamCount(fresh.get()), 1);
    older.reset();
    EXPECT_EQ(transportStreamCount(fresh.get()), 1);
    EXPECT_EQ(app.closedConnections(), 0);
    Stream* again = transportStreamDequeue(fresh.get());
    EXPECT_EQ(again, stream);
    ASSERT_EQ(transportStreamEnqueue(fresh.get(), again), 1);
    fresh.reset();
    busy.reset();
    EXPECT_TRUE(app.waitForClosedConnections(2, 5000));
}

}  // namespace
