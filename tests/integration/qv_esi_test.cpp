// The ESI processor through the core: pages assembled from fragments fetched
// from a real test application server on loopback, the response cache, the
// 304 decision, cookies, pass-through, bad input from the back end, the
// callback table's edge cases and the ESI properties.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "esi/esi.h"
#include "esi/esiCallbacks.h"
#include "esi/esiProcess.h"
#include "esi/esiUtil.h"
#include "forwarding_host.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_config.h"
#include "qv_esi.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "test_app_server.h"

namespace {

const char* const ESI_CONTROL = "content=\"ESI/1.0\", cacheid=\"URL\"";
const char* const LAST_MODIFIED = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777

ResponsePlan page(const std::string& body, const std::string& control = ESI_CONTROL,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    ResponsePlan plan;
    if (!control.empty()) plan.headers.push_back({"Surrogate-Control", control});
    for (auto& h : headers) plan.headers.push_back(h);
    plan.body = body;
    return plan;
}

ResponsePlan status(int code, const std::string& body) {
    ResponsePlan plan;
    plan.status = code;
    plan.reason = code == 404 ? "Not Found" : "Error";
    plan.body = body;
    return plan;
}

class EsiThroughCore : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(started);
        ASSERT_TRUE(setup.ok());
        init();
    }
    void TearDown() override { esiClean(); }

    // Reads the configuration's ESI properties as a reload does.
    void init() {
        handler = esiInitialize(setup.config(), LOG_ERROR);
        ASSERT_NE(handler, nullptr);
        esiClean();
    }

    ClientExchange get(const std::string& uri, std::vector<std::pair<std::string, std::string>> headers = {},
                       int* rc = nullptr) {
        ClientExchange ex;
        ex.uri = uri.substr(0, uri.find('?'));
        if (uri.find('?') != std::string::npos) ex.query = uri.substr(uri.find('?') + 1);
        ex.headers = {{"Host", "shop.example"}};
        for (auto& h : headers) ex.headers.push_back(h);
        int status = forwardRequestWith(setup, ex, handler);
        if (rc != nullptr) *rc = status;
        return ex;
    }

    TestHostCallbacks host;
    TestAppServer app;
    bool started = app.start();  // before the Config that points at its port
    ForwardingConfig setup{{&app}};
    LogCapture log{LOG_ERROR};
    RequestHandler handler = nullptr;
};

// A page with nested includes is assembled byte for byte with a recomputed
// length, and a repeat is served from the cache with the page's own headers.
TEST_F(EsiThroughCore, AssemblesNestedIncludesAndServesRepeatsFromCache) {
    app.setPathResponse("/app/page",
                        page("<h1><esi:include src=\"/app/f1\"/></h1><p>end</p>", ESI_CONTROL,
                             {{"X-Page", "top"}, {"Content-Type", "text/html"}}));
    app.setPathResponse("/app/f1", page("[<esi:include src=\"/app/f2\"/>]"));
    app.setPathResponse("/app/f2", page("deep", "cacheid=\"URL\""));
    const std::string expected = "<h1>[deep]</h1><p>end</p>";
    for (int round = 0; round < 2; ++round) {
        int rc = -1;
        ClientExchange ex = get("/app/page", {}, &rc);
        ASSERT_EQ(rc, RC_OK) << log.dump();
        EXPECT_EQ(ex.status, 200);
        EXPECT_EQ(ex.body(), expected);
        ASSERT_NE(ex.responseHeader("Content-Length"), nullptr);
        EXPECT_EQ(*ex.responseHeader("Content-Length"), std::to_string(expected.size()));
        ASSERT_NE(ex.responseHeader("X-Page"), nullptr) << "round " << round;
        EXPECT_EQ(ex.responseHeader("Surrogate-Control"), nullptr);
        for (const char* path : {"/app/page", "/app/f1", "/app/f2"})
            EXPECT_EQ(app.requestCountForPath(path), 1) << path << " round " << round;
    }
    for (const char* path : {"/app/page", "/app/f1", "/app/f2"}) {
        const TestRequest r = app.requestsForPath(path).at(0);
        ASSERT_NE(r.header("Surrogate-Capability"), nullptr) << path;
        EXPECT_EQ(*r.header("Surrogate-Capability"), "QV-ESI=\"ESI/1.0+\"");
    }
    EXPECT_GE(esiResponseCacheGetNumHits(), 3u);
}

