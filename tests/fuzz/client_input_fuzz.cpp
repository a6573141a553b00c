// What a client controls, taken through the plug-in in-process: the Host
// header, the raw request URI and the Cookie headers (plus client-supplied
// "$" headers) are parsed as the adapter does, matched against a fixed
// configuration, and carried through client creation with the private
// headers, the trusted-proxy check and the choice of a server by session
// affinity and balancing. No server is ever contacted: the transports point at
// loopback ports that nothing opens.
//
// Input: byte 0 flags, byte 1 server health and listening port, byte 2 the
// method, failover-to-next and log level, then lines separated by '\n': the Host header value, the
// raw URI
// ("path?query"), and any number of header lines: "$name:value" for a private
// header the client sent, ">name:value" for any other header, anything else
// the value of one Cookie header.
#include <stdlib.h>
#include <strings.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_common_affinity.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_balance.h"

namespace {

constexpr int64_t T = 1700000000;

// Three affinity clusters (the usual separator with primary and backup lists,
// the alternate separator with a connection limit, one with limits on
// connections and request bodies), a cluster address group without clone IDs,
// several virtual host groups (with an IPv6 literal) and URI groups with their
// own identifier names. Failover-to-next is set per input on every group.
constexpr const char* CONFIG_XML = R"XML(<?xml version="1.0"?>
<Config RefreshInterval="-1" AcceptAllContent="false" AppServerPortPreference="HostHeader"
        TrustedProxyEnable="false" VHostMatchingCompat="false" HTTPMaxHeaders="40">
   <Property Name="ESIEnable" Value="false"/>
   <VirtualHostGroup Name="default_host">
      <VirtualHost Name="*:80"/>
      <VirtualHost Name="*:443"/>
      <VirtualHost Name="*:9080"/>
   </VirtualHostGroup>
   <VirtualHostGroup Name="shop_host">
      <VirtualHost Name="shop.example.test:80"/>
      <VirtualHost Name="*.shop.example.test:*"/>
      <VirtualHost Name="[::1]:8080"/>
   </VirtualHostGroup>
   <VirtualHostGroup Name="admin_host">
      <VirtualHost Name="admin.example.test:9060"/>
      <VirtualHost Name="ADMIN*:*"/>
   </VirtualHostGroup>
   <ServerCluster Name="shop_cluster" LoadBalance="Round Robin" RetryInterval="60"
                  RemoveSpecialHeaders="true" GetDWLMTable="false" CloneSeparatorChange="false"
                  IgnoreAffinityRequests="false">
      <Server Name="shop1" CloneID="c1" LoadBalanceWeight="3">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="shop2" CloneID="c2" LoadBalanceWeight="2">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="shop3" CloneID="c3" LoadBalanceWeight="1">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="shop4" CloneID="c4">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <PrimaryServers>
         <Server Name="shop1"/>
         <Server Name="shop2"/>
         <Server Name="shop3"/>
      </PrimaryServers>
      <BackupServers>
         <Server Name="shop4"/>
      </BackupServers>
   </ServerCluster>
   <ServerCluster Name="alt_cluster" LoadBalance="Random" RetryInterval="30"
                  RemoveSpecialHeaders="false" GetDWLMTable="false" CloneSeparatorChange="true">
      <Server Name="alt1" CloneID="a1">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="alt2" CloneID="a2*x" MaxConnections="1">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="alt3" CloneID="a3">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <PrimaryServers>
         <Server Name="alt1"/>
         <Server Name="alt2"/>
      </PrimaryServers>
      <BackupServers>
         <Server Name="alt3"/>
      </BackupServers>
   </ServerCluster>
   <ServerCluster Name="limit_cluster" LoadBalance="Round Robin" GetDWLMTable="false"
                  PostSizeLimit="1">
      <Server Name="lim1" CloneID="L1" MaxConnections="1">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <Server Name="lim2" CloneID="L2" MaxConnections="1">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
   </ServerCluster>
   <ServerCluster Name="addr_cluster" GetDWLMTable="false">
      <Server Name="member">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </Server>
      <ClusterAddress Name="front">
         <Transport Hostname="127.0.0.1" Port="1" Protocol="http"/>
      </ClusterAddress>
   </ServerCluster>
   <UriGroup Name="shop_uris">
      <Uri Name="/shop/*" AffinityCookie="JSESSIONID" AffinityURLIdentifier="jsessionid"/>
      <Uri Name="/shop/cart*" AffinityCookie="CARTID" AffinityURLIdentifier="cartid"/>
      <Uri Name="*.jsp"/>
      <Uri Name="*"/>
   </UriGroup>
   <UriGroup Name="alt_uris">
      <Uri Name="/alt/*" AffinityCookie="ALT" AffinityURLIdentifier="altsid"/>
      <Uri Name="/alt/ab*" AffinityCookie="" AffinityURLIdentifier=""/>
      <Uri Name="*/ab"/>
   </UriGroup>
   <UriGroup Name="limit_uris">
      <Uri Name="/limit/*"/>
   </UriGroup>
   <UriGroup Name="admin_uris">
      <Uri Name="/console/*" AffinityCookie="ADMINSESSION"/>
      <Uri Name="/console/a\*b"/>
   </UriGroup>
   <Route ServerCluster="shop_cluster" UriGroup="shop_uris" VirtualHostGroup="default_host"/>
   <Route ServerCluster="alt_cluster" UriGroup="alt_uris" VirtualHostGroup="default_host"/>
   <Route ServerCluster="limit_cluster" UriGroup="limit_uris"/>
   <Route ServerCluster="addr_cluster" VirtualHostGroup="shop_host"/>
   <Route ServerCluster="addr_cluster" UriGroup="admin_uris" VirtualHostGroup="admin_host"/>
   <TrustedProxyGroup>
      <TrustedProxy Name="127.0.0.1"/>
      <TrustedProxy Name="[::1]"/>
   </TrustedProxyGroup>
</Config>
)XML";

