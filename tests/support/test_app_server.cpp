#include "test_app_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t MAX_HEAD = 1 << 20;
// Bodies up to this size are written together with their head.
constexpr size_t SINGLE_WRITE_LIMIT = 64 << 10;
// Bytes of a generated body made and written at a time.
constexpr size_t GENERATED_PIECE = 64 << 10;
constexpr std::string_view EXTENDED_HANDSHAKE = "HEAD /_QV/EH HTTP/1.1\r\nHost: _QV_EH\r\n\r\n";
constexpr std::string_view INVALIDATOR_PATH = "/_KelcacheEsi/esiInvalidator";
// How often a waiting invalidator exchange looks at the server's stop.
constexpr int INVALIDATOR_SLICE_MS = 100;

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

bool containsNoCase(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (equalsNoCase(haystack.substr(i, needle.size()), needle)) return true;
    return false;
}

std::string_view trimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (equalsNoCase(h.first, name)) return true;
    return false;
}

// Writes everything; MSG_NOSIGNAL because clients under test often hang up first.
bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix((size_t)n);
    }
    return true;
}

// Head and body in one system call (writev), then whatever is left.
bool sendBoth(int fd, std::string_view head, std::string_view body) {
    while (!head.empty()) {
        iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                          {const_cast<char*>(body.data()), body.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = body.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t sent = (size_t)n;
        size_t fromHead = std::min(sent, head.size());
        head.remove_prefix(fromHead);
        body.remove_prefix(sent - fromHead);
    }
    return sendAll(fd, body);
}

constexpr size_t GENERATED_PERIOD = 26 * 251;

// One period of the generated pattern and a piece more, so that any
// GENERATED_PIECE bytes of it are one copy or comparison.
const std::string& generatedPattern() {
    static const std::string pattern = [] {
        std::string p(GENERATED_PERIOD + GENERATED_PIECE, '\0');
        for (size_t i = 0; i < p.size(); ++i) p[i] = generatedBodyByte(i);
        return p;
    }();
    return pattern;
}

}  // namespace

char generatedBodyByte(uint64_t offset) {
    return (char)('a' + (offset * 7 + offset / 251) % 26);
}

void generatedBodyFill(uint64_t offset, char* out, size_t n) {
    const std::string& pattern = generatedPattern();
    while (n > 0) {
        size_t piece = std::min(n, GENERATED_PIECE);
        std::memcpy(out, pattern.data() + offset % GENERATED_PERIOD, piece);
        out += piece;
        offset += piece;
        n -= piece;
    }
}

bool generatedBodyMatches(uint64_t offset, std::string_view piece) {
    const std::string& pattern = generatedPattern();
    while (!piece.empty()) {
        size_t n = std::min(piece.size(), GENERATED_PIECE);
        if (std::memcmp(piece.data(), pattern.data() + offset % GENERATED_PERIOD, n) != 0)
            return false;
        piece.remove_prefix(n);
        offset += n;
    }
    return true;
}

// Buffered reader over one connection; keeps a copy of every byte it hands out
// so that a request can be recorded exactly as it arrived.
class TestConnReader {
public:
    explicit TestConnReader(int fd) : fd_(fd) {}

    // Reads through the next CR LF (or LF); false at end of file.
    bool line(std::string& out, std::string& raw) {
        for (;;) {
            size_t lf = buffer_.find('\n', pos_);
            if (lf != std::string::npos) {
                std::string_view piece(buffer_.data() + pos_, lf + 1 - pos_);
                raw.append(piece);
                out.assign(trimView(piece));
                pos_ = lf + 1;
                return true;
            }
            if (buffer_.size() - pos_ > MAX_HEAD || !fill()) return false;
        }
    }

    // Reads the head up to and including the blank line.
    bool head(std::string& raw) {
        for (;;) {
            size_t end = buffer_.find("\r\n\r\n", pos_);
            if (end != std::string::npos) {
                raw.assign(buffer_, pos_, end + 4 - pos_);
                pos_ = end + 4;
                return true;
            }
            if (buffer_.size() - pos_ > MAX_HEAD || !fill()) return false;
        }
    }

    bool exactly(size_t n, std::string& out, std::string& raw) {
        while (buffer_.size() - pos_ < n)
            if (!fill()) return false;
        out.append(buffer_, pos_, n);
        raw.append(buffer_, pos_, n);
        pos_ += n;
        return true;
    }

