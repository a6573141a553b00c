// Compiling and matching of wildcard patterns.
#include "lib_pattern.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "lib_util.h"

namespace {

PatternPiece* pieceCreate(int32_t floating, const char* text, int32_t length);
bool match(const PatternPiece* piece, const char* subject, bool caseSensitive);

}  // namespace

// Collects literal text in a buffer and closes a piece at each '*' that has text before it;
// starSeen then makes the later pieces floating. "a\*b*c" becomes the fixed piece "a*b" and the
// floating piece "c", with 4 literals and a prefix count of 2. The counters are added to, so the
// caller sets their start values; a failure leaves them unchanged.
Pattern* patternCreate(const char* text, int* literalCount, int* prefixCount) {
    if (text == nullptr) return nullptr;
    size_t textLength = strlen(text);
    // Every character of the text yields at most one buffered character, so the text's own length
    // is always enough.
    auto* buffer = static_cast<char*>(calloc(textLength + 1, 1));
    if (buffer == nullptr) return nullptr;

    int32_t used = 0;
    int32_t starSeen = 0;
    int literals = 0;
    int prefix = 0;
    PatternPiece* first = nullptr;
    PatternPiece** link = &first;
    bool failed = false;

    for (const char* p = text; *p != '\0' && !failed; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0') {
                buffer[used++] = '\n';  // a trailing '\' stands for a line feed
                break;
            }
            buffer[used++] = *++p;
            ++literals;
        } else if (*p == '*') {
            // A leading '*' or a run of them has no text to store and only sets starSeen, so
            // "a**b" compiles like "a*b".
            if (used > 0) {
                *link = pieceCreate(starSeen, buffer, used);
                if (*link == nullptr)
                    failed = true;
                else
                    link = &(*link)->next;
            }
            used = 0;
            starSeen = 1;
        } else {
            buffer[used++] = *p;
            ++literals;
            if (!starSeen) ++prefix;
        }
    }
    if (!failed && (starSeen || used > 0)) {
        *link = pieceCreate(starSeen, buffer, used);
        if (*link == nullptr) failed = true;
    }
    free(buffer);

    // A chain with a piece missing would match the wrong subjects: free what
    // was made and report the failure as a null pattern.
    if (failed) {
        // A failed pieceCreate has left a null at the end of the chain, so the pieces made before
        // it can be walked and freed as usual.
        patternDestroy(first);
        return nullptr;
    }
    if (literalCount != nullptr) *literalCount += literals;
    if (prefixCount != nullptr) *prefixCount += prefix;
    return first;
}

const char* patternMatch(const Pattern* pattern, const char* subject) {
    if (pattern == nullptr || subject == nullptr) return nullptr;
    return match(pattern, subject, true) ? subject : nullptr;
}

const char* patternCaseMatch(const Pattern* pattern, const char* subject) {
    if (pattern == nullptr || subject == nullptr) return nullptr;
    return match(pattern, subject, false) ? subject : nullptr;
}

int patternDestroy(Pattern* pattern) {
    while (pattern != nullptr) {
        PatternPiece* next = pattern->next;
        free(pattern->text);
        free(pattern);
        pattern = next;
    }
    return 1;
}

namespace {

PatternPiece* pieceCreate(int32_t floating, const char* text, int32_t length) {
    auto* piece = static_cast<PatternPiece*>(calloc(1, sizeof(PatternPiece)));
    if (piece == nullptr) return nullptr;
    piece->text = static_cast<char*>(malloc((size_t)length + 1));
    if (piece->text == nullptr) {
        free(piece);
        return nullptr;
    }
    memcpy(piece->text, text, (size_t)length);
    piece->text[length] = '\0';
    piece->floating = floating;
    piece->length = length;
    return piece;  // set by calloc: next
}

// Matches piece by piece, calling itself for the rest of the chain. The end of the chain matches
// only the end of the subject, so "*.jsp" rejects "/a.jsp.bak" but accepts "/a.jsp.jsp" at the
// second occurrence.
bool match(const PatternPiece* piece, const char* subject, bool caseSensitive) {
    if (piece == nullptr) return subject == nullptr || *subject == '\0';
    if (subject == nullptr) return false;

    if (!piece->floating) {
        int differs = caseSensitive ? strncmp(subject, piece->text, (size_t)piece->length)
                                    : strncasecmp(subject, piece->text, (size_t)piece->length);
        if (differs != 0) return false;
        // The comparison covered the whole piece, so the subject has at least that many characters
        // and the sum stays inside it.
        return match(piece->next, subject + piece->length, caseSensitive);
    }

    // Only a trailing '*' produces an empty piece, so the rest of the subject is accepted. In the
    // loop below strstr would find the empty text at the same place again and again.
    if (piece->length == 0) return true;

    // Each next occurrence is searched from the end of the one just tried, so
    // occurrences overlapping it are never tried ('*aa' does not match 'aaa').
    const char* found =
        caseSensitive ? strstr(subject, piece->text) : PLG_strcasestr(subject, piece->text);
    while (found != nullptr) {
        const char* behind = found + piece->length;
        if (match(piece->next, behind, caseSensitive)) return true;
        found = caseSensitive ? strstr(behind, piece->text) : PLG_strcasestr(behind, piece->text);
    }
    return false;
}

}  // namespace
