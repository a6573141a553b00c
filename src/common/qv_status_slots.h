// Status slots: every web-server process's view of every server, in memory
// that the host shares between its processes, so that one status page can show
// them all. One slot per (process row, server); a process writes only its own
// row, with relaxed atomic stores and adds, and the page reads every row.
//
// Layout of a table (one block, any address, 8-byte aligned):
//   StatusTable | StatusChild[children] | StatusServer[servers] | ServerStatusSlot[children * servers]
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int STATUS_NAME_SIZE = 64;  // names longer than 63 bytes are cut
// Upper bounds (ms) of the time-to-first-byte buckets; one more bucket for the rest.
inline constexpr int32_t STATUS_TTFB_BOUNDS_MS[] = {1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
inline constexpr int STATUS_TTFB_BUCKETS = sizeof STATUS_TTFB_BOUNDS_MS / sizeof STATUS_TTFB_BOUNDS_MS[0] + 1;

enum StatusState : int32_t { STATUS_UP = 0, STATUS_DOWN = 1, STATUS_PROBING = 2 };

// Why a server was last marked down.
enum StatusReason : int32_t {
    STATUS_REASON_NONE = 0,
    STATUS_REASON_CONNECT_REFUSED,  // the connect was refused
    STATUS_REASON_CONNECT_TIMEOUT,  // the connect time-out fired
    STATUS_REASON_CONNECT_FAILED,   // any other connect failure
    STATUS_REASON_SERVER_ERROR,     // a write or read on an open connection failed
    STATUS_REASON_NO_RETRY,         // a failure that may not go elsewhere (a marked-down 503 or time-out)
    STATUS_REASON_IO_TIMEOUT,       // the I/O time-out fired and marks down
};
// "connection refused", ...; "" for STATUS_REASON_NONE and unknown values.
const char* statusReasonName(int32_t reason);

// Row states of a process.
enum StatusChildState : int32_t { STATUS_CHILD_FREE = 0, STATUS_CHILD_LIVE = 1, STATUS_CHILD_STALE = 2 };

struct ServerStatusSlot {
    std::atomic<int32_t> state;          // StatusState
    std::atomic<int32_t> downReason;     // StatusReason of the last mark-down
    std::atomic<int64_t> downAt;         // when it was last marked down (seconds), 0: never
    std::atomic<int32_t> pending;
    std::atomic<int32_t> weight;         // current round-robin weight
    std::atomic<int64_t> failed;
    std::atomic<int64_t> affinity;
    std::atomic<int64_t> total;
    std::atomic<int64_t> ttfbCount;
    std::atomic<int64_t> ttfbSumUs;
    std::atomic<int64_t> ttfbBuckets[STATUS_TTFB_BUCKETS];  // per bucket, not cumulative
};
static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
              "status slots are shared between processes: their atomics must not be locks");
static_assert(sizeof(ServerStatusSlot) % 8 == 0);

struct StatusChild {
    std::atomic<int32_t> state;          // StatusChildState
    std::atomic<int32_t> pid;
    std::atomic<int64_t> startedAt;
};
static_assert(sizeof(StatusChild) == 16);

struct StatusServer {
    std::atomic<int32_t> ready;          // 1 once the names are written
    int32_t              maxWeight;
    std::atomic<int64_t> drainUntil;     // an operator's drain: no process picks it before then (seconds)
    char                 cluster[STATUS_NAME_SIZE];
    char                 name[STATUS_NAME_SIZE];
    char                 cloneID[STATUS_NAME_SIZE];
};
static_assert(sizeof(StatusServer) % 8 == 0);

struct StatusTable {
    uint32_t             magic;
    uint32_t             version;
    int32_t              children;       // rows
    int32_t              servers;        // server slots per row, spare ones included
    std::atomic<int32_t> used;           // server slots claimed
    std::atomic<int32_t> directoryLock;  // taken while a server slot is claimed (configuration time only)
    int64_t              createdAt;      // seconds
    uint64_t             size;           // bytes of the whole block
};
static_assert(sizeof(StatusTable) == 40);

// Bytes for a table of `children` rows and `servers` server slots; 0 when
// either is not positive or the size would not fit.
size_t statusTableSize(int32_t children, int32_t servers);
// Zero-fills `memory` (at least statusTableSize bytes) and writes the header.
// Null when the size does not fit. The table lives in `memory`; nothing to free.
[[nodiscard]] StatusTable* statusTableFormat(void* memory, size_t size, int32_t children, int32_t servers);

// Takes a row for process `pid`: a free one, else the row of a process that
// is gone. -1 when every row belongs to a live process.
[[nodiscard]] int32_t statusTableClaimChild(StatusTable* table, int32_t pid);
// Marks the row stale: its counts stay on the page, its process is gone.
void statusTableReleaseChild(StatusTable* table, int32_t row);

// The server slot of (cluster, name), claimed if it is new; -1 when all are taken.
[[nodiscard]] int32_t statusTableClaimServer(StatusTable* table, const char* cluster, const char* name,
                                             const char* cloneID, int32_t maxWeight);

StatusChild*      statusTableChild(StatusTable* table, int32_t row);
StatusServer*     statusTableServer(StatusTable* table, int32_t index);
ServerStatusSlot* statusTableSlot(StatusTable* table, int32_t row, int32_t index);

// This process's table and row (null: status slots are off). Set before any
// request runs and while the configuration is read; the table is borrowed.
void statusSlotsInstall(StatusTable* table, int32_t row);
// This process's slot for the server, claimed when new, and the server's
// entry shared by every process in *entry; null (both) when slots are off or
// none is left.
ServerStatusSlot* statusSlotsFor(const char* cluster, const char* name, const char* cloneID, int32_t maxWeight,
                                 StatusServer** entry);

// The entry of (cluster, name) if the table has one, else null.
StatusServer* statusTableFindServer(StatusTable* table, const char* cluster, const char* name);
// Until `until` (seconds; 0 or a past time ends it) every process skips the
// server as if it were marked down.
void statusServerDrain(StatusServer* entry, int64_t until);
// 1 while a drain holds at `now`.
int32_t statusServerDrained(const StatusServer* entry, int64_t now);
// Servers that found no slot since the table was installed.
int32_t statusSlotsUntracked();

// Writers (a null slot is ignored). The server's own counters, copied.
void statusSlotPublish(ServerStatusSlot* slot, int32_t state, int32_t pending, int32_t weight, int64_t failed,
                       int64_t affinity, int64_t total);
void statusSlotMarkedDown(ServerStatusSlot* slot, int32_t reason, int64_t at);
// The pick of the server for an attempt starts this thread's time to first byte
void statusSlotPicked(ServerStatusSlot* slot);
// and its answer ends it: one observation, when this thread picked `slot` last.
void statusSlotAnswered(ServerStatusSlot* slot);
void statusSlotObserveTtfb(ServerStatusSlot* slot, int64_t microseconds);

// The connection layer notes why this thread's connect failed; the next
// mark-down on this thread takes the note (and clears it).
void statusNoteFailure(int32_t reason);
int32_t statusTakeFailure();