    // Hands the next `n` bytes to `sink` piece by piece, keeping none of them.
    template <typename Sink>
    bool pass(size_t n, Sink&& sink) {
        while (n > 0) {
            if (pos_ == buffer_.size() && !fill()) return false;
            size_t piece = std::min(n, buffer_.size() - pos_);
            sink(std::string_view(buffer_.data() + pos_, piece));
            pos_ += piece;
            n -= piece;
        }
        return true;
    }

    // The bytes read from the connection and not yet handed out; the reader
    // is empty afterwards.
    std::string takeBuffered() {
        std::string rest = buffer_.substr(pos_);
        buffer_.clear();
        pos_ = 0;
        return rest;
    }

private:
    bool fill() {
        if (pos_ > 0 && pos_ == buffer_.size()) {
            buffer_.clear();
            pos_ = 0;
        }
        char chunk[16384];
        for (;;) {
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            buffer_.append(chunk, (size_t)n);
            return true;
        }
    }

    int fd_;
    std::string buffer_;
    size_t pos_ = 0;
};

struct TestAppServer::Connection {
    std::thread thread;
    std::atomic<bool> done{false};
};

const std::string* TestRequest::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equalsNoCase(h.first, name)) return &h.second;
    return nullptr;
}

TestAppServer::TestAppServer() {
    auto plan = std::make_shared<ResponsePlan>();
    plan->body = "ok";
    plan_ = std::move(plan);
}

TestAppServer::~TestAppServer() { stop(); }

bool TestAppServer::start(uint16_t port) {
    if (running_.load()) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || ::listen(fd, 512) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, (sockaddr*)&addr, &len);
    if (::pipe2(wakePipe_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    stopping_.store(false);
    running_.store(true);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void TestAppServer::stop() {
    if (!running_.exchange(false)) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_.store(true);
        for (const auto& [fd, id] : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    char b = 0;
    (void)!::write(wakePipe_[1], &b, 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    reap(true);
    ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
    listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
}

bool TestAppServer::restart() {
    stop();
    return start(port_);
}

void TestAppServer::setResponse(ResponsePlan plan) {
    auto shared = std::make_shared<const ResponsePlan>(std::move(plan));
    std::lock_guard<std::mutex> g(mutex_);
    plan_ = std::move(shared);
}

void TestAppServer::setPathResponse(const std::string& path, ResponsePlan plan) {
    auto shared = std::make_shared<const ResponsePlan>(std::move(plan));
    std::lock_guard<std::mutex> g(mutex_);
    pathPlans_[path] = std::move(shared);
}

int TestAppServer::requestCountForPath(const std::string& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = requestsPerPath_.find(path);
    return it != requestsPerPath_.end() ? it->second : 0;
}

std::vector<TestRequest> TestAppServer::requestsForPath(const std::string& path) const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<TestRequest> found;
    for (const TestRequest& r : records_)
        if (r.target.substr(0, r.target.find('?')) == path) found.push_back(r);
    return found;
}

void TestAppServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> g(mutex_);
    handler_ = std::move(handler);
}

void TestAppServer::setContinueLine(std::string line) {
    std::lock_guard<std::mutex> g(mutex_);
    continueLine_ = std::move(line);
}

void TestAppServer::setContinueMode(ContinueMode mode) {
    std::lock_guard<std::mutex> g(mutex_);
    continueMode_ = mode;
}

void TestAppServer::setExtendedHandshakeStatus(int status) {
    std::lock_guard<std::mutex> g(mutex_);
    handshakeStatus_ = status;
}

void TestAppServer::setRecording(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    recording_ = on;
}

void TestAppServer::setKeepBodies(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    keepBodies_ = on;
}

int TestAppServer::requestCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return (int)records_.size();
}

std::vector<TestRequest> TestAppServer::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return records_;
}

TestRequest TestAppServer::lastRequest() const {
    std::lock_guard<std::mutex> g(mutex_);
    return records_.empty() ? TestRequest{} : records_.back();
}

int TestAppServer::requestsOnConnection(int connectionId) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = requestsPerConnection_.find(connectionId);
    return it == requestsPerConnection_.end() ? 0 : it->second;
}

