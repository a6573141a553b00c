#include "mpool.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

int blocks(Mpool* pool) {
    int n = 0;
    for (Mpool* b = pool; b != nullptr; b = b->next) ++n;
    return n;
}

// Every size is rounded to (size / 8) * 8 + 8: always more than asked, a multiple of 8.
TEST(MpoolTest, RoundsEveryRequest) {
    struct Case { int size; int taken; } cases[] = {{0, 8}, {7, 8}, {8, 16}, {9, 16}, {15, 16}, {16, 24}, {100, 104}};
    for (const auto& c : cases) {
        Mpool* pool = mpoolCreate();
        ASSERT_NE(pool, nullptr);
        void* p = mpoolAlloc(pool, c.size);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(MPOOL_BLOCK_SIZE - pool->remaining, c.taken) << c.size;
        mpoolDestroy(pool);
    }
}

// A large request gets a block of exactly its rounded size; a later small one is served first-fit.
TEST(MpoolTest, LargeRequestsGetTheirOwnBlockAndSmallOnesFitFirst) {
    Mpool* pool = mpoolCreate();
    void* big = mpoolAlloc(pool, 20000);
    ASSERT_NE(big, nullptr);
    ASSERT_EQ(blocks(pool), 2);
    EXPECT_EQ(pool->next->capacity, 20008);
    EXPECT_EQ(pool->next->remaining, 0);
    char* small = static_cast<char*>(mpoolAlloc(pool, 10));
    EXPECT_GE(small, pool->dataStart);
    EXPECT_LT(small, pool->dataStart + pool->capacity);
    EXPECT_EQ(blocks(pool), 2);

    mpoolClear(pool);
    EXPECT_EQ(blocks(pool), 1);
    EXPECT_EQ(pool->remaining, MPOOL_BLOCK_SIZE);
    EXPECT_EQ(mpoolAlloc(pool, 1), pool->dataStart);
    mpoolDestroy(pool);
}

// A full first block leads to a new 16200-byte block; sizes that cannot be rounded are refused.
TEST(MpoolTest, RefusesBadSizesAndKeepsThePoolIntact) {
    Mpool* pool = mpoolCreate();
    ASSERT_NE(mpoolAlloc(pool, MPOOL_BLOCK_SIZE - 8), nullptr);
    EXPECT_EQ(pool->remaining, 0);
    ASSERT_NE(mpoolAlloc(pool, 0), nullptr);
    ASSERT_EQ(blocks(pool), 2);
    EXPECT_EQ(pool->next->capacity, MPOOL_BLOCK_SIZE);

    for (int bad : {-1, INT_MIN, INT_MAX, INT_MAX - 7}) {
        EXPECT_EQ(mpoolAlloc(pool, bad), nullptr) << bad;
    }
    EXPECT_EQ(mpoolCalloc(pool, 1 << 16, 1 << 16), nullptr);
    EXPECT_EQ(mpoolCalloc(pool, -1, 8), nullptr);
    EXPECT_EQ(blocks(pool), 2);
    EXPECT_EQ(mpoolAlloc(nullptr, 8), nullptr);

    auto* zeros = static_cast<unsigned char*>(mpoolCalloc(pool, 10, 3));
    ASSERT_NE(zeros, nullptr);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(zeros[i], 0);
    mpoolDestroy(pool);
    mpoolClear(nullptr);
    mpoolDestroy(nullptr);
}

TEST(MpoolTest, StrdupCopiesWithTerminator) {
    Mpool* pool = mpoolCreate();
    EXPECT_EQ(mpoolStrdup(pool, nullptr), nullptr);
    char* copy = mpoolStrdup(pool, "abc");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "abc");
    EXPECT_EQ(MPOOL_BLOCK_SIZE - pool->remaining, 8);
    mpoolDestroy(pool);
}

}  // namespace
