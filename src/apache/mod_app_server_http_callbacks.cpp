// The host callbacks on top of the Apache request: the client's headers, the
// client and TLS facts, the request body, and the response head and body.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host_common.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_syntax.h"
#include "mod_app_server_http.h"
#include "mpool.h"
#include "qv_request_info.h"

namespace {

// Answers the core's calls for one request by translating between Apache's request_rec and the
// core's own types. qv_callbacks is the entry table, and its callbacks find the request again
// through info->callbackArg. Facts for the core are copied into info->pool, while texts Apache
// keeps go into r->pool. The TLS facts depend on which SSL module set the environment, a choice
// made once and shared by later requests through asSslModule. The response head has to be written
// before the body, and a note on the request keeps the body set-up to a single run.
struct CipherName {
    std::string_view received;
    const char* given;
};

// The other SSL module's cipher names and their OpenSSL names.
constexpr CipherName CIPHER_MAP[] = {
    {"SSL_DES_192_EDE3_CBC_WITH_MD5", "DES-CBC3-MD5"},
    {"SSL_RC4_128_WITH_MD5", "RC4-MD5"},
    {"SSL_RC2_CBC_128_CBC_WITH_MD5", "RC2-MD5"},
    {"SSL_DES_64_CBC_WITH_MD5", "DES-CBC-MD5"},
    {"SSL_RC4_128_EXPORT40_WITH_MD5", "EXP-RC4-MD5"},
    {"SSL_RC2_CBC_128_CBC_EXPORT40_WITH_MD5", "EXP-RC2-MD5"},
    {"SSL_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA"},
    {"SSL_RSA_WITH_RC4_128_SHA", "RC4-SHA"},
    {"SSL_RSA_WITH_RC4_128_MD5", "RC4-MD5"},
    {"SSL_RSA_WITH_DES_CBC_SHA", "DES-CBC-SHA"},
    {"SSL_RSA_EXPORT_WITH_RC4_40_MD5", "EXP-RC4-MD5"},
    {"SSL_RSA_EXPORT_WITH_RC2_CBC_40_MD5", "EXP-RC2-CBC-MD5"},
    {"TLS_RSA_EXPORT1024_WITH_RC4_56_SHA", "EXP1024-RC4-SHA"},
    {"TLS_RSA_EXPORT1024_WITH_DES_CBC_SHA", "EXP1024-DES-CBC-SHA"},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA"},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA"},
};

// callbackArg is an untyped pointer and the cast checks nothing, so it must hold the live
// request_rec before a callback runs.
request_rec* apacheRequest(RequestInfo* info) {
    return static_cast<request_rec*>(info->callbackArg);
}

// Which SSL module this process has: decided by the first HTTPS request.
int sslModuleOf(request_rec* r) {
    // Relaxed order is enough because the value stands alone: no other data is published along
    // with it.
    int kind = asSslModule.load(std::memory_order_relaxed);
    if (kind != AS_SSL_UNKNOWN) return kind;
    // Only the first seven characters count, so a version after "OpenSSL" does not matter. A
    // missing variable selects AS_SSL_OTHER, and that choice then sticks for later requests too.
    const char* library = ap_table_get(r->subprocess_env, "SSL_VERSION_LIBRARY");
    kind =
        library != nullptr && strncmp(library, "OpenSSL", 7) == 0 ? AS_SSL_OPENSSL : AS_SSL_OTHER;
    // A failed exchange overwrites this variable with the value already stored, so the loser of a
    // race returns the winner's choice.
    int unknown = AS_SSL_UNKNOWN;
    // A request racing this one may have decided first; both read the same module.
    if (!asSslModule.compare_exchange_strong(unknown, kind, std::memory_order_relaxed))
        return unknown;
    return kind;
}

