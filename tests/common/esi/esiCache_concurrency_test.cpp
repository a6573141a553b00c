// Many threads on one ESI cache whose owner keeps plain reference counts,
// while the settings are reinitialised and Surrogate-Control headers parsed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "esi/esiCache.h"
#include "esi/esiControl.h"
#include "esi/esiUtil.h"
#include "esi_test_support.h"
#include "qv_os.h"

namespace {

// Formats every message, as a real log would, and keeps nothing.
void sink(const char* format, ...) ESI_PRINTF(1, 2);
void sink(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
}

EsiCallbacks sinkTable() {
    EsiCallbacks t{};
    t.err = t.warn = t.stats = t.detail = t.debug = t.trace = sink;
    return t;
}
const EsiCallbacks table = sinkTable();

// The cache's owner, as responses are: the creator holds one reference, the
// cache one while it stores the object and one per lookup; the last one
// deletes it. The count is plain: only the cache changes it, under its lock.
std::atomic<int> live{0};
std::atomic<int> badCounts{0};

struct Obj {
    std::string id;
    int32_t size;
    int64_t expire;
    int refs = 1;
    EsiList* deps;
    Obj(std::string i, int32_t s, int64_t e, const std::string& group)
        : id(std::move(i)), size(s), expire(e) {
        deps = esiListCreate(nullptr,
                             [](void* r) { esiGroupRefDestroy(static_cast<EsiGroupRef*>(r)); });
        esiListAddTail(deps, esiGroupRefCreate(group.c_str()));
        live++;
    }
    ~Obj() {
        esiListDestroy(deps);
        live--;
    }
};

using Access = esitest::CachedObject<Obj>;

void objDecr(void* o) {
    auto* obj = static_cast<Obj*>(o);
    if (--obj->refs == 0)
        delete obj;
    else if (obj->refs < 0)
        badCounts++;
}

int visitor(void* o, void* arg) {
    auto* seen = static_cast<int*>(arg);
    ++*seen;
    // remove now and then; stop early now and then
    int flags = ESI_CACHE_SCAN_CONTINUE;
    if (static_cast<Obj*>(o)->size % 7 == 0) flags |= ESI_CACHE_SCAN_REMOVE;
    if (*seen > 50) flags &= ~ESI_CACHE_SCAN_CONTINUE;
    return flags;
}

TEST(EsiCacheConcurrency, StoreLookupInvalidateScanAndReinitialise) {
    osSetTime(100000);
    ASSERT_EQ(esiUtilInit("dev-A", 10, 6, &table), 0);
    constexpr int kIds = 64, kGroups = 8;
    EsiCache* cache = esiCacheCreate("responseCache", Access::id, Access::size, Access::deps,
                                     Access::expire, Access::incr, objDecr, nullptr, nullptr, 600);
    ASSERT_NE(cache, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0}, hits{0}, parsed{0};
    constexpr int kWorkers = 4, kOps = 4000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 rng(1234 + w);
            for (int op = 0; op < kOps; ++op) {
                int pick = (int)(rng() % 100);
                if (pick < 60) {
                    std::string id = "id" + std::to_string(rng() % kIds);
                    void* o = esiCacheObtainObj(cache, id.c_str());
                    lookups++;
                    if (o != nullptr) {
                        hits++;
                        EXPECT_EQ(static_cast<Obj*>(o)->id, id);
                        esiCacheReleaseObj(cache, o);
                    }
                } else if (pick < 85) {
                    // a fresh object, as a fetched response is; ours is given back at once
                    int id = (int)(rng() % kIds);
                    auto o = new Obj("id" + std::to_string(id), 1 + (int32_t)(rng() % 50),
                                     osTime() + 1 + (int64_t)(rng() % 40),
                                     "g" + std::to_string(id % kGroups));
                    (void)esiCacheStoreObj(cache, o);
                    esiCacheReleaseObj(cache, o);
                } else if (pick < 92) {
                    esiCacheInvalidateGroup(cache, ("g" + std::to_string(rng() % kGroups)).c_str());
                } else if (pick < 97) {
                    int seen = 0;
                    esiCacheScan(cache, visitor, &seen);
                } else {
                    osAdvanceTime(1);
                }
            }
        });
    }
    // settings reloaded under running readers, alternating device names
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            EXPECT_EQ(esiUtilInit(i % 2 ? "dev-B" : "dev-A", 5 + i % 2, 6, &table), 0);
            esiCacheSetMaxSize(cache, i % 3 ? 600 : 300);
        }
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::string name = esiGetMyName();
                std::string caps = esiGetMyCapabilities();
                EXPECT_TRUE(name == "dev-A" || name == "dev-B") << name;
                EXPECT_TRUE(caps == "dev-A=\"ESI/1.0+\"" || caps == "dev-B=\"ESI/1.0+\"") << caps;
                int depth = esiGetMaxIncludeDepth();
                EXPECT_TRUE(depth == 5 || depth == 6 || depth == 10) << depth;
                EsiControl* c = esiControlCreate(
                    nullptr, "content=\"ESI/1.0\";dev-A, cacheid=\"URL\", max-age=30");
                EXPECT_NE(c, nullptr);
                if (c != nullptr) {
                    EXPECT_TRUE(esiControlGetShouldCache(c));
                    parsed++;
                }
                esiControlDestroy(c);
                (void)esiCacheGetNumHits(cache);
                (void)esiCacheGetCurSize(cache);
            }
        });
    }
    for (int w = 0; w < kWorkers; ++w) threads[(size_t)w].join();
    stop = true;
    for (size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();

    EXPECT_GT(hits.load(), 0);
    EXPECT_GT(parsed.load(), 0);
    // every path ran: eviction, expiry, group invalidation
    EXPECT_GT(esiCacheGetNumEvicts(cache), 0u);
    EXPECT_GT(esiCacheGetNumExpires(cache), 0u);
    EXPECT_GT(esiCacheGetNumInvEles(cache), 0u);
    EXPECT_EQ(esiCacheGetNumHits(cache) + esiCacheGetNumMisses(cache), (uint64_t)lookups.load());
    EXPECT_LE(esiCacheGetCurSize(cache), 600);
    esiCacheInvalidate(cache);
    EXPECT_EQ(esiCacheGetCurSize(cache), 0);
    EXPECT_EQ(esiCacheGetNumObjs(cache), 0);
    EXPECT_EQ(live.load(), 0);  // every object reached count 0 and was deleted
    EXPECT_EQ(badCounts.load(), 0);
    EXPECT_EQ(cache->groupTable->count, 0);
    esiCacheDestroy(cache);
    osSetTime(0);
}

