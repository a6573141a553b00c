// TLS connections: a BIO of our own that moves every byte (the handshake's
// too) through the environment's I/O callbacks, the client handshake with
// chain and host-name verification, reads, writes and the attributes.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "vsc8_exports.h"
#include "vsc8_ssl.h"

namespace {

// The validation log keeps one line per certificate looked at, up to this.
constexpr size_t VALIDATION_LOG_MAX = 4096;

/* the BIO over the callbacks */

int bioRead(BIO* bio, char* buffer, int length) {
    // OpenSSL calls this for its reads, and the outcome travels back twice: as the return value it
    // understands, and in timedOut, endOfStream or ioErrno, from which the entry points later
    // choose their code.
    auto* c = static_cast<Vsc8Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (c == nullptr || length <= 0) return 0;
    if (c->probe) {
        // only what has already arrived: an idle connection is looked at, not waited on
        pollfd p{c->fd, POLLIN, 0};
        // The retry flag turns this -1 into SSL_ERROR_WANT_READ, which vsc_secure_soc_misc takes
        // as an idle connection. The poll is repeated for each read, so a record that has arrived
        // only in part does not block either.
        if (poll(&p, 1, 0) <= 0) {
            BIO_set_retry_read(bio);
            return -1;
        }
    }
    int n = c->callbacks.read(c->fd, buffer, length, c->userData);
    if (n > 0) return n;
    if (n == 0) {
        c->endOfStream = true;
        return 0;
    }
    // No retry flag is set here: a time-out must end the TLS call, and timedOut tells it from
    // other failures. An errno of 0 is stored as EIO, since 0 in ioErrno means no failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        c->timedOut = true;
    else
        c->ioErrno = errno != 0 ? errno : EIO;
    return -1;
}

int bioWrite(BIO* bio, const char* buffer, int length) {
    auto* c = static_cast<Vsc8Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (c == nullptr || length <= 0) return 0;
    int n = c->callbacks.write(c->fd, buffer, length, c->userData);
    if (n > 0) return n;
    // A write of 0 bytes counts as a failure with EIO, unlike a read of 0, which is the end of the
    // stream.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        c->timedOut = true;
    else
        c->ioErrno = n < 0 && errno != 0 ? errno : EIO;
    return -1;
}

// The handshake flushes its BIO and fails unless the flush is answered with a positive value.
long bioCtrl(BIO*, int command, long, void*) {
    // the callbacks write through at once; nothing else is asked of a plain sink
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// The static's initialiser runs once even with concurrent callers, so all connections share one
// method table and one BIO type index. A failed build is remembered as null too.
BIO_METHOD* callbackMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vsc8 I/O callbacks");
        if (m != nullptr &&
            (BIO_meth_set_read(m, bioRead) != 1 || BIO_meth_set_write(m, bioWrite) != 1 ||
             BIO_meth_set_ctrl(m, bioCtrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Must precede an SSL call whose failure is examined afterwards. SSL_get_error also looks at this
// thread's error queue, so an error left there by earlier work would be taken for the new call's.
void resetIo(Vsc8Connection* c) {
    c->timedOut = false;
    c->endOfStream = false;
    c->ioErrno = 0;
    ERR_clear_error();
}

// The code for a failed SSL call on the connection.
int ioFailure(Vsc8Connection* c, int sslResult, const char* what) {
    // Asked first, because branches below clear the error queue it depends on.
    int kind = SSL_get_error(c->ssl, sslResult);
    if (c->timedOut) return vsc8FailPlain(VSC8_RC_IO_TIMEOUT);
    if (c->ioErrno != 0) {
        ERR_clear_error();
        return vsc8Fail(VSC8_RC_IO_ERROR, "%s: I/O callback failed: %s", what,
                        strerror(c->ioErrno));
    }
    // An end of stream with an empty queue is a peer that left without a close notify; with an
    // error queued, the protocol error is reported instead.
    if (kind == SSL_ERROR_ZERO_RETURN || (c->endOfStream && ERR_peek_error() == 0)) {
        ERR_clear_error();
        return vsc8Fail(VSC8_RC_CONNECTION_CLOSED, "%s: the peer closed the connection", what);
    }
    return vsc8FailWithOpenssl(VSC8_RC_PROTOCOL_ERROR, what);
}

char* nameText(const X509_NAME* name) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) return nullptr;
    char* text = nullptr;
    if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253) >= 0) {
        char* data = nullptr;
        long length = BIO_get_mem_data(out, &data);
        text = static_cast<char*>(malloc((size_t)length + 1));
        if (text != nullptr) {
            if (length > 0) memcpy(text, data, (size_t)length);
            text[length] = '\0';
        }
    }
    BIO_free(out);
    return text;
}

// Lower-case hex bytes joined by ':' ("0a:1b").
char* serialText(const ASN1_INTEGER* serial) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn == nullptr) return nullptr;
    int size = BN_num_bytes(bn);
    unsigned char bytes[64];
    char* text = nullptr;
    // A serial above 64 bytes gets no text; the caller sees the same null as after a failed
    // allocation.
    if (size <= (int)sizeof bytes) {
        int n = BN_bn2bin(bn, bytes);
        // BN_bn2bin writes nothing for zero, so one zero byte is supplied and the text becomes
        // "00".
        if (n == 0) bytes[n++] = 0;
        // Room for digits, colons, a sign and the terminator: two bytes need at most "-0a:1b" plus
        // terminator, 7 of the 8 bytes allotted.
        text = static_cast<char*>(malloc((size_t)n * 3 + 2));
        if (text != nullptr) {
            size_t at = 0;
            if (BN_is_negative(bn)) text[at++] = '-';
            for (int i = 0; i < n; i++)
                at += (size_t)snprintf(text + at, 4, i > 0 ? ":%02x" : "%02x", bytes[i]);
        }
    }
    BN_free(bn);
    return text;
}

