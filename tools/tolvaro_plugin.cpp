// tolvaro-plugin: reads a plugin-cfg.xml exactly as the plug-in does and
// either summarises it (check), shows which route a request would take
// (route), or takes one request through the plug-in as a web server would and
// prints the response the client would get (request). The plug-in's log goes
// to standard error at the chosen level; the file's own Log element is
// reported, never opened.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_syntax.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_config_check.h"
#include "qv_config_parser.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {

constexpr int EXIT_USAGE = 64;     // command line not understood
constexpr int EXIT_NO_INPUT = 66;  // the request body's file cannot be read
constexpr int EXIT_OS_ERROR = 71;  // the process could not set up its output
constexpr int EXIT_SOFTWARE = 70;  // an error of the tool itself (never expected)
// check --strict: the file reads, but with warnings (the reader's own
// status for an error in the file's content)
constexpr int EXIT_WARNINGS = RC_NOT_FOUND;

// The level names of the Log element, indexed by level number.
constexpr const char* LEVEL_NAMES[] = {nullptr,  "Error", "Warn", "Stats",
                                       "Detail", "Debug", "Trace"};

// What the file's last Log element asked for.
struct LogElement {
    bool seen = false;
    std::string fileName;
    uint32_t level = 0;
};
LogElement logElement;

// The warnings of the reading, and the last ERROR the log wrote: the reason
// the reader gave for an element it refused.
int warningCount = 0;
std::string lastError;

// The reason of "module: function: reason".
std::string reasonOf(const std::string& message) {
    size_t first = message.find(": ");
    size_t second = first == std::string::npos ? first : message.find(": ", first + 2);
    if (second == std::string::npos ||
        message.find(' ', first + 2) < second || message.find(' ') < first)
        return message;
    return message.substr(second + 2);
}

void watchError(Log*, const char* message) {
    lastError = message;
}

// FILE:LINE: warning: ... and FILE:LINE: error: ..., as compilers write them.
void printFinding(const char* file, int line, ConfigCheckKind kind, const char* text) {
    if (kind == CONFIG_CHECK_WARNING) {
        ++warningCount;
        fprintf(stderr, "%s:%d: warning: %s\n", file, line, text);
        return;
    }
    if (!lastError.empty() && lastError.find("qv_config_check:") == std::string::npos)
        fprintf(stderr, "%s:%d: error: %s: %s\n", file, line, text, reasonOf(lastError).c_str());
    else
        fprintf(stderr, "%s:%d: error: %s\n", file, line, text);
    lastError.clear();
}

struct Options {
    bool strict = false;
    std::string file;
    std::string level = "Error";
    std::string host;
    int port = 0;
    int physicalPort = -1;
    std::string uri;
    // request
    std::string method;
    std::string url;
    std::vector<std::string> headers;  // "Name: value", in the order given
    std::string dataFile;
    std::string data;
    bool hasData = false;  // --data or --data-file was given
    bool chunked = false;
    std::string clientAddr = "127.0.0.1";
    std::string scheme;  // empty: the URL's
};

// Stands in for installing the file's log: only remembers it.
void rememberLogElement(Log* log) {
    logElement.seen = true;
    const char* name = logGetFilename(log);
    logElement.fileName = name != nullptr ? name : "";
    logElement.level = log->level.load(std::memory_order_relaxed);
    logClose(log);
}

uint32_t levelNumber(const std::string& name) {
    for (uint32_t n = 1; n < sizeof LEVEL_NAMES / sizeof LEVEL_NAMES[0]; ++n) {
        if (strcasecmp(name.c_str(), LEVEL_NAMES[n]) == 0) return n;
    }
    return LOG_ERROR;
}

const char* levelName(uint32_t level) {
    return level >= 1 && level <= 6 ? LEVEL_NAMES[level] : "Error";
}

const char* orNone(const char* text) {
    return text != nullptr ? text : "(none)";
}

// The core's lists hold their elements in the reverse of the file's order.
template <typename T, typename First, typename Next>
std::vector<T*> inFileOrder(First first, Next next) {
    std::vector<T*> items;
    ListElement* cursor = nullptr;
    for (T* item = first(&cursor); item != nullptr; item = next(&cursor)) items.push_back(item);
    return {items.rbegin(), items.rend()};
}

std::vector<Route*> routesInFileOrder(Config* config) {
    return inFileOrder<Route>([config](ListElement** c) { return configGetFirstRoute(config, c); },
                              [config](ListElement** c) { return configGetNextRoute(config, c); });
}

