/*
 * Installs a test double for the TLS library by filling the r_vsc_ function pointers, and supplies
 * the peer that talks to it over a socket. Both sides exchange records made of a type byte, a
 * two-byte length and a payload XORed with a fixed key; nothing is really encrypted. On the client
 * side an environment gets its I/O callbacks, then a connection is opened, given a descriptor and
 * initialised before it can read or write. Those functions take their forced return codes from the
 * active TlsStandin and report each operation and callback call to it, where a mutex guards the
 * logs. The peer functions use the socket directly and leave no trace in those logs.
 */
#include "tls_standin.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib_stream.h"

namespace {

constexpr uint32_t ENVIRONMENT_MAGIC = 0x454e5631;  // "ENV1"
constexpr uint32_t CONNECTION_MAGIC = 0x434f4e31;   // "CON1"
constexpr unsigned char XOR_KEY = 0x5A;
constexpr int MAX_RECORD = 16384;
constexpr const char* CLIENT_HELLO = "standin-hello";
constexpr const char* SERVER_HELLO = "standin-welcome";

// The library functions have no parameter for the TlsStandin, so they find its options and logs
// through this pointer. While it is null they run with default options and record nothing.
TlsStandin* active = nullptr;

// The magic number comes first here and in Connection, so that a handle of either kind can be
// tested as the other. setBuffer and getBuffer depend on this, since they accept both.
struct Environment {
    uint32_t       magic = ENVIRONMENT_MAGIC;
    VscIoCallbacks callbacks{};
    bool           callbacksSet = false;
};

struct Connection {
    uint32_t     magic = CONNECTION_MAGIC;
    // Not owned. Every send and receive takes its callbacks from here, including the close record,
    // so the environment must outlive its connections.
    Environment* environment = nullptr;
    int          fd = -1;
    // Device and inode of the socket, taken when setNumeric stores fd. A descriptor number can be
    // reused after a close, so the number alone does not show that fd is still the same socket.
    dev_t        device = 0;
    ino_t        inode = 0;
    // The callbacks get the address of this array, not a copy, so what they change here shows in
    // the next noteIo entry.
    alignas(8) unsigned char userData[sizeof(TlsIoUserData)] = {};
    bool         handshakeDone = false;
    bool         peerClosed = false;
    std::string  pending;  // decoded bytes not yet read
    std::string  subject, validationLog, version = "standin 1.0";
    std::vector<VscCertDataElem> certificate;
    std::string  dn, serial;
};

// Gives null for a null handle or one of another kind, which callers turn into
// STANDIN_RC_BAD_ATTRIBUTE.
Connection* asConnection(VscHandle handle) {
    auto* c = static_cast<Connection*>(handle);
    return c != nullptr && c->magic == CONNECTION_MAGIC ? c : nullptr;
}

Environment* asEnvironment(VscHandle handle) {
    auto* e = static_cast<Environment*>(handle);
    return e != nullptr && e->magic == ENVIRONMENT_MAGIC ? e : nullptr;
}

// Called just before each callback, so the entry holds the timeout and handshake flag that this
// callback is about to see. The copy through memcpy avoids reading the byte array as another type.
void noteIo(Connection* c, char phase, bool write) {
    TlsIoUserData data;
    memcpy(&data, c->userData, sizeof data);
    if (active != nullptr) active->noteIo({phase, write, data.timeout, data.handshakeDone});
}

// Sends all bytes through the write callback: 0, or the code of the failure.
int sendAll(Connection* c, char phase, const char* bytes, int length) {
    // A callback may take only part of the bytes. The rest is offered again, and each attempt
    // makes its own log entry.
    while (length > 0) {
        noteIo(c, phase, true);
        int n = c->environment->callbacks.write(c->fd, bytes, length, c->userData);
        // The callback reports a time-out as a negative result with errno set to EAGAIN; any other
        // errno is a plain I/O error.
        if (n < 0) return errno == EAGAIN ? VSC_RC_IO_TIMEOUT : STANDIN_RC_IO_ERROR;
        if (n == 0) return STANDIN_RC_IO_ERROR;
        bytes += n;
        length -= n;
    }
    return 0;
}

// Receives exactly `length` bytes: 0, the code of the failure, or -1 when the
// peer closed before the first byte.
int receiveAll(Connection* c, char phase, char* bytes, int length) {
    int got = 0;
    while (got < length) {
        noteIo(c, phase, false);
        int n = c->environment->callbacks.read(c->fd, bytes + got, length - got, c->userData);
        if (n < 0) return errno == EAGAIN ? VSC_RC_IO_TIMEOUT : STANDIN_RC_IO_ERROR;
        // With length 3, an end before any byte gives -1, but an end after two bytes gives
        // STANDIN_RC_TRUNCATED.
        if (n == 0) return got == 0 ? -1 : STANDIN_RC_TRUNCATED;
        got += n;
    }
    return 0;
}

// The length is big-endian: 300 payload bytes give 0x01 0x2c. Two bytes hold at most 65535, so
// callers must cut longer data first. XOR with the same key restores the payload, so the receivers
// repeat this operation to decode it.
std::string frame(char type, std::string_view payload) {
    std::string out;
    out.push_back(type);
    out.push_back((char)((payload.size() >> 8) & 0xff));
    out.push_back((char)(payload.size() & 0xff));
    for (char ch : payload) out.push_back((char)(ch ^ XOR_KEY));
    return out;
}

// The record type doubles as the phase in the I/O log, so the writes of a close record appear
// there as 'C'.
int sendRecord(Connection* c, char type, std::string_view payload) {
    std::string bytes = frame(type, payload);
    return sendAll(c, type, bytes.data(), (int)bytes.size());
}

// Reads one record: 0 with type and payload, -1 at a clean end, else a code.
int receiveRecord(Connection* c, char phase, char* type, std::string* payload) {
    char head[3];
    int rc = receiveAll(c, phase, head, 3);
    if (rc != 0) return rc;
    // The casts keep a length byte of 0x80 or more from being sign-extended where char is signed.
    int length = ((unsigned char)head[1] << 8) | (unsigned char)head[2];
    payload->assign((size_t)length, '\0');
    if (length > 0) {
        rc = receiveAll(c, phase, payload->data(), length);
        // An end of stream right after the header is no clean end, because the header promised a
        // payload. Only an end between two records stays -1.
        if (rc != 0) return rc == -1 ? STANDIN_RC_TRUNCATED : rc;
    }
    for (char& ch : *payload) ch = (char)(ch ^ XOR_KEY);
    *type = head[0];
    return 0;
}

void note(const char* name) {
    if (active != nullptr) active->noteOperation(name);
}

// The static default object lets callers keep the returned reference even when no TlsStandin is
// active.
const TlsStandinOptions& options() {
    static const TlsStandinOptions none;
    return active != nullptr ? active->options : none;
}

/* the operations */

int environmentOpen(VscHandle* environment) {
    note("environment_open");
    *environment = new Environment();
    return 0;
}

int environmentInit(VscHandle environment) {
    note("environment_init");
    return asEnvironment(environment) != nullptr ? 0 : STANDIN_RC_BAD_ATTRIBUTE;
}

// A null handle or one of another kind deletes nothing, and the caller's handle is set to null in
// either case.
int environmentClose(VscHandle* environment) {
    note("environment_close");
    delete asEnvironment(*environment);
    *environment = nullptr;
    return 0;
}

// A forced openCode wins over the checks of the environment, and on any failure nothing is
// allocated and the count of live connections stays as it was.
int secureSocOpen(VscHandle environment, VscHandle* connection) {
    note("secure_soc_open");
    Environment* e = asEnvironment(environment);
    if (options().openCode != 0) return options().openCode;
    if (e == nullptr || !e->callbacksSet) return STANDIN_RC_BAD_ATTRIBUTE;
    auto* c = new Connection();
    c->environment = e;
    *connection = c;
    if (active != nullptr) active->noteConnection(1);
    return 0;
}

// Runs the client half of the handshake: it sends its hello first, then waits for the peer's. The
// descriptor must have been set before, and reads and writes are refused until this has succeeded.
int secureSocInit(VscHandle connection) {
    note("secure_soc_init");
    Connection* c = asConnection(connection);
    if (c == nullptr || c->fd < 0) return STANDIN_RC_BAD_ATTRIBUTE;
    // setCallback demands only the read and write callbacks, so this one may be null.
    if (c->environment->callbacks.socketOptions != nullptr)
        c->environment->callbacks.socketOptions(c->fd, VSC_SOCKOPT_TIMEOUT, c->userData + 8);
    int rc = sendRecord(c, 'H', CLIENT_HELLO);
    if (rc != 0) return rc;
    char type = 0;
    std::string payload;
    rc = receiveRecord(c, 'H', &type, &payload);
    // A peer that closes without answering counts as a failed handshake, while one that stops
    // inside its answer gives STANDIN_RC_TRUNCATED.
    if (rc == -1) return STANDIN_RC_HANDSHAKE_FAILED;
    if (rc != 0) return rc;
    if (type != 'H' || payload != SERVER_HELLO) return STANDIN_RC_HANDSHAKE_FAILED;
    c->handshakeDone = true;
    return 0;
}

// Returns 0 with a count of 0 at the end of the stream. Data left over from a record is served
// before the socket is read again: a record of 100 bytes read with a 40-byte buffer gives 40, 40
// and 20.
int secureSocRead(VscHandle connection, char* buffer, int length, int* count) {
    note("secure_soc_read");
    *count = 0;
    Connection* c = asConnection(connection);
    if (c == nullptr || !c->handshakeDone) return STANDIN_RC_BAD_ATTRIBUTE;
    if (options().readCode != 0) return options().readCode;
    // A loop rather than a single read, because an empty data record leaves pending empty and must
    // not look like the end of the stream.
    while (c->pending.empty()) {
        if (c->peerClosed) return 0;
        char type = 0;
        std::string payload;
        int rc = receiveRecord(c, 'D', &type, &payload);
        // A close record and a plain end of stream between records are treated alike. The flag
        // makes later calls report the end without touching the socket.
        if (rc == -1 || (rc == 0 && type == 'C')) {
            c->peerClosed = true;
            return 0;
        }
        if (rc != 0) return rc;
        if (type != 'D') return STANDIN_RC_IO_ERROR;
        c->pending = std::move(payload);
    }
    int n = length < (int)c->pending.size() ? length : (int)c->pending.size();
    memcpy(buffer, c->pending.data(), (size_t)n);
    c->pending.erase(0, (size_t)n);
    *count = n;
    return 0;
}

// Sends at most one record per call, so the caller must go on from the returned count: 20000 bytes
// take two calls, of 16384 and 3616. The count is set only after the whole record went out, and
// stays 0 on failure even if some of its bytes were sent.
int secureSocWrite(VscHandle connection, const char* buffer, int length, int* count) {
    note("secure_soc_write");
    *count = 0;
    Connection* c = asConnection(connection);
    if (c == nullptr || !c->handshakeDone) return STANDIN_RC_BAD_ATTRIBUTE;
    if (options().writeCode != 0) return options().writeCode;
    int n = length < MAX_RECORD ? length : MAX_RECORD;
    int rc = sendRecord(c, 'D', std::string_view(buffer, (size_t)n));
    if (rc != 0) return rc;
    *count = n;
    return 0;
}

// The connection is freed and the handle cleared before closeCode is returned, so a forced failure
// here does not leave a connection to close again. The descriptor itself stays open and belongs to
// the caller.
int secureSocClose(VscHandle* connection) {
    note("secure_soc_close");
    Connection* c = asConnection(*connection);
    if (c == nullptr) return STANDIN_RC_BAD_ATTRIBUTE;
    // Without a finished handshake no close record is sent.
    if (c->handshakeDone && c->fd >= 0) {
        // The close notify goes to the connection's own socket only: a closed
        // descriptor, or one that now names another socket, is a caller's fault.
        struct stat now{};
        if (fstat(c->fd, &now) != 0 || now.st_dev != c->device || now.st_ino != c->inode) {
            if (active != nullptr) active->noteForeignClose();
        } else {
            (void)sendRecord(c, 'C', "");
        }
    }
    delete c;
    *connection = nullptr;
    if (active != nullptr) active->noteConnection(-1);
    return options().closeCode;
}

int secureSocMisc(VscHandle, int) {
    note("secure_soc_misc");
    return 0;
}

// Connections accept the user data and the peer host name; environments accept any attribute and
// just log it. A length of 0 or less means that the value is a null-terminated string.
int setBuffer(VscHandle handle, int attribute, const char* value, int length) {
    note("attribute_set_buffer");
    if (Connection* c = asConnection(handle)) {
        if (attribute == VSC_PEER_HOST_NAME) {
            if (active != nullptr) active->notePeerHostName(length > 0 ? std::string(value, (size_t)length) : value);
            return 0;
        }
        if (attribute != VSC_USER_DATA) return STANDIN_RC_BAD_ATTRIBUTE;
        if (options().setUserDataCode != 0) return options().setUserDataCode;
        // The size must match exactly, since the array is later read as a whole TlsIoUserData.
        if (length != (int)sizeof c->userData) return STANDIN_RC_BAD_ATTRIBUTE;
        memcpy(c->userData, value, sizeof c->userData);
        return 0;
    }
    if (asEnvironment(handle) == nullptr) return STANDIN_RC_BAD_ATTRIBUTE;
    if (active != nullptr) active->noteEnvironmentBuffer(attribute, length > 0 ? std::string(value, (size_t)length) : value);
    return 0;
}

// Hands out pointers into storage owned by the connection, not copies. They last until the
// connection closes, and the validation texts only until the same attribute is asked for again.
int getBuffer(VscHandle handle, int attribute, char** value, int* length) {
    note("attribute_get_buffer");
    *value = nullptr;
    *length = 0;
    Connection* c = asConnection(handle);
    std::string* text = nullptr;
    if (c != nullptr) {
        switch (attribute) {
        case VSC_USER_DATA:
            if (options().getUserDataCode != 0) return options().getUserDataCode;
            *value = reinterpret_cast<char*>(c->userData);
            *length = (int)sizeof c->userData;
            return 0;
        // The option text is first copied into the connection, so that the pointer does not depend
        // on the TlsStandin's options staying unchanged.
        case VSC_CERT_VALIDATION_SUBJECT: text = &(c->subject = options().validationSubject); break;
        case VSC_CERT_VALIDATION_LOG: text = &(c->validationLog = options().validationLog); break;
        case VSC_VERSION: text = &c->version; break;
        default: return STANDIN_RC_BAD_ATTRIBUTE;
        }
    } else if (asEnvironment(handle) == nullptr || attribute != VSC_VERSION) {
        return STANDIN_RC_BAD_ATTRIBUTE;
    }
    // Static, because the pointer given out must stay valid after the return and an Environment
    // has no version text of its own.
    static std::string environmentVersion = "standin 1.0";
    if (text == nullptr) text = &environmentVersion;
    *value = text->data();
    *length = (int)text->size();
    return 0;
}

// The fstat call refuses a descriptor that is not open and records which socket it names, for
// secureSocClose to compare. A refused value leaves the earlier descriptor in place.
int setNumeric(VscHandle handle, int attribute, int value) {
    note("attribute_set_numeric_value");
    Connection* c = asConnection(handle);
    if (c == nullptr || attribute != VSC_FD) return STANDIN_RC_BAD_ATTRIBUTE;
    if (options().setNumericCode != 0) return options().setNumericCode;
    struct stat identity{};
    if (fstat(value, &identity) != 0) return STANDIN_RC_BAD_ATTRIBUTE;
    c->fd = value;
    c->device = identity.st_dev;
    c->inode = identity.st_ino;
    return 0;
}

int getNumeric(VscHandle handle, int attribute, int* value) {
    note("attribute_get_numeric_value");
    Connection* c = asConnection(handle);
    if (c == nullptr || attribute != VSC_FD) return STANDIN_RC_BAD_ATTRIBUTE;
    *value = c->fd;
    return 0;
}

int setEnum(VscHandle handle, int attribute, int value) {
    note("attribute_set_enum");
    if (asEnvironment(handle) == nullptr) return STANDIN_RC_BAD_ATTRIBUTE;
    // Logged before the refusal is decided, so a test also sees the attempts that were turned
    // down.
    if (active != nullptr) active->noteEnvironmentEnum(attribute, value);
    return attribute == options().refuseEnumAttribute ? STANDIN_RC_BAD_ATTRIBUTE : 0;
}

int getEnum(VscHandle, int, int* value) {
    note("attribute_get_enum");
    *value = 0;
    return 0;
}

int setCallback(VscHandle environment, int attribute, VscIoCallbacks* callbacks) {
    note("attribute_set_callback");
    Environment* e = asEnvironment(environment);
    if (e == nullptr || attribute != VSC_IO_CALLBACK || callbacks == nullptr || callbacks->read == nullptr ||
        callbacks->write == nullptr)
        return STANDIN_RC_BAD_ATTRIBUTE;
    // The table is copied, so the caller's struct need not live on. Connections read it through
    // their environment, so a new table also applies to those already open.
    e->callbacks = *callbacks;
    e->callbacksSet = true;
    return 0;
}

// Builds the element list anew on each call from the current options. The elements point into the
// connection's own strings, so they hold until the next call or the close. With both options on
// there are two elements, the DN first.
int getCertInfo(VscHandle connection, int attribute, VscCertDataElem** elements, int* count) {
    note("attribute_get_cert_info");
    *elements = nullptr;
    *count = 0;
    Connection* c = asConnection(connection);
    if (c == nullptr || attribute != VSC_PARTNER_CERT_INFO) return STANDIN_RC_BAD_ATTRIBUTE;
    if (options().certInfoCode != 0) return options().certInfoCode;
    c->dn = options().dn;
    c->serial = options().serial;
    c->certificate.clear();
    if (options().hasDn) c->certificate.push_back({VSC_CERT_DN_PRINTABLE, 0, c->dn.c_str(), (int64_t)c->dn.size()});
    if (options().hasSerial)
        c->certificate.push_back({VSC_CERT_SERIAL_NUMBER, 0, c->serial.c_str(), (int64_t)c->serial.size()});
    *elements = c->certificate.data();
    *count = (int)c->certificate.size();
    return 0;
}

int lastValidationError(VscHandle) {
    note("get_last_validation_error");
    return options().lastValidationError;
}

const char* strerrorText(int code) {
    switch (code) {
    case 0: return "no error";
    case VSC_RC_IO_TIMEOUT: return "I/O timed out";
    case STANDIN_RC_IO_ERROR: return "I/O error";
    case STANDIN_RC_HANDSHAKE_FAILED: return "handshake failed";
    case STANDIN_RC_TRUNCATED: return "record truncated";
    case STANDIN_RC_BAD_ATTRIBUTE: return "bad attribute";
    default: return "stand-in failure";
    }
}

// Sets or clears the whole table together with the loaded flag, so code that tests a single
// pointer or the flag gets the same answer.
void installAll(bool on) {
    r_vsc_environment_open = on ? environmentOpen : nullptr;
    r_vsc_environment_init = on ? environmentInit : nullptr;
    r_vsc_environment_close = on ? environmentClose : nullptr;
    r_vsc_secure_soc_open = on ? secureSocOpen : nullptr;
    r_vsc_secure_soc_init = on ? secureSocInit : nullptr;
    r_vsc_secure_soc_read = on ? secureSocRead : nullptr;
    r_vsc_secure_soc_write = on ? secureSocWrite : nullptr;
    r_vsc_secure_soc_close = on ? secureSocClose : nullptr;
    r_vsc_secure_soc_misc = on ? secureSocMisc : nullptr;
    r_vsc_attribute_set_buffer = on ? setBuffer : nullptr;
    r_vsc_attribute_get_buffer = on ? getBuffer : nullptr;
    r_vsc_attribute_set_numeric_value = on ? setNumeric : nullptr;
    r_vsc_attribute_get_numeric_value = on ? getNumeric : nullptr;
    r_vsc_attribute_set_enum = on ? setEnum : nullptr;
    r_vsc_attribute_get_enum = on ? getEnum : nullptr;
    r_vsc_attribute_set_callback = on ? setCallback : nullptr;
    r_vsc_attribute_get_cert_info = on ? getCertInfo : nullptr;
    r_vsc_get_last_validation_error = on ? lastValidationError : nullptr;
    r_vsc_strerror = on ? strerrorText : nullptr;
    securityLibraryLoaded = on ? 1 : 0;
}

/* peer side */

bool peerWrite(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += (size_t)n;
    }
    return true;
}

