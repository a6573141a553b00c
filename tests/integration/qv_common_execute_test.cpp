#include "qv_common_execute.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "forwarding_host.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "qv_config.h"
#include "mpool.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "test_app_server.h"

namespace {

constexpr int64_t T0 = 1700000000;
const char* const NO_SERVER_LEFT =
    "qv_common: tolvaroWriteRequestReadResponse: Failed to find an app server to handle this request";

ResponsePlan answer(int status, const std::string& reason, const std::string& body) {
    ResponsePlan plan;
    plan.status = status;
    plan.reason = reason;
    plan.body = body;
    return plan;
}

ResponsePlan hangUp() {
    ResponsePlan plan;
    plan.closeWithoutAnswer = true;
    return plan;
}

std::string markedDown(const std::string& name) {
    return "qv_server: serverSetFailoverStatus: Marking " + name + " down";
}

int totalRequests(const std::vector<std::unique_ptr<TestAppServer>>& apps) {
    int n = 0;
    for (const auto& app : apps) n += app->requestCount();
    return n;
}

class ExecuteTest : public ::testing::Test {
   protected:
    void SetUp() override { osSetTime(T0); }

    void startServers(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            apps.push_back(std::make_unique<TestAppServer>());
            ASSERT_TRUE(apps.back()->start());
        }
    }
    // Two fresh servers: whichever of them is asked first gives `first`, and
    // every later request is answered 200 with `body`.
    void startFirstFailingPair(const ResponsePlan& first, const char* body) {
        apps.clear();
        startServers(2);
        auto counter = std::make_shared<std::atomic<int>>(0);
        for (auto& app : apps)
            app->setHandler(firstThenRest(counter, first, answer(200, "OK", body)));
    }
    std::vector<TestAppServer*> servers() const {
        std::vector<TestAppServer*> raw;
        for (const auto& app : apps) raw.push_back(app.get());
        return raw;
    }

    TestHostCallbacks host;
    std::vector<std::unique_ptr<TestAppServer>> apps;
};

// Every server failing with status 2 (refused connect, or an answerless close
// on a new connection) is tried once and marked down once; the request ends with 2.
TEST_F(ExecuteTest, EveryServerFailingIsTriedOnceAndMarkedDownOnce) {
    startServers(3);
    apps[0]->stop();
    apps[1]->setResponse(hangUp());
    apps[2]->stop();
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());

    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_SERVER_ERROR);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, NO_SERVER_LEFT)) << cap.dump();
    for (size_t i = 0; i < 3; ++i) {
        std::string name = "s" + std::to_string(i + 1);
        EXPECT_EQ(cap.count(markedDown(name)), 1) << name;
        EXPECT_EQ(
            cap.count("qv_common: tolvaroHandleRequest: Failed to execute the transaction to '" +
                      name + "'on host '127.0.0.1'; will try another one"),
            1)
            << name;
        EXPECT_EQ(serverIsMarkedDown(setup.server(i)), 1) << name;
    }
    EXPECT_EQ(apps[1]->requestCount(), 1);
    EXPECT_EQ(ex.headWrites, 0);
    ASSERT_FALSE(ex.states.empty());
    EXPECT_EQ(ex.states.back(), 0);
}

// Three servers that all answer 503 (no MarkBusyDown): three attempts, none
// marked down, and the last 503 is what the client receives.
TEST_F(ExecuteTest, ThreeServersAnswering503RelayTheLast503) {
    startServers(3);
    for (auto& app : apps) app->setResponse(answer(503, "Service Unavailable", "busy"));
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());

    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_OK) << cap.dump();
    EXPECT_EQ(ex.status, 503);
    EXPECT_EQ(ex.body(), "busy");
    for (size_t i = 0; i < 3; ++i) {
        std::string name = "s" + std::to_string(i + 1);
        EXPECT_EQ(apps[i]->requestCount(), 1) << name;
        EXPECT_EQ(cap.count("qv_common: Received 503; server " + name + " available\n"), 1) << name;
        EXPECT_EQ(serverIsMarkedDown(setup.server(i)), 0) << name;
    }
    EXPECT_FALSE(cap.containsFragment("Marking"));
}

