// mod_app_server_http for Apache httpd 2.4: the directive that names
// plugin-cfg.xml, start-up and shutdown of the core in the parent, the route
// check in the translation phase, the content handler for claimed requests,
// and the host callbacks over the 2.4 request.
//
// The core's headers come before httpd's: syslog.h, which httpd's log header
// pulls in, defines LOG_DEBUG and LOG_WARNING as macros.
// clang-format off
#include "host_common.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_http_syntax.h"
#include "lib_security.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_arm.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_config_check.h"
#include "qv_config_parser.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_request_info.h"
#include "qv_server.h"
#include "qv_server_group.h"
#include "qv_status_page.h"
#include "qv_status_slots.h"

#include <httpd.h>
#include <http_config.h>
#include <http_connection.h>
#include <http_core.h>
#include <http_log.h>
#include <http_main.h>
#include <http_protocol.h>
#include <http_request.h>
#include <mod_ssl.h>
#include <unixd.h>
#include <ap_mpm.h>
#include <apr_buckets.h>
#include <apr_optional.h>
#include <apr_shm.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <util_filter.h>
// clang-format on

#include <fcntl.h>
#include <pthread.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// The one symbol the plug-in exports: httpd looks it up by this name.
extern "C" {
extern __attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA app_server_http_module;
}
APLOG_USE_MODULE(app_server_http);

namespace {

// Per-server record, made for every server; only the main server's is used,
// since one process holds one plug-in configuration.
struct AsServerConfig {
    const char* configFile;  // absolute path (relative ones taken from ServerRoot); null until set
    void* armHandle;         // the process's ARM handle; ARM is not driven from this module yet
    int statusSlotsOff;      // TolvaroStatusSlots Off: no shared status table, no status page
};

// The status table shared by the parent and its children: made by the parent
// for each configuration generation in its configuration pool, inherited by
// the children, which write their own row. Null when status slots are off.
std::atomic<StatusTable*> statusTable{nullptr};
// This child's row in it, -1 in the parent or without a row.
std::atomic<int32_t> statusRow{-1};
constexpr char STATUS_HANDLER[] = "tolvaro-status";

// Per-directory record: TolvaroRouting in <Location>, <Directory> and their
// kin. Made zero-filled by the create function, then set to "not said".
struct AsDirConfig {
    int routing;  // ROUTING_UNSET, ROUTING_OFF or ROUTING_ON
};
constexpr int ROUTING_UNSET = -1;
constexpr int ROUTING_OFF = 0;
constexpr int ROUTING_ON = 1;
// Set while the configuration is read when a <Directory> or <Files> section
// says TolvaroRouting: only then does a routed request walk the directories.
std::atomic<bool> routingInDirectories{false};

// Per-request record in the request's module slot, set only for the requests
// that translation claimed; allocated from the request pool.
struct AsRequest {
    RequestInfo info;
    int64_t declaredLength;  // the application server's Content-Length, -1 when it gave none
    int64_t bodyWritten;     // body bytes handed to Apache
    apr_bucket_brigade* bodyBrigade;  // reused for every body piece; made on the first one
    int outputPassed;  // 1 once a body piece went down the output filters (with the head)
    // What httpd had staged before the first cb_write_headers, so that the head
    // of a later attempt replaces the head of one that failed before any output.
    int headStaged;
    apr_table_t* headersOutBefore;
    const char* contentTypeBefore;
    apr_array_header_t* contentLanguagesBefore;
    const char* contentEncodingBefore;
};

// The text of plugin-cfg.xml as the parent last read it well, for a restart
// that finds the file unreadable. It lives in httpd's process pool, which
// outlives this module (httpd unloads and loads it again at every restart):
// data only, with no clean-up and nothing else of this module in it.
struct PreviousConfigText {
    apr_pool_t* pool;    // holds `text`; cleared for each new one
    char*       text;    // null until a start read the file
    apr_size_t  length;
};
constexpr char PREVIOUS_TEXT_KEY[] = "app_server_http_module: plugin-cfg.xml of the previous start";

// Client body reading starts once per request; this note marks it.
constexpr char READ_BODY_NOTE[] = "OPX_CB_READ_BODY";
// Room for the host name taken from the Host header.
constexpr int HOST_BUFFER_SIZE = 512;

// mod_ssl's variable lookup, found after every module has registered its
// optional functions; null without mod_ssl. Written in the parent at each
// generation, read by the request threads.
std::atomic<APR_OPTIONAL_FN_TYPE(ssl_var_lookup)*> sslVarLookup{nullptr};

const char* as_config(cmd_parms* cmd, void* dirConfig, const char* arg) noexcept;
void* as_create_config(apr_pool_t* pool, server_rec* server) noexcept;
int as_init(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server) noexcept;
apr_status_t as_plugin_cleanup(void* data) noexcept;
void as_child_init(apr_pool_t* pchild, server_rec* server) noexcept;
apr_status_t as_child_exit(void* data) noexcept;
int as_translate(request_rec* r) noexcept;
int as_map_to_storage(request_rec* r) noexcept;
int as_handler(request_rec* r) noexcept;
void as_register_hooks(apr_pool_t* pool) noexcept;
void* as_create_dir_config(apr_pool_t* pool, char* path) noexcept;
void* as_merge_dir_config(apr_pool_t* pool, void* base, void* add) noexcept;
const char* as_routing(cmd_parms* cmd, void* dirConfig, int on) noexcept;
const char* as_status_slots(cmd_parms* cmd, void* dirConfig, int on) noexcept;
void createStatusTable(apr_pool_t* pconf, server_rec* server, const AsServerConfig* record) noexcept;
apr_status_t as_status_child_exit(void* data) noexcept;
int as_status_handler(request_rec* r) noexcept;
int statusDrain(request_rec* r, StatusTable* table) noexcept;
const char* testPluginConfig(apr_pool_t* pool, const char* path) noexcept;
bool routingOff(request_rec* r) noexcept;
bool directoryTurnsRoutingOff(request_rec* r) noexcept;

int cb_get_headers(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) noexcept;
int cb_get_extended_info(RequestInfo* info) noexcept;
int cb_read_body(RequestInfo* info, char* buffer, int length, int* bytesRead) noexcept;
int cb_write_headers(RequestInfo* info, HtResponse* response) noexcept;
void noteAnsweringServer(request_rec* r, const RequestInfo* info) noexcept;
void forwardBackendError(Log* log, const char* message) noexcept;
void routeStandardStreamsToErrorLog(apr_pool_t* pconf) noexcept;
int cb_write_body(RequestInfo* info, const char* buffer, int length) noexcept;

void apacheLogger(int level, const char* format, va_list args) noexcept QV_PRINTF(2, 0);
void apache_log_header(server_rec* server) noexcept;
int getListeningPort(request_rec* r) noexcept;
int get_host_and_port(request_rec* r, char* buffer, int size, int* port) noexcept;
bool setAddressedHost(request_rec* r, RequestInfo* info) noexcept;
char* sslVariable(request_rec* r, Mpool* pool, const char* name) noexcept;
int mapStatus(request_rec* r, AsRequest* state, int status) noexcept;
int asServeDeclined(request_rec* r) noexcept;
void endBrokenResponse(request_rec* r) noexcept;
AsRequest* claimedRequest(request_rec* r) noexcept;
char* poolCopy(Mpool* pool, const char* text) noexcept;
PreviousConfigText* previousConfigText(server_rec* server) noexcept;
bool sameFileVersion(const struct stat& a, const struct stat& b) noexcept;
void keepConfigText(PreviousConfigText* previous, const char* path,
                    const struct stat& read) noexcept;

HostCallbacks qv_callbacks = {
    cb_get_headers, cb_get_extended_info, cb_read_body, cb_write_headers, cb_write_body,
    nullptr,  // no state callback
};

const command_rec as_commands[] = {
    AP_INIT_TAKE1("TolvaroPluginConfig",
                  reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(as_config)), nullptr,
                  RSRC_CONF, "Tolvaro module config file"),
    AP_INIT_FLAG("TolvaroRouting",
                 reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(as_routing)), nullptr,
                 ACCESS_CONF,
                 "Off keeps the requests of this <Location> or <Directory> with Apache, "
                 "whatever plugin-cfg.xml routes"),
    AP_INIT_FLAG("TolvaroStatusSlots",
                 reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(as_status_slots)), nullptr,
                 RSRC_CONF,
                 "Off: the processes keep no shared view of the servers and the tolvaro-status "
                 "handler has nothing to show (default On)"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

