// The core's boundary with the web server: the process-wide globals of the
// core, the request lifecycle and the configuration references that every
// request takes. The status codes (qv_status.h) and the host callback table
// (qv_host.h) live below it, for the lower layers; this header includes both.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "qv_host.h"
#include "qv_log.h"
#include "qv_status_codes.h"

struct Config;
struct HtRequest;
struct HtResponse;
struct Mutex;
struct QVRequest;
struct RequestInfo;


// Created by tolvaroInit (logMutex is declared with the log).
extern Mutex* configMutex;      // the current Config, reference counts, dead flags, reloads, requestHandler
extern Mutex* reqMetricsMutex;  // the request-metrics request counter

// Heap copy of the configuration file's path; set by tolvaroInit.
extern char* configFilename;

// The handler every routed and prepared request is given to. Replaced only by
// a configuration load under configMutex; requests read it without a lock.
using RequestHandler = int (*)(QVRequest* request);
extern std::atomic<RequestHandler> requestHandler;

// The current configuration. Changed under configMutex; read by functions that
// need no reference (and so no lock) for a moment's look.
extern std::atomic<Config*> qvConfig;
// Modification time of the file when it was last read (or attempted).
extern std::atomic<int64_t> configLastModTime;

// Arguments of tolvaroInit.
struct InitInfo {
    const char* configFile;     // path of plugin-cfg.xml; borrowed
    const char* webServerName;  // the web server's name and version, for the banner; borrowed
};

// One-time start-up: copies the file name, creates the three global mutexes
// (configuration, log, request metrics, each replacing an earlier one) and
// loads the configuration. 0, 4 without a file name, 3 when the copy fails,
// 5 when a mutex cannot be created, else the loading status.
[[nodiscard]] int tolvaroInit(const InitInfo* initInfo);

// tolvaroInit for a later start in the same process (a web server's restart),
// given `previousText` (`length` bytes), the file as an earlier start read it.
// When the file cannot be read now, the reasons are logged as usual, and also
// written both to the host's log (the initial log's function) and to the log
// the Config names, and the Config is built from previousText instead:
// *keptPrevious becomes 1. configFilename and the recorded file version stay
// those of the file, so a refresh reads it again once it changes. A null
// previousText makes it tolvaroInit. Runs before any request; borrows the text.
[[nodiscard]] int tolvaroInitKeepingPrevious(const InitInfo* initInfo, const char* previousText,
                                             size_t length, int* keptPrevious);

// Handles one request end to end. Every path that has begun the request ends
// it exactly once, so the configuration reference and the pool never leak; a
// failed request also closes its connection instead of pooling it.
[[nodiscard]] int tolvaroHandleRequest(RequestInfo* requestInfo);

// Validates the request (a null hostname becomes "localhost"; a null uri or
// encodedUri gives 6 before any reference is taken), takes a reference to the
// current Config and reloads the file when it changed.
[[nodiscard]] int tolvaroBeginRequest(QVRequest* request);

// Returns the connection to its transport's pool when it is fit to serve
// another request (else closes it), destroys the request's pool and releases
// the Config reference. Safe to call on a request that never began. Always 0.
int tolvaroEndRequest(QVRequest* request);

// Drops the request's connection (the client's stream is destroyed).
void tolvaroCloseConnection(QVRequest* request);

// Whether the request's connection may serve another request: it is not
// marked closing, has no error or end of file, and the response in hand was
// read to its last byte. The rule by which tolvaroEndRequest pools a
// connection; 0 without a client or stream.
int tolvaroConnectionReusable(QVRequest* request);
// Clears the retrying flag of the request's server when this request's pick
// set it (under the group's mutex), as the end of a request does.
void tolvaroEndRetryProbe(QVRequest* request);

// The default request handler: forward, then relay. A client that stopped
// reading (7) is not a failure of the request.
[[nodiscard]] int tolvaroRequestHandler(QVRequest* request);
// Relays the response in hand; one that failed before any of it reached the
// client goes to another server (forwarded again and relayed), at most once per
// server of the group. The relay's status, never RC_EXCHANGE_UNSEEN (the failed
// exchange's classified status once no server is left); when forwarding again
// failed, that status, also in *forwardStatus (RC_OK otherwise).
[[nodiscard]] int tolvaroReplyResendingUnseen(QVRequest* request, int* forwardStatus);

// Counted references to the current Config (under configMutex). A Config that
// has been replaced is destroyed by the release that drops its last reference.
// Get answers null, taking nothing, while no Config is loaded; release accepts null.
[[nodiscard]] Config* tolvaroGetConfig();
int tolvaroReleaseConfig(Config* config);
// One more counted reference to `config`, which the caller already holds one
// of (a duplicate request shares its source's Config but ends on its own).
// Released with tolvaroReleaseConfig; accepts null.
void tolvaroRetainConfig(Config* config);

// 1 when the file must be read again, judged at the request's arrival time.
int tolvaroCheckConfig(RequestInfo* requestInfo, Config* config);
// Reads the file if it changed and publishes the result; 0 on success or when
// nothing changed. The Config it replaces is marked dead.
[[nodiscard]] int tolvaroUpdateConfig();
// The reading of a request that found the file changed: as tolvaroUpdateConfig,
// except that when another thread is reading already it returns 0 at once and
// the request goes on with the published configuration. *published is 1 only
// when this call put a new configuration in place (so that one reading is
// reported once).
[[nodiscard]] int tolvaroRefreshConfig(int* published);

// Route matching: records the server group, virtual host group and affinity
// names of the best route. 0, 6 (best route without a group) or 16 (no route).
[[nodiscard]] int tolvaroFindServerGroup(QVRequest* request);
// 0 when the request came through a trusted proxy, else 12.
[[nodiscard]] int checkIfRequestIsFromTrustedProxy(QVRequest* request);
// Builds the request's HtClient from the client's request.
[[nodiscard]] int tolvaroCreateClient(QVRequest* request, int removeSpecialHeaders, int postSizeLimit);
// Chooses a server, sends the request and reads the response head, failing over.
[[nodiscard]] int tolvaroWriteRequestReadResponse(QVRequest* request, int ioTimeoutOverride,
                                                  int useExistingStream);
// Relays the response head and body to the client.
[[nodiscard]] int tolvaroReplyToBrowser(QVRequest* request);