// MarkBusyDown: a 503 marks its server down and the next server is tried,
// unless the body was not kept for a resend: then the request fails with 13.
TEST_F(ExecuteTest, MarkBusyDownMarksThe503ServerDown) {
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        int postBufferSize;
        int expected;
        int requests;
        const char* trace;
    };
    const Case cases[] = {
        {"GET goes on", "GET", "", 65536, RC_OK, 2,
         "qv_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, trying another"},
        {"unbuffered POST stops", "POST", std::string(10, 'x'), 0, RC_DOWN_NO_RETRY, 1,
         "qv_common: ServerActionfromReadRC: 503 received and custom property set; marking server down, no retry possible"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apps.clear();
        startServers(2);
        // the first request that reaches any server is answered 503; `busy` says where
        auto counter = std::make_shared<std::atomic<int>>(0);
        auto busyIndex = std::make_shared<std::atomic<int>>(-1);
        for (int i = 0; i < 2; ++i)
            apps[i]->setHandler([counter, busyIndex, i](const TestRequest&) {
                if (counter->fetch_add(1) != 0) return answer(200, "OK", "fine");
                busyIndex->store(i);
                return answer(503, "Service Unavailable", "busy");
            });
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        serverGroupSetBusyDown(setup.group(), 1);
        serverGroupSetPostBufferSize(setup.group(), c.postBufferSize);

        LogCapture cap(LOG_TRACE);
        ClientExchange ex;
        ex.method = c.method;
        if (!c.body.empty()) {
            ex.headers = {{"Content-Length", std::to_string(c.body.size())}};
            ex.bodyReads = {c.body};
        }
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        EXPECT_EQ(totalRequests(apps), c.requests);
        EXPECT_TRUE(cap.contains(c.trace));
        ASSERT_GE(busyIndex->load(), 0);
        const size_t busy = (size_t)busyIndex->load();
        EXPECT_EQ(serverIsMarkedDown(setup.server(busy)), 1);
        EXPECT_EQ(serverIsMarkedDown(setup.server(1 - busy)), 0);
        EXPECT_EQ(cap.count(markedDown("s" + std::to_string(busy + 1))), 1);
        if (c.expected == RC_OK) {
            EXPECT_EQ(ex.status, 200);
            EXPECT_EQ(ex.body(), "fine");
        } else {
            EXPECT_EQ(ex.headWrites, 0);
        }
    }
}

// A pooled connection that looks open but can no longer send is replaced by a
// new connection to the same server; no attempt is counted (the group's only
// server is not used up) and the server stays up.
TEST_F(ExecuteTest, StalePooledConnectionIsReplacedOnTheSameServer) {
    startServers(1);
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());

    // The write side of this connection is shut: a liveness poll finds
    // nothing to read, but the first send fails.
    LoopbackPair stale;
    ASSERT_TRUE(stale.open());
    ASSERT_EQ(shutdown(stale.client, SHUT_WR), 0);
    int status = -1;
    Stream* pooled = openStream(stale.client, 0, 5, nullptr, &status);
    ASSERT_NE(pooled, nullptr);
    stale.releaseClient();
    ASSERT_EQ(transportStreamEnqueue(setup.transport(0), pooled), 1);

    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_OK) << cap.dump();
    EXPECT_EQ(ex.body(), "ok");
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroExecute: Failed to write with an old stream, retrying on same server."));
    EXPECT_FALSE(cap.containsFragment("Failed to read from an old stream"));
    EXPECT_EQ(apps[0]->requestCount(), 1);
    EXPECT_EQ(apps[0]->acceptedConnections(), 1);
    EXPECT_EQ(serverIsMarkedDown(setup.server(0)), 0);
    EXPECT_FALSE(cap.containsFragment("Marking"));
    EXPECT_EQ(setup.pooled(0), 1);  // the new connection serves again
}

