// One application server (a cluster member): its transports, time-outs,
// load-balancing weight and health.
#pragma once

#include <atomic>
#include <cstdint>

#include "qv_log.h"

struct List;
struct ListElement;
struct RequestInfo;
struct ServerStatusSlot;
struct StatusServer;
struct Transport;

// Health, weight and counters change only under the owning group's mutex; they
// are atomic so that lock-free readers (logs, affinity checks) see whole values.
// The other fields are configuration, written only while the file is read.
struct Server {
    char*                name;                  // owned, or null
    char*                cloneID;               // owned, or null
    int32_t              waitForContinue;
    List*                transports;            // plain Transports, owned
    int32_t              transportCount;
    List*                secureTransports;      // HTTPS Transports, owned
    int32_t              secureTransportCount;
    int64_t              connectTimeout;        // seconds
    int64_t              serverIOTimeout;       // seconds, never negative
    int32_t              serverIOTimeoutDown;   // a fired I/O time-out marks the server down
    std::atomic<int64_t> failedAt;              // 0 while up, else when it was marked down
    std::atomic<int32_t> retrying;              // 1 while one request probes a downed server
    int32_t              maxWeight;
    std::atomic<int32_t> currentWeight;
    int32_t              useExtendedHandshake;
    int32_t              alwaysUp;              // mark-down requests are ignored
    int32_t              maxConnections;        // 0 or less: no limit
    std::atomic<int32_t> pendingRequests;
    std::atomic<int64_t> failedRequests;
    std::atomic<int64_t> totalRequests;
    std::atomic<int64_t> affinityRequests;
    int32_t              continueTimeout;       // ms to wait for "100 Continue"; 0: as long as any read
    LogLimit*            maxConnectionsWarning; // "... has reached maximum connections ...": once a minute per name, never null
    ServerStatusSlot*    statusSlot;            // borrowed, in the host's shared status table; null: not tracked
    StatusServer*        statusServer;          // borrowed, its entry there (names, drain); null with statusSlot
};

// Defaults and both transport lists; null when an allocation fails.
[[nodiscard]] Server* serverCreate();
// Frees the texts, both transport lists with their transports, and the server.
// Accepts null; returns 1.
int serverDestroy(Server* server);

// Replace the text with a copy; 1 when the copy succeeded.
int serverSetName(Server* server, const char* name);
int serverSetCloneID(Server* server, const char* cloneID);
int serverSetWaitForContinue(Server* server, int32_t flag);
// Milliseconds; a negative value counts as 0 (wait as long as for any read).
int serverSetContinueTimeout(Server* server, int32_t milliseconds);
int serverSetUseExtendedHandshake(Server* server, int32_t flag);
int serverSetConnectTimeout(Server* server, int64_t seconds);
// Stores |seconds|; a negative value also sets the marks-down flag, which a
// later non-negative value leaves set.
int serverSetServerIOTimeout(Server* server, int64_t seconds);
int serverSetMaxConnectionsCount(Server* server, int32_t n);
int serverSetWLBMaxWt(Server* server, int32_t weight);
int serverAlwaysUp(Server* server, int32_t flag);
int serverSetRetrying(Server* server, int32_t flag);

// Resolves the transport's address and files it as plain or HTTPS; the rest
// of the arguments are the Config's TLS settings for the security set-up.
// Always takes ownership of `transport`: it is added to the server, or, when
// it cannot be used (unresolvable address, failed HTTPS set-up), destroyed.
// 0 when the address could not be resolved, else 1 (a skipped HTTPS transport
// included).
int serverAddTransport(Server* server, Transport* transport, List* tlsEnvironments, int32_t sslConsolidate,
                       const char* pkcsDriver, const char* pkcsPassword, int32_t strictSecurity,
                       int32_t autoSecurity, int32_t certValidate);

const char* serverGetName(Server* server);
const char* serverGetCloneID(Server* server);
int32_t     serverGetWaitForContinue(Server* server);
int32_t     serverGetContinueTimeout(Server* server);  // 1000 for a null server
int32_t     serverGetUseExtendedHandshake(Server* server);
int64_t     serverGetConnectTimeout(Server* server);
int64_t     serverGetFailedAt(Server* server);
int32_t     serverGetTransportCount(Server* server);
int32_t     serverGetSSLTransportCount(Server* server);
// The maximum weight; 1 for a null server.
int32_t     serverGetWLBMaxWt(Server* server);

// Walk the plain or the HTTPS transports with a caller-owned cursor.
Transport* serverGetFirstTransport(Server* server, ListElement** cursor);
Transport* serverGetNextTransport(Server* server, ListElement** cursor);
Transport* serverGetFirstSSLTransport(Server* server, ListElement** cursor);
Transport* serverGetNextSSLTransport(Server* server, ListElement** cursor);

// The request's own ServerIOTimeout when it sets one (its absolute value),
// else the server's.
int64_t serverGetServerIOTimeout(Server* server, RequestInfo* requestInfo);
// Whether a fired I/O time-out marks the server down for this request.
int32_t serverGetServerIOTimeoutDown(Server* server, RequestInfo* requestInfo);

int32_t serverIsMarkedDown(Server* server);
// 1 when the server is marked down, no probe is under way and at least
// retryInterval seconds have passed since it was marked down.
int32_t serverRetryNow(Server* server, int32_t retryInterval, int64_t now);
// 1 when the server has a connection limit and that many requests pending.
int32_t serverHasReachedMaxConnections(Server* server);

// Records the outcome of one request on the server: counts a failure, marks
// the server down (statuses 2, 13, 15; never an always-up server) or up,
// ends any probe and drops the pending count. The caller holds the group's mutex.
void serverSetFailoverStatus(Server* server, int status);
// The same health change while a response is relayed, without touching the
// counters. The caller holds the group's mutex.
void serverSetFailoverStatusJustMarkDown(Server* server, int status);

// 1 while an operator's drain from the status page holds the server out.
int32_t serverIsDrained(Server* server, int64_t now);

// Copies the server's health and counters into its status slot, if it has one.
void serverPublishStatus(Server* server);
