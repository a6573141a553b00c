// Streams over real loopback connections, plain and through the toolkit stand-in.
#include "lib_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "lib_security_config.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "qv_common.h"
#include "tls_standin.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool isNonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

std::atomic<int> sigpipeCount{0};
void onSigpipe(int) { sigpipeCount++; }

/* plain streams */

class PlainStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open()); }
    void TearDown() override { destroyStream(stream); }

    Stream* open(int64_t shortTimeout, int64_t ioTimeout) {
        EXPECT_EQ(setnonblock(pair.client), 0);
        int status = -1;
        stream = openStream(pair.client, shortTimeout, ioTimeout, nullptr, &status);
        EXPECT_EQ(status, RC_OK);
        if (stream != nullptr) pair.releaseClient();
        return stream;
    }

    LoopbackPair pair;
    Stream*      stream = nullptr;
};

// A plain stream's handle waits with the I/O time-out and keeps the short one
// for the interim waits of its users.
TEST_F(PlainStreamTest, OpenSetsTheTimeouts) {
    LogCapture cap(LOG_DEBUG);
    int fd = pair.client;
    ASSERT_NE(open(5, 60), nullptr);
    EXPECT_EQ(stream->socket, fd);
    EXPECT_EQ(stream->tlsConnection, nullptr);
    EXPECT_EQ(stream->partnerCert, nullptr);
    EXPECT_EQ(stream->closing, 0);
    EXPECT_EQ(stream->rio->currentTimeout, 60);
    EXPECT_EQ(stream->rio->ioTimeout, 60);
    EXPECT_EQ(stream->rio->shortTimeout, 5);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "lib_stream: openStream: Opening the  stream soc=" +
                                              std::to_string(fd) + " short_t=5"))
        << cap.dump();
}

// Lines and buffers pass through; a line whose stated length differs from the
// text fails even though its bytes were buffered; a read at end of file gives -1.
TEST_F(PlainStreamTest, LinesAndBuffers) {
    ASSERT_NE(open(0, 2), nullptr);
    EXPECT_EQ(writeLine(stream, "GET / HTTP/1.1\r\n", 16), 16);
    EXPECT_EQ(writeLine(stream, "abc", 5), -1);
    EXPECT_EQ(writeBuffer(stream, "0123456789", 10), 10);
    EXPECT_EQ(flushStream(stream), 1);
    char received[64] = {};
    EXPECT_EQ(peerReadExactly(pair.server, received, 29, 1000), 29);
    EXPECT_EQ(std::string(received), "GET / HTTP/1.1\r\nabc0123456789");

    ASSERT_TRUE(peerWriteAll(pair.server, "HTTP/1.1 200 OK\r\nbody", 21));
    pair.closeServer();
    char line[64];
    ASSERT_EQ(readLine(stream, line, sizeof line), line);
    EXPECT_EQ(std::string(line), "HTTP/1.1 200 OK\r\n");
    char body[64];
    EXPECT_EQ(readBuffer(stream, body, sizeof body), 4);
    EXPECT_EQ(std::string(body, 4), "body");
    EXPECT_EQ(readBuffer(stream, body, sizeof body), -1);
    EXPECT_EQ(reof(stream->rio), 1);
    EXPECT_EQ(readLine(stream, line, sizeof line), nullptr);
}

// The fields the core looks at to decide pooling, and the stop of a stream's
// socket: later I/O fails at once and the peer sees the connection end.
TEST_F(PlainStreamTest, ClosingFlagAndStoppedSocket) {
    ASSERT_NE(open(0, 2), nullptr);
    EXPECT_EQ(streamIsClosing(stream), 0);
    EXPECT_EQ(setStreamIsClosing(stream, 1), 1);
    EXPECT_EQ(streamIsClosing(stream), 1);
    EXPECT_EQ(streamSetLastUsed(stream, 1234), 1);
    EXPECT_EQ(streamGetLastUsed(stream), 1234);
    EXPECT_EQ(streamTimedOut(stream), 0);

    EXPECT_EQ(closeStreamSocket(stream), 1);
    EXPECT_EQ(streamTimedOut(stream), 1);
    EXPECT_EQ(streamErrno(stream), 0);
    EXPECT_EQ(rerror(stream->rio), RIO_FAILED);
    char buffer[8];
    EXPECT_EQ(readBuffer(stream, buffer, sizeof buffer), -1);
    EXPECT_EQ(writeBuffer(stream, "x", 1), -1);
    EXPECT_EQ(peerReadExactly(pair.server, buffer, 1, 1000), 0);
}

