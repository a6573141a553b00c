// Feeds arbitrary back-end responses through the ESI request handler: the
// input is the page's response and then one response per request the
// processor sends (includes, alts), separated by 0xFE bytes, each read by the
// core's own response reader from a local socket. The first byte picks the
// client request's method and conditional headers. The response cache lives
// on from one input to the next, so later inputs meet what earlier ones left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "esi/esi.h"
#include "esi/esiCallbacks.h"
#include "esi/esiUtil.h"
#include "fuzz_stream.h"
#include "lib_htclient.h"
#include "lib_htrequest.h"
#include "lib_htresponse.h"
#include "lib_util.h"
#include "mpool.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_esi.h"
#include "qv_property.h"
#include "qv_request.h"
#include "qv_request_info.h"

namespace {

// The responses of the current input, handed out in order.
std::vector<std::string_view> segments;
size_t nextSegment = 0;

struct ClientSide {
    std::vector<std::pair<std::string, std::string>> headers;
    int headWrites = 0;
};

int getHeaders(RequestInfo* info, HtRequest* request, int) {
    for (auto& [name, value] : static_cast<ClientSide*>(info->callbackArg)->headers)
        htrequestSetHeader(request, name.c_str(), value.c_str());
    return 0;
}
int getExtendedInfo(RequestInfo*) {
    return 0;
}
int readBody(RequestInfo*, char*, int, int* bytesRead) {
    *bytesRead = 0;
    return 0;
}
int writeHeaders(RequestInfo* info, HtResponse*) {
    static_cast<ClientSide*>(info->callbackArg)->headWrites++;
    return 0;
}
int writeBody(RequestInfo*, const char*, int) {
    return 0;
}

HostCallbacks host = {getHeaders, getExtendedInfo, readBody, writeHeaders, writeBody, nullptr};

// Instead of a server: the next response of the input, read from a socket.
int exchange(void* r, int, int) {
    auto* request = static_cast<QVRequest*>(r);
    if (nextSegment >= segments.size()) return RC_SERVER_ERROR;
    std::string_view bytes = segments[nextSegment++];
    Stream* stream = fuzzServe(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (stream == nullptr) return RC_SERVER_ERROR;
    HtClient* client = requestGetClient(request);
    htclientSetStream(client, stream);
    htresponseInit(client->response);
    return htresponseRead(client->response, stream) != 0 ? RC_OK : RC_SERVER_ERROR;
}

EsiCallbacks table{};
Config* config = nullptr;

bool setUp() {
    fuzzInstallLog();
    qvLog.load()->level.store(LOG_DEBUG);
    qvCallbacks = &host;
    configMutex = mutexCreate();
    config = configCreate();
    if (configMutex == nullptr || config == nullptr) return false;
    Property* size = propertyCreate();
    propertySetName(size, "esiMaxCacheSize");
    propertySetValue(size, "64");
    configAddProperty(config, size);
    qvConfig.store(config);
    if (esiInitialize(config, LOG_DEBUG) == nullptr) return false;
    // the core's table, with the exchange served from the input
    table = esiCallBacks;
    table.tolvaroWriteRequestReadResponse = exchange;
    return esiUtilInit("QV-ESI", 10, LOG_DEBUG, &table) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    if (!ready) abort();
    if (size < 1 || size > 65536) return 0;
    const uint8_t flags = data[0];
    segments.clear();
    nextSegment = 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (size_t cut; (cut = rest.find('\xfe')) != std::string_view::npos; rest.remove_prefix(cut + 1))
        segments.push_back(rest.substr(0, cut));
    segments.push_back(rest);

    ClientSide client;
    client.headers = {{"Host", "shop.example"}};
    if (flags & 2) client.headers.push_back({"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"});
    if (flags & 4) client.headers.push_back({"If-None-Match", "\"x\""});
    if (flags & 8) client.headers.push_back({"Cookie", "sid=1"});

    RequestInfo info;
    requestInfoInit(&info);
    info.pool = mpoolCreate();
    if (info.pool == nullptr) return 0;
    info.hostname = mpoolStrdup(info.pool, "shop.example");
    info.method = mpoolStrdup(info.pool, (flags & 1) ? "HEAD" : "GET");
    info.uri = info.encodedUri = mpoolStrdup(info.pool, (flags & 16) ? "/p/q" : "/p");
    if (flags & 32) info.queryString = mpoolStrdup(info.pool, "id=7");
    info.callbackArg = &client;
    info.extRequestInfo.scheme = mpoolStrdup(info.pool, "http");

    QVRequest request;
    requestInit(&request);
    requestSetRequestInfo(&request, &info);
    requestSetConfig(&request, tolvaroGetConfig());
    if (tolvaroCreateClient(&request, 0, -1) == RC_OK) {
        int rc = esiHandleRequest(&request);
        // the handler never hands the host a status of its own making
        if (rc == RC_EXCHANGE_UNSEEN || rc == RC_DECLINED || rc < 0) abort();
        // a page that could not be built was not half written as a success
        if (rc != RC_OK && rc != RC_CLIENT_IO_ERROR && client.headWrites > 1) abort();
        if (rc != RC_OK) tolvaroCloseConnection(&request);
    }
    tolvaroEndRequest(&request);
    return 0;
}
