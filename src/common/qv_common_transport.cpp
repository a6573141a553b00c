/*
 * Picks the transport that will carry a request, then supplies a connected stream to it. The
 * choice is made first and recorded in the request; a later call takes a stream from that
 * transport's pool, or connects to its resolved addresses in turn and layers the stream, TLS and
 * the optional extended handshake over the socket. Failure at one address moves on to the next,
 * and *status keeps the latest failure. A socket belongs to the code here until a stream is opened
 * over it; from then on destroying the stream is what closes it.
 */
#include "qv_common_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "lib_http_syntax.h"
#include "lib_rio.h"
#include "lib_security.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_status_slots.h"
#include "qv_transport.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {

constexpr char EXTENDED_HANDSHAKE_REQUEST[] = "HEAD /_QV/EH HTTP/1.1\r\nHost: _QV_EH\r\n\r\n";
// sizeof also counts the closing NUL, 40 bytes in all, and that byte must not be sent. The
// assertion stops the build if an edit to the text changes the length, so both have to be changed
// together.
constexpr int EXTENDED_HANDSHAKE_LENGTH = sizeof(EXTENDED_HANDSHAKE_REQUEST) - 1;
static_assert(EXTENDED_HANDSHAKE_LENGTH == 39);

constexpr int HANDSHAKE_LINE_SIZE = 8192;  // one line of at most 8191 bytes

// Serves the log messages only, so a failure is not reported: 0 stands for a socket whose name
// can't be read or whose family is neither IPv4 nor IPv6. The port is stored in network byte
// order, hence ntohs.
int localPort(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

// FIONBIO takes its value through a pointer: 1 makes the socket non-blocking, 0 makes it blocking
// again. The result of the call is ignored.
void setBlocking(int socket, int nonBlocking) {
    int flag = nonBlocking;
    ioctl(socket, FIONBIO, &flag);
}

// Waits for a connect in progress. A signal does not shorten the wait: poll is
// resumed for the time that remains. A negative time-out waits without end.
int waitForConnect(int socket, int64_t connectTimeout) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, before the loop, so that repeated signals can't stretch the
    // wait. The steady clock keeps it right when the system time is changed. For a negative
    // time-out the deadline is computed but not used, since the limit stays -1.
    const auto deadline = Clock::now() + std::chrono::seconds(connectTimeout > 0 ? connectTimeout : 0);
    for (;;) {
        int limit = -1;
        if (connectTimeout >= 0) {
            // With a time-out of 5 seconds and a signal after 2, the second poll gets about 3000
            // ms. Once the deadline has passed the limit is 0, which still polls once; a negative
            // value here would make poll wait for ever. Values above INT_MAX are cut because poll
            // takes an int.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            limit = left <= 0 ? 0 : (left > INT_MAX ? INT_MAX : static_cast<int>(left));
        }
        // A finished connect, good or bad, wakes the poll, so a positive result does not yet mean
        // connected. The caller has to find that out.
        pollfd p{socket, POLLIN | POLLOUT, 0};
        int rc = poll(&p, 1, limit);
        if (rc < 0 && errno == EINTR) continue;
        return rc;
    }
}

// A server keeps its TLS transports and its plain ones in separate lists. The cursor starts at
// null and is dropped, as only the head of the list is wanted. Null when that list is empty.
Transport* firstTransport(Server* server, bool secure) {
    ListElement* cursor = nullptr;
    return secure ? serverGetFirstSSLTransport(server, &cursor) : serverGetFirstTransport(server, &cursor);
}

// A null group contains no port, so a request without a virtual host group falls back to the
// server's first transport in tolvaroFindTransport.
bool portInVhostGroup(VhostGroup* group, int32_t port) {
    if (group == nullptr) return false;
    ListElement* cursor = nullptr;
    for (Vhost* v = vhostGroupGetFirstVhost(group, &cursor); v != nullptr; v = vhostGroupGetNextVhost(group, &cursor))
        if (vhostGetPort(v) == port) return true;
    return false;
}

