// chaos_tool: the two programs of bench/chaos.sh.
//
//   chaos_tool backend --port P --name NAME
//       An application server (the test server of tests/support) that stamps
//       every answer with its name, the size and digest of the body it
//       received and the owner of the session it was sent, and gives a new
//       session "JSESSIONID=<id>:<NAME>" (its name is its clone ID).
//   chaos_tool client --port P --connections N --duration S --events FILE
//       N keep-alive client connections to 127.0.0.1:P for S seconds: GETs,
//       8 KiB POSTs whose digest the back end must echo, and GETs in a
//       session. At the end it reads FILE (lines "<epoch ms> down|up NAME",
//       written by the script as it kills and restarts back ends) and prints
//       one line of counters, "RESULT key=value ...".
//
// A failure is avoidable when some back end was up for the whole time the
// request was under way: the proxy could have sent it there. A reused client
// connection that the server closed before any byte of the answer (an idle
// keep-alive connection closed by httpd, at a graceful restart for one) is
// retried on a new connection, as browsers do, and counted apart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_tool.h"
#include "test_app_server.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// argv[1] names the subcommand
const char* argValue(int argc, char** argv, const char* name, const char* fallback) {
    return benchToolArgValue(argc, argv, name, fallback, 2);
}

// ---- back end ----------------------------------------------------------------

int runBackend(int argc, char** argv) {
    std::string name = argValue(argc, argv, "--name", "b");
    const std::string& clone = name;
    int port = atoi(argValue(argc, argv, "--port", "0"));
    const sigset_t stop = benchToolBlockStopSignals();

    TestAppServer server;
    server.setRecording(false);
    server.setKeepBodies(false);
    std::atomic<uint64_t> sessions{0};
    server.setHandler([&](const TestRequest& req) {
        ResponsePlan plan;
        plan.headers = {{"X-Backend", name},
                        {"X-Body-Size", std::to_string(req.bodySize)},
                        {"X-Body-Digest", std::to_string(req.bodyDigest)},
                        {"Cache-Control", "no-store"}};
        const std::string* cookie = req.header("Cookie");
        std::string wanted = ":" + clone;
        if (cookie == nullptr || cookie->find("JSESSIONID=") == std::string::npos) {
            plan.headers.emplace_back("Set-Cookie", "JSESSIONID=s" + name +
                                                        std::to_string(++sessions) + wanted +
                                                        "; Path=/");
        } else {
            // whose session it was, so that the client can tell a move
            size_t at = cookie->find(':', cookie->find("JSESSIONID="));
            std::string owner = at == std::string::npos ? "" : cookie->substr(at + 1);
            owner = owner.substr(0, owner.find_first_of("; "));
            plan.headers.emplace_back("X-Session-Owner", owner);
        }
        plan.body = "Answered by " + name + "\n";
        return plan;
    });
    return benchToolServeUntilStopped(server, port, "chaos_tool backend", name.c_str(), stop);
}

// ---- client --------------------------------------------------------------------

enum Kind { OK, CONNECT, RESET, TIMEOUT, TRUNCATED, CORRUPT, STATUS, KINDS };
const char* const KIND_NAMES[KINDS] = {"ok", "connect", "reset", "timeout", "truncated", "corrupt", "non2xx"};

struct Outcome {
    Kind kind = OK;
    int status = 0;
    bool staleRetry = false;  // the server closed the reused connection first
};

struct Failure {
    int64_t start, end;
    Kind kind;
    int status;
    char type;  // 'G' GET, 'P' POST, 'S' session GET
};

