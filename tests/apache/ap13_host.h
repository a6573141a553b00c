// A small Apache 1.3 stand-in for the adapter's tests: it provides the server
// functions that a module calls (pools, tables, the error log, client-body
// reading from a body the test gives, response writing into a buffer), loads a
// module record (from a built module through dlopen, or one linked in) and
// drives its hooks in the server's order: server configuration, directive,
// initialisation, child start, and per request translation, fix-ups, content
// handler and logger.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ap13/ap13.h"

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Pools the tests make themselves (the host makes its own for configuration
// and requests). Clearing runs the clean-ups, last registered first.
pool* ap13PoolCreate();
void ap13PoolClear(pool* p);
void ap13PoolDestroy(pool* p);
// The next `count` allocations from `p` succeed, the ones after fail (-1: never fail).
void ap13PoolFailAfter(pool* p, int count);
table* ap13TableCreate(pool* p);

struct ErrorLogLine {
    int level;     // APLOG_ERR, APLOG_NOTICE...
    bool noErrno;  // APLOG_NOERRNO was given
    std::string text;
};

// One request as the test wants it to arrive.
struct HostRequestSpec {
    std::string method = "GET";
    std::string uri = "/";
    std::optional<std::string> args;  // the query, without '?'
    std::string protocol = "HTTP/1.1";
    std::optional<std::string> hostname;  // the host name the server took from the request
    HeaderList headers;
    HeaderList environment;  // the request environment (TLS variables)
    std::string scheme = "http";
    int localPort = 80;
    std::string remoteIp = "127.0.0.1";
    std::optional<std::string> remoteHostName;  // null: lookups are off
    std::optional<std::string> user;
    std::optional<std::string> authType;
    std::string contentType = "text/html";  // what the type check gave; selects the handler
    std::optional<std::string> handler;     // a handler named by the configuration (SetHandler)

    // Client body. A sized body is announced by its length; a chunked one comes
    // in pieces of chunkPiece bytes and then ends.
    std::string body;
    bool chunked = false;
    size_t chunkPiece = 0;  // 0: as much as asked
    int refuseBody = 0;     // an HTTP status with which the server refuses the body
    size_t abortAfterBodyBytes = std::string::npos;  // the client goes away after this much

    // Client side of the response.
    size_t writeLimit = std::string::npos;  // the client takes this many body bytes, then breaks
    bool failFlush = false;

    bool subRequest = false;           // run as a sub-request of a main request
    bool translatedElsewhere = false;  // another module's translation took the request first
};

// What happened to one request.
struct HostResponse {
    int translateResult = DECLINED;
    int fixupsResult = DECLINED;
    int handlerResult = DECLINED;  // the module's content handler; DECLINED when not called
    bool handlerCalled = false;
    bool serverHandled = false;  // the module declined and the server's own handler answered

    int status = 0;  // the request's status when it ended
    std::string statusLine;
    std::string contentType;
    std::string contentEncoding;
    std::string contentLanguage;
    HeaderList headersOut;
    bool filenameCleared = false;
    int headSentCount = 0;
    std::string body;
    int flushes = 0;
    int bodySetups = 0;  // calls of ap_setup_client_block

    std::vector<std::string> timeouts;  // names of the soft time-outs started
    bool timeoutLeftRunning = false;    // one was still running when the request ended
    std::string accessLog;              // the server's log line, made after the logger phase
};

class Ap13Host {
   public:
    // A module linked into the test.
    explicit Ap13Host(module* m);
    // A built module, loaded as the server loads one; null with *error set on failure.
    static std::unique_ptr<Ap13Host> load(const std::string& path, std::string* error);
    // Shutdown: clears the configuration pool (the module's clean-ups run).
    ~Ap13Host();
    Ap13Host(const Ap13Host&) = delete;
    Ap13Host& operator=(const Ap13Host&) = delete;

    module* moduleRecord() const { return module_; }
    server_rec* server() { return server_; }
    pool* configPool() { return pconf_; }

    // The configuration phase: a fresh main server with the module's record.
    // With poolRefuses, every allocation the module asks of the pool fails.
    void createServerConfig(bool poolRefuses = false);
    // Finds the directive in the module's command table and calls it; the
    // error text, or "unknown directive"/"not allowed here" from the server.
    std::optional<std::string> directive(const std::string& name, const char* arg);
    void init();
    // Start-up as the server does it: the configuration is read and the
    // modules initialised twice, the configuration cleared in between. The
    // directive is given when configFile has a value.
    void startUp(const std::optional<std::string>& configFile);
    // Clears the configuration pool (the module's clean-ups run), unloads a
    // loaded module and loads it afresh, and configures the main server again.
    void clearConfiguration();
    // A restart: the next generation clears and reads the configuration and
    // initialises the modules.
    void restart(const std::optional<std::string>& configFile);
    void setGeneration(int generation);
    void childInit();
    void childExit();

    HostResponse run(const HostRequestSpec& spec);

    const std::vector<ErrorLogLine>& errorLog() const { return errorLog_; }
    bool errorLogHas(int level, const std::string& text) const;
    int errorLogCount(const std::string& text) const;
    std::string errorLogDump() const;
    void clearErrorLog() { errorLog_.clear(); }
    // Also writes every error-log line to standard error (for tests in a child process).
    void setEchoErrorLog(bool echo) { echo_ = echo; }

    // The host whose error log receives ap_log_error (the one made last).
    static Ap13Host* current();
    void record(int level, std::string text);

   private:
    void bindModule();
    int invokeHandler(request_rec* r);

    module* module_ = nullptr;
    void* handle_ = nullptr;  // from dlopen, or null for a linked module
    std::string path_;        // of a loaded module
    pool* pconf_ = nullptr;
    server_rec* server_ = nullptr;
    std::vector<ErrorLogLine> errorLog_;
    bool echo_ = false;
};

// The request state behind a request_rec made by the host, for tests that call
// the module's functions directly on a request of their own.
class HostRequest {
   public:
    // A request on `server` in a request pool of its own (destroyed with it).
    HostRequest(const HostRequestSpec& spec, server_rec* server);
    ~HostRequest();
    HostRequest(const HostRequest&) = delete;
    HostRequest& operator=(const HostRequest&) = delete;

    request_rec* rec();
    // What the request has sent and recorded so far (filled by collect()).
    HostResponse& response();
    // Copies the request's response fields (status, status line, types, headers) into response().
    void collect();

    struct State;  // the host's side of the request (ap13_host.cpp)

   private:
    std::unique_ptr<State> state_;
};
