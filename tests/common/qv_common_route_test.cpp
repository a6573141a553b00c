#include "qv_common_route.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "lib_util.h"
#include "log_capture.h"
#include "qv_config.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_server_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {

struct UriDef {
    const char* pattern;
    const char* cookie;  // null keeps the default
    const char* url;     // null keeps the default
};

// A Config built by hand the way the reader builds one: groups and routes in
// file order, each put at the head of its list.
class ConfigBuilder {
   public:
    ConfigBuilder() : config_(configCreate()) {}
    ~ConfigBuilder() { configDestroy(config_); }
    ConfigBuilder(const ConfigBuilder&) = delete;
    ConfigBuilder& operator=(const ConfigBuilder&) = delete;

    Config* get() const { return config_; }

    VhostGroup* vhosts(const char* name, std::initializer_list<const char*> defs) {
        VhostGroup* group = vhostGroupCreate();
        EXPECT_NE(group, nullptr);
        vhostGroupSetName(group, name);
        for (const char* def : defs) {
            Vhost* vhost = vhostCreate();
            EXPECT_EQ(vhostSetHostname(vhost, def), 1) << def;
            EXPECT_EQ(vhostGroupAddVhost(group, vhost), 1);
        }
        EXPECT_EQ(configAddVhostGroup(config_, group), 1);
        return group;
    }

    UriGroup* uris(const char* name, std::initializer_list<UriDef> defs) {
        UriGroup* group = uriGroupCreate();
        EXPECT_NE(group, nullptr);
        uriGroupSetName(group, name);
        for (const UriDef& def : defs) {
            Uri* uri = uriCreate();
            EXPECT_EQ(uriSetName(uri, def.pattern), 1) << def.pattern;
            if (def.cookie != nullptr) uriSetAffinityCookie(uri, def.cookie);
            if (def.url != nullptr) uriSetAffinityURL(uri, def.url);
            EXPECT_EQ(uriGroupAddUri(group, uri), 1);
        }
        EXPECT_EQ(configAddUriGroup(config_, group), 1);
        return group;
    }

    ServerGroup* servers(const char* name) {
        ServerGroup* group = serverGroupCreate();
        EXPECT_NE(group, nullptr);
        serverGroupSetName(group, name);
        EXPECT_EQ(configAddServerGroup(config_, group), 1);
        return group;
    }

    // Null groups stay unset, as for a Route element that names none.
    void route(VhostGroup* vhosts, UriGroup* uris, ServerGroup* servers) {
        Route* route = routeCreate();
        ASSERT_NE(route, nullptr);
        if (vhosts != nullptr) routeSetVhostGroup(route, vhosts);
        if (uris != nullptr) routeSetUriGroup(route, uris);
        if (servers != nullptr) routeSetServerGroup(route, servers);
        ASSERT_EQ(configAddRoute(config_, route), 1);
    }

   private:
    Config* config_;
};

// A request as the adapter describes it: host, Host-header port, listening
// port and a writable URI.
class Request {
   public:
    Request(const char* host, int32_t hostHeaderPort, int32_t listenPort, const char* uri)
        : host_(host != nullptr ? host : ""), uri_(uri) {
        requestInfoInit(&info_);
        info_.hostname = host != nullptr ? host_.data() : nullptr;
        info_.uri = uri_.data();
        info_.hostHeaderPort = hostHeaderPort;
        info_.port = listenPort;
        requestInit(&request_);
        request_.requestInfo = &info_;
    }
    RequestInfo* info() { return &info_; }
    QVRequest* request(Config* config) {
        request_.config = config;
        return &request_;
    }
    const std::string& uri() const { return uri_; }

   private:
    std::string host_;
    std::string uri_;
    RequestInfo info_{};
    QVRequest request_{};
};

class RouteMatchTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (configMutex == nullptr) configMutex = mutexCreate();
        ASSERT_NE(configMutex, nullptr);
    }
    // Publishes the builder's Config as the current one for the test's span.
    void publish(ConfigBuilder& builder) { qvConfig.store(builder.get()); }
    void TearDown() override { qvConfig.store(nullptr); }
};

