// Choosing the server for one attempt of a request: session affinity by the
// clone IDs in the session identifier, the cluster address, then load
// balancing; and the parsers of session identifiers.
#pragma once

struct List;
struct Mpool;
struct QVRequest;

// Chooses the server for one attempt of `request` and records it on the
// request (requestSetServer), with the request's retry-probe flag when the
// pick is the one probe of a server marked down. RC_OK; RC_SERVER_ERROR when
// partition routing found no server; RC_SERVER_UNAVAILABLE when every
// candidate is at its connection limit; RC_NOT_FOUND when no server is usable.
[[nodiscard]] int tolvaroFindServer(QVRequest* request);

// Looks for the server that owns the request's session: the "SSLJSESSION"
// cookie, then the request's affinity cookie, then its affinity URL parameter.
// Sets "$QVFO: TRUE" on the request sent to the application server when the
// owner could not be used, and removes it when the owner was found. 0: a
// server was chosen, recorded and accounted for; 1: none (load balancing must
// choose); 25: partition routing found no server.
[[nodiscard]] int tolvaroHandleSessionAffinity(QVRequest* request);

// The path parameters of `text` named `name` (found as a substring, so
// ";xjsessionid=" counts for "jsessionid"), each from its name to the next
// ';'. Works in place: `text` is cut at the ';' that ends each item, and the
// items point into it. A List of texts that the caller destroys (listDestroy;
// the texts are not freed), or null when there is none. `pool` is the
// request's pool that `text` was copied into.
[[nodiscard]] List* tolvaroParseSessionID(Mpool* pool, char* text, const char* name);

// The clone IDs of one affinity value, each cut at its first '*'. With ':' or
// '+' every piece after a `separator`, the part before the first separator
// not being one; with any other separator only the text after its last
// occurrence. Pool copies in a List that the caller destroys (listDestroy),
// empty when the value holds no separator (or `separator` is 0); null when an
// allocation fails.
[[nodiscard]] List* tolvaroParseCloneIDs(Mpool* pool, const char* value, char separator);
