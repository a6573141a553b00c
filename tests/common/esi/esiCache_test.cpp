#include "esi/esiCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "esi_test_support.h"
#include "qv_os.h"

namespace {

// A cached object with a plain reference count, as the cache's owners keep.
struct Obj {
    std::string id;
    int32_t size = 0;
    int64_t expire = 0;
    int refs = 0;
    EsiList* deps = nullptr;
    void* element = nullptr;

    Obj(std::string i, int32_t s, int64_t e, std::vector<std::string> groups = {})
        : id(std::move(i)), size(s), expire(e) {
        deps = esiListCreate(nullptr,
                             [](void* r) { esiGroupRefDestroy(static_cast<EsiGroupRef*>(r)); });
        for (auto& g : groups) esiListAddTail(deps, esiGroupRefCreate(g.c_str()));
    }
    ~Obj() { esiListDestroy(deps); }
};

using Access = esitest::CachedObject<Obj>;

void objDecr(void* o) {
    static_cast<Obj*>(o)->refs--;
}
void objSet(void* o, void* e) {
    static_cast<Obj*>(o)->element = e;
}

class EsiCacheTest : public ::testing::Test {
   protected:
    void SetUp() override { osSetTime(10000); }
    void TearDown() override {
        esiCacheDestroy(cache_);
        for (auto& o : objs_) EXPECT_EQ(o->refs, 0) << o->id;  // the cache gave everything back
        osSetTime(0);
    }
    EsiCache* make(int32_t maxSize, bool expiry = true) {
        cache_ = esiCacheCreate("responseCache", Access::id, Access::size, Access::deps,
                                expiry ? Access::expire : nullptr, Access::incr, objDecr, nullptr,
                                objSet, maxSize);
        return cache_;
    }
    Obj* obj(const std::string& id, int32_t size, int64_t expire,
             std::vector<std::string> groups = {}) {
        objs_.push_back(std::make_unique<Obj>(id, size, expire, std::move(groups)));
        return objs_.back().get();
    }
    bool cached(const char* id) {
        void* o = esiCacheObtainObj(cache_, id);
        if (o != nullptr) esiCacheReleaseObj(cache_, o);
        return o != nullptr;
    }
    int groupMembers(const char* name) {
        auto* g =
            static_cast<EsiGroup*>(esiHashGet(cache_->groupTable, name, esiHashCompute(name)));
        return g == nullptr ? -1 : esiListGetCount(g->members);
    }

    esitest::EsiLogCapture log_{5};
    EsiCache* cache_ = nullptr;
    std::vector<std::unique_ptr<Obj>> objs_;
};

// With a maximum of 100: 60 then 50 evicts the first; 101 is refused and evicts nothing.
TEST_F(EsiCacheTest, MaximumSizeEvictsSoonestAndRefusesTooBig) {
    ASSERT_NE(make(100), nullptr);
    Obj* a = obj("a", 60, 20000);
    Obj* b = obj("b", 50, 30000);
    ASSERT_EQ(esiCacheStoreObj(cache_, a), 0);
    EXPECT_EQ(a->refs, 1);
    EXPECT_EQ(a->element, esiHashGet(cache_->objectTable, "a", esiHashCompute("a")));
    ASSERT_EQ(esiCacheStoreObj(cache_, b), 0);
    EXPECT_EQ(a->refs, 0);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 50);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheStoreObj: evicting 'a'")) << log_.dump();

    Obj* c = obj("c", 101, 40000);
    EXPECT_EQ(esiCacheStoreObj(cache_, c), -1);
    EXPECT_EQ(c->refs, 0);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 1u);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 50);
    EXPECT_TRUE(
        log_.containsAt(5, "ESI: esiCacheStoreObj: object 'c' too big for cache: 101 > 100"));
    EXPECT_TRUE(cached("b"));
    EXPECT_FALSE(cached("a"));
    EXPECT_EQ(esiCacheGetNumObjs(cache_), 1);
}

// Equal expiration times are evicted in the order stored; objects without an
// expiration time cannot be evicted, and the store still succeeds.
TEST_F(EsiCacheTest, EvictionOrderAndUnevictableObjects) {
    make(100);
    Obj* x = obj("x", 30, 20000);
    Obj* y = obj("y", 30, 20000);
    Obj* forever = obj("forever", 30, 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, x), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, y), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, forever), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("z", 30, 20000)), 0);  // 120 > 100: x goes
    EXPECT_FALSE(cached("x"));
    EXPECT_TRUE(cached("y"));
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("big", 100, 50000)), 0);  // y and z go, forever stays
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 3u);
    EXPECT_TRUE(cached("forever"));
    EXPECT_TRUE(cached("big"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 130);
}

