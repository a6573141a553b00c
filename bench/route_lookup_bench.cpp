// Route lookup over a loaded configuration, apart from the reading of the
// file: the time of one tolvaroFindServerGroup (and of the early
// tolvaroShouldHandleRequest) per probe, and the time of one reading.
//
//   route_lookup_bench [benchmark flags] CONFIG PROBES
//
// PROBES is the side file of bench/gen_large_config.py: host, port, URI,
// expected server group ("-" for none), expected route position, tab-separated.
// Every probe's answer is checked once before anything is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib_util.h"
#include "qv_common.h"
#include "qv_common_route.h"
#include "qv_config.h"
#include "qv_config_parser.h"
#include "qv_log.h"
#include "qv_request.h"
#include "qv_request_info.h"
#include "qv_server_group.h"

namespace {

struct Probe {
    std::string host;
    int port = 0;
    std::string uri;
    std::string cluster;  // "-": no route matches
};

// The file's Log element must not open a file here.
void dropLog(Log* log) {
    logClose(log);
}

Config* readConfig(const char* file) {
    ConfigParser* parser = configParserCreate(file);
    if (parser == nullptr) return nullptr;
    Config* config = nullptr;
    if (configParserParse(parser) != 0) config = configParserGetConfig(parser);
    configParserDestroy(parser, config == nullptr ? 1 : 0);
    return config;
}

std::vector<Probe> readProbes(const char* file) {
    std::vector<Probe> probes;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Probe p;
        std::string port;
        if (std::getline(fields, p.host, '\t') && std::getline(fields, port, '\t') &&
            std::getline(fields, p.uri, '\t') && std::getline(fields, p.cluster, '\t')) {
            p.port = std::stoi(port);
            probes.push_back(p);
        }
    }
    return probes;
}

// One request as the web-server adapter would describe it. The texts are
// writable copies: matching cuts the URI at a ';' for a moment.
struct ProbeRequest {
    explicit ProbeRequest(const Probe& probe, Config* config)
        : host(probe.host.begin(), probe.host.end()), uri(probe.uri.begin(), probe.uri.end()) {
        host.push_back('\0');
        uri.push_back('\0');
        requestInfoInit(&info);
        info.hostname = host.data();
        info.uri = uri.data();
        info.encodedUri = uri.data();
        info.method = method;
        info.port = probe.port;
        info.hostHeaderPort = probe.port;
        requestInit(&request);
        requestSetRequestInfo(&request, &info);
        requestSetConfig(&request, config);
    }
    std::vector<char> host;
    std::vector<char> uri;
    char method[4] = "GET";
    RequestInfo info;
    QVRequest request;
};

std::string answerOf(const Probe& probe, Config* config) {
    ProbeRequest r(probe, config);
    if (tolvaroFindServerGroup(&r.request) != RC_OK) return "-";
    const char* name = serverGroupGetName(requestGetServerGroup(&r.request));
    return name != nullptr ? name : "(none)";
}

void findServerGroup(benchmark::State& state, Probe probe, Config* config) {
    ProbeRequest r(probe, config);
    for (auto _ : state) {
        int rc = tolvaroFindServerGroup(&r.request);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(r.request.serverGroup);
    }
}

void shouldHandleRequest(benchmark::State& state, Probe probe, Config* config) {
    ProbeRequest r(probe, config);
    for (auto _ : state) {
        int rc = tolvaroShouldHandleRequest(&r.info);
        benchmark::DoNotOptimize(rc);
    }
}

void readWholeFile(benchmark::State& state, std::string file) {
    for (auto _ : state) {
        Config* config = readConfig(file.c_str());
        if (config == nullptr) {
            state.SkipWithError("the file could not be read");
            break;
        }
        state.PauseTiming();
        configDestroy(config);
        state.ResumeTiming();
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        fprintf(stderr, "usage: %s [benchmark flags] CONFIG PROBES\n", argv[0]);
        return 64;
    }
    configParserSetLogHook(&dropLog);
    configMutex = mutexCreate();
    logMutex = mutexCreate();
    reqMetricsMutex = mutexCreate();
    Config* config = readConfig(argv[1]);
    std::vector<Probe> probes = readProbes(argv[2]);
    if (config == nullptr || probes.empty()) {
        fprintf(stderr, "route_lookup_bench: cannot read %s or %s\n", argv[1], argv[2]);
        return 1;
    }
    // tolvaroShouldHandleRequest works on the published Config; requests
    // carry time 0, so the file is never looked at again.
    qvConfig.store(config);

    int wrong = 0;
    for (const Probe& p : probes) {
        std::string got = answerOf(p, config);
        if (got != p.cluster) {
            fprintf(stderr, "route_lookup_bench: %s:%d%s gives %s, not %s\n", p.host.c_str(),
                    p.port, p.uri.c_str(), got.c_str(), p.cluster.c_str());
            ++wrong;
        }
    }
    if (wrong != 0) return 1;

    benchmark::RegisterBenchmark("ReadConfig", readWholeFile, std::string(argv[1]))
        ->Unit(benchmark::kMillisecond);
    for (const Probe& p : probes) {
        std::string name = p.host + ":" + std::to_string(p.port) + p.uri;
        benchmark::RegisterBenchmark(("FindServerGroup/" + name).c_str(), findServerGroup, p,
                                     config)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("ShouldHandleRequest/" + name).c_str(),
                                     shouldHandleRequest, p, config)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qvConfig.store(nullptr);
    configDestroy(config);
    return 0;
}
