// For tests that load our ARM agent as the plug-in does, by the loader's usual
// search: a test defines one ArmAgentOnPath at namespace scope, which runs
// the test binary again with the agent's directory on LD_LIBRARY_PATH (the
// loader reads it only at start). ARM_TEST_AGENT picks the variant ("whole",
// the default, or "lacking").
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

inline std::string armAgentDir() {
    const char* which = getenv("ARM_TEST_AGENT");
    return std::string(TOLVARO_BINARY_DIR) + "/tests/support/arm_agent/" +
           (which != nullptr ? which : "whole");
}

struct ArmAgentOnPath {
    ArmAgentOnPath() {
        const std::string want = armAgentDir();
        const char* path = getenv("LD_LIBRARY_PATH");
        if (path != nullptr && want == path) return;
        setenv("LD_LIBRARY_PATH", want.c_str(), 1);
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv("/proc/self/exe", argv.data());
    }
};
