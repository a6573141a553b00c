#include "qv_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

int items[8];

std::vector<void*> forward(List* list) {
    std::vector<void*> out;
    ListElement* cursor = nullptr;
    for (void* d = listGetHead(list, &cursor); d != nullptr; d = listGetNext(list, &cursor))
        out.push_back(d);
    return out;
}

std::vector<void*> backward(List* list) {
    std::vector<void*> out;
    ListElement* cursor = list->tail;
    if (cursor == nullptr) return out;
    out.push_back(cursor->data);
    for (void* d = listGetPrev(list, &cursor); d != nullptr; d = listGetPrev(list, &cursor))
        out.push_back(d);
    return out;
}

// Checks the invariants: head null exactly when tail null, ends unlinked, links symmetric.
void expectLinked(List* list) {
    ASSERT_EQ(list->head == nullptr, list->tail == nullptr);
    if (list->head == nullptr) return;
    EXPECT_EQ(list->head->previous, nullptr);
    EXPECT_EQ(list->tail->next, nullptr);
    for (ListElement* e = list->head; e->next != nullptr; e = e->next)
        EXPECT_EQ(e->next->previous, e);
}

// listAdd (add type 1) yields the reverse of the order of addition; listEnqueue and add type 2 keep
// it.
TEST(QvListTest, AddReversesAndEnqueueKeepsOrder) {
    List* added = listCreate();
    List* queued = listCreate();
    List* tailAdded = listCreate();
    ASSERT_NE(added, nullptr);
    ASSERT_NE(queued, nullptr);
    ASSERT_NE(tailAdded, nullptr);
    EXPECT_EQ(added->addType, 1);
    EXPECT_EQ(listSetAddType(tailAdded, 2), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(listAdd(added, &items[i]), 1);
        EXPECT_EQ(listEnqueue(queued, &items[i]), 1);
        EXPECT_EQ(listAdd(tailAdded, &items[i]), 1);
    }
    EXPECT_EQ(forward(added), (std::vector<void*>{&items[2], &items[1], &items[0]}));
    EXPECT_EQ(forward(queued), (std::vector<void*>{&items[0], &items[1], &items[2]}));
    EXPECT_EQ(forward(tailAdded), forward(queued));
    expectLinked(added);
    expectLinked(queued);
    listDestroy(added);
    listDestroy(queued);
    listDestroy(tailAdded);
}

// listAddAfter: into an empty list, in the middle, after the tail, and after a pointer not in the
// list.
TEST(QvListTest, AddAfter) {
    List* list = listCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listAddAfter(list, &items[0], &items[7]), 1);  // empty: becomes the head
    EXPECT_EQ(listEnqueue(list, &items[1]), 1);
    EXPECT_EQ(listEnqueue(list, &items[2]), 1);

    EXPECT_EQ(listAddAfter(list, &items[3], &items[1]), 1);  // middle
    EXPECT_EQ(listAddAfter(list, &items[4], &items[2]), 1);  // after the tail: appended
    EXPECT_EQ(list->tail->data, &items[4]);
    EXPECT_EQ(listAddAfter(list, &items[5], &items[6]), 0);  // not found: nothing added

    const std::vector<void*> expected{&items[0], &items[1], &items[3], &items[2], &items[4]};
    EXPECT_EQ(forward(list), expected);
    EXPECT_EQ(backward(list), (std::vector<void*>(expected.rbegin(), expected.rend())));
    expectLinked(list);
    listDestroy(list);
}

// Dequeue and pop take from the head; an empty list gives null; the last one leaves both ends null.
TEST(QvListTest, DequeueAndPop) {
    List* list = listCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listDequeue(list), nullptr);
    EXPECT_EQ(listPop(list), nullptr);

    EXPECT_EQ(listEnqueue(list, &items[0]), 1);
    EXPECT_EQ(listDequeue(list), &items[0]);
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);

    EXPECT_EQ(listPush(list, &items[0]), 1);
    EXPECT_EQ(listPush(list, &items[1]), 1);
    EXPECT_EQ(listEnqueue(list, &items[2]), 1);
    EXPECT_EQ(listPop(list), &items[1]);
    expectLinked(list);
    EXPECT_EQ(listDequeue(list), &items[0]);
    EXPECT_EQ(list->head, list->tail);
    EXPECT_EQ(listDequeue(list), &items[2]);
    EXPECT_EQ(list->tail, nullptr);
    listDestroy(list);
}

// A null datum ends a walk early; a null cursor stays at the end.
TEST(QvListTest, NullDatumEndsWalk) {
    List* list = listCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listEnqueue(list, &items[0]), 1);
    EXPECT_EQ(listEnqueue(list, nullptr), 1);
    EXPECT_EQ(listEnqueue(list, &items[1]), 1);
    EXPECT_EQ(forward(list), std::vector<void*>{&items[0]});
    EXPECT_EQ(listGetHeadElement(list), list->head);

    ListElement* cursor = nullptr;
    EXPECT_EQ(listGetNext(list, &cursor), nullptr);
    EXPECT_EQ(listGetPrev(list, &cursor), nullptr);
    listDestroy(list);

    List* empty = listCreate();
    ASSERT_NE(empty, nullptr);
    ListElement stale{};
    cursor = &stale;
    EXPECT_EQ(listGetHead(empty, &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    listDestroy(empty);
}

std::vector<void*> destroyed;
int recordDestroy(void* data) {
    destroyed.push_back(data);
    return 1;
}

// listDestroy calls the destroy function once per element, head to tail, null data included.
TEST(QvListTest, DestroyCallsFunctionOncePerElement) {
    destroyed.clear();
    List* list = listCreate();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(listSetDestroyFunc(list, recordDestroy), 1);
    EXPECT_EQ(listAdd(list, &items[0]), 1);
    EXPECT_EQ(listAdd(list, nullptr), 1);
    EXPECT_EQ(listAdd(list, &items[1]), 1);
    EXPECT_EQ(listDestroy(list), 1);
    EXPECT_EQ(destroyed, (std::vector<void*>{&items[1], nullptr, &items[0]}));

    EXPECT_EQ(listDestroy(nullptr), 1);
    EXPECT_EQ(listElementDestroy(nullptr), 1);
    EXPECT_EQ(listSetDestroyFunc(nullptr, recordDestroy), 0);
    EXPECT_EQ(listSetAddType(nullptr, 2), 0);
}

}  // namespace
