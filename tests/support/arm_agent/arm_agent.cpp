// An ARM 4.0 agent for tests. With ARM_TEST_RECORD naming a file it appends
// one line per call with the arguments it was given (silent without it, for
// benchmarks). Its correlators are 2 length bytes (big-endian) and the
// transaction handle. Built once whole and once without
// arm_get_correlator_flags (ARM_TEST_LACK_FLAGS).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "arm4.h"

// C linkage keeps the plain function names that a by-name symbol lookup needs, and default
// visibility keeps them exported even when the build hides symbols.
#define ARM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Keeps the lines of threads in one process apart. Another process has its own mutex, so between
// processes only the append mode of the file helps.
std::mutex fileMutex;
// Unique within one process only: a forked child goes on from the copied value, so the same handle
// can appear under two process ids in the record.
std::atomic<int64_t> nextHandle{100};
// A counter, not a time: the first caller gets 1000, the next 1001, which makes recorded arrival
// times predictable.
std::atomic<int64_t> arrivalClock{1000};

// The environment is read once, on the first call, and the answer is kept, so the variable has to
// be set before this library is loaded. An empty value counts as unset.
const char* recordPath() {
    static const char* path = getenv("ARM_TEST_RECORD");
    return path != nullptr && path[0] != '\0' ? path : nullptr;
}
// Silent agents (benchmarks) build no text at all.
bool recording() { return recordPath() != nullptr; }

// Opens and closes the file for each line, so a line is on file as soon as the call returns, even
// if the process is killed later. The process id comes first, since several processes may share
// the file. When the file can't be opened the line is dropped and the ARM call still succeeds.
void record(const std::string& line) {
    const char* path = recordPath();
    if (path == nullptr) return;
    std::lock_guard<std::mutex> guard(fileMutex);
    FILE* file = fopen(path, "a");
    if (file == nullptr) return;
    fprintf(file, "%d %s\n", (int)getpid(), line.c_str());
    fclose(file);
}

// Building a std::string from a null pointer is undefined, so null arguments become a visible word
// here.
std::string text(const char* value) { return value != nullptr ? value : "(null)"; }

std::string hex(const unsigned char* bytes, int n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Bytes 0 and 10 give 10; the count includes the two length bytes themselves. The correlator must
// not be null.
int correlatorLength(const arm_correlator_t* c) { return (c->opaque[0] << 8) | c->opaque[1]; }

// What the sub-buffers of a buffer hold, in order.
std::string describe(const arm_buffer4_t* buffer) {
    if (buffer == nullptr) return "none";
    std::string out;
    // Each entry is written as its format number, a colon and its content, with ";" between
    // entries. A buffer with no entries gives an empty text, unlike the "none" of a missing
    // buffer.
    for (int i = 0; i < buffer->count; ++i) {
        const arm_subbuffer_t* sub = buffer->subbuffer_array[i];
        out += (i > 0 ? ";" : "") + std::to_string(sub->format) + ":";
        // The format number is the only sign of which larger structure the entry really is, so
        // each cast must stay under its own case.
        switch (sub->format) {
            case ARM_SUBBUFFER_ARRIVAL_TIME:
                out += std::to_string(reinterpret_cast<const arm_subbuffer_arrival_time_t*>(sub)->arrival_time);
                break;
            case ARM_SUBBUFFER_APP_IDENTITY: {
                auto* id = reinterpret_cast<const arm_subbuffer_app_identity_t*>(sub);
                // Pairs follow each other without a separator: a=1 and b=2 come out as "a=1b=2".
                for (int p = 0; p < id->identity_property_count; ++p)
                    out += text(id->identity_property_array[p].name) + "=" + text(id->identity_property_array[p].value);
                break;
            }
            case ARM_SUBBUFFER_TRAN_IDENTITY: {
                auto* id = reinterpret_cast<const arm_subbuffer_tran_identity_t*>(sub);
                for (int n = 0; n < id->context_name_count; ++n)
                    out += (n > 0 ? "," : "") + text(id->context_name_array[n]);
                break;
            }
            case ARM_SUBBUFFER_TRAN_CONTEXT: {
                auto* context = reinterpret_cast<const arm_subbuffer_tran_context_t*>(sub);
                for (int n = 0; n < context->context_value_count; ++n)
                    out += (n > 0 ? "|" : "") + text(context->context_value_array[n]);
                // The uri part is written even when there is none: values a and b without a URI
                // give "a|b uri=(null)".
                out += " uri=" + text(context->uri);
                break;
            }
            // An unknown format keeps its number in the record, so a test still sees that the
            // entry was passed.
            default:
                out += "?";
        }
    }
    return out;
}

// The id depends on the tag alone, so two registrations of the same kind get equal ids whatever
// their names. Tag 0xA1 prints as A1, fourteen 00 bytes and 01.
void makeId(arm_id_t* id, unsigned char tag) {
    memset(id, 0, sizeof *id);
    id->bytes[0] = tag;
    id->bytes[15] = 1;
}

// Runs while the library is being loaded, before a caller can reach an entry point, so the record
// shows a load even when no ARM call follows.
__attribute__((constructor)) void loaded() {
    if (recording()) record("load LD_LIBRARY=" + text(getenv("LD_LIBRARY")));
}

}  // namespace

