// The binary interface of the TLS toolkit: handles, return codes, attribute
// numbers, the records the toolkit shares with its caller, the I/O callback
// table and the types of its operations. Both sides include it: the loader
// (lib_security.h) and the toolkit itself (src/vsc8), which must not depend on
// anything else of the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

// Opaque toolkit handles: an environment or a secure connection.
using VscHandle = void*;

// --- Return codes -----------------------------------------------------------
inline constexpr int VSC_RC_OK = 0;
// An I/O callback gave up waiting for the socket (read, write or handshake).
inline constexpr int VSC_RC_IO_TIMEOUT = 502;
// Our own code for "the toolkit is not loaded": no toolkit returns a negative code.
inline constexpr int VSC_RC_LIBRARY_NOT_LOADED = -1;
// Our toolkit's answers to VSC_MISC_PROCESS_PENDING (below): the peer has
// closed the connection, or application data arrived that nobody asked for.
inline constexpr int VSC_RC_CONNECTION_CLOSED = 408;
inline constexpr int VSC_RC_DATA_PENDING = 435;

// --- Attributes ---------------------------------------------------------------
// Buffers.
inline constexpr int VSC_USER_DATA                 = 200;
inline constexpr int VSC_KEYRING_FILE              = 201;
inline constexpr int VSC_KEYRING_PW                = 202;
inline constexpr int VSC_KEYRING_LABEL             = 203;
inline constexpr int VSC_KEYRING_STASH_FILE        = 204;
inline constexpr int VSC_PKCS11_DRIVER_PATH        = 213;
inline constexpr int VSC_PKCS11_TOKEN_LABEL        = 214;
inline constexpr int VSC_PKCS11_TOKEN_PWD          = 215;
inline constexpr int VSC_VERSION                   = 220;  // read only
inline constexpr int VSC_CERT_VALIDATION_SUBJECT   = 235;  // read only: subject that failed validation
inline constexpr int VSC_TLS12_SIGNATURE_ALGORITHMS = 245;
inline constexpr int VSC_CERT_VALIDATION_LOG       = 248;  // read only
// Our own: the name of the server a connection goes to, set before the
// handshake. A DNS name is sent as SNI and must match the certificate's DNS
// names; an IP address (IPv6 with or without brackets) must match its IP
// addresses and is not sent. A connection without it fails the handshake.
inline constexpr int VSC_PEER_HOST_NAME            = 260;
// Numeric.
inline constexpr int VSC_FD = 300;  // the connection's socket
// Enumerations and the values stored in them.
inline constexpr int VSC_PROTOCOL_TLS                    = 407;
inline constexpr int VSC_PROTOCOL_TLS_ON                 = 518;
inline constexpr int VSC_PROTOCOL_TLSV10                 = 436;
inline constexpr int VSC_PROTOCOL_TLSV11                 = 437;
inline constexpr int VSC_PROTOCOL_TLSV12                 = 438;
inline constexpr int VSC_ENUM_ON                         = 1;  // TLS 1.0/1.1/1.2 and auto security
inline constexpr int VSC_AUTO_SECURITY                   = 497;
inline constexpr int VSC_CERT_VALIDATION_MODE            = 422;
inline constexpr int VSC_CERT_VALIDATION_STRICT_RFC5280  = 578;
inline constexpr int VSC_FIPS_MODE                       = 415;
inline constexpr int VSC_FIPS_MODE_ON                    = 544;
inline constexpr int VSC_ACCELERATOR_NCIPHER_NF          = 417;
inline constexpr int VSC_ACCELERATOR_NCIPHER_NF_ON       = 549;
inline constexpr int VSC_ACCELERATOR_NCIPHER_NF_OFF      = 550;
inline constexpr int VSC_PKCS11_SYMMETRIC_CIPHER         = 408;
inline constexpr int VSC_PKCS11_SYMMETRIC_CIPHER_ON      = 530;
inline constexpr int VSC_PKCS11_SYMMETRIC_CIPHER_DISABLE = 409;
inline constexpr int VSC_PKCS11_SYMMETRIC_CIPHER_OFF     = 533;
// Certificate information of a connection's partner and its element numbers.
inline constexpr int VSC_PARTNER_CERT_INFO  = 700;
inline constexpr int VSC_CERT_SERIAL_NUMBER = 602;
inline constexpr int VSC_CERT_DN_PRINTABLE  = 616;
// The environment's I/O callback table.
inline constexpr int VSC_IO_CALLBACK = 800;
// Socket option that the toolkit passes to the socket-options callback; its
// argument points at a 64-bit time-out (above 0: make the socket non-blocking).
inline constexpr int VSC_SOCKOPT_TIMEOUT = 901;

// --- Operations of vsc_secure_soc_misc (our own) --------------------------------
// Processes the records that have already arrived on an idle connection (a
// TLS 1.3 server's session tickets) without waiting for more. 0: the
// connection is open and nothing is waiting; VSC_RC_CONNECTION_CLOSED;
// VSC_RC_DATA_PENDING; or another failure code.
inline constexpr int VSC_MISC_PROCESS_PENDING = 1;

