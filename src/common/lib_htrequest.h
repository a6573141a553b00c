// The HTTP request that the plug-in writes to an application server.
#pragma once

#include <cstdint>

struct Mpool;
struct RequestInfo;

inline constexpr int HT_MAX_HEADER_SLOTS = 4000;

struct HtHeader {
    char* name;   // pool copy
    char* value;  // pool copy
};

struct HtRequest {
    char*        protocol;     // "HTTP/1.1"
    char*        url;          // request target without query
    char*        queryString;  // without "?", or null
    char*        method;       // "GET" from creation
    void*        content;      // unused
    char*        userName;     // unused
    char*        password;     // unused
    int          authType;     // unused
    int64_t      contentLength;  // the client's Content-Length; 0 when unknown
    int          errorSet;
    int          errorCode;  // 1 READ_FAILED, 2 WRITE_FAILED, 3 INVALID_FORMAT, 4 ALLOCATION_FAILURE
    int          waitForContinue;
    Mpool*       pool;
    HtHeader*    headers[HT_MAX_HEADER_SLOTS];  // filled from the front without gaps
    int          headerCount;
    int          hostHeaderSet;
    int          transferEncodingPresent;
    RequestInfo* requestInfo;
    int          expectContent;
    char*        contentBuffer;  // copy of the body kept for a resend, or null
    int          bufferedLength;
    int          contentBuffered;
    int          maxHeaders;
    int          resendable;
};
