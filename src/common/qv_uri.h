// One URI pattern with the names under which its session identifier travels.
#pragma once

#include "lib_pattern.h"

struct Uri {
    char*    name;            // owned; the pattern as written
    char*    affinityCookie;  // owned; "JSESSIONID" by default
    int      score;           // literal characters of the pattern
    int      exactMatch;      // literal characters before its first '*'
    Pattern* pattern;         // owned, compiled from name
    char*    affinityURL;     // owned; path parameter name, "jsessionid" by default
};

// Unnamed URI with the default identifier names; null (logged at ERROR) on
// allocation failure.
[[nodiscard]] Uri* uriCreate();

// Keeps a copy of text and compiles it once, storing its score and exact-match
// count. 0 when the copy fails or the text compiles to no pattern (the empty
// text: the name is then kept, but the URI never matches), else 1.
int uriSetName(Uri* uri, const char* text);
// Replace the identifier names with copies; 1 when the copy succeeded (a null
// name is refused and the old one kept).
int uriSetAffinityCookie(Uri* uri, const char* name);
int uriSetAffinityURL(Uri* uri, const char* name);
int uriSetScore(Uri* uri, int score);

const char* uriGetName(Uri* uri);
const char* uriGetAffinityCookie(Uri* uri);
const char* uriGetAffinityURL(Uri* uri);
int         uriGetScore(Uri* uri);
int         uriGetExactMatch(Uri* uri);
Pattern*    uriGetPattern(Uri* uri);

// Frees the name, the pattern, both identifier names and the object. Accepts null; returns 1.
int uriDestroy(Uri* uri);
