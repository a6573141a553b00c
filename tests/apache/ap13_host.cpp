/*
 * Plays the server side of the Apache 1.3 module interface inside the test process, without
 * sockets: the ap_ functions a module calls, and the host that calls the module's hooks. Memory
 * belongs to pools, and clearing one runs its clean-ups and then frees its blocks. Each
 * request_rec and conn_rec sits in a box with a pointer to the host's state, which is how an ap_
 * function given only the record finds the test's specification and the response being built. A
 * host is configured and initialised, then the child is started, then run() takes requests through
 * the hooks and copies out the result. Log lines go to the host held in currentHost.
 */
#include "ap13_host.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// --- Pools and tables ------------------------------------------------------------

struct pool {
    struct Cleanup {
        void* data;
        void (*plain)(void*);
        void (*child)(void*);
    };
    // Blocks from malloc, released together when the pool is cleared and never one by one.
    std::vector<void*> blocks;
    std::vector<Cleanup> cleanups;
    // -1 means no limit, 0 refuses every allocation, and a positive count goes down by one with
    // each allocation let through.
    int failAfter = -1;
};

// Holds a vector, so it is made with new and needs the clean-up registered in ap13TableCreate to
// delete it; freeing pool blocks would not run its destructor.
struct table {
    pool* owner;
    std::vector<table_entry> entries;
    // A view of `entries`, refilled by each ap_table_elts call.
    array_header header;
};

namespace {

constexpr int MODULE_INDEX = 5;  // other modules come first, as in a real server
// Must stay above MODULE_INDEX, because the module's configuration is stored in the vector at that
// index: slot 5 of 0 to 7.
constexpr int CONFIG_SLOTS = 8;

// The host constructed last. It may be null, and then ap_log_error drops its text.
Ap13Host* currentHost = nullptr;

void deleteTable(void* data) {
    delete static_cast<table*>(data);
}

// Pool memory is not zeroed, so the slots are set to null here; a module then reads null until a
// configuration is stored.
void** configVector(pool* p) {
    auto* slots = static_cast<void**>(ap_palloc(p, (int)(sizeof(void*) * CONFIG_SLOTS)));
    for (int i = 0; i < CONFIG_SLOTS; ++i) slots[i] = nullptr;
    return slots;
}

const char* levelName(int level) {
    switch (level) {
        case APLOG_ERR:
            return "error";
        case APLOG_NOTICE:
            return "notice";
        default:
            return "other";
    }
}

}  // namespace

pool* ap13PoolCreate() {
    return new pool();
}

void ap13PoolClear(pool* p) {
    if (p == nullptr) return;
    // A clean-up may register more; run until none is left.
    while (!p->cleanups.empty()) {
        // Copied and removed before the call, because the clean-up may register another one and so
        // reallocate the vector.
        pool::Cleanup c = p->cleanups.back();
        p->cleanups.pop_back();
        if (c.plain != nullptr) c.plain(c.data);
    }
    // Blocks are freed only after all clean-ups have run, since those may still read pool memory.
    for (void* block : p->blocks) free(block);
    p->blocks.clear();
}

void ap13PoolDestroy(pool* p) {
    ap13PoolClear(p);
    delete p;
}

void ap13PoolFailAfter(pool* p, int count) {
    p->failAfter = count;
}

// The table itself does not come from ap_palloc, so an allocation limit on the pool does not stop
// its creation. The strings added to it do count.
table* ap13TableCreate(pool* p) {
    auto* t = new table();
    t->owner = p;
    ap_register_cleanup(p, t, &deleteTable, &ap_null_cleanup);
    return t;
}

// With failAfter at 2, two calls succeed while it goes to 1 and then 0, and the third returns
// null. The memory is not cleared.
extern "C" void* ap_palloc(pool* p, int size) {
    if (p == nullptr || size < 0) return nullptr;
    if (p->failAfter == 0) return nullptr;
    if (p->failAfter > 0) --p->failAfter;
    // A request for zero bytes still gets one byte, so a null result always means a refusal or a
    // failure.
    void* block = malloc(size > 0 ? (size_t)size : 1);
    if (block != nullptr) p->blocks.push_back(block);
    return block;
}