// What apr_brigade_write's flush callback needs for one body piece.
struct PiecePass {
    request_rec* r;
    bool passed;  // the callback sent the brigade down the filters
};

// The brigade with a piece too large to buffer goes down the output filters
// at once, with the flush behind it (the APR ring macros are left to httpd:
// in C++ they compute offsets through a null pointer).
apr_status_t passPieceWithFlush(apr_bucket_brigade* pieces, void* context) noexcept {
    auto* pass = static_cast<PiecePass*>(context);
    pass->passed = true;
    return ap_fflush(pass->r->output_filters, pieces);
}

AsRequest* claimedRequest(request_rec* r) noexcept {
    if (r == nullptr) return nullptr;
    return static_cast<AsRequest*>(
        ap_get_module_config(r->request_config, &app_server_http_module));
}

char* poolCopy(Mpool* pool, const char* text) noexcept {
    return text != nullptr ? mpoolStrdup(pool, text) : nullptr;
}

// ---- configuration and start-up -------------------------------------------

void* as_create_dir_config(apr_pool_t* pool, char* /*path*/) noexcept {
    auto* record = static_cast<AsDirConfig*>(apr_pcalloc(pool, sizeof(AsDirConfig)));
    if (record != nullptr) record->routing = ROUTING_UNSET;
    return record;
}

// The inner section's word wins; a section that says nothing inherits it.
void* as_merge_dir_config(apr_pool_t* pool, void* base, void* add) noexcept {
    auto* merged = static_cast<AsDirConfig*>(apr_pcalloc(pool, sizeof(AsDirConfig)));
    if (merged == nullptr) return add;
    const auto* outer = static_cast<const AsDirConfig*>(base);
    const auto* inner = static_cast<const AsDirConfig*>(add);
    merged->routing = inner != nullptr && inner->routing != ROUTING_UNSET
                          ? inner->routing
                          : (outer != nullptr ? outer->routing : ROUTING_UNSET);
    return merged;
}

const char* as_routing(cmd_parms* cmd, void* dirConfig, int on) noexcept {
    auto* record = static_cast<AsDirConfig*>(dirConfig);
    if (record == nullptr) return "mod_app_server_http: TolvaroRouting: memory allocation failed";
    record->routing = on != 0 ? ROUTING_ON : ROUTING_OFF;
    const ap_directive_t* section = cmd->directive != nullptr ? cmd->directive->parent : nullptr;
    if (section != nullptr && section->directive != nullptr &&
        (strncasecmp(section->directive, "<Directory", 10) == 0 ||
         strncasecmp(section->directive, "<Files", 6) == 0))
        routingInDirectories.store(true, std::memory_order_relaxed);
    return nullptr;
}

const char* as_status_slots(cmd_parms* cmd, void* /*dirConfig*/, int on) noexcept {
    if (cmd->server->is_virtual)
        return "mod_app_server_http: TolvaroStatusSlots is allowed only in the main server configuration";
    auto* record = static_cast<AsServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &app_server_http_module));
    if (record == nullptr) return "mod_app_server_http: TolvaroStatusSlots: memory allocation failed";
    record->statusSlotsOff = on != 0 ? 0 : 1;
    return nullptr;
}

// What the request's sections say so far (before translation: <Location>,
// <LocationMatch>, <If>).
bool routingOff(request_rec* r) noexcept {
    const auto* record = static_cast<const AsDirConfig*>(
        ap_get_module_config(r->per_dir_config, &app_server_http_module));
    return record != nullptr && record->routing == ROUTING_OFF;
}

// A routed request has no file, so httpd never walks its directories. Where
// some <Directory> says TolvaroRouting, the URL is mapped under the document
// root and those sections asked; the request's own configuration is left as
// it was, so that no directory's access rules reach a routed request.
bool directoryTurnsRoutingOff(request_rec* r) noexcept {
    if (!routingInDirectories.load(std::memory_order_relaxed) || r->uri == nullptr ||
        r->uri[0] != '/')
        return false;
    const char* root = ap_document_root(r);
    if (root == nullptr) return false;
    ap_conf_vector_t* before = r->per_dir_config;
    char* filename = r->filename;
    r->filename = apr_pstrcat(r->pool, root, r->uri, nullptr);
    bool off = ap_directory_walk(r) == OK && routingOff(r);
    if (!off) {
        r->per_dir_config = before;
        r->filename = filename;
    }
    return off;
}

void* as_create_config(apr_pool_t* pool, server_rec* /*server*/) noexcept {
    // Until the configuration names a log, core messages go to httpd's error log.
    logSetLogFunc(&initialLog, apacheLogger);
    qvLog.store(&initialLog);
    QV_DEBUG("mod_app_server_http: as_create_config: Creating as config");
    auto* record = static_cast<AsServerConfig*>(apr_pcalloc(pool, sizeof(AsServerConfig)));
    if (record == nullptr) {
        QV_ERROR("mod_app_server_http: as_create_config: memory allocation failed");
        return nullptr;
    }
    return record;  // set by calloc: configFile, armHandle, statusSlotsOff
}

const char* as_config(cmd_parms* cmd, void* /*dirConfig*/, const char* arg) noexcept {
    QV_DEBUG("mod_app_server_http: as_config: Setting the app server config");
    if (arg == nullptr)
        return "mod_app_server_http: as_config : Null value passed for config file name";
    // A process holds a single plug-in configuration, so a virtual host cannot have its own.
    if (cmd->server->is_virtual) {
        return "mod_app_server_http: as_config: TolvaroPluginConfig is allowed only in the main "
               "server configuration, not inside <VirtualHost>: one plug-in configuration serves "
               "every virtual host of the server";
    }
    const char* path = ap_server_root_relative(cmd->pool, arg);
    if (path == nullptr) {
        return apr_pstrcat(cmd->pool,
                           "mod_app_server_http: as_config: Invalid file path for "
                           "TolvaroPluginConfig: ",
                           arg, nullptr);
    }
    auto* record = static_cast<AsServerConfig*>(
        ap_get_module_config(cmd->server->module_config, &app_server_http_module));
    if (record == nullptr) return "mod_app_server_http: as_config: memory allocation failed";
    record->configFile = path;
    // "apachectl -t": the file is read as start-up would read it, so that the
    // test fails where the start would.
    if (ap_state_query(AP_SQ_RUN_MODE) == AP_SQ_RM_CONFIG_TEST)
        return testPluginConfig(cmd->pool, path);
    return nullptr;
}

// What a configuration test learns while it reads plugin-cfg.xml.
struct ConfigTestReport {
    char firstError[1024];    // the first ERROR the reader logged
    char elementError[1024];  // "FILE:LINE: text" of the element at fault
};
ConfigTestReport* configTestReport = nullptr;  // only while testPluginConfig runs

void rememberFirstError(Log* /*log*/, const char* message) {
    if (configTestReport != nullptr && configTestReport->firstError[0] == '\0')
        snprintf(configTestReport->firstError, sizeof configTestReport->firstError, "%s", message);
}

void printConfigFinding(const char* file, int line, ConfigCheckKind kind, const char* text) {
    if (kind == CONFIG_CHECK_WARNING) {
        fprintf(stderr, "%s:%d: warning: %s\n", file, line, text);
    } else if (configTestReport != nullptr && configTestReport->elementError[0] == '\0') {
        snprintf(configTestReport->elementError, sizeof configTestReport->elementError,
                 "%s:%d: %s", file, line, text);
    }
}

