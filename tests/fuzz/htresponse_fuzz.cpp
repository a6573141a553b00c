// Arbitrary bytes as an application server's answer: the head is parsed and,
// when usable, the body is read to its end in pieces of a size the input picks.
#include <cstddef>
#include <cstdint>

#include "fuzz_stream.h"
#include "lib_htresponse.h"
#include "lib_stream.h"
#include "mpool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInstallLog();
    if (size < 1) return 0;
    // The first byte chooses the relay's block size (0: the default) and the header maximum.
    const int blockSizes[] = {0, 1, 7, 4096, 65536};
    int maxLength = blockSizes[data[0] % 5];
    int maxHeaders = (data[0] & 0x80) != 0 ? 3 : 300;

    Mpool* pool = mpoolCreate();
    Stream* stream = fuzzServe(data + 1, size - 1);
    HtResponse* response = pool != nullptr ? htresponseCreate(pool, maxHeaders) : nullptr;
    if (stream != nullptr && response != nullptr && htresponseRead(response, stream) == 1) {
        for (int i = 0; i < 100000; ++i) {
            int length = 0;
            char* block = htresponseReadBody(response, stream, maxLength, &length);
            if (block == nullptr || length <= 0) break;
            // Touch the whole piece: it must lie inside the block buffer.
            volatile char sink = 0;
            for (int j = 0; j < length; ++j) sink = sink ^ block[j];
            (void)sink;
        }
    }
    destroyStream(stream);
    mpoolDestroy(pool);
    return 0;
}
