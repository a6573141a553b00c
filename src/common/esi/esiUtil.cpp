#include "esi/esiUtil.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qv_os.h"

std::atomic<const EsiCallbacks*> _esiCb{nullptr};
std::atomic<int32_t> _esiLogLevel{0};
std::atomic<int32_t> _maxIncludeDepth{10};
std::atomic<int64_t> _curTime{0};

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

constexpr char ESI_VERSION_TOKEN[] = "\"ESI/1.0+\"";

EsiDeviceNames* namesFor(const char* deviceName);

}  // namespace

namespace {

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