// A pooled connection before it serves again: closed by the peer, or holding
// something nobody asked for. A TLS connection asks the toolkit to process
// what has arrived, since a poll would call one closed that merely got a TLS
// 1.3 server's session tickets. Never waits.
bool pooledStreamIsClosed(Stream* stream) {
    // Plain connections, and TLS ones when the toolkit does not offer the call, are judged by the
    // poll alone.
    if (stream->tlsConnection == nullptr || r_vsc_secure_soc_misc == nullptr)
        return tolvaroSocketIsClosed(stream->socket) != 0;
    QV_DEBUG("qv_common: tolvaroSocketIsClosed: Checking to see if socket is still open");
    // Any code other than VSC_RC_OK counts as closed, and takePooledStream then destroys the
    // stream.
    int code = r_vsc_secure_soc_misc(stream->tlsConnection, VSC_MISC_PROCESS_PENDING);
    if (code == VSC_RC_OK) return false;
    QV_DEBUG("qv_common: tolvaroSocketIsClosed: socket %d was closed by peer", stream->socket);
    return true;
}

}  // namespace

// An idle pooled connection has no answer outstanding, so anything readable is either the end of
// the connection or bytes that would be mistaken for the next response. Both make it unfit for
// use, hence the single result 1.
int tolvaroSocketIsClosed(int socket) {
    QV_DEBUG("qv_common: tolvaroSocketIsClosed: Checking to see if socket is still open");
    pollfd p{socket, POLLIN, 0};
    int rc;
    do {
        // The zero limit makes poll return at once, so the loop repeats only when a signal
        // interrupted the call.
        rc = poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) {
        QV_DEBUG("qv_common: tolvaroSocketIsClosed: socket %d was closed by peer", socket);
        return 1;
    }
    return 0;
}

void maybeDisableNagling(int socket, int disable) {
    if (!disable) return;
    int on = 1;
    // A failure is only logged: the connection still works without the option, merely with small
    // writes possibly delayed.
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0)
        QV_DEBUG("qv_common: maybeDisableNagling: Nagle disabled.");
    else
        QV_WARN("qv_common: maybeDisableNagling: setsockopt failed: OSErr = %d", errno);
}

void closeKeepAliveStreams(Transport* transport) {
    if (transport == nullptr) return;
    // Dequeuing takes the stream out of the pool before it is destroyed, so no other request can
    // be handed it meanwhile. The loop ends when the pool is empty.
    while (Stream* stream = transportStreamDequeue(transport)) {
        QV_DEBUG("qv_common: closeKeepAliveStreams: Destroying the stream; from transport %s:%d queue, socket = %d",
                 transportGetHostname(transport), transportGetPort(transport), stream->socket);
        destroyStream(stream);
    }
}