bool TestAppServer::waitForRequests(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return (int)records_.size() >= count; });
}

bool TestAppServer::waitForClosedConnections(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                             [&] { return closed_.load() >= count; });
}

void TestAppServer::closeConnections() {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [fd, id] : openFds_) ::shutdown(fd, SHUT_RDWR);
}

void TestAppServer::clearRecords() {
    std::lock_guard<std::mutex> g(mutex_);
    records_.clear();
    requestsPerPath_.clear();
}

void TestAppServer::reap(bool all) {
    std::lock_guard<std::mutex> g(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (all || (*it)->done.load()) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void TestAppServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0 || (fds[1].revents & POLLIN) || stopping_.load()) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int id = ++nextConnectionId_;
        accepted_.fetch_add(1);
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (stopping_.load()) {
                ::close(fd);
                return;
            }
            openFds_[fd] = id;
        }
        reap(false);
        auto conn = std::make_unique<Connection>();
        Connection* raw = conn.get();
        {
            std::lock_guard<std::mutex> g(connectionsMutex_);
            connections_.push_back(std::move(conn));
            raw->thread = std::thread([this, fd, id, raw] {
                serve(fd, id);
                raw->done.store(true);
            });
        }
    }
}

void TestAppServer::serve(int fd, int connectionId) {
    TestConnReader in(fd);
    int index = 0;
    while (!stopping_.load() && handleOne(in, fd, connectionId, ++index)) {
    }
    lingerClose(fd);
}

// Sends FIN first and drains what the client still sends for a moment, so that
// unread request bytes do not turn the close into a reset that would destroy
// the response on its way.
void TestAppServer::lingerClose(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int slices = 0; slices < 20 && !stopping_.load(); ++slices) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 50);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        if (rc == 0) continue;
        ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
    }
    forget(fd);
}

void TestAppServer::forget(int fd) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        openFds_.erase(fd);
        ::close(fd);
        closed_.fetch_add(1);
    }
    changed_.notify_all();
}

bool TestAppServer::pause(int ms) {
    if (ms <= 0) return !stopping_.load();
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
    return !stopping_.load();
}

