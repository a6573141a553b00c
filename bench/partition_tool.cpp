// partition_tool: the application server of bench/partition.sh.
//
//   partition_tool --port P --name NAME --pairs N --servers S [--body-size B]
//
// An application server (the test server of tests/support, recording off)
// that answers the partition table request ("GET /_QV/PT") with a table of N
// pairs, partition "P%05d" (k = 0 .. N-1) owned by clone "C%05d" of server
// (k mod S) + 1, version "1", the same on every server; every other page under
// /app/ gets B bytes (1024 by default) and an "X-Backend: NAME" header, so
// that the script can check who answered. "GET /_stats" (sent to the server
// directly) answers "fetches F pages R": the table requests and pages served.
// It prints "NAME listening on 127.0.0.1:PORT" once it serves and stops on
// SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_tool.h"
#include "test_app_server.h"

namespace {

std::string table(long pairs, long servers) {
    std::string text;
    text.reserve((size_t)pairs * 14);
    char pair[64];
    for (long k = 0; k < pairs; ++k) {
        snprintf(pair, sizeof pair, "%sP%05ld:C%05ld", k == 0 ? "" : ";", k, k % servers + 1);
        text += pair;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string name = benchToolArgValue(argc, argv, "--name", "s1");
    const int port = atoi(benchToolArgValue(argc, argv, "--port", "0"));
    const long pairs = atol(benchToolArgValue(argc, argv, "--pairs", "10000"));
    const long servers = atol(benchToolArgValue(argc, argv, "--servers", "4"));
    const long bodySize = atol(benchToolArgValue(argc, argv, "--body-size", "1024"));
    if (pairs < 0 || servers < 1 || bodySize < 0 || port < 0 || port > 65535) {
        fprintf(stderr, "partition_tool: bad arguments\n");
        return 64;
    }

    const sigset_t stop = benchToolBlockStopSignals();

    TestAppServer server;
    server.setRecording(false);
    server.setKeepBodies(false);

    ResponsePlan fetch;
    fetch.headers = {{"$QVPT", table(pairs, servers)}, {"_QV_HAPRT_WLMVERSION", "1"}};
    fetch.body = "table";
    server.setPathResponse("/_QV/PT", fetch);

    // Pages go through the path plans too (no handler call, no copy of the body).
    ResponsePlan page;
    page.headers = {{"Content-Type", "text/plain"}, {"X-Backend", name}};
    page.body = std::string((size_t)bodySize, 'x');
    server.setPathResponse("/app/page", page);

    server.setHandler([&server](const TestRequest& request) {
        ResponsePlan plan;
        if (request.target == "/_stats") {
            plan.body = "fetches " + std::to_string(server.requestCountForPath("/_QV/PT")) +
                        " pages " + std::to_string(server.requestCountForPath("/app/page")) + "\n";
        } else {
            plan = benchToolNotFound();
        }
        return plan;
    });
    return benchToolServeUntilStopped(server, port, "partition_tool", name.c_str(), stop);
}
