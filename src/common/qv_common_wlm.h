// Forwarding a request to the servers that the external workload-management
// library listed for it, in the library's order.
#pragma once

struct QVRequest;

// Walks the request's list (request->WLMInfo, filled by wlmExecute): each
// usable entry's transport comes from the transport cache and gets one
// attempt with a server's default time-outs (connect unbounded, I/O 900 s).
// An attempt that answered or cannot be repeated ends the walk with its
// status; a 503 ends it (as 0, relayed) only on the last entry; any other
// failure moves on. No server health is kept: the library owns the servers.
// Returns the status as tolvaroWriteRequestReadResponse does; an exhausted
// list gives the last attempt's status (11 when no entry could be tried).
[[nodiscard]] int tolvaroForwardByLibrary(QVRequest* request);
