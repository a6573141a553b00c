// The records behind the toolkit's handles: an environment (one SSL_CTX, built
// once and then only read by any number of threads) and a connection (one SSL
// over the environment's I/O callbacks, used by one thread at a time).
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "vsc8_internal.h"

inline constexpr uint32_t VSC8_ENVIRONMENT_MAGIC = 0x56384556;  // "V8EV"
inline constexpr uint32_t VSC8_CONNECTION_MAGIC = 0x5638434e;   // "V8CN"

struct Vsc8Environment {
    uint32_t magic;
    std::atomic<bool> initialized;  // after that, nothing in here changes
    char* keyringFile;
    char* password;  // secret: cleansed once used
    char* label;
    char* stashFile;
    char* pkcs11Driver;
    char* tokenLabel;
    char* tokenPassword;  // secret
    char* sigalgs;        // OpenSSL's list form
    int protocolTls;      // the enumerations as set
    int tls10, tls11, tls12;
    int autoSecurity;
    int validationMode;
    int fipsMode;
    int accelerator, symmetricCipher, symmetricCipherDisable;
    VscIoCallbacks callbacks;
    bool callbacksSet;
    SSL_CTX* ctx;
    char version[128];
};

struct Vsc8Connection {
    uint32_t magic;
    SSL* ssl;
    VscIoCallbacks callbacks;  // the environment's, copied at open
    int fd;
    dev_t device;
    ino_t inode;
    alignas(8) unsigned char userData[sizeof(TlsIoUserData)];
    char* hostName;
    bool handshakeTried;
    bool handshakeDone;
    // what the last operation's I/O met (reset before each)
    bool timedOut;
    bool endOfStream;
    int ioErrno;
    bool probe;  // VSC_MISC_PROCESS_PENDING: do not wait for bytes
    // what certificate validation found
    int validationError;  // X509_V_ERR_*, 0 for none
    char* failedSubject;
    char* validationLog;
    size_t validationLogLength;
    X509* partner;  // the server's certificate, kept even when it failed
    VscCertDataElem certInfo[2];
    int certInfoCount;
    char* partnerDn;
    char* partnerSerial;
};

// Null unless the handle carries the record's mark.
Vsc8Environment* vsc8AsEnvironment(VscHandle handle);
Vsc8Connection* vsc8AsConnection(VscHandle handle);

// The verify callback of every environment: records what validation found on
// the connection and never changes the verdict.
int vsc8VerifyCallback(int ok, X509_STORE_CTX* store);

// An environment's attributes (the exported operations dispatch on the handle).
int vsc8EnvironmentSetBuffer(Vsc8Environment* e, int attribute, const char* value, int length);
int vsc8EnvironmentGetBuffer(Vsc8Environment* e, int attribute, char** value, int* length);
int vsc8EnvironmentSetEnum(Vsc8Environment* e, int attribute, int value);
int vsc8EnvironmentGetEnum(Vsc8Environment* e, int attribute, int* value);
