// Streams: connections to application servers, plain or over the TLS toolkit.
#include "lib_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "lib_security_config.h"
#include "qv_log.h"
#include "qv_status_codes.h"

namespace {

// Stands in for a name or serial number the toolkit does not give, so the certificate text has
// both fields in every case.
constexpr const char* NO_INFORMATION = "No Information Available";

// Callers may pass a null status when they only look at the returned stream.
void setStatus(int* status, int value) {
    if (status != nullptr) *status = value;
}

// Every toolkit operation that opening and using a TLS stream needs.
bool toolkitPresent() {
    // The r_vsc names are function pointers that can be null. This one check covers the ones
    // openTlsConnection calls without looking again. r_vsc_attribute_get_cert_info is left out
    // because savePartnerCert tests it itself and does without it.
    return r_vsc_secure_soc_open != nullptr && r_vsc_attribute_set_numeric_value != nullptr &&
           r_vsc_attribute_set_buffer != nullptr && r_vsc_attribute_get_buffer != nullptr &&
           r_vsc_secure_soc_init != nullptr && r_vsc_secure_soc_read != nullptr &&
           r_vsc_secure_soc_write != nullptr && r_vsc_secure_soc_close != nullptr;
}

// The pointer arrives untyped, so the structure is copied out bytewise instead of being read
// through a cast, which would need suitable alignment. Null gives 0, which the time-outs here take
// as no limit.
int64_t userDataTimeout(const void* userData) {
    if (userData == nullptr) return 0;
    TlsIoUserData copy;
    memcpy(&copy, userData, sizeof copy);
    return copy.timeout;
}

// Runs the TLS steps of openStream on the stream; false after a failure (logged).
bool openTlsConnection(Stream* stream, HtSecurityConfig* securityConfig, TlsIoUserData* userData,
                       int64_t ioTimeout, const char* hostName) {
    // A false return from here on leaves whatever was already created in the stream. openStream
    // then calls destroyStream, which closes the connection and gives back the environment hold,
    // so no step cleans up for itself.
    if (!toolkitPresent()) {
        QV_ERROR("lib_stream: openStream: Failed in r_vsc_secure_soc_open: %s(vsc rc = %d)",
                 vscErrorText(VSC_RC_LIBRARY_NOT_LOADED), VSC_RC_LIBRARY_NOT_LOADED);
        return false;
    }

    /* connection in the transport's environment */
    int code = r_vsc_secure_soc_open(securityConfig->environment, &stream->tlsConnection);
    if (code != VSC_RC_OK) {
        QV_ERROR("lib_stream: openStream: Failed in r_vsc_secure_soc_open: %s(vsc rc = %d)",
                 vscErrorText(code), code);
        vsc_error(stream->tlsConnection);
        return false;
    }
    // Taken only once a connection exists. destroyStream gives it back after closing that
    // connection, so the environment outlives the connection opened in it.
    stream->environmentHold = htsecurityEnvironmentAcquire(securityConfig);

    // The toolkit has to know the descriptor before the handshake, which is the first step that
    // exchanges data with the server.
    code = r_vsc_attribute_set_numeric_value(stream->tlsConnection, VSC_FD, stream->socket);
    if (code != VSC_RC_OK) {
        QV_ERROR("lib_stream: openStream: Failed in r_vsc_attribute_set_numeric_value: %s(vsc rc = %d)",
                 vscErrorText(code), code);
        vsc_error(stream->tlsConnection);
        return false;
    }

    // At this point the structure carries the handshake's time-out. It lives on openStream's
    // stack, which is enough because the toolkit keeps its own copy, and that copy is what gets
    // changed after the handshake.
    QV_DEBUG("lib_stream: openStream: setting VSC_USER_DATA (timeout=%ld)", (long)userData->timeout);
    code = r_vsc_attribute_set_buffer(stream->tlsConnection, VSC_USER_DATA,
                                      reinterpret_cast<const char*>(userData), (int)sizeof(TlsIoUserData));
    if (code != VSC_RC_OK) {
        QV_ERROR("lib_stream: openStream: Failed in r_vsc_attribute_set_buffer: %s(vsc rc = %d)",
                 vscErrorText(code), code);
        vsc_error(stream->tlsConnection);
        return false;
    }

    /* the server's name: SNI and the certificate's names are checked against it */
    if (hostName != nullptr) {
        code = r_vsc_attribute_set_buffer(stream->tlsConnection, VSC_PEER_HOST_NAME, hostName, 0);
        if (code != VSC_RC_OK) {
            QV_ERROR("lib_stream: openStream: Failed in r_vsc_attribute_set_buffer: %s(vsc rc = %d)",
                     vscErrorText(code), code);
            vsc_error(stream->tlsConnection);
            return false;
        }
    }

    /* handshake, its waits bounded by the user data's time-out */
    int handshake = r_vsc_secure_soc_init(stream->tlsConnection);

    // The handshake's result is not looked at yet. The partner certificate is fetched first, so
    // that the message for a failed handshake can name the certificate the server showed.
    if (stream->tlsConnection != nullptr) {
        // The callbacks read the toolkit's copy: switching it to the I/O time-out
        // governs every wait after the handshake.
        char* copy = nullptr;
        int length = 0;
        code = r_vsc_attribute_get_buffer(stream->tlsConnection, VSC_USER_DATA, &copy, &length);
        if (code != VSC_RC_OK) {
            QV_ERROR("lib_stream: openStream: Failed in r_vsc_attribute_get_buffer(VSC_USER_DATA): %s(vsc rc = %d)",
                     vscErrorText(code), code);
            vsc_error(stream->tlsConnection);
            return false;
        }
        // The size test comes before the copy, since a shorter buffer would be read and written
        // past its end. The structure is copied out, changed and copied back, so the other fields
        // keep their values.
        if (copy != nullptr && length >= (int)sizeof(TlsIoUserData)) {
            TlsIoUserData current;
            memcpy(&current, copy, sizeof current);
            current.timeout = ioTimeout;
            current.handshakeDone = 1;
            memcpy(copy, &current, sizeof current);
        }
        savePartnerCert(stream->tlsConnection, &stream->partnerCert);
    }

    if (handshake != VSC_RC_OK) {
        // A time-out reports the diagnostics next to its own line and again with
        // the handshake's failure, like every other failed step.
        if (handshake == VSC_RC_IO_TIMEOUT) {
            QV_ERROR("lib_stream: timeout during handshake operation");
            vsc_error(stream->tlsConnection);
        }
        QV_ERROR("lib_stream: openStream: Failed in r_vsc_secure_soc_init: %s(vsc rc = %d) %s",
                 vscErrorText(handshake), handshake, stream->partnerCert != nullptr ? stream->partnerCert : "");
        vsc_error(stream->tlsConnection);
        return false;
    }
    return true;
}

}  // namespace