// Must run on a fresh connection before the real request is written. The answer to a HEAD has no
// body, so reading up to the blank line leaves the stream exactly at the start of the next
// response. On 0 the stream is in an unknown position and has to be destroyed, which
// streamOverSocket does.
int tolvaroExtendedHandshake(Stream* stream) {
    if (writeBuffer(stream, EXTENDED_HANDSHAKE_REQUEST, EXTENDED_HANDSHAKE_LENGTH) != EXTENDED_HANDSHAKE_LENGTH) {
        QV_ERROR("qv_common: tolvaroExtendedHandshake: Failed writing the extended handshake request");
        return 0;
    }
    // The request may still sit in the stream's buffer; without the flush the server would see
    // nothing and the read below would wait for an answer that can't come.
    flushStream(stream);
    QV_DEBUG("qv_common: tolvaroExtendedHandshake: Waiting for the extended handshake response");

    char line[HANDSHAKE_LINE_SIZE];
    if (readLine(stream, line, sizeof line) == nullptr) {
        // The flag is added with |= so that error flags the failed read has already set are kept.
        stream->rio->errorFlags |= RIO_SHORT_TIMEOUT;
        QV_ERROR("qv_common: tolvaroExtendedHandshake: Failed to read the extended handshake response");
        return 0;
    }
    trim(line);
    QV_DEBUG("ExtendedHandshake-Response:   %s", line);
    char* protocol;
    char* reason;
    int code = 0;
    // As for any response, the reason phrase is optional.
    if (httpSplitStatusLine(line, &protocol, &code, &reason) < 2) {
        QV_ERROR("qv_common: tolvaroExtendedHandshake: Failed to read correct number of args for response");
        return 0;
    }
    if (code != 200) {
        stream->rio->errorFlags |= RIO_SHORT_TIMEOUT;
        QV_ERROR("qv_common: tolvaroExtendedHandshake: failed to get 200 response, will not send request");
        return 0;
    }
    // The rest of the head up to its blank line. A head cut off before it is a
    // failure: the connection ended, or its remaining bytes would be read as
    // the answer to the real request.
    for (;;) {
        if (readLine(stream, line, sizeof line) == nullptr) {
            stream->rio->errorFlags |= RIO_SHORT_TIMEOUT;
            QV_ERROR("qv_common: tolvaroExtendedHandshake: Failed to read the extended handshake response");
            return 0;
        }
        trim(line);
        // The blank line closes the head. The header lines before it are read only to get past
        // them; their contents play no part.
        if (isempty(line)) return 1;
    }
}

