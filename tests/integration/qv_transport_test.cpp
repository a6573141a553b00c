/*
 * Drives a transport's connection pool and connect path over real loopback sockets and checks the
 * results, the exact log text and what the test server counted. The TransportTest fixture starts a
 * server and points an HTTP transport at it; its get() helper calls tolvaroGetStream, which hands
 * out a pooled stream or connects to the addresses in transport->serverAddress. A stream then
 * belongs to the test, which gives it back with transportStreamRelease or ends it with
 * destroyStream. Pool ages follow the clock set through osSetTime and osAdvanceTime, whereas
 * connect and handshake time-outs take real time. Separate tests cover the transport object, the
 * choice of a transport for a request and an HTTPS set-up without its library.
 */
#include "qv_transport.h"
#include "stream_round_trip.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib_rio.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_common_transport.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"
#include "test_app_server.h"

namespace {

using Clock = std::chrono::steady_clock;
// A fixed start for the settable clock, so that ages in the log messages come out as exact
// numbers.
constexpr int64_t T0 = 1700000000;

// The attribute lets the compiler check the arguments against the format. It stands on a
// declaration of its own because GCC does not accept it there on a definition.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // Longer text is cut to 511 characters plus the terminator, not written past the end.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// A chain of loopback addresses, one per port, built the way the resolver
// builds one, so that the transport can free it with freeaddrinfo.
addrinfo* loopbackAddresses(const std::vector<uint16_t>& ports) {
    addrinfo* head = nullptr;
    // Points at the link to fill next: first at head, later at the ai_next of the last node. For
    // two ports the first result lands in head and the second in the first one's ai_next, with no
    // special case for an empty chain.
    addrinfo** tail = &head;
    for (uint16_t port : ports) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // Without a socket type the resolver may return an entry for each type, and one port would
        // then be tried several times.
        hints.ai_socktype = SOCK_STREAM;
        // Both parts are numeric, so no name or service lookup takes place and the result does not
        // depend on the machine's resolver.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* one = nullptr;
        // On failure the chain built so far is returned, which is null if the first port fails.
        if (getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &one) != 0) return head;
        *tail = one;
        while (*tail != nullptr) tail = &(*tail)->ai_next;
    }
    return head;
}

// A port on which nothing listens: connecting there is refused at once.
uint16_t closedPort() {
    // Port 0 in the zeroed address makes the kernel pick a free port, and getsockname reads back
    // which one. The socket is closed without ever listening.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}


// Cast to unsigned so that comparisons with 0u and 1u do not mix signs.
size_t poolSize(Transport* t) {
    return (size_t)transportStreamCount(t);
}

bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// It does nothing, but it has to exist: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a system call.
void noopHandler(int) {}

// Installs a handler for SIGUSR1 without SA_RESTART, so that the signal
// interrupts a blocking connect or a poll with EINTR.
class InterruptingSignal {
public:
    // The zeroed action leaves sa_flags at 0, which is how SA_RESTART stays off. The handler that
    // was there before is kept for the destructor.
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = noopHandler;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

class TransportTest : public ::testing::Test {
protected:
    // The order matters: the clock is set before any stream can be stamped, the port is known once
    // the server has started, and the address is resolved from the host name and port set before
    // it.
    void SetUp() override {
        osSetTime(T0);
        ASSERT_TRUE(server.start());
        transport = transportCreate();
        ASSERT_NE(transport, nullptr);
        transportSetHostname(transport, "127.0.0.1");
        transportSetProtocol(transport, "http");
        transportSetPort(transport, server.port());
        ASSERT_EQ(transportSetServerAddress(transport), 1);
    }
    void TearDown() override {
        transportDestroy(transport);
        osSetTime(0);
    }
    // The old chain is freed first, since the transport holds just this one pointer to it. The new
    // chain is freed with the transport.
    void useAddresses(const std::vector<uint16_t>& ports) {
        freeaddrinfo(transport->serverAddress);
        transport->serverAddress = loopbackAddresses(ports);
        ASSERT_NE(transport->serverAddress, nullptr);
    }
    // Both outputs are reset before the call, so that a value left by an earlier call cannot
    // satisfy a check. The defaults are a 5 second connect time-out, a 10 second I/O time-out, no
    // extended handshake and a TTL of 0, under which pooled streams do not expire.
    Stream* get(int64_t connectTimeout = 5, int64_t ioTimeout = 10, int handshake = 0, int32_t ttl = 0,
                RequestInfo* info = nullptr) {
        status = -1;
        isNew = -1;
        return tolvaroGetStream(transport, info, &status, &isNew, connectTimeout, ioTimeout, handshake, ttl);
    }

    // Declared before the server, so it is capturing before the server is built and is destroyed
    // after it.
    LogCapture cap{LOG_TRACE};
    TestAppServer server;
    Transport* transport = nullptr;
    int status = -1;
    int isNew = -1;
};

}  // namespace

// Create, set, iterate and destroy: the messages and the last-added-first order of properties.
TEST(TransportObjectTest, SettersPropertiesAndDestroy) {
    LogCapture cap(LOG_TRACE);
    Transport* t = transportCreate();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, fmt("qv_transport: transportCreate: Created transport at %p", static_cast<void*>(t))));
    EXPECT_EQ(transportSetHostname(t, "app1"), 1);
    EXPECT_EQ(transportSetProtocol(t, "HTTPS"), 1);
    EXPECT_EQ(transportSetPort(t, 9443), 1);
    EXPECT_EQ(transportSetConnectionTTL(t, 28), 1);
    EXPECT_TRUE(cap.contains("qv_transport: transportSetHostname: Setting the hostname app1"));
    EXPECT_TRUE(cap.contains("qv_transport: transportSetProtocol: Setting the protocol HTTPS"));
    EXPECT_TRUE(cap.contains("qv_transport: transportSetPort: Setting the port 9443"));
    EXPECT_TRUE(cap.contains("qv_transport: transportSetConnectionTTL: Setting the ConnectionTTL 28"));
    EXPECT_STREQ(transportGetHostname(t), "app1");
    EXPECT_STREQ(transportGetProtocol(t), "HTTPS");
    EXPECT_EQ(transportGetPort(t), 9443);
    EXPECT_EQ(transportGetConnectionTTL(t), 28);
    for (const char* name : {"Keyring", "Stashfile"}) {
        Property* p = propertyCreate();
        ASSERT_NE(p, nullptr);
        propertySetName(p, name);
        EXPECT_EQ(transportAddProperty(t, p), 1);
    }
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_transport: transportAddProperty: Adding property Keyring"));
    // The caller holds the position of the walk; the first call sets it and each next call moves
    // it on.
    ListElement* cursor = nullptr;
    Property* first = transportGetFirstProperty(t, &cursor);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(propertyGetName(first), "Stashfile");
    EXPECT_STREQ(propertyGetName(transportGetNextProperty(t, &cursor)), "Keyring");
    EXPECT_EQ(transportGetNextProperty(t, &cursor), nullptr);
    EXPECT_EQ(transportStreamEnqueue(t, nullptr), 0);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_transport: transportStreamEnqueue: Tried to enqueue a NULL stream"));
    EXPECT_EQ(transportStreamPush(t, nullptr), 0);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_transport: transportStreamPush: Tried to push a NULL stream"));
    EXPECT_EQ(transportDestroy(t), 1);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_transport: transportDestroy: Destroying transport"));
    // Destroying a null transport counts as success.
    EXPECT_EQ(transportDestroy(nullptr), 1);
}

