// The operations of the TLS toolkit, reached only through function pointers
// that the security-library loader fills (or a test installs). Every pointer is
// null until then; code that finds a required one null treats the toolkit as
// absent and fails the step as the toolkit would fail it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib_security_abi.h"

struct HtSecurityConfig;

// Written once, while a configuration is read and before any HTTPS transport
// that uses them is published; only read afterwards.
extern VscEnvironmentOpenFn          r_vsc_environment_open;
extern VscEnvironmentInitFn          r_vsc_environment_init;
extern VscEnvironmentCloseFn         r_vsc_environment_close;
extern VscSecureSocOpenFn            r_vsc_secure_soc_open;
extern VscSecureSocInitFn            r_vsc_secure_soc_init;
extern VscSecureSocReadFn            r_vsc_secure_soc_read;
extern VscSecureSocWriteFn           r_vsc_secure_soc_write;
extern VscSecureSocCloseFn           r_vsc_secure_soc_close;
extern VscSecureSocMiscFn            r_vsc_secure_soc_misc;             // optional
extern VscAttributeSetBufferFn       r_vsc_attribute_set_buffer;
extern VscAttributeGetBufferFn       r_vsc_attribute_get_buffer;
extern VscAttributeSetNumericFn      r_vsc_attribute_set_numeric_value;
extern VscAttributeGetNumericFn      r_vsc_attribute_get_numeric_value;
extern VscAttributeSetEnumFn         r_vsc_attribute_set_enum;
extern VscAttributeGetEnumFn         r_vsc_attribute_get_enum;          // optional
extern VscAttributeSetCallbackFn     r_vsc_attribute_set_callback;
extern VscAttributeGetCertInfoFn     r_vsc_attribute_get_cert_info;
extern VscGetLastValidationErrorFn   r_vsc_get_last_validation_error;   // optional
extern VscStrerrorFn                 r_vsc_strerror;
extern VsckmInitFn                   r_VSCKM_Init;                      // optional
extern VsckmGetKeyDbPwdExpireTimeFn  r_VSCKM_GetKeyDbPwdExpireTime;     // optional
extern VsckmChangeKeyDbPwdFn         r_VSCKM_ChangeKeyDbPwd;            // optional

// 1 once every required operation is present (set by the loader). The host's
// clean-up clears it after destroying the configuration; the next load then
// finds the toolkit already resolved and only sets it again.
extern std::atomic<int> securityLibraryLoaded;

// The configuration's FIPS setting, given to every TLS environment set up. A
// process-wide setting: it survives a reload and each reading that sets it
// overwrites it.
extern std::atomic<int32_t> fipsEnable;

// The table registered in every TLS environment (attribute 800); filled with
// the stream module's callbacks when an environment is set up.
extern VscIoCallbacks plugin_iocallback;

// The toolkit's text for a code; a fixed text when the toolkit is absent or
// gives none. Never null.
const char* vscErrorText(int code);

// Logs the certificate-validation diagnostics of a connection at ERROR: the
// subject that failed, the validation log and the last validation error, each
// when the toolkit reports one. Does nothing for a null connection.
void vsc_error(VscHandle connection);

// Logs a toolkit code with its text at ERROR; returns 1.
int logSSLError(int code);

// Opens libvsc8ssl_64.so and libvsc8km_64.so by their full paths in
// `directory` (the process environment is left alone) and looks every
// operation up. Runs at most once per process, whichever threads ask: a later
// call finds the toolkit resolved and only sets the flag. A missing required
// operation leaves every pointer null and gives 0; the key-management library
// and its three operations are optional. The libraries are never closed.
[[nodiscard]] int loadSecurityLibrary(const char* directory);

// Opens, configures and initialises the TLS environment of `config` (which
// then holds it, see htsecurityConfigDestroy). 1 on success, 0 (logged at
// ERROR) otherwise; the environment opened so far stays with `config`.
// sslConsolidate is not used here.
[[nodiscard]] int initializeSecurity(HtSecurityConfig* config, int32_t sslConsolidate,
                                     const char* pkcsDriver, const char* pkcsPassword,
                                     int32_t strictSecurity, int32_t autoSecurity,
                                     int32_t certValidate);
// Opens the environment and sets the key database, its password, label, stash
// file and the PKCS#11 settings (a password is never logged). 1, or 0 after a
// toolkit failure (logged with logSSLError).
[[nodiscard]] int setVscEnvironment(HtSecurityConfig* config, const char* pkcsDriver,
                                    const char* pkcsPassword);
// vsc_environment_init on the environment of `config`; 1, or 0 (logSSLError).
[[nodiscard]] int vscEnvironmentInitialize(HtSecurityConfig* config);

// The key-database password expiry reset: the shipped database's default
// password, a temporary second one and the expiry time that marks the shipped
// database. There is none until the host sets all three; without them no key
// database is ever written. Copies are kept (cleansed when replaced); null
// passwords clear the setting. Safe beside a set-up on another thread.
void securitySetKeyringExpiryReset(const char* defaultPassword, const char* temporaryPassword,
                                   int64_t expiryMarker);
