#include "esi/esiMonitor.h"

#include <signal.h>
#include <time.h>

#include <cstring>
#include <new>

#include "esi/esiList.h"
#include "esi/esiLock.h"
#include "esi/esiProcess.h"
#include "esi/esiResponse.h"
#include "esi/esiRule.h"
#include "esi/esiUtil.h"

std::atomic<EsiMonitors*> _mons{nullptr};
std::atomic<int32_t> _enabled{0};

namespace {

constexpr const char* INVALIDATOR_PATH = "/_KelcacheEsi/esiInvalidator";
constexpr int32_t ESI_MONITOR_STRING_MAX = 32767;  // what a 16-bit signed length can say
// How long esiMonitorClean waits for the threads it stopped.
constexpr int CLEAN_WAIT_MS = 5000;

// Headers of the client's request that would make every command of the
// monitor's life look as if its first client had sent it.
constexpr const char* CLIENT_HEADERS[] = {"$QVRA", "$QVRH", "$QVAT", "$QVCC",
                                          "$QVCS", "$QVRU", "$QVSI"};

std::atomic<int> threadsRunning{0};

const EsiCallbacks* cb();
bool readChar(EsiMonitor* mon, unsigned char* out);
bool fillBuf(EsiMonitor* mon, char* buffer, int len);
bool readShort(EsiMonitor* mon, int16_t* out);
bool readInt(EsiMonitor* mon, int32_t* out);
bool readStr(EsiMonitor* mon);
bool writeOut(EsiMonitor* mon, const char* bytes, int len);
bool flushOut(EsiMonitor* mon);
bool writeInt(EsiMonitor* mon, int32_t value);
bool writeStr(EsiMonitor* mon, const char* text, size_t len);
void gather(EsiMonitor* mon, int32_t mask);
void stopLocked(EsiMonitor* mon);
void dropReserved(EsiMonitors* monitors, EsiMonitor* mon);
void monitorEnd(EsiMonitor* mon);
void blockSignals();

const EsiCallbacks* cb() {
    return _esiCb.load(std::memory_order_acquire);
}

/* reading: bytes of the response body, piece by piece */

bool readChar(EsiMonitor* mon, unsigned char* out) {
    if (mon->stopped.load(std::memory_order_relaxed)) return false;
    if (mon->inPos == mon->inEnd) {
        int len = 0;
        const char* piece = cb()->readResponseBody(mon->request, &len);
        if (piece == nullptr || len <= 0) {
            ESI_DEBUG("ESI: esiMonitorReadChar: no input read");
            mon->stopped.store(true, std::memory_order_relaxed);
            return false;
        }
        ESI_DEBUG("ESI: esiMonitorReadChar: read %d chars", len);
        mon->inPos = piece;
        mon->inEnd = piece + len;
    }
    *out = static_cast<unsigned char>(*mon->inPos++);
    return true;
}

bool fillBuf(EsiMonitor* mon, char* buffer, int len) {
    ESI_DEBUG("ESI: esiMonitorFillBuf: len = %d", len);
    while (len > 0) {
        unsigned char first = 0;
        if (!readChar(mon, &first)) return false;  // refills the piece when it is used up
        *buffer++ = static_cast<char>(first);
        --len;
        // the rest of the piece at once
        int n = static_cast<int>(mon->inEnd - mon->inPos);
        if (n > len) n = len;
        if (n > 0) {
            memcpy(buffer, mon->inPos, static_cast<size_t>(n));
            mon->inPos += n;
            buffer += n;
            len -= n;
        }
    }
    return true;
}

bool readShort(EsiMonitor* mon, int16_t* out) {
    unsigned char b[2];
    if (!fillBuf(mon, reinterpret_cast<char*>(b), 2)) return false;
    *out = static_cast<int16_t>(static_cast<uint16_t>((b[0] << 8) | b[1]));
    ESI_DEBUG("ESI: esiMonitorReadShort: %d", *out);
    return true;
}

bool readInt(EsiMonitor* mon, int32_t* out) {
    unsigned char b[4];
    if (!fillBuf(mon, reinterpret_cast<char*>(b), 4)) return false;
    const uint32_t v =
        (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    *out = static_cast<int32_t>(v);
    ESI_DEBUG("ESI: esiMonitorReadInt: %d", *out);
    return true;
}

// The string lands in mon->str, NUL-terminated.
bool readStr(EsiMonitor* mon) {
    int16_t len = 0;
    if (!readShort(mon, &len)) return false;
    if (len < 0) {
        ESI_ERROR("ESI: esiMonitorReadStr: negative string length %d", len);
        mon->stopped.store(true, std::memory_order_relaxed);
        return false;
    }
    const uint32_t need = static_cast<uint32_t>(len) + 1;
    if (mon->strCap < need) {
        auto* grown = static_cast<char*>(esiMalloc(need));
        if (grown == nullptr) {
            mon->stopped.store(true, std::memory_order_relaxed);
            return false;
        }
        esiFree(mon->str);
        mon->str = grown;
        mon->strCap = need;
    }
    if (!fillBuf(mon, mon->str, len)) return false;
    mon->str[len] = '\0';
    ESI_DEBUG("ESI: esiMonitorReadStr: '%.*s'", ESI_LOG_TEXT_MAX, mon->str);
    return true;
}

/* writing: replies as chunks of the request body */

bool writeOut(EsiMonitor* mon, const char* bytes, int len) {
    ESI_DEBUG("ESI: esiMonitorWriteOut: len = %d; cur buf size = %d (mon=%lx)", len, mon->outUsed,
              (unsigned long)(uintptr_t)mon);
    if (mon->stopped.load(std::memory_order_relaxed)) return false;
    if (mon->outUsed + len > mon->outCap && !flushOut(mon)) return false;
    if (len > mon->outCap) {
        if (cb()->writeRequestBody(mon->request, bytes, len) != 0) {
            ESI_DEBUG("ESI: esiMonitorWriteOut: failed to write");
            mon->stopped.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    }
    memcpy(mon->outBuf + mon->outUsed, bytes, static_cast<size_t>(len));
    mon->outUsed += len;
    ESI_DEBUG("ESI: esiMonitorWriteOut: cur buf size = %d", mon->outUsed);
    return true;
}

bool flushOut(EsiMonitor* mon) {
    ESI_DEBUG("ESI: esiMonitorFlushOut: %d bytes (mon=%lx)", mon->outUsed,
              (unsigned long)(uintptr_t)mon);
    if (mon->stopped.load(std::memory_order_relaxed)) return false;
    // A chunk of no bytes would be the last one: it would end the exchange.
    if (mon->outUsed == 0) return true;
    const int used = mon->outUsed;
    mon->outUsed = 0;
    if (cb()->writeRequestBody(mon->request, mon->outBuf, used) != 0) {
        ESI_DEBUG("ESI: esiMonitorFlushOut: failed to write");
        mon->stopped.store(true, std::memory_order_relaxed);
        return false;
    }
    return true;
}

bool writeShort(EsiMonitor* mon, int16_t value) {
    ESI_DEBUG("ESI: esiMonitorWriteShort: %d", value);
    const auto v = static_cast<uint16_t>(value);
    const char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
    return writeOut(mon, b, 2);
}

bool writeInt(EsiMonitor* mon, int32_t value) {
    ESI_DEBUG("ESI: esiMonitorWriteInt: %d", value);
    const auto v = static_cast<uint32_t>(value);
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff),
                       static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
    return writeOut(mon, b, 4);
}

// The caller has made sure that len fits the 16-bit length.
bool writeStr(EsiMonitor* mon, const char* text, size_t len) {
    ESI_DEBUG("ESI: esiMonitorWriteStr: '%.*s'", ESI_LOG_TEXT_MAX, text);
    if (len > static_cast<size_t>(ESI_MONITOR_STRING_MAX)) return false;
    return writeShort(mon, static_cast<int16_t>(len)) && writeOut(mon, text, static_cast<int>(len));
}

/* the gather reply */

// One batch of cache ids, copied under the response cache's lock and written
// after its release, before the next batch is taken. Each id is kept as its
// length (native size_t) and its bytes with a terminator; an id too long for
// the reply keeps only its length, so that the writer can warn about it.
struct IdCopy {
    char* bytes;
    size_t used;
    size_t capacity;
};

bool copyId(void* /*obj*/, const char* id, size_t idLength, void* argument) {
    auto* copy = static_cast<IdCopy*>(argument);
    const size_t kept = idLength > static_cast<size_t>(ESI_MONITOR_STRING_MAX) ? 0 : idLength + 1;
    const size_t need = sizeof idLength + kept;
    if (copy->used + need > copy->capacity) return false;  // the next batch takes it
    memcpy(copy->bytes + copy->used, &idLength, sizeof idLength);
    memcpy(copy->bytes + copy->used + sizeof idLength, id, kept);
    copy->used += need;
    return true;
}

void gather(EsiMonitor* mon, int32_t mask) {
    struct Item {
        int32_t bit;
        int32_t number;
        uint64_t (*value)();
        const char* message;
    };
    static constexpr Item ITEMS[] = {
        {0x80, 7, esiResponseCacheGetNumHits, "ESI: esiMonitorRun: cache hits"},
        {0x100, 8, esiRulesCacheGetNumMisses, "ESI: esiMonitorRun: misses by url"},
        {0x200, 9, esiResponseCacheGetNumMisses, "ESI: esiMonitorRun: misses by id"},
        {0x400, 10, esiResponseCacheGetNumExpires, "ESI: esiMonitorRun: expires"},
        {0x800, 11, esiResponseCacheGetNumEvicts, "ESI: esiMonitorRun: evictions"},
        {0x4000, 14, esiResponseCacheGetNumInvReqs, "ESI: esiMonitorRun: invalidate requests"},
        {0x8000, 15, esiResponseCacheGetNumInvEles, "ESI: esiMonitorRun: invalidated elements"},
    };
    if (!writeInt(mon, ESI_MON_GATHER)) return;
    for (const Item& item : ITEMS) {
        if ((mask & item.bit) == 0) continue;
        ESI_DEBUG("%s", item.message);
        // the low 32 bits of the counter
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(item.value() & 0xffffffffu));
        if (!writeInt(mon, item.number) || !writeInt(mon, low)) return;
    }
    if ((mask & 0x1000) != 0) {
        ESI_DEBUG("ESI: esiMonitorRun: begin cache entries");
        // The ids are copied in small batches, each written before the next
        // is taken, so that page requests wait at most one batch for the
        // cache's lock. A batch of 8 holds it a few microseconds (the walk is
        // a chain of cache misses), no longer than a waiting lookup spins
        // before it sleeps. The reply lists, in expiration order and once
        // each, the entries that were cached when the gather began and still
        // are when the walk reaches them; entries stored since are left to
        // the next gather.
        constexpr int32_t BATCH_ENTRIES = 8;
        // an id the reply can carry always fits an empty buffer
        constexpr size_t BATCH_BYTES = 64 * 1024;
        static_assert(BATCH_BYTES > sizeof(size_t) + ESI_MONITOR_STRING_MAX + 1);
        IdCopy copy{static_cast<char*>(esiMalloc(BATCH_BYTES)), 0, BATCH_BYTES};
        if (copy.bytes == nullptr) {
            mon->stopped.store(true, std::memory_order_relaxed);  // a reply cut short misleads
            return;
        }
        EsiCacheCursor cursor;
        bool ok = true;
        bool more = esiResponseCacheCursorOpen(&cursor);
        while (ok && more) {
            copy.used = 0;
            more = esiCacheCursorVisit(&cursor, copyId, &copy, BATCH_ENTRIES);
            for (size_t at = 0; ok && at < copy.used;) {
                ESI_DEBUG("ESI: esiMonitorWriteEntry: entry");
                size_t len = 0;
                memcpy(&len, copy.bytes + at, sizeof len);
                const char* id = copy.bytes + at + sizeof len;
                if (len > static_cast<size_t>(ESI_MONITOR_STRING_MAX)) {
                    at += sizeof len;
                    ESI_WARN(
                        "ESI: esiMonitorRun: cache id of %zu bytes does not fit the gather reply; left out",
                        len);
                } else {
                    at += sizeof len + len + 1;
                    ok = writeInt(mon, ESI_MON_CACHE_ENTRY) && writeStr(mon, id, len) &&
                         writeInt(mon, ESI_MON_END);
                }
                if (ok) ESI_DEBUG("ESI: esiMonitorWriteEntry: exit");
            }
            if (mon->stopped.load(std::memory_order_relaxed)) ok = false;
        }
        esiCacheCursorClose(&cursor);
        esiFree(copy.bytes);
        if (!ok) return;
        ESI_DEBUG("ESI: esiMonitorRun: end cache entries");
    }
    if (writeInt(mon, ESI_MON_END)) (void)flushOut(mon);
}

/* the list */

// Under the list lock: the monitor stops, and a running one has its
// connection shut down, so that a thread waiting for the next command wakes.
void stopLocked(EsiMonitor* mon) {
    esiMonitorMarkDown(mon);
    if (mon->started) (void)cb()->killESISocket(mon->request);
}

void dropReserved(EsiMonitors* monitors, EsiMonitor* mon) {
    {
        EsiLockGuard guard(monitors->lock, "monitorRemove");
        if (mon->listPosition != nullptr) {
            esiListRemove(monitors->list, mon->listPosition);
            mon->listPosition = nullptr;
        }
    }
    esiMonitorDestroy(mon);
}

// The monitor thread's end: count, removal and the last-of-group decision in
// one critical section, so that two monitors ending together cannot both see
// the other one.
void monitorEnd(EsiMonitor* mon) {
    EsiMonitors* monitors = mon->owner;
    ESI_WARN("ESI: esiMonitorRun: monitor for %s_%s terminating...", mon->serverGroup,
             esiStrVal(mon->server));
    bool last = false;
    {
        EsiLockGuard guard(monitors->lock, "esiMonitorRun");
        // One that esiMonitorClean took off is not counted or removed again.
        // Attempts still in flight do not count: they may yet fail.
        if (mon->listPosition != nullptr) {
            int running = 0;
            for (EsiListEle* e = esiListGetHead(monitors->list); e != nullptr;
                 e = esiListGetNext(e)) {
                auto* other = static_cast<EsiMonitor*>(esiListGetObj(e));
                if (other->started && strcmp(other->serverGroup, mon->serverGroup) == 0) ++running;
            }
            ESI_DEBUG("ESI: esiMonitorRun: Current number of monitors: '%d'", running);
            last = running == 1;
            esiListRemove(monitors->list, mon->listPosition);
            mon->listPosition = nullptr;
        }
    }
    if (last) {
        // nothing tells this process of invalidations any more
        ESI_WARN("ESI: esiMonitorRun: Invalidating cache for %s_%s.", mon->serverGroup,
                 esiStrVal(mon->server));
        esiRulesCacheInvalidate();
        esiResponseCacheInvalidate();
    }
    esiMonitorDestroy(mon);
}

void blockSignals() {
    ESI_DEBUG("ESI: esiMonitorRun: Block the synchronous signals");
    sigset_t set;
    sigfillset(&set);
    for (int s : {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP})
        sigdelset(&set, s);
    ESI_DEBUG("ESI: esiMonitorRun: Using pthread_sigmask for blocking signals");
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ESI_DEBUG("ESI: esiMonitorRun: signal blocking - %d", rc);
}

}  // namespace

