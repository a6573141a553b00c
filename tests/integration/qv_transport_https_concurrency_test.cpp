// ThreadSanitizer: the toolkit loaded by two threads at once, then many
// threads opening, using, pooling and closing TLS connections in one shared
// environment through one transport's pool.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib_security.h"
#include "lib_security_config.h"
#include "lib_stream.h"
#include "qv_common_transport.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_property.h"
#include "qv_transport.h"
#include "test_app_server.h"
#include "tls_front.h"
#include "vsc8_harness.h"

namespace {

// Eight workers share one transport. Each takes a stream from it, sends a GET whose path is unique
// to that thread and round, and then pools or closes the stream. The server echoes the path as the
// body, so an answer delivered to the wrong request shows up as a mismatch. Setup runs on the main
// thread before the workers start, and the joins come before the counters are checked and the
// transport destroyed.
constexpr char PASSWORD[] = "threads-secret";
constexpr int THREADS = 8;
constexpr int ROUNDS = 25;

int destroyEnvironmentItem(void* p) {
    return htsecurityConfigDestroy(static_cast<HtSecurityConfig*>(p));
}

// Returns true only when the body equals the path sent. It reads exactly Content-Length bytes, so
// a stream that succeeds holds no rest of this answer when the next thread takes it.
bool exchange(Stream* stream, int n) {
    std::string path = "/r" + std::to_string(n);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (writeBuffer(stream, request.data(), (int)request.size()) != (int)request.size())
        return false;
    if (flushStream(stream) != 1) return false;
    char line[1024];
    // Stays -1 when no Content-Length header arrives, which keeps a missing header apart from a
    // length of 0.
    long length = -1;
    while (readLine(stream, line, sizeof line) != nullptr) {
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtol(line + 15, nullptr, 10);
        if (strcmp(line, "\r\n") == 0) break;
    }
    if (length < 0) return false;
    std::string body((size_t)length, '\0');
    // One read may deliver only part of the body, so the loop continues from the bytes already
    // received.
    for (long got = 0; got < length;) {
        int r = readBuffer(stream, body.data() + got, (int)(length - got));
        if (r <= 0) return false;
        got += r;
    }
    return body == path;
}

TEST(HttpsTransportConcurrency, ManyThreadsShareOneEnvironmentAndPool) {
    /* two threads load the toolkit at once: one loads, both see it loaded */
    const std::string directory = TOLVARO_BINARY_DIR "/vsc8/vsc8_64";
    // Sums both return values: 2 means that each call returned 1, including the one that lost the
    // race.
    std::atomic<int> loaded{0};
    {
        std::thread a([&] { loaded += loadSecurityLibrary(directory.c_str()); });
        std::thread b([&] { loaded += loadSecurityLibrary(directory.c_str()); });
        a.join();
        b.join();
    }
    ASSERT_EQ(loaded.load(), 2);
    ASSERT_EQ(securityLibraryLoaded.load(), 1);
    ASSERT_NE(r_vsc_secure_soc_misc, nullptr);

    TempDir dir;
    Identity ca = makeIdentity({"Threads CA", {}, {}, -1, 30, true}, nullptr);
    Identity server = makeIdentity({"localhost", {"localhost"}, {}, -1, 30, false}, &ca);
    std::string keyDb = dir.file("keys.p12");
    writeKeyDb(keyDb, PASSWORD, {&ca});
    TestAppServer app;
    app.setHandler([](const TestRequest& r) {
        ResponsePlan plan;
        plan.body = r.target;
        return plan;
    });
    ASSERT_TRUE(app.start());
    TlsFrontOptions options{&server, app.port()};
    // Session tickets then reach connections that sit idle in the pool, and the pool must not
    // mistake those bytes for a dead connection.
    options.ticketsWhenIdle = true;
    TlsFront front(options);

    List* environments = listCreate();
    listSetDestroyFunc(environments, destroyEnvironmentItem);
    Transport* t = transportCreate();
    transportSetHostname(t, "localhost");
    transportSetPort(t, front.port());
    transportSetProtocol(t, "https");
    for (auto [name, value] :
         {std::pair<const char*, std::string>{"Keyring", keyDb}, {"Password", PASSWORD}}) {
        Property* p = propertyCreate();
        propertySetName(p, name);
        propertySetValue(p, value.c_str());
        transportAddProperty(t, p);
    }
    ASSERT_EQ(transportSetServerAddress(t), 1);
    ASSERT_EQ(transportInitializeSecurity(t, environments, 1, nullptr, nullptr, 0, 1, 1), 1);

    std::atomic<int> failures{0};
    std::atomic<int> reused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; i++) {
        // The index is copied because the loop changes it while the thread runs; the other
        // captures outlive the joins below.
        threads.emplace_back([&, i] {
            for (int round = 0; round < ROUNDS; round++) {
                int status = -1;
                int isNew = -1;
                Stream* s = tolvaroGetStream(t, nullptr, &status, &isNew, 2, 5, 0, 0);
                if (s == nullptr) {
                    failures++;
                    continue;
                }
                if (isNew == 0) reused++;
                // Rounds stay below 1000, so numbers never collide: thread 3 in round 4 requests
                // /r3004.
                if (!exchange(s, i * 1000 + round)) {
                    failures++;
                    // A failed exchange may leave unread bytes on the stream, so it must not
                    // return to the pool.
                    destroyStream(s);
                    continue;
                }
                // every seventh connection is closed instead of pooled
                if ((i + round) % 7 == 0)
                    destroyStream(s);
                else
                    transportStreamRelease(t, s);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Of 200 requests, 29 close their stream by the rule of seven, which leaves ample room above
    // the bound of 100.
    EXPECT_GT(reused.load(), THREADS * ROUNDS / 2);
    EXPECT_EQ(app.requestCount(), THREADS * ROUNDS);
    transportDestroy(t);
    listDestroy(environments);
}

}  // namespace
