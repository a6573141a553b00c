// A repeated warning given by many threads at once: one line per period
// passes, and every repeat held back is counted on a later line, none lost
// and none counted twice (relaxed atomics, no lock).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "qv_log.h"

namespace {

constexpr int64_t T = 1700000000;
constexpr int THREADS = 8;
constexpr int CALLS = 20000;

struct Case {
    const char* name;
    int64_t spread;  // each thread's clock runs from T to T + spread over its calls
    int maxLines;    // lines that may pass while the threads run
};

class LogLimitConcurrency : public ::testing::TestWithParam<Case> {};

TEST_P(LogLimitConcurrency, OneLinePerPeriodAndEveryRepeatCounted) {
    const Case& c = GetParam();
    LogCapture cap(LOG_WARNING);
    LogLimit limit{};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < CALLS; ++i)
                QV_WARN_LIMITED(&limit, T + c.spread * i / CALLS, LOG_REPEAT_PERIOD, "held back %d",
                                "repeated warning");
        });
    }
    for (auto& thread : threads) thread.join();
    int lines = cap.count("repeated warning");
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, c.maxLines);

    // Long after: one more passes with whatever is still held back.
    QV_WARN_LIMITED(&limit, T + 100000, LOG_REPEAT_PERIOD, "held back %d", "repeated warning");
    long reported = 0;
    for (const std::string& text : cap.texts())
        if (text.rfind("held back ", 0) == 0) reported += atol(text.c_str() + 10);
    EXPECT_EQ(cap.count("repeated warning"), lines + 1);
    EXPECT_EQ(lines + reported, (long)THREADS * CALLS) << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, LogLimitConcurrency,
    ::testing::Values(Case{"OneSecond", 0, 1},
                      // two minutes go by during the calls: the first line, then
                      // at most one per minute since
                      Case{"TwoMinutes", 120, 3}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
