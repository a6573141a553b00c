/*
 * Selects a server when session affinity has not, and keeps the weights that steer the choice.
 * NewserverGroupSelectServer runs the group's scheme and turns to the backup servers when that
 * gives null. Round robin refills the weights, walks the servers and spends a unit under a single
 * hold of the group's mutex, since cursor and weights are shared by the group's requests; random
 * selection locks around each check instead. Affinity requests are charged to the same weights
 * through serverGroupDecrementAffinityServer and may push them below 0, a debt that
 * assureWeightsValid works off when it refills.
 */
#include "qv_server_group_balance.h"

#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request.h"
#include "qv_server.h"
#include "qv_server_group.h"

std::atomic<uint32_t> SafetySeed{1};

namespace {
constexpr uint32_t SAFETY_SEED_MODULUS = 100000;
// The step shares no factor with 100000, so draws alone take the seed through all 100000 values
// before one comes back.
constexpr uint32_t SAFETY_SEED_DRAW_STEP = 3571;
constexpr int64_t RANDOM_DRAWS_PER_SERVER = 15;

const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// The first element of a list that may be missing.
ListElement* firstOf(List* list) {
    return list != nullptr ? listGetHeadElement(list) : nullptr;
}

List* runtimeList(ServerGroup* group) {
    return group->primaryServers != nullptr ? group->primaryServers : group->servers;
}

// The element after `at`, back to the head after the last one (and for null).
ListElement* nextWrapping(List* list, ListElement* at) {
    ListElement* next = at != nullptr ? at->next : nullptr;
    return next != nullptr ? next : firstOf(list);
}

// A compare-and-swap loop keeps the seed below its modulus whatever the
// interleaving; it returns the value this caller stored.
uint32_t advanceSafetySeed(uint32_t step) {
    uint32_t seen = SafetySeed.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
        // seen stays below 100000, so the sum cannot overflow: 99000 + 3571 = 102571 is stored as
        // 2571. When another thread got in first, compare_exchange_weak reloads seen and the value
        // is computed afresh.
        next = (seen + step) % SAFETY_SEED_MODULUS;
    } while (!SafetySeed.compare_exchange_weak(seen, next, std::memory_order_relaxed));
    return next;
}

int32_t clampToInt32(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}
}  // namespace

int32_t getRandom(int32_t n, int64_t salt) {
    // Also keeps the remainder below from dividing by zero; the seed does not move in this case.
    if (n <= 0) return 0;
    uint32_t safety = advanceSafetySeed(SAFETY_SEED_DRAW_STEP);
    auto thread = static_cast<uint64_t>(pthread_self());
    // The arithmetic is unsigned, so wrap-around is defined and a negative salt does no harm.
    // Advancing the seed first lets one thread draw different numbers for the same salt.
    uint64_t mixed =
        safety + (static_cast<uint64_t>(getpid()) + static_cast<uint64_t>(salt)) * thread;
    auto seed = static_cast<unsigned int>(mixed & 0xffffffffu);
    // rand_r keeps its state in the local seed, so threads share nothing here; its result is not
    // negative, which puts the remainder in 0..n-1.
    return rand_r(&seed) % n;
}

int32_t serverGroupPickIsRetryProbe(Server* server) {
    // A usable verdict for a server that is marked down comes only from the
    // retry branch of the status check.
    return serverIsMarkedDown(server);
}

void lockedServerGroupUseServer(Server* server, int32_t useWeight, int32_t isAffinity,
                                int32_t ignoreAffinity) {
    if (server == nullptr) return;
    // A separate load and store rather than an atomic decrement: without the group's mutex two
    // callers could read the same weight and one unit would be lost.
    int32_t weight = server->currentWeight.load(std::memory_order_relaxed);
    if (useWeight != 0 && (isAffinity == 0 || ignoreAffinity == 0)) {
        // Affinity debt may take the weight below 0, but not round past the
        // 32-bit limit into a huge credit.
        if (weight > INT32_MIN) --weight;
        server->currentWeight.store(weight, std::memory_order_relaxed);
    }
    if (isAffinity != 0) {
        server->affinityRequests.fetch_add(1, std::memory_order_relaxed);
        serverPublishStatus(server);
    }
    QV_DEBUG("qv_server_group: lockedServerGroupUseServer: Server %s picked, weight %d.",
             printable(server->name), weight);
}

int weights_need_reset(ServerGroup* group) {
    if (group == nullptr) return 0;
    ListElement* cursor = nullptr;
    // The walk ends when the cursor is null, not when the server is. A group without a single
    // qualifying runtime server, even one with no runtime servers at all, falls through to 1.
    for (Server* server = serverGroupGetFirstRuntimeServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextRuntimeServer(group, &cursor)) {
        int32_t weight = server->currentWeight.load(std::memory_order_relaxed);
        QV_DEBUG("qv_server_group: weights_need_reset: %s: %u max, %d cur.",
                 printable(server->name), static_cast<unsigned>(server->maxWeight), weight);
        // A server this request already failed on cannot take it, whatever its
        // weight; nor can a drained one.
        if (serverIsMarkedDown(server) == 0 && serverHasReachedMaxConnections(server) == 0 &&
            weight > 0 && !serverGroupIsExcluded(server) &&
            (server->statusServer == nullptr || serverIsDrained(server, osTime()) == 0))
            return 0;
    }
    QV_DEBUG("qv_server_group: weights_need_reset: Time to reset the weights");
    return 1;
}

