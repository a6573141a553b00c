// The private headers that carry the client's facts to the application server,
// and the trusted-proxy check.
#pragma once

#include "qv_status_codes.h"


struct Config;
struct HtRequest;
struct QVRequest;
struct RequestInfo;

// Adds the private headers "$QVAT" ... "$QVSI" and "rmcorrelator", in that
// order, from the ExtRequestInfo to htRequest (which already holds the
// client's own headers).
// - trustedProxyEnable: non-zero only for a request that the trusted-proxy
//   check has let through; then "$QVRA" and "$QVRH" that the proxy sent are
//   kept. Otherwise any the client sent are replaced by the plug-in's own
//   values (or removed when there is none): only a trusted proxy names the client.
// - removeSpecialHeaders: the server group's setting; when on, a client's own
//   "rmcorrelator" is removed as its "$" headers were by the host.
// - config: the Config the request holds, for AppServerPortPreference.
// Always RC_OK: a header that cannot be added does not fail the request.
int tolvaroAddSpecialHeaders(RequestInfo* requestInfo, HtRequest* htRequest, int trustedProxyEnable,
                             int removeSpecialHeaders, Config* config);

// The value of "$QVSP": with AppServerPortPreference "webserverport" in
// `config` the listening port as decimal text in the request's pool, else the
// port the client's Host header named (ExtRequestInfo serverPort). Null (logged
// at ERROR) for a null RequestInfo or when the text cannot be made.
const char* tolvaroGetPortForAppServer(RequestInfo* requestInfo, Config* config);

// 0 when the request came through a trusted proxy, else 12.
[[nodiscard]] int checkIfRequestIsFromTrustedProxy(QVRequest* request);
