/*
 * Passes state changes and body reads on to the web server through the table in `qvCallbacks`,
 * checking the table and the slot on each call.
 */
#include "qv_host.h"

#include "qv_request_info.h"
#include "qv_status_codes.h"

HostCallbacks* qvCallbacks = nullptr;

void hostSetState(RequestInfo* info, int state) {
    HostCallbacks* callbacks = qvCallbacks;
    if (callbacks != nullptr && callbacks->cb_set_state != nullptr && info != nullptr &&
        info->callbackArg != nullptr)
        callbacks->cb_set_state(info, state);
}

// Zeroes the count first, so even the no-host error leaves it defined.
int hostReadClientBody(RequestInfo* info, char* buffer, int length, int* bytesRead) {
    *bytesRead = 0;
    HostCallbacks* callbacks = qvCallbacks;
    if (info == nullptr || callbacks == nullptr || callbacks->cb_read_body == nullptr)
        return RC_CLIENT_IO_ERROR;
    return callbacks->cb_read_body(info, buffer, length, bytesRead);
}