namespace {

// What every step of getting a connection to one transport uses.
struct StreamAttempt {
    Transport*  transport;
    const char* host;
    int32_t     port;
    int64_t     connectTimeout;
    int64_t     ioTimeout;
    // The caller's int turned into a bool; it applies to new connections only, as pooled ones are
    // returned without a handshake.
    bool        useExtendedHandshake;
    bool        shortHandshake;  // the handshakes wait at most the connect time-out
};

// The oldest pooled connection that is neither older than the TTL nor closed
// by the server; the others are destroyed. The checks run outside the pool's mutex.
Stream* takePooledStream(const StreamAttempt& attempt, int64_t now, int32_t connectionTTL) {
    // A dequeued stream belongs to this call alone, so it has to be either returned or destroyed
    // on each path through the loop.
    while (Stream* stream = transportStreamDequeue(attempt.transport)) {
        long long age = static_cast<long long>(now - stream->lastUsed);
        // With a TTL of 30, a stream last used 30 seconds ago is kept and one last used 31 seconds
        // ago is destroyed. A TTL of 0 or less switches the age test off. It comes before the
        // closed test, which spares a poll or toolkit call on streams that are dropped anyway.
        if (connectionTTL >= 1 && age > connectionTTL) {
            QV_DEBUG("qv_common: tolvaroGetStream: Destroying queued stream; socket too old (age %lld)", age);
            destroyStream(stream);
            continue;
        }
        if (pooledStreamIsClosed(stream)) {
            QV_DEBUG("qv_common: tolvaroGetStream: Destroying queued stream; socket already closed (age: %lld)", age);
            destroyStream(stream);
            continue;
        }
        QV_DETAIL("qv_common: tolvaroGetStream: Using existing stream from transport %s:%d queue, socket = %d Local Port=%d",
                  attempt.host, attempt.port, stream->socket, localPort(stream->socket));
        return stream;
    }
    return nullptr;
}

// A socket connected to `address` within the connect time-out, or -1 with
// *status set (RC_SYSTEM_ERROR when no socket could be had).
int connectToAddress(const StreamAttempt& attempt, addrinfo* address, int* status) {
    const int64_t connectTimeout = attempt.connectTimeout;
    int sock = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (sock < 0) {
        // errno is saved first because the logging calls that follow may change it.
        int error = errno;
        QV_ERROR("qv_common: tolvaroGetStream: Failed to get a socket, OS err=%d", error);
        if (osIsOutOfHandles(error))
            QV_ERROR("%s Out of file/socket handles during request.", "qv_common: tolvaroGetStream:");
        *status = RC_SYSTEM_ERROR;
        return -1;
    }
    *status = RC_SERVER_ERROR;
    // A positive time-out needs a non-blocking socket, since a blocking connect would wait as long
    // as the system likes. With 0 or a negative value the socket stays blocking and connect itself
    // does the waiting.
    if (connectTimeout > 0) {
        QV_TRACE("qv_common: tolvaroGetStream: Have a connect timeout of %lld; Setting socket to not block for the connect using FIONBIO",
                 static_cast<long long>(connectTimeout));
        setBlocking(sock, 1);
    } else if (connectTimeout == 0) {
        QV_DEBUG("qv_common: tolvaroGetStream: calling blocking connect");
    }

    if (connect(sock, address->ai_addr, address->ai_addrlen) == 0) return sock;
    int error = errno;
    // EINPROGRESS is the normal answer of a non-blocking connect and leads to the wait below. With
    // a time-out of 0 a failed connect is final; with a negative one it goes on to the wait, where
    // getpeername decides.
    if (connectTimeout == 0 || (connectTimeout > 0 && error != EINPROGRESS)) {
        QV_ERROR("qv_common: tolvaroGetStream: Failed to connect to app server on host '%s', OS err=%d", attempt.host,
                 error);
        close(sock);
        QV_DEBUG("qv_common: tolvaroGetStream: socket %d closed - failed to connect", sock);
        if (error == EINTR) {
            // interrupted by a signal: one more try on a fresh blocking socket
            sock = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
            if (sock >= 0 && connect(sock, address->ai_addr, address->ai_addrlen) == 0) {
                QV_DEBUG("qv_common: Second chance connect succeeded");
                return sock;
            }
            QV_DEBUG("qv_common: Second chance connect failed OS err=%d", errno);
            if (sock >= 0) close(sock);
        }
        // The reason is taken from the first attempt's error, even when the second try was made
        // and failed too.
        statusNoteFailure(error == ECONNREFUSED ? STATUS_REASON_CONNECT_REFUSED : STATUS_REASON_CONNECT_FAILED);
        return -1;
    }

    bool connected = false;
    int rc = waitForConnect(sock, connectTimeout);
    if (rc > 0) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // getpeername succeeds only on a connected socket, which tells a completed connect from a
        // refused one; poll wakes for both.
        connected = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
        if (!connected) {
            QV_ERROR("qv_common: tolvaroGetStream: socket error conditions pending");
            // the socket's pending error says why
            int pendingError = 0;
            socklen_t errorLength = sizeof pendingError;
            // Reading SO_ERROR also clears it, so it can be fetched only once per failure.
            getsockopt(sock, SOL_SOCKET, SO_ERROR, &pendingError, &errorLength);
            statusNoteFailure(pendingError == ECONNREFUSED ? STATUS_REASON_CONNECT_REFUSED
                                                           : STATUS_REASON_CONNECT_FAILED);
        }
    } else if (rc == 0) {
        QV_ERROR("qv_common: tolvaroGetStream: Connect timeout fired");
        statusNoteFailure(STATUS_REASON_CONNECT_TIMEOUT);
    } else {
        QV_ERROR("qv_common: tolvaroGetStream: Failed to connect; OS err = %d", errno);
    }
    if (connected) return sock;
    // *status still holds the RC_SERVER_ERROR set before the connect, so the caller can try the
    // next address.
    close(sock);
    QV_DEBUG("qv_common: tolvaroGetStream: socket %d closed - failed non-blocking connect", sock);
    return -1;
}

