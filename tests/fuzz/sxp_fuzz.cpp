// Feeds arbitrary bytes through the lexer and the XML reader and checks that
// the callbacks stay balanced: every end closes the innermost open start.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib_sxp.h"
#include "lib_sxp_lexer.h"
#include "lib_util.h"
#include "qv_list.h"
#include "qv_log.h"

namespace {

struct Balance {
    std::vector<std::string> open;
    bool stop =
        false;  // the first start of a name beginning with 'S' refuses, to drive the failure paths
};

int onStart(const char* name, List* attributes, void* arg) {
    auto* b = static_cast<Balance*>(arg);
    if (name == nullptr) abort();
    ListElement* cursor = nullptr;
    if (attributes != nullptr) {
        if (listGetHead(attributes, &cursor) == nullptr)
            abort();  // an empty list is handed as null
        for (void* p = listGetHead(attributes, &cursor); p != nullptr;
             p = listGetNext(attributes, &cursor)) {
            auto* pair = static_cast<NvPair*>(p);
            if (nvpairGetName(pair) == nullptr || nvpairGetValue(pair) == nullptr) abort();
            if (strlen(nvpairGetName(pair)) > SXP_MAX_TOKEN_LENGTH) abort();
        }
    }
    b->open.emplace_back(name);
    if (name[0] == 'S' && !b->stop) {
        b->stop = true;
        return 0;
    }
    return 1;
}

int onEnd(const char* name, void* arg) {
    auto* b = static_cast<Balance*>(arg);
    if (name == nullptr || b->open.empty() || b->open.back() != name) abort();
    b->open.pop_back();
    return name[0] == 'E' ? 0 : 1;
}

// One in-memory file, rewritten for every input, so that the reader opens it by name.
int memoryFile() {
    static int fd = memfd_create("sxp_fuzz", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = memoryFile();
    if (fd < 0) return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    // the lexer alone, with a small maximum so that the length limit is hit
    if (FILE* f = fopen(path.c_str(), "rb")) {
        Lexer* lexer = lexCreate(f);
        if (lexer != nullptr) {
            char buffer[9];
            int line = lexGetLineNumber(lexer);
            while (const char* token = lexFile(lexer, buffer, 8)) {
                if (strlen(token) > 8 || lexGetLineNumber(lexer) < line) abort();
                line = lexGetLineNumber(lexer);
            }
            if (lexGetError(lexer) != 0 && lexGetErrorString(lexer) == nullptr) abort();
            lexDestroy(lexer);
        }
        fclose(f);
    }

    // the reader with balance-checking callbacks; its log goes nowhere
    Balance balance;
    SxpParser* parser = sxpCreate(path.c_str());
    if (parser == nullptr) return 0;
    sxpSetStartFunc(parser, onStart);
    sxpSetEndFunc(parser, onEnd);
    sxpSetCallbackArg(parser, &balance);
    int rc = sxpParse(parser);
    // success means the root was closed: nothing is left open
    if (rc == 1 && !balance.open.empty()) abort();
    if (rc != 0 && rc != 1) abort();
    sxpDestroy(parser);
    return 0;
}
