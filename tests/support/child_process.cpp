/*
 * Reads files, deletes directory trees and polls for a child's end, so that a hung child can't
 * block its caller forever.
 */
#include "child_process.h"

#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}
}  // namespace

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void removeTree(const std::string& path) {
    // Depth-first order empties a directory before remove() reaches it, as a non-empty one can't
    // be removed.
    nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int waitForChild(pid_t pid, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // Other failures, such as a child already reaped, return 0, which reads as exit status 0.
        if (done < 0 && errno != EINTR) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
