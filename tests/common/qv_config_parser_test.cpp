/*
 * Runs the configuration parser over small XML texts and checks the Config it builds, the messages
 * it logs and the process-wide settings it changes. A typical test makes a LogCapture the current
 * log, passes its text to read(), which writes the file and hands it to readFile(), and then walks
 * the Config with cursor-based getters. The table-driven suites run one body over many rows and
 * print a failing row through PrintTo. The current log, the install root and two flags outlive a
 * reading: SetUp resets the root and the flags, while a test whose file installs a log has to call
 * dropFileLog itself. Servers, routes and top-level properties come back newest first, so the
 * element written last is the first one fetched.
 */
#include "qv_config_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "lib_pattern.h"
#include "log_capture.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_property.h"
#include "qv_reqmetrics.h"
#include "qv_route.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer through this macro, while Clang answers through __has_feature,
// hence the two branches that define the same name.
#define QV_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse the call
// if it stood in the same condition as defined().
#define QV_TEST_LSAN 1
#endif
#endif
#ifdef QV_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

namespace fs = std::filesystem;

// Counts the places where the text occurs, moving on by one character after a hit, so overlapping
// hits count too: "aa" is found twice in "aaa".
int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    // The search ends when find reports npos, which it also does once the start position lies
    // beyond the end of the text.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Works on its own copy of the text and returns it, so the caller's string, for example a table
// row, stays as it was. The searched text must not be empty: find would then succeed at every
// position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains the
    // searched text is not replaced again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One reading of one file; the parser (and its Config) go with it.
struct Reading {
    // Owns the parser, and through it the Config. Groups, servers, routes and properties fetched
    // from config() are borrowed, so a test keeps its Reading alive for as long as it looks at
    // them.
    ConfigParserPtr parser;
    // Stays 0 when no parser could be created; otherwise it holds what configParserParse returned,
    // 1 for a file that was read.
    int ok = 0;
    Config* config() const { return configParserGetConfig(parser.get()); }
    int32_t status() const { return configParserGetStatus(parser.get()); }
};

// A failed parse still hands back its parser, because the failure tests ask that parser for the
// status afterwards.
Reading readFile(const std::string& path) {
    Reading r;
    r.parser.reset(configParserCreate(path.c_str()));
    if (r.parser) r.ok = configParserParse(r.parser.get());
    return r;
}

// Sets the process-wide install root back to none.
void clearInstallRoot() {
    // The exchange takes the pointer out before it is freed, so the global never holds freed
    // memory. With no root set this frees a null pointer, which does nothing.
    free(pluginInstallRoot.exchange(nullptr));
}

// Gives every test its own temporary directory and starts it from the same process-wide settings,
// so that no test sees what an earlier reading left behind.
class ConfigParserTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the unique name over the X characters, so the pattern has to be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/qv_config_parser_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // A reading may set this flag and the next one for the whole process, as
        // ProcessWideSettings shows; without the reset, a value of 1 left by one test would be
        // found by the next.
        fipsEnable.store(0);
        configSetShouldKillWebServerStartUp(0);
        clearInstallRoot();
    }
    void TearDown() override {
        // Done again at the end because the root is a copy that survives the parser; this frees
        // the one the test may have set.
        clearInstallRoot();
        // With an error_code argument remove_all reports a failure through it instead of throwing,
        // so a directory that cannot be removed does not turn into a test failure.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string write(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        // Binary mode keeps the bytes as given, which the CR LF case of the echo test needs. The
        // stream is a temporary, so the file is flushed and closed at the end of this statement,
        // before anybody reads it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Uses one fixed file name, so a second reading in the same test replaces the file of the
    // first. Tests that expect the path in a message build it from dir_ and this name.
    Reading read(const std::string& content) { return readFile(write("plugin-cfg.xml", content)); }

    // The file log a reading installed goes; the capture is current again.
    static void dropFileLog(LogCapture& cap) {
        // Puts the capture's log back and returns the one that was current. Only a log other than
        // the capture's is closed, so a call after a reading that installed nothing is harmless.
        // It must run while the capture still exists.
        Log* installed = qvLog.exchange(cap.log());
        if (installed != cap.log()) logClose(installed);
    }

    // The temporary directory without a trailing slash; it is created in SetUp and removed with
    // its contents in TearDown.
    std::string dir_;
};

// A minimal cluster with one resolvable server, to give routes something to name.
const char* const CLUSTER_A =
    "<ServerCluster Name=\"a\">\n"
    "<Server Name=\"a1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>\n"
    "</ServerCluster>\n";

// One row of the failure table: a file text, the status the parser must report and the messages
// that must appear at ERROR level. Further messages do not fail a row, as each listed line is only
// looked for.
struct FailureCase {
    const char* label;
    const char* content;  // null: the file does not exist
    // Tells a file that cannot be opened (RC_RESOURCE_ERROR) from a file that was opened but
    // refused, which the other rows expect as RC_NOT_FOUND.
    int32_t status;
    std::vector<std::string> lines;  // "{file}" stands for the path
};

// GoogleTest finds this overload by the argument's type and uses it to show the parameter in its
// output; without it the struct would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

// WithParamInterface adds the row to a fixture that already derives from Test, so the rows share
// the directory and the resets of ConfigParserTest.
class ConfigParserFailureTest : public ConfigParserTest,
                                public ::testing::WithParamInterface<FailureCase> {};

// Every failure of the reading gives its status and its exact messages, and
// leaves nothing behind when the parser goes with its partial Config.
TEST_P(ConfigParserFailureTest, FailsWithStatusAndMessages) {
    const FailureCase& c = GetParam();
    LogCapture cap(LOG_TRACE);
    // Built the same way as in write(), because the path is also needed in the row where no file
    // is written at all.
    std::string path = dir_ + "/plugin-cfg.xml";
    if (c.content != nullptr) write("plugin-cfg.xml", c.content);
    // The reading stays alive to the end of the test; when it goes, the partly built Config is
    // released with the parser.
    Reading r = readFile(path);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.status(), c.status);
    // The path differs from run to run, so each expected line has its placeholder filled in before
    // it is compared.
    for (const std::string& line : c.lines)
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, replaceAll(line, "{file}", path))) << line << "\n"
                                                                                 << cap.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigParserFailureTest,
    ::testing::Values(
        FailureCase{
            "MissingFile",
            nullptr,
            RC_RESOURCE_ERROR,
            {"lib_sxp: sxpCreate: Can't open '{file}', OS Err: 2",
             "qv_config_parser: configParserParse: Failed to create the sxpParser object for {file}"}},
        FailureCase{
            "SyntaxError",
            "<Config>\n<Log Name>\n</Config>\n",
            RC_NOT_FOUND,
            {"lib_sxp: sxpParse: Expected '=' token; got '>'. line 2 of {file}",
             "qv_config_parser: configParserParse: Failed to parse the config file {file}"}},
        FailureCase{
            "NegativeWeight",
            "<Config>\n"
            "<ServerCluster Name=\"a\">\n"
            "<Server Name=\"a1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\">"
            "<Property Name=\"Keyring\" Value=\"k\"/></Transport></Server>\n"
            "<Server Name=\"a2\" LoadBalanceWeight=\"-5\"/>\n"
            "</ServerCluster>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleServerStart: LoadBalanceWeight must be a positive integer: -5",
             "lib_sxp: sxpParse: Start element returned FALSE for Server. line 4 of {file}",
             "qv_config_parser: configParserParse: Failed to parse the config file {file}"}},
        FailureCase{
            "NegativeWeightNamedAsWritten",
            "<Config>\n"
            "<ServerCluster Name=\"a\">\n"
            "<Server Name=\"a1\" loadbalanceweight=\"-1\"/>\n"
            "</ServerCluster>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleServerStart: loadbalanceweight must be a positive integer: -1",
             "lib_sxp: sxpParse: Start element returned FALSE for Server. line 3 of {file}",
             "qv_config_parser: configParserParse: Failed to parse the config file {file}"}},
        FailureCase{
            "CloneSeparatorOfTwoCharacters",
            "<Config>\n"
            "<ServerCluster CloneSeparator=\"..\" Name=\"shop\">\n"
            "<Server Name=\"a1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
            "</ServerCluster>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleServerGroupStart: ServerCluster shop: CloneSeparator must be one character, not '..'",
             "lib_sxp: sxpParse: Start element returned FALSE for ServerCluster. line 2 of {file}",
             "qv_config_parser: configParserParse: Failed to parse the config file {file}"}},
        FailureCase{
            "EmptyCloneSeparator",
            "<Config>\n<ServerCluster Name=\"shop\" CloneSeparator=\"\">\n</ServerCluster>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleServerGroupStart: ServerCluster shop: CloneSeparator must be one character, not ''"}},
        FailureCase{
            "UnknownPropertyAttribute",
            "<Config>\n<Property Name=\"a\" Value=\"b\" Colour=\"red\"/>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handlePropertyStart: Unknown attribute: Colour",
             "lib_sxp: sxpParse: Start element returned FALSE for Property. line 2 of {file}"}},
        FailureCase{
            "GroupWithoutServers",
            "<Config>\n<ServerCluster Name=\"c\" RetryInterval=\"5\">\n<PrimaryServers/>\n</ServerCluster>\n"
            "</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers",
             "lib_sxp: sxpParse: End element returned FALSE for ServerCluster. line 4 of {file}"}},
        FailureCase{
            "RouteNamesMissingVhostGroup",
            "<Config>\n<UriGroup Name=\"u\"><Uri Name=\"/*\"/></UriGroup>\n"
            "<ServerCluster Name=\"a\">\n"
            "<Server Name=\"a1\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
            "</ServerCluster>\n"
            "<Route VirtualHostGroup=\"vg\" UriGroup=\"u\" ServerCluster=\"a\"/>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config: configGetVhostGroup: Failed to find vhost group for vg",
             "qv_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route",
             "qv_config_parser: resolveConfigRoutes: Failed to set the vhost group",
             "lib_sxp: sxpParse: End element returned FALSE for Config. line 7 of {file}"}},
        FailureCase{
            "RouteNamesVhostGroupInOtherCase",
            "<Config>\n<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>\n"
            "<Route VirtualHostGroup=\"Hosts\"/>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config: configGetVhostGroup: Failed to find vhost group for Hosts",
             "qv_route: routeSetVhostGroup: Attempted to set a NULL vhost group for route",
             "qv_config_parser: resolveConfigRoutes: Failed to set the vhost group"}},
        FailureCase{"RouteNamesMissingUriGroup",
                    "<Config>\n<Route UriGroup=\"nope\"/>\n</Config>\n",
                    RC_NOT_FOUND,
                    {"qv_config: configGetUriGroup: Failed to find uri group for nope",
                     "qv_route: routeSetUriGroup: Attempted to set a NULL uri group for route",
                     "qv_config_parser: resolveConfigRoutes: Failed to set the uri group"}},
        FailureCase{
            "RouteNamesMissingServerGroup",
            "<Config>\n<Route ServerGroup=\"nope\"/>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config: configGetServerGroup: Failed to find server group for nope",
             "qv_route: routeSetServerGroup: Attempted to set a NULL server group for route",
             "qv_config_parser: resolveConfigRoutes: Failed to set the server group"}},
        FailureCase{
            "InvalidTrustedProxy",
            "<Config>\n<TrustedProxyGroup>\n<TrustedProxy Name=\"127.0.0.1\"/>\n"
            "<TrustedProxy Name=\"[::1\"/>\n</TrustedProxyGroup>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_trusted_proxy: tproxySetHostname: invalid IPv6 format |[::1|",
             "lib_sxp: sxpParse: End element returned FALSE for TrustedProxy. line 4 of {file}"}},
        FailureCase{
            "FilterValueWithoutValue",
            "<Config>\n<RequestMetrics rmEnabled=\"true\">\n<filters type=\"URI\" enable=\"true\">\n"
            "<filterValues enable=\"true\"/>\n</filters>\n</RequestMetrics>\n</Config>\n",
            RC_NOT_FOUND,
            {"lib_sxp: sxpParse: Start element returned FALSE for filterValues. line 4 of {file}"}},
        FailureCase{
            "FilterValuesAfterTheirFilters",
            "<Config>\n<RequestMetrics rmEnabled=\"true\">\n<filters type=\"JMS\" enable=\"true\"/>\n"
            "<filterValues value=\"q\" enable=\"true\"/>\n</RequestMetrics>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleFilterValuesStart: filterValues element outside of a filters element"}},
        FailureCase{
            "UnresolvableTransport",
            "<Config>\n<ServerCluster Name=\"a\">\n<Server Name=\"a1\">\n"
            "<Transport Hostname=\"no-such-host.invalid\" Port=\"9080\"/>\n</Server>\n</ServerCluster>\n"
            "</Config>\n",
            RC_NOT_FOUND,
            {"qv_server: serverAddTransport: Failed to initialize server address",
             "lib_sxp: sxpParse: End element returned FALSE for Transport. line 4 of {file}"}},
        FailureCase{"RootIsNotConfig",
                    "<Settings>\n<Server Name=\"x\"/>\n</Settings>\n",
                    RC_NOT_FOUND,
                    {"qv_config_parser: handleEndElement: current config is NULL",
                     "lib_sxp: sxpParse: End element returned FALSE for Server. line 2 of {file}"}},
        FailureCase{
            "VirtualHostOutsideGroup",
            "<Config>\n<VirtualHost Name=\"*:80\"/>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleVhostEnd: VirtualHost element outside of a VirtualHostGroup element"}},
        FailureCase{
            "RouteAfterTheConfigElement",
            "<Settings>\n<Config>\n<UriGroup Name=\"u\"><Uri Name=\"/app/*\"/></UriGroup>\n"
            "<Route UriGroup=\"u\"/>\n</Config>\n"
            "<Route UriGroup=\"nope\" ServerCluster=\"nope\"/>\n</Settings>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleStartElement: Route element after the end of the Config element",
             "lib_sxp: sxpParse: Start element returned FALSE for Route. line 6 of {file}"}},
        // An element that started before the Config element ends after its
        // names were resolved: it must not join the Config unresolved.
        FailureCase{
            "RouteAroundTheConfigElement",
            "<Settings>\n<Route UriGroup=\"nope\" ServerCluster=\"nope\">\n<Config>\n</Config>\n"
            "</Route>\n</Settings>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleEndElement: Route element encloses the Config element",
             "lib_sxp: sxpParse: End element returned FALSE for Route. line 5 of {file}"}},
        FailureCase{
            "ClusterAroundTheConfigElement",
            "<Settings>\n<ServerCluster Name=\"a\">\n<Config>\n"
            "<Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
            "<PrimaryServers><Server Name=\"s\"/></PrimaryServers>\n</Config>\n"
            "</ServerCluster>\n</Settings>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleEndElement: ServerCluster element encloses the Config element",
             "lib_sxp: sxpParse: End element returned FALSE for ServerCluster. line 7 of {file}"}},
        FailureCase{
            "NestedCluster",
            "<Config>\n<ServerCluster Name=\"a\">\n<ServerCluster Name=\"b\">\n</ServerCluster>\n"
            "</ServerCluster>\n</Config>\n",
            RC_NOT_FOUND,
            {"qv_config_parser: handleStartElement: ServerCluster element inside another element of its kind"}}),
    [](const ::testing::TestParamInfo<FailureCase>& param) {
        // The label becomes part of the test's name, so it has to be unique within the table and
        // made of letters and digits only.
        return std::string(param.param.label);
    });

