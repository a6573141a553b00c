/*
 * Loads the ARM agent library at run time and hands out one table of its functions. loadArmLibrary
 * extends the search path variable, opens the library, resolves each function into a local table,
 * and publishes a pointer to the finished copy. armFunctions reads that pointer without a lock, so
 * callers see either null or a complete table. A failed attempt publishes nothing, which leaves
 * the next call free to start over.
 */
#include "lib_arm.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qv_log.h"

namespace {

constexpr char SYSTEM_DIRS[] = "/usr/lib:/lib";

// Serialises load attempts, including the read and rewrite of the environment variable; readers of
// the published table don't take it.
std::mutex loadMutex;
ArmFunctions loaded;                              // filled under loadMutex before it is published
std::atomic<const ArmFunctions*> published{nullptr};

// The agent's dependencies are looked for in the system directories too. The
// variable is written only when that changes its value: at most once per
// process, since a later reading finds the directories already there.
void updateOSLibpath() {
    // This pointer refers to the environment's own storage, so the new value is built in a
    // separate string before setenv replaces the entry.
    const char* current = getenv("LD_LIBRARY");
    if (current == nullptr) {
        if (setenv("LD_LIBRARY", SYSTEM_DIRS, 1) != 0)
            QV_ERROR("qv_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed.");
        return;
    }
    // Compares whole entries at the end of the value. "/opt/lib:/usr/lib:/lib" has 22 characters
    // and the suffix 13, so the character at index 8 must be ':', and nothing is written.
    // "/x/usr/lib:/lib" ends in the same text, but an 'x' precedes it, so the directories are
    // appended.
    const size_t length = strlen(current);
    const size_t dirs = sizeof SYSTEM_DIRS - 1;
    if (length >= dirs && strcmp(current + length - dirs, SYSTEM_DIRS) == 0 &&
        (length == dirs || current[length - dirs - 1] == ':'))
        return;
    std::string value;
    value.reserve(length + dirs + 1);
    value.append(current).append(":").append(SYSTEM_DIRS);
    if (setenv("LD_LIBRARY", value.c_str(), 1) != 0)
        QV_ERROR("qv_arm: updateOSLibpath: Setting the LD_LIBRARY for arm failed, could not append /usr/lib.");
}

// Stores the looked-up address in the slot, typed as the slot's own function pointer; a missing
// symbol leaves null there and returns false.
template <typename Fn>
bool resolve(void* handle, const char* name, Fn* slot) {
    *slot = reinterpret_cast<Fn>(dlsym(handle, name));
    return *slot != nullptr;
}

}  // namespace

int loadArmLibrary() {
    QV_TRACE("lib_arm: loadArmLibrary: In load armlibrary");
    // Fast path without the mutex. The second test, under the mutex, catches a load that another
    // thread finished while this one waited.
    if (published.load(std::memory_order_acquire) != nullptr) return 1;
    std::lock_guard<std::mutex> guard(loadMutex);
    if (published.load(std::memory_order_acquire) != nullptr) return 1;

    // Must come before dlopen. A failure to set the variable is only logged, and the load is still
    // attempted.
    updateOSLibpath();
    // The handle is never closed: transactions may be under way whenever a reading runs.
    void* handle = dlopen("libarm4.so", RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        QV_ERROR("lib_arm: loadArmLibrary: Failed to load arm library");
        return 0;
    }
    // Filled locally so that a missing function abandons this copy and leaves the shared table
    // untouched.
    ArmFunctions f{};
// The return leaves loadArmLibrary itself: the first missing function ends the attempt with 0, and
// the guard releases the mutex.
#define QV_ARM_RESOLVE(name, slot, message)   \
    if (!resolve(handle, #name, &f.slot)) {   \
        QV_ERROR("%s", message);              \
        return 0;                             \
    }
    QV_ARM_RESOLVE(arm_register_application, registerApplication, "qv_arm: loadArmLibrary: r_arm_register_application function undefined")
    QV_ARM_RESOLVE(arm_destroy_application, destroyApplication, "qv_arm: loadArmLibrary: r_arm_destroy_application function undefined")
    QV_ARM_RESOLVE(arm_start_application, startApplication, "qv_arm: loadArmLibrary: r_arm_start_application function undefined")
    QV_ARM_RESOLVE(arm_register_transaction, registerTransaction, "qv_arm: loadArmLibrary: r_arm_register_transaction function undefined")
    QV_ARM_RESOLVE(arm_start_transaction, startTransaction, "qv_arm: loadArmLibrary: r_arm_start_transaction function undefined")
    QV_ARM_RESOLVE(arm_stop_transaction, stopTransaction, "qv_arm: loadArmLibrary: r_arm_stop_transaction function undefined")
    QV_ARM_RESOLVE(arm_update_transaction, updateTransaction, "qv_arm: loadArmLibrary: r_arm_update_transaction function undefined")
    QV_ARM_RESOLVE(arm_discard_transaction, discardTransaction, "qv_arm: loadArmLibrary: r_arm_discard_transaction function undefined")
    QV_ARM_RESOLVE(arm_block_transaction, blockTransaction, "qv_arm: loadArmLibrary: r_arm_block_transaction function undefined")
    QV_ARM_RESOLVE(arm_unblock_transaction, unblockTransaction, "qv_arm: loadArmLibrary: r_arm_unblock_transaction function undefined")
    QV_ARM_RESOLVE(arm_bind_thread, bindThread, "qv_arm: loadArmLibrary: r_arm_bind_thread function undefined")
    QV_ARM_RESOLVE(arm_unbind_thread, unbindThread, "qv_arm: loadArmLibrary: r_arm_unbind_thread function undefined")
    QV_ARM_RESOLVE(arm_report_transaction, reportTransaction, "qv_arm: loadArmLibrary: r_arm_report_transaction function undefined")
    QV_ARM_RESOLVE(arm_generate_correlator, generateCorrelator, "qv_arm: loadArmLibrary: r_arm_generate_correlator function undefined")
    QV_ARM_RESOLVE(arm_get_correlator_length, getCorrelatorLength, "qv_arm: loadArmLibrary: r_arm_get_correlator_length function undefined")
    QV_ARM_RESOLVE(arm_get_correlator_flags, getCorrelatorFlags, "qv_arm: loadArmLibrary: r_arm_get_correlator_flags  function undefined")
    QV_ARM_RESOLVE(arm_get_arrival_time, getArrivalTime, "qv_arm: loadArmLibrary: r_arm_get_arrival_time function undefined")
    QV_ARM_RESOLVE(arm_get_error_message, getErrorMessage, "qv_arm: loadArmLibrary: r_arm_get_error_message function undefined")
    QV_ARM_RESOLVE(arm_is_charset_supported, isCharsetSupported, "qv_arm: loadArmLibrary: r_arm_is_charset_supported function undefined")
#undef QV_ARM_RESOLVE
    loaded = f;
    // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
    // the filled table. The table isn't written again afterwards, because later calls return
    // before reaching the copy.
    published.store(&loaded, std::memory_order_release);
    QV_DEBUG("lib_arm: loadArmLibrary: arm library loaded successfully");
    return 1;
}

const ArmFunctions* armFunctions() {
    return published.load(std::memory_order_acquire);
}
