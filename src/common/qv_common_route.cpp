// Route matching: the early yes/no of the web-server adapter (with the
// configuration refresh) and the scoring that picks a request's server group.
#include "qv_common_route.h"

#include <cstdio>
#include <cstring>

#include "lib_pattern.h"
#include "mpool.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_server_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {
const char* textOrNull(const char* text);
bool isBetter(int32_t score, int32_t exact, int32_t bestScore, int32_t bestExact);

// Host name of a request that names none, when the request has no pool yet to
// copy it into. Nothing writes into a request's hostname, so one shared copy is
// safe.
char localhostName[] = "localhost";

const char* textOrNull(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Strictly better only: of two equal candidates the one seen first stays.
bool isBetter(int32_t score, int32_t exact, int32_t bestScore, int32_t bestExact) {
    return score > bestScore || (score == bestScore && exact > bestExact);
}
}  // namespace

int32_t tolvaroPortNumberForMatching(RequestInfo* requestInfo, Config* config) {
    if (requestInfo == nullptr) {
        QV_ERROR("qv_common: tolvaroPortNumberForMatching: Null req info.");
        return 0;
    }
    if (configUsePhysicalPortForMatching(config)) {
        QV_TRACE("qv_common: tolvaroPortNumberForMatching: Using physical.");
        return requestInfo->port;
    }
    QV_TRACE("qv_common: tolvaroPortNumberForMatching: Using logical.");
    return requestInfo->hostHeaderPort;
}

int tolvaroVhostMatch(VhostGroup* vhostGroup, const char* host, int32_t port, int32_t* score,
                      int32_t* exact) {
    if (vhostGroup == nullptr) {
        QV_TRACE("qv_common: tolvaroVhostMatch: Found a match with no vhost group: %s",
                 textOrNull(host));
        return 1;
    }
    const char* groupName = textOrNull(vhostGroupGetName(vhostGroup));
    ListElement* cursor = nullptr;
    Vhost* vhost = vhostGroupGetFirstVhost(vhostGroup, &cursor);
    if (vhost == nullptr) {
        QV_TRACE("qv_common: tolvaroVhostMatch: No vhosts in group: %s; Failed the match",
                 groupName);
        return 0;
    }

    int32_t bestScore = 0;
    int32_t bestExact = 0;
    for (; vhost != nullptr; vhost = vhostGroupGetNextVhost(vhostGroup, &cursor)) {
        const char* vhostName = vhostGetHostname(vhost);
        int32_t vhostPort = vhostGetPort(vhost);
        bool portMatches = vhostPort == -1 || vhostPort == port;
        bool matched = false;
        if (vhostName == nullptr) {
            QV_TRACE("qv_common: tolvaroVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s",
                     vhostPort, textOrNull(host), port, groupName);
            if (portMatches) {
                matched = true;
                QV_TRACE(
                    "qv_common: tolvaroVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score %d, exact match %d",
                    vhostPort, textOrNull(host), port, groupName, vhostGetScore(vhost),
                    vhostGetExactMatch(vhost));
            }
        } else {
            QV_TRACE(
                "qv_common: tolvaroVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)",
                vhostName, vhostPort, textOrNull(host), port, groupName);
            if (portMatches && patternCaseMatch(vhostGetPattern(vhost), host) != nullptr) {
                matched = true;
                QV_TRACE(
                    "qv_common: tolvaroVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score %d, exact match %d",
                    vhostName, vhostPort, textOrNull(host), port, groupName, vhostGetScore(vhost),
                    vhostGetExactMatch(vhost));
            }
        }
        if (matched &&
            isBetter(vhostGetScore(vhost), vhostGetExactMatch(vhost), bestScore, bestExact)) {
            bestScore = vhostGetScore(vhost);
            bestExact = vhostGetExactMatch(vhost);
        }
    }

    if (bestScore == 0) {
        QV_TRACE("qv_common: tolvaroVhostMatch: Failed to match: %s:%d", textOrNull(host), port);
        return 0;
    }
    *score += bestScore;
    *exact += bestExact;
    return 1;
}

