// Route matching: whether a request is for the plug-in at all, and which
// route (and so which server group) serves it.
#pragma once

#include <cstdint>

#include "qv_common_config.h"
#include "qv_status_codes.h"


struct Config;
struct QVRequest;
struct RequestInfo;
struct UriGroup;
struct VhostGroup;

// The port compared with the virtual hosts' ports: the listening port when
// `config` has VHostMatchingCompat set, else the port the Host header named.
// `config` is the Config the caller holds a reference to (never read from
// qvConfig, which may be replaced meanwhile); a null Config means the default
// (Host header port). 0 for a null RequestInfo.
int32_t tolvaroPortNumberForMatching(RequestInfo* requestInfo, Config* config);

// Matches host:port against the group. A null group matches without adding
// anything; otherwise, on a match, adds the best virtual host's score and
// exact-match count to *score and *exact. 1 on a match, else 0.
int tolvaroVhostMatch(VhostGroup* vhostGroup, const char* host, int32_t port, int32_t* score,
                      int32_t* exact);

// Matches the URI against the group, looking only at the part before a ';'
// (the URI is cut there in place and restored before returning, so it must be
// writable and belong to the caller). A null group matches without adding
// anything or touching the names; otherwise, on a match, adds the best URI's
// numbers and stores its affinity cookie name and URL identifier (borrowed
// from the group). 1 on a match, else 0.
int tolvaroUriMatch(UriGroup* uriGroup, char* uri, int32_t* score, int32_t* exact,
                    const char** affinityCookie, const char** affinityURL);

// The early check of the web-server adapter: reloads the configuration when
// its file is due, then answers RC_OK when some route matches the request and
// RC_NOT_HANDLED otherwise. A null hostname is replaced by "localhost" in the
// RequestInfo. Holds a Config reference only while it runs.
[[nodiscard]] int tolvaroShouldHandleRequest(RequestInfo* requestInfo);

// Route matching: records the server group, virtual host group and affinity
// names of the best route. 0, 6 (best route without a group) or 16 (no route).
[[nodiscard]] int tolvaroFindServerGroup(QVRequest* request);
