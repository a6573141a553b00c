// Random routing configurations and requests for checking the route index
// against the walk over every route: virtual hosts with wildcards, escapes
// and ports, URI groups with exact, prefix, suffix and general patterns,
// overlapping routes (some without a group or a server group), the physical
// port on or off, and requests made mostly from the patterns themselves so
// that they match. Shared by the unit test and the fuzz target; `pick(n)`
// is the source of randomness and answers in [0, n).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route_index.h"
#include "qv_server_group.h"

namespace routegen {

struct Request {
    std::optional<std::string> host;  // none: the request names no host
    int32_t hostHeaderPort = 80;
    int32_t port = 80;
    std::optional<std::string> uri;  // none: no URI
};

struct Generated {
    std::string xml;
    std::vector<Request> requests;
};

inline const std::vector<std::string>& hostAtoms() {
    static const std::vector<std::string> atoms = {"a",  "b",   "A",   ".",  "ab", "x.y", "*",
                                                   "**", "\\*", "a\\", "aa", ".B", "c"};
    return atoms;
}
inline const std::vector<std::string>& uriAtoms() {
    static const std::vector<std::string> atoms = {"/",   "a",     "b",   "/a", "/b", ".",  ".jsp",
                                                   "*",   "**",    "\\*", ";",  "\\", "aa", "/ab",
                                                   "/a/", "*.jsp", "B",   "//", "a*a"};
    return atoms;
}

template <typename Pick>
std::string atomsOf(Pick& pick, const std::vector<std::string>& atoms, uint32_t most) {
    std::string text;
    for (uint32_t n = 1 + pick(most); n > 0; --n) text += atoms[pick(atoms.size())];
    return text;
}

// A subject the pattern may match: each run of '*' filled with a few
// characters, escapes resolved (a final '\' stands for a line feed).
template <typename Pick>
std::string subjectFor(Pick& pick, const std::string& pattern,
                       const std::vector<std::string>& fill) {
    std::string s;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            s += i + 1 < pattern.size() ? pattern[++i] : '\n';
        } else if (c == '*') {
            while (i + 1 < pattern.size() && pattern[i + 1] == '*') ++i;
            s += fill[pick(fill.size())];
        } else {
            s += c;
        }
    }
    return s;
}

