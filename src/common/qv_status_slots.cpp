/*
 * Keeps per-process server statistics in one caller-supplied memory block, addressed by offsets
 * from its start so that each process may map it elsewhere. A process claims a row, installs it
 * with the table, then asks statusSlotsFor for the slot where its row meets a server's column. The
 * server directory only grows and is searched by cluster and name under a spin lock; the counters
 * are plain relaxed atomics without a lock. Thread-local state links a pick to its answer for the
 * time to first byte, and carries a failure reason to the next mark-down.
 */
#include "qv_status_slots.h"

#include <sched.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr uint32_t STATUS_MAGIC = 0x51565353;  // "QVSS"
constexpr uint32_t STATUS_VERSION = 1;

// These three are ordinary globals, private to the process; only the table they point to is
// shared.
std::atomic<StatusTable*> installedTable{nullptr};
std::atomic<int32_t> installedRow{-1};
std::atomic<int32_t> untracked{0};

// The pick this thread made last, for its time to first byte.
thread_local ServerStatusSlot* pickedSlot = nullptr;
// Meaningful only while pickedSlot is not null.
thread_local int64_t pickedAtUs = 0;
thread_local int32_t noteReason = STATUS_REASON_NONE;

// The monotonic clock does not jump when the wall clock is set, so differences are usable
// durations. 2 s and 5000000 ns give 2005000.
int64_t monotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// `to` must hold STATUS_NAME_SIZE bytes. A 70-byte name keeps its first 63 plus the NUL; a null
// name becomes empty, and memcpy never sees the null pointer.
void copyName(char* to, const char* from) {
    size_t n = from != nullptr ? strnlen(from, STATUS_NAME_SIZE - 1) : 0;
    if (n != 0) memcpy(to, from, n);
    to[n] = '\0';
}

// Names are compared as the slot keeps them: cut at 63 bytes.
bool sameName(const char* kept, const char* name) {
    // Two names that agree in their first 63 bytes count as the same, and null equals the empty
    // name.
    return strncmp(kept, name != nullptr ? name : "", STATUS_NAME_SIZE - 1) == 0;
}

char* base(StatusTable* table) {
    return reinterpret_cast<char*>(table);
}

// Signal 0 sends nothing and only tests for existence. Failing with EPERM means the process exists
// under another user, so only ESRCH counts as gone. Zero and negative values would address process
// groups, hence the check before kill.
bool processGone(int32_t pid) {
    return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH);
}

// Spin lock over the server directory, taken while the configuration is read.
struct DirectoryGuard {
    explicit DirectoryGuard(StatusTable* t) : table(t) {
        int32_t expected = 0;
        // A failed exchange overwrites `expected` with the value it found, so it must go back to 0
        // before the next try; otherwise the exchange would match a held lock. Acquire here pairs
        // with the release in the destructor.
        while (!table->directoryLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            sched_yield();
        }
    }
    ~DirectoryGuard() { table->directoryLock.store(0, std::memory_order_release); }
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;
    StatusTable* table;
};
}  // namespace

const char* statusReasonName(int32_t reason) {
    switch (reason) {
        case STATUS_REASON_CONNECT_REFUSED: return "connection refused";
        case STATUS_REASON_CONNECT_TIMEOUT: return "connect time-out";
        case STATUS_REASON_CONNECT_FAILED:  return "connect failed";
        case STATUS_REASON_SERVER_ERROR:    return "read or write failed";
        case STATUS_REASON_NO_RETRY:        return "failed, no retry possible";
        case STATUS_REASON_IO_TIMEOUT:      return "I/O time-out";
        default:                            return "";
    }
}

size_t statusTableSize(int32_t children, int32_t servers) {
    // With both counts at most 65536 there are at most 2^32 slots, so the products below fit a
    // 64-bit size_t.
    if (children <= 0 || servers <= 0 || children > 65536 || servers > 65536) return 0;
    const size_t rows = static_cast<size_t>(children);
    const size_t columns = static_cast<size_t>(servers);
    return sizeof(StatusTable) + rows * sizeof(StatusChild) + columns * sizeof(StatusServer) +
           rows * columns * sizeof(ServerStatusSlot);
}

StatusTable* statusTableFormat(void* memory, size_t size, int32_t children, int32_t servers) {
    const size_t need = statusTableSize(children, servers);
    if (memory == nullptr || need == 0 || size < need) return nullptr;
    // Zero is a valid start for everything: rows are free, servers up, no directory entry used and
    // the lock open.
    memset(memory, 0, need);
    auto* table = static_cast<StatusTable*>(memory);
    table->magic = STATUS_MAGIC;
    table->version = STATUS_VERSION;
    table->children = children;
    table->servers = servers;
    table->createdAt = time(nullptr);
    // Records the bytes the table needs, not the possibly larger size passed in.
    table->size = need;
    return table;
}

