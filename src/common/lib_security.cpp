// The TLS toolkit's operation table and the diagnostics that read it.
#include "lib_security.h"

#include "qv_log.h"

VscEnvironmentOpenFn          r_vsc_environment_open = nullptr;
VscEnvironmentInitFn          r_vsc_environment_init = nullptr;
VscEnvironmentCloseFn         r_vsc_environment_close = nullptr;
VscSecureSocOpenFn            r_vsc_secure_soc_open = nullptr;
VscSecureSocInitFn            r_vsc_secure_soc_init = nullptr;
VscSecureSocReadFn            r_vsc_secure_soc_read = nullptr;
VscSecureSocWriteFn           r_vsc_secure_soc_write = nullptr;
VscSecureSocCloseFn           r_vsc_secure_soc_close = nullptr;
VscSecureSocMiscFn            r_vsc_secure_soc_misc = nullptr;
VscAttributeSetBufferFn       r_vsc_attribute_set_buffer = nullptr;
VscAttributeGetBufferFn       r_vsc_attribute_get_buffer = nullptr;
VscAttributeSetNumericFn      r_vsc_attribute_set_numeric_value = nullptr;
VscAttributeGetNumericFn      r_vsc_attribute_get_numeric_value = nullptr;
VscAttributeSetEnumFn         r_vsc_attribute_set_enum = nullptr;
VscAttributeGetEnumFn         r_vsc_attribute_get_enum = nullptr;
VscAttributeSetCallbackFn     r_vsc_attribute_set_callback = nullptr;
VscAttributeGetCertInfoFn     r_vsc_attribute_get_cert_info = nullptr;
VscGetLastValidationErrorFn   r_vsc_get_last_validation_error = nullptr;
VscStrerrorFn                 r_vsc_strerror = nullptr;
VsckmInitFn                   r_VSCKM_Init = nullptr;
VsckmGetKeyDbPwdExpireTimeFn  r_VSCKM_GetKeyDbPwdExpireTime = nullptr;
VsckmChangeKeyDbPwdFn         r_VSCKM_ChangeKeyDbPwd = nullptr;

int securityLibraryLoaded = 0;

VscIoCallbacks plugin_iocallback = {};

const char* vscErrorText(int code) {
    if (code == VSC_RC_LIBRARY_NOT_LOADED) return "security library not loaded";
    if (r_vsc_strerror == nullptr) return "security library not loaded";
    const char* text = r_vsc_strerror(code);
    return text != nullptr ? text : "";
}

namespace {
// A read-only text attribute of the connection, when the toolkit gives a non-empty one.
const char* readTextAttribute(VscHandle connection, int attribute) {
    char* value = nullptr;
    int   size = 0;
    if (r_vsc_attribute_get_buffer(connection, attribute, &value, &size) != VSC_RC_OK) return nullptr;
    if (value == nullptr || size <= 0 || value[0] == '\0') return nullptr;
    return value;
}
}  // namespace

void vsc_error(VscHandle connection) {
    if (connection == nullptr) return;
    if (r_vsc_attribute_get_buffer != nullptr) {
        if (const char* subject = readTextAttribute(connection, VSC_CERT_VALIDATION_SUBJECT))
            QV_ERROR("Subject [%s] failed certificate validation", subject);
        if (const char* validationLog = readTextAttribute(connection, VSC_CERT_VALIDATION_LOG))
            QV_ERROR("X509 Certificate validation log: [%s]", validationLog);
    }
    if (r_vsc_get_last_validation_error != nullptr) {
        int code = r_vsc_get_last_validation_error(connection);
        if (code != 0) QV_ERROR("%s", vscErrorText(code));
    }
}

int logSSLError(int code) {
    QV_ERROR("lib_security: logSSLError: str_security (vsc error %d):  %s", code, vscErrorText(code));
    return 1;
}