// 1 when all bytes arrived, 0 at a clean end before the first byte, -1 otherwise.
int peerRead(int fd, char* bytes, int length, int timeoutMs) {
    int got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        // The time-out covers each wait, not the whole read: with 5000 ms, three bytes that
        // trickle in one by one may take almost 15 seconds.
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        ssize_t n = recv(fd, bytes + got, (size_t)(length - got), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return got == 0 ? 0 : -1;
        if (n < 0) return -1;
        got += (int)n;
    }
    return 1;
}

// Reads one record: 1 with type and payload, 0 at a clean end, -1 on failure.
int peerRecord(int fd, char* type, std::string* payload, int timeoutMs) {
    char head[3];
    int rc = peerRead(fd, head, 3, timeoutMs);
    if (rc <= 0) return rc;
    int length = ((unsigned char)head[1] << 8) | (unsigned char)head[2];
    payload->assign((size_t)length, '\0');
    // Once the header has arrived, an end of stream is a failure too, so 0 is returned only
    // between records.
    if (length > 0 && peerRead(fd, payload->data(), length, timeoutMs) != 1) return -1;
    for (char& ch : *payload) ch = (char)(ch ^ XOR_KEY);
    *type = head[0];
    return 1;
}

}  // namespace

// Only one TlsStandin may exist at a time: a second would take over the logging, and the
// destructor of either clears the table for both.
TlsStandin::TlsStandin() {
    active = this;
    installAll(true);
}