// The keep-alive race: the server reads a request on a pooled connection and
// closes it without a byte of answer (its idle time-out fired). The request goes
// once more on a new connection to the same server, without counting an attempt
// or marking the server down, when its body can be resent; an unkept body cannot.
TEST_F(ExecuteTest, AnswerlessPooledConnectionIsResentOnANewOne) {
    struct Case {
        const char* name;
        const char* method;
        std::string body;
        int postBufferSize;
        int expected;
    };
    const Case cases[] = {
        {"GET", "GET", "", 65536, RC_OK},
        {"buffered POST", "POST", "name=value", 65536, RC_OK},
        {"unbuffered POST", "POST", "name=value", 0, RC_NO_RETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apps.clear();
        startServers(1);
        apps[0]->setHandler([](const TestRequest& r) {
            return r.indexOnConnection == 2 ? hangUp() : answer(200, "OK", "fresh");
        });
        // A server that reads the body without an interim answer: a "100 Continue"
        // would show that it saw the request.
        apps[0]->setContinueMode(ContinueMode::Ignore);
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        serverGroupSetPostBufferSize(setup.group(), c.postBufferSize);
        serverSetContinueTimeout(setup.server(0), 20);
        ClientExchange first;
        ASSERT_EQ(forwardRequest(setup, first), RC_OK);
        ASSERT_EQ(setup.pooled(0), 1);

        LogCapture cap(LOG_TRACE);
        ClientExchange ex;
        ex.method = c.method;
        if (!c.body.empty()) {
            ex.headers = {{"Content-Length", std::to_string(c.body.size())}};
            ex.bodyReads = {c.body};
        }
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        if (c.expected == RC_OK) {
            EXPECT_EQ(ex.body(), "fresh");
            EXPECT_TRUE(cap.contains(
                "qv_common: tolvaroExecute: No answer on a reused connection; sending again on a new one to the same server"));
            EXPECT_EQ(apps[0]->requestCount(), 3);
            EXPECT_EQ(apps[0]->acceptedConnections(), 2);
            EXPECT_EQ(apps[0]->lastRequest().body, c.body);
            EXPECT_EQ(serverIsMarkedDown(setup.server(0)), 0);
        } else {
            EXPECT_EQ(apps[0]->requestCount(), 2);
            EXPECT_EQ(apps[0]->acceptedConnections(), 1);
        }
    }
}

// A server that answers a POST at once instead of with "100 Continue" has its
// answer relayed (a 404 is the client's 404), its connection closed, and stays
// up; a 503 in that place sends the untouched body to the next server.
TEST_F(ExecuteTest, FinalAnswerInsteadOfContinue) {
    startServers(2);
    for (auto& app : apps) app->setContinueMode(ContinueMode::Refuse);
    apps[0]->setResponse(answer(404, "Not Found", "missing"));
    apps[1]->setResponse(answer(404, "Not Found", "missing"));
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());
    ClientExchange ex;
    ex.method = "POST";
    ex.headers = {{"Content-Length", "4"}};
    ex.bodyReads = {"data"};
    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(forwardRequest(setup, ex), RC_OK) << cap.dump();
    EXPECT_EQ(ex.status, 404);
    EXPECT_EQ(ex.body(), "missing");
    EXPECT_EQ(totalRequests(apps), 1);
    EXPECT_EQ(setup.pooled(0) + setup.pooled(1), 0);  // never pooled: it expects a body
    EXPECT_FALSE(cap.containsFragment("Marking"));

    // Round robin starts at least one of the two requests on the 503 server,
    // and it must still deliver its whole body to the other.
    apps[0]->setResponse(answer(503, "Busy", ""));
    apps[1]->setContinueMode(ContinueMode::Send);
    apps[1]->setResponse(answer(200, "OK", "stored"));
    for (auto& app : apps) app->clearRecords();
    for (int i = 0; i < 2; ++i) {
        ClientExchange post;
        post.method = "POST";
        post.headers = {{"Content-Length", "4"}};
        post.bodyReads = {"data"};
        EXPECT_EQ(forwardRequest(setup, post), RC_OK) << cap.dump();
        EXPECT_EQ(post.body(), "stored") << cap.dump();
    }
    EXPECT_GE(apps[0]->requestCount(), 1);
    ASSERT_EQ(apps[1]->requestCount(), 2);
    for (const TestRequest& r : apps[1]->requests()) EXPECT_EQ(r.body, "data");
}

