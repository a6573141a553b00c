// What the ESI processor keeps of one back-end response: its Surrogate-Control
// header, a header snapshot for caching, the body, and the body cut into data
// and include elements by the markup parser. Reference counted: the cache and
// several requests may hold one response at once; once stored it is read-only.
#pragma once

#include <atomic>
#include <cstdint>

#include "esi/esiControl.h"
#include "esi/esiList.h"
#include "esi/esiUrl.h"

// The whole body as one chunk; bytes are followed by one NUL.
struct EsiBodyChunk {
    int32_t length;
    EsiBodyChunk* next;
    char* bytes;  // right after the record, in the same allocation
};

enum EsiResponseEleType : int32_t { ESI_ELE_DATA = 0, ESI_ELE_INCLUDE = 1 };

struct EsiResponseEle {
    int32_t type;             // EsiResponseEleType
    const char* data;         // data: into the response's body (not copied)
    int32_t length;           // data: its length
    EsiUrl* src;              // include: owned
    EsiUrl* alt;              // include: owned, or null
    uint8_t continueOnError;  // include: onerror="continue"
};

struct EsiHdr {
    char* name;   // owned
    char* value;  // owned
};

// Status, reason phrase and headers of a response that is to be cached.
struct EsiHdrInfo {
    int32_t status;
    char* reason;      // owned
    EsiList* headers;  // EsiHdr in response order
};

struct EsiResponse {
    int32_t refCount;     // 1 at creation; changed under the response cache's lock
    char* cacheId;        // owned, set when stored
    int32_t size;         // sum of the data elements' lengths
    // Last-Modified: 0 absent, -1 unparsable. A cache hit may fill in a missing
    // one while other requests read the shared response, hence atomic.
    std::atomic<int64_t> lastMod;
    EsiControl* control;  // owned, or null
    EsiHdrInfo* hdrInfo;  // owned, or null
    EsiBodyChunk* body;   // owned, or null
    uint8_t hasInclude;
    EsiList* elements;  // EsiResponseEle in body order; destroys them
    void* cacheEle;     // the EsiCacheEle that stores it
};

// A response with count 1 and nothing else set; null when memory runs out.
[[nodiscard]] EsiResponse* esiResponseNew();
// Takes ownership of control (a previous control is destroyed).
void esiResponseSetControl(EsiResponse* response, EsiControl* control);
// Copies length bytes into the body's one chunk, a NUL after them, before the
// body is cut. 0, or -1 (negative length, no memory).
[[nodiscard]] int esiResponseSetBody(EsiResponse* response, const char* bytes, int32_t length);

void esiResponseIncr(EsiResponse* response);
// A count that falls to 0 or below destroys the response.
void esiResponseDecr(EsiResponse* response);
void esiResponseDestroy(EsiResponse* response);

const char* esiResponseGetCacheId(EsiResponse* response);
// Stores a copy; 0, or -1 when memory runs out (the old id stays).
[[nodiscard]] int esiResponseSetCacheId(EsiResponse* response, const char* cacheId);
int32_t esiResponseGetSize(EsiResponse* response);
int64_t esiResponseGetLastMod(EsiResponse* response);
void esiResponseSetLastMod(EsiResponse* response, int64_t lastMod);
EsiControl* esiResponseGetControl(EsiResponse* response);
// The control's dependency list and expiration time (null and 0 without one).
EsiList* esiResponseGetDependencies(EsiResponse* response);
int64_t esiResponseGetExpireTime(EsiResponse* response);

// Appends a data element pointing at the bytes (not copied). 0, or -1.
[[nodiscard]] int esiResponseAddData(EsiResponse* response, const char* bytes, int32_t length);
// Parses one "<esi:include .../>" tag (text without its "/>") and appends an
// include element. src and alt bytes that may not stand in a request line
// (up to 0x20, 0x7F, 0x80-0xFF) are written as %XX. 0, or -1 (logged).
[[nodiscard]] int esiResponseAddEsiTag(EsiResponse* response, const char* text, int32_t length);
// Cuts the body into elements: one data element unless the control asks for
// parsing. Linear in the body's length. 0, or -1 on a markup error (logged).
[[nodiscard]] int esiResponseProcessBody(EsiResponse* response);
// Bytes of the response's own data elements (includes not counted).
int32_t esiResponseGetContentLength(EsiResponse* response);

// A snapshot of the core request's response status and reason phrase
// (callbacks 27 and 30); null without a reason phrase or memory.
[[nodiscard]] EsiHdrInfo* esiHdrInfoCreate(void* request);
// Appends copies; the new header, or null.
EsiHdr* esiHdrInfoAddHdr(EsiHdrInfo* info, const char* name, const char* value);
// Writes status, reason phrase and headers into the core request's response
// (callbacks 28, 31, 33); 0, or the first failing callback's result.
[[nodiscard]] int esiHdrInfoCopy(EsiHdrInfo* info, void* request);
// The saved status; 500 without a snapshot.
int esiHdrInfoGetStatus(EsiHdrInfo* info);
void esiHdrInfoDestroy(EsiHdrInfo* info);
