/*
 * Builds an HTTP request in pool memory and sends it to the application server over a buffered
 * stream. Headers sit in a gapless table, so a walk ends at the first empty slot. htrequestWrite
 * drives a send: request line, headers, flush, optional wait for the interim answer, then the body
 * read from the client and passed on by length or as chunks. What was read from the client can be
 * kept in contentBuffer with bufferedLength, and a second htrequestWrite on the same request
 * replays it before reading on. Return codes tell the caller whether another attempt makes sense.
 */
#include "lib_htrequest.h"

#include <strings.h>

#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "lib_htresponse.h"
#include "lib_http_syntax.h"
#include "lib_rio.h"
#include "lib_stream.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_host.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_reqmetrics.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_request_info.h"
#include "qv_status_codes.h"

namespace {

// Both read sizes share the one buffer that htrequestWrite allocates with READ_BUFFER_SIZE, so
// CHUNK_READ_SIZE must not exceed it. At 65535 bytes the size line of a freshly read chunk is at
// most FFFF, four digits.
constexpr int READ_BUFFER_SIZE = 65536;  // one client read with a known length
constexpr int CHUNK_READ_SIZE = 65535;   // one client read of a re-chunked body
constexpr int INTERIM_LINE_SIZE = 8192;  // lines of the interim response: at most 8191 bytes

// recordError indexes this table directly with the error code. The order has to follow the numeric
// values of the codes, and a new code needs an entry here or the lookup runs past the end.
constexpr const char* ERROR_NAMES[] = {"", "READ_FAILED", "WRITE_FAILED", "INVALID_FORMAT",
                                       "ALLOCATION_FAILURE"};

void recordError(HtRequest* request, int code, int line) {
    htrequestSetError(request, code, ERROR_NAMES[code], line);
}
// A macro because __LINE__ must expand where the error is raised; inside recordError it would name
// the same line for each failure.
#define HTREQUEST_ERROR(request, code) recordError((request), (code), __LINE__)

// The public functions come first and call these helpers, whose bodies stand in the last unnamed
// namespace below.
bool writeAll(Stream* stream, const char* data, int length);
bool writeText(Stream* stream, const char* text);
bool writeNeutral(Stream* stream, const char* text);
bool flushFailed(Stream* stream);
void addBytesIn(RequestInfo* info, int64_t bytes);
int bodyFailureStatus(int callbackStatus);
int writeFailure(HtRequest* request);
int writeChunk(HtRequest* request, Stream* stream, const char* data, int length);
int writeSizedBody(HtRequest* request, Stream* stream, char* buffer, int postBufferSize);
int writeChunkedBody(HtRequest* request, Stream* stream, char* buffer, int postSizeLimit,
                     int postBufferSize);
int waitForContinue(HtRequest* request, Stream* stream);

// Zeroes every field and, of the header table, the `slots` usable slots and
// the one after them. Nothing writes a slot at or past the maximum and every
// walk stops at the first empty slot, so the rest is never looked at; zeroing
// all 4000 slots (32 KiB) cost more than anything else a request does itself.
void zeroRequest(HtRequest* request, int slots) {
    // The three memsets cover the fields before the table, the used part of the table, and the
    // fields from headerCount on. This relies on headerCount directly following headers in the
    // struct; a field put between them would stay uninitialised.
    memset(request, 0, offsetof(HtRequest, headers));
    // With 50 slots 51 are cleared, so a walk over a full table still meets an empty slot. With
    // the full 4000 there is no slot after the last and the array bound ends the walk.
    const int cleared = slots < HT_MAX_HEADER_SLOTS ? slots + 1 : HT_MAX_HEADER_SLOTS;
    memset(request->headers, 0, sizeof(HtHeader*) * (size_t)cleared);
    memset(&request->headerCount, 0, sizeof(HtRequest) - offsetof(HtRequest, headerCount));
}

}  // namespace

// Copies both texts into the pool, so the caller may reuse its own strings. A null name or value
// is kept as null and is not a failure. If a copy fails the result is null and what was already
// allocated stays with the pool.
HtHeader* htheaderCreate(const char* name, const char* value, Mpool* pool) {
    auto* header = static_cast<HtHeader*>(mpoolAlloc(pool, (int)sizeof(HtHeader)));
    if (header == nullptr) return nullptr;
    header->name = nullptr;
    header->value = nullptr;
    if (name != nullptr && (header->name = mpoolStrdup(pool, name)) == nullptr) return nullptr;
    if (value != nullptr && (header->value = mpoolStrdup(pool, value)) == nullptr) return nullptr;
    return header;
}

char* htheaderGetName(HtHeader* header) {
    return header != nullptr ? header->name : nullptr;
}
char* htheaderGetValue(HtHeader* header) {
    return header != nullptr ? header->value : nullptr;
}

// Returns a request with usable defaults, or null if the pool cannot supply the object or one of
// the two default strings. An out-of-range maximum is clamped: -1 becomes 0 slots and 5000 becomes
// 4000.
HtRequest* htrequestCreate(Mpool* pool, int maxHeaders) {
    QV_TRACE("lib_htrequest: htrequestCreate: Creating the request object");
    auto* request = static_cast<HtRequest*>(mpoolAlloc(pool, (int)sizeof(HtRequest)));
    if (request != nullptr) {
        // The table has 4000 slots; a configured maximum outside it cannot be honoured.
        const int slots =
            maxHeaders < 0 ? 0 : (maxHeaders > HT_MAX_HEADER_SLOTS ? HT_MAX_HEADER_SLOTS : maxHeaders);
        // Has to precede the assignments below, since it wipes the whole object apart from the
        // unused end of the table.
        zeroRequest(request, slots);  // every pointer, flag, count and usable header slot
        request->maxHeaders = slots;
        request->protocol = mpoolStrdup(pool, "HTTP/1.1");
        request->method = mpoolStrdup(pool, "GET");
    }
    if (request == nullptr || request->protocol == nullptr || request->method == nullptr) {
        QV_ERROR("lib_htrequest: htrequestCreate: Failed to create request object");
        return nullptr;
    }
    request->pool = pool;
    request->resendable = 1;
    request->continueTimeout = HT_DEFAULT_CONTINUE_TIMEOUT;
    return request;
}

