// The ESI processor's shared caches and its markup parser.
//
//   esi_bench [benchmark flags]
//
// Cache: 10 000 ids, each thread doing 95 % lookup+release and 5 % store of a
// fresh object, against a reference of one std::mutex around an
// std::unordered_map of std::shared_ptr doing the same work (its eviction in
// the same first-in, first-out order); at 1, 4, 16 and 64 threads, with no
// size limit and with a limit of half the working set. Parser: MB/s of cutting
// a 4 MiB page (an include every 4 KiB, a comment every 16 KiB) and a page 8
// times larger. The pairs are measured in rounds (ESI_BENCH_ROUNDS, 3 by
// default), one after the other, and a table at the end gives the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "esi/esiCache.h"
#include "esi/esiResponse.h"
#include "esi/esiUtil.h"

namespace {

constexpr int IDS = 10000;
constexpr int32_t OBJ_SIZE = 100;
// 10 000 ids of 100 bytes make a working set of 1 000 000, so this limit is 500 000, which is room
// for 5 000 objects when only their declared sizes count.
constexpr int32_t HALF_WORKING_SET = IDS * OBJ_SIZE / 2;
constexpr int64_t FAR_FUTURE = 4102444800LL;  // 2100: nothing expires during a run

// Takes any log message and drops it; main puts it in all six logging slots, so library messages
// don't mix with the results.
void quiet(const char* format, ...) ESI_PRINTF(1, 2);
void quiet(const char*, ...) {}

// The vector is built once, under the language's guard for local statics, and never changes
// afterwards, so threads may share references to its strings without a lock.
const std::vector<std::string>& ids() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> v;
        for (int i = 0; i < IDS; ++i) v.push_back("GET_http_/page/" + std::to_string(i));
        return v;
    }();
    return all;
}

// A fast per-thread random number (xorshift).
struct Rng {
    uint64_t s;
    // A xorshift state of 0 would stay 0 for good; the + 1 turns seed 0 into state 1. The
    // multiplication spreads the small, neighbouring seeds that the threads use.
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return (uint32_t)s;
    }
};

/* ours: an EsiCache whose owner keeps plain counts, as responses do */

struct Obj {
    std::string id;
    int32_t size;
    // A plain int, not an atomic: the benchmark threads change it only through calls into the
    // cache, so the count is right only if the cache never runs objIncr and objDecr for one object
    // at the same time.
    int refs = 1;
    explicit Obj(const std::string& i) : id(i), size(OBJ_SIZE) {}
};
// The pointer belongs to the object and is valid only as long as the object is.
const char* objId(void* o) {
    return static_cast<Obj*>(o)->id.c_str();
}
int32_t objSize(void* o) {
    return static_cast<Obj*>(o)->size;
}
int64_t objExpire(void*) {
    return FAR_FUTURE;
}
void objIncr(void* o) {
    static_cast<Obj*>(o)->refs++;
}
// Whoever drops the last reference deletes the object, so it must have come from new, as in
// ourStore, and must not be touched after a release.
void objDecr(void* o) {
    auto* obj = static_cast<Obj*>(o);
    if (--obj->refs == 0) delete obj;
}

// One cache for all threads of a run. Thread 0 creates it before the timed loop and destroys it
// after; the library holds all threads at the start and at the end of that loop, so no other
// thread sees it half built or gone.
EsiCache* ourCache = nullptr;
// Gathers what the loops read, so that the compiler cannot drop the lookups' results as unused.
std::atomic<int64_t> sink{0};

void ourStore(const std::string& id) {
    auto* o = new Obj(id);
    (void)esiCacheStoreObj(ourCache, o);
    esiCacheReleaseObj(ourCache, o);  // the creator's reference
}

