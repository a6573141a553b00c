// A thread-safe cache of reference-counted objects keyed by a string id, with
// a size limit, expiry, eviction in expiration order and dependency groups.
// It knows its objects only through the callbacks given at creation.
//
// Locking: one EsiLock per cache guards everything in it. The owner's incr and
// decr run only under that lock, so an owner may keep plain reference counts
// as long as it changes them only through the cache. The id, hash, size and
// expiry of an object are read before the lock is taken; nothing under it
// does I/O (log messages made under it are written after its release).
// Counters are read without the lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "esi/esiHash.h"
#include "esi/esiList.h"
#include "esi/esiLock.h"

struct EsiCacheEle;
struct EsiCacheCursor;
struct EsiGroup;

using EsiCacheGetIdFunc = const char* (*)(void* obj);
using EsiCacheGetSizeFunc = int32_t (*)(void* obj);
using EsiCacheGetDepsFunc = EsiList* (*)(void* obj);   // EsiList of EsiGroupRef, or null
using EsiCacheGetExpireFunc = int64_t (*)(void* obj);  // calendar time; 0: never
using EsiCacheRefFunc = void (*)(void* obj);
using EsiCacheGetObjFunc = void* (*)(void* element);
using EsiCacheSetObjFunc = void (*)(void* obj, void* element);

// Visitor of a scan; bit 1 of the result destroys the element, bit 2 goes on.
using EsiCacheVisitFunc = int (*)(void* obj, void* argument);
inline constexpr int ESI_CACHE_SCAN_REMOVE = 1;
inline constexpr int ESI_CACHE_SCAN_CONTINUE = 2;
// Visitor of a batched walk, under the cache's lock: the object and its id
// (idLength bytes before the terminator). true: taken, go on; false: the
// batch ends before this element, and the next batch offers it again.
using EsiCacheIdVisitFunc = bool (*)(void* obj, const char* id, size_t idLength, void* argument);

struct EsiCache {
    const char* name;           // not copied
    EsiLock* lock;              // guards everything below
    EsiHashTable* objectTable;  // id -> EsiCacheEle
    EsiHashTable* groupTable;   // group name -> EsiGroup
    EsiList* expirationList;    // EsiCacheEle ascending by expiration
    EsiCacheGetIdFunc getCacheId;
    EsiCacheGetSizeFunc getSize;          // never null
    EsiCacheGetDepsFunc getDependencies;  // or null
    EsiCacheGetExpireFunc getExpireTime;  // or null: nothing expires, the clock is not read
    EsiCacheRefFunc incr;
    EsiCacheRefFunc decr;
    EsiCacheGetObjFunc getObject;  // for the owner; the cache never calls it
    EsiCacheSetObjFunc setObject;  // or null
    uint64_t lastStamp;            // of the element stored last
    EsiCacheCursor* cursors;       // the batched walks open on this cache
    // Written under the lock, read without it.
    std::atomic<int64_t> curSize;  // 64 bits: a cache without a maximum cannot wrap
    std::atomic<int32_t> maxSize;  // 0 or negative: no limit
    std::atomic<int32_t> numObjs;  // elements in the object table
    std::atomic<uint64_t> hits, misses, expires, evicts, invReqs, invEles, invMisses;
};

struct EsiCacheEle {
    EsiCache* cache;
    void* obj;
    const char* key;  // the object's id (borrowed from the object)
    uint32_t hash;
    int32_t size;
    int64_t expiration;         // 0: not on the expiration list
    EsiListEle* expirationEle;  // position on the expiration list, or null
    uint8_t inObjHT;
    uint8_t added;
    uint8_t inGroups;  // its references were bound (undone by Remove)
    uint64_t stamp;    // the cache's lastStamp when it was stored, counting it
    size_t keyLength;  // strlen(key), taken before the lock
};

// A walk of the expiration list in batches, owned by the walker (a stack
// record will do). While it is open the cache knows it and steps it past
// every element it unlinks, so that the walk resumes safely after the lock
// was released between batches.
struct EsiCacheCursor {
    EsiCache* cache;
    EsiListEle* next;          // the element to visit next; null: the walk is over
    uint64_t lastStamp;        // elements stored after the walk opened are passed over
    EsiCacheCursor* prevOpen;  // the cache's list of open cursors
    EsiCacheCursor* nextOpen;
};

struct EsiGroup {
    char* name;  // owned
    uint32_t hash;
    EsiCache* cache;
    int32_t refCount;  // one per member plus temporary holds
    EsiList* members;  // EsiCacheEle, in joining order
};