// A server that sends its head and dies before the body, while the host has
// sent nothing yet (httpd 2.4 sends the head with the first piece of body):
// the exchange failed as a head read fails, the server is marked down, and a
// GET or a kept POST body goes to another server; once body bytes reached the
// client, or with a host that sends the head at once, the request fails as before.
TEST_F(ExecuteTest, HeadThenDeathGoesToAnotherServerWhileTheClientSawNothing) {
    ResponsePlan dies = answer(200, "OK", std::string(5000, 'x'));
    dies.closeAfterBodyBytes = 0;
    struct Case {
        const char* name;
        const char* method;
        bool deferHead;
        int expected;
    };
    const Case cases[] = {
        {"GET, head deferred", "GET", true, RC_OK},
        {"POST, head deferred", "POST", true, RC_OK},
        {"GET, head sent at once", "GET", false, RC_NO_RETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startFirstFailingPair(dies, "whole");
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        ClientExchange ex;
        ex.method = c.method;
        ex.deferHead = c.deferHead;
        if (std::string(c.method) == "POST") {
            ex.headers = {{"Content-Length", "4"}};
            ex.bodyReads = {"data"};
        }
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        if (c.expected == RC_OK) {
            EXPECT_EQ(ex.body(), "whole");
            EXPECT_EQ(totalRequests(apps), 2);
            int down = serverIsMarkedDown(setup.server(0)) + serverIsMarkedDown(setup.server(1));
            EXPECT_EQ(down, 1);
            if (std::string(c.method) == "POST") {
                for (auto& app : apps) EXPECT_EQ(app->lastRequest().body, "data");
            }
        } else {
            EXPECT_EQ(totalRequests(apps), 1);
            EXPECT_TRUE(ex.bodyWrites.empty());
        }
    }
}

// A POST body goes again to the next server when it was kept (sized or
// chunked); with PostBufferSize 0, or a body larger than the buffer, the
// request fails with 11 and no other server is tried.
TEST_F(ExecuteTest, PostBodyIsResentOnlyWhenBuffered) {
    const std::string big(2000, 'b');
    struct Case {
        const char* name;
        bool chunked;
        std::vector<std::string> reads;
        int postBufferSize;
        int expected;
    };
    const Case cases[] = {
        {"sized, buffered", false, {big.substr(0, 1200), big.substr(1200)}, 65536, RC_OK},
        {"chunked, buffered", true, {"abc", "defgh"}, 65536, RC_OK},
        {"PostBufferSize 0", false, {big}, 0, RC_NO_RETRY},
        {"larger than the buffer", false, {big}, 1024, RC_NO_RETRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startFirstFailingPair(hangUp(), "stored");
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        serverGroupSetPostBufferSize(setup.group(), c.postBufferSize);

        std::string body;
        for (const auto& piece : c.reads) body += piece;
        ClientExchange ex;
        ex.method = "POST";
        ex.headers = {
            c.chunked ? std::make_pair(std::string("Transfer-Encoding"), std::string("chunked"))
                      : std::make_pair(std::string("Content-Length"), std::to_string(body.size()))};
        ex.bodyReads = c.reads;
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        if (c.expected == RC_OK) {
            ASSERT_EQ(totalRequests(apps), 2);
            // the server that hung up read the whole body; the next one got it again
            for (auto& app : apps) {
                TestRequest r = app->lastRequest();
                EXPECT_EQ(r.body, body);
                EXPECT_EQ(r.chunked, c.chunked);
            }
            EXPECT_EQ(ex.body(), "stored");
        } else {
            EXPECT_EQ(totalRequests(apps), 1);
            EXPECT_EQ(ex.headWrites, 0);
            EXPECT_FALSE(cap.containsFragment("Marking"));
        }
    }
}

// PostSizeLimit: a Content-Length above the limit fails with 9 before any
// server is contacted; at or below it, or without a limit, the body is sent.
// A chunked body is held to the group's limit while it is forwarded.
TEST_F(ExecuteTest, PostSizeLimit) {
    struct Case {
        const char* name;
        bool chunked;
        int argumentLimit;  // handed to client creation
        int groupLimitKiB;
        int expected;
        bool reachesServer;
        const char* error;
    };
    const Case cases[] = {
        {"over the limit", false, 1000, -1, RC_CONTENT_TOO_LARGE, false,
         "qv_common: tolvaroCreateClient: POST (request content) greater than the size limit; please adjust PostSizeLimit attribute for this server group if you wish to allow for this. 2000 > 1000."},
        {"at the limit", false, 2000, -1, RC_OK, true, nullptr},
        {"no limit", false, -1, -1, RC_OK, true, nullptr},
        {"chunked over the group's limit", true, -1, 1, RC_CONTENT_TOO_LARGE, true,
         "qv_common: tolvaroCreateClient: POST (request content) greater than the size limit; please adjust PostSizeLimit attribute for this server group if you wish to allow for this. 2000 > 1024."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apps.clear();
        startServers(1);
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        serverGroupSetPostSizeLimit(setup.group(), c.groupLimitKiB);

        ClientExchange ex;
        ex.method = "POST";
        ex.headers = {c.chunked
                          ? std::make_pair(std::string("Transfer-Encoding"), std::string("chunked"))
                          : std::make_pair(std::string("Content-Length"), std::string("2000"))};
        ex.bodyReads = {std::string(1000, 'p'), std::string(1000, 'q')};
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(forwardRequest(setup, ex, c.argumentLimit), c.expected) << cap.dump();
        if (c.error != nullptr) {
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.error)) << cap.dump();
        }
        EXPECT_EQ(apps[0]->acceptedConnections() > 0, c.reachesServer);
        if (c.expected == RC_OK) {
            EXPECT_EQ(apps[0]->lastRequest().body.size(), 2000u);
        }
    }
}

// With AcceptAllContent off, a method other than POST and PUT may carry no
// body: a positive Content-Length or any Transfer-Encoding fails with 6
// before any server is contacted; a Content-Length of 0 passes. With it on,
// the body is sent.
TEST_F(ExecuteTest, AcceptAllContent) {
    struct Case {
        const char* method;
        const char* header;
        const char* value;
        int acceptAll;
        int expected;
        size_t bodyAtServer;
    };
    const Case cases[] = {
        {"GET", "Content-Length", "10", 0, RC_BAD_REQUEST, 0},
        {"GET", "Content-Length", "0", 0, RC_OK, 0},
        {"DELETE", "Transfer-Encoding", "chunked", 0, RC_BAD_REQUEST, 0},
        {"post", "Content-Length", "10", 0, RC_OK, 10},
        {"GET", "Content-Length", "10", 1, RC_OK, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.header + ": " + c.value +
                     " AcceptAllContent " + std::to_string(c.acceptAll));
        apps.clear();
        startServers(1);
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        configSetAcceptAllContent(setup.config(), c.acceptAll);

        ClientExchange ex;
        ex.method = c.method;
        ex.headers = {{c.header, c.value}};
        ex.bodyReads = {std::string(10, 'c')};
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        if (c.expected == RC_BAD_REQUEST) {
            EXPECT_TRUE(cap.containsAt(
                LOG_ERROR, "Returning error, content found and AcceptAllContent set to FALSE"));
            EXPECT_EQ(apps[0]->acceptedConnections(), 0);
        } else {
            EXPECT_EQ(apps[0]->lastRequest().body.size(), c.bodyAtServer);
        }
    }
}

// The length of a forwarded body is never in doubt: with Transfer-Encoding
// the body goes chunked and no Content-Length is forwarded; a Content-Length
// that is not a count, two that differ, or a Transfer-Encoding that does not
// end in chunked fail with 6 before any server is contacted.
TEST_F(ExecuteTest, BodyFramingIsNeverAmbiguous) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const char* const badLength =
        "qv_common: tolvaroCreateClient: Invalid or conflicting Content-Length; the request is not forwarded";
    const char* const badCoding =
        "qv_common: tolvaroCreateClient: Transfer-Encoding does not end in chunked; the request is not forwarded";
    struct Case {
        const char* name;
        Headers headers;
        int expected;
        const char* error;
        bool chunkedAtServer;
    };
    const Case cases[] = {
        {"chunked with a length",
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}},
         RC_OK,
         nullptr,
         true},
        {"two codings ending in chunked",
         {{"Transfer-Encoding", "gzip, chunked"}},
         RC_OK,
         nullptr,
         true},
        {"the same length twice",
         {{"Content-Length", "5"}, {"content-length", "5"}},
         RC_OK,
         nullptr,
         false},
        {"blanks around the length", {{"Content-Length", " 5 "}}, RC_OK, nullptr, false},
        {"not a number", {{"Content-Length", "abc"}}, RC_BAD_REQUEST, badLength, false},
        {"negative", {{"Content-Length", "-5"}}, RC_BAD_REQUEST, badLength, false},
        {"trailing text", {{"Content-Length", "5x"}}, RC_BAD_REQUEST, badLength, false},
        {"beyond 64 bits",
         {{"Content-Length", "99999999999999999999"}},
         RC_BAD_REQUEST,
         badLength,
         false},
        {"two lengths that differ",
         {{"Content-Length", "5"}, {"Content-Length", "6"}},
         RC_BAD_REQUEST,
         badLength,
         false},
        {"a list of lengths", {{"Content-Length", "5, 5"}}, RC_BAD_REQUEST, badLength, false},
        {"coding not ending in chunked",
         {{"Transfer-Encoding", "chunked, gzip"}},
         RC_BAD_REQUEST,
         badCoding,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        apps.clear();
        startServers(1);
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());

        ClientExchange ex;
        ex.method = "POST";
        ex.headers = c.headers;
        ex.bodyReads = {"hello"};
        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(forwardRequest(setup, ex), c.expected) << cap.dump();
        if (c.expected != RC_OK) {
            EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.error)) << cap.dump();
            EXPECT_EQ(apps[0]->acceptedConnections(), 0);
            continue;
        }
        TestRequest r = apps[0]->lastRequest();
        EXPECT_EQ(r.body, "hello");
        EXPECT_EQ(r.chunked, c.chunkedAtServer);
        int lengths = 0;
        for (const auto& [name, value] : r.headers)
            if (name == "Content-Length" || name == "content-length") ++lengths;
        EXPECT_EQ(lengths, c.chunkedAtServer ? 0 : 1);
    }
}

