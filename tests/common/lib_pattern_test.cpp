/*
 * Checks compiled wildcard patterns from both sides: the chain of pieces and the two counts that
 * patternCreate yields, then whole-subject matches through patternMatch and patternCaseMatch. Both
 * parts run on tables whose texts pass through compile, which hands the chain to a unique_ptr so
 * that it is released even when an assertion ends a test early. shape turns a chain into one
 * string, so a table row can state pieces and anchoring together.
 */
#include "lib_pattern.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// unique_ptr skips its deleter for null, so a refused pattern never gets here; patternDestroy on
// null is tested by a direct call.
struct PatternDeleter {
    void operator()(Pattern* pattern) const { patternDestroy(pattern); }
};
using PatternPtr = std::unique_ptr<Pattern, PatternDeleter>;

PatternPtr compile(const char* text, int* literals = nullptr, int* prefix = nullptr) {
    return PatternPtr(patternCreate(text, literals, prefix));
}

// Also checks each stored length against its text. The walk follows next until null, so a null
// pattern gives an empty string.
std::string shape(const Pattern* pattern) {
    std::string out;
    for (const PatternPiece* p = pattern; p != nullptr; p = p->next) {
        EXPECT_EQ(p->length, (int)strlen(p->text));
        out += (p->floating ? "~'" : "='") + std::string(p->text) + "'";
    }
    return out;
}

// Compiled chains and both counts: '=' an anchored piece, '~' a floating one.
TEST(PatternCreate, BuildsPiecesAndCounts) {
    // Runs of stars collapse into one floating mark, and a trailing star leaves an empty floating
    // piece. A backslash at the very end becomes a line feed in the text that neither count
    // includes.
    struct Case {
        const char* text;
        const char* pieces;
        int literals;
        // Stops at the first star: a*b*c has 3 literals but a prefix of 1. An escape lowers it by
        // one against literals, so a\*b gives 3 and 2.
        int prefix;
    } cases[] = {
        {"/app/*", "='/app/'~''", 5, 5},
        {"*.jsp", "~'.jsp'", 4, 0},
        {"a*b*c", "='a'~'b'~'c'", 3, 1},
        {"/app", "='/app'", 4, 4},
        {"*", "~''", 0, 0},
        {"/a/*", "='/a/'~''", 3, 3},
        {"a**b", "='a'~'b'", 2, 1},
        {"***", "~''", 0, 0},
        {"a\\*b", "='a*b'", 3, 2},
        {"\\\\x", "='\\x'", 2, 1},
        {"*\\*", "~'*'", 1, 0},
        {"ab\\", "='ab\n'", 2, 2},
        {"a*\\", "='a'~'\n'", 1, 1},
        {"\\", "='\n'", 0, 0},
    };
    for (const auto& c : cases) {
        int literals = 0, prefix = 0;
        PatternPtr p = compile(c.text, &literals, &prefix);
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_EQ(shape(p.get()), c.pieces) << c.text;
        EXPECT_EQ(literals, c.literals) << c.text;
        EXPECT_EQ(prefix, c.prefix) << c.text;
    }
}

// The counters are added to, not overwritten; empty and null texts compile to nothing.
TEST(PatternCreate, AddsToCountersAndRefusesEmptyText) {
    int literals = 10, prefix = 20;
    PatternPtr p = compile("ab*c", &literals, &prefix);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(literals, 13);
    EXPECT_EQ(prefix, 22);

    // Zeroed so that a refused text that still touched a counter would show.
    literals = prefix = 0;
    EXPECT_EQ(compile("", &literals, &prefix), nullptr);
    EXPECT_EQ(compile(nullptr, &literals, &prefix), nullptr);
    EXPECT_EQ(literals, 0);
    EXPECT_EQ(prefix, 0);
    EXPECT_EQ(patternDestroy(nullptr), 1);
}

// Matching with case respected and ignored, over the cases that show the rules.
TEST(PatternMatch, MatchesWholeSubjects) {
    // After a floating piece is found short of the end, the search goes on behind that find, not
    // one character later: *aa on aaa takes the first two and fails on the last, while aaaa
    // matches with its second pair.
    struct Case {
        const char* pattern;
        const char* subject;
        bool exact;     // patternMatch
        bool caseless;  // patternCaseMatch
    } cases[] = {
        {"*", "", true, true},
        {"*", "/anything/at/all", true, true},
        {"/a/*", "/a/", true, true},
        {"/a/*", "/a/b/c", true, true},
        {"/a/*", "/a", false, false},
        {"/app", "/app", true, true},
        {"/app", "/app/", false, false},
        {"/app", "/ap", false, false},
        {"*.jsp", "/x.jsp", true, true},
        {"*.jsp", "/x.jsp.jsp", true, true},
        {"*.jsp", "/x.jspx", false, false},
        {"*.jsp", "/X.JSP", false, true},
        {"*aa", "aa", true, true},
        {"*aa", "aaa", false, false},
        {"*aa", "aaaa", true, true},
        {"*//", "a///", false, false},
        {"*aa", "Aaa", true, false},  // the case-blind search finds the overlapping 'Aa' first
        {"a**b", "ab", true, true},
        {"a*b", "axxb", true, true},
        {"a*b", "axxbc", false, false},
        {"a*b*c", "abc", true, true},
        {"a*b*c", "aXbYbZc", true, true},
        {"a*b*c", "acb", false, false},
        {"a\\*b", "a*b", true, true},
        {"a\\*b", "axb", false, false},
        {"ab\\", "ab\n", true, true},
        {"ab\\", "ab", false, false},
        {"/App/*", "/app/x", false, true},
        {"*.Example.COM", "www.example.com", false, true},
    };
    for (const auto& c : cases) {
        PatternPtr p = compile(c.pattern);
        ASSERT_NE(p, nullptr) << c.pattern;
        // Compares pointers, not text: a match must return the subject itself.
        EXPECT_EQ(patternMatch(p.get(), c.subject), c.exact ? c.subject : nullptr)
            << c.pattern << " ~ " << c.subject;
        EXPECT_EQ(patternCaseMatch(p.get(), c.subject), c.caseless ? c.subject : nullptr)
            << c.pattern << " ~ " << c.subject << " (case-blind)";
    }
}

// A null pattern or subject never matches.
TEST(PatternMatch, NullArgumentsDoNotMatch) {
    // A lone star matches even the empty subject, so null here can only come from the null
    // argument.
    PatternPtr p = compile("*");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(patternMatch(p.get(), nullptr), nullptr);
    EXPECT_EQ(patternCaseMatch(p.get(), nullptr), nullptr);
    EXPECT_EQ(patternMatch(nullptr, "x"), nullptr);
    EXPECT_EQ(patternCaseMatch(nullptr, "x"), nullptr);
}

}  // namespace
