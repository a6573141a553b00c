/*
 * Runs a private Apache httpd for tests and talks to it over loopback HTTP. ApacheServer keeps
 * configuration, logs and captured output under one temporary root: start() picks a port, writes
 * the configuration, launches httpd and polls until it serves. The free exchange functions send
 * one request and parse whatever arrives before close or timeout, while HttpConnection reads
 * replies piece by piece, hands the body to a sink and can reuse its socket. A pid_ above zero
 * marks a child still to be reaped, and the error log tells when a start or restart has finished.
 */
#include "apache_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"

extern char** environ;

namespace {

constexpr char HTTPD[] = "/usr/sbin/apache2";
constexpr char MODULES[] = "/usr/lib/apache2/modules";
// httpd logs this text once after startup and again after each restart, so the number of matches
// in error.log tells which generation is running.
constexpr char READY[] = "resuming normal operations";
constexpr int START_ATTEMPTS = 5;
// Bounds one waitServing() call, so each start attempt and each restart gets the full time.
constexpr int START_TIMEOUT_MS = 20000;
// stop() may wait this long twice, once after SIGTERM and once after SIGKILL.
constexpr int STOP_TIMEOUT_MS = 15000;

using Clock = std::chrono::steady_clock;

// The sizes are compared first because a string_view need not end in NUL; strncasecmp must be
// given a length that holds for both sides.
bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips blanks and tabs at both ends but a carriage return only at the end, which lets
// HttpConnection::line() cut at the LF and leave the CR to this function.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return std::string(s.substr(b, e - b));
}


// Probes by opening and dropping a connection without sending anything; success shows only that
// something accepts on the port, so waitServing() also checks the log.
bool connects(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// Splits the bytes after the head by chunk framing; false when the last chunk never came.
bool dechunk(std::string_view in, std::string* out) {
    size_t pos = 0;
    for (;;) {
        size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) return false;
        std::string sizeText(in.substr(pos, eol - pos));
        char* end = nullptr;
        unsigned long size = strtoul(sizeText.c_str(), &end, 16);
        // No hex digit at all means the framing is broken. Anything after the digits, such as a
        // chunk extension, is ignored.
        if (end == sizeText.c_str()) return false;
        pos = eol + 2;
        // The zero chunk counts only when another CRLF follows its size line. For
        // "5\r\nhello\r\n0\r\n\r\n" the size 5 puts pos at 3, the data and its CRLF move it to 10,
        // the zero line to 13, and the closing CRLF is found there.
        if (size == 0) return in.find("\r\n", pos) != std::string_view::npos;
        if (in.size() < pos + size + 2) {
            // A cut-off chunk still hands over the bytes that came, so a test can look at a
            // partial body even though the result is false.
            out->append(in.substr(pos, in.size() - pos));
            return false;
        }
        out->append(in.substr(pos, size));
        pos += size + 2;
    }
}

// A connected socket to 127.0.0.1:port with `request` sent, or -1.
int connectAndSend(uint16_t port, const std::string& request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the test process.
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send still returns the socket, since a server may answer and close before it
        // has taken the whole body, and that answer can still be read.
        if (n <= 0) break;
        sent += (size_t)n;
    }
    return fd;
}

