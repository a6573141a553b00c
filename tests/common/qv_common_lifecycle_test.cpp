#include "qv_common.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "client_host.h"
#include "config_files.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1'700'000'000;     // the test clock when the file is first read
constexpr int64_t MTIME = 1'600'000'000;  // modification time of the first file written

// What the configuration file holds. With a route, one cluster with one server
// serves every host's URIs under /app/.
struct ConfigShape {
    bool route = false;
    int removeSpecialHeaders = 0;
    bool trustedProxyEnable = false;
    bool customWLM = false;
    uint16_t port = 0;  // the server's transport; 0: a port nothing listens on
    int maxHeaders = 120;
    // ESI is on unless the file says otherwise; these tests are about the
    // standard handler, so their files switch it off unless asked.
    bool esi = false;
};

// A loopback port with no listener: bound, looked at and closed again.
uint16_t closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// No Log element: the reading leaves qvLog with the test's capture.
std::string configText(const ConfigShape& shape) {
    std::string text = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\" HTTPMaxHeaders=\"" +
                       std::to_string(shape.maxHeaders) + "\" TrustedProxyEnable=\"" +
                       (shape.trustedProxyEnable ? "true" : "false") + "\">\n";
    if (shape.route) {
        text += "  <ServerCluster Name=\"cluster1\" RemoveSpecialHeaders=\"" +
                std::string(shape.removeSpecialHeaders != 0 ? "true" : "false") +
                "\">\n"
                "    <Server Name=\"app1\" ConnectTimeout=\"5\" ServerIOTimeout=\"10\">\n"
                "      <Transport Hostname=\"127.0.0.1\" Port=\"" +
                std::to_string(shape.port != 0 ? shape.port : closedPort()) +
                "\" Protocol=\"http\"/>\n"
                "    </Server>\n"
                "  </ServerCluster>\n"
                "  <UriGroup Name=\"app_uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
                "  <Route ServerCluster=\"cluster1\" UriGroup=\"app_uris\"/>\n";
    }
    if (shape.trustedProxyEnable) {
        text += "  <TrustedProxyGroup><TrustedProxy Name=\"127.0.0.1\"/></TrustedProxyGroup>\n";
    }
    if (!shape.esi) text += "  <Property Name=\"esiEnable\" Value=\"false\"/>\n";
    return text + "</Config>\n";
}

// Ends inside an element: the reader rejects it with 4.
const char BROKEN_CONFIG[] = "<Config RefreshInterval=\"60\">\n  <ServerCluster Name=\"cluster1\"\n";

// A stream over one end of a socket pair; the other end stays with the test.
struct StreamPair {
    Stream* stream = nullptr;
    int peer = -1;
    StreamPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        int status = -1;
        stream = openStream(fds[0], 0, 0, nullptr, &status);
        if (stream == nullptr) close(fds[0]);
        peer = fds[1];
    }
    ~StreamPair() {
        if (peer >= 0) close(peer);
    }
    // 1 once the stream's end has been closed, 0 while it is open.
    int peerSeesClose() const {
        char byte;
        return recv(peer, &byte, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
    }
};

// What the replaced request handler saw, and what it answers.
struct HandlerProbe {
    int calls = 0;
    int status = 0;
    std::string hostname;
    Config* config = nullptr;
    ServerGroup* serverGroup = nullptr;
    bool hadClient = false;
    // When set, the handler gives the request this connection, as execution does.
    Transport* transport = nullptr;
    Stream* stream = nullptr;
};
HandlerProbe probe;

int probingHandler(QVRequest* request) {
    ++probe.calls;
    probe.hostname = request->requestInfo->hostname;
    probe.config = request->config;
    probe.serverGroup = request->serverGroup;
    probe.hadClient = request->client != nullptr;
    if (probe.stream != nullptr) {
        requestSetTransport(request, probe.transport);
        htclientSetStream(request->client, probe.stream);
        // A response read to its end: Content-Length 0.
        HtResponse* response = request->client->response;
        response->readCount = 1;
        htresponseSetContentLength(response, 0);
    }
    return probe.status;
}

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        probe = HandlerProbe{};
        qvCallbacks = &testClientCallbacks;
        osSetTime(T0);
        requestInfoInit(&info);
        info.callbackArg = &host;
        info.hostname = const_cast<char*>("shop.example");
        info.method = const_cast<char*>("GET");
        info.uri = uri;
        info.encodedUri = encodedUri;
    }
    void TearDown() override {
        requestHandler.store(&tolvaroRequestHandler);
        if (held != nullptr) tolvaroReleaseConfig(held);
        Config* current = qvConfig.exchange(nullptr);
        if (current != nullptr) {
            EXPECT_EQ(configGetReferenceCount(current), 0) << "a request kept its reference";
            configDestroy(current);
        }
        configLastModTime.store(0);
        mpoolDestroy(info.pool);
        qvCallbacks = nullptr;
        osSetTime(0);
    }

    // Replaces the file; every version gets a modification time of its own,
    // so that the next reading sees a change.
    bool writeConfig(const std::string& text) { return writeFileWithMtime(path, text, ++mtime); }

    // Starts with a file of the given shape and holds one reference to its
    // Config, so that a request that releases more or less than its own shows.
    void start(ConfigShape s) {
        shape = s;
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(writeConfig(configText(shape)));
        InitInfo init{path.c_str(), "TestServer/1.0"};
        ASSERT_EQ(tolvaroInit(&init), RC_OK);
        // No file can ask for the workload-management library yet (the reader
        // does not load one), so the flag the reading would set is set here.
        if (shape.customWLM) configSetHasCustomWLM(qvConfig.load(), 1);
        held = tolvaroGetConfig();
        ASSERT_NE(held, nullptr);
    }
    // Reads the file again, replaced by one of the same shape.
    void reload() {
        ASSERT_TRUE(writeConfig(configText(shape)));
        ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
    }
    int heldReferences() { return configGetReferenceCount(held); }

    LogCapture cap{LOG_TRACE};
    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    int64_t mtime = MTIME;
    ConfigShape shape;
    TestClient host;
    RequestInfo info{};
    Config* held = nullptr;
    char uri[16] = "/app/x";  // route matching may cut it in place for a moment
    char encodedUri[16] = "/app/x";
};