int tolvaroUriMatch(UriGroup* uriGroup, char* uri, int32_t* score, int32_t* exact,
                    const char** affinityCookie, const char** affinityURL) {
    if (uriGroup == nullptr) {
        QV_TRACE("qv_common: tolvaroUriMatch: Found a match with no uri group: %s",
                 textOrNull(uri));
        return 1;
    }
    const char* groupName = textOrNull(uriGroupGetName(uriGroup));
    ListElement* cursor = nullptr;
    Uri* def = uriGroupGetFirstUri(uriGroup, &cursor);
    if (def == nullptr) {
        QV_TRACE("qv_common: tolvaroUriMatch: No uris in group: %s; Failing the match", groupName);
        return 0;
    }
    // A request without a URI has nothing a definition could match.
    if (uri == nullptr) {
        QV_TRACE("qv_common: tolvaroUriMatch: Failed to match: %s", textOrNull(uri));
        return 0;
    }

    // The length test uses the whole URI, the patterns see only what precedes
    // the path parameters (a rewritten session identifier, for instance).
    size_t fullLength = strlen(uri);
    char* semicolon = strchr(uri, ';');
    if (semicolon != nullptr) *semicolon = '\0';

    int32_t bestScore = 0;
    int32_t bestExact = 0;
    for (; def != nullptr; def = uriGroupGetNextUri(uriGroup, &cursor)) {
        int32_t defScore = uriGetScore(def);
        // Scores ascend along the list, so no later definition can fit either.
        if (defScore > 0 && static_cast<size_t>(defScore) > fullLength) {
            QV_TRACE(
                "qv_common: tolvaroUriMatch: uri length smaller than uri defs so skipping the rest");
            break;
        }
        if (patternMatch(uriGetPattern(def), uri) == nullptr) continue;
        QV_TRACE(
            "qv_common: tolvaroUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
            textOrNull(uriGetName(def)), uri, groupName, defScore, uriGetExactMatch(def));
        if (isBetter(defScore, uriGetExactMatch(def), bestScore, bestExact)) {
            bestScore = defScore;
            bestExact = uriGetExactMatch(def);
            *affinityCookie = uriGetAffinityCookie(def);
            *affinityURL = uriGetAffinityURL(def);
        }
    }

    if (semicolon != nullptr) *semicolon = ';';

    if (bestScore == 0) {
        QV_TRACE("qv_common: tolvaroUriMatch: Failed to match: %s", uri);
        return 0;
    }
    *score += bestScore;
    *exact += bestExact;
    return 1;
}

int tolvaroShouldHandleRequest(RequestInfo* requestInfo) {
    if (requestInfo == nullptr) {
        QV_ERROR("qv_common: tolvaroShouldHandleRequest: Null req info.");
        return RC_NOT_HANDLED;
    }
    if (requestInfo->hostname == nullptr) {
        QV_DEBUG("qv_common: tolvaroShouldHandleRequest: hostname NULL setting to localhost");
        char* copy =
            requestInfo->pool != nullptr ? mpoolStrdup(requestInfo->pool, "localhost") : nullptr;
        requestInfo->hostname = copy != nullptr ? copy : localhostName;
    }

    // refresh protocol: the file is read again only by a request that finds it due
    Config* config = tolvaroGetConfig();
    if (config != nullptr && tolvaroCheckConfig(requestInfo, config) != 0) {
        QV_DEBUG("qv_common: tolvaroShouldHandleRequest: Attempting to reload the config");
        tolvaroReleaseConfig(config);
        if (tolvaroUpdateConfig() == RC_OK) {
            QV_PLUGIN("qv_common: tolvaroShouldHandleRequest: Config was successfully reloaded");
        } else {
            QV_ERROR(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config");
            fputs(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config",
                stderr);
            fputs(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config",
                stdout);
        }
        config = tolvaroGetConfig();
    }

    QV_DETAIL(
        "qv_common: tolvaroShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
        requestInfo->hostname, textOrNull(requestInfo->uri));

    // Matching reads the Config this call holds, never qvConfig, which a
    // concurrent reload may replace (and destroy) meanwhile.
    int32_t port = tolvaroPortNumberForMatching(requestInfo, config);
    ListElement* cursor = nullptr;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        // only the yes or no is wanted here; the numbers and names are dropped
        int32_t score = 0;
        int32_t exact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        if (tolvaroVhostMatch(routeGetVhostGroup(route), requestInfo->hostname, port, &score,
                              &exact) &&
            tolvaroUriMatch(routeGetUriGroup(route), requestInfo->uri, &score, &exact, &cookie,
                            &url)) {
            tolvaroReleaseConfig(config);
            return RC_OK;
        }
    }

    QV_DETAIL("qv_common: tolvaroShouldHandleRequest: Not Tolvaro Request.");
    tolvaroReleaseConfig(config);
    return RC_NOT_HANDLED;
}

