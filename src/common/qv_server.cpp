/*
 * Keeps the record of one application server: its settings, its plain and HTTPS transports, and
 * its health. Configuration code creates a server, fills it through the setters and hands it
 * transports, which are resolved and filed by protocol. While requests run, the outcome of each is
 * passed in as a status that moves failedAt, currentWeight, retrying and the counters together,
 * then copies them to the server's status slot if it has one. Health rests on failedAt: zero means
 * up, any other value is the time of the latest mark-down, from which the retry interval is
 * measured. Most functions accept a null server and answer with a neutral value.
 */
#include "qv_server.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "lib_htrequest.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request_info.h"
#include "qv_status_slots.h"
#include "qv_transport.h"

namespace {
// In seconds, so a server with no time-out of its own waits up to 15 minutes.
constexpr int64_t DEFAULT_SERVER_IO_TIMEOUT = 900;

// Adapter for the transport lists, which hold untyped pointers: with it installed, destroying a
// list destroys its transports too.
int destroyTransportItem(void* p) {
    return transportDestroy(static_cast<Transport*>(p));
}

// The copy is made before the old text is freed, so a failed allocation leaves the field as it
// was, and text may even point into the field's present value. A null text changes nothing and
// returns 0; it does not clear the field.
int replaceText(char** field, const char* text) {
    if (text == nullptr) return 0;
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    free(*field);
    *field = copy;
    return 1;
}

// Passing null to a %s conversion is undefined, and a server's name stays null until it is set.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Statuses listed neither here nor in marksUp leave failedAt and currentWeight untouched.
bool marksDown(int status) {
    return status == RC_SERVER_ERROR || status == RC_DOWN_NO_RETRY || status == RC_TIMEOUT_DOWN;
}

// Health changes only with evidence: an answer (a success, or a 503 from a
// server that is alive). A stale pooled connection, a time-out that may be
// retried or a client's failure says nothing about the server, so it neither
// marks it up nor down.
bool marksUp(int status) {
    return status == RC_OK || status == RC_SERVER_UNAVAILABLE;
}

// Why a mark-down happened: the connection layer's note when it left one on
// this thread, else what the status says.
int32_t downReason(int status) {
    // A note is used only with RC_SERVER_ERROR; the other two statuses carry their own reason,
    // which wins over it. Both callers have already tested marksDown, so the final return stands
    // for RC_SERVER_ERROR without a note.
    const int32_t noted = statusTakeFailure();
    if (noted != STATUS_REASON_NONE && status == RC_SERVER_ERROR) return noted;
    if (status == RC_TIMEOUT_DOWN) return STATUS_REASON_IO_TIMEOUT;
    if (status == RC_DOWN_NO_RETRY) return STATUS_REASON_NO_RETRY;
    return STATUS_REASON_SERVER_ERROR;
}
}  // namespace

// Value-initialisation makes the server start up (failedAt 0), without a connection limit, and
// with currentWeight 0 although maxWeight is 1.
Server* serverCreate() {
    auto* server = new (std::nothrow) Server{};
    if (server == nullptr) return nullptr;
    // The limiter must exist before there is a name; serverSetName later swaps it for one keyed by
    // that name.
    server->maxConnectionsWarning = logLimitFor("server at maximum connections", nullptr);
    server->transports = listCreate();
    server->secureTransports = listCreate();
    if (server->transports == nullptr || server->secureTransports == nullptr) {
        serverDestroy(server);
        return nullptr;
    }
    // From here on the lists own what is added to them, which is what lets serverDestroy free the
    // transports by destroying the lists.
    listSetDestroyFunc(server->transports, destroyTransportItem);
    listSetDestroyFunc(server->secureTransports, destroyTransportItem);
    // set by value-initialisation: every text, flag, count, health field and counter not named
    // below
    server->serverIOTimeout = DEFAULT_SERVER_IO_TIMEOUT;
    server->maxWeight = 1;
    server->continueTimeout = HT_DEFAULT_CONTINUE_TIMEOUT;
    return server;
}