// What the host's callbacks hand the core for the current input.
struct ClientSide {
    std::vector<std::pair<std::string, std::string>> headers;  // in the client's order
    const char* remoteAddr;
    const char* remoteHost;
    bool secure;
};

char* poolCopy(Mpool* pool, const char* text) {
    return text != nullptr ? mpoolStrdup(pool, text) : nullptr;
}

int hostGetHeaders(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) {
    auto* client = static_cast<ClientSide*>(info->callbackArg);
    for (const auto& [name, value] : client->headers) {
        if (removeSpecialHeaders != 0 && !name.empty() && name[0] == '$') continue;
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return 0;
}

int hostGetExtendedInfo(RequestInfo* info) {
    auto* client = static_cast<ClientSide*>(info->callbackArg);
    ExtRequestInfo& ext = info->extRequestInfo;
    Mpool* pool = info->pool;
    ext.remoteAddr = poolCopy(pool, client->remoteAddr);
    ext.remoteHost = poolCopy(pool, client->remoteHost);
    ext.isSecure = poolCopy(pool, client->secure ? "true" : "false");
    ext.scheme = poolCopy(pool, client->secure ? "https" : "http");
    ext.protocol = poolCopy(pool, "HTTP/1.1");
    ext.serverName = poolCopy(pool, info->hostname);
    char port[16];
    snprintf(port, sizeof port, "%d", (int)info->hostHeaderPort);
    ext.serverPort = poolCopy(pool, port);
    if (client->secure) {
        ext.cipherSuite = poolCopy(pool, "TLS_AES_128_GCM_SHA256");
        ext.SSLSessionID = poolCopy(pool, "0011223344");
    }
    return 0;
}

int hostReadBody(RequestInfo*, char*, int, int* bytesRead) {
    *bytesRead = 0;
    return 0;
}
int hostWriteHeaders(RequestInfo*, HtResponse*) {
    return 0;
}
int hostWriteBody(RequestInfo*, const char*, int) {
    return 0;
}

HostCallbacks callbacks{hostGetHeaders,   hostGetExtendedInfo, hostReadBody,
                        hostWriteHeaders, hostWriteBody,       nullptr};

// Health and counters of one server, put back after each input so that every
// input meets the same state whatever ran before it.
struct ServerState {
    Server* server;
    int64_t failedAt;
    int32_t retrying, currentWeight, pendingRequests;
    int64_t failedRequests, totalRequests, affinityRequests;
};
struct GroupState {
    ServerGroup* group;
    ListElement* cursor;
};
std::vector<ServerState> servers;
std::vector<GroupState> groups;
Config* config = nullptr;
// The servers that the health bits of an input can mark down, in bit order.
constexpr const char* DOWNABLE_NAMES[] = {"shop1", "shop2", "shop3", "shop4", "alt1", "alt3"};
constexpr size_t DOWNABLE_COUNT = sizeof DOWNABLE_NAMES / sizeof DOWNABLE_NAMES[0];
Server* downable[DOWNABLE_COUNT] = {};

void snapshot(Server* s) {
    servers.push_back({s, s->failedAt.load(), s->retrying.load(), s->currentWeight.load(),
                       s->pendingRequests.load(), s->failedRequests.load(), s->totalRequests.load(),
                       s->affinityRequests.load()});
}

void restore() {
    for (const ServerState& st : servers) {
        st.server->failedAt.store(st.failedAt);
        st.server->retrying.store(st.retrying);
        st.server->currentWeight.store(st.currentWeight);
        st.server->pendingRequests.store(st.pendingRequests);
        st.server->failedRequests.store(st.failedRequests);
        st.server->totalRequests.store(st.totalRequests);
        st.server->affinityRequests.store(st.affinityRequests);
    }
    for (const GroupState& gs : groups) gs.group->roundRobinCursor = gs.cursor;
    // Random picks mix in the process and thread ids too: within one run,
    // every input draws the same numbers.
    SafetySeed.store(1);
}

// Formats every message (so that every format and argument is exercised);
// with CLIENT_INPUT_FUZZ_LOG set, also prints it, to see what an input did.
bool printLog = false;
Log fuzzLog{};
QV_PRINTF(2, 0) void logSink(int, const char* format, va_list args) {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (printLog) fprintf(stderr, "%s\n", text);
}

// Reads the configuration once from a private temporary directory, which is
// removed again at once (refresh is off, so the file is never looked at again).
bool setUp() {
    fuzzLog.level.store(LOG_TRACE);
    fuzzLog.logFunc = &logSink;
    qvLog.store(&fuzzLog);
    printLog = getenv("CLIENT_INPUT_FUZZ_LOG") != nullptr;
    osSetTime(T);
    qvCallbacks = &callbacks;
    char dir[] = "/tmp/client_input_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    std::string file = std::string(dir) + "/plugin-cfg.xml";
    FILE* out = fopen(file.c_str(), "w");
    bool written = out != nullptr && fputs(CONFIG_XML, out) >= 0;
    if (out != nullptr && fclose(out) != 0) written = false;
    InitInfo init{file.c_str(), "fuzz"};
    int rc = written ? tolvaroInit(&init) : RC_RESOURCE_ERROR;
    unlink(file.c_str());
    rmdir(dir);
    if (rc != RC_OK) return false;
    config = qvConfig.load();
    if (config == nullptr) return false;
    ListElement* gc = nullptr;
    for (auto* g = static_cast<ServerGroup*>(listGetHead(config->serverGroups, &gc)); g != nullptr;
         g = static_cast<ServerGroup*>(listGetNext(config->serverGroups, &gc))) {
        groups.push_back({g, g->roundRobinCursor});
        ListElement* sc = nullptr;
        for (Server* s = serverGroupGetFirstServer(g, &sc); s != nullptr;
             s = serverGroupGetNextServer(g, &sc))
            snapshot(s);
        if (g->clusterAddrServer != nullptr) snapshot(g->clusterAddrServer);
    }
    for (const ServerState& st : servers)
        for (size_t i = 0; i < DOWNABLE_COUNT; ++i)
            if (strcmp(serverGetName(st.server), DOWNABLE_NAMES[i]) == 0) downable[i] = st.server;
    return true;
}

// The servers of `group`, the cluster address server included.
bool belongsTo(ServerGroup* group, Server* server) {
    if (server == group->clusterAddrServer) return true;
    ListElement* cursor = nullptr;
    for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
         s = serverGroupGetNextServer(group, &cursor))
        if (s == server) return true;
    return false;
}