// Looks at the final transfer coding over all Transfer-Encoding headers, because a list may be
// spread over several lines. With "gzip" in one header and "chunked" in a later one, the later one
// decides and the answer is 1. Without such a header the test runs on a null coding of length 0.
int htrequestLastCodingIsChunked(HtRequest* request) {
    if (request == nullptr) return 0;
    const char* last = nullptr;
    size_t lastLength = 0;
    for (int i = 0; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (header->name != nullptr && header->value != nullptr &&
            strcasecmp(header->name, "Transfer-Encoding") == 0)
            httpLastCoding(header->value, &last, &lastLength);
    }
    return httpCodingIsChunked(last, lastLength) ? 1 : 0;
}

HtRequest* htrequestDup(HtRequest* request) {
    QV_DEBUG("lib_htrequest: htrequestDup: Duplicating the request object");
    HtRequest* copy =
        request != nullptr
            ? static_cast<HtRequest*>(mpoolAlloc(request->pool, (int)sizeof(HtRequest)))
            : nullptr;
    if (copy == nullptr) {
        QV_ERROR("lib_htrequest: htrequestDup: Failed to duplicate request object");
        return nullptr;
    }
    // A shallow copy: the header table is duplicated, but the headers, strings and body buffer it
    // points to are shared, and both objects use the same pool. Adding a header to one does not
    // show in the other, while a change made inside a shared header does.
    memcpy(copy, request, sizeof(HtRequest));
    return copy;
}

