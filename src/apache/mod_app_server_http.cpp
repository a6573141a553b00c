// The module record and the hooks through which Apache 1.3 drives the core:
// configuration, start-up, translation, content handling, logging, child
// start and exit, and the log function used before the plug-in has its own.
#include "mod_app_server_http.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_common.h"
#include "lib_security.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_os.h"
#include "qv_request_info.h"

namespace {

// The server whose error log receives the initial log's messages: the first
// one configured (the main server), replaced by the one given to as_init.
std::atomic<server_rec*> logServer{nullptr};

constexpr int MESSAGE_LIMIT = 4095;

// The server record goes with the configuration pool that holds it.
void forgetLogServer(void* /*data*/) {
    logServer.store(nullptr);
}

AsServerConfig* serverConfig(server_rec* s) {
    if (s == nullptr || s->module_config == nullptr) return nullptr;
    return static_cast<AsServerConfig*>(
        ap_get_module_config(s->module_config, &ostrane_app_server_http_module));
}

// Destroys the RequestInfo's pool if it still has one (the core usually has
// destroyed it already) and forgets the texts that lived in it, so that nothing
// later reads them.
void destroyRequestPool(RequestInfo* info) {
    if (info->pool != nullptr) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
    info->encodedUri = nullptr;
    extRequestInfoInit(&info->extRequestInfo);
}

const command_rec asCommands[] = {
    {"TolvaroPluginConfig", &as_config, nullptr, RSRC_CONF, TAKE1, "Tolvaro module config file"},
    {nullptr, nullptr, nullptr, 0, TAKE1, nullptr},
};

const handler_rec asHandlers[] = {
    {"app-server-handler", &as_handler},
    {"httpd/unix-directory", &as_handler},
    {"*/*", &as_handler},
    {nullptr, nullptr},
};

}  // namespace

std::atomic<int> asSslModule{AS_SSL_UNKNOWN};

// The record the server looks up by name; declared with C linkage in the header.
struct module ostrane_app_server_http_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,  // index: assigned by the server
    "mod_app_server_http.cpp",
    nullptr,  // dynamic load handle: set by the server
    nullptr,  // next module: set by the server
    MODULE_MAGIC_COOKIE,
    nullptr,  // command-line rewriting
    &as_init,
    nullptr,  // per-directory config create
    nullptr,  // per-directory config merge
    &as_create_config,
    nullptr,  // per-server config merge
    asCommands,
    asHandlers,
    &as_translate,
    nullptr,  // user-id check
    nullptr,  // authorisation
    nullptr,  // access check
    nullptr,  // type check
    &as_fixups,
    &as_logger,
    nullptr,  // header parser
    &as_child_init,
    &as_child_exit,
    nullptr,  // post-read-request
};

void* as_create_config(pool* p, server_rec* s) noexcept {
    logSetLogFunc(&initialLog, &apacheLogger);
    qvLog.store(&initialLog);
    server_rec* none = nullptr;
    if (logServer.compare_exchange_strong(none, s))
        ap_register_cleanup(p, nullptr, &forgetLogServer, &ap_null_cleanup);
    QV_DEBUG("mod_app_server_http: as_create_config: Creating as config");
    auto* config = static_cast<AsServerConfig*>(ap_palloc(p, (int)sizeof(AsServerConfig)));
    if (config == nullptr) {
        QV_ERROR("mod_app_server_http: as_create_config: memory allocation failed");
        return nullptr;
    }
    config->configFile = nullptr;
    config->armHandle = nullptr;
    return config;
}

const char* as_config(cmd_parms* parms, void* /*dirConfig*/, const char* arg) noexcept {
    QV_DEBUG("mod_app_server_http: as_config: Setting the app server config");
    if (arg == nullptr)
        return "mod_app_server_http: as_config : Null value passed for config file name";
    AsServerConfig* config = serverConfig(parms->server);
    // Only when the server could not make the record (as_create_config failed).
    if (config == nullptr) return "mod_app_server_http: as_config: unable to get module config";
    char* copy = ap_pstrdup(parms->pool, arg);
    if (copy == nullptr) return "mod_app_server_http: as_config: memory allocation failed";
    config->configFile = copy;
    return nullptr;
}