// Reads one request, records it and answers it; false when the connection ends.
bool TestAppServer::handleOne(TestConnReader& in, int fd, int connectionId, int index) {
    TestRequest req;
    req.connectionId = connectionId;
    req.indexOnConnection = index;
    if (!in.head(req.rawHead)) return false;
    req.raw = req.rawHead;

    // request line and headers
    std::string_view head(req.rawHead);
    size_t eol = head.find("\r\n");
    std::string_view requestLine = head.substr(0, eol);
    size_t sp1 = requestLine.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
    req.method.assign(requestLine.substr(0, sp1));
    req.target.assign(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    req.version.assign(requestLine.substr(sp2 + 1));
    size_t pos = eol + 2;
    while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        std::string_view line = head.substr(pos, next - pos);
        pos = next + 2;
        if (line.empty()) break;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trimView(line.substr(colon + 1))));
    }

    ContinueMode continueMode;
    std::string continueLine;
    int handshakeStatus;
    bool keepBodies;
    bool invalidator;
    {
        std::lock_guard<std::mutex> g(mutex_);
        invalidator = invalidatorMode_ != InvalidatorMode::Off && req.method == "POST" &&
                      req.target.substr(0, req.target.find('?')) == INVALIDATOR_PATH;
        continueMode = continueMode_;
        continueLine = continueLine_;
        handshakeStatus = handshakeStatus_;
        keepBodies = keepBodies_;
    }
    req.extendedHandshake = handshakeStatus != 0 && req.rawHead == EXTENDED_HANDSHAKE;
    if (invalidator) return serveInvalidator(in, fd, req);

    const std::string* te = req.header("Transfer-Encoding");
    const std::string* cl = req.header("Content-Length");
    const std::string* expect = req.header("Expect");
    req.chunked = te != nullptr && containsNoCase(*te, "chunked");
    bool hasBody = req.chunked || (cl != nullptr && std::strtoll(cl->c_str(), nullptr, 10) > 0);
    bool wantsContinue = expect != nullptr && equalsNoCase(*expect, "100-continue");

    // body, unless the interim response is refused
    bool readBody = !(wantsContinue && continueMode == ContinueMode::Refuse);
    if (wantsContinue && continueMode == ContinueMode::Send &&
        !sendAll(fd, continueLine + "\r\n\r\n"))
        return false;
    auto account = [&req](std::string_view piece) {
        req.bodySize += piece.size();
        req.bodyDigest = testBodyDigest(req.bodyDigest, piece);
    };
    auto takeBody = [&](size_t n) {
        if (!keepBodies) return in.pass(n, account);
        size_t before = req.body.size();
        if (!in.exactly(n, req.body, req.raw)) return false;
        account(std::string_view(req.body).substr(before));
        return true;
    };
    std::string framing;  // chunk framing of a body that is not kept
    std::string& rawFraming = keepBodies ? req.raw : framing;
    if (readBody && hasBody) {
        if (req.chunked) {
            for (;;) {
                std::string sizeLine;
                framing.clear();
                if (!in.line(sizeLine, rawFraming)) return false;
                unsigned long long size = std::strtoull(sizeLine.c_str(), nullptr, 16);
                if (size == 0) {
                    std::string trailer;  // trailers up to the blank line
                    do {
                        if (!in.line(trailer, rawFraming)) return false;
                    } while (!trailer.empty());
                    break;
                }
                if (!takeBody((size_t)size)) return false;
                std::string crlf;
                if (!in.line(crlf, rawFraming)) return false;
            }
        } else {
            if (!takeBody((size_t)std::strtoull(cl->c_str(), nullptr, 10))) return false;
        }
    }
    req.bodyRead = readBody || !hasBody;

    // plan
    std::shared_ptr<const ResponsePlan> fixed;
    std::shared_ptr<const ResponsePlan> byPath;
    Handler handler;
    const std::string path = req.target.substr(0, req.target.find('?'));
    {
        std::lock_guard<std::mutex> g(mutex_);
        handler = handler_;
        fixed = plan_;
        auto it = pathPlans_.find(path);
        if (it != pathPlans_.end()) byPath = it->second;
    }
    ResponsePlan own;
    const ResponsePlan* chosen = fixed.get();
    if (req.extendedHandshake) {
        own.status = handshakeStatus;
        own.reason = handshakeStatus == 200 ? "OK" : "Unavailable";
        own.headers = {{"Server", "tolvaro-test"}};
        chosen = &own;
    } else if (byPath) {
        chosen = byPath.get();
    } else if (handler) {
        own = handler(req);
        chosen = &own;
    }
    const ResponsePlan& plan = *chosen;

    // record before answering, so that a client that has its answer finds the record
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (recording_) records_.push_back(req);
        requestsPerConnection_[connectionId]++;
        if (!req.extendedHandshake) requestsPerPath_[path]++;
    }
    changed_.notify_all();

    if (!writeResponse(fd, req, plan)) return false;
    return req.bodyRead;  // an unread body leaves the connection unusable
}