void cacheEsi(benchmark::State& state, bool evict) {
    if (state.thread_index() == 0) {
        ourCache = esiCacheCreate("responseCache", objId, objSize, nullptr, objExpire, objIncr,
                                  objDecr, nullptr, nullptr, evict ? HALF_WORKING_SET : 0);
        // Filling the cache beforehand means that the timed loop starts on a populated cache and
        // not on a run of misses.
        for (const std::string& id : ids()) ourStore(id);
    }
    // Seeded by thread index alone, so thread i draws the same sequence here and in
    // cacheReference, and both sides face the same requests.
    Rng rng((uint64_t)state.thread_index() + 1);
    int64_t read = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        const std::string& id = ids()[r % IDS];
        // The id comes from the whole number modulo 10 000, the operation from its upper 16 bits,
        // which keeps the two choices nearly independent. With r = 6225927, the id index is 5927
        // and r >> 16 is 95, which is not below 95, so this is a store.
        if ((r >> 16) % 100 < 95) {
            void* o = esiCacheObtainObj(ourCache, id.c_str());
            // Null is a miss, which is expected with the size limit on; it is not followed by a
            // store. An object that was found must be released, after the last read of it.
            if (o != nullptr) {
                read += static_cast<Obj*>(o)->size;
                esiCacheReleaseObj(ourCache, o);
            }
        } else {
            ourStore(id);
        }
    }
    sink += read;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        esiCacheDestroy(ourCache);
        ourCache = nullptr;
    }
}

/* the reference: one mutex, an unordered_map of shared_ptr, FIFO eviction */

struct RefObj {
    std::string id;
    int32_t size;
    explicit RefObj(const std::string& i) : id(i), size(OBJ_SIZE) {}
};

// The map and the list describe the same entries: each key has exactly one node in the list, and
// size is the sum of the stored objects' sizes. Each entry keeps the iterator to its node, so a
// replacement unlinks it without a search.
struct RefCache {
    struct Entry {
        std::shared_ptr<RefObj> obj;
        std::list<std::string>::iterator order;
    };
    std::mutex mutex;
    std::unordered_map<std::string, Entry> map;
    std::list<std::string> order;  // oldest first
    int64_t size = 0;
    int64_t max = 0;

    // The shared_ptr is copied while the lock is held, so the caller's object survives a later
    // eviction. A lookup leaves the order alone, which keeps eviction first in, first out.
    std::shared_ptr<RefObj> get(const std::string& id) {
        std::lock_guard<std::mutex> guard(mutex);
        auto it = map.find(id);
        return it != map.end() ? it->second.obj : nullptr;
    }
    void put(std::shared_ptr<RefObj> obj) {
        std::lock_guard<std::mutex> guard(mutex);
        // A max of 0 means no limit. The test for an empty list ends the loop for an object larger
        // than max, which is then stored alone. After the initial fill with a limit of 500 000,
        // ids 5 000 to 9 999 remain.
        while (max > 0 && size + obj->size > max && !order.empty()) {
            auto victim = map.find(order.front());
            // The size is read before the erase, which may free the object and makes the iterator
            // invalid.
            size -= victim->second.obj->size;
            map.erase(victim);
            order.pop_front();
        }
        // Looked up only now, because the eviction above may have removed this very id.
        auto it = map.find(obj->id);
        if (it != map.end()) {
            size -= it->second.obj->size;
            // The list node goes first, since the iterator to it is stored in the map entry erased
            // next.
            order.erase(it->second.order);
            map.erase(it);
        }
        order.push_back(obj->id);
        size += obj->size;
        // The key is copied out first because obj is moved from in the same call, and the order in
        // which arguments are evaluated is not fixed. The node pushed above is the last one, which
        // std::prev finds.
        std::string key = obj->id;
        map.emplace(std::move(key), Entry{std::move(obj), std::prev(order.end())});
    }
};

RefCache* refCache = nullptr;

// Follows cacheEsi step by step; a change to the work in one loop must be made in the other too,
// or the ratio in the table loses its meaning.
void cacheReference(benchmark::State& state, bool evict) {
    if (state.thread_index() == 0) {
        refCache = new RefCache;
        refCache->max = evict ? HALF_WORKING_SET : 0;
        for (const std::string& id : ids()) refCache->put(std::make_shared<RefObj>(id));
    }
    Rng rng((uint64_t)state.thread_index() + 1);
    int64_t read = 0;
    for (auto _ : state) {
        uint32_t r = rng.next();
        const std::string& id = ids()[r % IDS];
        if ((r >> 16) % 100 < 95) {
            std::shared_ptr<RefObj> o = refCache->get(id);
            if (o != nullptr) read += o->size;
        } else {
            refCache->put(std::make_shared<RefObj>(id));
        }
    }
    sink += read;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete refCache;
        refCache = nullptr;
    }
}

/* the parser */

