// Many threads on one ESI cache whose owner keeps plain reference counts,
// while the settings are reinitialised and Surrogate-Control headers parsed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "esi/esiCache.h"
#include "esi/esiControl.h"
#include "esi/esiUtil.h"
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

const char* objId(void* o) {
    return static_cast<Obj*>(o)->id.c_str();
}
int32_t objSize(void* o) {
    return static_cast<Obj*>(o)->size;
}
EsiList* objDeps(void* o) {
    return static_cast<Obj*>(o)->deps;
}
int64_t objExpire(void* o) {
    return static_cast<Obj*>(o)->expire;
}
void objIncr(void* o) {
    static_cast<Obj*>(o)->refs++;
}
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
    EsiCache* cache = esiCacheCreate("responseCache", objId, objSize, objDeps, objExpire, objIncr,
                                     objDecr, nullptr, nullptr, 600);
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

}  // namespace
