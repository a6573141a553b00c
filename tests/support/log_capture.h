// Captures the plug-in log for a test: installs a Log whose function records
// every message (level and formatted text, without the file-line prefix) and
// restores the previous qvLog when it goes out of scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "qv_log.h"

struct CapturedLine {
    int         level;
    std::string text;
};

class LogCapture {
public:
    explicit LogCapture(uint32_t level = LOG_TRACE);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    // Exact text match at any level / at the given level.
    bool contains(const std::string& text) const;
    bool containsAt(int level, const std::string& text) const;
    // Number of lines whose text is exactly `text`.
    int count(const std::string& text) const;
    // True when some line contains `fragment` as a substring.
    bool containsFragment(const std::string& fragment) const;
    void clear();
    void setLevel(uint32_t level);
    Log* log() { return &log_; }

    // All captured lines, one per line, for failure messages.
    std::string dump() const;

private:
    static void record(int level, const char* format, va_list args) QV_PRINTF(2, 0);

    Log  log_{};
    Log* previous_;
    mutable std::mutex mutex_;
    std::vector<CapturedLine> lines_;
};
