/*
 * Exercises the configuration object through its C-style calls: scalar settings, child objects
 * kept in lists, and the plug-in install root that a property can set. A typical test creates a
 * Config, calls a setter or hands over a child, then reads it back through a getter or matches the
 * log text gathered by a LogCapture. An object added to a Config is released with it, so no test
 * destroys such an object separately. The install root belongs to no Config and carries over from
 * test to test, so a test that relies on a known root sets it first.
 */
#include "qv_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib_security_config.h"
#include "lib_util.h"
#include "log_capture.h"
#include "qv_list.h"
#include "qv_os.h"
#include "qv_property.h"
#include "qv_reqmetrics.h"
#include "qv_route.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"
#include "qv_uri_group.h"
#include "qv_vhost_group.h"

namespace {

// Makes unique_ptr release a Config through configDestroy instead of delete, so its lists and
// their contents go with it, even when a failed ASSERT leaves the test early.
struct ConfigDeleter {
    void operator()(Config* c) const { configDestroy(c); }
};
using ConfigPtr = std::unique_ptr<Config, ConfigDeleter>;

// Expected stat times are written as offsets from this fixed clock value, which keeps them exact
// however long a test runs.
constexpr int64_t T0 = 1700000000;

// Pins the clock before each test body. This has to precede configCreate, because a new Config
// derives its next stat time from the current time.
class ConfigTest : public ::testing::Test {
   protected:
    void SetUp() override { osSetTime(T0); }
    void TearDown() override { osSetTime(0); }
};

// Builds a group that the caller owns until it is added to a Config. A null name leaves the group
// unnamed, which the lookup test uses, and a failed creation comes back as nullptr.
ServerGroup* namedServerGroup(const char* name, int32_t retryInterval) {
    ServerGroup* g = serverGroupCreate();
    if (g != nullptr && name != nullptr) serverGroupSetName(g, name);
    if (g != nullptr) serverGroupSetRetryInterval(g, retryInterval);
    return g;
}

// Passes the name on without the null check that namedServerGroup makes, so callers here supply a
// real string.
Server* namedServer(const char* name) {
    Server* s = serverCreate();
    if (s != nullptr) serverSetName(s, name);
    return s;
}

// A fresh Config carries every default, and its next stat time is 60 s after creation.
TEST_F(ConfigTest, FreshConfigHasTheDefaults) {
    ConfigPtr c(configCreate());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(configGetRefreshInterval(c.get()), 60);
    // The clock still stands at T0 and the default interval is 60, so the expected value is
    // 1700000060.
    EXPECT_EQ(configGetNextStatTime(c.get()), T0 + 60);
    // This default and the next three are nonzero, so a Config that was merely zero-filled would
    // fail here.
    EXPECT_EQ(configGetMaximumHeaders(c.get()), 300);
    EXPECT_EQ(configGetAcceptAllContent(c.get()), 1);
    EXPECT_EQ(configGetAutoSecurity(c.get()), 1);
    EXPECT_EQ(configGetCertValidate(c.get()), 1);
    EXPECT_EQ(configGetFailoverToNext(c.get()), 0);
    EXPECT_EQ(configGetResponseChunkSize(c.get()), 0);
    EXPECT_EQ(configGetReferenceCount(c.get()), 0);
    EXPECT_EQ(configIsDead(c.get()), 0);
    EXPECT_EQ(configHasCustomWLM(c.get()), 0);
    EXPECT_EQ(configShouldDisableASNagle(c.get()), 0);
    EXPECT_EQ(configShouldDisableIISNagle(c.get()), 0);
    EXPECT_EQ(configShouldDisableIISFlushFlag(c.get()), 0);
    EXPECT_EQ(configGetChunkedResponse(c.get()), 0);
    EXPECT_EQ(configUsePhysicalPortForMatching(c.get()), 0);
    EXPECT_EQ(configGetIISPriority(c.get()), 0);
    EXPECT_EQ(configGetAppserverPortPref(c.get()), 0);
    EXPECT_EQ(configGetTrustedProxyEnable(c.get()), 0);
    EXPECT_EQ(configGetSSLConsolidation(c.get()), 0);
    EXPECT_EQ(configGetStrictSecurity(c.get()), 0);
    EXPECT_EQ(configGetRX400ConvertQueryStringToJobCCSID(c.get()), 0);
    EXPECT_EQ(configGetBusyDown(c.get()), 0);
    EXPECT_EQ(configGetPKCSDriver(c.get()), nullptr);
    EXPECT_EQ(configGetPKCSPassword(c.get()), nullptr);
    EXPECT_EQ(configGetReqMetrics(c.get()), nullptr);
    // One cursor serves all three walks because each "first" call starts its own walk. An empty
    // list answers nullptr at once.
    ListElement* cursor = nullptr;
    EXPECT_EQ(configGetFirstServerGroup(c.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstRoute(c.get(), &cursor), nullptr);
    EXPECT_EQ(configGetFirstProperty(c.get(), &cursor), nullptr);
    // The TLS environment list exists from creation, even while empty, so entries can be put into
    // it directly with listAdd, as the destroy test does.
    EXPECT_NE(configGetTLSEnvironments(c.get()), nullptr);
}

// Every flag setter stores what its getter returns; a null Config is refused and reads as 0.
TEST_F(ConfigTest, FlagSettersAndGetters) {
    using Setter = int (*)(Config*, int32_t);
    using Getter = int32_t (*)(Config*);
    // Each row uses a value different from the default, so a setter that did nothing would be
    // caught. The three flags that start at 1 are set to 0, and the others go from 0 to 1 or 2.
    const struct {
        const char* name;
        Setter set;
        Getter get;
        int32_t value;
    } cases[] = {
        {"HasCustomWLM", configSetHasCustomWLM, configHasCustomWLM, 1},
        {"IISDisableNagle", configSetIISDisableNagle, configShouldDisableIISNagle, 1},
        {"ASDisableNagle", configSetASDisableNagle, configShouldDisableASNagle, 1},
        {"IISDisableFlushFlag", configSetIISDisableFlushFlag, configShouldDisableIISFlushFlag, 1},
        {"AcceptAllContent", configSetAcceptAllContent, configGetAcceptAllContent, 0},
        {"ChunkedResponse", configSetChunkedResponse, configGetChunkedResponse, 1},
        {"VHostMatchingCompat", configSetUsePhysicalPortForMatching,
         configUsePhysicalPortForMatching, 1},
        {"AppServerPortPreference", configSetAppserverPortPref, configGetAppserverPortPref, 1},
        {"IISPluginPriority", configSetIISPriority, configGetIISPriority, 2},
        {"TrustedProxyEnable", configSetTrustedProxyEnable, configGetTrustedProxyEnable, 1},
        {"FailoverToNext", configSetFailoverToNext, configGetFailoverToNext, 1},
        {"SSLConsolidate", configSetSSLConsolidation, configGetSSLConsolidation, 1},
        {"StrictSecurity", configSetStrictSecurity, configGetStrictSecurity, 1},
        {"AutoSecurity", configSetAutoSecurity, configGetAutoSecurity, 0},
        {"certificate_validation_strict_rfc5280", configSetCertValidate, configGetCertValidate, 0},
        {"RX400", configSetRX400ConvertQueryStringToJobCCSID,
         configGetRX400ConvertQueryStringToJobCCSID, 1},
        {"MarkBusyDown", configSetBusyDown, configGetBusyDown, 1},
        {"Dead", configSetDead, configIsDead, 1},
    };
    ConfigPtr c(configCreate());
    ASSERT_NE(c, nullptr);
    for (const auto& k : cases) {
        EXPECT_EQ(k.set(c.get(), k.value), 1) << k.name;
        EXPECT_EQ(k.get(c.get()), k.value) << k.name;
        EXPECT_EQ(k.set(nullptr, k.value), 0) << k.name;
        // A null Config reads as 0 even for the flags whose default is 1, so this answer must not
        // be taken for the default.
        EXPECT_EQ(k.get(nullptr), 0) << k.name;
    }
}

// The TRACE lines of the two logging setters and of the kill-start-up flag.
TEST_F(ConfigTest, LoggingSetters) {
    LogCapture cap(LOG_TRACE);
    ConfigPtr c(configCreate());
    configSetFailoverToNext(c.get(), 1);
    configSetRX400ConvertQueryStringToJobCCSID(c.get(), 1);
    // This flag takes no Config, so its state outlives c. The test puts it back to 0 before it
    // ends, so that later tests do not inherit a 1.
    configSetShouldKillWebServerStartUp(1);
    EXPECT_EQ(configGetShouldKillWebServerStartUp(), 1);
    configSetShouldKillWebServerStartUp(0);
    EXPECT_EQ(configGetShouldKillWebServerStartUp(), 0);
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "Setting failover to 1")) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "Setting RX400ConvertQueryStringToJobCCSID to 1"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "returning killWebServer to 1"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "returning killWebServer to 0"));
}