// The certificate body of the other module: its first `length` characters,
// bounded by the text itself, which a wrong length must not let us read past.
char* boundedCertificate(Mpool* pool, const char* body, const char* lengthText) {
    // Text without leading digits parses as 0, which gives an empty certificate string rather than
    // null.
    long length = strtol(lengthText, nullptr, 10);
    if (length < 0) length = 0;
    // Takes the smaller of the stated length and the real one: for the body "ABCD", a length of
    // "2" takes 2 characters and "9" takes 4.
    size_t taken = strnlen(body, (size_t)length);
    // mpoolAlloc is given an int, so the count plus its terminator must not exceed INT32_MAX.
    if (taken > (size_t)INT32_MAX - 1) return nullptr;
    auto* copy = static_cast<char*>(mpoolAlloc(pool, (int)taken + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, body, taken);
    copy[taken] = '\0';
    return copy;
}

// Expects a request already known to be https. In the branch for the other module, cipherSuite and
// clientCert keep their earlier values when their variables are absent.
void fillSecureFacts(request_rec* r, Mpool* pool, ExtRequestInfo* ext) {
    table* env = r->subprocess_env;
    if (sslModuleOf(r) == AS_SSL_OPENSSL) {
        ext->cipherSuite = mpoolStrdup(pool, ap_table_get(env, "SSL_CIPHER"));
        ext->SSLSessionID = mpoolStrdup(pool, ap_table_get(env, "SSL_SESSION_ID"));
        ext->clientCert = asPemBody(pool, ap_table_get(env, "SSL_CLIENT_CERT"));
        return;
    }
    const char* cipher = ap_table_get(env, "SSL_CIPHER");
    if (cipher != nullptr) ext->cipherSuite = mpoolStrdup(pool, normalizeCipher(cipher));
    const char* body = ap_table_get(env, "SSL_CLIENT_CERTBODY");
    const char* bodyLength = ap_table_get(env, "SSL_CLIENT_CERTBODYLEN");
    if (body != nullptr && bodyLength != nullptr)
        ext->clientCert = boundedCertificate(pool, body, bodyLength);
    ext->SSLSessionID = mpoolStrdup(pool, ap_table_get(env, "SSL_CLIENT_SESSIONID"));
}

// Texts handed to the server outlive the core's pool: the server reads them
// again when it logs the request, after the pool has gone.
char* requestCopy(request_rec* r, const char* text) {
    // Null text becomes an empty string, so callers can read a null result as a failed copy and
    // not as a missing value.
    return ap_pstrdup(r->pool, text != nullptr ? text : "");
}

}  // namespace

// The entries are matched to the fields of HostCallbacks by position, so their order must follow
// that struct. The last slot has no callback.
HostCallbacks qv_callbacks = {
    &cb_get_headers,   &cb_get_extended_info, &cb_read_body,
    &cb_write_headers, &cb_write_body,        nullptr,
};

// The match is exact and case-sensitive. "SSL_RSA_WITH_RC4_128_SHA" gives "RC4-SHA", while a name
// not in the table comes back as the caller's own pointer. The result is therefore either a static
// literal or borrowed text: never free it, and copy it if it must outlive the input.
const char* normalizeCipher(const char* name) noexcept {
    if (name == nullptr) return nullptr;
    for (const CipherName& entry : CIPHER_MAP)
        if (entry.received == name) return entry.given;
    return name;
}

char* asPemBody(Mpool* pool, const char* pem) noexcept {
    return hostCommonPemBody(pool, pem);
}

int cb_get_headers(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) noexcept {
    QV_DEBUG("mod_app_server_http: cb_get_headers: In the get headers callback");
    request_rec* r = apacheRequest(info);
    const array_header* headers = ap_table_elts(r->headers_in);
    const auto* entries = reinterpret_cast<const table_entry*>(headers->elts);
    for (int i = 0; i < headers->nelts; ++i) {
        const char* name = entries[i].key;
        const char* value = entries[i].val;
        if (name == nullptr || value == nullptr) continue;
        // Only the first character is tested, and only when the caller asks for it; with
        // removeSpecialHeaders at 0 such headers pass through like the others.
        if (removeSpecialHeaders != 0 && name[0] == '$') {
            QV_ERROR(
                "mod_app_server_http: cb_get_headers: Skipping header name '%s'; This is a restricted Tolvaro header",
                name);
            continue;
        }
        htrequestSetHeader(request, name, value);
    }
    return RC_OK;
}

