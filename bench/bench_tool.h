// What the application-server tools of bench/ share: their command-line
// look-up, and serving until the script stops them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "test_app_server.h"

// The word after the first `name` among argv[first..argc-1], or `fallback`
// (`first` is 2 for a tool whose argv[1] names a subcommand).
inline const char* benchToolArgValue(int argc, char** argv, const char* name, const char* fallback,
                                     int first = 1) {
    for (int i = first; i + 1 < argc; ++i)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// Call before any thread exists. The shell starts background jobs with SIGINT
// ignored: this takes the default back, then blocks SIGINT and SIGTERM so that
// every thread inherits the mask and only benchToolServeUntilStopped sees them.
// Returns the set it blocked.
inline sigset_t benchToolBlockStopSignals() {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    return stop;
}

// The answer to a path the tool does not serve.
inline ResponsePlan benchToolNotFound() {
    ResponsePlan plan;
    plan.status = 404;
    plan.reason = "Not Found";
    plan.body = "no such page\n";
    return plan;
}

// Starts `server` on loopback `port` (0: a free one), prints "NAME listening
// on 127.0.0.1:PORT" (the line the scripts wait for), waits for a signal of
// `stop`, then stops it. Returns the tool's exit status: 0, or 1 when it
// cannot listen (said on stderr, prefixed with `tool`).
inline int benchToolServeUntilStopped(TestAppServer& server, int port, const char* tool, const char* name,
                                      const sigset_t& stop) {
    if (!server.start((uint16_t)port)) {
        fprintf(stderr, "%s: cannot listen on 127.0.0.1:%d\n", tool, port);
        return 1;
    }
    printf("%s listening on 127.0.0.1:%u\n", name, (unsigned)server.port());
    fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    server.stop();
    return 0;
}