TlsStandin::~TlsStandin() {
    installAll(false);
    active = nullptr;
}

// Like the other getters, returns a copy made under the lock, so a test can look through it while
// other threads still add entries.
std::vector<TlsStandinIo> TlsStandin::ioCalls() const {
    std::lock_guard<std::mutex> g(mutex_);
    return io_;
}

std::vector<std::string> TlsStandin::operations() const {
    std::lock_guard<std::mutex> g(mutex_);
    return operations_;
}

int TlsStandin::foreignDescriptorCloses() const {
    std::lock_guard<std::mutex> g(mutex_);
    return foreignCloses_;
}

int TlsStandin::liveConnections() const {
    std::lock_guard<std::mutex> g(mutex_);
    return live_;
}

void TlsStandin::noteOperation(const char* name) {
    std::lock_guard<std::mutex> g(mutex_);
    operations_.emplace_back(name);
}

void TlsStandin::noteIo(const TlsStandinIo& io) {
    std::lock_guard<std::mutex> g(mutex_);
    io_.push_back(io);
}

void TlsStandin::noteForeignClose() {
    std::lock_guard<std::mutex> g(mutex_);
    foreignCloses_++;
}

// Gets 1 from a successful open and -1 from a close, so live_ is 0 once each opened connection has
// been closed.
void TlsStandin::noteConnection(int delta) {
    std::lock_guard<std::mutex> g(mutex_);
    live_ += delta;
}