EsiMonitor* esiMonitorAlloc(void* request, const char* group) {
    auto* mon = new (std::nothrow) EsiMonitor{};
    if (mon == nullptr) {
        ESI_ERROR("ESI: esiMalloc: malloc failure");
        return nullptr;
    }
    mon->serverGroup = esiStrDup(group != nullptr ? group : "");
    if (mon->serverGroup == nullptr) {
        delete mon;
        return nullptr;
    }
    mon->request = request;
    mon->outCap = ESI_MONITOR_OUT_CAPACITY;
    return mon;
}

int esiMonitorInit(int enabled) {
    ESI_TRACE("ESI: esiMonitorInit");
    _enabled.store(enabled != 0 ? 1 : 0, std::memory_order_relaxed);
    EsiMonitors* monitors = _mons.load(std::memory_order_acquire);
    if (monitors == nullptr) {
        auto* made = static_cast<EsiMonitors*>(esiMalloc(sizeof(EsiMonitors)));
        if (made == nullptr) return -1;
        made->lock = esiLockCreate("monitor");
        made->list = esiListCreate(nullptr, nullptr);
        if (made->lock == nullptr || made->list == nullptr) {
            esiLockDestroy(made->lock);
            esiListDestroy(made->list);
            esiFree(made);
            return -1;
        }
        _mons.store(made, std::memory_order_release);
        return 0;
    }
    if (enabled == 0) {
        EsiLockGuard guard(monitors->lock, "monitorInit");
        for (EsiListEle* e = esiListGetHead(monitors->list); e != nullptr; e = esiListGetNext(e))
            stopLocked(static_cast<EsiMonitor*>(esiListGetObj(e)));
    }
    return 0;
}