// A flush that cannot send is reported by flushStream (0) and in the flags, so
// that a stream that lost its bytes is not taken for a healthy one.
TEST_F(PlainStreamTest, FailedFlushIsReported) {
    struct sigaction action {}, previous {};
    action.sa_handler = onSigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &previous);
    sigpipeCount = 0;

    ASSERT_NE(open(0, 2), nullptr);
    EXPECT_EQ(writeLine(stream, "GET / HTTP/1.1\r\n", 16), 16);
    pair.resetServer();
    pollfd p{stream->socket, POLLIN, 0};
    poll(&p, 1, 1000);
    EXPECT_EQ(flushStream(stream), 0);
    EXPECT_EQ(rerror(stream->rio), RIO_FAILED | RIO_WRITE_FAILED);
    EXPECT_EQ(sigpipeCount.load(), 0);
    sigaction(SIGPIPE, &previous, nullptr);
}

// Destroying a plain stream sends its pending bytes and closes its socket.
TEST_F(PlainStreamTest, DestroySendsPendingBytesAndCloses) {
    LogCapture cap(LOG_DEBUG);
    ASSERT_NE(open(0, 2), nullptr);
    int fd = stream->socket;
    EXPECT_EQ(writeLine(stream, "tail", 4), 4);
    EXPECT_EQ(destroyStream(stream), 1);
    stream = nullptr;
    char buffer[8] = {};
    EXPECT_EQ(peerReadExactly(pair.server, buffer, 8, 1000), 4);
    EXPECT_EQ(std::string(buffer), "tail");
    EXPECT_TRUE(cap.contains("lib_stream: destroyStream: Destroying the stream"));
    EXPECT_TRUE(cap.contains("lib_rio: rclose: socket " + std::to_string(fd) + " closed"));
    EXPECT_EQ(destroyStream(nullptr), 1);
}

/* TLS streams through the stand-in */

class TlsStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(environment.ready());
        ASSERT_TRUE(pair.open());
    }
    void TearDown() override {
        destroyStream(stream);
        if (peer.joinable()) peer.join();
    }

    // Opens a TLS stream on the client end while `peerAction` runs on the server end.
    Stream* open(int64_t shortTimeout, int64_t ioTimeout, std::function<void(int)> peerAction, int* status) {
        peer = std::thread([action = std::move(peerAction), fd = pair.server] { action(fd); });
        stream = openStream(pair.client, shortTimeout, ioTimeout, environment.config(), status);
        peer.join();
        if (stream != nullptr) pair.releaseClient();
        return stream;
    }

    static void handshake(int fd) { tlsStandinPeerHandshake(fd); }

    TlsStandin            standin;
    TlsStandinEnvironment environment;
    LoopbackPair          pair;
    Stream*               stream = nullptr;
    std::thread           peer;
};

