/*
 * Checks how a request stays with the server that owns its session: first the parsing of clone IDs
 * and session identifiers, then the choice of server built on them. The parser tests need no more
 * than a pool. The others share a fixture with one server group: a test adds servers, marks some
 * down, puts a cookie or URL on the request and calls tolvaroFindServer, or in one case
 * serverGroupFindClone directly. Results are read from the chosen server's counters, the request,
 * its $QVFO header and the captured log. Server state belongs to the group and outlasts a request,
 * so the table tests rebuild the fixture for each row.
 */
#include "qv_common_affinity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_util.h"
#include "log_capture.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_server_group_affinity.h"

namespace {

// Start of the test clock. SetUp puts it both in osSetTime and in the RequestInfo, and the probe
// tests advance the clock from here by the group's retry interval.
constexpr int64_t T = 1700000000;

// Copies the list's strings so that they can be compared with a vector. A null list and an empty
// one both give an empty vector, so a test that cares about the difference has to check the
// pointer itself.
std::vector<std::string> texts(List* list) {
    std::vector<std::string> out;
    for (ListElement* e = list != nullptr ? listGetHeadElement(list) : nullptr; e != nullptr;
         e = e->next)
        out.emplace_back(static_cast<const char*>(e->data));
    return out;
}

// Clone IDs are the pieces after each ':' or '+', cut at '*'; with any other
// separator ("8A3F1C.t1" from a Java server) only the text after the last one.
// The value itself is left as it was.
TEST(ParseCloneIDsTest, Table) {
    struct Case {
        const char* value;
        char separator;
        std::vector<std::string> want;
    };
    // With ':' or '+' an empty piece still counts as an ID: "abc::c2" gives "" and "c2", and
    // "abc:" gives one "". The '*' cut is made per piece, so "abc:c1*p1:c2*p2" gives c1 and c2.
    // With '.' the earlier pieces are dropped: "node0.8A.3F.t2" gives just t2. A separator that
    // does not occur, or '\0', gives no IDs.
    const Case cases[] = {
        {"abc:c1:c2", ':', {"c1", "c2"}},
        {"abc", ':', {}},
        {"abc:c2*part", ':', {"c2"}},
        {"abc:c1*p1:c2*p2", ':', {"c1", "c2"}},
        {"abc+c2", ':', {}},
        {"abc+c2", '+', {"c2"}},
        {"abc:c1+c2", '+', {"c2"}},
        {":c1", ':', {"c1"}},
        {"abc::c2", ':', {"", "c2"}},
        {"abc:", ':', {""}},
        {"abc:*", ':', {""}},
        {"8A3F1C.t1", '.', {"t1"}},
        {"node0.8A.3F.t2", '.', {"t2"}},
        {"8A3F1C", '.', {}},
        {"8A3F1C.t1*p3", '.', {"t1"}},
        {"abc:c1.t2", '.', {"t2"}},
        {"abc.t1:c2", ':', {"c2"}},
        {"abc.", '.', {""}},
        {".t1", '.', {"t1"}},
        {"s-1-t3", '-', {"t3"}},
        {"abc:c1", '\0', {}},
    };
    Mpool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Taken before the parse because c.value is the very pointer the parser receives;
        // comparing that pointer with itself afterwards would prove nothing.
        std::string before = c.value;
        List* ids = tolvaroParseCloneIDs(pool, c.value, c.separator);
        // A value without clone IDs still has to give a list, an empty one. tolvaroParseSessionID
        // differs here: it returns null when it finds nothing.
        ASSERT_NE(ids, nullptr);
        EXPECT_EQ(texts(ids), c.want);
        EXPECT_EQ(before, c.value);
        listDestroy(ids);
    }
    mpoolDestroy(pool);
}

// The clone-ID parse logs what it found, in the fixed wording.
TEST(ParseCloneIDsTest, Logs) {
    Mpool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    LogCapture cap(LOG_DEBUG);
    List* ids = tolvaroParseCloneIDs(pool, "s:c7", ':');
    // The logged function name has no final "s", unlike the function called above. The text is
    // matched as it stands, so the two must not be brought into line on one side alone.
    EXPECT_TRUE(cap.contains("qv_common: tolvaroParseCloneID: Parsing clone ids from 's:c7'"));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroParseCloneID: Adding clone id 'c7'"));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroParseCloneID: Returning list of clone ids"));
    listDestroy(ids);
    mpoolDestroy(pool);
}