// ServerIOTimeoutRetry 1: the first read time-out allows one more attempt
// (10, or 2 when the time-out marks down) and the second ends the request
// (14, or 15 when the server is marked down).
TEST_F(ExecuteTest, ServerIOTimeoutRetryAllowsOneMoreAttempt) {
    struct Case {
        int64_t ioTimeout;
        int first;
        int last;
        int markedDown;
    };
    const Case cases[] = {{1, RC_RETRY, RC_TIMEOUT_NO_RETRY, 0},
                          {-1, RC_SERVER_ERROR, RC_TIMEOUT_DOWN, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("ServerIOTimeout " + std::to_string(c.ioTimeout));
        apps.clear();
        startServers(2);
        ResponsePlan stall = answer(200, "OK", "late");
        stall.delayBeforeHeadMs = 10000;
        for (auto& app : apps) app->setResponse(stall);
        ForwardingConfig setup(servers());
        ASSERT_TRUE(setup.ok());
        serverGroupSetServerIOTimeoutRetry(setup.group(), 1);
        for (size_t i = 0; i < setup.size(); ++i)
            serverSetServerIOTimeout(setup.server(i), c.ioTimeout);

        LogCapture cap(LOG_TRACE);
        ClientExchange ex;
        EXPECT_EQ(forwardRequest(setup, ex), c.last) << cap.dump();
        EXPECT_TRUE(cap.containsAt(
            LOG_ERROR,
            "qv_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out 1. retry count 0. "
            "serverIOTimeoutRetry 1, retry YES, rc " +
                std::to_string(c.first) + " "))
            << cap.dump();
        EXPECT_TRUE(cap.containsAt(
            LOG_ERROR,
            "qv_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out 1. retry count 1. "
            "serverIOTimeoutRetry 1, retry NO, rc " +
                std::to_string(c.last) + " "));
        EXPECT_EQ(apps[0]->requestCount() + apps[1]->requestCount(), 2);
        EXPECT_EQ(serverIsMarkedDown(setup.server(0)) + serverIsMarkedDown(setup.server(1)),
                  c.markedDown);
        EXPECT_EQ(ex.headWrites, 0);
    }
}

// Every row of the classification of a failed read, first match winning:
// the result, whether the connection survives (only a 503 that may still be
// relayed keeps it), the retry counted by a fired time-out, and a 503 making
// a downed server available again.
TEST(ServerActionfromReadRCTest, EveryRowOfTheTable) {
    struct Case {
        const char* name;
        int code;            // the response head's status; 0: no head was read
        const char* method;
        int unbuffered;      // the body was expected and not kept
        int postBufferSize;
        int busyDown;
        int down;            // a fired time-out marks the server down
        int timedOut;
        int retryLimit;
        int resendable;
        int expected;
        bool keepsConnection;
    };
    const Case cases[] = {
        {"503, unbuffered", 503, "POST", 1, 65536, 0, 0, 0, -1, 0, RC_OK, true},
        {"503, unbuffered, MarkBusyDown", 503, "POST", 1, 65536, 1, 0, 0, -1, 0, RC_DOWN_NO_RETRY, false},
        {"503", 503, "GET", 0, 65536, 0, 0, 0, -1, 1, RC_SERVER_UNAVAILABLE, true},
        {"503, MarkBusyDown", 503, "GET", 0, 65536, 1, 0, 0, -1, 1, RC_SERVER_ERROR, false},
        {"PostBufferSize 0, PUT", 0, "PUT", 0, 0, 0, 0, 0, -1, 1, RC_NO_RETRY, false},
        {"PostBufferSize 0, timed out", 0, "POST", 0, 0, 0, 0, 1, -1, 1, RC_NO_RETRY, false},
        {"PostBufferSize 0, timed out, down", 0, "POST", 0, 0, 0, 1, 1, -1, 1, RC_DOWN_NO_RETRY, false},
        {"PostBufferSize 0, GET goes on", 0, "GET", 0, 0, 0, 0, 0, -1, 1, RC_RETRY, false},
        {"unbuffered", 0, "POST", 1, 65536, 0, 0, 0, -1, 1, RC_NO_RETRY, false},
        {"unbuffered, timed out, down", 0, "POST", 1, 65536, 0, 1, 1, -1, 1, RC_DOWN_NO_RETRY, false},
        {"timed out, retry allowed", 0, "GET", 0, 65536, 0, 0, 1, 1, 1, RC_RETRY, false},
        {"timed out, retry allowed, down", 0, "GET", 0, 65536, 0, 1, 1, 1, 1, RC_SERVER_ERROR, false},
        {"timed out, no retry left", 0, "GET", 0, 65536, 0, 0, 1, 0, 1, RC_TIMEOUT_NO_RETRY, false},
        {"timed out, no retry left, down", 0, "GET", 0, 65536, 0, 1, 1, 0, 1, RC_TIMEOUT_DOWN, false},
        {"resendable", 0, "GET", 0, 65536, 0, 0, 0, -1, 1, RC_RETRY, false},
        {"not resendable", 0, "GET", 0, 65536, 0, 0, 0, -1, 0, RC_SERVER_ERROR, false},
    };
    osSetTime(T0);  // when the server is marked down
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerGroup* group = serverGroupCreate();
        Server* server = serverCreate();
        ASSERT_NE(group, nullptr);
        ASSERT_NE(server, nullptr);
        serverSetName(server, "s1");
        serverSetWLBMaxWt(server, 3);
        serverSetServerIOTimeout(server, c.down != 0 ? -7 : 7);
        ASSERT_EQ(serverGroupAddServer(group, server), 1);
        serverGroupSetPostBufferSize(group, c.postBufferSize);
        serverGroupSetBusyDown(group, c.busyDown);
        {
            MutexGuard guard(group->mutex);
            serverSetFailoverStatus(server, RC_SERVER_ERROR);  // down before the exchange
        }

        RequestInfo info;
        requestInfoInit(&info);
        info.pool = mpoolCreate();
        ASSERT_NE(info.pool, nullptr);
        QVRequest request;
        requestInit(&request);
        requestSetRequestInfo(&request, &info);
        requestSetServerGroup(&request, group);
        requestSetServer(&request, server);
        HtClient* client = htclientCreate(info.pool, 100);
        ASSERT_NE(client, nullptr);
        requestSetClient(&request, client);
        HtRequest* forwarded = htclientGetRequest(client);
        htrequestSetMethod(forwarded, c.method);
        forwarded->expectContent = c.unbuffered;
        forwarded->contentBuffered = 0;
        forwarded->resendable = c.resendable;
        htclientSetRetryLimit(client, c.retryLimit);
        HtResponse* response = htclientGetResponse(client);
        if (c.code != 0) {
            response->readCount = 1;
            response->returnCode = c.code;
        }
        LoopbackPair pair;
        ASSERT_TRUE(pair.open());
        int status = -1;
        Stream* stream = openStream(pair.client, 0, 7, nullptr, &status);
        ASSERT_NE(stream, nullptr);
        pair.releaseClient();
        htclientSetStream(client, stream);

        LogCapture cap(LOG_TRACE);
        EXPECT_EQ(ServerActionfromReadRC(&request, client, c.timedOut), c.expected) << cap.dump();
        EXPECT_EQ(htclientGetStream(client) != nullptr, c.keepsConnection);
        EXPECT_EQ(htclientGetRetryCount(client), c.timedOut != 0 && c.code == 0 && c.unbuffered == 0 &&
                                                         c.postBufferSize != 0
                                                     ? 1
                                                     : 0);
        if (c.code == 503) {
            EXPECT_TRUE(cap.containsAt(LOG_WARNING, "qv_common: Received 503; server s1 available\n"));
            EXPECT_EQ(serverGetFailedAt(server), 0);
            EXPECT_EQ(server->currentWeight.load(), 3);
        } else {
            EXPECT_NE(serverGetFailedAt(server), 0) << "only a 503 changes the server's health here";
        }
        if (c.timedOut != 0 && c.code == 0 && c.unbuffered == 0 && c.postBufferSize != 0) {
            EXPECT_TRUE(cap.containsAt(
                LOG_ERROR, "qv_common: ServerActionfromReadRC: ServerIOTimeout fired. Time out 7. retry count 0. "
                           "serverIOTimeoutRetry " + std::to_string(c.retryLimit) + ", retry " +
                               (c.retryLimit != 0 ? "YES" : "NO") + ", rc " + std::to_string(c.expected) + " "))
                << cap.dump();
        }
        htclientSetStream(client, nullptr);
        mpoolDestroy(info.pool);
        serverGroupDestroy(group);
    }
    osSetTime(0);
}

