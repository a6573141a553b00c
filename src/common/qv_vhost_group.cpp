/*
 * Holds virtual host definitions in a list without sorting them: an addition goes through listAdd,
 * and a first/next pair walks the result with a cursor the caller holds. The group owns its
 * Vhosts, because the destroy function set at creation makes listDestroy free them along with the
 * list.
 */
#include "qv_vhost_group.h"

#include <cstdlib>
#include <cstring>

#include "qv_list.h"
#include "qv_log.h"
#include "qv_vhost.h"

namespace {

int destroyVhost(void* vhost) {
    return vhostDestroy(static_cast<Vhost*>(vhost));
}

}  // namespace

VhostGroup* vhostGroupCreate() {
    auto* group = static_cast<VhostGroup*>(calloc(1, sizeof(VhostGroup)));
    if (group != nullptr) group->vhosts = listCreate();
    if (group == nullptr || group->vhosts == nullptr) {
        // Reached with a null group too, which free accepts.
        free(group);
        QV_ERROR("qv_vhost_group: vhostGroupCreate: Failed to create vhost group");
        return nullptr;
    }
    // set by calloc: name
    group->matchSlot = -1;
    listSetDestroyFunc(group->vhosts, destroyVhost);
    return group;
}

int vhostGroupSetName(VhostGroup* group, const char* name) {
    if (group == nullptr) return 0;
    // Freed before the copy, so a null name or a failed strdup leaves the group unnamed.
    free(group->name);
    group->name = name != nullptr ? strdup(name) : nullptr;
    return group->name != nullptr ? 1 : 0;
}

const char* vhostGroupGetName(VhostGroup* group) {
    return group != nullptr ? group->name : nullptr;
}

int vhostGroupAddVhost(VhostGroup* group, Vhost* vhost) {
    // A 0 here leaves the Vhost with the caller.
    if (group == nullptr || vhost == nullptr) return 0;
    return listAdd(group->vhosts, vhost);
}

Vhost* vhostGroupGetFirstVhost(VhostGroup* group, ListElement** cursor) {
    if (group == nullptr || cursor == nullptr) return nullptr;
    return static_cast<Vhost*>(listGetHead(group->vhosts, cursor));
}

Vhost* vhostGroupGetNextVhost(VhostGroup* group, ListElement** cursor) {
    if (group == nullptr || cursor == nullptr) return nullptr;
    return static_cast<Vhost*>(listGetNext(group->vhosts, cursor));
}

int vhostGroupDestroy(VhostGroup* group) {
    if (group == nullptr) return 1;
    free(group->name);
    listDestroy(group->vhosts);
    free(group);
    return 1;
}