// One dependency of a cached object ("depid"); owned by the object's list.
struct EsiGroupRef {
    char* name;             // owned
    EsiGroup* group;        // bound while the object is cached, else null
    EsiListEle* memberEle;  // the object's place in group->members
};

// A cache with zero counters, or null when anything cannot be allocated.
// getSize, getDependencies, getExpireTime, getObject and setObject may be null.
[[nodiscard]] EsiCache* esiCacheCreate(const char* name, EsiCacheGetIdFunc getCacheId,
                                       EsiCacheGetSizeFunc getSize,
                                       EsiCacheGetDepsFunc getDependencies,
                                       EsiCacheGetExpireFunc getExpireTime, EsiCacheRefFunc incr,
                                       EsiCacheRefFunc decr, EsiCacheGetObjFunc getObject,
                                       EsiCacheSetObjFunc setObject, int32_t maxSize);
int32_t esiCacheGetMaxSize(EsiCache* cache);
// A smaller maximum takes effect at the next store.
void esiCacheSetMaxSize(EsiCache* cache, int32_t size);
int64_t esiCacheGetCurSize(EsiCache* cache);
// Number of objects stored.
int32_t esiCacheGetNumObjs(EsiCache* cache);

// The object stored under id with one more reference for the caller (give it
// back with esiCacheReleaseObj), or null. Expired objects go first.
[[nodiscard]] void* esiCacheObtainObj(EsiCache* cache, const char* id);
// decr(obj) under the lock.
void esiCacheReleaseObj(EsiCache* cache, void* obj);
// Stores obj under its id, replacing an older object with that id and
// evicting in expiration order to stay under the maximum. 0, or -1 when the
// object is too big or memory runs out; after -1 the cache holds no reference.
[[nodiscard]] int esiCacheStoreObj(EsiCache* cache, void* obj);
// Removes everything; the counters stay.
void esiCacheInvalidate(EsiCache* cache);
// Removes every member of the named group.
void esiCacheInvalidateGroup(EsiCache* cache, const char* name);
// Visits the elements that have an expiration time, soonest first. The
// visitor runs under the cache's lock: it must not call into this cache nor do
// socket I/O (a gatherer copies what it needs and writes after the scan).
void esiCacheScan(EsiCache* cache, EsiCacheVisitFunc visitor, void* argument);

// A scan that holds the lock for one bounded batch at a time, for walks of
// a large cache that page requests must not wait for. It visits, soonest
// expiration first, the elements that were stored when the cursor was opened
// and are still stored when the walk reaches them, each at most once; what is
// stored after the opening is passed over (a replaced object's new element
// too), what is removed before the walk reaches it is not visited.
// Open positions the cursor at the head and registers it with the cache;
// every open cursor must be closed before the cache is destroyed.
void esiCacheCursorOpen(EsiCache* cache, EsiCacheCursor* cursor);
// One batch under the lock: walks at most `limit` elements from the cursor
// (passed-over ones count), calling the visitor on each until it declines
// one. True while elements remain to walk.
[[nodiscard]] bool esiCacheCursorVisit(EsiCacheCursor* cursor, EsiCacheIdVisitFunc visitor,
                                       void* argument, int32_t limit);
// Unregisters the cursor; accepts one that was never opened on a cache (null cache).
void esiCacheCursorClose(EsiCacheCursor* cursor);

uint64_t esiCacheGetNumHits(EsiCache* cache);
uint64_t esiCacheGetNumMisses(EsiCache* cache);
uint64_t esiCacheGetNumExpires(EsiCache* cache);
uint64_t esiCacheGetNumEvicts(EsiCache* cache);
uint64_t esiCacheGetNumInvReqs(EsiCache* cache);
uint64_t esiCacheGetNumInvEles(EsiCache* cache);
uint64_t esiCacheGetNumInvMisses(EsiCache* cache);
void esiCacheResetCounters(EsiCache* cache);

// Destroys every element (the owner's decr is called), the tables, the list
// and the lock. Accepts null.
void esiCacheDestroy(EsiCache* cache);

// A reference to the group `name`, unbound; null when memory runs out.
[[nodiscard]] EsiGroupRef* esiGroupRefCreate(const char* name);
const char* esiGroupRefGetName(EsiGroupRef* ref);
// A bound reference leaves its group (the cache's lock must be held then).
// Accepts null.
void esiGroupRefDestroy(EsiGroupRef* ref);
