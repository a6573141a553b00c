// Buffered socket I/O over real loopback connections.
#include "lib_rio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <pthread.h>
#include <ostream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "lib_stream.h"
#include "log_capture.h"
#include "loopback_pair.h"
#include "qv_common.h"
#include "tls_standin.h"

namespace {

struct RioCloser {
    void operator()(RioHandle* rio) const { rclose(rio); }
};
using RioPtr = std::unique_ptr<RioHandle, RioCloser>;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string pattern(size_t length, int seed) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; i++) out[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    return out;
}

// Waits until `fd` has at least `bytes` unread bytes queued (false after 2 s).
bool waitQueued(int fd, int bytes) {
    auto start = Clock::now();
    while (secondsSince(start) < 2.0) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= bytes) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// Waits until the peer's reset has reached `fd`.
void waitForReset(int fd) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
}

// Fills the socket's send path until a non-blocking send would block.
void fillSendPath(int fd) {
    static char block[65536];
    while (send(fd, block, sizeof block, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
    }
}

bool containsFragmentAt(const LogCapture& cap, int level, const std::string& fragment) {
    for (const auto& line : cap.lines())
        if (line.level == level && line.text.find(fragment) != std::string::npos) return true;
    return false;
}

std::atomic<int> sigpipeCount{0};
std::atomic<int> sigusr1Count{0};
void onSigpipe(int) { sigpipeCount++; }
void onSigusr1(int) { sigusr1Count++; }

// Counts SIGPIPE instead of dying of it, for the scope of a test.
class SigpipeWatch {
public:
    SigpipeWatch() {
        struct sigaction action {};
        action.sa_handler = onSigpipe;
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, &previous_);
        sigpipeCount = 0;
    }
    ~SigpipeWatch() { sigaction(SIGPIPE, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

class RioTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pair.open()); }

    // The handle takes the client end; non-blocking unless asked otherwise.
    RioHandle* open(int64_t timeout, bool nonBlocking = true) {
        if (nonBlocking) {
            EXPECT_EQ(setnonblock(pair.client), 0);
        }
        rio.reset(rdopen(pair.releaseClient(), timeout, nullptr, nullptr));
        return rio.get();
    }

    int buffered() const { return (int)(rio->readEnd - rio->readPosition); }

    LoopbackPair pair;
    RioPtr       rio;
};

// A peer that closes after 10 bytes: the read returns those 10 with end of file
// set, and the next read returns 0 at once.
TEST_F(RioTest, PeerClosingAfterTenBytesEndsTheRead) {
    open(1);
    ASSERT_TRUE(peerWriteAll(pair.server, "0123456789", 10));
    pair.closeServer();

    char buffer[100];
    EXPECT_EQ(rread(buffer, 1, 100, rio.get()), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(reof(rio.get()), 1);
    EXPECT_EQ(rerror(rio.get()), 0u);

    auto start = Clock::now();
    EXPECT_EQ(rread(buffer, 1, 100, rio.get()), 0);
    EXPECT_LT(secondsSince(start), 0.2);
    EXPECT_EQ(rgets(buffer, sizeof buffer, rio.get()), nullptr);
}

// Whole items only: 10 bytes of 4-byte items deliver 2 items.
TEST_F(RioTest, ShortReadCountsWholeItems) {
    open(1);
    ASSERT_TRUE(peerWriteAll(pair.server, "0123456789", 10));
    pair.closeServer();
    char buffer[16];
    EXPECT_EQ(rread(buffer, 4, 4, rio.get()), 2);
}

// A silent peer: the read gives up after the 1-second wait with READ_FAILED |
// TIMED_OUT and EAGAIN, logs the time-out, and the flags stay set for every
// later operation even once data arrives.
TEST_F(RioTest, ReadWaitExpiresAndFlagsStick) {
    LogCapture cap(LOG_TRACE);
    open(1);
    char buffer[64];

    auto start = Clock::now();
    EXPECT_EQ(rread(buffer, 1, 10, rio.get()), 0);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.8);
    EXPECT_EQ(rerror(rio.get()), RIO_READ_FAILED | RIO_TIMED_OUT);
    EXPECT_EQ(rerrno(rio.get()), EAGAIN);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "lib_rio: wait_on_socket: ServerIOTimeout fired.")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "lib_rio: Blocking for read, waiting 1")) << cap.dump();

    ASSERT_TRUE(peerWriteAll(pair.server, "late\n", 5));
    ASSERT_TRUE(waitQueued(rio->socket, 5));
    start = Clock::now();
    EXPECT_EQ(rread(buffer, 1, 5, rio.get()), 0);
    EXPECT_EQ(rgets(buffer, sizeof buffer, rio.get()), nullptr);
    EXPECT_EQ(rwrite("x", 1, 1, rio.get()), 0);
    EXPECT_EQ(putdata(rio.get()), -1);
    EXPECT_LT(secondsSince(start), 0.2);
    EXPECT_EQ(rerror(rio.get()), RIO_READ_FAILED | RIO_TIMED_OUT);

    rcerr(rio.get());
    EXPECT_EQ(rerror(rio.get()), 0u);
    EXPECT_EQ(rerrno(rio.get()), 0);
    EXPECT_EQ(rread(buffer, 1, 5, rio.get()), 5);
}