void appendLog(Vsc8Connection* c, const char* line) {
    // The two extra characters are the "; " between entries: a 20-character line after 10 logged
    // characters adds 22, giving length 32 in a block of 33.
    size_t add = strlen(line) + (c->validationLogLength > 0 ? 2 : 0);
    // A line that would pass the limit is dropped whole; a shorter one may still fit later.
    if (c->validationLogLength + add > VALIDATION_LOG_MAX) return;
    auto* grown = static_cast<char*>(realloc(c->validationLog, c->validationLogLength + add + 1));
    if (grown == nullptr) return;
    c->validationLog = grown;
    c->validationLogLength += (size_t)snprintf(grown + c->validationLogLength, add + 1, "%s%s",
                                               c->validationLogLength > 0 ? "; " : "", line);
}

// Copies host to bare, without the brackets of "[::1]", and tells whether the result is an IPv4 or
// IPv6 literal. Text too long for bare counts as no address. The caller may use bare only when
// this returns true.
bool isIpAddress(const char* host, char* bare, size_t size) {
    size_t length = strlen(host);
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        if (length - 2 >= size) return false;
        memcpy(bare, host + 1, length - 2);
        bare[length - 2] = '\0';
    } else {
        if (length >= size) return false;
        memcpy(bare, host, length + 1);
    }
    unsigned char address[16];
    return inet_pton(AF_INET, bare, address) == 1 || inet_pton(AF_INET6, bare, address) == 1;
}

// The releases here accept null, so vsc_secure_soc_open can use this for a half-built connection.
// The descriptor is not closed: that stays with the caller.
void freeConnection(Vsc8Connection* c) {
    SSL_free(c->ssl);  // frees the BIO too
    X509_free(c->partner);
    free(c->hostName);
    free(c->failedSubject);
    free(c->validationLog);
    free(c->partnerDn);
    free(c->partnerSerial);
    c->magic = 0;
    delete c;
}

// True while the descriptor still names the socket the connection was given.
bool sameSocket(const Vsc8Connection* c) {
    struct stat now {};
    return c->fd >= 0 && fstat(c->fd, &now) == 0 && now.st_dev == c->device &&
           now.st_ino == c->inode;
}

}  // namespace

// The magic number separates connections from environments, which share the handle type; the
// attribute functions try one after the other.
Vsc8Connection* vsc8AsConnection(VscHandle handle) {
    auto* c = static_cast<Vsc8Connection*>(handle);
    return c != nullptr && c->magic == VSC8_CONNECTION_MAGIC ? c : nullptr;
}

