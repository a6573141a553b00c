// The request core's work on transports: choosing one for a request, getting a
// connection from its pool or by connecting, and testing pooled connections.
#pragma once

#include <cstdint>

struct QVRequest;
struct RequestInfo;
struct Stream;
struct Transport;

// Chooses the transport of the request's server for the request's scheme (and,
// among several, one whose port is a port of the request's virtual host group),
// records it in the request and its RequestInfo. 0, or RC_NOT_FOUND (4).
[[nodiscard]] int tolvaroFindTransport(QVRequest* request);

// A connection to the transport: the oldest pooled one that is neither older
// than connectionTTL (when it is 1 or more) nor closed by the peer, else a new
// one, trying each resolved address in order with the connect time-out
// (seconds; 0 blocking, negative blocking and unbounded) and, when asked, the
// extended handshake. *status gets RC_OK, RC_SERVER_ERROR or RC_SYSTEM_ERROR;
// *isNew 1 for a new connection, 0 for a pooled one. The caller owns the
// stream; null when no address could be reached.
[[nodiscard]] Stream* tolvaroGetStream(Transport* transport, RequestInfo* requestInfo, int* status, int* isNew,
                                       int64_t connectTimeout, int64_t ioTimeout, int useExtendedHandshake,
                                       int32_t connectionTTL);

// Sends "HEAD /_QV/EH" and reads the status line and headers of the answer. 1
// when the server answered 200 and the head was complete; 0 otherwise (a
// failed read or a non-200 answer also adds RIO_SHORT_TIMEOUT to the handle).
[[nodiscard]] int tolvaroExtendedHandshake(Stream* stream);

// 1 when the socket is readable without waiting: the peer has closed it or has
// sent something nobody asked for. Polls once, without waiting.
int tolvaroSocketIsClosed(int socket);

// Sets TCP_NODELAY on the socket when the current configuration asks for it.
// disable is the "ASDisableNagle" setting of the configuration that owns the
// connection's transport.
void maybeDisableNagling(int socket, int disable);

// Destroys every pooled connection of the transport.
void closeKeepAliveStreams(Transport* transport);