// The new string is copied before the field changes, so a failed allocation returns 0 and leaves
// the previous URL in place. The method setter works the same way.
int htrequestSetURL(HtRequest* request, const char* url) {
    if (request == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetURL: Setting the url |%s|", url != nullptr ? url : "null");
    char* copy = mpoolStrdup(request->pool, url);
    if (copy == nullptr) return 0;
    request->url = copy;
    return 1;
}

int htrequestSetMethod(HtRequest* request, const char* method) {
    if (request == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetMethod: Setting the method |%s|",
             method != nullptr ? method : "null");
    char* copy = mpoolStrdup(request->pool, method);
    if (copy == nullptr) return 0;
    request->method = copy;
    return 1;
}

int htrequestSetQueryString(HtRequest* request, const char* query) {
    if (request == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetURL: Setting the query string |%s|",
             query != nullptr ? query : "null");
    // Null is a valid value here and means no query at all, which makes the request line leave out
    // the question mark.
    if (query == nullptr) {
        request->queryString = nullptr;
        return 1;
    }
    char* copy = mpoolStrdup(request->pool, query);
    if (copy == nullptr) return 0;
    request->queryString = copy;
    return 1;
}

int htrequestSetContentLength(HtRequest* request, int64_t length) {
    if (request == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetContentLength: Setting the content length |%lld|",
             (long long)length);
    request->contentLength = length;
    return 1;
}

// A nonzero flag makes htrequestWrite add an Expect header and hold the body back until the server
// reacts or the wait runs out. htrequestWriteHeaders can also raise it by itself.
int htrequestSetWaitForContinue(HtRequest* request, int flag) {
    if (request == nullptr) return 0;
    request->waitForContinue = flag;
    return 1;
}

// Decides whether htrequestWrite sends a body at all: with 0 it stops after the head, whatever the
// content length says. A nonzero flag also makes htrequestWriteHeaders announce the body with an
// Expect header.
int htrequestSetExpectContent(HtRequest* request, int flag) {
    if (request == nullptr) return 0;
    request->expectContent = flag;
    return 1;
}

char* htrequestGetURL(HtRequest* request) {
    return request != nullptr ? request->url : nullptr;
}
char* htrequestGetQueryString(HtRequest* request) {
    return request != nullptr ? request->queryString : nullptr;
}
char* htrequestGetMethod(HtRequest* request) {
    return request != nullptr ? request->method : nullptr;
}
char* htrequestGetProtocol(HtRequest* request) {
    return request != nullptr ? request->protocol : nullptr;
}
int64_t htrequestGetContentLength(HtRequest* request) {
    return request != nullptr ? request->contentLength : 0;
}
int htrequestGetWaitForContinue(HtRequest* request) {
    return request != nullptr ? request->waitForContinue : 0;
}
int htrequestGetExpectContent(HtRequest* request) {
    return request != nullptr ? request->expectContent : 0;
}
int htrequestGetContentBuffered(HtRequest* request) {
    return request != nullptr ? request->contentBuffered : 0;
}
int htrequestGetError(HtRequest* request) {
    return request != nullptr ? request->errorCode : 0;
}
int htrequestHostHeaderIsSet(HtRequest* request) {
    return request != nullptr ? request->hostHeaderSet : 0;
}
int htrequestGetNumHeaders(HtRequest* request) {
    return request != nullptr ? request->headerCount : 0;
}
// Hands out the table itself, not a copy. A caller has to stop at the first null entry or at the
// header count, since entries further on may be uninitialised.
HtHeader** htrequestGetHeaders(HtRequest* request) {
    return request != nullptr ? request->headers : nullptr;
}

// Names compare without regard to case and the first match wins, so later headers of the same name
// are not seen. The result points into the request and may be null for a header stored without a
// value.
char* htrequestGetHeader(HtRequest* request, const char* name) {
    if (request == nullptr || name == nullptr) return nullptr;
    for (int i = 0; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (header->name != nullptr && strcasecmp(header->name, name) == 0) return header->value;
    }
    return nullptr;
}

// The duplicate check of the header setter. It lives with the request it reads
// but keeps the log prefix it has always had.
namespace {

bool sameHeaderText(const char* a, const char* b) {
    // Null matches only null, so a missing value and an empty one count as different.
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

}  // namespace

// Tells whether exactly this name and value pair is stored. The comparison is case-sensitive, so
// "Accept: x" and "accept: x" are two different headers here, although the lookups above treat the
// names as equal.
int isDuplicateHeader(HtRequest* request, const char* name, const char* value) {
    if (request == nullptr) return 0;
    uint32_t nameHash = utilStringHash(name);
    uint32_t valueHash = utilStringHash(value);
    // The bound is the size of the array, not the configured maximum, so with a full table the
    // walk depends on the extra empty slot that zeroRequest clears. With a maximum of 50 and 50
    // headers it stops on slot 50.
    for (int i = 0; i < HT_MAX_HEADER_SLOTS; ++i) {
        const HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (utilStringHash(header->name) != nameHash) continue;
        if (utilStringHash(header->value) != valueHash) continue;
        // Equal hashes are only a hint: distinct names collide ("#rVRA", "$QVRA").
        if (!sameHeaderText(header->name, name) || !sameHeaderText(header->value, value)) continue;
        QV_DEBUG("lib_util: isDuplicateHeader: Name - Value pair already exists.");
        return 1;
    }
    return 0;
}

// Adds, removes or ignores a header. A new value for an existing name is added as a further
// header, not put in place of the old one; to replace it, remove the name first with a null value.
// Results are 1 for stored, already present or ignored, 0 for failure, and on removal the number
// of headers taken out.
int htrequestSetHeader(HtRequest* request, const char* name, const char* value) {
    if (request == nullptr) return 0;
    if (name == nullptr) {
        QV_DEBUG("lib_htrequest: htrequestSetHeader: header name cannot be NULL");
        return 0;
    }
    // The connection to the application server is ours to manage.
    if (strcasecmp(name, "Connection") == 0) return 1;

    if (value == nullptr) {
        QV_DEBUG("lib_htrequest: htrequestSetHeader: removing the header name |%s|", name);
        int removed = 0;
        for (int i = 0; i < request->maxHeaders; ++i) {
            HtHeader* header = request->headers[i];
            if (header == nullptr) break;
            // Each slot is emptied first and a kept header then moves down by the number removed
            // so far, which closes the gaps that would end later walks early. Removing A from A,
            // B, A, C puts B in slot 0 and C in slot 1, leaves slots 2 and 3 empty and takes
            // headerCount from 4 to 2.
            request->headers[i] = nullptr;
            if (header->name != nullptr && strcasecmp(header->name, name) == 0)
                ++removed;
            else
                request->headers[i - removed] = header;
        }
        request->headerCount -= removed;
        return removed;
    }

    if (isDuplicateHeader(request, name, value)) return 1;

    QV_DEBUG("lib_htrequest: htrequestSetHeader: Setting the header name |%s| to value |%s|", name,
             value);
    HtHeader* header = htheaderCreate(name, value, request->pool);
    if (header == nullptr) return 0;
    if (strcasecmp(name, "Host") == 0) request->hostHeaderSet = 1;

    // The table has no gaps, so the slot at headerCount is the first free one and the search can
    // begin there. If the count has reached the maximum the loop does not run and the header is
    // refused.
    for (int i = request->headerCount; i < request->maxHeaders; ++i) {
        if (request->headers[i] == nullptr) {
            request->headers[i] = header;
            ++request->headerCount;
            return 1;
        }
    }
    QV_DEBUG(
        "lib_htrequest: htrequestSetHeader: maximum number of request headers allowed has been reached.");
    return 0;
}

// Stores a cookie as a Cookie header of its own and replaces an earlier one whose text begins with
// the same name. Text without an equals sign is refused. The header is created before these
// checks, so a refused cookie still uses pool memory.
int htrequestSetCookie(HtRequest* request, const char* text) {
    if (request == nullptr || text == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetCookie: setting cookie header to |%s|", text);
    HtHeader* cookie = htheaderCreate("Cookie", text, request->pool);
    if (cookie == nullptr) return 0;
    const char* equals = strchr(text, '=');
    if (equals == nullptr) {
        QV_ERROR("lib_htrequest: htrequestSetCookie: no '=' in cookie: |%s|", text);
        return 0;
    }
    // For "sid=42" the prefix is 4 characters, "sid=". Including the equals sign keeps "sid" from
    // matching "sid2=7". The comparison covers only the start of a stored value and respects case.
    size_t prefix = (size_t)(equals - text) + 1;  // "name="

    int i = 0;
    for (; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (header->name != nullptr && strcasecmp(header->name, "Cookie") == 0 &&
            header->value != nullptr && strncmp(header->value, text, prefix) == 0) {
            QV_DEBUG("lib_htrequest: htrequestSetCookie: replacing |%s| with |%s|", header->value,
                     text);
            // The new header takes over the slot, so the order of the headers and headerCount stay
            // as they are.
            request->headers[i] = cookie;
            return 1;
        }
    }
    // The loop left i at the first empty slot, which is where a new header belongs; if i reached
    // the maximum the table is full.
    if (i < request->maxHeaders) {
        QV_DEBUG("lib_htrequest: htrequestSetCookie: adding new cookie");
        request->headers[i] = cookie;
        ++request->headerCount;
        return 1;
    }
    QV_ERROR("lib_htrequest: htrequestSetCookie: too many headers");
    return 0;
}

// Collects the values of all cookies with this name, over all Cookie headers and in their order,
// as copies in the request's pool. Null means that nothing was found or that an allocation failed;
// the log tells the two apart.
List* htrequestGetCookieValue(HtRequest* request, const char* name) {
    if (request == nullptr || name == nullptr) return nullptr;
    QV_DEBUG("lib_htrequest: htrequestGetCookieValue: Looking for cookie: '%s'", name);
    size_t nameLength = strlen(name);
    List* values = nullptr;

    for (int i = 0; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (header->name == nullptr || header->value == nullptr ||
            strcasecmp(header->name, "Cookie") != 0)
            continue;
        char* cursor = header->value;
        for (;;) {
            cursor = skipWS(cursor);
            // Each round takes one cookie. For "a=1; b=2" and the name b, the first round sees a,
            // ends its value at the semicolon and steps over it; the second skips the blank, finds
            // b and copies "2". Stopping at separators as well as at the equals sign detects a
            // cookie that has no value.
            char* stop = cursor + strcspn(cursor, "=;,");
            if (*stop == '\0') break;
            if (*stop != '=') {  // a cookie without a value
                cursor = stop + 1;
                continue;
            }
            char* value = stop + 1;
            // An equals sign inside the value does not end it: "k=a=b" yields "a=b".
            char* end = value + strcspn(value, ";,");
            // The length is compared as well as the characters, because strncmp alone would accept
            // a longer cookie name that merely begins with the wanted one.
            if ((size_t)(stop - cursor) == nameLength && strncmp(cursor, name, nameLength) == 0) {
                int length = (int)(end - value);
                auto* copy = static_cast<char*>(mpoolAlloc(request->pool, length + 1));
                if (copy != nullptr) {
                    memcpy(copy, value, (size_t)length);
                    copy[length] = '\0';
                    QV_DEBUG("lib_htrequest: htrequestGetCookieValue: name='%s', value='%s'", name,
                             copy);
                    if (values == nullptr) values = listCreate();
                }
                // One failed copy or insertion gives up the whole list, so the caller does not
                // take a partial result for the complete one.
                if (copy == nullptr || values == nullptr || !listAddToTail(values, copy)) {
                    QV_ERROR(
                        "lib_htrequest: htrequestGetCookieValue: failed to create list for %s cookie",
                        name);
                    listDestroy(values);
                    return nullptr;
                }
            }
            // The last value ends the text: nothing to step over.
            if (*end == '\0') break;
            cursor = end + 1;
        }
    }
    if (values == nullptr)
        QV_DEBUG("lib_htrequest: htrequestGetCookieValue: No cookie found for: '%s'", name);
    return values;
}

// Returns the complete value of the first Cookie header that contains the name anywhere in its
// text, not the value of one cookie. Asking for "id" can therefore return "sid=4; x=1". For an
// exact match use htrequestGetCookieValue.
char* htrequestGetCookie(HtRequest* request, const char* name) {
    if (request == nullptr || name == nullptr) return nullptr;
    QV_DEBUG("lib_htrequest: htrequestGetCookie: Looking for cookie: '%s'", name);
    for (int i = 0; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        if (header->name != nullptr && header->value != nullptr &&
            strcasecmp(header->name, "Cookie") == 0 && strstr(header->value, name) != nullptr) {
            QV_DEBUG("lib_htrequest: htrequestGetCookie: Returning cookie value: '%s'",
                     header->value);
            return header->value;
        }
    }
    QV_DEBUG("lib_htrequest: htrequestGetCookie: No cookie found for: '%s'", name);
    return nullptr;
}

// The text and line go to the log only; the request keeps the flag and the code, and a later error
// overwrites an earlier code.
int htrequestSetError(HtRequest* request, int code, const char* text, int line) {
    if (request == nullptr) return 0;
    QV_DEBUG("lib_htrequest: htrequestSetError: Setting the error to: |%s|(%d, Line: %d)",
             text != nullptr ? text : "", code, line);
    request->errorSet = 1;
    request->errorCode = code;
    return 1;
}

// Puts the line into the stream without flushing it and stops at the first failed write, so on a 0
// result part of the line may already have been written. URL, method and protocol must be set
// beforehand.
int htrequestWriteRequestLine(HtRequest* request, Stream* stream) {
    if (request == nullptr || request->url == nullptr || request->method == nullptr ||
        request->protocol == nullptr)
        return 0;
    if (!writeText(stream, request->method)) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the method");
        return 0;
    }
    if (!writeText(stream, " ")) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the space after method");
        return 0;
    }
    if (!writeText(stream, request->url)) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the URL");
        return 0;
    }
    // The question mark is added here, so the stored query must not carry its own. An empty but
    // non-null query still writes the question mark.
    if (request->queryString != nullptr) {
        if (!writeText(stream, "?")) {
            QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the question mark");
            return 0;
        }
        if (!writeText(stream, request->queryString)) {
            QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the query string");
            return 0;
        }
    }
    if (!writeText(stream, " ")) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the space after URL");
        return 0;
    }
    if (!writeText(stream, request->protocol)) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the protocol");
        return 0;
    }
    if (!writeText(stream, "\r\n")) {
        QV_ERROR("lib_htrequest: htrequestWriteRequestLine: Failed writing the new line");
        return 0;
    }
    if (request->queryString != nullptr)
        QV_DETAIL("   %s %s?%s %s", request->method, request->url, request->queryString,
                  request->protocol);
    else
        QV_DETAIL("   %s %s %s", request->method, request->url, request->protocol);
    return 1;
}