// Session identifiers in a URL: every path parameter whose name ends in the
// identifier, up to the next ';'.
TEST(ParseSessionIDTest, Table) {
    struct Case {
        const char* url;
        std::vector<std::string> want;
    };
    // The returned item starts at the identifier and not at the start of the parameter, so
    // ";xjsessionid=q:c1" gives "jsessionid=q:c1". An occurrence in the path before the first ';'
    // does not count, and the match is case-sensitive. The clone ID stays in the item, since
    // splitting it off is the job of tolvaroParseCloneIDs.
    const Case cases[] = {
        {"/app/page;jsessionid=abc:c2", {"jsessionid=abc:c2"}},
        {"/app/page;jsessionid=abc:c2;x=1", {"jsessionid=abc:c2"}},
        {"/app/page;xjsessionid=q:c1", {"jsessionid=q:c1"}},
        {"/a;jsessionid=1:c1;jsessionid=2:c2", {"jsessionid=1:c1", "jsessionid=2:c2"}},
        {"/jsessionid_info;jsessionid=z:c3", {"jsessionid=z:c3"}},
        {"/jsessionid/page", {}},
        {"/app/page", {}},
        {"/app/page;JSESSIONID=abc:c2", {}},
        {"", {}},
    };
    Mpool* pool = mpoolCreate();
    ASSERT_NE(pool, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The parser is handed a pool copy instead of the string literal, so a parse that cut the
        // text in place would do no harm to the table.
        char* copy = mpoolStrdup(pool, c.url);
        ASSERT_NE(copy, nullptr);
        List* items = tolvaroParseSessionID(pool, copy, "jsessionid");
        EXPECT_EQ(texts(items), c.want);
        // texts() cannot tell null from an empty list, so this line pins down that "nothing found"
        // is reported as null.
        EXPECT_EQ(items == nullptr, c.want.empty());
        // Rows that find nothing pass null here, so listDestroy has to accept it.
        listDestroy(items);
    }
    LogCapture cap(LOG_DEBUG);
    char* copy = mpoolStrdup(pool, "/app/page");
    EXPECT_EQ(tolvaroParseSessionID(pool, copy, "jsessionid"), nullptr);
    EXPECT_TRUE(cap.contains("qv_common: tolvaroParseSessionID: No session found for jsessionid"))
        << cap.dump();
    mpoolDestroy(pool);
}

// Holds one group, one RequestInfo and the current request. The client is allocated from the
// RequestInfo's pool and the request points at the group, so both have to exist before newRequest
// runs.
class AffinityTest : public ::testing::Test {
   protected:
    void SetUp() override {
        osSetTime(T);
        logLimitsReset();  // every test sees each repeated warning's first line
        group_ = serverGroupCreate();
        ASSERT_NE(group_, nullptr);
        serverGroupSetName(group_, "cluster");
        info_ = requestInfoCreate();
        ASSERT_NE(info_, nullptr);
        // Fixed at T. The tests that call osAdvanceTime move the clock but leave this value alone,
        // so the two differ from then on.
        info_->time = T;
        newRequest();
    }
    void TearDown() override {
        requestInfoDestroy(info_);
        serverGroupDestroy(group_);
        osSetTime(0);
    }

    // A fresh request (client, headers, round-robin place) on the same group.
    void newRequest(const char* url = "/app/page") {
        // Comes from the pool of info_, so calling newRequest repeatedly within a test needs no
        // clean-up of the earlier clients here.
        client_ = htclientCreate(info_->pool, 100);
        ASSERT_NE(client_, nullptr);
        htrequestSetURL(forwarded(), url);
        // Resets the request before the setters fill it; doing it after them would lose the group,
        // the client and the affinity names. Server health and counters are untouched, as they
        // belong to the group's servers.
        requestInit(&request_);
        requestSetRequestInfo(&request_, info_);
        requestSetServerGroup(&request_, group_);
        requestSetClient(&request_, client_);
        // The two names differ in case on purpose of the lookup: cookies are searched for the
        // upper-case name, URLs for the lower-case one.
        requestSetAffinityCookie(&request_, "JSESSIONID");
        requestSetAffinityURL(&request_, "jsessionid");
    }

