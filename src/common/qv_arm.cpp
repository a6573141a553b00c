/*
 * Reports web requests to an ARM agent through the function table from armFunctions; the agent
 * calls are skipped while that table is null. One process record, shared by the threads, holds the
 * ids and application handle that a transaction start needs; armProcessRecord builds it under a
 * mutex and publishes it through an atomic pointer. A request record from armReqCreate carries the
 * arrival time into armStart, which fills in the transaction handle and the correlator text.
 * Blocking, unblocking and stopping work on that handle, so they come after a successful start.
 */
#include "qv_arm.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib_arm.h"
#include "qv_common_config.h"
#include "qv_host.h"
#include "qv_status_codes.h"
#include "qv_config.h"
#include "qv_log.h"
#include "qv_os.h"
#include "qv_reqmetrics.h"
#include "qv_reqmetrics_correlator.h"
#include "qv_request_info.h"

// Every ARM call's result: negative at ERROR with the step, positive at
// WARNING with the next step; `ok` says whether it was not negative.
#define QV_ARM_RESULT(ok, format, step, rc)                   \
    do {                                                      \
        (ok) = (rc) >= 0;                                     \
        if ((rc) < 0)                                         \
            QV_ERROR(format, (step), (int)(rc));              \
        else if ((rc) > 0)                                    \
            QV_WARN(format, (step) + 1, (int)(rc));           \
    } while (0)

namespace {

constexpr char APPLICATION_NAME[] = "Ostrane Webserving Plugin";
constexpr char TRANSACTION_NAME[] = "WebRequest";
constexpr arm_property_t APP_IDENTITY[] = {{"PluginType", "Tolvaro"}};
// The position is the only link between a name and its value: armStart builds its values array in
// this same order, so a name added or moved here needs the same change there, in CONTEXT_COUNT and
// in the step numbers it logs.
constexpr const char* CONTEXT_NAMES[] = {"HostInfo", "Port", "RemoteAddress", "Protocol", "Scheme",
                                         "QueryString", "RemoteUser", "ServerName", "ServerVersion"};
constexpr int CONTEXT_COUNT = 9;
// gethostname gets this limit while its buffer has one byte more, already zero, so a host name cut
// at 231 characters is still terminated.
constexpr size_t INSTANCE_HOST_MAX = 231;
constexpr size_t HOSTINFO_MAX = 255;
constexpr size_t SCHEME_MAX = 127;

std::mutex processMutex;
std::atomic<ArmInitArgs*> processRecord{nullptr};  // published once initialised
ArmInitArgs* pendingRecord = nullptr;              // failed to initialise; guarded by processMutex

// Runs in the child right after a fork, when the forking thread is the only one there, so relaxed
// ordering is enough. The child's copy of the record is dropped without being freed or reported to
// the agent.
void forgetParentRecord() {
    processRecord.store(nullptr, std::memory_order_relaxed);
    pendingRecord = nullptr;  // the parent's; a forked child registers itself
}

// The request-metrics object of the current configuration, held through a
// counted reference for one phase, so that a reload cannot free it meanwhile.
class ConfigPhase {
   public:
    ConfigPhase() : config_(tolvaroGetConfig()) {}
    ~ConfigPhase() { tolvaroReleaseConfig(config_); }
    // A copy would release the same reference a second time in its destructor.
    ConfigPhase(const ConfigPhase&) = delete;
    ConfigPhase& operator=(const ConfigPhase&) = delete;
    // The pointer may be used only while this object lives, since the reference it holds is what
    // keeps the configuration in place.
    QVReqMetrics* metrics() const { return configGetReqMetrics(config_); }

   private:
    Config* config_;
};

// Needs a size of at least 1, because the terminator is written in any case. Longer text is cut to
// size - 1 characters and null gives an empty text. The cast to unsigned char matters for bytes
// above 127, which tolower may not receive as negative values.
void copyLower(char* out, size_t size, const char* text) {
    size_t i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < size; ++i)
        out[i] = (char)tolower((unsigned char)text[i]);
    out[i] = '\0';
}