const char* groupName(QVRequest* request) {
    return serverGroupGetName(requestGetServerGroup(request));
}

// A host-specific route beats a catch-all one on score (4 + 5 against 1 + 5),
// wherever it stands in the file.
TEST_F(RouteMatchTest, SpecificHostOutscoresAnyHost) {
    for (bool shopFirst : {true, false}) {
        ConfigBuilder b;
        VhostGroup* any = b.vhosts("any", {"*:*"});
        VhostGroup* shop = b.vhosts("shop", {"shop:80"});
        UriGroup* app = b.uris("app", {{"/app/*", nullptr, nullptr}});
        ServerGroup* general = b.servers("general");
        ServerGroup* shops = b.servers("shops");
        if (shopFirst) b.route(shop, app, shops);
        b.route(any, app, general);
        if (!shopFirst) b.route(shop, app, shops);

        LogCapture cap(LOG_TRACE);
        Request r("shop", 80, 80, "/app/x");
        ASSERT_EQ(tolvaroFindServerGroup(r.request(b.get())), RC_OK) << cap.dump();
        EXPECT_STREQ(groupName(r.request(b.get())), "shops") << "shop first: " << shopFirst;
        EXPECT_EQ(requestGetVhostGroup(r.request(b.get())), shop);
        EXPECT_TRUE(cap.containsAt(
            LOG_DETAIL,
            "qv_common: tolvaroFindServerGroup: Setting the server group: shops; highScore: 9; highExactMatch: 9; affinityCookie: JSESSIONID; affinityURL: jsessionid"))
            << cap.dump();
    }
}

// Of two routes with equal score and exact-match count, the one written later
// in the file serves the request.
TEST_F(RouteMatchTest, TieGoesToTheLaterRoute) {
    ConfigBuilder b;
    VhostGroup* any = b.vhosts("any", {"*:*"});
    UriGroup* x = b.uris("x", {{"/x/*", nullptr, nullptr}});
    b.route(any, x, b.servers("first"));
    b.route(any, x, b.servers("second"));
    Request r("h", 80, 80, "/x/y");
    ASSERT_EQ(tolvaroFindServerGroup(r.request(b.get())), RC_OK);
    EXPECT_STREQ(groupName(r.request(b.get())), "second");
}

// The best URI of a group supplies the identifier names: the higher score
// first, then the longer literal prefix, whatever the order of addition.
TEST_F(RouteMatchTest, BestUriSuppliesAffinityNames) {
    struct Case {
        std::vector<UriDef> defs;
        const char* uri;
        const char* cookie;
        const char* url;
    } cases[] = {
        {{{"/a/*", "C1", "u1"}, {"/a/b*", "C2", "u2"}}, "/a/bc", "C2", "u2"},
        {{{"/a/b*", "C2", "u2"}, {"/a/*", "C1", "u1"}}, "/a/bc", "C2", "u2"},
        {{{"/a/*", "C1", "u1"}, {"/a/b*", "C2", "u2"}}, "/a/xc", "C1", "u1"},
        {{{"*/ab", "S1", "s1"}, {"/ab*", "P1", "p1"}}, "/ab", "P1", "p1"},
        {{{"/ab*", "P1", "p1"}, {"*/ab", "S1", "s1"}}, "/ab", "P1", "p1"},
    };
    for (const Case& c : cases) {
        UriGroup* group = uriGroupCreate();
        ASSERT_NE(group, nullptr);
        uriGroupSetName(group, "g");
        for (const UriDef& def : c.defs) {
            Uri* uri = uriCreate();
            ASSERT_EQ(uriSetName(uri, def.pattern), 1);
            uriSetAffinityCookie(uri, def.cookie);
            uriSetAffinityURL(uri, def.url);
            ASSERT_EQ(uriGroupAddUri(group, uri), 1);
        }
        std::string text = c.uri;
        int32_t score = 0;
        int32_t exact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        EXPECT_EQ(tolvaroUriMatch(group, text.data(), &score, &exact, &cookie, &url), 1) << c.uri;
        EXPECT_STREQ(cookie, c.cookie)
            << c.defs[0].pattern << " then " << c.defs[1].pattern << " for " << c.uri;
        EXPECT_STREQ(url, c.url);
        uriGroupDestroy(group);
    }
}