struct HandshakeCase {
    const char* name;
    int64_t     shortTimeout;
    int64_t     ioTimeout;
    int64_t     handshakeTimeout;  // what the callbacks waited with during the handshake
};
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class TlsHandshakeTimeouts : public TlsStreamTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The callbacks wait with the short time-out (or the I/O time-out when there is
// none) during the handshake, and with the I/O time-out afterwards: the
// toolkit's copy of the user data is switched once the handshake is over.
TEST_P(TlsHandshakeTimeouts, HandOverToTheIoTimeout) {
    const HandshakeCase& c = GetParam();
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    int fd = pair.client;
    ASSERT_NE(open(c.shortTimeout, c.ioTimeout, handshake, &status), nullptr);
    EXPECT_EQ(status, RC_OK);
    EXPECT_NE(stream->tlsConnection, nullptr);
    EXPECT_EQ(stream->rio->tlsConnection, stream->tlsConnection);
    EXPECT_EQ(stream->rio->currentTimeout, c.ioTimeout);
    EXPECT_EQ(stream->rio->ioTimeout, c.ioTimeout);
    EXPECT_EQ(stream->rio->shortTimeout, c.shortTimeout);
    EXPECT_TRUE(cap.contains("lib_stream: openStream: Opening the SSL stream soc=" + std::to_string(fd) +
                             " short_t=" + std::to_string(c.shortTimeout)))
        << cap.dump();
    EXPECT_TRUE(cap.contains("lib_stream: openStream: setting VSC_USER_DATA (timeout=" +
                             std::to_string(c.handshakeTimeout) + ")"))
        << cap.dump();

    char* copy = nullptr;
    int length = 0;
    ASSERT_EQ(r_vsc_attribute_get_buffer(stream->tlsConnection, VSC_USER_DATA, &copy, &length), 0);
    ASSERT_EQ(length, 16);
    TlsIoUserData userData;
    memcpy(&userData, copy, sizeof userData);
    EXPECT_EQ(userData.handshakeDone, 1);
    EXPECT_EQ(userData.timeout, c.ioTimeout);

    peer = std::thread([fd = pair.server] {
        std::string got;
        tlsStandinPeerReceive(fd, &got, 2000);
        tlsStandinPeerSend(fd, "echo:" + got);
    });
    EXPECT_EQ(writeLine(stream, "ping\n", 5), 5);
    EXPECT_EQ(flushStream(stream), 1);
    char line[32];
    ASSERT_NE(readLine(stream, line, sizeof line), nullptr);
    EXPECT_EQ(std::string(line), "echo:ping\n");

    int handshakeCalls = 0, dataCalls = 0;
    for (const TlsStandinIo& io : standin.ioCalls()) {
        if (io.phase == 'H') {
            handshakeCalls++;
            EXPECT_EQ(io.timeout, c.handshakeTimeout);
            EXPECT_EQ(io.handshakeDone, 0);
        } else if (io.phase == 'D') {
            dataCalls++;
            EXPECT_EQ(io.timeout, c.ioTimeout);
            EXPECT_EQ(io.handshakeDone, 1);
        }
    }
    EXPECT_GT(handshakeCalls, 0);
    EXPECT_GT(dataCalls, 0);
    // The socket-options callback made the socket non-blocking for its time-out.
    EXPECT_TRUE(isNonBlocking(stream->socket));
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsHandshakeTimeouts,
                         ::testing::Values(HandshakeCase{"NoShortTimeout", 0, 60, 60},
                                           HandshakeCase{"ShortTimeout", 5, 60, 5}),
                         [](const ::testing::TestParamInfo<HandshakeCase>& p) {
                             return std::string(p.param.name);
                         });

// A server that never answers the hello: the handshake gives up after the
// 1-second short time-out (not the 60-second I/O time-out) with 502, the
// failure is logged with the partner certificate, and the socket stays open
// for the caller to close.
TEST_F(TlsStreamTest, HandshakeTimesOutWithTheShortTimeout) {
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    int fd = pair.client;
    auto start = Clock::now();
    EXPECT_EQ(open(1, 60, [](int server) { tlsStandinPeerReadHello(server); }, &status), nullptr);
    double elapsed = secondsSince(start);
    EXPECT_EQ(status, RC_SERVER_ERROR);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.8);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "returning NATIVE_WOULDBLOCK [timed out]")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_stream: timeout during handshake operation")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_stream: openStream: Failed in r_vsc_secure_soc_init: I/O timed "
                                          "out(vsc rc = 502) PARTNER CERTIFICATE DN=CN=app1,O=Test, Serial=0a:1b"))
        << cap.dump();
    EXPECT_TRUE(descriptorOpen(fd));
    EXPECT_EQ(standin.liveConnections(), 0);
    EXPECT_EQ(standin.foreignDescriptorCloses(), 0);
}

// After the handshake a silent server is waited for with the I/O time-out; the
// refill's 502 leaves READ_FAILED | TIMED_OUT and EAGAIN.
TEST_F(TlsStreamTest, ReadAfterHandshakeTimesOutWithTheIoTimeout) {
    int status = -1;
    ASSERT_NE(open(5, 1, handshake, &status), nullptr);
    char line[32];
    auto start = Clock::now();
    EXPECT_EQ(readLine(stream, line, sizeof line), nullptr);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.8);
    EXPECT_EQ(rerror(stream->rio), RIO_READ_FAILED | RIO_TIMED_OUT);
    EXPECT_EQ(rerrno(stream->rio), EAGAIN);
}

