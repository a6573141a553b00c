// The core's boundary with the web server: the request lifecycle (start-up,
// one request from beginning to end, the connection's fate). It includes the
// headers of what the lifecycle is built on (the status codes, the host
// callback table, the configuration references, the handlers, reloads,
// routing, forwarding and the relay), so that a host or tool needs only this
// one; the lower layers include those headers themselves, never this one.
#pragma once

#include <cstddef>

#include "qv_common_config.h"
#include "qv_common_execute.h"
#include "qv_common_handler.h"
#include "qv_common_headers.h"
#include "qv_common_refresh.h"
#include "qv_common_relay.h"
#include "qv_common_route.h"
#include "qv_host.h"
#include "qv_log.h"
#include "qv_status_codes.h"

struct QVRequest;
struct RequestInfo;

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