// A null file name (or no init record) returns 4 and creates none of the three mutexes.
TEST_F(LifecycleTest, InitWithoutFileNameCreatesNoMutex) {
    Mutex* before[3] = {configMutex, logMutex, reqMetricsMutex};
    InitInfo init{nullptr, "TestServer/1.0"};
    EXPECT_EQ(tolvaroInit(&init), RC_NOT_FOUND);
    EXPECT_EQ(tolvaroInit(nullptr), RC_NOT_FOUND);
    EXPECT_EQ(configMutex, before[0]);
    EXPECT_EQ(logMutex, before[1]);
    EXPECT_EQ(reqMetricsMutex, before[2]);
    EXPECT_EQ(cap.count("qv_common: tolvaroInit: no configuration filename specified"), 2) << cap.dump();
    EXPECT_EQ(qvConfig.load(), nullptr);
}

// A failed first load reports the reader's status (3 for a missing file, 4 for
// a broken one) and publishes nothing; a successful start keeps a copy of the
// name, creates the mutexes and publishes a Config with the standard handler.
TEST_F(LifecycleTest, InitLoadsTheConfigurationOrReportsTheFailure) {
    ASSERT_FALSE(dir.path().empty());
    struct Case { const char* label; const char* text; int status; } cases[] = {
        {"missing", nullptr, RC_RESOURCE_ERROR},
        {"broken", BROKEN_CONFIG, RC_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.text != nullptr) {
            ASSERT_TRUE(writeConfig(c.text));
        }
        InitInfo init{path.c_str(), "TestServer/1.0"};
        cap.clear();
        testing::internal::CaptureStdout();  // the reasons also go there
        testing::internal::CaptureStderr();
        EXPECT_EQ(tolvaroInit(&init), c.status);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroInit: Failed to load the config file")) << cap.dump();
        EXPECT_EQ(qvConfig.load(), nullptr);
    }

    ASSERT_TRUE(writeConfig(configText({})));
    std::string name = path;
    InitInfo init{name.c_str(), "TestServer/1.0"};
    cap.clear();
    ASSERT_EQ(tolvaroInit(&init), RC_OK) << cap.dump();
    name[1] = 'X';
    EXPECT_STREQ(configFilename, path.c_str());
    EXPECT_NE(configMutex, nullptr);
    EXPECT_NE(logMutex, nullptr);
    EXPECT_NE(reqMetricsMutex, nullptr);
    ASSERT_NE(qvConfig.load(), nullptr);
    EXPECT_EQ(configGetMaximumHeaders(qvConfig.load()), 120) << "the file's Config";
    EXPECT_EQ(requestHandler.load(), &tolvaroRequestHandler) << "esiEnable false";
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroInit: Initializing Tolvaro Plug-in"));
    // without the property a reading installs the ESI processor's handler
    ASSERT_TRUE(writeConfig(configText({.esi = true})));
    ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
    EXPECT_NE(requestHandler.load(), &tolvaroRequestHandler);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_esi: esiInitialize: ESI processor enabled"));
    ASSERT_TRUE(writeConfig(configText({})));
    ASSERT_EQ(tolvaroUpdateConfig(), RC_OK);
    EXPECT_EQ(requestHandler.load(), &tolvaroRequestHandler);
    EXPECT_TRUE(cap.containsFragment("TestServer/1.0")) << "banner names the web server";
}

