#include "loopback_pair.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

LoopbackPair::~LoopbackPair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
}

bool LoopbackPair::open() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    bool ok = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok) {
        client = socket(AF_INET, SOCK_STREAM, 0);
        ok = client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    if (ok) {
        server = accept(listener, nullptr, nullptr);
        ok = server >= 0;
    }
    close(listener);
    if (ok) {
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return ok;
}

void LoopbackPair::resetServer() {
    if (server < 0) return;
    linger hard{1, 0};
    setsockopt(server, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(server);
    server = -1;
}

void LoopbackPair::closeServer() {
    if (server < 0) return;
    close(server);
    server = -1;
}

int LoopbackPair::releaseClient() {
    int fd = client;
    client = -1;
    return fd;
}

int peerReadExactly(int fd, char* buffer, int length, int timeoutMs) {
    int got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t n = recv(fd, buffer + got, (size_t)(length - got), 0);
        if (n <= 0) break;
        got += (int)n;
    }
    return got;
}

int peerPending(int fd) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0) return 0;
    return available;
}

bool peerWriteAll(int fd, const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, (size_t)length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        length -= (int)n;
    }
    return true;
}
