// The ESI processor's doubly linked list of untyped objects, with an optional
// ordering and destructor. Not the core's List; the two are never mixed.
#pragma once

#include <cstdint>

// Three-way comparison of an object already on the list with a new one.
using EsiListCompareFunc = int (*)(void* existing, void* added);
using EsiListDestroyFunc = void (*)(void* obj);

struct EsiListEle {
    void* obj;
    EsiListEle* prev;  // null at the head
    EsiListEle* next;  // null at the tail
};

struct EsiList {
    EsiListCompareFunc comparer;    // for esiListInsert, or null
    EsiListDestroyFunc destructor;  // on objects the list drops or cleans, or null
    uint8_t allowDuplicates;        // 1 from esiListCreate
    EsiListEle* head;
    EsiListEle* tail;
    int32_t count;
};

// Empty list allowing duplicates; null when memory runs out.
[[nodiscard]] EsiList* esiListCreate(EsiListCompareFunc comparer, EsiListDestroyFunc destructor);
void esiListSetAllowDuplicates(EsiList* list, int flag);

// The new element, or null when it cannot be allocated: the destructor (if
// any) has then been called on obj.
EsiListEle* esiListAddHead(EsiList* list, void* obj);
EsiListEle* esiListAddTail(EsiList* list, void* obj);
// Ordered insert (the comparer must be set): after the last element that
// compares less than or equal, so equal objects keep their insertion order.
// With duplicates disallowed, an equal object is destroyed and the existing
// element returned. Null for a null list or when memory runs out (obj
// destroyed then).
EsiListEle* esiListInsert(EsiList* list, void* obj);

// Unlinks and frees the element, returning its object without destroying it;
// null when the list is empty.
void* esiListRemove(EsiList* list, EsiListEle* element);
void* esiListRemoveHead(EsiList* list);
void* esiListRemoveTail(EsiList* list);

EsiListEle* esiListGetHead(EsiList* list);
EsiListEle* esiListGetTail(EsiList* list);
EsiListEle* esiListGetNext(EsiListEle* element);
EsiListEle* esiListGetPrev(EsiListEle* element);
void* esiListGetObj(EsiListEle* element);
int esiListGetCount(EsiList* list);

// Frees every element, destroying each non-null object; the list stays usable.
void esiListClean(EsiList* list);
// Clean, then free the list. Accepts null.
void esiListDestroy(EsiList* list);