// A port the resolver cannot use gives the exact error and leaves no address behind.
TEST(TransportObjectTest, ResolveFailureIsReported) {
    LogCapture cap(LOG_TRACE);
    Transport* t = transportCreate();
    ASSERT_NE(t, nullptr);
    transportSetHostname(t, "127.0.0.1");
    // A good port first, so that an address is there to lose: after the failed call below the
    // getter must return null, not the old address for port 80.
    transportSetPort(t, 80);
    ASSERT_EQ(transportSetServerAddress(t), 1);
    ASSERT_NE(transportGetServerAddress(t), nullptr);
    transportSetPort(t, -1);
    EXPECT_EQ(transportSetServerAddress(t), 0);
    EXPECT_EQ(transportGetServerAddress(t), nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
        fmt("qv_transport: transportSetServerAddress: Failed to resolve address [127.0.0.1] and port [-1], error %d",
            EAI_SERVICE)))
        << cap.dump();
    transportDestroy(t);
}

// A new connection goes back to the pool after a complete response and is reused
// by the next request: one accepted connection serves both.
TEST_F(TransportTest, PooledConnectionIsReused) {
    Stream* s = get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, RC_OK);
    EXPECT_EQ(isNew, 1);
    // Copied before the release, after which the stream belongs to the pool and should not be read
    // by the test.
    const int socket = s->socket;
    EXPECT_TRUE(cap.containsFragment(
        fmt("qv_common: tolvaroGetStream: Created a new stream; queue was empty, socket = %d Local Port=", socket)));
    // Reading the response to its end is what makes the release below return 1.
    EXPECT_EQ(roundTrip(s, "/one"), "ok");
    EXPECT_EQ(transportStreamRelease(transport, s), 1);
    EXPECT_EQ(poolSize(transport), 1u);

    Stream* again = get();
    // The very same stream object comes back, not just the same socket number, which the kernel
    // could have reused for a new connection.
    ASSERT_EQ(again, s);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(status, RC_OK);
    EXPECT_TRUE(cap.containsFragment(fmt("qv_common: tolvaroGetStream: Using existing stream from transport 127.0.0.1:%d "
                                         "queue, socket = %d Local Port=", server.port(), socket)));
    EXPECT_EQ(roundTrip(again, "/two"), "ok");
    EXPECT_EQ(transportStreamRelease(transport, again), 1);
    EXPECT_EQ(server.acceptedConnections(), 1);
    EXPECT_EQ(server.requestsOnConnection(1), 2);
}

struct TtlCase {
    int32_t ttl;
    int64_t age;
    bool reused;
};
// GoogleTest finds this by argument-dependent lookup and uses it to name the parameters in its
// output; without it the struct would be shown as raw bytes.
void PrintTo(const TtlCase& c, std::ostream* os) { *os << "ttl " << c.ttl << ", age " << c.age; }

