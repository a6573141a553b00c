// What an Apache administrator relies on around the routes: TolvaroRouting off
// keeps a <Location> or <Directory> with Apache under a catch-all route, and
// "apachectl -t" reads plugin-cfg.xml as start-up does.
#include <gtest/gtest.h>

#include <string>

#include "apache_harness.h"
#include "program_run.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";

// Everything, on any host, to the application server at `port`.
std::string catchAll(const ApacheServer& httpd, uint16_t port) {
    return httpd.pluginConfig(
        "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
        "  <UriGroup Name=\"all\"><Uri Name=\"/*\"/></UriGroup>\n"
        "  <ServerCluster Name=\"main\"><Server Name=\"s1\"><Transport Hostname=\"127.0.0.1\" "
        "Port=\"" + std::to_string(port) + "\" Protocol=\"http\"/></Server></ServerCluster>\n"
        "  <Route VirtualHostGroup=\"any\" UriGroup=\"all\" ServerCluster=\"main\"/>\n");
}

// Under a /* route, /server-status stays with mod_status and a <Directory>
// that turns routing off is served from the disk; the rest still goes to the
// application server.
TEST(Apache24Admin, RoutingOffKeepsLocationsAndDirectoriesWithApache) {
    ApacheServer httpd(MODULE_DIR);
    TestAppServer app;
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(httpd.writeFile("htdocs/static/hello.txt", "from the disk\n"));
    ApacheConfig config;
    config.pluginConfig = catchAll(httpd, app.port());
    config.extra = "LoadModule status_module /usr/lib/apache2/modules/mod_status.so\n"
                   "<Location /server-status>\n  SetHandler server-status\n"
                   "  TolvaroRouting off\n</Location>\n"
                   "<Directory \"" + httpd.path("htdocs/static") + "\">\n  TolvaroRouting off\n"
                   "</Directory>\n";
    std::string why;
    ASSERT_TRUE(httpd.start(config, &why)) << why << httpd.errorLog();

    HttpReply status = httpExchange(httpd.port(), httpRequest("GET", "/server-status?auto", "localhost"));
    EXPECT_EQ(status.status, 200) << status.raw;
    EXPECT_NE(status.body.find("ServerVersion:"), std::string::npos) << status.body;
    HttpReply file = httpExchange(httpd.port(), httpRequest("GET", "/static/hello.txt", "localhost"));
    EXPECT_EQ(file.status, 200) << file.raw;
    EXPECT_EQ(file.body, "from the disk\n");
    int before = app.requestCount();
    HttpReply routed = httpExchange(httpd.port(), httpRequest("GET", "/anything", "localhost"));
    EXPECT_EQ(routed.status, 200) << routed.raw;
    EXPECT_EQ(app.requestCount(), before + 1);
    EXPECT_EQ(httpd.faults(), "");
}

}  // namespace
