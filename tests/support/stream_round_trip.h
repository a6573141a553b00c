// One plain HTTP exchange over a plug-in Stream, for tests of connections and
// their pool (the HTTP writer and reader are tested on their own).
#pragma once

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_rio.h"
#include "lib_stream.h"

// Sends one GET and reads its whole response (Content-Length framing); the
// body, or "<failed>".
inline std::string roundTrip(Stream* stream, const std::string& target) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n";
    if (writeBuffer(stream, request.data(), (int)request.size()) != (int)request.size()) return "<failed>";
    if (rflushout(stream->rio) != 1) return "<failed>";
    char line[1024];
    long length = -1;
    while (readLine(stream, line, sizeof line) != nullptr) {
        if (strncasecmp(line, "Content-Length:", 15) == 0) length = strtol(line + 15, nullptr, 10);
        if (strcmp(line, "\r\n") == 0) break;
    }
    if (length < 0) return "<failed>";
    std::string body((size_t)length, '\0');
    if (length > 0 && readBuffer(stream, body.data(), (int)length) != (int)length) return "<failed>";
    return body;
}
