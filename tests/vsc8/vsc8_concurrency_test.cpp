// One environment shared by many threads that open, use and close TLS
// connections at once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vsc8_harness.h"

namespace {

// Every thread's connections carry their own data and get it back; the
// failures some threads provoke (a wrong host name) stay with their own
// connections and never disturb the others.
TEST(Vsc8Concurrency, ManyThreadsShareOneEnvironment) {
    TempDir dir;
    Identity ca = makeIdentity({"Test CA", {}, {}, -1, 365, true}, nullptr);
    Identity server = makeIdentity({"app.test", {"app.test"}, {}}, &ca);
    Identity client = makeIdentity({"client1", {}, {}}, &ca);
    std::string keyDb = dir.file("keys.p12");
    writeKeyDb(keyDb, "pw", {&ca}, &client, "client1");
    int code = -1;
    VscHandle environment = openEnvironment({keyDb, "pw", "", "client1"}, &code);
    ASSERT_EQ(code, 0) << vsc8().strerror(code);

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 12;
    std::atomic<int> succeeded{0}, refused{0}, wrong{0};
    {
        TlsServer tls({&server, 0, 0, &ca});
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < ROUNDS; r++) {
                    bool provoke = t % 4 == 3 && r % 3 == 0;
                    Client c(environment, tls.port(), provoke ? "other.test" : "app.test", 10);
                    if (provoke) {
                        if (c.code != 0 && c.code == vsc8().lastValidationError(c.connection) &&
                            std::string(vsc8().strerror(c.code)) == "hostname mismatch")
                            refused++;
                        else
                            wrong++;
                        continue;
                    }
                    std::string mine =
                        "thread-" + std::to_string(t) + "-round-" + std::to_string(r);
                    if (c.code != 0 || !c.send("ECHO " + mine + "\nBLOB 20000\n") ||
                        c.receive(mine.size() + 1) != mine + "\n") {
                        wrong++;
                        continue;
                    }
                    std::string blob = c.receive(20000);
                    bool same = blob.size() == 20000;
                    for (size_t i = 0; same && i < blob.size(); i++) same = blob[i] == blobByte(i);
                    (same ? succeeded : wrong)++;
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refused.load(), 2 * 4);  // threads 3 and 7, rounds 0, 3, 6 and 9
    EXPECT_EQ(succeeded.load(), THREADS * ROUNDS - 2 * 4);
    EXPECT_EQ(vsc8().environmentClose(&environment), 0);
}

}  // namespace
