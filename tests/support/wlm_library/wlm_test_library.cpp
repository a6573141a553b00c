// A workload-management library for tests. The servers of a request come from
// its "X-Wlm-Servers" header ("host:port:protocol,..."; protocol 2 is HTTPS);
// "X-Wlm-Result: decline" or "fail" makes it decline or fail the request.
// With WLM_TEST_RECORD naming a file it appends one line per call saying what
// it was given; WLM_TEST_INIT_RESULT sets what wplInit reports. Built once
// with and once without "wplHelloWorld" (WLM_TEST_NO_HELLO).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "qv_wlm.h"
#include "lib_htrequest.h"

#define WLM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The host names handed back live until this thread's next request.
thread_local std::string hostNames[WLM_MAX_SERVERS];

void record(const std::string& line) {
    const char* path = getenv("WLM_TEST_RECORD");
    if (path == nullptr) return;
    FILE* file = fopen(path, "a");
    if (file == nullptr) return;
    fprintf(file, "%s\n", line.c_str());
    fclose(file);
}

const char* text(const char* value) { return value != nullptr ? value : "(null)"; }

const char* header(const WlmInfo* info, const char* name) {
    for (int i = 0; i < info->numHeaders; ++i) {
        HtHeader* h = info->headers[i];
        if (h != nullptr && h->name != nullptr && strcasecmp(h->name, name) == 0) return h->value;
    }
    return nullptr;
}

bool zeroed(const WlmInfo* info) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(info->servers);
    for (size_t i = 0; i < sizeof info->servers; ++i)
        if (bytes[i] != 0) return false;
    return info->numServers == 0 && info->result == 0 && info->configFileName == nullptr;
}

}  // namespace

WLM_EXPORT void wplInit(WlmInfo* info) {
    const char* result = getenv("WLM_TEST_INIT_RESULT");
    info->result = result != nullptr ? atoi(result) : 0;
    record(std::string("init config=") + text(info->configFileName) +
           " result=" + std::to_string(info->result));
    if (info->log != nullptr) info->log(3, "wlm test library: initialised for %s", text(info->configFileName));
}

WLM_EXPORT void wplGetServerList(WlmInfo* info) {
    std::string seen = std::string("request uri=") + text(info->uri) + " host=" + text(info->hostname) +
                       " port=" + std::to_string(info->port) + " addr=" + text(info->remoteAddr) +
                       " scheme=" + std::to_string(info->scheme) + " zeroed=" +
                       (zeroed(info) ? "1" : "0") + " headers=";
    for (int i = 0; i < info->numHeaders; ++i) {
        HtHeader* h = info->headers[i];
        seen += std::string(i > 0 ? "|" : "") + text(h->name) + ":" + text(h->value);
    }
    record(seen);
    if (info->log != nullptr) {
        info->log(1, "wlm test library: level one for %s", text(info->uri));
        info->log(4, "wlm test library: level four for %s", text(info->uri));
    }

    const char* result = header(info, "X-Wlm-Result");
    if (result != nullptr && strcmp(result, "decline") == 0) {
        info->result = -1;
        return;
    }
    if (result != nullptr && strcmp(result, "fail") == 0) {
        info->result = 7;
        return;
    }
    const char* list = header(info, "X-Wlm-Servers");
    std::string rest = list != nullptr ? list : "";
    int count = 0;
    while (!rest.empty() && count < WLM_MAX_SERVERS) {
        size_t comma = rest.find(',');
        std::string item = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        size_t first = item.find(':');
        size_t second = item.find(':', first == std::string::npos ? first : first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        hostNames[count] = item.substr(0, first);
        WlmServerEntry& entry = info->servers[count];
        entry.hostname = hostNames[count].empty() ? nullptr : hostNames[count].c_str();
        entry.port = atoi(item.substr(first + 1, second - first - 1).c_str());
        entry.protocol = atoi(item.substr(second + 1).c_str());
        ++count;
    }
    const char* claimed = header(info, "X-Wlm-Count");  // a count that need not match the list
    info->numServers = claimed != nullptr ? atoi(claimed) : count;
    info->result = 0;
}

#ifndef WLM_TEST_NO_HELLO
WLM_EXPORT int wplHelloWorld() { return 42; }
#endif
