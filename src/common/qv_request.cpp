/*
 * Holds the state of one request as plain stores and loads behind null checks, so a caller may
 * pass a null request and gets 0 or null back. Nothing here retains, releases or frees what a
 * pointer refers to; the creation and teardown code beside it does that. Two functions keep more
 * than the value given: choosing a server also clears the probe flag, and failed servers gather in
 * a bounded table without duplicates. The last two work out the client and URL texts for log
 * messages.
 */
#include "qv_request.h"

#include <cstdlib>

#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "qv_log.h"
#include "qv_request_info.h"

int requestInit(QVRequest* request) {
    // The whole record is overwritten without looking at it first, which is what a freshly
    // malloc'ed one needs. On a record in use, a counted Config reference would be forgotten, not
    // released.
    if (request == nullptr) return 0;
    *request = QVRequest{};
    return 1;
}

int requestSetRequestInfo(QVRequest* request, RequestInfo* info) {
    if (request == nullptr) return 0;
    request->requestInfo = info;
    return 1;
}

int requestSetVhostGroup(QVRequest* request, VhostGroup* group) {
    if (request == nullptr) return 0;
    request->vhostGroup = group;
    return 1;
}

int requestSetServerGroup(QVRequest* request, ServerGroup* group) {
    if (request == nullptr) return 0;
    request->serverGroup = group;
    return 1;
}

int requestSetServer(QVRequest* request, Server* server) {
    if (request == nullptr) return 0;
    request->server = server;
    // Clearing the flag here means requestSetRetryProbe must come after this call; in the other
    // order the mark is lost. That holds even when the same server is set again.
    request->retryProbe = 0;
    return 1;
}

int requestSetConfig(QVRequest* request, Config* config) {
    if (request == nullptr) return 0;
    // Takes no reference: the caller hands over one it already holds, and a previous Config is
    // overwritten without being released.
    request->config = config;
    return 1;
}

int requestSetTransport(QVRequest* request, Transport* transport) {
    if (request == nullptr) return 0;
    request->transport = transport;
    return 1;
}

int requestSetClient(QVRequest* request, HtClient* client) {
    if (request == nullptr) return 0;
    request->client = client;
    return 1;
}

int requestSetWLMInfo(QVRequest* request, void* info) {
    if (request == nullptr) return 0;
    request->WLMInfo = info;
    return 1;
}

int requestSetAffinityCookie(QVRequest* request, const char* name) {
    if (request == nullptr) return 0;
    // Only the pointer is kept, so the name must outlive its use by the request; that is why the
    // Config reference has to be held meanwhile.
    request->affinityCookie = name;
    return 1;
}

int requestSetAffinityURL(QVRequest* request, const char* name) {
    if (request == nullptr) return 0;
    request->affinityURL = name;
    return 1;
}

int requestSetRoundRobinPosition(QVRequest* request, ListElement* position) {
    if (request == nullptr) return 0;
    request->roundRobinPosition = position;
    return 1;
}

int requestSetRoundRobinPicks(QVRequest* request, int32_t picks) {
    if (request == nullptr) return 0;
    request->roundRobinPicks = picks;
    return 1;
}

int requestSetRetryProbe(QVRequest* request, int32_t flag) {
    if (request == nullptr) return 0;
    request->retryProbe = flag;
    return 1;
}

int requestNoteFailedServer(QVRequest* request, Server* server) {
    if (request == nullptr || server == nullptr) return 0;
    // Servers are compared by address. Failures of A, B and then A again leave two entries, so
    // repeated attempts on one server don't use up the table.
    for (int32_t i = 0; i < request->failedServerCount; ++i)
        if (request->failedServers[i] == server) return 1;
    // The bound keeps the last write at index 7. A ninth distinct server is dropped, yet the
    // answer is still 1, so 1 does not prove that the server is in the table.
    if (request->failedServerCount < QV_MAX_FAILED_SERVERS)
        request->failedServers[request->failedServerCount++] = server;
    return 1;
}

RequestInfo* requestGetRequestInfo(QVRequest* request) { return request != nullptr ? request->requestInfo : nullptr; }
VhostGroup* requestGetVhostGroup(QVRequest* request) { return request != nullptr ? request->vhostGroup : nullptr; }
ServerGroup* requestGetServerGroup(QVRequest* request) { return request != nullptr ? request->serverGroup : nullptr; }
Server* requestGetServer(QVRequest* request) { return request != nullptr ? request->server : nullptr; }
Config* requestGetConfig(QVRequest* request) { return request != nullptr ? request->config : nullptr; }
Transport* requestGetTransport(QVRequest* request) { return request != nullptr ? request->transport : nullptr; }
HtClient* requestGetClient(QVRequest* request) { return request != nullptr ? request->client : nullptr; }
void* requestGetWLMInfo(QVRequest* request) { return request != nullptr ? request->WLMInfo : nullptr; }
const char* requestGetAffinityCookie(QVRequest* request) { return request != nullptr ? request->affinityCookie : nullptr; }
const char* requestGetAffinityURL(QVRequest* request) { return request != nullptr ? request->affinityURL : nullptr; }
ListElement* requestGetRoundRobinPosition(QVRequest* request) {
    return request != nullptr ? request->roundRobinPosition : nullptr;
}
int32_t requestGetRoundRobinPicks(QVRequest* request) { return request != nullptr ? request->roundRobinPicks : 0; }
int32_t requestGetRetryProbe(QVRequest* request) { return request != nullptr ? request->retryProbe : 0; }

const char* tolvaroClientForLog(QVRequest* request) {
    HtRequest* forwarded = request != nullptr ? htclientGetRequest(request->client) : nullptr;
    if (forwarded != nullptr) {
        // The second header is looked up only when the first is absent; a header that is present
        // but empty is returned as it is.
        const char* name = htrequestGetHeader(forwarded, "$QVRH");
        if (name == nullptr) name = htrequestGetHeader(forwarded, "$QVRA");
        // The text is handed on without a copy, so use it while the forwarded request still
        // exists.
        if (name != nullptr) return name;
    }
    // Neither header (the host supplied no client address or name).
    return "-";
}

const char* tolvaroUrlForLog(QVRequest* request) {
    HtRequest* forwarded = request != nullptr ? htclientGetRequest(request->client) : nullptr;
    const char* url = forwarded != nullptr ? htrequestGetURL(forwarded) : nullptr;
    // Covers a request that fails before a forwarded request exists or before its URL is set: the
    // host's encodedUri then stands in.
    if (url == nullptr && request != nullptr && request->requestInfo != nullptr) {
        url = request->requestInfo->encodedUri;
    }
    // A null passed to a "%s" format is undefined behaviour, so callers get a text even when no
    // URL is known.
    return url != nullptr ? url : "";
}