// A client that went away is never reported; every other status is an error.
TEST(LevelForTest, OnlyAClientThatWentAwayIsSilent) {
    struct Case { int status; int level; } cases[] = {
        {RC_CLIENT_IO_ERROR, LOG_NOTHING}, {RC_OK, LOG_ERROR}, {RC_SERVER_ERROR, LOG_ERROR},
        {RC_BAD_REQUEST, LOG_ERROR}, {RC_NOT_HANDLED, LOG_ERROR}, {DWLM_TABLE_NOT_RECEIVED, LOG_ERROR}};
    for (const auto& c : cases) EXPECT_EQ(levelFor(c.status), c.level) << c.status;
}

// A null hostname becomes a pool copy of "localhost" that the handler sees.
TEST_F(LifecycleTest, NullHostnameIsHandledAsLocalhost) {
    start({.route = true});
    requestHandler.store(&probingHandler);
    info.hostname = nullptr;
    EXPECT_EQ(tolvaroHandleRequest(&info), RC_OK);
    EXPECT_EQ(probe.hostname, "localhost");
    EXPECT_TRUE(cap.containsAt(LOG_DETAIL,
                               "qv_common: tolvaroBeginRequest: Request is: host='localhost'; uri='/app/x'"))
        << cap.dump();
    EXPECT_EQ(heldReferences(), 1);
    EXPECT_EQ(info.pool, nullptr);
}

// A missing uri or encodedUri fails with 6 before any reference is taken.
TEST_F(LifecycleTest, MissingUriFailsBeforeAReferenceIsTaken) {
    start({.route = true});
    struct Case { bool uri; bool encoded; const char* message; } cases[] = {
        {false, true, "qv_common: tolvaroBeginRequest: Request Info URI is NULL"},
        {true, false, "qv_common: tolvaroBeginRequest: Request Info Encoded URI is NULL"},
    };
    for (const auto& c : cases) {
        info.uri = c.uri ? uri : nullptr;
        info.encodedUri = c.encoded ? encodedUri : nullptr;
        info.pool = mpoolCreate();
        QVRequest request;
        requestInit(&request);
        request.requestInfo = &info;
        cap.clear();
        EXPECT_EQ(tolvaroBeginRequest(&request), RC_BAD_REQUEST);
        EXPECT_EQ(request.config, nullptr);
        EXPECT_EQ(heldReferences(), 1) << "no reference taken";
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.message)) << cap.dump();

        // The whole request fails the same way and still ends cleanly.
        mpoolDestroy(info.pool);
        info.pool = nullptr;
        EXPECT_EQ(tolvaroHandleRequest(&info), RC_BAD_REQUEST);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroHandleRequest: Failed to begin the request"));
        EXPECT_EQ(heldReferences(), 1);
        EXPECT_EQ(info.pool, nullptr);
    }
}

// A request no route matches returns 16, after releasing its reference and
// destroying its pool, without reaching the host or the handler.
TEST_F(LifecycleTest, NoRouteReturnsNotHandled) {
    start({});
    requestHandler.store(&probingHandler);
    EXPECT_EQ(tolvaroHandleRequest(&info), RC_NOT_HANDLED);
    EXPECT_EQ(heldReferences(), 1);
    EXPECT_EQ(info.pool, nullptr);
    EXPECT_EQ(probe.calls, 0);
    EXPECT_EQ(host.extInfoCalls, 0);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroHandleRequest: Failed to find a server group"));
}

// Each failure on the way to the handler ends the request with its status,
// its message, one release and no pool left.
TEST_F(LifecycleTest, FailuresBeforeTheHandlerEndTheRequest) {
    struct Case {
        const char* name;
        ConfigShape shape;
        int headersStatus;
        int extInfoStatus;
        int expected;
        int level;
        const char* message;
    } cases[] = {
        {"extended info", {.route = true}, 0, RC_RESOURCE_ERROR, RC_RESOURCE_ERROR, LOG_DEBUG,
         "qv_common: tolvaroHandleRequest: Failed to get extended info"},
        {"untrusted", {.route = true, .trustedProxyEnable = true}, 0, 0, RC_UNTRUSTED_PROXY, LOG_ERROR,
         "qv_common: tolvaroHandleRequest: request did not pass through a trusted proxy"},
        {"headers", {.route = true}, RC_CLIENT_IO_ERROR, 0, RC_CLIENT_IO_ERROR, LOG_DEBUG,
         "qv_common: tolvaroHandleRequest: Failed to create the client"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.shape);
        requestHandler.store(&probingHandler);
        host = TestClient{};
        host.headersStatus = c.headersStatus;
        host.extInfoStatus = c.extInfoStatus;
        probe.calls = 0;
        cap.clear();
        EXPECT_EQ(tolvaroHandleRequest(&info), c.expected);
        EXPECT_TRUE(cap.containsAt(c.level, c.message)) << cap.dump();
        EXPECT_EQ(probe.calls, 0);
        EXPECT_EQ(heldReferences(), 1);
        EXPECT_EQ(info.pool, nullptr);
        tolvaroReleaseConfig(held);
        held = nullptr;
    }
}

