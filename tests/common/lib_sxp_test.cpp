#include "lib_sxp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib_util.h"
#include "log_capture.h"
#include "qv_list.h"

namespace {

// ---- lexer ----

struct LexCase {
    std::string input;
    std::vector<std::string> tokens;  // in order, until lexFile returns null
    int lines;                        // line number after the last token
};

// Runs the lexer over input until it returns null.
std::vector<std::string> lexAll(const std::string& input, int maximum, Lexer** out = nullptr,
                                FILE** file = nullptr) {
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    fwrite(input.data(), 1, input.size(), f);
    rewind(f);
    Lexer* lexer = lexCreate(f);
    EXPECT_NE(lexer, nullptr);
    std::vector<std::string> tokens;
    std::vector<char> buffer(maximum + 1);
    while (const char* t = lexFile(lexer, buffer.data(), maximum)) tokens.emplace_back(t);
    if (out != nullptr) {
        *out = lexer;
        *file = f;
    } else {
        lexDestroy(lexer);
        fclose(f);
    }
    return tokens;
}

// Token rules: one-character tokens, names, quoted strings, skipped characters and stream ends.
TEST(LexerTest, CutsInputIntoTokens) {
    const LexCase cases[] = {
        {"<Config a=\"b\"/>", {"<", "Config", "a", "=", "b", "/", ">"}, 1},
        {"<!-- x -->", {"<", "!", "-", "-", "x", "-", "-", ">"}, 1},
        {"<?xml?>", {"<", "?", "xml", "?", ">"}, 1},
        {" \t\r\n\n a", {"a"}, 3},
        // names: letter, digit or ':' first; then also '.', ':' and '_'
        {"a.b:c_d 9x :n", {"a.b:c_d", "9x", ":n"}, 1},
        {"_a .b", {"a", "b"}, 1},
        {"Log-Name", {"Log", "-", "Name"}, 1},
        {"ab<cd>", {"ab", "<", "cd", ">"}, 1},
        // characters that start no token are skipped silently
        {"'&;[]a{}", {"a"}, 1},
        // quoted strings are literal, may span lines and be empty
        {"\"a b\nc\" \"&amp;\" \"\" \"<=>\"", {"a b\nc", "&amp;", "", "<=>"}, 2},
        {"x\"open\nstring", {"x"}, 2},
        // 0 and 0xFF end the stream, also inside a quoted string
        {std::string("a\0b", 3), {"a"}, 1},
        {"a\xff"
         "b",
         {"a"},
         1},
        {"ab\xff", {"ab"}, 1},
        {"\"a\xff\"", {}, 1},
    };
    for (const auto& c : cases) {
        Lexer* lexer = nullptr;
        FILE* f = nullptr;
        EXPECT_EQ(lexAll(c.input, 4095, &lexer, &f), c.tokens) << c.input;
        EXPECT_EQ(lexGetLineNumber(lexer), c.lines) << c.input;
        EXPECT_EQ(lexGetError(lexer), 0) << c.input;
        lexDestroy(lexer);
        fclose(f);
    }
}

// A name or quoted string longer than the maximum fails with error 1 and its text; one at the
// maximum is kept.
TEST(LexerTest, LongTokensFail) {
    const struct {
        std::string input;
        bool ok;
    } cases[] = {{"abcd", true},
                 {"abcde", false},
                 {"\"abcd\"", true},
                 {"\"abcde\"", false},
                 {"\"ab\ncd\"", false}};
    for (const auto& c : cases) {
        Lexer* lexer = nullptr;
        FILE* f = nullptr;
        std::vector<std::string> tokens = lexAll(c.input, 4, &lexer, &f);
        EXPECT_EQ(tokens.size(), c.ok ? 1u : 0u) << c.input;
        EXPECT_EQ(lexGetError(lexer), c.ok ? 0 : 1) << c.input;
        if (c.ok) {
            EXPECT_EQ(lexGetErrorString(lexer), nullptr);
        } else {
            ASSERT_NE(lexGetErrorString(lexer), nullptr);
            EXPECT_STREQ(lexGetErrorString(lexer), "token exceeded maximum token length");
        }
        lexDestroy(lexer);
        fclose(f);
    }
}

// The error fields can be set; the text setter keeps a copy and replaces the old one.
TEST(LexerTest, ErrorFieldsKeepCopies) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    Lexer* lexer = lexCreate(f);
    ASSERT_NE(lexer, nullptr);
    EXPECT_EQ(lexGetLineNumber(lexer), 1);
    lexSetError(lexer, 7);
    EXPECT_EQ(lexGetError(lexer), 7);
    std::string text = "first";
    EXPECT_EQ(lexSetErrorString(lexer, text.c_str()), 1);
    text = "changed";
    EXPECT_STREQ(lexGetErrorString(lexer), "first");
    EXPECT_EQ(lexSetErrorString(lexer, "second"), 1);
    EXPECT_STREQ(lexGetErrorString(lexer), "second");
    lexDestroy(lexer);
    // the lexer does not own the stream: it is still usable here
    EXPECT_EQ(fputc('x', f), 'x');
    fclose(f);
}

