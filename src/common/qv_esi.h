// The core's side of the ESI processor: the callback table through which the
// processor reaches core requests, the request copies it makes for includes
// and monitors, and the initialisation that reads the ESI properties of each
// new configuration and picks the request handler.
#pragma once

#include "qv_common.h"

struct Config;
struct EsiCallbacks;
struct QVRequest;

// The table handed to the processor; its 45 entries in their fixed order.
extern const EsiCallbacks esiCallBacks;

// Copies into `target`: the request time, the server group, the virtual host
// group, the Host header and the private headers the source's forwarded
// request has (absent ones are skipped), and the affinity names. 0, or -1
// (logged) at the first field that cannot be copied.
[[nodiscard]] int copyReq(QVRequest* source, QVRequest* target);
// A fresh request (requestCreate) carrying the source's routing facts and
// private headers, reaching the same host request. Null on failure.
[[nodiscard]] QVRequest* myRequestCopy(QVRequest* source);
// A duplicate (requestDup) of the source with its routing facts; it carries
// no request body. End it with requestDestroy. Null on failure.
[[nodiscard]] QVRequest* myRequestDup(QVRequest* source);
// Gives the request's connection back to its transport's pool when it may
// serve again (the rule of the end of a request), else closes it.
void requestStreamEnd(QVRequest* request);
// The next piece of the response body (borrowed until the next read), or null
// with *length 0 at the end (at once for HEAD) and -1 on a failed read, after
// which the server's health has learned of the failure.
const char* readResponseBody(QVRequest* request, int* length);
// Shuts the connection's socket down and puts a dead socket in its place, so
// that the descriptor's number stays taken until the stream ends and closes
// it, once. Writes nothing in the stream: any thread may call it (a monitor
// being stopped). The result of putting the dead socket in place, 0 without one.
int killESISocket(QVRequest* request);

// Reads the ESI properties of `config` and (re)initialises the processor with
// the plug-in log's `logLevel`. The handler to install, or null for the
// standard one. Runs under the reload lock, never under configMutex (the
// monitors' lock must not be taken inside a core lock).
[[nodiscard]] RequestHandler esiInitialize(Config* config, int logLevel);
// esiInitialize for a Config a reading has just made, at the level of the
// plug-in log in force (ERROR while there is none).
[[nodiscard]] RequestHandler esiInitializeForReading(Config* config);