// A group without servers fails at once with 11.
TEST_F(ExecuteTest, EmptyGroupFailsWithNoRetry) {
    ForwardingConfig setup({});
    ASSERT_TRUE(setup.ok());
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_NO_RETRY);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, NO_SERVER_LEFT));
}

// A server without a usable transport ends the request with 4, and the
// request no longer counts as pending on it.
TEST_F(ExecuteTest, MissingTransportReleasesThePick) {
    ForwardingConfig setup({});
    ASSERT_TRUE(setup.ok());
    Server* bare = serverCreate();
    ASSERT_NE(bare, nullptr);
    serverSetName(bare, "bare");
    ASSERT_EQ(serverGroupAddServer(setup.group(), bare), 1);
    LogCapture cap(LOG_TRACE);
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_NOT_FOUND);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_common: tolvaroWriteRequestReadResponse: Failed to find a transport"));
    EXPECT_EQ(bare->pendingRequests.load(), 0);
}

// A downed server picked as the probe but without a usable transport stays
// down (nothing was exchanged) and its probe is given back for the next request.
TEST_F(ExecuteTest, MissingTransportLeavesADownedServerDown) {
    ForwardingConfig setup({});
    ASSERT_TRUE(setup.ok());
    Server* bare = serverCreate();
    ASSERT_NE(bare, nullptr);
    serverSetName(bare, "bare");
    ASSERT_EQ(serverGroupAddServer(setup.group(), bare), 1);
    osSetTime(1000000);
    {
        MutexGuard guard(setup.group()->mutex);
        serverSetFailoverStatus(bare, RC_SERVER_ERROR);  // marked down at 1000000
    }
    osAdvanceTime(serverGroupGetRetryInterval(setup.group()));
    int failedBefore = bare->failedRequests.load();
    ClientExchange ex;
    EXPECT_EQ(forwardRequest(setup, ex), RC_NOT_FOUND);
    EXPECT_EQ(serverIsMarkedDown(bare), 1);
    EXPECT_EQ(bare->retrying.load(), 0);
    EXPECT_EQ(bare->failedRequests.load(), failedBefore);
    osSetTime(0);
}

// The host hears every step of a POST: connection, head, body, response head,
// end of the exchange, relay, end.
TEST_F(ExecuteTest, HostIsToldEachStep) {
    startServers(1);
    ForwardingConfig setup(servers());
    ASSERT_TRUE(setup.ok());
    ClientExchange ex;
    ex.method = "POST";
    ex.headers = {{"Content-Length", "4"}};
    ex.bodyReads = {"data"};
    EXPECT_EQ(forwardRequest(setup, ex), RC_OK);
    EXPECT_EQ(ex.states, (std::vector<int>{2, 3, 4, 5, 6, 0, 7, 0}));
    TestRequest r = apps[0]->lastRequest();
    EXPECT_EQ(r.body, "data");
    ASSERT_NE(r.header("_QV_HAPRT_WLMVERSION"), nullptr);
    EXPECT_EQ(*r.header("_QV_HAPRT_WLMVERSION"), "-1");
    ASSERT_NE(r.header("Host"), nullptr);
    EXPECT_EQ(*r.header("Host"), "shop.example:8080");
    ASSERT_NE(r.header("$QVRA"), nullptr);
    EXPECT_EQ(*r.header("$QVRA"), "10.1.2.3");
}

}  // namespace