// Builds the response and writes it with the plan's delays and cut; false
// when the connection must end afterwards.
bool TestAppServer::writeResponse(int fd, const TestRequest& request, const ResponsePlan& plan) {
    if (plan.closeWithoutAnswer) return false;
    if (!pause(plan.delayBeforeHeadMs)) return false;

    bool closeAfter = plan.closeAfterResponse || plan.framing == TestFraming::UntilClose;
    if (plan.generatedBodySize > 0 && plan.raw.empty())
        return writeGenerated(fd, request, plan) && !closeAfter;
    std::string head, built;
    std::string_view body;  // the plan's own bytes where possible, else `built`
    if (!plan.raw.empty()) {
        body = plan.raw;
    } else {
        const std::string& content = plan.echo ? request.raw : plan.body;
        char line[128];
        std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", plan.status, plan.reason.c_str());
        head = line;
        for (const auto& [name, value] : plan.headers) head += name + ": " + value + "\r\n";
        if (plan.framing == TestFraming::ContentLength && !hasHeader(plan.headers, "Content-Length"))
            head += "Content-Length: " + std::to_string(content.size()) + "\r\n";
        if (plan.framing == TestFraming::Chunked && !hasHeader(plan.headers, "Transfer-Encoding"))
            head += "Transfer-Encoding: chunked\r\n";
        if (closeAfter && !hasHeader(plan.headers, "Connection")) head += "Connection: close\r\n";
        head += "\r\n";
        bool sendsBody = request.method != "HEAD" && plan.framing != TestFraming::NoBody;
        if (sendsBody && plan.framing == TestFraming::Chunked) {
            size_t step = plan.chunkSize == 0 ? content.size() : plan.chunkSize;
            for (size_t at = 0; at < content.size(); at += step) {
                size_t n = std::min(step, content.size() - at);
                std::snprintf(line, sizeof line, "%zx\r\n", n);
                built += line;
                built.append(content, at, n);
                built += "\r\n";
            }
            built += "0\r\n\r\n";
            body = built;
        } else if (sendsBody) {
            body = content;
        }
    }

    bool cut = plan.closeAfterBodyBytes >= 0 && (size_t)plan.closeAfterBodyBytes < body.size();
    if (cut) body = body.substr(0, (size_t)plan.closeAfterBodyBytes);
    // A small response goes out in one write: a server stopped meanwhile
    // then never leaves a client with a head but no body.
    if (plan.delayInBodyMs <= 0 && body.size() <= SINGLE_WRITE_LIMIT) {
        if (!sendBoth(fd, head, body)) return false;
        return !cut && !closeAfter;
    }
    if (!sendAll(fd, head)) return false;
    std::string_view rest(body);
    if (plan.delayInBodyMs > 0) {
        size_t first = std::min(plan.delayAfterBodyBytes, rest.size());
        if (!sendAll(fd, rest.substr(0, first))) return false;
        rest.remove_prefix(first);
        if (!pause(plan.delayInBodyMs)) return false;
    }
    if (!sendAll(fd, rest)) return false;
    return !cut && !closeAfter;
}

// Writes the head and a generated body of plan.generatedBodySize bytes, one
// piece at a time; false when the client went away.
bool TestAppServer::writeGenerated(int fd, const TestRequest& request, const ResponsePlan& plan) {
    bool chunked = plan.framing == TestFraming::Chunked;
    bool closeAfter = plan.closeAfterResponse || plan.framing == TestFraming::UntilClose;
    char line[128];
    std::snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", plan.status, plan.reason.c_str());
    std::string head = line;
    for (const auto& [name, value] : plan.headers) head += name + ": " + value + "\r\n";
    if (plan.framing == TestFraming::ContentLength && !hasHeader(plan.headers, "Content-Length"))
        head += "Content-Length: " + std::to_string(plan.generatedBodySize) + "\r\n";
    if (chunked && !hasHeader(plan.headers, "Transfer-Encoding"))
        head += "Transfer-Encoding: chunked\r\n";
    if (closeAfter && !hasHeader(plan.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) return false;
    if (request.method == "HEAD" || plan.framing == TestFraming::NoBody) return true;

    size_t step = chunked && plan.chunkSize > 0 ? plan.chunkSize : GENERATED_PIECE;
    std::string piece;
    for (uint64_t at = 0; at < plan.generatedBodySize;) {
        size_t n = (size_t)std::min<uint64_t>(step, plan.generatedBodySize - at);
        piece.clear();
        if (chunked) {
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            piece = line;
        }
        size_t prefix = piece.size();
        piece.resize(prefix + n);
        generatedBodyFill(at, piece.data() + prefix, n);
        if (chunked) piece += "\r\n";
        if (stopping_.load() || !sendAll(fd, piece)) return false;
        at += n;
    }
    return !chunked || sendAll(fd, "0\r\n\r\n");
}

SilentListener::~SilentListener() { stop(); }

bool SilentListener::start() {
    stop();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, (sockaddr*)&addr, sizeof addr) != 0 || ::listen(listenFd_, 0) != 0 ||
        ::getsockname(listenFd_, (sockaddr*)&addr, &len) != 0) {
        stop();
        return false;
    }
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue: connect until a handshake stays unanswered.
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        fillers_.push_back(fd);
        int rc = ::connect(fd, (sockaddr*)&addr, sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        if (rc != 0 && ::poll(&p, 1, 200) == 0) return true;
    }
    stop();
    return false;
}