// The auto-security and certificate-validation getters answer 1 only for a stored 1.
TEST_F(ConfigTest, SecurityGettersAnswerOneOnlyForExactlyOne) {
    ConfigPtr c(configCreate());
    // Both 2 and -1 would count as true in a plain C condition. Reading them back as 0 shows that
    // the getters compare with 1 instead of returning the stored number.
    configSetAutoSecurity(c.get(), 2);
    configSetCertValidate(c.get(), -1);
    EXPECT_EQ(configGetAutoSecurity(c.get()), 0);
    EXPECT_EQ(configGetCertValidate(c.get()), 0);
    EXPECT_EQ(configGetAutoSecurity(nullptr), 0);
    EXPECT_EQ(configGetCertValidate(nullptr), 0);
}

// Up to 3999 headers are stored silently; 4000 and above store 4000 with the ERROR.
TEST_F(ConfigTest, MaximumHeadersIsClampedAt4000) {
    // The rows 3999 and 4000 fix the boundary: 4000 is stored unchanged yet still logged, so the
    // test is "at least 4000", not "more than 4000". There is no lower limit, since 0 and -5 are
    // kept as given.
    const struct {
        int32_t given;
        int32_t stored;
        bool logged;
    } cases[] = {{3999, 3999, false},   {4000, 4000, true}, {100000, 4000, true},
                 {INT_MAX, 4000, true}, {1, 1, false},      {0, 0, false},
                 {-5, -5, false}};
    for (const auto& k : cases) {
        // The capture is created anew for every row. With a shared one, the message logged for
        // 4000 would still be found when a later, silent row such as 1 is checked.
        LogCapture cap(LOG_TRACE);
        ConfigPtr c(configCreate());
        EXPECT_EQ(configSetMaximumHeaders(c.get(), k.given), 1);
        EXPECT_EQ(configGetMaximumHeaders(c.get()), k.stored) << k.given;
        // Comparing with k.logged checks both directions: the error must appear for the clamped
        // rows and must be absent for the others.
        EXPECT_EQ(
            cap.containsAt(LOG_ERROR,
                           "qv_config: configSetMaximumHeaders: Maximum number of headers is 4000"),
            k.logged)
            << k.given << cap.dump();
    }
}

