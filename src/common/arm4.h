// Our declarations of the ARM 4.0 C binding (The Open Group's Application
// Response Measurement interface) that the plug-in calls in an agent loaded
// at run time. Only the layouts and signatures the plug-in uses.
#pragma once

#include <cstdint>

extern "C" {

using arm_int16_t = int16_t;
using arm_int32_t = int32_t;
using arm_int64_t = int64_t;
using arm_boolean_t = int32_t;
using arm_error_t = int32_t;
using arm_charset_t = int32_t;
using arm_tran_status_t = int32_t;
using arm_app_start_handle_t = int64_t;
using arm_tran_start_handle_t = int64_t;
using arm_tran_block_handle_t = int64_t;
using arm_arrival_time_t = int64_t;

// Both lengths are part of the binary interface; the assertion at the end of the file stops the
// build when either changes.
inline constexpr int ARM_ID_LENGTH = 16;
inline constexpr int ARM_CORR_MAX_LENGTH = 512;

// Opaque bytes, copied by plain assignment. The struct has no operator==, so a comparison needs
// memcmp.
struct arm_id_t {
    unsigned char bytes[ARM_ID_LENGTH];
};
// Room for the longest correlator. The part in use can be shorter; arm_get_correlator_length_fn
// delivers its length.
struct arm_correlator_t {
    unsigned char opaque[ARM_CORR_MAX_LENGTH];
};

// Every sub-buffer starts with its format.
struct arm_subbuffer_t {
    // Tells the receiver which structure it was given, so that it can cast the pointer to the full
    // type. This works only while the header stays the first member.
    arm_int32_t format;
};
// Sub-buffers differ in size, so the array holds pointers to their headers, and count is the
// number of pointers.
struct arm_buffer4_t {
    arm_int32_t       count;
    arm_subbuffer_t** subbuffer_array;
};

// Each format goes with its own structure below. With 104 in front of an
// arm_subbuffer_app_identity_t, the receiver would read a uri that is not there.
inline constexpr arm_int32_t ARM_SUBBUFFER_ARRIVAL_TIME = 4;
inline constexpr arm_int32_t ARM_SUBBUFFER_APP_IDENTITY = 102;
inline constexpr arm_int32_t ARM_SUBBUFFER_TRAN_IDENTITY = 104;
inline constexpr arm_int32_t ARM_SUBBUFFER_TRAN_CONTEXT = 105;

// Where int64_t is aligned to 8 bytes, 4 bytes of padding follow the header and arrival_time sits
// at offset 8, so the structure must not be packed.
struct arm_subbuffer_arrival_time_t {
    arm_subbuffer_t    header;
    arm_arrival_time_t arrival_time;
};
// Holds pointers only: both strings must stay valid during the call they are passed to.
struct arm_property_t {
    const char* name;
    const char* value;
};
struct arm_subbuffer_app_identity_t {
    arm_subbuffer_t       header;
    arm_int32_t           identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t           context_name_count;
    const char* const*    context_name_array;
};
// Begins like the application's structure and adds uri at the end, hence a format of its own.
struct arm_subbuffer_tran_identity_t {
    arm_subbuffer_t       header;
    arm_int32_t           identity_property_count;
    const arm_property_t* identity_property_array;
    arm_int32_t           context_name_count;
    const char* const*    context_name_array;
    const char*           uri;
};
// Carries the values for the names in the transaction identity's context_name_array. They are
// matched by position: value 0 belongs to name 0.
struct arm_subbuffer_tran_context_t {
    arm_subbuffer_t    header;
    arm_int32_t        context_value_count;
    const char* const* context_value_array;
    const char*        uri;
};

// A bit for the flags argument. Given when a transaction starts, it binds the transaction to the
// calling thread without a separate arm_bind_thread_fn call.
inline constexpr arm_int32_t ARM_FLAG_BIND_THREAD = 2;
// The outcome passed when a transaction is stopped or reported. It shares int32_t with
// arm_error_t, so the compiler does not notice when the two are mixed up.
inline constexpr arm_tran_status_t ARM_STATUS_GOOD = 0;
inline constexpr arm_tran_status_t ARM_STATUS_ABORTED = 1;
inline constexpr arm_tran_status_t ARM_STATUS_FAILED = 2;
inline constexpr arm_tran_status_t ARM_STATUS_UNKNOWN = 3;

using arm_register_application_fn = arm_error_t (*)(const char*, const arm_id_t*, arm_int32_t,
                                                    const arm_buffer4_t*, arm_id_t*);
using arm_destroy_application_fn = arm_error_t (*)(const arm_id_t*, arm_int32_t, const arm_buffer4_t*);
using arm_start_application_fn = arm_error_t (*)(const arm_id_t*, const char*, const char*, arm_int32_t,
                                                 const arm_buffer4_t*, arm_app_start_handle_t*);
using arm_register_transaction_fn = arm_error_t (*)(const arm_id_t*, const char*, const arm_id_t*,
                                                    arm_int32_t, const arm_buffer4_t*, arm_id_t*);
using arm_start_transaction_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*,
                                                 const arm_correlator_t*, arm_int32_t,
                                                 const arm_buffer4_t*, arm_tran_start_handle_t*,
                                                 arm_correlator_t*);
using arm_stop_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_tran_status_t, arm_int32_t,
                                                const arm_buffer4_t*);
using arm_update_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_discard_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_block_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*,
                                                 arm_tran_block_handle_t*);
using arm_unblock_transaction_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_tran_block_handle_t,
                                                   arm_int32_t, const arm_buffer4_t*);
using arm_bind_thread_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_unbind_thread_fn = arm_error_t (*)(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*);
using arm_report_transaction_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*, arm_tran_status_t,
                                                  arm_int64_t, arm_int64_t, const arm_correlator_t*,
                                                  const arm_correlator_t*, arm_int32_t, const arm_buffer4_t*);
using arm_generate_correlator_fn = arm_error_t (*)(arm_app_start_handle_t, const arm_id_t*,
                                                   const arm_correlator_t*, arm_int32_t,
                                                   const arm_buffer4_t*, arm_correlator_t*);
using arm_get_correlator_length_fn = arm_error_t (*)(const arm_correlator_t*, arm_int16_t*);
using arm_get_correlator_flags_fn = arm_error_t (*)(const arm_correlator_t*, arm_int32_t, arm_boolean_t*);
using arm_get_arrival_time_fn = arm_error_t (*)(arm_arrival_time_t*);
using arm_get_error_message_fn = arm_error_t (*)(arm_charset_t, arm_error_t, char*);
using arm_is_charset_supported_fn = arm_error_t (*)(arm_charset_t, arm_boolean_t*);

}  // extern "C"

// The agent accesses these structures through pointers, so a smaller size would let it write past
// their end.
static_assert(sizeof(arm_id_t) == 16 && sizeof(arm_correlator_t) == 512);
