// Route matching: the early yes/no of the web-server adapter (with the
// configuration refresh) and the scoring that picks a request's server group.
#include "qv_common_route.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "lib_pattern.h"
#include "mpool.h"
#include "qv_common_refresh.h"
#include "qv_config.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_route.h"
#include "qv_route_index.h"
#include "qv_server_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"

namespace {
const char* textOrNull(const char* text);
bool isBetter(int32_t score, int32_t exact, int32_t bestScore, int32_t bestExact);
bool tracing();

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

// At TRACE every route's comparisons are written, so matching then calls the
// group matchers once per route as the log reader expects; below TRACE the
// group matchers say nothing and a group's result can be reused within a call.
bool tracing() {
    Log* log = qvLog.load(std::memory_order_acquire);
    return log != nullptr && log->level.load(std::memory_order_relaxed) > LOG_DEBUG;
}

// What one call has learnt about the groups, indexed by their match slot.
// Many routes share a virtual host group or a URI group, and the result of a
// group depends only on the request, so each group is matched at most once
// per call. The arrays live on the stack up to STACK_SLOTS groups and on the
// heap beyond; without storage (no slots, a failed allocation, or TRACE)
// every route is matched afresh, which gives the same answers.
constexpr uint8_t SLOT_UNKNOWN = 0;
constexpr uint8_t SLOT_MATCH = 1;
constexpr uint8_t SLOT_MISS = 2;

// The yes or no of the early check needs no numbers.
struct NoResult {};

template <typename Result, int32_t STACK_SLOTS>
class SlotMemo {
   public:
    explicit SlotMemo(int32_t slots) {
        if (slots <= 0) return;
        if (slots <= STACK_SLOTS) {
            states_ = stackStates_;
            results_ = stackResults_;
        } else {
            size_t count = static_cast<size_t>(slots);
            size_t resultBytes = std::is_same_v<Result, NoResult> ? 0 : count * sizeof(Result);
            heap_ = malloc(resultBytes + count);
            if (heap_ == nullptr) return;
            results_ = static_cast<Result*>(heap_);
            states_ = static_cast<uint8_t*>(heap_) + resultBytes;
        }
        memset(states_, SLOT_UNKNOWN, static_cast<size_t>(slots));
        slots_ = slots;
    }
    ~SlotMemo() { free(heap_); }
    SlotMemo(const SlotMemo&) = delete;
    SlotMemo& operator=(const SlotMemo&) = delete;

    // The slot of a group this memo may answer for, or -1.
    int32_t slotOf(int32_t matchSlot) const {
        return matchSlot >= 0 && matchSlot < slots_ ? matchSlot : -1;
    }
    uint8_t& state(int32_t slot) { return states_[slot]; }
    Result& result(int32_t slot) { return results_[slot]; }