// 304 without body or length for If-Modified-Since at or after every part's
// Last-Modified; an earlier date, or a part of unknown date, fetches again.
TEST_F(EsiThroughCore, NotModifiedOnlyWhenNoPartIsNewer) {
    app.setPathResponse("/app/lm", page("a<esi:include src=\"/app/lmf\"/>b", ESI_CONTROL,
                                        {{"Last-Modified", LAST_MODIFIED}}));
    app.setPathResponse("/app/lmf",
                        page("F", "cacheid=\"URL\"", {{"Last-Modified", LAST_MODIFIED}}));
    ClientExchange first = get("/app/lm");
    ASSERT_EQ(first.body(), "aFb");

    ClientExchange same = get("/app/lm", {{"If-Modified-Since", LAST_MODIFIED}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body(), "");
    EXPECT_EQ(same.responseHeader("Content-Length"), nullptr);
    EXPECT_EQ(app.requestCountForPath("/app/lm"), 1);

    ClientExchange earlier = get("/app/lm", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}});
    EXPECT_EQ(earlier.status, 200);
    EXPECT_EQ(earlier.body(), "aFb");
    EXPECT_EQ(app.requestCountForPath("/app/lm"), 2);

    // a fragment of unknown date keeps the page from being "not modified"
    app.setPathResponse("/app/nolm", page("x<esi:include src=\"/app/nolmf\"/>", ESI_CONTROL,
                                          {{"Last-Modified", LAST_MODIFIED}}));
    app.setPathResponse("/app/nolmf", page("y", ""));
    (void)get("/app/nolm");
    ClientExchange mixed = get("/app/nolm", {{"If-Modified-Since", LAST_MODIFIED}});
    EXPECT_EQ(mixed.status, 200);
    EXPECT_EQ(mixed.body(), "xy");
}

// Includes nest to the maximum depth; one level more fails the page with 500.
TEST_F(EsiThroughCore, IncludeDepthLimit) {
    for (int i = 0; i <= 11; ++i) {
        std::string body = "<" + std::to_string(i) + ">";
        if (i < 11) body += "<esi:include src=\"/app/d" + std::to_string(i + 1) + "\"/>";
        app.setPathResponse("/app/d" + std::to_string(i), page(body, "content=\"ESI/1.0\""));
    }
    // d1 ... d11 under d1: 10 levels of includes below the page d1
    app.setPathResponse("/app/d11", page("<11>", ""));
    int rc = -1;
    ClientExchange ten = get("/app/d1", {}, &rc);
    EXPECT_EQ(rc, RC_OK) << log.dump();
    EXPECT_EQ(ten.body(), "<1><2><3><4><5><6><7><8><9><10><11>");

    rc = -1;
    ClientExchange eleven = get("/app/d0", {}, &rc);
    EXPECT_EQ(rc, RC_SERVER_ERROR);
    EXPECT_EQ(eleven.headWrites, 0);
    EXPECT_TRUE(log.contains("ESI: esiResponseGet: maximum include depth exceeded: 10")) << log.dump();
}