class TransportTtlTest : public TransportTest, public ::testing::WithParamInterface<TtlCase> {};

// A pooled connection idle for longer than the TTL is destroyed as too old; a TTL
// below 1 never expires one; an age equal to the TTL is still young enough.
TEST_P(TransportTtlTest, AgeDecidesReuse) {
    const TtlCase& c = GetParam();
    Stream* s = get();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(roundTrip(s, "/"), "ok");
    ASSERT_EQ(transportStreamRelease(transport, s), 1);
    // The release stamped the stream with the current set time, so moving the clock ages it
    // without a real wait.
    osAdvanceTime(c.age);
    // The TTL is given when a stream is taken, not when it is released. With TTL 28 and age 30 the
    // stream is destroyed and the server accepts a second connection; with TTL 30 and age 30 it is
    // reused and the count stays at 1.
    Stream* next = get(5, 10, 0, c.ttl);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(isNew, c.reused ? 0 : 1);
    EXPECT_EQ(cap.contains(fmt("qv_common: tolvaroGetStream: Destroying queued stream; socket too old (age %lld)", (long long)c.age)),
              !c.reused);
    EXPECT_EQ(roundTrip(next, "/"), "ok");
    EXPECT_EQ(server.acceptedConnections(), c.reused ? 1 : 2);
    transportStreamRelease(transport, next);
}

INSTANTIATE_TEST_SUITE_P(Ttl, TransportTtlTest,
                         ::testing::Values(TtlCase{28, 30, false}, TtlCase{0, 30, true}, TtlCase{-1, 100000, true},
                                           TtlCase{30, 30, true}, TtlCase{1, 2, false}));

// With an expired connection at the head of the pool the next, younger one is used.
TEST_F(TransportTest, ExpiredHeadIsSkippedForTheNextPooled) {
    // Both streams are taken before either is released, otherwise the second call would get the
    // first one back from the pool. Neither has sent a request, and a stream with no response
    // outstanding can be pooled too.
    Stream* older = get();
    Stream* younger = get();
    ASSERT_NE(older, nullptr);
    ASSERT_NE(younger, nullptr);
    ASSERT_EQ(transportStreamRelease(transport, older), 1);  // stamped T0
    osAdvanceTime(10);
    ASSERT_EQ(transportStreamRelease(transport, younger), 1);  // stamped T0 + 10
    osAdvanceTime(20);
    // At T0 + 30 the older stream is 30 seconds old and the younger one 20, so a TTL of 28 falls
    // between them.
    Stream* s = get(5, 10, 0, 28);
    EXPECT_EQ(s, younger);
    EXPECT_EQ(isNew, 0);
    EXPECT_TRUE(cap.contains("qv_common: tolvaroGetStream: Destroying queued stream; socket too old (age 30)"));
    // The older stream was destroyed and the younger one taken, so nothing is left in the pool.
    EXPECT_EQ(poolSize(transport), 0u);
    destroyStream(s);
}

// A pooled connection that the server closed is destroyed as already closed and a new one is made.
TEST_F(TransportTest, ConnectionClosedByPeerIsDestroyed) {
    Stream* s = get();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(roundTrip(s, "/"), "ok");
    const int socket = s->socket;
    ASSERT_EQ(transportStreamRelease(transport, s), 1);
    server.closeConnections();
    // The close has to have happened before the pool looks at the socket; otherwise the connection
    // would still seem open and be handed out.
    ASSERT_TRUE(server.waitForClosedConnections(1, 2000));
    // The 3 seconds show up as the age in the message. The TTL is 0 here, so age is not what gets
    // the stream destroyed.
    osAdvanceTime(3);
    Stream* fresh = get();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(isNew, 1);
    EXPECT_TRUE(cap.contains(fmt("qv_common: tolvaroSocketIsClosed: socket %d was closed by peer", socket)));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroGetStream: Destroying queued stream; socket already closed (age: 3)"))
        << cap.dump();
    EXPECT_EQ(roundTrip(fresh, "/"), "ok");
    EXPECT_EQ(server.acceptedConnections(), 2);
    destroyStream(fresh);
}