// --- Records shared with the toolkit -------------------------------------------

// The user data of a connection (attribute 200). The toolkit keeps its own copy
// and hands that copy to the I/O callbacks; reading the attribute back gives
// the address of the copy, so a change there reaches the callbacks.
struct TlsIoUserData {
    int32_t handshakeDone;  // 0 while the handshake runs, 1 after it
    int32_t reserved;       // zero
    int64_t timeout;        // seconds an I/O callback waits for the socket; 0 or less: no bound
};
static_assert(sizeof(TlsIoUserData) == 16, "the toolkit copies exactly 16 bytes of user data");
static_assert(offsetof(TlsIoUserData, handshakeDone) == 0);
static_assert(offsetof(TlsIoUserData, timeout) == 8);

// One element of a partner certificate's information (attribute 700).
struct VscCertDataElem {
    int32_t     id;        // VSC_CERT_SERIAL_NUMBER, VSC_CERT_DN_PRINTABLE, ...
    int32_t     reserved;
    const char* value;     // NUL-terminated, owned by the toolkit
    int64_t     length;    // of value, without the terminator
};
static_assert(sizeof(VscCertDataElem) == 24, "the toolkit returns arrays of 24-byte elements");
static_assert(offsetof(VscCertDataElem, id) == 0);
static_assert(offsetof(VscCertDataElem, value) == 8);

// The I/O callbacks. Read and write return the count moved, or -1 with errno
// EAGAIN when the wait for the socket expired (the toolkit reports 502).
using VscIoRead = int (*)(int socket, void* buffer, int length, void* userData);
using VscIoWrite = int (*)(int socket, const void* buffer, int length, void* userData);
using VscIoSocketOptions = int (*)(int socket, int option, void* argument);

// Six entries: read, write, (unused), socket options, (unused), (unused).
struct VscIoCallbacks {
    VscIoRead          read;
    VscIoWrite         write;
    void*              unused3;
    VscIoSocketOptions socketOptions;
    void*              unused5;
    void*              unused6;
};
static_assert(sizeof(VscIoCallbacks) == 6 * sizeof(void*));
static_assert(offsetof(VscIoCallbacks, read) == 0);
static_assert(offsetof(VscIoCallbacks, write) == sizeof(void*));
static_assert(offsetof(VscIoCallbacks, socketOptions) == 3 * sizeof(void*));

// --- The operations -------------------------------------------------------------
// Each returns 0 for success, else a code (vsc_strerror gives its text).
using VscEnvironmentOpenFn = int (*)(VscHandle* environment);
using VscEnvironmentInitFn = int (*)(VscHandle environment);
using VscEnvironmentCloseFn = int (*)(VscHandle* environment);  // clears the handle
using VscSecureSocOpenFn = int (*)(VscHandle environment, VscHandle* connection);
using VscSecureSocInitFn = int (*)(VscHandle connection);  // the client handshake
using VscSecureSocReadFn = int (*)(VscHandle connection, char* buffer, int length, int* count);
using VscSecureSocWriteFn = int (*)(VscHandle connection, const char* buffer, int length, int* count);
using VscSecureSocCloseFn = int (*)(VscHandle* connection);  // clears the handle
using VscSecureSocMiscFn = int (*)(VscHandle connection, int operation);
// A length of 0 means that the value is NUL-terminated.
using VscAttributeSetBufferFn = int (*)(VscHandle handle, int attribute, const char* value, int length);
// Gives the toolkit's own storage (not a copy) and its length; text
// attributes are NUL-terminated.
using VscAttributeGetBufferFn = int (*)(VscHandle handle, int attribute, char** value, int* length);
using VscAttributeSetNumericFn = int (*)(VscHandle handle, int attribute, int value);
using VscAttributeGetNumericFn = int (*)(VscHandle handle, int attribute, int* value);
using VscAttributeSetEnumFn = int (*)(VscHandle handle, int attribute, int value);
using VscAttributeGetEnumFn = int (*)(VscHandle handle, int attribute, int* value);
using VscAttributeSetCallbackFn = int (*)(VscHandle environment, int attribute, VscIoCallbacks* callbacks);
// The array stays owned by the connection and is valid until it is closed.
using VscAttributeGetCertInfoFn = int (*)(VscHandle connection, int attribute,
                                          VscCertDataElem** elements, int* count);
using VscGetLastValidationErrorFn = int (*)(VscHandle connection);  // the code, 0 for none
using VscStrerrorFn = const char* (*)(int code);
using VsckmInitFn = int (*)();
using VsckmGetKeyDbPwdExpireTimeFn = int (*)(const char* file, const char* password, int64_t* expiry);
using VsckmChangeKeyDbPwdFn = int (*)(const char* file, const char* oldPassword,
                                      const char* newPassword, int flags);
