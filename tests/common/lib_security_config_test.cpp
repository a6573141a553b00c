/*
 * Exercises the security configuration object: comparing two of them, checking the directory of a
 * key file path, setting and reading fields, and closing the attached environment on destruction.
 * Log lines are part of the expected behaviour, so most tests hold a LogCapture at trace level
 * while they call the library. The last test swaps the global function pointers for closing an
 * environment and for its error text, and must put them back because they outlive the test.
 */
#include "lib_security_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lib_security.h"
#include "log_capture.h"

namespace {

// Fills the fields directly instead of through the setters, so no path check runs and the key
// paths need not exist. The strings are heap copies left to the configuration; a null argument
// keeps what htsecurityConfigCreate put there.
HtSecurityConfig* make(const char* keyring, const char* label) {
    HtSecurityConfig* c = htsecurityConfigCreate();
    if (c == nullptr) return nullptr;
    if (keyring != nullptr) c->keyring = strdup(keyring);
    if (label != nullptr) c->certLabel = strdup(label);
    return c;
}

// Equal key databases with equal or both missing labels compare equal; stash and password do not
// count.
TEST(SecurityConfigTest, CompareTable) {
    // A result of 0 means equal. Key paths differ by case alone, a label on one side only counts
    // as a difference, and two missing key databases are not equal to each other.
    const struct {
        const char* keyA;
        const char* labelA;
        const char* keyB;
        const char* labelB;
        int result;
    } cases[] = {
        {"/k/a.kdb", nullptr, "/k/a.kdb", nullptr, 0}, {"/k/a.kdb", "srv", "/k/a.kdb", "srv", 0},
        {"/k/a.kdb", "srv", "/k/a.kdb", "other", 1},   {"/k/a.kdb", "srv", "/k/a.kdb", nullptr, 1},
        {"/k/a.kdb", nullptr, "/k/A.kdb", nullptr, 1}, {nullptr, nullptr, nullptr, nullptr, 1},
        {"/k/a.kdb", nullptr, nullptr, nullptr, 1},
    };
    for (const auto& k : cases) {
        HtSecurityConfig* a = make(k.keyA, k.labelA);
        HtSecurityConfig* b = make(k.keyB, k.labelB);
        // Each side gets a field the other lacks, so the rows expecting 0 prove that these fields
        // are ignored.
        a->password = strdup("one");
        b->stashfile = strdup("/k/b.sth");
        EXPECT_EQ(SSLenv_compare(a, b), k.result)
            << (k.keyA ? k.keyA : "-") << " " << (k.labelA ? k.labelA : "-");
        htsecurityConfigDestroy(a);
        htsecurityConfigDestroy(b);
    }
    HtSecurityConfig* a = make("/k/a.kdb", nullptr);
    EXPECT_EQ(SSLenv_compare(a, nullptr), 1);
    EXPECT_EQ(SSLenv_compare(nullptr, a), 1);
    htsecurityConfigDestroy(a);
}

// The directory part decides; a file directly under the root fails; overlong paths pass unchecked.
TEST(SecurityConfigTest, CheckDirExists) {
    // The working directory belongs to the whole process; it is compared at the end to show that
    // the path checks leave it unchanged.
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    LogCapture cap(LOG_TRACE);
    // A backslash separates directories too, so /tmp\key.kdb is checked as /tmp. A bare file name
    // has no directory to check and passes. The last path has 1104 characters, above the limit of
    // 1024, and gets 1 although its directory is never looked up.
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {"/tmp/key.kdb", 1},
        {"/no/such/dir/key.kdb", 0},
        {"/key.kdb", 0},
        {"C:\\nowhere\\key.kdb", 0},
        {"/tmp\\key.kdb", 1},
        {"key.kdb", 1},
        {"/no/" + std::string(1100, 'x'), 1},
    };
    for (const auto& k : cases) EXPECT_EQ(lib_checkDirExists(k.path.c_str()), k.result) << k.path;
    EXPECT_TRUE(
        cap.containsAt(LOG_DEBUG, "lib_security_config: lib_checkDirExists: /tmp path is valid."));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR, "lib_security_config: lib_checkDirExists: /no/such/dir path was not found."));
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "lib_security_config: lib_checkDirExists: Original string /no/such/dir/key.kdb"));
    EXPECT_TRUE(cap.containsFragment(
        "lib_security_config: lib_checkDirExists: path longer than 1024 : /no/xxx"));
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