// The chunk size is kept in KiB and answered in bytes; 0 stays "not configured".
TEST_F(ConfigTest, ResponseChunkSizeIsAnsweredInBytes) {
    ConfigPtr c(configCreate());
    EXPECT_EQ(configGetResponseChunkSize(c.get()), 0);
    EXPECT_EQ(configSetResponseChunkSize(c.get(), 64), 1);
    // 64 KiB times 1024 gives 65536 bytes.
    EXPECT_EQ(configGetResponseChunkSize(c.get()), 65536);
    EXPECT_EQ(configSetResponseChunkSize(c.get(), 2000000), 1);
    // 2000000 times 1024 is 2048000000, close below the signed 32-bit limit of 2147483647. The
    // largest KiB count whose byte value still fits is 2097151.
    EXPECT_EQ(configGetResponseChunkSize(c.get()), 2048000000);
    EXPECT_EQ(configSetResponseChunkSize(nullptr, 64), 0);
    // A null Config gives the same 0 as an unconfigured size, so the getter alone cannot tell the
    // two apart.
    EXPECT_EQ(configGetResponseChunkSize(nullptr), 0);
}

// The refresh interval moves the next stat time from the clock; a stat moves it from the given
// time.
TEST_F(ConfigTest, RefreshIntervalAndNextStatTime) {
    ConfigPtr c(configCreate());
    // Moving the clock away from the creation time separates two possible results: an interval
    // counted from now gives T0 + 35, one counted from creation would give T0 + 30.
    osAdvanceTime(5);
    EXPECT_EQ(configSetRefreshInterval(c.get(), 30), 1);
    EXPECT_EQ(configGetRefreshInterval(c.get()), 30);
    EXPECT_EQ(configGetNextStatTime(c.get()), T0 + 5 + 30);
    // The argument is the time of the stat, not the next due time. The setter adds the interval
    // itself, so T0 + 100 with an interval of 30 becomes T0 + 130, and the clock at T0 + 5 plays
    // no part.
    EXPECT_EQ(configSetNextStatTime(c.get(), T0 + 100), 1);
    EXPECT_EQ(configGetNextStatTime(c.get()), T0 + 130);
    // A negative interval is stored as it is, without clamping or refusal.
    configSetRefreshInterval(c.get(), -1);
    EXPECT_EQ(configGetRefreshInterval(c.get()), -1);
}