// A wait without limit (a long-lived exchange between two messages) outlasts
// the I/O time-out over TLS as well, and putting the time-out back bounds the
// next wait again.
TEST_F(TlsStreamTest, WaitWithoutLimitOutlastsTheIoTimeout) {
    int status = -1;
    ASSERT_NE(open(5, 1, handshake, &status), nullptr);
    ASSERT_EQ(streamSetWaitTimeout(stream, 0), 1);
    peer = std::thread([fd = pair.server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1600));
        tlsStandinPeerSend(fd, "late\n");
    });
    char line[32];
    ASSERT_NE(readLine(stream, line, sizeof line), nullptr) << rerror(stream->rio);
    EXPECT_EQ(std::string(line), "late\n");

    ASSERT_EQ(streamSetWaitTimeout(stream, stream->rio->ioTimeout), 1);
    auto start = Clock::now();
    EXPECT_EQ(readLine(stream, line, sizeof line), nullptr);
    EXPECT_LT(secondsSince(start), 1.8);
    EXPECT_EQ(rerror(stream->rio), RIO_READ_FAILED | RIO_TIMED_OUT);
}

struct CertCase {
    const char* name;
    bool        hasDn;
    bool        hasSerial;
    int         certInfoCode;
    const char* expected;  // null: nothing stored
};
void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class TlsPartnerCert : public TlsStreamTest, public ::testing::WithParamInterface<CertCase> {};

// The partner certificate's description fills absent elements with "No
// Information Available", is stored only when the toolkit gives the elements,
// and becomes the handle's label.
TEST_P(TlsPartnerCert, DescribesThePartner) {
    const CertCase& c = GetParam();
    standin.options.hasDn = c.hasDn;
    standin.options.hasSerial = c.hasSerial;
    standin.options.certInfoCode = c.certInfoCode;
    int status = -1;
    ASSERT_NE(open(0, 2, handshake, &status), nullptr);
    if (c.expected == nullptr) {
        EXPECT_EQ(stream->partnerCert, nullptr);
    } else {
        ASSERT_NE(stream->partnerCert, nullptr);
        EXPECT_STREQ(stream->partnerCert, c.expected);
    }
    EXPECT_EQ(stream->rio->label, stream->partnerCert);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsPartnerCert,
    ::testing::Values(
        CertCase{"NameAndSerial", true, true, 0, "PARTNER CERTIFICATE DN=CN=app1,O=Test, Serial=0a:1b"},
        CertCase{"NoSerial", true, false, 0,
                 "PARTNER CERTIFICATE DN=CN=app1,O=Test, Serial=No Information Available"},
        CertCase{"NoName", false, true, 0, "PARTNER CERTIFICATE DN=No Information Available, Serial=0a:1b"},
        CertCase{"ToolkitFails", true, true, 7, nullptr}),
    [](const ::testing::TestParamInfo<CertCase>& p) { return std::string(p.param.name); });

enum class PeerDoes { Nothing, Handshake, BadHello };

struct StepFailureCase {
    const char* name;
    void (*configure)(TlsStandinOptions&);
    PeerDoes    peer;
    const char* message;
    bool        diagnostics;  // a connection exists to ask for them
};
void PrintTo(const StepFailureCase& c, std::ostream* os) { *os << c.name; }

class TlsStepFailures : public TlsStreamTest, public ::testing::WithParamInterface<StepFailureCase> {};

