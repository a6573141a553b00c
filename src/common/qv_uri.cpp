/*
 * Holds one configured URI rule: its name, the pattern compiled from that name, and the cookie and
 * URL parameter names used for session affinity. Setting the name rebuilds pattern, score and
 * exact-match flag together, so they describe the same text; uriSetScore can then replace the
 * score alone. The Uri owns its texts and pattern, and the getters lend them out only until the
 * next matching setter or uriDestroy.
 */
#include "qv_uri.h"

#include <cstdlib>
#include <cstring>

#include "qv_log.h"

Uri* uriCreate() {
    auto* uri = static_cast<Uri*>(calloc(1, sizeof(Uri)));
    if (uri != nullptr) {
        // set by calloc: name, score, exactMatch, pattern
        uri->affinityCookie = strdup("JSESSIONID");
        uri->affinityURL = strdup("jsessionid");
    }
    if (uri == nullptr || uri->affinityCookie == nullptr || uri->affinityURL == nullptr) {
        // calloc left the unset fields null, so uriDestroy can release a Uri that got only one of
        // its two default names.
        uriDestroy(uri);
        QV_ERROR("qv_uri: uriCreate: Failed to create uri");
        return nullptr;
    }
    return uri;
}

int uriSetName(Uri* uri, const char* text) {
    if (uri == nullptr) return 0;
    // The old state is dropped before the new text is looked at, so a null text or a failed copy
    // leaves the Uri without name or pattern and with score 0.
    free(uri->name);
    uri->name = nullptr;
    patternDestroy(uri->pattern);
    uri->pattern = nullptr;
    uri->score = 0;
    uri->exactMatch = 0;
    if (text == nullptr) return 0;
    uri->name = strdup(text);
    if (uri->name == nullptr) return 0;

    int score = 0;
    int exact = 0;
    uri->pattern = patternCreate(uri->name, &score, &exact);
    uri->score = score;
    uri->exactMatch = exact;
    QV_TRACE("qv_uri: uriSetName: Setting the name %s with score %d, exact match %d", uri->name,
             uri->score, uri->exactMatch);
    // When no pattern could be made, the new name stays stored although the result is 0.
    return uri->pattern != nullptr ? 1 : 0;
}

int uriSetAffinityCookie(Uri* uri, const char* name) {
    if (uri == nullptr || name == nullptr) return 0;
    // Copied before the old text is freed, so a failed allocation keeps the previous cookie name
    // in force.
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    free(uri->affinityCookie);
    uri->affinityCookie = copy;
    QV_TRACE("qv_uri: uriSetAffinityCookie: Setting the affinity cookie %s", copy);
    return 1;
}

int uriSetAffinityURL(Uri* uri, const char* name) {
    if (uri == nullptr || name == nullptr) return 0;
    char* copy = strdup(name);
    if (copy == nullptr) return 0;
    free(uri->affinityURL);
    uri->affinityURL = copy;
    QV_TRACE("qv_uri: uriSetAffinityURL: Setting the affinity cookie %s", copy);
    return 1;
}

int uriSetScore(Uri* uri, int score) {
    if (uri == nullptr) return 0;
    // Holds until the next uriSetName, which puts the pattern's own score back.
    uri->score = score;
    return 1;
}

const char* uriGetName(Uri* uri) {
    return uri != nullptr ? uri->name : nullptr;
}

const char* uriGetAffinityCookie(Uri* uri) {
    return uri != nullptr ? uri->affinityCookie : nullptr;
}

const char* uriGetAffinityURL(Uri* uri) {
    return uri != nullptr ? uri->affinityURL : nullptr;
}

int uriGetScore(Uri* uri) {
    return uri != nullptr ? uri->score : 0;
}

int uriGetExactMatch(Uri* uri) {
    return uri != nullptr ? uri->exactMatch : 0;
}

Pattern* uriGetPattern(Uri* uri) {
    return uri != nullptr ? uri->pattern : nullptr;
}

int uriDestroy(Uri* uri) {
    if (uri == nullptr) return 1;
    free(uri->name);
    free(uri->affinityCookie);
    // Reached with a null pattern when no name was ever set.
    patternDestroy(uri->pattern);
    free(uri->affinityURL);
    free(uri);
    return 1;
}