// Appends rather than replaces, so an attribute set twice appears twice, in call order.
void TlsStandin::noteEnvironmentBuffer(int attribute, std::string value) {
    std::lock_guard<std::mutex> g(mutex_);
    environmentBuffers_.emplace_back(attribute, std::move(value));
}

void TlsStandin::noteEnvironmentEnum(int attribute, int value) {
    std::lock_guard<std::mutex> g(mutex_);
    environmentEnums_.emplace_back(attribute, value);
}

// Keeps only the latest name, unlike the environment logs.
void TlsStandin::notePeerHostName(std::string host) {
    std::lock_guard<std::mutex> g(mutex_);
    peerHostName_ = std::move(host);
}

std::vector<std::pair<int, std::string>> TlsStandin::environmentBuffers() const {
    std::lock_guard<std::mutex> g(mutex_);
    return environmentBuffers_;
}

std::vector<std::pair<int, int>> TlsStandin::environmentEnums() const {
    std::lock_guard<std::mutex> g(mutex_);
    return environmentEnums_;
}

std::string TlsStandin::peerHostName() const {
    std::lock_guard<std::mutex> g(mutex_);
    return peerHostName_;
}

// Reads the client's hello without answering it, so a client in secureSocInit goes on waiting
// until the caller replies, closes the socket or lets it time out.
bool tlsStandinPeerReadHello(int fd) {
    char type = 0;
    std::string payload;
    return peerRecord(fd, &type, &payload, 5000) == 1 && type == 'H' && payload == CLIENT_HELLO;
}

