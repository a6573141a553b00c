/*
 * Implements a chained hash table whose bucket count is a power of two, so that masking the hash
 * selects the bucket. Lookup, insertion, replacement and removal share findEntry, which returns
 * the link leading to an entry so that chains can be changed without a back pointer. Callers pass
 * the hash in, and it must be the same for equal keys on each call. Replaced or removed values go
 * back to the caller, while cleaning passes them to the destructor. No lock is taken here, so
 * threads sharing a table must serialize their calls.
 */
#include "esi/esiHash.h"

#include <cstring>

#include "esi/esiUtil.h"

namespace {

// Must be a power of two minus one, since the mask selects buckets with a bitwise and; doubling
// plus one keeps that form.
constexpr int32_t ESI_HASH_FIRST_MASK = 15;

void noDestroy(void* value);
void resizeArray(EsiHashTable* table);
EsiHashEntry* findEntry(EsiHashTable* table, const char* key, uint32_t hash, EsiHashEntry*** link);

void noDestroy(void* /*value*/) {}

// Doubles the bucket array; on allocation failure the table keeps its size
// (chains just grow longer).
void resizeArray(EsiHashTable* table) {
    int32_t newMask = table->mask * 2 + 1;
    ESI_DEBUG("ESI: esiResizeArray: growing from %d to %d", table->mask, newMask);
    // The relinking loop reads each new chain head before it writes one, so it relies on esiMalloc
    // returning zeroed memory.
    auto* buckets =
        static_cast<EsiHashEntry**>(esiMalloc(sizeof(EsiHashEntry*) * ((size_t)newMask + 1)));
    if (buckets == nullptr) return;
    for (int32_t i = 0; i <= table->mask; ++i) {
        EsiHashEntry* entry = table->buckets[i];
        while (entry != nullptr) {
            EsiHashEntry* next = entry->next;
            // The stored hash is masked again without touching the key. Going from mask 15 to 31,
            // hashes 97 and 113 leave their shared bucket 1 for buckets 1 and 17.
            EsiHashEntry** head = &buckets[entry->hash & (uint32_t)newMask];
            // Pushing at the head reverses the relative order of entries that stay together, so
            // iteration order can change after growth.
            entry->next = *head;
            *head = entry;
            entry = next;
        }
    }
    esiFree(table->buckets);
    table->buckets = buckets;
    table->mask = newMask;
    ESI_DEBUG("ESI: esiResizeArray: done");
}

// The entry for the key, or null; *link is the pointer that points at it (or
// the chain's last next pointer when it is not found).
EsiHashEntry* findEntry(EsiHashTable* table, const char* key, uint32_t hash, EsiHashEntry*** link) {
    ESI_DEBUG("ESI: esiFindEntry: key = '%s'; hash = %x", esiStrVal(key), hash);
    EsiHashEntry** at = &table->buckets[hash & (uint32_t)table->mask];
    while (*at != nullptr) {
        EsiHashEntry* entry = *at;
        // Comparing the full hashes first spares most string comparisons between different keys
        // that merely share a bucket.
        if (entry->hash == hash && strcmp(entry->key, key) == 0) {
            ESI_DEBUG("ESI: esiFindEntry: found");
            *link = at;
            return entry;
        }
        at = &entry->next;
    }
    *link = at;
    return nullptr;
}

}  // namespace

EsiHashTable* esiHashTableCreate(EsiHashDestroyFunc destructor) {
    auto* table = static_cast<EsiHashTable*>(esiMalloc(sizeof(EsiHashTable)));
    if (table == nullptr) return nullptr;
    table->buckets = static_cast<EsiHashEntry**>(
        esiMalloc(sizeof(EsiHashEntry*) * ((size_t)ESI_HASH_FIRST_MASK + 1)));
    if (table->buckets == nullptr) {
        esiFree(table);
        return nullptr;
    }
    table->mask = ESI_HASH_FIRST_MASK;  // set by calloc: count
    table->destructor = destructor != nullptr ? destructor : noDestroy;
    return table;
}

uint32_t esiHashCompute(const char* key) {
    uint32_t hash = 0;
    if (key == nullptr) return hash;
    // h*33+b four bytes at a time: h*33^4 + b0*33^3 + b1*33^2 + b2*33 + b3
    // (mod 2^32) is the same value with a shorter chain of dependent steps
    const unsigned char* p = (const unsigned char*)key;
    for (;;) {
        // The bytes are tested in order, so nothing beyond the terminator is read. "ab" leaves at
        // the third test with 97 * 33 + 98 = 3299, which is bucket 3 under mask 15.
        if (p[0] == '\0') return hash;
        if (p[1] == '\0') return hash * 33 + p[0];
        if (p[2] == '\0') return (hash * 33 + p[0]) * 33 + p[1];
        if (p[3] == '\0') return ((hash * 33 + p[0]) * 33 + p[1]) * 33 + p[2];
        hash = hash * 1185921u + p[0] * 35937u + p[1] * 1089u + p[2] * 33u + p[3];
        p += 4;
    }
}