// The server group's RemoveSpecialHeaders decides what the host copies; with an
// external workload-management library private headers are always removed and
// route matching is skipped.
TEST_F(LifecycleTest, RemoveSpecialHeadersComesFromTheGroupOrIsForcedByWLM) {
    struct Case { ConfigShape shape; int seen; int expected; } cases[] = {
        {{.route = true, .removeSpecialHeaders = 0}, 0, RC_OK},
        {{.route = true, .removeSpecialHeaders = 1}, 1, RC_OK},
        // no route: only the workload-management path gets this far; its library is not loaded
        {{.customWLM = true}, 1, RC_SYSTEM_ERROR},
    };
    for (const auto& c : cases) {
        start(c.shape);
        requestHandler.store(&probingHandler);
        host = TestClient{};
        cap.clear();
        EXPECT_EQ(tolvaroHandleRequest(&info), c.expected);
        EXPECT_EQ(host.lastRemoveSpecialHeaders, c.seen);
        EXPECT_EQ(heldReferences(), 1);
        tolvaroReleaseConfig(held);
        held = nullptr;
    }
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroHandleRequest: Failed to WLM execute the request"));
    EXPECT_FALSE(cap.contains("qv_common: tolvaroHandleRequest: Using default plugin WLM"));
}

// The replaced handler sees the prepared request; a failure other than 7 is
// reported once at ERROR naming the client by the forwarded request's $QVRH
// (the host's client name), else its $QVRA (the address); 7 is silent.
TEST_F(LifecycleTest, HandlerStatusIsReportedWithTheClientAndUrl) {
    struct Case { int status; const char* remoteHost; const char* remoteAddr; const char* line; } cases[] = {
        {RC_OK, "client.example", "10.9.8.7", nullptr},
        {RC_CLIENT_IO_ERROR, "client.example", "10.9.8.7", nullptr},
        {RC_SERVER_ERROR, "client.example", "10.9.8.7",
         "[client.example://app/x] qv_common: tolvaroHandleRequest: Failed to handle request rc=2"},
        {RC_NO_RETRY, "", "10.9.8.7",
         "[10.9.8.7://app/x] qv_common: tolvaroHandleRequest: Failed to handle request rc=11"},
        {RC_NOT_FOUND, "", "", "[-://app/x] qv_common: tolvaroHandleRequest: Failed to handle request rc=4"},
    };
    start({.route = true});
    requestHandler.store(&probingHandler);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        host = TestClient{};
        host.remoteHost = c.remoteHost;
        host.remoteAddr = c.remoteAddr;
        probe = HandlerProbe{};
        probe.status = c.status;
        cap.clear();
        EXPECT_EQ(tolvaroHandleRequest(&info), c.status);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.config, held);
        EXPECT_NE(probe.serverGroup, nullptr);
        EXPECT_TRUE(probe.hadClient);
        EXPECT_EQ(host.extInfoCalls, 1);
        int errors = 0;
        for (const auto& line : cap.lines()) errors += line.level == LOG_ERROR;
        if (c.line == nullptr) {
            EXPECT_EQ(errors, 0) << cap.dump();
        } else {
            EXPECT_EQ(errors, 1) << cap.dump();
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.line)) << cap.dump();
        }
        EXPECT_EQ(cap.count("qv_common: tolvaroCloseConnection"), c.status == RC_OK ? 0 : 1);
        EXPECT_EQ(heldReferences(), 1);
        EXPECT_EQ(info.pool, nullptr);
    }
}

// A request that ends well pools its clean connection; one that fails never does.
TEST_F(LifecycleTest, OnlyASuccessfulRequestReturnsItsConnection) {
    start({.route = true});
    requestHandler.store(&probingHandler);
    Transport* transport = transportCreate();
    ASSERT_NE(transport, nullptr);
    transportSetHostname(transport, "app1");
    transportSetPort(transport, 9080);
    for (int status : {RC_OK, RC_SERVER_ERROR, RC_CLIENT_IO_ERROR}) {
        SCOPED_TRACE(status);
        StreamPair pair;
        ASSERT_NE(pair.stream, nullptr);
        probe = HandlerProbe{};
        probe.status = status;
        probe.transport = transport;
        probe.stream = pair.stream;
        cap.clear();
        EXPECT_EQ(tolvaroHandleRequest(&info), status);
        Stream* pooled = transportStreamDequeue(transport);
        if (status == RC_OK) {
            EXPECT_EQ(pooled, pair.stream);
            EXPECT_EQ(pair.peerSeesClose(), 0);
            destroyStream(pooled);
        } else {
            EXPECT_EQ(pooled, nullptr);
            EXPECT_EQ(pair.peerSeesClose(), 1);
        }
    }
    transportDestroy(transport);
}

