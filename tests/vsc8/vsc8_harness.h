// What the toolkit's tests share: certificates and key databases they make,
// the built toolkit loaded by full path as the plug-in loads it, a real TLS
// server on loopback (OpenSSL) and I/O callbacks that record what passes.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib_security_abi.h"

// The toolkit's operations, looked up by name in the build tree's install root.
struct Vsc8Toolkit {
    VscEnvironmentOpenFn environmentOpen;
    VscEnvironmentInitFn environmentInit;
    VscEnvironmentCloseFn environmentClose;
    VscSecureSocOpenFn open;
    VscSecureSocInitFn init;
    VscSecureSocReadFn read;
    VscSecureSocWriteFn write;
    VscSecureSocCloseFn close;
    VscSecureSocMiscFn misc;
    VscAttributeSetBufferFn setBuffer;
    VscAttributeGetBufferFn getBuffer;
    VscAttributeSetNumericFn setNumeric;
    VscAttributeGetNumericFn getNumeric;
    VscAttributeSetEnumFn setEnum;
    VscAttributeGetEnumFn getEnum;
    VscAttributeSetCallbackFn setCallback;
    VscAttributeGetCertInfoFn certInfo;
    VscGetLastValidationErrorFn lastValidationError;
    VscStrerrorFn strerror;
    VsckmInitFn kmInit;
    VsckmGetKeyDbPwdExpireTimeFn kmExpiry;
    VsckmChangeKeyDbPwdFn kmChangePassword;
};
// Loads both libraries once (never unloaded); aborts the test program when
// one is missing.
const Vsc8Toolkit& vsc8();
std::string vsc8LibraryDir();

// --- certificates -------------------------------------------------------------
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&& o) noexcept : key(o.key), cert(o.cert) {
        o.key = nullptr;
        o.cert = nullptr;
    }
    Identity& operator=(Identity&& o) noexcept {
        std::swap(key, o.key);
        std::swap(cert, o.cert);
        return *this;
    }
    ~Identity();
};

struct CertSpec {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    long notBeforeDays = -1;
    long notAfterDays = 30;
    bool ca = false;
};

// A CA of its own (issuer null) or a certificate it signs.
Identity makeIdentity(const CertSpec& spec, const Identity* issuer);
std::string pemOf(const Identity& id, bool withKey);
std::string subjectOf(X509* cert);

// Writes a PKCS#12 key database: `anchors` without keys and, when given, the
// client identity with its key under the friendly name `label`.
void writeKeyDb(const std::string& path, const std::string& password,
                const std::vector<const Identity*>& anchors, const Identity* client = nullptr,
                const std::string& label = "");
// A key database of certificates without keys, each under a friendly name.
void writeNamedAnchorsKeyDb(const std::string& path, const std::string& password,
                            const std::vector<std::pair<const Identity*, std::string>>& anchors);
void writeFile(const std::string& path, const std::string& content, int mode);

// A fresh directory under the test temp dir, removed by the destructor.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
};

// --- what the loopback TLS servers share -----------------------------------------
// A server context with `identity` (borrowed), the protocol range (0: OpenSSL's
// default; below TLS 1.2 the lowest security level, as old servers need) and,
// with `clientCa`, a client certificate required from that CA. Aborts on
// failure; the caller frees it.
SSL_CTX* newServerContext(const Identity* identity, int minVersion, int maxVersion,
                          const Identity* clientCa);

// A listening socket on 127.0.0.1 (an ephemeral port) and, once started, a
// thread that hands each accepted connection to `serve` on a thread of its
// own. stop() ends the accepting and joins every thread; so does the
// destructor. Aborts when it cannot listen.
class LoopbackAcceptor {
   public:
    explicit LoopbackAcceptor(int backlog);
    ~LoopbackAcceptor();
    LoopbackAcceptor(const LoopbackAcceptor&) = delete;
    LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