StatusChild* statusTableChild(StatusTable* table, int32_t row) {
    if (table == nullptr || row < 0 || row >= table->children) return nullptr;
    return reinterpret_cast<StatusChild*>(base(table) + sizeof(StatusTable)) + row;
}

StatusServer* statusTableServer(StatusTable* table, int32_t index) {
    // The bound is the capacity, not `used`, so an entry not yet claimed can be returned too;
    // statusTableClaimServer relies on this.
    if (table == nullptr || index < 0 || index >= table->servers) return nullptr;
    return reinterpret_cast<StatusServer*>(base(table) + sizeof(StatusTable) +
                                           static_cast<size_t>(table->children) * sizeof(StatusChild)) +
           index;
}

ServerStatusSlot* statusTableSlot(StatusTable* table, int32_t row, int32_t index) {
    if (table == nullptr || row < 0 || row >= table->children || index < 0 || index >= table->servers) return nullptr;
    auto* first = reinterpret_cast<ServerStatusSlot*>(
        base(table) + sizeof(StatusTable) + static_cast<size_t>(table->children) * sizeof(StatusChild) +
        static_cast<size_t>(table->servers) * sizeof(StatusServer));
    // Slots are stored row by row: with 10 servers, row 2 and index 3 give slot 23.
    return first + static_cast<size_t>(row) * static_cast<size_t>(table->servers) + static_cast<size_t>(index);
}

int32_t statusTableClaimChild(StatusTable* table, int32_t pid) {
    if (table == nullptr) return -1;
    // a free row first, so that the counts of processes that are gone stay
    for (int pass = 0; pass < 2; ++pass) {
        for (int32_t row = 0; row < table->children; ++row) {
            StatusChild* child = statusTableChild(table, row);
            int32_t state = child->state.load(std::memory_order_acquire);
            if (pass == 0 && state != STATUS_CHILD_FREE) continue;
            // The second pass takes stale rows without looking at their pid, and live rows only
            // when their process no longer exists.
            if (pass == 1 && (state == STATUS_CHILD_FREE ||
                              (state == STATUS_CHILD_LIVE && !processGone(child->pid.load(std::memory_order_relaxed)))))
                continue;
            // Succeeds only if the state is still the one read above, so of several processes
            // after the same row one wins and the others move on.
            if (!child->state.compare_exchange_strong(state, STATUS_CHILD_LIVE, std::memory_order_acq_rel)) continue;
            if (pass == 1) {
                // a reused row starts from zero
                for (int32_t i = 0; i < table->servers; ++i) {
                    ServerStatusSlot* slot = statusTableSlot(table, row, i);
                    slot->state.store(STATUS_UP, std::memory_order_relaxed);
                    slot->downReason.store(0, std::memory_order_relaxed);
                    slot->downAt.store(0, std::memory_order_relaxed);
                    slot->pending.store(0, std::memory_order_relaxed);
                    slot->weight.store(0, std::memory_order_relaxed);
                    slot->failed.store(0, std::memory_order_relaxed);
                    slot->affinity.store(0, std::memory_order_relaxed);
                    slot->total.store(0, std::memory_order_relaxed);
                    slot->ttfbCount.store(0, std::memory_order_relaxed);
                    slot->ttfbSumUs.store(0, std::memory_order_relaxed);
                    for (auto& bucket : slot->ttfbBuckets) bucket.store(0, std::memory_order_relaxed);
                }
            }
            child->pid.store(pid, std::memory_order_relaxed);
            child->startedAt.store(time(nullptr), std::memory_order_relaxed);
            return row;
        }
    }
    return -1;
}

void statusTableReleaseChild(StatusTable* table, int32_t row) {
    StatusChild* child = statusTableChild(table, row);
    // The slots are left untouched; they are zeroed only when the second pass of
    // statusTableClaimChild reuses the row.
    if (child != nullptr) child->state.store(STATUS_CHILD_STALE, std::memory_order_release);
}

int32_t statusTableClaimServer(StatusTable* table, const char* cluster, const char* name, const char* cloneID,
                               int32_t maxWeight) {
    if (table == nullptr) return -1;
    // Held over both the search and the append, so two processes adding the same server cannot
    // create two entries.
    DirectoryGuard guard(table);
    const int32_t used = table->used.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < used; ++i) {
        StatusServer* server = statusTableServer(table, i);
        // A known server keeps the cloneID and maxWeight of its first claim; the arguments are
        // ignored.
        if (sameName(server->cluster, cluster) && sameName(server->name, name)) return i;
    }
    if (used >= table->servers) return -1;
    StatusServer* server = statusTableServer(table, used);
    copyName(server->cluster, cluster);
    copyName(server->name, name);
    copyName(server->cloneID, cloneID);
    server->maxWeight = maxWeight;
    server->ready.store(1, std::memory_order_release);
    // Raised last and with release: a reader that loads `used` with acquire finds the names of
    // every entry below it complete.
    table->used.store(used + 1, std::memory_order_release);
    return used;
}