// The time-out bounds each wait, not the read: bytes that trickle in faster
// than the time-out complete a read that takes longer than it in total.
TEST_F(RioTest, EachWaitIsBoundedSeparately) {
    open(1);
    std::thread peer([fd = pair.server] {
        for (int i = 0; i < 3; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(450));
            peerWriteAll(fd, "x", 1);
        }
    });
    char buffer[3];
    auto start = Clock::now();
    EXPECT_EQ(rread(buffer, 1, 3, rio.get()), 3);
    EXPECT_GT(secondsSince(start), 1.2);
    EXPECT_EQ(rerror(rio.get()), 0u);
    peer.join();
}

// A time-out of 0 reads a blocking socket without polling.
TEST_F(RioTest, ZeroTimeoutReadsBlockingSocketWithoutPolling) {
    LogCapture cap(LOG_TRACE);
    open(0, false);
    std::thread peer([fd = pair.server] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peerWriteAll(fd, "late", 4);
    });
    char buffer[4];
    EXPECT_EQ(rread(buffer, 1, 4, rio.get()), 4);
    EXPECT_EQ(std::string(buffer, 4), "late");
    EXPECT_FALSE(cap.containsFragment("Blocking for read")) << cap.dump();
    peer.join();
}

// A signal during a wait does not restart the full time-out: the wait ends
// when the original limit is reached.
TEST_F(RioTest, WaitResumesForTheRemainingTimeAfterASignal) {
    struct sigaction action {}, previous {};
    action.sa_handler = onSigusr1;  // no SA_RESTART: poll fails with EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);
    sigusr1Count = 0;

    pthread_t self = pthread_self();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        pthread_kill(self, SIGUSR1);
    });
    auto start = Clock::now();
    int rc = wait_on_socket_for_read_ex(pair.client, 1, 1);
    double elapsed = secondsSince(start);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(sigusr1Count.load(), 1);
    EXPECT_EQ(rc, 0);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 1.35);
}

struct WriteCase {
    const char* name;
    int         alreadyBuffered;  // bytes written (and buffered) before
    int         size;             // the write under test
    int         sentAtOnce;       // bytes the peer has before any flush
    int         sentByFlush;      // bytes the flush adds
};
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class RioWriteBoundary : public RioTest, public ::testing::WithParamInterface<WriteCase> {};

