/*
 * Plays the web server's side of a request and records what the core answers. The host callbacks
 * find their ClientExchange through RequestInfo::callbackArg, take request headers and body from
 * it and store the response in it. ForwardingConfig publishes the servers to forward to, and run
 * builds a request by hand, forwards it and ends it; forwardGet goes through tolvaroHandleRequest
 * instead. A TestHostCallbacks must be alive around these calls for the answers to reach the
 * exchange.
 */
#include "forwarding_host.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common_execute.h"
#include "qv_common_relay.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"

namespace {

// Valid only for a RequestInfo whose callbackArg was set to a ClientExchange, as run and
// forwardGet do before they call the core.
ClientExchange* exchangeOf(RequestInfo* info) {
    return static_cast<ClientExchange*>(info->callbackArg);
}

int hostGetHeaders(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) {
    for (const auto& [name, value] : exchangeOf(info)->headers) {
        if (removeSpecialHeaders != 0 && !name.empty() && name[0] == '$') continue;
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return 0;
}

int hostGetExtendedInfo(RequestInfo*) {
    return 0;
}

// Hands out at most one piece per call and uses it up. With the piece "hello" and a length of 3,
// the first call gives "hel" and the second "lo", and only then does nextRead advance. Past the
// last piece it gives 0 bytes with readBodyFailStatus, where 0 means a normal end of body. An
// empty piece also gives 0 bytes with status 0, so it looks like the end.
int hostReadBody(RequestInfo* info, char* buffer, int length, int* bytesRead) {
    ClientExchange* ex = exchangeOf(info);
    *bytesRead = 0;
    if (ex->nextRead >= ex->bodyReads.size()) return ex->readBodyFailStatus;
    std::string& piece = ex->bodyReads[ex->nextRead];
    size_t n = std::min(piece.size(), (size_t)length);
    memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) ++ex->nextRead;
    *bytesRead = (int)n;
    return 0;
}

int hostWriteHeaders(RequestInfo* info, HtResponse* response) {
    ClientExchange* ex = exchangeOf(info);
    // Counted before the failure check, so headWrites includes attempts that writeHeadersStatus
    // makes fail.
    ++ex->headWrites;
    if (ex->writeHeadersStatus != 0) return ex->writeHeadersStatus;
    ex->status = htresponseGetReturnCode(response);
    ex->reason = htresponseGetMessage(response) != nullptr ? htresponseGetMessage(response) : "";
    // A second head replaces the first one's headers instead of adding to them.
    ex->responseHeaders.clear();
    for (int i = 0; i < response->headerCount; ++i) {
        HtHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (header != nullptr) ex->responseHeaders.emplace_back(header->name, header->value);
    }
    return 0;
}

int hostWriteBody(RequestInfo* info, const char* buffer, int length) {
    ClientExchange* ex = exchangeOf(info);
    if (length <= 0) return 0;
    // Set before the failure check, so with deferHead even a failing write tells the core that the
    // response has begun.
    if (ex->deferHead) info->responseSent = 1;
    // The index counts stored writes: with 2, two writes succeed and the third fails. A failed
    // write is not stored, so every later non-empty one fails as well. The default -1 matches no
    // size.
    if ((int)ex->bodyWrites.size() == ex->failBodyWriteAt) return RC_CLIENT_IO_ERROR;
    ex->bodyWrites.emplace_back(buffer, (size_t)length);
    return 0;
}

void recordHostState(RequestInfo* info, int state) {
    exchangeOf(info)->states.push_back(state);
}

char* poolCopy(Mpool* pool, const std::string& text) {
    return mpoolStrdup(pool, text.c_str());
}

int run(ForwardingConfig& setup, ClientExchange& exchange, int postSizeLimit, bool relay,
        RequestHandler handler = &tolvaroRequestHandler) {
    // info and request live on this stack frame, so nothing may keep a pointer to them after run
    // returns. Strings come from info.pool because the core takes them as writable char pointers.
    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    if (info.pool == nullptr) return RC_RESOURCE_ERROR;
    info.hostname = poolCopy(info.pool, "shop.example");
    info.port = 8080;
    info.method = poolCopy(info.pool, exchange.method);
    info.uri = poolCopy(info.pool, exchange.uri);
    info.encodedUri = poolCopy(info.pool, exchange.uri);
    // With an empty query, queryString keeps the value requestInfoInit gave it, so a bare '?'
    // cannot be expressed.
    if (!exchange.query.empty()) info.queryString = poolCopy(info.pool, exchange.query);
    info.time = osTime();
    info.callbackArg = &exchange;
    info.hostHeaderPort = 80;
    info.headDeferred = exchange.deferHead ? 1 : 0;
    ExtRequestInfo& ext = info.extRequestInfo;
    ext.remoteAddr = poolCopy(info.pool, "10.1.2.3");
    ext.remoteHost = poolCopy(info.pool, "client.example");
    ext.isSecure = poolCopy(info.pool, "false");
    ext.scheme = poolCopy(info.pool, "http");
    ext.protocol = poolCopy(info.pool, "HTTP/1.1");
    ext.serverName = poolCopy(info.pool, "shop.example");
    ext.serverPort = poolCopy(info.pool, "80");

    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, tolvaroGetConfig());
    requestSetServerGroup(&request, setup.group());
    request.affinityCookie = exchange.affinityCookie;