// The default handler forwards and relays: the application server's answer
// reaches the client, and the connection, left clean, serves the next request.
TEST_F(LifecycleTest, DefaultHandlerForwardsAndRelays) {
    TestAppServer app;
    ASSERT_TRUE(app.start());
    start({.route = true, .port = app.port()});
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        host = TestClient{};
        cap.clear();
        EXPECT_EQ(tolvaroHandleRequest(&info), RC_OK) << cap.dump();
        EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroRequestHandler"));
        EXPECT_EQ(host.status, 200);
        EXPECT_EQ(host.received, "ok");
        EXPECT_TRUE(cap.containsFragment(" was added back to 127.0.0.1:" + std::to_string(app.port()) + " queue"))
            << cap.dump();
        EXPECT_EQ(heldReferences(), 1);
        EXPECT_EQ(info.pool, nullptr);
    }
    ASSERT_EQ(app.requestCount(), 2);
    EXPECT_EQ(app.lastRequest().target, "/app/x");
    EXPECT_EQ(app.acceptedConnections(), 1);
    EXPECT_EQ(app.lastRequest().indexOnConnection, 2) << "the second request used the pooled connection";
}

// When the only server refuses the connection the default handler reports
// that no server took the request, and the request fails with the server's
// status, reported once with the client and URL.
TEST_F(LifecycleTest, DefaultHandlerReportsAFailedForward) {
    start({.route = true});
    EXPECT_EQ(tolvaroHandleRequest(&info), RC_SERVER_ERROR);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroRequestHandler"));
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_common: tolvaroRequestHandler: Failed to find an app server to handle this request"))
        << cap.dump();
    EXPECT_EQ(cap.count("[10.1.2.3://app/x] qv_common: tolvaroHandleRequest: Failed to handle request rc=2"), 1)
        << cap.dump();
    EXPECT_EQ(host.status, 0) << "nothing was relayed";
    EXPECT_EQ(heldReferences(), 1);
    EXPECT_EQ(info.pool, nullptr);
}

// A Config replaced while a request holds it lives until that request ends,
// and the end destroys it exactly once.
TEST_F(LifecycleTest, ReplacedConfigDiesWithItsLastRequest) {
    start({.route = true});
    tolvaroReleaseConfig(held);
    held = nullptr;
    QVRequest request;
    requestInit(&request);
    info.pool = mpoolCreate();
    request.requestInfo = &info;
    ASSERT_EQ(tolvaroBeginRequest(&request), RC_OK);
    Config* old = request.config;
    ASSERT_NO_FATAL_FAILURE(reload());
    EXPECT_NE(qvConfig.load(), old);
    EXPECT_EQ(configIsDead(old), 1);
    EXPECT_FALSE(cap.contains("qv_common: tolvaroUpdateConfig: Destroying old config"));
    EXPECT_EQ(cap.count("qv_common: tolvaroReleaseConfig: Destroying config"), 0);
    EXPECT_EQ(tolvaroEndRequest(&request), RC_OK);
    EXPECT_EQ(cap.count("qv_common: tolvaroReleaseConfig: Dead config detected"), 1);
    EXPECT_EQ(cap.count("qv_common: tolvaroReleaseConfig: Destroying config"), 1);
    // A second end finds nothing left to release.
    EXPECT_EQ(tolvaroEndRequest(&request), RC_OK);
    EXPECT_EQ(cap.count("qv_common: tolvaroReleaseConfig: Dead config detected"), 1);
}

// A request that arrives after the next stat time with the file changed
// reloads it on its way in. A broken file leaves the request with the old
// Config and says so on the log, and on stderr and stdout as whole lines; the
// next good file is taken, logged at level 0.
TEST_F(LifecycleTest, BeginRequestReloadsAChangedFile) {
    start({.route = true});
    Config* first = held;
    const std::string failed = "qv_common: tolvaroBeginRequest: Config reloading FAILED; using old config";
    struct Case { const char* label; std::string text; int64_t at; bool replaced; } cases[] = {
        {"broken", BROKEN_CONFIG, T0 + 61, false},
        {"good", configText({.route = true, .maxHeaders = 130}), T0 + 62, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(writeConfig(c.text));
        QVRequest request;
        requestInit(&request);
        info.pool = mpoolCreate();
        info.time = c.at;
        request.requestInfo = &info;
        cap.clear();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(tolvaroBeginRequest(&request), RC_OK);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroBeginRequest: Attempting to reload the config"))
            << cap.dump();
        if (c.replaced) {
            EXPECT_TRUE(cap.containsAt(LOG_PLUGIN, "qv_common: tolvaroBeginRequest: Config was successfully reloaded"));
            EXPECT_NE(request.config, first);
            EXPECT_EQ(request.config, qvConfig.load());
            EXPECT_EQ(configGetMaximumHeaders(request.config), 130);
            EXPECT_EQ(configIsDead(first), 1);
        } else {
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, failed)) << cap.dump();
            auto endsWithTheLine = [&](const std::string& text) {
                const std::string line = failed + "\n";
                return text.size() >= line.size() &&
                       text.compare(text.size() - line.size(), line.size(), line) == 0;
            };
            EXPECT_TRUE(endsWithTheLine(err)) << err;
            EXPECT_TRUE(endsWithTheLine(out)) << out;
            EXPECT_EQ(request.config, first);
            EXPECT_EQ(configIsDead(first), 0);
        }
        // One reference each: the request's, and the test's on the first Config.
        EXPECT_EQ(configGetReferenceCount(request.config), c.replaced ? 1 : 2);
        tolvaroEndRequest(&request);
        EXPECT_EQ(heldReferences(), 1);
        EXPECT_EQ(configGetReferenceCount(qvConfig.load()), c.replaced ? 0 : 1);
    }
}