// What stands in an include's place when its src fails.
TEST_F(EsiThroughCore, FailedIncludes) {
    app.setPathResponse("/app/missing", status(404, "gone"));
    app.setPathResponse("/app/alt", page("ALT", ""));
    app.setPathResponse("/app/broken", page("<esi:remove/>"));
    app.setPathResponse("/app/ok", page("OK", ""));
    struct Case {
        const char* markup;
        int rc;
        const char* body;
    } cases[] = {
        {"[<esi:include src=\"/app/missing\" alt=\"/app/alt\"/>]", RC_OK, "[ALT]"},
        {"[<esi:include src=\"/app/missing\"/>]", RC_OK, "[gone]"},
        {"[<esi:include src=\"/app/broken\" onerror=\"continue\"/><esi:include src=\"/app/ok\"/>]",
         RC_OK, "[OK]"},
        {"[<esi:include src=\"/app/broken\"/>]", RC_SERVER_ERROR, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string path = "/app/p" + std::to_string(n++);
        app.setPathResponse(path, page(c.markup, "content=\"ESI/1.0\""));
        int rc = -1;
        ClientExchange ex = get(path, {}, &rc);
        EXPECT_EQ(rc, c.rc) << c.markup << "\n" << log.dump();
        EXPECT_EQ(ex.body(), c.body) << c.markup;
        if (c.rc == RC_OK) {
            ASSERT_NE(ex.responseHeader("Content-Length"), nullptr);
            EXPECT_EQ(*ex.responseHeader("Content-Length"), std::to_string(ex.body().size()));
        }
    }
    // the 404 src was not read to its end: the alt went out on another connection
    std::vector<TestRequest> missing = app.requestsForPath("/app/missing");
    std::vector<TestRequest> alt = app.requestsForPath("/app/alt");
    ASSERT_FALSE(missing.empty());
    ASSERT_FALSE(alt.empty());
    EXPECT_NE(missing[0].connectionId, alt[0].connectionId);
    // two good includes in a row share the include request's connection
    std::vector<TestRequest> ok = app.requestsForPath("/app/ok");
    std::vector<TestRequest> broken = app.requestsForPath("/app/broken");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(ok[0].connectionId, broken[0].connectionId);
}

// Broken input from the back end: the exact message, 500 for the client (no
// empty 200), and the next request is served normally.
TEST_F(EsiThroughCore, BadBackEndInputFailsThePageOnly) {
    struct Case {
        ResponsePlan plan;
        const char* message;
    } cases[] = {
        {page("a<esi:include src=\"/x\">", "content=\"ESI/1.0\""),
         "ESI: esiResponseProcessBody: no closing '/>': <esi:include src=\"/x\">"},
        {page("a", "cacheid=\"URL"), nullptr},
        {page("a<!-- open <esi:include src=\"/x\"/>", "content=\"ESI/1.0\""),
         "ESI: esiResponseProcessBody: non-terminated HTML comment: <!-- open <esi:include src=\"/x\"/>"},
        {page("a", ESI_CONTROL, {{"Last-Modified", "yesterday"}}), nullptr},
    };
    app.setPathResponse("/app/good", page("fine", ""));
    for (Case& c : cases) {
        log.clear();
        app.setPathResponse("/app/bad", c.plan);
        int rc = -1;
        ClientExchange ex = get("/app/bad", {}, &rc);
        if (ex.headWrites > 0) {
            // an ESI page with an unparsable date is relayed with status 500
            EXPECT_EQ(ex.status, 500);
            EXPECT_TRUE(log.containsFragment("ESI: esiResponseCreate: invalid Last-Modified header value"));
        } else {
            EXPECT_EQ(rc, RC_SERVER_ERROR) << log.dump();
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.dump();
        }
        ClientExchange next = get("/app/good", {}, &rc);
        EXPECT_EQ(rc, RC_OK);
        EXPECT_EQ(next.body(), "fine");
    }
}

// Without Surrogate-Control the response is relayed as it came, whatever its
// Last-Modified says, and markup in it is left alone.
TEST_F(EsiThroughCore, PassesThroughResponsesWithoutSurrogateControl) {
    ResponsePlan chunked = page("one <esi:include src=\"/app/x\"/> two", "",
                                {{"Last-Modified", "not a date"}, {"X-Raw", "1"}});
    chunked.framing = TestFraming::Chunked;
    chunked.chunkSize = 5;
    app.setPathResponse("/app/raw", chunked);
    int rc = -1;
    ClientExchange ex = get("/app/raw", {}, &rc);
    EXPECT_EQ(rc, RC_OK);
    EXPECT_EQ(ex.status, 200);
    EXPECT_EQ(ex.body(), "one <esi:include src=\"/app/x\"/> two");
    EXPECT_EQ(ex.bodyWrites.size(), 7u);  // relayed chunk by chunk
    EXPECT_NE(ex.responseHeader("X-Raw"), nullptr);
    EXPECT_EQ(app.requestCountForPath("/app/x"), 0);
    const TestRequest r = app.requestsForPath("/app/raw").at(0);
    EXPECT_NE(r.header("Surrogate-Capability"), nullptr);

    // with entity tags the back end is not told of the surrogate
    (void)get("/app/raw", {{"If-None-Match", "\"v1\""}});
    EXPECT_EQ(app.requestsForPath("/app/raw").at(1).header("Surrogate-Capability"), nullptr);
}

// Include requests carry neither the client's body nor its conditions or range.
TEST_F(EsiThroughCore, IncludeRequestsDropBodyConditionsAndRange) {
    app.setPathResponse("/app/form", page("<esi:include src=\"/app/part?k=v%20w\"/>",
                                          "content=\"ESI/1.0\""));
    app.setPathResponse("/app/part", page("P", ""));
    ClientExchange ex;
    ex.method = "POST";
    ex.uri = "/app/form";
    ex.headers = {{"Host", "shop.example"},
                  {"Content-Length", "3"},
                  {"Range", "bytes=0-0"},
                  {"If-Unmodified-Since", LAST_MODIFIED},
                  {"If-Range", LAST_MODIFIED}};
    ex.bodyReads = {"abc"};
    ASSERT_EQ(forwardRequestWith(setup, ex, handler), RC_OK) << log.dump();
    EXPECT_EQ(ex.body(), "P");
    EXPECT_EQ(app.requestsForPath("/app/form").at(0).body, "abc");
    const TestRequest part = app.requestsForPath("/app/part").at(0);
    EXPECT_EQ(part.target, "/app/part?k=v%20w");  // encoded once, not again
    EXPECT_EQ(part.body, "");
    for (const char* name : {"Content-Length", "Transfer-Encoding", "Expect", "Range",
                             "If-Unmodified-Since", "If-Range"})
        EXPECT_EQ(part.header(name), nullptr) << name;
}

// Set-Cookie: a cacheable page that sets one is not cached and its cookie goes
// with the include requests; a cookie is never kept in a cached copy.
TEST_F(EsiThroughCore, CookiesNeverReachTheCache) {
    app.setPathResponse("/app/cookie", page("<esi:include src=\"/app/cf\"/>", ESI_CONTROL,
                                            {{"Set-Cookie", "sid=first; Path=/"}}));
    app.setPathResponse("/app/cf", page("C", ""));
    (void)get("/app/cookie");
    (void)get("/app/cookie");
    EXPECT_EQ(app.requestCountForPath("/app/cookie"), 2);  // not cached
    const TestRequest fragment = app.requestsForPath("/app/cf").at(0);
    ASSERT_NE(fragment.header("Cookie"), nullptr);
    EXPECT_EQ(*fragment.header("Cookie"), "sid=first");

    addProperty(setup.config(), "esiEnableToPassCookies", "true");
    init();
    app.setPathResponse("/app/nc", page("N", ESI_CONTROL,
                                        {{"Cache-Control", "no-cache=\"Set-Cookie\""},
                                         {"Set-Cookie", "user=alice"}}));
    ClientExchange alice = get("/app/nc");
    EXPECT_EQ(alice.body(), "N");
    ClientExchange bob = get("/app/nc");
    EXPECT_EQ(bob.body(), "N");
    EXPECT_EQ(app.requestCountForPath("/app/nc"), 1);  // cached
    EXPECT_EQ(bob.responseHeader("Set-Cookie"), nullptr) << "alice's cookie went to bob";
}

// An assembled page of no bytes says so; a cached page whose server sent an
// empty reason phrase is relayed from its snapshot with that empty phrase.
TEST_F(EsiThroughCore, EmptyPageAndEmptyReasonPhrase) {
    app.setPathResponse("/app/empty", page("<esi:include src=\"/app/nothing\"/>", ESI_CONTROL));
    app.setPathResponse("/app/nothing", page("", ""));
    ClientExchange ex = get("/app/empty");
    ASSERT_NE(ex.responseHeader("Content-Length"), nullptr);
    EXPECT_EQ(*ex.responseHeader("Content-Length"), "0");

    ResponsePlan bare;
    bare.raw = "HTTP/1.1 200 \r\nSurrogate-Control: content=\"ESI/1.0\", cacheid=\"URL\"\r\n"
               "Content-Length: 4\r\n\r\nbare";
    app.setPathResponse("/app/bare", bare);
    for (int i = 0; i < 2; ++i) {
        int rc = -1;
        ClientExchange b = get("/app/bare", {}, &rc);
        EXPECT_EQ(rc, RC_OK) << log.dump();
        EXPECT_EQ(b.status, 200);
        EXPECT_EQ(b.reason, "");
        EXPECT_EQ(b.body(), "bare");
    }
    EXPECT_EQ(app.requestCountForPath("/app/bare"), 1);
}

// Expiry by max-age, no-store, and a cache id made of a query parameter.
TEST_F(EsiThroughCore, CacheLifetimeAndIds) {
    osSetTime(1700000000);
    app.setPathResponse("/app/short", page("s", "max-age=60, cacheid=\"URL\""));
    app.setPathResponse("/app/never", page("n", "cacheid=\"URL\", no-store"));
    app.setPathResponse("/app/item", page("i", "cacheid=\"(id)\""));
    (void)get("/app/short");
    (void)get("/app/short");
    EXPECT_EQ(app.requestCountForPath("/app/short"), 1);
    osAdvanceTime(61);
    (void)get("/app/short");
    EXPECT_EQ(app.requestCountForPath("/app/short"), 2);

    (void)get("/app/never");
    (void)get("/app/never");
    EXPECT_EQ(app.requestCountForPath("/app/never"), 2);

    for (const char* uri : {"/app/item?id=1", "/app/item?id=2", "/app/item?id=1&x=y"})
        (void)get(uri);
    EXPECT_EQ(app.requestCountForPath("/app/item"), 2);  // id=1 twice is one object
    osSetTime(0);
}

// A HEAD answer whose parts came without their bodies gives no length it
// cannot vouch for.
TEST_F(EsiThroughCore, HeadAnswerDropsTheLength) {
    app.setPathResponse("/app/h", page("<esi:include src=\"/app/hf\"/>", "content=\"ESI/1.0\""));
    app.setPathResponse("/app/hf", page("fragment", ""));
    ClientExchange ex;
    ex.method = "HEAD";
    ex.uri = "/app/h";
    ex.headers = {{"Host", "shop.example"}};
    ASSERT_EQ(forwardRequestWith(setup, ex, handler), RC_OK) << log.dump();
    EXPECT_EQ(ex.status, 200);
    EXPECT_EQ(ex.responseHeader("Content-Length"), nullptr);
    EXPECT_EQ(ex.body(), "");
}

// A response passed through that fails before the client saw any of it goes
// to another server, as with the standard handler, and the host never sees
// the internal status.
TEST(EsiFailover, UnseenFailureGoesToAnotherServer) {
    LogCapture log(LOG_ERROR);
    TestHostCallbacks host;
    TestAppServer a, b;
    ASSERT_TRUE(a.start() && b.start());
    ResponsePlan dies;
    dies.body = std::string(5000, 'x');
    dies.closeAfterBodyBytes = 0;
    ResponsePlan whole;
    whole.body = "whole";
    auto counter = std::make_shared<std::atomic<int>>(0);
    a.setHandler(firstThenRest(counter, dies, whole));
    b.setHandler(firstThenRest(counter, dies, whole));
    ForwardingConfig setup({&a, &b});
    ASSERT_TRUE(setup.ok());
    RequestHandler handler = esiInitialize(setup.config(), LOG_ERROR);
    ASSERT_NE(handler, nullptr);
    ClientExchange ex;
    ex.deferHead = true;
    ex.headers = {{"Host", "shop.example"}};
    EXPECT_EQ(forwardRequestWith(setup, ex, handler), RC_OK) << log.dump();
    EXPECT_EQ(ex.body(), "whole");
    EXPECT_EQ(a.requestCount() + b.requestCount(), 2);
    esiClean();
}

// The ESI properties: defaults, values, warnings and the log-level map.
TEST(EsiInitialize, PropertiesTable) {
    struct Row {
        std::vector<std::pair<const char*, const char*>> properties;
        int logLevel;
        bool enabled;
        const char* device;
        int depth;
        int32_t cacheBytes;
        int esiLevel;
        const char* warning;
    } rows[] = {
        {{}, LOG_ERROR, true, "QV-ESI", 10, 1048576, 1, nullptr},
        {{{"esiEnable", "TRUE"}}, LOG_WARNING, true, "QV-ESI", 10, 1048576, 2, nullptr},
        {{{"esiEnable", "yes"}}, LOG_WARNING, false, nullptr, 0, 0, 0,
         "qv_esi: esiInitialize: value for 'esiEnable' must be 'true' or 'false' ... ESI disabled"},
        {{{"esiMaxCacheSize", "2048"}, {"esiDeviceName", "edge-1"}, {"esiMaxIncludeDepth", "3"}},
         LOG_PLUGIN, true, "edge-1", 3, 2097152, 1, nullptr},
        {{{"esiMaxCacheSize", "abc"}, {"esiMaxIncludeDepth", "x"}}, LOG_NOTHING, true, "QV-ESI", 0,
         0, 0, nullptr},
        {{{"esiMaxCacheSize", "99999999"}}, LOG_DEBUG, true, "QV-ESI", 10, INT32_MAX, 5, nullptr},
        {{}, 9, true, "QV-ESI", 10, 1048576, 1,
         "qv_esi: esiInitialize: invalid log value ... assuming ERROR"},
        {{{"esiCacheidFull", "maybe"}}, LOG_WARNING, true, "QV-ESI", 10, 1048576, 2,
         "qv_esi: esiInitialize: value for 'esiCacheidFull' must be 'true' or 'false' ... esiCacheidFull defaulting to False"},
        {{{"ESIOldByPass", "on"}}, LOG_WARNING, true, "QV-ESI", 10, 1048576, 2,
         "qv_esi: esiInitialize: value for 'esiOldByPass' must be 'true' or 'false' ... esiOldByPass defaulting to false"},
        {{{"esiInvalidationMonitor", "sometimes"}}, LOG_WARNING, true, "QV-ESI", 10, 1048576, 2,
         "qv_esi: esiInitialize: value for 'esiInvalidationMonitor' must be 'true' or 'false' ... disabling invalidation monitor"},
    };
    for (const Row& row : rows) {
        LogCapture log(LOG_TRACE);
        Config* config = configCreate();
        ASSERT_NE(config, nullptr);
        for (auto& [name, value] : row.properties) addProperty(config, name, value);
        RequestHandler handler = esiInitialize(config, row.logLevel);
        EXPECT_EQ(handler != nullptr, row.enabled) << row.logLevel;
        if (row.enabled) {
            EXPECT_STREQ(esiGetMyName(), row.device);
            EXPECT_EQ(esiGetMaxIncludeDepth(), row.depth);
            EXPECT_EQ(esiResponseCacheGetMaxSize(), row.cacheBytes);
            EXPECT_EQ(_esiLogLevel.load(), row.esiLevel);
        }
        if (row.warning != nullptr) {
            EXPECT_TRUE(log.containsAt(LOG_WARNING, row.warning)) << log.dump();
        }
        configDestroy(config);
    }
    // the first occurrence in the file wins (the reader adds them in file
    // order; the list holds them last first)
    Config* config = configCreate();
    addProperty(config, "esiDeviceName", "first");
    addProperty(config, "esiDeviceName", "second");
    ASSERT_NE(esiInitialize(config, LOG_ERROR), nullptr);
    EXPECT_STREQ(esiGetMyName(), "first");
    configDestroy(config);
}

// The callback table's edge cases on a real core request.
class EsiCallbackTable : public EsiThroughCore {
   protected:
    // A core request prepared as tolvaroHandleRequest prepares one.
    struct Prepared {
        RequestInfo info{};
        QVRequest request{};
        ClientExchange exchange;
    };
    void prepare(Prepared& p, std::vector<std::pair<std::string, std::string>> headers) {
        requestInfoInit(&p.info);
        p.info.pool = mpoolCreate();
        p.info.method = mpoolStrdup(p.info.pool, "head");
        p.info.uri = p.info.encodedUri = mpoolStrdup(p.info.pool, "/app/cb");
        p.info.callbackArg = &p.exchange;
        p.exchange.headers = std::move(headers);
        requestInit(&p.request);
        requestSetRequestInfo(&p.request, &p.info);
        requestSetConfig(&p.request, tolvaroGetConfig());
        requestSetServerGroup(&p.request, setup.group());
        ASSERT_EQ(tolvaroCreateClient(&p.request, 0, -1), RC_OK);
    }
};

TEST_F(EsiCallbackTable, EntriesAndCopies) {
    const EsiCallbacks& cb = esiCallBacks;
    Prepared p;
    prepare(p, {{"Host", "shop.example"}});
    HtRequest* sent = htclientGetRequest(requestGetClient(&p.request));
    htrequestSetHeader(sent, "$QVRA", nullptr);
    htrequestSetHeader(sent, "$QVRU", nullptr);
    htrequestSetHeader(sent, "$QVRA", "10.0.0.1");

    // copies: present private headers go along, absent ones are skipped
    QVRequest* copy = myRequestCopy(&p.request);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(cb.getRequestHeader(copy, "$QVRA"), "10.0.0.1");
    EXPECT_EQ(cb.getRequestHeader(copy, "$QVRU"), nullptr);
    EXPECT_EQ(requestGetServerGroup(copy), setup.group());
    // the copy (a monitor's request) outlives its source: no pointer to the
    // source's host request, and the source's Config held
    EXPECT_EQ(requestInfoGetCallbackArg(requestGetRequestInfo(copy)), nullptr);
    EXPECT_EQ(requestGetConfig(copy), requestGetConfig(&p.request));
    requestDestroy(copy);

    // a duplicate holds a reference of its own and ends without its source's pool
    const int32_t before = configGetReferenceCount(setup.config());
    QVRequest* dup = myRequestDup(&p.request);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(configGetReferenceCount(setup.config()), before + 1);
    EXPECT_EQ(requestGetRequestInfo(dup), &p.info);
    requestDestroy(dup);
    EXPECT_EQ(configGetReferenceCount(setup.config()), before);

    EXPECT_EQ(cb.setRequestServerGroup(&p.request, "no-such-group"), -1);
    EXPECT_EQ(requestGetServerGroup(&p.request), setup.group());
    EXPECT_EQ(cb.setRequestServerGroup(&p.request, "cluster"), 0);

    int length = 99;
    EXPECT_EQ(cb.readResponseBody(&p.request, &length), nullptr);  // "head", lower case
    EXPECT_EQ(length, 0);

    EXPECT_EQ(cb.writeResponseBody(&p.request, "x", -1), -1);
    EXPECT_TRUE(p.exchange.bodyWrites.empty());
    p.exchange.failBodyWriteAt = 0;
    EXPECT_EQ(cb.writeResponseBody(&p.request, "x", 1), 0);  // the client went: no failure

    EXPECT_EQ(cb.setResponseHeader(&p.request, "A", "1"), 0);
    EXPECT_EQ(cb.setResponseHeader(&p.request, "B", "2"), 0);
    const char* value = nullptr;
    EXPECT_STREQ(cb.getResponseHeaderAtIndex(&p.request, 1, &value), "B");
    EXPECT_STREQ(value, "2");
    EXPECT_EQ(cb.getResponseHeaderAtIndex(&p.request, 2, &value), nullptr);
    EXPECT_EQ(cb.setResponseHeader(&p.request, "Absent", nullptr), 0);

    EXPECT_EQ(cb.setRequestMethod(&p.request, "PUT"), 0);
    EXPECT_STREQ(cb.getRequestMethod(&p.request), "PUT");

    // the request and response fields, through the table (0 is success)
    HtRequest* http = htclientGetRequest(requestGetClient(&p.request));
    HtResponse* answer = htclientGetResponse(requestGetClient(&p.request));
    EXPECT_STREQ(cb.getRequestUrl(&p.request), "/app/cb");
    EXPECT_EQ(cb.setRequestUrl(&p.request, "/app/f%20g"), 0);
    EXPECT_STREQ(htrequestGetURL(http), "/app/f%20g");
    EXPECT_EQ(cb.setRequestQuery(&p.request, "a=1"), 0);
    EXPECT_STREQ(htrequestGetQueryString(http), "a=1");
    EXPECT_EQ(cb.setRequestQuery(&p.request, nullptr), 0);
    EXPECT_EQ(htrequestGetQueryString(http), nullptr);
    EXPECT_EQ(cb.setRequestContentLength(&p.request, 0), 0);
    EXPECT_EQ(cb.getRequestContentLength(&p.request), 0);
    EXPECT_EQ(cb.setRequestHeader(&p.request, "X-One", "1"), 0);
    EXPECT_STREQ(cb.getRequestHeader(&p.request, "x-one"), "1");
    EXPECT_EQ(cb.setRequestHeader(&p.request, "X-One", nullptr), 0);
    EXPECT_EQ(cb.getRequestHeader(&p.request, "X-One"), nullptr);
    EXPECT_EQ(cb.setRequestCookie(&p.request, "sid=7"), 0);
    EXPECT_STREQ(cb.getRequestCookie(&p.request, "sid"), "7");
    EXPECT_NE(cb.setRequestCookie(&p.request, "no-equals"), 0);
    static char https[] = "https";
    EXPECT_EQ(cb.setRequestScheme(&p.request, https), 0);
    EXPECT_EQ(cb.getRequestScheme(&p.request), https);  // kept as given
    EXPECT_STREQ(cb.getRequestServerGroup(&p.request), "cluster");
    EXPECT_EQ(cb.getRequestVHostGroup(&p.request), nullptr);
    EXPECT_EQ(cb.setResponseStatus(&p.request, 404), 0);
    EXPECT_EQ(cb.getResponseStatus(&p.request), 404);
    EXPECT_EQ(cb.setResponseMessage(&p.request, ""), 0);
    EXPECT_STREQ(cb.getResponseMessage(&p.request), "");
    EXPECT_STREQ(cb.getResponseHeader(&p.request, "a"), "1");
    EXPECT_EQ(cb.getResponseContentLength(&p.request), -1);
    htresponseSetContentLength(answer, 12);
    EXPECT_EQ(cb.getResponseContentLength(&p.request), 12);
    EXPECT_EQ(cb.writeResponseHeaders(&p.request), 0);
    EXPECT_EQ(p.exchange.status, 404);
    EXPECT_EQ(cb.killESISocket(&p.request), 0);  // no connection
    tolvaroEndRequest(&p.request);
}

// killESISocket ends the connection at once but keeps its descriptor number
// taken until the stream ends, which closes it exactly once: no other
// connection can get the number while the stream (or a thread waiting on it)
// may still use it.
TEST_F(EsiCallbackTable, KilledSocketIsNotClosedTwice) {
    Prepared p;
    prepare(p, {{"Host", "shop.example"}});
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int status = 0;
    Stream* stream = openStream(pair[0], 0, 5, nullptr, &status);
    ASSERT_NE(stream, nullptr);
    htclientSetStream(requestGetClient(&p.request), stream);
    EXPECT_EQ(killESISocket(&p.request), 0);
    char byte = 0;
    EXPECT_EQ(read(pair[1], &byte, 1), 0) << "the peer sees the connection's end";
    int fresh[2];
    ASSERT_EQ(pipe(fresh), 0);
    EXPECT_NE(fresh[0], pair[0]) << "the number was given away while the stream still held it";
    htclientSetStream(requestGetClient(&p.request), nullptr);  // destroys the stream
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "the stream's end closes the number";
    // the number taken again by a new descriptor survives the request's end
    int again[2];
    ASSERT_EQ(pipe(again), 0);
    tolvaroEndRequest(&p.request);
    EXPECT_NE(fcntl(again[0], F_GETFD), -1);
    for (int fd : {fresh[0], fresh[1], again[0], again[1], pair[1]}) close(fd);
}

}  // namespace
