/*
 * Keeps the configured trusted proxies in one list that owns them. Creation ties tproxyDestroy to
 * the list, so destroying the group also frees each proxy added to it. Walks keep their position
 * in the caller's cursor, not in the group.
 */
#include "qv_trusted_proxy_group.h"

#include <cstdlib>

#include "qv_list.h"
#include "qv_log.h"
#include "qv_trusted_proxy.h"

TrustedProxyGroup* tproxyGroupCreate() {
    QV_DEBUG("qv_trusted_proxy_group: tproxyGroupCreate: Creating trusted proxy group");
    auto* group = static_cast<TrustedProxyGroup*>(calloc(1, sizeof(TrustedProxyGroup)));
    // The list is made only if the group was, so one null test covers both failures, and free
    // accepts the null group.
    List* proxies = group != nullptr ? listCreate() : nullptr;
    if (proxies == nullptr) {
        free(group);
        QV_ERROR("qv_tusted_proxy_group: tproxyGroupCreate: Failed to create trusted proxy group");
        return nullptr;
    }
    // Without this the listDestroy in tproxyGroupDestroy would not know how to free the proxies.
    listSetDestroyFunc(proxies, tproxyDestroy);
    group->proxies = proxies;
    return group;
}

int tproxyGroupAddTproxy(TrustedProxyGroup* group, TrustedProxy* proxy) {
    if (group == nullptr) return 0;
    const char* name = tproxyGetHostname(proxy);
    QV_DEBUG("qv_trusted_proxy_group: tproxyGroupAddTproxy: Adding the tproxy |%s|",
             name != nullptr ? name : "(null)");
    // When this gives 0 the proxy still belongs to the caller, who has to destroy it.
    return listAdd(group->proxies, proxy);
}

TrustedProxy* tproxyGroupGetFirstTproxy(TrustedProxyGroup* group, ListElement** cursor) {
    return group != nullptr ? static_cast<TrustedProxy*>(listGetHead(group->proxies, cursor))
                            : nullptr;
}

TrustedProxy* tproxyGroupGetNextTproxy(TrustedProxyGroup* group, ListElement** cursor) {
    return group != nullptr ? static_cast<TrustedProxy*>(listGetNext(group->proxies, cursor))
                            : nullptr;
}

int tproxyGroupDestroy(TrustedProxyGroup* group) {
    if (group == nullptr) return 1;
    QV_DEBUG("qv_trusted_proxy_group: tproxyGroupDestroy: Destroying tproxy group");
    // The list goes before the group, whose field holds the only pointer to it here.
    listDestroy(group->proxies);
    free(group);
    return 1;
}