int esiMonitorStartIfNotStarted(void* request) {
    if (_enabled.load(std::memory_order_relaxed) == 0) return 0;
    EsiMonitors* monitors = _mons.load(std::memory_order_acquire);
    if (monitors == nullptr) return -1;
    return esiMonitorStart(monitors, request);
}

int esiMonitorStart(EsiMonitors* monitors, void* request) {
    const EsiCallbacks* c = cb();
    const char* group = c->getRequestServerGroup(request);
    if (group == nullptr) return -1;
    const int up = c->getRequestServerGroupNumberOfMarkedUpServers(request);

    // reserve the attempts: placeholders on the list count as monitors
    EsiMonitor** reserved = nullptr;
    int attempts = 0;
    {
        EsiLockGuard guard(monitors->lock, "monitorStart");
        const int n = getServerGroupMonitorCount(monitors, group);
        ESI_DEBUG("ESI: esiMonitorStart: Number of monitors: '%d' Number of markedUp servers: '%d'",
                  n, up);
        if (n >= up) {
            ESI_DEBUG(
                "ESI: esiMonitorStart: monitor already started for all active servers in '%s'",
                group);
            return 0;
        }
        reserved =
            static_cast<EsiMonitor**>(esiMalloc(sizeof(EsiMonitor*) * static_cast<size_t>(up - n)));
        for (int i = 0; reserved != nullptr && i < up - n; ++i) {
            EsiMonitor* mon = esiMonitorAlloc(nullptr, group);
            if (mon == nullptr) break;
            mon->owner = monitors;
            mon->listPosition = esiListAddTail(monitors->list, mon);
            if (mon->listPosition == nullptr) {
                esiMonitorDestroy(mon);
                break;
            }
            reserved[attempts++] = mon;
        }
    }

    // each attempt talks to a servlet without the lock
    for (int i = 0; i < attempts; ++i) (void)esiMonitorCreate(monitors, request, reserved[i]);
    esiFree(reserved);

    EsiLockGuard guard(monitors->lock, "monitorStart");
    const int now = getServerGroupMonitorCount(monitors, group);
    ESI_DEBUG("ESI: esiMonitorStart: Current number of monitors: '%d'", now);
    return now == 0 ? -1 : 0;
}