using ConfigGetter = int32_t (*)(Config*);

// One row: attributes, the getter that shows their effect and the value it must return. The
// getters share one signature, so a row can name the function directly.
struct ConfigAttributeCase {
    const char* attributes;  // written into the Config start tag
    // Called with the Config of a successful reading, while the Reading that owns it is still
    // alive.
    ConfigGetter getter;
    int32_t expected;
};

// Shows the row as the start tag it produces, so a failure can be read without looking up the
// row's index.
void PrintTo(const ConfigAttributeCase& c, std::ostream* os) {
    *os << "<Config " << c.attributes << ">";
}

// Takes its rows from the table below; each row is a reading of its own, so no attribute can
// influence another row.
class ConfigAttributeTest : public ConfigParserTest,
                            public ::testing::WithParamInterface<ConfigAttributeCase> {};

// Each Config attribute reaches its setting; booleans are true only for "True" in any case.
TEST_P(ConfigAttributeTest, SetsTheSetting) {
    const ConfigAttributeCase& c = GetParam();
    LogCapture cap(LOG_ERROR);
    // An empty attribute text gives a bare Config element, which is how the table checks the
    // defaults.
    Reading r = read(std::string("<Config ") + c.attributes + ">\n</Config>\n");
    // ASSERT stops here when the reading failed, since the getter would otherwise be asked about a
    // Config that is incomplete.
    ASSERT_EQ(r.ok, 1) << cap.dump();
    EXPECT_EQ(c.getter(r.config()), c.expected) << c.attributes;
}

// Rows with an empty text give the default beside the rows that change it. A boolean that is on by
// default is switched off by any text other than true, so AcceptAllContent="yes" gives 0. Numbers
// take a leading space and sign and stop at the first other character, so " +30s" gives 30.
// HTTPMaxHeaders is capped, 5000 becoming 4000. ResponseChunkSize is written in units of 1024
// bytes: 32 gives 32768, and 2000000 gives 2048000000, which still fits an int32_t.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigAttributeTest,
    ::testing::Values(
        ConfigAttributeCase{"", configGetRefreshInterval, 60},
        ConfigAttributeCase{"RefreshInterval=\"-1\"", configGetRefreshInterval, -1},
        ConfigAttributeCase{"RefreshInterval=\" +30s\"", configGetRefreshInterval, 30},
        ConfigAttributeCase{"", configGetMaximumHeaders, 300},
        ConfigAttributeCase{"HTTPMaxHeaders=\"25\"", configGetMaximumHeaders, 25},
        ConfigAttributeCase{"HTTPMaxHeaders=\"5000\"", configGetMaximumHeaders, 4000},
        ConfigAttributeCase{"", configGetResponseChunkSize, 0},
        ConfigAttributeCase{"ResponseChunkSize=\"32\"", configGetResponseChunkSize, 32 * 1024},
        ConfigAttributeCase{"ResponseChunkSize=\"2000000\"", configGetResponseChunkSize,
                            2000000 * 1024},
        ConfigAttributeCase{"", configGetAcceptAllContent, 1},
        ConfigAttributeCase{"AcceptAllContent=\"yes\"", configGetAcceptAllContent, 0},
        ConfigAttributeCase{"AcceptAllContent=\"TRUE\"", configGetAcceptAllContent, 1},
        ConfigAttributeCase{"", configGetAutoSecurity, 1},
        ConfigAttributeCase{"AutoSecurity=\"1\"", configGetAutoSecurity, 0},
        ConfigAttributeCase{"", configGetCertValidate, 1},
        ConfigAttributeCase{"certificate_validation_strict_rfc5280=\"false\"",
                            configGetCertValidate, 0},
        ConfigAttributeCase{"", configShouldDisableASNagle, 0},
        ConfigAttributeCase{"ASDisableNagle=\"true\"", configShouldDisableASNagle, 1},
        ConfigAttributeCase{"IISDisableNagle=\"True\"", configShouldDisableIISNagle, 1},
        ConfigAttributeCase{"IISDisableFlushFlag=\"True\"", configShouldDisableIISFlushFlag, 1},
        ConfigAttributeCase{"ChunkedResponse=\"True\"", configGetChunkedResponse, 1},
        ConfigAttributeCase{"VHostMatchingCompat=\"True\"", configUsePhysicalPortForMatching, 1},
        ConfigAttributeCase{"TrustedProxyEnable=\"tRuE\"", configGetTrustedProxyEnable, 1},
        ConfigAttributeCase{"MarkBusyDown=\"True\"", configGetBusyDown, 1},
        ConfigAttributeCase{"SSLConsolidate=\"True\"", configGetSSLConsolidation, 1},
        ConfigAttributeCase{"StrictSecurity=\"True\"", configGetStrictSecurity, 1},
        ConfigAttributeCase{"FailoverToNext=\"True\"", configGetFailoverToNext, 1},
        ConfigAttributeCase{"FailoverToNext=\"on\"", configGetFailoverToNext, 0},
        ConfigAttributeCase{"RX400ConvertQueryStringToJobCCSID=\"True\"",
                            configGetRX400ConvertQueryStringToJobCCSID, 1},
        ConfigAttributeCase{"AppServerPortPreference=\"WebServerPort\"", configGetAppserverPortPref,
                            1},
        ConfigAttributeCase{"AppServerPortPreference=\"hostHeader\"", configGetAppserverPortPref,
                            0},
        ConfigAttributeCase{"IISPluginPriority=\"LOW\"", configGetIISPriority, 2},
        ConfigAttributeCase{"IISPluginPriority=\"medium\"", configGetIISPriority, 1},
        // written twice: the one written first is applied last and wins
        ConfigAttributeCase{"RefreshInterval=\"10\" RefreshInterval=\"20\"",
                            configGetRefreshInterval, 10}));

