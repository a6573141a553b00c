// tolvaro-plugin: reads a plugin-cfg.xml exactly as the plug-in does and
// either summarises it (check) or shows which route a request would take
// (route). The plug-in's log goes to standard error at the chosen level; the
// file's own Log element is reported, never opened.
#include <strings.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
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
#include "qv_uri_group.h"
#include "qv_vhost_group.h"

namespace {

constexpr int EXIT_USAGE = 64;     // command line not understood
constexpr int EXIT_OS_ERROR = 71;  // the process could not set up its output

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

struct Options {
    std::string file;
    std::string level = "Error";
    std::string host;
    int port = 0;
    int physicalPort = -1;
    std::string uri;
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

void printSummary(FILE* out, Config* config) {
    auto groups = inFileOrder<ServerGroup>(
        [config](ListElement** c) { return configGetFirstServerGroup(config, c); },
        [config](ListElement** c) { return configGetNextServerGroup(config, c); });
    for (ServerGroup* group : groups) {
        fprintf(out, "server group: %s\n", orNone(serverGroupGetName(group)));
        auto servers = inFileOrder<Server>(
            [group](ListElement** c) { return serverGroupGetFirstServer(group, c); },
            [group](ListElement** c) { return serverGroupGetNextServer(group, c); });
        for (Server* server : servers) {
            fprintf(out, "  server: %s, weight %d\n", orNone(serverGetName(server)),
                    serverGetWLBMaxWt(server));
            printTransports(out, server, false);
            printTransports(out, server, true);
        }
    }
    int position = 0;
    for (Route* route : routesInFileOrder(config)) {
        fprintf(out, "route %d: virtual host group %s, uri group %s, server group %s\n", ++position,
                orNone(routeGetVhostGroupName(route)), orNone(routeGetUriGroupName(route)),
                orNone(routeGetServerGroupName(route)));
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

int showRoute(FILE* out, Config* config, const Options& options) {
    std::vector<char> host(options.host.begin(), options.host.end());
    host.push_back('\0');
    std::vector<char> uri(options.uri.begin(), options.uri.end());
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

// Reads the file through the plug-in's own loader and runs the command on the
// published Config. The summary goes to `out`; everything the core writes to
// standard output has already been sent to standard error.
int run(FILE* out, const Options& options, bool route) {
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

    int rc = tolvaroUpdateConfig();
    if (rc == RC_OK) {
        Config* config = tolvaroGetConfig();
        if (route) {
            rc = showRoute(out, config, options);
        } else {
            printSummary(out, config);
        }
        tolvaroReleaseConfig(config);
        configDestroy(qvConfig.exchange(nullptr));
    }

    qvLog.store(&initialLog);
    log->file = nullptr;  // standard error stays open
    logClose(log);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads a plugin-cfg.xml as the Tolvaro plug-in does", "tolvaro-plugin"};
    app.require_subcommand(1);
    app.failure_message(CLI::FailureMessage::help);

    Options options;
    auto levels =
        CLI::IsMember({"Trace", "Debug", "Detail", "Stats", "Warn", "Error"}, CLI::ignore_case);
    CLI::App* check = app.add_subcommand("check", "Read FILE and summarise it");
    check->add_option("FILE", options.file, "the plugin-cfg.xml to read")->required();
    check->add_option("--log-level", options.level, "level of the log on standard error")
        ->check(levels);

    CLI::App* route =
        app.add_subcommand("route", "Show the route a request for HOST:PORT URI takes");
    route->add_option("FILE", options.file, "the plugin-cfg.xml to read")->required();
    route->add_option("HOST", options.host, "host named by the Host header")->required();
    route->add_option("PORT", options.port, "port named by the Host header")
        ->required()
        ->check(CLI::Range(0, 65535));
    route->add_option("URI", options.uri, "request URI (decoded, without query)")->required();
    route
        ->add_option("--physical-port", options.physicalPort,
                     "port the connection arrived on (default: PORT)")
        ->check(CLI::Range(0, 65535));
    route->add_option("--log-level", options.level, "level of the log on standard error")
        ->check(levels);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    // Standard output carries the summary alone: the core's own writes to it
    // are sent to standard error.
    int summaryFd = dup(STDOUT_FILENO);
    FILE* out = summaryFd >= 0 ? fdopen(summaryFd, "w") : nullptr;
    if (out == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        perror("tolvaro-plugin: standard output");
        return EXIT_OS_ERROR;
    }
    setvbuf(stdout, nullptr, _IONBF, 0);

    int rc = run(out, options, route->parsed());
    if (fclose(out) != 0 && rc == RC_OK) {
        perror("tolvaro-plugin: standard output");
        rc = EXIT_OS_ERROR;
    }
    return rc;
}