const char* orEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// Bytes 0 to 7 with the first as the most significant, so that printing idHigh and then idLow as
// 16 hex digits each shows the id in array order: bytes 12, 34, ... print as "1234...".
unsigned long long idHigh(const arm_id_t& id) {
    unsigned long long v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | id.bytes[i];
    return v;
}
unsigned long long idLow(const arm_id_t& id) {
    unsigned long long v = 0;
    for (int i = 8; i < 16; ++i) v = (v << 8) | id.bytes[i];
    return v;
}

// The correlator's length as the agent reports it; -1 when it cannot.
int correlatorLength(const ArmFunctions* arm, const arm_correlator_t* correlator, arm_error_t* rc) {
    arm_int16_t length = 0;
    *rc = arm->getCorrelatorLength(correlator, &length);
    return *rc < 0 ? -1 : (int)length;
}

// Fills req->correlatorText from the correlator that the agent returned for this transaction. When
// the agent cannot tell the length, it is -1 here, which armEncodeCorrelator turns into an empty
// text. The correlator itself is logged only with tracing on; otherwise the line carries just a
// step number.
void stringifyCorrelator(const ArmFunctions* arm, ArmReqArgs* req, bool tracing) {
    req->correlatorText[0] = '\0';
    arm_error_t rc = 0;
    const int length = correlatorLength(arm, &req->currentCorrelator, &rc);
    if (length > ARM_CORR_MAX_LENGTH) {
        QV_ERROR("qv_arm: _stringifyCorrelator: %d: %s: %d", 10,
                 "Correlator length > ARM_CORR_MAX_LENGTH: ", length);
        return;
    }
    armEncodeCorrelator(&req->currentCorrelator, length, req->correlatorText);
    if (tracing)
        QV_DEBUG("qv_arm: _stringifyCorrelator: arm_correlator: %s", req->correlatorText);
    else
        QV_DEBUG("qv_arm: _stringifyCorrelator: arm_correlator: %d", 100);
}

}  // namespace

ArmInitArgs* armCreate() {
    auto* args = static_cast<ArmInitArgs*>(calloc(1, sizeof(ArmInitArgs)));
    if (args == nullptr) QV_WARN("qv_arm: armInitCreate: failed to create armInitArgs");
    return args;  // set by calloc: handles, ids, initialized 0, both texts
}