void statusSlotsInstall(StatusTable* table, int32_t row) {
    // The row goes first, so a thread that sees the table through the acquire load in
    // statusSlotsFor also sees its row.
    installedRow.store(row, std::memory_order_relaxed);
    installedTable.store(table, std::memory_order_release);
    untracked.store(0, std::memory_order_relaxed);
}

ServerStatusSlot* statusSlotsFor(const char* cluster, const char* name, const char* cloneID, int32_t maxWeight,
                                 StatusServer** entry) {
    if (entry != nullptr) *entry = nullptr;
    StatusTable* table = installedTable.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    const int32_t index = statusTableClaimServer(table, cluster, name, cloneID, maxWeight);
    if (index < 0) {
        untracked.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    ServerStatusSlot* slot = statusTableSlot(table, installedRow.load(std::memory_order_relaxed), index);
    // *entry is set only together with a slot; an installed row outside the table leaves both
    // null.
    if (slot != nullptr && entry != nullptr) *entry = statusTableServer(table, index);
    return slot;
}

StatusServer* statusTableFindServer(StatusTable* table, const char* cluster, const char* name) {
    if (table == nullptr) return nullptr;
    const int32_t used = table->used.load(std::memory_order_acquire);
    for (int32_t i = 0; i < used; ++i) {
        StatusServer* server = statusTableServer(table, i);
        if (sameName(server->cluster, cluster) && sameName(server->name, name)) return server;
    }
    return nullptr;
}

void statusServerDrain(StatusServer* entry, int64_t until) {
    // Negative times are stored as 0, which means no drain.
    if (entry != nullptr) entry->drainUntil.store(until > 0 ? until : 0, std::memory_order_relaxed);
}

int32_t statusServerDrained(const StatusServer* entry, int64_t now) {
    // The end is exclusive: a drain until 100 holds at 99 and is over at 100.
    return entry != nullptr && entry->drainUntil.load(std::memory_order_relaxed) > now ? 1 : 0;
}

int32_t statusSlotsUntracked() {
    return untracked.load(std::memory_order_relaxed);
}

void statusSlotPublish(ServerStatusSlot* slot, int32_t state, int32_t pending, int32_t weight, int64_t failed,
                       int64_t affinity, int64_t total) {
    if (slot == nullptr) return;
    // Each field is stored on its own, so a reader may catch a mix of old and new values, though
    // never a torn one.
    slot->state.store(state, std::memory_order_relaxed);
    slot->pending.store(pending, std::memory_order_relaxed);
    slot->weight.store(weight, std::memory_order_relaxed);
    slot->failed.store(failed, std::memory_order_relaxed);
    slot->affinity.store(affinity, std::memory_order_relaxed);
    slot->total.store(total, std::memory_order_relaxed);
}

void statusSlotMarkedDown(ServerStatusSlot* slot, int32_t reason, int64_t at) {
    if (slot == nullptr) return;
    slot->downReason.store(reason, std::memory_order_relaxed);
    slot->downAt.store(at, std::memory_order_relaxed);
}

void statusSlotPicked(ServerStatusSlot* slot) {
    if (slot == nullptr) return;
    noteReason = STATUS_REASON_NONE;  // a note left by an earlier attempt is not this one's
    // A thread remembers one pick only; a newer pick replaces an unanswered one, which then yields
    // no observation.
    pickedSlot = slot;
    pickedAtUs = monotonicUs();
}

void statusSlotAnswered(ServerStatusSlot* slot) {
    if (slot == nullptr || slot != pickedSlot) return;
    // Cleared so that a second answer for the same pick is not counted.
    pickedSlot = nullptr;
    statusSlotObserveTtfb(slot, monotonicUs() - pickedAtUs);
}

void statusSlotObserveTtfb(ServerStatusSlot* slot, int64_t microseconds) {
    if (slot == nullptr) return;
    if (microseconds < 0) microseconds = 0;
    int bucket = 0;
    // Bounds are inclusive: 2000 us falls in bucket 1 (2 ms) and 3000 us in bucket 2 (5 ms). The
    // loop stops at the last bucket, which has no bound and takes everything above 10 s.
    while (bucket < STATUS_TTFB_BUCKETS - 1 &&
           microseconds > static_cast<int64_t>(STATUS_TTFB_BOUNDS_MS[bucket]) * 1000)
        ++bucket;
    slot->ttfbBuckets[bucket].fetch_add(1, std::memory_order_relaxed);
    slot->ttfbSumUs.fetch_add(microseconds, std::memory_order_relaxed);
    slot->ttfbCount.fetch_add(1, std::memory_order_relaxed);
}

void statusNoteFailure(int32_t reason) {
    noteReason = reason;
}

int32_t statusTakeFailure() {
    // Reading also clears, so one failure cannot explain two mark-downs.
    int32_t reason = noteReason;
    noteReason = STATUS_REASON_NONE;
    return reason;
}
