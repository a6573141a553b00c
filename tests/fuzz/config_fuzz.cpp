// Arbitrary bytes as plugin-cfg.xml, read and published by tolvaroUpdateConfig
// as at start-up and on a reload. When the reading is accepted, a few route
// lookups run over the new Config, once with every message formatted (TRACE)
// and once quiet (where matching takes its shortcuts), and must agree; then
// the Config is destroyed so that nothing piles up between inputs.
//
// Off the file system and the network: Log elements go to the reader's log
// hook, so no log file is opened; the input lives in one file of a private
// temporary directory; and every name resolution is made numeric (below), so
// that a host name in the input never reaches DNS. For long runs add
// -close_fd_mask=3: a refused file is also reported on both output streams.
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_stream.h"
#include "lib_util.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

// Every resolution in this process is numeric: "localhost" and the machine's
// own name (which request metrics look up) stand for 127.0.0.1, any other
// name fails as an unknown host would, which drives the reader's
// unresolvable-transport and IgnoreDNSFailures paths deterministically.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** result) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    static char self[256] = {};
    static bool selfKnown = gethostname(self, sizeof self - 1) == 0;
    if (real == nullptr) return EAI_FAIL;
    if (node != nullptr && (strcasecmp(node, "localhost") == 0 ||
                            (selfKnown && self[0] != '\0' && strcmp(node, self) == 0)))
        node = "127.0.0.1";
    struct addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
    numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    return real(node, service, &numeric, result);
}

namespace {

// Log elements: the reader hands each one over unopened; it goes at once.
void dropLogElement(Log* log) {
    logClose(log);
}

// The one file the inputs are written to, in a directory of its own that goes
// when the fuzzer exits normally; the file is removed after each reading.
std::string inputDirectory;
std::string inputPath;

void removeInputFile() {
    if (!inputPath.empty()) unlink(inputPath.c_str());
    if (!inputDirectory.empty()) rmdir(inputDirectory.c_str());
}

bool setUp() {
    static bool ready = [] {
        fuzzInstallLog();
        configParserSetLogHook(&dropLogElement);
        if (configMutex == nullptr) configMutex = mutexCreate();
        char pattern[] = "/tmp/config_fuzz_XXXXXX";
        if (configMutex == nullptr || mkdtemp(pattern) == nullptr) return false;
        inputDirectory = pattern;
        inputPath = inputDirectory + "/plugin-cfg.xml";
        configFilename = strdup(inputPath.c_str());
        if (configFilename == nullptr) return false;
        atexit(removeInputFile);
        return true;
    }();
    return ready;
}

bool writeInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(inputPath.c_str(), "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && ok;
}

void setLevel(uint32_t level) {
    qvLog.load()->level.store(level);
}

// One request to look up: host (null: none given), ports, URI.
struct Lookup {
    std::string host;
    bool hasHost;
    int32_t hostHeaderPort;
    int32_t physicalPort;
    std::string uri;
};

// What both lookups answer for one request.
struct Answer {
    int shouldHandle;
    int found;
    ServerGroup* serverGroup;
    VhostGroup* vhostGroup;
    const char* cookie;
    const char* url;
};

Answer lookUp(Config* config, const Lookup& lookup) {
    std::vector<char> host(lookup.host.begin(), lookup.host.end());
    host.push_back('\0');
    std::vector<char> uri(lookup.uri.begin(), lookup.uri.end());
    uri.push_back('\0');
    char method[] = "GET";

    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = lookup.hasHost ? host.data() : nullptr;
    info.uri = uri.data();
    info.encodedUri = uri.data();
    info.method = method;
    info.hostHeaderPort = lookup.hostHeaderPort;
    info.port = lookup.physicalPort;
    info.time = 0;  // never later than the next stat time: no reload from here

    Answer answer{};
    answer.shouldHandle = tolvaroShouldHandleRequest(&info);
    if (answer.shouldHandle != RC_OK && answer.shouldHandle != RC_NOT_HANDLED) abort();
    if (info.hostname == nullptr || (!lookup.hasHost && strcmp(info.hostname, "localhost") != 0))
        abort();

    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, config);
    answer.found = tolvaroFindServerGroup(&request);
    if (answer.found != RC_OK && answer.found != RC_NOT_HANDLED && answer.found != RC_BAD_REQUEST)
        abort();
    // a route that wins the scoring also passes the early check
    if (answer.found == RC_OK &&
        (requestGetServerGroup(&request) == nullptr || answer.shouldHandle != RC_OK))
        abort();
    answer.serverGroup = requestGetServerGroup(&request);
    answer.vhostGroup = requestGetVhostGroup(&request);
    answer.cookie = requestGetAffinityCookie(&request);
    answer.url = requestGetAffinityURL(&request);
    // the URI is cut at a ';' only while it is matched
    if (memcmp(uri.data(), lookup.uri.c_str(), lookup.uri.size() + 1) != 0) abort();
    return answer;
}