void* esiHashGet(EsiHashTable* table, const char* key, uint32_t hash) {
    if (table == nullptr || key == nullptr) return nullptr;
    EsiHashEntry** link;
    EsiHashEntry* entry = findEntry(table, key, hash, &link);
    return entry != nullptr ? entry->value : nullptr;
}

void* esiHashPut(EsiHashTable* table, const char* key, uint32_t hash, void* value) {
    // The failure flag is dropped here, so a null result may mean a new entry, an unchanged value
    // or a failed allocation.
    int failed = 0;
    return esiHashPutChecked(table, key, hash, value, &failed);
}

void* esiHashPutChecked(EsiHashTable* table, const char* key, uint32_t hash, void* value,
                        int* failed) {
    *failed = 0;
    if (table == nullptr || key == nullptr) {
        *failed = value != nullptr;
        return nullptr;
    }
    // With mask 15 the table grows on the put that finds 16 entries, even if that put only
    // replaces a value. This must come before findEntry, because growing frees the array that link
    // may point into. After a failed growth the next put of a value tries again.
    if (value != nullptr && table->count > table->mask) resizeArray(table);
    EsiHashEntry** link;
    EsiHashEntry* entry = findEntry(table, key, hash, &link);
    if (entry == nullptr) {
        if (value == nullptr) return nullptr;
        ESI_DEBUG("ESI: esiFindEntry: not found ... adding new entry");
        entry = static_cast<EsiHashEntry*>(esiMalloc(sizeof(EsiHashEntry)));
        if (entry == nullptr) {
            *failed = 1;
            return nullptr;
        }
        entry->hash = hash;  // set by calloc: next (appended at the chain's end)
        entry->key = key;
        entry->value = value;
        *link = entry;
        table->count++;
        return nullptr;
    }
    void* old = entry->value;
    if (value == nullptr) {
        *link = entry->next;
        esiFree(entry);
        table->count--;
        return old;
    }
    // Null tells the caller that nothing was displaced, so it will not free a value the table
    // still holds. The entry keeps its earlier key pointer in this case.
    if (old == value) return nullptr;
    // Taking the new key lets the caller free the old key together with the returned value.
    entry->key = key;
    entry->value = value;
    return old;
}

void esiHashTableClean(EsiHashTable* table) {
    if (table == nullptr) return;
    for (int32_t i = 0; i <= table->mask; ++i) {
        // detach the chain before its values are destroyed
        EsiHashEntry* entry = table->buckets[i];
        table->buckets[i] = nullptr;
        while (entry != nullptr) {
            EsiHashEntry* next = entry->next;
            table->count--;
            // The key is not read from here on, so a value may own its key string and free it in
            // the destructor.
            table->destructor(entry->value);
            esiFree(entry);
            entry = next;
        }
    }
    table->count = 0;
}

void esiHashTableDestroy(EsiHashTable* table) {
    if (table == nullptr) return;
    esiHashTableClean(table);
    esiFree(table->buckets);
    esiFree(table);
}

EsiHashIterator* esiHashIteratorCreate(EsiHashTable* table) {
    if (table == nullptr) return nullptr;
    auto* iterator = static_cast<EsiHashIterator*>(esiMalloc(sizeof(EsiHashIterator)));
    if (iterator == nullptr) return nullptr;
    iterator->table = table;  // set by calloc: current, nextEntry, nextBucket
    return iterator;
}

EsiHashIterator* esiHashNext(EsiHashIterator* iterator) {
    if (iterator == nullptr) return nullptr;
    EsiHashTable* table = iterator->table;
    EsiHashEntry* entry = iterator->nextEntry;
    // Empty buckets are skipped. A put that grows the table during a walk moves entries between
    // buckets, so some could be missed or met twice.
    while (entry == nullptr && iterator->nextBucket <= table->mask) {
        entry = table->buckets[iterator->nextBucket++];
    }
    iterator->current = entry;
    if (entry == nullptr) return nullptr;
    iterator->nextEntry = entry->next;
    return iterator;
}

const char* esiHashThisKey(EsiHashIterator* iterator) {
    return iterator != nullptr && iterator->current != nullptr ? iterator->current->key : nullptr;
}

void* esiHashThisVal(EsiHashIterator* iterator) {
    return iterator != nullptr && iterator->current != nullptr ? iterator->current->value : nullptr;
}

// esiHashNext returns null at the end, so the caller must keep the pointer from
// esiHashIteratorCreate to pass here.
void esiHashIteratorDestroy(EsiHashIterator* iterator) {
    esiFree(iterator);
}
