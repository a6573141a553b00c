// The status codes of every core operation and of partition routing: the
// vocabulary that every layer shares, from the socket layer up.
#pragma once

// Status of every core operation. The numbers are fixed: the host adapter maps
// them to HTTP results and the failover logic tests them by value.
inline constexpr int RC_OK                 = 0;
inline constexpr int RC_DECLINED           = 1;
inline constexpr int RC_SERVER_ERROR       = 2;
inline constexpr int RC_RESOURCE_ERROR     = 3;
inline constexpr int RC_NOT_FOUND          = 4;
inline constexpr int RC_SYSTEM_ERROR       = 5;
inline constexpr int RC_BAD_REQUEST        = 6;
inline constexpr int RC_CLIENT_IO_ERROR    = 7;
inline constexpr int RC_SERVER_UNAVAILABLE = 8;
inline constexpr int RC_CONTENT_TOO_LARGE  = 9;
inline constexpr int RC_RETRY              = 10;
inline constexpr int RC_NO_RETRY           = 11;
inline constexpr int RC_UNTRUSTED_PROXY    = 12;
inline constexpr int RC_DOWN_NO_RETRY      = 13;
inline constexpr int RC_TIMEOUT_NO_RETRY   = 14;
inline constexpr int RC_TIMEOUT_DOWN       = 15;
inline constexpr int RC_NOT_HANDLED        = 16;
// Never leaves the core: the response's body failed before anything of it
// reached the client, so the exchange counts as failed and the request may
// go to another server (returned by tolvaroReplyToBrowser to its caller).
inline constexpr int RC_EXCHANGE_UNSEEN = 30;

// Partition-routing state of a request (RequestInfo dwlmStatus). 23 and 24 are
// also statuses that request execution returns after a partition-table fetch.
inline constexpr int DWLM_NONE               = 20;
inline constexpr int DWLM_SERVER_FOUND       = 21;
inline constexpr int DWLM_FETCH_TABLE        = 22;
inline constexpr int DWLM_TABLE_RECEIVED     = 23;
inline constexpr int DWLM_TABLE_NOT_RECEIVED = 24;
inline constexpr int DWLM_NO_SERVER          = 25;
inline constexpr int DWLM_RETRY_OTHER        = 26;

// The log level at which a failed request is reported: nothing (LOG_NOTHING)
// for a client that went away (7), ERROR for every other status.
int levelFor(int status);
