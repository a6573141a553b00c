// The built module, loaded by the Apache 1.3 stand-in as the server loads it,
// driven through its hooks in the server's order against a real plug-in
// configuration and a real application server on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "ap13_host.h"
#include "test_app_server.h"

namespace {

constexpr const char* MODULE_PATH = AP13_MODULE_PATH;
constexpr const char* SKIPPED_QVSN =
    "mod_app_server_http: cb_get_headers: Skipping header name '$QVSN'; This is a restricted Tolvaro header";

// A plugin-cfg.xml in a directory of its own: every host on every port, "/app/*"
// to one server at `port`. No Log element, so the plug-in keeps logging into
// the web server's error log.
class ConfigFile {
   public:
    explicit ConfigFile(int port, const std::string& clusterAttributes = "") {
        char dir[] = "/tmp/ap13_module_test.XXXXXX";
        if (mkdtemp(dir) != nullptr) dir_ = dir;
        path_ = dir_ + "/plugin-cfg.xml";
        std::ofstream out(path_);
        out << "<?xml version=\"1.0\"?>\n"
               "<Config RefreshInterval=\"600\">\n"
               "  <VirtualHostGroup Name=\"any\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n"
               "  <ServerCluster Name=\"apps\" RetryInterval=\"60\" "
            << clusterAttributes
            << ">\n"
               "    <Server Name=\"app1\" ConnectTimeout=\"5\" ServerIOTimeout=\"10\">\n"
               "      <Transport Hostname=\"127.0.0.1\" Port=\""
            << port
            << "\" Protocol=\"http\"/>\n"
               "    </Server>\n"
               "  </ServerCluster>\n"
               "  <UriGroup Name=\"app_uris\"><Uri Name=\"/app/*\"/></UriGroup>\n"
               "  <Route ServerCluster=\"apps\" UriGroup=\"app_uris\" VirtualHostGroup=\"any\"/>\n"
               "</Config>\n";
    }
    ~ConfigFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

   private:
    std::string dir_;
    std::string path_;
};

std::unique_ptr<Ap13Host> loadModule() {
    std::string error;
    std::unique_ptr<Ap13Host> host = Ap13Host::load(MODULE_PATH, &error);
    EXPECT_NE(host, nullptr) << error;
    return host;
}

class ModuleTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(app_.start());
        unsetenv("KAP_TOLVARO_INIT_VARIABLE");
        ap_my_generation = 0;
        host_ = loadModule();
        ASSERT_NE(host_, nullptr);
    }
    void TearDown() override { host_.reset(); }

    // Start-up with the configuration file, then one child.
    void startWith(const ConfigFile& config) {
        host_->startUp(config.path());
        ASSERT_EQ(host_->errorLogCount("Initializing the Tolvaro Plugin"), 1)
            << host_->errorLogDump();
        host_->childInit();
    }

    static HostRequestSpec routed(const std::string& uri) {
        HostRequestSpec spec;
        spec.uri = uri;
        spec.headers = {{"Host", "shop.example.test"}};
        return spec;
    }

    TestAppServer app_;
    std::unique_ptr<Ap13Host> host_;
};

// The module's dynamic symbol table offers the server its record and nothing else.
TEST(ModuleExportsTest, OnlyTheModuleRecordIsExported) {
    std::string command = std::string("nm -D --defined-only ") + MODULE_PATH;
    FILE* nm = popen(command.c_str(), "r");
    ASSERT_NE(nm, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof line, nm) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        size_t blank = text.rfind(' ');
        names.insert(blank == std::string::npos ? text : text.substr(blank + 1));
    }
    ASSERT_EQ(pclose(nm), 0);
    EXPECT_EQ(names, std::set<std::string>{"ostrane_app_server_http_module"});
}

