/*
 * Plays the client of a request from a TestClient that the test fills in beforehand and inspects
 * afterwards. The callbacks reach it through callbackArg, copy its headers and facts into the
 * request, hand out its body, and store the response status and body in it. Reading uses the body
 * up, so a second request needs it filled again.
 */
#include "client_host.h"

#include <algorithm>
#include <cstring>

#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "mpool.h"
#include "qv_request_info.h"

namespace {

TestClient* clientOf(RequestInfo* info) {
    return static_cast<TestClient*>(info->callbackArg);
}

int getHeaders(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) {
    TestClient* client = clientOf(info);
    ++client->headersCalls;
    client->lastRemoveSpecialHeaders = removeSpecialHeaders;
    // The call is counted before this point, and a failing status leaves the request without any
    // header.
    if (client->headersStatus != 0) return client->headersStatus;
    for (const auto& [name, value] : client->headers) {
        if (removeSpecialHeaders != 0 && name[0] == '$') continue;
        htrequestSetHeader(request, name.c_str(), value.c_str());
    }
    return 0;
}

// Null means "leave the field alone", so an empty text keeps whatever value the request
// information already had.
char* copyOrNull(Mpool* pool, const std::string& text) {
    return text.empty() ? nullptr : mpoolStrdup(pool, text.c_str());
}

int getExtendedInfo(RequestInfo* info) {
    TestClient* client = clientOf(info);
    ++client->extInfoCalls;
    ExtRequestInfo& ext = info->extRequestInfo;
    if (char* addr = copyOrNull(info->pool, client->remoteAddr)) ext.remoteAddr = addr;
    if (char* host = copyOrNull(info->pool, client->remoteHost)) ext.remoteHost = host;
    if (char* scheme = copyOrNull(info->pool, client->scheme)) ext.scheme = scheme;
    if (char* protocol = copyOrNull(info->pool, client->protocol)) ext.protocol = protocol;
    if (client->serverNameIsHost) ext.serverName = mpoolStrdup(info->pool, info->hostname);
    return client->extInfoStatus;
}

int readBody(RequestInfo* info, char* buffer, int length, int* bytesRead) {
    TestClient* client = clientOf(info);
    *bytesRead = 0;
    if (client->nextPiece >= client->body.size()) return 0;
    std::string& piece = client->body[client->nextPiece];
    // A piece longer than the buffer is spread over several calls: 10 bytes with room for 4 arrive
    // as 4, 4 and 2. An empty piece yields 0 bytes, just like the end of the body.
    int n = (int)std::min<size_t>((size_t)length, piece.size());
    memcpy(buffer, piece.data(), (size_t)n);
    piece.erase(0, (size_t)n);
    if (piece.empty()) ++client->nextPiece;
    *bytesRead = n;
    return 0;
}

int writeHeaders(RequestInfo* info, HtResponse* response) {
    clientOf(info)->status = htresponseGetReturnCode(response);
    return 0;
}

int writeBody(RequestInfo* info, const char* buffer, int length) {
    clientOf(info)->received.append(buffer, (size_t)length);
    return 0;
}

}  // namespace

HostCallbacks testClientCallbacks = {getHeaders,   getExtendedInfo, readBody,
                                     writeHeaders, writeBody,       nullptr};
