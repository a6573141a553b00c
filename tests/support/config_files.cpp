/*
 * Makes throwaway directories and puts files in place with a modification time the test chooses.
 */
#include "config_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

TempDir::TempDir() {
    std::error_code error;
    std::string base = std::filesystem::temp_directory_path(error).string();
    if (error) base = "/tmp";
    std::string pattern = base + "/tolvaro-XXXXXX";
    // mkdtemp fills in the X's within the string itself. On failure path_ stays empty, and the
    // destructor then removes nothing.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool writeFileWithMtime(const std::string& path, const std::string& text, int64_t mtime) {
    std::string staging = path + ".new";
    FILE* file = fopen(staging.c_str(), "w");
    if (file == nullptr) return false;
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose flushes, so a write error may show only here. The time is set after it, because a
    // later flush would change it again; the rename keeps it.
    if (fclose(file) != 0 || !written) return false;
    struct timespec times[2];
    times[0].tv_sec = (time_t)mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (utimensat(AT_FDCWD, staging.c_str(), times, 0) != 0) return false;
    return rename(staging.c_str(), path.c_str()) == 0;
}