// Reference counting adds and subtracts one at a time.
TEST_F(ConfigTest, ReferenceCount) {
    ConfigPtr c(configCreate());
    EXPECT_EQ(configIncReferenceCount(c.get()), 1);
    // The return value is a success status, not the new count: this second call also answers 1
    // although the count is now 2. The count has to be read with configGetReferenceCount.
    EXPECT_EQ(configIncReferenceCount(c.get()), 1);
    EXPECT_EQ(configGetReferenceCount(c.get()), 2);
    EXPECT_EQ(configDecReferenceCount(c.get()), 1);
    EXPECT_EQ(configGetReferenceCount(c.get()), 1);
}

// The PKCS texts are copies, replaced on a second set.
TEST_F(ConfigTest, PkcsTextsAreCopies) {
    ConfigPtr c(configCreate());
    std::string driver = "/opt/hsm/driver.so";
    EXPECT_EQ(configSetPKCSDriver(c.get(), driver.c_str()), 1);
    // Changes the caller's buffer after the call. Had the Config kept the pointer, the getter
    // would now return "Xopt/hsm/driver.so".
    driver[0] = 'X';
    EXPECT_STREQ(configGetPKCSDriver(c.get()), "/opt/hsm/driver.so");
    EXPECT_EQ(configSetPKCSDriver(c.get(), "/other.so"), 1);
    EXPECT_STREQ(configGetPKCSDriver(c.get()), "/other.so");
    EXPECT_EQ(configSetPKCSPassword(c.get(), "secret"), 1);
    EXPECT_EQ(configSetPKCSPassword(c.get(), "secret2"), 1);
    EXPECT_STREQ(configGetPKCSPassword(c.get()), "secret2");
    EXPECT_EQ(configSetPKCSDriver(nullptr, "x"), 0);
}

