// Grow-only arena: every allocation of a request is carved from its pool and
// released in one step when the pool is destroyed.
#pragma once

#include <cstdint>

struct Mpool {
    char*  dataStart;  // first byte of this block's data area
    char*  freePtr;    // next byte to hand out
    int    capacity;   // size of the data area
    int    remaining;  // bytes still free
    Mpool* next;       // following block, or null
};

inline constexpr int MPOOL_BLOCK_SIZE = 16200;

// A pool with one 16200-byte block; null when the heap allocation fails.
[[nodiscard]] Mpool* mpoolCreate();

// Rounded, first-fit allocation: (size / 8) * 8 + 8 bytes. Null for a null
// pool, a negative size, a size whose rounding or block would overflow, or a
// failed block allocation; the pool is left intact in every case.
void* mpoolAlloc(Mpool* pool, int size);

// count * size zero bytes; null when the product overflows or the allocation fails.
void* mpoolCalloc(Mpool* pool, int count, int size);

// Pool copy of text (null for null text or a failed allocation).
char* mpoolStrdup(Mpool* pool, const char* text);

// Empties the pool: keeps only the first block, reset to its start. Accepts null.
void mpoolClear(Mpool* pool);

// Frees every block, the first included. Accepts null.
void mpoolDestroy(Mpool* pool);
