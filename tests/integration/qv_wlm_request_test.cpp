// Server choice by an external workload-management library: our test library
// lists the servers a request names in a header, and the plug-in walks them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_host.h"
#include "config_files.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request_info.h"
#include "qv_wlm.h"
#include "test_app_server.h"

namespace {

uint16_t ownPort = 0;  // the configuration's own server

const std::string LIBRARY_DIR = std::string(TOLVARO_BINARY_DIR) + "/tests/support/wlm_library/";
const std::string LIBRARY = LIBRARY_DIR + "wlm_test.so";
const std::string LIBRARY_NO_HELLO = LIBRARY_DIR + "wlm_test_nohello.so";

// The client of these tests asks over plain HTTP unless a case says otherwise.
TestClient httpClient() {
    TestClient client;
    client.scheme = "http";
    return client;
}

uint16_t closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

std::string configText(const std::string& library) {
    return "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"60\">\n"
           "  <Property Name=\"WLMLibrary\" Value=\"" + library + "\"/>\n"
           "  <ServerCluster Name=\"c\">\n"
           "    <Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" Port=\"" +
           std::to_string(ownPort) + "\" Protocol=\"http\"/></Server>\n  </ServerCluster>\n"
           "  <UriGroup Name=\"u\"><Uri Name=\"/own/*\"/></UriGroup>\n"
           "  <Route ServerCluster=\"c\" UriGroup=\"u\"/>\n</Config>\n";
}

class WlmRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        qvCallbacks = &testClientCallbacks;
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(own.start());
        ownPort = own.port();
        setenv("WLM_TEST_RECORD", recordPath.c_str(), 1);
    }
    void TearDown() override {
        configDestroy(qvConfig.exchange(nullptr));
        configLastModTime.store(0);
        qvCallbacks = nullptr;
        unsetenv("WLM_TEST_RECORD");
        unsetenv("WLM_TEST_INIT_RESULT");
    }
    int load(const std::string& library) {
        configDestroy(qvConfig.exchange(nullptr));
        if (!writeFileWithMtime(path, configText(library), ++mtime)) return -1;
        InitInfo init{path.c_str(), "TestServer/1.0"};
        return tolvaroInit(&init);
    }
    bool custom() { return configHasCustomWLM(qvConfig.load()) != 0; }
    int request(const std::string& uri, TestClient& client) {
        RequestInfo info{};
        requestInfoInit(&info);
        std::string copy = uri;
        info.hostname = const_cast<char*>("shop.example");
        info.method = const_cast<char*>("GET");
        info.uri = copy.data();
        info.encodedUri = copy.data();
        info.port = 8080;
        info.time = osTime();
        info.callbackArg = &client;
        int status = tolvaroShouldHandleRequest(&info);
        if (status != RC_OK) return status;
        return tolvaroHandleRequest(&info);
    }
    std::string entry(int port, int protocol = 1) {
        return "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(protocol);
    }
    std::vector<std::string> recorded(const std::string& prefix) const {
        std::ifstream in(recordPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }

    LogCapture cap{LOG_TRACE};
    TempDir dir;
    std::string path = dir.file("plugin-cfg.xml");
    std::string recordPath = dir.file("wlm-record.txt");
    int64_t mtime = 1'600'000'000;
    TestAppServer app;  // a server the library names
    TestAppServer own;  // the server of the configuration's own route
};

// The library's list is walked in order: a down entry, an entry without host
// or with a port out of range, and a count beyond ten or below zero cost the
// request nothing; with none left the request fails with the last status.
TEST_F(WlmRequestTest, ListIsWalkedInOrder) {
    ASSERT_EQ(load(LIBRARY), RC_OK) << cap.dump();
    ASSERT_TRUE(custom());
    const uint16_t down = closedPort();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        int served;  // requests the named server received
    } cases[] = {
        {{{"X-Wlm-Servers", entry(down) + "," + entry(app.port())}}, RC_OK, 1},
        {{{"X-Wlm-Servers", ":" + std::to_string(app.port()) + ":1," + entry(0) + "," + entry(70000) + "," + entry(app.port())}}, RC_OK, 1},
        {{{"X-Wlm-Servers", entry(app.port())}, {"X-Wlm-Count", "50"}}, RC_OK, 1},
        {{{"X-Wlm-Servers", entry(app.port())}, {"X-Wlm-Count", "-3"}}, RC_NO_RETRY, 0},
        {{{"X-Wlm-Servers", entry(down) + "," + entry(closedPort())}}, RC_SERVER_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers[0].second);
        cap.clear();
        app.clearRecords();
        TestClient client = httpClient();
        client.headers = c.headers;
        EXPECT_EQ(request("/any/page", client), c.status) << cap.dump();
        EXPECT_EQ(app.requestCount(), c.served);
        if (c.status == RC_OK) {
            EXPECT_EQ(client.status, 200);
            EXPECT_EQ(client.received, "ok");
        } else {
            EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                "qv_common: tolvaroWriteRequestReadResponse: Failed to find an app server to handle this request"))
                << cap.dump();
        }
    }
    EXPECT_EQ(own.requestCount(), 0) << "the configuration's own route is not used";
}

