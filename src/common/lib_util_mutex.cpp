// The mutex wrapper and the name/value pair of lib_util.
#include "lib_util.h"

#include <pthread.h>
#include <cstdlib>
#include <cstring>

// Defined only here, so users of the header hold a pointer and cannot copy the lock.
struct CAPABILITY("mutex") Mutex {
    pthread_mutex_t handle;
};

Mutex* mutexCreate() {
    auto* mutex = static_cast<Mutex*>(malloc(sizeof(Mutex)));
    if (mutex == nullptr) return nullptr;
    if (pthread_mutex_init(&mutex->handle, nullptr) != 0) {
        free(mutex);
        return nullptr;
    }
    return mutex;
}

// The wrapper itself is where the analysis stops: it is the lock.
int mutexLock(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS { return pthread_mutex_lock(&mutex->handle); }

// Any nonzero answer, busy or an error, counts as not taken, and the caller must then not unlock.
bool mutexTryLock(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_trylock(&mutex->handle) == 0;
}

int mutexUnlock(Mutex* mutex) NO_THREAD_SAFETY_ANALYSIS {
    return pthread_mutex_unlock(&mutex->handle);
}

// The mutex must be unlocked and no longer in use by another thread.
void mutexDestroy(Mutex* mutex) {
    if (mutex == nullptr) return;
    pthread_mutex_destroy(&mutex->handle);
    free(mutex);
}

// Zeroed fields let the first replaceText free the old value without a check.
NvPair* nvpairCreate() { return static_cast<NvPair*>(calloc(1, sizeof(NvPair))); }

namespace {
// Copies before freeing, so a failed copy keeps the old text and text may be the field's own
// string. Null clears the field and also returns 0.
int replaceText(char** field, const char* text) {
    char* copy = text != nullptr ? strdup(text) : nullptr;
    if (text != nullptr && copy == nullptr) return 0;
    free(*field);
    *field = copy;
    return copy != nullptr ? 1 : 0;
}
}  // namespace

// Like every setter, 0 for a null pair.
int nvpairSetName(NvPair* pair, const char* text) {
    return pair != nullptr ? replaceText(&pair->name, text) : 0;
}

int nvpairSetValue(NvPair* pair, const char* text) {
    return pair != nullptr ? replaceText(&pair->value, text) : 0;
}

// The pair keeps ownership; the pointer is valid until the name is set again or the pair
// destroyed.
char* nvpairGetName(NvPair* pair) { return pair->name; }

char* nvpairGetValue(NvPair* pair) { return pair->value; }

int nvpairDestroy(void* pair) {
    auto* p = static_cast<NvPair*>(pair);
    if (p == nullptr) return 1;
    free(p->name);
    free(p->value);
    free(p);
    return 1;
}
