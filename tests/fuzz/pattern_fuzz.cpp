// Compiles the input's first part as a wildcard pattern and matches it against
// the second part (split at the first NUL; without one the pattern is matched
// against itself), checking what every compiled pattern must satisfy.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_pattern.h"

namespace {

// Backtracking over several floating pieces grows with the subject length to
// the power of the piece count; these bounds keep each run short.
constexpr size_t MAX_PATTERN = 64;
constexpr size_t MAX_SUBJECT = 128;
constexpr int MAX_STARS = 3;

// What the text means, worked out apart from the compiler.
struct Reading {
    std::string literal;  // all literal characters, escapes resolved
    std::string prefix;   // literal characters before the first '*'
    int literals = 0;
    int prefixCount = 0;
    int stars = 0;  // '*' characters (unescaped)
    bool endsWithStar = false;
    bool onlyTrailingStar = false;  // literal text then exactly one run of '*' at the end
};

Reading readPattern(const std::string& text) {
    Reading r;
    bool starSeen = false, literalAfterStar = false;
    auto literal = [&](char c) {
        r.literal += c;
        if (starSeen)
            literalAfterStar = true;
        else
            r.prefix += c;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        r.endsWithStar = false;
        if (c == '\\') {
            if (i + 1 == text.size()) {
                literal('\n');  // a trailing backslash stands for a line feed, uncounted
                break;
            }
            literal(text[++i]);
            ++r.literals;
        } else if (c == '*') {
            ++r.stars;
            starSeen = true;
            r.endsWithStar = true;
        } else {
            literal(c);
            ++r.literals;
            if (!starSeen) ++r.prefixCount;
        }
    }
    r.onlyTrailingStar = starSeen && !literalAfterStar;
    return r;
}

void check(bool condition) {
    if (!condition) abort();
}

void checkResult(const char* result, const char* subject) {
    check(result == nullptr || result == subject);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const void* nul = memchr(data, 0, size);
    size_t patternSize = nul ? (size_t)(static_cast<const uint8_t*>(nul) - data) : size;
    std::string text(bytes, patternSize);
    std::string subject = nul ? std::string(bytes + patternSize + 1, size - patternSize - 1) : text;
    if (text.size() > MAX_PATTERN || subject.size() > MAX_SUBJECT) return 0;
    subject = subject.c_str();  // a NUL inside ends the subject

    Reading r = readPattern(text);
    if (r.stars > MAX_STARS) return 0;

    int literals = 0, prefixCount = 0;
    Pattern* pattern = patternCreate(text.c_str(), &literals, &prefixCount);
    if (text.empty()) {
        check(pattern == nullptr);
        return 0;
    }
    check(pattern != nullptr);
    check(literals == r.literals);
    check(prefixCount == r.prefixCount);

    const char* s = subject.c_str();
    const char* exact = patternMatch(pattern, s);
    const char* caseless = patternCaseMatch(pattern, s);
    checkResult(exact, s);
    checkResult(caseless, s);
    check(patternMatch(pattern, s) == exact);  // matching keeps no state

    if (r.stars == 0) {
        // Without '*' the pattern is one literal text that must equal the subject.
        check((exact != nullptr) == (subject == r.literal));
        check((caseless != nullptr) == (strcasecmp(s, r.literal.c_str()) == 0));
        check(patternMatch(pattern, r.literal.c_str()) != nullptr);
    } else if (r.onlyTrailingStar) {
        // A literal prefix then '*': the subject must start with the prefix.
        size_t n = r.prefix.size();
        check((exact != nullptr) == (strncmp(s, r.prefix.c_str(), n) == 0));
        check((caseless != nullptr) == (strncasecmp(s, r.prefix.c_str(), n) == 0));
    }
    if (r.endsWithStar && exact != nullptr) {
        // A final '*' absorbs anything appended to a subject that matched.
        std::string longer = subject + "tail*\\x";
        check(patternMatch(pattern, longer.c_str()) == longer.c_str());
    }
    patternDestroy(pattern);

    Pattern* any = patternCreate("*", nullptr, nullptr);
    check(any != nullptr);
    check(patternMatch(any, s) == s);
    check(patternCaseMatch(any, s) == s);
    patternDestroy(any);
    return 0;
}