void touch(const char* text) {
    volatile char sink = 0;
    for (const char* p = text; *p != '\0'; ++p) sink = sink ^ *p;
    (void)sink;
}

// Cookie values end at the next ';' or ','; the clone IDs read from each hold
// neither separator nor the '*' that starts a partition ID.
void checkCookieValues(Mpool* pool, List* values) {
    for (ListElement* e = values != nullptr ? listGetHeadElement(values) : nullptr; e != nullptr;
         e = e->next) {
        const auto* value = static_cast<const char*>(e->data);
        if (strpbrk(value, ";,") != nullptr) abort();
        for (char separator : {':', '+'}) {
            List* ids = tolvaroParseCloneIDs(pool, value, separator);
            for (ListElement* id = ids != nullptr ? listGetHeadElement(ids) : nullptr;
                 id != nullptr; id = id->next) {
                const auto* cloneID = static_cast<const char*>(id->data);
                if (strchr(cloneID, separator) != nullptr || strchr(cloneID, '*') != nullptr)
                    abort();
            }
            listDestroy(ids);
        }
    }
    listDestroy(values);
}

// Every session item found in a URL begins with its name and '=' and holds no ';'.
void checkSessionIDs(Mpool* pool, const char* url, const char* name) {
    if (name == nullptr) return;
    char* copy = mpoolStrdup(pool, url);
    if (copy == nullptr) return;
    List* items = tolvaroParseSessionID(pool, copy, name);
    size_t length = strlen(name);
    for (ListElement* e = items != nullptr ? listGetHeadElement(items) : nullptr; e != nullptr;
         e = e->next) {
        const auto* item = static_cast<const char*>(e->data);
        if (strncmp(item, name, length) != 0 || item[length] != '=' || strchr(item, ';') != nullptr)
            abort();
    }
    listDestroy(items);
}

