// Route lookup over a loaded configuration, apart from the reading of the
// file: the time of one tolvaroFindServerGroup (and of the early
// tolvaroShouldHandleRequest) per probe, through the route index and through
// the walk over every route, and the time of one reading.
//
//   route_lookup_bench [benchmark flags] CONFIG PROBES [CONFIG PROBES...]
//
// PROBES is the side file of bench/gen_large_config.py: host, port, URI,
// expected server group ("-" for none), expected route position, tab-separated.
// Every probe's answer is checked once, with the index and with the walk,
// before anything is timed. Before the Google Benchmark runs, a table gives
// for every configuration the reading time (with the index build alone), the
// memory of its Config with and without the index, and the median and 99th
// percentile of one call over all probes, walk and index, in one run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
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
#include "qv_route_index.h"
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
    qvConfig.store(config);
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

size_t allocatedBytes() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;  // large blocks are mapped apart
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One configuration read twice: with its index, and with the index taken
// away so that matching walks the routes.
struct Loaded {
    std::string label;
    std::string file;
    Config* indexed = nullptr;
    Config* walked = nullptr;
    std::vector<Probe> probes;
    size_t configBytes = 0;  // the Config with its index
    size_t indexBytes = 0;
    double readMs = 0;   // one reading, index included (median)
    double indexMs = 0;  // the index build alone (median)
    int routes = 0;
};

bool load(Loaded& l) {
    size_t before = allocatedBytes();
    l.indexed = readConfig(l.file.c_str());
    l.configBytes = allocatedBytes() - before;
    l.walked = readConfig(l.file.c_str());
    if (l.indexed == nullptr || l.walked == nullptr || l.indexed->routeIndex == nullptr)
        return false;
    size_t withIndex = allocatedBytes();
    routeIndexDestroy(l.walked->routeIndex);
    l.walked->routeIndex = nullptr;
    l.indexBytes = withIndex - allocatedBytes();
    ListElement* cursor = nullptr;
    for (Route* r = configGetFirstRoute(l.indexed, &cursor); r != nullptr;
         r = configGetNextRoute(l.indexed, &cursor))
        ++l.routes;

    std::vector<double> reads;
    std::vector<double> builds;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        Config* c = readConfig(l.file.c_str());
        reads.push_back(millisecondsSince(start));
        if (c == nullptr) return false;
        start = std::chrono::steady_clock::now();
        RouteIndex* index = routeIndexCreate(c);
        builds.push_back(millisecondsSince(start));
        routeIndexDestroy(index);
        configDestroy(c);
    }
    l.readMs = medianOf(reads);
    l.indexMs = medianOf(builds);
    return true;
}