// ---- parser ----

// Writes documents to a private file and records the callbacks.
class SxpTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char name[] = "/tmp/sxp_test_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
    }
    void TearDown() override { unlink(path_.c_str()); }

    void write(const std::string& document) {
        FILE* f = fopen(path_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(document.data(), 1, document.size(), f);
        fclose(f);
    }

    static int onStart(const char* name, List* attributes, void* arg) {
        auto* self = static_cast<SxpTest*>(arg);
        std::string event = std::string("start(") + name;
        ListElement* cursor = nullptr;
        if (attributes != nullptr) {
            for (void* p = listGetHead(attributes, &cursor); p != nullptr;
                 p = listGetNext(attributes, &cursor)) {
                auto* pair = static_cast<NvPair*>(p);
                event += std::string(" ") + nvpairGetName(pair) + "=" + nvpairGetValue(pair);
            }
        }
        self->events_.push_back(event + ")");
        return self->stopAt_ != name ? 1 : 0;
    }

    static int onEnd(const char* name, void* arg) {
        auto* self = static_cast<SxpTest*>(arg);
        self->events_.push_back(std::string("end(") + name + ")");
        return self->stopAtEnd_ != name ? 1 : 0;
    }

    // Parses the document; returns sxpParse's result.
    int parse(const std::string& document) {
        write(document);
        events_.clear();
        SxpParser* parser = sxpCreate(path_.c_str());
        EXPECT_NE(parser, nullptr);
        if (parser == nullptr) return -1;
        sxpSetStartFunc(parser, onStart);
        sxpSetEndFunc(parser, onEnd);
        sxpSetCallbackArg(parser, this);
        int rc = sxpParse(parser);
        sxpDestroy(parser);
        return rc;
    }

    std::string events() const {
        std::string out;
        for (const auto& e : events_) out += (out.empty() ? "" : " ") + e;
        return out;
    }

    static std::vector<std::string> errors(const LogCapture& cap) {
        std::vector<std::string> out;
        for (const auto& l : cap.lines())
            if (l.level == LOG_ERROR) out.push_back(l.text);
        return out;
    }

    std::string path_;
    std::vector<std::string> events_;
    std::string stopAt_;
    std::string stopAtEnd_;
};

struct ParseCase {
    const char* document;
    int rc;
    const char* events;
};

// Well-formed documents: callback order, attributes last-written first, comments, PIs, stop after
// the root.
TEST_F(SxpTest, ReportsElementsInDocumentOrder) {
    const ParseCase cases[] = {
        {"<Config><Log Name=\"a\" LogLevel=\"Trace\"/></Config>", 1,
         "start(Config) start(Log LogLevel=Trace Name=a) end(Log) end(Config)"},
        {"<Config></CONFIG>", 1, "start(Config) end(Config)"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a comment -->\n<Config a=\"1\">\n"
         "  <G n=\"x\"><V n=\"y\"/></G>\n</Config>",
         1, "start(Config a=1) start(G n=x) start(V n=y) end(V) end(G) end(Config)"},
        {"<A x=\"1\" y=\"2\" x=\"3\"></A>", 1, "start(A x=3 y=2 x=1) end(A)"},
        {"<A v=\"&amp;\"></A>", 1, "start(A v=&amp;) end(A)"},
        // a value may be a bare name or any single token
        {"<R><C a=b/><D a=>></D></R>", 1,
         "start(R) start(C a=b) end(C) start(D a=>) end(D) end(R)"},
        // after the root's end tag nothing is read, not even a closing '>'
        {"<Config></Config garbage \"", 1, "start(Config) end(Config)"},
        {"<Config></Config> < < !", 1, "start(Config) end(Config)"},
        {"<?a ? b ?"
         "?><A></A>",
         1, "start(A) end(A)"},
        {"<!-- a - b --><A></A>", 1, "start(A) end(A)"},
        // a quote in a comment opens a string that runs past the comment's end
        {"<!-- \" --> \" --><A></A>", 1, "start(A) end(A)"},
        {"<A/A>", 1, "start(A) end(A)"},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_ERROR);
        EXPECT_EQ(parse(c.document), c.rc) << c.document;
        EXPECT_EQ(events(), c.events) << c.document;
        EXPECT_TRUE(errors(cap).empty()) << c.document << "\n" << cap.dump();
    }
}

