// Choosing a member of a server group when session affinity does not decide:
// weighted round robin or random selection, then the backup servers; the
// weight arithmetic, the accounting of a pick and the plug-in's random numbers.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_thread_safety.h"
#include "qv_server_group.h"

struct QVRequest;
struct Server;
struct ServerGroup;

// Process-wide salt of getRandom, advanced by every draw and every round-robin
// attempt; starts at 1 and always stays below 100000. Updated without a lock:
// a lost update only changes which number is drawn.
extern std::atomic<uint32_t> SafetySeed;

// Chooses a server for one attempt of `request` by the group's scheme (1 round
// robin, 2 random; any other value selects nothing), then, when that finds
// none, the first usable backup server in the file's order. The server
// returned is counted as picked (pending and total requests + 1; round robin
// also spends one unit of its weight). `time` is the request's arrival time,
// which varies the random numbers. *status receives the result of the last
// status check (0 usable, 1 down, 2 weight used up, 3 connection limit) and is
// left alone when no server was checked. When `probe` is given, *probe becomes
// 1 when the pick let the request through as the one probe of a server marked
// down, else 0. `request` keeps the request's own round-robin place between
// its attempts; it may be null. Takes the group's mutex.
[[nodiscard]] Server* NewserverGroupSelectServer(ServerGroup* group, int64_t time, int* status,
                                                 QVRequest* request, int32_t* probe = nullptr);

// Weighted round robin over the runtime servers. The group's shared cursor
// moves by one server per request (its first attempt); the candidates this
// request then skips are walked on its own position, where a retry of the
// same request goes on. Refills the weights first when they are used up.
// Null (ERROR logged) when none of the runtime servers is usable. Arguments
// and accounting as for NewserverGroupSelectServer; takes the group's mutex.
[[nodiscard]] Server* NewserverGroupNextRoundRobinServer(ServerGroup* group, int64_t time,
                                                         int* status, QVRequest* request,
                                                         int32_t* probe = nullptr);

// Random selection over the runtime servers, each index tried at most once and
// at most 15 draws per server of the group; weights are neither looked at nor
// changed. The pick is counted (pending and total requests). Null (ERROR
// logged) when none is usable or the table of tried indexes cannot be
// allocated. Takes the group's mutex around each check only.
[[nodiscard]] Server* serverGroupNextRandomServer(ServerGroup* group, int64_t time, int* status,
                                                  int32_t* probe = nullptr);

// Accounts for a request sent to `server` because of session affinity: its
// affinity count + 1 and, in a round-robin group whose IgnoreAffinityRequests
// is off, one unit of its weight (after a refill when the weights are used
// up). Takes the group's mutex.
void serverGroupDecrementAffinityServer(ServerGroup* group, Server* server);

// Refills the weights when weights_need_reset says so: every server of the
// group that is up gets the same multiple of its maximum weight, the smallest
// that lifts every indebted server back above 0. Weights saturate at the
// limits of 32 bits. The caller holds the group's mutex.
void assureWeightsValid(ServerGroup* group) REQUIRES(group->mutex);

// 0 as soon as one runtime server is up, below its connection limit and has
// weight left; else 1. The caller holds the group's mutex.
int weights_need_reset(ServerGroup* group) REQUIRES(group->mutex);

// Accounting of one pick: with `useWeight` set, one unit of weight unless the
// pick is an affinity pick in a group that ignores those (`ignoreAffinity`);
// with `isAffinity` set, affinity requests + 1. Null server ignored. The
// caller holds the group's mutex.
void lockedServerGroupUseServer(Server* server, int32_t useWeight, int32_t isAffinity,
                                int32_t ignoreAffinity);

// After a status check answered 0: 1 when that check let the request through
// as the probe of a server marked down (the check set its retrying flag).
// The caller holds the group's mutex.
int32_t serverGroupPickIsRetryProbe(Server* server);

// A number in 0..n-1 drawn with rand_r from SafetySeed, the process id, the
// thread id and `salt`; 0 for n <= 0.
int32_t getRandom(int32_t n, int64_t salt);
