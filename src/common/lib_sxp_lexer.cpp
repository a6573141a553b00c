#include "lib_sxp_lexer.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// What the token scanner answers besides a token's kind.
constexpr int NO_TOKEN = 0;   // the stream has ended
constexpr int TOO_LONG = -1;  // a token did not fit the caller's maximum

bool isSingleCharToken(int c) {
    return c == '<' || c == '=' || c == '/' || c == '!' || c == '-' || c == '>' || c == '?';
}

bool isLetterOrDigit(const Lexer* lexer, int c) {
    return c >= 0 && c <= 0xFF && lexer->alnum[c] != 0;
}

// The two inputs the one set of token rules reads.
//
// A file, for the parser: EOF, 0 and 0xFF all end its token stream (the file
// format has no use for either byte and 0xFF once doubled as the end-of-file
// marker), and a token is copied into the caller's buffer up to its maximum.
struct FileInput {
    static constexpr bool STOP_BYTES = true;
    Lexer* lexer;
    char* buffer;
    int maximum;
    int count;

    // One byte of the stream; the reading is single-threaded, so the stream's
    // lock is not taken for every character.
    int get() { return getc_unlocked(lexer->file); }
    void unget(int c) { ungetc(c, lexer->file); }
    void start() {}
    bool keep(int c) {
        if (count >= maximum) return false;
        buffer[count++] = static_cast<char>(c);
        return true;
    }
};

// A text in memory, for the configuration echo: read to its very end, since
// the echo also shows (and masks) what follows the root element, which the
// parser never reads; a token is only located, not copied, so none is too long.
struct TextInput {
    static constexpr bool STOP_BYTES = false;
    Lexer* lexer;
    size_t begin;  // offset of the current token's first byte

    int get() {
        if (lexer->textPosition >= lexer->textLength) return EOF;
        return static_cast<unsigned char>(lexer->text[lexer->textPosition++]);
    }
    void unget(int) { --lexer->textPosition; }
    void start() { begin = lexer->textPosition - 1; }
    bool keep(int) { return true; }
};

template <typename Input>
bool endsStream(int c) {
    return c == EOF || (Input::STOP_BYTES && (c == 0 || c == 0xFF));
}

// Where 0xFF ends the stream it is never part of a name, whatever the locale says.
template <typename Input>
bool startsName(const Lexer* lexer, int c) {
    return (!Input::STOP_BYTES || c != 0xFF) && (isLetterOrDigit(lexer, c) || c == ':');
}

template <typename Input>
bool continuesName(const Lexer* lexer, int c) {
    return (!Input::STOP_BYTES || c != 0xFF) &&
           (isLetterOrDigit(lexer, c) || c == '.' || c == ':' || c == '_');
}

// After the opening quote: the bytes up to the next quote, taken literally.
template <typename Input>
int scanQuoted(Lexer* lexer, Input& in) {
    for (;;) {
        int c = in.get();
        if (c == EOF) return Input::STOP_BYTES ? NO_TOKEN : LEX_QUOTED;
        if (Input::STOP_BYTES && c == 0xFF) return NO_TOKEN;
        if (c == '"') return LEX_QUOTED;
        if (c == '\n') lexer->lineNumber++;
        if (!in.keep(c)) return TOO_LONG;
    }
}

template <typename Input>
int scanName(Lexer* lexer, Input& in, int first) {
    int c = first;
    do {
        if (!in.keep(c)) return TOO_LONG;
        c = in.get();
    } while (c != EOF && continuesName<Input>(lexer, c));
    // the first character past the name belongs to the next token
    if (c != EOF) in.unget(c);
    return LEX_NAME;
}

// The next token's kind (LEX_NAME, LEX_QUOTED or the markup character), NO_TOKEN or TOO_LONG.
template <typename Input>
int scanToken(Lexer* lexer, Input& in) {
    for (;;) {
        int c = in.get();
        if (endsStream<Input>(c)) return NO_TOKEN;
        if (c == '\n') {
            lexer->lineNumber++;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') continue;
        in.start();
        if (c == '"') return scanQuoted(lexer, in);
        if (isSingleCharToken(c)) return in.keep(c) ? c : TOO_LONG;
        if (startsName<Input>(lexer, c)) return scanName(lexer, in, c);
        // any other character (quote, '&', ';', '[' ...) is skipped silently
    }
}

// Records the length error that the parser reports as a lexer failure.
char* tooLong(Lexer* lexer) {
    lexSetError(lexer, 1);
    lexSetErrorString(lexer, "token exceeded maximum token length");
    return nullptr;
}

Lexer* newLexer() {
    auto* lexer = static_cast<Lexer*>(calloc(1, sizeof(Lexer)));
    if (lexer == nullptr) return nullptr;
    // set by calloc: no error, no error text, no stream, no text
    lexer->lineNumber = 1;
    for (int c = 0; c <= 0xFF; ++c) lexer->alnum[c] = isalnum(c) ? 1 : 0;
    return lexer;
}

}  // namespace

Lexer* lexCreate(FILE* file) {
    Lexer* lexer = newLexer();
    if (lexer != nullptr) lexer->file = file;
    return lexer;
}

Lexer* lexCreateForText(const char* text, size_t length) {
    Lexer* lexer = newLexer();
    if (lexer == nullptr) return nullptr;
    lexer->text = text;
    lexer->textLength = text != nullptr ? length : 0;
    return lexer;
}

char* lexFile(Lexer* lexer, char* buffer, int maximum) {
    if (lexer == nullptr || lexer->file == nullptr || buffer == nullptr || maximum < 0)
        return nullptr;
    FileInput in{lexer, buffer, maximum, 0};
    int kind = scanToken(lexer, in);
    if (kind == TOO_LONG) return tooLong(lexer);
    if (kind == NO_TOKEN) return nullptr;
    buffer[in.count] = '\0';
    return buffer;
}

int lexNextToken(Lexer* lexer, LexToken* token) {
    if (lexer == nullptr || lexer->text == nullptr || token == nullptr) return 0;
    TextInput in{lexer, 0};
    int kind = scanToken(lexer, in);
    if (kind == NO_TOKEN) return 0;
    *token = LexToken{in.begin, lexer->textPosition, kind};
    return 1;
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
