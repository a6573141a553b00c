// The set of trusted proxies that may forward requests with their own
// "$QVRA"/"$QVRH" values.
#pragma once

struct List;
struct ListElement;
struct TrustedProxy;

struct TrustedProxyGroup {
    List* proxies;  // of TrustedProxy, owned; filled with listAdd, so the last added comes first
};

// An empty group; null (logged at ERROR) when an allocation fails.
[[nodiscard]] TrustedProxyGroup* tproxyGroupCreate();

// Takes ownership of proxy and puts it at the head; 1 on success, 0 (proxy not
// taken) for a null group or when the list element cannot be allocated.
int tproxyGroupAddTproxy(TrustedProxyGroup* group, TrustedProxy* proxy);

// Walks the group from the head; null at the end.
TrustedProxy* tproxyGroupGetFirstTproxy(TrustedProxyGroup* group, ListElement** cursor);
TrustedProxy* tproxyGroupGetNextTproxy(TrustedProxyGroup* group, ListElement** cursor);

// Destroys every proxy and the group; accepts null; returns 1.
int tproxyGroupDestroy(TrustedProxyGroup* group);