struct ErrorCase {
    const char* document;
    const char* message;  // the ERROR line without " of <file>"
    const char* events;
};

// Every syntax error and the lexer failure: one ERROR naming the token, the line and the file.
TEST_F(SxpTest, SyntaxErrorsNameTokenAndLine) {
    const ErrorCase cases[] = {
        {"\n\nConfig", "lib_sxp: sxpParse: Expected '<' token; got 'Config'. line 3", ""},
        {"<A>x", "lib_sxp: sxpParse: Expected '<' token; got 'x'. line 1", "start(A)"},
        {"<Config>\n<Log\n a b>", "lib_sxp: sxpParse: Expected '=' token; got 'b'. line 3",
         "start(Config)"},
        {"<Config><Log-Name a=\"b\"/>", "lib_sxp: sxpParse: Expected '=' token; got 'Name'. line 1",
         "start(Config)"},
        {"<Config>\n</Other>",
         "lib_sxp: sxpParse: Expected '>' token or Config; got 'Other'. line 2", "start(Config)"},
        {"<Config><Log></Log\n\nx>", "lib_sxp: sxpParse: Expected '>' token; got 'x'. line 3",
         "start(Config) start(Log) end(Log)"},
        {"<!DOCTYPE Config>",
         "lib_sxp: sxpParse: Expected first dash of comment start; got 'DOCTYPE'. line 1", ""},
        {"<!-x-->", "lib_sxp: sxpParse: Expected second dash of comment start; got 'x'. line 1",
         ""},
        {"<!-- a -- b -->", "lib_sxp: sxpParse: Expected comment end; got 'b'. line 1", ""},
        // line feeds inside quoted strings and comments are counted
        {"<A v=\"1\n2\n\"><!--\n\n-->\n?", "lib_sxp: sxpParse: Expected '<' token; got '?'. line 6",
         "start(A v=1\n2\n)"},
        // a document that ends before its root is closed
        {"<Config>\n<Log/>\n", "lib_sxp: sxpParse: File Lexer returned NULL. line 3",
         "start(Config) start(Log) end(Log)"},
        {"", "lib_sxp: sxpParse: File Lexer returned NULL. line 1", ""},
        {"<Config a=\"never closed", "lib_sxp: sxpParse: File Lexer returned NULL. line 1", ""},
        {"<!-- never closed", "lib_sxp: sxpParse: File Lexer returned NULL. line 1", ""},
        {"<?pi", "lib_sxp: sxpParse: File Lexer returned NULL. line 1", ""},
        // closing the root still reads one more token
        {"<A></A", "lib_sxp: sxpParse: File Lexer returned NULL. line 1", "start(A) end(A)"},
        // an empty root gets both callbacks, then more input is expected
        {"<Config/>", "lib_sxp: sxpParse: File Lexer returned NULL. line 1",
         "start(Config) end(Config)"},
        // control characters start no token and are skipped
        {"<Config>\n\x01<Log/>", "lib_sxp: sxpParse: File Lexer returned NULL. line 2",
         "start(Config) start(Log) end(Log)"},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_ERROR);
        EXPECT_EQ(parse(c.document), 0) << c.document;
        EXPECT_EQ(events(), c.events) << c.document;
        EXPECT_EQ(errors(cap), std::vector<std::string>{std::string(c.message) + " of " + path_})
            << c.document << "\n"
            << cap.dump();
    }
    // a 0 byte ends the input
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(parse(std::string("<A>\0</A>", 8)), 0);
    EXPECT_EQ(events(), "start(A)");
    EXPECT_EQ(errors(cap), std::vector<std::string>{
                               "lib_sxp: sxpParse: File Lexer returned NULL. line 1 of " + path_});
}