void SilentListener::release() {
    // A filler still waiting would otherwise take the freed place with its next SYN.
    for (size_t i = 0; i < fillers_.size();) {
        pollfd p{fillers_[i], POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0) {
            ::close(fillers_[i]);
            fillers_.erase(fillers_.begin() + (long)i);
        } else {
            ++i;
        }
    }
    int flags = ::fcntl(listenFd_, F_GETFL);
    ::fcntl(listenFd_, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        acceptedFds_.push_back(fd);
    }
}

void SilentListener::stop() {
    for (int fd : fillers_) ::close(fd);
    for (int fd : acceptedFds_) ::close(fd);
    fillers_.clear();
    acceptedFds_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

std::string invalidatorInt(int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
                       static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string invalidatorString(std::string_view text) {
    const auto n = static_cast<uint16_t>(text.size());
    std::string out{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
    out.append(text);
    return out;
}

bool InvalidatorExchange::writeLocked(std::string_view wire) {
    return fd_ >= 0 && sendAll(fd_, wire);
}

bool InvalidatorExchange::send(std::string_view bytes) {
    if (bytes.empty()) return false;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    std::string wire(size);
    wire.append(bytes);
    wire.append("\r\n");
    std::lock_guard<std::mutex> w(writeMutex_);
    return writeLocked(wire);
}

bool InvalidatorExchange::sendPieces(std::string_view bytes, const std::vector<size_t>& sizes) {
    for (size_t size : sizes) {
        if (bytes.empty()) return true;
        size_t n = std::min(size, bytes.size());
        if (n > 0 && !send(bytes.substr(0, n))) return false;
        bytes.remove_prefix(n);
    }
    return bytes.empty() || send(bytes);
}

bool InvalidatorExchange::sendRaw(std::string_view wire) {
    std::lock_guard<std::mutex> w(writeMutex_);
    return writeLocked(wire);
}

bool InvalidatorExchange::end() {
    return sendRaw("0\r\n\r\n");
}

void InvalidatorExchange::close() {
    std::lock_guard<std::mutex> g(mutex_);
    closedByTest_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    changed_.notify_all();
}

void InvalidatorExchange::setReading(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    reading_ = on;
    changed_.notify_all();
}

bool InvalidatorExchange::readReply(size_t n, std::string* out, int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return replies_.size() - taken_ >= n; }))
        return false;
    if (out != nullptr) out->assign(replies_, taken_, n);
    taken_ += n;
    // Bytes taken are never read again: once they add up they go, so that a
    // long exchange (gathers in a loop) keeps its memory flat.
    if (taken_ >= ((size_t)1 << 20)) {
        replies_.erase(0, taken_);
        taken_ = 0;
    }
    return true;
}

std::string InvalidatorExchange::pending() const {
    std::lock_guard<std::mutex> g(mutex_);
    return replies_.substr(taken_);
}

std::vector<size_t> InvalidatorExchange::chunkSizes() const {
    std::lock_guard<std::mutex> g(mutex_);
    return chunkSizes_;
}

bool InvalidatorExchange::peerClosed() const {
    std::lock_guard<std::mutex> g(mutex_);
    return peerClosed_;
}

bool InvalidatorExchange::waitPeerClosed(int timeoutMs) const {
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return peerClosed_; });
}

bool InvalidatorExchange::bodyEnded() const {
    std::lock_guard<std::mutex> g(mutex_);
    return bodyEnded_;
}

void InvalidatorExchange::received(std::string_view decoded, bool chunkDone, size_t chunkSize) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        replies_.append(decoded);
        if (chunkDone) chunkSizes_.push_back(chunkSize);
    }
    changed_.notify_all();
}

void InvalidatorExchange::finished(bool byPeer) {
    std::lock_guard<std::mutex> w(writeMutex_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        fd_ = -1;
        if (byPeer && !closedByTest_) peerClosed_ = true;
    }
    changed_.notify_all();
}

bool InvalidatorExchange::waitReading(const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> g(mutex_);
    while (!reading_ && !closedByTest_ && !stopping.load())
        changed_.wait_for(g, std::chrono::milliseconds(INVALIDATOR_SLICE_MS));
    return !closedByTest_ && !stopping.load();
}

void TestAppServer::setInvalidator(InvalidatorMode mode, int refuseStatus) {
    std::lock_guard<std::mutex> g(mutex_);
    invalidatorMode_ = mode;
    invalidatorRefuseStatus_ = refuseStatus;
}

