// The request handlers: the one every routed and prepared request is given
// to, and the default one (forward, then relay).
#pragma once

#include <atomic>

struct QVRequest;

// The handler every routed and prepared request is given to. Replaced only by
// a configuration load under configMutex; requests read it without a lock.
using RequestHandler = int (*)(QVRequest* request);
extern std::atomic<RequestHandler> requestHandler;

// The default request handler: forward, then relay. A client that stopped
// reading (7) is not a failure of the request.
[[nodiscard]] int tolvaroRequestHandler(QVRequest* request);
// Relays the response in hand; one that failed before any of it reached the
// client goes to another server (forwarded again and relayed), at most once per
// server of the group. The relay's status, never RC_EXCHANGE_UNSEEN (the failed
// exchange's classified status once no server is left); when forwarding again
// failed, that status, also in *forwardStatus (RC_OK otherwise).
[[nodiscard]] int tolvaroReplyResendingUnseen(QVRequest* request, int* forwardStatus);