// Null comes back both for null text and for a refused allocation. The copy includes the
// terminator and lives until the pool is cleared.
extern "C" char* ap_pstrdup(pool* p, const char* text) {
    if (text == nullptr) return nullptr;
    size_t n = strlen(text);
    auto* copy = static_cast<char*>(ap_palloc(p, (int)n + 1));
    if (copy != nullptr) memcpy(copy, text, n + 1);
    return copy;
}

extern "C" void ap_register_cleanup(pool* p, void* data, void (*plain)(void*),
                                    void (*child)(void*)) {
    p->cleanups.push_back({data, plain, child});
}

extern "C" void ap_null_cleanup(void*) {}

// The caller's table is const, but the header inside it has to be brought up to date, hence the
// cast. The elements point straight into the vector, so adding or setting an entry can invalidate
// a header obtained earlier.
extern "C" const array_header* ap_table_elts(const table* t) {
    auto* mutableTable = const_cast<table*>(t);
    mutableTable->header.pool = t->owner;
    mutableTable->header.elt_size = (int)sizeof(table_entry);
    mutableTable->header.nelts = (int)t->entries.size();
    mutableTable->header.nalloc = (int)t->entries.capacity();
    mutableTable->header.elts = reinterpret_cast<char*>(mutableTable->entries.data());
    return &t->header;
}

// Names compare without regard to case, and among repeated names the one added first wins.
extern "C" const char* ap_table_get(const table* t, const char* key) {
    for (const table_entry& e : t->entries)
        if (e.key != nullptr && strcasecmp(e.key, key) == 0) return e.val;
    return nullptr;
}

// Removes every entry with this name and appends the new one, so the name moves to the end of the
// table. Removal drops only the entry; its strings stay in the pool, so `val` may be a value just
// read from this table.
extern "C" void ap_table_set(table* t, const char* key, const char* val) {
    t->entries.erase(
        std::remove_if(t->entries.begin(), t->entries.end(),
                       [&](const table_entry& e) { return strcasecmp(e.key, key) == 0; }),
        t->entries.end());
    ap_table_add(t, key, val);
}

// Keeps existing entries of the same name, which is how repeated headers survive. Name and value
// are copied into the table's pool.
extern "C" void ap_table_add(table* t, const char* key, const char* val) {
    t->entries.push_back({ap_pstrdup(t->owner, key), ap_pstrdup(t->owner, val)});
}

// --- Server facts and the error log -------------------------------------------------

int ap_my_generation = 0;

extern "C" const char* ap_get_server_version() {
    return "Apache/1.3.42 (Unix)";
}

extern "C" void ap_log_error(const char* /*file*/, int /*line*/, int level, const server_rec* /*s*/,
                             const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    char buffer[16384];
    int n = vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // vsnprintf returns the length the full text would have needed, so it is capped at what the
    // buffer holds: a message of 20000 characters is recorded as its first 16383. A negative
    // result gives an empty line.
    std::string text(buffer, n < 0 ? 0 : std::min((size_t)n, sizeof buffer - 1));
    if (currentHost != nullptr) currentHost->record(level, std::move(text));
}

// --- Requests ---------------------------------------------------------------------------

struct HostRequest::State {
    // The request as the module sees it, followed by the host's state for it;
    // the module's request_rec* leads back here.
    struct Box {
        // Must remain the first member: stateOf() casts a request_rec pointer to a Box pointer,
        // which works only while both have the same address.
        request_rec rec;
        State* state;
    };
    struct ConnBox {
        // First for the same reason as the request record, here for the conn_rec overload of
        // stateOf().
        conn_rec rec;
        State* state;
    };