// The stream over a connected socket: its blocking mode, the TLS handshake
// where there is one, Nagle, the extended handshake when asked. Null (the
// socket closed) on failure, with *status set.
Stream* streamOverSocket(const StreamAttempt& attempt, int sock, int* status) {
    const int64_t connectTimeout = attempt.connectTimeout;
    const int64_t ioTimeout = attempt.ioTimeout;
    // blocking without an I/O time-out, non-blocking with one
    if (connectTimeout > 0 && ioTimeout <= 0) {
        QV_DEBUG("qv_common: tolvaroGetStream: Reseting socket to block");
        setBlocking(sock, 0);
    }
    if (ioTimeout > 0) {
        QV_DEBUG("qv_common: tolvaroGetStream: Setting socket to non-block for ServerIOTimeout over HTTP");
        setnonblock(sock);
    }
    QV_DEBUG("qv_common: tolvaroGetStream: socket %d connected to %s:%d timeout=%lld", sock, attempt.host,
             attempt.port, static_cast<long long>(ioTimeout));

    // The second argument limits the opening of the stream, the third the later reads and writes.
    // With connect 5 and I/O 60, a short handshake passes 5 and 60, otherwise 60 and 60.
    Stream* stream = openStream(sock, attempt.shortHandshake ? connectTimeout : ioTimeout, ioTimeout,
                                transportGetSecurityConfig(attempt.transport), status, attempt.host);
    if (stream == nullptr) {
        QV_ERROR("qv_common: tolvaroGetStream: Could not open stream");
        // No stream exists to own the socket, so it is closed directly. After this point
        // destroyStream does it, and closing the socket as well could hit a number already in use
        // again.
        close(sock);
        QV_DEBUG("qv_common: tolvaroGetStream: socket %d closed - failed to open stream", sock);
        *status = RC_SERVER_ERROR;
        return nullptr;
    }
    maybeDisableNagling(sock, attempt.transport->disableNagle);

    if (attempt.useExtendedHandshake) {
        // A connect time-out of 0 or less sets no limit, so it can't shorten the handshake.
        const bool shortened = attempt.shortHandshake && connectTimeout > 0;
        if (shortened) stream->rio->currentTimeout = connectTimeout;
        int answered = tolvaroExtendedHandshake(stream);
        // Restored before the result is looked at, so that a successful stream never serves the
        // real request with the short limit.
        if (shortened) stream->rio->currentTimeout = stream->rio->ioTimeout;
        if (!answered) {
            if (attempt.shortHandshake)
                QV_ERROR("qv_common: tolvaroGetStream: Extended handshake failed using shortened timeout of (connectTimeout) %lld",
                         static_cast<long long>(connectTimeout));
            else
                QV_ERROR("qv_common: tolvaroGetStream: Extended handshake failed");
            destroyStream(stream);
            QV_DEBUG("qv_common: tolvaroGetStream: socket %d closed - failed ExtendedHandshake", sock);
            *status = RC_SERVER_ERROR;
            return nullptr;
        }
    }
    QV_DETAIL("qv_common: tolvaroGetStream: Created a new stream; queue was empty, socket = %d Local Port=%d", sock,
              localPort(sock));
    *status = RC_OK;
    return stream;
}

}  // namespace

// *isNew is written only when a stream is returned. It tells the caller whether the connection has
// waited in the pool, where the server may close it at any moment, even just after the check here.
Stream* tolvaroGetStream(Transport* transport, RequestInfo* requestInfo, int* status, int* isNew,
                         int64_t connectTimeout, int64_t ioTimeout, int useExtendedHandshake,
                         int32_t connectionTTL) {
    QV_DEBUG("qv_common: tolvaroGetStream: Getting the stream to the app server");
    // Read once, so all pooled streams are aged against the same moment.
    const int64_t now = osTime();
    *status = RC_SERVER_ERROR;
    if (transport == nullptr) return nullptr;
    const StreamAttempt attempt{transport,
                                transportGetHostname(transport),
                                transportGetPort(transport),
                                connectTimeout,
                                ioTimeout,
                                useExtendedHandshake != 0,
                                requestInfo != nullptr && requestInfo->useConnectTimeoutForHandshake != 0};

    // pooled connections, oldest first
    if (Stream* pooled = takePooledStream(attempt, now, connectionTTL)) {
        *status = RC_OK;
        *isNew = 0;
        return pooled;
    }

    // a new connection, one address after the other; the last failure's status counts
    for (addrinfo* address = transportGetServerAddress(transport); address != nullptr; address = address->ai_next) {
        // If no socket can be had for the first address and the second refuses, *status goes from
        // RC_SYSTEM_ERROR to RC_SERVER_ERROR.
        int sock = connectToAddress(attempt, address, status);
        if (sock < 0) continue;
        if (Stream* stream = streamOverSocket(attempt, sock, status)) {
            *isNew = 1;
            return stream;
        }
    }
    if (transportGetServerAddress(transport) == nullptr) *status = RC_SERVER_ERROR;  // no address at all
    return nullptr;
}