void dropTestLog(Log* log) {
    logClose(log);  // the test opens and creates no log file
}

// Reads plugin-cfg.xml with the plug-in's reader and drops the result. Null
// when it reads; otherwise the reason, which httpd prints as the syntax error
// of the TolvaroPluginConfig line. Warnings go to standard error.
const char* testPluginConfig(apr_pool_t* pool, const char* path) noexcept {
    ConfigTestReport report{};
    configTestReport = &report;
    logSetWatcher(rememberFirstError);
    configCheckSetSink(printConfigFinding);
    configParserSetLogHook(dropTestLog);
    ConfigParser* parser = configParserCreate(path);
    int ok = parser != nullptr ? configParserParse(parser) : 0;
    configParserDestroy(parser, 1);
    configParserSetLogHook(nullptr);
    configCheckSetSink(nullptr);
    logSetWatcher(nullptr);
    configTestReport = nullptr;
    if (ok != 0) return nullptr;
    const char* reason = report.firstError[0] != '\0' ? report.firstError : "out of memory";
    if (report.elementError[0] != '\0' && strstr(report.firstError, "qv_config_check:") == nullptr)
        return apr_psprintf(pool, "plugin-cfg.xml cannot be used: %s (%s)", report.elementError,
                            reason);
    return apr_psprintf(pool, "plugin-cfg.xml cannot be used: %s", reason);
}

// What the plug-in writes to standard output and error (the reasons of a
// failed reading, mostly) goes to httpd's error log through httpd's own
// logging, a whole line at a time with the module's tag, instead of landing
// there as bare text. The core writes most reasons to both streams: a line
// repeated at once on the other stream is written once.
struct LineStream {
    int  level;                 // APLOG_ERR for standard error, APLOG_NOTICE for output
    char pending[4096];         // the line being gathered
    size_t length;
};
LineStream outputLines{APLOG_NOTICE, {}, 0};
LineStream errorLines{APLOG_ERR, {}, 0};
pthread_mutex_t lineMutex = PTHREAD_MUTEX_INITIALIZER;
char lastLine[4096];            // under lineMutex
const LineStream* lastLineFrom = nullptr;
FILE* originalStdout = nullptr; // restored before httpd unloads this module
FILE* originalStderr = nullptr;

void emitLine(LineStream* stream) noexcept {
    stream->pending[stream->length] = '\0';
    stream->length = 0;
    if (lastLineFrom != nullptr && lastLineFrom != stream && strcmp(lastLine, stream->pending) == 0) {
        lastLineFrom = nullptr;  // the twin of the line just logged
        return;
    }
    snprintf(lastLine, sizeof lastLine, "%s", stream->pending);
    lastLineFrom = stream;
    ap_log_error(APLOG_MARK, stream->level, 0, ap_server_conf, "%s", stream->pending);
}

ssize_t writeLines(void* cookie, const char* data, size_t size) noexcept {
    auto* stream = static_cast<LineStream*>(cookie);
    pthread_mutex_lock(&lineMutex);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            emitLine(stream);
            continue;
        }
        stream->pending[stream->length++] = data[i];
        if (stream->length == sizeof stream->pending - 1) emitLine(stream);  // an overlong line
    }
    pthread_mutex_unlock(&lineMutex);
    return static_cast<ssize_t>(size);
}

apr_status_t restoreStandardStreams(void* /*data*/) noexcept {
    if (originalStdout == nullptr) return APR_SUCCESS;
    FILE* ours[] = {stdout, stderr};
    stdout = originalStdout;
    stderr = originalStderr;
    originalStdout = originalStderr = nullptr;
    pthread_mutex_lock(&lineMutex);
    if (outputLines.length > 0) emitLine(&outputLines);
    if (errorLines.length > 0) emitLine(&errorLines);
    pthread_mutex_unlock(&lineMutex);
    for (FILE* f : ours) fclose(f);
    return APR_SUCCESS;
}

// Once per generation, in the parent (the children inherit it). httpd
// unloads the module at a restart: the clean-up on the configuration pool
// gives the process its own streams back before that.
void routeStandardStreamsToErrorLog(apr_pool_t* pconf) noexcept {
    if (originalStdout != nullptr) return;
    cookie_io_functions_t io{nullptr, writeLines, nullptr, nullptr};
    FILE* out = fopencookie(&outputLines, "w", io);
    FILE* err = fopencookie(&errorLines, "w", io);
    if (out == nullptr || err == nullptr) {
        if (out != nullptr) fclose(out);
        if (err != nullptr) fclose(err);
        return;  // the streams stay as they were
    }
    setvbuf(out, nullptr, _IONBF, 0);
    setvbuf(err, nullptr, _IONBF, 0);
    fflush(stdout);
    fflush(stderr);
    originalStdout = stdout;
    originalStderr = stderr;
    stdout = out;
    stderr = err;
    apr_pool_cleanup_register(pconf, nullptr, restoreStandardStreams, apr_pool_cleanup_null);
}

// The parent reads the file as root and creates the plug-in log then: the
// log goes to the user and group the children run as (User and Group), so
// that they can open it again when a reload changes the Log element.
void handLogFilesToChildren() noexcept {
    if (geteuid() == 0)
        logSetFileOwner(static_cast<int64_t>(ap_unixd_config.user_id),
                        static_cast<int64_t>(ap_unixd_config.group_id));
}

// Runs in the parent once per configuration generation. The first, dry-run
// pass only checks the configuration, so nothing is initialised then.
int as_init(apr_pool_t* pconf, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/,
            server_rec* server) noexcept {
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG) return OK;

    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server, "Initializing the Tolvaro Plugin");
    auto* record = static_cast<AsServerConfig*>(
        ap_get_module_config(server->module_config, &app_server_http_module));
    if (record == nullptr) {
        QV_ERROR("mod_app_server_http: as_init: unable to get module config");
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    sslVarLookup.store(APR_RETRIEVE_OPTIONAL_FN(ssl_var_lookup), std::memory_order_relaxed);
    qvCallbacks = &qv_callbacks;

    // A restart (a later generation in the same parent) whose file cannot be
    // read goes on with the text the parent read before; only the first start fails.
    PreviousConfigText* previous = previousConfigText(server);
    // At the first start the reasons of a failure also reach the terminal
    // that started httpd; from a restart on, standard error is the error log.
    if (previous != nullptr && previous->text != nullptr) routeStandardStreamsToErrorLog(pconf);
    struct stat before {};
    bool stated = record->configFile != nullptr && stat(record->configFile, &before) == 0;
    handLogFilesToChildren();
    InitInfo init{record->configFile, ap_get_server_description()};
    int keptPrevious = 0;
    int rc = previous != nullptr && previous->text != nullptr
                 ? tolvaroInitKeepingPrevious(&init, previous->text, previous->length,
                                              &keptPrevious)
                 : tolvaroInit(&init);
    if (rc != RC_OK) {
        QV_ERROR("mod_app_server_http: as_init: unable to initialize tolvaro");
        // Once the file named its own log, the line above went there; httpd's
        // log must still say why the server stops.
        if (qvLog.load() != &initialLog) {
            ap_log_error(APLOG_MARK, APLOG_ERR, 0, server,
                         "mod_app_server_http: as_init: unable to initialize tolvaro");
        }
        return HTTP_INTERNAL_SERVER_ERROR;  // httpd reports "Configuration Failed" and exits with 1
    }

    if (keptPrevious == 0 && previous != nullptr && stated)
        keepConfigText(previous, record->configFile, before);
    apache_log_header(server);
    routeStandardStreamsToErrorLog(pconf);  // for the children, and this parent's later writes
    if (qvConfig.load() != nullptr) {
        apr_pool_cleanup_register(pconf, nullptr, as_plugin_cleanup, apr_pool_cleanup_null);
    }
    createStatusTable(pconf, server, record);
    return OK;
}