// Name lookups walk from the head: of two groups with one name the one added later wins.
TEST_F(ConfigTest, LookupsFindTheGroupWrittenLast) {
    LogCapture cap(LOG_TRACE);
    ConfigPtr c(configCreate());
    ServerGroup* first = namedServerGroup("cluster", 10);
    ServerGroup* second = namedServerGroup("cluster", 20);
    // Added last, this group sits at the head of the list, so the lookup for "cluster" has to get
    // past a group without a name before it reaches a match.
    ServerGroup* unnamed = namedServerGroup(nullptr, 30);
    // From here on the Config owns the groups, so the test keeps the raw pointers only for
    // comparison and never destroys them.
    ASSERT_EQ(configAddServerGroup(c.get(), first), 1);
    ASSERT_EQ(configAddServerGroup(c.get(), second), 1);
    ASSERT_EQ(configAddServerGroup(c.get(), unnamed), 1);
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_config: configAddServerGroup: Adding server group cluster"));
    EXPECT_EQ(configGetServerGroup(c.get(), "cluster"), second);
    // Names are matched case-sensitively, so "Cluster" misses both groups and logs the error
    // checked next.
    EXPECT_EQ(configGetServerGroup(c.get(), "Cluster"), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_config: configGetServerGroup: Failed to find server group for Cluster"));

    // Virtual-host and URI groups follow the same rule as server groups, but each kind has its own
    // lookup and its own error text.
    VhostGroup* v1 = vhostGroupCreate();
    VhostGroup* v2 = vhostGroupCreate();
    vhostGroupSetName(v1, "hosts");
    vhostGroupSetName(v2, "hosts");
    configAddVhostGroup(c.get(), v1);
    configAddVhostGroup(c.get(), v2);
    EXPECT_EQ(configGetVhostGroup(c.get(), "hosts"), v2);
    EXPECT_EQ(configGetVhostGroup(c.get(), "none"), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_config: configGetVhostGroup: Failed to find vhost group for none"));

    UriGroup* u1 = uriGroupCreate();
    UriGroup* u2 = uriGroupCreate();
    uriGroupSetName(u1, "uris");
    uriGroupSetName(u2, "uris");
    configAddUriGroup(c.get(), u1);
    configAddUriGroup(c.get(), u2);
    EXPECT_EQ(configGetUriGroup(c.get(), "uris"), u2);
    EXPECT_EQ(configGetUriGroup(c.get(), "none"), nullptr);
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_config: configGetUriGroup: Failed to find uri group for none"));

    // Iteration sees the reverse of the order of adding.
    ListElement* cursor = nullptr;
    EXPECT_EQ(configGetFirstServerGroup(c.get(), &cursor), unnamed);
    EXPECT_EQ(configGetNextServerGroup(c.get(), &cursor), second);
    EXPECT_EQ(configGetNextServerGroup(c.get(), &cursor), first);
    EXPECT_EQ(configGetNextServerGroup(c.get(), &cursor), nullptr);
}

// A null Config answers null or 0 from every getter and lookup, and destroy accepts it.
TEST_F(ConfigTest, NullConfigGetters) {
    ListElement* cursor = nullptr;
    EXPECT_EQ(configGetServerGroup(nullptr, "x"), nullptr);
    EXPECT_EQ(configGetVhostGroup(nullptr, "x"), nullptr);
    EXPECT_EQ(configGetUriGroup(nullptr, "x"), nullptr);
    EXPECT_EQ(configGetTproxyGroup(nullptr), nullptr);
    EXPECT_EQ(configGetFirstProperty(nullptr, &cursor), nullptr);
    EXPECT_EQ(configGetFirstRoute(nullptr, &cursor), nullptr);
    EXPECT_EQ(configGetReqMetrics(nullptr), nullptr);
    EXPECT_EQ(configGetMaximumHeaders(nullptr), 0);
    EXPECT_EQ(configGetNextStatTime(nullptr), 0);
    EXPECT_EQ(configGetPKCSDriver(nullptr), nullptr);
    EXPECT_EQ(configAddRoute(nullptr, nullptr), 0);
    // Destroying null counts as success and answers 1, whereas adding to a null Config answers 0.
    EXPECT_EQ(configDestroy(nullptr), 1);
}

// The trusted-proxy group is the head of its list, and its absence is traced.
TEST_F(ConfigTest, TrustedProxyGroup) {
    LogCapture cap(LOG_TRACE);
    ConfigPtr c(configCreate());
    EXPECT_EQ(configGetTproxyGroup(c.get()), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_config: configGetTproxyGroup : No Trusted proxy group is defined"));
    TrustedProxyGroup* g = tproxyGroupCreate();
    ASSERT_NE(g, nullptr);
    TrustedProxy* p = tproxyCreate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tproxyGroupAddTproxy(g, p), 1);
    // Ownership is now nested: the Config releases g, and g releases p.
    EXPECT_EQ(configAddTproxyGroup(c.get(), g), 1);
    EXPECT_EQ(configGetTproxyGroup(c.get()), g);
    ListElement* cursor = nullptr;
    EXPECT_EQ(tproxyGroupGetFirstTproxy(g, &cursor), p);
    EXPECT_EQ(tproxyGroupGetNextTproxy(g, &cursor), nullptr);
}

// Destroying a full Config frees every object of every list (checked by the leak sanitizer).
TEST_F(ConfigTest, DestroyFreesEverythingItOwns) {
    LogCapture cap(LOG_TRACE);
    // Held as a raw pointer because the test calls configDestroy itself to check its result. A
    // ConfigPtr would destroy the object a second time at the end of the scope.
    Config* c = configCreate();
    ASSERT_NE(c, nullptr);
    ServerGroup* g = namedServerGroup("cluster", 60);
    Server* s = namedServer("s1");
    ASSERT_EQ(serverGroupAddServer(g, s), 1);
    configAddServerGroup(c, g);
    VhostGroup* v = vhostGroupCreate();
    vhostGroupSetName(v, "hosts");
    configAddVhostGroup(c, v);
    UriGroup* u = uriGroupCreate();
    uriGroupSetName(u, "uris");
    configAddUriGroup(c, u);
    Route* r = routeCreate();
    routeSetServerGroupName(r, "cluster");
    configAddRoute(c, r);
    TrustedProxyGroup* t = tproxyGroupCreate();
    tproxyGroupAddTproxy(t, tproxyCreate());
    configAddTproxyGroup(c, t);
    Property* p = propertyCreate();
    propertySetName(p, "esiEnable");
    propertySetValue(p, "false");
    configAddProperty(c, p);
    HtSecurityConfig* env = htsecurityConfigCreate();
    ASSERT_NE(env, nullptr);
    // TLS environments are added straight to the list that the Config hands out. Destroying the
    // Config must release them like the children added through its own calls.
    ASSERT_EQ(listAdd(configGetTLSEnvironments(c), env), 1);
    configSetReqMetrics(c, reqMetricsCreate());
    // Replacing the request-metrics object frees the previous one.
    configSetReqMetrics(c, reqMetricsCreate());
    configSetPKCSDriver(c, "/drv");
    configSetPKCSPassword(c, "pw");
    EXPECT_EQ(configDestroy(c), 1);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "qv_config: configDestroy: Destroying the config"));
}