int esiMonitorCreate(EsiMonitors* monitors, void* clientRequest, EsiMonitor* mon) {
    const EsiCallbacks* c = cb();
    const char* group = mon->serverGroup;
    ESI_DEBUG("ESI: esiMonitorCreate: server group '%s'", group);

    // Until it starts, the placeholder is this thread's alone: no other
    // thread touches its request.
    void* request = c->myRequestCopy(clientRequest);
    if (request == nullptr) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to copy request for '%s'", group);
        dropReserved(monitors, mon);
        return -1;
    }
    mon->request = request;
    if (c->setRequestMethod(request, "POST") != 0 || c->setRequestScheme(request, "http") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set scheme for '%s'", group);
        dropReserved(monitors, mon);
        return -1;
    }
    if (c->setRequestUrl(request, INVALIDATOR_PATH) != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set URL path for '%s'", group);
        dropReserved(monitors, mon);
        return -1;
    }
    if (c->setRequestHeader(request, "Transfer-Encoding", "chunked") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set Transfer-Encoding header for '%s'", group);
        dropReserved(monitors, mon);
        return -1;
    }
    if (c->setRequestHeader(request, "Connection", "Keep-Alive") != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to set Connection header for '%s'", group);
        dropReserved(monitors, mon);
        return -1;
    }
    for (const char* name : CLIENT_HEADERS) (void)c->setRequestHeader(request, name, nullptr);

    ESI_DEBUG("ESI: esiMonitorCreate: sending request to '%s' for server group '%s'",
              INVALIDATOR_PATH, group);
    // Time-out 0: the answer and every write are bounded by the server's own
    // I/O time-out, only the waits for the next command are not.
    if (c->tolvaroWriteRequestReadResponse(request, 0, 0) != 0) {
        ESI_ERROR("ESI: esiMonitorCreate: unable to send request to '%s' for server group '%s'",
                  INVALIDATOR_PATH, group);
        dropReserved(monitors, mon);
        return -1;
    }
    // A refusal is the servlet's business with this process, not the
    // client's: nothing of it reaches the client, whose page goes on as usual.
    if (c->getResponseStatus(request) != 200) {
        ESI_ERROR(
            "ESI: esiMonitorCreate: unable to talk to invalidator servlet '%s' for server group '%s'",
            INVALIDATOR_PATH, group);
        dropReserved(monitors, mon);
        return -1;
    }
    const char* server = c->getRequestServer(request);
    mon->server = server != nullptr ? esiStrDup(server) : nullptr;
    if (mon->server == nullptr) {
        ESI_ERROR(
            "ESI: esiMonitorCreate: unable to get the server name that handled the request to invalidator servlet '%s' for server group '%s'",
            INVALIDATOR_PATH, group);
        dropReserved(monitors, mon);
        return -1;
    }

    {
        EsiLockGuard guard(monitors->lock, "monitorCreate");
        bool discard = mon->listPosition == nullptr || mon->stopped.load(std::memory_order_relaxed);
        bool duplicate = false;
        for (EsiListEle* e = esiListGetHead(monitors->list); !discard && e != nullptr;
             e = esiListGetNext(e)) {
            auto* other = static_cast<EsiMonitor*>(esiListGetObj(e));
            if (other != mon && other->started && strcmp(other->serverGroup, group) == 0 &&
                strcmp(other->server, mon->server) == 0)
                duplicate = discard = true;
        }
        if (!discard) {
            ESI_DEBUG("ESI: esiMonitorCreate: starting invalidation monitor thread for '%s_%s'",
                      group, mon->server);
            mon->started = true;
            threadsRunning.fetch_add(1, std::memory_order_relaxed);
            // the thread's end waits for this lock, so the monitor outlives this block
            mon->thread = esiThreadCreate(esiMonitorRun, mon);
            if (mon->thread != 0) {
                ESI_DEBUG("ESI: esiMonitorCreate: successfully created for '%s_%s'", group,
                          mon->server);
                return 0;
            }
            mon->started = false;
            threadsRunning.fetch_sub(1, std::memory_order_relaxed);
            ESI_ERROR(
                "ESI: esiMonitorCreate: unable to start the invalidation monitor thread for '%s_%s'",
                group, mon->server);
        } else if (duplicate) {
            ESI_DEBUG(
                "ESI: esiMonitorCreate: Persistent connection already exists to the server %s_%s",
                group, mon->server);
        }
        if (mon->listPosition != nullptr) {
            esiListRemove(monitors->list, mon->listPosition);
            mon->listPosition = nullptr;
        }
    }
    esiMonitorDestroy(mon);
    return -1;
}

