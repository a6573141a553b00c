// A connected pair of local stream sockets: one end becomes a plug-in Stream
// (the side of the plug-in), the test plays the application server on the
// other end with plain socket calls.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "lib_stream.h"

class StreamPair {
   public:
    // ioTimeout bounds every wait of the plug-in side (seconds).
    explicit StreamPair(int64_t ioTimeout = 5, int64_t shortTimeout = 0) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        // Room for the largest message a test sends before the other side reads.
        int size = 1 << 20;
        setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        // Like a connection from the transport: waits are bounded by poll, not by a blocking read.
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        int status = -1;
        stream_ = openStream(fds[0], shortTimeout, ioTimeout, nullptr, &status);
        if (stream_ == nullptr) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        peer_ = fds[1];
    }
    ~StreamPair() {
        destroyStream(stream_);
        closePeer();
    }
    StreamPair(const StreamPair&) = delete;
    StreamPair& operator=(const StreamPair&) = delete;

    Stream* stream() const { return stream_; }
    int peer() const { return peer_; }
    bool ok() const { return stream_ != nullptr && peer_ >= 0; }

    // The server sends bytes; true when all were accepted by the socket.
    bool serve(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(peer_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += (size_t)n;
        }
        return true;
    }
    // The server ends its side: the plug-in reads end of file after the served bytes.
    void endServing() const { shutdown(peer_, SHUT_WR); }
    void closePeer() {
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }
    // Everything the plug-in has sent so far (waits for nothing).
    std::string received() const {
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = recv(peer_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buffer, (size_t)n);
        }
        return out;
    }

   private:
    Stream* stream_ = nullptr;
    int peer_ = -1;
};
