// A named set of URI patterns, kept in ascending order of score.
#pragma once

#include <cstdint>

struct List;
struct ListElement;
struct Uri;

struct UriGroup {
    char*   name;       // owned
    List*   uris;       // of Uri, owned; scores never decrease from the head
    int32_t matchSlot;  // index among its Config's URI groups, given by configAddUriGroup;
                        // -1 until then. Route matching keeps one result per slot and request.
};

// Empty, unnamed group; null (logged at ERROR) on allocation failure.
[[nodiscard]] UriGroup* uriGroupCreate();

// Replaces the name with a copy; 1 when the copy succeeded.
int uriGroupSetName(UriGroup* group, const char* name);
const char* uriGroupGetName(UriGroup* group);

// Takes ownership of uri and inserts it after every URI whose score is lower
// than or equal to its own, so equal scores keep the order of addition.
// 1 on success; 0 (uri not taken) when the list element cannot be allocated.
[[nodiscard]] int uriGroupAddUri(UriGroup* group, Uri* uri);

// Walks the group from the lowest score; null at the end.
Uri* uriGroupGetFirstUri(UriGroup* group, ListElement** cursor);
Uri* uriGroupGetNextUri(UriGroup* group, ListElement** cursor);

// Frees the name, every URI and the object. Accepts null; returns 1.
int uriGroupDestroy(UriGroup* group);