// Only a connection whose response was read to its end, without error or end of
// file, goes back to the pool; the next user of the pool never reads someone
// else's response.
TEST_F(TransportTest, ReleasePoolsOnlyCleanConnections) {
    // The body repeats the request's target, so an answer that belongs to another request is
    // recognised by its text. For "/close" the body ends with the connection, which is how the end
    // of file case comes about.
    server.setHandler([](const TestRequest& r) {
        ResponsePlan p;
        p.body = r.target;
        if (r.target == "/close") p.framing = TestFraming::UntilClose;
        return p;
    });
    // The spoil functions capture nothing, which is what lets the lambdas convert to plain
    // function pointers. Each one leaves the stream in the state that the release has to judge.
    struct Case {
        const char* name;
        void (*spoil)(Stream*);
        bool pooled;
    };
    const Case cases[] = {
        {"read to the end", [](Stream* s) { EXPECT_EQ(roundTrip(s, "/full"), "/full"); }, true},
        {"body left unread",
         [](Stream* s) {
             std::string request = "GET /unread-body HTTP/1.1\r\nHost: t\r\n\r\n";
             writeBuffer(s, request.data(), (int)request.size());
             rflushout(s->rio);
             char line[256];
             readLine(s, line, sizeof line);  // the status line only
         },
         false},
        {"marked closing",
         [](Stream* s) {
             EXPECT_EQ(roundTrip(s, "/closing"), "/closing");
             setStreamIsClosing(s, 1);
         },
         false},
        {"end of file",
         [](Stream* s) {
             std::string request = "GET /close HTTP/1.1\r\nHost: t\r\n\r\n";
             writeBuffer(s, request.data(), (int)request.size());
             rflushout(s->rio);
             char sink[512];
             // Reads on until nothing more comes, so the whole body has been consumed and the end
             // of file is the one thing that keeps the stream out of the pool.
             while (readBuffer(s, sink, sizeof sink) > 0) {
             }
         },
         false},
        {"error flag", [](Stream* s) { s->rio->errorFlags |= RIO_READ_FAILED; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stream* s = get();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(isNew, 1);
        c.spoil(s);
        // The release takes the stream over in both outcomes, so s is not used or destroyed again
        // here even when it was not pooled.
        EXPECT_EQ(transportStreamRelease(transport, s), c.pooled ? 1 : 0);
        EXPECT_EQ(poolSize(transport), c.pooled ? 1u : 0u);
        // whoever takes a connection next gets its own answer
        Stream* next = get();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(isNew, c.pooled ? 0 : 1);
        EXPECT_EQ(roundTrip(next, "/mine"), "/mine");
        // Destroyed, not released, so the pool is empty for the next case and its first stream is
        // new.
        destroyStream(next);
    }
}

// A connect that gets no answer ends after the connect time-out with "Connect timeout fired".
TEST_F(TransportTest, ConnectTimeoutAgainstAnUnansweringListener) {
    SilentListener silent;
    ASSERT_TRUE(silent.start());
    useAddresses({silent.port()});
    // Measured with the steady clock, because the connect wait takes real time and does not follow
    // the clock set by osSetTime.
    auto start = Clock::now();
    Stream* s = get(1, 10);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(status, RC_SERVER_ERROR);
    // The lower bound allows for rounding of the 1 second time-out. The upper bound shows that the
    // 10 second I/O time-out was not used for the connect.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "qv_common: tolvaroGetStream: Have a connect timeout of 1; Setting socket to "
                                          "not block for the connect using FIONBIO"));
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroGetStream: Connect timeout fired")) << cap.dump();
    EXPECT_TRUE(cap.containsFragment("closed - failed non-blocking connect"));
}

