// Two ends of a TCP connection on 127.0.0.1 (ephemeral port), for tests that
// need a real socket and a peer they control.
#pragma once

struct LoopbackPair {
    int client = -1;  // the end the code under test uses
    int server = -1;  // the peer's end

    LoopbackPair() = default;
    ~LoopbackPair();  // closes whichever end is still open
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    // Connects a new pair; false when a socket call fails.
    bool open();
    // Closes the peer's end with a reset (SO_LINGER 0) instead of an orderly close.
    void resetServer();
    void closeServer();
    // Forget the client end without closing it (its new owner closes it).
    int releaseClient();
};

// Reads until `length` bytes arrived, end of stream or `timeoutMs` passed; the bytes read.
int peerReadExactly(int fd, char* buffer, int length, int timeoutMs);
// Bytes that can be read at once without waiting (0 when none).
int peerPending(int fd);
// Writes everything; false on failure.
bool peerWriteAll(int fd, const void* data, int length);
