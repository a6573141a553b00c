// The HTTP request that the plug-in writes to an application server.
#pragma once

#include <cstdint>

struct Mpool;
struct List;
struct RequestInfo;
struct Stream;

inline constexpr int HT_MAX_HEADER_SLOTS = 4000;

// Error codes recorded by the request and response objects.
inline constexpr int HT_READ_FAILED        = 1;
inline constexpr int HT_WRITE_FAILED       = 2;
inline constexpr int HT_INVALID_FORMAT     = 3;
inline constexpr int HT_ALLOCATION_FAILURE = 4;

struct HtHeader {
    char* name;   // pool copy
    char* value;  // pool copy
};

struct HtRequest {
    char*     protocol;       // "HTTP/1.1"
    char*     url;            // request target without query
    char*     queryString;    // without "?", or null
    char*     method;         // "GET" from creation
    void*     content;        // unused
    char*     userName;       // unused
    char*     password;       // unused
    int       authType;       // unused
    int64_t   contentLength;  // the client's Content-Length; 0 when unknown
    int       errorSet;
    int       errorCode;  // 1 READ_FAILED, 2 WRITE_FAILED, 3 INVALID_FORMAT, 4 ALLOCATION_FAILURE
    int       waitForContinue;
    Mpool*    pool;
    HtHeader* headers[HT_MAX_HEADER_SLOTS];  // filled from the front without gaps
    int       headerCount;
    int       hostHeaderSet;
    int       transferEncodingPresent;
    RequestInfo* requestInfo;
    int          expectContent;
    char*        contentBuffer;  // copy of the body kept for a resend, or null
    int          bufferedLength;
    int          contentBuffered;
    int          maxHeaders;
    int          resendable;
    // How long to wait for the interim "100 Continue" before sending the body
    // anyway, in milliseconds (HTTP lets a client go on when none comes); 0
    // waits for it as long as any other read. 1000 from creation.
    int          continueTimeout;
    // 1 when the server answered with a final status instead of "100 Continue":
    // that answer is the response and the body was not sent.
    int          earlyAnswer;
    // 1 when an interim answer (100 Continue) arrived for this write: the
    // server has seen the request.
    int          interimSeen;
};

inline constexpr int HT_DEFAULT_CONTINUE_TIMEOUT = 1000;

// Pool copies of the non-null texts; null when a copy fails.
[[nodiscard]] HtHeader* htheaderCreate(const char* name, const char* value, Mpool* pool);
char*                   htheaderGetName(HtHeader* header);
char*                   htheaderGetValue(HtHeader* header);

// A request in `pool` using at most maxHeaders header slots (clamped to
// 0..4000): protocol "HTTP/1.1", method "GET", resendable. Null when the pool
// cannot supply it. The request lives and dies with the pool.
[[nodiscard]] HtRequest* htrequestCreate(Mpool* pool, int maxHeaders);
// A copy in the same pool; header objects and texts are shared, not copied.
[[nodiscard]] HtRequest* htrequestDup(HtRequest* request);

int htrequestSetURL(HtRequest* request, const char* url);
int htrequestSetMethod(HtRequest* request, const char* method);
// A null text clears the query string.
int htrequestSetQueryString(HtRequest* request, const char* query);
int htrequestSetContentLength(HtRequest* request, int64_t length);
int htrequestSetWaitForContinue(HtRequest* request, int flag);
int htrequestSetExpectContent(HtRequest* request, int flag);

char*   htrequestGetURL(HtRequest* request);
char*   htrequestGetQueryString(HtRequest* request);
char*   htrequestGetMethod(HtRequest* request);
char*   htrequestGetProtocol(HtRequest* request);
int64_t htrequestGetContentLength(HtRequest* request);
int     htrequestGetWaitForContinue(HtRequest* request);
int     htrequestGetExpectContent(HtRequest* request);
int     htrequestGetContentBuffered(HtRequest* request);
int     htrequestGetError(HtRequest* request);
int     htrequestHostHeaderIsSet(HtRequest* request);
int     htrequestGetNumHeaders(HtRequest* request);
// The slot table itself (HT_MAX_HEADER_SLOTS entries, filled from the front).
HtHeader** htrequestGetHeaders(HtRequest* request);

// Value of the first header named `name` (case-blind), or null.
char* htrequestGetHeader(HtRequest* request, const char* name);
// 1 when the last transfer coding of all the request's Transfer-Encoding
// headers is "chunked": only then does the body end where the chunked framing
// says. The one rule for the client's body, wherever it is asked.
int htrequestLastCodingIsChunked(HtRequest* request);

// Adds a header (a second value gives a second line; exact duplicates are
// dropped and count as set). A null value removes every header of that name
// and returns how many went. "Connection" is never stored. Returns 1 when
// stored or dropped as duplicate, 0 for a null name, a failed copy or a full table.
int htrequestSetHeader(HtRequest* request, const char* name, const char* value);
// 1 when the request already holds a header with exactly this name and value
// (case-sensitive); hashes only sort out the candidates.
int isDuplicateHeader(HtRequest* request, const char* name, const char* value);
// Sets the cookie "name=value": replaces the Cookie header whose value starts
// with "name=", else adds a Cookie header. 1, or 0 (no '=', no memory, table full).
int htrequestSetCookie(HtRequest* request, const char* text);
// Every value of the cookie `name` (case-sensitive) over all Cookie headers, in
// order, as a pool-text List that the caller destroys (listDestroy); null when none.
[[nodiscard]] List* htrequestGetCookieValue(HtRequest* request, const char* name);
// Whole value of the first Cookie header containing `name`, or null.
char* htrequestGetCookie(HtRequest* request, const char* name);
int   htrequestSetError(HtRequest* request, int code, const char* text, int line);

// The request line, the headers with their closing empty line. 1, or 0 when a
// piece could not be written. Header names and values are written with CR
// and LF turned into blanks, so that no value can add a line of its own.
[[nodiscard]] int htrequestWriteRequestLine(HtRequest* request, Stream* stream);
[[nodiscard]] int htrequestWriteHeaders(HtRequest* request, Stream* stream);
// Sends the whole request: line, headers, the 100-Continue exchange when a
// body follows or was asked for, then the body from the host's read-body
// callback, with its length or re-chunked. postSizeLimit < 0: no limit;
// postBufferSize: how much body to keep for a resend (< 0 keeps any length
// of a sized body). Returns a core status; the request's resendable and
// content-buffered flags tell whether the request may be sent again.
[[nodiscard]] int htrequestWrite(HtRequest* request, Stream* stream, int postSizeLimit,
                                 int postBufferSize);
// One more body piece after the head has been written: a chunk when the
// request carries Transfer-Encoding (length 0 writes the last chunk and the
// empty trailer), raw bytes otherwise. 1, or 0 with WRITE_FAILED recorded.
[[nodiscard]] int htrequestWriteBody(HtRequest* request, Stream* stream, const char* data,
                                     int length);
