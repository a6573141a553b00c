// A stand-in for the TLS toolkit, for tests: a toy "TLS" that runs its
// handshake and every record through the environment's I/O callbacks, keeps
// the connection's user data as the real toolkit does, reports an expired wait
// as 502 and can be told to fail any step. Records are framed as one type byte
// ('H' hello, 'D' data, 'C' close), a 2-byte big-endian length and the payload
// XORed with 0x5A; the peer side of a test uses the tlsStandinPeer* functions.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib_security.h"
#include "lib_security_config.h"

// Codes of the stand-in besides VSC_RC_IO_TIMEOUT.
inline constexpr int STANDIN_RC_IO_ERROR = 406;
inline constexpr int STANDIN_RC_HANDSHAKE_FAILED = 410;
inline constexpr int STANDIN_RC_TRUNCATED = 420;
inline constexpr int STANDIN_RC_BAD_ATTRIBUTE = 431;

// What the stand-in does; tests change it before the calls it affects.
struct TlsStandinOptions {
    int openCode = 0;         // secure_soc_open fails with it (creating no connection)
    int setNumericCode = 0;   // attribute_set_numeric_value fails with it
    int setUserDataCode = 0;  // attribute_set_buffer(200) fails with it
    int getUserDataCode = 0;  // attribute_get_buffer(200) fails with it
    int readCode = 0;         // every secure read fails with it
    int writeCode = 0;        // every secure write fails with it
    int closeCode = 0;        // secure_soc_close returns it (the connection is freed anyway)
    int certInfoCode = 0;     // attribute_get_cert_info fails with it
    bool hasDn = true;
    std::string dn = "CN=app1,O=Test";
    bool hasSerial = true;
    std::string serial = "0a:1b";
    std::string validationSubject;  // attribute 235
    std::string validationLog;      // attribute 248
    int lastValidationError = 0;
    int refuseEnumAttribute = 0;  // attribute_set_enum of this attribute fails (0: none)
};

// One call of an I/O callback, with the user data the stand-in handed to it.
struct TlsStandinIo {
    char    phase;          // 'H' handshake, 'D' data record, 'C' close
    bool    write;          // write callback (else read)
    int64_t timeout;        // user data's time-out at the call
    int32_t handshakeDone;  // user data's flag at the call
};

// Installs the stand-in into the toolkit's function pointers for its lifetime
// (one at a time); clears every pointer again on destruction.
class TlsStandin {
public:
    TlsStandin();
    ~TlsStandin();
    TlsStandin(const TlsStandin&) = delete;
    TlsStandin& operator=(const TlsStandin&) = delete;

    TlsStandinOptions options;

    std::vector<TlsStandinIo> ioCalls() const;
    // Names of the toolkit operations called, in order ("secure_soc_open", ...).
    std::vector<std::string> operations() const;
    // Closes that found the connection's descriptor closed or owned by another socket.
    int foreignDescriptorCloses() const;
    int liveConnections() const;
    // What was set on environments, in order: buffers (attribute, text) and
    // enumerations (attribute, value); and the last host name set on a connection.
    std::vector<std::pair<int, std::string>> environmentBuffers() const;
    std::vector<std::pair<int, int>> environmentEnums() const;
    std::string peerHostName() const;

    // Internal: the stand-in's operations report here.
    void noteOperation(const char* name);
    void noteIo(const TlsStandinIo& io);
    void noteForeignClose();
    void noteConnection(int delta);
    void noteEnvironmentBuffer(int attribute, std::string value);
    void noteEnvironmentEnum(int attribute, int value);
    void notePeerHostName(std::string host);

private:
    mutable std::mutex        mutex_;
    std::vector<TlsStandinIo> io_;
    std::vector<std::string>  operations_;
    int                       foreignCloses_ = 0;
    int                       live_ = 0;
    std::vector<std::pair<int, std::string>> environmentBuffers_;
    std::vector<std::pair<int, int>> environmentEnums_;
    std::string               peerHostName_;
};

// Peer side of the framing, on the server's end of a test connection.
// Reads the client hello and answers it; false on a broken hello.
bool tlsStandinPeerHandshake(int fd);
// Reads the client hello without answering it (a silent server); false on failure.
bool tlsStandinPeerReadHello(int fd);
// Sends one data record.
bool tlsStandinPeerSend(int fd, std::string_view plain);
// Reads one record: 1 data (appended to *plain), 0 close notify, -1 end of stream or failure.
int tlsStandinPeerReceive(int fd, std::string* plain, int timeoutMs);

// A stand-in environment with the plug-in's I/O callbacks registered, held by
// a security configuration as an HTTPS transport holds it. Needs an installed
// TlsStandin; ready() is false when the set-up failed.
class TlsStandinEnvironment {
public:
    TlsStandinEnvironment();
    ~TlsStandinEnvironment();
    TlsStandinEnvironment(const TlsStandinEnvironment&) = delete;
    TlsStandinEnvironment& operator=(const TlsStandinEnvironment&) = delete;

    bool ready() const { return config_.environment != nullptr; }
    HtSecurityConfig* config() { return &config_; }

private:
    HtSecurityConfig config_{};
};
