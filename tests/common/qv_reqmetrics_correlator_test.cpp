/*
 * Exercises the request metrics from start to stop: filter matching, the choice of correlator, its
 * text form and the trace line. The tests build a QVReqMetrics with metrics(), attach filters with
 * addFilter() and run starts and stops on the fixture's RequestInfo. The order counts: a start
 * yields the correlator, its text is taken from the request's pool and placed in RMCorrelator by
 * the caller, and only then does the stop write its line and clear the request's metrics fields.
 */
#include "qv_reqmetrics_correlator.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log_capture.h"
#include "mpool.h"
#include "qv_reqmetrics.h"
#include "qv_request_info.h"

namespace {

struct RmDeleter {
    // unique_ptr skips its deleter for a null pointer, so a failed create never reaches
    // reqMetricsDestroy.
    void operator()(QVReqMetrics* rm) const { reqMetricsDestroy(rm); }
};
using RmPtr = std::unique_ptr<QVReqMetrics, RmDeleter>;

// Gives an empty pointer when creation fails, so callers assert on the result before they use it.
RmPtr metrics(const char* rmEnabled, const char* logEnabled, const char* traceLevel) {
    RmPtr rm(reqMetricsCreate());
    if (rm == nullptr) return rm;
    reqMetricsSetRmEnabled(rm.get(), rmEnabled);
    reqMetricsSetLogEnabled(rm.get(), logEnabled);
    reqMetricsSetTraceLevel(rm.get(), traceLevel);
    return rm;
}

// Hands the new filter over to rm and keeps no pointer to it. The ASSERT macros need a void
// function and return from this helper only, so after a failure here the calling test still runs
// on.
void addFilter(QVReqMetrics* rm, const char* type, bool enabled,
               std::initializer_list<std::pair<const char*, int>> values) {
    ReqMetricsFilterConfig* filter = reqMetricsFilterConfigCreate();
    ASSERT_NE(filter, nullptr);
    reqMetricsSetFiltersType(filter, type);
    reqMetricsSetFiltersEnable(filter, enabled ? "true" : "false");
    // Each value goes in as its own heap copy, which this helper does not free; the caller's
    // literals are not passed on.
    for (const auto& [value, enable] : values)
        ASSERT_EQ(reqMetricsAddFilterValue(filter, strdup(value), enable), 1);
    reqMetricsAddFilterConfig(rm, filter);
}

// One request with a fixed URI and address for the filters to judge. The pool lives from SetUp to
// TearDown, so correlator texts taken from it can be compared anywhere in a test body.
class CorrelatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        requestInfoInit(&info);
        info.pool = mpoolCreate();
        ASSERT_NE(info.pool, nullptr);
        // The casts only fit literals into char* fields; nothing may write through these pointers
        // or free them.
        info.uri = const_cast<char*>("/shop/cart");
        info.extRequestInfo.remoteAddr = const_cast<char*>("10.1.2.3");
    }
    void TearDown() override { mpoolDestroy(info.pool); }
    LogCapture cap{LOG_TRACE};
    RequestInfo info{};
};

// A value matches up to a '*' (any rest) or exactly to the end; null is empty.
TEST(FilterValueTest, StarMatchesTheRestOtherwiseExact) {
    struct Case {
        const char* value;
        const char* text;
        bool matches;
    } cases[] = {
        {"/app*", "/app", true},        {"/app*", "/application", true},
        {"/app", "/app", true},         {"/app", "/application", false},
        {"/app", "/ap", false},         {"*", "/anything", true},
        {"*", nullptr, true},           {"10.1.*", "10.1.2.3", true},
        {"10.1.*", "10.10.2.3", false}, {"10.1", "10.1", true},
        {"10.1", "10.1.2.3", false},    {"", "", true},
        {"", "/x", false},              {"/x", nullptr, false},
        {nullptr, nullptr, true},       {nullptr, "/x", false},
    };
    for (const Case& c : cases) {
        // Streaming a null char pointer is undefined, hence the "(null)" replacement in the
        // failure message.
        EXPECT_EQ(reqMetricsFilterValueMatches(c.value, c.text), c.matches)
            << (c.value ? c.value : "(null)") << " vs " << (c.text ? c.text : "(null)");
    }
}

