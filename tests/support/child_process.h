// Small helpers of the harnesses that start servers as child processes in
// directories of their own: whole-file reads, tree removal and bounded waits.
#pragma once

#include <sys/types.h>

#include <string>

// The whole file, or "" when it cannot be read.
std::string readWholeFile(const std::string& path);
// Removes `path` and everything below it; links are removed, not followed.
void removeTree(const std::string& path);
// The wait status of `pid` once it ended within `timeoutMs`, or -1 while it runs.
int waitForChild(pid_t pid, int timeoutMs);