// The end of a request clears the retrying flag only when its own pick set it,
// and does so before its release destroys the (dead) Config owning the server.
TEST_F(LifecycleTest, EndClearsOnlyItsOwnRetryProbeBeforeReleasing) {
    start({.route = true});
    tolvaroReleaseConfig(held);
    held = nullptr;
    struct Case { int probeFlag; bool reload; int retryingAfter; } cases[] = {
        {0, false, 1},  // another request's probe is left alone
        {1, false, 0},
        {1, true, -1},  // the Config dies with this request: cleared first (ASan sees any later touch)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.probeFlag * 10 + c.reload);
        QVRequest request;
        requestInit(&request);
        info.pool = mpoolCreate();
        request.requestInfo = &info;
        ASSERT_EQ(tolvaroBeginRequest(&request), RC_OK);
        ListElement* cursor = nullptr;
        ServerGroup* group = configGetFirstServerGroup(request.config, &cursor);
        ListElement* serverCursor = nullptr;
        Server* server = serverGroupGetFirstServer(group, &serverCursor);
        ASSERT_NE(server, nullptr);
        requestSetServerGroup(&request, group);
        requestSetServer(&request, server);
        requestSetRetryProbe(&request, c.probeFlag);
        serverSetRetrying(server, 1);
        if (c.reload) {
            ASSERT_NO_FATAL_FAILURE(reload());
        }
        cap.clear();
        EXPECT_EQ(tolvaroEndRequest(&request), RC_OK);
        if (c.reload) {
            EXPECT_EQ(cap.count("qv_common: tolvaroReleaseConfig: Destroying config"), 1);
        } else {
            EXPECT_EQ(server->retrying.load(), c.retryingAfter);
        }
        EXPECT_EQ(request.server, nullptr);
        EXPECT_EQ(request.retryProbe, 0);
    }
}

