// Text, URI and header utilities, the thread-mutex wrapper and the
// name/value pair of XML attributes.
#pragma once

#include <cstdint>
#include <sys/time.h>

struct Mpool;
struct HtRequest;

// Base64 of `length` bytes into target (at least 4*ceil(length/3)+1 bytes),
// NUL-terminated; returns the bytes written including the NUL.
int encode(const unsigned char* source, int length, char* target);
// "Authorization: Basic ...\r\n" into buffer; null when user:password exceeds 2047 characters.
char* setAuthString(const char* user, const char* password, char* buffer, int size);

int getRandomPercent();
int getRandomValue(int n);
int getStartTime(struct timeval* time);
int timeDifference(const struct timeval* start);  // milliseconds since start

char* skipWS(char* text);
int   trim(char* text);
int   isempty(const char* text);
int   makeMonth(char* text);
int   makeNum(const char* text);
int   is_hex_digit(int c);
int   hex_value(int c);

// Pool results; null (with the logged reason) on bad input.
char* decodeURI(Mpool* pool, const char* uri);
char* encodeURI(Mpool* pool, const char* uri);
// The URI itself when it has no query, a pool copy without the query otherwise.
const char* uriTrimQuery(Mpool* pool, const char* uri);

// Splits a Host header value into host and port; 1 on success, 0 on bad input.
int parseHostHeader(const char* hostHeader, const char* scheme, char* hostBuffer,
                    int hostBufferSize, int* port, const char* defaultHost, int defaultPort);

const char* PLG_strcasestr(const char* haystack, const char* needle);

// Case-sensitive djb2-style hash (hash * 33 + byte) shared with the ESI processor.
uint32_t utilStringHash(const char* text);
// 1 when the request already holds a header with exactly this name and value.
int isDuplicateHeader(HtRequest* request, const char* name, const char* value);

// Thread mutex with default attributes.
struct Mutex;
[[nodiscard]] Mutex* mutexCreate();
int  mutexLock(Mutex* mutex);
int  mutexUnlock(Mutex* mutex);
void mutexDestroy(Mutex* mutex);

// Scope guard: locks on construction, unlocks on every path out.
class MutexGuard {
public:
    explicit MutexGuard(Mutex* mutex) : mutex_(mutex) { mutexLock(mutex_); }
    ~MutexGuard() { mutexUnlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex* mutex_;
};

struct NvPair {
    char* name;   // owned, null until set
    char* value;  // owned, null until set
};

[[nodiscard]] NvPair* nvpairCreate();
int   nvpairSetName(NvPair* pair, const char* text);
int   nvpairSetValue(NvPair* pair, const char* text);
char* nvpairGetName(NvPair* pair);
char* nvpairGetValue(NvPair* pair);
int   nvpairDestroy(void* pair);  // usable as a list destroy function