struct Walk {
    std::vector<std::string> ids;
    std::vector<int64_t> expires;
};
bool collect(void* o, const char* id, size_t idLength, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    walk->ids.emplace_back(id, idLength);
    walk->expires.push_back(static_cast<Obj*>(o)->expire);
    return true;
}

// Batched walks while other threads store, replace, look up and invalidate
// between the batches: no id is seen twice, the order stays that of the
// expiration times, and every object cached throughout is seen exactly once;
// emptying the whole cache meanwhile ends walks cleanly.
TEST(EsiCacheConcurrency, BatchedWalksWhileTheCacheChanges) {
    osSetTime(100000);
    ASSERT_EQ(esiUtilInit("dev-A", 10, 6, &table), 0);
    EsiCache* cache = esiCacheCreate("responseCache", Access::id, Access::size, Access::deps,
                                     Access::expire, Access::incr, objDecr, nullptr, nullptr, 0);
    ASSERT_NE(cache, nullptr);
    constexpr int kStable = 300, kChurn = 100;
    auto store = [&](const std::string& id, int64_t expire, const std::string& group) {
        auto* o = new Obj(id, 1, expire, group);
        EXPECT_EQ(esiCacheStoreObj(cache, o), 0);
        esiCacheReleaseObj(cache, o);
    };
    // expirations interleave: churn lands between, before and after stable ones
    for (int i = 0; i < kStable; ++i) store("s" + std::to_string(i), 200000 + i * 10, "stable");

    std::atomic<int> phase{0};  // 0: stable set kept, 1: everything may go, 2: stop
    std::vector<std::thread> changers;
    for (int w = 0; w < 3; ++w)
        changers.emplace_back([&, w] {
            std::mt19937 rng(99 + w);
            while (phase.load() < 2) {
                int pick = (int)(rng() % 100);
                int id = (int)(rng() % kChurn);
                if (pick < 60)
                    store("c" + std::to_string(id), 199990 + (int64_t)(rng() % 3100), "churn");
                else if (pick < 70)
                    esiCacheInvalidateGroup(cache, "churn");
                else if (pick < 90) {
                    void* o = esiCacheObtainObj(cache, ("s" + std::to_string(id)).c_str());
                    if (o != nullptr) esiCacheReleaseObj(cache, o);
                } else if (phase.load() == 1) {
                    esiCacheInvalidate(cache);
                }
            }
        });
    int walks = 0;
    for (int round = 0; round < 300; ++round) {
        if (round == 200) phase = 1;
        Walk walk;
        EsiCacheCursor cursor;
        esiCacheCursorOpen(cache, &cursor);
        while (esiCacheCursorVisit(&cursor, collect, &walk, 3 + round % 5))
            std::this_thread::yield();
        esiCacheCursorClose(&cursor);
        ++walks;
        std::set<std::string> unique(walk.ids.begin(), walk.ids.end());
        ASSERT_EQ(unique.size(), walk.ids.size()) << "an id was seen twice in walk " << round;
        ASSERT_TRUE(std::is_sorted(walk.expires.begin(), walk.expires.end())) << round;
        if (phase.load() == 0) {
            int stable = 0;
            for (const std::string& id : walk.ids) stable += id[0] == 's';
            ASSERT_EQ(stable, kStable) << "walk " << round;
        }
    }
    phase = 2;
    for (auto& t : changers) t.join();
    EXPECT_EQ(walks, 300);
    EXPECT_GT(esiCacheGetNumInvEles(cache), 0u);
    EXPECT_EQ(cache->cursors, nullptr);
    esiCacheInvalidate(cache);
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(badCounts.load(), 0);
    esiCacheDestroy(cache);
    osSetTime(0);
}

}  // namespace