// Setters keep copies and report the path check; the common flag reads -1 for null.
TEST(SecurityConfigTest, SettersAndCommonFlag) {
    LogCapture cap(LOG_TRACE);
    HtSecurityConfig* c = htsecurityConfigCreate();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(htsecurityConfigSetKeyring(c, "/tmp/key.kdb"), 1);
    // The 0 only reports the missing directory: the new path is stored all the same and replaces
    // the earlier one.
    EXPECT_EQ(htsecurityConfigSetKeyring(c, "/missing/key.kdb"), 0);
    EXPECT_STREQ(htsecurityConfigGetKeyring(c), "/missing/key.kdb");
    EXPECT_EQ(htsecurityConfigSetStashfile(c, ""), 1);
    EXPECT_STREQ(htsecurityConfigGetStashfile(c), "");
    EXPECT_EQ(htsecurityConfigSetStashfile(c, "/missing/key.sth"), 0);
    EXPECT_EQ(htsecurityConfigSetPassword(c, "secret"), 1);
    EXPECT_STREQ(htsecurityConfigGetPassword(c), "secret");
    EXPECT_EQ(htsecurityConfigSetCertLabel(c, "token1:server-cert"), 1);
    EXPECT_STREQ(htsecurityConfigGetCertLabel(c), "token1:server-cert");
    // Capturing at trace level makes this cover the most detailed messages as well: the password's
    // value must not reach the log.
    EXPECT_FALSE(cap.containsFragment("secret"));
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG, "lib_security_config: htsecurityConfigSetPassword: Setting the password."));
    EXPECT_TRUE(cap.containsAt(
        LOG_DEBUG,
        "lib_security_config: htsecurityConfigSetKeyring: Verfiying keyring path from: /tmp/key.kdb"));
    EXPECT_EQ(htsecurityConfigGetCommon(c), 0);
    // Unlike the setters above, this one returns 0 when the flag has been set; the next read gives
    // 1.
    EXPECT_EQ(htsecurityConfigSetCommon(c), 0);
    EXPECT_EQ(htsecurityConfigGetCommon(c), 1);
    // The -1 keeps a null configuration apart from an unset flag, which reads 0.
    EXPECT_EQ(htsecurityConfigGetCommon(nullptr), -1);
    EXPECT_TRUE(cap.containsAt(LOG_DEBUG, "lib_security_config: htsecurityConfigGetCommon: NULL"));
    EXPECT_EQ(htsecurityConfigDestroy(c), 1);
    EXPECT_EQ(htsecurityConfigDestroy(nullptr), 1);
}

// Shows how often the replaced close function ran.
int closedCount = 0;
// Clears the caller's handle and returns a nonzero code, which drives htsecurityConfigDestroy into
// its failure branch.
int closeEnvironment(VscHandle* environment) {
    ++closedCount;
    *environment = nullptr;
    return 7;
}
// Ignores the code, so the expected log line is fixed: this text followed by the 7 from
// closeEnvironment.
const char* errorText(int) {
    return "bad close";
}

// Destroying a configuration with an environment closes it, and a failed close is logged.
TEST(SecurityConfigTest, DestroyClosesTheEnvironment) {
    LogCapture cap(LOG_TRACE);
    VscEnvironmentCloseFn savedClose = r_vsc_environment_close;
    VscStrerrorFn savedText = r_vsc_strerror;
    r_vsc_environment_close = closeEnvironment;
    r_vsc_strerror = errorText;
    // Only the address of this int serves as the handle; closeEnvironment never reads through it.
    int handle = 0;
    HtSecurityConfig* c = htsecurityConfigCreate();
    htsecurityConfigSetEnvHandle(c, &handle);
    EXPECT_EQ(htsecurityConfigGetEnvHandle(c), &handle);
    htsecurityConfigDestroy(c);
    // Has no environment, so destroying it must not call the close function; the count stays at 1
    // for two destroyed configurations.
    HtSecurityConfig* none = htsecurityConfigCreate();
    htsecurityConfigDestroy(none);
    // Restored before the checks, with no assertion in between that could leave the test early and
    // keep the replacements installed.
    r_vsc_environment_close = savedClose;
    r_vsc_strerror = savedText;
    EXPECT_EQ(closedCount, 1);
    // Matched as a fragment because the handle's address follows and differs between runs.
    EXPECT_TRUE(
        cap.containsFragment("lib_security_config: htsecurityConfigDestroy: close env_handle="));
    EXPECT_TRUE(cap.containsAt(
        LOG_ERROR,
        "lib_security_config: htsecurityConfigDestroy: Failed in r_vsc_environment_close: bad close (vsc rc = 7)"))
        << cap.dump();
}

}  // namespace
