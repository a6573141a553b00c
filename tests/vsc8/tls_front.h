// An HTTPS application server for tests: a TLS server on loopback (OpenSSL)
// that hands each connection's plain bytes to an HTTP back end (normally a
// TestAppServer) over a connection of its own, so that one TLS connection is
// one back-end connection. It records what each handshake showed: the SNI
// name, the client certificate's subject, the protocol version.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vsc8_harness.h"

struct TlsFrontOptions {
    const Identity* identity = nullptr;  // borrowed: the server's certificate and key
    int backendPort = 0;                 // 127.0.0.1 port of the plain back end
    int minVersion = 0;                  // TLS1_2_VERSION...; 0: OpenSSL's default
    int maxVersion = 0;
    const Identity* clientCa = nullptr;  // require a client certificate from this CA
    bool stall = false;                  // read the client's hello and never answer
    // TLS 1.3: a new session ticket on each connection that has been idle for
    // 50 ms after an answer, so that the client finds one waiting on a pooled
    // connection that is perfectly open.
    bool ticketsWhenIdle = false;
};

struct FrontHandshake {
    bool ok = false;
    std::string sni;            // empty when the client sent none
    std::string clientSubject;  // empty without a client certificate
    std::string version;
};

class TlsFront {
   public:
    explicit TlsFront(const TlsFrontOptions& options);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    int port() const { return acceptor_.port(); }
    // Every TLS connection accepted so far, in the order its handshake ended.
    std::vector<FrontHandshake> handshakes() const;
    int completedHandshakes() const;
    int ticketsSentWhenIdle() const { return tickets_.load(); }
    // Waits until `count` handshakes have ended (false after 10 s).
    bool waitHandshakes(size_t count) const;
    // Closes every open connection (with close notify), as a server that ends
    // its idle keep-alive connections does.
    void closeConnections();

   private:
    void serve(int fd);

    TlsFrontOptions options_;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<int> closeGeneration_{0};
    std::atomic<int> tickets_{0};
    LoopbackAcceptor acceptor_;
    mutable std::mutex mutex_;
    std::vector<FrontHandshake> handshakes_;
};
