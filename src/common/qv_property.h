// A name/value pair from a Property element, kept by a Config or a Transport.
#pragma once

#include <atomic>

struct Property {
    char* name;   // owned; null until set
    char* value;  // owned; null until set
};

// Both texts null; null (logged at ERROR) when the allocation fails.
[[nodiscard]] Property* propertyCreate();

// Replaces the name with a copy; 0 when the copy fails. A property named
// "PluginInstallRoot" whose value is already set then becomes the process's
// install root (configSetPluginInstallRoot, which keeps its own copy).
int propertySetName(Property* property, const char* name);
// Replaces the value with a copy; 1 when the copy succeeded, else 0.
int propertySetValue(Property* property, const char* value);

const char* propertyGetName(Property* property);
const char* propertyGetValue(Property* property);

// Frees both texts and the property; accepts null; returns 1. Takes void* so
// that it serves directly as a list destroy function.
int propertyDestroy(void* property);

// 1 when `path` names a directory that this process may enter, else 0 (logged
// at ERROR). The working directory of the process is never touched.
int checkDirExists(const char* path);

// Owned heap copy of the install directory, or null. Read it through
// configGetPluginInstallRoot.
extern std::atomic<char*> pluginInstallRoot;

// Makes `path` the process's install root: keeps an own copy (the previous
// copy is freed when the text changes), logs it and checks that the directory
// exists; the root is kept even when it does not. 0 when path is null or the
// copy fails (the previous root stays).
int configSetPluginInstallRoot(const char* path);
const char* configGetPluginInstallRoot();
