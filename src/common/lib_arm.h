// Loading the ARM 4.0 agent ("libarm4.so") and the table of its functions.
#pragma once

#include "arm4.h"

// The agent's functions, in the order they are resolved.
struct ArmFunctions {
    arm_register_application_fn  registerApplication;
    arm_destroy_application_fn   destroyApplication;
    arm_start_application_fn     startApplication;
    arm_register_transaction_fn  registerTransaction;
    arm_start_transaction_fn     startTransaction;
    arm_stop_transaction_fn      stopTransaction;
    arm_update_transaction_fn    updateTransaction;
    arm_discard_transaction_fn   discardTransaction;
    arm_block_transaction_fn     blockTransaction;
    arm_unblock_transaction_fn   unblockTransaction;
    arm_bind_thread_fn           bindThread;
    arm_unbind_thread_fn         unbindThread;
    arm_report_transaction_fn    reportTransaction;
    arm_generate_correlator_fn   generateCorrelator;
    arm_get_correlator_length_fn getCorrelatorLength;
    arm_get_correlator_flags_fn  getCorrelatorFlags;
    arm_get_arrival_time_fn      getArrivalTime;
    arm_get_error_message_fn     getErrorMessage;
    arm_is_charset_supported_fn  isCharsetSupported;
};

// Loads the agent once per process and keeps it: later calls return 1 at
// once. A failed load (no agent, or one lacking a function; logged) returns 0
// and is tried again by the next call. Before loading, "LD_LIBRARY" gets
// ":/usr/lib:/lib" appended (or is set to "/usr/lib:/lib") unless it already
// ends so, so readings and restarts never make it grow.
[[nodiscard]] int loadArmLibrary();

// The loaded agent's functions, or null before a load succeeded.
const ArmFunctions* armFunctions();