// Reads until the server closes or time runs out, then parses one response.
HttpReply readReply(int fd, bool headOnly, int timeoutMs) {
    HttpReply reply;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        // Recomputed on each turn so that the timeout covers the whole reply; a server trickling
        // bytes cannot extend it.
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                .count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            // Set when recv reports the end or an error, and left alone when time ran out, so a
            // caller can tell a hanging server from one that hung up.
            reply.closed = true;
            break;
        }
        reply.raw.append(buffer, (size_t)n);
    }
    close(fd);

    size_t headEnd = reply.raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return reply;
    std::string_view head(reply.raw.data(), headEnd);
    size_t lineEnd = head.find("\r\n");
    // With no header lines lineEnd is npos, and substr then takes the whole head.
    std::string_view statusLine = head.substr(0, lineEnd);
    size_t sp1 = statusLine.find(' ');
    if (sp1 == std::string_view::npos) return reply;
    size_t sp2 = statusLine.find(' ', sp1 + 1);
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, giving three characters from 9, "200", and
    // the reason "OK". Without a second space the length is huge and substr clamps it to the end
    // of the line.
    reply.status = atoi(std::string(statusLine.substr(sp1 + 1, sp2 - sp1 - 1)).c_str());
    reply.reason = sp2 == std::string_view::npos ? "" : std::string(statusLine.substr(sp2 + 1));
    size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        std::string_view line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        // Lines without a colon are skipped. The order and any duplicates are kept, which
        // headerCount() depends on.
        if (colon != std::string_view::npos)
            reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                       trim(line.substr(colon + 1)));
        pos = e + 2;
    }

    std::string_view rest(reply.raw.data() + headEnd + 4, reply.raw.size() - headEnd - 4);
    const std::string* te = reply.header("Transfer-Encoding");
    const std::string* cl = reply.header("Content-Length");
    // These replies carry no body whatever their headers say, so this test comes before the
    // framing headers. Bytes that arrive anyway are kept in body and make the reply incomplete.
    if (headOnly || reply.status < 200 || reply.status == 204 || reply.status == 304) {
        reply.body = std::string(rest);
        reply.complete = rest.empty();
    } else if (te != nullptr && strcasestr(te->c_str(), "chunked") != nullptr) {
        reply.chunked = true;
        reply.complete = dechunk(rest, &reply.body);
    } else if (cl != nullptr) {
        size_t length = strtoul(cl->c_str(), nullptr, 10);
        reply.body = std::string(rest.substr(0, length));
        // Equality, not "at least": with a Content-Length of 5, both 4 and 6 bytes after the head
        // count as incomplete, though body never holds more than 5.
        reply.complete = rest.size() == length;
    } else {
        // With no framing header the end of the stream is the end of the body, so there is no
        // length to check against.
        reply.body = std::string(rest);
        reply.complete = true;
    }
    return reply;
}

}  // namespace

// Returns the first match, or null. The pointer leads into headers and is good only while this
// reply lives and its headers stay unchanged.
const std::string* HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsNoCase(n, name)) return &v;
    return nullptr;
}

int HttpReply::headerCount(std::string_view name) const {
    int count = 0;
    for (const auto& h : headers)
        if (equalsNoCase(h.first, name)) ++count;
    return count;
}

// A failed connect yields a default reply rather than an error. Set headOnly for HEAD requests,
// whose Content-Length describes a body that is not sent.
HttpReply httpExchange(uint16_t port, const std::string& request, bool headOnly, int timeoutMs) {
    int fd = connectAndSend(port, request);
    if (fd < 0) return HttpReply{};
    return readReply(fd, headOnly, timeoutMs);
}

HttpReply httpExchangeHalfClosed(uint16_t port, const std::string& request, int timeoutMs) {
    int fd = connectAndSend(port, request);
    if (fd < 0) return HttpReply{};
    // Ends only the sending direction: the server sees end of input after the request, while its
    // reply can still be read.
    shutdown(fd, SHUT_WR);
    return readReply(fd, false, timeoutMs);
}

// Reads exactly `bytes` bytes of the response, head included, then drops the connection. False
// means the connection failed or fewer bytes came in time.
bool abandonResponse(uint16_t port, const std::string& request, size_t bytes, int timeoutMs) {
    int fd = connectAndSend(port, request);
    if (fd < 0) return false;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    char buffer[4096];
    while (got < bytes) {
        int left =
            (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        // Capped at what is still wanted, so got cannot pass bytes and the final comparison can be
        // an equality.
        ssize_t n = recv(fd, buffer, std::min(sizeof buffer, bytes - got), 0);
        if (n <= 0) break;
        got += (size_t)n;
    }
    // a reset, not an orderly close: the server's next write fails at once
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    return got == bytes;
}

// Each line in extraHeaders must end in CRLF, because the blank line that ends the head is added
// right behind it. No Content-Length is derived from body; the caller supplies it. "Connection:
// close" lets readReply() finish at the server's close instead of at its timeout.
std::string httpRequest(const std::string& method, const std::string& target,
                        const std::string& host, const std::string& extraHeaders,
                        const std::string& body) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                       "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    return text;
}