class Connection {
   public:
    explicit Connection(uint16_t port) : port_(port) {}
    ~Connection() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        buffer_.clear();
        uses_ = 0;
    }
    // One exchange; a reused connection closed before any answer byte is opened again once.
    Outcome exchange(const std::string& request, std::map<std::string, std::string>* headers,
                     std::string* body) {
        Outcome out = attempt(request, headers, body);
        if (out.kind == RESET && out.staleRetry) {
            close();
            Outcome again = attempt(request, headers, body);
            again.staleRetry = true;
            return again;
        }
        return out;
    }

   private:
    bool open() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close();
            return false;
        }
        return true;
    }
    // 1 data, 0 closed, -1 time-out, -2 error
    int fill() {
        char chunk[16384];
        for (;;) {
            ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer_.append(chunk, (size_t)n);
                return 1;
            }
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
        }
    }
    Kind failed(int rc) { return rc == -1 ? TIMEOUT : RESET; }

    Outcome attempt(const std::string& request, std::map<std::string, std::string>* headers,
                    std::string* body) {
        Outcome out;
        if (fd_ < 0 && !open()) {
            out.kind = CONNECT;
            return out;
        }
        bool reused = uses_++ > 0;
        size_t sent = 0;
        while (sent < request.size()) {
            ssize_t n = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out.kind = RESET;
                out.staleRetry = reused;
                close();
                return out;
            }
            sent += (size_t)n;
        }
        // the head
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            int rc = fill();
            if (rc <= 0) {
                out.kind = failed(rc);
                out.staleRetry = reused && rc != -1 && buffer_.empty();
                close();
                return out;
            }
        }
        std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        size_t sp = head.find(' ');
        out.status = sp == std::string::npos ? 0 : atoi(head.c_str() + sp + 1);
        headers->clear();
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = (char)tolower((unsigned char)c);
            size_t v = line.find_first_not_of(' ', colon + 1);
            (*headers)[name] = v == std::string::npos ? "" : line.substr(v);
        }
        // the body: Content-Length or chunked (or nothing for 204/304)
        body->clear();
        bool closeAfter = headers->count("connection") && (*headers)["connection"] == "close";
        if (headers->count("content-length")) {
            size_t want = strtoull((*headers)["content-length"].c_str(), nullptr, 10);
            while (buffer_.size() < want) {
                int rc = fill();
                if (rc <= 0) {
                    out.kind = rc == -1 ? TIMEOUT : TRUNCATED;
                    close();
                    return out;
                }
            }
            *body = buffer_.substr(0, want);
            buffer_.erase(0, want);
        } else if (headers->count("transfer-encoding")) {
            for (;;) {
                size_t lf;
                while ((lf = buffer_.find("\r\n")) == std::string::npos) {
                    int rc = fill();
                    if (rc <= 0) {
                        out.kind = rc == -1 ? TIMEOUT : TRUNCATED;
                        close();
                        return out;
                    }
                }
                size_t size = strtoull(buffer_.c_str(), nullptr, 16);
                buffer_.erase(0, lf + 2);
                while (buffer_.size() < size + 2) {
                    int rc = fill();
                    if (rc <= 0) {
                        out.kind = rc == -1 ? TIMEOUT : TRUNCATED;
                        close();
                        return out;
                    }
                }
                body->append(buffer_, 0, size);
                buffer_.erase(0, size + 2);
                if (size == 0) break;  // no trailers from either proxy
            }
        } else if (out.status != 204 && out.status != 304) {
            closeAfter = true;  // up to the close
            for (int rc; (rc = fill()) > 0;) {
            }
            *body = buffer_;
            buffer_.clear();
        }
        if (closeAfter) close();
        out.kind = out.status >= 200 && out.status < 300 ? OK : STATUS;
        return out;
    }

    uint16_t port_;
    int fd_ = -1;
    std::string buffer_;
    int uses_ = 0;
};

struct Counters {
    std::atomic<long> requests{0}, staleRetries{0};
    std::atomic<long> kinds[KINDS] = {};
    std::mutex mutex;
    std::vector<Failure> failures;
    std::map<int, long> statuses;
    // session GETs answered by another back end than the session's owner
    std::vector<std::pair<Failure, std::string>> moves;
};

