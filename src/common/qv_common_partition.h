// Fetching the partition tables that the application servers publish: the
// table request on a connection, and the fetch of a group's table by the first
// session request that needs one.
#pragma once

struct QVRequest;
struct Stream;

// Writes the table request ("GET /_QV/PT", the table version the plug-in holds
// or "-1") on the stream and sends it. 0, or RC_RETRY when it could not be
// written.
[[nodiscard]] int tolvaroGetDWLMTable(Stream* stream, const char* version);

// Fetches the current table for the request's group from one of its servers,
// trying each at most once, and stores it (dwlmUpdateTable) unless its version
// is the one held. Every connection it opens is closed after the answer or a
// failure, and every server it picks has its pick finished once. The request's
// server and transport are left as the last attempt set them.
void getPartitionTableForServerGroup(QVRequest* request);
