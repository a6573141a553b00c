#include "esi/esiUtil.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_os.h"

std::atomic<const EsiCallbacks*> _esiCb{nullptr};
std::atomic<int32_t> _esiLogLevel{0};
std::atomic<int32_t> _maxIncludeDepth{10};
std::atomic<int64_t> _curTime{0};
constinit thread_local int esiLocksHeld = 0;
constinit thread_local bool esiLogPending = false;

namespace {

// A device name with its capability string. Records are published as one
// pointer so that a reader never pairs one name with another's capability
// string; every record made stays on the retained list until the process ends.
struct EsiDeviceNames {
    char* deviceName;       // owned
    char* capabilities;     // owned
    EsiDeviceNames* older;  // the record made before this one
};

std::atomic<EsiDeviceNames*> currentNames{nullptr};
EsiDeviceNames* retainedNames = nullptr;  // guarded by namesMutex
std::mutex namesMutex;

// Frees the retained records when the module is unloaded (a web server's
// restart) or the process ends: no request runs then.
struct RetainedNamesOwner {
    ~RetainedNamesOwner() {
        currentNames.store(nullptr, std::memory_order_relaxed);
        while (retainedNames != nullptr) {
            EsiDeviceNames* older = retainedNames->older;
            esiFree(retainedNames->deviceName);
            esiFree(retainedNames->capabilities);
            esiFree(retainedNames);
            retainedNames = older;
        }
    }
} retainedNamesOwner;

constexpr char ESI_VERSION_TOKEN[] = "\"ESI/1.0+\"";

EsiDeviceNames* namesFor(const char* deviceName);

// Messages kept while this thread holds an ESI lock: records of one level
// byte and a NUL-terminated text (each cut at 1023 bytes), one after the
// other. Freed at each flush, so that nothing outlives a thread.
constexpr size_t DEFERRED_MAX = 1 << 20;
thread_local char* deferredText = nullptr;
thread_local size_t deferredLength = 0;
thread_local size_t deferredCapacity = 0;
thread_local int deferredDropped = 0;

// The retained record for this name, or a new one; null when it cannot be built.
EsiDeviceNames* namesFor(const char* deviceName) {
    for (EsiDeviceNames* n = retainedNames; n != nullptr; n = n->older) {
        if (strcmp(n->deviceName, deviceName) == 0) return n;
    }
    auto* names = static_cast<EsiDeviceNames*>(esiMalloc(sizeof(EsiDeviceNames)));
    if (names == nullptr) return nullptr;
    names->deviceName = esiStrDup(deviceName);
    names->capabilities = names->deviceName != nullptr
                              ? esiStrJoin(names->deviceName, '=', ESI_VERSION_TOKEN)
                              : nullptr;
    if (names->deviceName == nullptr || names->capabilities == nullptr) {
        esiFree(names->deviceName);
        esiFree(names->capabilities);
        esiFree(names);
        return nullptr;
    }
    names->older = retainedNames;
    retainedNames = names;
    return names;
}

}  // namespace

int esiUtilInit(const char* deviceName, int maxIncludeDepth, int logLevel,
                const EsiCallbacks* callbacks) {
    _esiCb.store(callbacks, std::memory_order_release);
    _esiLogLevel.store(logLevel, std::memory_order_relaxed);
    ESI_TRACE("ESI: esiUtilInit enter");
    _maxIncludeDepth.store(maxIncludeDepth, std::memory_order_relaxed);
    if (deviceName == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(namesMutex);
        EsiDeviceNames* names = namesFor(deviceName);
        if (names == nullptr) return -1;
        currentNames.store(names, std::memory_order_release);
    }
    ESI_TRACE("ESI: esiUtilInit exit");
    return 0;
}

const char* esiGetMyName() {
    EsiDeviceNames* names = currentNames.load(std::memory_order_acquire);
    return names != nullptr ? names->deviceName : nullptr;
}

const char* esiGetMyCapabilities() {
    EsiDeviceNames* names = currentNames.load(std::memory_order_acquire);
    return names != nullptr ? names->capabilities : nullptr;
}

int esiGetMaxIncludeDepth() {
    return _maxIncludeDepth.load(std::memory_order_relaxed);
}

void* esiMalloc(size_t size) {
    void* block = calloc(1, size != 0 ? size : 1);
    if (block == nullptr) ESI_ERROR("ESI: esiMalloc: malloc failure");
    return block;
}

char* esiStrDup(const char* text) {
    if (text == nullptr) return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr) ESI_ERROR("ESI: esiStrdup: strdup failure");
    return copy;
}

