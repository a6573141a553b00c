// The client side of a request for tests that call the core's request entry
// points themselves: a host callback table over a TestClient reached through
// RequestInfo.callbackArg, as a real host reaches its own request object. It
// gives the core the client's headers, body and facts, and records what the
// core asked and sent back.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "qv_host.h"

struct TestClient {
    std::vector<std::pair<std::string, std::string>> headers;  // the client's headers
    std::vector<std::string> body;                             // one piece per read, then the end
    size_t nextPiece = 0;

    // The extended information; an empty text leaves its field unset.
    std::string remoteAddr = "10.1.2.3";
    std::string remoteHost;
    std::string scheme;
    std::string protocol;
    bool serverNameIsHost = false;  // the request's host name as the server name

    int headersStatus = 0;  // what cb_get_headers returns (non-zero: without headers)
    int extInfoStatus = 0;  // what cb_get_extended_info returns

    // what the core asked and sent
    int headersCalls = 0;
    int extInfoCalls = 0;
    int lastRemoveSpecialHeaders = -1;
    int status = 0;        // status line sent to the client; 0 while none was
    std::string received;  // the body sent to the client
};

// The table over the TestClient in callbackArg: headers (those beginning with
// '$' left out when asked), extended information, body pieces, and the
// response recorded; no state callback.
extern HostCallbacks testClientCallbacks;
