// Feeds arbitrary bytes to the invalidation monitor's command reader as the
// servlet's response body, cut into pieces of arbitrary sizes: the first byte
// of the input seeds the piece sizes (1 to 64 bytes, or whole), the second
// picks the reply write that fails (0: none). The monitor must end without a
// crash, never write an empty chunk (that would end its request body), and
// never read past a piece.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "esi/esiCallbacks.h"
#include "esi/esiMonitor.h"
#include "esi/esiProcess.h"
#include "esi/esiRule.h"
#include "esi/esiUtil.h"
#include "esi_fuzz_log.h"

namespace {

const uint8_t* input = nullptr;
size_t inputLeft = 0;
uint32_t sizeSeed = 0;
int writesLeftBeforeFailure = 0;  // 0: no failure
char* piece = nullptr;  // the piece handed out (exactly its size), valid until the next read

const char* readBody(void*, int* length) {
    if (inputLeft == 0) {
        *length = 0;
        return nullptr;
    }
    sizeSeed = sizeSeed * 1103515245u + 12345u;
    size_t n = (sizeSeed >> 16) % 66;  // 0 is the whole rest, 65 one byte
    n = n == 0 ? inputLeft : (n == 65 ? 1 : n);
    if (n > inputLeft) n = inputLeft;
    free(piece);
    piece = static_cast<char*>(malloc(n));  // a copy of its own size: reads beyond it are caught
    if (piece == nullptr) abort();
    memcpy(piece, input, n);
    input += n;
    inputLeft -= n;
    *length = static_cast<int>(n);
    return piece;
}

int writeBody(void*, const char* bytes, int length) {
    if (length <= 0 || bytes == nullptr) abort();  // an empty chunk ends the request body
    volatile char sink = 0;
    for (int i = 0; i < length; ++i) sink = static_cast<char>(sink ^ bytes[i]);
    if (writesLeftBeforeFailure > 0 && --writesLeftBeforeFailure == 0) return 1;
    return 0;
}

int killSocket(void*) {
    return 0;
}
void destroyRequest(void*) {}

EsiCallbacks table{};

bool setUp() {
    table = *esifuzz::table();
    table.readResponseBody = readBody;
    table.writeRequestBody = writeBody;
    table.killESISocket = killSocket;
    table.requestDestroy = destroyRequest;
    if (esiUtilInit("QV-ESI", 10, 6, &table) != 0) return false;
    return esiRulesInit() == 0 && esiResponseInit(1 << 20, 0, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready || size < 2) return 0;
    sizeSeed = data[0];
    writesLeftBeforeFailure = data[1] % 8;
    input = data + 2;
    inputLeft = size - 2;
    static int dummyRequest = 0;
    EsiMonitor* mon = esiMonitorAlloc(&dummyRequest, "cluster");
    if (mon == nullptr) return 0;
    esiMonitorServe(mon);
    esiMonitorDestroy(mon);
    free(piece);
    piece = nullptr;
    return 0;
}
