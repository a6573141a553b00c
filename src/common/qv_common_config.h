// The configuration references every request takes, and the process-wide
// state they live under: the configuration mutex, the request-metrics mutex
// and the configuration file's name.
#pragma once

#include <atomic>
#include <cstdint>

struct Config;
struct Mutex;

// Created by tolvaroInit (logMutex is declared with the log).
extern Mutex* configMutex;      // the current Config, reference counts, dead flags, reloads, requestHandler
extern Mutex* reqMetricsMutex;  // the request-metrics request counter

// Heap copy of the configuration file's path; set by tolvaroInit.
extern char* configFilename;

// The current configuration. Changed under configMutex; read by functions that
// need no reference (and so no lock) for a moment's look.
extern std::atomic<Config*> qvConfig;
// Modification time of the file when it was last read (or attempted).
extern std::atomic<int64_t> configLastModTime;

// Counted references to the current Config (under configMutex). A Config that
// has been replaced is destroyed by the release that drops its last reference.
// Get answers null, taking nothing, while no Config is loaded; release accepts null.
[[nodiscard]] Config* tolvaroGetConfig();
int tolvaroReleaseConfig(Config* config);
// One more counted reference to `config`, which the caller already holds one
// of (a duplicate request shares its source's Config but ends on its own).
// Released with tolvaroReleaseConfig; accepts null.
void tolvaroRetainConfig(Config* config);