// The record found by name is an Apache 1.3 module with the hooks in their slots.
TEST_F(ModuleTest, ModuleRecordLayout) {
    module* m = host_->moduleRecord();
    EXPECT_EQ(m->version, 19990320);
    EXPECT_EQ(m->minor_version, 10);
    EXPECT_STREQ(m->name, "mod_app_server_http.cpp");
    EXPECT_EQ(m->magic, 0x41503133UL);
    EXPECT_EQ(m->rewrite_args, nullptr);
    EXPECT_NE(m->init, nullptr);
    EXPECT_EQ(m->create_dir_config, nullptr);
    EXPECT_EQ(m->merge_dir_config, nullptr);
    EXPECT_NE(m->create_server_config, nullptr);
    EXPECT_EQ(m->merge_server_config, nullptr);
    EXPECT_NE(m->translate_handler, nullptr);
    EXPECT_EQ(m->ap_check_user_id, nullptr);
    EXPECT_EQ(m->auth_checker, nullptr);
    EXPECT_EQ(m->access_checker, nullptr);
    EXPECT_EQ(m->type_checker, nullptr);
    EXPECT_NE(m->fixer_upper, nullptr);
    EXPECT_NE(m->logger, nullptr);
    EXPECT_EQ(m->header_parser, nullptr);
    EXPECT_NE(m->child_init, nullptr);
    EXPECT_NE(m->child_exit, nullptr);
    EXPECT_EQ(m->post_read_request, nullptr);
    std::vector<std::string> handlers;
    for (const handler_rec* h = m->handlers; h->content_type != nullptr; ++h) {
        handlers.emplace_back(h->content_type);
        EXPECT_EQ(h->handler, m->handlers[0].handler);
    }
    EXPECT_EQ(handlers,
              (std::vector<std::string>{"app-server-handler", "httpd/unix-directory", "*/*"}));
}

// Start-up reads the configuration twice, unloading the module in between;
// only the second initialisation of the first generation starts the core (the
// environment is all that survives the unloading), which then writes its
// banners: the module's at NOTICE, the core's through the initial log as
// level-0 lines.
TEST_F(ModuleTest, FirstInitialisationOfFirstGenerationIsSkipped) {
    ConfigFile config(app_.port());
    ASSERT_EQ(host_->directive("TolvaroPluginConfig", config.path().c_str()), std::nullopt);
    host_->init();
    EXPECT_EQ(host_->errorLogCount("Initializing the Tolvaro Plugin"), 0) << host_->errorLogDump();
    ASSERT_NE(getenv("KAP_TOLVARO_INIT_VARIABLE"), nullptr);
    EXPECT_STREQ(getenv("KAP_TOLVARO_INIT_VARIABLE"), "Tolvaro");

    host_->clearConfiguration();  // the module is unloaded and loaded again
    ASSERT_EQ(host_->directive("TolvaroPluginConfig", config.path().c_str()), std::nullopt);
    host_->init();
    EXPECT_TRUE(host_->errorLogHas(APLOG_NOTICE, "Initializing the Tolvaro Plugin"))
        << host_->errorLogDump();
    const char* banner[] = {
        "PLUGIN: mod_app_server_http: apache_log_header: Tolvaro Plugins loaded.",
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------Plugin Information-----------------------",
        "PLUGIN: mod_app_server_http: apache_log_header: Webserver: Apache/1.3.42 (Unix)",
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------------------------------------------------",
    };
    for (const char* line : banner) EXPECT_TRUE(host_->errorLogHas(APLOG_NOTICE, line)) << line;
    int bannerLines = 0;
    for (const ErrorLogLine& line : host_->errorLog())
        if (line.text.rfind("PLUGIN: mod_app_server_http: apache_log_header: ", 0) == 0)
            ++bannerLines;
    EXPECT_EQ(bannerLines, 6);
    // Before the file names a log, a level-0 line of the core is marked as of unknown level.
    EXPECT_TRUE(host_->errorLogHas(APLOG_ERR, "unknown log level: 0; Plugins loaded."))
        << host_->errorLogDump();
}

// In a later generation (or once the variable is set) the first call initialises.
TEST_F(ModuleTest, LaterGenerationInitialisesAtOnce) {
    ConfigFile config(app_.port());
    host_->setGeneration(1);
    ASSERT_EQ(host_->directive("TolvaroPluginConfig", config.path().c_str()), std::nullopt);
    host_->init();
    EXPECT_EQ(host_->errorLogCount("Initializing the Tolvaro Plugin"), 1) << host_->errorLogDump();
}