template <typename Pick>
std::string flipCase(Pick& pick, std::string s) {
    for (char& c : s)
        if (pick(3) == 0) {
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
            else if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
    return s;
}

template <typename Pick>
Generated generate(Pick&& pick, uint32_t requestCount) {
    static const char* const PORTS[] = {"", ":80", ":81", ":*", ":0", ":8080"};
    static const int32_t REQUEST_PORTS[] = {80, 81, 0, 8080, 443};
    Generated g;
    // now and then many groups of any host, beyond what the index keeps per request
    bool wide = pick(25) == 0;
    uint32_t vhostGroups = wide ? 40 : 1 + pick(5);
    // now and then many URI groups that share patterns, as applications share "*.jsp"
    bool many = !wide && pick(4) == 0;
    uint32_t uriGroups = many ? 12 + pick(8) : 1 + pick(6);
    uint32_t serverGroups = 1 + pick(3);
    uint32_t routes = wide ? 45 : 1 + pick(many || pick(4) == 0 ? 40 : 12);
    std::vector<std::string> hostPatterns;  // without the port
    std::vector<std::string> uriPatterns;

    std::string& x = g.xml;
    x += "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\" VHostMatchingCompat=\"";
    x += pick(2) == 0 ? "True" : "false";
    x += "\">\n";
    for (uint32_t v = 0; v < vhostGroups; ++v) {
        x += "  <VirtualHostGroup Name=\"v" + std::to_string(v) + "\">\n";
        for (uint32_t n = wide ? 1 : 1 + pick(4); n > 0; --n) {
            std::string host;
            uint32_t shape = wide ? 0 : pick(10);
            if (shape == 0)
                host = "*";
            else if (shape == 1)
                host = "[::1]";
            else if (shape == 2)
                host = "*." + atomsOf(pick, hostAtoms(), 2);
            else if (shape == 3)
                host = std::string("h\xc3\xa9") + atomsOf(pick, hostAtoms(), 1);
            else
                host = atomsOf(pick, hostAtoms(), 4);
            hostPatterns.push_back(host);
            x += "    <VirtualHost Name=\"" + host + PORTS[wide ? 3 : pick(6)] + "\"/>\n";
        }
        x += "  </VirtualHostGroup>\n";
    }
    for (uint32_t u = 0; u < uriGroups; ++u) {
        x += "  <UriGroup Name=\"u" + std::to_string(u) + "\">\n";
        if (many && pick(4) != 0) {
            uriPatterns.push_back("*.jsp");
            x += "    <Uri Name=\"*.jsp\"/>\n";
        }
        for (uint32_t n = 1 + pick(6); n > 0; --n) {
            static const char* const SHARED[] = {"*.jsp", "/a/*", "*a*", "/ab", "*.jsp*"};
            std::string uri;
            switch (many && pick(2) == 0 ? 6 : pick(6)) {
                case 6:
                    uri = SHARED[pick(5)];
                    break;
                case 0:
                    uri = "/" + atomsOf(pick, uriAtoms(), 2) + "/*";
                    break;
                case 1:
                    uri = "*" + atomsOf(pick, uriAtoms(), 2);
                    break;
                case 2:
                    uri = "*" + atomsOf(pick, uriAtoms(), 2) + "*";
                    break;
                default:
                    uri = atomsOf(pick, uriAtoms(), 5);
                    break;
            }
            uriPatterns.push_back(uri);
            x += "    <Uri Name=\"" + uri + "\"";
            if (pick(2) == 0) x += " AffinityCookie=\"C" + std::to_string(pick(3)) + "\"";
            if (pick(3) == 0) x += " AffinityURLIdentifier=\"p" + std::to_string(pick(3)) + "\"";
            x += "/>\n";
        }
        x += "  </UriGroup>\n";
    }
    for (uint32_t s = 0; s < serverGroups; ++s) {
        std::string name = "s" + std::to_string(s);
        x += "  <ServerCluster Name=\"" + name + "\">\n    <Server Name=\"" + name +
             "m\">\n      <Transport Hostname=\"127.0.0.1\" Port=\"9\" Protocol=\"http\"/>\n"
             "    </Server>\n  </ServerCluster>\n";
    }
    for (uint32_t r = 0; r < routes; ++r) {
        x += "  <Route";
        if (wide || pick(8) != 0)
            x += " VirtualHostGroup=\"v" +
                 std::to_string(wide ? r % vhostGroups : pick(vhostGroups)) + "\"";
        if (pick(8) != 0) x += " UriGroup=\"u" + std::to_string(pick(uriGroups)) + "\"";
        if (pick(12) != 0) x += " ServerCluster=\"s" + std::to_string(pick(serverGroups)) + "\"";
        x += "/>\n";
    }
    x += "</Config>\n";

    static const std::vector<std::string> hostFill = {"", "a", "b.", "xA", "aa", "*"};
    static const std::vector<std::string> uriFill = {"", "a", "/b", ".jsp", "aa", ";x", "/"};
    for (uint32_t i = 0; i < requestCount; ++i) {
        Request q;
        uint32_t h = pick(10);
        if (h == 0)
            q.host.reset();
        else if (h < 4)
            q.host = flipCase(pick, subjectFor(pick, atomsOf(pick, hostAtoms(), 3), hostFill));
        else
            q.host =
                flipCase(pick, subjectFor(pick, hostPatterns[pick(hostPatterns.size())], hostFill));
        q.hostHeaderPort = REQUEST_PORTS[pick(5)];
        q.port = REQUEST_PORTS[pick(5)];
        uint32_t u = pick(20);
        if (u == 0) {
            q.uri.reset();
        } else {
            std::string uri =
                u < 7 ? subjectFor(pick, atomsOf(pick, uriAtoms(), 5), uriFill)
                      : subjectFor(pick, uriPatterns[pick(uriPatterns.size())], uriFill);
            if (pick(4) == 0) uri += ";jsessionid=" + std::string(pick(12), 'z');
            q.uri = uri;
        }
        g.requests.push_back(q);
    }
    return g;
}

// Reads a configuration file as the plug-in does; null when the reading fails.
inline Config* readConfig(const std::string& file) {
    ConfigParser* parser = configParserCreate(file.c_str());
    if (parser == nullptr) return nullptr;
    Config* config = configParserParse(parser) != 0 ? configParserGetConfig(parser) : nullptr;
    configParserDestroy(parser, config == nullptr ? 1 : 0);
    return config;
}

// What matching decided for one request.
struct Outcome {
    int findStatus = -1;
    ServerGroup* serverGroup = nullptr;
    VhostGroup* vhostGroup = nullptr;
    const char* cookie = nullptr;
    const char* url = nullptr;
    int shouldHandle = -1;
    std::string uriAfter;  // the URI as matching left it

    bool operator==(const Outcome&) const = default;
};

// Runs both matchers on the request against `config`, which must be the
// published one (tolvaroShouldHandleRequest takes it from there), with its
// index (or without it, which is the walk).
inline Outcome match(Config* config, const Request& q) {
    std::string host = q.host.value_or("");
    std::string uri = q.uri.value_or("");
    std::vector<char> hostText(host.begin(), host.end());
    std::vector<char> uriText(uri.begin(), uri.end());
    hostText.push_back('\0');
    uriText.push_back('\0');
    char method[] = "GET";
    Outcome o;

    RequestInfo info;
    requestInfoInit(&info);
    info.hostname = q.host ? hostText.data() : nullptr;
    info.uri = q.uri ? uriText.data() : nullptr;
    info.method = method;
    info.port = q.port;
    info.hostHeaderPort = q.hostHeaderPort;
    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, config);
    o.findStatus = tolvaroFindServerGroup(&request);
    o.serverGroup = requestGetServerGroup(&request);
    o.vhostGroup = requestGetVhostGroup(&request);
    o.cookie = requestGetAffinityCookie(&request);
    o.url = requestGetAffinityURL(&request);
    o.shouldHandle = tolvaroShouldHandleRequest(&info);
    o.uriAfter = info.uri != nullptr ? info.uri : "(none)";
    return o;
}