    // Gives the server to the group and returns a plain pointer for the test to inspect. With a
    // null cloneID the setter is skipped, so the server has no clone ID at all, which is not the
    // same as an empty one.
    Server* add(const char* name, const char* cloneID) {
        Server* s = serverCreate();
        EXPECT_NE(s, nullptr);
        serverSetName(s, name);
        if (cloneID != nullptr) serverSetCloneID(s, cloneID);
        EXPECT_EQ(serverGroupAddServer(group_, s), 1);
        return s;
    }
    // Assigns the pointers that byClone searches. SetUp does not clear them, so after a TearDown
    // and SetUp this must run again before a test uses s1_, s2_ or s3_. The numbers of names and
    // clone IDs match, which the log check in FailoverToNextPrimaryOrder relies on.
    void addThree() {
        s1_ = add("s1", "c1");
        s2_ = add("s2", "c2");
        s3_ = add("s3", "c3");
    }
    // Looks among s1_, s2_ and s3_ and returns null for any other ID. A server added separately,
    // such as s4 in the distributed test, is not found.
    Server* byClone(const std::string& clone) {
        for (Server* s : {s1_, s2_, s3_})
            if (s != nullptr && clone == serverGetCloneID(s)) return s;
        return nullptr;
    }
    // Keeps the argument order, which matters for primaries because failover-to-next walks them in
    // that order. The callers pass the list straight to the group and do not destroy it.
    static List* listOf(std::initializer_list<Server*> servers) {
        List* list = listCreate();
        for (Server* s : servers) listAddToTail(list, s);
        return list;
    }
    // Sets the health alone, under the group's mutex. To finish a request that was already given
    // to a server, the tests call serverSetFailoverStatus instead, which also brings the pending
    // count back down.
    void markDown(Server* server) {
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(server, RC_SERVER_ERROR);
    }

    HtRequest* forwarded() { return htclientGetRequest(client_); }
    void cookie(const char* text) { ASSERT_EQ(htrequestSetHeader(forwarded(), "Cookie", text), 1); }
    const char* qvfo() { return htrequestGetHeader(forwarded(), "$QVFO"); }
    // Walks the raw headers because qvfo() returns a single value and would hide a header that was
    // added twice.
    int qvfoCount() {
        int n = 0;
        HtHeader** headers = htrequestGetHeaders(forwarded());
        for (int i = 0; i < htrequestGetNumHeaders(forwarded()); ++i)
            if (std::string(htheaderGetName(headers[i])) == "$QVFO") ++n;
        return n;
    }

    ServerGroup* group_ = nullptr;
    RequestInfo* info_ = nullptr;
    HtClient* client_ = nullptr;
    QVRequest request_{};
    Server* s1_ = nullptr;
    Server* s2_ = nullptr;
    Server* s3_ = nullptr;
};