void as_init(server_rec* s, pool* p) noexcept {
    // The server reads its configuration twice at start-up and calls this hook
    // each time; the first call of the first generation is only a trial run.
    if (getenv("KAP_TOLVARO_INIT_VARIABLE") == nullptr) {
        // setenv keeps its own copy: the server unloads the module at a restart,
        // and a putenv of the module's text would leave the environment
        // pointing into the unloaded module.
        setenv("KAP_TOLVARO_INIT_VARIABLE", "Tolvaro", 1);
        if (ap_my_generation < 1) return;
    }
    if (s != nullptr) logServer.store(s);
    ap_log_error(APLOG_MARK, APLOG_NOERRNO | APLOG_NOTICE, s, "Initializing the Tolvaro Plugin");

    AsServerConfig* config = serverConfig(s);
    if (config == nullptr) {
        QV_ERROR("mod_app_server_http: as_init: unable to get module config");
        exit(1);
    }
    qvCallbacks = &qv_callbacks;
    InitInfo initInfo{config->configFile, ap_get_server_version()};
    if (tolvaroInit(&initInfo) != RC_OK) {
        QV_ERROR("mod_app_server_http: as_init: unable to initialize tolvaro");
        exit(1);
    }
    apache_log_header(s, &initInfo);
    if (qvConfig.load() != nullptr)
        ap_register_cleanup(p, nullptr, &as_plugin_cleanup, &ap_null_cleanup);
}