bool sameAnswer(const Answer& a, const Answer& b) {
    return a.shouldHandle == b.shouldHandle && a.found == b.found &&
           a.serverGroup == b.serverGroup && a.vhostGroup == b.vhostGroup && a.cookie == b.cookie &&
           a.url == b.url;
}

// A few requests: fixed ones, and for the first routes a host and URI taken
// from their own groups, so that lookups also hit what the input defines (a
// pattern's own text matches the pattern).
std::vector<Lookup> lookupsFor(Config* config) {
    std::vector<Lookup> lookups = {
        {"localhost", true, 80, 80, "/"},
        {"shop.example.test", true, 80, 8080, "/app/x;jsessionid=1"},
        {"", false, 9080, 9080, "/shop/a.jsp"},
        {"Host", true, -1, 0, ""},
    };
    ListElement* cursor = nullptr;
    int taken = 0;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr && taken < 4;
         route = configGetNextRoute(config, &cursor), ++taken) {
        Lookup lookup{"localhost", true, 80, 80, "/"};
        ListElement* at = nullptr;
        if (Vhost* vhost = vhostGroupGetFirstVhost(routeGetVhostGroup(route), &at);
            vhost != nullptr) {
            if (vhost->hostName != nullptr) lookup.host = vhost->hostName;
            if (vhost->port != -1) lookup.hostHeaderPort = lookup.physicalPort = vhost->port;
        }
        at = nullptr;
        if (Uri* uri = uriGroupGetFirstUri(routeGetUriGroup(route), &at);
            uri != nullptr && uri->name != nullptr)
            lookup.uri = std::string(uri->name) + ";p";
        lookups.push_back(lookup);
    }
    return lookups;
}

bool isMemberOf(ServerGroup* group, Server* server) {
    ListElement* cursor = nullptr;
    for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextServer(group, &cursor)) {
        if (s == server) return true;
    }
    return false;
}

// The resolved primary and backup lists hold servers of their own group.
void checkServerLists(ServerGroup* group) {
    ListElement* cursor = nullptr;
    for (Server* s = serverGroupGetFirstPrimaryServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextPrimaryServer(group, &cursor)) {
        if (!isMemberOf(group, s)) abort();
    }
    cursor = nullptr;
    for (Server* s = serverGroupGetFirstBackupServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextBackupServer(group, &cursor)) {
        if (!isMemberOf(group, s)) abort();
    }
}

// Promises of an accepted reading: every name a route gives has been resolved,
// every server group has a server and its primary and backup lists are resolved.
void checkConfig(Config* config) {
    ListElement* cursor = nullptr;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        if ((routeGetVhostGroupName(route) != nullptr && routeGetVhostGroup(route) == nullptr) ||
            (routeGetUriGroupName(route) != nullptr && routeGetUriGroup(route) == nullptr) ||
            (routeGetServerGroupName(route) != nullptr && routeGetServerGroup(route) == nullptr))
            abort();
    }
    cursor = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor)) {
        if (serverGroupGetNumServers(group) < 1) abort();
        checkServerLists(group);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!setUp() || !writeInput(data, size)) return 0;
    // Process-wide settings a reading may change start from their defaults.
    free(pluginInstallRoot.exchange(nullptr));
    fipsEnable.store(0);
    configSetShouldKillWebServerStartUp(0);
    setLevel(LOG_TRACE);

    // With no Config current the file is read whatever its time says.
    int rc = tolvaroUpdateConfig();
    // Read and echoed: the file is not needed any more, and a crash later on
    // leaves at most the empty directory behind.
    unlink(inputPath.c_str());
    Config* published = qvConfig.load();
    if (rc != RC_OK) {
        if (published != nullptr || (rc != RC_RESOURCE_ERROR && rc != RC_NOT_FOUND)) abort();
        return 0;
    }
    if (published == nullptr) abort();
    checkConfig(published);

    Config* config = tolvaroGetConfig();
    if (config != published) abort();
    for (const Lookup& lookup : lookupsFor(config)) {
        setLevel(LOG_TRACE);
        Answer traced = lookUp(config, lookup);
        setLevel(LOG_ERROR);
        Answer quiet = lookUp(config, lookup);
        if (!sameAnswer(traced, quiet)) abort();
    }
    setLevel(LOG_TRACE);
    tolvaroReleaseConfig(config);
    if (configGetReferenceCount(published) != 0) abort();

    configDestroy(qvConfig.exchange(nullptr));
    return 0;
}
