// Memory over many readings of a large plugin-cfg.xml, in one process: reads
// a file of about 1 MB again and again (two versions that differ in a weight,
// swapped in by atomic rename), forwards a few requests to a loopback back
// end after each reading, and samples the resident set size and the
// allocator's bytes in use. Both must stay flat once the first readings have
// warmed the allocator up.
//
//   reload_memory_bench [--readings N] [--requests R] [--size BYTES] [--every K]
//
// Prints one row every K readings and a closing line with the growth over
// the second half of the run; exits 1 when a reading or a request fails.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_files.h"
#include "forwarding_host.h"
#include "lib_util.h"
#include "qv_common.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_os.h"
#include "test_app_server.h"

namespace {

// Requests go to the first clusters only, so that their servers' pooled
// connections reach a steady number and only what the readings leave counts.
constexpr int REQUEST_CLUSTERS = 8;

struct Sample {
    long rssKiB;
    long inUseKiB;  // mallinfo2: arena bytes in use plus mmapped blocks
};

Sample sample() {
    Sample s{0, 0};
    FILE* statm = fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        long size = 0, resident = 0;
        if (fscanf(statm, "%ld %ld", &size, &resident) == 2)
            s.rssKiB = resident * (sysconf(_SC_PAGESIZE) / 1024);
        fclose(statm);
    }
    struct mallinfo2 m = mallinfo2();
    s.inUseKiB = (long)((m.uordblks + m.hblkhd) / 1024);
    return s;
}

// Clusters of three servers on the back end, each with its URI group and a
// route, until the text reaches `size` bytes. `weight` is s1's weight in
// every cluster, the only difference between the two versions.
std::string configText(size_t size, int port, int weight) {
    std::string text = "<?xml version=\"1.0\"?>\n<Config RefreshInterval=\"-1\">\n";
    text +=
        "  <VirtualHostGroup Name=\"default_host\"><VirtualHost Name=\"*:*\"/></VirtualHostGroup>\n";
    std::string routes;
    for (int c = 0; text.size() + routes.size() < size; ++c) {
        const std::string name = "cluster" + std::to_string(c);
        text += "  <ServerCluster Name=\"" + name + "\" RetryInterval=\"60\">\n";
        for (int s = 1; s <= 3; ++s) {
            text += "    <Server Name=\"" + name + "_s" + std::to_string(s) + "\" CloneID=\"c" +
                    std::to_string(c) + "s" + std::to_string(s) +
                    "\" ConnectTimeout=\"5\" ServerIOTimeout=\"30\" LoadBalanceWeight=\"" +
                    std::to_string(s == 1 ? weight : 2) +
                    "\">\n      <Transport Hostname=\"127.0.0.1\" Port=\"" + std::to_string(port) +
                    "\" Protocol=\"http\"/>\n    </Server>\n";
        }
        text += "  </ServerCluster>\n  <UriGroup Name=\"" + name + "_uris\">\n";
        for (int u = 0; u < 12; ++u)
            text += "    <Uri Name=\"/app" + std::to_string(c) + "/page" + std::to_string(u) +
                    "/*\"/>\n";
        text += "    <Uri Name=\"/app" + std::to_string(c) + "/*.jsp\"/>\n  </UriGroup>\n";
        routes += "  <Route ServerCluster=\"" + name + "\" UriGroup=\"" + name +
                  "_uris\" VirtualHostGroup=\"default_host\"/>\n";
    }
    return text + routes + "</Config>\n";
}

bool get(int cluster, int page) {
    return forwardGet("/app" + std::to_string(cluster) + "/page" + std::to_string(page) + "/x",
                      true);
}

long argument(int argc, char** argv, const char* name, long fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const long readings = argument(argc, argv, "--readings", 10000);
    const long requests = argument(argc, argv, "--requests", 2);
    const long size = argument(argc, argv, "--size", 1 << 20);
    const long every = argument(argc, argv, "--every", 500);

    TestAppServer app;
    if (!app.start()) {
        fprintf(stderr, "reload_memory_bench: cannot start the back end\n");
        return 1;
    }
    app.setRecording(false);
    TempDir dir;
    const std::string path = dir.file("plugin-cfg.xml");
    const std::string versions[2] = {dir.file("a.xml"), dir.file("b.xml")};
    int clusters = 0;
    for (int v = 0; v < 2; ++v) {
        std::string text = configText((size_t)size, app.port(), 1 + v);
        if (v == 0) {
            for (size_t at = 0; (at = text.find("<ServerCluster ", at)) != std::string::npos; ++at)
                ++clusters;
            printf("file: %zu bytes, %d clusters of 3 servers, %d routes\n", text.size(),
                   clusters, clusters);
        }
        if (!writeFileWithMtime(versions[v], text, 1'600'000'000 + v)) return 1;
    }

    // As the tool does: the core's mutexes and a log on standard error.
    Log* log = logCreate();
    configMutex = mutexCreate();
    logMutex = mutexCreate();
    reqMetricsMutex = mutexCreate();
    configFilename = strdup(path.c_str());
    if (log == nullptr || configMutex == nullptr || logMutex == nullptr ||
        reqMetricsMutex == nullptr || configFilename == nullptr)
        return 1;
    logSetLevel(log, LOG_ERROR);
    log->file = stderr;
    qvLog.store(log);
    TestHostCallbacks host;

    printf("%8s %10s %12s %10s\n", "reading", "RSS KiB", "in use KiB", "ms/reading");
    Sample half{0, 0};
    long failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < readings; ++i) {
        // a hard link renamed into place: the file gets the other version's inode
        const std::string next = dir.file("next.xml");
        if (link(versions[i % 2].c_str(), next.c_str()) != 0 ||
            rename(next.c_str(), path.c_str()) != 0) {
            fprintf(stderr, "reload_memory_bench: cannot swap the file in\n");
            return 1;
        }
        if (tolvaroUpdateConfig() != RC_OK) ++failures;
        for (long r = 0; r < requests; ++r)
            if (!get((int)((i * requests + r) % REQUEST_CLUSTERS), (int)(r % 12))) ++failures;
        if ((i + 1) % every == 0 || i + 1 == readings) {
            Sample s = sample();
            auto now = std::chrono::steady_clock::now();
            double ms = std::chrono::duration<double, std::milli>(now - start).count() / every;
            start = now;
            printf("%8ld %10ld %12ld %10.2f\n", i + 1, s.rssKiB, s.inUseKiB, ms);
            fflush(stdout);
        }
        if (i + 1 == readings / 2) half = sample();
    }
    Sample end = sample();
    const long second = readings - readings / 2;
    printf("second half (%ld readings): RSS %+ld KiB, in use %+ld KiB (%.1f bytes per reading); "
           "back-end connections opened: %d; failures: %ld\n",
           second, end.rssKiB - half.rssKiB, end.inUseKiB - half.inUseKiB,
           second > 0 ? (double)(end.inUseKiB - half.inUseKiB) * 1024.0 / (double)second : 0.0,
           app.acceptedConnections(), failures);

    configDestroy(qvConfig.exchange(nullptr));
    qvLog.store(&initialLog);
    log->file = nullptr;
    logClose(log);
    return failures == 0 ? 0 : 1;
}