// Start-up failures stop the server with exit status 1 after an ERROR line.
TEST_F(ModuleTest, InitialisationFailuresStopTheServer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    app_.stop();
    setenv("KAP_TOLVARO_INIT_VARIABLE", "Tolvaro", 1);
    host_->setEchoErrorLog(true);
    // No directive: the core has no file to read.
    EXPECT_EXIT(host_->init(), ::testing::ExitedWithCode(1),
                "mod_app_server_http: as_init: unable to initialize tolvaro");
    // A file that does not exist.
    ASSERT_EQ(host_->directive("TolvaroPluginConfig", "/nonexistent/plugin-cfg.xml"), std::nullopt);
    EXPECT_EXIT(host_->init(), ::testing::ExitedWithCode(1),
                "mod_app_server_http: as_init: unable to initialize tolvaro");
    // No per-server record: the server could not give the module its memory.
    ap13PoolClear(host_->configPool());
    host_->createServerConfig(true);
    EXPECT_TRUE(host_->errorLogHas(
        APLOG_ERR, "mod_app_server_http: as_create_config: memory allocation failed"));
    EXPECT_EXIT(host_->init(), ::testing::ExitedWithCode(1),
                "mod_app_server_http: as_init: unable to get module config");
}

// A restart clears the configuration pool (the module's clean-up destroys the
// configuration and closes the log) and reloads the module; the next
// generation starts again and serves.
TEST_F(ModuleTest, RestartRunsTheCleanupAndInitialisesAgain) {
    ConfigFile config(app_.port());
    startWith(config);
    HostResponse first = host_->run(routed("/app/one"));
    EXPECT_EQ(first.handlerResult, DONE);

    host_->restart(config.path());
    EXPECT_EQ(host_->errorLogCount("Initializing the Tolvaro Plugin"), 2) << host_->errorLogDump();
    HostResponse second = host_->run(routed("/app/two"));
    EXPECT_EQ(second.handlerResult, DONE);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(app_.requestCount(), 2);
}

// Requests that the core did not accept in translation go back to the server
// at every handler name: no route, translated by another module (main or
// sub-request), or a Host header that cannot be read.
TEST_F(ModuleTest, HandlerDeclinesRequestsTranslationDidNotAccept) {
    ConfigFile config(app_.port());
    startWith(config);
    struct Case {
        const char* what;
        HostRequestSpec spec;
        int translateResult;
    };
    std::vector<Case> cases;
    cases.push_back({"no route", routed("/static/index.html"), DECLINED});
    HostRequestSpec elsewhere = routed("/app/page");
    elsewhere.translatedElsewhere = true;
    cases.push_back({"translated elsewhere", elsewhere, DECLINED});
    HostRequestSpec subRequest = elsewhere;
    subRequest.subRequest = true;
    cases.push_back({"sub-request translated elsewhere", subRequest, DECLINED});
    HostRequestSpec badHost = routed("/app/page");
    badHost.headers = {{"Host", "[::1"}};
    cases.push_back({"unreadable Host header", badHost, DECLINED});
    HostRequestSpec directory = routed("/static/");
    directory.contentType = "httpd/unix-directory";
    cases.push_back({"directory without route", directory, DECLINED});
    HostRequestSpec named = routed("/static/x");
    named.handler = "app-server-handler";
    cases.push_back({"named handler without route", named, DECLINED});

    for (const Case& c : cases) {
        HostResponse r = host_->run(c.spec);
        EXPECT_EQ(r.translateResult, c.translateResult) << c.what;
        EXPECT_EQ(r.handlerResult, DECLINED) << c.what;
        EXPECT_TRUE(r.serverHandled) << c.what;
        EXPECT_EQ(r.body, "static") << c.what;
    }
    EXPECT_EQ(app_.requestCount(), 0);
}

