#include "esi/esiLock.h"

#include "esi/esiUtil.h"

namespace {

constexpr int ESI_LOCK_SPINS = 64;

}  // namespace

EsiLock* esiLockCreate(const char* /*name*/) {
    auto* lock = static_cast<EsiLock*>(esiMalloc(sizeof(EsiLock)));
    if (lock == nullptr) return nullptr;
    if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
        esiFree(lock);
        return nullptr;
    }
    return lock;
}

void esiLockObtain(EsiLock* lock, const char* /*label*/) {
    // The caches hold their lock for a few hundred nanoseconds and a lookup
    // takes it twice (obtain, release): a short spin before sleeping in the
    // kernel saves most of the futex round trips when threads meet.
    for (int spin = 0; spin < ESI_LOCK_SPINS; ++spin) {
        if (pthread_mutex_trylock(&lock->mutex) == 0) {
            esiLocksHeld++;
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    pthread_mutex_lock(&lock->mutex);
    esiLocksHeld++;
}

void esiLockRelease(EsiLock* lock) {
    pthread_mutex_unlock(&lock->mutex);
    if (--esiLocksHeld == 0 && esiLogPending) esiLogFlushDeferred();
}

void esiLockDestroy(EsiLock* lock) {
    if (lock == nullptr) return;
    pthread_mutex_destroy(&lock->mutex);
    esiFree(lock);
}

pthread_t esiThreadCreate(EsiThreadFunc function, void* argument) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return 0;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread = 0;
    int rc = pthread_create(&thread, &attributes, function, argument);
    pthread_attr_destroy(&attributes);
    return rc == 0 ? thread : 0;
}

void esiThreadDestroy(pthread_t /*thread*/) {}