// The connection goes back to the pool only when the response was read to its
// end and the stream shows no closing mark, error or end of file.
TEST_F(LifecycleTest, EndPoolsOnlyAConnectionLeftClean) {
    start({});
    Transport* transport = transportCreate();
    ASSERT_NE(transport, nullptr);
    transportSetHostname(transport, "app1");
    transportSetPort(transport, 9080);
    struct Case {
        const char* name;
        const char* method;
        int code;
        int64_t contentLength;  // -1: none
        int64_t remaining;
        int chunked;
        int readCount;
        int closing;
        int endOfFile;
        int errorSet;
        bool pooled;
    } cases[] = {
        {"body read", "GET", 200, 5, 0, 0, 1, 0, 0, 0, true},
        {"body left", "GET", 200, 5, 3, 0, 1, 0, 0, 0, false},
        {"closing", "GET", 200, 5, 0, 0, 1, 1, 0, 0, false},
        {"peer closed", "GET", 200, 5, 0, 0, 1, 0, 1, 0, false},
        {"read error", "GET", 200, 5, 0, 0, 1, 0, 0, 1, false},
        {"to end of connection", "GET", 200, -1, -1, 0, 1, 0, 0, 0, false},
        {"chunked, not at its end", "GET", 200, -1, -1, 1, 1, 0, 0, 0, false},
        {"chunked, last chunk read", "GET", 200, -1, 0, 1, 1, 0, 0, 0, true},
        {"no response read", "GET", 200, 5, 0, 0, 0, 0, 0, 0, false},
        {"HEAD", "HEAD", 200, 100, 100, 0, 1, 0, 0, 0, true},
        {"204", "GET", 204, -1, -1, 0, 1, 0, 0, 0, true},
        {"304", "GET", 304, -1, -1, 0, 1, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamPair pair;
        ASSERT_NE(pair.stream, nullptr);
        info.pool = mpoolCreate();
        QVRequest request;
        requestInit(&request);
        request.requestInfo = &info;
        request.transport = transport;
        request.client = htclientCreate(info.pool, 300);
        ASSERT_NE(request.client, nullptr);
        htrequestSetMethod(request.client->request, c.method);
        HtResponse* response = request.client->response;
        response->returnCode = c.code;
        response->contentLength = c.contentLength;
        response->remaining = c.remaining;
        response->chunked = c.chunked;
        response->readCount = c.readCount;
        response->errorSet = c.errorSet;
        setStreamIsClosing(pair.stream, c.closing);
        pair.stream->rio->endOfFile = c.endOfFile;
        htclientSetStream(request.client, pair.stream);
        int socket = pair.stream->socket;
        cap.clear();

        EXPECT_EQ(tolvaroEndRequest(&request), RC_OK);
        EXPECT_EQ(info.pool, nullptr);
        Stream* pooled = transportStreamDequeue(transport);
        std::string added = "qv_common: tolvaroEndRequest: socket " + std::to_string(socket) +
                            " was added back to app1:9080 queue";
        std::string closed = "qv_common: tolvaroEndRequest: socket " + std::to_string(socket) +
                             " to app1:9080 will be closed";
        if (c.pooled) {
            EXPECT_EQ(pooled, pair.stream);
            EXPECT_TRUE(cap.containsAt(LOG_DEBUG, added)) << cap.dump();
            destroyStream(pooled);
        } else {
            EXPECT_EQ(pooled, nullptr);
            EXPECT_TRUE(cap.containsAt(LOG_DEBUG, closed)) << cap.dump();
            EXPECT_EQ(pair.peerSeesClose(), 1);
        }
    }
    transportDestroy(transport);
}

// Handing the client the stream it holds keeps it; another stream or null
// destroys the one held.
TEST(HtclientTest, SetStreamReplacesOnlyAnotherStream) {
    Mpool* pool = mpoolCreate();
    HtClient* client = htclientCreate(pool, 300);
    ASSERT_NE(client, nullptr);
    StreamPair first;
    StreamPair second;
    ASSERT_NE(first.stream, nullptr);
    ASSERT_NE(second.stream, nullptr);
    EXPECT_EQ(htclientSetStream(client, first.stream), 1);
    EXPECT_EQ(htclientSetStream(client, first.stream), 1);
    EXPECT_EQ(htclientGetStream(client), first.stream);
    EXPECT_EQ(first.peerSeesClose(), 0);
    EXPECT_EQ(writeBuffer(first.stream, "ok", 2), 2);
    EXPECT_EQ(flushStream(first.stream), 1);
    char got[2];
    EXPECT_EQ(recv(first.peer, got, 2, 0), 2);

    EXPECT_EQ(htclientSetStream(client, second.stream), 1);
    EXPECT_EQ(first.peerSeesClose(), 1);
    EXPECT_EQ(htclientSetStream(client, nullptr), 1);
    EXPECT_EQ(second.peerSeesClose(), 1);
    EXPECT_EQ(htclientGetStream(client), nullptr);
    EXPECT_EQ(htclientSetStream(nullptr, nullptr), 0);
    mpoolDestroy(pool);
}

// Retries: limit 3 allows counts 0..2, -1 always, 0 never; a null client may retry.
TEST(HtclientTest, RetryAllowedFollowsTheLimit) {
    Mpool* pool = mpoolCreate();
    HtClient* client = htclientCreate(pool, 300);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(htclientGetRetryLimit(client), -1);
    EXPECT_EQ(htclientGetRetryCount(client), 0);
    struct Case { int limit; int allowed[6]; } cases[] = {
        {3, {1, 1, 1, 0, 0, 0}},
        {-1, {1, 1, 1, 1, 1, 1}},
        {0, {0, 0, 0, 0, 0, 0}},
        {1, {1, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        client->retryCount = 0;
        htclientSetRetryLimit(client, c.limit);
        for (int count = 0; count < 6; ++count) {
            EXPECT_EQ(htclientGetRetryCount(client), count);
            EXPECT_EQ(htclientRetryAllowed(client), c.allowed[count]) << "limit " << c.limit << " count " << count;
            EXPECT_EQ(htclientIncrementRetryCount(client), count + 1);
        }
    }
    EXPECT_EQ(htclientRetryAllowed(nullptr), 1);
    EXPECT_EQ(htclientGetRetryLimit(nullptr), 0);
    EXPECT_EQ(htclientIncrementRetryCount(nullptr), 0);
    mpoolDestroy(pool);
}

// A duplicate client shares the pool, copies the request and the retry limit,
// and starts with a fresh response, no stream and no retries.
TEST(HtclientTest, DupCopiesTheRequestNotTheExchange) {
    Mpool* pool = mpoolCreate();
    HtClient* source = htclientCreate(pool, 42);
    ASSERT_NE(source, nullptr);
    htrequestSetURL(source->request, "/esi/page");
    htclientSetRetryLimit(source, 2);
    htclientIncrementRetryCount(source);
    source->response->returnCode = 404;
    StreamPair pair;
    htclientSetStream(source, pair.stream);

    HtClient* copy = htclientDup(source);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->pool, pool);
    EXPECT_NE(copy->request, source->request);
    EXPECT_STREQ(htrequestGetURL(copy->request), "/esi/page");
    EXPECT_NE(copy->response, source->response);
    EXPECT_EQ(copy->response->returnCode, 200);
    EXPECT_EQ(copy->response->maxHeaders, 42);
    EXPECT_EQ(copy->stream, nullptr);
    EXPECT_EQ(copy->retryLimit, 2);
    EXPECT_EQ(copy->retryCount, 0);
    EXPECT_EQ(htclientDup(nullptr), nullptr);
    htclientSetStream(source, nullptr);
    mpoolDestroy(pool);
}

// A request record's setters and getters, and the server setter dropping a probe mark.
TEST(RequestTest, InitClearsAndSettersStore) {
    QVRequest request;
    request.retryProbe = 7;
    EXPECT_EQ(requestInit(&request), 1);
    EXPECT_EQ(requestGetConfig(&request), nullptr);
    EXPECT_EQ(requestGetRoundRobinPicks(&request), 0);
    EXPECT_EQ(requestGetRetryProbe(&request), 0);
    Server* server = serverCreate();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(requestSetServer(&request, server), 1);
    requestSetRetryProbe(&request, 1);
    requestSetAffinityCookie(&request, "JSESSIONID");
    requestSetRoundRobinPicks(&request, 1);
    EXPECT_EQ(requestGetServer(&request), server);
    EXPECT_EQ(requestGetRetryProbe(&request), 1);
    EXPECT_STREQ(requestGetAffinityCookie(&request), "JSESSIONID");
    EXPECT_EQ(requestGetRoundRobinPicks(&request), 1);
    requestSetServer(&request, nullptr);
    EXPECT_EQ(requestGetRetryProbe(&request), 0);
    EXPECT_EQ(requestSetServer(nullptr, server), 0);
    EXPECT_EQ(requestGetServer(nullptr), nullptr);
    EXPECT_EQ(requestInit(nullptr), 0);
    serverDestroy(server);
}

// requestInfoCreate gives an initialised record with its own pool.
TEST(RequestInfoTest, CreateInitialisesAndOwnsAPool) {
    RequestInfo* info = requestInfoCreate();
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->pool, nullptr);
    EXPECT_EQ(info->dwlmStatus, DWLM_NONE);
    EXPECT_EQ(info->hostname, nullptr);
    EXPECT_EQ(info->serverIOTimeoutOverrideSet, 0);
    EXPECT_EQ(requestInfoGetExtRequestInfo(info), &info->extRequestInfo);
    EXPECT_EQ(extRequestInfoGetRemoteAddr(requestInfoGetExtRequestInfo(info)), nullptr);
    info->extRequestInfo.remoteAddr = mpoolStrdup(info->pool, "10.1.2.3");
    EXPECT_STREQ(extRequestInfoGetRemoteAddr(&info->extRequestInfo), "10.1.2.3");
    requestInfoSetTransportInfo(info, "app1", 9080);
    EXPECT_STREQ(requestInfoGetTransportHostname(info), "app1");
    EXPECT_EQ(requestInfoGetTransportPort(info), 9080);
    requestInfoDestroy(info);
    requestInfoDestroy(nullptr);
}

// requestCreate takes a reference and a client sized by the Config; requestDup
// shares the info and the Config under a reference of its own; requestDestroy
// gives each reference back once.
TEST_F(LifecycleTest, CreateDupAndDestroyARequest) {
    start({});
    QVRequest* request = requestCreate();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->config, held);
    EXPECT_EQ(heldReferences(), 2);
    ASSERT_NE(request->requestInfo, nullptr);
    ASSERT_NE(request->requestInfo->pool, nullptr);
    ASSERT_NE(request->client, nullptr);
    EXPECT_EQ(request->client->pool, request->requestInfo->pool);
    EXPECT_EQ(request->client->request->maxHeaders, configGetMaximumHeaders(held));
    EXPECT_EQ(request->client->retryLimit, -1);

    htrequestSetURL(request->client->request, "/esi/fragment");
    QVRequest* copy = requestDup(request);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->requestInfo, request->requestInfo);
    EXPECT_EQ(copy->config, request->config);
    EXPECT_EQ(heldReferences(), 3) << "the duplicate holds a reference of its own";
    ASSERT_NE(copy->client, nullptr);
    EXPECT_NE(copy->client, request->client);
    EXPECT_STREQ(htrequestGetURL(copy->client->request), "/esi/fragment");

    requestDestroy(copy);  // its own reference only; the source's pool stays
    EXPECT_EQ(heldReferences(), 2);
    EXPECT_NE(request->requestInfo->pool, nullptr);
    requestDestroy(request);
    EXPECT_EQ(heldReferences(), 1);
    requestDestroy(nullptr);
}

// Without a loaded Config requestCreate fails, logs why and leaks nothing.
TEST_F(LifecycleTest, CreateWithoutAConfigFails) {
    start({});
    tolvaroReleaseConfig(held);
    held = nullptr;
    Config* current = qvConfig.exchange(nullptr);
    configDestroy(current);
    EXPECT_EQ(requestCreate(), nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_request: requestCreate: failed to get config")) << cap.dump();
}

}  // namespace
