// The security settings of one HTTPS transport and the TLS environment built
// from them.
#pragma once

#include <atomic>
#include <cstdint>

// A TLS environment with its users: the security configuration that opened it
// and each TLS connection opened in it. The last user closes it, so a pooled
// connection that outlives its configuration (a reload hands it on) never runs
// in a closed environment.
struct VscEnvironmentHold {
    void*                environment;  // the toolkit's handle
    std::atomic<int32_t> users;
};

struct HtSecurityConfig {
    void*   environment;  // the toolkit's environment handle, or null until opened
    char*   keyring;      // owned, or null: the "Keyring" property
    char*   stashfile;    // owned, or null: the "Stashfile" property
    char*   password;     // owned, or null: the "Password" property; never logged
    char*   certLabel;    // owned, or null: the "certLabel" or "SSLServerCert" property
    int32_t common;       // 1 when shared: owned by the Config's TLS-environment list
    VscEnvironmentHold* hold;  // made with the environment; the configuration's use of it
};

// Every field empty; null (logged at ERROR) when the allocation fails.
[[nodiscard]] HtSecurityConfig* htsecurityConfigCreate();
// Frees the four texts (the password cleansed first) and the record, and
// drops the configuration's use of its environment: the environment closes now
// unless TLS connections opened in it are still open (the last one closes it).
// Accepts null; returns 1.
int htsecurityConfigDestroy(HtSecurityConfig* config);

// Keep a copy of the text. The keyring and stash-file setters then answer
// whether the file's directory exists (an empty stash file is not checked);
// 0 also when the copy fails.
int htsecurityConfigSetKeyring(HtSecurityConfig* config, const char* path);
int htsecurityConfigSetStashfile(HtSecurityConfig* config, const char* path);
int htsecurityConfigSetPassword(HtSecurityConfig* config, const char* text);
int htsecurityConfigSetCertLabel(HtSecurityConfig* config, const char* text);
// Stores the environment handle; the first non-null one also gets its hold.
// 0 for a null configuration or when the hold cannot be allocated.
int htsecurityConfigSetEnvHandle(HtSecurityConfig* config, void* environment);

void*       htsecurityConfigGetEnvHandle(HtSecurityConfig* config);
const char* htsecurityConfigGetKeyring(HtSecurityConfig* config);
const char* htsecurityConfigGetStashfile(HtSecurityConfig* config);
const char* htsecurityConfigGetPassword(HtSecurityConfig* config);
const char* htsecurityConfigGetCertLabel(HtSecurityConfig* config);

// Marks the configuration shared (common = 1); returns 0.
int htsecurityConfigSetCommon(HtSecurityConfig* config);
// The common flag, or -1 for a null configuration.
int htsecurityConfigGetCommon(HtSecurityConfig* config);

// 0 when both exist and have equal key databases and equal (or both absent)
// certificate labels; 1 otherwise. Stash file and password are not compared.
int SSLenv_compare(HtSecurityConfig* a, HtSecurityConfig* b);

// 1 when the directory part of `path` (the text before its last '/' or '\')
// exists; paths of 1024 characters or more are not checked (1). The working
// directory of the process is never touched.
int lib_checkDirExists(const char* path);

// One more use of the configuration's environment, for a TLS connection opened
// in it; null (nothing taken) when the configuration has no hold.
VscEnvironmentHold* htsecurityEnvironmentAcquire(HtSecurityConfig* config);
// Drops one use; the last closes the environment and frees the hold. Accepts null.
void htsecurityEnvironmentRelease(VscEnvironmentHold* hold);