void printTransports(FILE* out, Server* server, bool secure) {
    auto first = [server, secure](ListElement** c) {
        return secure ? serverGetFirstSSLTransport(server, c) : serverGetFirstTransport(server, c);
    };
    auto next = [server, secure](ListElement** c) {
        return secure ? serverGetNextSSLTransport(server, c) : serverGetNextTransport(server, c);
    };
    for (Transport* transport : inFileOrder<Transport>(first, next)) {
        const char* host = orNone(transportGetHostname(transport));
        bool ipv6 = strchr(host, ':') != nullptr;
        fprintf(out, "    transport: %s %s%s%s:%d\n", secure ? "https" : "http", ipv6 ? "[" : "",
                host, ipv6 ? "]" : "", transportGetPort(transport));
    }
}

const char* balancingName(int32_t balance) {
    return balance == 2 ? "Random" : "Round Robin";
}

void printRouteTargets(FILE* out, Route* route) {
    if (VhostGroup* vhosts = routeGetVhostGroup(route); vhosts != nullptr) {
        std::string list;
        ListElement* cursor = nullptr;
        for (Vhost* v = vhostGroupGetFirstVhost(vhosts, &cursor); v != nullptr;
             v = vhostGroupGetNextVhost(vhosts, &cursor)) {
            const char* host = vhostGetHostname(v);
            int port = vhostGetPort(v);
            list += std::string(list.empty() ? "" : ", ") + (host != nullptr ? host : "*") + ":" +
                    (port < 0 ? std::string("*") : std::to_string(port));
        }
        fprintf(out, "  virtual hosts: %s\n", list.empty() ? "(none)" : list.c_str());
    }
    if (UriGroup* uris = routeGetUriGroup(route); uris != nullptr) {
        std::string list;
        ListElement* cursor = nullptr;
        for (Uri* u = uriGroupGetFirstUri(uris, &cursor); u != nullptr;
             u = uriGroupGetNextUri(uris, &cursor))
            list += std::string(list.empty() ? "" : ", ") + orNone(uriGetName(u));
        fprintf(out, "  uris (in matching order): %s\n", list.empty() ? "(none)" : list.c_str());
    }
}

void printSummary(FILE* out, Config* config) {
    auto groups = inFileOrder<ServerGroup>(
        [config](ListElement** c) { return configGetFirstServerGroup(config, c); },
        [config](ListElement** c) { return configGetNextServerGroup(config, c); });
    for (ServerGroup* group : groups) {
        fprintf(out, "server group: %s\n", orNone(serverGroupGetName(group)));
        if (char separator = serverGroupGetCloneSeparator(group); separator != '\0') {
            fprintf(out, "  clone separator: %c\n", separator);
            // Both are legal; the file's reader should know which one counts.
            if (serverGroupUsesAlternateCloneSeparator(group) != 0)
                fprintf(stderr,
                        "tolvaro-plugin: server group %s: CloneSeparator '%c' wins over "
                        "CloneSeparatorChange\n",
                        orNone(serverGroupGetName(group)), separator);
        }
        auto servers = inFileOrder<Server>(
            [group](ListElement** c) { return serverGroupGetFirstServer(group, c); },
            [group](ListElement** c) { return serverGroupGetNextServer(group, c); });
        for (Server* server : servers) {
            const char* clone = serverGetCloneID(server);
            fprintf(out, "  server: %s, weight %d%s%s\n", orNone(serverGetName(server)),
                    serverGetWLBMaxWt(server), clone != nullptr ? ", clone ID " : "",
                    clone != nullptr ? clone : "");
            printTransports(out, server, false);
            printTransports(out, server, true);
        }
        fprintf(out, "  balancing: %s, retry interval %d s\n",
                balancingName(serverGroupGetLoadBalance(group)),
                serverGroupGetRetryInterval(group));
    }
    int position = 0;
    for (Route* route : routesInFileOrder(config)) {
        fprintf(out, "route %d: virtual host group %s, uri group %s, server group %s\n", ++position,
                orNone(routeGetVhostGroupName(route)), orNone(routeGetUriGroupName(route)),
                orNone(routeGetServerGroupName(route)));
        printRouteTargets(out, route);
    }
    if (logElement.seen) {
        fprintf(out, "log: %s, level %s\n", logElement.fileName.c_str(),
                levelName(logElement.level));
    } else {
        fprintf(out, "log: (none)\n");
    }
}

// The position in the file (from 1) of the route that tolvaroFindServerGroup
// picked: the scores are taken again with the same matching functions and the
// same rule (strictly better wins, walking the Config's order). 0 if none.
int chosenRoutePosition(Config* config, RequestInfo* info) {
    // The matching already wrote its trace lines; these would repeat them.
    Log* log = qvLog.exchange(nullptr);
    std::vector<Route*> routes = routesInFileOrder(config);
    int32_t port = tolvaroPortNumberForMatching(info, config);
    int32_t highScore = 0;
    int32_t highExact = 0;
    int best = 0;
    // The Config's order is the file's order reversed.
    for (int i = (int)routes.size() - 1; i >= 0; --i) {
        int32_t score = 0;
        int32_t exact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        if (tolvaroVhostMatch(routeGetVhostGroup(routes[i]), info->hostname, port, &score,
                              &exact) &&
            tolvaroUriMatch(routeGetUriGroup(routes[i]), info->uri, &score, &exact, &cookie,
                            &url) &&
            (score > highScore || (score == highScore && exact > highExact))) {
            highScore = score;
            highExact = exact;
            best = i + 1;
        }
    }
    qvLog.store(log);
    return best;
}

