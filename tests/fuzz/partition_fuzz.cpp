// A "$QVPT" partition table from an application server, any bytes: the pairs
// come out in order, each partition ID and clone ID exactly as the text holds
// them, never more pairs than the text has ':' and never a negative length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_stream.h"
#include "qv_list.h"
#include "qv_server_group_partition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInstallLog();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    List* pairs = ParsePartitionIDs(text.c_str());
    if (pairs == nullptr) return 0;
    size_t colons = 0;
    for (char c : text) colons += c == ':';
    size_t count = 0;
    size_t at = 0;  // where the next pair may begin in the text
    ListElement* cursor = nullptr;
    for (auto* p = static_cast<PcPair*>(listGetHead(pairs, &cursor)); cursor != nullptr;
         p = static_cast<PcPair*>(listGetNext(pairs, &cursor))) {
        ++count;
        // "<partition>:<clone>" stands in the text at or after the previous pair, in order
        std::string pair = std::string(p->partitionID) + ":" + p->cloneID;
        size_t found = text.find(pair, at);
        if (found == std::string::npos) abort();
        if (strchr(p->cloneID, ';') != nullptr) abort();
        at = found + pair.size();
    }
    if (count > colons) abort();
    listDestroy(pairs);
    return 0;
}