// An HTML-like page of about `bytes`: an include every 4 KiB, a comment every 16 KiB.
std::string makePage(size_t bytes) {
    std::string page;
    // The slack takes the overshoot of the last line and of a comment and an include after it, so
    // the string need not grow again.
    page.reserve(bytes + 256);
    // The thresholds advance by fixed steps, not from the current size, so the spacing does not
    // drift. A 4 MiB page gets 1 024 includes and 256 comments.
    size_t nextInclude = 4096, nextComment = 16384;
    for (int n = 0; page.size() < bytes; ++n) {
        page += "<div class=\"item\"><a href=\"/catalog/item?id=" + std::to_string(n) + "\">Item " +
                std::to_string(n) + "</a> <span>in stock</span></div>\n";
        if (page.size() >= nextComment) {
            page += "<!-- section " + std::to_string(n) + " <esi:include src=\"/not/this\"/> -->\n";
            nextComment += 16384;
        }
        if (page.size() >= nextInclude) {
            page += "<esi:include src=\"/fragment/" + std::to_string(n) +
                    "\" alt=\"/fallback\" onerror=\"continue\"/>\n";
            nextInclude += 4096;
        }
    }
    return page;
}

void parse(benchmark::State& state, int mebibytes) {
    // Keeps each page for later rounds and for repeated calls of this function. There is no lock,
    // so this benchmark must stay single-threaded, as main registers it.
    static std::map<int, std::string> pages;
    std::string& page = pages[mebibytes];
    if (page.empty()) page = makePage((size_t)mebibytes << 20);
    int64_t elements = 0;
    for (auto _ : state) {
        // Only esiResponseProcessBody is timed. Each iteration needs a fresh response, and
        // creating it, setting its body and releasing it are kept off the clock.
        state.PauseTiming();
        EsiResponse* response = esiResponseNew();
        esiResponseSetControl(response, esiControlCreate(nullptr, "content=\"ESI/1.0\""));
        if (esiResponseSetBody(response, page.data(), (int32_t)page.size()) != 0)
            state.SkipWithError("no memory");
        state.ResumeTiming();
        if (esiResponseProcessBody(response) != 0) state.SkipWithError("the page did not parse");
        state.PauseTiming();
        // Read before the release below, which may free the response and its list.
        elements = esiListGetCount(response->elements);
        esiResponseDecr(response);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)page.size());
    state.counters["elements"] = (double)elements;
}

