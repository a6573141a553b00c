// The toolkit's loader in a process of its own (it loads at most once): a
// directory without the library, a library without a required operation
// (nothing half-loaded is left to call), then a directory with the TLS
// library but no key-management library, which loads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib_security.h"
#include "log_capture.h"
#include "vsc8_harness.h"

namespace {

bool everyPointerNull() {
    return r_vsc_environment_open == nullptr && r_vsc_environment_close == nullptr &&
           r_vsc_environment_init == nullptr && r_vsc_secure_soc_open == nullptr &&
           r_vsc_secure_soc_init == nullptr && r_vsc_secure_soc_read == nullptr &&
           r_vsc_secure_soc_write == nullptr && r_vsc_secure_soc_close == nullptr &&
           r_vsc_secure_soc_misc == nullptr && r_vsc_attribute_set_buffer == nullptr &&
           r_vsc_attribute_get_buffer == nullptr && r_vsc_attribute_set_numeric_value == nullptr &&
           r_vsc_attribute_get_numeric_value == nullptr && r_vsc_attribute_set_enum == nullptr &&
           r_vsc_attribute_get_enum == nullptr && r_vsc_attribute_set_callback == nullptr &&
           r_vsc_attribute_get_cert_info == nullptr && r_vsc_get_last_validation_error == nullptr &&
           r_vsc_strerror == nullptr && r_VSCKM_Init == nullptr &&
           r_VSCKM_GetKeyDbPwdExpireTime == nullptr && r_VSCKM_ChangeKeyDbPwd == nullptr;
}

TEST(SecurityLibraryLoader, LoadsByFullPathAllOrNothing) {
    LogCapture cap(LOG_DEBUG);
    const char* missing = "/nonexistent/vsc8/vsc8_64";
    EXPECT_EQ(loadSecurityLibrary(missing), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        std::string("lib_security: loadSecurityLibrary: Failed to load vsc library from ") +
            missing));
    EXPECT_EQ(securityLibraryLoaded.load(), 0);

    const std::string partial = TOLVARO_BINARY_DIR "/tests/vsc8-partial";
    cap.clear();
    EXPECT_EQ(loadSecurityLibrary(partial.c_str()), 0);
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "lib_security: loadSecurityLibrary: Failed to load key management library from " +
            partial));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "lib_security: loadSecurityLibrary: vsc_attribute_get_cert_info function undefined"))
        << cap.dump();
    EXPECT_TRUE(everyPointerNull());
    EXPECT_EQ(securityLibraryLoaded.load(), 0);

    // the real TLS library alone: the key-management part is optional
    TempDir dir;
    const std::string link = dir.file("libvsc8ssl_64.so");
    ASSERT_EQ(symlink((vsc8LibraryDir() + "/libvsc8ssl_64.so").c_str(), link.c_str()), 0);
    cap.clear();
    EXPECT_EQ(loadSecurityLibrary(dir.path.c_str()), 1) << cap.dump();
    EXPECT_EQ(securityLibraryLoaded.load(), 1);
    for (const char* text :
         {"CHGPW lib_security: loadSecurityLibrary: r_vsc_changepw or undefined",
          "CHGPW lib_security: loadSecurityLibrary: r_vsc_kminit undefined",
          "CHGPW lib_security: loadSecurityLibrary: r_vsc_checkexpiry or undefined"})
        EXPECT_TRUE(cap.containsAt(LOG_ERROR, text)) << text;
    EXPECT_NE(r_vsc_secure_soc_misc, nullptr);
    EXPECT_EQ(r_VSCKM_Init, nullptr);

    // cleared by a host's clean-up, the flag comes back without a new load
    securityLibraryLoaded.store(0);
    VscSecureSocOpenFn before = r_vsc_secure_soc_open;
    EXPECT_EQ(loadSecurityLibrary(missing), 1);
    EXPECT_EQ(r_vsc_secure_soc_open, before);
}

}  // namespace
