/*
 * Turns a configuration file into start and end calls for its elements by running the lexer's
 * tokens through a numbered state machine. A caller creates a parser, sets its callbacks and their
 * argument, runs sxpParse once and then destroys the parser. The parser object keeps what lasts:
 * file, lexer, callbacks and the line of the latest tag. What belongs to a single reading, such as
 * the stack of open element names and the attributes of the current tag, sits in a local
 * ParseState that frees itself. Names and attributes are only lent to the callbacks.
 */
#include "lib_sxp.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"

namespace {

// Gives free the int-returning form that the list expects of a destroy function.
int freeName(void* name) {
    free(name);
    return 1;
}

// What one reading holds; released on every way out of sxpParse.
struct ParseState {
    List* names = nullptr;        // names of the open ancestors, innermost at the head
    char* current = nullptr;      // name of the innermost open element, owned
    List* attributes = nullptr;   // attributes of the start tag being read
    NvPair* attribute = nullptr;  // named but not yet given its value

    ParseState() = default;
    // The destructor frees raw pointers, so a copy would free them a second time.
    ParseState(const ParseState&) = delete;
    ParseState& operator=(const ParseState&) = delete;
    ~ParseState() {
        // The pending pair is freed separately because it is not in the list yet. Once listAdd has
        // taken it, sxpParse clears this pointer, so no pair is ever owned twice.
        nvpairDestroy(attribute);
        listDestroy(attributes);
        listDestroy(names);
        free(current);
    }

    // Closes the innermost element: its parent becomes the current one.
    void pop() {
        free(current);
        // The popped name leaves the list, and current owns it from here on. Popping the root's
        // name leaves current null, which sxpParse takes as the sign that no element is open.
        current = names != nullptr ? static_cast<char*>(listPop(names)) : nullptr;
    }
};

// Matches a token of exactly this one character: "-" matches a dash, "--" or "-x" does not. An
// empty token matches none of the characters asked for here.
bool is(const char* token, char c) {
    return token[0] == c && token[1] == '\0';
}

}  // namespace

SxpParser* sxpCreate(const char* filename) {
    if (filename == nullptr) return nullptr;
    auto* parser = static_cast<SxpParser*>(calloc(1, sizeof(SxpParser)));
    if (parser == nullptr) return nullptr;
    // set by calloc: no callbacks, no argument
    parser->fileName = strdup(filename);
    // sxpDestroy can be called on a half-built parser, because calloc left the members not yet set
    // null.
    if (parser->fileName == nullptr) {
        sxpDestroy(parser);
        return nullptr;
    }
    parser->file = fopen(filename, "rt");
    if (parser->file == nullptr) {
        QV_ERROR("lib_sxp: sxpCreate: Can't open '%s', OS Err: %d", filename, errno);
        sxpDestroy(parser);
        return nullptr;
    }
    parser->lexer = lexCreate(parser->file);
    if (parser->lexer == nullptr) {
        sxpDestroy(parser);
        return nullptr;
    }
    return parser;
}

// Setting null removes the callback; sxpParse then carries on as if it had returned 1.
int sxpSetStartFunc(SxpParser* parser, SxpStartFunc fn) {
    if (parser == nullptr) return 0;
    parser->startFunc = fn;
    return 1;
}

int sxpSetEndFunc(SxpParser* parser, SxpEndFunc fn) {
    if (parser == nullptr) return 0;
    parser->endFunc = fn;
    return 1;
}

int sxpSetCallbackArg(SxpParser* parser, void* arg) {
    if (parser == nullptr) return 0;
    parser->callbackArg = arg;
    return 1;
}