// A decline gives the request back to the web server (1); a library error fails it (5).
TEST_F(WlmRequestTest, DeclineAndErrorAreStatuses) {
    ASSERT_EQ(load(LIBRARY), RC_OK) << cap.dump();
    for (auto [result, status, message] :
         {std::tuple{"decline", RC_DECLINED, "qv_wlm: wlmGetServerList: Declining the request"},
          std::tuple{"fail", RC_SYSTEM_ERROR, "qv_wlm: wlmGetServerList: Error obtaining servers from WLM library"}}) {
        SCOPED_TRACE(result);
        cap.clear();
        TestClient client = httpClient();
        client.headers = {{"X-Wlm-Result", result}, {"X-Wlm-Servers", entry(app.port())}};
        EXPECT_EQ(request("/any/page", client), status);
        EXPECT_TRUE(cap.contains(message)) << cap.dump();
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: wlmExecute: Failed to get the server list"));
    }
    EXPECT_EQ(app.requestCount(), 0);
}

// The library is given the request in a zeroed record: URI, host, listening
// port, client address, scheme code 2 for https, and the forwarded headers
// with the private ones. Its log lines of level 1 appear only at TRACE.
TEST_F(WlmRequestTest, LibrarySeesTheRequestAndLogsThroughThePlugin) {
    ASSERT_EQ(load(LIBRARY), RC_OK) << cap.dump();
    for (const char* scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        cap.clear();
        TestClient client = httpClient();
        client.scheme = scheme;
        client.headers = {{"X-Wlm-Servers", entry(app.port())}, {"$QVRA", "forged"}};
        ASSERT_EQ(request("/shop/cart", client), RC_OK) << cap.dump();
        std::vector<std::string> seen = recorded("request uri=/shop/cart ");
        ASSERT_FALSE(seen.empty());
        const std::string& line = seen.back();
        const std::string head = std::string("request uri=/shop/cart host=shop.example port=8080 addr=10.1.2.3 scheme=") +
                                 (std::string(scheme) == "https" ? "2" : "1") + " zeroed=1 headers=";
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_NE(line.find("X-Wlm-Servers:"), std::string::npos) << line;
        EXPECT_NE(line.find("|$QVRA:10.1.2.3"), std::string::npos) << "the plug-in's own private headers: " << line;
        EXPECT_EQ(line.find("$QVRA:forged"), std::string::npos) << "the client's are removed: " << line;
        EXPECT_TRUE(cap.containsAt(LOG_TRACE, "wlm test library: level one for /shop/cart")) << cap.dump();
        EXPECT_TRUE(cap.containsAt(LOG_TRACE, "wlm test library: level four for /shop/cart"));
    }
    cap.setLevel(LOG_DEBUG);
    cap.clear();
    TestClient client = httpClient();
    client.headers = {{"X-Wlm-Servers", entry(app.port())}};
    ASSERT_EQ(request("/shop/quiet", client), RC_OK);
    EXPECT_FALSE(cap.contains("wlm test library: level one for /shop/quiet")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "wlm test library: level four for /shop/quiet")) << cap.dump();
}

// The library is loaded and initialised once per process, however often the
// configuration is read; a library without "wplHelloWorld", or one whose
// initialisation fails, leaves the configuration's own routing in place, and
// a failed initialisation is tried again by the next reading.
TEST_F(WlmRequestTest, LoadedOncePerProcessAndFailuresKeepOwnRouting) {
    ASSERT_EQ(load(LIBRARY), RC_OK);
    ASSERT_EQ(load(LIBRARY), RC_OK);
    EXPECT_TRUE(custom());
    EXPECT_LE(recorded("init ").size(), 1u) << "loaded at most once in this process";

    ASSERT_EQ(load(LIBRARY_NO_HELLO), RC_OK);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_wlm: loadWLMLibrary: Failed to resolve the wlm library functions")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_wlm: wlmInit: Failed to load the wlm library"));
    EXPECT_FALSE(custom());
    TestClient client = httpClient();
    EXPECT_EQ(request("/own/page", client), RC_OK);
    EXPECT_EQ(own.requestCount(), 1);
    EXPECT_EQ(request("/elsewhere", client), RC_NOT_HANDLED);

    // Another path: a library of its own, whose first initialisation fails.
    const std::string copy = dir.file("wlm_copy.so");
    {
        std::ifstream in(LIBRARY, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    setenv("WLM_TEST_INIT_RESULT", "3", 1);
    cap.clear();
    ASSERT_EQ(load(copy), RC_OK);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_wlm: wlmInit: Failed to initialize the wlm library rc = 3")) << cap.dump();
    EXPECT_FALSE(custom());
    unsetenv("WLM_TEST_INIT_RESULT");
    ASSERT_EQ(load(copy), RC_OK);
    EXPECT_TRUE(custom()) << cap.dump();
    ASSERT_EQ(load(copy), RC_OK);
    std::vector<std::string> inits = recorded("init config=" + path);
    ASSERT_GE(inits.size(), 2u);
    EXPECT_EQ(inits[inits.size() - 2], "init config=" + path + " result=3");
    EXPECT_EQ(inits.back(), "init config=" + path + " result=0");
}

// An HTTPS entry never gets the plain transport cached for the same host and
// port: without a working TLS set-up it is skipped, not sent in plain.
TEST_F(WlmRequestTest, HttpsEntryIsNeverSentInPlain) {
    ASSERT_EQ(load(LIBRARY), RC_OK);
    TestClient plain = httpClient();
    plain.headers = {{"X-Wlm-Servers", entry(app.port(), 1)}};
    ASSERT_EQ(request("/a", plain), RC_OK);
    ASSERT_EQ(app.requestCount(), 1);
    TestClient secure = httpClient();
    secure.headers = {{"X-Wlm-Servers", entry(app.port(), 2)}};
    EXPECT_NE(request("/b", secure), RC_OK);
    EXPECT_EQ(app.requestCount(), 1) << cap.dump();
}

}  // namespace
