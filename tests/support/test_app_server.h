// A small HTTP/1.1 keep-alive application server for integration tests (and the
// demo): it listens on 127.0.0.1, serves each connection on its own thread,
// records every request byte for byte and answers as the test tells it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// FNV-1a over a body, piece by piece: a client computes it over what it sent
// and compares it with the one the server computed over what it received.
constexpr uint64_t TEST_BODY_DIGEST_START = 14695981039346656037ull;
inline uint64_t testBodyDigest(uint64_t digest, std::string_view piece) {
    for (unsigned char c : piece) digest = (digest ^ c) * 1099511628211ull;
    return digest;
}

// A generated body (ResponsePlan::generatedBodySize): byte i is
// 'a' + (7i + i/251) mod 26, a pattern whose period (6526) is no power of
// two, so that a lost or repeated piece of a buffer shows.
char generatedBodyByte(uint64_t offset);
// Writes bytes [offset, offset + n) of a generated body into `out`.
void generatedBodyFill(uint64_t offset, char* out, size_t n);
// Whether `piece` is bytes [offset, offset + piece.size()) of a generated body.
bool generatedBodyMatches(uint64_t offset, std::string_view piece);

// One request as the server received it.
struct TestRequest {
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // arrival order, values trimmed
    std::string body;      // decoded body (chunk framing removed); empty when not read
    bool        bodyRead = false;  // false when the answer was given without reading the body
    bool        chunked = false;   // the body came with Transfer-Encoding: chunked
    std::string rawHead;   // request line, headers and the blank line exactly as received
    std::string raw;       // rawHead followed by the body bytes exactly as received
    uint64_t bodySize = 0;       // decoded body bytes received, whether kept or not
    uint64_t bodyDigest = TEST_BODY_DIGEST_START;  // testBodyDigest over the decoded body
    int connectionId = 0;        // 1 for the first connection the server accepted
    int indexOnConnection = 0;   // 1 for the first request on its connection
    bool extendedHandshake = false;  // "HEAD /_QV/EH" answered by the built-in reply

    // The first value of the header called `name` (case-insensitive), or null.
    const std::string* header(std::string_view name) const;
};

enum class TestFraming {
    ContentLength,  // "Content-Length: n" added unless the plan already has one
    Chunked,        // "Transfer-Encoding: chunked" added unless present
    UntilClose,     // no length; the connection is closed after the body
    NoBody,         // head only (204, 304): the body is not sent
};

// What the server does with one request. Delays and cuts let a test provoke
// time-outs and truncated responses at a chosen point.
struct ResponsePlan {
    int         status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;  // written in this order
    std::string body;
    TestFraming framing = TestFraming::ContentLength;
    size_t      chunkSize = 0;        // Chunked: bytes per chunk, 0 for a single chunk
    bool        echo = false;         // the body becomes the request's raw bytes
    std::string raw;                  // when not empty: written verbatim instead of a built response
    int         delayBeforeHeadMs = 0;
    size_t      delayAfterBodyBytes = 0;  // where the body delay happens (wire bytes after the head)
    int         delayInBodyMs = 0;
    long        closeAfterBodyBytes = -1; // >= 0: write only this many wire bytes after the head, then close
    bool        closeAfterResponse = false;  // close once the response is written ("Connection: close" added)
    bool        closeWithoutAnswer = false;  // close at once, writing nothing
    // > 0: the body is that many generatedBodyByte() bytes, made piece by piece
    // while they are written (ContentLength or Chunked framing), so that a body
    // of any size costs no memory; body, echo, delays and cuts are not used then.
    uint64_t    generatedBodySize = 0;
};

// How a request carrying "Expect: 100-continue" is treated.
enum class ContinueMode {
    Send,    // answer "HTTP/1.1 100 Continue", then read the body
    Refuse,  // answer the final response without reading the body, then close
    Ignore,  // send no interim response; wait for the body
};

// How the server treats "POST /_KelcacheEsi/esiInvalidator", the request of
// an ESI invalidation monitor.
enum class InvalidatorMode {
    Off,     // like any other request (its chunked body never ends, so no answer comes)
    Accept,  // 200 with a chunked body that stays open: a live InvalidatorExchange
    Refuse,  // the refusal status (setInvalidator) with a short body, then close
    Stall,   // never answer; read and drop what arrives until the plug-in closes
};

