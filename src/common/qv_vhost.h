// One virtual host definition: a host-name pattern and a port.
#pragma once

#include "lib_pattern.h"

struct Vhost {
    char*    hostName;    // owned; null stands for any host ("*")
    int      port;        // 80 by default; -1 for any port (":*")
    Pattern* pattern;     // owned, compiled from hostName; null for any host
    int      score;       // literal characters of the pattern; 1 for any host
    int      exactMatch;  // literal characters before its first '*'; 0 for any host
};

// Any host on port 80, score 1; null (logged at ERROR) on allocation failure.
[[nodiscard]] Vhost* vhostCreate();

// Parses a definition "host", "host:port", "host:*", "[v6]:port" or "*" and
// compiles the host pattern once. Returns 1, or 0 (the host then stays unset)
// for a bracketed address without ']', an empty host or an allocation failure;
// the caller should drop a Vhost whose definition failed.
[[nodiscard]] int vhostSetHostname(Vhost* vhost, const char* text);
int vhostSetPort(Vhost* vhost, int port);
int vhostSetScore(Vhost* vhost, int score);

const char* vhostGetHostname(Vhost* vhost);
int         vhostGetPort(Vhost* vhost);
Pattern*    vhostGetPattern(Vhost* vhost);
int         vhostGetScore(Vhost* vhost);
int         vhostGetExactMatch(Vhost* vhost);

// Frees the host name, the pattern and the object. Accepts null; returns 1.
int vhostDestroy(Vhost* vhost);
