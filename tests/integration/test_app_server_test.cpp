/*
 * Drives the test application server and the silent listener through real loopback sockets and
 * compares what comes back byte for byte. A test sets a response plan, handler or mode on the
 * server, then sends hand-written HTTP through a raw client and reads as many bytes as the
 * expected answer has. It then looks at the server's own records: requests, connection ids and
 * counters. The fixture holds a fresh server for each test, so ids and counts start again and a
 * plan set in one test does not reach the next.
 */
#include "test_app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A plain blocking socket client with bounded reads.
class RawClient {
public:
    // Closing here lets a test leave early through a failed ASSERT, or end a block, without
    // keeping its connection open.
    ~RawClient() { close(); }
    bool connect(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd_ >= 0 && ::connect(fd_, (sockaddr*)&addr, sizeof addr) == 0;
    }
    bool send(const std::string& data) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the whole test process. A partial write counts as failure too.
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == (ssize_t)data.size();
    }
    // Reads until `n` bytes arrived, end of file, or no byte came for `idleMs`.
    std::string read(size_t n, int idleMs = 2000) {
        std::string out;
        // The wait applies to each poll and not to the whole call, so a server that keeps
        // trickling bytes can hold this loop longer than idleMs. A timeout is no error: the caller
        // gets what has arrived, possibly an empty string.
        while (out.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, idleMs) <= 0) break;
            char buf[4096];
            // The request is capped at the bytes still wanted, so anything beyond n stays in the
            // socket for the next read. This lets a test take a head, an interim answer and a body
            // in separate steps.
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                // Only a return of 0, the orderly end of the stream, counts as end of file. A
                // reset makes recv return -1 and leaves the flag false.
                eof_ = got == 0;
                break;
            }
            out.append(buf, (size_t)got);
        }
        return out;
    }
    // True when the server closed the connection within `ms`.
    bool seesEof(int ms = 2000) {
        // The 1 MiB limit is just larger than any answer here, so the read goes on to end of file
        // or the timeout. Bytes that arrive meanwhile are thrown away, so compare the answer
        // before calling this.
        read(1 << 20, ms);
        return eof_;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Resetting to -1 makes a second close, such as the destructor's, do nothing instead of
        // closing a descriptor number that may have been reused.
        fd_ = -1;
    }

private:
    int fd_ = -1;
    bool eof_ = false;
};

// The answer expected while a test has set neither plan nor handler. The plan with body "ok" in
// the continue test has to produce the same bytes.
const std::string OK_RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class TestAppServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the port
    // without checking it.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    TestAppServer server;
};

}  // namespace

// Two requests (Content-Length and chunked bodies) share one connection; both are
// recorded byte for byte with decoded bodies, and a second connection gets a new id.
TEST_F(TestAppServerTest, KeepAliveRecordsRequestsAndCountsConnections) {
    const std::string first = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    // The body has chunks of 5 and 3 bytes, a chunk extension and a trailer. Decoded it must be
    // the 8 bytes "helloabc", while the raw record keeps the sizes, the extension and the trailer.
    const std::string second =
        "PUT /b?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n";
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(first));
    EXPECT_EQ(c.read(OK_RESPONSE.size()), OK_RESPONSE);
    ASSERT_TRUE(c.send(second));
    EXPECT_EQ(c.read(OK_RESPONSE.size()), OK_RESPONSE);

    // The records are read with no wait once the answer is in, so this relies on the server
    // storing a request before it answers.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/a");
    EXPECT_EQ(reqs[0].version, "HTTP/1.1");
    EXPECT_EQ(reqs[0].body, "hello");
    EXPECT_EQ(reqs[0].raw, first);
    EXPECT_FALSE(reqs[0].chunked);
    EXPECT_EQ(reqs[1].target, "/b?q=1");
    EXPECT_EQ(reqs[1].body, "helloabc");
    EXPECT_TRUE(reqs[1].chunked);
    EXPECT_EQ(reqs[1].raw, second);
    // The lower-case name must find the header sent as "Transfer-Encoding". The fatal check comes
    // first because the next line dereferences the pointer.
    ASSERT_NE(reqs[1].header("transfer-encoding"), nullptr);
    EXPECT_EQ(*reqs[1].header("transfer-encoding"), "chunked");
    EXPECT_EQ(reqs[0].connectionId, 1);
    EXPECT_EQ(reqs[1].connectionId, 1);
    EXPECT_EQ(reqs[0].indexOnConnection, 1);
    EXPECT_EQ(reqs[1].indexOnConnection, 2);
    EXPECT_EQ(server.requestsOnConnection(1), 2);

    // The first client is still connected here, so id 2 comes from a second accepted connection
    // and not from a slot that became free.
    RawClient other;
    ASSERT_TRUE(other.connect(server.port()));
    ASSERT_TRUE(other.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(other.read(OK_RESPONSE.size()), OK_RESPONSE);
    EXPECT_EQ(server.lastRequest().connectionId, 2);
    EXPECT_EQ(server.acceptedConnections(), 2);
}

