// The Apache 1.3 module that feeds requests to the plug-in core: its hooks,
// the host callbacks on top of the Apache request, and the helpers they share.
// Everything here is hidden in the loadable module except the module record;
// the adapter's own tests link these objects directly.
#pragma once

#include <atomic>
#include <cstdarg>

#include "ap13/ap13.h"
#include "qv_common.h"
#include "qv_log.h"

struct Mpool;
struct RequestInfo;

extern "C" __attribute__((visibility("default"))) module ostrane_app_server_http_module;

// Per-server record, made from the configuration pool by as_create_config.
struct AsServerConfig {
    char* configFile;  // from "TolvaroPluginConfig"; null until the directive is seen
    void* armHandle;   // the process's ARM record; null until ARM is initialised here
};

// What the module keeps in a request's module slot (request pool).
struct AsRequestSlot {
    RequestInfo* requestInfo;
    int accepted;  // 1 when translation gave the request to the core
    int headSent;  // 1 once cb_write_headers sent the response head
};

// Which SSL module supplies the TLS variables of this process; decided by the
// first HTTPS request and kept.
inline constexpr int AS_SSL_UNKNOWN = 0;
inline constexpr int AS_SSL_OTHER = 1;    // a module that is not OpenSSL-based
inline constexpr int AS_SSL_OPENSSL = 2;  // an OpenSSL-based module
extern std::atomic<int> asSslModule;

// The host callbacks, published through qvCallbacks before the core starts.
extern HostCallbacks qv_callbacks;

// --- Hooks (Apache calling conventions) ---------------------------------------
void as_init(server_rec* s, pool* p) noexcept;
void* as_create_config(pool* p, server_rec* s) noexcept;
const char* as_config(cmd_parms* parms, void* dirConfig, const char* arg) noexcept;
int as_translate(request_rec* r) noexcept;
int as_fixups(request_rec* r) noexcept;
int as_handler(request_rec* r) noexcept;
int as_logger(request_rec* r) noexcept;
void as_child_init(server_rec* s, pool* p) noexcept;
void as_child_exit(server_rec* s, pool* p) noexcept;
// Registered on the configuration pool: destroys the configuration, closes the
// log, lets the TLS toolkit go and releases what the core's start-up made.
void as_plugin_cleanup(void* data) noexcept;

// --- Host callbacks -------------------------------------------------------------
int cb_get_headers(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) noexcept;
int cb_get_extended_info(RequestInfo* info) noexcept;
int cb_read_body(RequestInfo* info, char* buffer, int length, int* bytesRead) noexcept;
int cb_write_headers(RequestInfo* info, HtResponse* response) noexcept;
int cb_write_body(RequestInfo* info, const char* buffer, int length) noexcept;

// --- Helpers ----------------------------------------------------------------------
// The local port of the client connection in host order; -1 for a null request.
int getListeningPort(request_rec* r) noexcept;
// Splits the request's Host header into buffer and *port (the request's host
// name, else the server's, and the listening port stand in for what the
// header lacks). 1, or 0 when the header cannot be read.
int get_host_and_port(request_rec* r, char* buffer, int size, int* port) noexcept;
// The OpenSSL name of a cipher named by the other SSL module; any other name
// is returned as it is (null included).
const char* normalizeCipher(const char* name) noexcept;
// The module's banner in the server's error log.
void apache_log_header(server_rec* s, const InitInfo* initInfo) noexcept;
// The log function of the initial log: into the server's error log.
void apacheLogger(int level, const char* format, va_list args) noexcept QV_PRINTF(2, 0);
// The Apache result for the core's status of a request; sets the request's
// status where the result asks for it. A failure after the response head went
// out sends nothing more and marks the connection aborted.
int asResultForStatus(request_rec* r, const AsRequestSlot* slot, int status) noexcept;
// The slot that as_translate left on the request, or null.
AsRequestSlot* asRequestSlot(request_rec* r) noexcept;
// The Base64 body of a PEM certificate, made in `pool`: every line-feed-terminated
// line that holds no "-----", joined without the line feeds (a last line without
// line feed is left out). Null for a null or empty text or when the pool refuses.
char* asPemBody(Mpool* pool, const char* pem) noexcept;

// --- ARM (the request-metrics agent) --------------------------------------------------
// 1 when the loaded configuration asks for ARM and the agent is available.
int asArmEnabled() noexcept;
// Creates and initialises the process's ARM record into the server record.
void as_arm_init(server_rec* s) noexcept;
// Attaches the process's ARM record and a new request record to the request
// (translation, fix-ups).
void asArmAttach(request_rec* r, RequestInfo* info) noexcept;
// Starts the request's ARM transaction when it is attached and waiting.
void asArmStartIfWaiting(RequestInfo* info) noexcept;
// Records the HTTP status sent to the client.
void asArmRecordStatus(RequestInfo* info, int status) noexcept;
// Logging phase: starts a transaction still waiting, stops a started one with
// the request's final status and destroys the request record.
void asArmFinish(request_rec* r, RequestInfo* info) noexcept;
// Child exit: ends the process's ARM registration.
void asArmChildExit(AsServerConfig* config) noexcept;
