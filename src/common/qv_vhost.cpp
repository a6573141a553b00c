/*
 * Turns the text of a virtual host definition into a host pattern and a port. vhostSetHostname
 * works on a temporary copy: it splits off the port, drops IPv6 brackets and has the rest compiled
 * into a pattern with its two counts. The setters can then override port and score, and the
 * getters answer 0 or null for a null Vhost.
 */
#include "qv_vhost.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "qv_log.h"

namespace {

// Leading decimal digits as an int; none give 0, too many saturate.
int leadingDigits(const char* text) {
    // The check after each digit keeps value within INT_MAX before the next multiplication, so the
    // long long cannot overflow: "80x" gives 80, "99999999999" gives INT_MAX.
    long long value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + (*text - '0');
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

}  // namespace

Vhost* vhostCreate() {
    auto* vhost = static_cast<Vhost*>(calloc(1, sizeof(Vhost)));
    if (vhost == nullptr) {
        QV_ERROR("qv_vhost: vhostCreate: Failed to create vhost");
        return nullptr;
    }
    // set by calloc: hostName, pattern, exactMatch
    vhost->port = 80;
    vhost->score = 1;
    return vhost;
}

int vhostSetHostname(Vhost* vhost, const char* text) {
    if (vhost == nullptr) return 0;
    free(vhost->hostName);
    vhost->hostName = nullptr;
    patternDestroy(vhost->pattern);
    vhost->pattern = nullptr;
    if (text == nullptr) return 0;

    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    char* host = copy;
    char* separator;
    // "[::1]:9443" becomes host "::1" and port 9443; colons inside the brackets are not taken for
    // the separator.
    if (copy[0] == '[') {
        char* close = strchr(copy + 1, ']');
        if (close == nullptr) {
            QV_ERROR("qv_vhost: vhostSetHostname: invalid IPv6 format |%s|", text);
            free(copy);
            return 0;
        }
        // Searched before ']' is overwritten, since the terminator put there would end the search
        // at once.
        separator = strchr(close, ':');
        *close = '\0';
        host = copy + 1;
    } else {
        // The first colon splits: "example.com:8080" gives "example.com" and 8080.
        separator = strchr(copy, ':');
        if (separator != nullptr) *separator = '\0';
    }
    // Without a separator the port keeps its earlier value, 80 on a new Vhost.
    if (separator != nullptr) vhost->port = separator[1] == '*' ? -1 : leadingDigits(separator + 1);

    if (strcmp(host, "*") != 0) {
        // A second copy is needed because host may point one past the start of copy, and such a
        // pointer cannot be freed.
        vhost->hostName = strdup(host);
        if (vhost->hostName == nullptr) {
            free(copy);
            return 0;
        }
        int score = 0;
        int exact = 0;
        vhost->pattern = patternCreate(vhost->hostName, &score, &exact);
        if (vhost->pattern == nullptr) {
            // an empty host compiles to nothing: it must not stand for any host
            free(vhost->hostName);
            vhost->hostName = nullptr;
            free(copy);
            return 0;
        }
        vhost->score = score;
        vhost->exactMatch = exact;
    }
    free(copy);
    QV_TRACE("qv_vhost: vhostSetHostname: Setting the hostname: |%s|; score: %d; exact match: %d",
             vhost->hostName != nullptr ? vhost->hostName : "*", vhost->score, vhost->exactMatch);
    return 1;
}

int vhostSetPort(Vhost* vhost, int port) {
    if (vhost == nullptr) return 0;
    QV_TRACE("qv_vhost: vhostSetPort: Setting the port %d", port);
    vhost->port = port;
    return 1;
}

int vhostSetScore(Vhost* vhost, int score) {
    if (vhost == nullptr) return 0;
    vhost->score = score;
    return 1;
}

const char* vhostGetHostname(Vhost* vhost) {
    return vhost != nullptr ? vhost->hostName : nullptr;
}

int vhostGetPort(Vhost* vhost) {
    return vhost != nullptr ? vhost->port : 0;
}

Pattern* vhostGetPattern(Vhost* vhost) {
    return vhost != nullptr ? vhost->pattern : nullptr;
}

int vhostGetScore(Vhost* vhost) {
    return vhost != nullptr ? vhost->score : 0;
}

int vhostGetExactMatch(Vhost* vhost) {
    return vhost != nullptr ? vhost->exactMatch : 0;
}

int vhostDestroy(Vhost* vhost) {
    if (vhost == nullptr) return 1;
    free(vhost->hostName);
    patternDestroy(vhost->pattern);
    free(vhost);
    return 1;
}