int sxpParse(SxpParser* parser) {
    if (parser == nullptr || parser->lexer == nullptr) return 0;
    const char* file = parser->fileName;
    Lexer* lexer = parser->lexer;
    // The limit given to the lexer is 4095, one less than the buffer, which leaves room for the
    // terminating null. Each token reuses this buffer, so anything needed longer has to be copied.
    char buffer[SXP_TOKEN_BUFFER_SIZE];
    ParseState st;
    // The numbers are those of the cases below. Take a root r holding an empty element a with
    // attribute x. The root's start tag runs 1, 2, 4 and back to 1. For a, the states are 1, 2, 4,
    // then 5 and 6 for x, 4 again, 3 after the slash and 1 after the closing bracket. The root's
    // end tag runs 1, 2, 3, 7, where the reading succeeds.
    int state = 1;

    // A missing callback is taken as "go on", so a caller may listen to one side only.
    auto callStart = [&]() {
        return parser->startFunc == nullptr ||
               parser->startFunc(st.current, st.attributes, parser->callbackArg) != 0;
    };
    auto callEnd = [&]() {
        return parser->endFunc == nullptr || parser->endFunc(st.current, parser->callbackArg) != 0;
    };

    // A break below leaves only the switch and goes on to the next token. The loop itself ends by
    // return or by the jump to allocationFailure.
    for (;;) {
        const char* token = lexFile(lexer, buffer, SXP_MAX_TOKEN_LENGTH);
        if (token == nullptr) {
            QV_ERROR("lib_sxp: sxpParse: File Lexer returned NULL. line %d of %s",
                     lexGetLineNumber(lexer), file);
            return 0;
        }
        switch (state) {
            case 1:  // between markup
                // Text between tags is not supported: a word after a start tag ends the reading
                // with this error.
                if (!is(token, '<')) {
                    QV_ERROR("lib_sxp: sxpParse: Expected '<' token; got '%s'. line %d of %s",
                             token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                // Noted before the tag's content is read, so the line is right even when the tag
                // spans several lines. An empty element reports the same line to both callbacks.
                parser->tagLine = lexGetLineNumber(lexer);
                state = 2;
                break;

            case 2:  // after "<"
                if (is(token, '!')) {
                    state = 8;
                } else if (is(token, '?')) {
                    state = 13;
                } else if (is(token, '/')) {
                    state = 3;
                } else {
                    // The first element has no parent, so only the list is created and nothing is
                    // pushed. Each later one pushes its parent's name: with b inside a inside r,
                    // current is b and the list holds a, then r.
                    if (st.names == nullptr) {
                        st.names = listCreate();
                        if (st.names == nullptr) goto allocationFailure;
                        listSetDestroyFunc(st.names, freeName);
                    } else if (listPush(st.names, st.current) == 0) {
                        goto allocationFailure;
                    }
                    // The list now owns the old name, so overwriting the pointer loses nothing.
                    // Should strdup fail, current is null and the parent's name is still freed
                    // with the list.
                    st.current = strdup(token);
                    if (st.current == nullptr) goto allocationFailure;
                    state = 4;
                }
                break;

            case 4:  // inside a start tag
                // Both tokens end the attributes, so an empty element also gets its start call
                // here. Its slash then leads to state 3, where the closing bracket brings the end
                // call.
                if (is(token, '/') || is(token, '>')) {
                    if (!callStart()) {
                        QV_ERROR(
                            "lib_sxp: sxpParse: Start element returned FALSE for %s. line %d of %s",
                            st.current, lexGetLineNumber(lexer), file);
                        return 0;
                    }
                    listDestroy(st.attributes);
                    // Must be cleared after the free: otherwise the next tag would add to a freed
                    // list, or the destructor would free it again. Null also tells the next start
                    // call that its tag has no attributes.
                    st.attributes = nullptr;
                    state = is(token, '/') ? 3 : 1;
                } else {
                    if (st.attributes == nullptr) {
                        st.attributes = listCreate();
                        if (st.attributes == nullptr) goto allocationFailure;
                        listSetDestroyFunc(st.attributes, nvpairDestroy);
                    }
                    // Kept in the state rather than in a local, so that a syntax error before the
                    // value arrives still frees the pair.
                    st.attribute = nvpairCreate();
                    if (st.attribute == nullptr || nvpairSetName(st.attribute, token) == 0)
                        goto allocationFailure;
                    state = 5;
                }
                break;

            case 5:  // after an attribute name
                if (!is(token, '=')) {
                    QV_ERROR("lib_sxp: sxpParse: Expected '=' token; got '%s'. line %d of %s",
                             token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                state = 6;
                break;

            case 6:  // after "=": any token is the value
                // The list takes the pair only when listAdd succeeds. After a failure st.attribute
                // still owns it and the destructor frees it; after success the pointer is cleared
                // below for the same reason.
                if (nvpairSetValue(st.attribute, token) == 0 ||
                    listAdd(st.attributes, st.attribute) == 0)
                    goto allocationFailure;
                st.attribute = nullptr;
                state = 4;
                break;

            case 3:  // after "</", or after the "/" of an empty element
                if (st.current == nullptr) {
                    // No element is open (an end tag first, or after a self-closed root):
                    // there is nothing to close, and no name to hand to the end function.
                    QV_ERROR("lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s",
                             "(null)", token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                // A bracket here completes an empty element. Otherwise the token must be the name
                // of the innermost open element, which enforces proper nesting. Case is ignored,
                // so an end tag SERVER closes an element Server.
                if (is(token, '>') || strcasecmp(token, st.current) == 0) {
                    if (!callEnd()) {
                        QV_ERROR(
                            "lib_sxp: sxpParse: End element returned FALSE for %s. line %d of %s",
                            st.current, lexGetLineNumber(lexer), file);
                        return 0;
                    }
                    state = is(token, '>') ? 1 : 7;
                    // Popping has to wait until after the end call and its error message, since
                    // both use the name that this frees.
                    st.pop();
                } else {
                    QV_ERROR("lib_sxp: sxpParse: Expected '>' token or %s; got '%s'. line %d of %s",
                             st.current, token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                break;

            case 7:                                   // after "</" and the element name
                // The closed element's name is already popped, so current is its parent. After the
                // end of a inside r it is r, and the bracket is checked; after the end of r it is
                // null, and this is the one place where the reading succeeds.
                if (st.current == nullptr) return 1;  // the root is closed: the rest is never read
                if (!is(token, '>')) {
                    QV_ERROR("lib_sxp: sxpParse: Expected '>' token; got '%s'. line %d of %s",
                             token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                state = 1;
                break;

            case 8:  // after "<!"
                // The dashes arrive as separate tokens, hence two states for the start of a
                // comment. Other declarations, such as DOCTYPE, stop the reading here.
                if (!is(token, '-')) {
                    QV_ERROR(
                        "lib_sxp: sxpParse: Expected first dash of comment start; got '%s'. line %d of %s",
                        token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                state = 9;
                break;

            case 9:  // after "<!-"
                if (!is(token, '-')) {
                    QV_ERROR(
                        "lib_sxp: sxpParse: Expected second dash of comment start; got '%s'. line %d of %s",
                        token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                state = 10;
                break;

            case 10:  // inside a comment
                if (is(token, '-')) state = 11;
                break;

            case 11:  // after one "-" in a comment
                // A single dash is ordinary comment text, so any other token goes back to state
                // 10. After two dashes only the closing bracket is accepted; a third dash or a
                // word is an error.
                state = is(token, '-') ? 12 : 10;
                break;

            case 12:  // after "--" in a comment
                if (!is(token, '>')) {
                    QV_ERROR("lib_sxp: sxpParse: Expected comment end; got '%s'. line %d of %s",
                             token, lexGetLineNumber(lexer), file);
                    return 0;
                }
                state = 1;
                break;

            case 13:  // inside a processing instruction
                if (is(token, '?')) state = 14;
                break;

            case 14:  // after "?" in a processing instruction
                // A further question mark keeps the state, because it may be the one just before
                // the bracket: two question marks and a bracket still end the instruction.
                if (is(token, '>'))
                    state = 1;
                else if (!is(token, '?'))
                    state = 13;
                break;

            default:
                // Not reached while state holds 1 to 14, each of which has its own case.
                return 0;
        }
    }

// Reached only by goto. A variable initialised between the first of those jumps and this label, at
// function level, would not compile.
allocationFailure:
    QV_ERROR("lib_sxp: sxpParse: Failed to allocate memory. line %d of %s", lexGetLineNumber(lexer),
             file);
    return 0;
}

// The string belongs to the parser and is gone after sxpDestroy; the same holds for the lexer
// returned below.
const char* sxpGetFilename(SxpParser* parser) {
    return parser != nullptr ? parser->fileName : nullptr;
}

Lexer* sxpGetLexer(SxpParser* parser) {
    return parser != nullptr ? parser->lexer : nullptr;
}

int sxpGetLineNumber(SxpParser* parser) {
    // This is how far the lexer has read, which can be lines past the start of the current tag;
    // sxpGetTagLine gives that start.
    return parser != nullptr ? lexGetLineNumber(parser->lexer) : 0;
}

int sxpDestroy(SxpParser* parser) {
    if (parser == nullptr) return 1;
    free(parser->fileName);
    // Tested because fclose does not accept null, and file is null when sxpCreate fails early.
    if (parser->file != nullptr) fclose(parser->file);
    lexDestroy(parser->lexer);
    free(parser);
    return 1;
}

int sxpGetTagLine(SxpParser* parser) {
    // Also 0 before the first tag has been read, since calloc cleared the field.
    return parser != nullptr ? parser->tagLine : 0;
}
