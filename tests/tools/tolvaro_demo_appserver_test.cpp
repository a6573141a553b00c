#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string PROGRAM = TOLVARO_BINARY_DIR "/tools/tolvaro-demo-appserver";

// The program running with its standard output on a pipe; SIGKILLed if the
// test ends before it was stopped.
class DemoServer {
public:
    ~DemoServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    // Starts it with `args` and waits for its "listening" line; false when it
    // exits or stays silent instead.
    bool start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, PROGRAM.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        if (rc != 0) {
            pid_ = -1;
            return false;
        }
        std::smatch m;
        static const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+)\n)");
        while (readSome(10000)) {
            if (std::regex_search(output_, m, listening)) {
                port_ = (uint16_t)std::stoi(m[1]);
                return true;
            }
        }
        return false;
    }

    // Sends `signal` and collects the rest of the output; the exit status, or
    // -1 when it did not exit normally within a few seconds.
    int stop(int signal) {
        kill(pid_, signal);
        while (readSome(5000)) {
        }
        int status = 0;
        pid_t done = waitpid(pid_, &status, 0);
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    uint16_t port() const { return port_; }
    const std::string& output() const { return output_; }

private:
    bool readSome(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char buffer[512];
        ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, (size_t)n);
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    uint16_t port_ = 0;
    std::string output_;
};

struct Reply {
    std::string head;  // status line and headers
    std::string body;
};

// One request on a fresh connection; the answer is framed by Content-Length.
Reply exchange(uint16_t port, const std::string& request) {
    Reply reply;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (sockaddr*)&addr, sizeof addr) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
        if (fd >= 0) close(fd);
        return reply;
    }
    std::string received;
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || received.size() < wanted) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buffer[8192];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, (size_t)n);
        size_t end = received.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
            std::smatch m;
            std::string head = received.substr(0, end);
            if (!std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)"))) break;
            wanted = end + 4 + std::stoul(m[1]);
        }
    }
    close(fd);
    size_t end = received.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    reply.head = received.substr(0, end + 2);
    reply.body = received.substr(end + 4);
    return reply;
}

std::string get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: demo.test\r\n" + headers + "\r\n";
}

// The page names the answering server, the request line and the private
// headers; a request without a session gets a new identifier ending in the
// clone ID, and SIGTERM ends the program with status 0.
TEST(DemoAppServer, PageNamesServerAndIssuesSessionWithCloneId) {
    DemoServer server;
    ASSERT_TRUE(server.start({"--port", "0", "--name", "alpha", "--clone-id", "c1"})) << server.output();

    Reply first = exchange(server.port(), get("/shop/cart?item=7", "$QVRA: 10.1.2.3\r\n$QVSN: shop.test\r\n"));
    EXPECT_TRUE(first.head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0) << first.head;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.head, m,
                                  std::regex("\r\nSet-Cookie: JSESSIONID=([0-9A-Z]{20}):c1; Path=/\r\n")))
        << first.head;
    EXPECT_NE(first.body.find("Answered by alpha\n"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("  request: GET /shop/cart?item=7 HTTP/1.1\n"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("  $QVRA: 10.1.2.3\n  $QVSN: shop.test\n"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find("  listening on: 127.0.0.1:" + std::to_string(server.port()) + "\n"),
              std::string::npos);
    EXPECT_NE(first.head.find("Content-Type: text/plain"), std::string::npos);

    Reply html = exchange(server.port(), get("/", "Accept: text/html\r\n"));
    EXPECT_NE(html.head.find("Content-Type: text/html"), std::string::npos) << html.head;
    EXPECT_NE(html.body.find("<h1>Answered by alpha</h1>"), std::string::npos) << html.body;

    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.output().find("alpha stopped\n"), std::string::npos) << server.output();
}

// A session owned by this clone keeps its identifier; one owned by another
// clone is taken over (same session part, this clone ID), whichever of the
// request's Cookie headers carries it.
TEST(DemoAppServer, KeepsOwnSessionAndTakesOverForeignOne) {
    DemoServer server;
    ASSERT_TRUE(server.start({"--port", "0", "--name", "beta", "--clone-id", "c2"})) << server.output();

    Reply own = exchange(server.port(), get("/", "Cookie: theme=dark\r\nCookie: JSESSIONID=S1:c9:c2\r\n"));
    EXPECT_EQ(own.head.find("Set-Cookie"), std::string::npos) << own.head;
    EXPECT_NE(own.body.find("  session: JSESSIONID=S1:c9:c2\n"), std::string::npos) << own.body;

    Reply foreign = exchange(server.port(), get("/", "Cookie: a=1; JSESSIONID=S2:c1\r\n"));
    EXPECT_NE(foreign.head.find("\r\nSet-Cookie: JSESSIONID=S2:c2; Path=/\r\n"), std::string::npos) << foreign.head;

    EXPECT_EQ(server.stop(SIGINT), 0);
}

// With --body-size every answer is exactly that many bytes, whatever was asked.
TEST(DemoAppServer, BodySizeModeServesExactLength) {
    DemoServer server;
    ASSERT_TRUE(server.start({"--port", "0", "--body-size", "65536"})) << server.output();
    for (const char* target : {"/", "/any/other?q=1"}) {
        Reply reply = exchange(server.port(), get(target));
        EXPECT_NE(reply.head.find("\r\nContent-Length: 65536\r\n"), std::string::npos) << reply.head;
        ASSERT_EQ(reply.body.size(), 65536u);
        EXPECT_EQ(reply.body.substr(0, 27), "abcdefghijklmnopqrstuvwxyza");
        EXPECT_EQ(reply.head.find("Set-Cookie"), std::string::npos);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The ESI page: includes of a cached shared header and of a per-session
// fragment that carries no Surrogate-Control (never cached).
TEST(DemoAppServer, ServesAnEsiPageAndItsFragments) {
    DemoServer server;
    ASSERT_TRUE(server.start({"--port", "0", "--name", "gamma"})) << server.output();
    Reply page = exchange(server.port(), get("/esi"));
    EXPECT_NE(page.head.find("\r\nSurrogate-Control: content=\"ESI/1.0\", cacheid=\"URL\", max-age=30\r\n"),
              std::string::npos) << page.head;
    EXPECT_NE(page.body.find("<esi:include src=\"/esi/header\"/><esi:include src=\"/esi/session\"/>"),
              std::string::npos) << page.body;
    Reply header = exchange(server.port(), get("/esi/header"));
    EXPECT_NE(header.head.find("\r\nSurrogate-Control: cacheid=\"URL\", max-age=30\r\n"), std::string::npos);
    EXPECT_NE(header.body.find("shared header: made by gamma at "), std::string::npos) << header.body;
    Reply session = exchange(server.port(), get("/esi/session", "Cookie: JSESSIONID=S9:c1\r\n"));
    EXPECT_EQ(session.head.find("Surrogate-Control"), std::string::npos) << session.head;
    EXPECT_NE(session.body.find("your part: JSESSIONID=S9:c1, made by gamma"), std::string::npos) << session.body;
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
