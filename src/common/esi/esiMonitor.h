// The invalidation monitor: one long-lived exchange with the invalidator
// servlet of every marked-up application server of a group that serves ESI
// pages. The servlet's commands arrive in the response body; the replies go
// out as chunks of the request body. Each monitor runs on a detached thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

struct EsiList;
struct EsiListEle;
struct EsiLock;

// The process's monitors (`_mons`).
struct EsiMonitors;
// The process's monitors, made by the first esiMonitorInit; monitoring wanted.
extern std::atomic<EsiMonitors*> _mons;
extern std::atomic<int32_t> _enabled;

struct EsiMonitors {
    EsiLock* lock;  // "monitor": guards the list, every monitor's list position and started flag
    EsiList* list;  // EsiMonitor, without destructor; monitors still being created included
};

inline constexpr int32_t ESI_MONITOR_OUT_CAPACITY = 4196;

// Message types of the servlet's commands and the items of a gather reply.
inline constexpr int32_t ESI_MON_GET_PID = 1;
inline constexpr int32_t ESI_MON_GATHER = 2;
inline constexpr int32_t ESI_MON_RESET_COUNTERS = 3;
inline constexpr int32_t ESI_MON_INVALIDATE_CACHE = 4;
inline constexpr int32_t ESI_MON_INVALIDATE_ID = 5;
inline constexpr int32_t ESI_MON_END = 6;
inline constexpr int32_t ESI_MON_CACHE_ENTRY = 12;

struct EsiMonitor {
    void*        request;      // the monitor's own core request; owned
    char*        serverGroup;  // own copy
    char*        server;       // own copy; null until the servlet accepted
    pthread_t    thread;
    EsiMonitors* owner;
    EsiListEle*  listPosition;  // under owner->lock; null once off the list
    // Set by a failed read or write, an invalid command, or another thread
    // stopping the monitor; read by the monitor's thread at every read and write.
    std::atomic<bool> stopped;
    const char*  inPos;  // unread part of the last piece of response body (borrowed)
    const char*  inEnd;
    char*        str;     // the last string read, NUL-terminated
    uint32_t     strCap;
    int32_t      outUsed;
    int32_t      outCap;  // ESI_MONITOR_OUT_CAPACITY
    char         outBuf[ESI_MONITOR_OUT_CAPACITY];
    // Under owner->lock: true once the thread runs. Until then the creating
    // thread alone uses the request, and a monitor stopped or taken off the
    // list meanwhile is discarded when its creation completes.
    bool         started;
};

// Records whether monitoring is wanted. The first call creates `_mons` (-1
// when it cannot); a later call with monitoring off stops every monitor
// (each ends within moments: its connection is shut down). 0 otherwise.
[[nodiscard]] int esiMonitorInit(int enabled);
// 0 when monitoring is off; otherwise esiMonitorStart for the request's group.
// `request` is the core request about to be sent (borrowed).
[[nodiscard]] int esiMonitorStartIfNotStarted(void* request);
// Makes sure every marked-up server of the request's group has a monitor.
// Attempts are reserved under the list lock and made without it, so that
// concurrent requests neither wait for a servlet nor start extra attempts.
// -1 when the group has no monitor afterwards, else 0.
[[nodiscard]] int esiMonitorStart(EsiMonitors* monitors, void* request);
// One attempt for the request's group. `reserved` is the placeholder that
// esiMonitorStart put on the list; this call sends the monitor's request
// without the lock, then under it starts the monitor's thread, or takes the
// placeholder off and destroys it (a failure, a duplicate, or a monitor
// stopped meanwhile). 0 when a monitor was started, else -1.
[[nodiscard]] int esiMonitorCreate(EsiMonitors* monitors, void* request, EsiMonitor* reserved);
// Closes the connection, ends the monitor's request (its pool and Config
// reference) and frees the monitor. The monitor must be off the list, and its
// thread (if any) is the caller. Accepts null.
void esiMonitorDestroy(EsiMonitor* monitor);
// The monitor thread's function (argument: the EsiMonitor).
void* esiMonitorRun(void* monitor);
// Sets stopped; the thread notices at its next read or write.
void esiMonitorMarkDown(EsiMonitor* monitor);
// Takes every monitor off the list and stops it, then waits a few seconds at
// most for the stopped threads to end.
void esiMonitorClean();
// At the processor's end (the module is unloaded): frees the monitor list,
// when no monitor is in it and no monitor thread runs (else it is left as
// it is, for a thread still using it). Logs nothing: the log may be gone.
void esiMonitorRelease();
// Monitors on the list (being created included) whose group is `group`
// (exact). The caller holds monitors->lock.
int getServerGroupMonitorCount(EsiMonitors* monitors, const char* group);

// The command loop of a running monitor, without its start and its end:
// serves commands until the monitor is stopped or a command ends it.
void esiMonitorServe(EsiMonitor* monitor);
// A zero-filled monitor for `request` (taken over) and a copy of `group`;
// null when memory runs out.
[[nodiscard]] EsiMonitor* esiMonitorAlloc(void* request, const char* group);
// Monitor threads that have not yet ended (tests).
int esiMonitorThreadsRunning();