// Binds to port 0 so that the kernel chooses, then reads the choice back. The port is released
// before returning, so another process can take it; start() retries for that reason. Returns 0 on
// failure.
uint16_t pickFreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

// attributes is appended as it stands and so needs its own leading space, unlike clusterAttributes
// in mainClusterElements(). Values are not XML-escaped.
std::string serverElement(const std::string& name, uint16_t port, const std::string& cloneId,
                          const std::string& attributes) {
    std::string clone = cloneId.empty() ? "" : " CloneID=\"" + cloneId + "\"";
    return "    <Server Name=\"" + name + "\"" + clone + attributes +
           "><Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) +
           "\" Protocol=\"http\"/></Server>\n";
}

// Builds one complete route: any host and the given URI pattern lead to a single cluster. servers
// is meant to be a run of serverElement() results.
std::string mainClusterElements(const std::string& servers, const std::string& clusterAttributes,
                                const std::string& uri) {
    return "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
           "  <UriGroup Name=\"app\"><Uri Name=\"" +
           uri +
           "\"/></UriGroup>\n"
           "  <ServerCluster Name=\"main\"" +
           (clusterAttributes.empty() ? "" : " " + clusterAttributes) + ">\n" + servers +
           "  </ServerCluster>\n"
           "  <Route VirtualHostGroup=\"any\" UriGroup=\"app\" ServerCluster=\"main\"/>\n";
}

// Counts from the file's present time, not from the clock, and drops the fraction: 100.7 s
// advanced by 5 becomes 105.0 s. A negative value moves it back.
bool advanceMtime(const std::string& path, int seconds) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    return setMtime(path, (int64_t)st.st_mtim.tv_sec + seconds, 0);
}

bool setMtime(const std::string& path, int64_t seconds, long nanoseconds) {
    // The first entry is the access time, which UTIME_OMIT leaves untouched; the second is the
    // modification time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {(time_t)seconds, nanoseconds}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// Matches do not overlap, so "aa" occurs twice in "aaaa". needle must not be empty, since the
// search moves on by its length.
int countOccurrences(const std::string& text, const std::string& needle) {
    int count = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos;
         pos = text.find(needle, pos + needle.size()))
        ++count;
    return count;
}

ApacheServer::ApacheServer(std::string moduleDir) : moduleDir_(std::move(moduleDir)) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array. If it fails
    // root_ stays empty, and start() refuses to run.
    char pattern[] = "/tmp/tolvaro-httpd-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        root_ = pattern;
        // httpd's children run as www-data when the tests run as root
        chmod(root_.c_str(), 0755);
        mkdir(path("htdocs").c_str(), 0755);
    }
    // One library path per line; launch() joins them into LD_PRELOAD. With no entries no preload
    // is set.
    std::istringstream lines(readWholeFile(moduleDir_ + "/sanitizer-preload.txt"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) preload_.push_back(line);
}

ApacheServer::~ApacheServer() {
    // httpd must be gone before its root is removed, as it keeps its logs and pid file there.
    stop();
    if (!root_.empty() && getenv("TOLVARO_KEEP_HTTPD_ROOT") == nullptr)
        removeTree(root_);
}

