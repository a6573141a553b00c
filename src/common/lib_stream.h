// A connection to an application server: its socket, buffered I/O and, for
// HTTPS, the TLS connection of the toolkit; plus the toolkit's I/O callbacks.
#pragma once

#include <cstdint>

#include "lib_rio.h"
#include "lib_security.h"

struct HtSecurityConfig;
struct VscEnvironmentHold;

struct Stream {
    int        socket;
    RioHandle* rio;            // owned
    VscHandle  tlsConnection;  // owned; null for plain HTTP
    int        closing;        // 1: close after the current request instead of pooling
    char*      partnerCert;    // owned: "PARTNER CERTIFICATE DN=..., Serial=...", or null
    int64_t    lastUsed;       // seconds since the epoch; set when the stream is pooled
    VscEnvironmentHold* environmentHold;  // the TLS connection's use of its environment, or null
};

// Turns a connected socket into a stream. With a security configuration the
// TLS handshake runs first, each of its waits bounded by shortTimeout when that
// is above 0, else by ioTimeout; all later waits are bounded by ioTimeout.
// *status: RC_OK, RC_SERVER_ERROR (a toolkit step failed) or RC_RESOURCE_ERROR.
// hostName (borrowed) is the server's name as the transport gives it: sent as
// SNI and matched against the server's certificate before the handshake
// completes. The TLS connection keeps its environment open until it is closed.
// On failure the socket stays open: the caller closes it.
[[nodiscard]] Stream* openStream(int socket, int64_t shortTimeout, int64_t ioTimeout,
                                 HtSecurityConfig* securityConfig, int* status,
                                 const char* hostName = nullptr);


// One line, line feed included, of at most size-1 bytes; null on failure or end of file.
char* readLine(Stream* stream, char* buffer, int size);
// Buffers or sends the text; length, or -1 when the text's length differs from
// `length` or not all was accepted.
int writeLine(Stream* stream, const char* text, int length);
// Up to n bytes; the count, or -1 when nothing could be read (end of file, failure).
int readBuffer(Stream* stream, void* buffer, int n);
// n, or -1 unless all n bytes were accepted.
int writeBuffer(Stream* stream, const void* data, int n);
// Sends pending output and drops unread input. 1, or 0 when the send failed
// (the handle's error flags tell how).
int flushStream(Stream* stream);
// Sends pending output, closes the TLS connection and then the socket, frees
// the stream. Accepts null; usable as a list destroy function.
int destroyStream(void* stream);

int streamIsClosing(Stream* stream);
int setStreamIsClosing(Stream* stream, int flag);
int64_t streamGetLastUsed(Stream* stream);
int     streamSetLastUsed(Stream* stream, int64_t when);
// Stops the handle: later reads and writes fail at once, the socket is shut down.
int closeStreamSocket(Stream* stream);
int streamTimedOut(Stream* stream);  // 1 after closeStreamSocket
int streamErrno(Stream* stream);
// The time-out (seconds, 0 or less: no limit) of every later wait on the
// stream's socket, plain or through the TLS toolkit's callbacks; the rio's
// ioTimeout is not changed, so that a caller can put it back. 1, or 0 when
// the toolkit's copy of the time-out cannot be reached.
int streamSetWaitTimeout(Stream* stream, int64_t timeout);

// Stores in *text a heap copy of the partner certificate's description when
// the toolkit gives the certificate's elements; leaves *text alone otherwise.
void savePartnerCert(VscHandle connection, char** text);

// The toolkit's I/O callbacks. userData is the toolkit's copy of the connection's
// TlsIoUserData; its time-out bounds each wait for the socket.
int plugin_ssl_read(int socket, void* buffer, int length, void* userData);
int plugin_ssl_write(int socket, const void* buffer, int length, void* userData);
// Option VSC_SOCKOPT_TIMEOUT with a time-out above 0 makes the socket non-blocking. Always 0.
int setsocketoptions_callback(int socket, int option, void* argument);
