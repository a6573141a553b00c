// Configuration files for tests: a private temporary directory, and files
// written there with a chosen modification time.
#pragma once

#include <cstdint>
#include <string>

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes. path() is empty when it could not be made.
class TempDir {
   public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

   private:
    std::string path_;
};

// Replaces `path` with `text` whose modification time is `mtime` (seconds
// since the epoch). The text is written beside it and renamed into place, so
// a concurrent reader sees the old file or the new one, never half of one.
// True on success.
bool writeFileWithMtime(const std::string& path, const std::string& text, int64_t mtime);