Stream* openStream(int socket, int64_t shortTimeout, int64_t ioTimeout, HtSecurityConfig* securityConfig,
                   int* status, const char* hostName) {
    TlsIoUserData userData{};
    userData.handshakeDone = 0;
    // With shortTimeout 5 and ioTimeout 60 each handshake wait may take 5 seconds and later waits
    // 60. With shortTimeout 0 the handshake waits get 60 as well.
    userData.timeout = shortTimeout > 0 ? shortTimeout : ioTimeout;

    QV_DEBUG("lib_stream: openStream: Opening the %s stream soc=%d short_t=%ld",
             securityConfig != nullptr ? "SSL" : "", socket, (long)shortTimeout);

    // set by calloc: rio, TLS connection, closing, partner certificate, last used, environment hold
    auto* stream = static_cast<Stream*>(calloc(1, sizeof(Stream)));
    if (stream == nullptr) {
        QV_ERROR("lib_stream: openStream: Failed to create stream");
        setStatus(status, RC_RESOURCE_ERROR);
        return nullptr;
    }
    stream->socket = socket;

    // No rio exists yet on this failure path, so destroyStream closes the TLS connection and frees
    // memory but leaves the socket open for the caller. Without a security configuration the TLS
    // handle stays null, which marks a plain stream everywhere else.
    if (securityConfig != nullptr && !openTlsConnection(stream, securityConfig, &userData, ioTimeout, hostName)) {
        destroyStream(stream);
        setStatus(status, RC_SERVER_ERROR);
        return nullptr;
    }

    // The rio works with the same TLS handle, but the stream remains its owner. If this fails, rio
    // is null and destroyStream again leaves the socket alone.
    stream->rio = rdopen(socket, ioTimeout, stream->tlsConnection, stream->partnerCert);
    if (stream->rio == nullptr) {
        destroyStream(stream);
        setStatus(status, RC_RESOURCE_ERROR);
        return nullptr;
    }
    // streamSetWaitTimeout changes only currentTimeout, so this value stays available as the one
    // to return to.
    stream->rio->ioTimeout = ioTimeout;
    stream->rio->shortTimeout = shortTimeout;
    setStatus(status, RC_OK);
    return stream;
}

