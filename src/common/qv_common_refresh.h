// Finding the configuration file from the environment. The refresh operations
// themselves (tolvaroCheckConfig, tolvaroUpdateConfig) and configLastModTime
// are declared with the request lifecycle in qv_common.h.
#pragma once

// Writes the path of plugin-cfg.xml into `buffer`: the value of
// OPX_PLUGIN_CONFIG_FILE when it is set and not empty, else
// "<base>/config/cells/plugin-cfg.xml" with OPX_HOME (or the default install
// directory) as the base. 1 when the path fits in `size` bytes and the file's
// status can be read; otherwise 0, logged at ERROR, with the buffer emptied
// when the file is missing.
[[nodiscard]] int tolvaroGetConfigFilename(char* buffer, int size);