// Direct URI matching: what counts, what is added, and what never matches.
TEST_F(RouteMatchTest, UriMatchTable) {
    struct Case {
        std::vector<const char*> defs;
        const char* uri;
        int matched;
        int32_t score;  // added to a starting 100
        int32_t exact;  // added to a starting 10
    } cases[] = {
        {{"/app/*"}, "/app/x", 1, 5, 5},
        {{"/app/*.jsp"}, "/app/a/b.jsp", 1, 9, 5},
        {{"/app/*.jsp"}, "/app/a/b.JSP", 0, 0, 0},  // case counts in URIs
        {{"*"}, "/anything", 0, 0, 0},              // score 0 never wins
        {{"/ab", "/abcdefghijklmnopqrstuvwxyz"}, "/ab", 1, 3, 3},
        {{"/ab;x=1"}, "/ab;x=1", 0, 0, 0},  // patterns never see the path parameters
        {{"/ab"}, "/ab;jsessionid=1:2", 1, 3, 3},
    };
    for (const Case& c : cases) {
        UriGroup* group = uriGroupCreate();
        ASSERT_NE(group, nullptr);
        for (const char* def : c.defs) {
            Uri* uri = uriCreate();
            ASSERT_EQ(uriSetName(uri, def), 1);
            ASSERT_EQ(uriGroupAddUri(group, uri), 1);
        }
        std::string text = c.uri;
        int32_t score = 100;
        int32_t exact = 10;
        const char* cookie = "untouched";
        const char* url = "untouched";
        EXPECT_EQ(tolvaroUriMatch(group, text.data(), &score, &exact, &cookie, &url), c.matched)
            << c.uri;
        EXPECT_EQ(score, 100 + c.score) << c.uri;
        EXPECT_EQ(exact, 10 + c.exact) << c.uri;
        EXPECT_EQ(text, c.uri) << "the URI is restored";
        if (!c.matched) {
            EXPECT_STREQ(cookie, "untouched");
        }
        uriGroupDestroy(group);
    }
}

// The ';' cut hides the path parameters from the patterns while the length
// test uses the whole URI: a definition longer than the cut part but not than
// the whole is still tried, only one longer than the whole ends the walk.
TEST_F(RouteMatchTest, SemicolonCutKeepsFullLengthTest) {
    const char* skip =
        "qv_common: tolvaroUriMatch: uri length smaller than uri defs so skipping the rest";
    const struct {
        std::vector<const char*> defs;
        bool skips;
    } cases[] = {
        {{"/ab", "/abcdefgh"}, false},
        {{"/ab", "/abcdefgh", "/abcdefghijklmnopqrstuvwxyz"}, true},
    };
    for (const auto& c : cases) {
        UriGroup* group = uriGroupCreate();
        ASSERT_NE(group, nullptr);
        uriGroupSetName(group, "shop");
        for (const char* def : c.defs) {
            Uri* uri = uriCreate();
            ASSERT_EQ(uriSetName(uri, def), 1);
            ASSERT_EQ(uriGroupAddUri(group, uri), 1);
        }
        std::string text = "/ab;jsessionid=0123";  // 19 characters, 3 before the ';'
        int32_t score = 0;
        int32_t exact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        LogCapture cap(LOG_TRACE);
        ASSERT_EQ(tolvaroUriMatch(group, text.data(), &score, &exact, &cookie, &url), 1);
        EXPECT_EQ(text, "/ab;jsessionid=0123");
        EXPECT_EQ(score, 3);
        EXPECT_TRUE(cap.containsAt(
            LOG_TRACE,
            "qv_common: tolvaroUriMatch: Found a match '/ab' to '/ab' in UriGroup: shop with score 3, exact match 3"))
            << cap.dump();
        EXPECT_EQ(cap.containsAt(LOG_TRACE, skip), c.skips) << c.defs.size() << " definitions\n"
                                                            << cap.dump();
        uriGroupDestroy(group);
    }
}

