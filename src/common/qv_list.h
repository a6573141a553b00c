// Doubly linked list of untyped data pointers with an optional destroy function.
#pragma once

struct ListElement {
    void*        data;      // the caller's object, never looked into
    ListElement* previous;  // null for the head
    ListElement* next;      // null for the tail
};

using ListDestroyFunc = int (*)(void* data);

struct List {
    int             addType;      // 1: listAdd inserts at the head; anything else: at the tail
    ListDestroyFunc destroyFunc;  // called on each element's data by listDestroy, or null
    ListElement*    head;
    ListElement*    tail;
};

// Empty list with add type 1; null when the allocation fails.
[[nodiscard]] List* listCreate();
[[nodiscard]] ListElement* listElementCreate();

// Setters: 1, or 0 for a null list.
int listSetDestroyFunc(List* list, ListDestroyFunc fn);
int listSetAddType(List* list, int type);

// Insertions return 1 on success and 0 (list unchanged) when an element
// cannot be allocated.
int listAdd(List* list, void* data);
int listAddToHead(List* list, void* data);
int listAddToTail(List* list, void* data);
// Inserts data right behind the element holding `after`; 0 when no element holds it.
int listAddAfter(List* list, void* data, void* after);

// Iteration with a caller-owned cursor; null marks the end (and a null datum).
void* listGetHead(List* list, ListElement** cursor);
void* listGetNext(List* list, ListElement** cursor);
void* listGetPrev(List* list, ListElement** cursor);
ListElement* listGetHeadElement(List* list);

int   listEnqueue(List* list, void* data);  // at the tail
void* listDequeue(List* list);              // from the head; null when empty
int   listPush(List* list, void* data);     // at the head
void* listPop(List* list);                  // from the head; null when empty

// Calls the destroy function on every datum, frees the elements and the list. Accepts null.
int listDestroy(List* list);
int listElementDestroy(ListElement* element);