// The process's record of the previous text, made on the first call; null
// when memory runs out (a restart then fails on an unreadable file, as the
// first start does).
PreviousConfigText* previousConfigText(server_rec* server) noexcept {
    apr_pool_t* processPool = server->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, PREVIOUS_TEXT_KEY, processPool);
    if (data != nullptr) return static_cast<PreviousConfigText*>(data);
    auto* previous =
        static_cast<PreviousConfigText*>(apr_pcalloc(processPool, sizeof(PreviousConfigText)));
    if (previous == nullptr) return nullptr;
    // set by calloc: text, length
    if (apr_pool_create(&previous->pool, processPool) != APR_SUCCESS) return nullptr;
    // No clean-up: the function would be gone with the module at the next restart.
    if (apr_pool_userdata_set(previous, PREVIOUS_TEXT_KEY, nullptr, processPool) != APR_SUCCESS)
        return nullptr;
    return previous;
}

bool sameFileVersion(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Keeps the file's text when it is still the version that was just read
// (`read`, its status taken before the reading). A file that changed in
// between leaves the older text: which version the reading saw is unknown.
void keepConfigText(PreviousConfigText* previous, const char* path,
                    const struct stat& read) noexcept {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat now {};
    char* text = nullptr;
    apr_size_t length = 0;
    if (fstat(fd, &now) == 0 && sameFileVersion(now, read) && now.st_size >= 0) {
        apr_size_t size = (apr_size_t)now.st_size;
        text = static_cast<char*>(malloc(size + 1));
        while (text != nullptr && length < size) {
            ssize_t n = ::read(fd, text + length, size - length);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            length += (apr_size_t)n;
        }
        if (length != size) {
            free(text);
            text = nullptr;
        }
    }
    close(fd);
    if (text == nullptr) {
        QV_DEBUG("mod_app_server_http: as_init: %s changed while it was read; the text of the previous start is kept",
                 path);
        return;
    }
    text[length] = '\0';
    apr_pool_clear(previous->pool);
    previous->text = static_cast<char*>(apr_pmemdup(previous->pool, text, length + 1));
    previous->length = previous->text != nullptr ? length : 0;
    free(text);
}

// The configuration pool goes at a restart and at shutdown: so does the
// plug-in's configuration, and the log it opened.
apr_status_t as_plugin_cleanup(void* /*data*/) noexcept {
    Config* config = qvConfig.exchange(nullptr);
    configDestroy(config);
    Log* log = qvLog.exchange(nullptr);
    logClose(log);
    // Every environment and pooled TLS connection went with the configuration;
    // the toolkit itself stays loaded (it is never closed), so the next
    // generation only finds it resolved again.
    securityLibraryLoaded.store(0);
    return APR_SUCCESS;
}

// The request a thread is handing to the core, for the client address of the
// back-end errors it meets; null outside as_handler.
thread_local request_rec* requestInCore = nullptr;

// ERROR lines of the plug-in log that tell of a back end (a connection
// refused or timed out, a server marked down, a read time-out) also go to
// httpd's error log, once each, with the client of the request that met
// them, as mod_proxy reports its back ends. An OS error number gets its text.
void forwardBackendError(Log* /*log*/, const char* message) noexcept {
    request_rec* r = requestInCore;
    if (r == nullptr || message == nullptr) return;
    constexpr const char* BACKEND_PREFIXES[] = {
        "qv_common: tolvaroGetStream: ",
        "qv_common: tolvaroExtendedHandshake: ",
        "qv_common: ServerActionfromReadRC: ",
        "qv_server: serverSetFailoverStatus: Marking ",
        "qv_server: serverSetFailoverStatusJustMarkDown: Marking ",
    };
    bool backend = false;
    for (const char* prefix : BACKEND_PREFIXES)
        backend = backend || strncmp(message, prefix, strlen(prefix)) == 0;
    if (!backend) return;
    const char* number = strstr(message, "OS err=");
    if (number == nullptr) number = strstr(message, "OS err = ");
    if (number != nullptr) {
        int error = atoi(number + (number[6] == '=' ? 7 : 9));
        char text[256];
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s (%s)", message,
                      apr_strerror(error, text, sizeof text));
    } else {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r, "%s", message);
    }
}

void as_child_init(apr_pool_t* pchild, server_rec* /*server*/) noexcept {
    QV_DEBUG("mod_app_server_http: as_child_init pid= %08X", (unsigned)getpid());
    apr_pool_cleanup_register(pchild, nullptr, as_child_exit, apr_pool_cleanup_null);
    logSetWatcher(forwardBackendError);

    // take a row of the status table and point the inherited servers at it,
    // before any request thread runs
    StatusTable* table = statusTable.load();
    if (table == nullptr) return;
    const int32_t row = statusTableClaimChild(table, static_cast<int32_t>(getpid()));
    if (row < 0) {
        QV_WARN("mod_app_server_http: as_child_init: no status row left for process %d; its view is not shown",
                static_cast<int>(getpid()));
        return;
    }
    statusRow.store(row);
    statusSlotsInstall(table, row);
    ListElement* cursor = nullptr;
    Config* config = qvConfig.load();
    for (ServerGroup* group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor))
        serverGroupBindStatusSlots(group);
    apr_pool_cleanup_register(pchild, nullptr, as_status_child_exit, apr_pool_cleanup_null);
}

// The row stays on the page, marked as a process that is gone.
apr_status_t as_status_child_exit(void* /*data*/) noexcept {
    StatusTable* table = statusTable.load();
    const int32_t row = statusRow.exchange(-1);
    statusSlotsInstall(nullptr, -1);
    if (table != nullptr && row >= 0) statusTableReleaseChild(table, row);
    return APR_SUCCESS;
}

// POST ?drain=CLUSTER/SERVER&seconds=N: every child skips the server for N
// seconds, as if it were marked down (0 ends a drain). Only a POST changes
// anything, so that a link or a prefetch cannot; the body is not used.
int statusDrain(request_rec* r, StatusTable* table) noexcept {
    constexpr int64_t MAX_DRAIN_SECONDS = 366 * 24 * 3600;
    if (ap_discard_request_body(r) != OK) return HTTP_BAD_REQUEST;
    // A browser says where a form came from: a page of another site that an
    // operator's browser opens must not drain through the address it may reach.
    const char* origin = apr_table_get(r->headers_in, "Origin");
    const char* host = apr_table_get(r->headers_in, "Host");
    if (origin != nullptr) {
        const char* authority = strstr(origin, "://");
        if (host == nullptr || authority == nullptr || strcasecmp(authority + 3, host) != 0) {
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                          "mod_app_server_http: status page: a drain from another origin was refused");
            return HTTP_FORBIDDEN;
        }
    }
    char* args = apr_pstrdup(r->pool, r->args != nullptr ? r->args : "");
    char* target = nullptr;
    const char* seconds = nullptr;
    char* position = nullptr;
    for (char* pair = apr_strtok(args, "&", &position); pair != nullptr; pair = apr_strtok(nullptr, "&", &position)) {
        char* equals = strchr(pair, '=');
        if (equals == nullptr) continue;
        *equals = '\0';
        if (strcmp(pair, "drain") == 0) target = equals + 1;
        else if (strcmp(pair, "seconds") == 0) seconds = equals + 1;
    }
    if (target == nullptr || seconds == nullptr || ap_unescape_urlencoded(target) != OK) return HTTP_BAD_REQUEST;
    char* slash = strchr(target, '/');
    if (slash == nullptr) return HTTP_BAD_REQUEST;
    *slash = '\0';
    int64_t count = -1;
    const char* end = seconds + strlen(seconds);
    auto parsed = std::from_chars(seconds, end, count);
    if (parsed.ec != std::errc() || parsed.ptr != end || count < 0 || count > MAX_DRAIN_SECONDS)
        return HTTP_BAD_REQUEST;
    StatusServer* entry = statusTableFindServer(table, target, slash + 1);
    if (entry == nullptr) return HTTP_NOT_FOUND;
    const int64_t until = count > 0 ? osTime() + count : 0;
    statusServerDrain(entry, until);
    ap_log_rerror(APLOG_MARK, APLOG_NOTICE, 0, r,
                  "mod_app_server_http: status page: server %s/%s drained for %lld seconds", target, slash + 1,
                  static_cast<long long>(count));
    ap_set_content_type(r, "text/plain; charset=utf-8");
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    ap_rprintf(r, "%s/%s drained until %lld\n", target, slash + 1, static_cast<long long>(until));
    return OK;
}