// Echo answers with exactly the bytes the request arrived with, chunk framing included.
TEST_F(TestAppServerTest, EchoReturnsTheRequestBytes) {
    ResponsePlan plan;
    plan.echo = true;
    server.setResponse(plan);
    const std::string request =
        "POST /echo HTTP/1.1\r\nHost: h\r\n$QVRA: 10.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "4\r\nbody\r\n0\r\n\r\n";
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(request));
    // The length covers the head as well as the body: 77 bytes of head and 14 of chunked body give
    // Content-Length 91.
    const std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
    EXPECT_EQ(c.read(expected.size()), expected);
}

namespace {
// One row of the framing table: wire is the complete expected answer, and chunkSize is 0 where the
// framing does not use it.
struct FramingCase {
    const char* name;
    TestFraming framing;
    size_t chunkSize;
    const char* wire;
    bool closes;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FramingCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FramingCase& fc, std::ostream* os) { *os << fc.name; }
}  // namespace

class TestAppServerFraming : public TestAppServerTest,
                             public ::testing::WithParamInterface<FramingCase> {};

// Each framing writes exactly the expected bytes and keeps or closes the connection.
TEST_P(TestAppServerFraming, WritesTheBodyAsPlanned) {
    const FramingCase& fc = GetParam();
    ResponsePlan plan;
    plan.headers = {{"X-Id", "7"}};
    plan.body = "abcdefgh";
    plan.framing = fc.framing;
    plan.chunkSize = fc.chunkSize;
    server.setResponse(plan);
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string wire = fc.wire;
    EXPECT_EQ(c.read(wire.size()), wire);
    // An open connection can only be shown by waiting out the full time, so that case gets 200 ms;
    // a closing one returns as soon as the end arrives and can afford 2000.
    EXPECT_EQ(c.seesEof(fc.closes ? 2000 : 200), fc.closes);
}

// All rows share the 8-byte body "abcdefgh". With chunk size 3 it goes out as 3, 3 and 2 bytes and
// then the zero chunk. UntilClose sends no length, so the close itself marks the end of the body.
// NoBody drops the planned body and announces no length. The lambda turns the row name into the
// test name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Framings, TestAppServerFraming,
    ::testing::Values(
        FramingCase{"ContentLength", TestFraming::ContentLength, 0,
                    "HTTP/1.1 200 OK\r\nX-Id: 7\r\nContent-Length: 8\r\n\r\nabcdefgh", false},
        FramingCase{"Chunked", TestFraming::Chunked, 3,
                    "HTTP/1.1 200 OK\r\nX-Id: 7\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "3\r\nabc\r\n3\r\ndef\r\n2\r\ngh\r\n0\r\n\r\n",
                    false},
        FramingCase{"UntilClose", TestFraming::UntilClose, 0,
                    "HTTP/1.1 200 OK\r\nX-Id: 7\r\nConnection: close\r\n\r\nabcdefgh", true},
        FramingCase{"NoBody", TestFraming::NoBody, 0, "HTTP/1.1 200 OK\r\nX-Id: 7\r\n\r\n", false}),
    [](const ::testing::TestParamInfo<FramingCase>& tpi) { return std::string(tpi.param.name); });