// Where the session identifier is looked for, how clone IDs are read from it
// and when the request says that a failover happened.
TEST_F(AffinityTest, SessionSourcesAndCloneIDs) {
    struct Case {
        const char* label;
        bool alternateSeparator;
        std::vector<const char*> cookies;
        const char* url;
        std::vector<const char*> down;
        const char* want;  // clone ID chosen; null: whatever load balancing picks
        bool failover;
        char cloneSeparator = '\0';  // "CloneSeparator"; 0: not set
    };
    // "abc:c9:c2" skips c9, which no server has, and reaches c2 without counting as a failover.
    // The same holds when a second cookie value supplies a usable owner: a:c2 is down, b:c3 is
    // taken, and no $QVFO is set. A session whose text yields no clone ID does set it, while a
    // request with no session does not. CloneSeparator overrides the alternate one: "abc+c1.c3"
    // with '.' gives c3, not "c1.c3".
    const Case cases[] = {
        {"cookie owner", false, {"JSESSIONID=abc:c2"}, "/app/page", {}, "c2", false},
        {"unknown clone first", false, {"JSESSIONID=abc:c9:c2"}, "/app/page", {}, "c2", false},
        {"partition suffix", false, {"JSESSIONID=abc:c2*p7"}, "/app/page", {}, "c2", false},
        {"owner down without a primary list",
         false,
         {"JSESSIONID=abc:c2"},
         "/app/page",
         {"c2"},
         nullptr,
         true},
        {"owner down, next value",
         false,
         {"JSESSIONID=a:c2; JSESSIONID=b:c3"},
         "/app/page",
         {"c2"},
         "c3",
         false},
        {"alternate separator", true, {"JSESSIONID=abc:c1+c2"}, "/app/page", {}, "c2", false},
        {"alternate separator ignores ':'",
         true,
         {"JSESSIONID=abc:c2"},
         "/app/page",
         {},
         nullptr,
         true},
        {"url parameter", false, {}, "/app/page;jsessionid=abc:c2", {}, "c2", false},
        {"cookie names whole, url names by substring",
         false,
         {"XJSESSIONID=abc:c2"},
         "/app/page;xjsessionid=abc:c1",
         {},
         "c1",
         false},
        {"ssl cookie first",
         false,
         {"JSESSIONID=a:c2", "SSLJSESSION=s:c1"},
         "/p;jsessionid=u:c3",
         {},
         "c1",
         false},
        {"cookie before url", false, {"JSESSIONID=a:c2"}, "/p;jsessionid=u:c3", {}, "c2", false},
        {"session without clone id", false, {"JSESSIONID=abc"}, "/app/page", {}, nullptr, true},
        {"no session", false, {}, "/app/page", {}, nullptr, false},
        {"dot separator", false, {"JSESSIONID=8A3F.1C.c2"}, "/app/page", {}, "c2", false, '.'},
        {"dot separator ignores ':'",
         false,
         {"JSESSIONID=abc:c1"},
         "/app/page",
         {},
         nullptr,
         true,
         '.'},
        {"dot separator wins over the alternate one",
         true,
         {"JSESSIONID=abc+c1.c3"},
         "/app/page",
         {},
         "c3",
         false,
         '.'},
        {"dot separator in the url",
         false,
         {},
         "/app/page.jsp;jsessionid=8A3F.c2",
         {},
         "c2",
         false,
         '.'},
        {"dot separator, owner down",
         false,
         {"JSESSIONID=8A3F.c2"},
         "/app/page",
         {"c2"},
         nullptr,
         true,
         '.'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Pairs up with the framework's own calls: its SetUp is undone here by the first row, and
        // its TearDown cleans up after the last one. Without the rebuild, downed servers and
        // counts would leak from row to row.
        TearDown();
        SetUp();
        addThree();
        serverGroupSetUseAlternateCloneSeparator(group_, c.alternateSeparator ? 1 : 0);
        serverGroupSetCloneSeparator(group_, c.cloneSeparator);
        // Replaces the request made by SetUp, which has the default URL. It has to come before the
        // cookies, which are written to the current client's request.
        newRequest(c.url);
        for (const char* text : c.cookies) cookie(text);
        for (const char* clone : c.down) markDown(byClone(clone));

        ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
        Server* chosen = requestGetServer(&request_);
        ASSERT_NE(chosen, nullptr);
        if (c.want != nullptr) {
            EXPECT_STREQ(serverGetCloneID(chosen), c.want);
            // Shows that affinity made the choice. The other branch expects 0, so a server that
            // load balancing happened to pick is not mistaken for an owner.
            EXPECT_EQ(chosen->affinityRequests.load(), 1);
        } else {
            EXPECT_EQ(serverIsMarkedDown(chosen), 0);
            EXPECT_EQ(chosen->affinityRequests.load(), 0);
        }
        // Holds for both branches: a successful search counts the pick once, whichever way the
        // server was chosen.
        EXPECT_EQ(chosen->pendingRequests.load(), 1);
        if (c.failover) {
            EXPECT_STREQ(qvfo(), "TRUE");
        } else {
            EXPECT_EQ(qvfo(), nullptr);
        }
    }
}

// A lost owner among the primary servers: with failover-to-next the next
// primary in the file's order takes the session, wrapping at the end.
TEST_F(AffinityTest, FailoverToNextPrimaryOrder) {
    struct Case {
        const char* session;
        std::vector<const char*> down;
        const char* want;
    };
    // With c2 and c3 down, a session on c2 steps to c3, finds it unusable, wraps to the start and
    // lands on c1.
    const Case cases[] = {
        {"JSESSIONID=abc:c1", {"c1"}, "c2"},
        {"JSESSIONID=abc:c1", {"c1", "c2"}, "c3"},
        {"JSESSIONID=abc:c3", {"c3"}, "c1"},
        {"JSESSIONID=abc:c2", {"c2", "c3"}, "c1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.session << " down " << c.down.size());
        TearDown();
        SetUp();
        addThree();
        serverGroupSetFailoverToNext(group_, 1);
        serverGroupSetPrimaryServerList(group_, listOf({s1_, s2_, s3_}));
        newRequest();
        cookie(c.session);
        for (const char* clone : c.down) markDown(byClone(clone));
        LogCapture cap(LOG_DEBUG);
        ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
        EXPECT_STREQ(serverGetCloneID(requestGetServer(&request_)), c.want);
        EXPECT_STREQ(qvfo(), "TRUE");
        EXPECT_TRUE(cap.contains("Getting next server by failoverToNext"));
        // c.want + 1 is pointer arithmetic that skips the leading "c": for "c2" it leaves "2", and
        // the expected line ends in "s2", the name addThree gives that server.
        EXPECT_TRUE(cap.contains(
            std::string(
                "qv_server_group: serverGroupFindClone: Returning primary server (match not found) s") +
            (c.want + 1)))
            << cap.dump();
    }
}

// Without failover-to-next the session moves to another usable primary at a
// random distance, never to the lost owner or to another downed server.
TEST_F(AffinityTest, DistributedFailoverStaysOnUsablePrimaries) {
    addThree();
    Server* s4 = add("s4", "c4");
    serverGroupSetPrimaryServerList(group_, listOf({s1_, s2_, s3_, s4}));
    markDown(s1_);
    markDown(s3_);
    // The distance is random, so one pass could succeed by luck. Repeating it makes a choice of
    // s1_ or s3_ very likely to show up.
    for (int i = 0; i < 40; ++i) {
        newRequest();
        cookie("JSESSIONID=abc:c1");
        ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
        Server* chosen = requestGetServer(&request_);
        EXPECT_TRUE(chosen == s2_ || chosen == s4) << serverGetName(chosen);
        EXPECT_STREQ(qvfo(), "TRUE");
        // Reports the attempt as finished, which takes back the pending count added by the pick.
        // The guard ends with the loop body, before the next search starts.
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatus(chosen, RC_OK);
    }
    // Each of the 40 picks was followed by one reported outcome, so nothing may remain pending on
    // either server.
    EXPECT_EQ(s2_->pendingRequests.load() + s4->pendingRequests.load(), 0);
}

// Primary and backup servers: a backup server carrying the session's clone ID
// is used as its owner once no primary is usable; otherwise backups serve as
// failover targets and usable primaries are left to load balancing.
TEST_F(AffinityTest, PrimaryAndBackupOrder) {
    struct Case {
        const char* label;
        const char* session;
        std::vector<const char*> down;
        const char* want;  // null: load balancing over the primaries
        bool failover;
    };
    // The second and third down rows differ only in the cookie. With "abc:c1" the backup s3_ is a
    // mere failover target and $QVFO is set; with "abc:c1:c3" the same server matches a clone ID
    // of the session, counts as its owner and no header is added. While the primaries are up, a
    // session on c3 is not sent to s3_ but balanced over s1_ and s2_.
    const Case cases[] = {
        {"backup owner, primaries down", "JSESSIONID=abc:c3", {"c1", "c2"}, "c3", false},
        {"backup owner, primaries up", "JSESSIONID=abc:c3", {}, nullptr, true},
        {"primary owner lost, backup takes over", "JSESSIONID=abc:c1", {"c1", "c2"}, "c3", true},
        {"primary owner lost, backup carries a later clone id",
         "JSESSIONID=abc:c1:c3",
         {"c1", "c2"},
         "c3",
         false},
        {"primary owner", "JSESSIONID=abc:c2", {"c1"}, "c2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TearDown();
        SetUp();
        addThree();
        serverGroupSetPrimaryServerList(group_, listOf({s1_, s2_}));
        serverGroupSetBackupServerList(group_, listOf({s3_}));
        newRequest();
        cookie(c.session);
        for (const char* clone : c.down) markDown(byClone(clone));
        ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
        Server* chosen = requestGetServer(&request_);
        if (c.want != nullptr) {
            EXPECT_STREQ(serverGetCloneID(chosen), c.want);
        } else {
            EXPECT_TRUE(chosen == s1_ || chosen == s2_);
        }
        EXPECT_EQ(chosen->pendingRequests.load(), 1);
        if (c.failover) {
            EXPECT_STREQ(qvfo(), "TRUE");
        } else {
            EXPECT_EQ(qvfo(), nullptr);
        }
    }
}

// A search that finds a usable primary only to hand the choice to load
// balancing must not leave that primary's probe flag set.
TEST_F(AffinityTest, AvailabilityCheckDoesNotKeepAProbe) {
    addThree();
    serverGroupSetPrimaryServerList(group_, listOf({s1_, s2_}));
    markDown(s1_);
    // Makes s1_ due for a retry, so the search for a usable primary can meet a server that would
    // need a probe. Without the advance s1_ would simply be down and the probe flag would not come
    // into play.
    osAdvanceTime(serverGroupGetRetryInterval(group_));
    Mpool* pool = info_->pool;
    List* ids = tolvaroParseCloneIDs(pool, "abc:c9", ':');
    ASSERT_NE(ids, nullptr);
    // The -1 values are results the call is not expected to give, so the checks below also prove
    // that all three outputs were written.
    int status = -1;
    int failover = -1;
    int32_t probe = -1;
    EXPECT_EQ(serverGroupFindClone(group_, ids, T, &status, &failover, &probe), nullptr);
    EXPECT_EQ(failover, 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe, 0);
    // A flag left set would mean a probe that no request is carrying out. As the next test shows,
    // later requests pass over a server whose probe is under way.
    EXPECT_EQ(s1_->retrying.load(), 0);
}

// A probe let through by affinity is recorded on the request; the next
// request finds the probe under way and fails over.
TEST_F(AffinityTest, ProbeOfTheOwnerIsRecorded) {
    addThree();
    markDown(s2_);
    osAdvanceTime(serverGroupGetRetryInterval(group_));
    cookie("JSESSIONID=abc:c2");
    ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    EXPECT_EQ(requestGetServer(&request_), s2_);
    // The first request reaches the owner as its probe, so this is no failover and $QVFO stays
    // absent. No outcome is reported for it, which keeps the probe open for the second half of the
    // test.
    EXPECT_EQ(requestGetRetryProbe(&request_), 1);
    EXPECT_EQ(qvfo(), nullptr);

    // Starts a second request on the same group, so the open probe on s2_ is still seen.
    newRequest();
    cookie("JSESSIONID=abc:c2");
    ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    EXPECT_NE(requestGetServer(&request_), s2_);
    EXPECT_EQ(requestGetRetryProbe(&request_), 0);
    EXPECT_STREQ(qvfo(), "TRUE");
}

// "$QVFO" is set once however many attempts fail over, and removed by an
// attempt that reaches the owner.
TEST_F(AffinityTest, FailoverHeaderFollowsEachAttempt) {
    addThree();
    cookie("JSESSIONID=abc:c2");
    markDown(s2_);
    LogCapture cap(LOG_DEBUG);
    // Both attempts use the same request_, as a retry would, so the second one meets the $QVFO
    // header left by the first. The retry line is therefore logged twice but the "Added" line
    // once.
    for (int attempt = 0; attempt < 2; ++attempt) ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    EXPECT_EQ(qvfoCount(), 1);
    EXPECT_EQ(
        cap.count(
            "qv_common: tolvaroHandleSessionAffinity: Original affinity server was not available. Failover occurred. Added $QVFO : TRUE header"),
        1)
        << cap.dump();
    EXPECT_EQ(
        cap.count(
            "qv_common: tolvaroHandleSessionAffinity: Affinity server not available, retrying another server"),
        2);

    {
        // The inner block releases the mutex before the next search. RC_OK with the JustMarkDown
        // call brings the server back up.
        MutexGuard guard(group_->mutex);
        serverSetFailoverStatusJustMarkDown(s2_, RC_OK);  // back up
    }
    ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    EXPECT_EQ(requestGetServer(&request_), s2_);
    // The header from the earlier attempts has to go, or the owner would be told of a failover
    // although it received its own session.
    EXPECT_EQ(qvfoCount(), 0);
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroHandleSessionAffinity: Another affinity server in the cluster's Partition Table was found"));
    EXPECT_TRUE(cap.contains("qv_common: tolvaroHandleSessionAffinity: Setting server to s2"));
}

// A cluster address server takes every request that affinity does not place,
// whatever the members' health; its pick is counted so that the attempt's
// outcome brings the counts back instead of below zero.
TEST_F(AffinityTest, ClusterAddressServer) {
    addThree();
    Server* front = serverCreate();
    ASSERT_NE(front, nullptr);
    serverSetName(front, "front");
    // The address server is set on the group but not added as a member. With all three members
    // down and c9 unknown, neither affinity nor load balancing could supply a server, so the pick
    // can come from nowhere else.
    serverGroupSetClusterAddrServer(group_, front);
    for (Server* s : {s1_, s2_, s3_}) markDown(s);
    cookie("JSESSIONID=abc:c9");
    LogCapture cap(LOG_DEBUG);
    ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    EXPECT_EQ(requestGetServer(&request_), front);
    EXPECT_EQ(front->pendingRequests.load(), 1);
    EXPECT_TRUE(cap.contains(
        "qv_common: tolvaroFindServer: Have a cluster address server so using it: front"));
    {
        MutexGuard guard(group_->mutex);
        // Reporting the outcome takes one off the pending count. Had the pick not been counted,
        // the result would be -1 instead of the 0 expected below.
        serverSetFailoverStatus(front, RC_OK);
    }
    EXPECT_EQ(front->pendingRequests.load(), 0);
    EXPECT_EQ(front->totalRequests.load(), 1);
}

// No usable server: every candidate at its limit gives 8, anything else 4,
// each with its log line.
TEST_F(AffinityTest, NoServerStatuses) {
    struct Case {
        bool atLimit;
        int want;
        int level;
        const char* line;
    };
    const Case cases[] = {
        {true, RC_SERVER_UNAVAILABLE, LOG_WARNING,
         "qv_common: tolvaroFindServer: Application servers have reached maximum connection limit"},
        {false, RC_NOT_FOUND, LOG_ERROR, "qv_common: tolvaroFindServer: Failed to find a server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        for (const char* name : {"a", "b"}) {
            Server* s = add(name, nullptr);
            if (c.atLimit) {
                // A limit of 1 with one request already pending puts the server at its maximum
                // while it is still healthy. The other rows' servers are below any limit but
                // marked down, which leads to the other status.
                serverSetMaxConnectionsCount(s, 1);
                s->pendingRequests = 1;
            } else {
                markDown(s);
            }
        }
        newRequest();
        // Started after the servers are prepared, so the messages come from the search. The level
        // has to be LOG_WARNING for the first row's line to be captured; the second row's is an
        // error.
        LogCapture cap(LOG_WARNING);
        EXPECT_EQ(tolvaroFindServer(&request_), c.want);
        EXPECT_EQ(requestGetServer(&request_), nullptr);
        EXPECT_TRUE(cap.containsAt(c.level, c.line)) << cap.dump();
    }
}

// A member without a clone ID in an affinity group is reported on each search.
TEST_F(AffinityTest, ServerWithoutCloneIDIsReported) {
    // Added last, so searched first.
    Server* owner = add("owner", "c1");
    // Has to be added after the owner. In the opposite order the search would meet the owner's c1
    // first and could end before it reached this server, and nothing would be reported.
    add("plain", nullptr);
    cookie("JSESSIONID=abc:c1");
    LogCapture cap(LOG_ERROR);
    ASSERT_EQ(tolvaroFindServer(&request_), RC_OK);
    // The missing clone ID is logged but does not stop the search, which goes on to the real
    // owner.
    EXPECT_EQ(requestGetServer(&request_), owner);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_server_group: serverGroupFindClone: Null clone ID for plain"));
}

}  // namespace