    void start(std::function<void(int fd)> serve);
    void stop();
    int port() const { return port_; }
    bool stopping() const { return stopping_.load(); }

   private:
    void acceptLoop();

    std::function<void(int)> serve_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// A stalling server's side of a connection: takes whatever the client sends
// and never answers, until the client gives up or `acceptor` stops; closes fd.
void readUntilClosed(int fd, const LoopbackAcceptor& acceptor);

// Polls `done` every 10 ms; false when it has not become true after 10 s.
bool waitUntil(const std::function<bool()>& done);

// --- a TLS server on loopback ----------------------------------------------------
struct TlsServerOptions {
    const Identity* identity = nullptr;  // borrowed
    int minVersion = 0;                  // TLS1_2_VERSION...; 0: OpenSSL's default
    int maxVersion = 0;
    const Identity* clientCa = nullptr;  // require a client certificate from this CA
    bool stall = false;                  // read the client's bytes, never answer
};

struct ServedConnection {
    bool handshakeOk = false;
    std::string sni;            // empty when the client sent none
    std::string clientSubject;  // empty without a client certificate
    std::string version;
    uint64_t rawRead = 0;  // bytes the server's socket read and wrote
    uint64_t rawWritten = 0;
};

// Serves "ECHO <text>\n" with "<text>\n" and "BLOB <n>\n" with n bytes of
// blobByte(i), closes (with close notify) at "QUIT\n"; a thread per connection.
class TlsServer {
   public:
    explicit TlsServer(const TlsServerOptions& options);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    int port() const { return acceptor_.port(); }
    // Connections that have ended, in the order they ended.
    std::vector<ServedConnection> served() const;
    // Waits until `count` connections have ended (false after 10 s).
    bool waitServed(size_t count) const;

   private:
    void serve(int fd);

    TlsServerOptions options_;
    SSL_CTX* ctx_ = nullptr;
    LoopbackAcceptor acceptor_;
    mutable std::mutex mutex_;
    std::vector<ServedConnection> served_;
};

inline char blobByte(size_t i) {
    return (char)('a' + (i * 7 + i / 13) % 26);
}

// A blocking TCP connection to the loopback port; -1 on failure.
int connectLoopback(int port);

// --- recording I/O callbacks over the plug-in's own ---------------------------------
struct CallbackRecord {
    std::atomic<uint64_t> bytesRead{0};
    std::atomic<uint64_t> bytesWritten{0};
    std::atomic<int> socketOptionCalls{0};
    std::atomic<int> ioBeforeSocketOptions{
        0};                                // reads and writes before the first socket-options call
    std::atomic<int64_t> lastTimeout{-1};  // the user data's time-out at the last read or write
    std::atomic<int64_t> socketOptionTimeout{-1};
    std::atomic<int> socketOption{0};
    void reset();
};
CallbackRecord& callbackRecord();
// read/write/socket options that record into callbackRecord() and then do
// what the plug-in's callbacks do.
VscIoCallbacks recordingCallbacks();

// --- a client environment and connection -----------------------------------------
struct EnvSpec {
    std::string keyDb;
    std::string password;   // set as 202 when not empty
    std::string stashFile;  // set as 204 when not empty
    std::string label;      // set as 203 when not empty
};

// Opens an environment with the recording callbacks and the spec's
// attributes; *initCode gets vsc_environment_init's result.
VscHandle openEnvironment(const EnvSpec& spec, int* initCode);

// Opens a connection on a new loopback socket with the user data's time-out
// and the host name (none when empty); the handshake's result in *code.
struct Client {
    VscHandle connection = nullptr;
    int fd = -1;
    int code = -1;
    TlsIoUserData userData{};
    Client(VscHandle environment, int port, const std::string& host, int64_t timeoutSeconds);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Writes all of `text`, reads until `expect` bytes arrived or the end.
    bool send(const std::string& text);
    std::string receive(size_t expect);
    std::string text(int attribute) const;  // a buffer attribute as text, "" when it fails
};