int serverDestroy(Server* server) {
    if (server == nullptr) return 1;
    free(server->name);
    free(server->cloneID);
    listDestroy(server->transports);
    listDestroy(server->secureTransports);
    delete server;
    return 1;
}

// The limiter is looked up again only after the new name is in place, since it is keyed by that
// name. If the copy fails, both the old name and the old limiter stay.
int serverSetName(Server* server, const char* name) {
    if (server == nullptr || replaceText(&server->name, name) == 0) return 0;
    server->maxConnectionsWarning = logLimitFor("server at maximum connections", server->name);
    return 1;
}

int serverSetCloneID(Server* server, const char* cloneID) {
    return server != nullptr ? replaceText(&server->cloneID, cloneID) : 0;
}

int serverSetWaitForContinue(Server* server, int32_t flag) {
    if (server == nullptr) return 0;
    server->waitForContinue = flag;
    return 1;
}

int serverSetUseExtendedHandshake(Server* server, int32_t flag) {
    if (server == nullptr) return 0;
    server->useExtendedHandshake = flag;
    return 1;
}

int serverSetConnectTimeout(Server* server, int64_t seconds) {
    if (server == nullptr) return 0;
    server->connectTimeout = seconds;
    return 1;
}

// The sign carries a second setting. For example, -30 stores 30 seconds and sets
// serverIOTimeoutDown; a following call with 60 stores 60 and the flag remains 1.
int serverSetServerIOTimeout(Server* server, int64_t seconds) {
    if (server == nullptr) return 0;
    if (seconds < 0) {
        server->serverIOTimeoutDown = 1;
        // INT64_MIN has no positive counterpart; the nearest value serves.
        server->serverIOTimeout = seconds == INT64_MIN ? INT64_MAX : -seconds;
    } else {
        server->serverIOTimeout = seconds;
    }
    return 1;
}

int serverSetMaxConnectionsCount(Server* server, int32_t n) {
    if (server == nullptr) return 0;
    server->maxConnections = n;
    return 1;
}

// Changes only the ceiling. currentWeight takes the new value when a downed server whose weight is
// below 1 is marked up again.
int serverSetWLBMaxWt(Server* server, int32_t weight) {
    if (server == nullptr) return 0;
    server->maxWeight = weight;
    return 1;
}

int serverAlwaysUp(Server* server, int32_t flag) {
    if (server == nullptr) return 0;
    server->alwaysUp = flag;
    return 1;
}

int serverSetRetrying(Server* server, int32_t flag) {
    if (server == nullptr) return 0;
    server->retrying.store(flag, std::memory_order_relaxed);
    return 1;
}

int serverAddTransport(Server* server, Transport* transport, List* tlsEnvironments,
                       int32_t sslConsolidate, const char* pkcsDriver, const char* pkcsPassword,
                       int32_t strictSecurity, int32_t autoSecurity, int32_t certValidate) {
    if (server == nullptr || transport == nullptr) {
        // Ownership passes to this function even when it refuses the call, so the caller must not
        // touch the transport after a 0.
        transportDestroy(transport);
        return 0;
    }
    QV_TRACE("qv_server: serverAddTransport: Adding transport %s",
             printable(transportGetHostname(transport)));

    if (transportSetServerAddress(transport) == 0) {
        QV_ERROR("qv_server: serverAddTransport: Failed to initialize server address");
        // Nothing else holds the transport once it is refused: free it here.
        transportDestroy(transport);
        return 0;
    }

    const char* protocol = transportGetProtocol(transport);
    // The protocol is compared without regard to case; a missing protocol, or one other than
    // HTTPS, files the transport as plain.
    if (protocol != nullptr && strcasecmp(protocol, "HTTPS") == 0) {
        QV_DEBUG("qv_server: serverAddTransport: Transport is secure. Initializing security");
        if (transportInitializeSecurity(transport, tlsEnvironments, sslConsolidate, pkcsDriver,
                                        pkcsPassword, strictSecurity, autoSecurity,
                                        certValidate) == 0) {
            QV_ERROR(
                "qv_server: serverAddTransport: Failed to initialize security. Secure transports are not possible.");
            QV_ERROR(
                "qv_server: serverAddTransport: HTTPS Transport is skipped. IMPORTANT: If a HTTP transport is defined, it will be used for communication to the application server.");
            transportDestroy(transport);
            // Returns 1 although the transport is gone, so one unusable HTTPS transport is not
            // reported as a failure. Only secureTransportCount, which stays as it was, shows the
            // difference.
            return 1;
        }
        // The list owns the transport only once the add succeeds; until then it has to be
        // destroyed here. The count is raised afterwards, so it matches the list's length.
        if (listAdd(server->secureTransports, transport) == 0) {
            transportDestroy(transport);
            return 0;
        }
        server->secureTransportCount++;
        return 1;
    }

    if (listAdd(server->transports, transport) == 0) {
        transportDestroy(transport);
        return 0;
    }
    server->transportCount++;
    return 1;
}

