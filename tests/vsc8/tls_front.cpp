/*
 * Relays decrypted bytes between TLS clients and a plain back end, with one worker thread per
 * connection. The acceptor hands each socket to serve(), which does the handshake, records its
 * outcome, and only after success opens the back-end connection and pumps both ways until one side
 * ends. Test threads talk to the workers through the mutex-guarded list of handshakes and two
 * atomic counters.
 */
#include "tls_front.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

TlsFront::TlsFront(const TlsFrontOptions& options)
    : options_(options),
      ctx_(newServerContext(options.identity, options.minVersion, options.maxVersion,
                            options.clientCa)),
      acceptor_(256) {
    acceptor_.start([this](int fd) { serve(fd); });
}

TlsFront::~TlsFront() {
    // Joins the workers first, since they still use ctx_ and the members below it.
    acceptor_.stop();
    SSL_CTX_free(ctx_);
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

// Failed handshakes count here too; only completedHandshakes() filters on ok.
bool TlsFront::waitHandshakes(size_t count) const {
    return waitUntil([&] {
        std::lock_guard<std::mutex> g(mutex_);
        return handshakes_.size() >= count;
    });
}

void TlsFront::closeConnections() {
    // Workers compare this number with the one they started with, so connections served after the
    // bump stay open.
    closeGeneration_.fetch_add(1);
}

namespace {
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
        // This call also closes fd, hence the return without close(). The record, with ok still
        // false, appears only once the wait is over.
        readUntilClosed(fd, acceptor_);
        std::lock_guard<std::mutex> g(mutex_);
        handshakes_.push_back(record);
        return;
    }
    SSL* ssl = SSL_new(ctx_);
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
    int backend = record.ok ? connectLoopback(options_.backendPort) : -1;
    bool clean = false;
    bool answered = false;  // bytes went to the client since the last ticket
    if (backend >= 0) {
        char buffer[16384];
        for (;;) {
            if (acceptor_.stopping() || closeGeneration_.load() != generation) {
                clean = true;
                break;
            }
            // Bytes OpenSSL has already decrypted are invisible to poll(), so waiting on the
            // socket could leave them stuck.
            bool pending = SSL_pending(ssl) > 0;
            pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
            if (!pending && poll(p, 2, 50) <= 0) {
                // Reached after 50 ms without traffic. Clearing answered limits this to one ticket
                // per answered burst, and SSL_do_handshake() is what sends the queued ticket.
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
    // Close notify goes out only when this side ends the connection; after a failed read or write
    // the session may be unusable.
    if (record.ok && clean) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
}