// A signal during the connect wait does not cut it short: poll resumes for the time that remains.
TEST_F(TransportTest, ConnectWaitSurvivesSignals) {
    SilentListener silent;
    ASSERT_TRUE(silent.start());
    useAddresses({silent.port()});
    // Must be in place before the first signal is sent, as SIGUSR1 would otherwise end the
    // process.
    InterruptingSignal signal;
    std::atomic<bool> done{false};
    Stream* s = nullptr;
    Clock::duration elapsed{};
    // The worker writes s and elapsed without a lock; that is sound because the test reads them
    // after the join. The done flag is read while the worker runs, so it is atomic.
    std::thread worker([&] {
        auto start = Clock::now();
        s = get(1, 10);
        elapsed = Clock::now() - start;
        done = true;
    });
    pthread_t target = worker.native_handle();
    // A signal every 50 ms gives about 20 during the 1 second wait. If poll started again with the
    // full second each time, the wait would not end while signals kept coming; if it gave up on
    // the first EINTR, the elapsed time would fall far short of 900 ms.
    while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    EXPECT_EQ(s, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroGetStream: Connect timeout fired")) << cap.dump();
    EXPECT_FALSE(cap.containsFragment("Failed to connect; OS err ="));
}

// The first address does not answer, the second does: the second one serves.
TEST_F(TransportTest, SecondAddressIsTriedAfterATimeout) {
    SilentListener silent;
    ASSERT_TRUE(silent.start());
    // The silent listener comes first, so the server is reached only after a full 1 second wait on
    // the first address.
    useAddresses({silent.port(), server.port()});
    Stream* s = get(1, 10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, RC_OK);
    EXPECT_TRUE(cap.contains("qv_common: tolvaroGetStream: Connect timeout fired"));
    EXPECT_EQ(roundTrip(s, "/"), "ok");
    destroyStream(s);
}

struct AddressCase {
    const char* name;
    std::vector<bool> listening;  // per address: true for the test server, false for a refusing port
    int64_t connectTimeout;
    int expectedStatus;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class TransportAddressTest : public TransportTest, public ::testing::WithParamInterface<AddressCase> {};

// Addresses are tried in order; only the outcome of the last one decides the status.
TEST_P(TransportAddressTest, TriesEachAddressInOrder) {
    const AddressCase& c = GetParam();
    std::vector<uint16_t> ports;
    // The flags {false, true} become a refusing port followed by the server's port, so position in
    // the vector is position in the address chain.
    for (bool up : c.listening) ports.push_back(up ? server.port() : closedPort());
    useAddresses(ports);
    Stream* s = get(c.connectTimeout, 10);
    EXPECT_EQ(status, c.expectedStatus);
    EXPECT_EQ(s != nullptr, c.expectedStatus == RC_OK);
    // When the first address is the good one, the refusing port behind it leaves no mark on the
    // result, so no failure message is looked for.
    if (!c.listening[0]) {
        // A blocking connect returns the refusal itself, so the exact errno is checked. A
        // non-blocking one can fail at once or be found to have failed after the wait, so either
        // text is accepted.
        if (c.connectTimeout == 0)
            EXPECT_TRUE(cap.contains(fmt("qv_common: tolvaroGetStream: Failed to connect to app server on host "
                                         "'127.0.0.1', OS err=%d", ECONNREFUSED)))
                << cap.dump();
        else
            EXPECT_TRUE(cap.containsFragment("failed non-blocking connect") ||
                        cap.containsFragment("failed to connect"));
    }
    if (s != nullptr) {
        EXPECT_EQ(roundTrip(s, "/"), "ok");
        destroyStream(s);
    }
}

// The last argument turns the name field into the test's name suffix, which GoogleTest limits to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Addresses, TransportAddressTest,
    ::testing::Values(AddressCase{"RefusedThenGoodBlocking", {false, true}, 0, RC_OK},
                      AddressCase{"RefusedThenGoodTimed", {false, true}, 5, RC_OK},
                      AddressCase{"GoodThenRefused", {true, false}, 5, RC_OK},
                      AddressCase{"AllRefused", {false, false}, 0, RC_SERVER_ERROR},
                      AddressCase{"AllRefusedTimed", {false, false, false}, 5, RC_SERVER_ERROR}),
    [](const ::testing::TestParamInfo<AddressCase>& tpi) { return std::string(tpi.param.name); });

// A blocking connect interrupted by a signal gets a second chance on a fresh socket,
// which succeeds once the listener answers and fails when it is interrupted too.
TEST_F(TransportTest, SecondChanceConnectAfterEintr) {
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "succeeds" : "fails");
        // The loop below waits for a log line that the first pass has already written. Without the
        // clear, the second pass would start signalling before its connect had begun.
        cap.clear();
        SilentListener silent;
        ASSERT_TRUE(silent.start());
        useAddresses({silent.port()});
        InterruptingSignal signal;
        std::atomic<bool> done{false};
        Stream* s = nullptr;
        std::thread worker([&] {
            s = get(0, 10);
            done = true;
        });
        while (!cap.contains("qv_common: tolvaroGetStream: calling blocking connect"))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The line is logged before the connect call, so the worker gets a little more time to be
        // inside the call when the signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (answer) {
            // The listener is released before the signal, so that the second attempt, which the
            // signal brings about, meets a listener that answers.
            silent.release();
            pthread_kill(worker.native_handle(), SIGUSR1);
        } else {
            // One signal would interrupt the first connect only. Repeating it until the worker is
            // done also interrupts the second chance, so both attempts end with EINTR.
            while (!done) {
                pthread_kill(worker.native_handle(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        worker.join();
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, fmt("qv_common: tolvaroGetStream: Failed to connect to app server on host "
                                                  "'127.0.0.1', OS err=%d", EINTR)))
            << cap.dump();
        EXPECT_TRUE(cap.containsFragment("closed - failed to connect"));
        if (answer) {
            EXPECT_NE(s, nullptr);
            EXPECT_EQ(status, RC_OK);
            EXPECT_TRUE(cap.contains("qv_common: Second chance connect succeeded"));
            destroyStream(s);
        } else {
            EXPECT_EQ(s, nullptr);
            EXPECT_EQ(status, RC_SERVER_ERROR);
            EXPECT_TRUE(cap.contains(fmt("qv_common: Second chance connect failed OS err=%d", EINTR)));
        }
    }
}

// One row per way of combining the two time-outs, with the resulting mode of the socket and a
// message that the path taken must log.
struct BlockingCase {
    int64_t connectTimeout;
    int64_t ioTimeout;
    bool nonBlocking;
    const char* message;
};
void PrintTo(const BlockingCase& c, std::ostream* os) {
    *os << "connect " << c.connectTimeout << ", io " << c.ioTimeout;
}

class TransportBlockingTest : public TransportTest, public ::testing::WithParamInterface<BlockingCase> {};