// The values the reader does not accept are logged and replaced by their defaults.
TEST_F(ConfigParserTest, UnusableConfigValuesAreLoggedAndDefaulted) {
    // Captures down to TRACE because three of the four expected messages are warnings, which a
    // capture at ERROR is not meant to collect.
    LogCapture cap(LOG_TRACE);
    Reading r = read(
        "<Config ResponseChunkSize=\"0\" AppServerPortPreference=\"portly\" IISPluginPriority=\"urgent\" "
        "Flavour=\"mint\"></Config>\n");
    // None of the four values is a reason to refuse the file: the reading succeeds and each
    // setting falls back on its own.
    ASSERT_EQ(r.ok, 1) << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_config_parser: handleConfigStart: ResponseSizeChunk invalid, using default value of 64k."));
    // 64 times 1024. Writing "0" is therefore not the same as leaving the attribute out, which
    // keeps the value 0 according to the attribute table.
    EXPECT_EQ(configGetResponseChunkSize(r.config()), 65536);
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING,
        "qv_config_parser: 'portly' is not a recognized AppServerPortPreference value, defaulting to 'HostHeader'"));
    // The same value that the table expects for "hostHeader".
    EXPECT_EQ(configGetAppserverPortPref(r.config()), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING,
        "qv_config_parser: 'urgent' is not a recognized IISPluginPriority level, defaulting to 'HIGH'"));
    // 0 is the HIGH level; the attribute table has 1 for medium and 2 for LOW.
    EXPECT_EQ(configGetIISPriority(r.config()), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING,
        "qv_config_parser: handleConfigStart: Unknown property Flavour.  It will be ignored."));
}

// The process-wide settings are written by the reading.
TEST_F(ConfigParserTest, ProcessWideSettings) {
    LogCapture cap(LOG_ERROR);
    Reading r =
        read("<Config FIPSEnable=\"True\" KillWebServerStartUpOnParseErr=\"true\"></Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    // Neither setting is asked of r.config(): they belong to the process. SetUp stored 0 in both,
    // so a 1 found here must come from this reading.
    EXPECT_EQ(fipsEnable.load(), 1);
    EXPECT_EQ(configGetShouldKillWebServerStartUp(), 1);
}

// The PKCS texts are kept by the Config.
TEST_F(ConfigParserTest, PkcsTexts) {
    LogCapture cap(LOG_ERROR);
    Reading r =
        read("<Config SSLPKCSdriver=\"/opt/pkcs/lib.so\" SSLPKCSpassword=\"s3cret\"></Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    // Compares the characters and not the pointers, while r still holds the Config that answers.
    EXPECT_STREQ(configGetPKCSDriver(r.config()), "/opt/pkcs/lib.so");
    EXPECT_STREQ(configGetPKCSPassword(r.config()), "s3cret");
}

using GroupGetter = int32_t (*)(ServerGroup*);

// Gives the separator the GroupGetter signature, so that it can stand in the table beside the
// numeric getters and be compared with a character constant such as '+'.
int32_t affinitySeparator(ServerGroup* group) {
    return serverGroupGetAffinitySeparator(group);
}

// One row with attributes on two levels, because some group settings start from a value of the
// surrounding Config.
struct GroupAttributeCase {
    // Empty in most rows; it is filled in where the row checks a setting that the group takes over
    // from its Config.
    const char* configAttributes;
    const char* groupAttributes;
    GroupGetter getter;
    int32_t expected;
};

// Prints both start tags, as a row's result may depend on the Config attributes as much as on
// those of the group.
void PrintTo(const GroupAttributeCase& c, std::ostream* os) {
    *os << "<Config " << c.configAttributes << "><ServerCluster " << c.groupAttributes << ">";
}

// Shares the fixture's directory and resets; a row describes one Config that holds one group.
class GroupAttributeTest : public ConfigParserTest,
                           public ::testing::WithParamInterface<GroupAttributeCase> {};

// ServerCluster attributes, the three inverted booleans among them, and the
// Config defaults the group takes over while its attributes are applied.
TEST_P(GroupAttributeTest, SetsTheSetting) {
    const GroupAttributeCase& c = GetParam();
    LogCapture cap(LOG_ERROR);
    // The server is there in every row because a ServerCluster that ends without a server makes
    // the whole reading fail.
    Reading r = read(
        std::string("<Config ") + c.configAttributes + ">\n<ServerCluster " + c.groupAttributes +
        ">\n<Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
        "</ServerCluster>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ListElement* cursor = nullptr;
    // Takes the first group instead of asking by name, since many rows give the group no Name
    // attribute.
    ServerGroup* group = configGetFirstServerGroup(r.config(), &cursor);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(c.getter(group), c.expected) << c.configAttributes << " / " << c.groupAttributes;
}

// The three inverted booleans change only on "false" in any case, so RemoveSpecialHeaders="no"
// leaves 1. A written CloneSeparator wins over CloneSeparatorChange in either order. Sizes are in
// units of 1024: 10 gives 10240, and 99999999 would exceed an int32_t and is held at INT32_MAX.
// The last rows show when a Config default is taken over: it happens while attributes are applied,
// so a group with a Name gets FailoverToNext 1 and a group with no attributes keeps 0.
INSTANTIATE_TEST_SUITE_P(
    Table, GroupAttributeTest,
    ::testing::Values(
        GroupAttributeCase{"", "Name=\"g\"", serverGroupRemoveSpecialHeaders, 1},
        GroupAttributeCase{"", "RemoveSpecialHeaders=\"no\"", serverGroupRemoveSpecialHeaders, 1},
        GroupAttributeCase{"", "RemoveSpecialHeaders=\"FALSE\"", serverGroupRemoveSpecialHeaders,
                           0},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupUsesAlternateCloneSeparator, 0},
        GroupAttributeCase{"", "CloneSeparatorChange=\"yes\"",
                           serverGroupUsesAlternateCloneSeparator, 1},
        GroupAttributeCase{"", "CloneSeparatorChange=\"false\"",
                           serverGroupUsesAlternateCloneSeparator, 0},
        GroupAttributeCase{"", "Name=\"g\"", affinitySeparator, ':'},
        GroupAttributeCase{"", "CloneSeparatorChange=\"true\"", affinitySeparator, '+'},
        GroupAttributeCase{"", "CloneSeparator=\".\"", affinitySeparator, '.'},
        GroupAttributeCase{"", "cloneseparator=\"+\"", affinitySeparator, '+'},
        GroupAttributeCase{"", "CloneSeparator=\".\" CloneSeparatorChange=\"true\"",
                           affinitySeparator, '.'},
        GroupAttributeCase{"", "CloneSeparatorChange=\"true\" CloneSeparator=\":\"",
                           affinitySeparator, ':'},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupIgnoreAffinityRequests, 1},
        GroupAttributeCase{"", "IgnoreAffinityRequests=\"x\"", serverGroupIgnoreAffinityRequests,
                           1},
        GroupAttributeCase{"", "IgnoreAffinityRequests=\"False\"",
                           serverGroupIgnoreAffinityRequests, 0},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupGetLoadBalance, 1},
        GroupAttributeCase{"", "LoadBalance=\"random\"", serverGroupGetLoadBalance, 2},
        GroupAttributeCase{"", "LoadBalance=\"ROUND ROBIN\"", serverGroupGetLoadBalance, 1},
        GroupAttributeCase{"", "LoadBalance=\"Weighted\"", serverGroupGetLoadBalance, 1},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupGetRetryInterval, 60},
        GroupAttributeCase{"", "RetryInterval=\"30\"", serverGroupGetRetryInterval, 30},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupGetServerIOTimeoutRetry, -1},
        GroupAttributeCase{"", "ServerIOTimeoutRetry=\"2\"", serverGroupGetServerIOTimeoutRetry, 2},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupGetPostSizeLimit, -1},
        GroupAttributeCase{"", "PostSizeLimit=\"10\"", serverGroupGetPostSizeLimit, 10240},
        GroupAttributeCase{"", "Name=\"g\"", serverGroupGetPostBufferSize, 65536},
        GroupAttributeCase{"", "PostBufferSize=\"8\"", serverGroupGetPostBufferSize, 8192},
        GroupAttributeCase{"", "PostBufferSize=\"0\"", serverGroupGetPostBufferSize, 0},
        GroupAttributeCase{"", "PostBufferSize=\"99999999\"", serverGroupGetPostBufferSize,
                           INT32_MAX},
        GroupAttributeCase{"", "GetDWLMTable=\"True\"", serverGroupGetDWLMTable, 1},
        GroupAttributeCase{"FailoverToNext=\"True\"", "Name=\"g\"", serverGroupGetFailoverToNext,
                           1},
        GroupAttributeCase{"FailoverToNext=\"True\"", "", serverGroupGetFailoverToNext, 0},
        GroupAttributeCase{"MarkBusyDown=\"True\"", "Name=\"g\"", serverGroupGetBusyDown, 1},
        GroupAttributeCase{"MarkBusyDown=\"True\"", "", serverGroupGetBusyDown, 0}));

