#include "tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

TlsFront::TlsFront(const TlsFrontOptions& options) : options_(options) {
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate(ctx, options.identity->cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, options.identity->key) != 1)
        abort();
    if (options.minVersion != 0) SSL_CTX_set_min_proto_version(ctx, options.minVersion);
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
    if (options.maxVersion != 0 && options.maxVersion < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (options.clientCa != nullptr) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), options.clientCa->cert);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ctx_ = ctx;
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, (sockaddr*)&address, sizeof address) != 0 || listen(listenFd_, 256) != 0 ||
        getsockname(listenFd_, (sockaddr*)&address, &length) != 0)
        abort();
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mutex_);
        workers.swap(workers_);
    }
    for (std::thread& t : workers) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<FrontHandshake> TlsFront::handshakes() const {
    std::lock_guard<std::mutex> g(mutex_);
    return handshakes_;
}

int TlsFront::completedHandshakes() const {
    std::lock_guard<std::mutex> g(mutex_);
    int n = 0;
    for (const FrontHandshake& h : handshakes_) n += h.ok ? 1 : 0;
    return n;
}

bool TlsFront::waitHandshakes(size_t count) const {
    for (int i = 0; i < 1000; i++) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (handshakes_.size() >= count) return true;
        }
        usleep(10000);
    }
    return false;
}

void TlsFront::closeConnections() {
    closeGeneration_.fetch_add(1);
}

void TlsFront::acceptLoop() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        int ready = poll(&p, 1, 100);
        if (stopping_) return;
        if (ready <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            continue;
        }
        std::lock_guard<std::mutex> g(mutex_);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

namespace {
int connectBackend(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((uint16_t)port);
    if (fd >= 0 && connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= (size_t)w;
    }
    return true;
}
}  // namespace

void TlsFront::serve(int fd) {
    FrontHandshake record;
    const int generation = closeGeneration_.load();
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (options_.stall) {
        char buffer[4096];
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
        }
        close(fd);
        std::lock_guard<std::mutex> g(mutex_);
        handshakes_.push_back(record);
        return;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    record.ok = SSL_accept(ssl) == 1;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    record.sni = sni != nullptr ? sni : "";
    record.version = SSL_get_version(ssl);
    if (X509* peer = SSL_get0_peer_certificate(ssl)) record.clientSubject = subjectOf(peer);
    {
        std::lock_guard<std::mutex> g(mutex_);
        handshakes_.push_back(record);
    }
    int backend = record.ok ? connectBackend(options_.backendPort) : -1;
    bool clean = false;
    bool answered = false;  // bytes went to the client since the last ticket
    if (backend >= 0) {
        char buffer[16384];
        for (;;) {
            if (stopping_ || closeGeneration_.load() != generation) {
                clean = true;
                break;
            }
            bool pending = SSL_pending(ssl) > 0;
            pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
            if (!pending && poll(p, 2, 50) <= 0) {
                if (answered && options_.ticketsWhenIdle && SSL_version(ssl) == TLS1_3_VERSION) {
                    answered = false;
                    if (SSL_new_session_ticket(ssl) == 1) SSL_do_handshake(ssl);
                    tickets_.fetch_add(1);
                }
                continue;
            }
            if (pending || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                size_t n = 0;
                if (SSL_read_ex(ssl, buffer, sizeof buffer, &n) != 1)
                    break;  // closed by the client
                if (!sendAll(backend, buffer, n)) break;
                continue;
            }
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = recv(backend, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    clean = true;  // the back end closed: so does the server
                    break;
                }
                size_t written = 0;
                if (SSL_write_ex(ssl, buffer, (size_t)n, &written) != 1) break;
                answered = true;
            }
        }
        close(backend);
    }
    if (record.ok && clean) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
}