std::string removeDotSegments(std::string in);

int showRoute(FILE* out, Config* config, const Options& options) {
    std::vector<char> host(options.host.begin(), options.host.end());
    host.push_back('\0');
    // The URI as the web server would match it: dot segments resolved.
    const std::string path = removeDotSegments(options.uri);
    std::vector<char> uri(path.begin(), path.end());
    uri.push_back('\0');
    char method[] = "GET";

    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = host.data();
    info.uri = uri.data();
    info.encodedUri = uri.data();
    info.method = method;
    info.hostHeaderPort = options.port;
    info.port = options.physicalPort >= 0 ? options.physicalPort : options.port;
    info.time = osTime();

    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, config);
    int rc = tolvaroFindServerGroup(&request);
    if (rc != RC_OK) {
        fprintf(out, "not handled\n");
        return rc;
    }
    int position = chosenRoutePosition(config, &info);
    Route* route = position > 0 ? routesInFileOrder(config)[(size_t)position - 1] : nullptr;
    if (route == nullptr || routeGetServerGroup(route) != requestGetServerGroup(&request)) {
        fprintf(stderr, "tolvaro-plugin: the chosen route could not be identified\n");
        return EXIT_OS_ERROR;
    }
    fprintf(out, "route: %d\n", position);
    fprintf(out, "virtual host group: %s\n", orNone(routeGetVhostGroupName(route)));
    fprintf(out, "uri group: %s\n", orNone(routeGetUriGroupName(route)));
    fprintf(out, "server group: %s\n", orNone(serverGroupGetName(requestGetServerGroup(&request))));
    fprintf(out, "affinity cookie: %s\n", orNone(requestGetAffinityCookie(&request)));
    fprintf(out, "affinity url: %s\n", orNone(requestGetAffinityURL(&request)));
    return RC_OK;
}

// The request command: one request taken through the plug-in as a web server
// takes it, with the response written as the server would send it.

// An absolute http or https URL taken apart as a client sends it and a web
// server parses it.
struct RequestUrl {
    std::string scheme;     // "http" or "https"
    std::string authority;  // host[:port] as written: the Host header a client sends
    std::string host;       // without the brackets of an IPv6 address
    int port = 0;           // the port written in the URL, 0 when none
    std::string path;       // decoded, dot segments removed: the web server's URI
    bool hasQuery = false;
    std::string query;  // as written, without "?"
};

// A chunked body reaches the plug-in in pieces of at most this size, as a web
// server that de-chunks hands on at most one chunk per read.
constexpr size_t CHUNK_PIECE = 4096;

int hexValue(char c) {
    return c <= '9' ? c - '0' : tolower((unsigned char)c) - 'a' + 10;
}

// Drops the last segment, with its '/', from a path being rebuilt.
void dropLastSegment(std::string* out) {
    size_t slash = out->rfind('/');
    out->erase(slash == std::string::npos ? 0 : slash);
}