int tolvaroFindTransport(QVRequest* request) {
    QV_TRACE("qv_common: tolvaroFindTransport: Finding the transport");
    Server* server = request != nullptr ? request->server : nullptr;
    RequestInfo* info = request != nullptr ? request->requestInfo : nullptr;
    const char* scheme = info != nullptr ? extRequestInfoGetScheme(&info->extRequestInfo) : nullptr;
    // The scheme is compared without regard to case, and a missing one counts as not secure.
    const bool secure = scheme != nullptr && strcasecmp(scheme, "HTTPS") == 0;
    const int32_t s = serverGetSSLTransportCount(server);
    const int32_t p = serverGetTransportCount(server);

    Transport* chosen = nullptr;
    int which = 0;
    // Cases 1 to 4 need no search, as one transport is the evident choice. Cases 3 and 4 cross
    // over: a secure request uses the sole plain transport when there is no TLS one, and the
    // reverse.
    if (secure && s == 1) {
        chosen = firstTransport(server, true);
        which = 1;
    } else if (!secure && p == 1) {
        chosen = firstTransport(server, false);
        which = 2;
    } else if (secure && s == 0 && p == 1) {
        chosen = firstTransport(server, false);
        which = 3;
    } else if (!secure && s == 1 && p == 0) {
        chosen = firstTransport(server, true);
        which = 4;
    } else if (server != nullptr) {
        // Picks the list to search. A secure request with two TLS transports searches those; with
        // none but two plain ones it searches the plain list. A plain request turns to the TLS
        // list only when the server has no plain transport.
        const bool useSecure = (secure && s > 1) || (!secure && p == 0);
        ListElement* cursor = nullptr;
        for (Transport* t = useSecure ? serverGetFirstSSLTransport(server, &cursor) : serverGetFirstTransport(server, &cursor);
             t != nullptr; t = useSecure ? serverGetNextSSLTransport(server, &cursor) : serverGetNextTransport(server, &cursor)) {
            // A server was found, so request is not null here. The first transport whose port
            // matches wins, in list order.
            if (portInVhostGroup(request->vhostGroup, transportGetPort(t))) {
                chosen = t;
                which = 5;
                break;
            }
        }
        if (chosen == nullptr) {
            // No port matched: the head of the same list is taken. It is null for an empty list,
            // which ends in RC_NOT_FOUND.
            chosen = firstTransport(server, useSecure);
            which = 6;
        }
    }
    // Nothing has been recorded so far, so on failure the request and its RequestInfo keep what
    // they had.
    if (chosen == nullptr) {
        QV_ERROR("qv_common: tolvaroFindTransport: Unable to find a transport");
        return RC_NOT_FOUND;
    }
    requestInfoSetTransportInfo(info, transportGetHostname(chosen), transportGetPort(chosen));
    requestInfoSetServerInfo(info, serverGroupGetName(request->serverGroup), serverGetName(server),
                             serverGetCloneID(server));
    QV_DETAIL("qv_common: tolvaroFindTransport: Setting the transport(case %d): %s on port %d", which,
              transportGetHostname(chosen), transportGetPort(chosen));
    requestSetTransport(request, chosen);
    return RC_OK;
}