   private:
    int32_t slots_ = 0;  // 0: no storage, nothing is remembered
    uint8_t* states_ = nullptr;
    Result* results_ = nullptr;
    void* heap_ = nullptr;
    uint8_t stackStates_[STACK_SLOTS];
    Result stackResults_[std::is_same_v<Result, NoResult> ? 1 : STACK_SLOTS];
};

// What tolvaroVhostMatch and tolvaroUriMatch add for a route, from zero.
struct VhostResult {
    int32_t score;
    int32_t exact;
};
struct UriResult {
    int32_t score;
    int32_t exact;
    const char* cookie;
    const char* url;
};

// About 13 KiB of stack for the scoring, 8 KiB for the early check.
constexpr int32_t SCORE_STACK_SLOTS = 384;
constexpr int32_t CHECK_STACK_SLOTS = 4096;

// tolvaroVhostMatch for a route, through the memo when the group has a slot
// in it. With NoResult only the yes or no is kept and nothing is added.
template <typename Result, int32_t N>
int vhostMatchOnce(SlotMemo<Result, N>& memo, VhostGroup* group, const char* host, int32_t port,
                   int32_t* score, int32_t* exact) {
    int32_t slot = group != nullptr ? memo.slotOf(group->matchSlot) : -1;
    if (slot < 0) return tolvaroVhostMatch(group, host, port, score, exact);
    uint8_t& state = memo.state(slot);
    if constexpr (std::is_same_v<Result, NoResult>) {
        if (state == SLOT_UNKNOWN) {
            int32_t ignoredScore = 0;
            int32_t ignoredExact = 0;
            state = tolvaroVhostMatch(group, host, port, &ignoredScore, &ignoredExact) ? SLOT_MATCH
                                                                                       : SLOT_MISS;
        }
        return state == SLOT_MATCH ? 1 : 0;
    } else {
        Result& r = memo.result(slot);
        if (state == SLOT_UNKNOWN) {
            r = Result{0, 0};
            state =
                tolvaroVhostMatch(group, host, port, &r.score, &r.exact) ? SLOT_MATCH : SLOT_MISS;
        }
        if (state != SLOT_MATCH) return 0;
        *score += r.score;
        *exact += r.exact;
        return 1;
    }
}

// tolvaroUriMatch for a route that starts with null names, through the memo
// when the group has a slot in it.
template <typename Result, int32_t N>
int uriMatchOnce(SlotMemo<Result, N>& memo, UriGroup* group, char* uri, int32_t* score,
                 int32_t* exact, const char** cookie, const char** url) {
    int32_t slot = group != nullptr ? memo.slotOf(group->matchSlot) : -1;
    if (slot < 0) return tolvaroUriMatch(group, uri, score, exact, cookie, url);
    uint8_t& state = memo.state(slot);
    if constexpr (std::is_same_v<Result, NoResult>) {
        if (state == SLOT_UNKNOWN) {
            int32_t ignoredScore = 0;
            int32_t ignoredExact = 0;
            const char* ignoredCookie = nullptr;
            const char* ignoredURL = nullptr;
            state = tolvaroUriMatch(group, uri, &ignoredScore, &ignoredExact, &ignoredCookie,
                                    &ignoredURL)
                        ? SLOT_MATCH
                        : SLOT_MISS;
        }
        return state == SLOT_MATCH ? 1 : 0;
    } else {
        Result& r = memo.result(slot);
        if (state == SLOT_UNKNOWN) {
            r = Result{0, 0, nullptr, nullptr};
            state = tolvaroUriMatch(group, uri, &r.score, &r.exact, &r.cookie, &r.url) ? SLOT_MATCH
                                                                                       : SLOT_MISS;
        }
        if (state != SLOT_MATCH) return 0;
        *score += r.score;
        *exact += r.exact;
        *cookie = r.cookie;
        *url = r.url;
        return 1;
    }
}

// The routes in list order, read straight from the list (a null datum ends
// the walk, as for configGetNextRoute).
ListElement* firstRouteElement(Config* config) {
    return config != nullptr && config->routes != nullptr ? config->routes->head : nullptr;
}

// The walk of tolvaroShouldHandleRequest: true at the first route whose
// groups both match.
bool walkAnyRoute(Config* config, RequestInfo* requestInfo, int32_t port) {
    bool remember = config != nullptr && !tracing();
    SlotMemo<NoResult, CHECK_STACK_SLOTS> vhostMemo(remember ? config->vhostGroupSlots : 0);
    SlotMemo<NoResult, CHECK_STACK_SLOTS> uriMemo(remember ? config->uriGroupSlots : 0);
    for (ListElement* element = firstRouteElement(config); element != nullptr;
         element = element->next) {
        auto* route = static_cast<Route*>(element->data);
        if (route == nullptr) break;
        // only the yes or no is wanted here; the numbers and names are dropped
        int32_t score = 0;
        int32_t exact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        if (vhostMatchOnce(vhostMemo, route->vhostGroup, requestInfo->hostname, port, &score,
                           &exact) &&
            uriMatchOnce(uriMemo, route->uriGroup, requestInfo->uri, &score, &exact, &cookie,
                         &url)) {
            return true;
        }
    }

    return false;
}

// The walk of tolvaroFindServerGroup over every route: the reference the
// route index must agree with, and the matcher at TRACE. RC_OK with *choice
// filled, RC_BAD_REQUEST at a better route without a server group (the caller
// logs it), RC_NOT_HANDLED when no route matches.
int walkFindRoute(Config* config, RequestInfo* info, int32_t port, RouteChoice* choice) {
    int32_t highScore = 0;
    int32_t highExact = 0;
    ServerGroup* bestServerGroup = nullptr;
    VhostGroup* bestVhostGroup = nullptr;
    const char* bestCookie = nullptr;
    const char* bestURL = nullptr;
    bool quiet = !tracing();
    bool remember = config != nullptr && quiet;
    SlotMemo<VhostResult, SCORE_STACK_SLOTS> vhostMemo(remember ? config->vhostGroupSlots : 0);
    SlotMemo<UriResult, SCORE_STACK_SLOTS> uriMemo(remember ? config->uriGroupSlots : 0);
    // No URI definition scoring above the URI's length is ever tried, so a
    // URI group adds at most this much to a route.
    int64_t uriScoreBound = info->uri != nullptr ? static_cast<int64_t>(strlen(info->uri)) : 0;
    for (ListElement* element = firstRouteElement(config); element != nullptr;
         element = element->next) {
        auto* route = static_cast<Route*>(element->data);
        if (route == nullptr) break;
        int32_t curScore = 0;
        int32_t curExact = 0;
        const char* cookie = nullptr;
        const char* url = nullptr;
        if (!vhostMatchOnce(vhostMemo, route->vhostGroup, info->hostname, port, &curScore,
                            &curExact))
            continue;
        // Below TRACE matching a URI group has no visible effect, so a route
        // that could not beat the best even with its best URI is passed over
        // without matching its URIs.
        if (quiet && route->uriGroup != nullptr && curScore + uriScoreBound < highScore) continue;
        if (!uriMatchOnce(uriMemo, route->uriGroup, info->uri, &curScore, &curExact, &cookie,
                          &url) ||
            !isBetter(curScore, curExact, highScore, highExact)) {
            continue;
        }
        ServerGroup* group = route->serverGroup;
        if (group == nullptr) return RC_BAD_REQUEST;  // logged by the caller
        QV_TRACE(
            "qv_common: tolvaroFindServerGroup: Setting the server group: %s; curScore of %d greater than high of %d",
            textOrNull(serverGroupGetName(group)), curScore, highScore);
        highScore = curScore;
        highExact = curExact;
        bestServerGroup = group;
        bestVhostGroup = route->vhostGroup;
        bestCookie = cookie;
        bestURL = url;
    }

    if (highScore == 0) return RC_NOT_HANDLED;
    *choice =
        RouteChoice{bestServerGroup, bestVhostGroup, bestCookie, bestURL, highScore, highExact};
    return RC_OK;
}

bool sameChoice(const RouteChoice& a, const RouteChoice& b) {
    return a.serverGroup == b.serverGroup && a.vhostGroup == b.vhostGroup &&
           a.affinityCookie == b.affinityCookie && a.affinityURL == b.affinityURL &&
           a.score == b.score && a.exact == b.exact;
}

// The index of the Config, unless matching must walk: at TRACE every route's
// comparisons are written as the log reader expects.
const RouteIndex* indexFor(Config* config) {
    return config != nullptr && !tracing() ? config->routeIndex : nullptr;
}

// The route of a request, from the index where it can tell and from the walk
// otherwise. With the check asked for when the file was read, the walk runs
// too, a difference is logged, and the walk's answer stands.
int chooseRoute(Config* config, RequestInfo* info, int32_t port, RouteChoice* choice) {
    const RouteIndex* index = indexFor(config);
    int answer = index != nullptr ? routeIndexFind(index, info->hostname, port, info->uri, choice)
                                  : ROUTE_INDEX_DECLINED;
    if (answer == ROUTE_INDEX_DECLINED) return walkFindRoute(config, info, port, choice);
    int rc = answer == ROUTE_INDEX_MATCH             ? RC_OK
             : answer == ROUTE_INDEX_NO_SERVER_GROUP ? RC_BAD_REQUEST
                                                     : RC_NOT_HANDLED;
    if (routeIndexCheckRequested(index) == 0) return rc;
    RouteChoice walked{};
    int walkedRc = walkFindRoute(config, info, port, &walked);
    if (walkedRc != rc || (rc == RC_OK && !sameChoice(*choice, walked))) {
        QV_ERROR(
            "qv_common: tolvaroFindServerGroup: The route index and the walk differ for vhost='%s'; port=%d; uri='%s': index status %d, server group %s, score %d, exact match %d; walk status %d, server group %s, score %d, exact match %d",
            textOrNull(info->hostname), port, textOrNull(info->uri), rc,
            rc == RC_OK ? textOrNull(serverGroupGetName(choice->serverGroup)) : "-",
            rc == RC_OK ? choice->score : 0, rc == RC_OK ? choice->exact : 0, walkedRc,
            walkedRc == RC_OK ? textOrNull(serverGroupGetName(walked.serverGroup)) : "-",
            walkedRc == RC_OK ? walked.score : 0, walkedRc == RC_OK ? walked.exact : 0);
    }
    *choice = walked;
    return walkedRc;
}

// Whether any route matches, from the index where it can tell, checked as
// chooseRoute checks.
bool anyRoute(Config* config, RequestInfo* info, int32_t port) {
    const RouteIndex* index = indexFor(config);
    int answer = index != nullptr ? routeIndexAnyRoute(index, info->hostname, port, info->uri)
                                  : ROUTE_INDEX_DECLINED;
    if (answer == ROUTE_INDEX_DECLINED) return walkAnyRoute(config, info, port);
    bool matched = answer == ROUTE_INDEX_MATCH;
    if (routeIndexCheckRequested(index) == 0) return matched;
    bool walked = walkAnyRoute(config, info, port);
    if (walked != matched) {
        QV_ERROR(
            "qv_common: tolvaroShouldHandleRequest: The route index and the walk differ for vhost='%s'; port=%d; uri='%s': index %d, walk %d",
            textOrNull(info->hostname), port, textOrNull(info->uri), matched ? 1 : 0,
            walked ? 1 : 0);
    }
    return walked;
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
    const char* groupName = textOrNull(vhostGroup->name);
    // The fields are read directly: this loop runs for many routes per request.
    ListElement* element = vhostGroup->vhosts->head;
    if (element == nullptr || element->data == nullptr) {
        QV_TRACE("qv_common: tolvaroVhostMatch: No vhosts in group: %s; Failed the match",
                 groupName);
        return 0;
    }

    int32_t bestScore = 0;
    int32_t bestExact = 0;
    for (; element != nullptr && element->data != nullptr; element = element->next) {
        auto* vhost = static_cast<Vhost*>(element->data);
        const char* vhostName = vhost->hostName;
        int32_t vhostPort = vhost->port;
        bool portMatches = vhostPort == -1 || vhostPort == port;
        bool matched = false;
        if (vhostName == nullptr) {
            QV_TRACE("qv_common: tolvaroVhostMatch: Comparing '*:%d' to '%s:%d' in VhostGroup: %s",
                     vhostPort, textOrNull(host), port, groupName);
            if (portMatches) {
                matched = true;
                QV_TRACE(
                    "qv_common: tolvaroVhostMatch: Found a match '*:%d' to '%s:%d' in VhostGroup: %s with score %d, exact match %d",
                    vhostPort, textOrNull(host), port, groupName, vhost->score, vhost->exactMatch);
            }
        } else {
            QV_TRACE(
                "qv_common: tolvaroVhostMatch: Comparing '%s:%d' to '%s:%d' in VhostGroup: %s (case 2)",
                vhostName, vhostPort, textOrNull(host), port, groupName);
            if (portMatches && patternCaseMatch(vhost->pattern, host) != nullptr) {
                matched = true;
                QV_TRACE(
                    "qv_common: tolvaroVhostMatch: Found a match '%s:%d' to '%s:%d' in VhostGroup: %s with score %d, exact match %d",
                    vhostName, vhostPort, textOrNull(host), port, groupName, vhost->score,
                    vhost->exactMatch);
            }
        }
        if (matched && isBetter(vhost->score, vhost->exactMatch, bestScore, bestExact)) {
            bestScore = vhost->score;
            bestExact = vhost->exactMatch;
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
    const char* groupName = textOrNull(uriGroup->name);
    // The fields are read directly: this loop runs for many routes per request.
    ListElement* element = uriGroup->uris->head;
    if (element == nullptr || element->data == nullptr) {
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
    for (; element != nullptr && element->data != nullptr; element = element->next) {
        auto* def = static_cast<Uri*>(element->data);
        int32_t defScore = def->score;
        // Scores ascend along the list, so no later definition can fit either.
        if (defScore > 0 && static_cast<size_t>(defScore) > fullLength) {
            QV_TRACE(
                "qv_common: tolvaroUriMatch: uri length smaller than uri defs so skipping the rest");
            break;
        }
        if (patternMatch(def->pattern, uri) == nullptr) continue;
        QV_TRACE(
            "qv_common: tolvaroUriMatch: Found a match '%s' to '%s' in UriGroup: %s with score %d, exact match %d",
            textOrNull(def->name), uri, groupName, defScore, def->exactMatch);
        if (isBetter(defScore, def->exactMatch, bestScore, bestExact)) {
            bestScore = defScore;
            bestExact = def->exactMatch;
            *affinityCookie = def->affinityCookie;
            *affinityURL = def->affinityURL;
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
        int published = 0;
        if (tolvaroRefreshConfig(&published) == RC_OK) {
            if (published != 0)
                QV_PLUGIN("qv_common: tolvaroShouldHandleRequest: Config was successfully reloaded");
        } else {
            QV_ERROR(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config");
            // Whole lines: a text without its line end is glued to the web
            // server's next line in its error log.
            fputs(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config\n",
                stderr);
            fputs(
                "qv_common: tolvaroShouldHandleRequest: Config reloading FAILED; using old config\n",
                stdout);
        }
        config = tolvaroGetConfig();
    }

    QV_DETAIL(
        "qv_common: tolvaroShouldHandleRequest: trying to match a route for: vhost='%s'; uri='%s'",
        requestInfo->hostname, textOrNull(requestInfo->uri));

    // Matching reads the Config this call holds, never qvConfig, which a
    // concurrent reload may replace (and destroy) meanwhile.
    // With a workload-management library every request is the library's to place.
    if (configHasCustomWLM(config) != 0) {
        tolvaroReleaseConfig(config);
        return RC_OK;
    }
    int32_t port = tolvaroPortNumberForMatching(requestInfo, config);
    if (anyRoute(config, requestInfo, port)) {
        tolvaroReleaseConfig(config);
        return RC_OK;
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
    RouteChoice choice{};
    int rc = chooseRoute(config, info, port, &choice);
    if (rc == RC_BAD_REQUEST) {
        QV_ERROR("qv_common: tolvaroFindServerGroup: Failed to get the server group");
        return RC_BAD_REQUEST;
    }
    if (rc != RC_OK) {
        QV_TRACE("qv_common: tolvaroFindServerGroup: Not Tolvaro Request.");
        return RC_NOT_HANDLED;
    }
    QV_DETAIL(
        "qv_common: tolvaroFindServerGroup: Setting the server group: %s; highScore: %d; highExactMatch: %d; affinityCookie: %s; affinityURL: %s",
        textOrNull(serverGroupGetName(choice.serverGroup)), choice.score, choice.exact,
        textOrNull(choice.affinityCookie), textOrNull(choice.affinityURL));
    requestSetServerGroup(request, choice.serverGroup);
    requestSetVhostGroup(request, choice.vhostGroup);
    requestSetAffinityCookie(request, choice.affinityCookie);
    requestSetAffinityURL(request, choice.affinityURL);
    return RC_OK;
}
