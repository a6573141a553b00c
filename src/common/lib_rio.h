// Buffered I/O on a connected socket, plain or through a TLS connection of the
// toolkit, with a time-out on every wait and error flags that stay set.
#pragma once

#include <cstdint>

#include "lib_security.h"

inline constexpr int RIO_BUFFER_SIZE = 4096;

// Error flag bits.
inline constexpr uint32_t RIO_WRITE_FAILED  = 0x01;  // a write, or the wait for writability, failed
inline constexpr uint32_t RIO_READ_FAILED   = 0x02;  // a read, or the wait for readability, failed
inline constexpr uint32_t RIO_TIMED_OUT     = 0x04;  // a wait expired, or the toolkit reported 502
inline constexpr uint32_t RIO_FAILED        = 0x08;  // the connection failed hard or was stopped
inline constexpr uint32_t RIO_SHORT_TIMEOUT = 0x10;  // set by callers whose shortened wait expired

struct RioHandle {
    int         socket;
    VscHandle   tlsConnection;   // not owned; when set all bytes pass through the toolkit
    int64_t     currentTimeout;  // seconds, bounds each wait; 0 or less: no bound
    int64_t     ioTimeout;       // the normal time-out (currentTimeout returns to it)
    int64_t     shortTimeout;    // the shortened time-out of interim waits
    char*       readBuffer;      // owned, bufferSize bytes
    char*       writeBuffer;     // owned, bufferSize bytes
    char*       readPosition;    // next unread byte
    char*       writePosition;   // end of the bytes waiting to be sent
    int         bufferSize;
    char*       readEnd;         // end of the valid bytes of readBuffer
    uint32_t    errorFlags;      // RIO_* bits; 0 while no failure has happened
    int         endOfFile;       // 1 once a read returned 0 bytes
    int         errorNumber;     // errno, or the toolkit's code, of the recorded failure
    int         stopped;         // 1 after rstop
    const char* label;           // not owned: the partner-certificate text, logged with TLS failures
};

// A handle over `socket` with both buffers; null when an allocation fails. The
// caller sets ioTimeout and shortTimeout. The socket is not owned until rclose.
[[nodiscard]] RioHandle* rdopen(int socket, int64_t timeout, VscHandle tlsConnection, const char* label);

// Reads size*count bytes (fewer at end of file or on failure); returns the whole
// items delivered, or -1 when a direct TLS read fails. 0 at once once failed or ended.
int rread(void* buffer, int size, int count, RioHandle* rio);
// Buffers or sends size*count bytes; returns count, or 0 on failure.
int rwrite(const void* buffer, int size, int count, RioHandle* rio);
// One line of at most size-1 bytes, line feed included; null on failure, at
// end of file with nothing read, or when a failure is recorded.
char* rgets(char* buffer, int size, RioHandle* rio);
// The text's length when all of it was accepted, else -1.
int rputs(const char* text, RioHandle* rio);

// Sends the write buffer. 1 when sent; 0 for a null handle, when the send failed
// or when a failure was already recorded (see rerror).
int rflushout(RioHandle* rio);
// Drops all unread input; 1, or 0 for a null handle.
int rflushin(RioHandle* rio);
// rflushout, then rflushin; the result of rflushout.
int rflush(RioHandle* rio);
// Flushes, frees the buffers, closes the socket and frees the handle. Accepts
// null. Does not close the TLS connection: its owner must do so beforehand.
int rclose(RioHandle* rio);
// Forces the failed state (flags = RIO_FAILED) and shuts the socket down both ways.
int rstop(RioHandle* rio);

int      rtimedOut(RioHandle* rio);  // the stopped field
uint32_t rerror(RioHandle* rio);     // the error flags
int      rerrno(RioHandle* rio);
int      reof(RioHandle* rio);
void     rcerr(RioHandle* rio);      // clears error flags and error number

// Refills the empty read buffer; its first byte (0..255), or -1.
int getdata(RioHandle* rio);
// Sends the write buffer; 0, or -1 when a failure was already recorded or the
// send failed now (flags = RIO_FAILED | RIO_WRITE_FAILED). The bytes are dropped
// either way once a send was tried.
int putdata(RioHandle* rio);
// Writes all `length` bytes; length, or 0 or less on failure.
int r_writen(RioHandle* rio, const char* data, int length, VscHandle tlsConnection);
// One send on the socket (no SIGPIPE), repeated while interrupted.
int just_send(RioHandle* rio, const char* data, int length);

// Waits until the socket is readable (forRead 1) or writable (forRead 0) for at
// most `timeout` seconds (0 or less: no bound). Above 0 ready, 0 expired, below 0 failed.
int wait_on_socket_for_read_ex(int socket, int64_t timeout, int forRead);
// The wait above on the handle's socket, recording a failure or expiry in the flags.
int wait_on_socket(RioHandle* rio, int64_t timeout, int forRead);
// Waits at most `millis` milliseconds for input: 1 when bytes are buffered or
// the socket became readable (data, its end or a failure, which the next read
// reports), 0 when the wait expired, -1 when it failed. Records nothing.
int rioWaitForInput(RioHandle* rio, int64_t millis);
// Puts `length` bytes back in front of the unread input, so that the next read
// gives them first. 1, or 0 when they do not fit the read buffer.
int rioUnread(RioHandle* rio, const char* data, int length);
// Adds O_NONBLOCK; 0, or the system error number.
int setnonblock(int socket);