// Rows for every child the MPM may run at once, and half as many again (at
// least 16) for those that replace exiting ones while the old rows stay on the page; server
// slots for the configured servers and half as many again for a reload to add.
void createStatusTable(apr_pool_t* pconf, server_rec* server, const AsServerConfig* record) noexcept {
    statusTable.store(nullptr);
    statusSlotsInstall(nullptr, -1);
    if (record->statusSlotsOff != 0) return;
    int daemons = 0;
    if (ap_mpm_query(AP_MPMQ_HARD_LIMIT_DAEMONS, &daemons) != APR_SUCCESS || daemons <= 0) daemons = 16;
    int32_t servers = 0;
    ListElement* cursor = nullptr;
    Config* config = qvConfig.load();
    for (ServerGroup* group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor))
        servers += serverGroupGetNumServers(group);
    // at least 16 spare rows: a small ServerLimit with MaxConnectionsPerChild
    // goes through children quickly
    const int32_t rows = daemons + ((daemons + 1) / 2 > 16 ? (daemons + 1) / 2 : 16);
    const int32_t columns = servers + (servers + 1) / 2 + 1;
    const size_t size = statusTableSize(rows, columns);
    apr_shm_t* shm = nullptr;
    // anonymous: the children inherit the mapping; the pool's clean-up unmaps
    // it in the parent at the next generation, the old children keep theirs
    if (size == 0 || apr_shm_create(&shm, size, nullptr, pconf) != APR_SUCCESS) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, server,
                     "mod_app_server_http: status slots: no shared memory of %lu bytes; the status page is off",
                     static_cast<unsigned long>(size));
        return;
    }
    StatusTable* table = statusTableFormat(apr_shm_baseaddr_get(shm), apr_shm_size_get(shm), rows, columns);
    if (table == nullptr) return;
    // claim the configured servers in the file's order (the group's list holds
    // them last first), so that the page lists them so
    cursor = nullptr;
    for (ServerGroup* group = configGetFirstServerGroup(config, &cursor); group != nullptr;
         group = configGetNextServerGroup(config, &cursor)) {
        for (int32_t want = serverGroupGetNumServers(group) - 1; want >= 0; --want) {
            ListElement* at = nullptr;
            Server* s = serverGroupGetFirstServer(group, &at);
            for (int32_t i = 0; s != nullptr && i < want; ++i) s = serverGroupGetNextServer(group, &at);
            if (s != nullptr)
                (void)statusTableClaimServer(table, serverGroupGetName(group), serverGetName(s),
                                             serverGetCloneID(s), serverGetWLBMaxWt(s));
        }
    }
    statusTable.store(table);
}

// SetHandler tolvaro-status: the status table as HTML, "?json" or
// "?prometheus"; a POST drains a server. Access is whatever the <Location>
// requires.
int as_status_handler(request_rec* r) noexcept {
    if (r->method_number != M_GET && r->method_number != M_POST) {
        r->allowed = (AP_METHOD_BIT << M_GET) | (AP_METHOD_BIT << M_POST);
        return HTTP_METHOD_NOT_ALLOWED;
    }
    StatusTable* table = statusTable.load();
    if (table == nullptr) return HTTP_SERVICE_UNAVAILABLE;
    if (r->method_number == M_POST) return statusDrain(r, table);
    int32_t format = STATUS_PAGE_HTML;
    if (r->args != nullptr) {
        if (strcmp(r->args, "json") == 0) format = STATUS_PAGE_JSON;
        else if (strcmp(r->args, "prometheus") == 0) format = STATUS_PAGE_PROMETHEUS;
    }
    size_t length = 0;
    char* text = statusPageRender(table, format, osTime(), statusSlotsUntracked(), &length);
    if (text == nullptr) return HTTP_INTERNAL_SERVER_ERROR;
    ap_set_content_type(r, statusPageContentType(format));
    apr_table_setn(r->headers_out, "Cache-Control", "no-store");
    ap_set_content_length(r, static_cast<apr_off_t>(length));
    if (!r->header_only) ap_rwrite(text, static_cast<int>(length), r);
    free(text);
    return OK;
}

apr_status_t as_child_exit(void* /*data*/) noexcept {
    QV_DEBUG("mod_app_server_http: as_child_exit");
    return APR_SUCCESS;
}

void apache_log_header(server_rec* server) noexcept {
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: Tolvaro Plugins loaded.");
    ap_log_error(
        APLOG_MARK, APLOG_NOTICE, 0, server,
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------Plugin Information-----------------------");
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: Bld version: %s",
                 QV_PRODUCT_VERSION);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: Bld date: %s, %s", __DATE__,
                 __TIME__);
    ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, server,
                 "PLUGIN: mod_app_server_http: apache_log_header: Webserver: %s",
                 ap_get_server_description());
    ap_log_error(
        APLOG_MARK, APLOG_NOTICE, 0, server,
        "PLUGIN: mod_app_server_http: apache_log_header: --------------------------------------------------------------");
}

// The host logger of the initial log: httpd's error log, at its error level.
void apacheLogger(int level, const char* format, va_list args) noexcept {
    char message[4096];
    vsnprintf(message, sizeof message, format, args);
    // ERROR, WARNING and TRACE by number: syslog's macros shadow the level names here.
    if (level == 1 || level == 2 || level == 6) {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, ap_server_conf, "%s", message);
    } else {
        ap_log_error(APLOG_MARK, APLOG_ERR, 0, ap_server_conf, "unknown log level: %d; %s", level,
                     message);
    }
}

// ---- request phases --------------------------------------------------------

int getListeningPort(request_rec* r) noexcept {
    if (r == nullptr || r->connection == nullptr || r->connection->local_addr == nullptr) return -1;
    return r->connection->local_addr->port;
}

// The host and port the client addressed, from its Host header; the request's
// host name (else the server's) and the listening port stand in for a
// missing header.
int get_host_and_port(request_rec* r, char* buffer, int size, int* port) noexcept {
    return hostCommonHostAndPort(apr_table_get(r->headers_in, "Host"), ap_http_scheme(r),
                                 r->hostname, r->server->server_hostname, getListeningPort(r),
                                 buffer, size, port);
}

// The host and port the client addressed and the listening port, into the
// request's RequestInfo; false when the Host header cannot be used.
bool setAddressedHost(request_rec* r, RequestInfo* info) noexcept {
    char host[HOST_BUFFER_SIZE];
    int hostHeaderPort = 0;
    if (get_host_and_port(r, host, sizeof host, &hostHeaderPort) == 0) return false;
    info->hostHeaderPort = hostHeaderPort;
    info->port = getListeningPort(r);
    info->hostname = apr_pstrdup(r->pool, host);
    return true;
}

int as_translate(request_rec* r) noexcept {
    if (routingOff(r)) return DECLINED;
    auto* state = static_cast<AsRequest*>(apr_pcalloc(r->pool, sizeof(AsRequest)));
    if (state == nullptr) return DECLINED;
    RequestInfo* info = &state->info;
    requestInfoInit(info);
    state->declaredLength = -1;

    if (!setAddressedHost(r, info)) return DECLINED;
    // Route matching cuts the URI in place for a moment: it gets its own copy.
    info->uri = apr_pstrdup(r->pool, r->uri);
    info->time = apr_time_sec(r->request_time);
    info->queryString = r->args;
    info->method = apr_pstrdup(r->pool, r->method);
    info->callbackArg = r;
    // httpd sends the head with the first piece of body: until then a failed
    // exchange can still go to another server.
    info->headDeferred = 1;

    if (tolvaroShouldHandleRequest(info) != RC_OK) return DECLINED;
    QV_DEBUG("mod_app_server_http: as_translate: Tolvaro will handle: %s", r->uri);
    ap_set_module_config(r->request_config, &app_server_http_module, state);
    r->filename = nullptr;
    return OK;
}

