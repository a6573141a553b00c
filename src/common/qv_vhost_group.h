// A named set of virtual host definitions (one VirtualHostGroup element).
#pragma once

#include <cstdint>

struct List;
struct ListElement;
struct Vhost;

struct VhostGroup {
    char*   name;       // owned
    List*   vhosts;     // of Vhost, owned; filled with listAdd, so the last added comes first
    int32_t matchSlot;  // index among its Config's vhost groups, given by configAddVhostGroup;
                        // -1 until then. Route matching keeps one result per slot and request.
};

// Empty, unnamed group; null (logged at ERROR) on allocation failure.
[[nodiscard]] VhostGroup* vhostGroupCreate();

// Replaces the name with a copy; 1 when the copy succeeded.
int vhostGroupSetName(VhostGroup* group, const char* name);
const char* vhostGroupGetName(VhostGroup* group);

// Takes ownership of vhost and puts it at the head; 1 on success, 0 (vhost not
// taken) when the list element cannot be allocated.
[[nodiscard]] int vhostGroupAddVhost(VhostGroup* group, Vhost* vhost);

// Walks the group from the head; null at the end.
Vhost* vhostGroupGetFirstVhost(VhostGroup* group, ListElement** cursor);
Vhost* vhostGroupGetNextVhost(VhostGroup* group, ListElement** cursor);

// Frees the name, every virtual host and the object. Accepts null; returns 1.
int vhostGroupDestroy(VhostGroup* group);
