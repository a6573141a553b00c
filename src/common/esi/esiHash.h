// String-keyed hash table of the ESI processor. The caller computes the hash
// with esiHashCompute and keeps each key alive as long as its entry: keys are
// not copied.
#pragma once

#include <cstdint>

using EsiHashDestroyFunc = void (*)(void* value);

struct EsiHashEntry {
    EsiHashEntry* next;
    uint32_t hash;
    const char* key;  // borrowed from the caller
    void* value;
};

struct EsiHashTable {
    EsiHashEntry** buckets;  // mask + 1 chain heads
    int32_t count;
    int32_t mask;                   // 2^k - 1, from 15
    EsiHashDestroyFunc destructor;  // on each value by clean; never null
};

struct EsiHashIterator {
    EsiHashTable* table;
    EsiHashEntry* current;
    EsiHashEntry* nextEntry;  // fetched before current is handed out
    int32_t nextBucket;
};

// 16 buckets; a null destructor leaves values alone. Null when memory runs out.
[[nodiscard]] EsiHashTable* esiHashTableCreate(EsiHashDestroyFunc destructor);
// h = h * 33 + byte from 0 (unsigned 32-bit); the empty key hashes to 0.
uint32_t esiHashCompute(const char* key);
// The value stored under the key (exact match), or null.
void* esiHashGet(EsiHashTable* table, const char* key, uint32_t hash);
// Stores (non-null value) or removes (null value) the key and returns the
// value it replaced or removed, else null. A replaced entry takes the new key
// pointer too. Grows the table first when a value is given and it holds more
// entries than its mask.
void* esiHashPut(EsiHashTable* table, const char* key, uint32_t hash, void* value);
// esiHashPut that also tells (*failed = 1) when a new entry could not be made.
void* esiHashPutChecked(EsiHashTable* table, const char* key, uint32_t hash, void* value,
                        int* failed);
// Destroys every value and frees every entry; the table is empty and usable.
void esiHashTableClean(EsiHashTable* table);
// Clean, then free. Accepts null.
void esiHashTableDestroy(EsiHashTable* table);

// Walks buckets 0..mask and each chain in order. The caller may unlink the
// current entry (the next one is already fetched) but not others.
[[nodiscard]] EsiHashIterator* esiHashIteratorCreate(EsiHashTable* table);
// The iterator positioned on the next entry, or null at the end.
EsiHashIterator* esiHashNext(EsiHashIterator* iterator);
const char* esiHashThisKey(EsiHashIterator* iterator);
void* esiHashThisVal(EsiHashIterator* iterator);
void esiHashIteratorDestroy(EsiHashIterator* iterator);