bool tlsStandinPeerHandshake(int fd) {
    return tlsStandinPeerReadHello(fd) && peerWrite(fd, frame('H', SERVER_HELLO));
}

bool tlsStandinPeerSend(int fd, std::string_view plain) {
    // The body runs at least once, so empty input still sends one empty data record. 40000 bytes
    // become records of 16384, 16384 and 7232.
    do {
        std::string_view piece = plain.substr(0, MAX_RECORD);
        if (!peerWrite(fd, frame('D', piece))) return false;
        plain.remove_prefix(piece.size());
    } while (!plain.empty());
    return true;
}

// Needs a live TlsStandin, since the function pointers are null without one and no environment is
// then stored. An environment that refuses the callbacks is closed again, because secureSocOpen
// would reject it.
TlsStandinEnvironment::TlsStandinEnvironment() {
    plugin_iocallback = {};
    plugin_iocallback.read = plugin_ssl_read;
    plugin_iocallback.write = plugin_ssl_write;
    plugin_iocallback.socketOptions = setsocketoptions_callback;
    VscHandle environment = nullptr;
    if (r_vsc_environment_open != nullptr && r_vsc_environment_open(&environment) == 0 &&
        r_vsc_attribute_set_callback(environment, VSC_IO_CALLBACK, &plugin_iocallback) == 0)
        config_.environment = environment;
    else if (environment != nullptr)
        r_vsc_environment_close(&environment);
}

// Must run before the TlsStandin is destroyed: after that the close function is null and the
// environment is not released.
TlsStandinEnvironment::~TlsStandinEnvironment() {
    if (config_.environment != nullptr && r_vsc_environment_close != nullptr)
        r_vsc_environment_close(&config_.environment);
}

// Returns 1 after a data record, 0 after a close record and -1 for anything else. A stream that
// ends without a close record gives -1, so a test can tell whether the client sent one. Data is
// appended, so repeated calls collect a longer message.
int tlsStandinPeerReceive(int fd, std::string* plain, int timeoutMs) {
    char type = 0;
    std::string payload;
    int rc = peerRecord(fd, &type, &payload, timeoutMs);
    if (rc <= 0) return -1;
    if (type == 'C') return 0;
    if (type != 'D') return -1;
    plain->append(payload);
    return 1;
}
