// TEMPORARY STAND-IN. The adapter's side of ARM instrumentation needs the ARM
// module of the core (the agent loader, the process and request records and
// their operations), which is not built yet. Until it lands no agent can be
// loaded, so ARM is never enabled and the hooks never reach the functions
// below; they are replaced, with this comment, when the ARM module arrives.
#include "mod_app_server_http.h"

int asArmEnabled() noexcept {
    return 0;
}

void as_arm_init(server_rec* /*s*/) noexcept {}

void asArmAttach(request_rec* /*r*/, RequestInfo* /*info*/) noexcept {}

void asArmStartIfWaiting(RequestInfo* /*info*/) noexcept {}

void asArmRecordStatus(RequestInfo* /*info*/, int /*status*/) noexcept {}

void asArmFinish(request_rec* /*r*/, RequestInfo* /*info*/) noexcept {}

void asArmChildExit(AsServerConfig* /*config*/) noexcept {}