// A claimed request has no file behind it: the directory and file walks are skipped.
int as_map_to_storage(request_rec* r) noexcept {
    if (claimedRequest(r) == nullptr) return DECLINED;
    // handed back: httpd walks the file it maps to, as for any request
    if (directoryTurnsRoutingOff(r)) {
        ap_set_module_config(r->request_config, &app_server_http_module, nullptr);
        return DECLINED;
    }
    return OK;
}

int as_handler(request_rec* r) noexcept {
    // the status page is never routed, whatever plugin-cfg.xml says of its URL
    if (r->handler != nullptr && strcmp(r->handler, STATUS_HANDLER) == 0) return as_status_handler(r);
    AsRequest* state = claimedRequest(r);
    if (state == nullptr) return DECLINED;
    QV_DEBUG("mod_app_server_http: as_handler: In the app server handler");
    RequestInfo* info = &state->info;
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

    requestInCore = r;
    int status = tolvaroHandleRequest(info);
    requestInCore = nullptr;

    if (info->pool != nullptr) {
        mpoolDestroy(info->pool);
        info->pool = nullptr;
    }
    return mapStatus(r, state, status);
}

// Ends a response whose head is already on the wire but whose body is not
// whole. Every piece was flushed, so marking the connection aborted drops
// only what httpd would still add (the last chunk); the connection closes and
// the client sees the truncation instead of a complete-looking reply.
void endBrokenResponse(request_rec* r) noexcept {
    conn_rec* c = r->connection;
    c->keepalive = AP_CONN_CLOSE;
    c->aborted = 1;
}

// The core's status as httpd's result. Once the head has gone out, an error
// page can no longer be sent: the response is ended as broken instead.
int mapStatus(request_rec* r, AsRequest* state, int status) noexcept {
    // Only the plug-in's own output counts: httpd may have answered already
    // (a chunked body it could not read gets its own 400), and aborting then
    // would drop that answer.
    bool headSent = state->outputPassed != 0;
    if (status == RC_OK) {
        bool mayHaveBody = !r->header_only && r->status >= 200 && r->status != HTTP_NO_CONTENT &&
                           r->status != HTTP_NOT_MODIFIED;
        if (mayHaveBody && state->declaredLength >= 0 &&
            state->bodyWritten < state->declaredLength) {
            endBrokenResponse(r);
        }
        return r->main != nullptr ? OK : DONE;
    }
    if (headSent) {
        endBrokenResponse(r);
        return DONE;
    }
    if (r->sent_bodyct != 0) return DONE;  // httpd's own answer went out
    switch (status) {
        case RC_DECLINED:
            return asServeDeclined(r);
        case RC_BAD_REQUEST:
        case RC_CLIENT_IO_ERROR:
            // Nothing went out yet: httpd answers 400 with its own page, as for
            // a body it cannot read itself (a malformed chunk size gave the
            // client no answer at all with DONE). A client that left gets nothing.
            if (r->connection->aborted) {
                r->status = HTTP_BAD_REQUEST;
                return DONE;
            }
            r->connection->keepalive = AP_CONN_CLOSE;
            return HTTP_BAD_REQUEST;
        case RC_SERVER_UNAVAILABLE:
            return HTTP_SERVICE_UNAVAILABLE;
        case RC_CONTENT_TOO_LARGE:
            return HTTP_REQUEST_ENTITY_TOO_LARGE;
        case RC_NO_RETRY:
            r->status = HTTP_INTERNAL_SERVER_ERROR;
            return HTTP_INTERNAL_SERVER_ERROR;
        default:  // 2, 3, 4, 5, 10 and 12 onwards
            return HTTP_INTERNAL_SERVER_ERROR;
    }
}

// ---- host callbacks --------------------------------------------------------

int cb_get_headers(RequestInfo* info, HtRequest* request, int removeSpecialHeaders) noexcept {
    QV_DEBUG("mod_app_server_http: cb_get_headers: In the get headers callback");
    auto* r = static_cast<request_rec*>(info->callbackArg);
    const apr_array_header_t* fields = apr_table_elts(r->headers_in);
    const auto* entries = reinterpret_cast<const apr_table_entry_t*>(fields->elts);
    for (int i = 0; i < fields->nelts; ++i) {
        const char* name = entries[i].key;
        if (name == nullptr) continue;
        if (removeSpecialHeaders != 0 && name[0] == '$') {
            QV_ERROR(
                "mod_app_server_http: cb_get_headers: Skipping header name '%s'; This is a restricted Tolvaro header",
                name);
            continue;
        }
        htrequestSetHeader(request, name, entries[i].val);
    }
    return RC_OK;
}

// A mod_ssl variable copied into the request's pool; null when mod_ssl is
// absent or the variable is empty (mod_ssl answers "" for an unset one).
char* sslVariable(request_rec* r, Mpool* pool, const char* name) noexcept {
    auto* lookup = sslVarLookup.load(std::memory_order_relaxed);
    if (lookup == nullptr) return nullptr;
    const char* value = lookup(r->pool, r->server, r->connection, r, const_cast<char*>(name));
    if (value == nullptr || value[0] == '\0') return nullptr;
    return mpoolStrdup(pool, value);
}

int cb_get_extended_info(RequestInfo* info) noexcept {
    auto* r = static_cast<request_rec*>(info->callbackArg);
    Mpool* pool = info->pool;
    if (pool == nullptr) {
        QV_ERROR("mod_app_server_http: cb_get_extended_info: NULL pool.");
        return RC_OK;
    }
    conn_rec* c = r->connection;
    ExtRequestInfo* ext = &info->extRequestInfo;
    ext->authType = poolCopy(pool, r->ap_auth_type);
    ext->protocol = poolCopy(pool, r->protocol);
    // The connection's peer, as the trusted-proxy check expects.
    ext->remoteAddr = poolCopy(pool, c->client_ip);
    ext->remoteHost =
        poolCopy(pool, ap_get_remote_host(c, r->per_dir_config, REMOTE_NAME, nullptr));
    ext->remoteUser = poolCopy(pool, r->user);
    ext->serverName = poolCopy(pool, info->hostname);
    char port[64];
    auto [portEnd, portError] = std::to_chars(port, port + sizeof port - 1, info->hostHeaderPort);
    if (portError != std::errc()) {
        port[0] = '\0';
        QV_ERROR("mod_app_server_http: cb_get_extended_info: Buffer overflow. (%s)", port);
    } else {
        *portEnd = '\0';
        ext->serverPort = mpoolStrdup(pool, port);
    }
    const char* scheme = ap_http_scheme(r);
    ext->scheme = poolCopy(pool, scheme);

    if (scheme == nullptr || strcmp(scheme, "https") != 0) {
        ext->isSecure = mpoolStrdup(pool, "false");
        return RC_OK;  // cipherSuite, clientCert and SSLSessionID stay null
    }
    // mod_ssl is the TLS module of httpd 2.4 and names its variables the
    // OpenSSL way, so its names are taken as they are.
    ext->isSecure = mpoolStrdup(pool, "true");
    ext->cipherSuite = sslVariable(r, pool, "SSL_CIPHER");
    ext->SSLSessionID = sslVariable(r, pool, "SSL_SESSION_ID");
    // The certificate arrives as PEM; the application server gets its Base64 body.
    ext->clientCert = hostCommonPemBody(pool, sslVariable(r, pool, "SSL_CLIENT_CERT"));
    return RC_OK;
}