ARM_EXPORT arm_error_t arm_register_application(const char* name, const arm_id_t* input, arm_int32_t flags,
                                                const arm_buffer4_t* buffer, arm_id_t* out) {
    makeId(out, 0xA1);
    // The arguments of record() are built before it is entered, so its own check would come too
    // late to save that work; hence the test here and in the other recording functions.
    if (recording()) record("register_application name=" + text(name) + " input=" + (input ? "id" : "none") +
           " flags=" + std::to_string(flags) + " buffer=" + describe(buffer) +
           " LD_LIBRARY=" + text(getenv("LD_LIBRARY")));
    return 0;
}
ARM_EXPORT arm_error_t arm_destroy_application(const arm_id_t* id, arm_int32_t flags, const arm_buffer4_t*) {
    if (recording()) record("destroy_application id=" + hex(id->bytes, 16) + " flags=" + std::to_string(flags));
    return 0;
}
// The handle is the same for each start, so transactions started with it are recorded with app=7.
ARM_EXPORT arm_error_t arm_start_application(const arm_id_t*, const char* group, const char* instance,
                                             arm_int32_t flags, const arm_buffer4_t*, arm_app_start_handle_t* out) {
    *out = 7;
    if (recording()) record("start_application group=" + text(group) + " instance=" + text(instance) +
           " flags=" + std::to_string(flags));
    return 0;
}
ARM_EXPORT arm_error_t arm_register_transaction(const arm_id_t*, const char* name, const arm_id_t*, arm_int32_t flags,
                                                const arm_buffer4_t* buffer, arm_id_t* out) {
    // A tag other than the application's lets a reader of the record tell the two kinds of id
    // apart.
    makeId(out, 0xB2);
    if (recording()) record("register_transaction name=" + text(name) + " flags=" + std::to_string(flags) +
           " buffer=" + describe(buffer));
    return 0;
}
ARM_EXPORT arm_error_t arm_start_transaction(arm_app_start_handle_t app, const arm_id_t*, const arm_correlator_t* parent,
                                             arm_int32_t flags, const arm_buffer4_t* buffer,
                                             arm_tran_start_handle_t* out, arm_correlator_t* current) {
    // fetch_add returns the value before the addition, so the first transaction of a process gets
    // 100.
    const int64_t handle = nextHandle.fetch_add(1);
    *out = handle;
    memset(current, 0, sizeof *current);
    current->opaque[0] = 0;
    current->opaque[1] = 10;
    // Writes the handle with its highest byte first, shifting by 56 down to 0. Handle 100 (0x64)
    // gives the correlator 000A0000000000000064: length 10, then eight handle bytes.
    for (int i = 0; i < 8; ++i) current->opaque[2 + i] = (unsigned char)(handle >> (56 - 8 * i));
    // The parent is printed for as many bytes as its own length field says, so a correlator handed
    // out earlier appears in the same form as in its "current=" and the two lines can be matched.
    if (recording()) record("start_transaction app=" + std::to_string(app) + " handle=" + std::to_string(handle) +
           " flags=" + std::to_string(flags) + " parent=" +
           (parent != nullptr ? hex(parent->opaque, correlatorLength(parent)) : "none") +
           " buffer=" + describe(buffer) + " current=" + hex(current->opaque, 10));
    return 0;
}
ARM_EXPORT arm_error_t arm_stop_transaction(arm_tran_start_handle_t handle, arm_tran_status_t status, arm_int32_t,
                                            const arm_buffer4_t*) {
    if (recording()) record("stop_transaction handle=" + std::to_string(handle) + " status=" + std::to_string(status));
    return 0;
}
// Updates and discards succeed without leaving a line, so a test can't see them in the record.
ARM_EXPORT arm_error_t arm_update_transaction(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*) { return 0; }
ARM_EXPORT arm_error_t arm_discard_transaction(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*) { return 0; }
// The block handle follows from the transaction: 100 gives 1000. The unblock line prints both
// numbers, which shows whether the caller kept the pair together.
ARM_EXPORT arm_error_t arm_block_transaction(arm_tran_start_handle_t handle, arm_int32_t, const arm_buffer4_t*,
                                             arm_tran_block_handle_t* out) {
    *out = handle * 10;
    if (recording()) record("block_transaction handle=" + std::to_string(handle));
    return 0;
}
ARM_EXPORT arm_error_t arm_unblock_transaction(arm_tran_start_handle_t handle, arm_tran_block_handle_t block,
                                               arm_int32_t, const arm_buffer4_t*) {
    if (recording()) record("unblock_transaction handle=" + std::to_string(handle) + " block=" + std::to_string(block));
    return 0;
}
ARM_EXPORT arm_error_t arm_bind_thread(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*) { return 0; }
ARM_EXPORT arm_error_t arm_unbind_thread(arm_tran_start_handle_t, arm_int32_t, const arm_buffer4_t*) { return 0; }
ARM_EXPORT arm_error_t arm_report_transaction(arm_app_start_handle_t, const arm_id_t*, arm_tran_status_t, arm_int64_t,
                                              arm_int64_t, const arm_correlator_t*, const arm_correlator_t*,
                                              arm_int32_t, const arm_buffer4_t*) { return 0; }