// The wire encodings of the invalidator protocol: a big-endian 32-bit int, and
// a string as a big-endian 16-bit length followed by its bytes.
std::string invalidatorInt(int32_t value);
std::string invalidatorString(std::string_view text);

// One monitor's exchange as the invalidator servlet sees it. The test sends
// commands as response-body chunks cut anywhere and reads the plug-in's replies
// (the request body, decoded) with a time-out. Thread-safe; it stays usable
// after the connection ended (writes then fail).
class InvalidatorExchange {
public:
    // The request as it arrived (head only).
    const TestRequest& request() const { return request_; }
    // One chunk holding `bytes` (no empty chunk: use end()).
    bool send(std::string_view bytes);
    // `bytes` as consecutive chunks of the given sizes (the rest in one more).
    bool sendPieces(std::string_view bytes, const std::vector<size_t>& sizes);
    // Bytes written to the connection as they are (chunk framing included), so
    // that a test can cut the framing itself anywhere.
    bool sendRaw(std::string_view wire);
    // The last chunk: the response ends, the connection stays.
    bool end();
    // Closes the connection from the servlet's side.
    void close();
    // Stops or resumes reading the plug-in's replies: while stopped, nothing is
    // read from the connection, so that the plug-in's writes fill it and block.
    void setReading(bool on);

    // The next `n` reply bytes, waiting at most timeoutMs; false (and nothing
    // taken) when fewer arrived in time.
    bool readReply(size_t n, std::string* out, int timeoutMs);
    // Reply bytes that arrived and were not yet taken by readReply.
    std::string pending() const;
    // Sizes of the reply chunks as the plug-in framed them, in order.
    std::vector<size_t> chunkSizes() const;
    // True once the plug-in closed its side (or the connection failed), not
    // counting a close() of the test's own.
    bool peerClosed() const;
    bool waitPeerClosed(int timeoutMs) const;
    // True once the plug-in sent the last chunk of its request body.
    bool bodyEnded() const;

private:
    friend class TestAppServer;
    void received(std::string_view decoded, bool chunkDone, size_t chunkSize);
    void finished(bool byPeer);
    bool writeLocked(std::string_view wire);
    bool waitReading(const std::atomic<bool>& stopping);

    TestRequest request_;
    // Writes hold writeMutex_ (a blocked send must not stop the replies from
    // being read); fd_ changes under both, to -1 before the connection closes.
    std::mutex writeMutex_;
    int fd_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string replies_;
    size_t taken_ = 0;
    std::vector<size_t> chunkSizes_;
    bool reading_ = true;
    bool closedByTest_ = false;
    bool peerClosed_ = false;
    bool bodyEnded_ = false;
};

class TestAppServer {
public:
    using Handler = std::function<ResponsePlan(const TestRequest&)>;

    TestAppServer();
    ~TestAppServer();  // stops the server
    TestAppServer(const TestAppServer&) = delete;
    TestAppServer& operator=(const TestAppServer&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free port); false when it cannot.
    bool start(uint16_t port = 0);
    // Closes the listener and every connection and joins all threads. Records stay.
    void stop();
    // Starts again on the port of the previous start.
    bool restart();
    bool running() const { return running_.load(); }
    uint16_t port() const { return port_; }
    static const char* host() { return "127.0.0.1"; }

    // Every request gets a copy of `plan` (default: 200 with the body "ok")...
    void setResponse(ResponsePlan plan);
    // ...unless a handler is set; it runs on the connection's thread.
    void setHandler(Handler handler);
    // Answers every request whose path (the target up to its '?') is `path`
    // with a copy of `plan`, ahead of the handler and the default plan: an
    // application server of several pages (ESI pages and their fragments).
    void setPathResponse(const std::string& path, ResponsePlan plan);
    void setContinueMode(ContinueMode mode);
    // The interim line that ContinueMode::Send writes (without its CR LF);
    // default "HTTP/1.1 100 Continue". Java servers send "HTTP/1.1 100 ".
    void setContinueLine(std::string line);
    // Status of the built-in answer to "HEAD /_QV/EH" (default 200); 0 hands
    // that request to the handler like any other.
    void setExtendedHandshakeStatus(int status);
    // With recording off (a long-running demo or benchmark back end) requests
    // are answered but not kept, so memory stays flat; on by default.
    void setRecording(bool on);
    // Off: request bodies are counted and digested (TestRequest::bodySize,
    // bodyDigest) but not kept, in `body` or `raw`, for uploads of any size. On by default.
    void setKeepBodies(bool on);

