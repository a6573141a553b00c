// The echo of the configuration file into the log, passwords masked.
#include "qv_config_parser_internal.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib_sxp.h"
#include "lib_util.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_config.h"
#include "qv_config_check.h"
#include "qv_list.h"
#include "qv_log.h"
#include "qv_property.h"
#include "qv_reqmetrics.h"
#include "qv_route.h"
#include "qv_route_index.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_transport.h"
#include "qv_trusted_proxy.h"
#include "qv_trusted_proxy_group.h"
#include "qv_uri.h"
#include "qv_uri_group.h"
#include "qv_vhost.h"
#include "qv_vhost_group.h"
#include "qv_wlm.h"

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

// A token as the XML reader cuts it: a quoted string, one markup character or a name.
struct EchoToken {
    size_t begin;
    size_t end;
    char kind;  // '"' quoted, 'n' name, else the markup character
};

bool isNameStart(unsigned char c) {
    return isalnum(c) != 0 || c == ':';
}
bool isNameChar(unsigned char c) {
    return isalnum(c) != 0 || c == '.' || c == ':' || c == '_';
}

bool nextEchoToken(const char* text, size_t end, size_t* position, EchoToken* token) {
    size_t p = *position;
    while (p < end) {
        auto c = static_cast<unsigned char>(text[p]);
        if (c == '"') {
            size_t close = p + 1;
            while (close < end && text[close] != '"') ++close;
            *token = {p, close < end ? close + 1 : end, '"'};
            *position = token->end;
            return true;
        }
        if (c != '\0' && strchr("<=/!->?", c) != nullptr) {
            *token = {p, p + 1, static_cast<char>(c)};
            *position = p + 1;
            return true;
        }
        if (isNameStart(c)) {
            size_t q = p + 1;
            while (q < end && isNameChar(static_cast<unsigned char>(text[q]))) ++q;
            *token = {p, q, 'n'};
            *position = q;
            return true;
        }
        ++p;
    }
    *position = end;
    return false;
}

// Case-insensitive comparisons on token text, which is not terminated.
bool tokenEquals(const char* text, const EchoToken& token, const char* word) {
    size_t length = token.end - token.begin;
    return strlen(word) == length && strncasecmp(text + token.begin, word, length) == 0;
}
bool tokenContains(const char* text, const EchoToken& token, const char* word) {
    size_t length = token.end - token.begin;
    size_t wordLength = strlen(word);
    for (size_t i = 0; i + wordLength <= length; ++i) {
        if (strncasecmp(text + token.begin + i, word, wordLength) == 0) return true;
    }
    return false;
}

// Walks the attributes (name '=' value) of text[begin, end), which starts at a
// '<' or at the top of the file, calling visit(attributeName, value).
template <typename Visit>
void forEachEchoAttribute(const char* text, size_t begin, size_t end, Visit visit) {
    EchoToken before{0, 0, 0};
    EchoToken last{0, 0, 0};
    EchoToken token;
    size_t position = begin;
    while (nextEchoToken(text, end, &position, &token)) {
        if (last.kind == '=' && before.kind == 'n') {
            visit(before, token);
            token.kind = 0;  // a value does not name the next attribute
        }
        before = last;
        last = token;
    }
}

// Copies one region with the values of password attributes, and the value of
// a Property that holds a password, replaced by the mask.
bool maskRegion(const char* text, size_t begin, size_t end, TextBuffer* out) {
    bool passwordProperty = false;
    {
        size_t position = begin;
        EchoToken first;
        EchoToken element;
        if (nextEchoToken(text, end, &position, &first) && first.kind == '<' &&
            nextEchoToken(text, end, &position, &element) && element.kind == 'n' &&
            tokenEquals(text, element, "Property")) {
            forEachEchoAttribute(
                text, begin, end, [&](const EchoToken& name, const EchoToken& value) {
                    if (tokenEquals(text, name, "Name") && tokenContains(text, value, "password"))
                        passwordProperty = true;
                });
        }
    }
    size_t copied = begin;
    bool ok = true;
    forEachEchoAttribute(text, begin, end, [&](const EchoToken& name, const EchoToken& value) {
        bool secret = tokenContains(text, name, "password") ||
                      (passwordProperty && !tokenEquals(text, name, "Name"));
        if (!secret || !ok) return;
        ok = append(out, text + copied, value.begin - copied) &&
             (value.kind == '"'
                  ? append(out, "\"", 1) && append(out, PASSWORD_MASK, sizeof PASSWORD_MASK - 1) &&
                        append(out, "\"", 1)
                  : append(out, PASSWORD_MASK, sizeof PASSWORD_MASK - 1));
        copied = value.end;
    });
    return ok && append(out, text + copied, end - copied);
}

// The file's text with every password masked. The text is cut into regions
// at each '<' token, so that an element and its attributes (or a comment)
// are judged together, wherever their lines break.
bool maskPasswords(const TextBuffer& file, TextBuffer* out) {
    const char* text = file.data;
    size_t regionStart = 0;
    size_t position = 0;
    EchoToken token;
    while (nextEchoToken(text, file.length, &position, &token)) {
        if (token.kind != '<' || token.begin == regionStart) continue;
        if (!maskRegion(text, regionStart, token.begin, out)) return false;
        regionStart = token.begin;
    }
    return maskRegion(text, regionStart, file.length, out) && append(out, "", 0);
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