// Direct virtual-host matching: any host, port rules, case-blind host patterns,
// the best of several, and what is added.
TEST_F(RouteMatchTest, VhostMatchTable) {
    struct Case {
        std::vector<const char*> defs;
        const char* host;
        int32_t port;
        int matched;
        int32_t score;
        int32_t exact;
    } cases[] = {
        {{"*:*"}, "anything", 1234, 1, 1, 0},
        {{"*"}, "anything", 80, 1, 1, 0},
        {{"*"}, "anything", 81, 0, 0, 0},
        {{"shop:80"}, "SHOP", 80, 1, 4, 4},
        {{"shop:80"}, "shop", 8080, 0, 0, 0},
        {{"shop:*"}, "shop", 9, 1, 4, 4},
        {{"shop:80"}, "shopping", 80, 0, 0, 0},
        {{"*:8080", "*.intranet:8080"}, "a.intranet", 8080, 1, 9, 0},
        {{"*.intranet:8080", "*:8080"}, "a.intranet", 8080, 1, 9, 0},
        {{"*:8080", "*.intranet:8080"}, "a.example", 8080, 1, 1, 0},
        {{"s*p:80", "sh*:80"}, "shop", 80, 1, 2, 2},  // equal scores: the longer literal prefix
    };
    for (const Case& c : cases) {
        VhostGroup* group = vhostGroupCreate();
        ASSERT_NE(group, nullptr);
        for (const char* def : c.defs) {
            Vhost* vhost = vhostCreate();
            ASSERT_EQ(vhostSetHostname(vhost, def), 1);
            ASSERT_EQ(vhostGroupAddVhost(group, vhost), 1);
        }
        int32_t score = 100;
        int32_t exact = 10;
        EXPECT_EQ(tolvaroVhostMatch(group, c.host, c.port, &score, &exact), c.matched)
            << c.defs[0] << " for " << c.host << ":" << c.port;
        EXPECT_EQ(score, 100 + c.score) << c.defs[0] << " for " << c.host;
        EXPECT_EQ(exact, 10 + c.exact) << c.defs[0] << " for " << c.host;
        vhostGroupDestroy(group);
    }
}

// Null groups match without adding; empty groups fail, with their TRACE lines.
TEST_F(RouteMatchTest, NullAndEmptyGroups) {
    LogCapture cap(LOG_TRACE);
    int32_t score = 7;
    int32_t exact = 3;
    const char* cookie = "kept";
    const char* url = "kept";
    std::string uri = "/u";
    EXPECT_EQ(tolvaroVhostMatch(nullptr, "h", 80, &score, &exact), 1);
    EXPECT_EQ(tolvaroUriMatch(nullptr, uri.data(), &score, &exact, &cookie, &url), 1);
    EXPECT_EQ(score, 7);
    EXPECT_EQ(exact, 3);
    EXPECT_STREQ(cookie, "kept");
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_common: tolvaroVhostMatch: Found a match with no vhost group: h"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE,
                               "qv_common: tolvaroUriMatch: Found a match with no uri group: /u"));

    VhostGroup* vg = vhostGroupCreate();
    UriGroup* ug = uriGroupCreate();
    ASSERT_NE(vg, nullptr);
    ASSERT_NE(ug, nullptr);
    vhostGroupSetName(vg, "novh");
    uriGroupSetName(ug, "nouri");
    EXPECT_EQ(tolvaroVhostMatch(vg, "h", 80, &score, &exact), 0);
    EXPECT_EQ(tolvaroUriMatch(ug, uri.data(), &score, &exact, &cookie, &url), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_common: tolvaroVhostMatch: No vhosts in group: novh; Failed the match"));
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_common: tolvaroUriMatch: No uris in group: nouri; Failing the match"));
    EXPECT_EQ(score, 7);
    vhostGroupDestroy(vg);
    uriGroupDestroy(ug);
}