void esiMonitorDestroy(EsiMonitor* mon) {
    if (mon == nullptr) return;
    ESI_DEBUG("ESI: esiMonitorDestroy");
    if (mon->request != nullptr) {
        const EsiCallbacks* c = cb();
        const int rc = c->killESISocket(mon->request);
        ESI_DEBUG("ESI: esiMonitorDestroy: return code from killsocket =%d=", rc);
        // the connection goes with the request, which releases its pool and Config
        c->requestDestroy(mon->request);
        mon->request = nullptr;
    }
    esiFree(mon->serverGroup);
    esiFree(mon->server);
    esiFree(mon->str);
    delete mon;
}

void esiMonitorServe(EsiMonitor* mon) {
    while (!mon->stopped.load(std::memory_order_relaxed)) {
        int32_t type = 0;
        const bool read = readInt(mon, &type);
        ESI_DEBUG(
            "ESI:  esiMonitor: show the msgtype =%d= and monstopped=%d= at the start of the while.",
            type, mon->stopped.load(std::memory_order_relaxed) ? 1 : 0);
        if (!read) break;
        ESI_DEBUG("ESI: esiMonitorRun: msg type %d", type);
        mon->outUsed = 0;  // unsent output is discarded
        switch (type) {
            case ESI_MON_GET_PID:
                ESI_DEBUG("ESI: esiMonitorRun: get PID");
                if (writeInt(mon, esiGetMyPid())) (void)flushOut(mon);
                break;
            case ESI_MON_GATHER: {
                ESI_DEBUG("ESI: esiMonitorRun: gather begin");
                int32_t mask = 0;
                if (!readInt(mon, &mask)) return;
                ESI_DEBUG("ESI: esiMonitorRun: gatherWhat = 0x%x", static_cast<unsigned>(mask));
                gather(mon, mask);
                ESI_DEBUG("ESI: esiMonitorRun: gather end");
                break;
            }
            case ESI_MON_RESET_COUNTERS:
                ESI_DEBUG("ESI: esiMonitorRun: reset counters");
                esiResponseCacheResetCounters();
                esiRulesCacheResetCounters();
                break;
            case ESI_MON_INVALIDATE_CACHE:
                ESI_DEBUG("ESI: esiMonitorRun: invalidate cache");
                esiRulesCacheInvalidate();
                esiResponseCacheInvalidate();
                break;
            case ESI_MON_INVALIDATE_ID:
                ESI_DEBUG("ESI: esiMonitorRun: invalidate id");
                if (!readStr(mon)) return;
                esiResponseCacheInvalidateGroup(mon->str);
                break;
            default:
                ESI_ERROR("ESI: esiMonitorRun: invalid message type: %d", type);
                return;
        }
    }
}