// Without a maximum nothing is refused and the total does not wrap at 2^31.
TEST_F(EsiCacheTest, NoMaximumAcceptsAnySizeWithoutWrapping) {
    make(0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(esiCacheStoreObj(cache_, obj("o" + std::to_string(i), INT32_MAX, 20000)), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 3LL * INT32_MAX);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 0u);
    esiCacheSetMaxSize(cache_, -5);  // negative: no limit either
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("o3", INT32_MAX, 20000)), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 4LL * INT32_MAX);
    esiCacheSetMaxSize(cache_, 10);  // takes effect at the next store
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("small", 10, 30000)), 0);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 10);
    EXPECT_EQ(esiCacheGetNumEvicts(cache_), 4u);
}

// A second object under an existing id replaces the first and its size.
TEST_F(EsiCacheTest, StoringUnderAnExistingIdReplaces) {
    make(1000);
    Obj* first = obj("page", 100, 20000, {"g"});
    Obj* second = obj("page", 40, 30000);
    ASSERT_EQ(esiCacheStoreObj(cache_, first), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, second), 0);
    EXPECT_EQ(first->refs, 0);
    EXPECT_EQ(second->refs, 1);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 40);
    EXPECT_EQ(esiCacheGetNumObjs(cache_), 1);
    EXPECT_EQ(esiListGetCount(first->deps), 0);  // its references left with it
    EXPECT_EQ(groupMembers("g"), -1);
    EXPECT_EQ(esiListGetCount(cache_->expirationList), 1);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheEleAddToObjHT: replacing 'page'"));
    void* got = esiCacheObtainObj(cache_, "page");
    EXPECT_EQ(got, second);
    EXPECT_EQ(second->refs, 2);
    esiCacheReleaseObj(cache_, got);
}

// A lookup at or after the expiration time removes the object: one expiry, one miss.
TEST_F(EsiCacheTest, LookupExpiresDueObjects) {
    make(0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("soon", 1, 10100)), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("later", 1, 10200)), 0);
    osSetTime(10099);
    EXPECT_TRUE(cached("soon"));
    osSetTime(10100);
    EXPECT_FALSE(cached("soon"));
    EXPECT_EQ(esiCacheGetNumExpires(cache_), 1u);
    EXPECT_EQ(esiCacheGetNumMisses(cache_), 1u);
    EXPECT_EQ(esiCacheGetNumHits(cache_), 1u);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheRemoveExpiredObjs: 'soon' expired"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 1);
    osSetTime(20000);
    EXPECT_FALSE(cached("nothing"));  // any lookup expires what is due
    EXPECT_EQ(esiCacheGetNumExpires(cache_), 2u);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 0);
    esiCacheResetCounters(cache_);
    EXPECT_EQ(
        esiCacheGetNumExpires(cache_) + esiCacheGetNumMisses(cache_) + esiCacheGetNumHits(cache_),
        0u);
}

// Without an expire-time callback nothing expires and the cached clock is not read.
TEST_F(EsiCacheTest, NoExpiryCallbackNeverReadsTheClock) {
    make(0, false);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("r", 1, 1)), 0);
    esiUpdateCurTime();
    int64_t before = esiGetCurTime();
    osSetTime(99999);
    EXPECT_TRUE(cached("r"));
    EXPECT_EQ(esiGetCurTime(), before);
    EXPECT_EQ(esiListGetCount(cache_->expirationList), 0);
}

// A group of three is invalidated at once; an unknown group counts a miss.
TEST_F(EsiCacheTest, InvalidateGroupRemovesEveryMember) {
    make(0);
    for (const char* id : {"m1", "m2", "m3"})
        ASSERT_EQ(esiCacheStoreObj(cache_, obj(id, 5, 20000, {"cat"})), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("other", 5, 20000, {"dog"})), 0);
    EXPECT_EQ(groupMembers("cat"), 3);
    esiCacheInvalidateGroup(cache_, "cat");
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 1u);
    EXPECT_EQ(esiCacheGetNumInvEles(cache_), 3u);
    EXPECT_EQ(esiCacheGetNumInvMisses(cache_), 0u);
    EXPECT_EQ(groupMembers("cat"), -1);
    EXPECT_FALSE(cached("m2"));
    EXPECT_TRUE(cached("other"));
    EXPECT_EQ(esiCacheGetCurSize(cache_), 5);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheInvalidateGroup: done invalidating 'cat'"));

    esiCacheInvalidateGroup(cache_, "nope");
    EXPECT_EQ(esiCacheGetNumInvReqs(cache_), 2u);
    EXPECT_EQ(esiCacheGetNumInvMisses(cache_), 1u);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheInvalidateGroup: 'nope' not found"));
}