bool ApacheServer::writeFile(const std::string& name, const std::string& content) {
    std::string full = path(name);
    // Creates the missing directories below the root: "htdocs/a/b.txt" makes htdocs and then
    // htdocs/a. mkdir results are ignored because an existing directory is fine; a real failure
    // shows up when the file is opened.
    for (size_t slash = full.find('/', root_.size() + 1); slash != std::string::npos;
         slash = full.find('/', slash + 1))
        mkdir(full.substr(0, slash).c_str(), 0755);
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    // Closed explicitly so that an error while flushing is seen by good() below.
    out.close();
    return out.good() && chmod(full.c_str(), 0644) == 0;
}

std::string ApacheServer::pluginConfig(const std::string& elements,
                                       const std::string& configAttributes,
                                       const std::string& logLevel) const {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Config " + configAttributes +
           ">\n  <Log LogLevel=\"" + logLevel + "\" Name=\"" + pluginLogPath() + "\"/>\n" +
           elements + "</Config>\n";
}

// Needs port_ to be set already. Each call rewrites httpd.conf and resets both logs.
bool ApacheServer::writeConfig(const ApacheConfig& config) {
    const std::string modules = MODULES;
    std::string conf;
    conf += "ServerRoot \"" + root_ + "\"\n";
    conf += "DefaultRuntimeDir \"" + root_ + "\"\n";
    conf += "PidFile \"" + root_ + "/httpd.pid\"\n";
    conf += "ErrorLog \"" + root_ + "/error.log\"\n";
    conf += "LogLevel " + config.logLevel + "\n";
    conf += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
    conf += "ServerName localhost\n";
    // The mpm name is used twice: "prefork" gives mpm_prefork_module and mod_mpm_prefork.so.
    conf +=
        "LoadModule mpm_" + config.mpm + "_module " + modules + "/mod_mpm_" + config.mpm + ".so\n";
    conf += "LoadModule authz_core_module " + modules + "/mod_authz_core.so\n";
    conf += "LoadModule mime_module " + modules + "/mod_mime.so\n";
    conf += "LoadModule dir_module " + modules + "/mod_dir.so\n";
    conf += "TypesConfig /etc/mime.types\n";
    if (config.loadModule)
        conf += "LoadModule app_server_http_module " + moduleDir_ + "/mod_app_server_http24.so\n";
    // Only root can switch to another user; otherwise the children keep the identity of the test
    // process.
    if (geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    conf += "HostnameLookups Off\nKeepAlive On\nKeepAliveTimeout 30\nTimeout 15\n";
    if (config.mpm == "prefork") {
        conf += "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\nMaxRequestWorkers 8\n";
    } else {
        // MaxRequestWorkers is ServerLimit times ThreadsPerChild, 2 * 8 = 16; these have to be
        // changed together.
        conf +=
            "StartServers 1\nServerLimit 2\nThreadsPerChild 8\nMinSpareThreads 4\n"
            "MaxSpareThreads 16\nMaxRequestWorkers 16\n";
    }
    // Debian's layout: nothing of the file system is served unless granted.
    conf += "<Directory />\n  Require all denied\n</Directory>\n";
    conf += "DocumentRoot \"" + root_ + "/htdocs\"\n";
    conf += "<Directory \"" + root_ + "/htdocs\">\n  Require all granted\n</Directory>\n";
    // The test's own directives follow the LoadModule lines, since httpd knows a module's
    // directives only once that module is loaded.
    if (!config.directive.empty()) conf += config.directive + "\n";
    conf += config.extra + "\n";

    if (!writeFile("httpd.conf", conf)) return false;
    // With an empty pluginConfig, a plugin-cfg.xml from an earlier call stays in place.
    if (!config.pluginConfig.empty() && !writeFile("plugin-cfg.xml", config.pluginConfig))
        return false;
    // the children may reopen the plug-in log after a reload
    if (!writeFile("plugin.log", "")) return false;
    chmod(pluginLogPath().c_str(), 0666);
    // A leftover log would hold ready lines from the last run, and waitServing() would take them
    // for this one.
    unlink(path("error.log").c_str());
    return true;
}

// Everything that allocates is done before fork(), so the child has only to use prepared pointers.
// True means the fork worked; a failed exec shows up later as exit status 127.
bool ApacheServer::launch() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // Inherited values are dropped because the harness sets its own below, and a variable
        // listed twice would leave it open which one counts.
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("ASAN_OPTIONS=") ||
            entry.starts_with("UBSAN_OPTIONS="))
            continue;
        env.emplace_back(entry);
    }
    if (!preload_.empty()) {
        std::string value = "LD_PRELOAD=";
        for (size_t i = 0; i < preload_.size(); ++i) value += (i ? ":" : "") + preload_[i];
        env.push_back(value);
    }
    // httpd's own pools are never freed one by one: leak reports would be noise.
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0" +
                     (asanOptions_.empty() ? std::string() : ":" + asanOptions_));
    env.emplace_back("UBSAN_OPTIONS=print_stacktrace=1");
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, since a growing vector would move its strings
    // and leave them dangling. The same holds for argv and args.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string conf = path("httpd.conf");
    // In the foreground: started like "-k start", without detaching, so that
    // the test owns the parent's pid and sees its exit status.
    std::vector<std::string> args = {HTTPD, "-f", conf, "-DFOREGROUND"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::string out = path("httpd.out");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // Only async-signal-safe calls until exec. httpd goes when the test
        // process goes, even when it crashes; and it gets a process group of
        // its own, since at shutdown it signals its whole group.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the test process died before prctl took effect, no signal would ever come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // dup2 clears close-on-exec on the copies, so stdout and stderr survive the exec while fd
        // itself does not. output() reads the file they go to.
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
        execve(HTTPD, argv.data(), envp.data());
        _exit(127);
    }
    pid_ = pid;
    exitStatus_ = -1;
    return true;
}

