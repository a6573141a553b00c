/*
 * Picks a failed request's log level from its status alone.
 */
#include "qv_status_codes.h"

#include "qv_log.h"

int levelFor(int status) { return status == RC_CLIENT_IO_ERROR ? LOG_NOTHING : LOG_ERROR; }
