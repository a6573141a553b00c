/*
 * Hands out memory from a chain of malloc'ed blocks and releases it only as a whole. The first
 * block doubles as the pool handle; mpoolAlloc walks the chain from it, carves from the first
 * block with room and appends a block when none has. mpoolClear and mpoolDestroy invalidate every
 * pointer given out. Nothing here locks, so threads sharing a pool must synchronise themselves.
 */
#include "mpool.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The block header is followed by its data area in the same allocation.
constexpr int HEADER_SIZE = (int)((sizeof(Mpool) + 7) / 8 * 8);
static_assert(sizeof(Mpool) <= (size_t)HEADER_SIZE && HEADER_SIZE % 8 == 0);

Mpool* blockCreate(int capacity) {
    if (capacity < 0 || capacity > INT_MAX - HEADER_SIZE) return nullptr;
    auto* block = static_cast<Mpool*>(malloc((size_t)HEADER_SIZE + (size_t)capacity));
    if (block == nullptr) return nullptr;
    block->dataStart = reinterpret_cast<char*>(block) + HEADER_SIZE;
    block->freePtr = block->dataStart;
    block->capacity = capacity;
    block->remaining = capacity;
    block->next = nullptr;
    return block;
}

}  // namespace

Mpool* mpoolCreate() { return blockCreate(MPOOL_BLOCK_SIZE); }

void* mpoolAlloc(Mpool* pool, int size) {
    if (pool == nullptr) return nullptr;
    // Sizes come from the network (chunk sizes, lengths): refuse what cannot be rounded.
    if (size < 0 || size > INT_MAX - 8 - HEADER_SIZE) return nullptr;
    // Rounds up to the next larger multiple of 8, so 0 takes 8, 13 takes 16 and 8 takes 16. This
    // keeps freePtr at multiples of 8 from dataStart.
    int need = (size / 8) * 8 + 8;

    Mpool* block = pool;
    while (block->remaining < need) {
        if (block->next == nullptr) {
            Mpool* added = blockCreate(need > MPOOL_BLOCK_SIZE ? need : MPOOL_BLOCK_SIZE);
            if (added == nullptr) return nullptr;
            block->next = added;
        }
        block = block->next;
    }
    void* result = block->freePtr;
    block->freePtr += need;
    block->remaining -= need;
    return result;
}

void* mpoolCalloc(Mpool* pool, int count, int size) {
    if (count < 0 || size < 0) return nullptr;
    // Multiplied in 64 bits, where two non-negative ints cannot overflow, before the check against
    // INT_MAX.
    long long total = (long long)count * (long long)size;
    if (total > INT_MAX) return nullptr;
    void* result = mpoolAlloc(pool, (int)total);
    if (result != nullptr) memset(result, 0, (size_t)total);
    return result;
}

char* mpoolStrdup(Mpool* pool, const char* text) {
    if (text == nullptr) return nullptr;
    size_t length = strlen(text);
    if (length >= (size_t)INT_MAX) return nullptr;
    auto* copy = static_cast<char*>(mpoolAlloc(pool, (int)length + 1));
    if (copy != nullptr) memcpy(copy, text, length + 1);
    return copy;
}

// Keeps the first block, since callers hold its address as the pool.
void mpoolClear(Mpool* pool) {
    if (pool == nullptr) return;
    Mpool* block = pool->next;
    while (block != nullptr) {
        Mpool* next = block->next;
        free(block);
        block = next;
    }
    pool->next = nullptr;
    pool->freePtr = pool->dataStart;
    pool->remaining = pool->capacity;
}

void mpoolDestroy(Mpool* pool) {
    while (pool != nullptr) {
        // Read before the free, as the link lies inside the block.
        Mpool* next = pool->next;
        free(pool);
        pool = next;
    }
}
