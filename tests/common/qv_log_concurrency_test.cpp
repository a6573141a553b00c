#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib_util.h"
#include "qv_log.h"

namespace {

// Lines written by many threads to one file log never interleave, and each thread's lines keep
// their order.
TEST(QvLogConcurrencyTest, LinesFromManyThreadsStayWhole) {
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    std::string path = ::testing::TempDir() + "qv_log_mt_XXXXXX";
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(logSetFilename(log, path.c_str()), 1);
    ASSERT_EQ(logOpen(log), 1);
    Mutex* previous = logMutex;
    logMutex = mutexCreate();
    ASSERT_NE(logMutex, nullptr);

    const std::string payload(200, 'p');
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < LINES; ++i) {
                logAt(LOG_ERROR, log, "qv_test: worker %d line %d %s", t, i, payload.c_str());
                if (i % 50 == 0) logSetLevel(log, 1);  // level changes race with the readers above
            }
        });
    }
    for (auto& w : workers) w.join();
    mutexDestroy(logMutex);
    logMutex = previous;
    logClose(log);

    const std::regex line(
        R"(^\[[^\]]+\] [0-9a-f]{8} [0-9a-f]{8} - ERROR: qv_test: worker (\d+) line (\d+) (p+)$)");
    std::vector<int> next(THREADS, 0);
    std::ifstream in(path);
    int total = 0;
    for (std::string text; std::getline(in, text); ++total) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        ASSERT_EQ(m[3].length(), 200);
        int t = std::stoi(m[1].str());
        ASSERT_LT(t, THREADS);
        EXPECT_EQ(std::stoi(m[2].str()), next[t]++);
    }
    EXPECT_EQ(total, THREADS * LINES);
    unlink(path.c_str());
}

std::atomic<int> publishedCalls{0};
void countingLogger(int, const char*, va_list) { publishedCalls.fetch_add(1); }

// A log that one thread builds and publishes (as a configuration reload does) is seen whole by a
// thread already logging through qvLog: the macros' load pairs with the publishing store.
TEST(QvLogConcurrencyTest, PublishedLogIsSeenWhole) {
    Log* log = logCreate();
    ASSERT_NE(log, nullptr);
    Log* previous = qvLog.load();
    Log quiet{nullptr, 1, nullptr, nullptr};  // drops everything until the new log appears
    qvLog.store(&quiet);
    publishedCalls.store(0);
    std::atomic<bool> stop{false};
    std::thread reader([&stop] {
        while (publishedCalls.load() == 0 && !stop.load()) QV_ERROR("qv_test: reader: %d", 1);
    });

    // Built while the reader runs, then published.
    EXPECT_EQ(logSetLogFunc(log, countingLogger), 1);
    EXPECT_EQ(logSetLevel(log, LOG_TRACE), 1);
    qvLog.store(log, std::memory_order_release);
    for (int i = 0; i < 2000000 && publishedCalls.load() == 0; ++i) std::this_thread::yield();
    stop.store(true);
    reader.join();
    EXPECT_GE(publishedCalls.load(), 1);

    qvLog.store(previous);
    logClose(log);  // a log with a function is not freed
    delete log;
}

}  // namespace
