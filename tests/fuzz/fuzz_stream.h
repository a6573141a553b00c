// Serves a fuzz input to the plug-in's side of a local socket pair: the input
// is queued on the peer end (as much as the socket takes without waiting), the
// peer's side is shut, and the plug-in reads the bytes and then end of file.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib_stream.h"
#include "qv_log.h"

// A Stream holding `data` followed by end of file, or null when the pair cannot be made.
inline Stream* fuzzServe(const uint8_t* data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
    int buffer = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(fds[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;  // the rest is cut off: the reader sees a shorter input
        done += (size_t)n;
    }
    close(fds[1]);
    int status = -1;
    Stream* stream = openStream(fds[0], 0, 2, nullptr, &status);
    if (stream == nullptr) close(fds[0]);
    return stream;
}

// A log that formats every message (so that every format and argument is
// exercised) and throws the text away.
QV_PRINTF(2, 0) inline void fuzzLogSink(int, const char* format, va_list args) {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
}

inline void fuzzInstallLog() {
    static Log log{};
    if (qvLog.load() == &log) return;
    log.level.store(LOG_TRACE);
    log.logFunc = &fuzzLogSink;
    qvLog.store(&log);
}