// The encoded URI holds only bytes sent as they are and well-formed escapes,
// and decodes back to the URI it was made from.
void checkEncoding(Mpool* pool, const char* uri, const char* encoded) {
    for (const char* p = encoded; *p != '\0'; ++p) {
        auto c = (unsigned char)*p;
        if (c == '%') {
            if (!is_hex_digit(p[1]) || !is_hex_digit(p[2])) abort();
            p += 2;
        } else if (c <= 0x20 || c >= 0x7f || strchr("\"#<>?[\\]^`{|}", c) != nullptr) {
            abort();
        }
    }
    char* decoded = decodeURI(pool, encoded);
    if (decoded == nullptr || strcmp(decoded, uri) != 0) abort();
}

// One client request through routing, client creation and server choice.
void drive(uint8_t flags, uint8_t health, uint8_t method, std::string_view rest) {
    std::vector<std::string_view> lines;
    while (lines.size() < 64) {
        size_t nl = rest.find('\n');
        lines.push_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    if (lines.size() < 2) return;
    // Texts reach the core as C strings: what follows a NUL is not there.
    auto cText = [](std::string_view v) { return std::string(v.substr(0, v.find('\0'))); };

    static const char* const ADDRESSES[][2] = {{"127.0.0.1", "proxy.example.test"},
                                               {"10.1.2.3", "client.example.test"},
                                               {"::1", nullptr},
                                               {nullptr, nullptr},
                                               {nullptr, "[::1]"},
                                               {"10.9.9.9", "127.0.0.1"},
                                               {"", ""},
                                               {"192.0.2.1", nullptr}};
    static const int LISTEN_PORTS[] = {80, 443, 9080, 8080};
    ClientSide client;
    client.secure = (flags & 0x02) != 0;
    client.remoteAddr = ADDRESSES[(flags >> 5) & 7][0];
    client.remoteHost = ADDRESSES[(flags >> 5) & 7][1];
    const bool hostPresent = (flags & 0x01) != 0;
    std::string host = cText(lines[0]);
    if (hostPresent) client.headers.emplace_back("Host", host);
    for (size_t i = 2; i < lines.size(); ++i) {
        std::string line = cText(lines[i]);
        size_t colon = line.find(':');
        if (!line.empty() && line[0] == '$' && colon != std::string::npos)
            client.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
        else if (!line.empty() && line[0] == '>' && colon != std::string::npos && colon > 1)
            client.headers.emplace_back(line.substr(1, colon - 1), line.substr(colon + 1));
        else
            client.headers.emplace_back((flags & 0x10) != 0 ? "cookie" : "Cookie", line);
    }

    // Below TRACE, route matching remembers group results within a call.
    const int level = (method & 0x10) != 0 ? LOG_ERROR : LOG_TRACE;
    fuzzLog.level.store(level);
    configSetTrustedProxyEnable(config, (flags & 0x04) != 0 ? 1 : 0);
    for (const GroupState& gs : groups) serverGroupSetFailoverToNext(gs.group, (method >> 3) & 1);
    configSetUsePhysicalPortForMatching(config, (flags & 0x08) != 0 ? 1 : 0);
    configSetAppserverPortPref(config, (flags & 0x10) != 0 ? 1 : 0);
    // Servers whose bit is set are down since now (a retry is not yet due).
    for (size_t i = 0; i < DOWNABLE_COUNT; ++i)
        if (((health >> i) & 1) != 0 && downable[i] != nullptr) downable[i]->failedAt.store(T);

    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    if (info.pool == nullptr) {
        restore();
        return;
    }
    info.time = T;
    info.callbackArg = &client;
    static const char* const METHODS[] = {"GET",     "POST", "PUT", "HEAD",
                                          "OPTIONS", "post", "",    nullptr};
    info.method = poolCopy(info.pool, METHODS[method & 7]);
    const int listenPort = LISTEN_PORTS[health >> 6];
    info.port = listenPort;

    // The adapter's translation: host and port from the Host header, the path
    // decoded as the web server hands it, the query apart.
    char hostBuffer[512];
    int hostPort = 0;
    const char* scheme = client.secure ? "https" : "http";
    if (parseHostHeader(hostPresent ? host.c_str() : nullptr, scheme, hostBuffer,
                        (int)sizeof hostBuffer, &hostPort, "www.example.test", listenPort) == 0) {
        mpoolDestroy(info.pool);
        restore();
        return;
    }
    if (strlen(hostBuffer) >= sizeof hostBuffer) abort();
    if (hostPort != listenPort && (hostPort < 1 || hostPort > 65535)) abort();
    char small[8];
    int smallPort = 0;
    if (parseHostHeader(hostPresent ? host.c_str() : nullptr, scheme, small, (int)sizeof small,
                        &smallPort, "www.example.test", listenPort) != 0 &&
        (strlen(small) >= sizeof small || smallPort != hostPort))
        abort();
    info.hostHeaderPort = hostPort;
    info.hostname = poolCopy(info.pool, hostBuffer);

    std::string raw = cText(lines[1]);
    char* rawCopy = poolCopy(info.pool, raw.c_str());
    size_t q = raw.find('?');
    std::string path = raw.substr(0, q);
    const char* trimmed = uriTrimQuery(info.pool, rawCopy);
    if (trimmed != nullptr && path != trimmed) abort();
    if (q != std::string::npos) info.queryString = poolCopy(info.pool, raw.c_str() + q + 1);
    info.uri = decodeURI(info.pool, path.c_str());
    info.encodedUri = info.uri != nullptr ? encodeURI(info.pool, info.uri) : nullptr;
    if (info.hostname == nullptr || info.uri == nullptr || info.encodedUri == nullptr) {
        mpoolDestroy(info.pool);
        restore();
        return;
    }
    if (*info.uri != '\0') checkEncoding(info.pool, info.uri, info.encodedUri);
    const std::string uriBefore = info.uri;

    if (tolvaroShouldHandleRequest(&info) != RC_OK || uriBefore != info.uri) {
        if (uriBefore != info.uri) abort();  // matching cuts the URI only for a moment
        mpoolDestroy(info.pool);
        restore();
        return;
    }

    // The steps of request handling up to the request handler, which would
    // forward: begin, route, extended facts, trusted proxies, client, server.
    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    int rc = tolvaroBeginRequest(&request);
    if (rc == RC_OK) {
        // Every route here has a server group and a host or URI group, so any
        // route that admitted the request scores above 0 and is found again.
        rc = tolvaroFindServerGroup(&request);
        if (rc != RC_OK || request.serverGroup == nullptr || uriBefore != info.uri) abort();
        // Matching at the other log level (with or without remembered group
        // results) comes to the same route.
        fuzzLog.level.store(level == LOG_TRACE ? LOG_ERROR : LOG_TRACE);
        QVRequest again;
        requestInit(&again);
        requestSetRequestInfo(&again, &info);
        requestSetConfig(&again, request.config);
        if (tolvaroShouldHandleRequest(&info) != RC_OK || tolvaroFindServerGroup(&again) != RC_OK ||
            again.serverGroup != request.serverGroup || again.vhostGroup != request.vhostGroup ||
            again.affinityCookie != request.affinityCookie ||
            again.affinityURL != request.affinityURL || uriBefore != info.uri)
            abort();
        fuzzLog.level.store(level);
    }
    if (rc == RC_OK) {
        extRequestInfoInit(&info.extRequestInfo);
        rc = qvCallbacks->cb_get_extended_info(&info);
    }
    if (rc == RC_OK && configGetTrustedProxyEnable(config) != 0) {
        rc = checkIfRequestIsFromTrustedProxy(&request);
        // Only the two configured proxy addresses are trusted, whatever the client sent.
        const char* addr = client.remoteAddr;
        if (rc == RC_OK &&
            (addr == nullptr || (strcmp(addr, "127.0.0.1") != 0 && strcmp(addr, "::1") != 0)))
            abort();
    }
    if (rc == RC_OK)
        rc = tolvaroCreateClient(&request, serverGroupRemoveSpecialHeaders(request.serverGroup),
                                 serverGroupGetPostSizeLimit(request.serverGroup));
    if (rc == RC_OK) {
        HtRequest* forwarded = htclientGetRequest(request.client);
        int clientQvfo = 0;
        for (const auto& header : client.headers)
            if (header.first == "$QVFO") ++clientQvfo;
        for (int attempt = 0; attempt < 2; ++attempt) {
            int found = tolvaroFindServer(&request);
            if (found == RC_OK &&
                (request.server == nullptr || !belongsTo(request.serverGroup, request.server)))
                abort();
            // The failover header is added once, beside whatever the client sent.
            int qvfo = 0;
            HtHeader** headers = htrequestGetHeaders(forwarded);
            for (int i = 0; i < htrequestGetNumHeaders(forwarded); ++i)
                if (strcmp(htheaderGetName(headers[i]), "$QVFO") == 0) ++qvfo;
            if (qvfo > clientQvfo + 1) abort();
        }
        // Unless a trusted proxy vouched for them, the client's address and
        // name are the plug-in's own: a client never passes itself off as another.
        if (configGetTrustedProxyEnable(config) == 0) {
            HtHeader** headers = htrequestGetHeaders(forwarded);
            for (int i = 0; i < htrequestGetNumHeaders(forwarded); ++i) {
                const char* name = htheaderGetName(headers[i]);
                const char* value = htheaderGetValue(headers[i]);
                const char* own = strcasecmp(name, "$QVRA") == 0   ? client.remoteAddr
                                  : strcasecmp(name, "$QVRH") == 0 ? client.remoteHost
                                                                   : value;
                if (own == nullptr || strcmp(own, value) != 0) abort();
            }
        }
        checkCookieValues(info.pool, htrequestGetCookieValue(forwarded, "JSESSIONID"));
        checkCookieValues(info.pool, htrequestGetCookieValue(forwarded, "SSLJSESSION"));
        if (request.affinityCookie != nullptr)
            checkCookieValues(info.pool,
                              htrequestGetCookieValue(forwarded, request.affinityCookie));
        const char* cookie = htrequestGetCookie(forwarded, "JSESSIONID");
        if (cookie != nullptr) touch(cookie);
        checkSessionIDs(info.pool, htrequestGetURL(forwarded), request.affinityURL);
        checkSessionIDs(info.pool, htrequestGetURL(forwarded), "jsessionid");
    }
    tolvaroEndRequest(&request);
    restore();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready) abort();
    if (size < 3) return 0;
    drive(data[0], data[1], data[2],
          std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3));
    return 0;
}