// A group shared by two objects lives until its last member leaves; an object
// in two groups leaves both.
TEST_F(EsiCacheTest, SharedGroupsFollowTheirMembers) {
    make(0);
    Obj* a = obj("a", 1, 20000, {"shared", "onlyA"});
    Obj* b = obj("b", 1, 30000, {"shared"});
    ASSERT_EQ(esiCacheStoreObj(cache_, a), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, b), 0);
    EXPECT_EQ(groupMembers("shared"), 2);
    esiCacheInvalidateGroup(cache_, "onlyA");  // removes a from both groups
    EXPECT_EQ(groupMembers("shared"), 1);
    EXPECT_EQ(groupMembers("onlyA"), -1);
    EXPECT_EQ(a->refs, 0);
    osSetTime(30000);
    EXPECT_FALSE(cached("b"));  // b expires: the shared group goes with it
    EXPECT_EQ(groupMembers("shared"), -1);
    EXPECT_EQ(cache_->groupTable->count, 0);
}

struct ScanLog {
    std::vector<std::string> seen;
    int flags;
};
int visit(void* o, void* arg) {
    auto* log = static_cast<ScanLog*>(arg);
    log->seen.push_back(static_cast<Obj*>(o)->id);
    return log->flags;
}

// Scans go in expiration order; 2 visits all, 3 removes all, 0 stops after one.
TEST_F(EsiCacheTest, ScanFlags) {
    make(0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("third", 1, 30000)), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("first", 1, 10500)), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("second", 1, 20000)), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("never", 1, 0)), 0);  // not on the expiration list
    std::vector<std::string> order{"first", "second", "third"};

    ScanLog all{{}, ESI_CACHE_SCAN_CONTINUE};
    esiCacheScan(cache_, visit, &all);
    EXPECT_EQ(all.seen, order);
    ScanLog one{{}, 0};
    esiCacheScan(cache_, visit, &one);
    EXPECT_EQ(one.seen, std::vector<std::string>{"first"});
    ScanLog removeOne{{}, ESI_CACHE_SCAN_REMOVE};
    esiCacheScan(cache_, visit, &removeOne);
    EXPECT_EQ(removeOne.seen, std::vector<std::string>{"first"});
    EXPECT_FALSE(cached("first"));
    ScanLog removeAll{{}, ESI_CACHE_SCAN_REMOVE | ESI_CACHE_SCAN_CONTINUE};
    esiCacheScan(cache_, visit, &removeAll);
    EXPECT_EQ(removeAll.seen, (std::vector<std::string>{"second", "third"}));
    EXPECT_EQ(esiCacheGetNumObjs(cache_), 1);
    EXPECT_TRUE(cached("never"));
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheScan: beginning scan ..."));
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheScan: completed scan"));
}

struct WalkLog {
    std::vector<std::string> seen;
    std::string decline;  // declined once, when first offered
};
bool walkVisit(void* o, const char* id, size_t idLength, void* arg) {
    auto* log = static_cast<WalkLog*>(arg);
    EXPECT_EQ(std::string(id, idLength), static_cast<Obj*>(o)->id);
    if (id == log->decline) {
        log->decline.clear();
        return false;
    }
    log->seen.push_back(id);
    return true;
}

