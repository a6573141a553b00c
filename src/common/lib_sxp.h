// Event-driven reader of the configuration file's XML: elements with
// attributes, self-closing elements, comments and processing instructions.
#pragma once

#include <cstdio>

#include "lib_sxp_lexer.h"

struct List;

// Called when a start tag ends. `attributes` is a List of NvPair in the reverse
// of their order in the tag, or null when there are none; the list and the name
// are freed by the reader after the call, so keep copies. 1 to go on, 0 to stop.
using SxpStartFunc = int (*)(const char* name, List* attributes, void* callbackArg);
// Called when an element closes (end tag or the "/" of an empty element).
using SxpEndFunc = int (*)(const char* name, void* callbackArg);

constexpr int SXP_TOKEN_BUFFER_SIZE = 4096;
constexpr int SXP_MAX_TOKEN_LENGTH = 4095;

struct SxpParser {
    char*        fileName;     // owned copy
    FILE*        file;         // owned, opened "rt"
    Lexer*       lexer;        // owned
    SxpStartFunc startFunc;    // set by the caller before sxpParse
    SxpEndFunc   endFunc;      // set by the caller before sxpParse
    void*        callbackArg;  // borrowed, handed to both callbacks
    int          tagLine;      // line of the '<' of the element being started or ended
};

// Copies the name, opens the file and creates its lexer; null on any failure
// (a file that cannot be opened is logged at ERROR with the system error).
[[nodiscard]] SxpParser* sxpCreate(const char* filename);

int sxpSetStartFunc(SxpParser* parser, SxpStartFunc fn);
int sxpSetEndFunc(SxpParser* parser, SxpEndFunc fn);
int sxpSetCallbackArg(SxpParser* parser, void* arg);

// Reads the document once, calling the callbacks in document order. 1 when the
// root element has been closed, 0 after a syntax error, a lexer failure (end of
// input included), an allocation failure or a callback that returned 0; every
// failure is logged once at ERROR with the line number and the file name.
[[nodiscard]] int sxpParse(SxpParser* parser);

const char* sxpGetFilename(SxpParser* parser);
Lexer* sxpGetLexer(SxpParser* parser);
int sxpGetLineNumber(SxpParser* parser);
// The line on which the tag now being handed to a callback began (its '<'),
// so that a message can name an element written over several lines; 0 for null.
int sxpGetTagLine(SxpParser* parser);

// Frees the name, closes the file, destroys the lexer and the parser. Accepts null.
int sxpDestroy(SxpParser* parser);