// Runs three agent calls in a fixed order, since the later two use the application id that the
// first one fills in. A failed call is logged and the next is still made. The initialized flag is
// cleared at the start, so a record can be passed again after a failure, and one call that does
// not fail is enough to set it.
void armInitialize(ArmInitArgs* args) {
    bool ok = false;
    QV_DEBUG("qv_arm: _armInitialize: In _armInitialize");
    if (args == nullptr) return;
    args->initialized = 0;
    const ArmFunctions* arm = armFunctions();
    if (arm == nullptr) return;

    char host[INSTANCE_HOST_MAX + 1] = {};
    if (gethostname(host, INSTANCE_HOST_MAX) != 0) host[0] = '\0';
    // The extra 32 bytes hold "/PID=", the ten digits of the process id and the terminator: 231 +
    // 5 + 10 + 1 = 247 of the 263 bytes.
    char instance[INSTANCE_HOST_MAX + 32];
    snprintf(instance, sizeof instance, "%s/PID=%s", host, orEmpty(args->pidText));

    // The agent receives pointers to sub-buffer headers and tells by the format field what
    // structure surrounds each. These structures live on the stack, so they serve only for the
    // duration of the call.
    arm_subbuffer_app_identity_t identity{};
    identity.header.format = ARM_SUBBUFFER_APP_IDENTITY;
    identity.identity_property_count = 1;
    identity.identity_property_array = APP_IDENTITY;
    arm_subbuffer_t* appSub[] = {&identity.header};
    arm_buffer4_t appBuffer{1, appSub};
    arm_error_t rc = arm->registerApplication(APPLICATION_NAME, nullptr, 0, &appBuffer, &args->appId);
    QV_ARM_RESULT(ok, "qv_arm: _armInitialize: %d: %d", 5, rc);
    if (ok) args->initialized = 1;
    QV_DEBUG("qv_arm: _armInitialize: %d: %.16llx%.16llx", 10, idHigh(args->appId), idLow(args->appId));
    QV_DEBUG("qv_arm: _armInitialize: %d: Application Name: %s", 11, APPLICATION_NAME);
    QV_DEBUG("qv_arm: _armInitialize: %d: Application Identity: %s=%s", 12, APP_IDENTITY[0].name,
             APP_IDENTITY[0].value);

    // This is the call that yields appHandle, which armStart passes with every transaction; the
    // group and instance texts tell this process from others of the same application.
    rc = arm->startApplication(&args->appId, orEmpty(args->groupName), instance, 0, nullptr,
                               &args->appHandle);
    QV_ARM_RESULT(ok, "qv_arm: _armInitialize: %d: %d", 15, rc);
    if (ok) args->initialized = 1;
    QV_DEBUG("qv_arm: _armInitialize: %d: %.16llx", 20, (unsigned long long)args->appHandle);
    QV_DEBUG("qv_arm: _armInitialize: %d: Group Name: %s: Instance Name: %s", 21,
             orEmpty(args->groupName), instance);

    arm_subbuffer_tran_identity_t tranIdentity{};
    tranIdentity.header.format = ARM_SUBBUFFER_TRAN_IDENTITY;
    tranIdentity.context_name_count = CONTEXT_COUNT;
    tranIdentity.context_name_array = CONTEXT_NAMES;
    arm_subbuffer_t* tranSub[] = {&tranIdentity.header};
    arm_buffer4_t tranBuffer{1, tranSub};
    rc = arm->registerTransaction(&args->appId, TRANSACTION_NAME, nullptr, 0, &tranBuffer,
                                  &args->tranClassId);
    QV_ARM_RESULT(ok, "qv_arm: _armInitialize: %d: %d", 25, rc);
    if (ok) args->initialized = 1;
    QV_DEBUG("qv_arm: _armInitialize: %d: %.16llx%.16llx", 30, idHigh(args->tranClassId),
             idLow(args->tranClassId));
    QV_DEBUG("qv_arm: _armInitialize: %d: %d", 100, (int)rc);
}

// Undoes the registration but keeps the memory, which armDestroy frees afterwards. The record
// counts as uninitialised even when the agent reports an error, so armStart will not use its ids
// again.
void armUnInitialize(ArmInitArgs* args) {
    [[maybe_unused]] bool ok = false;
    QV_DEBUG("qv_arm: _armUnInitialize: In _armUnInitialize");
    const ArmFunctions* arm = armFunctions();
    if (args == nullptr || arm == nullptr) return;
    arm_error_t rc = arm->destroyApplication(&args->appId, 0, nullptr);
    QV_ARM_RESULT(ok, "qv_arm: _armUnInitialize: %d: %d", 15, rc);
    QV_DEBUG("qv_arm: _armUnInitialize: %d: %.16llx%.16llx", 20, idHigh(args->appId),
             idLow(args->appId));
    args->initialized = 0;
}

// The texts go first, because the record holds the only pointers to them. Either may be null, as
// in a record whose strdup failed, since free accepts null.
void armDestroy(ArmInitArgs* args) {
    if (args == nullptr) return;
    free(args->groupName);
    free(args->pidText);
    free(args);
}