    HostRequestSpec spec;
    pool* requestPool = nullptr;
    // The braces zero the whole record, so the fields that the constructor leaves alone read as
    // null or 0.
    Box request{};
    Box mainRequest{};  // the issuing request of a sub-request
    ConnBox connection{};
    HostResponse response;
    // How much of spec.body has been read; ap_get_client_block continues from here.
    size_t bodyOffset = 0;
    bool timerRunning = false;
    bool headSent = false;
    // Body bytes accepted so far, measured against spec.writeLimit.
    size_t written = 0;
};

namespace {

// Valid only for a record embedded in a Box. A request_rec copied elsewhere has no state pointer
// behind it.
HostRequest::State* stateOf(const request_rec* r) {
    return reinterpret_cast<const HostRequest::State::Box*>(r)->state;
}

HostRequest::State* stateOf(const conn_rec* c) {
    return reinterpret_cast<const HostRequest::State::ConnBox*>(c)->state;
}

// Keeps an absent value apart from an empty one: no value becomes null, while "" becomes an empty
// string.
char* dupOrNull(pool* p, const std::optional<std::string>& text) {
    return text ? ap_pstrdup(p, text->c_str()) : nullptr;
}

std::string textOf(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// Builds the connection first and then the request that points to it. State is on the heap, so the
// addresses stored between its members stay valid for the life of the request.
HostRequest::HostRequest(const HostRequestSpec& spec, server_rec* server) : state_(new State()) {
    State& s = *state_;
    s.spec = spec;
    pool* p = ap13PoolCreate();
    s.requestPool = p;

    conn_rec& c = s.connection.rec;
    s.connection.state = &s;
    c.pool = p;
    c.server = server;
    c.local_addr.sin_family = AF_INET;
    // Socket addresses hold port and address in network byte order, hence htons here and htonl
    // below.
    c.local_addr.sin_port = htons((uint16_t)spec.localPort);
    c.local_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.remote_ip = ap_pstrdup(p, spec.remoteIp.c_str());
    c.user = dupOrNull(p, spec.user);
    c.aborted = 0;

    request_rec& r = s.request.rec;
    s.request.state = &s;
    r.pool = p;
    r.connection = &c;
    r.server = server;
    r.protocol = ap_pstrdup(p, spec.protocol.c_str());
    r.hostname = dupOrNull(p, spec.hostname);
    r.request_time = time(nullptr);
    r.status = 200;
    r.method = ap_pstrdup(p, spec.method.c_str());
    r.headers_in = ap13TableCreate(p);
    r.headers_out = ap13TableCreate(p);
    r.subprocess_env = ap13TableCreate(p);
    r.notes = ap13TableCreate(p);
    // Added rather than set, so a name listed twice in the specification arrives as two headers in
    // that order.
    for (const auto& [name, value] : spec.headers)
        ap_table_add(r.headers_in, name.c_str(), value.c_str());
    for (const auto& [name, value] : spec.environment)
        ap_table_add(r.subprocess_env, name.c_str(), value.c_str());
    r.content_type = ap_pstrdup(p, spec.contentType.c_str());
    r.handler = dupOrNull(p, spec.handler);
    r.uri = ap_pstrdup(p, spec.uri.c_str());
    r.args = dupOrNull(p, spec.args);
    r.per_dir_config = configVector(p);
    r.request_config = configVector(p);
    // The main request is a copy taken while r.main is still null, so it does not point to itself.
    // It shares the pool, connection and tables with the sub-request but gets its own
    // request_config, so module data stored on one is not seen on the other.
    if (spec.subRequest) {
        s.mainRequest.state = &s;
        s.mainRequest.rec = r;
        s.mainRequest.rec.request_config = configVector(p);
        r.main = &s.mainRequest.rec;
    }
}

HostRequest::~HostRequest() {
    // The pool's clean-ups run here, while the state still exists; state_ is released only after
    // this body ends.
    ap13PoolDestroy(state_->requestPool);
}

request_rec* HostRequest::rec() {
    return &state_->request.rec;
}

HostResponse& HostRequest::response() {
    return state_->response;
}

// Turns pool strings into std::string, because the pool goes away with the request while the
// response is returned to the test. Calling it again replaces the earlier copy.
void HostRequest::collect() {
    State& s = *state_;
    request_rec& r = s.request.rec;
    HostResponse& out = s.response;
    out.status = r.status;
    out.statusLine = textOf(r.status_line);
    out.contentType = textOf(r.content_type);
    out.contentEncoding = textOf(r.content_encoding);
    out.contentLanguage = textOf(r.content_language);
    out.headersOut.clear();
    for (const table_entry& e : r.headers_out->entries) out.headersOut.emplace_back(e.key, e.val);
    out.timeoutLeftRunning = s.timerRunning;
}

extern "C" const char* ap_http_method(const request_rec* r) {
    return stateOf(r)->spec.scheme.c_str();
}

extern "C" const char* ap_auth_type(request_rec* r) {
    const auto& type = stateOf(r)->spec.authType;
    return type ? type->c_str() : nullptr;
}

// Without a configured name the answer is the address text, as when lookups are off.
extern "C" const char* ap_get_remote_host(conn_rec* c, void* /*dirConfig*/, int /*type*/) {
    const auto& name = stateOf(c)->spec.remoteHostName;
    return name ? name->c_str() : c->remote_ip;
}

extern "C" void ap_soft_timeout(const char* name, request_rec* r) {
    HostRequest::State* s = stateOf(r);
    s->response.timeouts.emplace_back(name);
    s->timerRunning = true;
}

extern "C" void ap_kill_timeout(request_rec* r) {
    stateOf(r)->timerRunning = false;
}

extern "C" int ap_setup_client_block(request_rec* r, int /*readPolicy*/) {
    HostRequest::State* s = stateOf(r);
    ++s->response.bodySetups;
    // A refusal leaves before the reading fields are set, and its HTTP status goes back to the
    // module as the result.
    if (s->spec.refuseBody != 0) return s->spec.refuseBody;
    r->read_chunked = s->spec.chunked ? 1 : 0;
    r->remaining = s->spec.chunked ? 0 : (long)s->spec.body.size();
    return OK;
}

// A chunked body has no length known in advance, so the answer for it is always 1. For a sized
// body it depends on the bytes still remaining.
extern "C" int ap_should_client_block(request_rec* r) {
    HostRequest::State* s = stateOf(r);
    return s->spec.chunked || r->remaining > 0 ? 1 : 0;
}

// Returns the number of bytes copied, 0 at the end of the body and -1 once the connection is
// aborted. With a chunked body of 10 bytes, chunkPiece 4 and abortAfterBodyBytes 6, a large buffer
// receives 4 bytes, then 2, then -1.
extern "C" long ap_get_client_block(request_rec* r, char* buffer, int bufsiz) {
    HostRequest::State* s = stateOf(r);
    if (r->connection->aborted) return -1;
    // Checked before the end of the body, so a limit equal to the body's length ends in -1 rather
    // than 0. The default limit, npos, is never reached.
    if (s->bodyOffset >= s->spec.abortAfterBodyBytes) {
        r->connection->aborted = 1;  // the soft time-out fired
        return -1;
    }
    size_t left = s->spec.body.size() - s->bodyOffset;
    size_t n = std::min(left, bufsiz > 0 ? (size_t)bufsiz : 0);
    if (s->spec.chunked && s->spec.chunkPiece > 0) n = std::min(n, s->spec.chunkPiece);
    if (s->spec.abortAfterBodyBytes != std::string::npos)
        n = std::min(n, s->spec.abortAfterBodyBytes - s->bodyOffset);
    memcpy(buffer, s->spec.body.data() + s->bodyOffset, n);
    s->bodyOffset += n;
    // Counting down makes ap_should_client_block answer 0 once a sized body has been read
    // completely.
    if (!s->spec.chunked) r->remaining -= (long)n;
    return (long)n;
}

extern "C" void ap_send_http_header(request_rec* r) {
    HostRequest::State* s = stateOf(r);
    ++s->response.headSentCount;
    s->headSent = true;
}

// Takes what still fits under writeLimit. With a limit of 10 and 8 bytes written, a write of 5
// appends 2, returns 2 and marks the connection aborted, so the next write returns -1. Filling the
// limit exactly does not abort.
extern "C" int ap_rwrite(const void* buffer, int nbyte, request_rec* r) {
    HostRequest::State* s = stateOf(r);
    if (nbyte < 0 || r->connection->aborted) return -1;
    // The inner minimum keeps the unsigned subtraction from going below zero.
    size_t room = s->spec.writeLimit == std::string::npos
                      ? (size_t)nbyte
                      : s->spec.writeLimit - std::min(s->written, s->spec.writeLimit);
    size_t n = std::min((size_t)nbyte, room);
    s->response.body.append(static_cast<const char*>(buffer), n);
    s->written += n;
    if (n < (size_t)nbyte) r->connection->aborted = 1;  // the client went away
    return (int)n;
}

extern "C" int ap_rflush(request_rec* r) {
    HostRequest::State* s = stateOf(r);
    ++s->response.flushes;
    return s->spec.failFlush ? -1 : 0;
}

// --- The host ------------------------------------------------------------------------------

Ap13Host::Ap13Host(module* m) : module_(m) {
    // Set before the module is first called, so lines it logs while creating its server
    // configuration already reach this host.
    currentHost = this;
    // The index has to be in place before createServerConfig, which stores the module's
    // configuration under it.
    bindModule();
    pconf_ = ap13PoolCreate();
    createServerConfig();
}

namespace {

// Maps the module and finds its record, as the server's module loader does.
module* loadModuleFile(const std::string& path, void** handle, std::string* error) {
    *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves function symbols during loading, so one that cannot be found is reported
    // here rather than at its first call.
    if (*handle == nullptr) {
        *error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
    auto* m = static_cast<module*>(dlsym(*handle, "ostrane_app_server_http_module"));
    if (m == nullptr) {
        *error = "the module record is not exported";
    } else if (m->version != MODULE_MAGIC_NUMBER_MAJOR || m->magic != MODULE_MAGIC_COOKIE) {
        *error = "not an Apache 1.3 module";
        m = nullptr;
    }
    // Both failures above meet here with their text already set. The record lies inside the mapped
    // file, so no pointer to it may be kept after dlclose.
    if (m == nullptr) {
        dlclose(*handle);
        *handle = nullptr;
        return nullptr;
    }
    m->dynamic_load_handle = *handle;
    return m;
}

}  // namespace

std::unique_ptr<Ap13Host> Ap13Host::load(const std::string& path, std::string* error) {
    void* handle = nullptr;
    module* m = loadModuleFile(path, &handle, error);
    if (m == nullptr) return nullptr;
    // The constructor already calls the module's create_server_config. The handle and path are
    // filled in afterwards, and only clearConfiguration needs them, to reload the module.
    std::unique_ptr<Ap13Host> host(new Ap13Host(m));
    host->handle_ = handle;
    host->path_ = path;
    return host;
}

Ap13Host::~Ap13Host() {
    // Shutdown: the configuration pool goes (the module's clean-ups run). The
    // server process would end here, so the module stays mapped until the exit.
    ap13PoolDestroy(pconf_);
    // Comes after the pool is destroyed, so lines logged by the clean-ups are still recorded. A
    // host made later keeps its place as the current one.
    if (currentHost == this) currentHost = nullptr;
    module_->module_index = -1;
}

// Repeated after each loading, because a fresh mapping brings a fresh record without this index.
void Ap13Host::bindModule() {
    module_->module_index = MODULE_INDEX;
    module_->next = nullptr;
}

// Allocates the server record from pconf_, so each clearing of that pool must be followed by
// another call, and pointers from server() do not outlive the clearing.
void Ap13Host::createServerConfig(bool poolRefuses) {
    server_ = static_cast<server_rec*>(ap_palloc(pconf_, (int)sizeof(server_rec)));
    server_->next = nullptr;
    server_->server_hostname = ap_pstrdup(pconf_, "www.example.test");
    server_->module_config = configVector(pconf_);
    if (module_->create_server_config == nullptr) return;
    // Applied only after the host's own allocations, so the refusals hit the module's
    // create_server_config alone. The limit is lifted right after that call.
    if (poolRefuses) ap13PoolFailAfter(pconf_, 0);
    void* config = module_->create_server_config(pconf_, server_);
    ap13PoolFailAfter(pconf_, -1);
    ap_set_module_config(server_->module_config, module_, config);
}

// An empty optional means the directive was accepted. The first command whose name matches,
// ignoring case, decides the result.
std::optional<std::string> Ap13Host::directive(const std::string& name, const char* arg) {
    for (const command_rec* cmd = module_->cmds; cmd != nullptr && cmd->name != nullptr; ++cmd) {
        if (strcasecmp(cmd->name, name.c_str()) != 0) continue;
        // Only commands permitted at server level are accepted, because the directive is always
        // given in the main server's context.
        if ((cmd->req_override & RSRC_CONF) == 0) return std::string("not allowed here");
        cmd_parms parms{cmd->cmd_data, RSRC_CONF, pconf_, pconf_, server_, cmd};
        const char* error = cmd->func(&parms, nullptr, arg);
        if (error == nullptr) return std::nullopt;
        return std::string(error);
    }
    return std::string("unknown directive");
}

void Ap13Host::init() {
    if (module_->init != nullptr) module_->init(server_, pconf_);
}

void Ap13Host::startUp(const std::optional<std::string>& configFile) {
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass uses the configuration made by the constructor; only the second has
        // something to clear.
        if (pass == 1) clearConfiguration();
        if (configFile) directive("TolvaroPluginConfig", configFile->c_str());
        init();
    }
}

void Ap13Host::clearConfiguration() {
    // The pool is cleared while the old module is still mapped, because its clean-ups are
    // functions inside that module.
    ap13PoolClear(pconf_);
    // A loaded module goes with the configuration and is loaded afresh.
    if (handle_ != nullptr) {
        dlclose(handle_);
        std::string error;
        module_ = loadModuleFile(path_, &handle_, &error);
        if (module_ == nullptr) {
            // The old module is already closed, so there is no record left to continue with and
            // the process stops.
            fprintf(stderr, "ap13 host: reloading %s failed: %s\n", path_.c_str(), error.c_str());
            abort();
        }
        bindModule();
    }
    // The old server record went with the pool, so a new one is made and the module's
    // configuration is created again.
    createServerConfig();
}

void Ap13Host::restart(const std::optional<std::string>& configFile) {
    // Raised before anything else, so the module's clean-ups, the directive and init all run under
    // the new generation.
    ++ap_my_generation;
    clearConfiguration();
    if (configFile) directive("TolvaroPluginConfig", configFile->c_str());
    init();
}

void Ap13Host::setGeneration(int generation) {
    ap_my_generation = generation;
}

void Ap13Host::childInit() {
    if (module_->child_init != nullptr) module_->child_init(server_, pconf_);
}

void Ap13Host::childExit() {
    if (module_->child_exit != nullptr) module_->child_exit(server_, pconf_);
}

// An exact match returns at once, even after a wildcard entry was seen, and its DECLINED is final.
// The wildcard is tried only when the loop finds no exact match.
int Ap13Host::invokeHandler(request_rec* r) {
    // A handler name is matched exactly; a content type also by "*/*".
    const char* name = r->handler != nullptr ? r->handler : r->content_type;
    const handler_rec* wildcard = nullptr;
    for (const handler_rec* h = module_->handlers; h != nullptr && h->content_type != nullptr;
         ++h) {
        if (strcasecmp(h->content_type, name) == 0) return h->handler(r);
        if (strcmp(h->content_type, "*/*") == 0) wildcard = h;
    }
    if (wildcard != nullptr && strchr(name, '/') != nullptr) return wildcard->handler(r);
    return DECLINED;
}

HostResponse Ap13Host::run(const HostRequestSpec& spec) {
    HostRequest request(spec, server_);
    request_rec* r = request.rec();
    HostResponse& out = request.response();
    // A marker that is not null, so a null file name after translation can only be the module's
    // doing.
    r->filename = ap_pstrdup(r->pool, "/unset");

    // Translation: the first translator that does not decline takes the request.
    out.translateResult = DECLINED;
    if (!spec.translatedElsewhere && module_->translate_handler != nullptr)
        out.translateResult = module_->translate_handler(r);
    if (spec.translatedElsewhere) r->filename = ap_pstrdup(r->pool, "/elsewhere");
    if (out.translateResult == DECLINED && !spec.translatedElsewhere)
        r->filename = ap_pstrdup(r->pool, ("/htdocs" + spec.uri).c_str());
    // Taken right after translation, before fix-ups or the content handler can change the field.
    out.filenameCleared = r->filename == nullptr;

    // The result is only recorded; the content handler runs whatever the fix-ups return.
    out.fixupsResult = module_->fixer_upper != nullptr ? module_->fixer_upper(r) : OK;

    out.handlerResult = invokeHandler(r);
    out.handlerCalled = true;
    if (out.handlerResult == DECLINED) {
        // The server's own handler: a static answer.
        out.serverHandled = true;
        r->status = 200;
        r->status_line = ap_pstrdup(r->pool, "200 OK");
        ap_send_http_header(r);
        ap_rwrite("static", 6, r);
    } else if (out.handlerResult != OK && out.handlerResult != DONE) {
        // The server answers with its error page for the status.
        r->status = out.handlerResult;
        ap_send_http_header(r);
        ap_rwrite("error page", 10, r);
    }

    // Only a main request is logged; a sub-request skips this phase.
    if (!spec.subRequest && module_->logger != nullptr) module_->logger(r);

    // The server's access log reads what the request holds after every module is done.
    request.collect();
    // Built after collect(), so it shows changes that the logger hook made to status, types or
    // headers.
    out.accessLog = std::string(r->method) + " " + r->uri + " " + std::to_string(r->status) + " [" +
                    out.statusLine + "] " + out.contentType + " " + out.contentEncoding + " " +
                    out.contentLanguage;
    for (const auto& [name, value] : out.headersOut) out.accessLog += " " + name + "=" + value;
    // `out` refers to the state of the local request, so the return copies it before that request
    // and its pool are destroyed.
    return out;
}

Ap13Host* Ap13Host::current() {
    return currentHost;
}

void Ap13Host::record(int level, std::string text) {
    // The low three bits carry the severity and APLOG_NOERRNO lies above them: an error logged
    // with the flag is 3 + 8 = 11, and 11 & 7 gives 3 again.
    int base = level & 7;
    if (echo_) fprintf(stderr, "[%s] %s\n", levelName(base), text.c_str());
    errorLog_.push_back({base, (level & APLOG_NOERRNO) != 0, std::move(text)});
}

// Compares the whole text, not a part of it, and `level` must be given without the APLOG_NOERRNO
// flag because the stored level has none.
bool Ap13Host::errorLogHas(int level, const std::string& text) const {
    for (const ErrorLogLine& line : errorLog_)
        if (line.level == level && line.text == text) return true;
    return false;
}

// Counts lines with exactly this text at every severity.
int Ap13Host::errorLogCount(const std::string& text) const {
    int n = 0;
    for (const ErrorLogLine& line : errorLog_)
        if (line.text == text) ++n;
    return n;
}

std::string Ap13Host::errorLogDump() const {
    std::string out;
    for (const ErrorLogLine& line : errorLog_)
        out += std::string("[") + levelName(line.level) + "] " + line.text + "\n";
    return out;
}