void esiFree(void* block) {
    free(block);
}

char* esiStrJoin(const char* a, char c, const char* b) {
    if (a == nullptr || *a == '\0') return esiStrDup(b);
    if (b == nullptr || *b == '\0') return esiStrDup(a);
    size_t lengthA = strlen(a);
    size_t lengthB = strlen(b);
    auto* joined = static_cast<char*>(esiMalloc(lengthA + lengthB + 2));
    if (joined == nullptr) return nullptr;
    memcpy(joined, a, lengthA);
    joined[lengthA] = c;
    memcpy(joined + lengthA + 1, b, lengthB + 1);
    return joined;
}

const char* esiStrVal(const char* text) {
    return text != nullptr ? text : "null";
}

char* esiSkip(char* text, char c) {
    if (text == nullptr) return nullptr;
    char* at = strchr(text, c);
    if (at == nullptr || c == '\0') return nullptr;
    *at = '\0';
    return at + 1;
}

char** esiNameListCreate(const char* text) {
    if (text == nullptr) return nullptr;
    // count the words first: one pointer each, plus the terminating null
    size_t words = 0;
    size_t length = strlen(text);
    for (size_t i = 0; i < length;) {
        while (i < length && esiIsSpace((unsigned char)text[i])) ++i;
        if (i == length) break;
        ++words;
        while (i < length && !esiIsSpace((unsigned char)text[i])) ++i;
    }
    size_t arrayBytes = (words + 1) * sizeof(char*);
    auto* list = static_cast<char**>(esiMalloc(arrayBytes + length + 1));
    if (list == nullptr) return nullptr;
    char* out = reinterpret_cast<char*>(list) + arrayBytes;
    size_t word = 0;
    for (size_t i = 0; i < length;) {
        while (i < length && esiIsSpace((unsigned char)text[i])) ++i;
        if (i == length) break;
        list[word++] = out;
        while (i < length && !esiIsSpace((unsigned char)text[i])) *out++ = text[i++];
        *out++ = '\0';
    }
    list[word] = nullptr;
    return list;
}

void esiNameListDestroy(char** list) {
    esiFree(list);
}

int esiGetMyPid() {
    return (int)getpid();
}

void esiLogDeferred(int level, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    esiLogPending = true;
    size_t length = (size_t)n < sizeof line ? (size_t)n : sizeof line - 1;
    size_t needed = deferredLength + length + 2;
    if (needed > DEFERRED_MAX) {
        deferredDropped++;
        return;
    }
    if (needed > deferredCapacity) {
        size_t capacity = deferredCapacity != 0 ? deferredCapacity : 4096;
        while (capacity < needed) capacity *= 2;
        auto* grown = static_cast<char*>(realloc(deferredText, capacity));
        if (grown == nullptr) {
            deferredDropped++;
            return;
        }
        deferredText = grown;
        deferredCapacity = capacity;
    }
    deferredText[deferredLength] = (char)level;
    memcpy(deferredText + deferredLength + 1, line, length);
    deferredText[deferredLength + 1 + length] = '\0';
    deferredLength = needed;
}

void esiLogFlushDeferred() {
    esiLogPending = false;
    if (deferredLength == 0 && deferredDropped == 0) return;
    // take the queue first: a message written now is not deferred again
    char* text = deferredText;
    size_t length = deferredLength;
    int dropped = deferredDropped;
    deferredText = nullptr;
    deferredLength = deferredCapacity = 0;
    deferredDropped = 0;
    const EsiCallbacks* cb = _esiCb.load(std::memory_order_acquire);
    for (size_t at = 0; cb != nullptr && at < length;) {
        int level = text[at];
        const char* line = text + at + 1;
        EsiLogFunc entry = level == 1   ? cb->err
                           : level == 2 ? cb->warn
                           : level == 3 ? cb->stats
                           : level == 4 ? cb->detail
                           : level == 5 ? cb->debug
                                        : cb->trace;
        if (entry != nullptr) entry("%s", line);
        at += strlen(line) + 2;
    }
    free(text);
    if (dropped > 0)
        ESI_WARN("ESI: %d log messages made while an ESI lock was held were dropped", dropped);
}

void esiUpdateCurTime() {
    // every lookup with expiry comes here: write only when the second changed,
    // so that threads do not fight over the line holding _curTime
    int64_t now = osTime();
    if (_curTime.load(std::memory_order_relaxed) != now)
        _curTime.store(now, std::memory_order_relaxed);
}

int64_t esiGetCurTime() {
    return _curTime.load(std::memory_order_relaxed);
}