// A connected socket is non-blocking exactly when it has an I/O time-out; a
// negative connect time-out connects blocking without announcing it.
TEST_P(TransportBlockingTest, SocketModeFollowsTheIoTimeout) {
    const BlockingCase& c = GetParam();
    Stream* s = get(c.connectTimeout, c.ioTimeout);
    ASSERT_NE(s, nullptr);
    // The mode used for the connect does not carry over. With {5, 0} the socket is non-blocking
    // for the timed connect and is then set back to blocking; with {0, 10} it connects blocking
    // and is made non-blocking afterwards for the I/O time-out.
    EXPECT_EQ(isNonBlocking(s->socket), c.nonBlocking);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, c.message)) << cap.dump();
    // only a connect time-out of exactly 0 announces the blocking connect
    EXPECT_EQ(cap.contains("qv_common: tolvaroGetStream: calling blocking connect"), c.connectTimeout == 0);
    EXPECT_EQ(roundTrip(s, "/"), "ok");
    destroyStream(s);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TransportBlockingTest,
    ::testing::Values(
        BlockingCase{5, 0, false, "qv_common: tolvaroGetStream: Reseting socket to block"},
        BlockingCase{5, 10, true, "qv_common: tolvaroGetStream: Setting socket to non-block for ServerIOTimeout over HTTP"},
        BlockingCase{0, 10, true, "qv_common: tolvaroGetStream: calling blocking connect"},
        BlockingCase{0, 0, false, "qv_common: tolvaroGetStream: calling blocking connect"},
        BlockingCase{-1, 0, false, "qv_common: tolvaroGetStream: Getting the stream to the app server"}));

struct HandshakeCase {
    const char* name;
    int status;          // built-in answer, or 0 for the raw reply below
    const char* raw;     // written verbatim, then the server closes
    bool connected;
    const char* message;
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class TransportHandshakeTest : public TransportTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The extended handshake: 200 with headers (with or without a reason phrase) gives the
// connection with its head consumed; 503, a status line without a code or a head cut off
// before its blank line give no connection.
TEST_P(TransportHandshakeTest, AnswersDecide) {
    const HandshakeCase& c = GetParam();
    server.setExtendedHandshakeStatus(c.status);
    // Status 0 switches off the built-in handshake answer, so the planned response is what the
    // handshake request gets.
    if (c.status == 0) {
        ResponsePlan plan;
        plan.raw = c.raw;
        plan.closeAfterResponse = true;
        // An empty raw text stands for a server that closes without sending a byte.
        plan.closeWithoutAnswer = plan.raw.empty();
        server.setResponse(plan);
    }
    Stream* s = get(5, 10, 1);
    EXPECT_EQ(s != nullptr, c.connected);
    EXPECT_EQ(status, c.connected ? RC_OK : RC_SERVER_ERROR);
    // Fatal on failure, because the next line indexes the first request and would read past an
    // empty vector.
    ASSERT_GE(server.requestCount(), 1);
    EXPECT_EQ(server.requests()[0].raw, "HEAD /_QV/EH HTTP/1.1\r\nHost: _QV_EH\r\n\r\n");
    EXPECT_TRUE(cap.contains(c.message)) << cap.dump();
    if (c.connected && c.status == 0) {
        destroyStream(s);  // the raw answer ends the connection
    } else if (c.connected) {
        EXPECT_EQ(roundTrip(s, "/after"), "ok");  // nothing of the handshake's head is left over
        // The handshake's HEAD and the request for "/after" make two requests on one connection,
        // which shows that the handshake ran on the stream that was handed out.
        EXPECT_EQ(server.requestsOnConnection(1), 2);
        destroyStream(s);
    } else {
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroGetStream: Extended handshake failed"));
        EXPECT_TRUE(cap.containsFragment("closed - failed ExtendedHandshake"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Handshakes, TransportHandshakeTest,
    ::testing::Values(
        HandshakeCase{"Ok", 200, "", true, "ExtendedHandshake-Response:   HTTP/1.1 200 OK"},
        HandshakeCase{"Unavailable", 503, "", false,
                      "qv_common: tolvaroExtendedHandshake: failed to get 200 response, will not send request"},
        HandshakeCase{"NoReasonPhrase", 0, "HTTP/1.1 200\r\n\r\n", true,
                      "ExtendedHandshake-Response:   HTTP/1.1 200"},
        HandshakeCase{"ShortStatusLine", 0, "HTTP/1.1 OK\r\n\r\n", false,
                      "qv_common: tolvaroExtendedHandshake: Failed to read correct number of args for response"},
        HandshakeCase{"HeadCutOff", 0, "HTTP/1.1 200 OK\r\nServer: x\r\n", false,
                      "qv_common: tolvaroExtendedHandshake: Failed to read the extended handshake response"},
        HandshakeCase{"NoAnswer", 0, "", false,
                      "qv_common: tolvaroExtendedHandshake: Failed to read the extended handshake response"}),
    [](const ::testing::TestParamInfo<HandshakeCase>& tpi) { return std::string(tpi.param.name); });

// With useConnectTimeoutForHandshake the handshake waits only the connect time-out.
TEST_F(TransportTest, HandshakeUsesTheShortenedTimeout) {
    server.setExtendedHandshakeStatus(0);
    ResponsePlan slow;
    // The 4 second delay lies between the two time-outs. Waiting for the I/O time-out of 10 would
    // let the handshake succeed after 4 seconds, while the connect time-out of 1 ends it well
    // below the 3 second bound.
    slow.delayBeforeHeadMs = 4000;
    server.setResponse(slow);
    RequestInfo info;
    requestInfoInit(&info);
    info.useConnectTimeoutForHandshake = 1;
    auto start = Clock::now();
    Stream* s = get(1, 10, 1, 0, &info);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(s, nullptr);
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroGetStream: Extended handshake failed using shortened "
                                          "timeout of (connectTimeout) 1"))
        << cap.dump();
}

// closeKeepAliveStreams empties the pool and closes every pooled connection.
TEST_F(TransportTest, CloseKeepAliveStreamsEmptiesThePool) {
    std::vector<int> sockets;
    std::vector<Stream*> streams;
    // All three streams are taken before any is released, so each call has to open a new
    // connection. Their socket numbers are noted now because the streams are gone by the time the
    // log is checked.
    for (int i = 0; i < 3; ++i) {
        Stream* s = get();
        ASSERT_NE(s, nullptr);
        sockets.push_back(s->socket);
        streams.push_back(s);
    }
    for (Stream* s : streams) ASSERT_EQ(transportStreamRelease(transport, s), 1);
    closeKeepAliveStreams(transport);
    EXPECT_EQ(poolSize(transport), 0u);
    for (int socket : sockets)
        EXPECT_TRUE(cap.contains(fmt("qv_common: closeKeepAliveStreams: Destroying the stream; from transport "
                                     "127.0.0.1:%d queue, socket = %d", server.port(), socket)));
    // The server notices the closes on its own time, so the test waits up to 3 seconds instead of
    // checking at once.
    EXPECT_TRUE(server.waitForClosedConnections(3, 3000));
}

// The transport's copy of "ASDisableNagle" switches TCP_NODELAY on for new connections.
TEST_F(TransportTest, NagleFollowsTheTransportsConfiguration) {
    for (int disable : {0, 1}) {
        SCOPED_TRACE(disable);
        transport->disableNagle = disable;
        cap.clear();
        Stream* s = get();
        ASSERT_NE(s, nullptr);
        int on = 0;
        socklen_t len = sizeof on;
        getsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, &on, &len);
        // The option is read back from the kernel and compared with zero, as any nonzero value
        // means on.
        EXPECT_EQ(on != 0, disable == 1);
        EXPECT_EQ(cap.contains("qv_common: maybeDisableNagling: Nagle disabled."), disable == 1);
        // Destroyed rather than released: a pooled stream would be reused on the second pass and
        // keep the option it was created with.
        destroyStream(s);
    }
}

// tolvaroSocketIsClosed: an idle open socket is open; unasked bytes or a close make it "closed".
TEST_F(TransportTest, SocketIsClosedDetectsReadability) {
    Stream* s = get();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(tolvaroSocketIsClosed(s->socket), 0);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_common: tolvaroSocketIsClosed: Checking to see if socket is still open"));
    std::string request = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
    writeBuffer(s, request.data(), (int)request.size());
    rflushout(s->rio);
    // This shows that the request has arrived, not that the response is back, so the loop below
    // polls for up to 200 times 5 ms, about a second.
    ASSERT_TRUE(server.waitForRequests(1, 2000));
    for (int i = 0; i < 200 && tolvaroSocketIsClosed(s->socket) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tolvaroSocketIsClosed(s->socket), 1);  // the unread response
    destroyStream(s);
}

namespace {

// The port lists are in the order in which the search meets them. The expected case number is the
// one the log message prints, and expectSecure tells from which of the server's two lists the
// choice must come.
struct FindCase {
    const char* name;
    bool secure;
    std::vector<int> httpsPorts;  // in list order
    std::vector<int> httpPorts;
    std::vector<int> vhostPorts;
    int expectedCase;  // 0: not found
    bool expectSecure;
    int expectedPort;
};
void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

// Builds a list of transports in the given order (listAdd puts each at the head,
// so they are added from the back).
int fillTransports(List* list, const std::vector<int>& ports) {
    // For {9443, 9444} this adds 9444 and then 9443, which leaves 9443 at the head. The return
    // value is for the server's separate count field.
    for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
        Transport* t = transportCreate();
        transportSetHostname(t, "app");
        transportSetPort(t, *it);
        listAdd(list, t);
    }
    return (int)ports.size();
}

}  // namespace