// Writes the headers and the blank line that ends the head, again without flushing. It also
// settles whether the caller must wait: waitForContinue is raised as soon as an Expect header goes
// out, whether it came from the table or was added here.
int htrequestWriteHeaders(HtRequest* request, Stream* stream) {
    if (request == nullptr) return 0;
    bool expectWritten = false;
    for (int i = 0; i < request->maxHeaders; ++i) {
        HtHeader* header = request->headers[i];
        if (header == nullptr) break;
        const char* name = header->name != nullptr ? header->name : "";
        const char* value = header->value != nullptr ? header->value : "";
        // Whoever filled the slot, the connection header is never forwarded.
        if (strcasecmp(name, "Connection") == 0) continue;
        // An Expect header supplied by the client counts too. Remembering that it was written
        // keeps the block after the loop from sending a second one.
        if (strcasecmp(name, "Expect") == 0 && strcasecmp(value, "100-Continue") == 0) {
            request->waitForContinue = 1;
            expectWritten = true;
        }
        if (!writeNeutral(stream, name)) {
            QV_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the headerName");
            return 0;
        }
        if (!writeText(stream, ": ")) {
            QV_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the colon");
            return 0;
        }
        if (!writeNeutral(stream, value)) {
            QV_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the headerValue");
            return 0;
        }
        if (!writeText(stream, "\r\n")) {
            QV_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the new line");
            return 0;
        }
        QV_DETAIL("   %s: %s", name, value);
    }
    if (request->expectContent && !expectWritten) {
        if (!writeText(stream, "Expect: 100-Continue\r\n")) {
            QV_ERROR(
                "lib_htrequest: htrequestWriteHeaders: Failed writing the expect for post requests");
            return 0;
        }
        QV_DETAIL("   Expect: 100-Continue");
        request->waitForContinue = 1;
    }
    if (!writeText(stream, "\r\n")) {
        QV_ERROR("lib_htrequest: htrequestWriteHeaders: Failed writing the blank line");
        return 0;
    }
    return 1;
}