int cb_read_body(RequestInfo* info, char* buffer, int length, int* bytesRead) noexcept {
    QV_DEBUG("mod_app_server_http: cb_read_body: In the read body callback");
    auto* r = static_cast<request_rec*>(info->callbackArg);
    *bytesRead = 0;
    if (apr_table_get(r->notes, READ_BODY_NOTE) == nullptr) {
        apr_table_setn(r->notes, READ_BODY_NOTE, "done");
        int rc = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
        if (rc != OK) {
            QV_WARN("mod_app_server_http: ap_setup_client_block failed with code = %d", rc);
            return rc;
        }
        if (!ap_should_client_block(r)) return RC_OK;
        QV_DEBUG("mod_app_server_http: cb_read_body: Read from UHX client %d - available %lld\n",
                 length, (long long)r->remaining);
    }

    long got = length > 0 ? ap_get_client_block(r, buffer, (apr_size_t)length) : 0;
    *bytesRead = (int)got;
    bool aborted = r->connection->aborted != 0;
    // For a chunked body a read of nothing is its end.
    if ((got < 1 || aborted) && (!r->read_chunked || got != 0 || aborted)) {
        QV_DEBUG(
            "mod_app_server_http: cb_read_body: Failed to read the full body from the browser. just_read = %d of the expected %d",
            (int)got, length);
        if (aborted) QV_WARN("mod_app_server_http: cb_read_body: Read timed out");
        *bytesRead = got > 0 ? (int)got : 0;
        return RC_CLIENT_IO_ERROR;
    }
    return RC_OK;
}

// Which application server answered, for the access log: the same names as
// notes (%{TOLVARO_SERVER}n) and environment variables (%{TOLVARO_SERVER}e),
// in the manner of mod_proxy's BALANCER_WORKER_NAME. Copied into the request
// pool: the core's names go with its Config. A later attempt's head replaces
// an earlier one's, and so do these.
void noteAnsweringServer(request_rec* r, const RequestInfo* info) noexcept {
    auto note = [r](const char* name, const char* value) {
        if (value == nullptr) value = "-";
        const char* copy = apr_pstrdup(r->pool, value);
        apr_table_setn(r->notes, name, copy);
        apr_table_setn(r->subprocess_env, name, copy);
    };
    note("TOLVARO_CLUSTER", info->serverGroupName);
    note("TOLVARO_SERVER", info->serverName);
    note("TOLVARO_CLONE_ID", info->serverCloneID);
    note("TOLVARO_FAILOVER", info->failedOver != 0 ? "1" : "0");
    if (info->transportHostname != nullptr)
        note("TOLVARO_BACKEND",
             apr_psprintf(r->pool, "%s:%d", info->transportHostname, (int)info->transportPort));
}

int cb_write_headers(RequestInfo* info, HtResponse* response) noexcept {
    QV_DEBUG("mod_app_server_http: cb_write_headers: In the write headers callback");
    auto* r = static_cast<request_rec*>(info->callbackArg);
    noteAnsweringServer(r, info);
    int code = htresponseGetReturnCode(response);
    const char* reason = htresponseGetMessage(response);
    if (reason == nullptr) reason = "";

    r->status = code;
    if (reason[0] == '\0' && httpStandardReason(code)[0] != '\0') {
        // A server that sent no reason phrase: httpd writes its own for the code.
        r->status_line = nullptr;
    } else {
        size_t reasonLength = strlen(reason);
        size_t lineSize = reasonLength + 20;
        auto* statusLine = static_cast<char*>(apr_palloc(r->pool, lineSize));
        if (statusLine == nullptr) {
            QV_ERROR(
                "mod_app_server_http: cb_write_headers: Failed to allocate the buffer for the status line");
            return RC_RESOURCE_ERROR;
        }
        // "%d %s" without a trip through printf: any int takes at most 11 of the 20 spare bytes.
        char* afterCode = std::to_chars(statusLine, statusLine + 12, code).ptr;
        *afterCode++ = ' ';
        memcpy(afterCode, reason, reasonLength + 1);
        r->status_line = statusLine;
    }

    AsRequest* state = claimedRequest(r);
    if (state != nullptr) {
        state->declaredLength = -1;
        if (state->headStaged == 0) {
            state->headStaged = 1;
            state->headersOutBefore = apr_table_copy(r->pool, r->headers_out);
            state->contentTypeBefore = r->content_type;
            state->contentLanguagesBefore = r->content_languages;
            state->contentEncodingBefore = r->content_encoding;
        } else {
            // The head of an attempt that failed before any output: start again.
            r->headers_out = apr_table_copy(r->pool, state->headersOutBefore);
            r->content_type = state->contentTypeBefore;
            r->content_languages = state->contentLanguagesBefore;
            r->content_encoding = state->contentEncodingBefore;
        }
    }
    // Apache keeps these texts beyond the core's pool: each is copied into the request pool.
    for (int i = 0; i < response->headerCount; ++i) {
        HtHeader* header = htresponseGetHeaderAtIndex(response, i);
        if (header == nullptr || header->name == nullptr || header->value == nullptr) continue;
        const char* name = header->name;
        const char* value = header->value;
        if (strcasecmp(name, "content-type") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-type to %s", value);
            ap_set_content_type(r, apr_pstrdup(r->pool, value));
        } else if (strcasecmp(name, "content-language") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-language to %s",
                     value);
            apr_array_header_t* languages = apr_array_make(r->pool, 1, sizeof(const char*));
            *static_cast<const char**>(apr_array_push(languages)) = apr_pstrdup(r->pool, value);
            r->content_languages = languages;
        } else if (strcasecmp(name, "content-encoding") == 0) {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Setting Content-encoding to %s",
                     value);
            r->content_encoding = apr_pstrdup(r->pool, value);
        } else if (strcasecmp(name, "transfer-encoding") == 0) {
            // httpd frames the body for its own client
            QV_DEBUG(
                "mod_app_server_http: cb_write_headers: Skipping the transfer-encoding header");
        } else {
            QV_DEBUG("mod_app_server_http: cb_write_headers: Adding header %s value is %s", name,
                     value);
            apr_table_add(r->headers_out, name, value);  // copies both into the request pool
            if (state != nullptr && strcasecmp(name, "content-length") == 0) {
                char* end = nullptr;
                apr_off_t declared = 0;
                if (apr_strtoff(&declared, value, &end, 10) == APR_SUCCESS && end != value &&
                    declared >= 0)
                    state->declaredLength = declared;
            }
        }
    }
    // httpd sends the head with the first piece of body, or at the end of a
    // response without one, so that it still frames HEAD and 304 answers itself.
    return RC_OK;
}

int cb_write_body(RequestInfo* info, const char* buffer, int length) noexcept {
    if (length == 0) {
        QV_DEBUG(
            "mod_app_server_http: cb_write_body: Returning because write called with 0 length");
        return RC_OK;
    }
    QV_DEBUG("mod_app_server_http: cb_write_body: In the write body callback writing %d", length);
    auto* r = static_cast<request_rec*>(info->callbackArg);
    conn_rec* c = r->connection;
    AsRequest* state = claimedRequest(r);

    // The piece and a flush go down the output filters together, in one pass,
    // so the client has the bytes when the call ends. A piece too large to
    // buffer is not copied: the flush makes the core write it before the pass
    // returns, and a filter that keeps it sets it aside.
    apr_status_t passed = APR_ECONNABORTED;
    if (c->aborted == 0) {
        if (state != nullptr) state->outputPassed = 1;
        info->responseSent = 1;
        apr_bucket_brigade* pieces = state != nullptr ? state->bodyBrigade : nullptr;
        if (pieces == nullptr) {
            pieces = apr_brigade_create(r->pool, c->bucket_alloc);
            if (state != nullptr) state->bodyBrigade = pieces;
        }
        PiecePass pass{r, false};
        passed = apr_brigade_write(pieces, passPieceWithFlush, &pass, buffer, (apr_size_t)length);
        if (passed == APR_SUCCESS && !pass.passed) passed = ap_fflush(r->output_filters, pieces);
        apr_brigade_cleanup(pieces);
    }

    int status = RC_OK;
    int written = passed == APR_SUCCESS ? length : -1;
    if (state != nullptr && written > 0) state->bodyWritten += written;
    bool aborted = c->aborted != 0;
    if (written != length || aborted) {
        QV_WARN("mod_app_server_http: cb_write_body: write failed , %d attempted, %d actual.",
                length, written);
        if (aborted) QV_WARN("mod_app_server_http: cb_write_body: Write timed out");
        status = RC_CLIENT_IO_ERROR;
    }
    if (passed != APR_SUCCESS) {
        QV_WARN("mod_app_server_http: cb_write_body: response flush failed.");
        status = RC_CLIENT_IO_ERROR;
    }
    return status;
}