    // The invalidator servlet (default Off); refuseStatus is used by Refuse.
    void setInvalidator(InvalidatorMode mode, int refuseStatus = 503);
    // The next invalidator exchange not yet handed out, in arrival order,
    // waiting at most timeoutMs; null when none came. Every mode makes one.
    std::shared_ptr<InvalidatorExchange> nextInvalidator(int timeoutMs);
    // Invalidator requests received so far, and the exchanges still open.
    int invalidatorCount() const;
    int openInvalidators() const;

    int acceptedConnections() const { return accepted_.load(); }
    int closedConnections() const { return closed_.load(); }
    int requestCount() const;
    // Requests received for `path` (the target up to its '?'), counted even
    // with recording off; the recorded ones with the headers each carried.
    int requestCountForPath(const std::string& path) const;
    std::vector<TestRequest> requestsForPath(const std::string& path) const;
    std::vector<TestRequest> requests() const;
    TestRequest lastRequest() const;  // an empty record when there is none
    // Requests served on the connection with this id (1-based).
    int requestsOnConnection(int connectionId) const;
    // Block until the counts are reached; false when the wait expired.
    bool waitForRequests(int count, int timeoutMs) const;
    bool waitForClosedConnections(int count, int timeoutMs) const;
    // Closes every open connection from the server side (the client sees end of file).
    void closeConnections();
    // Forgets the recorded requests and the per-path counts (the connection counters stay).
    void clearRecords();

private:
    struct Connection;
    void acceptLoop();
    void serve(int fd, int connectionId);
    bool handleOne(class TestConnReader& in, int fd, int connectionId, int index);
    bool writeResponse(int fd, const TestRequest& request, const ResponsePlan& plan);
    bool writeGenerated(int fd, const TestRequest& request, const ResponsePlan& plan);
    bool pause(int ms);  // false when the server is stopping
    bool serveInvalidator(class TestConnReader& in, int fd, TestRequest& req);
    void lingerClose(int fd);
    void forget(int fd);
    void reap(bool all);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Shared, so that a request takes the plan without copying its body.
    std::shared_ptr<const ResponsePlan> plan_;
    Handler handler_;
    ContinueMode continueMode_ = ContinueMode::Send;
    std::string continueLine_ = "HTTP/1.1 100 Continue";
    int handshakeStatus_ = 200;
    bool recording_ = true;
    bool keepBodies_ = true;
    std::vector<TestRequest> records_;
    std::map<int, int> requestsPerConnection_;
    std::map<std::string, std::shared_ptr<const ResponsePlan>> pathPlans_;
    std::map<std::string, int> requestsPerPath_;
    std::map<int, int> openFds_;  // fd -> connection id; shut down by closeConnections/stop
    InvalidatorMode invalidatorMode_ = InvalidatorMode::Off;
    int invalidatorRefuseStatus_ = 503;
    std::vector<std::shared_ptr<InvalidatorExchange>> invalidators_;  // every one, in arrival order
    size_t invalidatorsHandedOut_ = 0;

    std::list<std::unique_ptr<Connection>> connections_;
    std::mutex connectionsMutex_;
    std::thread acceptThread_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::atomic<int> nextConnectionId_{0};
};

// A listening socket on 127.0.0.1 whose accept queue has been filled and that
// never accepts: a new connect to it gets no answer to its handshake, so it
// stays pending until the caller's own time-out.
class SilentListener {
public:
    SilentListener() = default;
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool start();
    void stop();
    uint16_t port() const { return port_; }
    // Accepts the queued connections so that the next connect completes.
    void release();

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    std::vector<int> acceptedFds_;
    uint16_t port_ = 0;
};
