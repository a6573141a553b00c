// The route index against the walk over every route: the input drives the
// generator of random routing configurations and requests (virtual hosts
// with wildcards and ports, exact, prefix, suffix and general URI patterns,
// overlapping routes, VHostMatchingCompat on and off). Each configuration is
// read from a file as the plug-in reads it, and every request must get the
// same answer from the index as from the walk; a difference prints the
// configuration and the request and aborts, so the input is kept.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../support/route_index_gen.h"
#include "lib_util.h"
#include "qv_common.h"
#include "qv_config.h"

namespace {

std::string configFile;

void removeConfigFile() {
    if (!configFile.empty()) unlink(configFile.c_str());
}

bool setUp() {
    configMutex = mutexCreate();
    logMutex = mutexCreate();
    reqMetricsMutex = mutexCreate();
    char path[] = "/tmp/route_index_fuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    configFile = path;
    atexit(removeConfigFile);
    return true;
}

// Two input bytes per choice; zeros once the input is used up.
class InputSource {
   public:
    InputSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint32_t operator()(uint32_t n) {
        uint32_t value = 0;
        for (int i = 0; i < 2; ++i) value = value << 8 | (at_ < size_ ? data_[at_++] : 0);
        return n != 0 ? value % n : 0;
    }

   private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = setUp();
    if (!ready) abort();
    InputSource source(data, size);
    routegen::Generated g = routegen::generate(source, 16);
    FILE* out = fopen(configFile.c_str(), "w");
    if (out == nullptr) abort();
    fputs(g.xml.c_str(), out);
    fclose(out);
    Config* config = routegen::readConfig(configFile);
    if (config == nullptr) return 0;
    qvConfig.store(config);
    for (const routegen::Request& q : g.requests) {
        std::string difference = routegen::compareWithWalk(config, q);
        if (!difference.empty()) {
            fprintf(stderr, "route_index_fuzz: the index and the walk differ\n%s\n%s\n",
                    g.xml.c_str(), difference.c_str());
            abort();
        }
    }
    qvConfig.store(nullptr);
    configDestroy(config);
    return 0;
}
