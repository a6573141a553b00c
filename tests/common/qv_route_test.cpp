/*
 * Pins down what a route owns. Names are copied into the route and go with it, while groups are
 * held as bare pointers that outlive it. The setters answer 1 on success and 0 for null, and a
 * refused null leaves the stored value alone.
 */
#include "qv_route.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {

// Name setters copy, replace, and refuse null without touching the route.
TEST(RouteTest, NamesAreCopiedAndNullIsRefused) {
    Route* route = routeCreate();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(routeGetVhostGroupName(route), nullptr);
    EXPECT_EQ(routeGetUriGroupName(route), nullptr);
    EXPECT_EQ(routeGetServerGroupName(route), nullptr);
    EXPECT_EQ(routeGetVhostGroup(route), nullptr);
    EXPECT_EQ(routeGetUriGroup(route), nullptr);
    EXPECT_EQ(routeGetServerGroup(route), nullptr);

    using Setter = int (*)(Route*, const char*);
    using Getter = const char* (*)(Route*);
    // The three name fields share one contract, so the same steps run over each setter and getter
    // pair.
    const struct {
        Setter set;
        Getter get;
    } fields[] = {{routeSetVhostGroupName, routeGetVhostGroupName},
                  {routeSetUriGroupName, routeGetUriGroupName},
                  {routeSetServerGroupName, routeGetServerGroupName}};
    for (const auto& f : fields) {
        EXPECT_EQ(f.set(route, nullptr), 0);
        EXPECT_EQ(f.get(route), nullptr);
        std::string name = "first";
        EXPECT_EQ(f.set(route, name.c_str()), 1);
        // Changing the source after the call exposes a setter that merely kept the pointer.
        name = "changed";
        EXPECT_STREQ(f.get(route), "first");
        EXPECT_EQ(f.set(route, "second"), 1);
        // Null does not serve to clear a name: "second" stays.
        EXPECT_EQ(f.set(route, nullptr), 0);
        EXPECT_STREQ(f.get(route), "second");
    }
    routeDestroy(route);
    // Destroying null is allowed and reports success.
    EXPECT_EQ(routeDestroy(nullptr), 1);
}

// Null groups are refused with their ERROR; groups are stored and survive the route.
TEST(RouteTest, GroupSettersAndOwnership) {
    LogCapture cap(LOG_TRACE);
    Route* route = routeCreate();
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(routeSetVhostGroup(route, nullptr), 0);
    EXPECT_EQ(routeSetUriGroup(route, nullptr), 0);
    EXPECT_EQ(routeSetServerGroup(route, nullptr), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route"));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_route: routeSetUriGroup: Attempted to set a NULL uri group for route"));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_route: routeSetServerGroup: Attempted to set a NULL server group for route"));

    VhostGroup* vhosts = vhostGroupCreate();
    UriGroup* uris = uriGroupCreate();
    ASSERT_NE(vhosts, nullptr);
    ASSERT_NE(uris, nullptr);
    // The groups need names because the trace lines checked below print them.
    vhostGroupSetName(vhosts, "hosts");
    uriGroupSetName(uris, "uris");
    // the route never looks into its server group: an opaque address stands for one
    int groupStandIn = 0;
    auto* servers = reinterpret_cast<ServerGroup*>(&groupStandIn);
    routeSetServerGroupName(route, "cluster");
    EXPECT_EQ(routeSetVhostGroup(route, vhosts), 1);
    EXPECT_EQ(routeSetUriGroup(route, uris), 1);
    EXPECT_EQ(routeSetServerGroup(route, servers), 1);
    EXPECT_EQ(routeGetVhostGroup(route), vhosts);
    EXPECT_EQ(routeGetUriGroup(route), uris);
    EXPECT_EQ(routeGetServerGroup(route), servers);
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_route: routeSetVhostGroup: Setting the vhost group hosts"));
    EXPECT_TRUE(
        cap.containsAt(LOG_TRACE, "qv_route: routeSetUriGroup: Setting the uri group uris"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE,
                               "qv_route: routeSetServerGroup: Setting the server group cluster"));

    // The route goes first on purpose: had it freed its groups, the reads below would touch freed
    // memory and the two destroy calls would free them twice.
    routeDestroy(route);
    // the groups belong to the configuration and are still whole
    EXPECT_STREQ(vhostGroupGetName(vhosts), "hosts");
    EXPECT_STREQ(uriGroupGetName(uris), "uris");
    vhostGroupDestroy(vhosts);
    uriGroupDestroy(uris);
}

}  // namespace