// The filters: none enabled passes everything; one decides; both must match;
// a disabled value never matches; a request without uri or address counts as empty.
TEST_F(CorrelatorTest, FiltersDecideTogether) {
    RmPtr rm = metrics("true", "true", "HOPS");
    ASSERT_NE(rm, nullptr);
    EXPECT_TRUE(reqMetricsIsInFilters(rm.get(), &info));
    addFilter(rm.get(), "SOURCE_IP", false, {{"192.168.*", 1}});
    EXPECT_TRUE(reqMetricsIsInFilters(rm.get(), &info)) << "a disabled filter takes no part";
    // Filters add up on the same rm for the rest of the test. Here "/shop*" lets /shop/cart
    // through.
    addFilter(rm.get(), "URI", true, {{"/shop*", 1}, {"/home", 0}});
    EXPECT_TRUE(reqMetricsIsInFilters(rm.get(), &info));
    // The text equals the value "/home" exactly, so only its enable flag of 0 can be the reason
    // for the rejection.
    info.uri = const_cast<char*>("/home");
    EXPECT_FALSE(reqMetricsIsInFilters(rm.get(), &info)) << "a disabled value never matches";
    info.uri = const_cast<char*>("/shop/cart");
    addFilter(rm.get(), "SOURCE_IP", true, {{"10.1.*", 1}});
    EXPECT_TRUE(reqMetricsIsInFilters(rm.get(), &info));
    // The URI still matches "/shop*", so the address alone decides: "10.1.*" does not cover
    // 10.10.2.3.
    info.extRequestInfo.remoteAddr = const_cast<char*>("10.10.2.3");
    EXPECT_FALSE(reqMetricsIsInFilters(rm.get(), &info)) << "both must match";
    info.extRequestInfo.remoteAddr = nullptr;
    info.uri = nullptr;
    EXPECT_FALSE(reqMetricsIsInFilters(rm.get(), &info));
    // The earlier enabled filters stay in place and still do not match an empty text, so the pass
    // shows that one matching filter of a type is enough and the others do not veto it.
    addFilter(rm.get(), "SOURCE_IP", true, {{"*", 1}});
    addFilter(rm.get(), "URI", true, {{"*", 1}});
    EXPECT_TRUE(reqMetricsIsInFilters(rm.get(), &info)) << "a missing text is empty, and * matches it";
}

// Which correlator a request gets: none with metrics off, the log-disabled
// markers when logging is off (or the trace level is NONE), filterOut when
// the filters reject it, else a real one with consecutive reqids.
TEST_F(CorrelatorTest, StartGivesMarkersOrARealCorrelator) {
    // A version of 1 means a real correlator and a negative one a marker. A null text with a
    // marker means that the marker has no text form. The filter counts even with logging off: the
    // same settings give a different marker once the request falls outside it.
    struct Case {
        const char* rm;
        const char* log;
        const char* level;
        bool inFilter;
        int32_t version;  // 0: no correlator
        const char* text;
    } cases[] = {
        {"false", "true", "HOPS", true, 0, nullptr},
        {"true", "false", "HOPS", true, RM_MARKER_LOG_DISABLED, nullptr},
        {"true", "true", "NONE", true, RM_MARKER_LOG_DISABLED, nullptr},
        {"true", "false", "HOPS", false, RM_MARKER_LOG_DISABLED_NOT_IN_FILTER, nullptr},
        {"true", "true", "HOPS", false, RM_MARKER_NOT_IN_FILTER, "filterOut"},
        {"true", "true", "DEBUG", true, 1, "ver=1,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rm) + c.log + c.level + (c.inFilter ? " in" : " out"));
        RmPtr rm = metrics(c.rm, c.log, c.level);
        ASSERT_NE(rm, nullptr);
        // The request stays at /shop/cart; the pattern alone puts it inside ("/shop*") or outside
        // ("/other").
        addFilter(rm.get(), "URI", true, {{c.inFilter ? "/shop*" : "/other", 1}});
        // Cleared for each row, so that the later check on the detail record judges this start and
        // not an earlier one.
        info.reqMetricsDetail = nullptr;
        ReqMetricsCorrelator* correlator = reqMetricsReqStart(rm.get(), &info);
        if (c.version == 0) {
            EXPECT_EQ(correlator, nullptr);
            continue;
        }
        ASSERT_NE(correlator, nullptr);
        EXPECT_EQ(correlator->ver, c.version);
        // Only a real correlator comes with a detail record, which is where the byte counts are
        // collected.
        EXPECT_EQ(info.reqMetricsDetail != nullptr, c.version == 1);
        // Comparing addresses, not contents, shows that the start hands out the shared marker
        // object instead of building one per request.
        if (c.version < 0) {
            EXPECT_EQ(correlator, reqMetricsMarker(c.version));
        }
        char* text = reqMetricsCorrelatorGetString(info.pool, correlator);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
        } else {
            ASSERT_NE(text, nullptr);
            // rfind from position 0 is a prefix test. For a real correlator only "ver=1," is fixed
            // here; address, time, pid and reqid vary by run.
            EXPECT_EQ(std::string(text).rfind(c.text, 0), 0u) << text;
        }
    }
}