// A client's "$QVSN" never reaches the application server; the ERROR naming it
// goes to the web server's error log while the file names no log.
TEST_F(ModuleTest, RestrictedHeaderIsDroppedWithErrorLine) {
    ConfigFile config(app_.port());
    startWith(config);
    HostRequestSpec spec = routed("/app/page");
    spec.headers.emplace_back("$QVSN", "forged.example.test");
    HostResponse r = host_->run(spec);
    EXPECT_TRUE(host_->errorLogHas(APLOG_ERR, SKIPPED_QVSN)) << host_->errorLogDump();
    ASSERT_EQ(r.handlerResult, DONE) << host_->errorLogDump();
    ASSERT_EQ(app_.requestCount(), 1);
    TestRequest seen = app_.lastRequest();
    for (const auto& [name, value] : seen.headers) EXPECT_NE(value, "forged.example.test") << name;
}

// A routed request goes to the application server and its answer to the
// client: head in the request (Transfer-Encoding left to the server), body
// written through; the server's log line reads it after the core is done.
TEST_F(ModuleTest, RequestIsForwardedEndToEnd) {
    ConfigFile config(app_.port());
    startWith(config);
    ResponsePlan plan;
    plan.status = 201;
    plan.reason = "Created";
    plan.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    plan.body = std::string(5000, 'z') + "end";
    plan.framing = TestFraming::Chunked;
    plan.chunkSize = 1024;
    app_.setResponse(plan);

    HostRequestSpec spec = routed("/app/hello");
    spec.args = "x=1&y=2";
    spec.headers = {{"Host", "shop.example.test:8080"}, {"X-First", "1"}, {"X-Second", "2"}};
    spec.localPort = 9080;
    spec.remoteIp = "10.1.2.3";
    HostResponse r = host_->run(spec);

    EXPECT_EQ(r.translateResult, OK);
    EXPECT_TRUE(r.filenameCleared);
    ASSERT_EQ(r.handlerResult, DONE) << host_->errorLogDump();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.statusLine, "201 Created");
    EXPECT_EQ(r.contentType, "text/plain");
    EXPECT_EQ(r.body, plan.body);
    EXPECT_EQ(r.headSentCount, 1);
    for (const auto& [name, value] : r.headersOut) EXPECT_NE(name, "Transfer-Encoding");
    EXPECT_EQ(std::count(r.headersOut.begin(), r.headersOut.end(),
                         std::make_pair(std::string("Set-Cookie"), std::string("a=1"))),
              1);
    EXPECT_FALSE(r.timeoutLeftRunning);
    EXPECT_NE(r.accessLog.find("201 [201 Created] text/plain"), std::string::npos) << r.accessLog;

    ASSERT_EQ(app_.requestCount(), 1);
    TestRequest seen = app_.lastRequest();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/app/hello?x=1&y=2");
    ASSERT_NE(seen.header("X-First"), nullptr);
    ASSERT_NE(seen.header("$QVRA"), nullptr);
    EXPECT_EQ(*seen.header("$QVRA"), "10.1.2.3");
    ASSERT_NE(seen.header("$QVSN"), nullptr);
    EXPECT_EQ(*seen.header("$QVSN"), "shop.example.test");
    ASSERT_NE(seen.header("$QVSP"), nullptr);
    EXPECT_EQ(*seen.header("$QVSP"), "8080");
    ASSERT_NE(seen.header("$QVIS"), nullptr);
    EXPECT_EQ(*seen.header("$QVIS"), "false");
    size_t first = 0, second = 0;
    for (size_t i = 0; i < seen.headers.size(); ++i) {
        if (seen.headers[i].first == "X-First") first = i;
        if (seen.headers[i].first == "X-Second") second = i;
    }
    EXPECT_LT(first, second);
}

// A path whose '?' came encoded (%3F) is the decoded r->uri "/app/a?b": it is
// forwarded whole, re-encoded, and the real query follows it.
TEST_F(ModuleTest, EncodedQuestionMarkInThePathIsKept) {
    ConfigFile config(app_.port());
    startWith(config);
    HostRequestSpec spec = routed("/app/a?b");
    spec.args = "x=1";
    HostResponse r = host_->run(spec);
    ASSERT_EQ(r.handlerResult, DONE) << host_->errorLogDump();
    ASSERT_EQ(app_.requestCount(), 1);
    EXPECT_EQ(app_.lastRequest().target, "/app/a%3Fb?x=1");
}