// VHostMatchingCompat decides between the listening port and the Host header's
// port, for both entry points.
TEST_F(RouteMatchTest, PortForMatchingFollowsCompatSetting) {
    const struct {
        int32_t compat;
        const char* vhost;
        int expected;
        const char* trace;
    } cases[] = {
        {1, "*:8080", RC_OK, "qv_common: tolvaroPortNumberForMatching: Using physical."},
        {1, "*:80", RC_NOT_HANDLED, "qv_common: tolvaroPortNumberForMatching: Using physical."},
        {0, "*:80", RC_OK, "qv_common: tolvaroPortNumberForMatching: Using logical."},
        {0, "*:8080", RC_NOT_HANDLED, "qv_common: tolvaroPortNumberForMatching: Using logical."},
    };
    for (const auto& c : cases) {
        ConfigBuilder b;
        configSetUsePhysicalPortForMatching(b.get(), c.compat);
        b.route(b.vhosts("v", {c.vhost}), nullptr, b.servers("s"));
        publish(b);
        LogCapture cap(LOG_TRACE);
        Request r("shop", 80, 8080, "/");
        EXPECT_EQ(tolvaroShouldHandleRequest(r.info()), c.expected)
            << c.vhost << " compat " << c.compat;
        EXPECT_EQ(tolvaroFindServerGroup(r.request(b.get())), c.expected)
            << c.vhost << " compat " << c.compat;
        EXPECT_TRUE(cap.containsAt(LOG_TRACE, c.trace));
        qvConfig.store(nullptr);
    }
    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(tolvaroPortNumberForMatching(nullptr, nullptr), 0);
    EXPECT_TRUE(
        cap.containsAt(LOG_ERROR, "qv_common: tolvaroPortNumberForMatching: Null req info."));
}

// Matching during a request reads the Config the request holds, not the one
// published since: a request that began under the compat setting keeps it.
TEST_F(RouteMatchTest, FindServerGroupUsesTheRequestsConfig) {
    ConfigBuilder held;
    configSetUsePhysicalPortForMatching(held.get(), 1);
    held.route(held.vhosts("v", {"*:8080"}), nullptr, held.servers("held"));
    ConfigBuilder current;  // compat off, same route
    current.route(current.vhosts("v", {"*:8080"}), nullptr, current.servers("current"));
    publish(current);

    Request r("shop", 80, 8080, "/");
    ASSERT_EQ(tolvaroFindServerGroup(r.request(held.get())), RC_OK);
    EXPECT_STREQ(groupName(r.request(held.get())), "held");
}

// A request without a Host header is matched, and recorded, as "localhost".
TEST_F(RouteMatchTest, MissingHostBecomesLocalhost) {
    ConfigBuilder b;
    b.route(b.vhosts("local", {"localhost:80"}), nullptr, b.servers("s"));
    publish(b);
    LogCapture cap(LOG_TRACE);
    Request r(nullptr, 80, 80, "/x");
    EXPECT_EQ(tolvaroShouldHandleRequest(r.info()), RC_OK);
    EXPECT_STREQ(r.info()->hostname, "localhost");
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_common: tolvaroShouldHandleRequest: hostname NULL setting to localhost"));
    EXPECT_TRUE(cap.containsAt(
        LOG_DETAIL,
        "qv_common: tolvaroShouldHandleRequest: trying to match a route for: vhost='localhost'; uri='/x'"));
}

// The early check answers yes on the first matching route and no otherwise,
// and gives back its Config reference either way.
TEST_F(RouteMatchTest, ShouldHandleReleasesItsReference) {
    ConfigBuilder b;
    b.route(b.vhosts("v", {"shop:80"}), b.uris("u", {{"/app/*", nullptr, nullptr}}),
            b.servers("s"));
    publish(b);
    const struct {
        const char* host;
        const char* uri;
        int expected;
    } cases[] = {{"shop", "/app/a", RC_OK},
                 {"shop", "/other", RC_NOT_HANDLED},
                 {"elsewhere", "/app/a", RC_NOT_HANDLED}};
    for (const auto& c : cases) {
        LogCapture cap(LOG_DETAIL);
        Request r(c.host, 80, 80, c.uri);
        EXPECT_EQ(tolvaroShouldHandleRequest(r.info()), c.expected) << c.host << c.uri;
        EXPECT_EQ(configGetReferenceCount(b.get()), 0);
        EXPECT_EQ(cap.containsAt(LOG_DETAIL,
                                 "qv_common: tolvaroShouldHandleRequest: Not Tolvaro Request."),
                  c.expected == RC_NOT_HANDLED);
    }
}

