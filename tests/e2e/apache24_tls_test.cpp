// HTTPS through httpd 2.4 and mod_ssl: the client's TLS facts, taken from
// mod_ssl's own variable lookup, reach the application server.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "apache_harness.h"
#include "test_app_server.h"

namespace {

const std::string MODULE_DIR = TOLVARO_BINARY_DIR "/src/apache24";
constexpr char CIPHER[] = "ECDHE-ECDSA-AES128-GCM-SHA256";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs a shell command; true when it exited with 0.
bool run(const std::string& command) {
    int status = system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed EC certificate and key under the server root.
bool makeCertificate(const ApacheServer& httpd, const std::string& name) {
    return run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" +
        name + " -keyout " + httpd.path(name + ".key") + " -out " + httpd.path(name + ".pem") +
        " >/dev/null 2>&1");
}

class Apache24Tls : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(app.start());
        ASSERT_TRUE(makeCertificate(httpd, "server"));
        ASSERT_TRUE(makeCertificate(httpd, "client"));
        ApacheConfig config;
        config.pluginConfig =
            httpd.pluginConfig(mainClusterElements(serverElement("s1", app.port())));
        // No SSLOptions: the TLS facts are not exported to the environment,
        // so only mod_ssl's lookup function can supply them.
        config.extra =
            "LoadModule socache_shmcb_module /usr/lib/apache2/modules/mod_socache_shmcb.so\n"
            "LoadModule ssl_module /usr/lib/apache2/modules/mod_ssl.so\n"
            "SSLSessionCache shmcb:" +
            httpd.path("ssl_cache") +
            "(512000)\n"
            "SSLEngine on\n"
            "SSLCertificateFile " +
            httpd.path("server.pem") +
            "\n"
            "SSLCertificateKeyFile " +
            httpd.path("server.key") +
            "\n"
            "SSLVerifyClient optional_no_ca\n";
        std::string why;
        ASSERT_TRUE(httpd.start(config, &why)) << why;
    }

    void TearDown() override { EXPECT_EQ(httpd.faults(), ""); }

    // curl over TLS 1.2 with one cipher, as secure.test on the server's port.
    bool curl(const std::string& target, bool withCertificate) {
        std::string port = std::to_string(httpd.port());
        std::string command = "curl -sk --max-time 10 --tlsv1.2 --tls-max 1.2 --ciphers " +
                              std::string(CIPHER) + " --resolve secure.test:" + port +
                              ":127.0.0.1 -o /dev/null ";
        if (withCertificate)
            command +=
                "--cert " + httpd.path("client.pem") + " --key " + httpd.path("client.key") + " ";
        return run(command + "https://secure.test:" + port + target);
    }

    TestAppServer app;
    ApacheServer httpd{MODULE_DIR};
};

// An HTTPS request with a client certificate: secure flag and scheme, the
// negotiated cipher, the session id and the certificate's Base64 body.
TEST_F(Apache24Tls, ForwardsTheClientsTlsFacts) {
    ASSERT_TRUE(curl("/app/tls", true)) << httpd.errorLog();
    ASSERT_EQ(app.requestCount(), 1);
    TestRequest seen = app.lastRequest();

    auto value = [&](const char* name) {
        const std::string* v = seen.header(name);
        return v != nullptr ? *v : std::string("<absent>");
    };
    EXPECT_EQ(value("$QVIS"), "true");
    EXPECT_EQ(value("$QVSC"), "https");
    EXPECT_EQ(value("$QVCS"), CIPHER);
    EXPECT_EQ(value("$QVSN"), "secure.test");
    EXPECT_EQ(value("$QVSP"), std::to_string(httpd.port()));
    std::string session = value("$QVSI");
    EXPECT_EQ(session.size(), 64u) << session;
    EXPECT_EQ(session.find_first_not_of("0123456789ABCDEFabcdef"), std::string::npos) << session;

    // the PEM without its armour lines and line feeds
    std::string pem = readFile(httpd.path("client.pem"));
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);)
        if (line.find("-----") == std::string::npos) body += line;
    ASSERT_GT(body.size(), 100u);
    EXPECT_EQ(value("$QVCC"), body);
}

// Without a client certificate nothing stands in for one.
TEST_F(Apache24Tls, NoCertificateNoCertificateHeader) {
    ASSERT_TRUE(curl("/app/plain", false)) << httpd.errorLog();
    ASSERT_EQ(app.requestCount(), 1);
    TestRequest seen = app.lastRequest();
    EXPECT_EQ(seen.header("$QVCC"), nullptr);
    ASSERT_NE(seen.header("$QVIS"), nullptr);
    EXPECT_EQ(*seen.header("$QVIS"), "true");
}

}  // namespace
