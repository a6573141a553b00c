// Tokeniser of the configuration reader: cuts an XML stream into names,
// quoted strings and one-character markup tokens.
#pragma once

#include <cstdio>

struct Lexer {
    FILE* file;        // borrowed: the reader owns and closes it
    int   lineNumber;  // starts at 1; counts every line feed consumed
    int   error;       // 1 after a token longer than the maximum
    char* errorText;   // owned, null until an error is recorded
    // Which bytes are letters or digits in the locale current at lexCreate:
    // looked up per byte instead of asking the C library each time.
    unsigned char alnum[256];
};

// Lexer over `file` at line 1 with no error; null on allocation failure. The
// stream is read without taking its lock: only this lexer reads it.
[[nodiscard]] Lexer* lexCreate(FILE* file);

// Reads the next token into buffer (which must hold maximum + 1 bytes) and
// returns buffer; null at the end of the input, on a 0 or 0xFF byte, or when a
// name or quoted string is longer than maximum (error 1 is then recorded).
char* lexFile(Lexer* lexer, char* buffer, int maximum);

int lexGetLineNumber(Lexer* lexer);
int lexGetError(Lexer* lexer);
int lexSetError(Lexer* lexer, int error);
const char* lexGetErrorString(Lexer* lexer);
// Replaces the error text with a copy; 1 when the copy succeeded.
int lexSetErrorString(Lexer* lexer, const char* text);

// Frees the error text and the lexer; the stream stays open. Accepts null.
int lexDestroy(Lexer* lexer);