// A route without a URI group matches every URI and leaves the affinity names null.
TEST_F(RouteMatchTest, RouteWithoutUriGroup) {
    ConfigBuilder b;
    b.route(b.vhosts("v", {"*:*"}), nullptr, b.servers("s"));
    for (const char* uri : {"/", "/a/b;c=d", "/x.jsp"}) {
        Request r("h", 80, 80, uri);
        ASSERT_EQ(tolvaroFindServerGroup(r.request(b.get())), RC_OK) << uri;
        EXPECT_EQ(requestGetAffinityCookie(r.request(b.get())), nullptr);
        EXPECT_EQ(requestGetAffinityURL(r.request(b.get())), nullptr);
    }
}

// A route naming no group at all says yes to the early check but is never the
// chosen route (score 0): alone it gives 16, beside another the other wins.
TEST_F(RouteMatchTest, RouteWithoutAnyGroup) {
    ConfigBuilder alone;
    alone.route(nullptr, nullptr, alone.servers("bare"));
    publish(alone);
    Request r("h", 80, 80, "/z");
    EXPECT_EQ(tolvaroShouldHandleRequest(r.info()), RC_OK);
    LogCapture cap(LOG_TRACE);
    EXPECT_EQ(tolvaroFindServerGroup(r.request(alone.get())), RC_NOT_HANDLED);
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_common: tolvaroFindServerGroup: Not Tolvaro Request."));
    EXPECT_EQ(requestGetServerGroup(r.request(alone.get())), nullptr);

    ConfigBuilder mixed;
    mixed.route(mixed.vhosts("v", {"*:*"}), nullptr, mixed.servers("real"));
    mixed.route(nullptr, nullptr, mixed.servers("bare"));
    ASSERT_EQ(tolvaroFindServerGroup(r.request(mixed.get())), RC_OK);
    EXPECT_STREQ(groupName(r.request(mixed.get())), "real");
}

// The best route without a server group stops the search with 6; a worse one
// without a group is passed over.
TEST_F(RouteMatchTest, BestRouteWithoutServerGroup) {
    ConfigBuilder b;
    VhostGroup* any = b.vhosts("any", {"*:*"});
    VhostGroup* shop = b.vhosts("shop", {"shop:80"});
    b.route(any, nullptr, b.servers("s"));
    b.route(shop, nullptr, nullptr);
    LogCapture cap(LOG_TRACE);
    Request hit("shop", 80, 80, "/");
    EXPECT_EQ(tolvaroFindServerGroup(hit.request(b.get())), RC_BAD_REQUEST);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_common: tolvaroFindServerGroup: Failed to get the server group"));
    Request other("other", 80, 80, "/");
    ASSERT_EQ(tolvaroFindServerGroup(other.request(b.get())), RC_OK);
    EXPECT_STREQ(groupName(other.request(b.get())), "s");
}