void assureWeightsValid(ServerGroup* group) {
    if (group == nullptr) return;
    QV_DEBUG("qv_server_group: assureWeightsValid: group %s", printable(group->name));
    if (weights_need_reset(group) == 0) return;

    // 64 bits throughout: the debt of a server may be as deep as INT32_MIN,
    // and servers held at their connection limit are refilled on every call.
    int64_t factor = 1;
    ListElement* cursor = nullptr;
    // The first pass finds the one factor that clears the deepest debt in relation to its maximum
    // weight. For weight -7 and maximum 3, 7 / 3 + 1 = 3, and the refill gives -7 + 9 = 2. Using
    // the same factor for the others keeps the proportions: a server with maximum 2 gets 6.
    for (Server* server = serverGroupGetFirstServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextServer(group, &cursor)) {
        int64_t weight = server->currentWeight.load(std::memory_order_relaxed);
        int64_t maxWeight = server->maxWeight;
        // A maximum weight of 0 would divide by zero, and no multiple of it could clear a debt.
        if (weight < 0 && maxWeight != 0) {
            int64_t needed = -weight / maxWeight + 1;
            if (needed > factor) factor = needed;
        }
    }
    QV_DEBUG("qv_server_group: assureWeightsValid: max multiplication factor %lld.",
             static_cast<long long>(factor));

    for (Server* server = serverGroupGetFirstServer(group, &cursor); cursor != nullptr;
         server = serverGroupGetNextServer(group, &cursor)) {
        // A server marked down keeps its weight, though its debt took part in the factor above.
        if (serverIsMarkedDown(server) != 0) continue;
        int64_t refilled =
            server->currentWeight.load(std::memory_order_relaxed) + factor * server->maxWeight;
        // Clamped after the sum, because servers with weight left are refilled as well and can
        // climb past 32 bits over many refills.
        int32_t weight = clampToInt32(refilled);
        server->currentWeight.store(weight, std::memory_order_relaxed);
        QV_DEBUG("qv_server_group: assureWeightsValid: Server %s: %u max, %d cur.",
                 printable(server->name), static_cast<unsigned>(server->maxWeight), weight);
    }
}

Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, int64_t time, int* status,
                                           QVRequest* request, int32_t* probe) {
    if (probe != nullptr) *probe = 0;
    if (group == nullptr) return nullptr;
    int32_t n = serverGroupGetNumRuntimeServers(group);
    QV_DEBUG("qv_server_group: NewserverGroupNextRoundRobinServer: Round Robin load balancing");
    QV_DEBUG("qv_server_group: NewserverGroupNextRoundRobinServer: numPrimaryServers is %d", n);

    Server* chosen = nullptr;
    {
        MutexGuard guard(group->mutex);
        assureWeightsValid(group);
        List* runtime = runtimeList(group);
        // Without a request the walk still follows the same rules, it just
        // keeps its own place only for this call.
        ListElement* own = requestGetRoundRobinPosition(request);
        int32_t picks = requestGetRoundRobinPicks(request);
        // One round over the runtime servers: a first pick starts just after the shared cursor, a
        // retry just after the position the request last stood on, which so comes up again last.
        for (int32_t attempt = 0; attempt < n; ++attempt) {
            advanceSafetySeed(1);
            QV_DEBUG("New attempts %d numberservers %d", attempt, n);
            if (group->roundRobinCursor == nullptr) {
                QV_TRACE(
                    "qv_server_group: NewserverGroupNextRoundRobinServer: Initializing Round Robin Iterator");
                serverGroupGetServerIterator(group, getRandom(n, time));
            }
            // For servers A, B, C with the shared cursor on A, a first pick moves it to B. If B is
            // unusable, this request goes on to C by its own position while the shared cursor
            // stays on B, so the next request starts at C whatever this one skipped.
            if (picks == 0) {
                // The shared cursor moves once per request, on its first pick.
                group->roundRobinCursor = nextWrapping(runtime, group->roundRobinCursor);
                own = group->roundRobinCursor;
                picks = 1;
            } else {
                own = nextWrapping(runtime, own);
            }
            if (own == nullptr) break;
            // The last argument of the check is 0 here and 1 in the random scheme, which takes no
            // notice of weights.
            auto* candidate = static_cast<Server*>(own->data);
            *status = serverGroupCheckServerStatus(candidate, group->retryInterval, 0);
            if (*status == 0) {
                chosen = candidate;
                break;
            }
        }
        // Stored after a failed walk too, so that a retry goes on from where this one ended.
        if (request != nullptr) {
            requestSetRoundRobinPosition(request, own);
            requestSetRoundRobinPicks(request, picks);
        }
        if (chosen != nullptr) {
            if (probe != nullptr) *probe = serverGroupPickIsRetryProbe(chosen);
            lockedServerGroupUseServer(chosen, 1, 0, group->ignoreAffinityRequests);
            serverGroupIncrementConnectionCount(chosen);
        }
    }

    if (chosen == nullptr) {
        QV_ERROR(
            "qv_server_group: NewserverGroupNextRoundRobinServer: Failed to find a server in group %s; all could be down or have reached the maximum connections limit",
            printable(group->name));
        return nullptr;
    }
    QV_DEBUG("qv_server_group: NewserverGroupNextRoundRobinServer: use server %s",
             printable(chosen->name));
    return chosen;
}