const char* serverGetName(Server* server) {
    return server != nullptr ? server->name : nullptr;
}
const char* serverGetCloneID(Server* server) {
    return server != nullptr ? server->cloneID : nullptr;
}
int serverSetContinueTimeout(Server* server, int32_t milliseconds) {
    if (server == nullptr) return 0;
    server->continueTimeout = milliseconds < 0 ? 0 : milliseconds;
    return 1;
}

int32_t serverGetContinueTimeout(Server* server) {
    return server != nullptr ? server->continueTimeout : HT_DEFAULT_CONTINUE_TIMEOUT;
}

int32_t serverGetWaitForContinue(Server* server) {
    return server != nullptr ? server->waitForContinue : 0;
}
int32_t serverGetUseExtendedHandshake(Server* server) {
    return server != nullptr ? server->useExtendedHandshake : 0;
}
int64_t serverGetConnectTimeout(Server* server) {
    return server != nullptr ? server->connectTimeout : 0;
}
int64_t serverGetFailedAt(Server* server) {
    return server != nullptr ? server->failedAt.load(std::memory_order_relaxed) : 0;
}
int32_t serverGetTransportCount(Server* server) {
    return server != nullptr ? server->transportCount : 0;
}
int32_t serverGetSSLTransportCount(Server* server) {
    return server != nullptr ? server->secureTransportCount : 0;
}
int32_t serverGetWLBMaxWt(Server* server) {
    return server != nullptr ? server->maxWeight : 1;
}

// Sets the caller's cursor, which serverGetNextTransport then advances; a cursor started on the
// plain list belongs to that list and not to the HTTPS one.
Transport* serverGetFirstTransport(Server* server, ListElement** cursor) {
    return server != nullptr ? static_cast<Transport*>(listGetHead(server->transports, cursor))
                             : nullptr;
}
Transport* serverGetNextTransport(Server* server, ListElement** cursor) {
    return server != nullptr ? static_cast<Transport*>(listGetNext(server->transports, cursor))
                             : nullptr;
}
Transport* serverGetFirstSSLTransport(Server* server, ListElement** cursor) {
    return server != nullptr
               ? static_cast<Transport*>(listGetHead(server->secureTransports, cursor))
               : nullptr;
}
Transport* serverGetNextSSLTransport(Server* server, ListElement** cursor) {
    return server != nullptr
               ? static_cast<Transport*>(listGetNext(server->secureTransports, cursor))
               : nullptr;
}

// A request's override replaces the server's value completely, and serverGetServerIOTimeoutDown
// applies the same test so that the two agree. With a server set to -30 and an override of 60, the
// answers are 60 and 0; with an override of -20 they are 20 and 1.
int64_t serverGetServerIOTimeout(Server* server, RequestInfo* requestInfo) {
    if (requestInfo != nullptr && requestInfo->serverIOTimeoutOverrideSet == 1) {
        int64_t v = requestInfo->serverIOTimeoutOverride;
        // Negating INT64_MIN would overflow, so it becomes INT64_MAX, as in
        // serverSetServerIOTimeout.
        return v == INT64_MIN ? INT64_MAX : (v < 0 ? -v : v);
    }
    return server != nullptr ? server->serverIOTimeout : 0;
}