int tolvaroFindServerGroup(QVRequest* request) {
    RequestInfo* info = requestGetRequestInfo(request);
    if (info == nullptr) {
        QV_ERROR("qv_common: tolvaroFindServerGroup: Null req info.");
        return RC_BAD_REQUEST;
    }
    QV_TRACE("qv_common: tolvaroFindServerGroup: trying to match a route for: vhost='%s'; uri='%s'",
             textOrNull(info->hostname), textOrNull(info->uri));

    // the reference the request took when it began
    Config* config = requestGetConfig(request);
    int32_t port = tolvaroPortNumberForMatching(info, config);

    int32_t highScore = 0;
    int32_t highExact = 0;
    ServerGroup* bestServerGroup = nullptr;
    VhostGroup* bestVhostGroup = nullptr;
    const char* bestCookie = nullptr;
    const char* bestURL = nullptr;
    ListElement* cursor = nullptr;
    for (Route* route = configGetFirstRoute(config, &cursor); route != nullptr;
         route = configGetNextRoute(config, &cursor)) {
        int32_t curScore = 0;
        int32_t curExact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        if (!tolvaroVhostMatch(routeGetVhostGroup(route), info->hostname, port, &curScore,
                               &curExact) ||
            !tolvaroUriMatch(routeGetUriGroup(route), info->uri, &curScore, &curExact, &cookie,
                             &url) ||
            !isBetter(curScore, curExact, highScore, highExact)) {
            continue;
        }
        ServerGroup* group = routeGetServerGroup(route);
        if (group == nullptr) {
            QV_ERROR("qv_common: tolvaroFindServerGroup: Failed to get the server group");
            return RC_BAD_REQUEST;
        }
        QV_TRACE(
            "qv_common: tolvaroFindServerGroup: Setting the server group: %s; curScore of %d greater than high of %d",
            textOrNull(serverGroupGetName(group)), curScore, highScore);
        highScore = curScore;
        highExact = curExact;
        bestServerGroup = group;
        bestVhostGroup = routeGetVhostGroup(route);
        bestCookie = cookie;
        bestURL = url;
    }

    if (highScore == 0) {
        QV_TRACE("qv_common: tolvaroFindServerGroup: Not Tolvaro Request.");
        return RC_NOT_HANDLED;
    }
    QV_DETAIL(
        "qv_common: tolvaroFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: %d; affinityCookie: %s; affinityURL: %s",
        textOrNull(serverGroupGetName(bestServerGroup)), highScore, highExact,
        textOrNull(bestCookie), textOrNull(bestURL));
    requestSetServerGroup(request, bestServerGroup);
    requestSetVhostGroup(request, bestVhostGroup);
    requestSetAffinityCookie(request, bestCookie);
    requestSetAffinityURL(request, bestURL);
    return RC_OK;
}
