// The HTTP response that the plug-in reads from an application server.
#pragma once

#include <cstdint>

#include "lib_htrequest.h"  // HtHeader, the slot count and the error codes
#include "lib_http_syntax.h"

struct Mpool;
struct RequestInfo;
struct Stream;

inline constexpr int HT_LINE_SIZE          = 8191;    // a status or header line: 8190 characters
inline constexpr int HT_LARGE_HEADER_SIZE  = 409603;  // one header value with its continuations
inline constexpr int HT_DEFAULT_BLOCK_SIZE = 65536;   // body blocks and chunks

struct HtResponse {
    char*        protocol;       // "HTTP/1.0" until a status line is read
    int          returnCode;     // 200 until a status line is read
    char*        message;        // "OK" until a status line is read
    void*        content;        // unused
    char*        userName;       // unused
    char*        password;       // unused
    int          authType;       // unused
    int64_t      contentLength;  // -1 until a Content-Length header is read
    int64_t      remaining;      // body bytes not yet handed out; -1 while unknown
    int          errorCode;      // 1 READ_FAILED, 3 INVALID_FORMAT, 4 ALLOCATION_FAILURE
    int          errorSet;
    int          chunked;      // 1 for "Transfer-Encoding: chunked"
    int          blockSize;    // size of the block buffer (without its 3 spare bytes)
    char*        blockBuffer;  // pool buffer reused for every block or chunk, or null
    int          readCount;    // htresponseRead calls on this object; kept by htresponseInit
    RequestInfo* requestInfo;  // for the host's progress callback; cleared by htresponseInit
    Mpool*       pool;
    HtHeader*    headers[HT_MAX_HEADER_SLOTS];  // filled from the front without gaps
    int          headerCount;
    int          maxHeaders;
    int64_t      chunkLeft;  // bytes of the current chunk not yet read (a chunk larger than the block buffer)
    int          transferCoded;  // 1 when the head carried a Transfer-Encoding header
    int          noStatusByte;   // 1 when the last read got not one byte of a status line
};

// A response in `pool` using at most maxHeaders header slots (clamped to
// 0..4000), initialised. Null when the pool cannot supply it.
[[nodiscard]] HtResponse* htresponseCreate(Mpool* pool, int maxHeaders);
// Back to the state before any status line: headers emptied, block buffer and
// request info forgotten; the read count stays.
void htresponseInit(HtResponse* response);

int htresponseSetProtocol(HtResponse* response, const char* protocol);
int htresponseSetMessage(HtResponse* response, const char* message);
int htresponseSetReturnCode(HtResponse* response, int code);
int htresponseSetContentLength(HtResponse* response, int64_t length);
// Adds a header (duplicates stay: several Set-Cookie); 1, or 0 when the table
// is full or the copy fails. A null value removes every header of that name
// (case-blind) and returns how many went.
int htresponseSetHeader(HtResponse* response, const char* name, const char* value);
int htresponseSetError(HtResponse* response, int code, const char* text, int line);

char*   htresponseGetProtocol(HtResponse* response);
int     htresponseGetReturnCode(HtResponse* response);
char*   htresponseGetMessage(HtResponse* response);
int64_t htresponseGetContentLength(HtResponse* response);
int     htresponseGetError(HtResponse* response);
int     htresponseGetChunkLength(HtResponse* response);  // the block size
// First header named `name` (case-blind), or null.
char* htresponseGetHeader(HtResponse* response, const char* name);
// The slot at index (0..maxHeaders-1), null outside.
HtHeader* htresponseGetHeaderAtIndex(HtResponse* response, int index);
void      htresponseClearHeaders(HtResponse* response);

// Reads the status line and the headers. 1 when a usable head has been read;
// 0 with the error recorded (no status line, a malformed head, a read failure
// before the empty line), and 0 without an error for a 503, whose head stays
// in the object. Informational heads other than 101 are passed over. Marks
// the stream closing for "Connection: Close".
[[nodiscard]] int htresponseRead(HtResponse* response, Stream* stream);
// Next piece of the body in the response's block buffer (valid until the next
// call), *length bytes. At the end of the body: null with *length 0; on a
// failure: null with *length -1. maxLength bounds a piece (0: 65536); for a
// body that runs to the end of the connection *length on entry is the size asked.
char* htresponseReadBody(HtResponse* response, Stream* stream, int maxLength, int* length);
// The body steps behind htresponseReadBody.
char* htresponseGetContentBlock(HtResponse* response, Stream* stream, int blockSize, int* length);
char* htresponseGetChunk(HtResponse* response, Stream* stream, int* length);
int   htresponseDestroyChunkedFooters(HtResponse* response, Stream* stream);

// The largest chunk: the chunk, its CR LF and a NUL still fit an int.
inline constexpr int HT_MAX_CHUNK_SIZE = HTTP_MAX_CHUNK_SIZE;
// A chunk-size line into *size (httpParseChunkSize): 1 on success, 0 otherwise.
[[nodiscard]] int htresponseParseChunkSize(const char* line, int* size);

// Splits a status line in place (httpSplitStatusLine): the fields found, 2
// for a line without a reason phrase.
int htresponseSplitStatusLine(char* line, char** protocol, int* code, char** message);
