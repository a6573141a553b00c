/*
 * Checks a doubly linked list of untyped object pointers: ordered insertion, adding and removing
 * at the ends, and the destroy callback. The tests read the order back by walking the elements and
 * count callback runs in a shared counter, which the fixture resets before each test. Ownership is
 * the main theme: destroying or cleaning the list destroys its objects, while removal hands them
 * back to the caller.
 */
#include "esi/esiList.h"

#include <gtest/gtest.h>

#include <vector>

#include "esi_test_support.h"

namespace {

struct Item {
    int key;
    int tag;  // tells equal keys apart
};

// At file scope because the callback receives only the object and has no other place to keep a
// count.
int destroyed = 0;
void destroyItem(void* obj) {
    ++destroyed;
    // Only items made with new may still be in a list when it is cleaned or destroyed.
    delete static_cast<Item*>(obj);
}
int compareItems(void* existing, void* added) {
    // Positive when the existing item sorts after the added one: existing 5 and added 3 give 2.
    // The small keys used here cannot overflow the subtraction.
    return static_cast<Item*>(existing)->key - static_cast<Item*>(added)->key;
}

std::vector<std::pair<int, int>> contents(EsiList* list) {
    std::vector<std::pair<int, int>> out;
    for (EsiListEle* e = esiListGetHead(list); e != nullptr; e = esiListGetNext(e)) {
        // The object is dereferenced unchecked, so this helper must not be given a list that holds
        // a null object.
        auto* item = static_cast<Item*>(esiListGetObj(e));
        out.emplace_back(item->key, item->tag);
    }
    return out;
}

class EsiListTest : public ::testing::Test {
   protected:
    void SetUp() override { destroyed = 0; }
    esitest::EsiLogCapture log_{0};
};

// Ordered insert keeps ascending order and puts a tie after the equal objects.
TEST_F(EsiListTest, InsertKeepsOrderAndTiesFirstInFirstOut) {
    EsiList* list = esiListCreate(compareItems, destroyItem);
    ASSERT_NE(list, nullptr);
    for (auto [key, tag] : std::vector<std::pair<int, int>>{{5, 1}, {3, 2}, {5, 3}, {1, 4}, {5, 5}})
        ASSERT_NE(esiListInsert(list, new Item{key, tag}), nullptr);
    EXPECT_EQ(contents(list),
              (std::vector<std::pair<int, int>>{{1, 4}, {3, 2}, {5, 1}, {5, 3}, {5, 5}}));
    EXPECT_EQ(esiListGetCount(list), 5);
    // backwards walk agrees with the forward one
    std::vector<int> back;
    for (EsiListEle* e = esiListGetTail(list); e != nullptr; e = esiListGetPrev(e))
        back.push_back(static_cast<Item*>(esiListGetObj(e))->tag);
    // The forward tags 4, 2, 1, 3, 5 in reverse, which proves that the prev links were set on
    // every insert.
    EXPECT_EQ(back, (std::vector<int>{5, 3, 1, 2, 4}));
    esiListDestroy(list);
    EXPECT_EQ(destroyed, 5);
}

// Without duplicates an equal object is destroyed and the existing element returned.
TEST_F(EsiListTest, InsertWithoutDuplicatesDestroysTheNewObject) {
    EsiList* list = esiListCreate(compareItems, destroyItem);
    // Must be set explicitly, since a new list accepts duplicates, as the test above shows.
    esiListSetAllowDuplicates(list, 0);
    EsiListEle* five = esiListInsert(list, new Item{5, 1});
    esiListInsert(list, new Item{3, 2});
    EXPECT_EQ(esiListInsert(list, new Item{5, 3}), five);
    EXPECT_EQ(destroyed, 1);
    esiListInsert(list, new Item{1, 4});
    EXPECT_EQ(contents(list), (std::vector<std::pair<int, int>>{{1, 4}, {3, 2}, {5, 1}}));
    esiListDestroy(list);
    // One rejected duplicate plus the three items still in the list.
    EXPECT_EQ(destroyed, 4);
}

// Removal returns the object without destroying it; the ends stay linked.
TEST_F(EsiListTest, RemoveUnlinksFromEveryPosition) {
    EsiList* list = esiListCreate(nullptr, destroyItem);
    // These items live on the stack, so destroyItem must never see them. Each one has to be
    // removed before esiListDestroy runs.
    Item a{1, 0}, b{2, 0}, c{3, 0}, d{4, 0};
    esiListAddTail(list, &b);
    EsiListEle* ec = esiListAddTail(list, &c);
    esiListAddHead(list, &a);
    esiListAddTail(list, &d);
    EXPECT_EQ(esiListRemove(list, ec), &c);  // middle
    EXPECT_EQ(esiListRemoveHead(list), &a);  // head
    EXPECT_EQ(esiListRemoveTail(list), &d);  // tail
    EXPECT_EQ(esiListGetObj(esiListGetHead(list)), &b);
    // With one element left, head and tail must be the same element.
    EXPECT_EQ(esiListGetHead(list), esiListGetTail(list));
    EXPECT_EQ(esiListRemoveHead(list), &b);
    EXPECT_EQ(esiListGetHead(list), nullptr);
    EXPECT_EQ(esiListGetTail(list), nullptr);
    EXPECT_EQ(esiListRemoveHead(list), nullptr);
    EXPECT_EQ(esiListGetCount(list), 0);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(esiListGetHead(nullptr), nullptr);
    EXPECT_EQ(esiListGetObj(nullptr), nullptr);
    esiListDestroy(list);
    esiListDestroy(nullptr);
}

// Clean destroys every non-null object and leaves an empty, usable list.
TEST_F(EsiListTest, CleanDestroysObjectsAndKeepsTheList) {
    EsiList* list = esiListCreate(nullptr, destroyItem);
    esiListAddTail(list, new Item{1, 0});
    // A null object still takes an element but is not passed to the callback, so the count below
    // is 2, not 3.
    esiListAddTail(list, nullptr);
    esiListAddHead(list, new Item{2, 0});
    esiListClean(list);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(esiListGetCount(list), 0);
    EXPECT_EQ(esiListGetHead(list), nullptr);
    esiListAddTail(list, new Item{3, 0});
    EXPECT_EQ(esiListGetCount(list), 1);
    esiListDestroy(list);
    // Two from the clean and one from the destroy, so the clean left nothing behind to be
    // destroyed twice.
    EXPECT_EQ(destroyed, 3);
}

}  // namespace