// Sends the whole request and can be called again for another attempt. RC_OK means the request
// went out or the server answered before the body; in the second case earlyAnswer is set. RC_RETRY
// allows a further attempt, while other codes come from the body or from the wait. The body
// helpers rely on the order here: head, wait, then content.
int htrequestWrite(HtRequest* request, Stream* stream, int postSizeLimit, int postBufferSize) {
    if (request == nullptr || stream == nullptr) return RC_RETRY;
    RequestInfo* info = request->requestInfo;
    RioHandle* rio = stream->rio;

    QV_DEBUG("lib_htrequest: htrequestWrite: Writing the request reqInfo is %s:",
             info != nullptr ? "OK" : "NULL");
    hostSetState(info, 3);

    if (!htrequestWriteRequestLine(request, stream)) {
        QV_ERROR("lib_htrequest: htrequestWrite: Failed writing the request line");
        HTREQUEST_ERROR(request, HT_WRITE_FAILED);
        return RC_RETRY;
    }
    if (request->waitForContinue) {
        QV_DEBUG("  WaitForContinue specified in config, adding Expect: 100-Continue header");
        // Must come before the headers are written. On a second attempt the header is already in
        // the table, and the duplicate check keeps it from being added twice.
        htrequestSetHeader(request, "Expect", "100-Continue");
    }
    // The flush is needed before the wait: a head still sitting in the write buffer would leave
    // both sides waiting for each other.
    if (!htrequestWriteHeaders(request, stream) || flushFailed(stream)) {
        QV_ERROR("lib_htrequest: htrequestWrite: Failed writing the request headers");
        HTREQUEST_ERROR(request, HT_WRITE_FAILED);
        return RC_RETRY;
    }

    // Both marks describe the current attempt, so values from an earlier send of the same request
    // must not survive.
    request->earlyAnswer = 0;
    request->interimSeen = 0;
    if (request->waitForContinue) {
        int rc = waitForContinue(request, stream);
        if (rc != RC_OK) return rc;
        // The server answered already: that answer is read as the response.
        if (request->earlyAnswer) {
            rio->currentTimeout = rio->ioTimeout;
            return RC_OK;
        }
    }

    // The wait may have left another time-out in force; the body is sent under the normal one.
    rio->currentTimeout = rio->ioTimeout;
    request->transferEncodingPresent = htrequestGetHeader(request, "Transfer-Encoding") != nullptr;

    if (!request->expectContent) {
        // The head went out with the flush above; nothing is left to send.
        return RC_OK;
    }

    hostSetState(info, 4);
    QV_DEBUG("lib_htrequest: htrequestWrite: Writing the request content");
    QV_DEBUG("lib_htrequest: htrequestWrite: content length is %lld",
             (long long)request->contentLength);

    int rc = RC_OK;
    // A positive content length takes precedence over Transfer-Encoding. With neither there is no
    // body to read, even if content was expected, and only the flush below remains.
    if (request->contentLength > 0 || request->transferEncodingPresent) {
        // The body buffer is taken only when there is a body to forward.
        auto* buffer = static_cast<char*>(mpoolAlloc(request->pool, READ_BUFFER_SIZE));
        if (buffer == nullptr) {
            HTREQUEST_ERROR(request, HT_ALLOCATION_FAILURE);
            QV_ERROR("lib_htrequest: htrequestWrite: Failed to allocate memory");
            return RC_RESOURCE_ERROR;
        }
        if (request->contentLength > 0)
            rc = writeSizedBody(request, stream, buffer, postBufferSize);
        else
            rc = writeChunkedBody(request, stream, buffer, postSizeLimit, postBufferSize);
        if (rc != RC_OK) return rc;
    }

    // The last body bytes may still sit in the write buffer: only the flush tells.
    if (flushFailed(stream)) return writeFailure(request);
    return RC_OK;
}

// Sends one piece of body that the caller supplies, and flushes it at once. For a chunked request
// the caller ends the body with a piece of length 0, for which data may be null; for any other
// request such a piece writes nothing.
int htrequestWriteBody(HtRequest* request, Stream* stream, const char* data, int length) {
    QV_DEBUG("lib_htrequest: htrequestWriteBody");
    if (request == nullptr || stream == nullptr || length < 0 || (length > 0 && data == nullptr))
        return 0;
    bool chunked = request->transferEncodingPresent ||
                   htrequestGetHeader(request, "Transfer-Encoding") != nullptr;
    bool written = true;
    if (chunked) {
        char size[16];
        // A piece of 26 bytes goes out as "1A", CR LF, the bytes, CR LF. For length 0 the size
        // line is "0".
        snprintf(size, sizeof size, "%X\r\n", (unsigned)length);
        written = writeText(stream, size);
    }
    if (written && length > 0) written = writeAll(stream, data, length);
    // A piece of 0 bytes is the last chunk, which the empty trailer line must close.
    if (written && chunked) written = writeText(stream, "\r\n");
    if (!written || flushFailed(stream)) {
        HTREQUEST_ERROR(request, HT_WRITE_FAILED);
        return 0;
    }
    return 1;
}