void* esiMonitorRun(void* argument) {
    auto* mon = static_cast<EsiMonitor*>(argument);
    blockSignals();
    ESI_DEBUG("ESI: esiMonitorRun: entry");
    esiMonitorServe(mon);
    monitorEnd(mon);
    threadsRunning.fetch_sub(1, std::memory_order_release);
    return nullptr;
}

void esiMonitorMarkDown(EsiMonitor* mon) {
    if (mon == nullptr) return;
    mon->stopped.store(true, std::memory_order_relaxed);
    ESI_DEBUG("ESI: esiMonitorMarkDown");
}

void esiMonitorClean() {
    ESI_DEBUG("ESI: esiMonitorClean");
    EsiMonitors* monitors = _mons.load(std::memory_order_acquire);
    if (monitors == nullptr) return;
    {
        EsiLockGuard guard(monitors->lock, "monitorClean");
        while (EsiListEle* e = esiListGetHead(monitors->list)) {
            auto* mon = static_cast<EsiMonitor*>(esiListRemove(monitors->list, e));
            mon->listPosition = nullptr;
            stopLocked(mon);
        }
    }
    // The stopped threads end at once (their connections are shut down);
    // wait for them so that nothing of theirs runs on after a clean-up.
    for (int waited = 0;
         threadsRunning.load(std::memory_order_acquire) > 0 && waited < CLEAN_WAIT_MS;
         waited += 10) {
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

void esiMonitorRelease() {
    EsiMonitors* monitors = _mons.load(std::memory_order_acquire);
    if (monitors == nullptr || threadsRunning.load(std::memory_order_acquire) > 0) return;
    {
        EsiLockGuard guard(monitors->lock, "monitorRelease");
        if (esiListGetHead(monitors->list) != nullptr) return;
        _mons.store(nullptr, std::memory_order_release);
    }
    esiListDestroy(monitors->list);
    esiLockDestroy(monitors->lock);
    esiFree(monitors);
}

int getServerGroupMonitorCount(EsiMonitors* monitors, const char* group) {
    int count = 0;
    for (EsiListEle* e = esiListGetHead(monitors->list); e != nullptr; e = esiListGetNext(e)) {
        auto* mon = static_cast<EsiMonitor*>(esiListGetObj(e));
        if (strcmp(mon->serverGroup, group) == 0) ++count;
    }
    return count;
}

int esiMonitorThreadsRunning() {
    return threadsRunning.load(std::memory_order_acquire);
}
