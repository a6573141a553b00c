#include "qv_common_relay.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "forwarding_host.h"
#include "lib_htclient.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1700000000;

std::string pattern(size_t n) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) text[i] = (char)('a' + i % 26);
    return text;
}

std::vector<size_t> sizes(const ClientExchange& ex) {
    std::vector<size_t> out;
    for (const auto& piece : ex.bodyWrites) out.push_back(piece.size());
    return out;
}

int errorLines(const LogCapture& cap) {
    int n = 0;
    for (const auto& line : cap.lines())
        if (line.level == LOG_ERROR) ++n;
    return n;
}

class RelayTest : public ::testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T0);
        ASSERT_TRUE(app.start());
        setup = std::make_unique<ForwardingConfig>(std::vector<TestAppServer*>{&app});
        ASSERT_TRUE(setup->ok());
    }
    void TearDown() override { setup.reset(); }

    TestHostCallbacks host;
    TestAppServer app;
    std::unique_ptr<ForwardingConfig> setup;
};

// HEAD, 204 and 304 answers reach the client as a head without body; nothing
// is left on the connection, which serves the next request.
TEST_F(RelayTest, ResponsesWithoutBody) {
    struct Case {
        const char* method;
        int status;
        TestFraming framing;
        std::vector<std::pair<std::string, std::string>> headers;
        bool relayState;
    };
    const Case cases[] = {
        {"HEAD", 200, TestFraming::ContentLength, {}, false},
        {"GET", 204, TestFraming::NoBody, {}, true},
        {"GET", 304, TestFraming::NoBody, {{"Content-Length", "100"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
        ResponsePlan plan;
        plan.status = c.status;
        plan.reason = "R";
        plan.body = "not sent";
        plan.framing = c.framing;
        plan.headers = c.headers;
        app.setResponse(plan);

        LogCapture cap(LOG_TRACE);
        ClientExchange ex;
        ex.method = c.method;
        EXPECT_EQ(forwardRequest(*setup, ex), RC_OK) << cap.dump();
        EXPECT_EQ(ex.headWrites, 1);
        EXPECT_EQ(ex.status, c.status);
        EXPECT_TRUE(ex.bodyWrites.empty());
        EXPECT_EQ(ex.responseHeader("Content-Length") != nullptr, c.status == 200);
        bool relayed = false;
        for (int s : ex.states) relayed = relayed || s == 7;
        EXPECT_EQ(relayed, c.relayState);
        if (!c.relayState) {
            EXPECT_TRUE(
                cap.contains("qv_common: tolvaroReplyToBrowser: Head request so no body to read"));
        }

        ClientExchange next;
        EXPECT_EQ(forwardRequest(*setup, next), RC_OK);
        EXPECT_EQ(app.acceptedConnections(), 1);  // one connection for every request
    }
}

// ResponseChunkSize 4 and a 10000-byte body: pieces of 4096, 4096 and 1808.
TEST_F(RelayTest, ResponseChunkSizeBoundsEachPiece) {
    const std::string body = pattern(10000);
    app.setResponse([&] {
        ResponsePlan plan;
        plan.body = body;
        return plan;
    }());
    configSetResponseChunkSize(setup->config(), 4);
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(*setup, ex), RC_OK);
    EXPECT_EQ(sizes(ex), (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(ex.body(), body);
    EXPECT_TRUE(cap.contains("qv_common: tolvaroReplyToBrowser: Read body of length |1808|"));
    EXPECT_EQ(setup->pooled(0), 1);
}

// A chunked response of three chunks is written as three pieces, without the
// chunk framing.
TEST_F(RelayTest, ChunkedResponseIsRelayedChunkByChunk) {
    ResponsePlan plan;
    plan.body = "aaaabbbbcc";
    plan.framing = TestFraming::Chunked;
    plan.chunkSize = 4;
    app.setResponse(plan);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(*setup, ex), RC_OK);
    EXPECT_EQ(ex.bodyWrites, (std::vector<std::string>{"aaaa", "bbbb", "cc"}));
    // Read to its last chunk, the connection goes back to the pool.
    EXPECT_EQ(setup->pooled(0), 1);
}

// A body that runs to the close of the connection is relayed whole; its end is
// no failure, even for a request that could not be sent again.
TEST_F(RelayTest, BodyUntilCloseEndsWithoutFailure) {
    ResponsePlan plan;
    plan.body = pattern(8192);  // whole pieces: the close is met by a read of its own
    plan.framing = TestFraming::UntilClose;
    app.setResponse(plan);
    configSetResponseChunkSize(setup->config(), 4);
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    ex.method = "POST";
    ex.headers = {{"Content-Length", "3"}};
    ex.bodyReads = {"abc"};
    EXPECT_EQ(forwardRequest(*setup, ex), RC_OK);
    EXPECT_EQ(ex.body(), plan.body);
    EXPECT_FALSE(cap.containsFragment("serverSetFailoverStatusJustMarkDown"));
    EXPECT_EQ(serverIsMarkedDown(setup->server(0)), 0);
}

// An application server that stops in the middle of the body: the client
// keeps what was read, the request is reported failed (so the host aborts the
// client connection instead of ending a cut body as whole), the connection is dropped and the
// server's health follows the classification of the failed read.
TEST_F(RelayTest, BackEndDyingMidBody) {
    const std::string body = pattern(10000);
    struct Case {
        const char* name;
        const char* method;
        int64_t ioTimeout;
        bool stall;  // else close
        bool markedDown;
    };
    const Case cases[] = {
        {"GET, closed: may be resent, stays up", "GET", 900, false, false},
        {"POST, closed: body consumed, marked down", "POST", 900, false, true},
        {"GET, stalled past a marking time-out", "GET", -1, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        serverSetFailoverStatusJustMarkDown(setup->server(0), RC_OK);  // up again
        serverSetServerIOTimeout(setup->server(0), c.ioTimeout);
        ResponsePlan plan;
        plan.body = body;
        if (c.stall) {
            plan.delayAfterBodyBytes = 3000;
            plan.delayInBodyMs = 10000;
        } else {
            plan.closeAfterBodyBytes = 3000;
        }
        app.setResponse(plan);

        LogCapture cap(LOG_TRACE);
        ClientExchange ex;
        ex.method = c.method;
        if (std::string(c.method) == "POST") {
            ex.headers = {{"Content-Length", "3"}};
            ex.bodyReads = {"abc"};
        }
        EXPECT_EQ(forwardRequest(*setup, ex), RC_NO_RETRY) << cap.dump();
        EXPECT_EQ(ex.body(), body.substr(0, 3000));
        EXPECT_EQ(serverIsMarkedDown(setup->server(0)), c.markedDown ? 1 : 0) << cap.dump();
        EXPECT_EQ(cap.contains("qv_server: serverSetFailoverStatusJustMarkDown: Marking s1 down"),
                  c.markedDown);
        EXPECT_EQ(setup->pooled(0), 0);
        EXPECT_EQ(ex.states.back(), 0);
    }
}

// A client that goes away during the body: the rest is not read, nothing is
// logged at ERROR, the request counts as a success, and its connection never
// serves another request.
TEST_F(RelayTest, ClientGoingAwayIsNoFailure) {
    app.setResponse([] {
        ResponsePlan plan;
        plan.body = pattern(10000);
        return plan;
    }());
    configSetResponseChunkSize(setup->config(), 4);
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    ex.failBodyWriteAt = 1;
    int closing = -1;
    ex.beforeEnd = [&](QVRequest* request) {
        closing = streamIsClosing(htclientGetStream(request->client));
    };
    EXPECT_EQ(forwardRequest(*setup, ex), RC_OK);
    EXPECT_EQ(closing, 1);  // marked so by the relay itself
    EXPECT_EQ(sizes(ex), (std::vector<size_t>{4096}));
    EXPECT_EQ(errorLines(cap), 0) << cap.dump();
    EXPECT_EQ(setup->pooled(0), 0);
    EXPECT_EQ(ex.states.back(), 7);

    ClientExchange next;
    EXPECT_EQ(forwardRequest(*setup, next), RC_OK);
    EXPECT_EQ(app.acceptedConnections(), 2);
}

// A good request returns its connection to the pool and the next request
// reuses it; a failed one (the head could not be written) never does.
TEST_F(RelayTest, OnlyAGoodRequestReturnsItsConnection) {
    ClientExchange first;
    int closing = -1;
    first.beforeEnd = [&](QVRequest* request) {
        closing = streamIsClosing(htclientGetStream(request->client));
    };
    EXPECT_EQ(forwardRequest(*setup, first), RC_OK);
    EXPECT_EQ(closing, 0);
    EXPECT_EQ(setup->pooled(0), 1);
    ClientExchange second;
    EXPECT_EQ(forwardRequest(*setup, second), RC_OK);
    EXPECT_EQ(app.acceptedConnections(), 1);
    EXPECT_EQ(app.requestsOnConnection(1), 2);

    LogCapture cap(LOG_TRACE);
    ClientExchange failed;
    failed.writeHeadersStatus = RC_RESOURCE_ERROR;
    failed.beforeEnd = [&](QVRequest* request) {
        closing = streamIsClosing(htclientGetStream(request->client));
    };
    EXPECT_EQ(forwardRequest(*setup, failed), RC_RESOURCE_ERROR);
    EXPECT_EQ(closing, 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "[client.example://app/page] qv_common: tolvaroReplyToBrowser: Failed to write the headers rc=3"))
        << cap.dump();
    EXPECT_EQ(setup->pooled(0), 0);

    ClientExchange after;
    EXPECT_EQ(forwardRequest(*setup, after), RC_OK);
    EXPECT_EQ(app.acceptedConnections(), 2);
}

// The ChunkedResponse setting of the current configuration, 0 without one.
TEST_F(RelayTest, ChunkedResponseSetting) {
    configSetChunkedResponse(setup->config(), 1);
    EXPECT_EQ(tolvaroGetChunkedResponse(), 1);
    configSetChunkedResponse(setup->config(), 0);
    EXPECT_EQ(tolvaroGetChunkedResponse(), 0);
    setup.reset();
    EXPECT_EQ(tolvaroGetChunkedResponse(), 0);
}

}  // namespace