int cb_get_extended_info(RequestInfo* info) noexcept {
    Mpool* pool = info->pool;
    // The facts are copied into this pool, so without it extRequestInfo is left untouched. The
    // result is still RC_OK, so the return code does not tell the caller that they are missing.
    if (pool == nullptr) {
        QV_ERROR("mod_app_server_http: cb_get_extended_info: NULL pool.");
        return RC_OK;
    }
    request_rec* r = apacheRequest(info);
    conn_rec* c = r->connection;
    ExtRequestInfo* ext = &info->extRequestInfo;
    ext->authType = mpoolStrdup(pool, ap_auth_type(r));
    ext->protocol = mpoolStrdup(pool, r->protocol);
    ext->remoteAddr = mpoolStrdup(pool, c->remote_ip);
    // REMOTE_NAME falls back to the address text when no host name is known.
    ext->remoteHost = mpoolStrdup(pool, ap_get_remote_host(c, r->per_dir_config, REMOTE_NAME));
    ext->remoteUser = mpoolStrdup(pool, c->user);
    ext->serverName = mpoolStrdup(pool, info->hostname);
    char port[64];
    int n = snprintf(port, sizeof port, "%d", (int)info->hostHeaderPort);
    if (n < 0 || (size_t)n >= sizeof port)
        QV_ERROR("mod_app_server_http: cb_get_extended_info: Buffer overflow. (%s)", port);
    ext->serverPort = mpoolStrdup(pool, port);
    // Despite its name, ap_http_method gives the URL scheme, "http" or "https", and not the
    // request method.
    const char* scheme = ap_http_method(r);
    ext->scheme = mpoolStrdup(pool, scheme);

    // The TLS fields are cleared here explicitly, so a plain request cannot carry values left in
    // the struct.
    if (scheme == nullptr || strcmp(scheme, "https") != 0) {
        ext->isSecure = mpoolStrdup(pool, "false");
        ext->cipherSuite = nullptr;
        ext->clientCert = nullptr;
        ext->SSLSessionID = nullptr;
        return RC_OK;
    }
    ext->isSecure = mpoolStrdup(pool, "true");
    fillSecureFacts(r, pool, ext);
    return RC_OK;
}

// Delivers at most `length` bytes per call and is meant to be called repeatedly. RC_OK with
// *bytesRead at 0 means there is no body, or that a chunked one has ended.
int cb_read_body(RequestInfo* info, char* buffer, int length, int* bytesRead) noexcept {
    QV_DEBUG("mod_app_server_http: cb_read_body: In the read body callback");
    request_rec* r = apacheRequest(info);
    *bytesRead = 0;
    // The timeout stays armed until ap_kill_timeout, so each return below this line must cancel it
    // first.
    ap_soft_timeout("OPX plugin read for post data", r);
    // The note lives as long as the request and is set before the set-up runs, so later calls go
    // straight to reading and a failed set-up is not tried again.
    if (ap_table_get(r->notes, "OPX_CB_READ_BODY") == nullptr) {
        ap_table_set(r->notes, "OPX_CB_READ_BODY", "done");
        int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) {
            QV_WARN("mod_app_server_http: ap_setup_client_block failed with code = %d", rc);
            ap_kill_timeout(r);
            return rc;
        }
        // Besides telling whether a body is to come, this call sends the interim "100 Continue" to
        // a client that waits for it, so it must precede the first read.
        if (!ap_should_client_block(r)) {
            ap_kill_timeout(r);
            return RC_OK;
        }
        QV_DEBUG("mod_app_server_http: cb_read_body: Read from UHX client %d - available %d\n",
                 length, (int)r->remaining);
    }
    long got = ap_get_client_block(r, buffer, length);
    int aborted = r->connection->aborted;
    // A failed read gives -1; the caller is told of nothing read.
    *bytesRead = got > 0 ? (int)got : 0;
    // A short read is fine: 100 bytes of 4096 wanted gives RC_OK. Reading 0 is an error for a body
    // with a declared length, which should have had more, but is the normal end of a chunked one.
    // A result of -1 or an aborted connection fails in both cases.
    if ((got < 1 || aborted) && (!r->read_chunked || got != 0 || aborted)) {
        QV_DEBUG(
            "mod_app_server_http: cb_read_body: Failed to read the full body from the browser. just_read = %d of the expected %d",
            (int)got, length);
        if (aborted) QV_WARN("mod_app_server_http: cb_read_body: Read timed out");
        ap_kill_timeout(r);
        return RC_CLIENT_IO_ERROR;
    }
    ap_kill_timeout(r);
    return RC_OK;
}

