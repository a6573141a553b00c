#include "lib_sxp_lexer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// EOF, 0 and 0xFF all end the token stream: the file format has no use for
// either byte and 0xFF once doubled as the end-of-file marker.
bool endsStream(int c) {
    return c == EOF || c == 0 || c == 0xFF;
}

bool isSingleCharToken(int c) {
    return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

// One byte of the stream; the reading is single-threaded, so the stream's
// lock is not taken for every character.
int nextChar(Lexer* lexer) {
    return getc_unlocked(lexer->file);
}

bool isLetterOrDigit(const Lexer* lexer, int c) {
    return c >= 0 && c <= 0xFF && lexer->alnum[c] != 0;
}

// 0xFF is excluded even where the locale calls it a letter: it ends the stream.
bool startsName(const Lexer* lexer, int c) {
    return c != 0xFF && (isLetterOrDigit(lexer, c) || c == ':');
}

bool continuesName(const Lexer* lexer, int c) {
    return c != 0xFF && (isLetterOrDigit(lexer, c) || c == '.' || c == ':' || c == '_');
}

// Records the length error that the parser reports as a lexer failure.
char* tooLong(Lexer* lexer) {
    lexSetError(lexer, 1);
    lexSetErrorString(lexer, "token exceeded maximum token length");
    return nullptr;
}

char* readQuoted(Lexer* lexer, char* buffer, int maximum) {
    int count = 0;
    for (;;) {
        int c = nextChar(lexer);
        if (c == EOF || c == 0xFF) return nullptr;
        if (c == '"') break;
        if (c == '\n') lexer->lineNumber++;
        if (count >= maximum) return tooLong(lexer);
        buffer[count++] = static_cast<char>(c);
    }
    buffer[count] = '\0';
    return buffer;
}

char* readName(Lexer* lexer, int first, char* buffer, int maximum) {
    int count = 0;
    int c = first;
    do {
        if (count >= maximum) return tooLong(lexer);
        buffer[count++] = static_cast<char>(c);
        c = nextChar(lexer);
    } while (c != EOF && continuesName(lexer, c));
    // the first character past the name belongs to the next token
    if (c != EOF) ungetc(c, lexer->file);
    buffer[count] = '\0';
    return buffer;
}

}  // namespace

Lexer* lexCreate(FILE* file) {
    auto* lexer = static_cast<Lexer*>(calloc(1, sizeof(Lexer)));
    if (lexer == nullptr) return nullptr;
    // set by calloc: no error, no error text
    lexer->file = file;
    lexer->lineNumber = 1;
    for (int c = 0; c <= 0xFF; ++c) lexer->alnum[c] = isalnum(c) ? 1 : 0;
    return lexer;
}

char* lexFile(Lexer* lexer, char* buffer, int maximum) {
    if (lexer == nullptr || lexer->file == nullptr || buffer == nullptr || maximum < 0)
        return nullptr;
    for (;;) {
        int c = nextChar(lexer);
        if (endsStream(c)) return nullptr;
        if (c == '\n') {
            lexer->lineNumber++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        if (c == '"') return readQuoted(lexer, buffer, maximum);
        if (isSingleCharToken(c)) {
            // a one-character token always fits: the buffer holds maximum + 1 bytes
            if (maximum < 1) return tooLong(lexer);
            buffer[0] = static_cast<char>(c);
            buffer[1] = '\0';
            return buffer;
        }
        if (startsName(lexer, c)) return readName(lexer, c, buffer, maximum);
        // any other character (quote, '&', ';', '[' ...) is skipped silently
    }
}

int lexGetLineNumber(Lexer* lexer) {
    return lexer != nullptr ? lexer->lineNumber : 0;
}

int lexGetError(Lexer* lexer) {
    return lexer != nullptr ? lexer->error : 0;
}

int lexSetError(Lexer* lexer, int error) {
    if (lexer == nullptr) return 0;
    lexer->error = error;
    return 1;
}

const char* lexGetErrorString(Lexer* lexer) {
    return lexer != nullptr ? lexer->errorText : nullptr;
}

int lexSetErrorString(Lexer* lexer, const char* text) {
    if (lexer == nullptr) return 0;
    free(lexer->errorText);
    lexer->errorText = text != nullptr ? strdup(text) : nullptr;
    return lexer->errorText != nullptr ? 1 : 0;
}

int lexDestroy(Lexer* lexer) {
    if (lexer == nullptr) return 1;
    free(lexer->errorText);
    free(lexer);
    return 1;
}