std::shared_ptr<InvalidatorExchange> TestAppServer::nextInvalidator(int timeoutMs) {
    std::unique_lock<std::mutex> g(mutex_);
    if (!changed_.wait_for(g, std::chrono::milliseconds(timeoutMs),
                           [&] { return invalidators_.size() > invalidatorsHandedOut_; }))
        return nullptr;
    return invalidators_[invalidatorsHandedOut_++];
}

int TestAppServer::invalidatorCount() const {
    std::lock_guard<std::mutex> g(mutex_);
    return (int)invalidators_.size();
}

int TestAppServer::openInvalidators() const {
    std::lock_guard<std::mutex> g(mutex_);
    int open = 0;
    for (const auto& ex : invalidators_) {
        std::lock_guard<std::mutex> e(ex->mutex_);
        if (ex->fd_ >= 0) ++open;
    }
    return open;
}

// The invalidator servlet's side of a monitor's exchange; false, as the
// connection serves nothing after it.
bool TestAppServer::serveInvalidator(TestConnReader& in, int fd, TestRequest& req) {
    auto ex = std::make_shared<InvalidatorExchange>();
    ex->request_ = req;
    ex->fd_ = fd;
    InvalidatorMode mode;
    int refuseStatus;
    {
        std::lock_guard<std::mutex> g(mutex_);
        mode = invalidatorMode_;
        refuseStatus = invalidatorRefuseStatus_;
    }

    // The head goes out before the test can have the exchange: a command it
    // sends at once must follow the head, not overtake it.
    if (mode == InvalidatorMode::Refuse) {
        char head[128];
        std::snprintf(head, sizeof head,
                      "HTTP/1.1 %d Refused\r\nContent-Length: 7\r\nConnection: close\r\n\r\nrefused",
                      refuseStatus);
        std::lock_guard<std::mutex> w(ex->writeMutex_);
        (void)ex->writeLocked(head);
    } else if (mode == InvalidatorMode::Accept) {
        std::lock_guard<std::mutex> w(ex->writeMutex_);
        (void)ex->writeLocked("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Transfer-Encoding: chunked\r\n\r\n");
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (recording_) records_.push_back(req);
        requestsPerConnection_[req.connectionId]++;
        requestsPerPath_[std::string(INVALIDATOR_PATH)]++;
        invalidators_.push_back(ex);
    }
    changed_.notify_all();

    // The request body as it comes: one reply per chunk (Accept), or dropped.
    std::string wire = in.takeBuffered();
    enum class At { Size, Data, DataEnd, Trailer, Done } at = At::Size;
    size_t remaining = 0;
    size_t chunkSize = 0;
    bool byPeer = false;
    for (;;) {
        // decode what is there
        for (bool progress = true; progress && mode == InvalidatorMode::Accept;) {
            progress = false;
            if (at == At::Data && !wire.empty()) {
                size_t n = std::min(remaining, wire.size());
                remaining -= n;
                ex->received(std::string_view(wire).substr(0, n), remaining == 0, chunkSize);
                wire.erase(0, n);
                if (remaining == 0) at = At::DataEnd;
                progress = true;
                continue;
            }
            size_t eol = wire.find("\r\n");
            if (eol == std::string::npos || at == At::Done || at == At::Data) break;
            std::string line = wire.substr(0, eol);
            wire.erase(0, eol + 2);
            progress = true;
            if (at == At::Size) {
                chunkSize = std::strtoul(line.c_str(), nullptr, 16);
                remaining = chunkSize;
                at = chunkSize == 0 ? At::Trailer : At::Data;
            } else if (at == At::DataEnd) {
                at = At::Size;
            } else if (at == At::Trailer && line.empty()) {
                at = At::Done;
                std::lock_guard<std::mutex> g(ex->mutex_);
                ex->bodyEnded_ = true;
            }
        }
        if (mode != InvalidatorMode::Accept) wire.clear();
        if (!ex->waitReading(stopping_)) break;
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, INVALIDATOR_SLICE_MS);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) break;
        if (rc == 0) continue;
        char buffer[16384];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            byPeer = true;
            break;
        }
        wire.append(buffer, (size_t)n);
    }
    ex->finished(byPeer);
    return false;
}