// Server and Transport attributes with their defaults.
TEST_F(ConfigParserTest, ServerAndTransportAttributes) {
    LogCapture cap(LOG_ERROR);
    // The first server gives only its name and shows the defaults; the second sets every attribute
    // checked below, partly to values at the edge of their range.
    Reading r = read(
        "<Config>\n<ServerCluster Name=\"c\">\n"
        "<Server Name=\"plain\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/></Server>\n"
        "<Server Name=\"tuned\" CloneID=\"c2\" LoadBalanceWeight=\"0\" WaitForContinue=\"true\" "
        "ExtendedHandshake=\"TRUE\" ConnectTimeout=\"5000000000\" ServerIOTimeout=\"-120\" MaxConnections=\"7\">"
        "<Transport Hostname=\"127.0.0.1\" Port=\"9081\" ConnectionTTL=\"0\"/></Server>\n"
        "</ServerCluster>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ServerGroup* group = configGetServerGroup(r.config(), "c");
    ASSERT_NE(group, nullptr);
    // One server with a CloneID is enough for the group to have session affinity; "plain" has
    // none.
    EXPECT_EQ(serverGroupHasSessionAffinity(group), 1);

    ListElement* cursor = nullptr;
    Server* tuned = serverGroupGetFirstServer(group, &cursor);  // written last, so first
    Server* plain = serverGroupGetNextServer(group, &cursor);
    ASSERT_STREQ(serverGetName(tuned), "tuned");
    ASSERT_STREQ(serverGetName(plain), "plain");

    // From here to the transport checks the values are the defaults, since "plain" was written
    // without the attributes.
    EXPECT_EQ(serverGetWLBMaxWt(plain), 1);
    EXPECT_EQ(serverGetWaitForContinue(plain), 0);
    EXPECT_EQ(serverGetUseExtendedHandshake(plain), 0);
    EXPECT_EQ(serverGetConnectTimeout(plain), 0);
    // 900 is the timeout of a server that names none; its companion flag in the next line is then
    // 0.
    EXPECT_EQ(serverGetServerIOTimeout(plain, nullptr), 900);
    EXPECT_EQ(serverGetServerIOTimeoutDown(plain, nullptr), 0);
    EXPECT_EQ(plain->maxConnections, 0);
    // A CloneID that is not written is a null pointer and not an empty text, so code that uses it
    // has to test for null.
    EXPECT_EQ(serverGetCloneID(plain), nullptr);
    // A cursor of its own for the transports, so that the walk over the servers keeps its place.
    ListElement* tc = nullptr;
    Transport* t = serverGetFirstTransport(plain, &tc);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(transportGetHostname(t), "127.0.0.1");
    EXPECT_EQ(transportGetPort(t), 9080);
    EXPECT_STREQ(transportGetProtocol(t), "http");
    // The default when ConnectionTTL is absent. The second server's "0" is kept as 0 and not
    // replaced by this default.
    EXPECT_EQ(transportGetConnectionTTL(t), 28);

    EXPECT_STREQ(serverGetCloneID(tuned), "c2");
    // A weight of 0 is accepted and kept; only negative weights are refused, as the NegativeWeight
    // rows of the failure table show.
    EXPECT_EQ(serverGetWLBMaxWt(tuned), 0);
    EXPECT_EQ(serverGetWaitForContinue(tuned), 1);
    EXPECT_EQ(serverGetUseExtendedHandshake(tuned), 1);
    // Larger than an int32_t can hold (2147483647), so the value shows that the timeout is read
    // and kept in a wider type.
    EXPECT_EQ(serverGetConnectTimeout(tuned), 5000000000LL);
    // The sign is split off: "-120" gives a timeout of 120 seconds' worth of value, and the minus
    // is kept as the flag checked in the next line.
    EXPECT_EQ(serverGetServerIOTimeout(tuned, nullptr), 120);
    EXPECT_EQ(serverGetServerIOTimeoutDown(tuned, nullptr), 1);
    EXPECT_EQ(tuned->maxConnections, 7);
    // Fetching the first transport sets the cursor anew, so the one used for the other server can
    // be passed again.
    EXPECT_EQ(transportGetConnectionTTL(serverGetFirstTransport(tuned, &tc)), 0);
}

// Each transport carries its own configuration's "ASDisableNagle", so a request
// never reads it from the published configuration that a reload may replace.
TEST_F(ConfigParserTest, TransportsCarryTheirConfigurationsNagleSetting) {
    // Both values are tried so that a transport with a fixed setting could not pass.
    for (const char* value : {"false", "true"}) {
        // Adds the value to the failure output of this round, as both rounds run the same lines.
        SCOPED_TRACE(value);
        LogCapture cap(LOG_ERROR);
        Reading r = read(std::string("<Config ASDisableNagle=\"") + value +
                         "\">\n<ServerCluster Name=\"c\">\n"
                         "<Server Name=\"s\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
                         "</ServerCluster>\n</Config>\n");
        ASSERT_EQ(r.ok, 1) << cap.dump();
        ListElement* cursor = nullptr;
        // A fresh walk per reading: servers and cursors of the previous round went away with its
        // Config.
        Server* server = serverGroupGetFirstServer(configGetServerGroup(r.config(), "c"), &cursor);
        ASSERT_NE(server, nullptr);
        ListElement* tc = nullptr;
        // The comparison gives a bool, which equals the 0 or 1 held by the transport.
        EXPECT_EQ(serverGetFirstTransport(server, &tc)->disableNagle, std::string(value) == "true");
    }
}

// Weights are divided by their greatest common divisor; zeros stay zero; a
// lone server keeps its weight as written.
TEST_F(ConfigParserTest, WeightNormalisation) {
    // Weights and results are in the order of the file; index i belongs to the server named "s"
    // followed by i.
    struct Case {
        std::vector<int> weights;
        std::vector<int> expected;
        int divisor;  // 0: no message (a single server)
    };
    // In the first row 200, 100 and 50 share 50, which leaves 4, 2 and 1. In {3, 0} just one
    // weight is not zero, so the divisor is 1 and 3 stays 3 instead of shrinking to 1. Two zeros
    // also give the divisor 1, so nothing is ever divided by zero.
    const Case cases[] = {
        {{200, 100, 50}, {4, 2, 1}, 50},
        {{4, 6}, {2, 3}, 2},
        {{3, 0}, {3, 0}, 1},
        {{0, 0}, {0, 0}, 1},
        {{7, 5}, {7, 5}, 1},
        {{10}, {10}, 0},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that a message from an earlier case cannot satisfy this
        // one; TRACE level because the message is logged at DEBUG.
        LogCapture cap(LOG_TRACE);
        std::ostringstream file;
        file << "<Config>\n<ServerCluster Name=\"w\">\n";
        for (size_t i = 0; i < c.weights.size(); ++i)
            file << "<Server Name=\"s" << i << "\" LoadBalanceWeight=\"" << c.weights[i]
                 << "\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n";
        file << "</ServerCluster>\n</Config>\n";
        Reading r = read(file.str());
        ASSERT_EQ(r.ok, 1) << cap.dump();
        ServerGroup* group = configGetServerGroup(r.config(), "w");
        // For every weight the server is looked up by name, because the group's list runs from the
        // newest server to the oldest and its positions do not match the index.
        for (size_t i = 0; i < c.weights.size(); ++i) {
            std::string name = std::string("s").append(std::to_string(i));
            ListElement* cursor = nullptr;
            for (Server* s = serverGroupGetFirstServer(group, &cursor); s != nullptr;
                 s = serverGroupGetNextServer(group, &cursor)) {
                if (name == serverGetName(s)) {
                    EXPECT_EQ(serverGetWLBMaxWt(s), c.expected[i]) << name;
                }
            }
        }
        // The message names the group and the divisor, and it is also logged when the divisor is
        // 1.
        std::string message =
            "qv_config_parser: normalizeServerGroupWeights: Weights for w reduced by " +
            std::to_string(c.divisor) + ".";
        if (c.divisor != 0) {
            EXPECT_TRUE(cap.containsAt(LOG_DEBUG, message)) << cap.dump();
        } else {
            // The mere function name must be missing: for a single server no weight message is
            // written at all.
            EXPECT_FALSE(cap.containsFragment("normalizeServerGroupWeights"));
        }
    }
}

// The binary greatest common divisor and its reduction over a set of weights.
TEST(ConfigParserGcd, Values) {
    // Zero acts as neutral on either side, so a running divisor may start from it or meet it
    // without being lost.
    EXPECT_EQ(gcd(0, 9), 9u);
    EXPECT_EQ(gcd(9, 0), 9u);
    // 48 is 6 times 8 and 18 is 6 times 3; 8 and 3 have no common factor left.
    EXPECT_EQ(gcd(48, 18), 6u);
    EXPECT_EQ(gcd(17, 5), 1u);
    // The highest bit of an unsigned 32-bit number and a smaller power of two: the smaller one is
    // the result, and no bit is lost on the way.
    EXPECT_EQ(gcd(1u << 31, 1u << 20), 1u << 20);
    const uint32_t none[] = {0, 0, 0};
    // With no weight above zero the result is 1, which makes it usable as a divisor without a
    // further test.
    EXPECT_EQ(gcdReduce(none, 3), 1u);
    const uint32_t some[] = {0, 12, 18, 0, 30};
    // Zeros are passed over: what counts is 12, 18 and 30, which share 6.
    EXPECT_EQ(gcdReduce(some, 5), 6u);
    const uint32_t lone[] = {0, 12};
    // A single weight above zero gives 1 and not the weight itself; this is the rule behind the
    // {3, 0} row of WeightNormalisation.
    EXPECT_EQ(gcdReduce(lone, 2), 1u);
}

// Routes find their groups by name; an absent name leaves the group null; of
// two groups with one name, the one written later is taken.
TEST_F(ConfigParserTest, RoutesAreResolved) {
    LogCapture cap(LOG_ERROR);
    // The two groups named "uris" differ only in their URI, which tells later which of them was
    // chosen. The last Route names a server group alone and uses the other spelling of that
    // attribute.
    Reading r =
        read(std::string("<Config>\n") +
             "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"*:80\"/></VirtualHostGroup>\n"
             "<UriGroup Name=\"uris\"><Uri Name=\"/old/*\"/></UriGroup>\n"
             "<UriGroup Name=\"uris\"><Uri Name=\"/new/*\"/></UriGroup>\n" +
             CLUSTER_A +
             "<Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"a\"/>\n"
             "<Route ServerGroup=\"a\"/>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ListElement* cursor = nullptr;
    // Routes come newest first, so the one with a single attribute, although written last, is
    // fetched before the complete one.
    Route* partial = configGetFirstRoute(r.config(), &cursor);
    Route* full = configGetNextRoute(r.config(), &cursor);
    ASSERT_NE(full, nullptr);
    // Compares pointers: the route refers to the very group that the Config holds and not to a
    // copy.
    EXPECT_EQ(routeGetVhostGroup(full), configGetVhostGroup(r.config(), "hosts"));
    ASSERT_NE(routeGetUriGroup(full), nullptr);
    ListElement* uc = nullptr;
    EXPECT_STREQ(uriGetName(uriGroupGetFirstUri(routeGetUriGroup(full), &uc)), "/new");
    EXPECT_STREQ(serverGroupGetName(routeGetServerGroup(full)), "a");
    // An attribute that is left out is no error, whereas a name that finds no group makes the
    // whole reading fail.
    EXPECT_EQ(routeGetVhostGroup(partial), nullptr);
    EXPECT_EQ(routeGetUriGroup(partial), nullptr);
    // ServerGroup and ServerCluster are two spellings of one attribute, so both routes point to
    // the same group.
    EXPECT_EQ(routeGetServerGroup(partial), routeGetServerGroup(full));
}

// Many routes naming a few groups: each name gives the group written last
// under exactly that name (names are compared with regard to case), for
// every kind of group.
TEST_F(ConfigParserTest, RoutesTakeTheLastGroupWrittenUnderTheirName) {
    LogCapture cap(LOG_ERROR);
    // Builds a cluster with one server whose name marks the cluster, as the clusters' own names
    // repeat or differ only in case.
    auto cluster = [](const char* name, const char* server) {
        return std::string("<ServerCluster Name=\"") + name + "\"><Server Name=\"" + server +
               "\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server></ServerCluster>\n";
    };
    // Two groups share a name exactly and a third differs in its first letter. The URI groups are
    // in the reverse order on purpose: "Uris" is written after "uris", so a lookup without regard
    // to case would give "/cased" where "/last" is expected.
    std::string text =
        "<Config>\n"
        "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"first:80\"/></VirtualHostGroup>\n"
        "<VirtualHostGroup Name=\"Hosts\"><VirtualHost Name=\"cased:80\"/></VirtualHostGroup>\n"
        "<VirtualHostGroup Name=\"hosts\"><VirtualHost Name=\"last:80\"/></VirtualHostGroup>\n"
        "<UriGroup Name=\"uris\"><Uri Name=\"/last\"/></UriGroup>\n"
        "<UriGroup Name=\"Uris\"><Uri Name=\"/cased\"/></UriGroup>\n" +
        cluster("a", "first") + cluster("A", "cased") + cluster("a", "last");
    for (int i = 0; i < 50; ++i)
        text += "<Route VirtualHostGroup=\"hosts\" UriGroup=\"uris\" ServerCluster=\"a\"/>\n";
    // Written after the fifty others and asks for the names in the other case, which must lead to
    // the groups marked "cased".
    text += "<Route VirtualHostGroup=\"Hosts\" UriGroup=\"Uris\" ServerCluster=\"A\"/>\n";
    text += "</Config>\n";
    Reading r = read(text);
    ASSERT_EQ(r.ok, 1) << cap.dump();
    // The capture holds errors only, so an empty list means that no lookup failed on the way.
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();

    // Names the chosen group by its first entry; this and the next two helpers open a cursor of
    // their own, so the walk over the routes is not disturbed.
    auto firstVhost = [](Route* route) {
        ListElement* c = nullptr;
        return std::string(
            vhostGetHostname(vhostGroupGetFirstVhost(routeGetVhostGroup(route), &c)));
    };
    // These URIs have no wildcard and so get no exact twin; the first entry is the one that was
    // written.
    auto firstUri = [](Route* route) {
        ListElement* c = nullptr;
        return std::string(uriGetName(uriGroupGetFirstUri(routeGetUriGroup(route), &c)));
    };
    auto firstServer = [](Route* route) {
        ListElement* c = nullptr;
        return std::string(
            serverGetName(serverGroupGetFirstServer(routeGetServerGroup(route), &c)));
    };
    ListElement* cursor = nullptr;
    Route* cased = configGetFirstRoute(r.config(), &cursor);  // written last
    ASSERT_NE(cased, nullptr);
    EXPECT_EQ(firstVhost(cased), "cased");
    EXPECT_EQ(firstUri(cased), "/cased");
    EXPECT_EQ(firstServer(cased), "cased");
    int routes = 0;
    // Goes on with the cursor that has passed the newest route, so the loop sees only the fifty
    // routes written before it.
    for (Route* route = configGetNextRoute(r.config(), &cursor); route != nullptr;
         route = configGetNextRoute(r.config(), &cursor), ++routes) {
        EXPECT_EQ(firstVhost(route), "last");
        EXPECT_EQ(firstUri(route), "/last");
        EXPECT_EQ(firstServer(route), "last");
    }
    // The count makes sure that the loop ran; with an empty walk the checks inside it would pass
    // without having compared anything.
    EXPECT_EQ(routes, 50);
}

// The two functions decide which list is walked, so the same loop reads a group's full, primary or
// backup list. The names are returned in list order, and that order is part of what the tests
// compare.
std::vector<std::string> serverNames(Server* (*first)(ServerGroup*, ListElement**),
                                     Server* (*next)(ServerGroup*, ListElement**),
                                     ServerGroup* group) {
    std::vector<std::string> names;
    // The first call sets the cursor and each later call moves it on; a null server ends the walk.
    ListElement* cursor = nullptr;
    for (Server* s = first(group, &cursor); s != nullptr; s = next(group, &cursor))
        names.push_back(serverGetName(s));
    return names;
}

// Primary and backup lists name servers without regard to case and keep the
// file's order; a name without a server is logged and skipped.
TEST_F(ConfigParserTest, PrimaryAndBackupLists) {
    LogCapture cap(LOG_ERROR);
    // The primary list spells the names in other cases, puts the second server first and holds one
    // name that no server has.
    Reading r = read(
        "<Config>\n<ServerCluster Name=\"c\">\n"
        "<Server Name=\"Server1\"><Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server>\n"
        "<Server Name=\"Server2\"><Transport Hostname=\"127.0.0.1\" Port=\"2\"/></Server>\n"
        "<Server Name=\"Server3\"><Transport Hostname=\"127.0.0.1\" Port=\"3\"/></Server>\n"
        "<PrimaryServers><Server Name=\"server2\"/><Server Name=\"ghost\"/><Server Name=\"SERVER1\"/></PrimaryServers>\n"
        "<BackupServers><Server Name=\"Server3\"/></BackupServers>\n"
        "</ServerCluster>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ServerGroup* group = configGetServerGroup(r.config(), "c");
    // Server elements inside PrimaryServers and BackupServers only refer to servers, so the count
    // stays at the three that were defined.
    EXPECT_EQ(serverGroupGetNumServers(group), 3);
    // Given with the spelling of the definitions, which shows that the list holds the servers
    // themselves. The order is that of the file, unlike the full list, which runs newest first.
    EXPECT_EQ(serverNames(serverGroupGetFirstPrimaryServer, serverGroupGetNextPrimaryServer, group),
              (std::vector<std::string>{"Server2", "Server1"}));
    // The name without a server is not counted, so the count agrees with the length of the list.
    EXPECT_EQ(group->primaryServerCount, 2);
    EXPECT_EQ(serverNames(serverGroupGetFirstBackupServer, serverGroupGetNextBackupServer, group),
              (std::vector<std::string>{"Server3"}));
    EXPECT_EQ(group->backupServerCount, 1);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "qv_config_parser: converNameListToServerList: Failed to find server ghost"));
}

// A group with one server makes it always up; a group of two does not.
TEST_F(ConfigParserTest, LoneServerIsAlwaysUp) {
    LogCapture cap(LOG_ERROR);
    // Both kinds of group are in one file, so the setting has to be decided for each group and not
    // once for the Config.
    Reading r = read(std::string("<Config>\n") + CLUSTER_A +
                     "<ServerCluster Name=\"b\">\n"
                     "<Server Name=\"b1\"><Transport Hostname=\"127.0.0.1\" Port=\"1\"/></Server>\n"
                     "<Server Name=\"b2\"><Transport Hostname=\"127.0.0.1\" Port=\"2\"/></Server>\n"
                     "</ServerCluster>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ListElement* cursor = nullptr;
    // The group "a" comes from CLUSTER_A and holds a single server.
    EXPECT_EQ(serverGroupGetFirstServer(configGetServerGroup(r.config(), "a"), &cursor)->alwaysUp,
              1);
    ServerGroup* b = configGetServerGroup(r.config(), "b");
    for (Server* s = serverGroupGetFirstServer(b, &cursor); s != nullptr;
         s = serverGroupGetNextServer(b, &cursor))
        EXPECT_EQ(s->alwaysUp, 0);
}

// A URI ending in "/*" gets an exact twin for the bare prefix, which takes
// over the affinity cookie but not the URL identifier; "/*" gives an empty name.
TEST_F(ConfigParserTest, ExactMatchUris) {
    LogCapture cap(LOG_TRACE);
    Reading r = read(
        "<Config>\n<UriGroup Name=\"u\">\n"
        "<Uri Name=\"/app/*\" AffinityCookie=\"APPSESSION\" AffinityURLIdentifier=\"appsid\"/>\n"
        "<Uri Name=\"/*\"/>\n<Uri Name=\"*.jsp\"/>\n<Uri Name=\"/a/*/*\"/>\n"
        "</UriGroup>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_config_parser: addExactMatchUris: Adding exact match URI for |/app|"));
    EXPECT_TRUE(cap.containsAt(
        LOG_TRACE, "qv_config_parser: addExactMatchUris: Adding exact match URI for ||"));

    UriGroup* group = configGetUriGroup(r.config(), "u");
    std::vector<std::string> names;
    Uri* twin = nullptr;
    // Remembers the score of the previous URI. Along the list the score may stay equal but must
    // not fall, also where a twin was inserted.
    int lastScore = -1;
    ListElement* cursor = nullptr;
    for (Uri* u = uriGroupGetFirstUri(group, &cursor); u != nullptr;
         u = uriGroupGetNextUri(group, &cursor)) {
        names.push_back(uriGetName(u));
        EXPECT_GE(uriGetScore(u), lastScore);  // still in score order
        lastScore = uriGetScore(u);
        if (std::string(uriGetName(u)) == "/app") twin = u;
    }
    // one twin per source: "/a/*" is made from "/a/*/*" and makes no twin itself
    EXPECT_EQ(names.size(), 7u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "/a/*"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "/a"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), ""), 1);
    ASSERT_NE(twin, nullptr);
    EXPECT_STREQ(uriGetAffinityCookie(twin), "APPSESSION");
    // The source was written with another identifier, so this default shows that the twin did not
    // take it over, while the cookie above did come along.
    EXPECT_STREQ(uriGetAffinityURL(twin), "jsessionid");
    // The twin has a pattern of its own that matches the bare path; patternMatch gives null when
    // there is no match.
    EXPECT_NE(patternMatch(uriGetPattern(twin), "/app"), nullptr);
}

