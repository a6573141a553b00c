/*
 * Keeps URI patterns in a list that insertion sorts by score. uriGroupAddUri places a Uri by
 * comparing its score with those already listed, so the score must be final beforehand; the
 * first/next pair then reads the list in that order through a cursor the caller holds. The group
 * owns its Uris: the destroy function registered at creation lets listDestroy free them.
 */
#include "qv_uri_group.h"

#include <cstdlib>
#include <cstring>

#include "qv_list.h"
#include "qv_log.h"
#include "qv_uri.h"

namespace {

int destroyUri(void* uri) {
    return uriDestroy(static_cast<Uri*>(uri));
}

// The trace lines name URIs that may not have been named yet.
const char* nameOf(const Uri* uri) {
    return uri->name != nullptr ? uri->name : "(null)";
}

}  // namespace

UriGroup* uriGroupCreate() {
    auto* group = static_cast<UriGroup*>(calloc(1, sizeof(UriGroup)));
    if (group != nullptr) group->uris = listCreate();
    // Both allocations share one failure path; free accepts the null group of the first case.
    if (group == nullptr || group->uris == nullptr) {
        free(group);
        QV_ERROR("qv_uri_group: uriGroupCreate: Failed to create uri group");
        return nullptr;
    }
    // set by calloc: name
    group->matchSlot = -1;
    listSetDestroyFunc(group->uris, destroyUri);
    return group;
}

int uriGroupSetName(UriGroup* group, const char* name) {
    if (group == nullptr) return 0;
    // The old name goes first, so a null name or a failed copy leaves the group unnamed and
    // returns 0.
    free(group->name);
    group->name = name != nullptr ? strdup(name) : nullptr;
    return group->name != nullptr ? 1 : 0;
}

const char* uriGroupGetName(UriGroup* group) {
    return group != nullptr ? group->name : nullptr;
}

int uriGroupAddUri(UriGroup* group, Uri* uri) {
    if (group == nullptr || uri == nullptr) return 0;
    ListElement* cursor = nullptr;
    auto* prev = static_cast<Uri*>(listGetHead(group->uris, &cursor));
    // Only a strictly higher head is displaced; a head of equal score was added earlier and stays
    // in front.
    if (prev == nullptr || prev->score > uri->score) {
        QV_TRACE("qv_uri_group: uriGroupAddUri: Adding uri %s to front of list", nameOf(uri));
        return listAddToHead(group->uris, uri);
    }
    for (;;) {
        auto* next = static_cast<Uri*>(listGetNext(group->uris, &cursor));
        if (next == nullptr) {
            QV_TRACE("qv_uri_group: uriGroupAddUri: Adding uri %s after %s(end of list)",
                     nameOf(uri), nameOf(prev));
            return listAddAfter(group->uris, uri, prev);
        }
        // Adding 5 to the scores 3, 5, 9 passes 3 and the older 5, stops at 9 and links the new
        // URI after that 5.
        if (next->score > uri->score) {
            QV_DEBUG(
                "qv_uri_group: uriGroupAddUri: Adding uri %s(%d) after %s(%d) and before %s(%d)",
                nameOf(uri), uri->score, nameOf(prev), prev->score, nameOf(next), next->score);
            return listAddAfter(group->uris, uri, prev);
        }
        prev = next;
    }
}

Uri* uriGroupGetFirstUri(UriGroup* group, ListElement** cursor) {
    if (group == nullptr || cursor == nullptr) return nullptr;
    return static_cast<Uri*>(listGetHead(group->uris, cursor));
}

Uri* uriGroupGetNextUri(UriGroup* group, ListElement** cursor) {
    if (group == nullptr || cursor == nullptr) return nullptr;
    return static_cast<Uri*>(listGetNext(group->uris, cursor));
}

int uriGroupDestroy(UriGroup* group) {
    if (group == nullptr) return 1;
    free(group->name);
    listDestroy(group->uris);
    free(group);
    return 1;
}