// Median and 99th percentile, in microseconds, of one call over all probes:
// batches of calls of one probe are timed, the batch sized so that it lasts
// a few microseconds, for about `budgetMs` in all.
template <typename Call>
std::pair<double, double> latency(std::vector<ProbeRequest>& requests, Call call, double budgetMs) {
    auto start = std::chrono::steady_clock::now();
    for (ProbeRequest& r : requests) call(r);  // warm up
    double perCallUs = millisecondsSince(start) * 1e3 / static_cast<double>(requests.size());
    int batch = std::clamp(static_cast<int>(4.0 / std::max(perCallUs, 1e-3)), 1, 256);
    std::vector<double> samples;
    start = std::chrono::steady_clock::now();
    while (millisecondsSince(start) < budgetMs || samples.size() < 200) {
        for (ProbeRequest& r : requests) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < batch; ++i) call(r);
            auto t1 = std::chrono::steady_clock::now();
            samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / batch);
        }
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void latencyTable(std::vector<Loaded>& all) {
    printf("| configuration | routes | reading (index build) | Config memory (index) |\n");
    printf("|---|---:|---:|---:|\n");
    for (const Loaded& l : all)
        printf("| %s | %d | %.1f ms (%.1f ms) | %.1f MiB (%.1f MiB, %.0f %%) |\n", l.label.c_str(),
               l.routes, l.readMs, l.indexMs, l.configBytes / 1048576.0, l.indexBytes / 1048576.0,
               100.0 * static_cast<double>(l.indexBytes) /
                   static_cast<double>(l.configBytes - l.indexBytes));
    printf("\n| configuration | function | walk median | walk p99 | index median | index p99 |\n");
    printf("|---|---|---:|---:|---:|---:|\n");
    for (Loaded& l : all) {
        for (int function = 0; function < 2; ++function) {
            std::pair<double, double> figures[2];
            for (int mode = 0; mode < 2; ++mode) {
                Config* config = mode == 0 ? l.walked : l.indexed;
                qvConfig.store(config);
                std::vector<ProbeRequest> requests;
                requests.reserve(l.probes.size());
                for (const Probe& p : l.probes) requests.emplace_back(p, config);
                if (function == 0)
                    figures[mode] = latency(
                        requests,
                        [](ProbeRequest& r) {
                            int rc = tolvaroFindServerGroup(&r.request);
                            benchmark::DoNotOptimize(rc);
                        },
                        400);
                else
                    figures[mode] = latency(
                        requests,
                        [](ProbeRequest& r) {
                            int rc = tolvaroShouldHandleRequest(&r.info);
                            benchmark::DoNotOptimize(rc);
                        },
                        400);
            }
            printf("| %s | %s | %.2f µs | %.2f µs | %.2f µs | %.2f µs |\n", l.label.c_str(),
                   function == 0 ? "tolvaroFindServerGroup" : "tolvaroShouldHandleRequest",
                   figures[0].first, figures[0].second, figures[1].first, figures[1].second);
        }
    }
    fflush(stdout);
    qvConfig.store(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc < 3 || argc % 2 != 1) {
        fprintf(stderr, "usage: %s [benchmark flags] CONFIG PROBES [CONFIG PROBES...]\n", argv[0]);
        return 64;
    }
    configParserSetLogHook(&dropLog);
    configMutex = mutexCreate();
    logMutex = mutexCreate();
    reqMetricsMutex = mutexCreate();

    std::vector<Loaded> all(static_cast<size_t>(argc - 1) / 2);
    for (size_t i = 0; i < all.size(); ++i) {
        Loaded& l = all[i];
        l.file = argv[1 + 2 * i];
        l.label = l.file.substr(l.file.find_last_of('/') + 1);
        l.probes = readProbes(argv[2 + 2 * i]);
        if (!load(l) || l.probes.empty()) {
            fprintf(stderr, "route_lookup_bench: cannot read %s or %s with its index\n",
                    argv[1 + 2 * i], argv[2 + 2 * i]);
            return 1;
        }
        int wrong = 0;
        for (Config* config : {l.indexed, l.walked}) {
            for (const Probe& p : l.probes) {
                std::string got = answerOf(p, config);
                if (got != p.cluster) {
                    fprintf(stderr, "route_lookup_bench: %s: %s:%d%s gives %s, not %s (%s)\n",
                            l.label.c_str(), p.host.c_str(), p.port, p.uri.c_str(), got.c_str(),
                            p.cluster.c_str(), config == l.indexed ? "index" : "walk");
                    ++wrong;
                }
            }
        }
        if (wrong != 0) return 1;
    }

    latencyTable(all);

    for (Loaded& l : all) {
        std::string prefix = all.size() > 1 ? l.label + "/" : "";
        benchmark::RegisterBenchmark((prefix + "ReadConfig").c_str(), readWholeFile, l.file)
            ->Unit(benchmark::kMillisecond);
        for (const Probe& p : l.probes) {
            std::string name = p.host + ":" + std::to_string(p.port) + p.uri;
            benchmark::RegisterBenchmark((prefix + "FindServerGroup/" + name).c_str(),
                                         findServerGroup, p, l.indexed)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "ShouldHandleRequest/" + name).c_str(),
                                         shouldHandleRequest, p, l.indexed)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "FindServerGroupWalk/" + name).c_str(),
                                         findServerGroup, p, l.walked)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((prefix + "ShouldHandleRequestWalk/" + name).c_str(),
                                         shouldHandleRequest, p, l.walked)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    qvConfig.store(nullptr);
    for (Loaded& l : all) {
        configDestroy(l.indexed);
        configDestroy(l.walked);
    }
    return 0;
}