class FindTransportTest : public ::testing::TestWithParam<FindCase> {};

// The six cases of the choice, and no transport at all.
TEST_P(FindTransportTest, ChoosesByScheme) {
    const FindCase& c = GetParam();
    LogCapture cap(LOG_TRACE);
    Server* server = serverCreate();
    ASSERT_NE(server, nullptr);
    // The lists are filled directly with listAdd, so the counts that the choice depends on have to
    // be set by hand.
    server->secureTransportCount = fillTransports(server->secureTransports, c.httpsPorts);
    server->transportCount = fillTransports(server->transports, c.httpPorts);
    VhostGroup* group = vhostGroupCreate();
    ASSERT_NE(group, nullptr);
    for (int port : c.vhostPorts) {
        Vhost* v = vhostCreate();
        vhostSetPort(v, port);
        ASSERT_EQ(vhostGroupAddVhost(group, v), 1);
    }
    RequestInfo info;
    requestInfoInit(&info);
    // The request info keeps a pointer to this buffer, so it has to live until the search is over.
    // The mixed spelling, "HTTPS" and "http", also shows that the scheme is compared without
    // regard to case.
    char scheme[8];
    strcpy(scheme, c.secure ? "HTTPS" : "http");
    info.extRequestInfo.scheme = scheme;
    QVRequest request;
    requestInit(&request);
    request.requestInfo = &info;
    request.server = server;
    request.vhostGroup = group;

    int rc = tolvaroFindTransport(&request);
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "qv_common: tolvaroFindTransport: Finding the transport"));
    if (c.expectedCase == 0) {
        EXPECT_EQ(rc, RC_NOT_FOUND);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_common: tolvaroFindTransport: Unable to find a transport"));
        EXPECT_EQ(request.transport, nullptr);
    } else {
        EXPECT_EQ(rc, RC_OK);
        ASSERT_NE(request.transport, nullptr);
        EXPECT_EQ(transportGetPort(request.transport), c.expectedPort);
        ListElement* cursor = nullptr;
        bool inSecure = false;
        // The port alone does not say which list the transport came from, so the secure list is
        // walked and compared by pointer.
        for (Transport* t = serverGetFirstSSLTransport(server, &cursor); t != nullptr;
             t = serverGetNextSSLTransport(server, &cursor))
            inSecure = inSecure || t == request.transport;
        EXPECT_EQ(inSecure, c.expectSecure);
        // The chosen host and port are also copied into the request info, so both places have to
        // agree.
        EXPECT_STREQ(requestInfoGetTransportHostname(&info), "app");
        EXPECT_EQ(requestInfoGetTransportPort(&info), c.expectedPort);
        EXPECT_TRUE(cap.containsAt(LOG_DETAIL, fmt("qv_common: tolvaroFindTransport: Setting the transport(case %d): "
                                                   "app on port %d", c.expectedCase, c.expectedPort)))
            << cap.dump();
    }
    vhostGroupDestroy(group);
    serverDestroy(server);
}