// An end tag with no open element fails with the reader's message and never calls end with a null
// name.
TEST_F(SxpTest, EndTagWithoutOpenElementFails) {
    const ErrorCase cases[] = {
        {"</Config>", "lib_sxp: sxpParse: Expected '>' token or (null); got 'Config'. line 1", ""},
        {"</>", "lib_sxp: sxpParse: Expected '>' token or (null); got '>'. line 1", ""},
        {"<Config/></Config>",
         "lib_sxp: sxpParse: Expected '>' token or (null); got 'Config'. line 1",
         "start(Config) end(Config)"},
        {"<Config/>\n</>", "lib_sxp: sxpParse: Expected '>' token or (null); got '>'. line 2",
         "start(Config) end(Config)"},
        {"<Config/><Log/></Log>",
         "lib_sxp: sxpParse: Expected '>' token or (null); got 'Log'. line 1",
         "start(Config) end(Config) start(Log) end(Log)"},
    };
    for (const auto& c : cases) {
        LogCapture cap(LOG_ERROR);
        EXPECT_EQ(parse(c.document), 0) << c.document;
        EXPECT_EQ(events(), c.events) << c.document;
        EXPECT_EQ(errors(cap), std::vector<std::string>{std::string(c.message) + " of " + path_})
            << c.document << "\n"
            << cap.dump();
    }
}

// A callback that returns 0 stops the reading with the element's name.
TEST_F(SxpTest, CallbackRefusalStopsReading) {
    {
        LogCapture cap(LOG_ERROR);
        stopAt_ = "Stop";
        EXPECT_EQ(parse("<Config>\n<Stop a=\"1\"/><After/></Config>"), 0);
        EXPECT_EQ(events(), "start(Config) start(Stop a=1)");
        EXPECT_EQ(
            errors(cap),
            std::vector<std::string>{
                "lib_sxp: sxpParse: Start element returned FALSE for Stop. line 2 of " + path_});
        stopAt_.clear();
    }
    LogCapture cap(LOG_ERROR);
    stopAtEnd_ = "Halt";
    EXPECT_EQ(parse("<Config><Halt>\n</Halt><After/></Config>"), 0);
    EXPECT_EQ(events(), "start(Config) start(Halt) end(Halt)");
    EXPECT_EQ(errors(cap),
              std::vector<std::string>{
                  "lib_sxp: sxpParse: End element returned FALSE for Halt. line 2 of " + path_});
}

// A value of 4095 characters is accepted; one of 4096 fails as a lexer failure.
TEST_F(SxpTest, TokenLengthLimit) {
    std::string ok(4095, 'v');
    LogCapture cap(LOG_ERROR);
    EXPECT_EQ(parse("<A v=\"" + ok + "\"></A>"), 1);
    EXPECT_EQ(events(), "start(A v=" + ok + ") end(A)");
    EXPECT_EQ(parse("<A v=\"" + ok + "v\"></A>"), 0);
    EXPECT_EQ(errors(cap), std::vector<std::string>{
                               "lib_sxp: sxpParse: File Lexer returned NULL. line 1 of " + path_});
    cap.clear();
    EXPECT_EQ(parse("<" + ok + "></" + ok + ">"), 1);
    EXPECT_EQ(parse("<" + ok + "x/>"), 0);
    EXPECT_EQ(errors(cap), std::vector<std::string>{
                               "lib_sxp: sxpParse: File Lexer returned NULL. line 1 of " + path_});
}

// A file that cannot be opened is reported with the system error; the parser's accessors reflect
// the file.
TEST_F(SxpTest, CreateOpensTheFile) {
    LogCapture cap(LOG_ERROR);
    std::string missing = path_ + ".missing";
    EXPECT_EQ(sxpCreate(missing.c_str()), nullptr);
    EXPECT_EQ(errors(cap), std::vector<std::string>{"lib_sxp: sxpCreate: Can't open '" + missing +
                                                    "', OS Err: 2"});

    write("<A>\n\n</A>");
    SxpParser* parser = sxpCreate(path_.c_str());
    ASSERT_NE(parser, nullptr);
    EXPECT_STREQ(sxpGetFilename(parser), path_.c_str());
    EXPECT_EQ(sxpGetLineNumber(parser), 1);
    ASSERT_NE(sxpGetLexer(parser), nullptr);
    sxpSetStartFunc(parser, onStart);
    sxpSetEndFunc(parser, onEnd);
    sxpSetCallbackArg(parser, this);
    EXPECT_EQ(sxpParse(parser), 1);
    EXPECT_EQ(sxpGetLineNumber(parser), 3);
    sxpDestroy(parser);
    EXPECT_EQ(sxpDestroy(nullptr), 1);
}

}  // namespace