    int rc = tolvaroCreateClient(&request, serverGroupRemoveSpecialHeaders(setup.group()),
                                 postSizeLimit);
    // The handler runs only if the client was created. Without relay the handler argument is
    // ignored and only the forwarding step runs.
    if (rc == RC_OK)
        rc = relay ? handler(&request)
                   : tolvaroWriteRequestReadResponse(&request, -1, 0);
    // Runs after a failure too, and before the connection is closed, so a test can still inspect
    // the request as the handler left it.
    if (exchange.beforeEnd) exchange.beforeEnd(&request);
    // Must come before tolvaroEndRequest, which could otherwise return a connection with a
    // half-finished exchange to the pool.
    if (rc != RC_OK) tolvaroCloseConnection(&request);
    tolvaroEndRequest(&request);
    return rc;
}

}  // namespace

std::string ClientExchange::body() const {
    std::string all;
    for (const auto& piece : bodyWrites) all += piece;
    return all;
}

const std::string* ClientExchange::responseHeader(const std::string& name) const {
    // Gives the first match when a name repeats. The pointer leads into responseHeaders and goes
    // stale when another head is written.
    for (const auto& header : responseHeaders)
        if (strcasecmp(header.first.c_str(), name.c_str()) == 0) return &header.second;
    return nullptr;
}

// The old table is saved before the new one is installed, and the destructor puts it back. Nested
// instances must therefore end in reverse order.
TestHostCallbacks::TestHostCallbacks() : previous_(qvCallbacks) {
    table_ = HostCallbacks{hostGetHeaders,   hostGetExtendedInfo, hostReadBody,
                           hostWriteHeaders, hostWriteBody,       recordHostState};
    qvCallbacks = &table_;
}

TestHostCallbacks::~TestHostCallbacks() {
    qvCallbacks = previous_;
}

ForwardingConfig::ForwardingConfig(const std::vector<TestAppServer*>& apps) {
    // The process's configuration mutex, as tolvaroInit would have made it.
    if (configMutex == nullptr) configMutex = mutexCreate();
    config_ = configCreate();
    group_ = serverGroupCreate();
    if (config_ == nullptr || group_ == nullptr || configMutex == nullptr) {
        // Leaves group_ null so that ok() reports the failure. Any config_ that was made stays for
        // the destructor to destroy.
        serverGroupDestroy(group_);
        group_ = nullptr;
        return;
    }
    serverGroupSetName(group_, "cluster");
    for (size_t i = 0; i < apps.size(); ++i) {
        Server* server = serverCreate();
        Transport* transport = transportCreate();
        if (server == nullptr || transport == nullptr) {
            serverDestroy(server);
            transportDestroy(transport);
            // A skipped server shifts the later indexes but not the names: if the second of three
            // fails, servers_[1] is "s3". Pushing to both vectors together keeps servers_ and
            // transports_ aligned.
            continue;
        }
        serverSetName(server, ("s" + std::to_string(i + 1)).c_str());
        transportSetHostname(transport, TestAppServer::host());
        transportSetPort(transport, apps[i]->port());
        transportSetProtocol(transport, "http");
        serverAddTransport(server, transport, nullptr, 0, nullptr, nullptr, 0, 0, 0);
        serverGroupAddServer(group_, server);
        servers_.push_back(server);
        transports_.push_back(transport);
    }
    configAddServerGroup(config_, group_);
    qvConfig.store(config_);
}