// Waits until error.log holds at least `generation` ready lines and the port accepts. Both are
// needed: the log alone does not prove the port answers, and a connect alone may reach another
// program or the generation being replaced.
bool ApacheServer::waitServing(int generation, std::string* why) {
    auto deadline = Clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
    while (Clock::now() < deadline) {
        // A zero timeout makes this a poll; -1 is taken as "still running" and any other value as
        // a wait status.
        int status = waitForChild(pid_, 0);
        if (status != -1) {
            // The child has been reaped, so its pid must not be signalled again. A later stop()
            // then does nothing.
            pid_ = -1;
            // Death by signal follows the shell's convention: signal 9 becomes 137, signal 11
            // becomes 139.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (why)
                *why = "httpd exited with " + std::to_string(exitStatus_) + "\n" + output() +
                       errorLog();
            return false;
        }
        if (countOccurrences(errorLog(), READY) >= generation && connects(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (why) *why = "httpd did not start serving in time\n" + output() + errorLog();
    return false;
}

// Retries with a new port only when the failure text, which includes httpd's output and error log,
// names an address clash. Other failures end at once with their reason in why.
bool ApacheServer::start(const ApacheConfig& config, std::string* why) {
    if (root_.empty()) {
        if (why) *why = "no server root";
        return false;
    }
    asanOptions_ = config.asanOptions;
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
        port_ = pickFreePort();
        if (port_ == 0 || !writeConfig(config) || !launch()) {
            if (why) *why = "could not write the configuration or run " + std::string(HTTPD);
            return false;
        }
        std::string reason;
        if (waitServing(1, &reason)) return true;
        // After a timeout the child is still alive and has to go before the next attempt
        // overwrites pid_ and the files.
        stop();
        // Someone took the port between our probe and httpd's bind: try another.
        if (reason.find("Address already in use") == std::string::npos) {
            if (why) *why = reason;
            return false;
        }
    }
    if (why) *why = "no free port after several attempts";
    return false;
}

// For configurations where httpd is expected to end by itself. Returns its exit status, or -1 if
// it could not be launched or had to be stopped after timeoutMs.
int ApacheServer::runUntilExit(const ApacheConfig& config, int timeoutMs) {
    port_ = pickFreePort();
    if (port_ == 0 || !writeConfig(config) || !launch()) return -1;
    int status = waitForChild(pid_, timeoutMs);
    if (status == -1) {
        stop();
        return -1;
    }
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
}

bool ApacheServer::restartGracefully(std::string* why) {
    return restart(SIGUSR1, why);
}

bool ApacheServer::restart(int signal, std::string* why) {
    if (pid_ <= 0) return false;
    // Counted before the signal is sent; afterwards a quick restart could already have logged its
    // line and the wait would be for one too many. With one line in the log, the target is 2.
    int generation = countOccurrences(errorLog(), READY) + 1;
    kill(pid_, signal);
    return waitServing(generation, why);
}

// True when nothing was running or httpd ended on SIGTERM. False means SIGKILL was needed, and
// exitStatus_ then keeps the -1 set by launch().
bool ApacheServer::stop() {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = waitForChild(pid_, STOP_TIMEOUT_MS);
    if (status == -1) {
        kill(pid_, SIGKILL);
        // Waits again so that the killed child is reaped and does not linger as a zombie.
        waitForChild(pid_, STOP_TIMEOUT_MS);
        pid_ = -1;
        return false;
    }
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

std::string ApacheServer::errorLog() const {
    return readWholeFile(path("error.log"));
}
std::string ApacheServer::output() const {
    return readWholeFile(path("httpd.out"));
}
std::string ApacheServer::pluginLog() const {
    return readWholeFile(pluginLogPath());
}

// Collects suspicious lines from the error log first and then from the captured output; an empty
// result means no marker was found. The plug-in log is not searched.
std::string ApacheServer::faults() const {
    static const char* const markers[] = {
        "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "UndefinedBehaviorSanitizer",
        "runtime error:",   "exit signal",   "AH00060"};
    std::string found;
    for (const std::string& text : {errorLog(), output()}) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            for (const char* marker : markers)
                if (line.find(marker) != std::string::npos) {
                    found += line + "\n";
                    // One marker is enough; going on would list a line twice when it contains two
                    // of them.
                    break;
                }
    }
    return found;
}

const std::string* StreamedReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (equalsNoCase(n, name)) return &v;
    return nullptr;
}

HttpConnection::~HttpConnection() {
    close();
}

bool HttpConnection::open(uint16_t port, int timeoutMs) {
    // Makes reopening possible: the old socket and its unread bytes go first.
    close();
    timeoutMs_ = timeoutMs;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Blocking I/O, bounded: a server that stops answering fails the call.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Bytes left from the old connection would otherwise be read as the start of the next reply.
    buffer_.clear();
    pos_ = 0;
}

// Loops over partial writes, and retries when a signal interrupts the call. False means the
// connection is gone or the time limit was hit, possibly with part of the bytes sent.
bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        if (fd_ < 0) return false;
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix((size_t)n);
    }
    return true;
}