// A cut in the middle of the body delivers the head and the first bytes, then end of file.
TEST_F(TestAppServerTest, ClosesInTheMiddleOfTheBody) {
    ResponsePlan plan;
    plan.body = "0123456789";
    plan.closeAfterBodyBytes = 4;
    server.setResponse(plan);
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The head still promises 10 bytes although 4 follow. Asking for 1000 makes any byte sent past
    // the cut show up in the comparison.
    EXPECT_EQ(c.read(1000), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123");
    EXPECT_TRUE(c.seesEof());
}

// Delays hold back the head and the rest of the body for about the planned time.
TEST_F(TestAppServerTest, DelaysTheHeadAndTheBody) {
    ResponsePlan plan;
    plan.body = "0123456789";
    plan.delayBeforeHeadMs = 300;
    plan.delayAfterBodyBytes = 3;
    plan.delayInBodyMs = 300;
    server.setResponse(plan);
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The 100 ms wait must stay well below the 300 ms delay: it shows that nothing has come yet
    // and leaves time to spare on a slow machine.
    EXPECT_EQ(c.read(1, 100), "");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // Stops exactly where the second delay begins, after 3 of the 10 body bytes, so the next short
    // read falls inside that pause and 7 bytes remain for the last one.
    EXPECT_EQ(c.read(head.size() + 3), head + "012");
    EXPECT_EQ(c.read(1, 100), "");
    EXPECT_EQ(c.read(7), "3456789");
}

// "Expect: 100-continue": Send answers 100 first; Refuse answers at once without the
// body and closes; Ignore waits for the body without an interim answer.
TEST_F(TestAppServerTest, ContinueModes) {
    const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    {
        server.setContinueMode(ContinueMode::Send);
        RawClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_TRUE(c.send(head));
        // The interim answer is exactly 25 bytes long, so the final answer is left for the read
        // after the body has been sent.
        EXPECT_EQ(c.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(c.send("abc"));
        EXPECT_EQ(c.read(OK_RESPONSE.size()), OK_RESPONSE);
        EXPECT_EQ(server.lastRequest().body, "abc");
        EXPECT_TRUE(server.lastRequest().bodyRead);
    }
    {
        server.setContinueMode(ContinueMode::Refuse);
        ResponsePlan plan;
        plan.status = 417;
        plan.reason = "Expectation Failed";
        server.setResponse(plan);
        RawClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_TRUE(c.send(head));
        const std::string refusal = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(c.read(refusal.size()), refusal);
        EXPECT_FALSE(server.lastRequest().bodyRead);
        EXPECT_EQ(server.lastRequest().raw, head);
        // The client sends its body late, after the refusal. The server still has to end the
        // connection in order, because a reset would not count as end of file.
        ASSERT_TRUE(c.send("abc"));
        EXPECT_TRUE(c.seesEof());
    }
    {
        server.setContinueMode(ContinueMode::Ignore);
        // The 417 plan from the block before is still set on the server and has to be replaced.
        ResponsePlan ok;
        ok.body = "ok";
        server.setResponse(ok);
        RawClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_TRUE(c.send(head));
        EXPECT_EQ(c.read(1, 200), "");
        ASSERT_TRUE(c.send("abc"));
        EXPECT_EQ(c.read(OK_RESPONSE.size()), OK_RESPONSE);
        EXPECT_EQ(server.lastRequest().body, "abc");
    }
}

// The extended handshake request gets the built-in answer with the chosen status,
// is recorded exactly, and the connection stays open for the real request.
TEST_F(TestAppServerTest, AnswersTheExtendedHandshake) {
    const std::string handshake = "HEAD /_QV/EH HTTP/1.1\r\nHost: _QV_EH\r\n\r\n";
    const std::pair<int, std::string> cases[] = {
        {200, "HTTP/1.1 200 OK\r\nServer: tolvaro-test\r\nContent-Length: 0\r\n\r\n"},
        {503, "HTTP/1.1 503 Unavailable\r\nServer: tolvaro-test\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& [status, wire] : cases) {
        SCOPED_TRACE(status);
        server.setExtendedHandshakeStatus(status);
        RawClient c;
        ASSERT_TRUE(c.connect(server.port()));
        ASSERT_TRUE(c.send(handshake));
        EXPECT_EQ(c.read(wire.size()), wire);
        EXPECT_TRUE(server.lastRequest().extendedHandshake);
        EXPECT_EQ(server.lastRequest().raw, handshake);
        // An ordinary request on the same connection gets the normal 200 even after a 503
        // handshake, so the handshake status does not affect other answers.
        ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(c.read(OK_RESPONSE.size()), OK_RESPONSE);
    }
    // With status 0 the handler sees the handshake like any request.
    server.setExtendedHandshakeStatus(0);
    // Putting the target into the reason phrase makes the status line itself prove that the
    // handler was called.
    server.setHandler([](const TestRequest& r) {
        ResponsePlan seen;
        seen.reason = "Seen " + r.target;
        seen.framing = TestFraming::NoBody;
        return seen;
    });
    RawClient c;
    ASSERT_TRUE(c.connect(server.port()));
    ASSERT_TRUE(c.send(handshake));
    const std::string seen = "HTTP/1.1 200 Seen /_QV/EH\r\n\r\n";
    EXPECT_EQ(c.read(seen.size()), seen);
    EXPECT_FALSE(server.lastRequest().extendedHandshake);
}

// closeConnections ends idle keep-alive connections from the server side; stop refuses
// new connections and restart serves again on the same port.
TEST_F(TestAppServerTest, ClosesStopsAndRestartsOnTheSamePort) {
    RawClient idle;
    ASSERT_TRUE(idle.connect(server.port()));
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(idle.read(OK_RESPONSE.size()), OK_RESPONSE);
    server.closeConnections();
    EXPECT_TRUE(idle.seesEof());
    EXPECT_TRUE(server.waitForClosedConnections(1, 2000));

    // Saved before the stop, so that the refused connect and the one after the restart both aim at
    // the original port.
    const uint16_t port = server.port();
    server.stop();
    RawClient refused;
    EXPECT_FALSE(refused.connect(port));
    ASSERT_TRUE(server.restart());
    EXPECT_EQ(server.port(), port);
    RawClient again;
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(again.read(OK_RESPONSE.size()), OK_RESPONSE);
    // The counters carry on across the restart: one connection and one request before it, one of
    // each after it. The refused connect adds nothing.
    EXPECT_EQ(server.acceptedConnections(), 2);
    EXPECT_EQ(server.requestCount(), 2);
}

// Many clients at once each get their own connection and all their answers.
TEST_F(TestAppServerTest, ServesManyConcurrentConnections) {
    server.setHandler([](const TestRequest& r) {
        ResponsePlan plan;
        // Returning the target as the body makes every answer unique, so an answer delivered to
        // the wrong client fails the comparison.
        plan.body = r.target;
        return plan;
    });
    constexpr int CLIENTS = 32, REQUESTS = 5;
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed. The element type matters: vector<bool> packs neighbours together and would make
    // these writes race.
    std::vector<int> good(CLIENTS, 0);
    for (int i = 0; i < CLIENTS; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        // Threads only count successes; the checks come after the join.
        threads.emplace_back([&, i] {
            RawClient c;
            if (!c.connect(server.port())) return;
            for (int k = 0; k < REQUESTS; ++k) {
                // Client 3 in round 4 asks for "/3/4" and expects Content-Length 4 with that text
                // as body.
                std::string target = "/" + std::to_string(i) + "/" + std::to_string(k);
                std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                       std::to_string(target.size()) + "\r\n\r\n" + target;
                if (!c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return;
                if (c.read(expected.size()) == expected) good[i]++;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < CLIENTS; ++i) EXPECT_EQ(good[i], REQUESTS) << "client " << i;
    EXPECT_EQ(server.acceptedConnections(), CLIENTS);
    EXPECT_EQ(server.requestCount(), CLIENTS * REQUESTS);
    // Ids need not match the client index, since the threads connect in no fixed order; only the
    // total of 5 requests for each id is fixed.
    for (int id = 1; id <= CLIENTS; ++id) EXPECT_EQ(server.requestsOnConnection(id), REQUESTS);
}

// A connect to the silent listener stays pending; after release a new one completes.
TEST(SilentListenerTest, LeavesTheHandshakeUnansweredUntilReleased) {
    SilentListener silent;
    ASSERT_TRUE(silent.start());
    auto pendingConnect = [&](int waitMs) {
        // Non-blocking, so that connect returns EINPROGRESS at once and the wait is bounded by
        // poll instead of the kernel's long connect timeout.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(silent.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ::connect(fd, (sockaddr*)&addr, sizeof addr);
        bool connected = rc == 0;
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // A failed connect also wakes poll, so error and hang-up flags are ruled out before
            // the connection counts as made. A timeout returns 0 and gives false.
            connected = ::poll(&p, 1, waitMs) == 1 && !(p.revents & (POLLERR | POLLHUP));
        }
        ::close(fd);
        return connected;
    };
    EXPECT_FALSE(pendingConnect(300));
    // Each call opens and closes its own socket, so the second attempt is a new connect and not
    // the first one completing late.
    silent.release();
    EXPECT_TRUE(pendingConnect(2000));
}
