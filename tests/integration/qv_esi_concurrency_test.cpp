// Many threads in the ESI request handler share the response and rules
// caches while reloads change the ESI properties, device name included:
// every page comes out whole (run under ThreadSanitizer and AddressSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "esi/esi.h"
#include "esi/esiProcess.h"
#include "forwarding_host.h"
#include "log_capture.h"
#include "qv_config.h"
#include "qv_esi.h"
#include "qv_property.h"
#include "test_app_server.h"

namespace {

// An empty control leaves the Surrogate-Control header out altogether, as for /app/live and
// /app/raw.
ResponsePlan page(const std::string& body, const std::string& control) {
    ResponsePlan plan;
    if (!control.empty()) plan.headers.push_back({"Surrogate-Control", control});
    plan.body = body;
    return plan;
}

Property* property(const char* name, const std::string& value) {
    Property* p = propertyCreate();
    propertySetName(p, name);
    propertySetValue(p, value.c_str());
    return p;
}

// Six clients make 150 requests each and compare every body with a fixed text, while one more
// thread keeps re-reading the ESI properties. Bodies never depend on those properties, so a
// mismatch means a page was damaged or failed.
TEST(EsiConcurrency, SharedCachesUnderReloads) {
    LogCapture log(LOG_ERROR);
    TestHostCallbacks host;
    TestAppServer app;
    ASSERT_TRUE(app.start());
    app.setRecording(false);
    app.setPathResponse("/app/page", page("<esi:include src=\"/app/head\"/>|<esi:include src=\"/app/live\"/>",
                                          "content=\"ESI/1.0\", cacheid=\"URL\""));
    // The one-second max-age lets this shared fragment expire during the run, so it can be fetched
    // and stored again while other threads use it.
    app.setPathResponse("/app/head", page("HEAD", "cacheid=\"URL\", max-age=1"));
    app.setPathResponse("/app/live", page("live", ""));
    // The cache id is the id parameter, so the seven values sent below make seven separate
    // objects.
    app.setPathResponse("/app/item", page("item<esi:include src=\"/app/head\"/>",
                                          "content=\"ESI/1.0\", cacheid=\"(id)\""));
    app.setPathResponse("/app/raw", page(std::string(3000, 'r'), ""));
    app.setPathResponse("/app/bad", page("<esi:include src=\"/app/nope\" onerror=\"continue\"/>ok",
                                         "content=\"ESI/1.0\""));
    // The unsupported tag makes this include fail; onerror="continue" then leaves just "ok" of
    // /app/bad.
    app.setPathResponse("/app/nope", page("<esi:other/>", "content=\"ESI/1.0\""));
    ForwardingConfig setup({&app});
    ASSERT_TRUE(setup.ok());
    RequestHandler handler = esiInitialize(setup.config(), LOG_ERROR);
    ASSERT_NE(handler, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    // c is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 150; ++i) {
                ClientExchange ex;
                ex.headers = {{"Host", "shop.example"}};
                std::string want;
                // Adding c staggers the clients: at i = 0 they start on cases 0, 1, 2, 3, 0 and 1.
                switch ((i + c) % 4) {
                    case 0:
                        ex.uri = "/app/page";
                        want = "HEAD|live";
                        break;
                    case 1:
                        ex.uri = "/app/item";
                        ex.query = "id=" + std::to_string(i % 7);
                        want = "itemHEAD";
                        break;
                    case 2:
                        ex.uri = "/app/raw";
                        want = std::string(3000, 'r');
                        break;
                    default:
                        ex.uri = "/app/bad";
                        want = "ok";
                        break;
                }
                int rc = forwardRequestWith(setup, ex, handler);
                if (rc != RC_OK || ex.body() != want) wrong++;
                served++;
            }
        });
    }
    // the reading thread: what a reload does, while the clients run
    std::thread reloads([&] {
        // n = 0 gives edge-0, depth 10 and size 1024; n = 1 gives edge-1, depth 4 and size 64.
        // Both depths allow the single include level used here.
        for (int n = 0; !stop.load(); ++n) {
            Config* config = configCreate();
            configAddProperty(config, property("esiDeviceName", "edge-" + std::to_string(n % 5)));
            configAddProperty(config, property("esiMaxIncludeDepth", n % 2 ? "4" : "10"));
            configAddProperty(config, property("esiMaxCacheSize", n % 3 ? "64" : "1024"));
            if (esiInitialize(config, LOG_ERROR) == nullptr) wrong++;
            // Clients are still running when this Config is released, so settings they go on using
            // must not point into it.
            configDestroy(config);
            std::this_thread::yield();
        }
    });
    // Clients are joined before stop is set, so reloads continue throughout their work; joining
    // reloads first would wait forever.
    for (auto& t : clients) t.join();
    stop = true;
    reloads.join();
    EXPECT_EQ(wrong.load(), 0) << log.dump();
    EXPECT_EQ(served.load(), 6 * 150);
    EXPECT_GT(esiResponseCacheGetNumHits(), 0u);
    esiClean();
}

}  // namespace