void clientLoop(uint16_t port, int index, int64_t until, Counters* counters) {
    std::mt19937 random((unsigned)(index * 7919 + 17));
    Connection connection(port);
    std::string session;  // "JSESSIONID=..." once the back end gave one
    std::string postBody(8192, 'x');
    std::map<std::string, std::string> headers;
    std::string body;
    while (nowMs() < until) {
        int pick = (int)(random() % 4);
        char type = pick < 2 ? 'G' : pick == 2 ? 'P' : 'S';
        std::string request;
        uint64_t digest = 0;
        if (type == 'P') {
            for (char& c : postBody) c = (char)('a' + random() % 26);
            digest = testBodyDigest(TEST_BODY_DIGEST_START, postBody);
            request = "POST /app/post HTTP/1.1\r\nHost: chaos.test\r\nContent-Type: "
                      "application/octet-stream\r\nContent-Length: 8192\r\n\r\n" +
                      postBody;
        } else {
            request = std::string("GET /app/") + (type == 'S' ? "cart" : "page") +
                      "?n=" + std::to_string(random() % 1000) + " HTTP/1.1\r\nHost: chaos.test\r\n";
            if (type == 'S' && !session.empty()) request += "Cookie: " + session + "\r\n";
            request += "\r\n";
        }
        int64_t start = nowMs();
        Outcome out = connection.exchange(request, &headers, &body);
        int64_t end = nowMs();
        if (out.kind == OK && type == 'P' &&
            (headers["x-body-size"] != "8192" || headers["x-body-digest"] != std::to_string(digest)))
            out.kind = CORRUPT;
        if (out.kind == OK && type == 'S') {
            if (session.empty() && headers.count("set-cookie")) {
                const std::string& cookie = headers["set-cookie"];
                session = cookie.substr(0, cookie.find(';'));
            } else if (headers.count("x-session-owner") &&
                       headers["x-session-owner"] != headers["x-backend"]) {
                std::lock_guard<std::mutex> guard(counters->mutex);
                counters->moves.push_back({{start, end, OK, 0, type}, headers["x-session-owner"]});
            }
        }
        counters->requests++;
        counters->kinds[out.kind]++;
        if (out.staleRetry) counters->staleRetries++;
        if (out.kind != OK) {
            std::lock_guard<std::mutex> guard(counters->mutex);
            counters->failures.push_back({start, end, out.kind, out.status, type});
            if (out.kind == STATUS) counters->statuses[out.status]++;
        }
        if (out.kind == CONNECT) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// When each back end was down, from the script's event lines.
struct Outages {
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> down;  // [from, to)
    bool upThroughout(const std::string& name, int64_t from, int64_t to) const {
        auto it = down.find(name);
        if (it == down.end()) return true;
        for (auto [d, u] : it->second)
            if (d <= to && u >= from) return false;
        return true;
    }
};

Outages readOutages(const char* file, const std::vector<std::string>& names) {
    Outages outages;
    for (const auto& n : names) outages.down[n];
    std::map<std::string, int64_t> since;
    std::ifstream in(file);
    int64_t at;
    std::string what, name;
    while (in >> at >> what >> name) {
        if (what == "down") since[name] = at;
        if (what == "up" && since.count(name)) {
            outages.down[name].push_back({since[name], at});
            since.erase(name);
        }
    }
    for (auto& [n, from] : since) outages.down[n].push_back({from, INT64_MAX});
    return outages;
}

int runClient(int argc, char** argv) {
    uint16_t port = (uint16_t)atoi(argValue(argc, argv, "--port", "0"));
    int connections = atoi(argValue(argc, argv, "--connections", "64"));
    int duration = atoi(argValue(argc, argv, "--duration", "10"));
    const char* events = argValue(argc, argv, "--events", "/dev/null");
    std::string backends = argValue(argc, argv, "--backends", "b1 b2 b3");
    signal(SIGPIPE, SIG_IGN);

    Counters counters;
    int64_t until = nowMs() + duration * 1000LL;
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i)
        threads.emplace_back(clientLoop, port, i, until, &counters);
    for (auto& t : threads) t.join();

    std::vector<std::string> names;
    std::istringstream list(backends);
    for (std::string n; list >> n;) names.push_back(n);
    Outages outages = readOutages(events, names);
    long avoidable = 0;
    for (const Failure& f : counters.failures) {
        bool someoneUp = false;
        for (const auto& n : names) someoneUp = someoneUp || outages.upThroughout(n, f.start, f.end);
        if (someoneUp) avoidable++;
    }
    // A move while the owner was up breaks affinity for nothing. Up long
    // enough: a proxy waits its retry interval (5 s in the script) before it
    // tries a server it saw fail.
    long movedFromLiveOwner = 0;
    int64_t settle = atoll(argValue(argc, argv, "--settle-ms", "6000"));
    for (const auto& [f, owner] : counters.moves)
        if (outages.upThroughout(owner, f.start - settle, f.end)) movedFromLiveOwner++;
    printf("RESULT requests=%ld", counters.requests.load());
    for (int k = 0; k < KINDS; ++k) printf(" %s=%ld", KIND_NAMES[k], counters.kinds[k].load());
    printf(" avoidable=%ld stale_retries=%ld session_moves=%zu moves_from_live_owner=%ld statuses=",
           avoidable, counters.staleRetries.load(), counters.moves.size(), movedFromLiveOwner);
    bool first = true;
    for (auto [status, count] : counters.statuses) {
        printf("%s%d:%ld", first ? "" : ",", status, count);
        first = false;
    }
    if (first) printf("-");
    printf("\n");
    // the failures, for the kept working directory
    for (const Failure& f : counters.failures)
        fprintf(stderr, "failure %lld-%lld %c %s %d\n", (long long)f.start, (long long)f.end,
                f.type, KIND_NAMES[f.kind], f.status);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "backend") == 0) return runBackend(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "client") == 0) return runClient(argc, argv);
    fprintf(stderr, "usage: chaos_tool backend|client [options] (see bench/chaos.sh)\n");
    return 64;
}
