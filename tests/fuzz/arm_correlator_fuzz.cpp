// The "arm_correlator" decoder takes any text a client sends: it must never
// read or write outside the 512-byte correlator, and a decoded correlator
// encodes back to the same digits (in upper case) for the bytes it gave.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv_arm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the header value ends at its first NUL
    arm_correlator_t correlator;
    const int decoded = armDecodeCorrelator(text.c_str(), &correlator);
    if (decoded < 0) {
        if (text.size() % 2 == 0 && text.size() <= (size_t)ARM_CORRELATOR_TEXT_MAX) abort();
        return 0;
    }
    if ((size_t)decoded * 2 != text.size()) abort();
    char again[ARM_CORRELATOR_TEXT_MAX + 1];
    armEncodeCorrelator(&correlator, decoded, again);
    if (decoded == 0) return again[0] == '\0' ? 0 : (abort(), 0);
    bool hex = true;
    for (char c : text) hex = hex && isxdigit((unsigned char)c);
    if (hex) {
        for (size_t i = 0; i < text.size(); ++i)
            if (again[i] != (char)toupper((unsigned char)text[i])) abort();
    }
    return 0;
}
