// The part of the Apache HTTP Server 1.3 module interface that the app-server
// module uses: the module record with its hook slots, the command and handler
// tables, the request, connection and server records (only the fields read or
// written), pools, tables, the error log, client-body reading and response
// writing. The web server defines the functions; a module only calls them.
#pragma once

#include <netinet/in.h>

#include <ctime>

// --- Module interface version -------------------------------------------------
inline constexpr int MODULE_MAGIC_NUMBER_MAJOR = 19990320;
inline constexpr int MODULE_MAGIC_NUMBER_MINOR = 10;
// "AP13" as four bytes, the mark by which the server recognises a 1.3 module.
inline constexpr unsigned long MODULE_MAGIC_COOKIE = 0x41503133UL;

// --- Hook results ------------------------------------------------------------
inline constexpr int OK = 0;         // the phase is done for this module
inline constexpr int DECLINED = -1;  // another module (or the server) takes the phase
inline constexpr int DONE = -2;      // the response is complete; nothing more is sent

inline constexpr int HTTP_BAD_REQUEST = 400;
inline constexpr int HTTP_REQUEST_ENTITY_TOO_LARGE = 413;
inline constexpr int HTTP_INTERNAL_SERVER_ERROR = 500;
inline constexpr int HTTP_SERVICE_UNAVAILABLE = 503;

// --- Pools -------------------------------------------------------------------
// A pool frees everything allocated from it at once when the server clears or
// destroys it, after running the clean-ups registered on it (last first).
struct pool;

extern "C" void* ap_palloc(pool* p, int size);
extern "C" char* ap_pstrdup(pool* p, const char* text);  // null for null text
// `plain` runs when the pool is cleared or destroyed; `child` when a child
// process is forked off and closes what it inherited.
extern "C" void ap_register_cleanup(pool* p, void* data, void (*plain)(void*),
                                    void (*child)(void*));
// The clean-up that does nothing.
extern "C" void ap_null_cleanup(void* data);

// --- Tables ------------------------------------------------------------------
// Keys compare without regard to case; entries keep the order of arrival.
// Every function that stores copies the key and the value into the table's pool.
struct table;

struct array_header {
    struct pool* pool;
    int elt_size;
    int nelts;
    int nalloc;
    char* elts;
};

struct table_entry {
    char* key;  // null for an entry that was removed
    char* val;
};

// The entries in order, as an array of table_entry.
extern "C" const array_header* ap_table_elts(const table* t);
// The value of the first entry with this key, or null.
extern "C" const char* ap_table_get(const table* t, const char* key);
// Replaces every entry with this key by one entry.
extern "C" void ap_table_set(table* t, const char* key, const char* val);
// Adds one more entry, keeping those with the same key.
extern "C" void ap_table_add(table* t, const char* key, const char* val);

// --- Records -----------------------------------------------------------------
struct server_rec {
    server_rec* next;
    char* server_hostname;
    void* module_config;  // one slot per module, by module_index
};

struct conn_rec {
    struct pool* pool;
    server_rec* server;
    sockaddr_in local_addr;  // the local end: the listening socket's port
    char* remote_ip;         // the client's address as text
    char* user;              // set by authentication
    int aborted;             // non-zero once the client connection broke
};

struct request_rec {
    struct pool* pool;
    conn_rec* connection;
    server_rec* server;
    request_rec* main;  // the request that issued this sub-request, null for a main request

    char* protocol;       // "HTTP/1.1"
    char* hostname;       // from the request line or Host header, or null
    time_t request_time;  // arrival
    char* status_line;    // "200 OK"; null lets the server choose the text
    int status;
    char* method;

    long remaining;    // body bytes still to be read
    int read_chunked;  // the body comes chunked

    table* headers_in;
    table* headers_out;
    table* subprocess_env;  // the request environment (the TLS module's variables)
    table* notes;           // for modules to leave notes to each other

    char* content_type;
    char* handler;  // the handler name that selects the content handler, or null
    char* content_encoding;
    char* content_language;

    char* filename;
    char* uri;   // decoded path, without query
    char* args;  // query, without '?', or null

    void* per_dir_config;  // per-directory configuration vector
    void* request_config;  // per-request module slots, by module_index
};

// --- Configuration directives ---------------------------------------------------
inline constexpr int RSRC_CONF = 128;  // allowed in the server configuration only

enum cmd_how {
    TAKE1 = 1,  // exactly one argument
};

struct command_rec;

struct cmd_parms {
    void* info;         // the command's cmd_data
    int override;       // where the directive was found
    struct pool* pool;  // the configuration pool
    struct pool* temp_pool;
    server_rec* server;  // the server being configured
    const command_rec* cmd;
};