inline std::string describe(const Outcome& o) {
    char text[512];
    snprintf(text, sizeof text,
             "find %d, server group %s, vhost group %s, cookie %s, url %s, should handle %d, uri "
             "after '%s'",
             o.findStatus, o.serverGroup != nullptr ? serverGroupGetName(o.serverGroup) : "-",
             o.vhostGroup != nullptr ? "set" : "-", o.cookie != nullptr ? o.cookie : "-",
             o.url != nullptr ? o.url : "-", o.shouldHandle, o.uriAfter.c_str());
    return text;
}

inline std::string describe(const Request& q) {
    return "host " + (q.host ? "'" + *q.host + "'" : std::string("(none)")) + ", Host port " +
           std::to_string(q.hostHeaderPort) + ", port " + std::to_string(q.port) + ", uri " +
           (q.uri ? "'" + *q.uri + "'" : std::string("(none)"));
}

// Empty when the index and the walk agree on the request, else what differs.
inline std::string compareWithWalk(Config* config, const Request& q) {
    Outcome indexed = match(config, q);
    RouteIndex* index = config->routeIndex;
    config->routeIndex = nullptr;
    Outcome walked = match(config, q);
    config->routeIndex = index;
    if (indexed == walked) return "";
    return describe(q) + ":\n  index: " + describe(indexed) + "\n  walk:  " + describe(walked);
}

}  // namespace routegen