Server* serverGroupNextRandomServer(ServerGroup* group, int64_t time, int* status, int32_t* probe) {
    if (probe != nullptr) *probe = 0;
    QV_DEBUG("qv_server_group: serverGroupNextRandomServer: Random load balancing");
    int32_t n = serverGroupGetNumRuntimeServers(group);
    if (n > 0) {
        auto* tried = static_cast<unsigned char*>(calloc(static_cast<size_t>(n), 1));
        if (tried == nullptr) {
            QV_ERROR(
                "qv_server_group: serverGroupNextRandomServer:unable to allocate space for serverList");
            return nullptr;
        }
        int32_t left = n;
        const int64_t maxDraws = RANDOM_DRAWS_PER_SERVER * group->serverCount;
        for (int64_t draws = 0; draws < maxDraws;) {
            ++draws;
            int32_t r = getRandom(n, time);
            QV_DEBUG("qv_server_group: serverGroupNextRandomServer:Random disposition selected %d",
                     r);
            // Steps from a tried index to the next free one. With n = 4, r = 1 and indexes 1 and 2
            // tried, step 1 finds 2 taken, step 2 moves r to 3 and the loop ends. Steps 1..n-1
            // reach every other index, so a free one is found as long as left is above 0.
            for (int32_t step = 1; tried[r] != 0 && step < n; ++step) {
                if (tried[(r + step) % n] == 0) r = (r + step) % n;
            }
            if (tried[r] != 0) continue;

            Server* chosen = nullptr;
            {
                // Held for one check and its accounting, so other requests can get in between two
                // draws.
                MutexGuard guard(group->mutex);
                Server* candidate = serverGroupGetServer(group, r);
                *status = serverGroupCheckServerStatus(candidate, group->retryInterval, 1);
                if (*status == 0) {
                    if (probe != nullptr) *probe = serverGroupPickIsRetryProbe(candidate);
                    serverGroupIncrementConnectionCount(candidate);
                    chosen = candidate;
                }
            }
            if (chosen != nullptr) {
                free(tried);
                QV_DETAIL("qv_server_group: serverGroupNextRandomServer: use server %s",
                          printable(chosen->name));
                return chosen;
            }
            tried[r] = 1;
            if (--left == 0) break;
        }
        free(tried);
    }
    QV_ERROR(
        "qv_server_group: serverGroupNextRandomServer: Failed to find a server; all could be down or have reached the maximum connections limit");
    return nullptr;
}

Server* NewserverGroupSelectServer(ServerGroup* group, int64_t time, int* status,
                                   QVRequest* request, int32_t* probe) {
    if (probe != nullptr) *probe = 0;
    if (group == nullptr) return nullptr;
    Server* server = nullptr;
    switch (group->loadBalance) {
        case 1:
            server = NewserverGroupNextRoundRobinServer(group, time, status, request, probe);
            break;
        case 2:
            server = serverGroupNextRandomServer(group, time, status, probe);
            break;
        // Any other scheme value leaves server null, so just the backup servers can serve the
        // request.
        default:
            break;
    }
    if (server == nullptr && group->backupServers != nullptr) {
        MutexGuard guard(group->mutex);
        server = serverGroupGetNextUpBackupServer(group, status);
        if (server != nullptr && probe != nullptr) *probe = serverGroupPickIsRetryProbe(server);
    }
    return server;
}

void serverGroupDecrementAffinityServer(ServerGroup* group, Server* server) {
    if (group == nullptr || server == nullptr) return;
    MutexGuard guard(group->mutex);
    if (group->loadBalance == 1) {
        // The refill comes before the charge. An affinity pick is charged without looking at the
        // weight left, so a server at 0 goes to -1 while another one still has weight to spend.
        assureWeightsValid(group);
        lockedServerGroupUseServer(server, 1, 1, group->ignoreAffinityRequests);
    } else {
        // Random selection keeps no weights: only the affinity count.
        lockedServerGroupUseServer(server, 0, 1, group->ignoreAffinityRequests);
    }
}
