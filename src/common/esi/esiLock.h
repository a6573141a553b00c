// The ESI mutex wrapper and detached threads.
#pragma once

#include <pthread.h>

struct EsiLock {
    pthread_mutex_t mutex;  // non-recursive, default attributes
};

// The name describes the lock and is not kept; null when memory runs out.
[[nodiscard]] EsiLock* esiLockCreate(const char* name);
// The label names the calling operation ("cacheObtainObj") and has no effect.
// Obtaining tries the mutex a few times before it blocks.
void esiLockObtain(EsiLock* lock, const char* label);
void esiLockRelease(EsiLock* lock);
// Accepts null.
void esiLockDestroy(EsiLock* lock);

// Scope guard: obtains on construction, releases on every path out.
class EsiLockGuard {
   public:
    EsiLockGuard(EsiLock* lock, const char* label) : lock_(lock) { esiLockObtain(lock_, label); }
    ~EsiLockGuard() { esiLockRelease(lock_); }
    EsiLockGuard(const EsiLockGuard&) = delete;
    EsiLockGuard& operator=(const EsiLockGuard&) = delete;

   private:
    EsiLock* lock_;
};

using EsiThreadFunc = void* (*)(void* argument);

// Starts a detached thread running function(argument); its id, or 0 when it
// cannot be started.
[[nodiscard]] pthread_t esiThreadCreate(EsiThreadFunc function, void* argument);
// Nothing to do: threads are detached.
void esiThreadDestroy(pthread_t thread);