// A group with one server makes it always up; with two servers nothing changes.
TEST_F(ConfigTest, EnsureLoneServerFailover) {
    LogCapture cap(LOG_TRACE);
    ServerGroup* lone = namedServerGroup("lone", 60);
    Server* only = namedServer("only");
    serverGroupAddServer(lone, only);
    ensureLoneServerFailover(lone);
    EXPECT_EQ(only->alwaysUp, 1);
    {
        // The status is changed while the group's mutex is held. The inner block ends the guard
        // before the state is read back and well before the group, which contains the mutex, is
        // destroyed.
        MutexGuard guard(lone->mutex);
        // Status 2 asks for the server to be marked down. Because alwaysUp is set, the request is
        // dropped and logged, and serverIsMarkedDown still answers 0.
        serverSetFailoverStatus(only, 2);
    }
    EXPECT_EQ(serverIsMarkedDown(only), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "qv_server: serverSetFailoverStatus: Request to mark only down ignored."));

    ServerGroup* pair = namedServerGroup("pair", 60);
    Server* a = namedServer("a");
    Server* b = namedServer("b");
    serverGroupAddServer(pair, a);
    serverGroupAddServer(pair, b);
    ensureLoneServerFailover(pair);
    EXPECT_EQ(a->alwaysUp, 0);
    EXPECT_EQ(b->alwaysUp, 0);
    // A null group must simply be tolerated; the check is that the call returns.
    ensureLoneServerFailover(nullptr);
    // These groups were never given to a Config, so the test destroys them itself. Their servers
    // belong to them and need no separate call.
    serverGroupDestroy(lone);
    serverGroupDestroy(pair);
}

// Supplies a real, empty directory for each test, because naming a property PluginInstallRoot
// makes the code check that its path exists.
class InstallRootTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing X characters in place with the name it chose, so this
        // must be a writable array and not a pointer to a literal.
        char pattern[] = "/tmp/qv_config_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // rmdir removes only an empty directory, so a test that creates a file in dir_ has to delete
    // it first.
    void TearDown() override { rmdir(dir_.c_str()); }
    std::string dir_;
};

// Value before Name (the reader's order for Name written first) sets the root to a copy of the
// value.
TEST_F(InstallRootTest, NameAfterValueSetsTheRootToACopy) {
    LogCapture cap(LOG_TRACE);
    Property* p = propertyCreate();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(propertySetValue(p, dir_.c_str()), 1);
    // Setting the name is what triggers the check and the copy, since the value is already stored
    // by then. The expected log text carries the propertySetValue prefix all the same.
    ASSERT_EQ(propertySetName(p, "PluginInstallRoot"), 1);
    ASSERT_NE(configGetPluginInstallRoot(), nullptr);
    EXPECT_EQ(std::string(configGetPluginInstallRoot()), dir_);
    // The addresses must differ: the property frees its own text when it is destroyed, and a
    // shared pointer would then dangle.
    EXPECT_NE(configGetPluginInstallRoot(), propertyGetValue(p));
    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "qv_property: propertySetValue: PluginInstallRoot : " + dir_));
    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "qv_property: checkDirExists: Validating path of " + dir_));
    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "qv_property: checkDirExists: " + dir_ + " path is valid. "));
    EXPECT_FALSE(cap.containsFragment("non existent location"));
    propertyDestroy(p);
}