int32_t serverGetServerIOTimeoutDown(Server* server, RequestInfo* requestInfo) {
    if (requestInfo != nullptr && requestInfo->serverIOTimeoutOverrideSet == 1)
        return requestInfo->serverIOTimeoutOverride < 0 ? 1 : 0;
    return server != nullptr ? server->serverIOTimeoutDown : 0;
}

int32_t serverIsMarkedDown(Server* server) {
    return server != nullptr && server->failedAt.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

// Only answers the question: it does not claim the probe, which takes a separate
// serverSetRetrying. With failedAt 1000 and an interval of 60, the answer is 0 at 1059 and 1 at
// 1060. A server that is up also gives 0.
int32_t serverRetryNow(Server* server, int32_t retryInterval, int64_t now) {
    if (server == nullptr) return 0;
    // Loaded once, so that the test for zero and the subtraction use the same value.
    int64_t failedAt = server->failedAt.load(std::memory_order_relaxed);
    if (failedAt == 0 || server->retrying.load(std::memory_order_relaxed) != 0) return 0;
    return now - failedAt >= retryInterval ? 1 : 0;
}

int32_t serverHasReachedMaxConnections(Server* server) {
    if (server == nullptr || server->maxConnections <= 0) return 0;
    // One load serves both the log line and the answer. With a limit of 10, nine pending requests
    // give 0 and ten give 1.
    int32_t pending = server->pendingRequests.load(std::memory_order_relaxed);
    QV_DEBUG(
        "qv_server: serverHasReachedMaxConnections: server %s - currentConnectionsCount %d, maxConnectionsCount %d.",
        printable(server->name), pending, server->maxConnections);
    return pending >= server->maxConnections ? 1 : 0;
}

// Must be called once for each request counted in pendingRequests, as every call takes one off,
// whatever the status.
void serverSetFailoverStatus(Server* server, int status) {
    if (server == nullptr) return;
    // the attempt's answer (its head) is here
    if (status == RC_OK && server->statusSlot != nullptr) statusSlotAnswered(server->statusSlot);
    // This is separate from health: RC_SERVER_UNAVAILABLE counts as a failed request here and
    // still marks the server up below.
    if (status != RC_OK) {
        server->failedRequests.fetch_add(1, std::memory_order_relaxed);
        server->totalRequests.fetch_sub(1, std::memory_order_relaxed);
    }
    if (marksDown(status)) {
        if (server->alwaysUp != 0) {
            QV_DEBUG("qv_server: serverSetFailoverStatus: Request to mark %s down ignored.",
                     printable(server->name));
        } else {
            QV_ERROR("qv_server: serverSetFailoverStatus: Marking %s down",
                     printable(server->name));
            const int64_t now = osTime();
            // A failed probe comes through here too and overwrites the earlier time, so the retry
            // interval starts afresh.
            server->failedAt.store(now, std::memory_order_relaxed);
            // The zero weight is also what the mark-up branch looks for when it decides whether to
            // restore the weight.
            server->currentWeight.store(0, std::memory_order_relaxed);
            if (server->statusSlot != nullptr) statusSlotMarkedDown(server->statusSlot, downReason(status), now);
        }
    } else if (marksUp(status)) {
        // Both conditions matter. A server that is up may have weight 0, and a success must not
        // refill it; a downed one that already has weight keeps it. This has to run before
        // failedAt is cleared below.
        if (server->failedAt.load(std::memory_order_relaxed) != 0 &&
            server->currentWeight.load(std::memory_order_relaxed) < 1) {
            server->currentWeight.store(server->maxWeight, std::memory_order_relaxed);
            QV_WARN("qv_server:serverSetFailoverStatus: Marking %s up", printable(server->name));
        }
        server->failedAt.store(0, std::memory_order_relaxed);
    }
    // Ends the probe for every status. If the outcome was no evidence either way, failedAt keeps
    // its old time, so serverRetryNow can allow another probe at once.
    server->retrying.store(0, std::memory_order_relaxed);
    server->pendingRequests.fetch_sub(1, std::memory_order_relaxed);
    // Comes after all the changes, so that the slot shows the finished probe and the lowered
    // pending count.
    serverPublishStatus(server);
    QV_STATS(
        "qv_server: serverSetFailoverStatus: Server %s : pendingRequests %d failedRequests %ld affinityRequests %ld totalRequests %ld.",
        printable(server->name), server->pendingRequests.load(std::memory_order_relaxed),
        static_cast<long>(server->failedRequests.load(std::memory_order_relaxed)),
        static_cast<long>(server->affinityRequests.load(std::memory_order_relaxed)),
        static_cast<long>(server->totalRequests.load(std::memory_order_relaxed)));
}

// Applies the same mark-down and mark-up rules as serverSetFailoverStatus, but pendingRequests
// stays as it is, so the request still needs its own final call there. It does not report an
// answer to the status slot either.
void serverSetFailoverStatusJustMarkDown(Server* server, int status) {
    if (server == nullptr) return;
    if (marksDown(status)) {
        if (server->alwaysUp != 0) {
            QV_DEBUG(
                "qv_server: serverSetFailoverStatusJustMarkDown: Request to mark %s down ignored.",
                printable(server->name));
        } else {
            QV_ERROR("qv_server: serverSetFailoverStatusJustMarkDown: Marking %s down",
                     printable(server->name));
            const int64_t now = osTime();
            server->failedAt.store(now, std::memory_order_relaxed);
            server->currentWeight.store(0, std::memory_order_relaxed);
            if (server->statusSlot != nullptr) statusSlotMarkedDown(server->statusSlot, downReason(status), now);
        }
    } else if (marksUp(status)) {
        if (server->failedAt.load(std::memory_order_relaxed) != 0 &&
            server->currentWeight.load(std::memory_order_relaxed) < 1) {
            server->currentWeight.store(server->maxWeight, std::memory_order_relaxed);
            QV_WARN("qv_server:serverSetFailoverStatusJustMarkDown: Marking %s up",
                    printable(server->name));
        }
        server->failedAt.store(0, std::memory_order_relaxed);
    }
    // Without this, a server whose probe failed would be published as probing and serverRetryNow
    // would keep refusing it.
    server->retrying.store(0, std::memory_order_relaxed);
    serverPublishStatus(server);
    QV_STATS(
        "qv_server: serverSetFailoverStatusJustMarkDown: Server %s : pendingRequests %d failedRequests %ld affinityRequests %ld totalRequests %ld.",
        printable(server->name), server->pendingRequests.load(std::memory_order_relaxed),
        static_cast<long>(server->failedRequests.load(std::memory_order_relaxed)),
        static_cast<long>(server->affinityRequests.load(std::memory_order_relaxed)),
        static_cast<long>(server->totalRequests.load(std::memory_order_relaxed)));
}

// A drain is kept apart from health: failedAt plays no part in it, so a drained server can still
// be marked up. A server without a status entry is never drained.
int32_t serverIsDrained(Server* server, int64_t now) {
    return server != nullptr && server->statusServer != nullptr ? statusServerDrained(server->statusServer, now) : 0;
}

void serverPublishStatus(Server* server) {
    if (server == nullptr || server->statusSlot == nullptr) return;
    // failedAt is tested first, so a server that is up is published as up even if retrying is
    // still set; probing is a sub-state of down.
    const int32_t state = server->failedAt.load(std::memory_order_relaxed) == 0 ? STATUS_UP
                          : server->retrying.load(std::memory_order_relaxed) != 0 ? STATUS_PROBING
                                                                                   : STATUS_DOWN;
    statusSlotPublish(server->statusSlot, state, server->pendingRequests.load(std::memory_order_relaxed),
                      server->currentWeight.load(std::memory_order_relaxed),
                      server->failedRequests.load(std::memory_order_relaxed),
                      server->affinityRequests.load(std::memory_order_relaxed),
                      server->totalRequests.load(std::memory_order_relaxed));
}