ArmInitArgs* armProcessRecord(const char* groupName) {
    // The static makes the registration happen once, however many threads call. Only the child
    // handler is set, so a fork changes nothing in the parent.
    static const int registered = pthread_atfork(nullptr, nullptr, &forgetParentRecord);
    (void)registered;
    // Only an initialised record is published, so readers look at no field of
    // one that another thread is still initialising.
    if (ArmInitArgs* record = processRecord.load(std::memory_order_acquire); record != nullptr)
        return record;
    if (armFunctions() == nullptr) return nullptr;
    // one at a time: the first requests of many threads may all arrive here together
    std::lock_guard<std::mutex> guard(processMutex);
    // Looked at again under the mutex: another thread may have published a record while this one
    // waited, and building a second would register the application twice.
    if (ArmInitArgs* record = processRecord.load(std::memory_order_acquire); record != nullptr)
        return record;
    // A record whose earlier initialisation failed is used again with its texts, so repeated
    // failures do not allocate a new one each time; groupName is then ignored.
    ArmInitArgs* record = pendingRecord;
    if (record == nullptr) {
        record = armCreate();
        if (record == nullptr) return nullptr;
        char pid[16];
        snprintf(pid, sizeof pid, "%.10d", (int)armGetPID());
        // Copied, so the caller's text need not outlive the call.
        record->groupName = strdup(orEmpty(groupName));
        record->pidText = strdup(pid);
        if (record->groupName == nullptr || record->pidText == nullptr) {
            armDestroy(record);
            return nullptr;
        }
    } else {
        QV_DEBUG("qv_arm: armStart: Secondary Initialization: %d: %d", 2, 1);
    }
    armInitialize(record);
    if (record->initialized == 0) {
        QV_ERROR("qv_arm: armStart: Secondary Initialization Failed: %d", 3);
        pendingRecord = record;  // tried again by the next transaction start
        return nullptr;
    }
    pendingRecord = nullptr;
    // Release pairs with the acquire loads above: a thread that sees the pointer also sees the ids
    // and handles written before it.
    processRecord.store(record, std::memory_order_release);
    return record;
}

// Only the pointer is dropped, the record stays allocated. With it gone, a later armProcessRecord
// cannot hand out a record that the caller is about to destroy.
void armForgetProcessRecord() {
    std::lock_guard<std::mutex> guard(processMutex);
    processRecord.store(nullptr, std::memory_order_release);
}

// Call it when the request arrives, because the time captured here is what armStart later reports
// as the arrival. A failing clock call does not fail the creation: the record is returned with
// arrivalValid 0 and armStart leaves the arrival out.
ArmReqArgs* armReqCreate() {
    const ArmFunctions* arm = armFunctions();
    if (arm == nullptr) return nullptr;
    auto* req = static_cast<ArmReqArgs*>(calloc(1, sizeof(ArmReqArgs)));
    if (req == nullptr) {
        QV_WARN("qv_arm: armInitCreate: failed to create armReqArgs");
        return nullptr;
    }
    // set by calloc: correlators, handles, texts, parentValid, started, blocked
    arm_error_t rc = arm->getArrivalTime(&req->arrival.arrival_time);
    if (rc < 0) {
        QV_ERROR("qv_arm: armReqCreate: %d: %d", 15, (int)rc);
        req->arrivalValid = 0;
    } else {
        if (rc > 0) QV_WARN("qv_arm: armReqCreate: %d: %d", 20, (int)rc);
        req->arrivalValid = 1;
        QV_DEBUG("qv_arm: armReqCreate: %d: %.16llx", 30,
                 (unsigned long long)req->arrival.arrival_time);
    }
    req->arrival.header.format = ARM_SUBBUFFER_ARRIVAL_TIME;
    return req;
}

// One free is enough, since the correlators and the text are arrays inside the record. Null is
// accepted.
void armReqDestroy(ArmReqArgs* args) {
    free(args);
}

