// The echo of the configuration file into the log, passwords masked.
#include "qv_config_parser_internal.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_sxp_lexer.h"
#include "qv_log.h"

namespace configparser {

namespace {

constexpr size_t ECHO_LINE_LENGTH = 1023;
constexpr char PASSWORD_MASK[] = "********";

struct TextBuffer {
    char* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
};

bool append(TextBuffer* buffer, const char* text, size_t length) {
    if (buffer->length + length + 1 > buffer->capacity) {
        size_t capacity = buffer->capacity == 0 ? 4096 : buffer->capacity;
        while (buffer->length + length + 1 > capacity) capacity *= 2;
        auto* grown = static_cast<char*>(realloc(buffer->data, capacity));
        if (grown == nullptr) return false;
        buffer->data = grown;
        buffer->capacity = capacity;
    }
    memcpy(buffer->data + buffer->length, text, length);
    buffer->length += length;
    buffer->data[buffer->length] = '\0';
    return true;
}

// The whole file, or false when it cannot be read.
bool readWholeFile(const char* fileName, TextBuffer* buffer) {
    FILE* file = fopen(fileName, "rt");
    if (file == nullptr) return false;
    char chunk[4096];
    bool ok = true;
    size_t got;
    while (ok && (got = fread(chunk, 1, sizeof chunk, file)) > 0) ok = append(buffer, chunk, got);
    if (ferror(file) != 0) ok = false;
    fclose(file);
    return ok && append(buffer, "", 0);
}

// The tokens of one region, in a buffer that the regions reuse.
struct TokenList {
    LexToken* data = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    TokenList() = default;
    TokenList(const TokenList&) = delete;
    TokenList& operator=(const TokenList&) = delete;
    ~TokenList() { free(data); }
};

bool push(TokenList* tokens, const LexToken& token) {
    if (tokens->count == tokens->capacity) {
        size_t capacity = tokens->capacity == 0 ? 64 : tokens->capacity * 2;
        auto* grown = static_cast<LexToken*>(realloc(tokens->data, capacity * sizeof(LexToken)));
        if (grown == nullptr) return false;
        tokens->data = grown;
        tokens->capacity = capacity;
    }
    tokens->data[tokens->count++] = token;
    return true;
}

// Case-insensitive comparisons on token text, which is not terminated.
bool tokenEquals(const char* text, const LexToken& token, const char* word) {
    size_t length = token.end - token.begin;
    return strlen(word) == length && strncasecmp(text + token.begin, word, length) == 0;
}
bool tokenContains(const char* text, const LexToken& token, const char* word) {
    size_t length = token.end - token.begin;
    size_t wordLength = strlen(word);
    for (size_t i = 0; i + wordLength <= length; ++i) {
        if (strncasecmp(text + token.begin + i, word, wordLength) == 0) return true;
    }
    return false;
}

// Walks the attributes (a name, '=' and any token as the value) among the
// tokens of a region, calling visit(attributeName, value).
template <typename Visit>
void forEachAttribute(const TokenList& tokens, Visit visit) {
    LexToken before{0, 0, 0};
    LexToken last{0, 0, 0};
    for (size_t i = 0; i < tokens.count; ++i) {
        LexToken token = tokens.data[i];
        if (last.kind == '=' && before.kind == LEX_NAME) {
            visit(before, token);
            token.kind = 0;  // a value does not name the next attribute
        }
        before = last;
        last = token;
    }
}

// Copies the region text[begin, end), whose tokens are given, with the values
// of password attributes, and the value of a Property that holds a password,
// replaced by the mask.
bool maskRegion(const char* text, size_t begin, size_t end, const TokenList& tokens,
                TextBuffer* out) {
    bool passwordProperty = false;
    if (tokens.count >= 2 && tokens.data[0].kind == '<' && tokens.data[1].kind == LEX_NAME &&
        tokenEquals(text, tokens.data[1], "Property")) {
        forEachAttribute(tokens, [&](const LexToken& name, const LexToken& value) {
            if (tokenEquals(text, name, "Name") && tokenContains(text, value, "password"))
                passwordProperty = true;
        });
    }
    size_t copied = begin;
    bool ok = true;
    forEachAttribute(tokens, [&](const LexToken& name, const LexToken& value) {
        bool secret = tokenContains(text, name, "password") ||
                      (passwordProperty && !tokenEquals(text, name, "Name"));
        if (!secret || !ok) return;
        ok = append(out, text + copied, value.begin - copied) &&
             (value.kind == LEX_QUOTED
                  ? append(out, "\"", 1) && append(out, PASSWORD_MASK, sizeof PASSWORD_MASK - 1) &&
                        append(out, "\"", 1)
                  : append(out, PASSWORD_MASK, sizeof PASSWORD_MASK - 1));
        copied = value.end;
    });
    return ok && append(out, text + copied, end - copied);
}

// The file's text with every password masked. The lexer cuts the whole text
// into tokens (also past the root element, which the parser never reads),
// and the text into regions at each '<' token, so that an element and its
// attributes (or a comment) are judged together, wherever their lines break.
bool maskPasswords(const TextBuffer& file, TextBuffer* out) {
    const char* text = file.data;
    Lexer* lexer = lexCreateForText(text, file.length);
    if (lexer == nullptr) return false;
    TokenList tokens;
    size_t regionStart = 0;
    LexToken token;
    bool ok = true;
    while (ok && lexNextToken(lexer, &token) != 0) {
        if (token.kind == '<' && token.begin != regionStart) {
            ok = maskRegion(text, regionStart, token.begin, tokens, out);
            tokens.count = 0;
            regionStart = token.begin;
        }
        ok = ok && push(&tokens, token);
    }
    lexDestroy(lexer);
    return ok && maskRegion(text, regionStart, file.length, tokens, out) && append(out, "", 0);
}

void echoLine(const char* line) {
    QV_DEBUG("Config: %s", line);
}

}  // namespace

// Logs the file at DEBUG, one message per line: a line ends at a line feed or
// a carriage return, or after ECHO_LINE_LENGTH characters.
void echoConfigFile(const char* fileName) {
    Log* log = qvLog.load(std::memory_order_relaxed);
    if (log == nullptr || log->level.load(std::memory_order_relaxed) <= LOG_DETAIL) return;
    TextBuffer file;
    TextBuffer masked;
    // A file that cannot be read again, or memory that runs out, only costs the echo.
    if (readWholeFile(fileName, &file) && maskPasswords(file, &masked)) {
        char line[ECHO_LINE_LENGTH + 1];
        size_t length = 0;
        for (size_t i = 0; i < masked.length; ++i) {
            char c = masked.data[i];
            if (c == '\n' || c == '\r') {
                line[length] = '\0';
                echoLine(line);
                length = 0;
                continue;
            }
            line[length++] = c;
            if (length == ECHO_LINE_LENGTH) {
                line[length] = '\0';
                echoLine(line);
                length = 0;
            }
        }
        if (length > 0) {
            line[length] = '\0';
            echoLine(line);
        }
    }
    free(file.data);
    free(masked.data);
}

}  // namespace configparser