// Name before Value, or a name differing in case, leaves the root as it was.
TEST_F(InstallRootTest, OtherOrdersAndNamesLeaveTheRoot) {
    // Gives the root a known starting value, since an earlier test may have left another one
    // behind.
    ASSERT_EQ(configSetPluginInstallRoot("/before"), 1);
    Property* late = propertyCreate();
    // No value is stored yet when the name arrives, so there is nothing to take over, and setting
    // the value afterwards does not update the root.
    propertySetName(late, "PluginInstallRoot");
    propertySetValue(late, dir_.c_str());
    EXPECT_STREQ(configGetPluginInstallRoot(), "/before");
    Property* cased = propertyCreate();
    propertySetValue(cased, dir_.c_str());
    // Only the first letter differs from the recognised name, which shows that the comparison is
    // case-sensitive.
    propertySetName(cased, "pluginInstallRoot");
    EXPECT_STREQ(configGetPluginInstallRoot(), "/before");
    propertyDestroy(late);
    propertyDestroy(cased);
}

// A directory that does not exist is logged at ERROR, and the root still takes the value.
TEST_F(InstallRootTest, MissingDirectoryIsReportedAndKept) {
    LogCapture cap(LOG_TRACE);
    // A path inside the freshly made directory is certain not to exist.
    std::string missing = dir_ + "/absent";
    Property* p = propertyCreate();
    propertySetValue(p, missing.c_str());
    propertySetName(p, "PluginInstallRoot");
    // The existence check only reports. It does not reject the value, so readers of the root can
    // receive a path that is not there.
    EXPECT_STREQ(configGetPluginInstallRoot(), missing.c_str());
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_property: checkDirExists: " + missing + " path is not valid. "));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_property: propertySetValue: PluginInstallRoot has been set to a non existent location"));
    propertyDestroy(p);
}

// The root outlives the Config whose property set it (the Config frees its properties).
TEST_F(InstallRootTest, RootSurvivesConfigDestroy) {
    Config* c = configCreate();
    Property* p = propertyCreate();
    propertySetValue(p, dir_.c_str());
    propertySetName(p, "PluginInstallRoot");
    configAddProperty(c, p);
    // Frees the property along with its value text, so the root read next can only be valid if it
    // is a separate copy.
    configDestroy(c);
    ASSERT_NE(configGetPluginInstallRoot(), nullptr);
    EXPECT_EQ(std::string(configGetPluginInstallRoot()), dir_);
    // Setting it again replaces the copy; the same text keeps it in place.
    const char* before = configGetPluginInstallRoot();
    configSetPluginInstallRoot(dir_.c_str());
    // Compares addresses, not text: setting an equal path must leave the stored string where it
    // is, so a pointer obtained earlier stays usable.
    EXPECT_EQ(configGetPluginInstallRoot(), before);
    configSetPluginInstallRoot("/elsewhere");
    EXPECT_STREQ(configGetPluginInstallRoot(), "/elsewhere");
}

// The directory check answers without changing the working directory; files and missing paths fail.
TEST_F(InstallRootTest, CheckDirExistsKeepsTheWorkingDirectory) {
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    // A regular file tells "exists" apart from "is a directory": the path is present, yet
    // checkDirExists must answer 0 for it.
    std::string file = dir_ + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(checkDirExists(dir_.c_str()), 1);
    EXPECT_EQ(checkDirExists(file.c_str()), 0);
    EXPECT_EQ(checkDirExists((dir_ + "/absent").c_str()), 0);
    EXPECT_EQ(checkDirExists(nullptr), 0);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
    // Empties the directory again so that the rmdir in TearDown can succeed.
    unlink(file.c_str());
}

// Property texts are copies; a null text is refused and leaves the old one.
TEST(PropertyTest, TextsAreCopies) {
    Property* p = propertyCreate();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(propertyGetName(p), nullptr);
    EXPECT_EQ(propertyGetValue(p), nullptr);
    std::string name = "esiEnable";
    EXPECT_EQ(propertySetName(p, name.c_str()), 1);
    name[0] = 'X';
    EXPECT_STREQ(propertyGetName(p), "esiEnable");
    EXPECT_EQ(propertySetValue(p, "true"), 1);
    EXPECT_EQ(propertySetValue(p, "false"), 1);
    // The refused null must leave the previous text alone, so the value stays "false" from the
    // second set instead of being cleared.
    EXPECT_EQ(propertySetValue(p, nullptr), 0);
    EXPECT_STREQ(propertyGetValue(p), "false");
    EXPECT_EQ(propertySetName(p, nullptr), 0);
    EXPECT_STREQ(propertyGetName(p), "esiEnable");
    EXPECT_EQ(propertyDestroy(p), 1);
    EXPECT_EQ(propertyDestroy(nullptr), 1);
}

}  // namespace