// OpenSSL calls this as it judges the chain during the handshake. It only records: ok is returned
// as received, so a rejected certificate stays rejected.
int vsc8VerifyCallback(int ok, X509_STORE_CTX* store) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* c = ssl != nullptr ? static_cast<Vsc8Connection*>(SSL_get_app_data(ssl)) : nullptr;
    if (c == nullptr) return ok;
    // The leaf is kept with a reference of its own, so vsc_attribute_get_cert_info can describe it
    // even after a handshake that failed.
    if (c->partner == nullptr) {
        X509* leaf = X509_STORE_CTX_get0_cert(store);
        if (leaf != nullptr && X509_up_ref(leaf) == 1) c->partner = leaf;
    }
    X509* current = X509_STORE_CTX_get_current_cert(store);
    int error = X509_STORE_CTX_get_error(store);
    char* subject = current != nullptr ? nameText(X509_get_subject_name(current)) : nullptr;
    char line[1024];
    snprintf(line, sizeof line, "depth=%d subject=%s: %s", X509_STORE_CTX_get_error_depth(store),
             subject != nullptr ? subject : "-", ok ? "ok" : X509_verify_cert_error_string(error));
    appendLog(c, line);
    // The first failure is the one reported. It is never stored as 0, because 0 in validationError
    // means that nothing failed.
    if (!ok && c->validationError == 0) {
        c->validationError = error != 0 ? error : X509_V_ERR_UNSPECIFIED;
        free(c->failedSubject);
        c->failedSubject = subject;
        // failedSubject owns the text now; without this line the free below would release it.
        subject = nullptr;
    }
    free(subject);
    return ok;
}

VSC8_EXPORT int vsc_secure_soc_open(VscHandle environment, VscHandle* connection) {
    if (connection == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    *connection = nullptr;
    Vsc8Environment* e = vsc8AsEnvironment(environment);
    if (e == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (!e->initialized.load())
        return vsc8Fail(VSC8_RC_WRONG_STATE, "the environment is not initialised");
    BIO_METHOD* method = callbackMethod();
    if (method == nullptr) return vsc8FailPlain(VSC8_RC_NO_MEMORY);

    auto* c = new (std::nothrow) Vsc8Connection();  // value-initialised: every field empty
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    c->magic = VSC8_CONNECTION_MAGIC;
    // 0 would be a valid descriptor, so -1 marks a connection without a socket.
    c->fd = -1;
    c->callbacks = e->callbacks;
    ERR_clear_error();
    c->ssl = SSL_new(e->ctx);
    BIO* bio = c->ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        freeConnection(c);
        return vsc8FailWithOpenssl(VSC8_RC_NO_MEMORY, "cannot create the connection");
    }
    BIO_set_data(bio, c);
    // BIO_read and BIO_write refuse a BIO that is not marked initialised.
    BIO_set_init(bio, 1);
    // The SSL takes over the BIO, one reference for both directions, so nothing else may free it
    // from here on.
    SSL_set_bio(c->ssl, bio, bio);
    // This is how vsc8VerifyCallback finds its connection.
    SSL_set_app_data(c->ssl, c);
    SSL_set_connect_state(c->ssl);
    *connection = c;
    return 0;
}

// Expects the socket and the host name to be set before, and allows one attempt per connection.
// During SSL_connect the BIO functions and vsc8VerifyCallback leave their findings in c, and these
// decide which code a failure gets.
VSC8_EXPORT int vsc_secure_soc_init(VscHandle connection) {
    Vsc8Connection* c = vsc8AsConnection(connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (c->handshakeTried) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    if (c->fd < 0)
        return vsc8Fail(VSC8_RC_WRONG_STATE, "the connection has no socket (attribute %d)", VSC_FD);
    // From here on the setters refuse a new socket or host name.
    c->handshakeTried = true;
    if (c->hostName == nullptr) return vsc8FailPlain(VSC8_RC_NO_HOST_NAME);

    /* the name to verify, and to send unless it is an address */
    resetIo(c);
    char bare[256];
    // An address is matched against the certificate's IP entries. It is not sent as a server name,
    // because that extension carries DNS names only.
    if (isIpAddress(c->hostName, bare, sizeof bare)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl), bare) != 1)
            return vsc8FailWithOpenssl(VSC8_RC_BAD_VALUE, "cannot use the host address");
    } else if (SSL_set1_host(c->ssl, c->hostName) != 1 ||
               SSL_set_tlsext_host_name(c->ssl, c->hostName) != 1) {
        return vsc8FailWithOpenssl(VSC8_RC_BAD_VALUE, "cannot use the host name");
    }

    /* the socket gets its time-out before the first byte */
    if (c->callbacks.socketOptions != nullptr)
        c->callbacks.socketOptions(c->fd, VSC_SOCKOPT_TIMEOUT,
                                   c->userData + offsetof(TlsIoUserData, timeout));

    int result = SSL_connect(c->ssl);
    if (result == 1) {
        c->handshakeDone = true;
        ERR_clear_error();
        return 0;
    }
    // A rejected certificate is reported before the I/O notes, as it is the cause of the failed
    // handshake. An expired one, OpenSSL's error 10, gives VSC8_RC_VALIDATION_BASE + 10.
    if (c->validationError != 0) {
        ERR_clear_error();
        return vsc8FailPlain(VSC8_RC_VALIDATION_BASE + c->validationError);
    }
    if (c->timedOut) return vsc8FailPlain(VSC8_RC_IO_TIMEOUT);
    if (c->ioErrno != 0) {
        ERR_clear_error();
        return vsc8Fail(VSC8_RC_IO_ERROR, "TLS handshake failed: I/O callback failed: %s",
                        strerror(c->ioErrno));
    }
    if (c->endOfStream && ERR_peek_error() == 0)
        return vsc8Fail(VSC8_RC_HANDSHAKE_FAILED,
                        "TLS handshake failed: the server closed the connection");
    return vsc8FailWithOpenssl(VSC8_RC_HANDSHAKE_FAILED, "TLS handshake failed");
}

