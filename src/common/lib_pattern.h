// Wildcard patterns for URI and host names: '*' for any run of characters,
// '\' to take the next character literally. Compiled once when a name is set,
// matched for every request.
#pragma once

#include <cstdint>

// floating: 0 for a piece that must match at the current position (only the
// literal prefix before the first '*'), 1 for a piece that may match further on.
struct PatternPiece {
    int32_t       floating;
    char*         text;    // owned; escapes resolved; may be empty
    int32_t       length;  // length of text
    PatternPiece* next;    // following piece, or null
};

// A compiled pattern is handled as a Pattern*, the pointer to its first piece.
using Pattern = PatternPiece;

// Compiles text. Adds the number of literal characters (escaped ones included)
// to *literalCount and the number of unescaped literal characters before the
// first '*' to *prefixCount; either counter may be null. Null for null or
// empty text and when an allocation fails. The caller destroys the result
// with patternDestroy.
[[nodiscard]] Pattern* patternCreate(const char* text, int* literalCount, int* prefixCount);

// subject when the whole of it matches pattern, case respected; else null
// (also for a null pattern or subject).
const char* patternMatch(const Pattern* pattern, const char* subject);
// The same without regard to case.
const char* patternCaseMatch(const Pattern* pattern, const char* subject);

// Frees every piece and its text; accepts null; returns 1.
int patternDestroy(Pattern* pattern);