// Needs both records attached to info and returns quietly without them. It makes sure the process
// is registered, gathers the context values, decodes the parent correlator and then starts the
// transaction; a bad parent costs only the link to it, not the transaction.
void armStart(RequestInfo* info, const char* incoming) {
    QV_DEBUG("qv_arm: armStart: In armStart");
    const ArmFunctions* arm = armFunctions();
    if (info == nullptr || arm == nullptr) return;
    auto* req = static_cast<ArmReqArgs*>(info->armRequest);
    auto* process = static_cast<ArmInitArgs*>(info->armHandle);
    if (req == nullptr || process == nullptr) return;
    // The attached record may not be initialised, so the process's record is fetched, which also
    // tries the registration again. The request then keeps the published record, whose ids and
    // handle are filled in.
    if (process->initialized == 0) {
        process = armProcessRecord(process->groupName);
        if (process == nullptr || process->initialized == 0) return;
        info->armHandle = process;
    }
    // Held to the end of the function, so both settings below come from the same configuration.
    ConfigPhase phase;
    const bool tracing = reqMetricsIsTraceEnabled(phase.metrics()) != 0;
    const int armEnabled = reqMetricsIsArmEnabled(phase.metrics());

    // context values, in the order of the names
    char hostInfo[HOSTINFO_MAX + 1];
    copyLower(hostInfo, sizeof hostInfo, info->hostname);
    char port[16];
    snprintf(port, sizeof port, "%d", (int)info->port);
    char scheme[SCHEME_MAX + 1];
    copyLower(scheme, sizeof scheme, info->extRequestInfo.scheme);
    const ExtRequestInfo& ext = info->extRequestInfo;
    // No entry may be null: the trace loop below reads the first character of the values, and the
    // agent gets the whole array. The last one, ServerVersion, is sent as an empty text.
    const char* values[CONTEXT_COUNT] = {hostInfo,        port,
                                         orEmpty(ext.remoteAddr), orEmpty(ext.protocol),
                                         scheme,          orEmpty(info->queryString),
                                         orEmpty(ext.remoteUser), orEmpty(ext.serverName),
                                         ""};
    if (tracing) {
        QV_DEBUG("qv_arm: armStart: %d: %d", 5, armEnabled);
        const int steps[CONTEXT_COUNT] = {6, 7, 9, 10, 11, 12, 13, 14, 15};
        for (int i = 0; i < CONTEXT_COUNT; ++i) {
            // The port is logged as a number; the other values are logged as text, and only when
            // not empty.
            if (i == 1)
                QV_DEBUG("qv_arm: armStart: %d: %d", 7, (int)info->port);
            else if (values[i][0] != '\0')
                QV_DEBUG("qv_arm: armStart: %d: %s", steps[i], values[i]);
        }
        if (info->uri != nullptr) QV_DEBUG("qv_arm: armStart: %d: %s", 16, info->uri);
    }

    // parent
    req->parentValid = 0;
    if (incoming != nullptr) {
        const int decoded = armDecodeCorrelator(incoming, &req->parentCorrelator);
        // A negative result was already logged by the decoder. Empty text decodes to 0 bytes, and
        // then no length can pass the range test below, as it would have to be at least 1 and at
        // most 0.
        if (decoded >= 0) {
            arm_error_t rc = 0;
            const int length = correlatorLength(arm, &req->parentCorrelator, &rc);
            if (length < 0) {
                QV_WARN("qv_arm: armStart: %d: %d: r_arm_get_correlator_length", 17, (int)rc);
            } else if (length < 1 || length > decoded) {
                // a length beyond what arrived would have the agent read bytes nobody sent
                QV_WARN("qv_arm: armStart: %d: Invalid Parent Correlator: %s", 19, incoming);
            } else {
                req->parentValid = 1;
                if (tracing)
                    QV_DEBUG("qv_arm: armStart: %d: Valid Parent Correlator: %s", 18, incoming);
                else
                    QV_DEBUG("qv_arm: armStart: %d: Valid Parent Correlator", 18);
            }
        }
    }

    arm_subbuffer_tran_context_t context{};
    context.header.format = ARM_SUBBUFFER_TRAN_CONTEXT;
    context.context_value_count = CONTEXT_COUNT;
    context.context_value_array = values;
    context.uri = orEmpty(info->uri);
    arm_subbuffer_t* subs[] = {&context.header, &req->arrival.header};
    // The context comes first in subs, so a count of 1 drops just the arrival time when it was not
    // captured.
    arm_buffer4_t buffer{req->arrivalValid != 0 ? 2 : 1, subs};
    if (req->arrivalValid == 0 && tracing)
        QV_WARN("qv_arm: armStart: %d: Invalid Arrival Time Buffer; Response time may be truncated", 25);

    arm_error_t rc = arm->startTransaction(process->appHandle, &process->tranClassId,
                                           req->parentValid != 0 ? &req->parentCorrelator : nullptr,
                                           ARM_FLAG_BIND_THREAD, &buffer, &req->tranHandle,
                                           &req->currentCorrelator);
    // After a failure there is no handle to stop or block. Clearing armRequest keeps the freed
    // record from being used again and makes startArmBlock and stopArmBlock return 0 for this
    // request.
    if (rc < 0) {
        QV_ERROR("qv_arm: armStart: %d: %d", 27, (int)rc);
        armReqDestroy(req);
        info->armRequest = nullptr;
    } else {
        if (rc > 0) QV_WARN("qv_arm: armStart: %d: %d", 28, (int)rc);
        req->started = 1;
        QV_DEBUG("qv_arm: armStart: %d: %.16llx", 30, (unsigned long long)req->tranHandle);
        stringifyCorrelator(arm, req, tracing);
    }
    QV_DEBUG("qv_arm: armStart: %d: %d", 100, (int)rc);
}