VSC8_EXPORT int vsc_secure_soc_read(VscHandle connection, char* buffer, int length, int* count) {
    // Zeroed before the checks, so a call that fails also reports no bytes.
    if (count != nullptr) *count = 0;
    Vsc8Connection* c = vsc8AsConnection(connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (buffer == nullptr || count == nullptr || length < 0)
        return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (!c->handshakeDone) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    if (length == 0) return 0;
    resetIo(c);
    size_t got = 0;
    int result = SSL_read_ex(c->ssl, buffer, (size_t)length, &got);
    if (result == 1) {
        *count = (int)got;
        return 0;
    }
    int kind = SSL_get_error(c->ssl, result);
    // A close notify and a bare end of stream both count as an ordinary end for a reader: 0 with a
    // count of 0.
    if (kind == SSL_ERROR_ZERO_RETURN ||
        (kind == SSL_ERROR_SYSCALL && c->endOfStream && !c->timedOut)) {
        ERR_clear_error();
        return 0;  // the end of the stream: nothing moved
    }
    return ioFailure(c, result, "TLS read failed");
}

VSC8_EXPORT int vsc_secure_soc_write(VscHandle connection, const char* buffer, int length,
                                     int* count) {
    if (count != nullptr) *count = 0;
    Vsc8Connection* c = vsc8AsConnection(connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (buffer == nullptr || count == nullptr || length < 0)
        return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (!c->handshakeDone) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    if (length == 0) return 0;
    resetIo(c);
    size_t written = 0;
    int result = SSL_write_ex(c->ssl, buffer, (size_t)length, &written);
    if (result == 1) {
        *count = (int)written;
        return 0;
    }
    // Unlike a read, a write has no ordinary end: a peer that closed the connection becomes
    // VSC8_RC_CONNECTION_CLOSED.
    return ioFailure(c, result, "TLS write failed");
}

VSC8_EXPORT int vsc_secure_soc_close(VscHandle* connection) {
    if (connection == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    Vsc8Connection* c = vsc8AsConnection(*connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    // The close notify goes to the connection's own socket only, never to a
    // descriptor that was closed and now names another one.
    if (c->handshakeDone && sameSocket(c)) {
        // SSL_shutdown is called once, which sends our close notify without waiting for the
        // peer's. Its result changes nothing, since the connection is freed either way.
        resetIo(c);
        (void)SSL_shutdown(c->ssl);
        ERR_clear_error();
    }
    freeConnection(c);
    *connection = nullptr;
    return 0;
}

// Tells the state of a connection between uses: 0 when it is quiet, VSC8_RC_DATA_PENDING when
// unread bytes exist, VSC8_RC_CONNECTION_CLOSED when the peer has left.
VSC8_EXPORT int vsc_secure_soc_misc(VscHandle connection, int operation) {
    Vsc8Connection* c = vsc8AsConnection(connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (operation != VSC_MISC_PROCESS_PENDING) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (!c->handshakeDone) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    // Bytes already decrypted inside OpenSSL would not show up in a poll of the socket.
    if (SSL_pending(c->ssl) > 0) return vsc8FailPlain(VSC8_RC_DATA_PENDING);
    resetIo(c);
    c->probe = true;
    char byte = 0;
    size_t got = 0;
    // Peeking leaves the byte for the next read, while messages without application data, such as
    // a TLS 1.3 session ticket, are processed on the way.
    int result = SSL_peek_ex(c->ssl, &byte, 1, &got);
    // Cleared at once, or later reads would stop waiting for data.
    c->probe = false;
    if (result == 1) return vsc8FailPlain(VSC8_RC_DATA_PENDING);
    int kind = SSL_get_error(c->ssl, result);
    if (kind == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return 0;
    }
    if (kind == SSL_ERROR_ZERO_RETURN || (c->endOfStream && !c->timedOut)) {
        ERR_clear_error();
        return vsc8FailPlain(VSC8_RC_CONNECTION_CLOSED);
    }
    return ioFailure(c, result, "TLS connection check failed");
}

VSC8_EXPORT int vsc_attribute_set_buffer(VscHandle handle, int attribute, const char* value,
                                         int length) {
    if (value == nullptr || length < 0) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (Vsc8Environment* e = vsc8AsEnvironment(handle))
        return vsc8EnvironmentSetBuffer(e, attribute, value, length);
    Vsc8Connection* c = vsc8AsConnection(handle);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    switch (attribute) {
        case VSC_USER_DATA:
            if (length != (int)sizeof c->userData) return vsc8FailPlain(VSC8_RC_BAD_VALUE);
            memcpy(c->userData, value, sizeof c->userData);
            return 0;
        case VSC_PEER_HOST_NAME: {
            if (c->handshakeTried) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
            // A length of 0 means terminated text. An embedded zero byte is refused, since C
            // string functions would see a shortened name. The 255 bytes allowed still fit the
            // buffer bare in vsc_secure_soc_init.
            size_t size = length > 0 ? (size_t)length : strlen(value);
            if (size == 0 || size > 253 + 2 || memchr(value, '\0', size) != nullptr)
                return vsc8FailPlain(VSC8_RC_BAD_VALUE);
            char* copy = vsc8SecretCopy(value, size);  // a plain copy; the name is no secret
            // Tested before the old name is freed, so a failed copy leaves that one in place.
            if (copy == nullptr) return vsc8FailPlain(VSC8_RC_NO_MEMORY);
            free(c->hostName);
            c->hostName = copy;
            return 0;
        }
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    }
}

VSC8_EXPORT int vsc_attribute_get_buffer(VscHandle handle, int attribute, char** value,
                                         int* length) {
    if (value == nullptr || length == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    *value = nullptr;
    *length = 0;
    if (Vsc8Environment* e = vsc8AsEnvironment(handle))
        return vsc8EnvironmentGetBuffer(e, attribute, value, length);
    Vsc8Connection* c = vsc8AsConnection(handle);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    // The texts handed out stay with the connection or with OpenSSL: the caller must neither free
    // them nor use them after the close.
    const char* text = nullptr;
    switch (attribute) {
        case VSC_USER_DATA:
            // the copy itself: a change there reaches the callbacks
            *value = reinterpret_cast<char*>(c->userData);
            *length = (int)sizeof c->userData;
            return 0;
        case VSC_PEER_HOST_NAME:
            text = c->hostName;
            break;
        case VSC_CERT_VALIDATION_SUBJECT:
            text = c->failedSubject;
            break;
        case VSC_CERT_VALIDATION_LOG:
            text = c->validationLog;
            break;
        case VSC_VERSION:
            text = SSL_get_version(c->ssl);
            break;
        default:
            return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    }
    // A value not yet known comes back as an empty text with length 0, not as null.
    if (text == nullptr) text = "";
    *value = const_cast<char*>(text);
    *length = (int)strlen(text);
    return 0;
}

VSC8_EXPORT int vsc_attribute_set_numeric_value(VscHandle handle, int attribute, int value) {
    if (vsc8AsEnvironment(handle) != nullptr) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    Vsc8Connection* c = vsc8AsConnection(handle);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (attribute != VSC_FD) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    if (c->handshakeTried) return vsc8FailPlain(VSC8_RC_WRONG_STATE);
    struct stat identity {};
    // fstat both checks that the descriptor is open and yields the identity that sameSocket
    // compares at close.
    if (value < 0 || fstat(value, &identity) != 0) return vsc8FailPlain(VSC8_RC_BAD_VALUE);
    c->fd = value;
    c->device = identity.st_dev;
    c->inode = identity.st_ino;
    return 0;
}

VSC8_EXPORT int vsc_attribute_get_numeric_value(VscHandle handle, int attribute, int* value) {
    if (value == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (vsc8AsEnvironment(handle) != nullptr) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    Vsc8Connection* c = vsc8AsConnection(handle);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (attribute != VSC_FD) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    *value = c->fd;
    return 0;
}

VSC8_EXPORT int vsc_attribute_set_enum(VscHandle handle, int attribute, int value) {
    if (Vsc8Environment* e = vsc8AsEnvironment(handle))
        return vsc8EnvironmentSetEnum(e, attribute, value);
    // Connections have no enum attributes, so the handle only decides which error is given.
    return vsc8FailPlain(vsc8AsConnection(handle) != nullptr ? VSC8_RC_BAD_ATTRIBUTE
                                                             : VSC8_RC_BAD_HANDLE);
}

VSC8_EXPORT int vsc_attribute_get_enum(VscHandle handle, int attribute, int* value) {
    if (value == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    if (Vsc8Environment* e = vsc8AsEnvironment(handle))
        return vsc8EnvironmentGetEnum(e, attribute, value);
    return vsc8FailPlain(vsc8AsConnection(handle) != nullptr ? VSC8_RC_BAD_ATTRIBUTE
                                                             : VSC8_RC_BAD_HANDLE);
}

VSC8_EXPORT int vsc_attribute_get_cert_info(VscHandle connection, int attribute,
                                            VscCertDataElem** elements, int* count) {
    if (elements == nullptr || count == nullptr) return vsc8FailPlain(VSC8_RC_BAD_ARGUMENT);
    *elements = nullptr;
    *count = 0;
    Vsc8Connection* c = vsc8AsConnection(connection);
    if (c == nullptr) return vsc8FailPlain(VSC8_RC_BAD_HANDLE);
    if (attribute != VSC_PARTNER_CERT_INFO) return vsc8FailPlain(VSC8_RC_BAD_ATTRIBUTE);
    // The server's certificate as validation saw it, so that it is known
    // after a failed handshake too.
    X509* partner = c->partner != nullptr ? c->partner : SSL_get0_peer_certificate(c->ssl);
    // Success with no elements: a missing certificate is not an error of this call.
    if (partner == nullptr) return 0;  // none arrived
    // Built on the first call and kept; later calls return the same array, whose strings
    // freeConnection releases.
    if (c->certInfoCount == 0) {
        c->partnerDn = nameText(X509_get_subject_name(partner));
        c->partnerSerial = serialText(X509_get0_serialNumber(partner));
        if (c->partnerDn != nullptr)
            c->certInfo[c->certInfoCount++] = {VSC_CERT_DN_PRINTABLE, 0, c->partnerDn,
                                               (int64_t)strlen(c->partnerDn)};
        if (c->partnerSerial != nullptr)
            c->certInfo[c->certInfoCount++] = {VSC_CERT_SERIAL_NUMBER, 0, c->partnerSerial,
                                               (int64_t)strlen(c->partnerSerial)};
        // With nothing stored, the next call tries again.
        if (c->certInfoCount == 0) return vsc8FailPlain(VSC8_RC_NO_MEMORY);
    }
    *elements = c->certInfo;
    *count = c->certInfoCount;
    return 0;
}

VSC8_EXPORT int vsc_get_last_validation_error(VscHandle connection) {
    Vsc8Connection* c = vsc8AsConnection(connection);
    // Gives 0 for an unknown handle as well as for no failure; otherwise the value is formed as in
    // vsc_secure_soc_init.
    if (c == nullptr || c->validationError == 0) return 0;
    return VSC8_RC_VALIDATION_BASE + c->validationError;
}

VSC8_EXPORT const char* vsc_strerror(int code) {
    return vsc8ErrorText(code);
}
