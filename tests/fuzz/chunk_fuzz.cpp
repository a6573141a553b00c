// The chunk-size scanner against an independent reading of the same line, then
// the input as a chunked body behind a fixed head.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_stream.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "mpool.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// What the scanner must answer: hexadecimal digits from the first byte, at most
// HT_MAX_CHUNK_SIZE, then blanks or tabs, then a ';' extension (anything after
// it) or the line end (an optional CR, an optional LF) and nothing more.
void checkScanner(const std::string& line) {
    size_t p = 0;
    size_t end = p;
    while (end < line.size() && hexValue(line[end]) >= 0) ++end;
    bool expectOk = end > p;
    unsigned long long expected = 0;
    if (expectOk) {
        size_t first = line.find_first_not_of('0', p);
        if (first == std::string::npos || first > end) first = end;
        if (end - first > 8) {
            expectOk = false;  // more than 32 bits of digits
        } else {
            expected = strtoull(line.substr(first, end - first).c_str(), nullptr, 16);
            if (end == first) expected = 0;
            expectOk = expected <= (unsigned long long)HT_MAX_CHUNK_SIZE;
        }
    }
    if (expectOk) {
        size_t rest = line.find_first_not_of(" \t", end);
        if (rest != std::string::npos && line[rest] != ';') {
            if (line[rest] == '\r') ++rest;
            if (rest < line.size() && line[rest] == '\n') ++rest;
            expectOk = rest == line.size();
        }
    }
    int size = -1;
    int ok = htresponseParseChunkSize(line.c_str(), &size);
    if (ok != (expectOk ? 1 : 0)) abort();
    if (ok && (size < 0 || (unsigned long long)size != expected)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInstallLog();
    std::string text(reinterpret_cast<const char*>(data), size);
    checkScanner(text.substr(0, text.find('\0')));

    static const char head[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string served = head + text;
    Mpool* pool = mpoolCreate();
    Stream* stream = fuzzServe(reinterpret_cast<const uint8_t*>(served.data()), served.size());
    HtResponse* response = pool != nullptr ? htresponseCreate(pool, 300) : nullptr;
    if (stream != nullptr && response != nullptr && htresponseRead(response, stream) == 1) {
        for (int i = 0; i < 100000; ++i) {
            int length = 0;
            char* chunk = htresponseReadBody(response, stream, 0, &length);
            if (chunk == nullptr || length <= 0) break;
            if (length > htresponseGetChunkLength(response)) abort();
            volatile char sink = chunk[0] ^ chunk[length - 1];
            (void)sink;
        }
    }
    destroyStream(stream);
    mpoolDestroy(pool);
    return 0;
}
