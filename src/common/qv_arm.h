// ARM instrumentation: the process's registration with the ARM agent, one
// transaction per request with its context, the blocked period while the
// application server works, and the "arm_correlator" texts.
#pragma once

#include <cstdint>

#include "arm4.h"

struct Log;
struct QVReqMetrics;
struct RequestInfo;

inline constexpr int ARM_CORRELATOR_TEXT_MAX = 2 * ARM_CORR_MAX_LENGTH;  // hex digits

// One per process (heap).
struct ArmInitArgs {
    arm_app_start_handle_t appHandle;
    arm_id_t               appId;
    arm_id_t               tranClassId;
    int32_t                initialized;  // 1 once registration or start succeeded
    char*                  groupName;    // owned: the web server's version text
    char*                  pidText;      // owned: the pid as ten digits
};

// One per request (heap), attached to its RequestInfo (armRequest).
struct ArmReqArgs {
    arm_correlator_t             currentCorrelator;
    int32_t                      parentValid;
    arm_correlator_t             parentCorrelator;
    arm_tran_start_handle_t      tranHandle;
    arm_tran_block_handle_t      blockHandle;
    int32_t                      httpStatus;   // set by the host adapter
    char                         correlatorText[ARM_CORRELATOR_TEXT_MAX + 1];  // upper-case hex
    int32_t                      started;
    int32_t                      arrivalValid;
    arm_subbuffer_arrival_time_t arrival;
    int32_t                      blocked;      // a block is open (so it is closed once)
};

// A zeroed process record; null (logged at WARNING) without memory.
[[nodiscard]] ArmInitArgs* armCreate();
// Registers and starts the application and registers the transaction class
// (logged as "_armInitialize"). Needs a loaded agent; does nothing without one.
void armInitialize(ArmInitArgs* args);
// Destroys the application registration (logged as "_armUnInitialize").
void armUnInitialize(ArmInitArgs* args);
// Frees the record with its texts; accepts null.
void armDestroy(ArmInitArgs* args);

// The process's record, made with `groupName` and initialised by the first
// caller of the process while later callers wait, then published whole. Null
// when ARM is not loaded, there is no memory, or the registration failed (the
// next call tries again). A forked child makes its own.
ArmInitArgs* armProcessRecord(const char* groupName);
// Forgets the process's record (child exit); the caller uninitialises and
// destroys what it got from armProcessRecord.
void armForgetProcessRecord();

// A request record with the arrival time captured; null without memory or agent.
[[nodiscard]] ArmReqArgs* armReqCreate();
void armReqDestroy(ArmReqArgs* args);

// Starts the request's transaction (info->armRequest with info->armHandle),
// the incoming correlator text, when there is one, as its parent. A failed
// start destroys the request record and detaches it.
void armStart(RequestInfo* info, const char* incoming);
// Stops a transaction with the status derived from the HTTP status.
void armStop(arm_tran_start_handle_t handle, int httpStatus);
// The blocked period: opened and closed only for a request whose metrics
// correlator is real or the log-disabled marker. 1 when they acted.
int armBlock(RequestInfo* info);
int armUnBlock(RequestInfo* info);
// The forms the request core uses, given the request's own request-metrics
// object (from its counted Config reference): act only with ARM enabled there
// and a started transaction.
int startArmBlock(QVReqMetrics* rm, RequestInfo* info);
int stopArmBlock(QVReqMetrics* rm, RequestInfo* info);

// 1 when the current configuration (looked at through a counted reference)
// has ARM enabled.
int isArmEnabled();
uint32_t armGetPID();
// Logs "%s Out of file/socket handles during request." at ERROR when the
// system error means the process or system has run out of handles.
void logIfHandleShortage(Log* log, int error, const char* prefix);

// Decodes an "arm_correlator" text into `out` (zeroed first): the number of
// bytes decoded, or -1 (logged) for an odd length or one above 1024 digits.
int armDecodeCorrelator(const char* text, arm_correlator_t* out);
// Encodes `length` bytes of a correlator as upper-case hex into `text`
// (ARM_CORRELATOR_TEXT_MAX + 1 bytes); an empty text for a length outside 1-512.
void armEncodeCorrelator(const arm_correlator_t* correlator, int length, char* text);
