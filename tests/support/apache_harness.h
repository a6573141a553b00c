// A real Apache httpd 2.4 (Debian's /usr/sbin/apache2) with the plug-in
// module loaded, for end-to-end tests: a private server root, a generated
// httpd.conf and plugin-cfg.xml, free loopback ports, start, stop, and a
// plain-socket HTTP/1.1 client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One response as the client received it.
struct HttpReply {
    int status = 0;  // 0 when no status line arrived
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;  // arrival order, values trimmed
    std::string body;                                          // chunk framing removed
    bool chunked = false;
    bool complete = false;  // the framing said where the body ends and it all arrived
    bool closed = false;    // the server closed the connection before the time-out
    std::string raw;        // every byte received

    // The first value of the header `name` (case-insensitive), or null.
    const std::string* header(std::string_view name) const;
    int headerCount(std::string_view name) const;
};

// Sends `request` to 127.0.0.1:port, reads until the server closes the
// connection (or `timeoutMs` passes) and parses one response. With
// `headOnly`, no body is expected (a HEAD request).
HttpReply httpExchange(uint16_t port, const std::string& request, bool headOnly = false,
                       int timeoutMs = 10000);

// As httpExchange, but the client shuts its sending side down right after
// the request: a request whose body is short of its length ends there.
HttpReply httpExchangeHalfClosed(uint16_t port, const std::string& request, int timeoutMs = 10000);

// Sends `request`, reads `bytes` bytes of the answer and resets the
// connection. False when those bytes never came.
bool abandonResponse(uint16_t port, const std::string& request, size_t bytes,
                     int timeoutMs = 10000);

// "METHOD target HTTP/1.1", Host, "Connection: close", the extra header lines
// (each ending in CRLF), the blank line and the body.
std::string httpRequest(const std::string& method, const std::string& target,
                        const std::string& host, const std::string& extraHeaders = "",
                        const std::string& body = "");

// A free TCP port on 127.0.0.1 (bound and released; someone else may take it).
uint16_t pickFreePort();

// What a streamed exchange received; the body went to the caller's sink.
struct StreamedReply {
    int status = 0;  // 0 when no status line arrived
    std::vector<std::pair<std::string, std::string>> headers;  // arrival order, values trimmed
    uint64_t bodyBytes = 0;  // body bytes handed to the sink (chunk framing removed)
    bool chunked = false;
    bool complete = false;  // the framing said where the body ends and it all arrived

    const std::string* header(std::string_view name) const;
};

// One client connection to 127.0.0.1:port that stays open across requests
// (the same httpd child serves them all) and streams bodies both ways, so
// that bodies of any size cost no memory.
class HttpConnection {
   public:
    using Sink = std::function<void(std::string_view)>;
    using Source = std::function<size_t(char* buffer, size_t capacity)>;  // 0: the end

    HttpConnection() = default;
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool open(uint16_t port, int timeoutMs = 20000);
    void close();
    bool send(std::string_view bytes);
    // Sends what `source` produces, as one chunk per call, and the last chunk.
    bool sendChunked(const Source& source);
    // Reads one response (a body framed by Content-Length or chunks, or up to
    // the close), handing its body to `sink` piece by piece.
    StreamedReply read(const Sink& sink, bool headOnly = false);

   private:
    bool fill();
    bool line(std::string* out);

    int fd_ = -1;
    int timeoutMs_ = 20000;
    std::string buffer_;
    size_t pos_ = 0;
};

// The processes whose parent is `parent` (httpd's children).
std::vector<pid_t> childProcesses(pid_t parent);
// The resident set of `pid` in KiB (VmRSS), or -1 when it cannot be read.
long residentKb(pid_t pid);

struct ApacheConfig {
    std::string mpm = "event";  // "event" or "prefork"
    // Written as <root>/plugin-cfg.xml when not empty.
    std::string pluginConfig;
    // The plug-in directive line; empty for none. Relative paths are taken
    // from the server root.
    std::string directive = "TolvaroPluginConfig plugin-cfg.xml";
    // More lines for the main server configuration (modules, virtual hosts...).
    std::string extra;
    // httpd says it serves at "notice"; a quieter level would hide that from start().
    std::string logLevel = "notice";
    // False: no LoadModule line for the plug-in; `extra` loads it (for an
    // installed module with its own .load file).
    bool loadModule = true;
    // More AddressSanitizer options for a sanitizer build's httpd (":"-separated),
    // such as a small quarantine for a test that watches resident memory.
    std::string asanOptions;
};

class ApacheServer {
   public:
    // `moduleDir` holds mod_app_server_http24.so and sanitizer-preload.txt.
    explicit ApacheServer(std::string moduleDir);
    ~ApacheServer();  // stops httpd and removes the server root
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    // The server root (created by the constructor, readable by httpd's children).
    const std::string& root() const { return root_; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }
    // Writes a file under the root, world-readable (directories made as needed).
    bool writeFile(const std::string& name, const std::string& content);

    // Starts httpd in the foreground (children as usual) and waits until it
    // serves; picks a new port and tries again when the port was taken.
    // False with the reason in `why` otherwise.
    bool start(const ApacheConfig& config, std::string* why);
    // Runs httpd with `config` expecting it to stop by itself during start-up;
    // its exit status, or -1 when it was still running after `timeoutMs`.
    int runUntilExit(const ApacheConfig& config, int timeoutMs = 20000);
    // Graceful restart (a new configuration generation); true once httpd serves again.
    bool restartGracefully(std::string* why);
    // The same with another restart signal (SIGHUP: a full restart).
    bool restart(int signal, std::string* why);
    // SIGTERM and wait; true when httpd exited.
    bool stop();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }

    std::string errorLog() const;  // <root>/error.log
    std::string output() const;    // httpd's own standard output and error
    std::string pluginLogPath() const { return path("plugin.log"); }
    std::string pluginLog() const;
    // Sanitizer reports, crashes of children: the lines that say so, empty when clean.
    std::string faults() const;

    // plugin-cfg.xml with a Log element (this root's plugin.log at `logLevel`)
    // and the given elements inside Config.
    std::string pluginConfig(const std::string& elements, const std::string& configAttributes = "",
                             const std::string& logLevel = "Error") const;

   private:
    bool writeConfig(const ApacheConfig& config);
    bool launch();
    bool waitServing(int generation, std::string* why);

    std::string moduleDir_;
    std::string root_;
    std::vector<std::string> preload_;
    std::string asanOptions_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int exitStatus_ = -1;
};

// A <Server> element, indented for a <ServerCluster>, for the HTTP application
// server on 127.0.0.1:port; `cloneId` empty for none, `attributes` more
// attributes for the element, each with its leading space.
std::string serverElement(const std::string& name, uint16_t port, const std::string& cloneId = "",
                          const std::string& attributes = "");
// Elements that route `uri` on any host to the cluster "main" made of
// `servers` (<Server> elements); `clusterAttributes` go into its tag.
std::string mainClusterElements(const std::string& servers,
                                const std::string& clusterAttributes = "",
                                const std::string& uri = "/app/*");

// Moves the modification time of `path` on by `seconds`, so that a reader
// that looked within the file's last second still sees a change. True on success.
bool advanceMtime(const std::string& path, int seconds);
// Sets the modification time of `path` to exactly `seconds` and `nanoseconds`
// since the epoch. True on success.
bool setMtime(const std::string& path, int64_t seconds, long nanoseconds);

// Lines of `text` that contain `needle`.
int countOccurrences(const std::string& text, const std::string& needle);
