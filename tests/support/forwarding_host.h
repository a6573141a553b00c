// A host for tests that forward requests through the core to real test
// application servers: the host callback table (the "client" side of the web
// server), a hand-built Config with one server group whose members point at
// TestAppServers on loopback, and a runner that takes one request through
// client creation, the default request handler and the end of the request,
// as tolvaroHandleRequest does once the route is known.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv_common.h"
#include "test_app_server.h"

struct Config;
struct QVRequest;
struct Server;
struct ServerGroup;
struct Transport;

// One client request as the web server would present it, and everything the
// core gave back to that client.
struct ClientExchange {
    // the request
    std::string method = "GET";
    std::string uri = "/app/page";
    std::string query;  // the query string without '?'; none when empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> bodyReads;  // handed out one per read-body call, then end of body
    int readBodyFailStatus = 0;          // when non-zero, returned once bodyReads are used up
    const char* affinityCookie = nullptr;  // the route's affinity cookie name, e.g. "JSESSIONID"

    // the host's answers
    int writeHeadersStatus = 0;
    int failBodyWriteAt = -1;  // index of the body write that fails with 7 (the client went away)
    // Like httpd 2.4: the head only goes out with the first piece of body, so
    // the host tells the core when anything of the response was sent.
    bool deferHead = false;

    // what the client received
    int headWrites = 0;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::vector<std::string> bodyWrites;  // each body write, as written
    std::vector<int> states;              // every cb_set_state, in order

    // Runs after the request handler and before the end of the request.
    std::function<void(QVRequest*)> beforeEnd;

    // internal
    size_t nextRead = 0;

    std::string body() const;
    const std::string* responseHeader(const std::string& name) const;
};

// The test host's callback table; installs itself as qvCallbacks for its scope.
class TestHostCallbacks {
   public:
    TestHostCallbacks();
    ~TestHostCallbacks();
    TestHostCallbacks(const TestHostCallbacks&) = delete;
    TestHostCallbacks& operator=(const TestHostCallbacks&) = delete;

   private:
    HostCallbacks table_{};
    HostCallbacks* previous_;
};

// A Config with one round-robin group "cluster" of servers "s1", "s2", ...,
// one per TestAppServer, each with one HTTP transport to it. Owns the Config
// and publishes it as the current one for its scope.
class ForwardingConfig {
   public:
    explicit ForwardingConfig(const std::vector<TestAppServer*>& apps);
    ~ForwardingConfig();
    ForwardingConfig(const ForwardingConfig&) = delete;
    ForwardingConfig& operator=(const ForwardingConfig&) = delete;

    bool ok() const { return config_ != nullptr && group_ != nullptr; }
    Config* config() const { return config_; }
    ServerGroup* group() const { return group_; }
    Server* server(size_t i) const { return servers_[i]; }  // s1 is 0
    Transport* transport(size_t i) const { return transports_[i]; }
    size_t size() const { return servers_.size(); }

    // Idle connections pooled on the transport of server i.
    int pooled(size_t i) const;

   private:
    Config* config_ = nullptr;
    ServerGroup* group_ = nullptr;
    std::vector<Server*> servers_;
    std::vector<Transport*> transports_;
};

// A Property of a Config: added (one more of the name), or set (every one of
// the name; added when there is none). True when it was done.
bool addProperty(Config* config, const char* name, const char* value);
bool setProperty(Config* config, const char* name, const char* value);

// Takes one request end to end: client creation with the group's
// RemoveSpecialHeaders and `postSizeLimit`, the default request handler
// (forward, then relay), a closed connection on failure, then the end of the
// request (connection to the pool or closed, pool destroyed, reference
// released). Returns the status as tolvaroHandleRequest would.
int forwardRequest(ForwardingConfig& setup, ClientExchange& exchange, int postSizeLimit = -1);

// The status of the forwarding step alone: client creation, then
// tolvaroWriteRequestReadResponse(request, -1, 0); ends the request without
// relaying (a failed exchange loses its connection).
int forwardOnly(ForwardingConfig& setup, ClientExchange& exchange, int postSizeLimit = -1);

// As forwardRequest, with `handler` in place of the default request handler
// (the ESI processor's, say).
int forwardRequestWith(ForwardingConfig& setup, ClientExchange& exchange, RequestHandler handler,
                       int postSizeLimit = -1);

// A GET for `uri` from localhost:80 through the whole request path
// (tolvaroHandleRequest, after tolvaroShouldHandleRequest when `routeFirst`);
// true when it was answered 200 with the body "ok".
bool forwardGet(const std::string& uri, bool routeFirst = false);

// A handler that gives `first` to the first request any of the servers that
// share `counter` receives, and `rest` to every later one.
TestAppServer::Handler firstThenRest(std::shared_ptr<std::atomic<int>> counter, ResponsePlan first,
                                     ResponsePlan rest);
