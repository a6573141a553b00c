// What the Apache adapters both make from their request records: the host and
// port the client addressed, the Base64 body of a PEM client certificate, and
// the start of a request's ARM transaction. No host API: each adapter reads
// and writes its own request record.
#pragma once

struct Mpool;
struct RequestInfo;

// The host and port the client addressed, from its Host header (`hostHeader`,
// null when absent) split by the text utilities' host-header parser with the
// request's `scheme` ("http" or "https"). For a missing header, `requestHost`
// (else `serverHost`) and `listeningPort` stand in; the listening port also
// replaces a header port outside 1..65535. The host goes to `buffer` (cut to
// size-1, always terminated), the port to *port. 1, or 0 for an unclosed '['
// or when a pointer the parser needs is null (both host names included).
[[nodiscard]] int hostCommonHostAndPort(const char* hostHeader, const char* scheme,
                                        const char* requestHost, const char* serverHost,
                                        int listeningPort, char* buffer, int size,
                                        int* port) noexcept;

// The Base64 body of a PEM text, made in `pool`: every line-feed-terminated
// line that holds no "-----" (the armour lines), joined without the line
// feeds; a last line without line feed is left out. Null for a null or empty
// text or when the pool refuses. The text is only read.
[[nodiscard]] char* hostCommonPemBody(Mpool* pool, const char* pem) noexcept;

// Starts the request's ARM transaction with the client's "arm_correlator"
// header (`incoming`, null when absent) as its parent. The correlator the
// adapter must set as the request's "arm_correlator" header for the
// application server, or null when the transaction did not start. The
// messages carry the adapters' "as_armStart" prefix.
[[nodiscard]] const char* hostCommonArmStart(RequestInfo* info, const char* incoming) noexcept;
