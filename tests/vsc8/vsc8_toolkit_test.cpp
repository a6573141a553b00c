// The TLS toolkit against real TLS servers on loopback, with certificates and
// key databases the tests make, loaded by full path as the plug-in loads it.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "vsc8_harness.h"

namespace {

constexpr const char* PASSWORD = "s3cret-pw";

std::set<std::string> exportedSymbols(const std::string& library) {
    std::string command = "nm -D --defined-only " + library;
    FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> names;
    if (pipe == nullptr) return names;
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        size_t space = text.find_last_of(' ');
        names.insert(space == std::string::npos ? text : text.substr(space + 1));
    }
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

std::string certInfo(VscHandle connection, int id) {
    VscCertDataElem* elements = nullptr;
    int count = 0;
    if (vsc8().certInfo(connection, VSC_PARTNER_CERT_INFO, &elements, &count) != 0)
        return "<failed>";
    for (int i = 0; i < count; i++)
        if (elements[i].id == id && elements[i].value != nullptr) return elements[i].value;
    return "<none>";
}

std::string serialOf(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    unsigned char bytes[64];
    int n = BN_bn2bin(bn, bytes);
    BN_free(bn);
    std::string out;
    char hex[4];
    for (int i = 0; i < n; i++) {
        snprintf(hex, sizeof hex, i > 0 ? ":%02x" : "%02x", bytes[i]);
        out += hex;
    }
    return out;
}

// One CA, a server certificate for "app.test" and 127.0.0.1, a client
// certificate, and a key database that trusts the CA and holds the client
// certificate labelled "client1".
class Vsc8Test : public ::testing::Test {
   protected:
    void SetUp() override {
        ca = makeIdentity({"Test CA", {}, {}, -1, 365, true}, nullptr);
        server = makeIdentity({"app.test", {"app.test"}, {"127.0.0.1"}}, &ca);
        client = makeIdentity({"client1", {}, {}}, &ca);
        keyDb = dir.file("keys.p12");
        writeKeyDb(keyDb, PASSWORD, {&ca}, &client, "client1");
        callbackRecord().reset();
    }

    VscHandle environment(const std::string& label = "") {
        int code = -1;
        VscHandle e = openEnvironment({keyDb, PASSWORD, "", label}, &code);
        EXPECT_EQ(code, 0) << vsc8().strerror(code);
        environments.push_back(e);
        return e;
    }

    // An environment with the recording callbacks, the key database and its
    // password, not yet initialised, so that a test can set more first.
    void openUninitialised(VscHandle* e) {
        const Vsc8Toolkit& t = vsc8();
        ASSERT_EQ(t.environmentOpen(e), 0);
        environments.push_back(*e);
        static VscIoCallbacks callbacks = recordingCallbacks();
        ASSERT_EQ(t.setCallback(*e, VSC_IO_CALLBACK, &callbacks), 0);
        ASSERT_EQ(t.setBuffer(*e, VSC_KEYRING_FILE, keyDb.c_str(), 0), 0);
        ASSERT_EQ(t.setBuffer(*e, VSC_KEYRING_PW, PASSWORD, 0), 0);
    }

    void TearDown() override {
        for (VscHandle& e : environments) EXPECT_EQ(vsc8().environmentClose(&e), 0);
    }