namespace {

// A short write counts as failure. Nothing to write counts as success, which lets writeNeutral
// pass empty runs.
bool writeAll(Stream* stream, const char* data, int length) {
    if (length <= 0) return true;
    return writeBuffer(stream, data, length) == length;
}

bool writeText(Stream* stream, const char* text) {
    return writeAll(stream, text, (int)strlen(text));
}

bool writeNeutral(Stream* stream, const char* text) {
    // CR and LF would end the line early and let a value add a header or a body.
    for (;;) {
        // Each CR or LF becomes one space and the text between goes out unchanged. "a\r\nb" is
        // written as "a", a space, an empty run, a space and "b".
        size_t run = strcspn(text, "\r\n");
        if (!writeAll(stream, text, (int)run)) return false;
        if (text[run] == '\0') return true;
        if (!writeAll(stream, " ", 1)) return false;
        text += run + 1;
    }
}

bool flushFailed(Stream* stream) {
    // rflushout reports nothing itself; the handle's sticky flags tell whether the send worked.
    rflushout(stream->rio);
    // Because the flags are sticky, an error from an earlier operation on the handle also makes
    // this true, not just one from this flush.
    return rerror(stream->rio) != 0;
}

void addBytesIn(RequestInfo* info, int64_t bytes) {
    // The metrics hang on the request info, so without one the bytes are simply not counted.
    if (info != nullptr) reqMetricsDetailAddBytesIn(info->reqMetricsDetail, bytes);
}

int bodyFailureStatus(int callbackStatus) {
    // A 4xx status from the read callback is blamed on the client's request; other values count as
    // a broken client connection. So 413 gives RC_BAD_REQUEST, while 500 or 0 gives
    // RC_CLIENT_IO_ERROR.
    return callbackStatus >= 400 && callbackStatus <= 499 ? RC_BAD_REQUEST : RC_CLIENT_IO_ERROR;
}

int writeFailure(HtRequest* request) {
    HTREQUEST_ERROR(request, HT_WRITE_FAILED);
    // A retry needs each byte already taken from the client. contentBuffered still being set says
    // they are all in contentBuffer; otherwise they are gone and another attempt would send a
    // damaged body.
    if (request->contentBuffered) {
        QV_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
        return RC_RETRY;
    }
    QV_ERROR("lib_htrequest: htrequestWrite: Write failed and request is not retried");
    return RC_NO_RETRY;
}

// One chunk: upper-case hexadecimal size, CR LF, the bytes, CR LF.
int writeChunk(HtRequest*, Stream* stream, const char* data, int length) {
    // A 32-bit length gives at most 8 digits, so with CR, LF and the terminator 11 of the 16 bytes
    // are used. The length must be above 0, because a chunk of size 0 would end the body.
    char size[16];
    int n = snprintf(size, sizeof size, "%X", (unsigned)length);
    QV_DEBUG("lib_htrequest: htrequestWrite: Writing chunk of size %s %d", size, length);
    // The line end is added after the log call so that the size is logged without it. A length of
    // 300 gives "12C", n is 3, and CR and LF go to positions 3 and 4.
    size[n] = '\r';
    size[n + 1] = '\n';
    size[n + 2] = '\0';
    return writeText(stream, size) && writeAll(stream, data, length) && writeText(stream, "\r\n");
}

int writeSizedBody(HtRequest* request, Stream* stream, char* buffer, int postBufferSize) {
    RequestInfo* info = request->requestInfo;
    const int64_t length = request->contentLength;

    // A negative buffer size means no limit on buffering, and 0 turns it off because length is at
    // least 1 here. With a size of 65536 a body of exactly 65536 bytes is buffered and one of
    // 65537 is not.
    if (postBufferSize >= 0 && length > postBufferSize) {
        request->contentBuffered = 0;
        QV_DEBUG(
            "lib_htrequest: htrequestWrite: Post content is not buffered. Content length- %lld Buffer size- %d",
            (long long)length, postBufferSize);
    } else {
        request->contentBuffered = 1;
        // A buffer left by an earlier attempt is kept, since it holds the bytes to replay.
        if (request->contentBuffer == nullptr) {
            QV_DEBUG("lib_htrequest: htrequestWrite: Allocating buffer of %lld for POST content ",
                     (long long)length);
            // The pool takes an int size. A longer body leaves the pointer null and is then
            // forwarded unbuffered, as after a failed allocation: the request goes on but loses
            // its retry.
            if (length <= INT_MAX)
                request->contentBuffer = static_cast<char*>(mpoolAlloc(request->pool, (int)length));
            if (request->contentBuffer == nullptr) {
                QV_ERROR(
                    "lib_htrequest: htrequestWrite: Allocation failed for %lld bytes of POST content ",
                    (long long)length);
                request->contentBuffered = 0;
            }
        }
    }
    // Bytes in are counted as they are read from the client (below), so that
    // a resend of the buffered body counts nothing twice and a body that ends
    // early counts what arrived.
    int64_t sent = 0;
    // On a second attempt the saved bytes go first and the client is asked only for the rest. If
    // 65536 of 100000 bytes were read before the first attempt failed, they are replayed from the
    // buffer and 34464 are still to be read.
    if (request->contentBuffered && request->bufferedLength > 0) {
        if (!writeAll(stream, request->contentBuffer, request->bufferedLength)) {
            HTREQUEST_ERROR(request, HT_WRITE_FAILED);
            QV_ERROR(
                "lib_htrequest: htrequestWrite: Failed to write the buffered content and request will be retried");
            // Nothing new was taken from the client at this point and the buffer is intact, so a
            // retry is possible without asking writeFailure.
            return RC_RETRY;
        }
        sent = request->bufferedLength;
    }

    while (sent < length) {
        // Never asks for more than the body still lacks, which also keeps the copy into
        // contentBuffer within its length. A body of 150000 bytes is requested as 65536, 65536 and
        // 18928 if each read is filled; shorter reads just take more rounds.
        int want = length - sent > READ_BUFFER_SIZE ? READ_BUFFER_SIZE : (int)(length - sent);
        int got = 0;
        int status = hostReadClientBody(info, buffer, want, &got);
        // A callback that claims success without bytes (or with more than asked)
        // would loop here for ever; it counts as a client that went away.
        if (status == 0 && (got <= 0 || got > want)) status = RC_CLIENT_IO_ERROR;
        if (status != 0) {
            Log* log = qvLog.load(std::memory_order_acquire);
            if (log != nullptr)
                logAt(levelFor(status), log,
                      "lib_htrequest: htrequestWrite: Failed to read the body 1");
            HTREQUEST_ERROR(request, HT_READ_FAILED);
            return bodyFailureStatus(status);
        }
        // The client's bytes have now been consumed and cannot be read from it a second time; from
        // here on a repeat depends on contentBuffer.
        request->resendable = 0;
        addBytesIn(info, got);
        // Saved before the write, so that if the write fails the buffer already includes this
        // piece and the next attempt can replay it.
        if (request->contentBuffered) {
            memcpy(request->contentBuffer + request->bufferedLength, buffer, (size_t)got);
            request->bufferedLength += got;
        }
        if (!writeAll(stream, buffer, got)) return writeFailure(request);
        sent += got;
        QV_DEBUG("lib_htrequest: htrequesWrite: Read %lld of the expected %lld bytes so far",
                 (long long)sent, (long long)length);
    }
    QV_DEBUG("lib_htrequest: htrequestWrite: Done reading content with a contentLength %lld",
             (long long)length);
    return RC_OK;
}

int writeChunkedBody(HtRequest* request, Stream* stream, char* buffer, int postSizeLimit,
                     int postBufferSize) {
    RequestInfo* info = request->requestInfo;
    // The result goes to the request info and the log only. The body is sent to the server in
    // chunks either way.
    int chunkedBody = htrequestLastCodingIsChunked(request);
    if (info != nullptr) info->chunkedBody = chunkedBody;
    if (chunkedBody)
        QV_DEBUG("lib_htrequest: htrequestWrite: transfer-encoding value is chunked");
    else
        QV_DEBUG("lib_htrequest: htrequestWrite: transfer-encoding value is not chunked");

    // Since the length is unknown, the buffer is allocated at its full configured size up front. A
    // negative size therefore means no buffering here, unlike in writeSizedBody, where it means no
    // limit.
    if (postBufferSize < 1) {
        request->contentBuffered = 0;
        QV_DEBUG("lib_htrequest: htrequestWrite: Post content is not buffered. Buffer size- %d",
                 postBufferSize);
    } else {
        request->contentBuffered = 1;
        if (request->contentBuffer == nullptr) {
            QV_DEBUG("lib_htrequest: htrequestWrite: Allocating buffer of %d for POST content ",
                     postBufferSize);
            request->contentBuffer = static_cast<char*>(mpoolAlloc(request->pool, postBufferSize));
            if (request->contentBuffer == nullptr) request->contentBuffered = 0;
        }
    }

    // The limit applies to the whole body, the replayed part included.
    int64_t total = 0;
    // The saved part is replayed as one chunk, whatever pieces it arrived in; chunk boundaries
    // carry no meaning for the receiver.
    if (request->contentBuffered && request->bufferedLength > 0) {
        if (!writeChunk(request, stream, request->contentBuffer, request->bufferedLength)) {
            HTREQUEST_ERROR(request, HT_WRITE_FAILED);
            QV_ERROR("lib_htrequest: htrequestWrite: Write failed and request will be retried");
            return RC_RETRY;
        }
        total = request->bufferedLength;
    }

    QV_DEBUG("lib_htrequest: htrequestWrite: Chunked request content");
    int got = 0;
    int status = hostReadClientBody(info, buffer, CHUNK_READ_SIZE, &got);
    // The loop ends on a failed read, on a count of 0, which is the regular end, or on a count
    // outside the buffer. The check after the loop separates the regular end from the other two.
    while (status == 0 && got > 0 && got <= CHUNK_READ_SIZE) {
        total += got;
        request->resendable = 0;
        if (request->contentBuffered) {
            // Once the body outgrows the buffer, buffering stops for the rest of the send and
            // writeFailure no longer offers a retry. With a buffer of 100000 bytes and two full
            // reads, the first 65535 are kept and the second would make 131070, so the flag is
            // cleared.
            if ((int64_t)request->bufferedLength + got > postBufferSize) {
                request->contentBuffered = 0;
            } else {
                memcpy(request->contentBuffer + request->bufferedLength, buffer, (size_t)got);
                request->bufferedLength += got;
            }
        }
        // Checked before the piece is written, so the part that crosses the limit is not sent, nor
        // is the last chunk that would make the body look complete. A body of exactly the limit
        // passes, and a negative limit means none.
        if (postSizeLimit >= 0 && total > postSizeLimit) {
            QV_ERROR(
                "qv_common: tolvaroCreateClient: POST (request content) greater than the size limit; please adjust PostSizeLimit attribute for this server group if you wish to allow for this. %lld > %d.",
                (long long)total, postSizeLimit);
            return RC_CONTENT_TOO_LARGE;
        }
        addBytesIn(info, got);
        if (!writeChunk(request, stream, buffer, got)) return writeFailure(request);
        status = hostReadClientBody(info, buffer, CHUNK_READ_SIZE, &got);
    }

    // Only a clean end of the client's body may be closed with the last chunk:
    // a failed or aborted read must not look like a complete upload.
    if (status != 0 || got != 0) {
        QV_ERROR(
            "lib_htrequest: htrequestWrite: just_read is %d; reading of chunked content failed rc=%d",
            got, status);
        HTREQUEST_ERROR(request, HT_READ_FAILED);
        // With a status of 0 and an impossible count this yields RC_CLIENT_IO_ERROR, because 0 is
        // no 4xx value.
        return bodyFailureStatus(status);
    }
    QV_DEBUG("lib_htrequest: htrequestWrite: just_read is 0; end chunked content");
    // The size line of the last chunk and the empty line that closes a body without trailers. The
    // caller does the flush.
    if (!writeText(stream, "0\r\n") || !writeText(stream, "\r\n")) return writeFailure(request);
    return RC_OK;
}

// Sends nothing: reads the interim response that should precede the body.
// HTTP lets a client go on with the body when no interim answer comes, and lets
// a server answer at once without reading the body; both are met here.
int waitForContinue(HtRequest* request, Stream* stream) {
    RequestInfo* info = request->requestInfo;
    RioHandle* rio = stream->rio;
    // The shortened time-out needs both the setting in the request info and a positive value;
    // without either the read keeps the time-out already in force on the handle.
    const bool shortened =
        info != nullptr && info->useConnectTimeoutForHandshake && rio->shortTimeout > 0;
    char line[INTERIM_LINE_SIZE];

    for (;;) {
        // A continue time-out of 0 or less skips this bounded wait, and the read below then waits
        // as long as the handle's own time-out allows.
        if (request->continueTimeout > 0) {
            // The wait is bounded by the shorter of the continue and handshake time-outs.
            int64_t limit = request->continueTimeout;
            // shortTimeout is scaled by 1000 to match the millisecond limit. With a continue
            // time-out of 10000 and a short time-out of 3, the wait lasts at most 3000 ms.
            if (shortened && rio->shortTimeout * 1000 < limit) limit = rio->shortTimeout * 1000;
            if (rioWaitForInput(rio, limit) == 0) {
                QV_DETAIL(
                    "lib_htrequest: htrequestWrite: No continue response within %lld ms; sending the content",
                    (long long)limit);
                return RC_OK;
            }
        }
        // Applies to the status line only and is taken back right after the read, so the interim
        // headers are read under the normal time-out.
        if (shortened) rio->currentTimeout = rio->shortTimeout;
        QV_DEBUG("lib_htrequest: htrequestWrite: Waiting for the continue response");
        char* got = readLine(stream, line, INTERIM_LINE_SIZE);
        if (shortened) rio->currentTimeout = rio->ioTimeout;

        if (got == nullptr) {
            // Input had begun or the wait was unbounded, and then no line came. A time-out is
            // reported as a server error, whereas another failure to read the line, such as a
            // closed connection, allows a retry.
            if (rerror(rio) & RIO_TIMED_OUT) {
                rio->errorFlags |= RIO_SHORT_TIMEOUT;
                if (info == nullptr || info->useConnectTimeoutForHandshake)
                    QV_DETAIL(
                        "lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response using shortened timeout (connectTimeout) $d");
                else
                    QV_DETAIL(
                        "lib_htrequest: htrequestWrite: Timeout reading the first line of the continue response");
                HTREQUEST_ERROR(request, HT_READ_FAILED);
                return RC_SERVER_ERROR;
            }
            QV_DEBUG(
                "lib_htrequest: htrequestWrite: Failed to read the first line of the continue response");
            HTREQUEST_ERROR(request, HT_READ_FAILED);
            return RC_RETRY;
        }

        const int rawLength = (int)strlen(line);
        char raw[INTERIM_LINE_SIZE];
        // Taken before trim and the split work on the line, because the response reader must get
        // the status line with its original line end. The extra byte copies the terminator.
        memcpy(raw, line, (size_t)rawLength + 1);  // as received, for a final answer
        trim(line);
        QV_DETAIL("   %s", line);
        char* protocol;
        char* reason;
        int status = 0;
        // The reason phrase is optional ("HTTP/1.1 100 ").
        if (htresponseSplitStatusLine(line, &protocol, &status, &reason) < 2) {
            QV_ERROR(
                "lib_htrequest: htrequestWrite: Failed to read correct number of args for continue response");
            HTREQUEST_ERROR(request, HT_READ_FAILED);
            return RC_RETRY;
        }

        if (status >= 200 || status == 101) {
            // A final answer instead of the interim one is the response: it goes
            // back to the input for the response reader, and the body stays unsent.
            if (rioUnread(rio, raw, rawLength)) {
                QV_DETAIL(
                    "lib_htrequest: htrequestWrite: Read %d instead of the continue response; not sending the post content",
                    status);
                request->earlyAnswer = 1;
                return RC_OK;
            }
            QV_ERROR("lib_htrequest: htrequestWrite: Read %d; not sending the post content",
                     status);
            HTREQUEST_ERROR(request, HT_INVALID_FORMAT);
            return status >= 400 && status <= 499 ? RC_BAD_REQUEST : RC_RETRY;
        }

        request->resendable = 0;
        request->interimSeen = 1;
        // The rest of the interim head, up to its blank line, must be consumed here; otherwise the
        // next reader would take a leftover header for a status line. A failed read ends the loop
        // as well.
        while (readLine(stream, line, INTERIM_LINE_SIZE) != nullptr) {
            trim(line);
            QV_DETAIL("   %s", line);
            if (isempty(line)) break;
        }

        // After a 103 the loop starts again with a fresh wait, and a following 100 ends it here.
        // If nothing follows within the limit, the body is sent as though no interim answer had
        // come.
        if (status == 100) return RC_OK;
        // Informational heads other than 100 and 101 (102, 103) come before the
        // answer that counts; the 100 may still follow.
    }
}

}  // namespace