void savePartnerCert(VscHandle connection, char** text) {
    // The description is only extra information: each failure in this function returns silently
    // and leaves the caller's text as it was.
    if (text == nullptr || r_vsc_attribute_get_cert_info == nullptr) return;
    VscCertDataElem* elements = nullptr;
    int count = 0;
    if (r_vsc_attribute_get_cert_info(connection, VSC_PARTNER_CERT_INFO, &elements, &count) != VSC_RC_OK) return;

    const char* dn = NO_INFORMATION;
    const char* serial = NO_INFORMATION;
    // Elements without a value are skipped, so the placeholder stays. If an id occurs twice, the
    // later value wins. A null list ends the loop at once, whatever the count says.
    for (int i = 0; elements != nullptr && i < count; i++) {
        if (elements[i].value == nullptr) continue;
        if (elements[i].id == VSC_CERT_DN_PRINTABLE) dn = elements[i].value;
        if (elements[i].id == VSC_CERT_SERIAL_NUMBER) serial = elements[i].value;
    }
    // The first call only measures, and its result leaves out the terminating null. A DN of "CN=a"
    // and a serial of "01" give 38, so 39 bytes are allocated below.
    int length = snprintf(nullptr, 0, "PARTNER CERTIFICATE DN=%s, Serial=%s", dn, serial);
    if (length < 0) return;
    auto* copy = static_cast<char*>(malloc((size_t)length + 1));
    if (copy == nullptr) return;
    snprintf(copy, (size_t)length + 1, "PARTNER CERTIFICATE DN=%s, Serial=%s", dn, serial);
    // The old text goes only after the new one is complete. The pointer must therefore be null or
    // come from malloc; calloc makes it null in a new stream.
    free(*text);
    *text = copy;
}

char* readLine(Stream* stream, char* buffer, int size) {
    if (stream == nullptr) return nullptr;
    return rgets(buffer, size, stream->rio);
}

int writeLine(Stream* stream, const char* text, int length) {
    if (stream == nullptr) return -1;
    // The length is not handed to rputs, which works from the text itself; it serves only as the
    // expected result. If rputs accepts 4 bytes, a length of 4 returns 4 and a length of 5 returns
    // -1.
    return rputs(text, stream->rio) == length ? length : -1;
}

int readBuffer(Stream* stream, void* buffer, int n) {
    if (stream == nullptr) return -1;
    // With an item size of 1 the returned item count is a byte count. Results of 0 and below both
    // become -1, so the return value alone does not tell end of file from failure.
    int count = rread(buffer, 1, n, stream->rio);
    return count < 1 ? -1 : count;
}

int writeBuffer(Stream* stream, const void* data, int n) {
    if (stream == nullptr) return -1;
    // A partial write counts as a failure: 60 of 100 bytes accepted gives -1, and the caller does
    // not learn how many were taken.
    return rwrite(data, 1, n, stream->rio) == n ? n : -1;
}

int flushStream(Stream* stream) {
    QV_DEBUG("lib_stream: flushStream: Flushing the stream");
    if (stream == nullptr) return 0;
    return rflush(stream->rio);
}

int destroyStream(void* object) {
    auto* stream = static_cast<Stream*>(object);
    if (stream == nullptr) return 1;
    QV_DEBUG("lib_stream: destroyStream: Destroying the stream");

    // Pending output still goes through the TLS connection. The TLS connection is
    // then closed while its socket is still ours: the close may write through the
    // I/O callbacks, and a closed descriptor number can already belong to another
    // connection of another thread.
    if (stream->rio != nullptr) rflushout(stream->rio);
    // The environment hold is released only after this block, because a connection must not
    // outlast the environment it was opened in. A failed close is logged and the teardown goes on,
    // so the memory is freed in any case.
    if (stream->tlsConnection != nullptr) {
        int code = r_vsc_secure_soc_close != nullptr ? r_vsc_secure_soc_close(&stream->tlsConnection)
                                                     : VSC_RC_LIBRARY_NOT_LOADED;
        if (code != VSC_RC_OK)
            QV_ERROR("lib_stream: destroyStream: Failed in r_vsc_secure_soc_close: %s(vsc rc = %d)",
                     vscErrorText(code), code);
        stream->tlsConnection = nullptr;
        // The rio was given the same handle in openStream. Clearing it keeps rclose from reaching
        // a connection that is already closed.
        if (stream->rio != nullptr) stream->rio->tlsConnection = nullptr;
    }
    // the last connection of an old configuration's environment closes it
    htsecurityEnvironmentRelease(stream->environmentHold);
    stream->environmentHold = nullptr;
    // This is the step that gives up the socket. After a failed openStream there is no rio, so the
    // descriptor stays with the caller. The certificate text is freed afterwards because the rio
    // was opened with that pointer too.
    if (stream->rio != nullptr) rclose(stream->rio);
    free(stream->partnerCert);
    free(stream);
    return 1;
}