// Writes that fit the 4096-byte buffer wait for a flush; a write that does not
// fit first sends what is buffered, and one larger than the buffer goes straight
// to the socket.
TEST_P(RioWriteBoundary, SendsAtTheBufferBoundary) {
    const WriteCase& c = GetParam();
    open(1);
    std::string first = pattern((size_t)c.alreadyBuffered, 1);
    std::string second = pattern((size_t)c.size, 2);
    if (c.alreadyBuffered > 0) {
        ASSERT_EQ(rwrite(first.data(), 1, c.alreadyBuffered, rio.get()), c.alreadyBuffered);
        ASSERT_EQ(peerPending(pair.server), 0);
    }
    EXPECT_EQ(rwrite(second.data(), 1, c.size, rio.get()), c.size);

    std::string expected = first + second;
    std::string received(expected.size(), '\0');
    EXPECT_EQ(peerReadExactly(pair.server, received.data(), c.sentAtOnce, 1000), c.sentAtOnce);
    EXPECT_EQ(peerPending(pair.server), 0);

    EXPECT_EQ(rflushout(rio.get()), 1);
    EXPECT_EQ(peerReadExactly(pair.server, received.data() + c.sentAtOnce, c.sentByFlush, 1000), c.sentByFlush);
    EXPECT_EQ(received, expected);
    EXPECT_EQ(rerror(rio.get()), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RioWriteBoundary,
    ::testing::Values(WriteCase{"SmallStaysBuffered", 0, 100, 0, 100},
                      WriteCase{"ExactlyTheBufferStaysBuffered", 0, 4096, 0, 4096},
                      WriteCase{"OneOverTheBufferGoesDirect", 0, 4097, 4097, 0},
                      WriteCase{"LargeGoesDirect", 0, 5000, 5000, 0},
                      WriteCase{"OverflowSendsTheBufferedFirst", 2000, 3000, 2000, 3000},
                      WriteCase{"FillingTheRestStaysBuffered", 2000, 2096, 0, 4096},
                      WriteCase{"OverflowLargerThanTheBuffer", 2000, 5000, 7000, 0}),
    [](const ::testing::TestParamInfo<WriteCase>& p) { return std::string(p.param.name); });

struct ReadCase {
    const char* name;
    int         size;           // bytes asked for
    int         leftBuffered;   // unread bytes the buffer holds afterwards
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RioReadBoundary : public RioTest, public ::testing::WithParamInterface<ReadCase> {};

// Reads below 4096 bytes go through the buffer (which takes up to 4096 bytes
// from the socket); reads of 4096 or more go straight into the caller's memory.
TEST_P(RioReadBoundary, ReadsAtTheBufferBoundary) {
    const ReadCase& c = GetParam();
    open(1);
    std::string data = pattern(10000, 3);
    ASSERT_TRUE(peerWriteAll(pair.server, data.data(), (int)data.size()));
    ASSERT_TRUE(waitQueued(rio->socket, (int)data.size()));

    std::string got((size_t)c.size, '\0');
    EXPECT_EQ(rread(got.data(), 1, c.size, rio.get()), c.size);
    EXPECT_EQ(got, data.substr(0, (size_t)c.size));
    EXPECT_EQ(buffered(), c.leftBuffered);
}

INSTANTIATE_TEST_SUITE_P(Cases, RioReadBoundary,
                         ::testing::Values(ReadCase{"SmallFillsTheBuffer", 100, 3996},
                                           ReadCase{"JustBelowTheBuffer", 4095, 1},
                                           ReadCase{"ExactlyTheBufferGoesDirect", 4096, 0},
                                           ReadCase{"LargeGoesDirect", 5000, 0}),
                         [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

// Buffered bytes are used before a direct read takes the rest.
TEST_F(RioTest, DirectReadFollowsBufferedBytes) {
    open(1);
    std::string data = pattern(9000, 4);
    ASSERT_TRUE(peerWriteAll(pair.server, data.data(), (int)data.size()));
    ASSERT_TRUE(waitQueued(rio->socket, (int)data.size()));
    std::string a(10, '\0'), b(8990, '\0');
    EXPECT_EQ(rread(a.data(), 1, 10, rio.get()), 10);
    EXPECT_EQ(rread(b.data(), 1, 8990, rio.get()), 8990);
    EXPECT_EQ(a + b, data);
}

struct LineCase {
    const char*              name;
    std::string              input;  // written, then the peer closes
    int                      size;
    std::vector<std::string> lines;  // successive results; then null
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class RioLines : public RioTest, public ::testing::WithParamInterface<LineCase> {};

// rgets returns one line at a time, line feed (and carriage return) included,
// splits lines longer than size-1, and returns a last line without line feed.
TEST_P(RioLines, SplitsInputIntoLines) {
    const LineCase& c = GetParam();
    open(1);
    ASSERT_TRUE(peerWriteAll(pair.server, c.input.data(), (int)c.input.size()));
    pair.closeServer();
    std::vector<char> buffer((size_t)c.size);
    for (const std::string& line : c.lines) {
        char* result = rgets(buffer.data(), c.size, rio.get());
        ASSERT_NE(result, nullptr) << "expected " << line;
        EXPECT_EQ(std::string(result), line);
    }
    EXPECT_EQ(rgets(buffer.data(), c.size, rio.get()), nullptr);
    EXPECT_EQ(reof(rio.get()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RioLines,
    ::testing::Values(LineCase{"LongLineIsSplit", "abcdefghijkl\n", 10, {"abcdefghi", "jkl\n"}},
                      LineCase{"SeveralLinesInOneRead", "a\r\nbb\n", 100, {"a\r\n", "bb\n"}},
                      LineCase{"LastLineWithoutLineFeed", "x\nlast", 100, {"x\n", "last"}},
                      LineCase{"LineFeedAloneFits", "\n\n", 2, {"\n", "\n"}},
                      LineCase{"LineAcrossRefills", std::string(5000, 'y') + "\n", 8192,
                               {std::string(5000, 'y') + "\n"}}),
    [](const ::testing::TestParamInfo<LineCase>& p) { return std::string(p.param.name); });

// A line cut off by a failed read is not handed out as a line: rgets gives null
// although bytes were stored, and the failure stays recorded.
TEST_F(RioTest, LineCutOffByAFailureIsNotReturned) {
    open(2);
    std::thread peer([this] {
        peerWriteAll(pair.server, "HTTP/1.1 2", 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pair.resetServer();
    });
    char buffer[64];
    EXPECT_EQ(rgets(buffer, sizeof buffer, rio.get()), nullptr);
    peer.join();
    EXPECT_EQ(rerror(rio.get()), RIO_FAILED | RIO_READ_FAILED);
    EXPECT_EQ(rerrno(rio.get()), ECONNRESET);
    EXPECT_EQ(reof(rio.get()), 0);
}

// rstop overwrites the flags with FAILED, clears the error number, makes every
// later read and write fail at once and shuts the connection down.
TEST_F(RioTest, StopFailsEverythingAfter) {
    open(1);
    ASSERT_TRUE(peerWriteAll(pair.server, "pending", 7));
    ASSERT_TRUE(waitQueued(rio->socket, 7));
    rio->errorFlags = RIO_READ_FAILED | RIO_TIMED_OUT;
    rio->errorNumber = EAGAIN;

    EXPECT_EQ(rstop(rio.get()), 1);
    EXPECT_EQ(rtimedOut(rio.get()), 1);
    EXPECT_EQ(rerror(rio.get()), RIO_FAILED);
    EXPECT_EQ(rerrno(rio.get()), 0);
    char buffer[16];
    EXPECT_EQ(rread(buffer, 1, 7, rio.get()), 0);
    EXPECT_EQ(rwrite("abc", 1, 3, rio.get()), 0);
    EXPECT_EQ(peerReadExactly(pair.server, buffer, 1, 1000), 0);  // end of stream at the peer
}

// A peer that resets the connection: the flush of buffered bytes fails, is
// reported to the caller (0) and in the flags (FAILED | WRITE_FAILED), is
// logged at ERROR, and no SIGPIPE is raised.
TEST_F(RioTest, PeerResetFailsTheFlushWithoutSigpipe) {
    SigpipeWatch watch;
    LogCapture cap(LOG_DEBUG);
    open(1);
    ASSERT_EQ(rwrite("hello", 1, 5, rio.get()), 5);
    pair.resetServer();
    waitForReset(rio->socket);

    EXPECT_EQ(rflushout(rio.get()), 0);
    EXPECT_EQ(rerror(rio.get()), RIO_FAILED | RIO_WRITE_FAILED);
    EXPECT_TRUE(rerrno(rio.get()) == ECONNRESET || rerrno(rio.get()) == EPIPE) << rerrno(rio.get());
    EXPECT_TRUE(containsFragmentAt(cap, LOG_ERROR, "lib_rio line ")) << cap.dump();
    EXPECT_TRUE(containsFragmentAt(cap, LOG_ERROR, " : Write failed, rc=-1")) << cap.dump();
    EXPECT_EQ(rio->writePosition, rio->writeBuffer);  // the bytes are dropped
    EXPECT_EQ(sigpipeCount.load(), 0);
}

// A write that has to flush the buffer first fails when that flush fails,
// instead of buffering its bytes and reporting success.
TEST_F(RioTest, WriteFailsWhenItsFlushFails) {
    SigpipeWatch watch;
    open(1);
    std::string first = pattern(2000, 5), second = pattern(3000, 6);
    ASSERT_EQ(rwrite(first.data(), 1, 2000, rio.get()), 2000);
    pair.resetServer();
    waitForReset(rio->socket);

    EXPECT_EQ(rwrite(second.data(), 1, 3000, rio.get()), 0);
    EXPECT_EQ(rerror(rio.get()), RIO_FAILED | RIO_WRITE_FAILED);
    EXPECT_EQ(rputs("more", rio.get()), -1);
    EXPECT_EQ(sigpipeCount.load(), 0);
}

// Writing to a connection whose reset has already been seen gives EPIPE: it is
// reported as WRITE_FAILED with that error number, never as SIGPIPE.
TEST_F(RioTest, WriteAfterResetReportsEpipeWithoutSigpipe) {
    SigpipeWatch watch;
    open(1);
    pair.resetServer();
    waitForReset(rio->socket);
    char byte;
    ASSERT_LT(recv(rio->socket, &byte, 1, 0), 0);  // takes the pending ECONNRESET

    std::string big = pattern(5000, 7);
    EXPECT_EQ(rwrite(big.data(), 1, 5000, rio.get()), 0);
    EXPECT_EQ(rerror(rio.get()), RIO_WRITE_FAILED);
    EXPECT_EQ(rerrno(rio.get()), EPIPE);
    EXPECT_EQ(sigpipeCount.load(), 0);
}

struct WriteTimeoutCase {
    const char* name;
    int         size;   // the write; above 4096 goes direct
    bool        flush;  // flush afterwards
    uint32_t    flags;
};
void PrintTo(const WriteTimeoutCase& c, std::ostream* os) { *os << c.name; }

class RioWriteTimeout : public RioTest, public ::testing::WithParamInterface<WriteTimeoutCase> {};

// A peer that stops reading: a direct write ends with WRITE_FAILED | TIMED_OUT
// after the wait; a flush of the buffer that times out overwrites the flags
// with FAILED | WRITE_FAILED. The error number is EAGAIN either way.
TEST_P(RioWriteTimeout, WaitForWritabilityExpires) {
    const WriteTimeoutCase& c = GetParam();
    open(1);
    fillSendPath(rio->socket);
    std::string data = pattern((size_t)c.size, 8);
    auto start = Clock::now();
    int written = rwrite(data.data(), 1, c.size, rio.get());
    if (c.flush) {
        EXPECT_EQ(written, c.size);
        EXPECT_EQ(rflushout(rio.get()), 0);
    } else {
        EXPECT_EQ(written, 0);
    }
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 1.8);
    EXPECT_EQ(rerror(rio.get()), c.flags);
    EXPECT_EQ(rerrno(rio.get()), EAGAIN);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RioWriteTimeout,
    ::testing::Values(WriteTimeoutCase{"DirectWrite", 5000, false, RIO_WRITE_FAILED | RIO_TIMED_OUT},
                      WriteTimeoutCase{"BufferFlush", 100, true, RIO_FAILED | RIO_WRITE_FAILED}),
    [](const ::testing::TestParamInfo<WriteTimeoutCase>& p) { return std::string(p.param.name); });

// rclose sends what is buffered, closes the socket and logs it; null is accepted.
TEST_F(RioTest, CloseFlushesAndClosesTheSocket) {
    LogCapture cap(LOG_DEBUG);
    open(1);
    int fd = rio->socket;
    ASSERT_EQ(rputs("bye\n", rio.get()), 4);
    EXPECT_EQ(rclose(rio.release()), 1);
    char buffer[8] = {};
    EXPECT_EQ(peerReadExactly(pair.server, buffer, 8, 1000), 4);
    EXPECT_EQ(std::string(buffer), "bye\n");
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "lib_rio: rclose: socket " + std::to_string(fd) + " closed")) << cap.dump();
    EXPECT_EQ(rclose(nullptr), 1);
}

// Null handles: flushes report 0, queries report nothing, nothing crashes.
TEST(RioNullHandle, OperationsRejectNull) {
    char buffer[8];
    EXPECT_EQ(rflushout(nullptr), 0);
    EXPECT_EQ(rflushin(nullptr), 0);
    EXPECT_EQ(rflush(nullptr), 0);
    EXPECT_EQ(rread(buffer, 1, 8, nullptr), 0);
    EXPECT_EQ(rwrite(buffer, 1, 8, nullptr), 0);
    EXPECT_EQ(rgets(buffer, 8, nullptr), nullptr);
    EXPECT_EQ(rputs("x", nullptr), -1);
    EXPECT_EQ(rerror(nullptr), 0u);
}

// rflushin drops unread input: the next read sees only what arrives later.
TEST_F(RioTest, FlushInDropsUnreadInput) {
    open(1);
    ASSERT_TRUE(peerWriteAll(pair.server, "old\n", 4));
    char buffer[16];
    ASSERT_EQ(rread(buffer, 1, 1, rio.get()), 1);
    EXPECT_EQ(rflush(rio.get()), 1);
    ASSERT_TRUE(peerWriteAll(pair.server, "new\n", 4));
    ASSERT_NE(rgets(buffer, sizeof buffer, rio.get()), nullptr);
    EXPECT_EQ(std::string(buffer), "new\n");
}

/* TLS paths through the toolkit stand-in */

struct TlsFailureCase {
    const char* name;
    bool        write;       // else read
    int         size;        // above 4096: direct
    int         code;        // the toolkit's failure
    int         result;      // of rread / rwrite (rflushout for small writes)
    uint32_t    flags;
    int         errorNumber; // -1: not looked at
};
void PrintTo(const TlsFailureCase& c, std::ostream* os) { *os << c.name; }

class RioTlsFailures : public ::testing::TestWithParam<TlsFailureCase> {};

// Toolkit failures set the flags and error numbers that callers tell apart:
// a 502 read leaves READ_FAILED | TIMED_OUT on both paths (EAGAIN after a
// refill, 502 after a direct read, which returns -1); other codes mark the
// connection failed; a 502 write adds TIMED_OUT to FAILED | WRITE_FAILED, and a
// failed flush overwrites the flags with FAILED | WRITE_FAILED.
TEST_P(RioTlsFailures, RecordsTheToolkitCode) {
    const TlsFailureCase& c = GetParam();
    TlsStandin standin;
    TlsStandinEnvironment environment;
    ASSERT_TRUE(environment.ready());
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    std::thread peer([fd = pair.server] { tlsStandinPeerHandshake(fd); });
    int status = -1;
    Stream* stream = openStream(pair.client, 0, 1, environment.config(), &status);
    peer.join();
    ASSERT_NE(stream, nullptr);
    pair.releaseClient();
    RioHandle* rio = stream->rio;

    std::string data = pattern((size_t)c.size, 9);
    if (c.write) {
        standin.options.writeCode = c.code;
        int written = rwrite(data.data(), 1, c.size, rio);
        if (c.size <= 4096) {
            EXPECT_EQ(written, c.size);
            EXPECT_EQ(rflushout(rio), c.result);
        } else {
            EXPECT_EQ(written, c.result);
        }
    } else {
        standin.options.readCode = c.code;
        EXPECT_EQ(rread(data.data(), 1, c.size, rio), c.result);
    }
    EXPECT_EQ(rerror(rio), c.flags);
    if (c.errorNumber != -1) {
        EXPECT_EQ(rerrno(rio), c.errorNumber);
    }
    standin.options = TlsStandinOptions{};
    destroyStream(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RioTlsFailures,
    ::testing::Values(
        TlsFailureCase{"RefillTimeout", false, 10, VSC_RC_IO_TIMEOUT, 0, RIO_READ_FAILED | RIO_TIMED_OUT, EAGAIN},
        TlsFailureCase{"DirectReadTimeout", false, 5000, VSC_RC_IO_TIMEOUT, -1, RIO_READ_FAILED | RIO_TIMED_OUT,
                       VSC_RC_IO_TIMEOUT},
        TlsFailureCase{"RefillError", false, 10, STANDIN_RC_IO_ERROR, 0, RIO_FAILED | RIO_READ_FAILED,
                       STANDIN_RC_IO_ERROR},
        TlsFailureCase{"DirectReadError", false, 5000, STANDIN_RC_IO_ERROR, -1, RIO_READ_FAILED,
                       STANDIN_RC_IO_ERROR},
        TlsFailureCase{"DirectWriteTimeout", true, 5000, VSC_RC_IO_TIMEOUT, 0,
                       RIO_FAILED | RIO_TIMED_OUT | RIO_WRITE_FAILED, VSC_RC_IO_TIMEOUT},
        TlsFailureCase{"DirectWriteError", true, 5000, STANDIN_RC_IO_ERROR, 0, RIO_FAILED | RIO_WRITE_FAILED,
                       STANDIN_RC_IO_ERROR},
        TlsFailureCase{"FlushTimeout", true, 100, VSC_RC_IO_TIMEOUT, 0, RIO_FAILED | RIO_WRITE_FAILED, -1}),
    [](const ::testing::TestParamInfo<TlsFailureCase>& p) { return std::string(p.param.name); });

// Bytes in both directions pass through the toolkit: the peer sees records, not
// plain text, and the buffered, direct and line operations all work over them.
TEST(RioTls, ReadsAndWritesThroughTheToolkit) {
    TlsStandin standin;
    TlsStandinEnvironment environment;
    ASSERT_TRUE(environment.ready());
    LoopbackPair pair;
    ASSERT_TRUE(pair.open());
    std::string big = pattern(6000, 10);
    std::string fromClient;
    std::thread peer([&, fd = pair.server] {
        if (!tlsStandinPeerHandshake(fd)) return;
        tlsStandinPeerSend(fd, "first line\r\n");
        tlsStandinPeerSend(fd, big);
        while (fromClient.size() < 5 + big.size() && tlsStandinPeerReceive(fd, &fromClient, 2000) == 1) {
        }
    });
    int status = -1;
    Stream* stream = openStream(pair.client, 0, 2, environment.config(), &status);
    ASSERT_NE(stream, nullptr);
    pair.releaseClient();
    RioHandle* rio = stream->rio;

    char line[64];
    ASSERT_NE(rgets(line, sizeof line, rio), nullptr);
    EXPECT_EQ(std::string(line), "first line\r\n");
    std::string got(big.size(), '\0');
    EXPECT_EQ(rread(got.data(), 1, (int)got.size(), rio), (int)got.size());
    EXPECT_EQ(got, big);
    EXPECT_EQ(rputs("hello", rio), 5);
    EXPECT_EQ(rwrite(big.data(), 1, (int)big.size(), rio), (int)big.size());
    peer.join();
    EXPECT_EQ(fromClient, "hello" + big);
    EXPECT_EQ(rerror(rio), 0u);
    destroyStream(stream);
}

}  // namespace