// source fills the buffer and returns the byte count, with 0 for the end. A full piece of 262144
// bytes goes out under the size line "40000". The zero piece writes "0" and then the blank line
// that ends the body.
bool HttpConnection::sendChunked(const Source& source) {
    std::vector<char> piece(256 << 10);
    for (;;) {
        size_t n = source(piece.data(), piece.size());
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        if (!send(size)) return false;
        if (n == 0) return send("\r\n");
        if (!send(std::string_view(piece.data(), n)) || !send("\r\n")) return false;
    }
}

// Adds at least one byte to buffer_ or returns false on close, error or timeout. The consumed part
// is dropped only when all of it has been used, so pos_ stays valid when a line is half read.
bool HttpConnection::fill() {
    if (fd_ < 0) return false;
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = 0;
    }
    char chunk[65536];
    for (;;) {
        ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, (size_t)n);
        return true;
    }
}

bool HttpConnection::line(std::string* out) {
    for (;;) {
        size_t lf = buffer_.find('\n', pos_);
        if (lf != std::string::npos) {
            *out = trim(std::string_view(buffer_).substr(pos_, lf - pos_));
            pos_ = lf + 1;
            return true;
        }
        // An unfinished line may hold up to 1 MiB before reading gives up, which bounds memory
        // when a server never sends a line end.
        if (buffer_.size() - pos_ > (1 << 20) || !fill()) return false;
    }
}

