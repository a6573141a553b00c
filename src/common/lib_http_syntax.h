// The syntax of HTTP/1.1 that the request writer, the response reader and the
// executor share: status lines, chunk sizes, Content-Length values, transfer
// codings and the standard reason phrases. One rule each, in one place, so
// that the plug-in never reads one message two ways.
#pragma once

#include <cstddef>
#include <cstdint>

// Splits a status line ("HTTP/1.1 200 OK", trimmed of its line end) in place.
// The reason phrase is optional: "HTTP/1.1 200" and "HTTP/1.1 200 " are
// valid, with an empty reason. A status code is three digits from 100 to 599
// followed by a blank or the end of the line; a sign, another length or text
// glued to it makes the code invalid.
// Returns the fields found: 0 for an empty line, 1 for a version without a
// valid code, 2 for a version and a code without a reason, 3 with a reason.
// *protocol, *code and *reason are set for what was found (*reason is "" with
// 2 fields, a reason of several words stays whole); *code is what the line
// held where it could be read as a number, 0 otherwise.
int httpSplitStatusLine(char* line, char** protocol, int* code, char** reason);

// The largest chunk size accepted: a chunk and its CR LF fit an int with the
// 3 spare bytes of a block buffer.
inline constexpr int HTTP_MAX_CHUNK_SIZE = 0x7FFFFFFC;

// A chunk-size line: hexadecimal digits only, then optional blanks, an
// optional ";" extension and the line end. True with the size in *size; false
// for anything else ("0x5", "5zz", a sign, no digits) or a size above
// HTTP_MAX_CHUNK_SIZE.
[[nodiscard]] bool httpParseChunkSize(const char* line, int* size);

// A Content-Length value: decimal digits, blanks around them allowed, that fit
// a non-negative 64-bit count. Signs, lists and trailing text are refused.
[[nodiscard]] bool httpParseContentLength(const char* text, int64_t* value);

// Walks the comma-separated transfer codings of one Transfer-Encoding value and
// leaves in *last / *length the last non-empty one (untouched when the value
// has none), so that calling it for every header in order finds the message's
// last coding.
void httpLastCoding(const char* value, const char** last, size_t* length);

// Whether the coding found by httpLastCoding is "chunked" (any case).
bool httpCodingIsChunked(const char* coding, size_t length);

// Whether the last coding of this one Transfer-Encoding value is "chunked":
// only then does the body end where the chunked framing says.
bool httpLastCodingIsChunked(const char* value);

// The standard reason phrase of a status code ("Not Found"), "" when none is
// registered. For answers whose server sent an empty reason.
const char* httpStandardReason(int code);
