#include "log_capture.h"

#include <cstdio>

namespace {
// The log function has no user argument, so the active capture is process-wide.
std::mutex activeMutex;
LogCapture* active = nullptr;
}  // namespace

LogCapture::LogCapture(uint32_t level) {
    log_.fileName = nullptr;
    log_.level.store(level);
    log_.file = nullptr;
    log_.logFunc = &LogCapture::record;
    {
        std::lock_guard<std::mutex> g(activeMutex);
        active = this;
    }
    previous_ = qvLog.exchange(&log_);
}

LogCapture::~LogCapture() {
    qvLog.store(previous_);
    std::lock_guard<std::mutex> g(activeMutex);
    if (active == this) active = nullptr;
}

void LogCapture::record(int level, const char* format, va_list args) {
    char buffer[16384];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    std::string text = n < 0 ? std::string() : std::string(buffer, (size_t)n < sizeof buffer ? (size_t)n : sizeof buffer - 1);
    std::lock_guard<std::mutex> g(activeMutex);
    if (active == nullptr) return;
    std::lock_guard<std::mutex> g2(active->mutex_);
    active->lines_.push_back({level, std::move(text)});
}

std::vector<CapturedLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(l.text);
    return out;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

bool LogCapture::containsAt(int level, const std::string& text) const {
    for (const auto& l : lines())
        if (l.level == level && l.text == text) return true;
    return false;
}

int LogCapture::count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines())
        if (l.text == text) ++n;
    return n;
}

bool LogCapture::containsFragment(const std::string& fragment) const {
    for (const auto& l : lines())
        if (l.text.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.clear();
}

void LogCapture::setLevel(uint32_t level) { log_.level.store(level); }

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& l : lines()) {
        // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) on the chained form.
        out.append("[").append(std::to_string(l.level)).append("] ").append(l.text).append("\n");
    }
    return out;
}
