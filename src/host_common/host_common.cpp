#include "host_common.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "lib_util.h"
#include "mpool.h"

int hostCommonHostAndPort(const char* hostHeader, const char* scheme, const char* requestHost,
                          const char* serverHost, int listeningPort, char* buffer, int size,
                          int* port) noexcept {
    const char* defaultHost = requestHost != nullptr ? requestHost : serverHost;
    return parseHostHeader(hostHeader, scheme, buffer, size, port, defaultHost, listeningPort) != 0
               ? 1
               : 0;
}

char* hostCommonPemBody(Mpool* pool, const char* pem) noexcept {
    if (pem == nullptr || *pem == '\0') return nullptr;
    // The body is never longer than the text; the pool counts in int.
    size_t length = strlen(pem);
    if (length > (size_t)INT_MAX - 1) return nullptr;
    auto* body = static_cast<char*>(mpoolAlloc(pool, (int)length + 1));
    if (body == nullptr) return nullptr;
    char* out = body;
    const char* line = pem;
    for (const char* end = strchr(line, '\n'); end != nullptr; end = strchr(line, '\n')) {
        std::string_view text(line, (size_t)(end - line));
        if (text.find("-----") == std::string_view::npos) {
            memcpy(out, text.data(), text.size());
            out += text.size();
        }
        line = end + 1;
    }
    *out = '\0';
    return body;
}