// Reports success but leaves the output correlator untouched.
ARM_EXPORT arm_error_t arm_generate_correlator(arm_app_start_handle_t, const arm_id_t*, const arm_correlator_t*,
                                               arm_int32_t, const arm_buffer4_t*, arm_correlator_t*) { return 0; }
// Reads the length from the correlator's first two bytes, which gives 10 for those made by
// arm_start_transaction.
ARM_EXPORT arm_error_t arm_get_correlator_length(const arm_correlator_t* correlator, arm_int16_t* length) {
    *length = (arm_int16_t)correlatorLength(correlator);
    return 0;
}
#ifndef ARM_TEST_LACK_FLAGS
// Answers 0 whichever flag is asked about. In the variant without this function the symbol itself
// is absent, so a lookup by name fails.
ARM_EXPORT arm_error_t arm_get_correlator_flags(const arm_correlator_t*, arm_int32_t, arm_boolean_t* flag) {
    *flag = 0;
    return 0;
}
#endif
// Successive calls give rising values, so the number describe() prints for an arrival time tells
// which call it came from.
ARM_EXPORT arm_error_t arm_get_arrival_time(arm_arrival_time_t* out) {
    *out = arrivalClock.fetch_add(1);
    return 0;
}
// Only the terminator is written, so one byte of room is enough; a null buffer is accepted.
ARM_EXPORT arm_error_t arm_get_error_message(arm_charset_t, arm_error_t, char* message) {
    if (message != nullptr) message[0] = '\0';
    return 0;
}
ARM_EXPORT arm_error_t arm_is_charset_supported(arm_charset_t, arm_boolean_t* supported) {
    *supported = 1;
    return 0;
}