// "/a/./b/../c" becomes "/a/c"; ".." never climbs above the root.
std::string removeDotSegments(std::string in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.erase(0, 3);
            dropLastSegment(&out);
        } else if (in == "/..") {
            in = "/";
            dropLastSegment(&out);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', 1);
            if (next == std::string::npos) next = in.size();
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// The path as a web server hands it on: escapes decoded, then dot segments
// removed (so "%2e%2e" climbs too). An encoded '/' or NUL is refused, as web
// servers do by default. Empty on success, else the reason.
std::string decodePath(const std::string& raw, std::string* path) {
    std::string decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        if (i + 2 >= raw.size() || isxdigit((unsigned char)raw[i + 1]) == 0 ||
            isxdigit((unsigned char)raw[i + 2]) == 0)
            return "a '%' in the URL's path is not followed by two hexadecimal digits";
        char c = (char)(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        if (c == '/' || c == '\0') return "a web server refuses %2F and %00 in the path";
        decoded += c;
        i += 2;
    }
    *path = removeDotSegments(decoded);
    return "";
}

// Takes an absolute URL apart; empty on success, else the reason.
std::string parseRequestUrl(const std::string& text, RequestUrl* url) {
    for (char c : text) {
        if ((unsigned char)c <= 0x20 || c == 0x7F)
            return "the URL holds a blank or control character; write it as %XX";
    }
    size_t schemeEnd = text.find("://");
    std::string scheme = schemeEnd == std::string::npos ? "" : text.substr(0, schemeEnd);
    for (char& c : scheme) c = (char)tolower((unsigned char)c);
    if (scheme != "http" && scheme != "https") return "the URL must begin with http:// or https://";
    url->scheme = scheme;

    size_t start = schemeEnd + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    url->authority = text.substr(start, end - start);
    if (url->authority.find('@') != std::string::npos)
        return "user information in the URL is not supported";
    std::string portText;
    bool hasPort = false;
    if (url->authority.starts_with("[")) {
        size_t close = url->authority.find(']');
        if (close == std::string::npos) return "the URL's IPv6 address lacks its ']'";
        url->host = url->authority.substr(1, close - 1);
        std::string after = url->authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return "the URL's host is not well formed";
        hasPort = !after.empty();
        if (hasPort) portText = after.substr(1);
    } else {
        size_t colon = url->authority.find(':');
        url->host = url->authority.substr(0, colon);
        hasPort = colon != std::string::npos;
        if (hasPort) portText = url->authority.substr(colon + 1);
    }
    if (url->host.empty()) return "the URL names no host";
    if (url->host.find_first_of("[]") != std::string::npos)
        return "the URL's host is not well formed";
    url->port = 0;
    if (hasPort) {
        long port = portText.empty() || portText.size() > 5 ||
                            portText.find_first_not_of("0123456789") != std::string::npos
                        ? 0
                        : strtol(portText.c_str(), nullptr, 10);
        if (port < 1 || port > 65535) return "the URL's port must be a number from 1 to 65535";
        url->port = (int)port;
    }

    // A client never sends the fragment.
    size_t fragment = text.find('#', end);
    std::string rest =
        text.substr(end, (fragment == std::string::npos ? text.size() : fragment) - end);
    size_t question = rest.find('?');
    url->hasQuery = question != std::string::npos;
    url->query = url->hasQuery ? rest.substr(question + 1) : "";
    std::string rawPath = rest.substr(0, question);
    if (rawPath.empty()) rawPath = "/";
    return decodePath(rawPath, &url->path);
}

bool isTokenChar(char c) {
    return isalnum((unsigned char)c) != 0 || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!isTokenChar(c)) return false;
    }
    return true;
}

// Splits "Name: value" (blanks around the value dropped); empty on success,
// else the reason.
std::string splitHeader(const std::string& text, std::pair<std::string, std::string>* header) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) return "a header is written 'Name: value'";
    std::string name = text.substr(0, colon);
    if (!isToken(name)) return "the header name '" + name + "' is not an HTTP token";
    size_t first = text.find_first_not_of(" \t", colon + 1);
    size_t last = text.find_last_not_of(" \t");
    std::string value =
        first == std::string::npos || last < first ? "" : text.substr(first, last - first + 1);
    for (char c : value) {
        if (((unsigned char)c < 0x20 && c != '\t') || c == 0x7F)
            return "the value of header '" + name + "' holds a control character";
    }
    if (strcasecmp(name.c_str(), "Host") == 0 && value.starts_with("[") &&
        value.find(']') == std::string::npos)
        return "the Host header's IPv6 address lacks its ']'";
    header->first = name;
    header->second = value;
    return "";
}

// The tool's side of one request: what the client sends, and where the
// answer goes.
struct ToolExchange {
    FILE* out = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;  // in the client's order
    std::string body;
    size_t bodyRead = 0;
    bool chunked = false;
    bool bodyStarted = false;
    std::string clientAddr;
    std::string scheme;
    bool headSent = false;
    bool outputFailed = false;
};

ToolExchange* exchangeOf(RequestInfo* info) {
    return static_cast<ToolExchange*>(info->callbackArg);
}

bool writeOut(ToolExchange* exchange, const char* data, size_t length) {
    if (exchange->outputFailed) return false;
    if (fwrite(data, 1, length, exchange->out) != length || fflush(exchange->out) != 0)
        exchange->outputFailed = true;
    return !exchange->outputFailed;
}