// Collects the figures for the closing table.
class TableReporter : public benchmark::ConsoleReporter {
   public:
    std::map<std::string, double> rate;  // run name -> items/s or bytes/s
    std::map<std::string, double> time;  // run name -> real time per iteration, in its unit
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Failed runs and aggregates such as means are left out; main takes its own median.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // the table names runs without the "/min_time:..." part
            std::string name = run.benchmark_name();
            size_t at = name.find("/min_time:");
            // "cache/esi/evict:0/round:0/min_time:0.300/real_time/threads:4" becomes
            // "cache/esi/evict:0/round:0/real_time/threads:4". When no slash follows, find gives
            // npos and the erase runs to the end of the name.
            if (at != std::string::npos) name.erase(at, name.find('/', at + 1) - at);
            auto items = run.counters.find("items_per_second");
            auto bytes = run.counters.find("bytes_per_second");
            // The cache runs set only items and the parser runs only bytes, so one map can hold
            // both.
            if (items != run.counters.end()) rate[name] = items->second;
            if (bytes != run.counters.end()) rate[name] = bytes->second;
            // Stored in milliseconds for every run: the parser runs already report them, and the
            // cache runs use the default nanoseconds, so 250 becomes 0.00025.
            time[name] =
                run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1 : 1e-6);
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    static const EsiCallbacks table = [] {
        EsiCallbacks t{};
        t.err = t.warn = t.stats = t.detail = t.debug = t.trace = quiet;
        return t;
    }();
    if (esiUtilInit("QV-ESI", 10, 1, &table) != 0) return 1;
    // A/B in rounds: each round measures every pair one after the other, so
    // that a shared machine's drifting load treats both sides alike; the
    // table gives the median over the rounds.
    const char* roundsText = getenv("ESI_BENCH_ROUNDS");
    // Unset, not a number, zero or negative all give 3.
    int rounds = roundsText != nullptr && atoi(roundsText) > 0 ? atoi(roundsText) : 3;
    const int threadCounts[] = {1, 4, 16, 64};
    // Registration and the closing table both build names here, so that a figure is found again
    // under the name it ran with.
    auto cacheName = [](const char* impl, int evict, int round) {
        return std::string("cache/") + impl + "/evict:" + std::to_string(evict) +
               "/round:" + std::to_string(round);
    };
    auto parseName = [](int mebibytes, int round) {
        return "parse/" + std::to_string(mebibytes) + "MiB/round:" + std::to_string(round);
    };
    for (int round = 0; round < rounds; ++round) {
        for (int evict = 0; evict <= 1; ++evict) {
            for (int threads : threadCounts) {
                // UseRealTime and Threads add "/real_time/threads:N" to the name, which the
                // table's suffix has to match.
                benchmark::RegisterBenchmark(cacheName("esi", evict, round).c_str(), cacheEsi,
                                             evict != 0)
                    ->Threads(threads)
                    ->UseRealTime()
                    ->MinTime(0.3);
                benchmark::RegisterBenchmark(cacheName("reference", evict, round).c_str(),
                                             cacheReference, evict != 0)
                    ->Threads(threads)
                    ->UseRealTime()
                    ->MinTime(0.3);
            }
        }
        for (int mebibytes : {4, 32})
            benchmark::RegisterBenchmark(parseName(mebibytes, round).c_str(), parse, mebibytes)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.5);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    // the median of one figure over the rounds; 0 when it was not run
    auto median = [&](const std::map<std::string, double>& figures,
                      const std::function<std::string(int)>& name) {
        std::vector<double> values;
        // A round that was filtered out or failed has no figure and is passed over.
        for (int round = 0; round < rounds; ++round) {
            auto it = figures.find(name(round));
            if (it != figures.end()) values.push_back(it->second);
        }
        if (values.empty()) return 0.0;
        std::sort(values.begin(), values.end());
        // Three rounds of 3, 5 and 9 give the middle one, 5; two rounds of 3 and 5 give their
        // mean, 4.
        return values.size() % 2 ? values[values.size() / 2]
                                 : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    };
    printf(
        "\nCache, operations per second (95 %% lookup+release, 5 %% store, 10 000 ids), median of %d rounds\n",
        rounds);
    printf("| threads | eviction | EsiCache | reference | ratio |\n|---|---|---|---|---|\n");
    for (int evict = 0; evict <= 1; ++evict) {
        for (int threads : threadCounts) {
            std::string suffix = "/real_time/threads:" + std::to_string(threads);
            double ours =
                median(reporter.rate, [&](int r) { return cacheName("esi", evict, r) + suffix; });
            double ref = median(reporter.rate,
                                [&](int r) { return cacheName("reference", evict, r) + suffix; });
            // Leaves out a row when a side has no figures, for instance under a benchmark filter,
            // and so avoids dividing by zero.
            if (ours == 0 || ref == 0) continue;
            printf("| %d | %s | %.2f M/s | %.2f M/s | %.2f |\n", threads,
                   evict ? "half the working set" : "none", ours / 1e6, ref / 1e6, ours / ref);
        }
    }
    double small = median(reporter.rate, [&](int r) { return parseName(4, r); });
    double large = median(reporter.rate, [&](int r) { return parseName(32, r); });
    double tSmall = median(reporter.time, [&](int r) { return parseName(4, r); });
    double tLarge = median(reporter.time, [&](int r) { return parseName(32, r); });
    if (small > 0 && large > 0) {
        printf("\nParser (an include every 4 KiB, a comment every 16 KiB)\n");
        printf("| page | MB/s | ms per page |\n|---|---|---|\n");
        // The rate is per CPU second, as these runs don't use UseRealTime, while the time per page
        // is wall-clock time, so the two columns need not agree exactly.
        printf("| 4 MiB | %.0f | %.2f |\n| 32 MiB | %.0f | %.2f |\n", small / 1e6, tSmall,
               large / 1e6, tLarge);
        // The ratio is only printed; passing the bound does not change the exit status.
        printf("32 MiB page time / 4 MiB page time: %.2f (8 is linear; the bound is 10)\n",
               tLarge / tSmall);
    }
    benchmark::Shutdown();
    return 0;
}