// The text of a real correlator: this host's address ("n/a" when unknown), the
// process's start time and pid, the counter, event 1; reqids follow each other.
TEST_F(CorrelatorTest, TextCarriesTheProcessAndTheCounter) {
    RmPtr rm = metrics("true", "true", "HOPS");
    ASSERT_NE(rm, nullptr);
    ReqMetricsCorrelator* first = reqMetricsReqStart(rm.get(), &info);
    // No stop lies between the two starts, so the counter is seen to move with each start and not
    // with a finished request.
    ReqMetricsCorrelator* second = reqMetricsReqStart(rm.get(), &info);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->reqid, first->reqid + 1);
    EXPECT_EQ(first->pid, (int32_t)getpid());
    EXPECT_EQ(first->time, reqMetricsGetStartTime()) << "the creating process uses the metrics start time";
    const std::string ip = reqMetricsGetIP(rm.get()) != nullptr ? reqMetricsGetIP(rm.get()) : "n/a";
    // With an unknown host, time 1700000000, pid 42 and reqid 7 this gives
    // "ver=1,ip=n/a,time=1700000000,pid=42,reqid=7,event=1".
    const std::string expected = "ver=1,ip=" + ip + ",time=" + std::to_string(first->time) +
                                 ",pid=" + std::to_string(getpid()) +
                                 ",reqid=" + std::to_string(first->reqid) + ",event=1";
    char* text = reqMetricsCorrelatorGetString(info.pool, first);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, expected);

    // Simulates an unknown host. The pointer must become null after the free, or the next start
    // and the final reqMetricsDestroy would work with freed memory.
    free(rm->ip);
    rm->ip = nullptr;
    ReqMetricsCorrelator* unknownHost = reqMetricsReqStart(rm.get(), &info);
    ASSERT_NE(unknownHost, nullptr);
    EXPECT_NE(std::string(reqMetricsCorrelatorGetString(info.pool, unknownHost)).find(",ip=n/a,"),
              std::string::npos);
}

// The trace line: once per measured request, at level 0 even when the log
// level is lower, with the byte counts; a second stop and filterOut write none.
TEST_F(CorrelatorTest, StopWritesOneTraceLine) {
    RmPtr rm = metrics("true", "true", "HOPS");
    ASSERT_NE(rm, nullptr);
    cap.setLevel(LOG_ERROR);
    // Drops what was captured at trace level during setup, so that the count of one line below
    // holds.
    cap.clear();
    ReqMetricsCorrelator* correlator = reqMetricsReqStart(rm.get(), &info);
    ASSERT_NE(correlator, nullptr);
    // The caller stores the text, as the stop expects. With no other correlator involved, parent
    // and current carry the same text in the line.
    info.extRequestInfo.RMCorrelator = reqMetricsCorrelatorGetString(info.pool, correlator);
    // A copy is kept because the stop sets RMCorrelator to null.
    const std::string text = info.extRequestInfo.RMCorrelator;
    // The counts accumulate: 10 and 5 show up as bytesIn=15.
    reqMetricsDetailAddBytesIn(info.reqMetricsDetail, 10);
    reqMetricsDetailAddBytesIn(info.reqMetricsDetail, 5);
    reqMetricsDetailAddBytesOut(info.reqMetricsDetail, 1024);
    EXPECT_EQ(reqMetricsReqStop(rm.get(), &info), 1);
    // The first stop cleared the detail record, so this one has nothing to report and still
    // returns 1.
    EXPECT_EQ(reqMetricsReqStop(rm.get(), &info), 1);
    ASSERT_EQ(cap.lines().size(), 1u) << cap.dump();
    const CapturedLine line = cap.lines()[0];
    EXPECT_EQ(line.level, LOG_PLUGIN);
    // The expected head ends right before the elapsed value, which differs from run to run.
    const std::string head = " parent:" + text + " - current:" + text + " type=HTTP detail=/shop/cart elapsed=";
    EXPECT_EQ(line.text.rfind(head, 0), 0u) << line.text;
    EXPECT_NE(line.text.find(" bytesIn=15 bytesOut=1024"), std::string::npos) << line.text;
    EXPECT_EQ(info.reqMetricsDetail, nullptr);
    EXPECT_EQ(info.extRequestInfo.RMCorrelator, nullptr);

    // "/none" rejects /shop/cart, so the next start gives the filterOut marker. The capture is not
    // cleared, so the total must stay at one.
    addFilter(rm.get(), "URI", true, {{"/none", 1}});
    ReqMetricsCorrelator* marker = reqMetricsReqStart(rm.get(), &info);
    info.extRequestInfo.RMCorrelator = reqMetricsCorrelatorGetString(info.pool, marker);
    reqMetricsReqStop(rm.get(), &info);
    EXPECT_EQ(cap.lines().size(), 1u) << "filterOut writes no trace line";
}

// A forked child stamps its correlators with its own pid and start time.
TEST_F(CorrelatorTest, ForkedChildUsesItsOwnPid) {
    RmPtr rm = metrics("true", "true", "HOPS");
    ASSERT_NE(rm, nullptr);
    ReqMetricsCorrelator* parent = reqMetricsReqStart(rm.get(), &info);
    ASSERT_NE(parent, nullptr);
    // The child gets a copy of the parent's memory, including any process data the metrics have
    // already stored, so the start in the child has to notice the new pid.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReqMetricsCorrelator* own = reqMetricsReqStart(rm.get(), &info);
        // The times may be equal when the fork falls within the same clock tick, so only an
        // earlier time is wrong.
        bool ok = own != nullptr && own->pid == (int32_t)getpid() && own->pid != parent->pid &&
                  own->time >= parent->time;
        // A failed assertion in the child would not reach the parent, so the result travels as the
        // exit code. _exit also keeps the child from running exit handlers and flushing output
        // buffers inherited from the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal fails
    // the test too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