// Takes the bare handle, so the request record is neither read nor changed and its release stays
// with the caller.
void armStop(arm_tran_start_handle_t handle, int httpStatus) {
    [[maybe_unused]] bool ok = false;
    QV_DEBUG("qv_arm: armStop: In armStop");
    const ArmFunctions* arm = armFunctions();
    if (arm == nullptr) return;
    arm_tran_status_t status = ARM_STATUS_GOOD;
    // The order counts, because 503 satisfies both range tests: 503 gives ABORTED, 404 gives
    // FAILED and 302 stays GOOD.
    if (httpStatus == 3)
        status = ARM_STATUS_UNKNOWN;
    else if (httpStatus >= 500)
        status = ARM_STATUS_ABORTED;
    else if (httpStatus >= 400)
        status = ARM_STATUS_FAILED;
    arm_error_t rc = arm->stopTransaction(handle, status, 0, nullptr);
    QV_ARM_RESULT(ok, "qv_arm: armStop: %d: %d", 15, rc);
    QV_DEBUG("qv_arm: armStop: %d: %.16llx", 20, (unsigned long long)handle);
}

namespace {
// Shared by armBlock and armUnBlock, so that opening and closing follow one rule. A request
// without a metrics correlator is not blocked.
bool correlatorWantsBlock(RequestInfo* info) {
    const ReqMetricsCorrelator* c = info->reqMetricsCorrelator;
    return c != nullptr && (c->ver == 1 || c->ver == RM_MARKER_LOG_DISABLED);
}
}  // namespace

// The result 1 means the agent was called, not that it succeeded. Success is kept in req->blocked,
// which a positive warning code also sets, and armUnBlock relies on that flag.
int armBlock(RequestInfo* info) {
    bool ok = false;
    QV_DEBUG("qv_arm: armBlock: In armBlock");
    const ArmFunctions* arm = armFunctions();
    auto* req = info != nullptr ? static_cast<ArmReqArgs*>(info->armRequest) : nullptr;
    if (arm == nullptr || req == nullptr || !correlatorWantsBlock(info)) {
        QV_DEBUG("qv_arm: armBlock: %d: %d", 30, -1);
        return 0;
    }
    arm_error_t rc = arm->blockTransaction(req->tranHandle, 0, nullptr, &req->blockHandle);
    QV_ARM_RESULT(ok, "qv_arm: armBlock: %d: %d", 15, rc);
    if (ok) req->blocked = 1;
    QV_DEBUG("qv_arm: armBlock: %d: %.16llx", 20, (unsigned long long)req->blockHandle);
    return 1;
}

int armUnBlock(RequestInfo* info) {
    [[maybe_unused]] bool ok = false;
    QV_DEBUG("qv_arm: armUnBlock: In armUnBlock");
    const ArmFunctions* arm = armFunctions();
    auto* req = info != nullptr ? static_cast<ArmReqArgs*>(info->armRequest) : nullptr;
    // The blocked test makes a second call, or one after a failed armBlock, return 0 without
    // passing the agent a block handle that is not open.
    if (arm == nullptr || req == nullptr || !correlatorWantsBlock(info) || req->blocked == 0) {
        QV_DEBUG("qv_arm: armUnBlock: %d: %d", 30, -1);
        return 0;
    }
    arm_error_t rc = arm->unblockTransaction(req->tranHandle, req->blockHandle, 0, nullptr);
    QV_ARM_RESULT(ok, "qv_arm: armUnBlock: %d: %d", 15, rc);
    QV_DEBUG("qv_arm: armUnBlock: %d: %.16llx", 20, (unsigned long long)req->blockHandle);
    // Cleared even when the agent reported an error, so the same block is not closed twice.
    req->blocked = 0;
    return 1;
}