// One spelling of a level in the file and the number the installed log must then have.
struct LevelCase {
    const char* written;
    uint32_t level;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.written;
}

// Each row writes its own log file in the test's directory and must put the capture back before it
// ends.
class LogLevelTest : public ConfigParserTest, public ::testing::WithParamInterface<LevelCase> {};

// The Log element creates its file and becomes the log at the level it names,
// in any case; an unknown level name leaves level 1.
TEST_P(LogLevelTest, InstallsTheFileLog) {
    LogCapture cap(LOG_ERROR);
    std::string logPath = dir_ + "/plugin.log";
    Reading r = read("<Config>\n<Log Name=\"" + logPath + "\" LogLevel=\"" + GetParam().written +
                     "\"/>\n</Config>\n");
    // Read once and kept, since the checks below compare the current log, the parser's log and the
    // level on the same object.
    Log* installed = qvLog.load();
    // EXPECT lets the test run on to dropFileLog. An ASSERT would return here and leave the file's
    // log current after the capture is gone.
    EXPECT_EQ(r.ok, 1);
    EXPECT_NE(installed, cap.log());
    // The parser reports the log that its reading installed; it reports null when the reading
    // installed none, as later tests show.
    EXPECT_EQ(configParserGetLog(r.parser.get()), installed);
    EXPECT_STREQ(logGetFilename(installed), logPath.c_str());
    EXPECT_EQ(installed->level.load(), GetParam().level);
    EXPECT_TRUE(fs::exists(logPath));
    dropFileLog(cap);
}