int toolGetHeaders(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) noexcept {
    QV_DEBUG("tolvaro-plugin: cb_get_headers: In the get headers callback");
    for (const auto& [name, value] : exchangeOf(info)->headers) {
        if (removeSpecialHeaders != 0 && name[0] == '$') {
            QV_ERROR(
                "tolvaro-plugin: cb_get_headers: Skipping header name '%s'; This is a restricted Tolvaro header",
                name.c_str());
            continue;
        }
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return RC_OK;
}

int toolGetExtendedInfo(RequestInfo* info) noexcept {
    ToolExchange* exchange = exchangeOf(info);
    Mpool* pool = info->pool;
    ExtRequestInfo* ext = &info->extRequestInfo;
    char port[16];
    snprintf(port, sizeof port, "%d", (int)info->hostHeaderPort);
    ext->protocol = mpoolStrdup(pool, "HTTP/1.1");
    ext->remoteAddr = mpoolStrdup(pool, exchange->clientAddr.c_str());
    // A web server that does no name lookups gives the address as the name.
    ext->remoteHost = mpoolStrdup(pool, exchange->clientAddr.c_str());
    ext->serverName = mpoolStrdup(pool, info->hostname);
    ext->serverPort = mpoolStrdup(pool, port);
    ext->scheme = mpoolStrdup(pool, exchange->scheme.c_str());
    ext->isSecure = mpoolStrdup(pool, exchange->scheme == "https" ? "true" : "false");
    if (ext->protocol == nullptr || ext->remoteAddr == nullptr || ext->remoteHost == nullptr ||
        ext->serverName == nullptr || ext->serverPort == nullptr || ext->scheme == nullptr ||
        ext->isSecure == nullptr) {
        QV_ERROR("tolvaro-plugin: cb_get_extended_info: Failed to copy the request's facts");
        return RC_RESOURCE_ERROR;
    }
    return RC_OK;
}

int toolReadBody(RequestInfo* info, char* buffer, int length, int* bytesRead) noexcept {
    QV_DEBUG("tolvaro-plugin: cb_read_body: In the read body callback");
    ToolExchange* exchange = exchangeOf(info);
    *bytesRead = 0;
    bool first = !exchange->bodyStarted;
    exchange->bodyStarted = true;
    size_t left = exchange->body.size() - exchange->bodyRead;
    if (left == 0) {
        // The end of a chunked body, or no body at all; reading past the end
        // of a counted body finds nothing, as a web server would after its wait.
        if (exchange->chunked || first) return RC_OK;
        QV_DEBUG("tolvaro-plugin: cb_read_body: Read past the end of the body");
        return RC_CLIENT_IO_ERROR;
    }
    if (length < 1) return RC_CLIENT_IO_ERROR;
    size_t n = std::min(left, (size_t)length);
    if (exchange->chunked) n = std::min(n, CHUNK_PIECE);
    memcpy(buffer, exchange->body.data() + exchange->bodyRead, n);
    exchange->bodyRead += n;
    *bytesRead = (int)n;
    return RC_OK;
}

// Headers of the connection to the application server: the tool's own
// connection is closed after the body, which it says itself.
bool isHopByHop(const char* name) {
    return strcasecmp(name, "Transfer-Encoding") == 0 || strcasecmp(name, "Connection") == 0 ||
           strcasecmp(name, "Keep-Alive") == 0;
}

int toolWriteHeaders(RequestInfo* info, HtResponse* response) noexcept {
    QV_DEBUG("tolvaro-plugin: cb_write_headers: In the write headers callback");
    ToolExchange* exchange = exchangeOf(info);
    try {
        const int code = htresponseGetReturnCode(response);
        const char* reason = htresponseGetMessage(response);
        // A server that sent no reason phrase: print the standard one, as a web server would.
        if (reason == nullptr || reason[0] == '\0') reason = httpStandardReason(code);
        std::string head = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\n";
        for (int i = 0;; ++i) {
            HtHeader* header = htresponseGetHeaderAtIndex(response, i);
            if (header == nullptr) break;
            const char* name = htheaderGetName(header);
            const char* value = htheaderGetValue(header);
            if (name == nullptr) continue;
            if (isHopByHop(name)) {
                QV_DEBUG("tolvaro-plugin: cb_write_headers: Skipping the %s header", name);
                continue;
            }
            head.append(name).append(": ").append(value != nullptr ? value : "").append("\r\n");
        }
        head += "Connection: close\r\n\r\n";
        exchange->headSent = true;
        // A failed write shows at the first body write, as with a web server.
        if (!writeOut(exchange, head.data(), head.size()))
            QV_WARN("tolvaro-plugin: cb_write_headers: Failed to write the response head");
    } catch (const std::bad_alloc&) {
        QV_ERROR("tolvaro-plugin: cb_write_headers: Failed to allocate the response head");
        return RC_RESOURCE_ERROR;
    }
    return RC_OK;
}

int toolWriteBody(RequestInfo* info, const char* buffer, int length) noexcept {
    if (length <= 0) {
        QV_DEBUG("tolvaro-plugin: cb_write_body: Returning because write called with 0 length");
        return RC_OK;
    }
    QV_DEBUG("tolvaro-plugin: cb_write_body: In the write body callback writing %d", length);
    if (!writeOut(exchangeOf(info), buffer, (size_t)length)) {
        QV_WARN("tolvaro-plugin: cb_write_body: Failed to write %d bytes to standard output",
                length);
        return RC_CLIENT_IO_ERROR;
    }
    return RC_OK;
}

HostCallbacks toolCallbacks = {&toolGetHeaders,   &toolGetExtendedInfo, &toolReadBody,
                               &toolWriteHeaders, &toolWriteBody,       nullptr};

// What a web server sends when the plug-in fails before a head went out: the
// code and reason, or 0 when it sends nothing (it serves the request itself,
// or the client is gone).
int webServerAnswer(int status, const char** reason) {
    switch (status) {
        case RC_DECLINED:
        case RC_CLIENT_IO_ERROR:
            return 0;
        case RC_BAD_REQUEST:
            *reason = "Bad Request";
            return 400;
        case RC_SERVER_UNAVAILABLE:
            *reason = "Service Unavailable";
            return 503;
        case RC_CONTENT_TOO_LARGE:
            *reason = "Request Entity Too Large";
            return 413;
        default:
            *reason = "Internal Server Error";
            return 500;
    }
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), name) == 0) return true;
    }
    return false;
}