// Every early return leaves complete as it was in the new reply, with the status, headers and
// bodyBytes gathered so far. Bytes beyond this reply stay in buffer_ for the next read() on the
// same connection.
StreamedReply HttpConnection::read(const Sink& sink, bool headOnly) {
    StreamedReply reply;
    std::string text;
    if (!line(&text)) return reply;
    size_t sp = text.find(' ');
    if (sp == std::string::npos) return reply;
    reply.status = atoi(text.c_str() + sp + 1);
    for (;;) {
        if (!line(&text)) return reply;
        if (text.empty()) break;
        size_t colon = text.find(':');
        if (colon != std::string::npos)
            reply.headers.emplace_back(text.substr(0, colon), trim(text.substr(colon + 1)));
    }
    // Hands over `n` body bytes (all of them up to the close when n is -1).
    auto pass = [&](int64_t n) {
        while (n != 0) {
            // Input running out is a normal end only when the length was unknown; with a length
            // given, bytes are still owed.
            if (pos_ == buffer_.size() && !fill()) return n < 0;
            size_t piece = buffer_.size() - pos_;
            // Never takes more than the body's share. With 10 bytes due and 14 buffered, the sink
            // gets 10 and the other 4 remain for the next reply.
            if (n > 0) piece = std::min(piece, (size_t)n);
            sink(std::string_view(buffer_.data() + pos_, piece));
            reply.bodyBytes += piece;
            pos_ += piece;
            if (n > 0) n -= (int64_t)piece;
        }
        return true;
    };
    const std::string* te = reply.header("Transfer-Encoding");
    const std::string* cl = reply.header("Content-Length");
    if (headOnly || reply.status < 200 || reply.status == 204 || reply.status == 304) {
        reply.complete = true;
    } else if (te != nullptr && strcasestr(te->c_str(), "chunked") != nullptr) {
        reply.chunked = true;
        for (;;) {
            if (!line(&text)) return reply;
            char* end = nullptr;
            unsigned long long size = strtoull(text.c_str(), &end, 16);
            if (end == text.c_str()) return reply;
            if (size == 0) break;
            // The line() call eats the CRLF behind the chunk data; without it the next size would
            // be read from an empty line.
            if (!pass((int64_t)size) || !line(&text)) return reply;
        }
        do {  // trailers up to the blank line
            if (!line(&text)) return reply;
        } while (!text.empty());
        reply.complete = true;
    } else if (cl != nullptr) {
        reply.complete = pass(strtoll(cl->c_str(), nullptr, 10));
    } else {
        reply.complete = pass(-1);
        // A body ended by the close leaves nothing to reuse, so the socket is released here.
        close();
    }
    return reply;
}

// Scans /proc for direct children only, not grandchildren. The result is a snapshot, sorted so
// that two of them can be compared directly.
std::vector<pid_t> childProcesses(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return children;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        // Only names made up wholly of digits are processes; entries such as "self" or "meminfo"
        // are passed over.
        if (end == entry->d_name || *end != '\0') continue;
        // "pid (comm) state ppid ...": comm may hold blanks, so look after the last ')'
        std::string stat = readWholeFile(std::string("/proc/") + entry->d_name + "/stat");
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        // Requiring both fields skips a process that vanished between the directory scan and the
        // read.
        if (sscanf(stat.c_str() + paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            children.push_back((pid_t)pid);
    }
    closedir(proc);
    std::sort(children.begin(), children.end());
    return children;
}

// Resident memory in kB as the kernel reports it, or -1 when there is no VmRSS line, as for a
// process that has ended.
long residentKb(pid_t pid) {
    std::istringstream lines(readWholeFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("VmRSS:")) return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}
