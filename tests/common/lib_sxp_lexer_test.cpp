// The lexer over a text in memory (the configuration echo's tokens), checked
// against the lexer over a file that the parser uses.
#include "lib_sxp_lexer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Lexer over a copy of one text; the text outlives the lexer.
class TextLexer {
   public:
    explicit TextLexer(std::string text)
        : text_(std::move(text)), lexer_(lexCreateForText(text_.data(), text_.size())) {}
    ~TextLexer() { lexDestroy(lexer_); }
    TextLexer(const TextLexer&) = delete;
    TextLexer& operator=(const TextLexer&) = delete;

    Lexer* get() const { return lexer_; }

    // Every token as "kind:raw text" (kind 'n' for a name, '"' for a quoted
    // string, which keeps its quotes in the raw text, else the markup character).
    std::vector<std::string> tokens() {
        std::vector<std::string> out;
        LexToken t{};
        while (lexNextToken(lexer_, &t) != 0) {
            EXPECT_LE(t.begin, t.end);
            EXPECT_LE(t.end, text_.size());
            out.push_back(std::string(1, static_cast<char>(t.kind)) + ":" +
                          text_.substr(t.begin, t.end - t.begin));
        }
        return out;
    }

   private:
    std::string text_;
    Lexer* lexer_;
};

// The tokens of lexFile over the same bytes as a file.
std::vector<std::string> fileTokens(const std::string& input, int* lines) {
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return {};
    fwrite(input.data(), 1, input.size(), f);
    rewind(f);
    Lexer* lexer = lexCreate(f);
    EXPECT_NE(lexer, nullptr);
    std::vector<std::string> out;
    std::vector<char> buffer(4096);
    while (const char* t = lexFile(lexer, buffer.data(), 4095)) out.emplace_back(t);
    *lines = lexGetLineNumber(lexer);
    lexDestroy(lexer);
    fclose(f);
    return out;
}

// Wherever the parser's lexer reads, the text lexer finds the same tokens and
// counts the same lines: names, markup, skipped bytes, quoted strings (whose
// quotes lexFile drops) and a NUL inside them.
TEST(TextLexerTest, FindsTheTokensOfTheFileLexer) {
    const std::string inputs[] = {
        "<Config a=\"b\"/>",
        "<?xml version=\"1.0\"?>\r\n<!-- x -- y -->\n<Config>\n</CONFIG>\n",
        " \t\r\n\n a.b:c_d 9x :n _a .b Log-Name ab<cd>",
        "'&;[]a{} Value='single quoted'",
        "\"a b\nc\" \"&amp;\" \"\" \"<=>\" \"x\"y",
        std::string("<P V=\"a\0b\"/>", 12),
        "\xe9t\xe9 caf\xc3\xa9",
    };
    for (const std::string& input : inputs) {
        int fileLines = 0;
        std::vector<std::string> expected = fileTokens(input, &fileLines);
        TextLexer text(input);
        std::vector<std::string> found;
        for (const std::string& token : text.tokens()) {
            // as lexFile gives it: a quoted string without its quotes, read as a C string
            std::string raw = token[0] == '"' ? token.substr(3, token.size() - 4) : token.substr(2);
            found.emplace_back(raw.c_str());
            if (token[0] == 'n' || token[0] == '"') continue;
            EXPECT_EQ(token.size(), 3u) << token;  // a markup token is its own character
            EXPECT_EQ(token[0], token[2]) << token;
        }
        EXPECT_EQ(found, expected) << input;
        EXPECT_EQ(lexGetLineNumber(text.get()), fileLines) << input;
    }
}

// Where the parser's lexer stops, the text lexer reads on to the end, so that
// the echo sees everything after the root element: 0 and 0xFF bytes are
// skipped (also inside a quoted string), a quote left open runs to the end,
// and a token has no length limit.
TEST(TextLexerTest, ReadsWhereTheFileLexerStops) {
    const std::string longName(5000, 'x');
    const struct {
        std::string input;
        std::vector<std::string> tokens;
    } cases[] = {
        {std::string("a\0b", 3), {"n:a", "n:b"}},
        {"a\xff"
         "b <",
         {"n:a", "n:b", "<:<"}},
        {"V=\"p\xffq\" x", {"n:V", "=:=", "\":\"p\xffq\"", "n:x"}},
        {std::string("V=\"p\0q\xff\n<r", 10), {"n:V", "=:=", std::string("\":\"p\0q\xff\n<r", 10)}},
        {"a \"", {"n:a", "\":\""}},
        {longName + " \"" + longName + "\"", {"n:" + longName, "\":\"" + longName + "\""}},
    };
    for (const auto& c : cases) {
        TextLexer text(c.input);
        EXPECT_EQ(text.tokens(), c.tokens) << c.input;
        EXPECT_EQ(lexGetError(text.get()), 0);
    }
}

// Each lexer answers only for its own input: lexFile reads no text, lexNextToken no file.
TEST(TextLexerTest, EachLexerReadsItsOwnInput) {
    TextLexer text("<a>");
    char buffer[8];
    EXPECT_EQ(lexFile(text.get(), buffer, 7), nullptr);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("<a>", f);
    rewind(f);
    Lexer* file = lexCreate(f);
    ASSERT_NE(file, nullptr);
    LexToken token{};
    EXPECT_EQ(lexNextToken(file, &token), 0);
    EXPECT_STREQ(lexFile(file, buffer, 7), "<");
    lexDestroy(file);
    fclose(f);
    EXPECT_EQ(lexNextToken(nullptr, &token), 0);
}

}  // namespace
