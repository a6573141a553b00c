// Tokeniser of the configuration reader: cuts an XML stream into names,
// quoted strings and one-character markup tokens.
#pragma once

#include <cstddef>
#include <cstdio>

struct Lexer {
    FILE* file;        // borrowed: the reader owns and closes it; null for a text lexer
    int   lineNumber;  // starts at 1; counts every line feed consumed
    int   error;       // 1 after a token longer than the maximum
    char* errorText;   // owned, null until an error is recorded
    // Which bytes are letters or digits in the locale current at lexCreate:
    // looked up per byte instead of asking the C library each time.
    unsigned char alnum[256];
    const char* text;          // borrowed, for a lexer made by lexCreateForText
    size_t      textLength;
    size_t      textPosition;  // offset of the next byte of text to read
};

// Lexer over `file` at line 1 with no error; null on allocation failure. The
// stream is read without taking its lock: only this lexer reads it.
[[nodiscard]] Lexer* lexCreate(FILE* file);

// Reads the next token into buffer (which must hold maximum + 1 bytes) and
// returns buffer; null at the end of the input, on a 0 or 0xFF byte, or when a
// name or quoted string is longer than maximum (error 1 is then recorded).
char* lexFile(Lexer* lexer, char* buffer, int maximum);

// What lexNextToken reports: the kind of token, and where it stands in the text.
constexpr int LEX_NAME = 'n';
constexpr int LEX_QUOTED = '"';
struct LexToken {
    size_t begin;  // offset of its first byte (a quoted string's opening quote)
    size_t end;    // offset just past its last byte (past the closing quote)
    int    kind;   // LEX_NAME, LEX_QUOTED, or the markup character itself ('<', '=' ...)
};

// Lexer over text[0, length), which it borrows, at line 1 with no error, for
// lexNextToken; null on allocation failure.
[[nodiscard]] Lexer* lexCreateForText(const char* text, size_t length);

// Finds the next token of a text lexer by the same rules as lexFile, copying
// nothing, and reports it in *token; 0 at the end of the text (or for a file
// lexer). It reads every byte of the text, also where lexFile stops: a 0 or
// 0xFF byte is skipped as any other byte that starts no token (0xFF is a
// letter where the locale says so), a quoted string left open runs to the
// end of the text, and no token is too long.
int lexNextToken(Lexer* lexer, LexToken* token);

int lexGetLineNumber(Lexer* lexer);
int lexGetError(Lexer* lexer);
int lexSetError(Lexer* lexer, int error);
const char* lexGetErrorString(Lexer* lexer);
// Replaces the error text with a copy; 1 when the copy succeeded.
int lexSetErrorString(Lexer* lexer, const char* text);

// Frees the error text and the lexer; the stream or text stays. Accepts null.
int lexDestroy(Lexer* lexer);
