// Text, URI and header utilities, the thread-mutex wrapper and the
// name/value pair of XML attributes.
#pragma once

#include <sys/time.h>

#include <array>
#include <cstdint>

#include "lib_thread_safety.h"

struct Mpool;

// The Base64 alphabet; '=' pads the last group.
inline constexpr char six2pr[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline constexpr const char* month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

inline constexpr char hex_digit_tab[] = "0123456789ABCDEF";

// 1 for every byte that encodeURI writes as %XX: controls, space, DEL, bytes
// from 0x80 and the 14 characters " # % < > ? [ \ ] ^ ` { | }.
inline constexpr std::array<uint8_t, 256> char_encode = [] {
    std::array<uint8_t, 256> table{};
    for (int c = 0x01; c <= 0x20; ++c) table[c] = 1;
    table[0x7F] = 1;
    for (int c = 0x80; c <= 0xFF; ++c) table[c] = 1;
    for (const char* p = "\"#%<>?[\\]^`{|}"; *p != '\0'; ++p) table[(unsigned char)*p] = 1;
    return table;
}();

// Base64 of `length` bytes into target (at least 4*ceil(length/3)+1 bytes),
// NUL-terminated; returns the bytes written including the NUL.
int encode(const unsigned char* source, int length, char* target);
// Writes "Authorization: Basic <base64 of user:password>\r\n" into buffer (size
// bytes; a line that does not fit is cut and logged) and returns buffer; null
// when user:password is 2048 characters or more. A null user or password
// counts as empty.
char* setAuthString(const char* user, const char* password, char* buffer, int size);

// 0..99 and 0..n-1. Each call reseeds a per-thread generator from the clock
// and its own last draw before drawing; n below 1 gives 0.
int getRandomPercent();
int getRandomValue(int n);
// Stores the current time of day; returns 1.
int getStartTime(struct timeval* time);
// Milliseconds elapsed since start (32-bit signed).
int timeDifference(const struct timeval* start);

// First character that is not blank, tab, CR or LF (the NUL when none).
char* skipWS(char* text);
// Cuts text at its last LF, then at its last CR; returns 1.
int trim(char* text);
// 1 when text holds only blanks, tabs, CRs and LFs, or nothing (null included).
int isempty(const char* text);
// Rewrites the first three characters as "Xxx" and returns their month index
// (0..11); 0 when none matches.
int makeMonth(char* text);
// Two-character decimal field; a leading non-digit (" 7") counts as nothing.
int makeNum(const char* text);
// Upper-case hexadecimal digits only.
int is_hex_digit(int c);
int hex_value(int c);

// Percent-decoding into a pool copy; null (with the logged reason) on bad
// input. '+' is kept.
char* decodeURI(Mpool* pool, const char* uri);
// Percent-encoding of the char_encode class into a pool copy; null on bad input.
char* encodeURI(Mpool* pool, const char* uri);
// The URI itself when it has no query, a pool copy without the query
// otherwise; null for bad input or a URI that is only a query.
const char* uriTrimQuery(Mpool* pool, const char* uri);

// Splits a Host header value ("host", "host:port", "[v6]", "[v6]:port") into
// hostBuffer (always terminated, cut to hostBufferSize-1) and *port. Without a
// port the scheme decides (80, 443); a port outside 1..65535 gives
// defaultPort; a null header gives defaultHost and defaultPort. 1 on success,
// 0 for null arguments or an unclosed '['.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostBuffer,
                    int hostBufferSize, int* port, const char* defaultHost, int defaultPort);

// First case-insensitive occurrence of needle in haystack, or null. An empty
// haystack never matches; an empty needle matches a non-empty haystack at its start.
const char* PLG_strcasestr(const char* haystack, const char* needle);

// Case-sensitive hash * 33 + byte from 0, unsigned 32-bit, shared with the
// ESI processor. Null hashes as 0.
uint32_t utilStringHash(const char* text);

// Thread mutex with default attributes.
struct CAPABILITY("mutex") Mutex;
[[nodiscard]] Mutex* mutexCreate();
int mutexLock(Mutex* mutex) ACQUIRE(mutex);
// Takes the mutex only when it is free: true when taken.
[[nodiscard]] bool mutexTryLock(Mutex* mutex) TRY_ACQUIRE(true, mutex);
int mutexUnlock(Mutex* mutex) RELEASE(mutex);
void mutexDestroy(Mutex* mutex);

// Scope guard: locks on construction, unlocks on every path out.
class SCOPED_CAPABILITY MutexGuard {
   public:
    explicit MutexGuard(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutexLock(mutex_); }
    ~MutexGuard() RELEASE() { mutexUnlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

   private:
    Mutex* mutex_;
};

// Scope guard for a mutex the caller has locked already: unlocks on every path out.
class SCOPED_CAPABILITY MutexAdopt {
   public:
    explicit MutexAdopt(Mutex* mutex) REQUIRES(mutex) : mutex_(mutex) {}
    ~MutexAdopt() RELEASE() { mutexUnlock(mutex_); }
    MutexAdopt(const MutexAdopt&) = delete;
    MutexAdopt& operator=(const MutexAdopt&) = delete;

   private:
    Mutex* mutex_;
};

struct NvPair {
    char* name;   // owned, null until set
    char* value;  // owned, null until set
};

[[nodiscard]] NvPair* nvpairCreate();
int nvpairSetName(NvPair* pair, const char* text);
int nvpairSetValue(NvPair* pair, const char* text);
char* nvpairGetName(NvPair* pair);
char* nvpairGetValue(NvPair* pair);
int nvpairDestroy(void* pair);  // usable as a list destroy function