// A TAKE1 directive function: (parameters, per-directory record, argument) →
// error text or null.
using cmd_func = const char* (*)(cmd_parms* parms, void* dirConfig, const char* arg);

struct command_rec {
    const char* name;  // null ends the table
    cmd_func func;
    void* cmd_data;
    int req_override;
    cmd_how args_how;
    const char* errmsg;  // the directive's help text
};

struct handler_rec {
    const char* content_type;  // handler name or content type; null ends the table
    int (*handler)(request_rec* r);
};

// --- The module record -----------------------------------------------------------
struct module {
    int version;        // MODULE_MAGIC_NUMBER_MAJOR
    int minor_version;  // MODULE_MAGIC_NUMBER_MINOR
    int module_index;   // -1 until the server assigns it
    const char* name;
    void* dynamic_load_handle;
    struct module* next;
    unsigned long magic;  // MODULE_MAGIC_COOKIE
    void (*rewrite_args)(void* process);

    void (*init)(server_rec* s, pool* p);
    void* (*create_dir_config)(pool* p, char* dir);
    void* (*merge_dir_config)(pool* p, void* base, void* add);
    void* (*create_server_config)(pool* p, server_rec* s);
    void* (*merge_server_config)(pool* p, void* base, void* add);
    const command_rec* cmds;
    const handler_rec* handlers;

    int (*translate_handler)(request_rec* r);
    int (*ap_check_user_id)(request_rec* r);
    int (*auth_checker)(request_rec* r);
    int (*access_checker)(request_rec* r);
    int (*type_checker)(request_rec* r);
    int (*fixer_upper)(request_rec* r);
    int (*logger)(request_rec* r);
    int (*header_parser)(request_rec* r);

    void (*child_init)(server_rec* s, pool* p);
    void (*child_exit)(server_rec* s, pool* p);
    int (*post_read_request)(request_rec* r);
};

// The module's entry in a configuration vector (server, directory or request).
inline void* ap_get_module_config(void* configVector, const module* m) {
    return static_cast<void**>(configVector)[m->module_index];
}
inline void ap_set_module_config(void* configVector, const module* m, void* value) {
    static_cast<void**>(configVector)[m->module_index] = value;
}

// --- Server facts ------------------------------------------------------------------
// The server's version text, such as "Apache/1.3.42 (Unix)".
extern "C" const char* ap_get_server_version();
// Counts the server's restarts: 0 while the configuration is read at start-up.
extern "C" int ap_my_generation;

// --- The error log -------------------------------------------------------------------
#define APLOG_MARK __FILE__, __LINE__
inline constexpr int APLOG_ERR = 3;
inline constexpr int APLOG_NOTICE = 5;
inline constexpr int APLOG_NOERRNO = 8;  // or-ed into the level: do not append errno's text

extern "C" void ap_log_error(const char* file, int line, int level, const server_rec* s,
                             const char* fmt, ...) __attribute__((format(printf, 5, 6)));

// --- Request facts ----------------------------------------------------------------------
// "http" or "https" for the request.
extern "C" const char* ap_http_method(const request_rec* r);
// The authentication type that applies to the request, or null.
extern "C" const char* ap_auth_type(request_rec* r);

inline constexpr int REMOTE_NAME = 1;  // the name when lookups are on, else the address
extern "C" const char* ap_get_remote_host(conn_rec* c, void* dirConfig, int type);

// --- Time-outs ----------------------------------------------------------------------------
// A soft time-out marks the connection aborted when it fires instead of ending the process.
extern "C" void ap_soft_timeout(const char* name, request_rec* r);
extern "C" void ap_kill_timeout(request_rec* r);

// --- Client body --------------------------------------------------------------------------
inline constexpr int REQUEST_CHUNKED_DECHUNK = 2;  // accept a chunked body, handing out its data
// OK, or the HTTP status with which the server refuses the body.
extern "C" int ap_setup_client_block(request_rec* r, int readPolicy);
// Non-zero when there is a body to read.
extern "C" int ap_should_client_block(request_rec* r);
// Up to bufsiz body bytes: the count, 0 at the end, -1 on failure.
extern "C" long ap_get_client_block(request_rec* r, char* buffer, int bufsiz);

// --- Response ----------------------------------------------------------------------------
// Sends the status line and the outgoing headers.
extern "C" void ap_send_http_header(request_rec* r);
// The bytes written, fewer (or -1) when the client connection failed.
extern "C" int ap_rwrite(const void* buffer, int nbyte, request_rec* r);
// 0, or -1 when the buffered bytes could not be sent.
extern "C" int ap_rflush(request_rec* r);