// A batched walk resumes where it stopped while the cache changes between
// batches: the next element removed, an id replaced, a newer object stored
// in the middle, a declined element offered again; what was stored before the
// walk began and stays is seen once, in expiration order; nothing newer is.
TEST_F(EsiCacheTest, BatchedWalkResumesAcrossChanges) {
    make(0);
    for (int i = 1; i <= 6; ++i)
        ASSERT_EQ(esiCacheStoreObj(cache_, obj("e" + std::to_string(i), 1, 10000 + i * 100,
                                               {i == 3 ? "three" : "rest"})),
                  0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("never", 1, 0)), 0);  // not on the expiration list
    EsiCacheCursor walk;
    esiCacheCursorOpen(cache_, &walk);
    WalkLog log;
    EXPECT_TRUE(esiCacheCursorVisit(&walk, walkVisit, &log, 2));
    EXPECT_EQ(log.seen, (std::vector<std::string>{"e1", "e2"}));

    esiCacheInvalidateGroup(cache_, "three");                      // the cursor's next element
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("e5", 1, 10450)), 0);   // replaced, still after e4
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("new", 1, 10420)), 0);  // stored after the opening
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("e1", 1, 20000)), 0);   // seen, now last
    log.decline = "e6";
    EXPECT_TRUE(esiCacheCursorVisit(&walk, walkVisit, &log, 100));
    EXPECT_FALSE(esiCacheCursorVisit(&walk, walkVisit, &log, 100));
    EXPECT_EQ(log.seen, (std::vector<std::string>{"e1", "e2", "e4", "e6"}));
    EXPECT_FALSE(esiCacheCursorVisit(&walk, walkVisit, &log, 100));  // over stays over
    esiCacheCursorClose(&walk);
    EXPECT_EQ(cache_->cursors, nullptr);

    // two walks open at once; emptying the cache ends both, closing in any order
    EsiCacheCursor first, second;
    esiCacheCursorOpen(cache_, &first);
    esiCacheCursorOpen(cache_, &second);
    WalkLog one, two;
    EXPECT_TRUE(esiCacheCursorVisit(&first, walkVisit, &one, 1));
    esiCacheInvalidate(cache_);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("after", 1, 10300)), 0);
    EXPECT_FALSE(esiCacheCursorVisit(&first, walkVisit, &one, 100));
    EXPECT_FALSE(esiCacheCursorVisit(&second, walkVisit, &two, 100));
    EXPECT_EQ(one.seen, std::vector<std::string>{"e2"});
    EXPECT_TRUE(two.seen.empty());
    esiCacheCursorClose(&first);
    EXPECT_EQ(cache_->cursors, &second);
    esiCacheCursorClose(&second);
    EXPECT_EQ(cache_->cursors, nullptr);
    EXPECT_TRUE(log_.containsAt(5, "ESI: esiCacheScan: beginning scan ..."));
}

// Invalidating everything releases every object and group but keeps the counters.
TEST_F(EsiCacheTest, InvalidateAllEmptiesEverything) {
    make(0);
    for (int i = 0; i < 40; ++i)  // enough to grow the object table
        ASSERT_EQ(esiCacheStoreObj(cache_, obj("o" + std::to_string(i), 3, i % 2 ? 20000 : 0,
                                               {"g" + std::to_string(i % 5)})),
                  0);
    EXPECT_TRUE(cached("o7"));
    esiCacheInvalidate(cache_);
    EXPECT_EQ(esiCacheGetCurSize(cache_), 0);
    EXPECT_EQ(esiCacheGetNumObjs(cache_), 0);
    EXPECT_EQ(cache_->groupTable->count, 0);
    EXPECT_EQ(esiListGetCount(cache_->expirationList), 0);
    EXPECT_EQ(esiCacheGetNumHits(cache_), 1u);
    for (auto& o : objs_) EXPECT_EQ(o->refs, 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, objs_[3].get()), 0);  // usable again
    EXPECT_TRUE(cached("o3"));
}

}  // namespace

namespace {

EsiCache* watched = nullptr;
int writtenUnderLock = 0;
int written = 0;

void debugWatchingTheLock(const char* format, ...) ESI_PRINTF(1, 2);
void debugWatchingTheLock(const char* format, ...) {
    // the log callback may block on its file: the cache's lock must be free
    if (pthread_mutex_trylock(&watched->lock->mutex) == 0)
        pthread_mutex_unlock(&watched->lock->mutex);
    else
        ++writtenUnderLock;
    ++written;
    va_list args;
    va_start(args, format);
    esitest::record(5, format, args);
    va_end(args);
}

// Messages made under the cache's lock reach the log only after it is
// released, complete and in their order.
TEST_F(EsiCacheTest, NoLogWriteUnderTheLock) {
    make(100);
    watched = cache_;
    EsiCallbacks& cb = esitest::callbacks();
    auto saved = cb.debug;
    cb.debug = debugWatchingTheLock;
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("a", 60, 20000, {"g"})), 0);
    ASSERT_EQ(esiCacheStoreObj(cache_, obj("b", 50, 30000)), 0);
    esiCacheInvalidateGroup(cache_, "g");
    EXPECT_TRUE(cached("b"));
    cb.debug = saved;
    EXPECT_GT(written, 20);
    EXPECT_EQ(writtenUnderLock, 0);
    std::vector<std::string> lines = log_.at(5);
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("ESI: esiCacheEleCreate: 'b'"), at("ESI: esiCacheStoreObj: evicting 'a'"));
    EXPECT_LT(at("ESI: esiCacheStoreObj: evicting 'a'"), at("ESI: esiCacheEleAdd: adding 'b'"));
    EXPECT_LT(at("ESI: esiCacheEleAdd: adding 'b'"), (long)lines.size());
}

}  // namespace
