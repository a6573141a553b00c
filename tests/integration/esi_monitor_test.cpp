// The ESI invalidation monitor through the core against a real test
// application server acting as the invalidator servlet: the commands and the
// gather reply on the wire, commands cut anywhere, every way a monitor ends
// and what its end does to the caches, duplicates, a refusing or silent
// servlet, and monitors outliving silence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esi/esi.h"
#include "esi/esiMonitor.h"
#include "esi/esiProcess.h"
#include "esi/esiResponse.h"
#include "esi/esiRule.h"
#include "esi/esiUtil.h"
#include "esi_app_server.h"
#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_config.h"
#include "qv_esi.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_server.h"
#include "test_app_server.h"

namespace {

constexpr int WAIT_MS = 5000;

// Ends the monitors before the Config they hold goes away.
struct MonitorsEndFirst {
    ~MonitorsEndFirst() { esiClean(); }
};

// The cache ids in expiration order, as the response cache holds them.
std::vector<std::string> cachedIds() {
    std::vector<std::string> ids;
    esiResponseCacheScan(
        [](void* obj, void* arg) {
            static_cast<std::vector<std::string>*>(arg)->push_back(
                esiResponseGetCacheId(static_cast<EsiResponse*>(obj)));
            return 2;
        },
        &ids);
    return ids;
}

class EsiMonitorTest : public ::testing::Test {
   public:
    void SetUp() override {
        ASSERT_TRUE(started);
        ASSERT_TRUE(setup.ok());
        app.setInvalidator(InvalidatorMode::Accept);
        app.setPathResponse("/app/a", esiPage("A", "max-age=100, cacheid=\"URL\", depid=\"x\""));
        app.setPathResponse("/app/b", esiPage("B", "max-age=200, cacheid=\"URL\", depid=\"y\""));
        addProperty(setup.config(), "esiInvalidationMonitor", "true");
        osSetTime(1700000000);
        handler = esiInitialize(setup.config(), LOG_DEBUG);
        ASSERT_NE(handler, nullptr);
        esiClean();
    }
    void TearDown() override {
        esiClean();
        EXPECT_EQ(esiMonitorThreadsRunning(), 0);
        osSetTime(0);
    }

    int get(const std::string& uri, std::string* body = nullptr) {
        ClientExchange ex;
        ex.uri = uri;
        ex.headers = {{"Host", "shop.example"}};
        int rc = forwardRequestWith(setup, ex, handler);
        if (body != nullptr) *body = ex.body();
        return rc;
    }

    // An ESI request starts the monitor; the servlet's side of it.
    std::shared_ptr<InvalidatorExchange> startMonitor(const std::string& uri = "/app/a") {
        EXPECT_EQ(get(uri), RC_OK) << log.dump();
        auto ex = app.nextInvalidator(WAIT_MS);
        EXPECT_NE(ex, nullptr) << log.dump();
        return ex;
    }

    // Commands without a reply are done once a later get-PID is answered.
    void sync(InvalidatorExchange& ex) {
        ASSERT_TRUE(ex.send(invalidatorInt(ESI_MON_GET_PID)));
        std::string pid;
        ASSERT_TRUE(ex.readReply(4, &pid, WAIT_MS)) << log.dump();
        EXPECT_EQ(pid, invalidatorInt(getpid()));
    }

    int fetches(const char* path) { return app.requestCountForPath(path); }

