/*
 * Maintains a doubly linked list that owns its elements and, when it has a destructor, disposes of
 * the objects it drops. The add and insert functions make an element with eleCreate and hook it in
 * with linkAfter, which keeps head, tail and count in step; esiListRemove is the reverse and hands
 * the object back. Ordered insertion works only while the list is already sorted by its comparer,
 * so adding at the ends must not break that order.
 */
#include "esi/esiList.h"

#include "esi/esiUtil.h"

namespace {

EsiListEle* eleCreate(EsiList* list, void* obj);
void linkAfter(EsiList* list, EsiListEle* after, EsiListEle* element);

// A new element, or null after destroying obj.
EsiListEle* eleCreate(EsiList* list, void* obj) {
    auto* element = static_cast<EsiListEle*>(esiMalloc(sizeof(EsiListEle)));
    if (element == nullptr) {
        // An add takes over obj even when it fails, so callers must not free it again if the list
        // has a destructor.
        if (list->destructor != nullptr && obj != nullptr) list->destructor(obj);
        return nullptr;
    }
    element->obj = obj;  // set by calloc: prev, next
    return element;
}

// Links element behind `after`, or at the head when after is null.
void linkAfter(EsiList* list, EsiListEle* after, EsiListEle* element) {
    if (after == nullptr) {
        element->prev = nullptr;
        element->next = list->head;
        if (list->head != nullptr) list->head->prev = element;
        list->head = element;
        // The list was empty, so the one element is both head and tail. esiListAddTail also comes
        // this way then, as its null tail is passed as `after`.
        if (list->tail == nullptr) list->tail = element;
    } else {
        element->prev = after;
        element->next = after->next;
        if (after->next != nullptr)
            after->next->prev = element;
        else
            list->tail = element;
        // This goes last because the lines above still need the old after->next.
        after->next = element;
    }
    list->count++;
}

}  // namespace

EsiList* esiListCreate(EsiListCompareFunc comparer, EsiListDestroyFunc destructor) {
    auto* list = static_cast<EsiList*>(esiMalloc(sizeof(EsiList)));
    if (list == nullptr) return nullptr;
    list->comparer = comparer;
    list->destructor = destructor;
    list->allowDuplicates = 1;  // set by calloc: head, tail, count
    return list;
}

// Only esiListInsert consults the flag, and equal objects already on the list stay there when it
// is cleared.
void esiListSetAllowDuplicates(EsiList* list, int flag) {
    if (list != nullptr) list->allowDuplicates = flag != 0 ? 1 : 0;
}

EsiListEle* esiListAddHead(EsiList* list, void* obj) {
    if (list == nullptr) return nullptr;
    EsiListEle* element = eleCreate(list, obj);
    if (element != nullptr) linkAfter(list, nullptr, element);
    return element;
}

EsiListEle* esiListAddTail(EsiList* list, void* obj) {
    // Unlike a failed allocation, a null list leaves obj untouched and still the caller's,
    // although both return null.
    if (list == nullptr) return nullptr;
    EsiListEle* element = eleCreate(list, obj);
    if (element != nullptr) linkAfter(list, list->tail, element);
    return element;
}

EsiListEle* esiListInsert(EsiList* list, void* obj) {
    if (list == nullptr) return nullptr;
    // from the tail: new objects usually go last
    EsiListEle* at = list->tail;
    while (at != nullptr) {
        // Inserting 20 into 10, 20, 30 passes 30 and stops at the existing 20, behind which the
        // new one is linked. If every object compares greater, at ends as null and the new element
        // becomes the head.
        int order = list->comparer(at->obj, obj);
        if (order <= 0) {
            if (order == 0 && list->allowDuplicates == 0) {
                if (list->destructor != nullptr && obj != nullptr) list->destructor(obj);
                // The caller gets an element holding the older object and must not go on using obj
                // if the list has a destructor.
                return at;
            }
            break;
        }
        at = at->prev;
    }
    EsiListEle* element = eleCreate(list, obj);
    if (element != nullptr) linkAfter(list, at, element);
    return element;
}

void* esiListRemove(EsiList* list, EsiListEle* element) {
    // Membership is not checked: the element must belong to this very list, or the wrong head,
    // tail and count are changed.
    if (list == nullptr || element == nullptr || list->count == 0) return nullptr;
    if (element->prev != nullptr)
        element->prev->next = element->next;
    else
        list->head = element->next;
    if (element->next != nullptr)
        element->next->prev = element->prev;
    else
        list->tail = element->prev;
    list->count--;
    void* obj = element->obj;
    esiFree(element);
    return obj;
}

void* esiListRemoveHead(EsiList* list) {
    // An empty list passes its null head on, which esiListRemove answers with null. A stored null
    // object gives the same result.
    return list != nullptr ? esiListRemove(list, list->head) : nullptr;
}

void* esiListRemoveTail(EsiList* list) {
    return list != nullptr ? esiListRemove(list, list->tail) : nullptr;
}

EsiListEle* esiListGetHead(EsiList* list) {
    return list != nullptr ? list->head : nullptr;
}

EsiListEle* esiListGetTail(EsiList* list) {
    return list != nullptr ? list->tail : nullptr;
}

// A loop that removes elements must fetch the next one first, since esiListRemove frees the
// element it is given.
EsiListEle* esiListGetNext(EsiListEle* element) {
    return element != nullptr ? element->next : nullptr;
}

EsiListEle* esiListGetPrev(EsiListEle* element) {
    return element != nullptr ? element->prev : nullptr;
}

void* esiListGetObj(EsiListEle* element) {
    return element != nullptr ? element->obj : nullptr;
}

int esiListGetCount(EsiList* list) {
    return list != nullptr ? list->count : 0;
}

void esiListClean(EsiList* list) {
    if (list == nullptr) return;
    // detach first, so that a destructor never sees a half-cleaned list
    EsiListEle* element = list->head;
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    while (element != nullptr) {
        // Read before the element is freed below.
        EsiListEle* next = element->next;
        if (element->obj != nullptr && list->destructor != nullptr) list->destructor(element->obj);
        esiFree(element);
        element = next;
    }
}

void esiListDestroy(EsiList* list) {
    if (list == nullptr) return;
    // The objects must go first, as the destructor pointer is stored in the list itself.
    esiListClean(list);
    esiFree(list);
}