// A chunked client body is read to its end and forwarded whole.
TEST_F(ModuleTest, ChunkedClientBodyIsForwarded) {
    ConfigFile config(app_.port());
    startWith(config);
    HostRequestSpec spec = routed("/app/upload");
    spec.method = "POST";
    spec.headers.emplace_back("Transfer-Encoding", "chunked");
    spec.body = std::string(3000, 'b') + "tail";
    spec.chunked = true;
    spec.chunkPiece = 700;
    HostResponse r = host_->run(spec);
    ASSERT_EQ(r.handlerResult, DONE) << host_->errorLogDump();
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(app_.requestCount(), 1);
    EXPECT_EQ(app_.lastRequest().body, spec.body);
}

// An HTTPS request through an OpenSSL-based module: the application server is
// told the client certificate's Base64 body, the cipher and the session.
TEST_F(ModuleTest, ClientCertificateReachesTheApplicationServer) {
    ConfigFile config(app_.port());
    startWith(config);
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    std::string body;
    for (int i = 0; i < 18; ++i) {
        std::string line = "TUlJQ" + std::to_string(100 + i);
        pem += line + "\n";
        body += line;
    }
    pem += "-----END CERTIFICATE-----\n";
    HostRequestSpec spec = routed("/app/secure");
    spec.scheme = "https";
    spec.localPort = 443;
    spec.environment = {{"SSL_VERSION_LIBRARY", "OpenSSL/3.0.2"},
                        {"SSL_CIPHER", "ECDHE-RSA-AES128-GCM-SHA256"},
                        {"SSL_SESSION_ID", "5E55"},
                        {"SSL_CLIENT_CERT", pem}};
    HostResponse r = host_->run(spec);
    ASSERT_EQ(r.handlerResult, DONE) << host_->errorLogDump();
    ASSERT_EQ(app_.requestCount(), 1);
    TestRequest seen = app_.lastRequest();
    ASSERT_NE(seen.header("$QVCC"), nullptr);
    EXPECT_EQ(*seen.header("$QVCC"), body);
    ASSERT_NE(seen.header("$QVCS"), nullptr);
    EXPECT_EQ(*seen.header("$QVCS"), "ECDHE-RSA-AES128-GCM-SHA256");
    ASSERT_NE(seen.header("$QVSI"), nullptr);
    EXPECT_EQ(*seen.header("$QVSI"), "5E55");
    ASSERT_NE(seen.header("$QVIS"), nullptr);
    EXPECT_EQ(*seen.header("$QVIS"), "true");
    ASSERT_NE(seen.header("$QVSP"), nullptr);
    EXPECT_EQ(*seen.header("$QVSP"), "443");
}

// The core's status reaches the server as the right result: a routed
// sub-request that succeeds is OK (its main request goes on), a body over
// PostSizeLimit is 413, and a body the server refuses before any response
// head went out is the server's own 400.
TEST_F(ModuleTest, CoreStatusesBecomeServerResults) {
    ConfigFile config(app_.port(), "PostSizeLimit=\"1\"");
    startWith(config);

    HostRequestSpec sub = routed("/app/include");
    sub.subRequest = true;
    HostResponse included = host_->run(sub);
    EXPECT_EQ(included.handlerResult, OK) << host_->errorLogDump();
    EXPECT_EQ(app_.requestCount(), 1);

    HostRequestSpec large = routed("/app/upload");
    large.method = "POST";
    large.body = std::string(2000, 'p');
    large.headers.emplace_back("Content-Length", "2000");
    HostResponse tooLarge = host_->run(large);
    EXPECT_EQ(tooLarge.handlerResult, 413) << host_->errorLogDump();
    EXPECT_EQ(app_.requestCount(), 1);

    HostRequestSpec refused = routed("/app/upload");
    refused.method = "POST";
    refused.body = "small";
    refused.headers.emplace_back("Content-Length", "5");
    refused.refuseBody = 411;
    HostResponse bad = host_->run(refused);
    EXPECT_EQ(bad.handlerResult, 400) << host_->errorLogDump();
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "error page");
}

}  // namespace