// The started flag is read only after armRequest is known to be set. It guards tranHandle, which
// holds a real handle only once armStart has succeeded.
int startArmBlock(QVReqMetrics* rm, RequestInfo* info) {
    if (reqMetricsIsArmEnabled(rm) == 0 || info == nullptr || info->armRequest == nullptr ||
        static_cast<ArmReqArgs*>(info->armRequest)->started == 0)
        return 0;
    return armBlock(info);
}

// Give it the same metrics object as startArmBlock: with one from a reloaded configuration that
// has ARM off, it would return before closing an open block.
int stopArmBlock(QVReqMetrics* rm, RequestInfo* info) {
    if (reqMetricsIsArmEnabled(rm) == 0 || info == nullptr || info->armRequest == nullptr ||
        static_cast<ArmReqArgs*>(info->armRequest)->started == 0)
        return 0;
    return armUnBlock(info);
}

// Also needs the agent's function table, so the result is 0 when the configuration enables ARM but
// armFunctions gives null.
int isArmEnabled() {
    ConfigPhase phase;
    return reqMetricsIsArmEnabled(phase.metrics()) != 0 && armFunctions() != nullptr ? 1 : 0;
}

uint32_t armGetPID() {
    return currentProcessId();
}

void logIfHandleShortage(Log* log, int error, const char* prefix) {
    if (log != nullptr && osIsOutOfHandles(error) != 0)
        logError(log, "%s Out of file/socket handles during request.", orEmpty(prefix));
}

// Null counts as empty text and gives 0, not -1. Both length checks come before the loop: an odd
// count would leave the last digit without a partner, and the upper limit keeps the writes within
// opaque, as 1024 digits fill 512 bytes.
int armDecodeCorrelator(const char* text, arm_correlator_t* out) {
    memset(out, 0, sizeof *out);
    const size_t length = text != nullptr ? strlen(text) : 0;
    if (length % 2 != 0) {
        QV_ERROR("qv_arm: _deStringifyCorrelator: %d: %d: Odd length correlator", 10, (int)length);
        return -1;
    }
    if (length > (size_t)ARM_CORRELATOR_TEXT_MAX) {
        QV_ERROR("qv_arm: _deStringifyCorrelator: %d: %d: %s", 20, (int)length,
                 "Incoming Correlator too large");
        return -1;
    }
    // '7' gives 55 - 48 = 7 and 'f', raised to 'F', gives 70 - 55 = 15. The mask holds every
    // result to four bits, so one character cannot disturb the other half of its byte.
    auto nibble = [](char c) {
        const int u = toupper((unsigned char)c);
        return (u < 'A' ? u - '0' : u - 55) & 0x0F;
    };
    for (size_t i = 0; i < length; i += 2)
        out->opaque[i / 2] = (unsigned char)((nibble(text[i]) << 4) | nibble(text[i + 1]));
    QV_DEBUG("qv_arm: _deStringifyCorrelator: arm_correlator: %d: %d bytes", 100, (int)(length / 2));
    return (int)(length / 2);
}

// The byte 0x3C becomes "3C", high half first, which is the order armDecodeCorrelator reads. The
// text is emptied before the checks, so a caller can use it even when nothing is encoded. At 512
// bytes the terminator lands at index 1024, the last place in the buffer.
void armEncodeCorrelator(const arm_correlator_t* correlator, int length, char* text) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    text[0] = '\0';
    if (correlator == nullptr || length < 1 || length > ARM_CORR_MAX_LENGTH) return;
    for (int i = 0; i < length; ++i) {
        text[2 * i] = DIGITS[correlator->opaque[i] >> 4];
        text[2 * i + 1] = DIGITS[correlator->opaque[i] & 0x0F];
    }
    text[2 * length] = '\0';
}
