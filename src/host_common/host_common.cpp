/*
 * Converts values from a web server's request record into the forms the plug-in needs. One
 * function picks the fallback host and leaves the parsing to parseHostHeader, one reduces a PEM
 * text to its Base64 body in pool memory, and one starts an ARM transaction and hands back its
 * correlator text. They share no state.
 */
#include "host_common.h"

#include <climits>
#include <cstring>
#include <string_view>

#include "lib_util.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_log.h"
#include "qv_request_info.h"

int hostCommonHostAndPort(const char* hostHeader, const char* scheme, const char* requestHost,
                          const char* serverHost, int listeningPort, char* buffer, int size,
                          int* port) noexcept {
    // Only a null requestHost falls back to serverHost; an empty one is kept.
    const char* defaultHost = requestHost != nullptr ? requestHost : serverHost;
    return parseHostHeader(hostHeader, scheme, buffer, size, port, defaultHost, listeningPort) != 0
               ? 1
               : 0;
}

char* hostCommonPemBody(Mpool* pool, const char* pem) noexcept {
    if (pem == nullptr || *pem == '\0') return nullptr;
    // The body is never longer than the text; the pool counts in int.
    size_t length = strlen(pem);
    // Leaves room for the terminator, so length + 1 still fits the int.
    if (length > (size_t)INT_MAX - 1) return nullptr;
    auto* body = static_cast<char*>(mpoolAlloc(pool, (int)length + 1));
    if (body == nullptr) return nullptr;
    char* out = body;
    const char* line = pem;
    for (const char* end = strchr(line, '\n'); end != nullptr; end = strchr(line, '\n')) {
        std::string_view text(line, (size_t)(end - line));
        // The lines "-----BEGIN CERTIFICATE-----", "TUlJ", "Qw==" and "-----END CERTIFICATE-----"
        // give "TUlJQw==".
        if (text.find("-----") == std::string_view::npos) {
            memcpy(out, text.data(), text.size());
            out += text.size();
        }
        line = end + 1;
    }
    *out = '\0';
    return body;
}

const char* hostCommonArmStart(RequestInfo* info, const char* incoming) noexcept {
    if (incoming != nullptr)
        QV_DEBUG(
            "mod_app_server_http: as_armStart: incoming arm_correlator header found. arm_correlator : %s",
            incoming);
    else
        QV_DEBUG("mod_app_server_http: as_armStart: incoming arm_correlator header not found");
    armStart(info, incoming);
    auto* req = static_cast<ArmReqArgs*>(info->armRequest);
    // The text returned below lies inside the transaction's own record, so it lives only as long
    // as that does.
    if (req == nullptr || req->started == 0 || req->correlatorText[0] == '\0') return nullptr;
    QV_DEBUG("mod_app_server_http: as_armStart: Adding header arm_correlator: %s",
             req->correlatorText);
    return req->correlatorText;
}