    TestHostCallbacks host;
    TestAppServer app;
    bool started = app.start();
    ForwardingConfig setup{{&app}};
    LogCapture log{LOG_DEBUG};
    RequestHandler handler = nullptr;
};

// The request the servlet sees: a POST with a chunked body that stays open,
// without the client's own private headers.
TEST_F(EsiMonitorTest, MonitorRequestOnTheWire) {
    ClientExchange ex;
    ex.uri = "/app/a";
    ex.headers = {
        {"Host", "shop.example"}, {"$QVRA", "10.1.2.3"}, {"$QVRU", "alice"}, {"$QVSI", "sess"}};
    ASSERT_EQ(forwardRequestWith(setup, ex, handler), RC_OK) << log.dump();
    auto mon = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(mon, nullptr);
    const TestRequest& r = mon->request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/_KelcacheEsi/esiInvalidator");
    ASSERT_NE(r.header("Transfer-Encoding"), nullptr);
    EXPECT_EQ(*r.header("Transfer-Encoding"), "chunked");
    ASSERT_NE(r.header("Host"), nullptr);
    for (const char* name : {"$QVRA", "$QVRH", "$QVAT", "$QVCC", "$QVCS", "$QVRU", "$QVSI"})
        EXPECT_EQ(r.header(name), nullptr) << name;
    EXPECT_EQ(ex.body(), "A");
    EXPECT_TRUE(log.contains("ESI: esiMonitorCreate: successfully created for 'cluster_s1'"))
        << log.dump();
}

// Gather replies byte for byte, each one chunk: the counters asked for in
// their fixed order, the cache entries in expiration order, the end marker.
TEST_F(EsiMonitorTest, GatherReplies) {
    auto ex = startMonitor();  // caches a
    ASSERT_NE(ex, nullptr);
    ASSERT_EQ(get("/app/b"), RC_OK);
    ASSERT_EQ(get("/app/a"), RC_OK);  // one hit
    const std::vector<std::string> ids = cachedIds();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_NE(ids[0].find("/app/a"), std::string::npos);  // a expires first

    auto low = [](uint64_t v) { return (int32_t)(uint32_t)v; };
    const std::string entries = invalidatorInt(12) + invalidatorString(ids[0]) + invalidatorInt(6) +
                                invalidatorInt(12) + invalidatorString(ids[1]) + invalidatorInt(6);
    struct Case {
        int32_t mask;
        std::string reply;
    } cases[] = {
        {0x1080, invalidatorInts({2, 7, low(esiResponseCacheGetNumHits())}) + entries +
                     invalidatorInts({6})},
        {0, invalidatorInts({2, 6})},
        {0x0020, invalidatorInts({2, 6})},  // bits that name no item are ignored
        {(int32_t)0xffffffff,
         invalidatorInts(
             {2, 7, low(esiResponseCacheGetNumHits()), 8, low(esiRulesCacheGetNumMisses()), 9,
              low(esiResponseCacheGetNumMisses()), 10, low(esiResponseCacheGetNumExpires()), 11,
              low(esiResponseCacheGetNumEvicts()), 14, low(esiResponseCacheGetNumInvReqs()), 15,
              low(esiResponseCacheGetNumInvEles())}) +
             entries + invalidatorInts({6})},
    };
    for (const Case& c : cases) {
        const size_t chunksBefore = ex->chunkSizes().size();
        ASSERT_TRUE(ex->send(invalidatorInts({ESI_MON_GATHER, c.mask})));
        std::string reply;
        ASSERT_TRUE(ex->readReply(c.reply.size(), &reply, WAIT_MS))
            << "mask " << c.mask << log.dump();
        EXPECT_EQ(reply, c.reply) << "mask " << c.mask;
        const std::vector<size_t> chunks = ex->chunkSizes();
        ASSERT_EQ(chunks.size(), chunksBefore + 1) << "mask " << c.mask;
        EXPECT_EQ(chunks.back(), c.reply.size());
    }
    EXPECT_EQ(ex->pending(), "");
    EXPECT_TRUE(log.contains("ESI: esiMonitorRun: gatherWhat = 0x1080"));
}

// A cache id too long for the 16-bit length is left out of the reply (with a
// warning), never sent with a wrapped length; the other entries still go.
TEST_F(EsiMonitorTest, GatherLeavesOutAnIdTooLongToSend) {
    app.setPathResponse("/app/q", esiPage("Q", "max-age=300, cacheid=\"URL\""));
    auto ex = startMonitor();  // caches a
    ASSERT_NE(ex, nullptr);
    ClientExchange longOne;
    longOne.uri = "/app/q";
    longOne.query = "id=" + std::string(40000, 'k');
    longOne.headers = {{"Host", "shop.example"}};
    ASSERT_EQ(forwardRequestWith(setup, longOne, handler), RC_OK) << log.dump();
    const std::vector<std::string> ids = cachedIds();
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_GT(ids[1].size(), 32767u);
    ASSERT_TRUE(ex->send(invalidatorInts({ESI_MON_GATHER, 0x1000})));
    const std::string expected =
        invalidatorInts({2, 12}) + invalidatorString(ids[0]) + invalidatorInts({6, 6});
    std::string reply;
    ASSERT_TRUE(ex->readReply(expected.size(), &reply, WAIT_MS)) << log.dump();
    EXPECT_EQ(reply, expected);
    sync(*ex);
    EXPECT_EQ(ex->pending(), "");
    EXPECT_TRUE(log.containsFragment("does not fit the gather reply; left out")) << log.dump();
}

// A gather of more entries than one copied batch holds, by count and by
// bytes, lists every entry byte for byte in expiration order, one debug
// entry and exit per entry.
TEST_F(EsiMonitorTest, GatherOfManyEntriesByteForByte) {
    auto ex = startMonitor();  // caches a
    ASSERT_NE(ex, nullptr);
    for (int i = 0; i < 300; ++i) {
        ClientExchange one;
        one.uri = "/app/a";
        one.query = "n=" + std::to_string(i);
        if (i % 100 >= 20 && i % 100 < 23)  // three in a row overflow a batch's 64 KiB
            one.query += "&pad=" + std::string(30000, 'p');
        one.headers = {{"Host", "shop.example"}};
        ASSERT_EQ(forwardRequestWith(setup, one, handler), RC_OK) << i;
    }
    const std::vector<std::string> ids = cachedIds();
    ASSERT_EQ(ids.size(), 301u);
    std::string expected = invalidatorInts({2});
    for (const std::string& id : ids)
        expected += invalidatorInt(12) + invalidatorString(id) + invalidatorInt(6);
    expected += invalidatorInts({6});
    log.clear();
    ASSERT_TRUE(ex->send(invalidatorInts({ESI_MON_GATHER, 0x1000})));
    std::string reply;
    ASSERT_TRUE(ex->readReply(expected.size(), &reply, WAIT_MS)) << log.dump();
    EXPECT_TRUE(reply == expected) << "reply of " << reply.size() << " bytes differs";
    sync(*ex);
    EXPECT_EQ(ex->pending(), "");
    EXPECT_EQ(log.count("ESI: esiMonitorWriteEntry: entry"), 301);
    EXPECT_EQ(log.count("ESI: esiMonitorWriteEntry: exit"), 301);
}

// Invalidating one id, everything, resetting the counters.
TEST_F(EsiMonitorTest, CommandsChangeTheCaches) {
    auto ex = startMonitor();
    ASSERT_NE(ex, nullptr);
    ASSERT_EQ(get("/app/b"), RC_OK);
    const uint64_t requestsBefore = esiResponseCacheGetNumInvReqs();

    // 5 "x": a goes, b stays
    ASSERT_TRUE(ex->send(invalidatorInt(ESI_MON_INVALIDATE_ID) + invalidatorString("x")));
    sync(*ex);
    EXPECT_EQ(esiResponseCacheGetNumInvReqs(), requestsBefore + 1);
    EXPECT_EQ(esiResponseCacheGetNumInvEles(), 1u);
    std::string body;
    ASSERT_EQ(get("/app/a", &body), RC_OK);
    EXPECT_EQ(body, "A");
    EXPECT_EQ(fetches("/app/a"), 2);
    ASSERT_EQ(get("/app/b"), RC_OK);
    EXPECT_EQ(fetches("/app/b"), 1);

    // an id no response named counts a miss
    const uint64_t missesBefore = esiResponseCacheGetNumInvMisses();
    ASSERT_TRUE(ex->send(invalidatorInt(ESI_MON_INVALIDATE_ID) + invalidatorString("nobody")));
    sync(*ex);
    EXPECT_EQ(esiResponseCacheGetNumInvMisses(), missesBefore + 1);

    // 3: counters to 0
    ASSERT_GT(esiResponseCacheGetNumHits(), 0u);
    ASSERT_TRUE(ex->send(invalidatorInt(ESI_MON_RESET_COUNTERS)));
    sync(*ex);
    EXPECT_EQ(esiResponseCacheGetNumHits(), 0u);
    EXPECT_EQ(esiResponseCacheGetNumInvReqs(), 0u);
    EXPECT_EQ(esiRulesCacheGetNumMisses(), 0u);

    // 4: both caches emptied
    ASSERT_TRUE(ex->send(invalidatorInt(ESI_MON_INVALIDATE_CACHE)));
    sync(*ex);
    EXPECT_EQ(esiResponseCacheGetNumObjs(), 0);
    ASSERT_EQ(get("/app/a"), RC_OK);
    ASSERT_EQ(get("/app/b"), RC_OK);
    EXPECT_EQ(fetches("/app/a"), 3);
    EXPECT_EQ(fetches("/app/b"), 2);
    EXPECT_EQ(app.invalidatorCount(), 1);  // the one monitor did all of it
}

// A run of commands gives the same replies however its bytes are cut: all in
// one chunk, a chunk per byte, or the chunk framing itself cut in pieces.
TEST_F(EsiMonitorTest, CommandsCutAnywhere) {
    const std::string commands = invalidatorInts({ESI_MON_GET_PID}) +
                                 invalidatorInt(ESI_MON_INVALIDATE_ID) + invalidatorString("x") +
                                 invalidatorInts({ESI_MON_GATHER, 0, ESI_MON_GET_PID});
    const std::string replies = invalidatorInts({getpid(), 2, 6, getpid()});
    enum class Cut { Whole, ChunkPerByte, FramingInThrees };
    for (Cut cut : {Cut::Whole, Cut::ChunkPerByte, Cut::FramingInThrees}) {
        SCOPED_TRACE(static_cast<int>(cut));
        esiClean();
        auto ex = startMonitor();
        ASSERT_NE(ex, nullptr);
        if (cut == Cut::Whole) {
            ASSERT_TRUE(ex->send(commands));
        } else if (cut == Cut::ChunkPerByte) {
            ASSERT_TRUE(ex->sendPieces(commands, std::vector<size_t>(commands.size(), 1)));
        } else {
            char size[16];
            snprintf(size, sizeof size, "%zx\r\n", commands.size());
            const std::string wire = size + commands + "\r\n";
            for (size_t at = 0; at < wire.size(); at += 3) {
                ASSERT_TRUE(ex->sendRaw(wire.substr(at, 3)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // separate segments
            }
        }
        std::string reply;
        ASSERT_TRUE(ex->readReply(replies.size(), &reply, WAIT_MS)) << log.dump();
        EXPECT_EQ(reply, replies);
        EXPECT_EQ(esiResponseCacheGetNumObjs(), 0);  // a named x
    }
}

// Every way a monitor ends; as the group's only monitor its end empties both
// caches, and the next ESI request starts a new one.
TEST_F(EsiMonitorTest, MonitorEnds) {
    struct Case {
        const char* name;
        std::function<void(EsiMonitorTest&, InvalidatorExchange&)> end;
        const char* logged;
    } cases[] = {
        {"invalid type",
         [](EsiMonitorTest&, InvalidatorExchange& ex) { ex.send(invalidatorInt(7)); },
         "ESI: esiMonitorRun: invalid message type: 7"},
        {"type 0", [](EsiMonitorTest&, InvalidatorExchange& ex) { ex.send(invalidatorInt(0)); },
         "ESI: esiMonitorRun: invalid message type: 0"},
        {"negative type",
         [](EsiMonitorTest&, InvalidatorExchange& ex) { ex.send(invalidatorInt(-5)); },
         "ESI: esiMonitorRun: invalid message type: -5"},
        {"end of response", [](EsiMonitorTest&, InvalidatorExchange& ex) { ex.end(); },
         "ESI: esiMonitorReadChar: no input read"},
        {"connection closed", [](EsiMonitorTest&, InvalidatorExchange& ex) { ex.close(); },
         "ESI: esiMonitorReadChar: no input read"},
        {"negative string length",
         [](EsiMonitorTest&, InvalidatorExchange& ex) {
             ex.send(invalidatorInt(ESI_MON_INVALIDATE_ID) + std::string("\xff\xfe", 2) + "abc");
         },
         "ESI: esiMonitorReadStr: negative string length -2"},
        {"cut-off command",
         [](EsiMonitorTest&, InvalidatorExchange& ex) {
             ex.send(invalidatorInt(ESI_MON_GATHER) + std::string("\0\0", 2));
             ex.end();
         },
         "ESI: esiMonitorReadChar: no input read"},
        {"monitoring switched off",
         [](EsiMonitorTest& t, InvalidatorExchange&) {
             setEsiMonitoring(t.setup.config(), "false");
             ASSERT_NE(esiInitialize(t.setup.config(), LOG_DEBUG), nullptr);
         },
         "ESI: esiMonitorRun: monitor for cluster_s1 terminating..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setEsiMonitoring(setup.config(), "true");
        ASSERT_NE(esiInitialize(setup.config(), LOG_DEBUG), nullptr);
        esiClean();
        log.clear();
        auto ex = startMonitor();
        ASSERT_NE(ex, nullptr);
        ASSERT_EQ(esiResponseCacheGetNumObjs(), 1);
        c.end(*this, *ex);
        for (int i = 0; i < 500 && esiMonitorThreadsRunning() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(esiMonitorThreadsRunning(), 0) << log.dump();
        EXPECT_TRUE(log.contains(c.logged)) << log.dump();
        EXPECT_TRUE(log.contains("ESI: esiMonitorRun: monitor for cluster_s1 terminating..."));
        EXPECT_TRUE(log.contains("ESI: esiMonitorRun: Invalidating cache for cluster_s1."));
        EXPECT_EQ(esiResponseCacheGetNumObjs(), 0);
        if (std::string(c.name) != "connection closed") {
            EXPECT_TRUE(ex->waitPeerClosed(WAIT_MS));
        }
        if (std::string(c.name) == "monitoring switched off") continue;
        ASSERT_EQ(get("/app/b"), RC_OK);  // the next ESI request starts again
        EXPECT_NE(app.nextInvalidator(WAIT_MS), nullptr) << log.dump();
    }
}

// While another monitor of the group runs, one ending empties nothing.
TEST_F(EsiMonitorTest, OnlyTheLastMonitorEmptiesTheCaches) {
    TestAppServer second;
    ASSERT_TRUE(second.start());
    second.setInvalidator(InvalidatorMode::Accept);
    ForwardingConfig two{{&app, &second}};
    MonitorsEndFirst endFirst;
    ASSERT_TRUE(two.ok());
    addProperty(two.config(), "esiInvalidationMonitor", "true");
    handler = esiInitialize(two.config(), LOG_DEBUG);
    ASSERT_NE(handler, nullptr);
    for (TestAppServer* server : {&app, &second})
        server->setPathResponse("/app/a", esiPage("A", "cacheid=\"URL\""));
    ClientExchange req;
    req.uri = "/app/a";
    req.headers = {{"Host", "shop.example"}};
    ASSERT_EQ(forwardRequestWith(two, req, handler), RC_OK) << log.dump();
    auto first = app.nextInvalidator(WAIT_MS);
    auto other = second.nextInvalidator(WAIT_MS);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(esiResponseCacheGetNumObjs(), 1);

    first->send(invalidatorInt(7));
    ASSERT_TRUE(first->waitPeerClosed(WAIT_MS));
    sync(*other);  // the survivor still answers
    EXPECT_EQ(esiResponseCacheGetNumObjs(), 1);
    EXPECT_FALSE(log.containsFragment("Invalidating cache for"));

    other->send(invalidatorInt(7));
    ASSERT_TRUE(other->waitPeerClosed(WAIT_MS));
    for (int i = 0; i < 500 && esiMonitorThreadsRunning() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(esiResponseCacheGetNumObjs(), 0);
    esiClean();
}

// Two marked-up servers, but the second attempt lands on the first server
// again (the other one is not there): that connection is dropped as a duplicate.
TEST_F(EsiMonitorTest, DuplicateIsDropped) {
    TestAppServer gone;
    ASSERT_TRUE(gone.start());
    ForwardingConfig two{{&app, &gone}};
    MonitorsEndFirst endFirst;
    ASSERT_TRUE(two.ok());
    gone.stop();  // s2 refuses connections but is not yet known to be down
    addProperty(two.config(), "esiInvalidationMonitor", "true");
    handler = esiInitialize(two.config(), LOG_DEBUG);
    ASSERT_NE(handler, nullptr);
    ClientExchange req;
    req.uri = "/app/a";
    req.headers = {{"Host", "shop.example"}};
    ASSERT_EQ(forwardRequestWith(two, req, handler), RC_OK) << log.dump();
    EXPECT_EQ(req.body(), "A");
    EXPECT_TRUE(log.contains(
        "ESI: esiMonitorCreate: Persistent connection already exists to the server cluster_s1"))
        << log.dump();
    auto kept = app.nextInvalidator(WAIT_MS);
    auto dropped = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(dropped, nullptr);
    EXPECT_TRUE(dropped->waitPeerClosed(WAIT_MS));
    sync(*kept);
    EXPECT_EQ(esiMonitorThreadsRunning(), 1);
    esiClean();
}

// A servlet that refuses: the monitor is dropped, the client's page is intact
// and nothing of the refusal reaches the client.
TEST_F(EsiMonitorTest, RefusingServlet) {
    app.setInvalidator(InvalidatorMode::Refuse, 503);
    ClientExchange req;
    req.uri = "/app/a";
    req.headers = {{"Host", "shop.example"}};
    ASSERT_EQ(forwardRequestWith(setup, req, handler), RC_OK) << log.dump();
    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(req.body(), "A");
    EXPECT_EQ(req.headWrites, 1);
    EXPECT_TRUE(log.contains(
        "ESI: esiMonitorCreate: unable to talk to invalidator servlet '/_KelcacheEsi/esiInvalidator' for server group 'cluster'"))
        << log.dump();
    EXPECT_TRUE(log.contains("ESI: esiResponseCreate: unable to start the invalidation monitor."));
    auto ex = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(ex, nullptr);
    EXPECT_TRUE(ex->waitPeerClosed(WAIT_MS));
    EXPECT_EQ(esiMonitorThreadsRunning(), 0);
}

// A servlet that never answers holds up only the request that started the
// attempt, and that one only for ServerIOTimeout; the others go on meanwhile.
TEST_F(EsiMonitorTest, SilentServletHoldsUpNoOtherRequest) {
    app.setInvalidator(InvalidatorMode::Stall);
    serverSetServerIOTimeout(setup.server(0), 1);
    std::atomic<bool> firstDone{false};
    std::string firstBody;
    std::thread first([&] {
        EXPECT_EQ(get("/app/a", &firstBody), RC_OK);
        firstDone = true;
    });
    auto ex = app.nextInvalidator(WAIT_MS);
    ASSERT_NE(ex, nullptr);
    std::string secondBody;
    EXPECT_EQ(get("/app/b", &secondBody), RC_OK);
    EXPECT_EQ(secondBody, "B");
    EXPECT_FALSE(firstDone.load()) << "the other request waited for the servlet";
    first.join();
    EXPECT_EQ(firstBody, "A");
    EXPECT_TRUE(log.contains(
        "ESI: esiMonitorCreate: unable to send request to '/_KelcacheEsi/esiInvalidator' for server group 'cluster'"))
        << log.dump();
    EXPECT_TRUE(ex->waitPeerClosed(WAIT_MS));
    EXPECT_EQ(app.invalidatorCount(), 1);  // the second request started no attempt of its own
}

// A running monitor waits for commands longer than ServerIOTimeout.
TEST_F(EsiMonitorTest, MonitorOutlivesSilence) {
    serverSetServerIOTimeout(setup.server(0), 1);
    auto ex = startMonitor();
    ASSERT_NE(ex, nullptr);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(2500));  // real socket time, not the test clock
    sync(*ex);
    EXPECT_FALSE(ex->peerClosed());
}

// A servlet that stops reading makes the replies' writes wait only for
// ServerIOTimeout; then the monitor ends.
TEST_F(EsiMonitorTest, ServletThatStopsReading) {
    serverSetServerIOTimeout(setup.server(0), 1);
    for (int i = 0; i < 200; ++i) {
        const std::string path = "/app/long" + std::to_string(i);
        app.setPathResponse(path, esiPage("L", "cacheid=\"URL\""));
    }
    auto ex = startMonitor();
    ASSERT_NE(ex, nullptr);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(get("/app/long" + std::to_string(i)), RC_OK);
    ex->setReading(false);
    log.setLevel(LOG_WARNING);  // thousands of replies
    // gathers until the connection is full; each reply is some kilobytes
    std::string many;
    for (int i = 0; i < 4000; ++i) many += invalidatorInts({ESI_MON_GATHER, 0x1000});
    ex->send(many);
    for (int i = 0; i < 1000 && esiMonitorThreadsRunning() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(esiMonitorThreadsRunning(), 0) << log.dump();
    EXPECT_TRUE(log.contains("ESI: esiMonitorRun: monitor for cluster_s1 terminating..."))
        << log.dump();
    ex->setReading(true);
}

}  // namespace