void apache_log_header(server_rec* s, const InitInfo* initInfo) noexcept {
    const int level = APLOG_NOERRNO | APLOG_NOTICE;
    ap_log_error(APLOG_MARK, level, s,
                 "PLUGIN: mod_app_server_http: apache_log_header: Tolvaro Plugins loaded.");
    ap_log_error(
        APLOG_MARK, level, s,
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------Plugin Information-----------------------");
    ap_log_error(APLOG_MARK, level, s,
                 "PLUGIN: mod_app_server_http: apache_log_header: Bld version: %s",
                 QV_PRODUCT_VERSION);
    ap_log_error(APLOG_MARK, level, s,
                 "PLUGIN: mod_app_server_http: apache_log_header: Bld date: %s, %s", __DATE__,
                 __TIME__);
    const char* webServer =
        initInfo != nullptr && initInfo->webServerName != nullptr ? initInfo->webServerName : "";
    ap_log_error(APLOG_MARK, level, s,
                 "PLUGIN: mod_app_server_http: apache_log_header: Webserver: %s", webServer);
    ap_log_error(
        APLOG_MARK, level, s,
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------------------------------------------------");
}

void as_plugin_cleanup(void* /*data*/) noexcept {
    // No request runs while the server clears its configuration pool.
    configDestroy(qvConfig.exchange(nullptr));
    logClose(qvLog.exchange(nullptr));
    // Every environment and pooled TLS connection went with the configuration.
    // The toolkit's handles stay open (the loader never closes them); after
    // the flag is cleared the next generation finds the toolkit resolved.
    securityLibraryLoaded.store(0);
    // The server unloads the module after this clean-up, and nothing could
    // free what tolvaroInit made for the generation once its pointers are gone.
    mutexDestroy(configMutex);
    configMutex = nullptr;
    mutexDestroy(logMutex);
    logMutex = nullptr;
    mutexDestroy(reqMetricsMutex);
    reqMetricsMutex = nullptr;
    free(configFilename);
    configFilename = nullptr;
}

void as_child_init(server_rec* s, pool* /*p*/) noexcept {
    QV_DEBUG("mod_app_server_http: as_child_init pid= %08X", (unsigned)getpid());
    if (asArmEnabled()) as_arm_init(s);
}

void as_child_exit(server_rec* s, pool* /*p*/) noexcept {
    QV_DEBUG("mod_app_server_http: as_child_exit");
    AsServerConfig* config = serverConfig(s);
    if (config != nullptr && config->armHandle != nullptr) asArmChildExit(config);
}

int getListeningPort(request_rec* r) noexcept {
    if (r == nullptr) return -1;
    return ntohs(r->connection->local_addr.sin_port);
}

int get_host_and_port(request_rec* r, char* buffer, int size, int* port) noexcept {
    return hostCommonHostAndPort(ap_table_get(r->headers_in, "Host"), ap_http_method(r),
                                 r->hostname, r->server->server_hostname, getListeningPort(r),
                                 buffer, size, port);
}

AsRequestSlot* asRequestSlot(request_rec* r) noexcept {
    if (r == nullptr || r->request_config == nullptr) return nullptr;
    return static_cast<AsRequestSlot*>(
        ap_get_module_config(r->request_config, &ostrane_app_server_http_module));
}

int as_translate(request_rec* r) noexcept {
    auto* slot = static_cast<AsRequestSlot*>(ap_palloc(r->pool, (int)sizeof(AsRequestSlot)));
    auto* info = static_cast<RequestInfo*>(ap_palloc(r->pool, (int)sizeof(RequestInfo)));
    if (slot == nullptr || info == nullptr) return DECLINED;
    slot->requestInfo = info;
    slot->accepted = 0;
    slot->headSent = 0;
    ap_set_module_config(r->request_config, &ostrane_app_server_http_module, slot);
    requestInfoInit(info);

    char host[512];
    int hostHeaderPort = 0;
    if (!get_host_and_port(r, host, (int)sizeof host, &hostHeaderPort)) return DECLINED;
    info->hostHeaderPort = hostHeaderPort;
    info->port = getListeningPort(r);
    info->hostname = ap_pstrdup(r->pool, host);
    info->uri = r->uri;
    info->time = (int64_t)r->request_time;
    info->queryString = r->args;
    info->method = r->method;
    info->callbackArg = r;

    if (asArmEnabled()) asArmAttach(r, info);

    if (tolvaroShouldHandleRequest(info) == RC_OK) {
        QV_DEBUG("mod_app_server_http: as_translate: Tolvaro will handle: %s", r->uri);
        r->filename = nullptr;
        slot->accepted = 1;
        return OK;
    }
    return DECLINED;
}

int as_fixups(request_rec* r) noexcept {
    if (asArmEnabled()) {
        QV_DEBUG("mod_app_server_http: as_fixups");
        AsRequestSlot* slot = asRequestSlot(r);
        if (slot != nullptr && slot->requestInfo != nullptr) {
            asArmAttach(r, slot->requestInfo);
            asArmStartIfWaiting(slot->requestInfo);
        }
    }
    return OK;
}

int as_handler(request_rec* r) noexcept {
    QV_DEBUG("mod_app_server_http: as_handler: In the app server handler");
    // The handler is named for every content type, so it sees requests that the
    // core never accepted: translated by another module, declined by the route
    // check, or sub-requests that did not pass through our translation. Those
    // belong to the server.
    AsRequestSlot* slot = asRequestSlot(r);
    if (slot == nullptr || slot->accepted == 0 || slot->requestInfo == nullptr) return DECLINED;
    RequestInfo* info = slot->requestInfo;

    if (info->pool == nullptr) {
        info->pool = mpoolCreate();
        if (info->pool == nullptr) {
            QV_ERROR("mod_app_server_http: as_handler: unable to create the request pool");
            return HTTP_INTERNAL_SERVER_ERROR;
        }
    }
    // r->uri is the decoded path and never holds the query: cutting it at a '?'
    // would truncate a path whose '?' arrived encoded as %3F.
    info->encodedUri = encodeURI(info->pool, r->uri);

    int status = tolvaroHandleRequest(info);
    destroyRequestPool(info);
    return asResultForStatus(r, slot, status);
}

int asResultForStatus(request_rec* r, const AsRequestSlot* slot, int status) noexcept {
    bool failed = status != RC_OK && status != RC_DECLINED && status != RC_BAD_REQUEST &&
                  status != RC_CLIENT_IO_ERROR;
    if (failed && slot != nullptr && slot->headSent != 0) {
        // Part of the response is out: an error page would be appended to it.
        // Send nothing more and drop the connection, so the client sees the cut.
        if (status == RC_NO_RETRY) r->status = HTTP_INTERNAL_SERVER_ERROR;
        if (r->connection != nullptr) r->connection->aborted = 1;
        return DONE;
    }
    switch (status) {
        case RC_OK:
            return r->main != nullptr ? OK : DONE;
        case RC_DECLINED:
            return DECLINED;
        case RC_BAD_REQUEST:
            // Before any byte of the response went out, the server's own 400
            // tells the client why; afterwards the response just ends.
            if (slot == nullptr || slot->headSent == 0) return HTTP_BAD_REQUEST;
            r->status = HTTP_BAD_REQUEST;
            return DONE;
        case RC_CLIENT_IO_ERROR:
            // The client connection may be broken: send nothing more.
            r->status = HTTP_BAD_REQUEST;
            return DONE;
        case RC_SERVER_UNAVAILABLE:
            return HTTP_SERVICE_UNAVAILABLE;
        case RC_CONTENT_TOO_LARGE:
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        case RC_NO_RETRY:
            r->status = HTTP_INTERNAL_SERVER_ERROR;
            return HTTP_INTERNAL_SERVER_ERROR;
        default:  // 2, 3, 4, 5, 10, 12 and above
            return HTTP_INTERNAL_SERVER_ERROR;
    }
}

int as_logger(request_rec* r) noexcept {
    QV_DEBUG("mod_app_server_http: in as_logger");
    AsRequestSlot* slot = asRequestSlot(r);
    if (slot != nullptr && slot->requestInfo != nullptr) {
        RequestInfo* info = slot->requestInfo;
        if (info->armRequest != nullptr) asArmFinish(r, info);
        destroyRequestPool(info);
    }
    return OK;
}

void apacheLogger(int level, const char* format, va_list args) noexcept {
    char message[MESSAGE_LIMIT + 1];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(message, sizeof message, format, copy);
    va_end(copy);
    if (n < 0) message[0] = '\0';
    server_rec* s = logServer.load();
    if (level == LOG_ERROR || level == LOG_WARNING || level == LOG_TRACE)
        ap_log_error(APLOG_MARK, APLOG_NOERRNO | APLOG_ERR, s, "%s", message);
    else
        ap_log_error(APLOG_MARK, APLOG_NOERRNO | APLOG_ERR, s, "unknown log level: %d; %s", level,
                     message);
}
