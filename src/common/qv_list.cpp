/*
 * Keeps caller data in heap-allocated elements linked both ways, with the list holding both ends
 * so that adding at either needs no walk. Queue and stack calls share these elements: both remove
 * at the head, and only the end of insertion differs. Nothing here locks, so threads sharing a
 * list must serialise their calls.
 */
#include "qv_list.h"

#include <cstdlib>

#include "qv_log.h"

List* listCreate() {
    auto* list = static_cast<List*>(calloc(1, sizeof(List)));
    if (list == nullptr) return nullptr;
    list->addType = 1;  // set by calloc: no destroy function, empty
    return list;
}

ListElement* listElementCreate() { return static_cast<ListElement*>(calloc(1, sizeof(ListElement))); }

int listSetDestroyFunc(List* list, ListDestroyFunc fn) {
    if (list == nullptr) return 0;
    list->destroyFunc = fn;
    return 1;
}

int listSetAddType(List* list, int type) {
    if (list == nullptr) return 0;
    list->addType = type;
    return 1;
}

int listAdd(List* list, void* data) {
    return list->addType == 1 ? listAddToHead(list, data) : listAddToTail(list, data);
}

int listAddToHead(List* list, void* data) {
    ListElement* element = listElementCreate();
    if (element == nullptr) {
        QV_DEBUG("qv_list: listAddToHead: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->next = list->head;
    if (list->head != nullptr) list->head->previous = element;
    list->head = element;
    // The first element is both ends: with A then B added here, head is B and tail stays A.
    if (list->tail == nullptr) list->tail = element;
    return 1;
}

int listAddToTail(List* list, void* data) {
    ListElement* element = listElementCreate();
    if (element == nullptr) {
        QV_ERROR("qv_list: listAddToTail: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->previous = list->tail;
    if (list->tail != nullptr) list->tail->next = element;
    list->tail = element;
    if (list->head == nullptr) list->head = element;
    return 1;
}

// Compares data by pointer, walking from the head, so with duplicates the first match is used.
int listAddAfter(List* list, void* data, void* after) {
    if (list->head == nullptr) return listAddToHead(list, data);
    ListElement* found = list->head;
    while (found != nullptr && found->data != after) found = found->next;
    if (found == nullptr) return 0;
    // The tail case goes elsewhere because the linking below dereferences `found->next`.
    if (found == list->tail) return listAddToTail(list, data);

    ListElement* element = listElementCreate();
    if (element == nullptr) {
        QV_ERROR("qv_list: listAddAfter: Failed to create list element");
        return 0;
    }
    element->data = data;
    element->previous = found;
    element->next = found->next;
    // Must run before `found->next` is overwritten, as it reaches the old successor through it.
    found->next->previous = element;
    found->next = element;
    return 1;
}

void* listGetHead(List* list, ListElement** cursor) {
    *cursor = list->head;
    return *cursor != nullptr ? (*cursor)->data : nullptr;
}

void* listGetNext(List*, ListElement** cursor) {
    // A cursor that has run off the end stays there; restart it with listGetHead.
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    *cursor = (*cursor)->next;
    return *cursor != nullptr ? (*cursor)->data : nullptr;
}

void* listGetPrev(List*, ListElement** cursor) {
    if (cursor == nullptr || *cursor == nullptr) return nullptr;
    *cursor = (*cursor)->previous;
    return *cursor != nullptr ? (*cursor)->data : nullptr;
}

ListElement* listGetHeadElement(List* list) { return list->head; }

int listEnqueue(List* list, void* data) { return listAddToTail(list, data); }

// Frees the element but not its data: the destroy function is not called, and the caller takes the
// pointer over. A cursor still on that element dangles afterwards.
void* listDequeue(List* list) {
    ListElement* element = list->head;
    if (element == nullptr) return nullptr;
    if (element->next != nullptr)
        element->next->previous = nullptr;
    else
        list->tail = nullptr;
    list->head = element->next;
    void* data = element->data;
    free(element);
    return data;
}

int listPush(List* list, void* data) { return listAddToHead(list, data); }

void* listPop(List* list) { return listDequeue(list); }

int listDestroy(List* list) {
    if (list == nullptr) return 1;
    ListElement* element = list->head;
    while (element != nullptr) {
        // Read before the element is freed, since the link lies inside it.
        ListElement* next = element->next;
        if (list->destroyFunc != nullptr) list->destroyFunc(element->data);
        free(element);
        element = next;
    }
    free(list);
    return 1;
}

// Neither unlinks the element nor touches its data, so it must not still be in a list.
int listElementDestroy(ListElement* element) {
    free(element);
    return 1;
}
