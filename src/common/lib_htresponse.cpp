/*
 * Reads an HTTP response from an application server's stream into a pool-backed HtResponse and
 * hands out its body piece by piece. htresponseRead comes first: it passes over interim heads,
 * stores status and headers, and settles the body's framing through chunked, transferCoded,
 * contentLength and remaining. htresponseReadBody then picks the matching reader on each call
 * until it reports length 0 for the end or -1 for a failure. The readers share one block buffer,
 * so a returned piece lasts only until the next body read. A failed call may also leave an error
 * code in the response.
 */
#include "lib_htresponse.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>

#include "lib_http_syntax.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_host.h"
#include "qv_log.h"
#include "qv_request_info.h"
#include "qv_status_codes.h"

namespace {

constexpr int LARGE_VALUE_LIMIT = 409600;   // a value read as one long line
constexpr int FOLDED_VALUE_LIMIT = 409602;  // a value with its continuation lines

// Indexed by the HT_* error codes 1 to 4, so the order must follow those constants; recordError
// does no range check.
constexpr const char* ERROR_NAMES[] = {"", "READ_FAILED", "WRITE_FAILED", "INVALID_FORMAT",
                                       "ALLOCATION_FAILURE"};

void recordError(HtResponse* response, int code, int line) {
    htresponseSetError(response, code, ERROR_NAMES[code], line);
}
// A macro so that __LINE__ is the line of the failing call, not a line inside recordError.
#define HTRESPONSE_ERROR(response, code) recordError((response), (code), __LINE__)

// Declared ahead because the definitions stand in a later part of the unnamed namespace, after
// their first callers.
int readHeaders(HtResponse* response, Stream* stream);
bool filledLine(const char* line, size_t length);
bool cleanEnd(Stream* stream);

// Zeroes every field and, of the header table, the `slots` usable slots and
// the one after them. Nothing writes a slot at or past the maximum and every
// walk stops at the first empty slot, so the rest is never looked at; zeroing
// all 4000 slots (32 KiB) cost more than anything else a request does itself.
void zeroResponse(HtResponse* response, int slots) {
    // Two memsets leave out the table between them. They rely on headerCount being the field right
    // after headers: a field put between the two would stay unzeroed.
    memset(response, 0, offsetof(HtResponse, headers));
    const int cleared = slots < HT_MAX_HEADER_SLOTS ? slots + 1 : HT_MAX_HEADER_SLOTS;
    // With 100 slots 101 entries are cleared, so a walk over a full table still meets an empty
    // slot; with 4000 there is no slot after the last and 4000 are cleared.
    memset(response->headers, 0, sizeof(HtHeader*) * (size_t)cleared);
    memset(&response->headerCount, 0, sizeof(HtResponse) - offsetof(HtResponse, headerCount));
}

}  // namespace