// Cases 1 to 4 are settled by lists with a single transport. With several, the virtual host ports
// decide: {80, 9444} against {9443, 9444} matches 9444, which is case 5. If no port matches, as
// with {80} against {9080, 9081}, the head of the list, 9080, is taken as case 6. A secure request
// with no HTTPS transport falls back to the HTTP list.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTransportTest,
    ::testing::Values(
        FindCase{"SecureOneHttpsOneHttp", true, {9443}, {9080}, {}, 1, true, 9443},
        FindCase{"PlainOneHttp", false, {9443}, {9080}, {}, 2, false, 9080},
        FindCase{"SecureOnlyHttp", true, {}, {9080}, {}, 3, false, 9080},
        FindCase{"PlainOnlyHttps", false, {9443}, {}, {}, 4, true, 9443},
        FindCase{"PlainTwoHttpsVhostPort", false, {9443, 9444}, {}, {80, 9444}, 5, true, 9444},
        FindCase{"SecureTwoHttpsVhostPort", true, {9443, 9444}, {9080}, {9443}, 5, true, 9443},
        FindCase{"PlainTwoHttpNoVhostMatch", false, {}, {9080, 9081}, {80}, 6, false, 9080},
        FindCase{"SecureNoHttpsTwoHttp", true, {}, {9080, 9081}, {9081}, 5, false, 9081},
        FindCase{"NoTransports", false, {}, {}, {80}, 0, false, 0},
        FindCase{"SecureNoTransports", true, {}, {}, {}, 0, false, 0}),
    [](const ::testing::TestParamInfo<FindCase>& tpi) { return std::string(tpi.param.name); });

// Without a library an HTTPS transport cannot be set up: the install root is
// missing, or the library does not load from it.
TEST(TransportSecurityTest, FailsWithoutTheSecurityLibrary) {
    LogCapture cap(LOG_TRACE);
    Transport* t = transportCreate();
    ASSERT_NE(t, nullptr);
    // The test means something only while no library is loaded, since a loaded one would take the
    // set-up past the messages checked here.
    ASSERT_EQ(securityLibraryLoaded, 0);
    // The install root is a setting of the whole process. If it is already set, the check for a
    // missing root is skipped, and the load from a wrong root is still tested.
    const char* before = configGetPluginInstallRoot();
    if (before == nullptr) {
        EXPECT_EQ(transportInitializeSecurity(t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_transport: transportInitializeSecurity:security library not found. "
                                              "PluginInstallRoot is not defined."))
            << cap.dump();
    }
    ASSERT_EQ(configSetPluginInstallRoot("/nonexistent-install-root"), 1);
    // Cleared so that the messages below come from the attempt with the new root.
    cap.clear();
    EXPECT_EQ(transportInitializeSecurity(t, nullptr, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, fmt("qv_transport: transportInitializeSecurity: transport=%p; VESCOR Library "
                                              "not yet loaded", static_cast<void*>(t))));
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_transport : transportInitializeSecurity: security library loading from "
                                          "/nonexistent-install-root/vsc8/vsc8_64"));
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "qv_transport: transportInitializeSecurity: Unable to load security library"))
        << cap.dump();
    EXPECT_EQ(transportGetSecurityConfig(t), nullptr);
    transportDestroy(t);
}
