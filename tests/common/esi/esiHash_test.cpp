#include "esi/esiHash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "esi_test_support.h"

namespace {

int destroyed = 0;
void countDestroy(void* /*value*/) {
    ++destroyed;
}

class EsiHashTest : public ::testing::Test {
   protected:
    void SetUp() override { destroyed = 0; }
};

// The hash is h*33+byte from 0 over unsigned bytes, modulo 2^32.
TEST_F(EsiHashTest, ComputeIsTimes33FromZero) {
    EXPECT_EQ(esiHashCompute(""), 0u);
    EXPECT_EQ(esiHashCompute("a"), 97u);
    EXPECT_EQ(esiHashCompute("ab"), 97u * 33 + 98);
    EXPECT_EQ(esiHashCompute("\xff"), 255u);  // unsigned, not sign-extended
    // every length, so that each tail of a word-at-a-time loop is covered
    std::string key;
    for (int length = 0; length < 40; ++length) {
        uint32_t h = 0;
        for (char c : key) h = h * 33 + (unsigned char)c;
        EXPECT_EQ(esiHashCompute(key.c_str()), h) << length;
        key += (char)(0x80 + length * 7);
    }
}

// The 17th entry grows the table to 32 buckets first; all entries stay reachable.
TEST_F(EsiHashTest, SeventeenthEntryGrowsTheTable) {
    esitest::EsiLogCapture log(5);
    EsiHashTable* table = esiHashTableCreate(countDestroy);
    ASSERT_NE(table, nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 17; ++i) keys.push_back("key" + std::to_string(i));
    int values[17];
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(esiHashPut(table, keys[i].c_str(), esiHashCompute(keys[i].c_str()), &values[i]),
                  nullptr);
    EXPECT_EQ(table->mask, 15);
    EXPECT_FALSE(log.contains("ESI: esiResizeArray: growing from 15 to 31"));
    EXPECT_EQ(esiHashPut(table, keys[16].c_str(), esiHashCompute(keys[16].c_str()), &values[16]),
              nullptr);
    EXPECT_EQ(table->mask, 31);
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResizeArray: growing from 15 to 31")) << log.dump();
    EXPECT_TRUE(log.containsAt(5, "ESI: esiResizeArray: done"));
    EXPECT_EQ(table->count, 17);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(esiHashGet(table, keys[i].c_str(), esiHashCompute(keys[i].c_str())), &values[i]);
    esiHashTableDestroy(table);
    EXPECT_EQ(destroyed, 17);
}

// Put replaces, removes, and ignores a re-put of the same value.
TEST_F(EsiHashTest, PutReplacesRemovesAndKeepsTheSameValue) {
    esitest::EsiLogCapture log(5);
    EsiHashTable* table = esiHashTableCreate(nullptr);
    int a = 1, b = 2;
    std::string key1 = "page", key2 = "page";  // equal texts, different pointers
    uint32_t h = esiHashCompute("page");
    EXPECT_EQ(esiHashPut(table, key1.c_str(), h, &a), nullptr);
    EXPECT_TRUE(log.contains("ESI: esiFindEntry: not found ... adding new entry"));
    EXPECT_EQ(esiHashPut(table, key1.c_str(), h, &a), nullptr);  // same value: nothing changes
    EXPECT_EQ(table->count, 1);
    EXPECT_EQ(esiHashPut(table, key2.c_str(), h, &b), &a);  // replaced, key pointer too
    EXPECT_EQ(table->buckets[h & 15]->key, key2.c_str());
    EXPECT_EQ(esiHashGet(table, "page", h), &b);
    EXPECT_EQ(esiHashGet(table, "Page", esiHashCompute("Page")), nullptr);  // case-sensitive
    EXPECT_EQ(esiHashGet(table, "page", h + 16), nullptr);  // the hash is compared too
    EXPECT_EQ(esiHashPut(table, "absent", esiHashCompute("absent"), nullptr), nullptr);
    EXPECT_EQ(esiHashPut(table, "page", h, nullptr), &b);  // removal
    EXPECT_EQ(table->count, 0);
    EXPECT_EQ(esiHashGet(table, "page", h), nullptr);
    EXPECT_TRUE(log.contains("ESI: esiFindEntry: key = 'page'; hash = " + [&] {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", h);
        return std::string(hex);
    }()));
    esiHashTableDestroy(table);
}

// Colliding keys share a chain; removing from its middle keeps the others.
TEST_F(EsiHashTest, ChainsSurviveRemovalInTheMiddle) {
    EsiHashTable* table = esiHashTableCreate(countDestroy);
    int v[3];
    const char* keys[3] = {"a", "b", "c"};
    // the same hash for all three forces one chain
    for (int i = 0; i < 3; ++i) esiHashPut(table, keys[i], 7, &v[i]);
    EXPECT_EQ(esiHashPut(table, "b", 7, nullptr), &v[1]);
    EXPECT_EQ(esiHashGet(table, "a", 7), &v[0]);
    EXPECT_EQ(esiHashGet(table, "c", 7), &v[2]);
    esiHashTableClean(table);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(table->count, 0);
    EXPECT_EQ(esiHashGet(table, "a", 7), nullptr);
    esiHashPut(table, "a", 7, &v[0]);  // usable after clean
    EXPECT_EQ(esiHashGet(table, "a", 7), &v[0]);
    esiHashTableDestroy(table);
    EXPECT_EQ(destroyed, 3);
    esiHashTableDestroy(nullptr);
}

// The iterator visits each entry once and tolerates removal of the current one.
TEST_F(EsiHashTest, IteratorVisitsAllAndAllowsRemovingTheCurrentEntry) {
    EsiHashTable* table = esiHashTableCreate(nullptr);
    std::vector<std::string> keys;
    for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(i));
    for (auto& k : keys) esiHashPut(table, k.c_str(), esiHashCompute(k.c_str()), &k);
    std::set<std::string> seen;
    EsiHashIterator* it = esiHashIteratorCreate(table);
    ASSERT_NE(it, nullptr);
    while (esiHashNext(it) != nullptr) {
        std::string key = esiHashThisKey(it);
        EXPECT_EQ(*static_cast<std::string*>(esiHashThisVal(it)), key);
        EXPECT_TRUE(seen.insert(key).second) << key;
        esiHashPut(table, esiHashThisKey(it), esiHashCompute(key.c_str()), nullptr);
    }
    esiHashIteratorDestroy(it);
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(table->count, 0);
    esiHashTableDestroy(table);
}

}  // namespace