HtResponse* htresponseCreate(Mpool* pool, int maxHeaders) {
    QV_TRACE("lib_htresponse: htresponseCreate: Creating the response object");
    auto* response = static_cast<HtResponse*>(mpoolAlloc(pool, (int)sizeof(HtResponse)));
    if (response == nullptr) {
        QV_ERROR("lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    // The table has 4000 slots; a configured maximum outside it cannot be honoured.
    const int slots =
        maxHeaders < 0 ? 0 : (maxHeaders > HT_MAX_HEADER_SLOTS ? HT_MAX_HEADER_SLOTS : maxHeaders);
    // Zeroing comes before the fields are set, and pool and maxHeaders must be set before
    // htresponseInit, which copies texts into the pool and clears maxHeaders slots.
    zeroResponse(response, slots);
    response->readCount = 0;
    response->pool = pool;
    response->maxHeaders = slots;
    htresponseInit(response);
    // htresponseInit returns nothing, so a failed pool copy shows only as a null text here.
    if (response->protocol == nullptr || response->message == nullptr) {
        QV_ERROR("lib_htresponse: htresponseCreate: Failed to create the response");
        return nullptr;
    }
    return response;
}

// Puts the response back to its state before a read. pool, maxHeaders and readCount are kept;
// requestInfo is cleared, so a caller that still needs it must save and restore it.
void htresponseInit(HtResponse* response) {
    if (response == nullptr) return;
    QV_TRACE("lib_htresponse: htresponseInit: initializing the response object");
    response->protocol = mpoolStrdup(response->pool, "HTTP/1.0");
    response->returnCode = 200;
    response->message = mpoolStrdup(response->pool, "OK");
    response->content = nullptr;
    response->userName = nullptr;
    response->password = nullptr;
    response->authType = 0;
    // -1 means that no length is known, which differs from 0, a known empty body.
    response->contentLength = -1;
    response->remaining = -1;
    response->errorCode = 0;
    response->errorSet = 0;
    response->chunked = 0;
    response->blockSize = 0;
    // The buffer is only let go, not freed: it belongs to the pool. The next body read allocates a
    // new one and sets blockSize afresh.
    response->blockBuffer = nullptr;
    response->requestInfo = nullptr;
    response->chunkLeft = 0;
    response->transferCoded = 0;
    response->noStatusByte = 0;
    htresponseClearHeaders(response);
    QV_TRACE("lib_htresponse: htresponseInit: done initializing the response object");
}

int htresponseSetProtocol(HtResponse* response, const char* protocol) {
    if (response == nullptr) return 0;
    // The copy is made first, so a failed allocation leaves the earlier text in place.
    char* copy = mpoolStrdup(response->pool, protocol);
    if (copy == nullptr) return 0;
    response->protocol = copy;
    return 1;
}

int htresponseSetMessage(HtResponse* response, const char* message) {
    if (response == nullptr) return 0;
    char* copy = mpoolStrdup(response->pool, message);
    if (copy == nullptr) return 0;
    response->message = copy;
    return 1;
}

int htresponseSetReturnCode(HtResponse* response, int code) {
    if (response == nullptr) return 0;
    response->returnCode = code;
    return 1;
}

int htresponseSetContentLength(HtResponse* response, int64_t length) {
    if (response == nullptr) return 0;
    QV_DEBUG("lib_htresponse: htresponseSetContentLength: Setting the content length |%lld|",
             (long long)length);
    response->contentLength = length;
    // remaining is counted down as the body is read, while contentLength keeps the announced
    // value.
    response->remaining = length;
    return 1;
}

// With a value it appends and never replaces, so a repeated name gives a second entry. With a null
// value it removes every header of that name and returns how many went, which may be 0.
int htresponseSetHeader(HtResponse* response, const char* name, const char* value) {
    if (response == nullptr || name == nullptr) return 0;
    if (value == nullptr) {
        QV_DEBUG(
            "lib_htresponse: htresponseSetHeader: removing header name |%s| from response |%lx|",
            name, (unsigned long)(uintptr_t)response);
        int removed = 0;
        for (int i = 0; i < response->maxHeaders; ++i) {
            HtHeader* header = response->headers[i];
            if (header == nullptr) break;
            // Each slot is emptied, then a kept header moves down by the number removed so far.
            // Removing A from A B A C gives B C and two empty slots, and headerCount goes from 4
            // to 2. The table stays without gaps, which the walks that stop at the first empty
            // slot depend on.
            response->headers[i] = nullptr;
            if (header->name != nullptr && strcasecmp(header->name, name) == 0)
                ++removed;
            else
                response->headers[i - removed] = header;
        }
        response->headerCount -= removed;
        return removed;
    }
    // Since the table has no gaps, headerCount is the index of the first free slot.
    for (int i = response->headerCount; i < response->maxHeaders; ++i) {
        if (response->headers[i] != nullptr) continue;
        HtHeader* header = htheaderCreate(name, value, response->pool);
        if (header == nullptr) return 0;
        response->headers[i] = header;
        ++response->headerCount;
        return 1;
    }
    QV_DEBUG(
        "lib_htrequest: htresponseSetHeader: maximum number of response headers allowed has been reached. Ignoring the rest");
    return 0;
}

int htresponseSetError(HtResponse* response, int code, const char* text, int line) {
    if (response == nullptr) return 0;
    QV_DEBUG("lib_htresponse: htresponseSetError: Setting the error to: |%s|(%d, Line: %d)",
             text != nullptr ? text : "", code, line);
    // Only the code is kept, and a later error overwrites an earlier one; text and line go to the
    // log alone.
    response->errorSet = 1;
    response->errorCode = code;
    return 1;
}

char* htresponseGetProtocol(HtResponse* response) {
    return response != nullptr ? response->protocol : nullptr;
}
int htresponseGetReturnCode(HtResponse* response) {
    return response != nullptr ? response->returnCode : 0;
}
char* htresponseGetMessage(HtResponse* response) {
    return response != nullptr ? response->message : nullptr;
}
int64_t htresponseGetContentLength(HtResponse* response) {
    return response != nullptr ? response->contentLength : -1;
}
int htresponseGetError(HtResponse* response) {
    return response != nullptr ? response->errorCode : 0;
}
int htresponseGetChunkLength(HtResponse* response) {
    // This is the capacity of the block buffer, not the length of the chunk last read; it is 0
    // until a body read has allocated the buffer.
    return response != nullptr ? response->blockSize : 0;
}

char* htresponseGetHeader(HtResponse* response, const char* name) {
    if (response == nullptr || name == nullptr) return nullptr;
    // The first match in order of arrival wins; later headers of the same name can be reached only
    // by index.
    for (int i = 0; i < response->maxHeaders; ++i) {
        HtHeader* header = response->headers[i];
        if (header == nullptr) break;
        if (header->name != nullptr && strcasecmp(header->name, name) == 0) return header->value;
    }
    return nullptr;
}

HtHeader* htresponseGetHeaderAtIndex(HtResponse* response, int index) {
    // Null stands both for an index out of range and for an empty slot, so a caller can count up
    // from 0 until it gets null.
    if (response == nullptr || index < 0 || index >= response->maxHeaders) return nullptr;
    return response->headers[index];
}

void htresponseClearHeaders(HtResponse* response) {
    if (response == nullptr) return;
    // Only the slots go; the header objects and their texts stay in the pool.
    for (int i = 0; i < response->maxHeaders; ++i) response->headers[i] = nullptr;
    response->headerCount = 0;
}

int htresponseSplitStatusLine(char* line, char** protocol, int* code, char** message) {
    return httpSplitStatusLine(line, protocol, code, message);
}

// Returns 1 once a final head has been stored. 0 means a failure with its error code recorded, a
// null argument, or a 503, for which status and headers stay readable.
int htresponseRead(HtResponse* response, Stream* stream) {
    if (response == nullptr || stream == nullptr) return 0;
    QV_DETAIL("lib_htresponse: htresponseRead: Reading the response: %lx",
              (unsigned long)(uintptr_t)response);
    // The first read uses the object as created. A later one resets it, so that headers, lengths
    // and chunk state of the previous response do not leak into this one.
    if (response->readCount++ > 0) {
        RequestInfo* info = response->requestInfo;
        htresponseInit(response);
        response->requestInfo = info;
    }
    hostSetState(response->requestInfo, 5);

    char line[HT_LINE_SIZE];
    for (bool first = true;; first = false) {
        line[0] = '\0';  // a read that fails before any byte leaves it so
        if (readLine(stream, line, HT_LINE_SIZE) == nullptr) {
            // Set only when the very first status line brought no byte at all. A line that broke
            // off, or a failure after an interim head, leaves it 0, because the server had then
            // begun to answer.
            response->noStatusByte = first && line[0] == '\0';
            HTRESPONSE_ERROR(response, HT_READ_FAILED);
            return 0;
        }
        trim(line);
        QV_DETAIL("   %s", line);
        char received[HT_LINE_SIZE];
        memcpy(received, line, strlen(line) + 1);  // splitting cuts the line up
        char* protocol;
        char* message;
        int code;
        // The reason phrase is optional: "HTTP/1.1 200" and "HTTP/1.1 200 " are valid heads.
        int fields = htresponseSplitStatusLine(line, &protocol, &code, &message);
        // Protocol and code are the least a status line must give.
        if (fields < 2) {
            QV_ERROR(
                "lib_htresponse: htresponseRead: Response code %d received. Error occured in reading response %d.",
                code, fields);
            QV_ERROR("lib_htresponse: htresponseRead: The status line received was |%s|",
                     received);
            HTRESPONSE_ERROR(response, HT_INVALID_FORMAT);
            return 0;
        }
        // The pool copies are needed because line is reused for the next head and is gone on
        // return.
        if (!htresponseSetProtocol(response, protocol) ||
            !htresponseSetMessage(response, message)) {
            HTRESPONSE_ERROR(response, HT_ALLOCATION_FAILURE);
            QV_ERROR("lib_htresponse: htresponseRead: Failed to allocate memory");
            return 0;
        }
        // The code must be stored before the headers are read: readHeaders looks at it to treat
        // Content-Length differently for a 304.
        htresponseSetReturnCode(response, code);
        hostSetState(response->requestInfo, 6);

        if (!readHeaders(response, stream)) return 0;

        // An informational head (100 Continue, 102, 103) precedes the real one;
        // 101 ends HTTP on this connection and is the answer.
        if (code < 100 || code > 199 || code == 101) break;
        QV_DEBUG("lib_htresponse: htresponseRead: Skipping the interim response %d", code);
        // The reset drops the interim head's headers and length. Otherwise a header of a 103 would
        // appear in the final answer, and a leftover length could clash with the real one.
        RequestInfo* info = response->requestInfo;
        htresponseInit(response);
        response->requestInfo = info;
    }

    // With a transfer coding a Content-Length means nothing and must not reach the
    // client; a coding that does not end in chunked runs to the end of the connection.
    if (response->chunked || response->transferCoded) {
        // Done after the whole head is in, so it makes no difference whether Content-Length came
        // before or after Transfer-Encoding.
        htresponseSetHeader(response, "Content-Length", nullptr);
        response->contentLength = -1;
        response->remaining = -1;
        if (!response->chunked) setStreamIsClosing(stream, 1);
    }

    if (response->returnCode == 503) {
        QV_ERROR("lib_htresponse: htresponseRead: Response code %d received; retrying", 503);
        return 0;
    }
    return 1;
}

// Returns a piece with its length in *length, or null with 0 at the end of the body and -1 on
// failure. For a body of unknown length *length is also input: the caller must set it to the
// number of bytes wanted before each call.
char* htresponseReadBody(HtResponse* response, Stream* stream, int maxLength, int* length) {
    if (length == nullptr) return nullptr;
    if (response == nullptr || stream == nullptr) {
        *length = -1;
        return nullptr;
    }
    // These two statuses carry no body in HTTP, so this test comes before any framing is
    // considered; waiting for bytes here could block.
    if (response->returnCode == 304 || response->returnCode == 204) {
        QV_DEBUG("lib_htresponse: htresponseReadBody: No response body to read");
        *length = 0;
        flushStream(stream);
        return nullptr;
    }
    // Matters only for bodies that are not chunked. Once the block buffer exists its size is
    // fixed, and a larger wish is cut down to it.
    const int pieceSize = maxLength > 0 ? maxLength : HT_DEFAULT_BLOCK_SIZE;

    if (response->chunked) {
        int chunkLength = -1;
        char* chunk = htresponseGetChunk(response, stream, &chunkLength);
        if (chunk == nullptr) {
            // The trailer follows only the last chunk; after a failure there is nothing to drain.
            if (chunkLength == 0) htresponseDestroyChunkedFooters(response, stream);
            // Checked after the trailer too: a stream error there is recorded although *length is
            // still 0, and remaining is then not set to 0, so the connection does not count as
            // fully read.
            if (rerror(stream->rio) != 0) {
                HTRESPONSE_ERROR(response, HT_READ_FAILED);
            } else if (chunkLength == 0) {
                // Last chunk and trailer read: nothing of this response is left on
                // the connection, so it may serve the next request.
                response->remaining = 0;
            }
        }
        *length = chunkLength;
        return chunk;
    }

    if (response->contentLength < 0) {
        // No length: the body runs to the end of the connection.
        int got = *length;
        // A wanted length that is 0, negative or above the buffer size means a full buffer.
        char* block = htresponseGetContentBlock(response, stream, pieceSize, &got);
        *length = block != nullptr ? got : -1;
        // A clean end gives 0 and no error; only a stream error is recorded.
        if (*length < 0 && rerror(stream->rio) != 0) HTRESPONSE_ERROR(response, HT_READ_FAILED);
        return *length > 0 ? block : nullptr;
    }

    // The announced length has been delivered. A Content-Length of 0 ends here on the first call
    // without touching the stream.
    if (response->remaining <= 0) {
        *length = 0;
        return nullptr;
    }
    // The cast cannot lose bits, since remaining is then below an int. With 10000 bytes announced
    // and maxLength 4096, the calls deliver 4096, 4096 and 1808 bytes.
    int want = response->remaining < pieceSize ? (int)response->remaining : pieceSize;
    int got = want;
    char* block = htresponseGetContentBlock(response, stream, want, &got);
    // An end of file before the announced length is as much a failure as an error.
    if (block == nullptr || got <= 0) {
        HTRESPONSE_ERROR(response, HT_READ_FAILED);
        *length = -1;
        return nullptr;
    }
    // A short but non-empty read is delivered and counted; if nothing follows, the next call finds
    // remaining above 0 and fails.
    response->remaining -= got;
    *length = got;
    return block;
}

// Reads up to *length bytes into the block buffer, which the first call allocates; blockSize has
// no effect afterwards. After a failed read the buffer is still returned with *length at -1, so
// callers must test the length and not just the pointer.
char* htresponseGetContentBlock(HtResponse* response, Stream* stream, int blockSize, int* length) {
    QV_DEBUG("lib_htresponse: htresponseGetContentBlock: Getting the next content block");
    if (length == nullptr) return nullptr;
    if (response == nullptr || stream == nullptr) {
        *length = -1;
        return nullptr;
    }
    if (response->blockBuffer == nullptr) {
        if (blockSize <= 0) blockSize = HT_DEFAULT_BLOCK_SIZE;
        // Keeps blockSize + 3 from overflowing; a larger size leaves the buffer null and ends in
        // the failure below.
        if (blockSize <= INT_MAX - 3)
            response->blockBuffer = static_cast<char*>(mpoolAlloc(response->pool, blockSize + 3));
        if (response->blockBuffer == nullptr) {
            QV_ERROR(
                "lib_htresponse: htresponseGetContentBlock: Failed to allocate the content block of %d",
                blockSize);
            *length = -1;
            return nullptr;
        }
        response->blockSize = blockSize;
    }
    int want = *length;
    if (want <= 0 || want > response->blockSize) want = response->blockSize;

    int count = readBuffer(stream, response->blockBuffer, want);
    if (count == want) {
        *length = count;
        return response->blockBuffer;
    }
    // Nothing more at a clean end of the connection ends a body without a length.
    if (count < 1 && cleanEnd(stream) && response->contentLength < 0) {
        *length = 0;
        return response->blockBuffer;
    }
    // A short read is passed on with its count. If 300 bytes are left when 4096 are wanted, this
    // call gives 300, and for a body without a length the next call gives 0.
    QV_WARN("lib_htresponse: htresponseGetContentBlock: Read %d; not expected length of %d", count,
            want);
    *length = count < 1 ? -1 : count;
    return response->blockBuffer;
}

namespace {

// The next piece of a chunk larger than the block buffer; the piece that ends
// the chunk also takes the CR LF behind it (the buffer has 3 spare bytes).
char* readChunkPiece(HtResponse* response, Stream* stream, int* length) {
    // A chunk of 10000 bytes with a 4096-byte buffer comes out as 4096, 4096 and 1808; the last
    // read asks for 1810 to take the line end along.
    int piece = response->chunkLeft < response->blockSize ? (int)response->chunkLeft
                                                          : response->blockSize;
    bool last = piece == response->chunkLeft;
    int want = last ? piece + 2 : piece;
    int count = readBuffer(stream, response->blockBuffer, want);
    if (count != want) {
        QV_DEBUG("lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", count);
        // A broken chunk is given up, so no later call tries to continue it.
        response->chunkLeft = 0;
        *length = -1;
        return nullptr;
    }
    // Only payload is counted, not the CR LF. At 0 the next htresponseGetChunk call reads a new
    // size line.
    response->chunkLeft -= piece;
    *length = piece;
    return response->blockBuffer;
}

}  // namespace

// Delivers one chunk, or one piece of a large one, per call. Null with *length 0 means the last
// chunk was seen, and its trailer is still on the stream for htresponseDestroyChunkedFooters; null
// with -1 is a failure.
char* htresponseGetChunk(HtResponse* response, Stream* stream, int* length) {
    QV_DEBUG("lib_htresponse: htresponseGetChunk: Getting the next chunk");
    if (length == nullptr) return nullptr;
    if (response == nullptr || stream == nullptr) {
        *length = -1;
        return nullptr;
    }
    if (response->blockBuffer == nullptr) {
        response->blockBuffer =
            static_cast<char*>(mpoolAlloc(response->pool, HT_DEFAULT_BLOCK_SIZE + 3));
        if (response->blockBuffer == nullptr) {
            QV_ERROR("lib_htresponse: htresponseGetChunk: Failed to allocate the chunk");
            *length = -1;
            return nullptr;
        }
        response->blockSize = HT_DEFAULT_BLOCK_SIZE;
    }

    // In the middle of a large chunk the next bytes are payload and must not be read as a size
    // line.
    if (response->chunkLeft > 0) return readChunkPiece(response, stream, length);

    char line[HT_LINE_SIZE];
    if (readLine(stream, line, HT_LINE_SIZE) == nullptr) {
        QV_ERROR("lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk");
        *length = -1;
        return nullptr;
    }
    // One blank line before the size line is tolerated, not more.
    if (isempty(line)) {
        QV_DEBUG("lib_htresponse: htresponseGetChunk: Extra blank line found; Reading next line");
        if (readLine(stream, line, HT_LINE_SIZE) == nullptr) {
            QV_ERROR(
                "lib_htresponse: htresponseGetChunk: Failed to read the length of the chunk after extra blank line");
            *length = -1;
            return nullptr;
        }
    }
    int size = 0;
    // A size line that fills the buffer has lost its end; its size cannot be trusted.
    if (filledLine(line, strlen(line)) || !htresponseParseChunkSize(line, &size)) {
        QV_ERROR("lib_htresponse: htresponseGetChunk: Failed to scan the chunk length line");
        *length = -1;
        return nullptr;
    }
    trim(line);
    QV_DEBUG("lib_htresponse: htresponseGetChunk: Chunk length hex: %s -> %d", line, size);
    if (size == 0) {
        QV_DEBUG("lib_htresponse: htresponseGetChunk: Read 0 chunk length so we are done");
        *length = 0;
        return nullptr;
    }
    // A chunk of exactly blockSize still takes the single read below, as the spare bytes hold its
    // CR LF.
    if (size > response->blockSize) {
        // The size comes from the application server: a chunk larger than the
        // block buffer is handed out in pieces instead of being buffered whole.
        response->chunkLeft = size;
        return readChunkPiece(response, stream, length);
    }
    // Payload and closing CR LF are read together, which leaves the stream at the next size line;
    // *length reports the payload alone.
    int count = readBuffer(stream, response->blockBuffer, size + 2);
    if (count != size + 2) {
        QV_DEBUG("lib_htresponse: htresponseGetChunk: Didn't read the full chunk %d", count);
        *length = -1;
        return nullptr;
    }
    *length = size;
    return response->blockBuffer;
}

// Reads and drops trailer lines up to the empty line. It returns 1 even when reading fails, so the
// caller has to ask the stream for an error.
int htresponseDestroyChunkedFooters(HtResponse*, Stream* stream) {
    QV_DEBUG("lib_htresponse: htresponseDestroyChunkedFooters: Destroying the chunked footers");
    if (stream == nullptr) return 1;
    char line[HT_LINE_SIZE];
    while (readLine(stream, line, HT_LINE_SIZE) != nullptr && !isempty(line)) {
    }
    flushStream(stream);
    return 1;
}

int htresponseParseChunkSize(const char* line, int* size) {
    return httpParseChunkSize(line, size) ? 1 : 0;
}

namespace {

// True when a line read into an HT_LINE_SIZE buffer stopped because the buffer was full.
bool filledLine(const char* line, size_t length) {
    // A line that ends in its newline just at the buffer's limit is complete and does not count.
    // The length test comes first, so an empty line is never indexed at -1.
    return length == (size_t)HT_LINE_SIZE - 1 && line[length - 1] != '\n';
}

bool cleanEnd(Stream* stream) {
    // An end of file counts only without a stream error, so a broken connection is not taken for
    // the end of a body.
    return reof(stream->rio) != 0 && rerror(stream->rio) == 0;
}

// Reads the header lines up to the empty line that ends the head.
int readHeaders(HtResponse* response, Stream* stream) {
    // Two line buffers are needed because a header is complete only when the following line is
    // known not to continue it: current holds the header while spare takes the line after it.
    char first[HT_LINE_SIZE];
    char second[HT_LINE_SIZE];
    char* current = first;
    char* spare = second;
    char* large = nullptr;  // taken from the pool only for a value that needs it

    if (readLine(stream, current, HT_LINE_SIZE) == nullptr) {
        HTRESPONSE_ERROR(response, HT_READ_FAILED);
        return 0;
    }
    while (!isempty(current)) {
        size_t lineLength = strlen(current);
        // Measured before the colon is overwritten, since that shortens the string.
        bool longLine = filledLine(current, lineLength);
        {
            // Logged without its line end.
            size_t end = lineLength;
            while (end > 0 && (current[end - 1] == '\n' || current[end - 1] == '\r')) --end;
            char saved = current[end];
            current[end] = '\0';
            QV_DETAIL("   %s", current);
            current[end] = saved;
        }
        char* colon = strchr(current, ':');
        // One line without a colon fails the whole head; so does a name so long that its colon
        // lies beyond the line buffer.
        if (colon == nullptr) {
            HTRESPONSE_ERROR(response, HT_INVALID_FORMAT);
            return 0;
        }
        *colon = '\0';
        char* name = current;
        char* value = skipWS(colon + 1);
        size_t valueLength = strlen(value);

        if (longLine) {
            if (large == nullptr && (large = static_cast<char*>(mpoolAlloc(
                                         response->pool, HT_LARGE_HEADER_SIZE))) == nullptr) {
                HTRESPONSE_ERROR(response, HT_ALLOCATION_FAILURE);
                QV_ERROR("lib_htresponse: htresponseRead: Failed to allocate memory");
                return 0;
            }
            // The start of the value moves to the large buffer and the rest of the line is read
            // right behind it. The buffer is reused for later headers, which works because
            // htresponseSetHeader stores a pool copy.
            memmove(large, value, valueLength + 1);
            char* rest = large + valueLength;
            // The room shrinks by what is already there, so both parts together stay within the
            // large buffer.
            if (readLine(stream, rest, HT_LARGE_HEADER_SIZE - (int)valueLength) == nullptr) {
                HTRESPONSE_ERROR(response, HT_READ_FAILED);
                return 0;
            }
            trim(rest);
            QV_DETAIL("             %s", rest);
            value = large;
            valueLength = strlen(large);
            if (valueLength > (size_t)LARGE_VALUE_LIMIT) {
                HTRESPONSE_ERROR(response, HT_INVALID_FORMAT);
                QV_WARN("Response header exceeds %d limit", HT_LARGE_HEADER_SIZE);
                return 0;
            }
        }

        // Continuation lines begin with a blank or a tab.
        char* next = readLine(stream, spare, HT_LINE_SIZE);
        // A line that isempty accepts is no continuation even if it starts with a blank; it
        // becomes current and ends the head.
        while (next != nullptr && (next[0] == ' ' || next[0] == '\t') && !isempty(next)) {
            QV_DEBUG("Multi-line header...%s", next);
            for (;;) {
                size_t nextLength = strlen(next);
                // Tested before the copy, as memcpy has no bound of its own. A value of 409600
                // bytes can take 2 more but not 3.
                if (valueLength + nextLength > (size_t)FOLDED_VALUE_LIMIT) {
                    HTRESPONSE_ERROR(response, HT_INVALID_FORMAT);
                    QV_DEBUG("Response header exceeds 100k limit");
                    return 0;
                }
                // A value still in the line buffer moves over at its first continuation; a long
                // one is there already.
                if (value != large) {
                    if (large == nullptr &&
                        (large = static_cast<char*>(
                             mpoolAlloc(response->pool, HT_LARGE_HEADER_SIZE))) == nullptr) {
                        HTRESPONSE_ERROR(response, HT_ALLOCATION_FAILURE);
                        QV_ERROR("lib_htresponse: htresponseRead: Failed to allocate memory");
                        return 0;
                    }
                    memmove(large, value, valueLength + 1);
                    value = large;
                }
                memcpy(large + valueLength, next, nextLength + 1);
                valueLength += nextLength;
                // A continuation line longer than the line buffer goes on in the next read.
                if (!filledLine(next, nextLength)) break;
                // This is the middle of the same line, so its first character is not tested for a
                // blank.
                if ((next = readLine(stream, spare, HT_LINE_SIZE)) == nullptr) {
                    HTRESPONSE_ERROR(response, HT_READ_FAILED);
                    return 0;
                }
            }
            next = readLine(stream, spare, HT_LINE_SIZE);
        }
        // The head must end with its empty line; a connection that fails first gave no head.
        if (next == nullptr) {
            HTRESPONSE_ERROR(response, HT_READ_FAILED);
            return 0;
        }

        trim(value);
        // Connection concerns only this link to the server and is not stored. The whole value must
        // be Close, in upper or lower case, to mark the stream.
        if (strcasecmp(name, "Connection") == 0) {
            if (strcasecmp(value, "Close") == 0) setStreamIsClosing(stream, 1);
        } else {
            // The result is not needed: a header that finds the table full is dropped, but its
            // effect on the framing below still counts.
            htresponseSetHeader(response, name, value);
            if (strcasecmp(name, "Content-Length") == 0) {
                // A 304 has no body, so its length is neither passed on nor used; contentLength
                // stays -1.
                if (response->returnCode == 304) {
                    htresponseSetHeader(response, name, nullptr);
                } else {
                    // Repeated equal lengths are accepted, while 10 followed by 12 fails the head.
                    int64_t contentLength = 0;
                    if (!httpParseContentLength(value, &contentLength) ||
                        (response->contentLength >= 0 &&
                         response->contentLength != contentLength)) {
                        // A body whose length is in doubt cannot be framed safely.
                        QV_ERROR("lib_htresponse: htresponseRead: Invalid Content-Length |%s|",
                                 value);
                        HTRESPONSE_ERROR(response, HT_INVALID_FORMAT);
                        return 0;
                    }
                    htresponseSetContentLength(response, contentLength);
                }
            } else if (strcasecmp(name, "Transfer-Encoding") == 0) {
                // The body is chunked when the last coding of all such headers is.
                const char* last = nullptr;
                size_t length = 0;
                httpLastCoding(value, &last, &length);
                // Each further header with a coding overrides the earlier verdict: gzip then
                // chunked gives 1, chunked then gzip gives 0. In the second case transferCoded
                // still makes htresponseRead treat the body as running to the end of the
                // connection.
                if (last != nullptr) response->chunked = httpCodingIsChunked(last, length);
                response->transferCoded = 1;
            }
        }

        // next lies in the spare buffer, so the two swap roles. name and value point into the old
        // line and must not be used after this.
        spare = current;
        current = next;
    }
    return 1;
}

}  // namespace