// The client's headers: the Host header the URL gives (unless one is given),
// the ones given, then the body's framing unless given. A Transfer-Encoding
// header of the client's frames the body as --chunked does.
std::vector<std::pair<std::string, std::string>> clientHeaders(const Options& options,
                                                               const RequestUrl& url,
                                                               size_t bodySize) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const std::string& text : options.headers) {
        std::pair<std::string, std::string> header;
        splitHeader(text, &header);  // checked on the command line
        headers.push_back(header);
    }
    if (!hasHeader(headers, "Host")) headers.insert(headers.begin(), {"Host", url.authority});
    if (options.chunked) {
        if (!hasHeader(headers, "Transfer-Encoding"))
            headers.emplace_back("Transfer-Encoding", "chunked");
    } else if (options.hasData && !hasHeader(headers, "Transfer-Encoding") &&
               !hasHeader(headers, "Content-Length")) {
        headers.emplace_back("Content-Length", std::to_string(bodySize));
    }
    return headers;
}

int runRequest(FILE* out, const Options& options, const std::string& body) {
    RequestUrl url;
    parseRequestUrl(options.url, &url);  // checked on the command line
    ToolExchange exchange;
    exchange.out = out;
    exchange.body = body;
    exchange.clientAddr = options.clientAddr;
    exchange.scheme = options.scheme.empty() ? url.scheme : options.scheme;
    exchange.headers = clientHeaders(options, url, body.size());
    // The plug-in reads a body chunked whenever the client names a transfer
    // coding, so the body must then end with the chunked end mark.
    exchange.chunked = hasHeader(exchange.headers, "Transfer-Encoding");
    const int physicalPort = url.port != 0 ? url.port : exchange.scheme == "https" ? 443 : 80;

    // The host and the port the client addressed, from the first Host header.
    const char* hostHeader = nullptr;
    for (const auto& header : exchange.headers) {
        if (strcasecmp(header.first.c_str(), "Host") == 0) {
            hostHeader = header.second.c_str();
            break;
        }
    }
    char host[512];
    int hostHeaderPort = 0;
    if (parseHostHeader(hostHeader, exchange.scheme.c_str(), host, (int)sizeof host,
                        &hostHeaderPort, url.host.c_str(), physicalPort) == 0) {
        fprintf(stderr, "tolvaro-plugin: the Host header cannot be parsed\n");
        return EXIT_USAGE;
    }
    // Writable copies: route matching cuts the URI in place for a moment.
    std::string hostname = host;
    std::string method = options.method;
    std::string uri = url.path;
    std::string query = url.query;

    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = hostname.data();
    info.port = physicalPort;
    info.method = method.data();
    info.uri = uri.data();
    info.queryString = url.hasQuery ? query.data() : nullptr;
    info.time = osTime();
    info.callbackArg = &exchange;
    info.hostHeaderPort = hostHeaderPort;

    int rc = tolvaroShouldHandleRequest(&info);
    if (rc != RC_OK) {
        fprintf(stderr,
                "tolvaro-plugin: no route matches; a web server serves the request itself\n");
        return rc;
    }
    info.pool = mpoolCreate();
    info.encodedUri = info.pool != nullptr ? encodeURI(info.pool, info.uri) : nullptr;
    if (info.encodedUri == nullptr) {
        mpoolDestroy(info.pool);
        fprintf(stderr, "tolvaro-plugin: out of memory\n");
        return RC_RESOURCE_ERROR;
    }
    HostCallbacks* previous = qvCallbacks;
    qvCallbacks = &toolCallbacks;
    rc = tolvaroHandleRequest(&info);
    qvCallbacks = previous;
    if (info.pool != nullptr) {
        mpoolDestroy(info.pool);
        info.pool = nullptr;
    }

    if (rc != RC_OK) {
        const char* reason = "";
        int code = exchange.headSent ? 0 : webServerAnswer(rc, &reason);
        if (code != 0) {
            char head[128];
            int n = snprintf(head, sizeof head,
                             "HTTP/1.1 %d %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                             code, reason);
            writeOut(&exchange, head, (size_t)n);
            fprintf(stderr, "tolvaro-plugin: the plug-in returned %d; a web server answers %d\n",
                    rc, code);
        } else if (rc == RC_DECLINED) {
            fprintf(
                stderr,
                "tolvaro-plugin: the plug-in returned %d; a web server serves the request itself\n",
                rc);
        } else {
            fprintf(stderr,
                    "tolvaro-plugin: the plug-in returned %d; a web server sends nothing more\n",
                    rc);
        }
    }
    return rc;
}

enum class Command { Check, Route, Request };

// Reads the file through the plug-in's own loader and runs the command on the
// published Config. The summary or the response goes to `out`; everything the
// core writes to standard output has already been sent to standard error.
int run(FILE* out, const Options& options, Command command, const std::string& body) {
    Log* log = logCreate();
    configMutex = mutexCreate();
    logMutex = mutexCreate();
    reqMetricsMutex = mutexCreate();
    configFilename = strdup(options.file.c_str());
    if (log == nullptr || configMutex == nullptr || logMutex == nullptr ||
        reqMetricsMutex == nullptr || configFilename == nullptr) {
        fprintf(stderr, "tolvaro-plugin: out of memory\n");
        return RC_RESOURCE_ERROR;
    }
    // A file log in the log's own line format, written to standard error.
    logSetLevel(log, levelNumber(options.level));
    log->file = stderr;
    qvLog.store(log);
    configParserSetLogHook(&rememberLogElement);
    configCheckSetSink(&printFinding);
    logSetWatcher(&watchError);

    int rc = tolvaroUpdateConfig();
    if (rc == RC_OK) {
        if (command == Command::Request) {
            rc = runRequest(out, options, body);
        } else {
            Config* config = tolvaroGetConfig();
            if (command == Command::Route) {
                rc = showRoute(out, config, options);
            } else {
                printSummary(out, config);
                if (options.strict && warningCount > 0) rc = EXIT_WARNINGS;
            }
            tolvaroReleaseConfig(config);
        }
        configDestroy(qvConfig.exchange(nullptr));
    }

    logSetWatcher(nullptr);
    configCheckSetSink(nullptr);
    qvLog.store(&initialLog);
    log->file = nullptr;  // standard error stays open
    logClose(log);
    return rc;
}

}  // namespace