// What tolvaroFindServerGroup decided for one request, as the log reader and
// the rest of the request see it.
struct Choice {
    int rc;
    std::string serverGroup;
    VhostGroup* vhostGroup;
    std::string detail;  // the DETAIL line with the scores and names, empty for none
    bool operator==(const Choice&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Choice& c) {
    return os << c.rc << " " << c.serverGroup << " " << c.detail;
}

// Matches one request with the log at `level` and returns what was chosen.
Choice choose(Config* config, const char* host, const char* uri, uint32_t level) {
    LogCapture cap(level);
    Request r(host, 80, 80, uri);
    Choice c{tolvaroFindServerGroup(r.request(config)), "", nullptr, ""};
    EXPECT_EQ(r.uri(), uri) << "the URI is restored";
    if (c.rc == RC_OK) {
        c.serverGroup = groupName(r.request(config));
        c.vhostGroup = requestGetVhostGroup(r.request(config));
    }
    for (const CapturedLine& line : cap.lines()) {
        if (line.level == LOG_DETAIL &&
            line.text.rfind("qv_common: tolvaroFindServerGroup: Setting the server group: ", 0) ==
                0)
            c.detail = line.text;
    }
    return c;
}

// Groups shared by several routes are matched once per request below TRACE,
// yet every route is still scored on its own pair: the best pair wins, the
// later of two equal routes wins, and the same choice is made at TRACE, where
// every route is matched afresh.
TEST_F(RouteMatchTest, SharedGroupsStillScoreEveryRoute) {
    ConfigBuilder b;
    VhostGroup* any = b.vhosts("any", {"*:*"});
    VhostGroup* shop = b.vhosts("shop", {"shop:80"});
    UriGroup* app = b.uris("app", {{"/app/*", nullptr, nullptr}});
    UriGroup* page = b.uris("page", {{"/app/page*", "PAGE", "pageid"}});
    b.route(shop, app, b.servers("s1"));
    b.route(any, page, b.servers("s2"));
    b.route(shop, page, b.servers("s3"));
    b.route(any, app, b.servers("s4"));
    b.route(shop, app, b.servers("s5"));
    publish(b);
    const struct {
        const char* host;
        const char* uri;
        int rc;
        const char* serverGroup;
        VhostGroup* vhostGroup;
        const char* detail;
    } cases[] = {
        // shop+page 4 + 9 beats any+page 1 + 9 and shop+app 4 + 5
        {"SHOP", "/app/page1;jsessionid=0000:c1", RC_OK, "s3", shop,
         "qv_common: tolvaroFindServerGroup: Setting the server group: s3; highScore: 13; highExactMatch: 13; affinityCookie: PAGE; affinityURL: pageid"},
        // shop+app twice: the one written later
        {"shop", "/app/x", RC_OK, "s5", shop,
         "qv_common: tolvaroFindServerGroup: Setting the server group: s5; highScore: 9; highExactMatch: 9; affinityCookie: JSESSIONID; affinityURL: jsessionid"},
        // any+page 1 + 9 beats any+app 1 + 5
        {"other", "/app/page1", RC_OK, "s2", any,
         "qv_common: tolvaroFindServerGroup: Setting the server group: s2; highScore: 10; highExactMatch: 9; affinityCookie: PAGE; affinityURL: pageid"},
        {"shop", "/elsewhere", RC_NOT_HANDLED, "", nullptr, ""},
    };
    for (const auto& c : cases) {
        Choice expected{c.rc, c.serverGroup, c.vhostGroup, c.detail};
        EXPECT_EQ(choose(b.get(), c.host, c.uri, LOG_DETAIL), expected) << c.host << c.uri;
        EXPECT_EQ(choose(b.get(), c.host, c.uri, LOG_TRACE), expected) << c.host << c.uri;
        Request r(c.host, 80, 80, c.uri);
        EXPECT_EQ(tolvaroShouldHandleRequest(r.info()), c.rc) << c.host << c.uri;
    }
}

// A route walked after the best one that only ties it on score, with its URI
// as long as the request's, still wins on its exact-match count.
TEST_F(RouteMatchTest, LaterRouteWinsOnExactMatchAtEqualScore) {
    ConfigBuilder b;
    VhostGroup* shop = b.vhosts("shop", {"shop:80"});
    b.route(shop, b.uris("exact", {{"/ab", nullptr, nullptr}}), b.servers("exact"));
    b.route(shop, b.uris("floating", {{"*/ab", nullptr, nullptr}}), b.servers("floating"));
    Choice expected{
        RC_OK, "exact", shop,
        "qv_common: tolvaroFindServerGroup: Setting the server group: exact; highScore: 7; highExactMatch: 7; affinityCookie: JSESSIONID; affinityURL: jsessionid"};
    EXPECT_EQ(choose(b.get(), "shop", "/ab", LOG_DETAIL), expected);
    EXPECT_EQ(choose(b.get(), "shop", "/ab", LOG_TRACE), expected);
}

// At TRACE each route's groups are matched afresh, so a group shared by three
// routes writes its comparison lines three times.
TEST_F(RouteMatchTest, TraceMatchesEveryRouteAfresh) {
    ConfigBuilder b;
    VhostGroup* any = b.vhosts("any", {"*:*"});
    UriGroup* app = b.uris("app", {{"/app/*", nullptr, nullptr}});
    for (const char* name : {"s1", "s2", "s3"}) b.route(any, app, b.servers(name));
    LogCapture cap(LOG_TRACE);
    Request r("h", 80, 80, "/app/x");
    ASSERT_EQ(tolvaroFindServerGroup(r.request(b.get())), RC_OK);
    EXPECT_EQ(
        cap.count(
            "qv_common: tolvaroVhostMatch: Found a match '*:-1' to 'h:80' in VhostGroup: any with score 1, exact match 0"),
        3)
        << cap.dump();
    EXPECT_EQ(
        cap.count(
            "qv_common: tolvaroUriMatch: Found a match '/app/*' to '/app/x' in UriGroup: app with score 5, exact match 5"),
        3)
        << cap.dump();
}

// A configuration with more groups than the per-request memo keeps on the
// stack, routes sharing them in many pairs (and some naming no group): every
// request gets the same answer below TRACE as at TRACE, from both entry points.
TEST_F(RouteMatchTest, ManyGroupsGiveTheSameAnswersAsTrace) {
    constexpr int GROUPS = 400;
    ConfigBuilder b;
    std::vector<VhostGroup*> vhosts;
    std::vector<UriGroup*> uris;
    vhosts.push_back(b.vhosts("v0", {"*:80"}));
    for (int i = 1; i < GROUPS; ++i) {
        std::string host = "host" + std::to_string(i) + ":80";
        std::string wild = "*.host" + std::to_string(i) + ":*";
        vhosts.push_back(b.vhosts(("v" + std::to_string(i)).c_str(), {host.c_str(), wild.c_str()}));
    }
    for (int i = 0; i < GROUPS; ++i) {
        std::string app = "/app" + std::to_string(i);
        std::string all = app + "/*";
        std::string pages = app + "/page*.do";
        std::string cookie = "C" + std::to_string(i);
        uris.push_back(
            b.uris(("u" + std::to_string(i)).c_str(), {{all.c_str(), nullptr, nullptr},
                                                       {pages.c_str(), cookie.c_str(), nullptr},
                                                       {"*.jsp", nullptr, "jspid"}}));
    }
    std::vector<std::pair<int, int>> pairs;  // vhost and URI group of each route, -1 for none
    for (int i = 0; i < GROUPS + GROUPS / 2; ++i) {
        int v = i % 97 == 5 ? -1 : (i * 7) % GROUPS;
        int u = i % 89 == 3 ? -1 : (i * 13) % GROUPS;
        b.route(v < 0 ? nullptr : vhosts[v], u < 0 ? nullptr : uris[u],
                b.servers(("s" + std::to_string(i)).c_str()));
        pairs.emplace_back(v, u);
    }
    publish(b);
    int handled = 0;
    // requests aimed at a few routes' pairs, their neighbours and nothing at all
    for (int i : {0, 5, 250, 599}) {
        auto [v, u] = pairs[i];
        std::string n = std::to_string(v < 0 ? 1 : v);
        std::string app = "/app" + std::to_string(u < 0 ? 2 : u);
        for (const std::string& h : {"host" + n, "a.HOST" + n, std::string("nobody")}) {
            for (const std::string& uri :
                 {app + "/page3.do;jsessionid=0000:c", app + "/x.jsp", app, std::string("/none")}) {
                Choice quiet = choose(b.get(), h.c_str(), uri.c_str(), LOG_DETAIL);
                Choice traced = choose(b.get(), h.c_str(), uri.c_str(), LOG_TRACE);
                EXPECT_EQ(quiet, traced) << h << uri;
                if (quiet.rc == RC_OK) ++handled;
                Request r(h.c_str(), 80, 80, uri.c_str());
                int early = tolvaroShouldHandleRequest(r.info());
                LogCapture cap(LOG_TRACE);
                Request t(h.c_str(), 80, 80, uri.c_str());
                EXPECT_EQ(early, tolvaroShouldHandleRequest(t.info())) << h << uri;
            }
        }
    }
    EXPECT_GT(handled, 20);
}

}  // namespace