// A failing toolkit step fails the open with RC_SERVER_ERROR, logs the step with
// the toolkit's text and code and the validation diagnostics, frees the TLS
// connection and leaves the socket open.
TEST_P(TlsStepFailures, FailTheOpen) {
    const StepFailureCase& c = GetParam();
    c.configure(standin.options);
    standin.options.validationSubject = "CN=bad";
    standin.options.validationLog = "chain incomplete";
    standin.options.lastValidationError = STANDIN_RC_HANDSHAKE_FAILED;
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    int fd = pair.client;
    auto peerAction = [p = c.peer](int server) {
        if (p == PeerDoes::Handshake) tlsStandinPeerHandshake(server);
        if (p == PeerDoes::BadHello && tlsStandinPeerReadHello(server)) tlsStandinPeerSend(server, "nonsense");
    };
    EXPECT_EQ(open(0, 2, peerAction, &status), nullptr);
    EXPECT_EQ(status, RC_SERVER_ERROR);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, c.message)) << cap.dump();
    EXPECT_EQ(cap.containsAt(LOG_ERROR, "Subject [CN=bad] failed certificate validation"), c.diagnostics);
    EXPECT_EQ(cap.containsAt(LOG_ERROR, "X509 Certificate validation log: [chain incomplete]"), c.diagnostics);
    EXPECT_EQ(cap.containsAt(LOG_ERROR, "handshake failed"), c.diagnostics);
    EXPECT_FALSE(cap.contains("lib_stream: timeout during handshake operation"));
    EXPECT_TRUE(descriptorOpen(fd));
    EXPECT_EQ(standin.liveConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsStepFailures,
    ::testing::Values(
        StepFailureCase{"Open", [](TlsStandinOptions& o) { o.openCode = 7; }, PeerDoes::Nothing,
                        "lib_stream: openStream: Failed in r_vsc_secure_soc_open: stand-in failure(vsc rc = 7)", false},
        StepFailureCase{"Socket", [](TlsStandinOptions& o) { o.setNumericCode = 8; }, PeerDoes::Nothing,
                        "lib_stream: openStream: Failed in r_vsc_attribute_set_numeric_value: stand-in "
                        "failure(vsc rc = 8)",
                        true},
        StepFailureCase{"UserData", [](TlsStandinOptions& o) { o.setUserDataCode = 9; }, PeerDoes::Nothing,
                        "lib_stream: openStream: Failed in r_vsc_attribute_set_buffer: stand-in failure(vsc rc = 9)",
                        true},
        StepFailureCase{"UserDataReadBack", [](TlsStandinOptions& o) { o.getUserDataCode = 11; },
                        PeerDoes::Handshake,
                        "lib_stream: openStream: Failed in r_vsc_attribute_get_buffer(VSC_USER_DATA): stand-in "
                        "failure(vsc rc = 11)",
                        true},
        StepFailureCase{"Handshake", [](TlsStandinOptions&) {}, PeerDoes::BadHello,
                        "lib_stream: openStream: Failed in r_vsc_secure_soc_init: handshake failed(vsc rc = 410) "
                        "PARTNER CERTIFICATE DN=CN=app1,O=Test, Serial=0a:1b",
                        true}),
    [](const ::testing::TestParamInfo<StepFailureCase>& p) { return std::string(p.param.name); });

// Destroying a TLS stream sends its pending bytes through the toolkit, then
// closes the TLS connection while the socket is still its own (the close notify
// reaches the peer), and only then closes the socket.
TEST_F(TlsStreamTest, DestroyClosesTlsBeforeTheSocket) {
    int status = -1;
    ASSERT_NE(open(0, 2, handshake, &status), nullptr);
    EXPECT_EQ(writeLine(stream, "pending", 7), 7);
    EXPECT_EQ(destroyStream(stream), 1);
    stream = nullptr;

    std::string got;
    EXPECT_EQ(tlsStandinPeerReceive(pair.server, &got, 1000), 1);
    EXPECT_EQ(got, "pending");
    EXPECT_EQ(tlsStandinPeerReceive(pair.server, &got, 1000), 0);   // close notify
    EXPECT_EQ(tlsStandinPeerReceive(pair.server, &got, 1000), -1);  // then the socket's end
    EXPECT_EQ(standin.foreignDescriptorCloses(), 0);
    EXPECT_EQ(standin.liveConnections(), 0);

    std::vector<std::string> ops = standin.operations();
    auto lastWrite = std::find(ops.rbegin(), ops.rend(), "secure_soc_write");
    auto close = std::find(ops.rbegin(), ops.rend(), "secure_soc_close");
    ASSERT_NE(lastWrite, ops.rend());
    ASSERT_NE(close, ops.rend());
    EXPECT_LT(close, lastWrite);  // reverse iterators: the close came after the write
}