int toolMain(int argc, char** argv);

// Reads a whole file with the system's own calls, so that a file that cannot
// be read as a stream (a directory, /proc/self/mem) gives its error text.
static bool readWholeFile(const std::string& path, std::string* body, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        body->append(buffer, (size_t)n);
    }
    close(fd);
    return true;
}

int main(int argc, char** argv) {
    // No input may end the tool with an uncaught exception.
    try {
        return toolMain(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "tolvaro-plugin: %s\n", e.what());
    } catch (...) {
        fprintf(stderr, "tolvaro-plugin: unexpected failure\n");
    }
    return EXIT_SOFTWARE;
}

int toolMain(int argc, char** argv) {
    CLI::App app{"Reads a plugin-cfg.xml as the Tolvaro plug-in does", "tolvaro-plugin"};
    app.require_subcommand(1);
    app.failure_message(CLI::FailureMessage::help);

    Options options;
    auto levels =
        CLI::IsMember({"Trace", "Debug", "Detail", "Stats", "Warn", "Error"}, CLI::ignore_case);
    // A port is read as decimal, leading zeros and all: left to the option
    // parser, "010" would be octal and "0x50" hexadecimal.
    CLI::Validator decimalPort(
        [](std::string& text) {
            size_t first = text.find_first_not_of('0');
            std::string digits = first == std::string::npos ? "0" : text.substr(first);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
                digits.size() > 5 || strtol(digits.c_str(), nullptr, 10) > 65535)
                return std::string("a port is a decimal number from 0 to 65535");
            text = digits;
            return std::string();
        },
        "PORT");
    CLI::App* check = app.add_subcommand("check", "Read FILE and summarise it");
    check->add_option("FILE", options.file, "the plugin-cfg.xml to read")->required();
    check->add_option("--log-level", options.level, "level of the log on standard error")
        ->check(levels);
    check->add_flag("--strict", options.strict, "exit 4 when the file has any warning");
    check->footer(
        "Warnings and errors go to standard error as FILE:LINE: warning: TEXT (or error:).\n"
        "Exit status: 0 when the file reads (with or without warnings), 4 with --strict\n"
        "when it has warnings, the reader's status (3 or 4) when it does not read.");

    CLI::App* route =
        app.add_subcommand("route", "Show the route a request for HOST:PORT URI takes");
    route->add_option("FILE", options.file, "the plugin-cfg.xml to read")->required();
    route->add_option("HOST", options.host, "host named by the Host header")->required();
    route->add_option("PORT", options.port, "port named by the Host header")
        ->required()
        ->transform(decimalPort);
    route->add_option("URI", options.uri, "request URI (decoded, without query)")->required();
    route
        ->add_option("--physical-port", options.physicalPort,
                     "port the connection arrived on (default: PORT)")
        ->transform(decimalPort);
    route->add_option("--log-level", options.level, "level of the log on standard error")
        ->check(levels);

    CLI::App* request = app.add_subcommand(
        "request", "Take one request for URL through the plug-in as a web server would");
    request->add_option("FILE", options.file, "the plugin-cfg.xml to read")->required();
    request->add_option("METHOD", options.method, "request method")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                return isToken(text) ? std::string() : "the method must be an HTTP token";
            },
            "TOKEN"));
    request->add_option("URL", options.url, "http[s]://host[:port]/path[?query]")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                RequestUrl url;
                return parseRequestUrl(text, &url);
            },
            "URL"));
    request
        ->add_option("-H,--header", options.headers,
                     "'Name: value', repeatable; a Host header replaces the URL's")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& text) {
                std::pair<std::string, std::string> header;
                return splitHeader(text, &header);
            },
            "HEADER"));
    CLI::Option* dataFile =
        request->add_option("--data-file", options.dataFile, "the request body, read from F");
    CLI::Option* data = request->add_option("--data", options.data, "the request body");
    dataFile->excludes(data);
    request->add_flag("--chunked", options.chunked,
                      "send the body chunked instead of with a Content-Length");
    request
        ->add_option("--client-addr", options.clientAddr,
                     "the client's IP address (default 127.0.0.1)")
        ->check(CLI::Validator(
            [](std::string& text) {
                unsigned char address[16];
                return inet_pton(AF_INET, text.c_str(), address) == 1 ||
                               inet_pton(AF_INET6, text.c_str(), address) == 1
                           ? std::string()
                           : "not an IPv4 or IPv6 address";
            },
            "ADDRESS"));
    request
        ->add_option("--scheme", options.scheme,
                     "https: the request came over TLS (default: the URL's scheme)")
        ->check(CLI::IsMember({"http", "https"}, CLI::ignore_case));
    request->add_option("--log-level", options.level, "level of the log on standard error")
        ->check(levels);
    request->footer(
        "The response goes to standard output as a web server sends it, with CRLF line\n"
        "ends: \"HTTP/1.1\", the status and reason; the headers the plug-in relays except\n"
        "Transfer-Encoding, Connection and Keep-Alive, which belong to the connection to\n"
        "the application server; \"Connection: close\"; an empty line; the body as\n"
        "relayed, without chunk framing (the end of the output is the end of the body).\n"
        "When the plug-in fails before a head went out, the answer of a web server\n"
        "(400, 413, 500 or 503) with \"Content-Length: 0\" and no body. Nothing when no\n"
        "route matches. The exit status is the plug-in's: 0 success, 16 no route,\n"
        "others as it returns them; 64 for a command line not understood, 66 when the\n"
        "data file cannot be read.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }
    options.hasData = dataFile->count() > 0 || data->count() > 0;
    for (char& c : options.scheme) c = (char)tolower((unsigned char)c);

    std::string body;
    if (request->parsed()) {
        if (dataFile->count() > 0) {
            std::string why;
            if (!readWholeFile(options.dataFile, &body, &why)) {
                fprintf(stderr, "tolvaro-plugin: cannot read %s: %s\n", options.dataFile.c_str(),
                        why.c_str());
                return EXIT_NO_INPUT;
            }
        } else {
            body = options.data;
        }
        // A client that goes away shows as a failed write, as in a web server.
        signal(SIGPIPE, SIG_IGN);
    }

    // Standard output carries the summary or the response alone: the core's
    // own writes to it are sent to standard error.
    int summaryFd = dup(STDOUT_FILENO);
    FILE* out = summaryFd >= 0 ? fdopen(summaryFd, "w") : nullptr;
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("tolvaro-plugin: standard output");
        return EXIT_OS_ERROR;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    Command command = route->parsed()     ? Command::Route
                      : request->parsed() ? Command::Request
                                          : Command::Check;
    int rc = run(out, options, command, body);
    if (fclose(out) != 0 && rc == RC_OK) {
        perror("tolvaro-plugin: standard output");
        rc = EXIT_OS_ERROR;
    }
    return rc;
}