// ---- ARM ---------------------------------------------------------------------
// Every request the server sees (not its sub-requests) is an ARM transaction
// when the configuration enables ARM: its record is made at translation, its
// transaction started at fix-ups (or at logging as a last resort) with its
// correlator passed on in "arm_correlator", blocked by the core around the
// exchange, stopped at logging; the request pool frees a record logging
// never saw. The process registers once, at child start.

constexpr char ARM_STATE_KEY[] = "app_server_http_module: ARM";
// Marks a request that the workload-management library gave back to httpd.
constexpr char DECLINED_NOTE[] = "app_server_http_module: declined";

// What ARM keeps of one request, in the request pool.
struct ArmRequestState {
    RequestInfo info;  // the request as ARM describes it; its records are ARM's
};

ArmRequestState* armState(request_rec* r) noexcept {
    void* data = nullptr;
    apr_pool_userdata_get(&data, ARM_STATE_KEY, r->pool);
    return static_cast<ArmRequestState*>(data);
}

apr_status_t armRequestCleanup(void* data) noexcept {
    auto* state = static_cast<ArmRequestState*>(data);
    armReqDestroy(static_cast<ArmReqArgs*>(state->info.armRequest));
    state->info.armRequest = nullptr;
    mpoolDestroy(state->info.pool);
    state->info.pool = nullptr;
    return APR_SUCCESS;
}

apr_status_t as_arm_child_exit(void* data) noexcept {
    auto* record = static_cast<ArmInitArgs*>(data);
    armUnInitialize(record);
    armForgetProcessRecord();
    armDestroy(record);
    return APR_SUCCESS;
}

void as_arm_child_init(apr_pool_t* pchild, server_rec* server) noexcept {
    if (isArmEnabled() == 0) return;
    QV_DEBUG("mod_app_server_http: as_arm_init pid= %08X", (unsigned)armGetPID());
    ArmInitArgs* record = armProcessRecord(ap_get_server_description());
    auto* config = static_cast<AsServerConfig*>(
        ap_get_module_config(server->module_config, &app_server_http_module));
    if (config != nullptr) config->armHandle = record;
    if (record != nullptr)
        apr_pool_cleanup_register(pchild, record, as_arm_child_exit, apr_pool_cleanup_null);
}

// Runs before the route check. A request that the library declined comes
// back here by an internal redirect and is translated as httpd would
// translate it had no route matched.
int as_arm_translate(request_rec* r) noexcept {
    if (r->prev != nullptr && apr_table_get(r->prev->notes, DECLINED_NOTE) != nullptr)
        return ap_core_translate(r);
    if (r->main != nullptr || isArmEnabled() == 0) return DECLINED;
    auto* state = static_cast<ArmRequestState*>(apr_pcalloc(r->pool, sizeof(ArmRequestState)));
    if (state == nullptr) return DECLINED;
    RequestInfo* info = &state->info;
    requestInfoInit(info);
    if (!setAddressedHost(r, info)) return DECLINED;
    info->uri = r->uri;
    info->queryString = r->args;
    info->method = const_cast<char*>(r->method);
    info->callbackArg = r;
    info->armHandle = armProcessRecord(ap_get_server_description());
    if (info->armHandle == nullptr) return DECLINED;
    info->armRequest = armReqCreate();
    if (info->armRequest == nullptr) return DECLINED;
    apr_pool_userdata_setn(state, ARM_STATE_KEY, nullptr, r->pool);
    apr_pool_cleanup_register(r->pool, state, armRequestCleanup, apr_pool_cleanup_null);
    return DECLINED;
}

void as_armStart(request_rec* r, RequestInfo* info) noexcept {
    QV_DEBUG("mod_app_server_http: as_armStart");
    if (info->pool == nullptr) info->pool = mpoolCreate();
    if (info->pool != nullptr) cb_get_extended_info(info);  // get_arm_extended_info
    const char* correlator =
        hostCommonArmStart(info, apr_table_get(r->headers_in, "arm_correlator"));
    if (correlator != nullptr) apr_table_set(r->headers_in, "arm_correlator", correlator);
}

int as_arm_fixups(request_rec* r) noexcept {
    ArmRequestState* state = armState(r);
    if (state == nullptr || state->info.armRequest == nullptr) return DECLINED;
    QV_DEBUG("mod_app_server_http: as_fixups");
    if (static_cast<ArmReqArgs*>(state->info.armRequest)->started == 0)
        as_armStart(r, &state->info);
    // The core's blocked period needs the records on the request it forwards.
    if (AsRequest* claimed = claimedRequest(r); claimed != nullptr) {
        claimed->info.armHandle = state->info.armHandle;
        claimed->info.armRequest = state->info.armRequest;
    }
    return DECLINED;
}

int as_arm_logger(request_rec* r) noexcept {
    ArmRequestState* state = armState(r);
    if (state == nullptr || state->info.armRequest == nullptr) return DECLINED;
    auto* req = static_cast<ArmReqArgs*>(state->info.armRequest);
    if (req->started == 0) as_armStart(r, &state->info);
    req = static_cast<ArmReqArgs*>(state->info.armRequest);  // a failed start detaches it
    if (req != nullptr && req->started != 0) armStop(req->tranHandle, r->status);
    if (AsRequest* claimed = claimedRequest(r); claimed != nullptr) claimed->info.armRequest = nullptr;
    armRequestCleanup(state);
    return DECLINED;
}

// A request the workload-management library declined: httpd serves it as if
// no route had matched, through an internal redirect that translation leaves alone.
int asServeDeclined(request_rec* r) noexcept {
    apr_table_setn(r->notes, DECLINED_NOTE, "1");
    const char* target = r->args != nullptr ? apr_pstrcat(r->pool, r->uri, "?", r->args, nullptr)
                                            : r->uri;
    ap_internal_redirect(target, r);
    return OK;
}

// ---- registration ------------------------------------------------------------

void as_register_hooks(apr_pool_t* /*pool*/) noexcept {
    ap_hook_post_config(as_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_child_init(as_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_translate_name(as_translate, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_map_to_storage(as_map_to_storage, nullptr, nullptr, APR_HOOK_FIRST);
    // First, so that no generic handler takes a claimed request before the core does.
    ap_hook_handler(as_handler, nullptr, nullptr, APR_HOOK_FIRST);
    ap_hook_child_init(as_arm_child_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    // Before the route check, so that every request the server sees has its record.
    ap_hook_translate_name(as_arm_translate, nullptr, nullptr, APR_HOOK_REALLY_FIRST);
    ap_hook_fixups(as_arm_fixups, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_log_transaction(as_arm_logger, nullptr, nullptr, APR_HOOK_MIDDLE);
}

}  // namespace

extern "C" {
module AP_MODULE_DECLARE_DATA app_server_http_module = {
    STANDARD20_MODULE_STUFF,
    as_create_dir_config,  // per-directory config create (TolvaroRouting)
    as_merge_dir_config,   // per-directory config merge
    as_create_config,  // per-server config create
    nullptr,           // per-server config merge
    as_commands,
    as_register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