// A failing TLS close is logged; the socket is closed and the stream freed anyway.
TEST_F(TlsStreamTest, FailedTlsCloseIsLogged) {
    int status = -1;
    ASSERT_NE(open(0, 2, handshake, &status), nullptr);
    standin.options.closeCode = 5;
    LogCapture cap(LOG_DEBUG);
    EXPECT_EQ(destroyStream(stream), 1);
    stream = nullptr;
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "lib_stream: destroyStream: Failed in r_vsc_secure_soc_close: stand-in failure(vsc rc = 5)"))
        << cap.dump();
    std::string got;
    EXPECT_EQ(tlsStandinPeerReceive(pair.server, &got, 1000), 0);
    EXPECT_EQ(tlsStandinPeerReceive(pair.server, &got, 1000), -1);
}

// Without a loaded toolkit a TLS stream cannot be opened: the open fails as a
// toolkit step does, and the socket stays open.
TEST(TlsStreamWithoutToolkit, OpenFails) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    HtSecurityConfig config{};
    LogCapture cap(LOG_DEBUG);
    int status = -1;
    EXPECT_EQ(openStream(pair.client, 0, 2, &config, &status), nullptr);
    EXPECT_EQ(status, RC_SERVER_ERROR);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR, "lib_stream: openStream: Failed in r_vsc_secure_soc_open: security "
                                          "library not loaded(vsc rc = -1)"))
        << cap.dump();
    EXPECT_TRUE(descriptorOpen(pair.client));
}

struct SocketOptionCase {
    const char* name;
    int         option;
    int64_t     timeout;
    bool        nonBlocking;
};
void PrintTo(const SocketOptionCase& c, std::ostream* os) { *os << c.name; }

class SocketOptions : public ::testing::TestWithParam<SocketOptionCase> {};

// Only the time-out option with a time-out above 0 makes the socket non-blocking.
TEST_P(SocketOptions, SetNonBlockingForATimeout) {
    const SocketOptionCase& c = GetParam();
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    int64_t timeout = c.timeout;
    EXPECT_EQ(setsocketoptions_callback(pair.client, c.option, &timeout), 0);
    EXPECT_EQ(isNonBlocking(pair.client), c.nonBlocking);
}

INSTANTIATE_TEST_SUITE_P(Cases, SocketOptions,
                         ::testing::Values(SocketOptionCase{"TimeoutAboveZero", VSC_SOCKOPT_TIMEOUT, 5, true},
                                           SocketOptionCase{"NoTimeout", VSC_SOCKOPT_TIMEOUT, 0, false},
                                           SocketOptionCase{"NegativeTimeout", VSC_SOCKOPT_TIMEOUT, -3, false},
                                           SocketOptionCase{"OtherOption", 900, 5, false}),
                         [](const ::testing::TestParamInfo<SocketOptionCase>& p) {
                             return std::string(p.param.name);
                         });

// The write callback on a reset connection fails with EPIPE instead of raising
// SIGPIPE; the read callback reports the end of a closed connection as 0.
TEST(TlsCallbacks, ResetAndEndOfStream) {
    struct sigaction action {}, previous {};
    action.sa_handler = onSigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, &previous);
    sigpipeCount = 0;

    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    TlsIoUserData userData{1, 0, 1};
    pair.resetServer();
    pollfd p{pair.client, POLLIN, 0};
    poll(&p, 1, 1000);
    char byte;
    ASSERT_LT(recv(pair.client, &byte, 1, 0), 0);  // takes the pending ECONNRESET
    errno = 0;
    EXPECT_EQ(plugin_ssl_write(pair.client, "data", 4, &userData), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(sigpipeCount.load(), 0);
    sigaction(SIGPIPE, &previous, nullptr);

    LoopbackPair other;
    ASSERT_TRUE(other.open());
    ASSERT_EQ(setnonblock(other.client), 0);
    other.closeServer();
    char buffer[4];
    EXPECT_EQ(plugin_ssl_read(other.client, buffer, sizeof buffer, &userData), 0);
}

}  // namespace