int cb_write_headers(RequestInfo* info, HtResponse* response) noexcept {
    QV_DEBUG("mod_app_server_http: cb_write_headers: In the write headers callback");
    request_rec* r = apacheRequest(info);
    int code = htresponseGetReturnCode(response);
    const char* reason = htresponseGetMessage(response);
    if (reason == nullptr) reason = "";
    // A server that sent no reason phrase: the client gets the standard one.
    if (reason[0] == '\0') reason = httpStandardReason(code);
    // The 20 spare bytes cover the code (at most 11 characters), the space and the terminator. For
    // 404 and "Not Found" the size is 29, of which 14 are used.
    size_t size = strlen(reason) + 20;
    auto* statusLine =
        size < (size_t)INT32_MAX ? static_cast<char*>(ap_palloc(r->pool, (int)size)) : nullptr;
    if (statusLine == nullptr) {
        QV_ERROR(
            "mod_app_server_http: cb_write_headers: Failed to allocate the buffer for the status line");
        return RC_RESOURCE_ERROR;
    }
    snprintf(statusLine, size, "%d %s", code, reason);
    r->status = code;
    r->status_line = statusLine;

    // The header count is not asked for: the first null entry ends the list, so indexes must be
    // without gaps.
    for (int i = 0;; ++i) {
        HtHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (header == nullptr) break;
        const char* name = htheaderGetName(header);
        const char* value = htheaderGetValue(header);
        if (name == nullptr) continue;
        if (value == nullptr) value = "";
        // Apache builds this header and the next two from fields of the request, so they are kept
        // out of headers_out. If one is repeated, the last value wins.
        if (strcasecmp(name, "content-type") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-type to %s", value);
            r->content_type = requestCopy(r, value);
            if (r->content_type == nullptr) return RC_RESOURCE_ERROR;
        } else if (strcasecmp(name, "content-language") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-language to %s",
                     value);
            r->content_language = requestCopy(r, value);
            if (r->content_language == nullptr) return RC_RESOURCE_ERROR;
        } else if (strcasecmp(name, "content-encoding") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-encoding to %s",
                     value);
            r->content_encoding = requestCopy(r, value);
            if (r->content_encoding == nullptr) return RC_RESOURCE_ERROR;
        } else if (strcasecmp(name, "transfer-encoding") == 0) {
            // The server frames the body itself.
            QV_DEBUG(
                "mod_app_server_http: cb_write_headers: Skipping the transfer-encoding header");
        } else {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Adding header %s value is %s", name,
                     value);
            // Adding, unlike setting, keeps earlier entries of the same name, so several
            // Set-Cookie headers all reach the client.
            ap_table_add(r->headers_out, name,
                         value);  // the table copies both into the request pool
        }
    }

    // The status line and headers must be complete by now, since changes made after this call no
    // longer reach the client.
    ap_send_http_header(r);
    AsRequestSlot* slot = asRequestSlot(r);
    if (slot != nullptr) slot->headSent = 1;
    if (info->armRequest != nullptr) asArmRecordStatus(info, code);
    return RC_OK;
}

int cb_write_body(RequestInfo* info, const char* buffer, int length) noexcept {
    if (length == 0) {
        QV_DEBUG(
            "mod_app_server_http: cb_write_body: Returning because write called with 0 length");
        return RC_OK;
    }
    QV_DEBUG("mod_app_server_http: cb_write_body: In the write body callback writing %d", length);
    request_rec* r = apacheRequest(info);
    ap_soft_timeout("OPX plugin response write", r);
    int status = RC_OK;
    // Gives the number of bytes written or -1, so comparing with length catches both a short write
    // and a failure.
    int written = ap_rwrite(buffer, length, r);
    if (written != length || r->connection->aborted) {
        QV_WARN("mod_app_server_http: cb_write_body: write failed , %d attempted, %d actual.",
                length, written);
        if (r->connection->aborted) QV_WARN("mod_app_server_http: cb_write_body: Write timed out");
        status = RC_CLIENT_IO_ERROR;
    }
    // Flushing each piece gets it to the client now instead of leaving it in Apache's buffer. It
    // is tried even after a failed write, and a successful flush does not reset the error status.
    if (ap_rflush(r) < 0) {
        QV_WARN("mod_app_server_http: cb_write_body: response flush failed.");
        status = RC_CLIENT_IO_ERROR;
    }
    ap_kill_timeout(r);
    return status;
}