    TempDir dir;
    Identity ca, server, client;
    std::string keyDb;
    std::vector<VscHandle> environments;
};

// Both libraries export exactly the operations the loader looks up.
TEST(Vsc8Exports, ExactlyTheLoaderOperations) {
    EXPECT_EQ(exportedSymbols(vsc8LibraryDir() + "/libvsc8ssl_64.so"),
              (std::set<std::string>{
                  "vsc_environment_open", "vsc_environment_init", "vsc_environment_close",
                  "vsc_secure_soc_open", "vsc_secure_soc_init", "vsc_secure_soc_read",
                  "vsc_secure_soc_write", "vsc_secure_soc_close", "vsc_secure_soc_misc",
                  "vsc_attribute_set_buffer", "vsc_attribute_get_buffer",
                  "vsc_attribute_set_numeric_value", "vsc_attribute_get_numeric_value",
                  "vsc_attribute_set_enum", "vsc_attribute_get_enum", "vsc_attribute_set_callback",
                  "vsc_attribute_get_cert_info", "vsc_get_last_validation_error", "vsc_strerror"}));
    EXPECT_EQ(exportedSymbols(vsc8LibraryDir() + "/libvsc8km_64.so"),
              (std::set<std::string>{"VSCKM_Init", "VSCKM_GetKeyDbPwdExpireTime",
                                     "VSCKM_ChangeKeyDbPwd"}));
}

// `cmake --install` lays out the same install root under its prefix.
TEST(Vsc8Exports, InstallLaysOutTheSameRoot) {
    TempDir prefix;
    std::string command = std::string("'") + VSC8_CMAKE_COMMAND + "' --install '" +
                          TOLVARO_BINARY_DIR + "' --prefix '" + prefix.path + "' >/dev/null";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    for (const char* library : {"libvsc8ssl_64.so", "libvsc8km_64.so"}) {
        std::string installed = prefix.path + "/vsc8/vsc8_64/" + library;
        struct stat st {};
        ASSERT_EQ(stat(installed.c_str(), &st), 0) << installed;
        EXPECT_EQ(exportedSymbols(installed), exportedSymbols(vsc8LibraryDir() + "/" + library));
    }
}

class Vsc8Versions : public Vsc8Test, public ::testing::WithParamInterface<int> {};

// A handshake and data both ways, every byte through the registered
// callbacks: the server's socket moved exactly what the callbacks moved. The
// server sees the host as SNI; the partner certificate is known; the user
// data read back is the toolkit's own copy, and a change there reaches the
// callbacks; the socket options callback came first, with the time-out.
TEST_P(Vsc8Versions, HandshakeAndDataThroughTheCallbacks) {
    TlsServer tls({&server, GetParam(), GetParam()});
    VscHandle e = environment();
    {
        Client c(e, tls.port(), "app.test", 5);
        ASSERT_EQ(c.code, 0) << vsc8().strerror(c.code);
        EXPECT_EQ(callbackRecord().socketOptionCalls.load(), 1);
        EXPECT_EQ(callbackRecord().socketOption.load(), VSC_SOCKOPT_TIMEOUT);
        EXPECT_EQ(callbackRecord().socketOptionTimeout.load(), 5);
        EXPECT_EQ(callbackRecord().ioBeforeSocketOptions.load(), 0);
        EXPECT_EQ(callbackRecord().lastTimeout.load(), 5);

        char* copy = nullptr;
        int length = 0;
        ASSERT_EQ(vsc8().getBuffer(c.connection, VSC_USER_DATA, &copy, &length), 0);
        ASSERT_EQ(length, (int)sizeof(TlsIoUserData));
        EXPECT_NE(copy, reinterpret_cast<char*>(&c.userData));
        TlsIoUserData data;
        memcpy(&data, copy, sizeof data);
        EXPECT_EQ(data.timeout, 5);
        data.timeout = 9;
        data.handshakeDone = 1;
        memcpy(copy, &data, sizeof data);

        ASSERT_TRUE(c.send("ECHO hello there\n"));
        EXPECT_EQ(c.receive(12), "hello there\n");
        EXPECT_EQ(callbackRecord().lastTimeout.load(), 9);
        std::string big(300000, 'x');
        ASSERT_TRUE(c.send("ECHO " + big + "\nBLOB 200000\n"));
        EXPECT_EQ(c.receive(big.size() + 1), big + "\n");
        std::string blob = c.receive(200000);
        ASSERT_EQ(blob.size(), 200000u);
        bool same = true;
        for (size_t i = 0; i < blob.size(); i++) same = same && blob[i] == blobByte(i);
        EXPECT_TRUE(same);

        EXPECT_EQ(certInfo(c.connection, VSC_CERT_DN_PRINTABLE), subjectOf(server.cert));
        EXPECT_EQ(certInfo(c.connection, VSC_CERT_SERIAL_NUMBER), serialOf(server.cert));
        EXPECT_EQ(vsc8().lastValidationError(c.connection), 0);
        EXPECT_EQ(c.text(VSC_CERT_VALIDATION_SUBJECT), "");
    }
    ASSERT_TRUE(tls.waitServed(1));
    ServedConnection s = tls.served()[0];
    EXPECT_TRUE(s.handshakeOk);
    EXPECT_EQ(s.sni, "app.test");
    EXPECT_EQ(s.version, GetParam() == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(s.clientSubject, "");  // no label, no client certificate
    // The server's socket moved what the callbacks moved, but for the server's
    // own close notify, which went out after the client had closed: one alert
    // record (TLS 1.2 AES-GCM: 5 + 8 + 2 + 16 bytes; TLS 1.3: 5 + 2 + 1 + 16).
    EXPECT_EQ(s.rawRead, callbackRecord().bytesWritten.load());
    EXPECT_EQ(s.rawWritten,
              callbackRecord().bytesRead.load() + (GetParam() == TLS1_3_VERSION ? 24 : 31));
}

INSTANTIATE_TEST_SUITE_P(Tls, Vsc8Versions, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return p.param == TLS1_3_VERSION ? "Tls13" : "Tls12";
                         });

// The label picks the client certificate, which reaches a server that
// requires one; without a label none is sent and that server refuses.
TEST_F(Vsc8Test, ClientCertificateByLabel) {
    TlsServer tls({&server, 0, 0, &ca});
    {
        Client c(environment("client1"), tls.port(), "app.test", 5);
        ASSERT_EQ(c.code, 0) << vsc8().strerror(c.code);
        ASSERT_TRUE(c.send("ECHO ok\n"));
        EXPECT_EQ(c.receive(3), "ok\n");
    }
    {
        Client c(environment(), tls.port(), "app.test", 5);
        if (c.code == 0) {  // TLS 1.3: the server's refusal comes after the handshake
            bool sent = c.send("ECHO no\n");
            EXPECT_EQ(sent ? c.receive(3) : "", "");
        }
    }
    ASSERT_TRUE(tls.waitServed(2));
    std::vector<ServedConnection> served = tls.served();
    std::set<std::string> subjects;
    for (const ServedConnection& s : served)
        subjects.insert(s.handshakeOk ? s.clientSubject : "<refused>");
    EXPECT_EQ(subjects, (std::set<std::string>{subjectOf(client.cert), "<refused>"}));
}

struct ValidationCase {
    const char* name;
    enum { RogueCa, WrongHost, IpNotInCertificate, Expired } fault;
    const char* text;  // OpenSSL's own
};

class Vsc8Validation : public Vsc8Test, public ::testing::WithParamInterface<ValidationCase> {};

// Each fault fails the handshake with the validation code, whose text is
// OpenSSL's; the failing subject, the validation log and the partner
// certificate are there after the failure; the server saw no data.
TEST_P(Vsc8Validation, FailsWithOpensslsDiagnostics) {
    const ValidationCase& v = GetParam();
    Identity rogueCa = makeIdentity({"Rogue CA", {}, {}, -1, 365, true}, nullptr);
    Identity presented = v.fault == ValidationCase::RogueCa
                             ? makeIdentity({"app.test", {"app.test"}, {}}, &rogueCa)
                         : v.fault == ValidationCase::Expired
                             ? makeIdentity({"app.test", {"app.test"}, {}, -30, -1}, &ca)
                             : makeIdentity({"app.test", {"app.test"}, {"127.0.0.2"}}, &ca);
    const char* host = v.fault == ValidationCase::WrongHost            ? "other.test"
                       : v.fault == ValidationCase::IpNotInCertificate ? "127.0.0.1"
                                                                       : "app.test";
    TlsServer tls({&presented});
    VscHandle e = nullptr;
    int code = -1;
    e = openEnvironment({keyDb, PASSWORD, "", ""}, &code);
    environments.push_back(e);
    ASSERT_EQ(code, 0);
    Client c(e, tls.port(), host, 5);
    ASSERT_NE(c.code, 0);
    EXPECT_EQ(c.code, vsc8().lastValidationError(c.connection));
    EXPECT_STREQ(vsc8().strerror(c.code), v.text);
    EXPECT_EQ(c.text(VSC_CERT_VALIDATION_SUBJECT), subjectOf(presented.cert));
    EXPECT_NE(c.text(VSC_CERT_VALIDATION_LOG).find(v.text), std::string::npos)
        << c.text(VSC_CERT_VALIDATION_LOG);
    EXPECT_EQ(certInfo(c.connection, VSC_CERT_DN_PRINTABLE), subjectOf(presented.cert));
    EXPECT_EQ(certInfo(c.connection, VSC_CERT_SERIAL_NUMBER), serialOf(presented.cert));
    int count = 0;
    char byte = 0;
    EXPECT_NE(vsc8().read(c.connection, &byte, 1, &count), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Vsc8Validation,
    ::testing::Values(ValidationCase{"RogueCa", ValidationCase::RogueCa,
                                     "unable to get local issuer certificate"},
                      ValidationCase{"WrongHost", ValidationCase::WrongHost, "hostname mismatch"},
                      ValidationCase{"IpNotInCertificate", ValidationCase::IpNotInCertificate,
                                     "IP address mismatch"},
                      ValidationCase{"Expired", ValidationCase::Expired,
                                     "certificate has expired"}),
    [](const ::testing::TestParamInfo<ValidationCase>& p) { return p.param.name; });

// A certificate that comes with its key in the key database is an identity,
// not a trust anchor: a server presenting it is not trusted.
TEST_F(Vsc8Test, CertificatesWithKeysAreNotAnchors) {
    Identity own = makeIdentity({"app.test", {"app.test"}, {}, -1, 30, false}, nullptr);
    writeKeyDb(keyDb, PASSWORD, {&ca}, &own, "own");
    TlsServer tls({&own});
    Client c(environment("own"), tls.port(), "app.test", 5);
    EXPECT_NE(c.code, 0);
    EXPECT_EQ(c.code, vsc8().lastValidationError(c.connection));
    EXPECT_EQ(c.text(VSC_CERT_VALIDATION_SUBJECT), subjectOf(own.cert));
}

// Verification holds whatever the caller's enumerations say: a relaxed
// validation mode and TLS 1.0/1.1 switched on are accepted, and still a
// rogue certificate fails and a TLS 1.1-only server is refused.
TEST_F(Vsc8Test, EnumerationsNeverWeakenTheConnection) {
    const Vsc8Toolkit& t = vsc8();
    VscHandle e = nullptr;
    ASSERT_NO_FATAL_FAILURE(openUninitialised(&e));
    for (auto [attribute, value] : {std::pair{VSC_PROTOCOL_TLS, VSC_PROTOCOL_TLS_ON},
                                    {VSC_PROTOCOL_TLSV10, 1},
                                    {VSC_PROTOCOL_TLSV11, 1},
                                    {VSC_PROTOCOL_TLSV12, 1},
                                    {VSC_AUTO_SECURITY, 1},
                                    {VSC_CERT_VALIDATION_MODE, 0},
                                    {VSC_ACCELERATOR_NCIPHER_NF, 550},
                                    {VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE, 533}})
        EXPECT_EQ(t.setEnum(e, attribute, value), 0) << attribute;
    ASSERT_EQ(t.environmentInit(e), 0);

    Identity rogueCa = makeIdentity({"Rogue CA", {}, {}, -1, 365, true}, nullptr);
    Identity rogue = makeIdentity({"app.test", {"app.test"}, {}}, &rogueCa);
    TlsServer rogueServer({&rogue});
    Client toRogue(e, rogueServer.port(), "app.test", 5);
    EXPECT_EQ(toRogue.code, vsc8().lastValidationError(toRogue.connection));
    EXPECT_NE(toRogue.code, 0);

    TlsServer old({&server, TLS1_1_VERSION, TLS1_1_VERSION});
    Client toOld(e, old.port(), "app.test", 5);
    EXPECT_NE(toOld.code, 0);
    EXPECT_EQ(vsc8().lastValidationError(toOld.connection), 0);
    std::string text = t.strerror(toOld.code);
    EXPECT_NE(text.find("protocol"), std::string::npos) << text;
    ASSERT_TRUE(old.waitServed(1));
    EXPECT_FALSE(old.served()[0].handshakeOk);
}

// The TLS 1.2 signature algorithms a strict set-up asks for are taken, and
// TLS 1.2 and 1.3 still work with them and with strict RFC 5280 validation;
// an unknown name is refused by name.
TEST_F(Vsc8Test, StrictSignatureAlgorithmsAndValidation) {
    const Vsc8Toolkit& t = vsc8();
    VscHandle e = nullptr;
    ASSERT_NO_FATAL_FAILURE(openUninitialised(&e));
    int code = t.setBuffer(e, VSC_TLS12_SIGNATURE_ALGORITHMS,
                           "VSC_TLS_SIGALG_RSA_WITH_SHA256,VSC_TLS_SIGALG_MD5", 0);
    EXPECT_NE(code, 0);
    EXPECT_NE(std::string(t.strerror(code)).find("VSC_TLS_SIGALG_MD5"), std::string::npos)
        << t.strerror(code);
    ASSERT_EQ(
        t.setBuffer(
            e, VSC_TLS12_SIGNATURE_ALGORITHMS,
            "VSC_TLS_SIGALG_RSA_WITH_SHA1,VSC_TLS_SIGALG_RSA_WITH_SHA224,VSC_TLS_SIGALG_RSA_WITH_SHA256,"
            "VSC_TLS_SIGALG_RSA_WITH_SHA384,VSC_TLS_SIGALG_RSA_WITH_SHA512,"
            "VSC_TLS_SIGALG_ECDSA_WITH_SHA224,VSC_TLS_SIGALG_ECDSA_WITH_SHA256,"
            "VSC_TLS_SIGALG_ECDSA_WITH_SHA384,VSC_TLS_SIGALG_ECDSA_WITH_SHA512",
            0),
        0);
    ASSERT_EQ(t.setEnum(e, VSC_CERT_VALIDATION_MODE, VSC_CERT_VALIDATION_STRICT_RFC5280), 0);
    ASSERT_EQ(t.environmentInit(e), 0);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        TlsServer tls({&server, version, version});
        Client c(e, tls.port(), "app.test", 5);
        ASSERT_EQ(c.code, 0) << version << ": " << t.strerror(c.code);
        ASSERT_TRUE(c.send("ECHO signed\n"));
        EXPECT_EQ(c.receive(7), "signed\n");
    }
}

// An IP address is checked against the certificate's addresses and never
// sent as SNI; a connection without a host name does not reach the server.
TEST_F(Vsc8Test, IpHostsAndMissingHost) {
    TlsServer tls({&server});
    VscHandle e = environment();
    {
        Client c(e, tls.port(), "127.0.0.1", 5);
        ASSERT_EQ(c.code, 0) << vsc8().strerror(c.code);
        ASSERT_TRUE(c.send("ECHO ip\n"));
        EXPECT_EQ(c.receive(3), "ip\n");
    }
    ASSERT_TRUE(tls.waitServed(1));
    EXPECT_EQ(tls.served()[0].sni, "");
    callbackRecord().reset();
    Client none(e, tls.port(), "", 5);
    EXPECT_NE(none.code, 0);
    EXPECT_NE(std::string(vsc8().strerror(none.code)).find("host name"), std::string::npos);
    EXPECT_EQ(callbackRecord().bytesWritten.load(), 0u);
}

// A server that takes the hello and never answers, or one that never answers
// a request: the wait ends after the user data's time-out with 502.
TEST_F(Vsc8Test, StalledPeerTimesOut) {
    TlsServerOptions stalled{&server};
    stalled.stall = true;
    TlsServer tls(stalled);
    auto start = std::chrono::steady_clock::now();
    Client c(environment(), tls.port(), "app.test", 1);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(c.code, VSC_RC_IO_TIMEOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_NE(vsc8().strerror(VSC_RC_IO_TIMEOUT), nullptr);
    EXPECT_EQ(certInfo(c.connection, VSC_CERT_DN_PRINTABLE), "<none>");

    TlsServer silent({&server});
    Client quiet(environment(), silent.port(), "app.test", 1);
    ASSERT_EQ(quiet.code, 0);
    ASSERT_TRUE(quiet.send("NOT A COMMAND\n"));
    char byte = 0;
    int count = -1;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(vsc8().read(quiet.connection, &byte, 1, &count), VSC_RC_IO_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(count, 0);
}

// An idle TLS 1.3 connection that got session tickets still counts as open;
// once the server has closed it, it counts as closed.
TEST_F(Vsc8Test, IdleConnectionCheckSeesThroughSessionTickets) {
    TlsServer tls({&server, TLS1_3_VERSION, TLS1_3_VERSION});
    Client c(environment(), tls.port(), "app.test", 5);
    ASSERT_EQ(c.code, 0);
    ASSERT_TRUE(c.send("ECHO one\n"));
    EXPECT_EQ(c.receive(4), "one\n");
    EXPECT_EQ(vsc8().misc(c.connection, VSC_MISC_PROCESS_PENDING), 0);
    ASSERT_TRUE(c.send("ECHO two\nECHO three\n"));
    usleep(100000);
    EXPECT_EQ(vsc8().misc(c.connection, VSC_MISC_PROCESS_PENDING), VSC_RC_DATA_PENDING);
    EXPECT_EQ(c.receive(10), "two\nthree\n");
    ASSERT_TRUE(c.send("QUIT\n"));
    ASSERT_TRUE(tls.waitServed(1));
    int closed = vsc8().misc(c.connection, VSC_MISC_PROCESS_PENDING);
    EXPECT_EQ(closed, VSC_RC_CONNECTION_CLOSED) << vsc8().strerror(closed);
}

struct InitCase {
    const char* name;
    enum {
        StashWorldReadable,
        StashGroupReadable,
        StashGood,
        StashFirstLine,
        LabelNamesNothing,
        LabelWithoutKey,
        WrongPassword,
        NoTrustAnchor,
        NoPassword,
        NotPkcs12
    } setup;
    int code;  // 0: init succeeds
    std::vector<std::string> textHas;
};

class Vsc8Init : public Vsc8Test, public ::testing::WithParamInterface<InitCase> {};

// The key database and its password source: what makes the environment's
// initialisation fail, with a text that says why.
TEST_P(Vsc8Init, KeyDatabaseAndPassword) {
    const InitCase& v = GetParam();
    EnvSpec spec{keyDb, "", "", ""};
    std::string stash = dir.file("keys.sth");
    switch (v.setup) {
        case InitCase::StashWorldReadable:
            writeFile(stash, std::string(PASSWORD) + "\n", 0644);
            spec.stashFile = stash;
            break;
        case InitCase::StashGroupReadable:
            writeFile(stash, std::string(PASSWORD) + "\n", 0640);
            spec.stashFile = stash;
            break;
        case InitCase::StashGood:
            writeFile(stash, std::string(PASSWORD) + "\n", 0600);
            spec.stashFile = stash;
            break;
        case InitCase::StashFirstLine:
            writeFile(stash, std::string(PASSWORD) + "\nsecond line\n", 0400);
            spec.stashFile = stash;
            spec.label = "client1";
            break;
        case InitCase::LabelNamesNothing:
            spec.password = PASSWORD;
            spec.label = "client2";
            break;
        case InitCase::LabelWithoutKey:
            writeNamedAnchorsKeyDb(keyDb, PASSWORD, {{&ca, "ca-only"}});
            spec.password = PASSWORD;
            spec.label = "ca-only";
            break;
        case InitCase::WrongPassword:
            spec.password = "not-it";
            break;
        case InitCase::NoTrustAnchor:
            writeKeyDb(keyDb, PASSWORD, {}, &client, "client1");
            spec.password = PASSWORD;
            break;
        case InitCase::NoPassword:
            break;
        case InitCase::NotPkcs12:
            writeFile(keyDb, pemOf(ca, false), 0600);
            spec.password = PASSWORD;
            break;
    }
    int code = -1;
    VscHandle e = openEnvironment(spec, &code);
    environments.push_back(e);
    EXPECT_EQ(code != 0, v.code != 0) << vsc8().strerror(code);
    std::string text = vsc8().strerror(code);
    for (const std::string& part : v.textHas) {
        std::string wanted = part == "<stash>" ? stash : part == "<keydb>" ? keyDb : part;
        EXPECT_NE(text.find(wanted), std::string::npos) << text;
    }
    if (v.code == 0) {
        // the environment works, with the client certificate when labelled
        TlsServer tls({&server, 0, 0, spec.label.empty() ? nullptr : &ca});
        {
            Client c(e, tls.port(), "app.test", 5);
            ASSERT_EQ(c.code, 0) << vsc8().strerror(c.code);
            ASSERT_TRUE(c.send("ECHO works\n"));
            EXPECT_EQ(c.receive(6), "works\n");
        }
        ASSERT_TRUE(tls.waitServed(1));
        EXPECT_EQ(tls.served()[0].clientSubject, spec.label.empty() ? "" : subjectOf(client.cert));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Vsc8Init,
    ::testing::Values(
        InitCase{
            "StashWorldReadable", InitCase::StashWorldReadable, 1, {"<stash>", "0600", "0644"}},
        InitCase{
            "StashGroupReadable", InitCase::StashGroupReadable, 1, {"<stash>", "0600", "0640"}},
        InitCase{"StashGood", InitCase::StashGood, 0, {}},
        InitCase{"StashFirstLine", InitCase::StashFirstLine, 0, {}},
        InitCase{"LabelNamesNothing",
                 InitCase::LabelNamesNothing,
                 1,
                 {"'client2'", "names no certificate", "<keydb>"}},
        InitCase{"LabelWithoutKey",
                 InitCase::LabelWithoutKey,
                 1,
                 {"'ca-only'", "no private key", "<keydb>"}},
        InitCase{"WrongPassword", InitCase::WrongPassword, 1, {"wrong password", "<keydb>"}},
        InitCase{
            "NoTrustAnchor", InitCase::NoTrustAnchor, 1, {"no trusted certificate", "<keydb>"}},
        InitCase{"NoPassword", InitCase::NoPassword, 1, {"password"}},
        InitCase{"NotPkcs12", InitCase::NotPkcs12, 1, {"not a PKCS#12 file", "<keydb>"}}),
    [](const ::testing::TestParamInfo<InitCase>& p) { return p.param.name; });

// FIPS cannot be had here, and says so; passwords never come back out.
TEST_F(Vsc8Test, FipsRefusedAndPasswordsNotReadable) {
    const Vsc8Toolkit& t = vsc8();
    VscHandle e = nullptr;
    ASSERT_EQ(t.environmentOpen(&e), 0);
    environments.push_back(e);
    int code = t.setEnum(e, VSC_FIPS_MODE, VSC_FIPS_MODE_ON);
    EXPECT_NE(code, 0);
    EXPECT_NE(std::string(t.strerror(code)).find("FIPS"), std::string::npos) << t.strerror(code);
    ASSERT_EQ(t.setBuffer(e, VSC_KEYRING_PW, PASSWORD, 0), 0);
    char* value = nullptr;
    int length = 0;
    EXPECT_NE(t.getBuffer(e, VSC_KEYRING_PW, &value, &length), 0);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(t.getBuffer(e, VSC_VERSION, &value, &length), 0);
    EXPECT_NE(std::string(value).find("OpenSSL 3"), std::string::npos);
    for (int unknown : {-5, 0, 1, 999, 1062, 123456}) EXPECT_NE(t.strerror(unknown), nullptr);
}

// The key database made with the openssl commands users are told to run
// works: the stash the first command writes, the label the second sets.
TEST_F(Vsc8Test, KeyDatabaseFromTheOpensslCommandLine) {
    writeFile(dir.file("ca.pem"), pemOf(ca, false), 0600);
    writeFile(dir.file("client.pem"), pemOf(client, false), 0600);
    BIO* out = BIO_new_file(dir.file("client.key").c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_bio_PrivateKey(out, client.key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(out);
    std::string script =
        "cd '" + dir.path + "' && umask 077 && printf '%s\\n' 'cli-pass' > keys.sth && " +
        "openssl pkcs12 -export -in client.pem -inkey client.key -certfile ca.pem -name client1 "
        "-out cli.p12 -passout file:keys.sth";
    ASSERT_EQ(system(script.c_str()), 0);
    int code = -1;
    VscHandle e =
        openEnvironment({dir.file("cli.p12"), "", dir.file("keys.sth"), "client1"}, &code);
    environments.push_back(e);
    ASSERT_EQ(code, 0) << vsc8().strerror(code);
    TlsServer tls({&server, 0, 0, &ca});
    {
        Client c(e, tls.port(), "app.test", 5);
        ASSERT_EQ(c.code, 0) << vsc8().strerror(c.code);
        ASSERT_TRUE(c.send("ECHO cli\n"));
        EXPECT_EQ(c.receive(4), "cli\n");
    }
    ASSERT_TRUE(tls.waitServed(1));
    EXPECT_EQ(tls.served()[0].clientSubject, subjectOf(client.cert));
}

// Changing the key database's password rewrites it with its mode kept: the
// new password opens it, the old one no longer does, and nothing is lost.
TEST_F(Vsc8Test, KeyManagementChangesThePassword) {
    const Vsc8Toolkit& t = vsc8();
    ASSERT_EQ(t.kmInit(), 0);
    chmod(keyDb.c_str(), 0640);
    int64_t expiry = -1;
    EXPECT_EQ(t.kmExpiry(keyDb.c_str(), PASSWORD, &expiry), 0);
    EXPECT_EQ(expiry, 0);
    EXPECT_NE(t.kmExpiry(keyDb.c_str(), "wrong", &expiry), 0);
    int code = t.kmChangePassword(keyDb.c_str(), "wrong", "new-pw", 0);
    EXPECT_NE(code, 0);
    EXPECT_STREQ(t.strerror(code),
                 "wrong key database password, or a key database that cannot be decrypted");
    ASSERT_EQ(t.kmChangePassword(keyDb.c_str(), PASSWORD, "new-pw", 0), 0);
    struct stat st {};
    ASSERT_EQ(stat(keyDb.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(t.kmExpiry(keyDb.c_str(), PASSWORD, &expiry), 0);
    EXPECT_EQ(t.kmExpiry(keyDb.c_str(), "new-pw", &expiry), 0);
    int initCode = -1;
    VscHandle e = openEnvironment({keyDb, "new-pw", "", "client1"}, &initCode);
    environments.push_back(e);
    ASSERT_EQ(initCode, 0) << t.strerror(initCode);
    TlsServer tls({&server, 0, 0, &ca});
    Client c(e, tls.port(), "app.test", 5);
    EXPECT_EQ(c.code, 0) << t.strerror(c.code);
}

}  // namespace
