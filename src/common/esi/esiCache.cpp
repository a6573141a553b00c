/*
 * Keeps reference-counted objects under string ids, limited by total size, expiration time and
 * invalidation by group. A stored object gets an element that is linked into the object table,
 * into the expiration list if it has an expiration time, and into the member list of the groups
 * its dependencies name. What is specific to the objects comes from the functions given to
 * esiCacheCreate. Storing prepares the element without the lock and links it in eleAdd; expiry,
 * eviction, replacement and invalidation all end in eleRemove, which undoes the links and drops
 * the cache's hold. A caller that obtains an object has its own hold and must release it. Cursors
 * walk the expiration list in portions, and eleRemove moves them on when their next element goes.
 */
#include "esi/esiCache.h"

#include <cstring>

#include "esi/esiUtil.h"

namespace {

int32_t zeroSize(void* obj);
int compareExpiration(void* existing, void* added);
void bump(std::atomic<uint64_t>& counter);
EsiCacheEle* eleCreate(EsiCache* cache, void* obj);
void eleAdd(EsiCacheEle* ele, int* failed);
void eleRemove(EsiCacheEle* ele);
void eleDestroy(EsiCacheEle* ele);
void eleDestroyFromTable(void* ele);
void addToGroups(EsiCacheEle* ele);
void removeFromGroups(EsiCacheEle* ele);
EsiGroup* groupGet(EsiCache* cache, const char* name, uint32_t hash);
EsiGroup* groupCreate(EsiCache* cache, const char* name, uint32_t hash);
void groupDestroy(EsiGroup* group);
void groupDestroyFromTable(void* group);
void groupRelease(EsiGroup* group);
void removeExpired(EsiCache* cache);

// Stands in for a missing getSize, so that eleCreate can call it unchecked. Such objects count as
// 0 and do not fill the cache.
int32_t zeroSize(void* /*obj*/) {
    return 0;
}

// Compares instead of subtracting, because the difference of two 64-bit times may not fit in the
// int result.
int compareExpiration(void* existing, void* added) {
    int64_t a = static_cast<EsiCacheEle*>(existing)->expiration;
    int64_t b = static_cast<EsiCacheEle*>(added)->expiration;
    return a < b ? -1 : a > b ? 1 : 0;
}

// Counters change only under the cache's lock; the atomic lets getters read
// them without it, and a plain load and store avoids a locked instruction.
void bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// Everything the element needs from its object, read before the lock.
EsiCacheEle* eleCreate(EsiCache* cache, void* obj) {
    const char* key = cache->getCacheId(obj);
    ESI_DEBUG("ESI: esiCacheEleCreate: '%s'", esiStrVal(key));
    if (key == nullptr) return nullptr;
    auto* ele = static_cast<EsiCacheEle*>(esiMalloc(sizeof(EsiCacheEle)));
    if (ele == nullptr) return nullptr;
    ele->cache = cache;  // set by calloc: expirationEle, inObjHT, added, inGroups
    ele->obj = obj;
    // The key is borrowed from the object, not copied: it is valid only while the cache, or the
    // storing caller, holds the object.
    ele->key = key;
    ele->keyLength = strlen(key);
    ele->hash = esiHashCompute(key);
    // Size and expiration are fixed here. eleRemove then subtracts exactly what eleAdd added, even
    // if the object's own size has changed since.
    ele->size = cache->getSize(obj);
    // An expiration of 0 means that the object does not expire; eleAdd leaves it out of the
    // expiration list.
    ele->expiration = cache->getExpireTime != nullptr ? cache->getExpireTime(obj) : 0;
    return ele;
}

// Links a new element into the cache; the lock is held. *failed = 1 when it
// could not be entered in the object table or the expiration list: it is then
// removed again and the caller discards it.
void eleAdd(EsiCacheEle* ele, int* failed) {
    EsiCache* cache = ele->cache;
    ESI_DEBUG("ESI: esiCacheEleAdd: adding '%s'", ele->key);
    // The cache's own hold on the object, given back by decr in eleRemove. It is taken before any
    // step that can fail, so that the undo is the same for all of them.
    cache->incr(ele->obj);
    ele->added = 1;
    // The first stored element gets stamp 1. A cursor opened now remembers 1 and passes over the
    // element with stamp 2 that is stored during its walk.
    ele->stamp = ++cache->lastStamp;
    cache->curSize.store(cache->curSize.load(std::memory_order_relaxed) + ele->size,
                         std::memory_order_relaxed);

    /* object table */
    ESI_DEBUG("ESI: esiCacheEleAddToObjHT: adding '%s'", ele->key);
    int putFailed = 0;
    auto* older = static_cast<EsiCacheEle*>(
        esiHashPutChecked(cache->objectTable, ele->key, ele->hash, ele, &putFailed));
    if (putFailed) {
        *failed = 1;
        // inObjHT is still 0 here, so the undo leaves the table alone and an older element under
        // the same key stays in place.
        eleRemove(ele);
        return;
    }
    ele->inObjHT = 1;
    if (older != nullptr) {
        ESI_DEBUG("ESI: esiCacheEleAddToObjHT: replacing '%s'", ele->key);
        // With the flag cleared, eleRemove neither takes the new entry out of the table nor lowers
        // numObjs. One object replaced another, so a count of 5 stays 5.
        older->inObjHT = 0;  // the put took it out already
        eleDestroy(older);
    } else {
        cache->numObjs.store(cache->numObjs.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    }

    /* expiration list */
    if (ele->expiration != 0) {
        ele->expirationEle = esiListInsert(cache->expirationList, ele);
        ESI_DEBUG("ESI: esiCacheEleAddToExpirationChain: adding '%s'; expirationEle = '%x'",
                  ele->key, (unsigned)(uintptr_t)ele->expirationEle);
        // By now an older object with this key has been destroyed, so after this failure the id is
        // no longer in the cache at all.
        if (ele->expirationEle == nullptr) {
            *failed = 1;
            eleRemove(ele);
            return;
        }
    }

    /* groups */
    if (cache->getDependencies != nullptr) {
        // Set before the groups are joined, because addToGroups may stop half way; eleRemove must
        // still release the references already bound.
        ele->inGroups = 1;
        addToGroups(ele);
    }
    if (cache->setObject != nullptr) cache->setObject(ele->obj, ele);
}

// Binds each unbound reference of the object to its group, creating the group on first use. The
// reference records its group and its place in the member list, which is what esiGroupRefDestroy
// needs to undo it. Running out of memory here does not fail the store; the object is then only
// missing from the remaining groups.
void addToGroups(EsiCacheEle* ele) {
    EsiCache* cache = ele->cache;
    ESI_DEBUG("ESI: esiCacheEleAddToGroups: adding '%s' to groups", ele->key);
    EsiList* refs = cache->getDependencies(ele->obj);
    for (EsiListEle* at = esiListGetHead(refs); at != nullptr; at = esiListGetNext(at)) {
        auto* ref = static_cast<EsiGroupRef*>(esiListGetObj(at));
        if (ref == nullptr || ref->group != nullptr) continue;
        ESI_DEBUG("ESI: esiCacheEleAddToGroups: adding '%s' to group '%s'", ele->key, ref->name);
        uint32_t hash = esiHashCompute(ref->name);
        EsiGroup* group = groupGet(cache, ref->name, hash);
        if (group == nullptr) group = groupCreate(cache, ref->name, hash);
        if (group == nullptr) return;  // the remaining references stay unbound
        ESI_DEBUG("ESI: esiGroupAddMember: adding '%s' to '%s'", ele->key, group->name);
        EsiListEle* member = esiListAddTail(group->members, ele);
        if (member == nullptr) {
            // A count of 0 means that the group was created for this reference just now. Without
            // this it would stay in the table with no member to release it.
            if (group->refCount <= 0) groupDestroy(group);
            return;
        }
        group->refCount++;
        ref->group = group;
        ref->memberEle = member;
    }
}

// Undoes eleAdd; the lock is held.
void eleRemove(EsiCacheEle* ele) {
    // eleAdd sets added first, so an element that failed half way is undone too, and a second call
    // does nothing.
    if (!ele->added) return;
    EsiCache* cache = ele->cache;
    ESI_DEBUG("ESI: esiCacheEleRemove: removing '%s'", ele->key);
    cache->curSize.store(cache->curSize.load(std::memory_order_relaxed) - ele->size,
                         std::memory_order_relaxed);
    // The entry may be gone already, or belong to a newer element with the same key; only the flag
    // tells whether it is this element's to remove.
    if (ele->inObjHT) {
        ESI_DEBUG("ESI: esiCacheEleRemoveFromObjHT: '%s'", ele->key);
        esiHashPut(cache->objectTable, ele->key, ele->hash, nullptr);
        ele->inObjHT = 0;
        cache->numObjs.store(cache->numObjs.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
    }
    if (ele->expirationEle != nullptr) {
        ESI_DEBUG("ESI: esiCacheEleRemoveFromExpirationChain: removing '%s'; expirationEle = '%x'",
                  ele->key, (unsigned)(uintptr_t)ele->expirationEle);
        // a walk that would visit this element next goes on behind it
        for (EsiCacheCursor* cursor = cache->cursors; cursor != nullptr; cursor = cursor->nextOpen)
            if (cursor->next == ele->expirationEle) cursor->next = ele->expirationEle->next;
        esiListRemove(cache->expirationList, ele->expirationEle);
        ele->expirationEle = nullptr;
    }
    // Has to come before decr, since the references are read from the object, which decr may
    // destroy.
    if (ele->inGroups) {
        removeFromGroups(ele);
        ele->inGroups = 0;
    }
    ele->added = 0;
    cache->decr(ele->obj);  // may destroy the object and with it the key
}

// Destroying a reference also takes the element out of that group and frees the group after its
// last member. The object's reference list is empty afterwards.
void removeFromGroups(EsiCacheEle* ele) {
    ESI_DEBUG("ESI: esiCacheEleRemoveFromGroups: removing '%s' from groups", ele->key);
    EsiList* refs = ele->cache->getDependencies(ele->obj);
    if (refs == nullptr) return;
    // the references leave the object's list without its destructor running
    while (esiListGetHead(refs) != nullptr) {
        esiGroupRefDestroy(static_cast<EsiGroupRef*>(esiListRemoveHead(refs)));
    }
}

void eleDestroy(EsiCacheEle* ele) {
    ESI_DEBUG("ESI: esiCacheEleDestroy: '%s': %x", ele->key, (unsigned)(uintptr_t)ele);
    eleRemove(ele);
    esiFree(ele);
}

// The object table's destructor: its entry is already gone when this runs.
void eleDestroyFromTable(void* ele) {
    auto* element = static_cast<EsiCacheEle*>(ele);
    // Clearing the flag keeps eleRemove from changing the table while it is being cleaned. As
    // eleRemove then skips the count too, numObjs is lowered here.
    if (element->inObjHT) {
        element->inObjHT = 0;
        EsiCache* cache = element->cache;
        cache->numObjs.store(cache->numObjs.load(std::memory_order_relaxed) - 1,
                             std::memory_order_relaxed);
    }
    eleDestroy(element);
}

EsiGroup* groupGet(EsiCache* cache, const char* name, uint32_t hash) {
    ESI_DEBUG("ESI: esiGroupGet: getting '%s'", name);
    return static_cast<EsiGroup*>(esiHashGet(cache->groupTable, name, hash));
}

// A group with no members and count 0, entered in the group table.
EsiGroup* groupCreate(EsiCache* cache, const char* name, uint32_t hash) {
    ESI_DEBUG("ESI: esiGroupCreate: '%s'", name);
    auto* group = static_cast<EsiGroup*>(esiMalloc(sizeof(EsiGroup)));
    if (group == nullptr) return nullptr;
    group->name = esiStrDup(name);
    // Created without a destructor: the group only points to its members, and freeing the list
    // must not free the elements.
    group->members = esiListCreate(nullptr, nullptr);
    group->hash = hash;
    group->cache = cache;  // set by calloc: refCount
    // Starts as failed, so that a missing name or member list takes the same clean-up as a failed
    // table entry.
    int failed = 1;
    if (group->name != nullptr && group->members != nullptr)
        esiHashPutChecked(cache->groupTable, group->name, hash, group, &failed);
    if (failed) {
        esiListDestroy(group->members);
        esiFree(group->name);
        esiFree(group);
        return nullptr;
    }
    return group;
}

// Takes the group out of its table and frees it.
void groupDestroy(EsiGroup* group) {
    ESI_DEBUG("ESI: esiGroupDestroy: destroying '%s'", group->name);
    // The entry goes first, because the lookup still needs the group's name, which is freed next.
    esiHashPut(group->cache->groupTable, group->name, group->hash, nullptr);
    groupDestroyFromTable(group);
}

// The group table's destructor: frees a group whose entry is already gone.
void groupDestroyFromTable(void* g) {
    // References bound to the group are not reset here, so its members must have been removed
    // before.
    auto* group = static_cast<EsiGroup*>(g);
    esiListDestroy(group->members);
    esiFree(group->name);
    esiFree(group);
}

// refCount is one for each bound reference, plus the temporary hold of esiCacheInvalidateGroup.
void groupRelease(EsiGroup* group) {
    if (--group->refCount <= 0) groupDestroy(group);
}

// From the head of the expiration list while the time has come; the lock is held.
void removeExpired(EsiCache* cache) {
    // The list begins with what expires first, so the walk can stop at the first element still to
    // come. An element whose expiration equals the current time is removed as well.
    int64_t now = esiGetCurTime();
    for (;;) {
        auto* ele = static_cast<EsiCacheEle*>(esiListGetObj(esiListGetHead(cache->expirationList)));
        if (ele == nullptr || ele->expiration > now) return;
        ESI_DEBUG("ESI: esiCacheRemoveExpiredObjs: '%s' expired", ele->key);
        eleDestroy(ele);
        bump(cache->expires);
    }
}

}  // namespace

EsiCache* esiCacheCreate(const char* name, EsiCacheGetIdFunc getCacheId,
                         EsiCacheGetSizeFunc getSize, EsiCacheGetDepsFunc getDependencies,
                         EsiCacheGetExpireFunc getExpireTime, EsiCacheRefFunc incr,
                         EsiCacheRefFunc decr, EsiCacheGetObjFunc getObject,
                         EsiCacheSetObjFunc setObject, int32_t maxSize) {
    // The braces zero the counters and pointers, which lets esiCacheDestroy take apart a cache
    // that was only partly built.
    auto* cache = new (std::nothrow) EsiCache{};
    if (cache == nullptr) {
        ESI_ERROR("ESI: esiMalloc: malloc failure");
        return nullptr;
    }
    cache->name = name;
    cache->lock = esiLockCreate(name);
    cache->objectTable = esiHashTableCreate(eleDestroyFromTable);
    cache->groupTable = esiHashTableCreate(groupDestroyFromTable);
    cache->expirationList = esiListCreate(compareExpiration, nullptr);
    if (cache->lock == nullptr || cache->objectTable == nullptr || cache->groupTable == nullptr ||
        cache->expirationList == nullptr) {
        esiCacheDestroy(cache);
        return nullptr;
    }
    // getCacheId, incr and decr are called without a check and must be given. getDependencies,
    // getExpireTime and setObject may be null, which switches off groups, expiry or the notice to
    // the object.
    cache->getCacheId = getCacheId;
    cache->getSize = getSize != nullptr ? getSize : zeroSize;
    cache->getDependencies = getDependencies;
    cache->getExpireTime = getExpireTime;
    cache->incr = incr;
    cache->decr = decr;
    cache->getObject = getObject;
    cache->setObject = setObject;
    cache->maxSize.store(maxSize, std::memory_order_relaxed);
    return cache;
}

int32_t esiCacheGetMaxSize(EsiCache* cache) {
    return cache->maxSize.load(std::memory_order_relaxed);
}

// Evicts nothing itself: a smaller maximum takes effect at the next store. A value of 0 or less
// means no limit.
void esiCacheSetMaxSize(EsiCache* cache, int32_t size) {
    cache->maxSize.store(size, std::memory_order_relaxed);
}

int64_t esiCacheGetCurSize(EsiCache* cache) {
    return cache->curSize.load(std::memory_order_relaxed);
}

int32_t esiCacheGetNumObjs(EsiCache* cache) {
    return cache->numObjs.load(std::memory_order_relaxed);
}

// Returns the object with a hold for the caller, to be given back with esiCacheReleaseObj, or null
// on a miss.
void* esiCacheObtainObj(EsiCache* cache, const char* id) {
    if (cache == nullptr || id == nullptr) return nullptr;
    uint32_t hash = esiHashCompute(id);
    if (cache->getExpireTime != nullptr) esiUpdateCurTime();
    EsiLockGuard guard(cache->lock, "cacheObtainObj");
    // Expired objects go before the lookup, so a request for one counts both as an expiry and as a
    // miss.
    if (cache->getExpireTime != nullptr) removeExpired(cache);
    auto* ele = static_cast<EsiCacheEle*>(esiHashGet(cache->objectTable, id, hash));
    if (ele == nullptr) {
        bump(cache->misses);
        return nullptr;
    }
    // Taken under the lock: otherwise another thread could remove the element and destroy the
    // object before the caller has its hold.
    cache->incr(ele->obj);
    bump(cache->hits);
    return ele->obj;
}

// If the object has left the cache in the meantime, this may be the last hold and destroy it.
void esiCacheReleaseObj(EsiCache* cache, void* obj) {
    if (cache == nullptr || obj == nullptr) return;
    EsiLockGuard guard(cache->lock, "cacheReleaseObj");
    cache->decr(obj);
}

// Returns 0, or -1 when the object was not stored. The caller keeps its own hold in both cases.
int esiCacheStoreObj(EsiCache* cache, void* obj) {
    if (cache == nullptr || obj == nullptr) return -1;
    EsiCacheEle* ele = eleCreate(cache, obj);
    if (ele == nullptr) return -1;
    int failed = 0;
    {
        EsiLockGuard guard(cache->lock, "cacheStoreObj");
        int64_t maxSize = cache->maxSize.load(std::memory_order_relaxed);
        if (maxSize > 0) {
            // Refused before any eviction, as even an empty cache could not take it and the other
            // objects would be lost for nothing.
            if (ele->size > maxSize) {
                ESI_DEBUG("ESI: esiCacheStoreObj: object '%s' too big for cache: %d > %d", ele->key,
                          ele->size, (int)maxSize);
                failed = 1;
            } else {
                // evict what expires first until the new object fits
                while (cache->curSize.load(std::memory_order_relaxed) + ele->size > maxSize) {
                    auto* first = static_cast<EsiCacheEle*>(
                        esiListGetObj(esiListGetHead(cache->expirationList)));
                    // Only objects with an expiration time are in this list, so the others cannot
                    // be evicted. Example: with a maximum of 100, 80 in use and a new size of 30,
                    // evicting a first element of 25 leaves 55, and 85 fits.
                    if (first == nullptr) break;
                    ESI_DEBUG("ESI: esiCacheStoreObj: evicting '%s'", first->key);
                    eleDestroy(first);
                    bump(cache->evicts);
                }
            }
        }
        if (!failed) eleAdd(ele, &failed);
    }
    if (failed) {
        // Plain esiFree is enough: the element was either not linked at all or already unlinked by
        // eleAdd.
        esiFree(ele);
        return -1;
    }
    return 0;
}

void esiCacheInvalidate(EsiCache* cache) {
    if (cache == nullptr) return;
    EsiLockGuard guard(cache->lock, "cacheInvalidateAll");
    // Elements go before groups: their destructor releases the group references, which still point
    // into the groups.
    esiHashTableClean(cache->objectTable);
    esiHashTableClean(cache->groupTable);
    esiListClean(cache->expirationList);
    for (EsiCacheCursor* cursor = cache->cursors; cursor != nullptr; cursor = cursor->nextOpen)
        cursor->next = nullptr;  // nothing stored before their opening is left
    cache->curSize.store(0, std::memory_order_relaxed);
    cache->numObjs.store(0, std::memory_order_relaxed);
}

void esiCacheInvalidateGroup(EsiCache* cache, const char* name) {
    if (cache == nullptr || name == nullptr) return;
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: invalidating '%s' ...", name);
    uint32_t hash = esiHashCompute(name);
    {
        EsiLockGuard guard(cache->lock, "cacheInvalidateId");
        bump(cache->invReqs);
        EsiGroup* group = groupGet(cache, name, hash);
        if (group == nullptr) {
            ESI_DEBUG("ESI: esiCacheInvalidateGroup: '%s' not found", name);
            bump(cache->invMisses);
            return;
        }
        // the extra hold keeps the group alive past its last member
        group->refCount++;
        // The head is read anew each time, since eleDestroy may take out several entries when an
        // object names the group twice. With two single members the count goes from 3, hold
        // included, to 1, and groupRelease then frees the group.
        while (esiListGetHead(group->members) != nullptr) {
            eleDestroy(static_cast<EsiCacheEle*>(esiListGetObj(esiListGetHead(group->members))));
            bump(cache->invEles);
        }
        groupRelease(group);
    }
    ESI_DEBUG("ESI: esiCacheInvalidateGroup: done invalidating '%s'", name);
}

// Visits only objects with an expiration time, soonest first, and holds the lock for the whole
// walk, visitor included.
void esiCacheScan(EsiCache* cache, EsiCacheVisitFunc visitor, void* argument) {
    if (cache == nullptr || visitor == nullptr) return;
    ESI_DEBUG("ESI: esiCacheScan: beginning scan ...");
    {
        EsiLockGuard guard(cache->lock, "cacheScan");
        EsiListEle* at = esiListGetHead(cache->expirationList);
        while (at != nullptr) {
            // Read before the visit, because eleDestroy frees the list entry. The two flags are
            // independent: an object can be removed and the scan ended in one answer.
            EsiListEle* next = esiListGetNext(at);
            auto* ele = static_cast<EsiCacheEle*>(esiListGetObj(at));
            int flags = visitor(ele->obj, argument);
            if (flags & ESI_CACHE_SCAN_REMOVE) eleDestroy(ele);
            if (!(flags & ESI_CACHE_SCAN_CONTINUE)) break;
            at = next;
        }
    }
    ESI_DEBUG("ESI: esiCacheScan: completed scan");
}

// Enters the cursor in the cache's list of open cursors. The cache keeps its address, so the
// cursor must not move or go out of scope before esiCacheCursorClose. With a null cache it stays
// empty, and visiting and closing do nothing.
void esiCacheCursorOpen(EsiCache* cache, EsiCacheCursor* cursor) {
    *cursor = EsiCacheCursor{};
    if (cache == nullptr) return;
    ESI_DEBUG("ESI: esiCacheScan: beginning scan ...");
    cursor->cache = cache;
    EsiLockGuard guard(cache->lock, "cacheScan");
    cursor->next = esiListGetHead(cache->expirationList);
    cursor->lastStamp = cache->lastStamp;
    cursor->nextOpen = cache->cursors;
    if (cache->cursors != nullptr) cache->cursors->prevOpen = cursor;
    cache->cursors = cursor;
}

// Handles up to limit elements under one hold of the lock and returns true while some remain, so
// that other threads get their turn between calls. Elements passed over as too new count towards
// the limit as well.
bool esiCacheCursorVisit(EsiCacheCursor* cursor, EsiCacheIdVisitFunc visitor, void* argument,
                         int32_t limit) {
    EsiCache* cache = cursor->cache;
    if (cache == nullptr || visitor == nullptr) return false;
    EsiLockGuard guard(cache->lock, "cacheScan");
    EsiListEle* at = cursor->next;
    // The list's links are a chain of dependent loads, but the elements and
    // ids they lead to are not: a scout runs ahead on the chain prefetching
    // the elements, and the ids are prefetched half way, so that a visit
    // rarely waits for memory more than the chain does.
    constexpr int AHEAD = 8;
    EsiListEle* scout = at;
    EsiListEle* half = at;
    // On a long list the scout ends 8 entries ahead and half 4 ahead. On a list of 3 the scout
    // runs out and half stays at the start.
    for (int i = 0; i < AHEAD && scout != nullptr; ++i) {
        __builtin_prefetch(scout->obj);
        scout = scout->next;
        if (i >= AHEAD / 2) half = half->next;
    }
    for (int32_t walked = 0; at != nullptr && walked < limit; ++walked) {
        if (scout != nullptr) {
            __builtin_prefetch(scout->obj);
            scout = scout->next;
        }
        if (half != nullptr) {
            // Reading key loads the element itself, which the scout has prefetched four steps
            // earlier; only the id's text is prefetched here.
            __builtin_prefetch(static_cast<EsiCacheEle*>(half->obj)->key);
            half = half->next;
        }
        auto* ele = static_cast<EsiCacheEle*>(at->obj);
        // stamps grow with every store: a larger one came after the opening
        if (ele->stamp <= cursor->lastStamp &&
            !visitor(ele->obj, ele->key, ele->keyLength, argument))
            break;
        // Read after the visit, so the visitor must not remove elements. When the visitor returns
        // false this step is skipped, and the same element is offered again at the next call.
        at = at->next;
    }
    // Between calls this entry can be removed by others; eleRemove then moves the cursor to the
    // one behind it.
    cursor->next = at;
    return at != nullptr;
}

void esiCacheCursorClose(EsiCacheCursor* cursor) {
    EsiCache* cache = cursor->cache;
    if (cache == nullptr) return;
    {
        EsiLockGuard guard(cache->lock, "cacheScan");
        // A cursor without a predecessor is the head of the list, so the cache's own pointer has
        // to move on instead.
        if (cursor->prevOpen != nullptr)
            cursor->prevOpen->nextOpen = cursor->nextOpen;
        else
            cache->cursors = cursor->nextOpen;
        if (cursor->nextOpen != nullptr) cursor->nextOpen->prevOpen = cursor->prevOpen;
    }
    *cursor = EsiCacheCursor{};
    ESI_DEBUG("ESI: esiCacheScan: completed scan");
}

// This and the following getters read without the lock; values read one after another may belong
// to different moments.
uint64_t esiCacheGetNumHits(EsiCache* cache) {
    return cache->hits.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumMisses(EsiCache* cache) {
    return cache->misses.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumExpires(EsiCache* cache) {
    return cache->expires.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumEvicts(EsiCache* cache) {
    return cache->evicts.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumInvReqs(EsiCache* cache) {
    return cache->invReqs.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumInvEles(EsiCache* cache) {
    return cache->invEles.load(std::memory_order_relaxed);
}
uint64_t esiCacheGetNumInvMisses(EsiCache* cache) {
    return cache->invMisses.load(std::memory_order_relaxed);
}

void esiCacheResetCounters(EsiCache* cache) {
    if (cache == nullptr) return;
    // Needed although the counters are atomic: bump loads and stores in two steps, so it could
    // read 7, miss the reset to 0 and write 8.
    EsiLockGuard guard(cache->lock, "cacheResetCounters");
    for (std::atomic<uint64_t>* counter :
         {&cache->hits, &cache->misses, &cache->expires, &cache->evicts, &cache->invReqs,
          &cache->invEles, &cache->invMisses})
        counter->store(0, std::memory_order_relaxed);
}

void esiCacheDestroy(EsiCache* cache) {
    if (cache == nullptr) return;
    // The lock is null only when esiCacheCreate could not make it. No other thread may still use
    // the cache, as lock and cache are both freed below.
    if (cache->lock != nullptr) esiLockObtain(cache->lock, "cacheDestroy");
    // elements first: destroying them empties the groups
    esiHashTableDestroy(cache->objectTable);
    esiHashTableDestroy(cache->groupTable);
    esiListDestroy(cache->expirationList);
    if (cache->lock != nullptr) esiLockRelease(cache->lock);
    esiLockDestroy(cache->lock);
    delete cache;
}

// The reference has its own copy of the name and belongs to no group until its object is stored.
EsiGroupRef* esiGroupRefCreate(const char* name) {
    ESI_DEBUG("ESI: esiGroupRefCreate: create ref to '%s'", esiStrVal(name));
    if (name == nullptr) return nullptr;
    auto* ref = static_cast<EsiGroupRef*>(esiMalloc(sizeof(EsiGroupRef)));
    if (ref == nullptr) return nullptr;
    ref->name = esiStrDup(name);  // set by calloc: group, memberEle
    if (ref->name == nullptr) {
        esiFree(ref);
        return nullptr;
    }
    return ref;
}

const char* esiGroupRefGetName(EsiGroupRef* ref) {
    return ref != nullptr ? ref->name : nullptr;
}

// For a bound reference the cache's lock must be held, because the group's member list and count
// change and no lock is taken here.
void esiGroupRefDestroy(EsiGroupRef* ref) {
    if (ref == nullptr) return;
    ESI_DEBUG("ESI: esiGroupRefDestroy: destroy ref to '%s'", ref->name);
    EsiGroup* group = ref->group;
    if (group != nullptr) {
        auto* ele = static_cast<EsiCacheEle*>(esiListRemove(group->members, ref->memberEle));
        ESI_DEBUG("ESI: esiGroupRemoveMember: removing '%s' from '%s'",
                  ele != nullptr ? ele->key : "null", group->name);
        // May free the group, so its name is not to be used after this.
        groupRelease(group);
    }
    esiFree(ref->name);
    esiFree(ref);
}
