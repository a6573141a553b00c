// The core's record of one request in flight.
#pragma once

#include <cstdint>

struct Config;
struct HtClient;
struct ListElement;
struct RequestInfo;
struct Server;
struct ServerGroup;
struct Transport;
struct VhostGroup;

// Everything it points to is borrowed except the counted Config reference and
// the client, which lives in the request's pool.
inline constexpr int QV_MAX_FAILED_SERVERS = 8;

struct QVRequest {
    RequestInfo* requestInfo;
    VhostGroup*  vhostGroup;      // of the chosen route
    ServerGroup* serverGroup;
    Server*      server;          // of the current attempt
    Config*      config;          // counted reference, released by tolvaroEndRequest
    Transport*   transport;
    HtClient*    client;
    void*        WLMInfo;         // the workload-management exchange record, or null
    const char*  affinityCookie;  // names found by route matching (owned by the Config)
    const char*  affinityURL;
    ListElement* roundRobinPosition;  // this request's own place in its group's round robin
    int32_t      roundRobinPicks;     // 0 until the first round-robin pick, then 1
    // 1 when the pick of `server` let this request through as the one probe of
    // a server marked down (the pick set the server's retrying flag), so that
    // the end of the request clears the flag only if it is this request's.
    int32_t      retryProbe;
    // Servers that failed an attempt of this request, in order (the first
    // QV_MAX_FAILED_SERVERS of them): later picks pass them over while another
    // server can take the request.
    Server*      failedServers[QV_MAX_FAILED_SERVERS];
    int32_t      failedServerCount;
    int32_t      connectionReused;  // 1 when the last attempt ran on a pooled connection
    // 1 for a request made by requestDup: its RequestInfo and pool are its
    // source's, only its stream, retry probe and Config reference are its own.
    int32_t      duplicate;
    // 1 for an exchange that stays open for the life of an ESI invalidation
    // monitor (set by the ESI callback table once its head is read): its body
    // reads wait without bound and change no server's health, its connection
    // never goes back to the pool.
    int32_t      longLived;
};

// Every field null or 0; 1, or 0 for a null request.
int requestInit(QVRequest* request);

// A free-standing request for a processor that issues its own requests: a heap
// record with its own RequestInfo (and pool), a Config reference and a client.
// Null (logged at ERROR) on any failure, with what was made destroyed.
[[nodiscard]] QVRequest* requestCreate();
// A request allocated from the source's pool that shares its RequestInfo and
// Config, with a counted reference of its own to that Config and a duplicate
// of its client. It must be ended (requestDestroy) before the source ends,
// since its record and client live in the source's pool; never give it to
// tolvaroEndRequest. Null (logged) on failure, with nothing left taken.
[[nodiscard]] QVRequest* requestDup(QVRequest* source);
// For a request made by requestCreate: ends it (tolvaroEndRequest), destroys
// its RequestInfo and frees the record. For a duplicate: gives its connection
// back to the pool under the rule of the end of a request (else closes it),
// clears its own retry probe and releases its Config reference; the shared
// RequestInfo, pool and record stay the source's. Accepts null.
void requestDestroy(QVRequest* request);

// Setters store the value as given (1, or 0 for a null request); getters
// answer null or 0 for a null request.
int requestSetRequestInfo(QVRequest* request, RequestInfo* info);
int requestSetVhostGroup(QVRequest* request, VhostGroup* group);
int requestSetServerGroup(QVRequest* request, ServerGroup* group);
// A new server is not a retry probe until requestSetRetryProbe says so.
int requestSetServer(QVRequest* request, Server* server);
int requestSetConfig(QVRequest* request, Config* config);
int requestSetTransport(QVRequest* request, Transport* transport);
int requestSetClient(QVRequest* request, HtClient* client);
int requestSetWLMInfo(QVRequest* request, void* info);
int requestSetAffinityCookie(QVRequest* request, const char* name);
int requestSetAffinityURL(QVRequest* request, const char* name);
int requestSetRoundRobinPosition(QVRequest* request, ListElement* position);
int requestSetRoundRobinPicks(QVRequest* request, int32_t picks);
int requestSetRetryProbe(QVRequest* request, int32_t flag);
// Notes that `server` failed an attempt of the request (once; beyond the
// table's room the oldest stay). 1, or 0 for a null request or server.
int requestNoteFailedServer(QVRequest* request, Server* server);

RequestInfo* requestGetRequestInfo(QVRequest* request);
VhostGroup*  requestGetVhostGroup(QVRequest* request);
ServerGroup* requestGetServerGroup(QVRequest* request);
Server*      requestGetServer(QVRequest* request);
Config*      requestGetConfig(QVRequest* request);
Transport*   requestGetTransport(QVRequest* request);
HtClient*    requestGetClient(QVRequest* request);
void*        requestGetWLMInfo(QVRequest* request);
const char*  requestGetAffinityCookie(QVRequest* request);
const char*  requestGetAffinityURL(QVRequest* request);
ListElement* requestGetRoundRobinPosition(QVRequest* request);
int32_t      requestGetRoundRobinPicks(QVRequest* request);
int32_t      requestGetRetryProbe(QVRequest* request);

// How a failed request names its client and URL in the "[%s:/%s]" prefix: the
// forwarded request's "$QVRH" header, else its "$QVRA" header; and the URL as
// sent to the application server. Never null.
const char* tolvaroClientForLog(QVRequest* request);
const char* tolvaroUrlForLog(QVRequest* request);
