// Reloading the configuration file when it changed, and finding it from the
// environment.
#pragma once

struct Config;
struct RequestInfo;

// 1 when the file must be read again, judged at the request's arrival time.
int tolvaroCheckConfig(RequestInfo* requestInfo, Config* config);
// Reads the file if it changed and publishes the result; 0 on success or when
// nothing changed. The Config it replaces is marked dead.
[[nodiscard]] int tolvaroUpdateConfig();
// The reading of a request that found the file changed: as tolvaroUpdateConfig,
// except that when another thread is reading already it returns 0 at once and
// the request goes on with the published configuration. *published is 1 only
// when this call put a new configuration in place (so that one reading is
// reported once).
[[nodiscard]] int tolvaroRefreshConfig(int* published);

// Writes the path of plugin-cfg.xml into `buffer`: the value of
// OPX_PLUGIN_CONFIG_FILE when it is set and not empty, else
// "<base>/config/cells/plugin-cfg.xml" with OPX_HOME (or the default install
// directory) as the base. 1 when the path fits in `size` bytes and the file's
// status can be read; otherwise 0, logged at ERROR, with the buffer emptied
// when the file is missing.
[[nodiscard]] int tolvaroGetConfigFilename(char* buffer, int size);
