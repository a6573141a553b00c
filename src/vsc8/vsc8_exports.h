// The operations the toolkit's libraries export, checked against the types
// the loader casts them to. Everything else in the libraries stays hidden.
#pragma once

#include <type_traits>

#include "lib_security_abi.h"

// Declares the C entry points of two shared libraries and proves at compile time that each has
// exactly the function pointer type its loader uses. The macro gives a function an unmangled name
// and default visibility, so that it can be looked up by its plain name. Such a lookup yields an
// untyped address, and the assertions at the end stand in for the missing type check. Definitions
// include this header and repeat the macro, so a parameter list that drifts from the declaration
// is rejected by the compiler. A new operation needs both a declaration and an assertion here.
#define VSC8_EXPORT extern "C" __attribute__((visibility("default")))

/* libvsc8ssl_64.so */
VSC8_EXPORT int vsc_environment_open(VscHandle* environment);
VSC8_EXPORT int vsc_environment_init(VscHandle environment);
VSC8_EXPORT int vsc_environment_close(VscHandle* environment);
VSC8_EXPORT int vsc_secure_soc_open(VscHandle environment, VscHandle* connection);
VSC8_EXPORT int vsc_secure_soc_init(VscHandle connection);
VSC8_EXPORT int vsc_secure_soc_read(VscHandle connection, char* buffer, int length, int* count);
VSC8_EXPORT int vsc_secure_soc_write(VscHandle connection, const char* buffer, int length,
                                     int* count);
VSC8_EXPORT int vsc_secure_soc_close(VscHandle* connection);
VSC8_EXPORT int vsc_secure_soc_misc(VscHandle connection, int operation);
VSC8_EXPORT int vsc_attribute_set_buffer(VscHandle handle, int attribute, const char* value,
                                         int length);
VSC8_EXPORT int vsc_attribute_get_buffer(VscHandle handle, int attribute, char** value,
                                         int* length);
VSC8_EXPORT int vsc_attribute_set_numeric_value(VscHandle handle, int attribute, int value);
VSC8_EXPORT int vsc_attribute_get_numeric_value(VscHandle handle, int attribute, int* value);
VSC8_EXPORT int vsc_attribute_set_enum(VscHandle handle, int attribute, int value);
VSC8_EXPORT int vsc_attribute_get_enum(VscHandle handle, int attribute, int* value);
VSC8_EXPORT int vsc_attribute_set_callback(VscHandle environment, int attribute,
                                           VscIoCallbacks* callbacks);
VSC8_EXPORT int vsc_attribute_get_cert_info(VscHandle connection, int attribute,
                                            VscCertDataElem** elements, int* count);
VSC8_EXPORT int vsc_get_last_validation_error(VscHandle connection);
VSC8_EXPORT const char* vsc_strerror(int code);

/* libvsc8km_64.so */
VSC8_EXPORT int VSCKM_Init();
// Reads and decrypts the whole database, so a return of 0 also means that the password opened it.
// With non-null arguments *expiry is set to 0 before the read, hence also when the read fails; the
// return code must be looked at first.
VSC8_EXPORT int VSCKM_GetKeyDbPwdExpireTime(const char* file, const char* password,
                                            int64_t* expiry);
// Refuses null arguments and flags other than 0. The database is read with the old password,
// rebuilt in memory under the new one and renamed over the file, so a failure before the rename
// leaves the old file in place.
VSC8_EXPORT int VSCKM_ChangeKeyDbPwd(const char* file, const char* oldPassword,
                                     const char* newPassword, int flags);

// is_same_v accepts no conversions: turning an int length into size_t, dropping a const or adding
// noexcept on one side alone stops the build. Change a signature here and its Fn type together.
static_assert(std::is_same_v<decltype(&vsc_environment_open), VscEnvironmentOpenFn>);
static_assert(std::is_same_v<decltype(&vsc_environment_init), VscEnvironmentInitFn>);
static_assert(std::is_same_v<decltype(&vsc_environment_close), VscEnvironmentCloseFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_open), VscSecureSocOpenFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_init), VscSecureSocInitFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_read), VscSecureSocReadFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_write), VscSecureSocWriteFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_close), VscSecureSocCloseFn>);
static_assert(std::is_same_v<decltype(&vsc_secure_soc_misc), VscSecureSocMiscFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_set_buffer), VscAttributeSetBufferFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_get_buffer), VscAttributeGetBufferFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_set_numeric_value), VscAttributeSetNumericFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_get_numeric_value), VscAttributeGetNumericFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_set_enum), VscAttributeSetEnumFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_get_enum), VscAttributeGetEnumFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_set_callback), VscAttributeSetCallbackFn>);
static_assert(std::is_same_v<decltype(&vsc_attribute_get_cert_info), VscAttributeGetCertInfoFn>);
static_assert(
    std::is_same_v<decltype(&vsc_get_last_validation_error), VscGetLastValidationErrorFn>);
static_assert(std::is_same_v<decltype(&vsc_strerror), VscStrerrorFn>);
static_assert(std::is_same_v<decltype(&VSCKM_Init), VsckmInitFn>);
static_assert(std::is_same_v<decltype(&VSCKM_GetKeyDbPwdExpireTime), VsckmGetKeyDbPwdExpireTimeFn>);
static_assert(std::is_same_v<decltype(&VSCKM_ChangeKeyDbPwd), VsckmChangeKeyDbPwdFn>);