// The levels run from 1 for ERROR to 6 for Trace, and a higher number lets more through. "Verbose"
// is no known level and ends at 1, the same as ERROR.
INSTANTIATE_TEST_SUITE_P(Table, LogLevelTest,
                         ::testing::Values(LevelCase{"Trace", 6}, LevelCase{"DEBUG", 5},
                                           LevelCase{"detail", 4}, LevelCase{"sTaTs", 3},
                                           LevelCase{"Warn", 2}, LevelCase{"ERROR", 1},
                                           LevelCase{"Verbose", 1}));

// Messages logged later in the same reading go to the new log: the echo of
// the file lands in it.
TEST_F(ConfigParserTest, LaterMessagesGoToTheNewLog) {
    LogCapture cap(LOG_ERROR);
    std::string logPath = dir_ + "/trace.log";
    Reading r = read("<Config>\n<Log Name=\"" + logPath + "\" LogLevel=\"Trace\"/>\n</Config>\n");
    ASSERT_EQ(r.ok, 1);
    // Closes the log before its file is read back, so that buffered lines are on disk.
    dropFileLog(cap);
    std::ifstream in(logPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line looked for is the first of the file and stands before the Log element, so the echo
    // must have been written after the new log was in place.
    EXPECT_NE(text.find("- DEBUG: Config: <Config>"), std::string::npos) << text;
}

// A log equal to the current one (same file and level) is dropped and the
// current one kept; the same file at another level keeps it too, at the new level.
TEST_F(ConfigParserTest, EquivalentLogIsKept) {
    LogCapture cap(LOG_ERROR);
    std::string logPath = dir_ + "/plugin.log";
    Reading first = read("<Config><Log Name=\"" + logPath + "\" LogLevel=\"Warn\"/></Config>\n");
    ASSERT_EQ(first.ok, 1);
    // Kept for comparison: the two following readings must leave this very object as the current
    // log.
    Log* installed = qvLog.load();
    // Differs from the first reading only in the case of the level name, which does not make it
    // another log.
    Reading same = read("<Config><Log Name=\"" + logPath + "\" LogLevel=\"warn\"/></Config>\n");
    ASSERT_EQ(same.ok, 1);
    EXPECT_EQ(qvLog.load(), installed);
    // Null tells that this reading installed no log of its own, although its file has a Log
    // element.
    EXPECT_EQ(configParserGetLog(same.parser.get()), nullptr);
    Reading other = read("<Config><Log Name=\"" + logPath + "\" LogLevel=\"Error\"/></Config>\n");
    ASSERT_EQ(other.ok, 1);
    EXPECT_EQ(qvLog.load(), installed);
    // The open log is changed in place: the same object as before now has the level of the third
    // file.
    EXPECT_EQ(installed->level.load(), (uint32_t)LOG_ERROR);
    // another file replaces it
    Reading moved = read("<Config><Log Name=\"" + logPath + ".2\" LogLevel=\"Error\"/></Config>\n");
    ASSERT_EQ(moved.ok, 1);
    EXPECT_NE(qvLog.load(), installed);
    // Makes the first log current again and hands back the one that replaced it. Both are then
    // closed once: the replacing one here, the first one by dropFileLog.
    Log* replacing = qvLog.exchange(installed);  // the replaced log is never closed by the reader
    logClose(replacing);
    dropFileLog(cap);
}

// A log file that cannot be opened is reported, the old log stays and the
// reading goes on.
TEST_F(ConfigParserTest, UnopenableLogKeepsTheOldOne) {
    LogCapture cap(LOG_ERROR);
    // The directory "missing" is never created, so opening the file fails with error 2, no such
    // file or directory.
    std::string logPath = dir_ + "/missing/plugin.log";
    // A cluster follows the Log element to show that the reading goes on behind the failure and
    // ends with success.
    Reading r = read("<Config><Log Name=\"" + logPath + "\" LogLevel=\"Trace\"/>" + CLUSTER_A +
                     "</Config>\n");
    EXPECT_EQ(r.ok, 1);
    // The capture is still the current log, so there is no file log to drop at the end of this
    // test.
    EXPECT_EQ(qvLog.load(), cap.log());
    EXPECT_EQ(configParserGetLog(r.parser.get()), nullptr);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_config_parser: handleLogEnd: Failed to open log file: '" + logPath + "', OS Err: 2"));
    // said at WARNING although the log in force writes only errors
    EXPECT_TRUE(cap.containsAt(
        LOG_WARNING, "qv_config_parser: handleLogEnd: The Log element for '" + logPath +
                         "' at level TRACE is not applied (No such file or directory); the "
                         "previous log stays in use at level ERROR"))
        << cap.dump();
}

// A Log element naming the file already open with another level keeps that
// open file and changes only the level, even when the file could not be
// opened again (as a web server's children cannot open what their root
// parent made).
TEST_F(ConfigParserTest, SameLogFileWithAnotherLevelOnlyChangesTheLevel) {
    LogCapture cap(LOG_ERROR);
    std::string logPath = dir_ + "/plugin.log";
    // The two files differ only in the level; name and remaining content stay equal.
    auto config = [&](const char* level) {
        return "<Config><Log Name=\"" + logPath + "\" LogLevel=\"" + level + "\"/>" + CLUSTER_A +
               "</Config>\n";
    };
    Reading first = read(config("Error"));
    ASSERT_EQ(first.ok, 1);
    Log* opened = qvLog.load();
    ASSERT_NE(opened, cap.log());
    // The same stream after the second reading shows that the file was neither closed nor opened
    // anew.
    FILE* stream = opened->file;
    // the file can no longer be opened by name (a non-root reader), nor is it there
    ASSERT_EQ(unlink(logPath.c_str()), 0);
    // A directory now stands at the log's path. It cannot be opened for writing even by root, so
    // an attempt to open the log again would fail whoever runs the test.
    ASSERT_EQ(mkdir(logPath.c_str(), 0), 0);

    Reading second = read(config("Debug"));
    ASSERT_EQ(second.ok, 1);
    EXPECT_EQ(qvLog.load(), opened);
    EXPECT_EQ(opened->file, stream);
    EXPECT_EQ(opened->level.load(), (uint32_t)LOG_DEBUG);
    // The second reading only adjusted a log that was there before, so it has none of its own to
    // report.
    EXPECT_EQ(configParserGetLog(second.parser.get()), nullptr);
    // The directory was made without any permission; it is removed here so that TearDown need not
    // enter it.
    rmdir(logPath.c_str());
    dropFileLog(cap);
    // An attempt to open the path would have been logged as an error; an empty capture shows that
    // nothing of the kind was reported.
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// Of two Log elements the second is installed last.
TEST_F(ConfigParserTest, SecondLogWins) {
    LogCapture cap(LOG_ERROR);
    std::string one = dir_ + "/one.log";
    std::string two = dir_ + "/two.log";
#ifdef QV_TEST_LSAN
    // the first log is replaced while it may be in use, so it is never freed
    __lsan_disable();
#endif
    // Both logs are opened within this one call, so the leak checker is switched off just around
    // it.
    Reading r = read("<Config><Log Name=\"" + one + "\" LogLevel=\"Trace\"/><Log Name=\"" + two +
                     "\" LogLevel=\"Error\"/></Config>\n");
#ifdef QV_TEST_LSAN
    // Balances the disabling call; leaks in the rest of the test and in later tests are reported
    // again.
    __lsan_enable();
#endif
    EXPECT_EQ(r.ok, 1);
    EXPECT_STREQ(logGetFilename(qvLog.load()), two.c_str());
    // The first file was created too, so its log was really opened and then replaced, not passed
    // over.
    EXPECT_TRUE(fs::exists(one));
    dropFileLog(cap);
}

// The echo shows every line of the file at DEBUG but never a password: the
// Config's PKCS password and the value of a Property that holds a password
// are masked, wherever their lines break and in whatever order the attributes
// stand. A CR LF pair gives an extra empty line; a long line is cut at 1023.
TEST_F(ConfigParserTest, EchoMasksPasswords) {
    LogCapture cap(LOG_DEBUG);
    // Long enough for its line to exceed the 1023 characters of one echo message.
    std::string longValue(1500, 'x');
    // Passwords stand in the four places that need care: an attribute of Config, a Property inside
    // an XML comment, a Property with its name first, and one with its value first and its name on
    // the next line. The key file's property must stay readable.
    Reading r = read(
        "<Config SSLPKCSpassword=\"s3cret\" SSLPKCSdriver=\"/opt/pkcs.so\">\r\n"
        "<!-- <Property Name=\"Password\" Value=\"commented\"/> -->\n"
        "<ServerCluster Name=\"c\">\n<Server Name=\"s\">\n"
        "<Transport Hostname=\"127.0.0.1\" Port=\"9443\" Protocol=\"http\">\n"
        "<Property Name=\"Password\" Value=\"hunter2\"/>\n"
        "<Property Value=\"swordfish\"\n  Name=\"password\"/>\n"
        "<Property Name=\"Keyring\" Value=\"/opt/key.kdb\"/>\n"
        "</Transport>\n</Server>\n</ServerCluster>\n"
        "<Property Name=\"Long\" Value=\"" +
        longValue +
        "\"/>\n"
        "</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    std::vector<std::string> echo;
    // Keeps only the echo, since the capture may also hold other DEBUG messages of the reading.
    for (const CapturedLine& line : cap.lines())
        if (line.level == LOG_DEBUG && line.text.rfind("Config: ", 0) == 0)
            echo.push_back(line.text);
    // Every echoed line is searched for every secret, so a password that slips out in an
    // unexpected place is found as well.
    for (const std::string& line : echo) {
        for (const char* secret : {"s3cret", "hunter2", "swordfish", "commented"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The indexed checks below would read past the end of a shorter list, so the test stops here
    // in that case.
    ASSERT_GE(echo.size(), 3u);
    EXPECT_EQ(echo[0],
              "Config: <Config SSLPKCSpassword=\"********\" SSLPKCSdriver=\"/opt/pkcs.so\">");
    EXPECT_EQ(echo[1], "Config: ");  // the LF of the CR LF pair
    // The mask has eight characters although the hidden values have other lengths, so it does not
    // give away how long a password is.
    EXPECT_TRUE(cap.contains("Config: <Property Name=\"Password\" Value=\"********\"/>"));
    // This line alone does not tell that the value is a password: the name follows on the next
    // line. Masking line by line would let it through, so the whole element has to be considered.
    EXPECT_TRUE(cap.contains("Config: <Property Value=\"********\""));
    EXPECT_TRUE(cap.contains("Config: <Property Name=\"Keyring\" Value=\"/opt/key.kdb\"/>"));
    EXPECT_TRUE(cap.contains("Config: </Config>"));
    // The line has 29 characters before the value, 1500 in it and 3 after it, 1532 in all. It is
    // echoed as two messages of 1023 and 509 characters.
    std::string longLine = "<Property Name=\"Long\" Value=\"" + longValue + "\"/>";
    EXPECT_TRUE(cap.contains("Config: " + longLine.substr(0, 1023)));
    EXPECT_TRUE(cap.contains("Config: " + longLine.substr(1023)));
}

// With IgnoreDNSFailures a server whose transport cannot be resolved is left
// out; when it was the only server, the group's end fails.
TEST_F(ConfigParserTest, IgnoreDnsFailuresDropsTheServer) {
    // The top-level domain "invalid" is reserved and has no hosts, so the lookup fails on any
    // properly set up machine.
    const std::string unresolvable =
        "<Server Name=\"lost\"><Transport Hostname=\"no-such-host.invalid\" Port=\"9080\"/></Server>\n";
    {
        LogCapture cap(LOG_ERROR);
        // The same server that ends the reading in the UnresolvableTransport row; with the
        // attribute set, the group goes on with the server that can be resolved.
        Reading r = read(
            "<Config IgnoreDNSFailures=\"true\">\n<ServerCluster Name=\"c\">\n" + unresolvable +
            "<Server Name=\"kept\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\"/></Server>\n"
            "</ServerCluster>\n</Config>\n");
        ASSERT_EQ(r.ok, 1) << cap.dump();
        ServerGroup* group = configGetServerGroup(r.config(), "c");
        EXPECT_EQ(serverNames(serverGroupGetFirstServer, serverGroupGetNextServer, group),
                  (std::vector<std::string>{"kept"}));
        // Ignoring the failure does not hide it: the server is left out, but the error is still
        // logged.
        EXPECT_TRUE(cap.containsAt(
            LOG_ERROR, "qv_server: serverAddTransport: Failed to initialize server address"));
    }
    {
        LogCapture cap(LOG_ERROR);
        // No server can be resolved here, and neither can the ClusterAddress. The group is then
        // empty at its end tag, and the rule against groups without servers still applies.
        Reading r = read(
            "<Config IgnoreDNSFailures=\"True\">\n<ServerCluster Name=\"c\">\n" + unresolvable +
            "<ClusterAddress Name=\"front\"><Transport Hostname=\"no-such-host.invalid\" Port=\"80\"/>"
            "</ClusterAddress>\n</ServerCluster>\n</Config>\n");
        EXPECT_EQ(r.ok, 0);
        EXPECT_EQ(r.status(), RC_NOT_FOUND);
        EXPECT_TRUE(cap.containsAt(
            LOG_ERROR,
            "qv_config_parser: handleServerGroupEnd: Attempting to add a server group with no servers"));
    }
}

// An HTTPS transport whose TLS set-up fails is skipped; its server keeps the
// plain transport and the reading succeeds.
TEST_F(ConfigParserTest, HttpsTransportWithoutTlsIsSkipped) {
    LogCapture cap(LOG_ERROR);
    // The install root is the test's own directory, which holds no TLS library. The protocol is
    // written in capitals and is still treated as HTTPS.
    Reading r = read("<Config>\n<Property Name=\"PluginInstallRoot\" Value=\"" + dir_ +
                     "\"/>\n<ServerCluster Name=\"c\">\n<Server Name=\"s\">\n"
                     "<Transport Hostname=\"127.0.0.1\" Port=\"9080\" Protocol=\"http\"/>\n"
                     "<Transport Hostname=\"127.0.0.1\" Port=\"9443\" Protocol=\"HTTPS\">\n"
                     "<Property Name=\"Keyring\" Value=\"/opt/key.kdb\"/>\n</Transport>\n"
                     "</Server>\n</ServerCluster>\n</Config>\n");
    // A secure transport that cannot be set up is logged and skipped, and this is not counted as a
    // failure of the file.
    ASSERT_EQ(r.ok, 1) << cap.dump();
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible."));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "qv_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP "
        "transport is defined, it will be used for communication to the application server."));
    ListElement* cursor = nullptr;
    Server* server = serverGroupGetFirstServer(configGetServerGroup(r.config(), "c"), &cursor);
    // The two counts are separate: the plain transport remains, and the skipped one appears in
    // neither.
    EXPECT_EQ(serverGetTransportCount(server), 1);
    EXPECT_EQ(serverGetSSLTransportCount(server), 0);
}

// The install root comes from a top-level property only, as a copy that
// outlives its Config; a Transport's property of that name leaves it alone.
TEST_F(ConfigParserTest, InstallRootFromTopLevelOnly) {
    LogCapture cap(LOG_ERROR);
    std::string root = dir_;
    {
        // This block has to come first: SetUp cleared the root, and the next block sets one that
        // stays for the rest of the test.
        Reading r =
            read(std::string("<Config>\n<ServerCluster Name=\"c\"><Server Name=\"s\">"
                             "<Transport Hostname=\"127.0.0.1\" Port=\"9080\">"
                             "<Property Name=\"PluginInstallRoot\" Value=\"/transport/root\"/>"
                             "</Transport></Server></ServerCluster>\n</Config>\n"));
        ASSERT_EQ(r.ok, 1) << cap.dump();
        EXPECT_EQ(configGetPluginInstallRoot(), nullptr);
        ListElement* cursor = nullptr;
        Server* server = serverGroupGetFirstServer(configGetServerGroup(r.config(), "c"), &cursor);
        ListElement* tc = nullptr;
        // The property is not lost; it stays with its transport, where it has no effect on the
        // process-wide root.
        Property* p = transportGetFirstProperty(serverGetFirstTransport(server, &tc), &cursor);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(propertyGetName(p), "PluginInstallRoot");
        EXPECT_STREQ(propertyGetValue(p), "/transport/root");
    }
    {
        // The block ends the life of this Reading before the root is looked at, so a pointer into
        // the Config would no longer be valid.
        Reading r = read("<Config>\n<Property Name=\"PluginInstallRoot\" Value=\"" + root +
                         "\"/>\n</Config>\n");
        ASSERT_EQ(r.ok, 1) << cap.dump();
    }  // the Config is gone
    ASSERT_NE(configGetPluginInstallRoot(), nullptr);
    // Compares the text with the directory name; the copy itself is freed by TearDown.
    EXPECT_STREQ(configGetPluginInstallRoot(), root.c_str());
}

// Top-level properties are kept by the Config, "WLMLibrary" among them.
TEST_F(ConfigParserTest, TopLevelPropertiesAreKept) {
    LogCapture cap(LOG_ERROR);
    Reading r = read(
        "<Config>\n<Property Name=\"WLMLibrary\" Value=\"/opt/wlm.so\"/>\n"
        "<Property Name=\"ESIEnable\" Value=\"true\"/>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ListElement* cursor = nullptr;
    // Properties come newest first, so ESIEnable, written second, is fetched first.
    Property* esi = configGetFirstProperty(r.config(), &cursor);
    Property* wlm = configGetNextProperty(r.config(), &cursor);
    ASSERT_NE(wlm, nullptr);
    EXPECT_STREQ(propertyGetName(esi), "ESIEnable");
    EXPECT_STREQ(propertyGetValue(wlm), "/opt/wlm.so");
    // Naming a library in the file keeps the property but does not by itself make the Config
    // report a custom WLM.
    EXPECT_EQ(configHasCustomWLM(r.config()), 0);
}

// A virtual host whose definition cannot be parsed is dropped with its ERROR
// instead of standing for every host on port 80.
TEST_F(ConfigParserTest, UnparsableVirtualHostIsDropped) {
    LogCapture cap(LOG_ERROR);
    // The first name has an opening bracket without a closing one. The same mistake in a
    // TrustedProxy ends the reading, as the failure table shows; here only the one host is
    // dropped.
    Reading r = read(
        "<Config>\n<VirtualHostGroup Name=\"v\">\n<VirtualHost Name=\"[fe80::1:443\"/>\n"
        "<VirtualHost Name=\"shop:8080\"/>\n</VirtualHostGroup>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    EXPECT_TRUE(cap.containsAt(LOG_ERROR,
                               "qv_vhost: vhostSetHostname: invalid IPv6 format |[fe80::1:443|"));
    VhostGroup* group = configGetVhostGroup(r.config(), "v");
    ListElement* cursor = nullptr;
    Vhost* only = vhostGroupGetFirstVhost(group, &cursor);
    ASSERT_NE(only, nullptr);
    EXPECT_STREQ(vhostGetHostname(only), "shop");
    // The port is taken from the part behind the colon of "shop:8080".
    EXPECT_EQ(vhostGetPort(only), 8080);
    // Nothing follows, so the broken definition left no entry behind in the group.
    EXPECT_EQ(vhostGroupGetNextVhost(group, &cursor), nullptr);
}

// Trusted proxies are resolved when the file is read: a host name keeps the
// addresses it stands for, a bracketed IPv6 literal loses its brackets.
TEST_F(ConfigParserTest, TrustedProxiesKeepTheirAddresses) {
    LogCapture cap(LOG_ERROR);
    Reading r = read(
        "<Config TrustedProxyEnable=\"true\">\n<TrustedProxyGroup>\n"
        "<TrustedProxy Name=\"localhost\"/>\n<TrustedProxy Name=\"[::1]\"/>\n"
        "</TrustedProxyGroup>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    TrustedProxyGroup* group = configGetTproxyGroup(r.config());
    ListElement* cursor = nullptr;
    // The proxies, too, come newest first: the bracketed literal was written second.
    TrustedProxy* v6 = tproxyGroupGetFirstTproxy(group, &cursor);
    TrustedProxy* named = tproxyGroupGetNextTproxy(group, &cursor);
    ASSERT_NE(named, nullptr);
    EXPECT_STREQ(tproxyGetHostname(v6), "::1");
    EXPECT_STREQ(tproxyGetAddress(v6), "::1");
    EXPECT_EQ(tproxyHasAddress(v6, "::1"), 1);
    EXPECT_STREQ(tproxyGetHostname(named), "localhost");
    EXPECT_EQ(tproxyHasAddress(named, "127.0.0.1"), 1);
    // The lookup compares addresses only, so the name itself is not found although the proxy was
    // written with it.
    EXPECT_EQ(tproxyHasAddress(named, "localhost"), 0);
    // The first address in the list is the one that the getter without an index returns.
    EXPECT_STREQ(tproxyGetAddressAt(named, 0), tproxyGetAddress(named));
    // An index equal to the count lies one behind the last address and gives null, so a loop may
    // run until it meets null.
    EXPECT_EQ(tproxyGetAddressAt(named, tproxyGetAddressCount(named)), nullptr);
}

// The RequestMetrics element, its filters and values build the Config's
// metrics object, which is printed at TRACE; a filter of another type is dropped.
TEST_F(ConfigParserTest, RequestMetrics) {
    LogCapture cap(LOG_TRACE);
    // Covers both kinds of filter that are kept and a JMS filter that is not. The JMS filter's
    // value goes with it without an error, whereas a filterValues element outside any filter ends
    // the reading.
    Reading r = read(
        "<Config>\n<RequestMetrics rmEnabled=\"TRUE\" armEnabled=\"false\" loggingEnabled=\"true\" traceLevel=\"hops\">\n"
        "<filters type=\"URI\" enable=\"true\">\n<filterValues value=\"/shop*\" enable=\"true\"/>\n"
        "<filterValues value=\"/admin\" enable=\"no\"/>\n</filters>\n"
        "<filters type=\"SOURCE_IP\" enable=\"false\"><filterValues value=\"10.1.*\" enable=\"True\"/></filters>\n"
        "<filters type=\"JMS\" enable=\"true\"><filterValues value=\"q\" enable=\"true\"/></filters>\n"
        "</RequestMetrics>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    QVReqMetrics* rm = configGetReqMetrics(r.config());
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->rmEnabled, 1);
    EXPECT_EQ(reqMetricsIsArmEnabled(rm), 0);
    EXPECT_EQ(reqMetricsIsLogEnabled(rm), 1);
    // "hops" stands for level 1.
    EXPECT_EQ(reqMetricsGetTraceLevel(rm), 1);
    ReqMetricsFilterConfig* uri = reqMetricsGetFilters(rm, "URI");
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->enable, 1);
    ASSERT_NE(uri->values, nullptr);
    EXPECT_STREQ(uri->values->value, "/admin");  // newest first
    // As with the other plain booleans, "no" is not "true" and gives 0.
    EXPECT_EQ(uri->values->enable, 0);
    // The values form a linked list with new entries put in front, so the value written first is
    // found behind the second.
    ASSERT_NE(uri->values->next, nullptr);
    EXPECT_STREQ(uri->values->next->value, "/shop*");
    ReqMetricsFilterConfig* ip = reqMetricsGetFilters(rm, "SOURCE_IP");
    ASSERT_NE(ip, nullptr);
    // A filter that is switched off is still kept and can be found by its type; only its flag is
    // 0.
    EXPECT_EQ(ip->enable, 0);
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "uriFilters: type=URI, enable=1"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "value=/admin, enable=0"));
    EXPECT_TRUE(cap.containsAt(LOG_TRACE, "ipFilters: type=SOURCE_IP, enable=0"));
    // Only a fragment is compared, because the message goes on after "ip=" with text that this
    // test leaves open.
    EXPECT_TRUE(cap.containsFragment(
        "ReqMetrics config: rmEnable=1, armEnable=0, logEnable=1, traceLevel=1, ip="));
}

// Unknown elements, and attributes that an element does not know, are ignored silently.
TEST_F(ConfigParserTest, UnknownElementsAndAttributesAreIgnored) {
    LogCapture cap(LOG_WARNING);
    // The unknown attribute is placed on elements of different depth, and an unknown element is
    // nested in another, so each gets a message of its own.
    Reading r = read(
        "<?xml version=\"1.0\"?>\n<Config>\n<Banner Text=\"hi\"><Nested/></Banner>\n"
        "<ServerCluster Name=\"a\" Colour=\"red\">\n"
        "<Server Name=\"a1\" Colour=\"blue\"><Transport Hostname=\"127.0.0.1\" Port=\"9080\" Colour=\"x\"/></Server>\n"
        "</ServerCluster>\n<Route ServerCluster=\"a\" Colour=\"green\"/>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    ListElement* cursor = nullptr;
    // The known attribute beside the unknown one still works: the route has found its group.
    EXPECT_NE(routeGetServerGroup(configGetFirstRoute(r.config(), &cursor)), nullptr);
    // Each is said once, at WARNING, with the file and the line; nothing else is logged.
    const std::string at = "qv_config_check: " + dir_ + "/plugin-cfg.xml:";
    const std::vector<std::string> expected = {
        at + "3: unknown element Banner is ignored (what it holds joins the elements around it)",
        at + "3: unknown element Nested is ignored (what it holds joins the elements around it)",
        at + "4: unknown attribute Colour of ServerCluster is ignored",
        at + "5: unknown attribute Colour of Server is ignored",
        at + "5: unknown attribute Colour of Transport is ignored",
        at + "7: unknown attribute Colour of Route is ignored",
    };
    // Compares the complete list, so an additional message, a missing one or another order fails
    // the test.
    EXPECT_EQ(cap.texts(), expected) << cap.dump();
    for (const CapturedLine& line : cap.lines()) EXPECT_EQ(line.level, LOG_WARNING) << line.text;
}

// The warnings of a reading reach the plug-in log at its end, so that they are
// written to the file a Log element later in the file opens.
TEST_F(ConfigParserTest, WarningsGoToTheLogTheFileNames) {
    LogCapture cap(LOG_ERROR);
    std::string log = dir_ + "/plugin.log";
    Reading r = read("<Config RefreshInterval=\"soon\">\n<Log Name=\"" + log +
                     "\" LogLevel=\"Warn\"/>\n" + CLUSTER_A +
                     "<Route ServerCluster=\"a\"/>\n</Config>\n");
    ASSERT_EQ(r.ok, 1) << cap.dump();
    // The log is closed and the capture current again before the file is read.
    dropFileLog(cap);
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    // Counting instead of searching makes sure that the warning is written once and not repeated.
    // The expected text ends with a line break, so nothing may follow the message on its line.
    EXPECT_EQ(occurrences(text.str(), "- WARNING: qv_config_check: " + dir_ +
                                          "/plugin-cfg.xml:1: Config RefreshInterval=\"soon\" is "
                                          "not a whole number; 0 is used\n"),
              1)
        << text.str();
    // Nothing went to the log that was current before, so the warning is not written to both.
    EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

// The sample file of the test fixtures reads cleanly: its clusters, routes,
// proxies and metrics are all there, and its HTTPS transports are left out
// while no TLS toolkit can be loaded.
TEST_F(ConfigParserTest, SampleFixture) {
    LogCapture cap(LOG_ERROR);
    // the sample's log goes into this test's directory
    std::ifstream in(TOLVARO_SOURCE_DIR "/tests/fixtures/plugin-cfg.xml");
    std::string sample((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // If the sample no longer contained this path, the replacement would change nothing and the
    // log would be written outside the test's directory; the test stops before that.
    ASSERT_NE(sample.find("/tmp/tolvaro-plugin-sample.log"), std::string::npos);
    std::string logPath = dir_ + "/sample.log";
    Reading r = read(replaceAll(sample, "/tmp/tolvaro-plugin-sample.log", logPath));
    ASSERT_EQ(r.ok, 1) << cap.dump();
    // Shows that the replaced path is the one really in use, before the log is dropped.
    EXPECT_STREQ(logGetFilename(qvLog.load()), logPath.c_str());
    dropFileLog(cap);
    Config* config = r.config();
    EXPECT_EQ(configGetRefreshInterval(config), 120);
    ServerGroup* shop = configGetServerGroup(config, "shop_cluster");
    ServerGroup* admin = configGetServerGroup(config, "admin_cluster");
    ASSERT_NE(shop, nullptr);
    ASSERT_NE(admin, nullptr);
    EXPECT_EQ(serverGroupGetNumServers(shop), 3);
    EXPECT_EQ(serverGroupGetNumServers(admin), 1);
    // Counts the routes while the loop checks that each one has found its server group and its URI
    // group.
    int routes = 0;
    ListElement* cursor = nullptr;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        ++routes;
        EXPECT_NE(routeGetServerGroup(route), nullptr);
        EXPECT_NE(routeGetUriGroup(route), nullptr);
    }
    EXPECT_EQ(routes, 3);
    EXPECT_NE(configGetTproxyGroup(config), nullptr);
    EXPECT_NE(configGetReqMetrics(config), nullptr);
    EXPECT_EQ(shop->primaryServerCount, 2);
    EXPECT_EQ(shop->backupServerCount, 1);
    // The cursor from the walk over the routes is used again; fetching the first server starts it
    // anew.
    for (Server* s = serverGroupGetFirstServer(shop, &cursor); s != nullptr;
         s = serverGroupGetNextServer(shop, &cursor)) {
        // One transport remains for each server, and the next line shows that none of the HTTPS
        // transports was kept.
        EXPECT_EQ(serverGetTransportCount(s), 1) << serverGetName(s);
        EXPECT_EQ(serverGetSSLTransportCount(s), 0) << serverGetName(s);
    }
    // 20, 10 and 30 share the divisor 10
    EXPECT_EQ(serverNames(serverGroupGetFirstServer, serverGroupGetNextServer, shop),
              (std::vector<std::string>{"node3_shop03", "node2_shop02", "node1_shop01"}));
    Server* node3 = serverGroupGetFirstServer(shop, &cursor);
    // Node 3 has the largest of the three weights: 30 divided by 10 gives 3.
    EXPECT_EQ(serverGetWLBMaxWt(node3), 3);
}

}  // namespace