int streamIsClosing(Stream* stream) { return stream != nullptr ? stream->closing : 0; }

// Only stores the flag; whoever holds the stream has to read it and call destroyStream.
int setStreamIsClosing(Stream* stream, int flag) {
    if (stream == nullptr) return 0;
    stream->closing = flag;
    return 1;
}

// A result of 0 means a null stream or one whose time was never set, as calloc leaves the field at
// 0.
int64_t streamGetLastUsed(Stream* stream) { return stream != nullptr ? stream->lastUsed : 0; }

int streamSetLastUsed(Stream* stream, int64_t when) {
    if (stream == nullptr) return 0;
    stream->lastUsed = when;
    return 1;
}

// Nothing is freed here, so the stream still has to go through destroyStream.
int closeStreamSocket(Stream* stream) {
    if (stream == nullptr) return 0;
    return rstop(stream->rio);
}

int streamTimedOut(Stream* stream) { return stream != nullptr ? rtimedOut(stream->rio) : 0; }

int streamSetWaitTimeout(Stream* stream, int64_t timeout) {
    if (stream == nullptr || stream->rio == nullptr) return 0;
    // Plain waits go by this field and TLS waits by the toolkit's copy, so a TLS stream needs both
    // set. This one is already changed when a later step returns 0.
    stream->rio->currentTimeout = timeout;
    if (stream->tlsConnection == nullptr) return 1;
    // The toolkit's callbacks wait by the time-out in its own copy of the user data.
    char* copy = nullptr;
    int length = 0;
    if (r_vsc_attribute_get_buffer == nullptr ||
        r_vsc_attribute_get_buffer(stream->tlsConnection, VSC_USER_DATA, &copy, &length) != VSC_RC_OK ||
        copy == nullptr || length < (int)sizeof(TlsIoUserData))
        return 0;
    TlsIoUserData current;
    // Reading the whole structure first keeps handshakeDone as it was when the time-out is written
    // back.
    memcpy(&current, copy, sizeof current);
    current.timeout = timeout;
    memcpy(copy, &current, sizeof current);
    return 1;
}

int streamErrno(Stream* stream) { return stream != nullptr ? rerrno(stream->rio) : 0; }

int plugin_ssl_read(int socket, void* buffer, int length, void* userData) {
    const int64_t timeout = userDataTimeout(userData);
    // Receives first and waits only when no data is there. The time-out bounds each single wait,
    // not the whole call, since every retry that would block starts a new wait. A result of 0
    // means the peer has closed its side.
    for (;;) {
        ssize_t n = recv(socket, buffer, (size_t)length, 0);
        if (n >= 0) return (int)n;
        // Saved at once, because later calls may overwrite errno before it is tested or handed
        // back.
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            // The last argument selects the direction: 1 waits for input, 0, as in
            // plugin_ssl_write, for room to send. Any result of 0 or less is reported as EAGAIN,
            // set after the log call so that logging cannot change it.
            if (wait_on_socket_for_read_ex(socket, timeout, 1) <= 0) {
                QV_DEBUG("returning NATIVE_WOULDBLOCK [timed out]");
                errno = EAGAIN;
                return -1;
            }
            continue;
        }
        errno = err;
        return -1;
    }
}

int plugin_ssl_write(int socket, const void* buffer, int length, void* userData) {
    const int64_t timeout = userDataTimeout(userData);
    for (;;) {
        // MSG_NOSIGNAL: a peer's reset is an error here, never SIGPIPE in the host.
        ssize_t n = send(socket, buffer, (size_t)length, MSG_NOSIGNAL);
        // May be less than length. The rest is not sent here; the toolkit gets the count of bytes
        // taken.
        if (n >= 0) return (int)n;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (wait_on_socket_for_read_ex(socket, timeout, 0) <= 0) {
                errno = EAGAIN;
                return -1;
            }
            continue;
        }
        errno = err;
        return -1;
    }
}

int setsocketoptions_callback(int socket, int option, void* argument) {
    if (option == VSC_SOCKOPT_TIMEOUT && argument != nullptr) {
        // The argument must point to a full int64_t; copying it avoids any demand on its
        // alignment.
        int64_t timeout;
        memcpy(&timeout, argument, sizeof timeout);
        // Only on a non-blocking socket do recv and send return EAGAIN and so reach the timed wait
        // in the I/O callbacks. On a blocking socket they would wait inside the system call, with
        // no regard to the user data's time-out.
        if (timeout > 0) setnonblock(socket);
    }
    return 0;
}