ForwardingConfig::~ForwardingConfig() {
    // Unpublishes the Config only if it is still the current one, so one published later stays in
    // place. The copy is needed because a failed exchange overwrites expected.
    Config* expected = config_;
    qvConfig.compare_exchange_strong(expected, nullptr);
    configDestroy(config_);
}

int ForwardingConfig::pooled(size_t i) const {
    return transportStreamCount(transports_[i]);
}

int forwardRequest(ForwardingConfig& setup, ClientExchange& exchange, int postSizeLimit) {
    return run(setup, exchange, postSizeLimit, true);
}

int forwardRequestWith(ForwardingConfig& setup, ClientExchange& exchange, RequestHandler handler,
                       int postSizeLimit) {
    return run(setup, exchange, postSizeLimit, true, handler);
}

int forwardOnly(ForwardingConfig& setup, ClientExchange& exchange, int postSizeLimit) {
    return run(setup, exchange, postSizeLimit, false);
}

bool forwardGet(const std::string& uri, bool routeFirst) {
    ClientExchange exchange;
    RequestInfo info;
    requestInfoInit(&info);
    std::string host = "localhost", method = "GET", target = uri;
    // These fields borrow the local strings' buffers, which must stay unchanged and alive until
    // tolvaroHandleRequest returns.
    info.hostname = host.data();
    info.port = 80;
    info.hostHeaderPort = 80;
    info.method = method.data();
    info.uri = target.data();
    info.time = osTime();
    info.callbackArg = &exchange;
    // Routing runs before the pool is created, so this early return has nothing to release.
    if (routeFirst && tolvaroShouldHandleRequest(&info) != RC_OK) return false;
    info.pool = mpoolCreate();
    if (info.pool == nullptr) return false;
    info.encodedUri = encodeURI(info.pool, info.uri);
    int rc = tolvaroHandleRequest(&info);
    mpoolDestroy(info.pool);
    return rc == RC_OK && exchange.status == 200 && exchange.body() == "ok";
}

TestAppServer::Handler firstThenRest(std::shared_ptr<std::atomic<int>> counter, ResponsePlan first,
                                     ResponsePlan rest) {
    return [counter, first, rest](const TestRequest&) {
        // fetch_add returns the old count, so exactly one request gets `first` from a counter
        // starting at 0, even when several servers answer at once. The captured shared_ptr keeps
        // the counter alive as long as any handler.
        return counter->fetch_add(1) == 0 ? first : rest;
    };
}

bool addProperty(Config* config, const char* name, const char* value) {
    Property* p = propertyCreate();
    if (p == nullptr) return false;
    propertySetName(p, name);
    propertySetValue(p, value);
    configAddProperty(config, p);
    return true;
}

bool setProperty(Config* config, const char* name, const char* value) {
    bool found = false;
    ListElement* cursor = nullptr;
    // Goes on after a match, so duplicates of the name all take the new value and none keeps the
    // old one.
    for (Property* p = configGetFirstProperty(config, &cursor); p != nullptr;
         p = configGetNextProperty(config, &cursor))
        if (strcmp(propertyGetName(p), name) == 0) {
            propertySetValue(p, value);
            found = true;
        }
    return found || addProperty(config, name, value);
}
