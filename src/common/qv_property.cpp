#include "qv_property.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qv_log.h"

std::atomic<char*> pluginInstallRoot{nullptr};

namespace {
// Replaces *field with a copy of text; 0 when the copy fails, in which case
// the old text is kept.
int replaceText(char** field, const char* text) {
    char* copy = strdup(text);
    if (copy == nullptr) return 0;
    free(*field);
    *field = copy;
    return 1;
}
}  // namespace

Property* propertyCreate() {
    auto* property =
        static_cast<Property*>(calloc(1, sizeof(Property)));  // set by calloc: name, value
    if (property == nullptr) {
        QV_ERROR("qv_property: propertyCreate: Failed to create property");
        return nullptr;
    }
    return property;
}

int propertySetName(Property* property, const char* name) {
    if (property == nullptr || name == nullptr) return 0;
    if (replaceText(&property->name, name) == 0) return 0;
    if (property->name != nullptr && property->value != nullptr &&
        strcmp(property->name, "PluginInstallRoot") == 0) {
        configSetPluginInstallRoot(property->value);
    }
    return 1;
}

int propertySetValue(Property* property, const char* value) {
    if (property == nullptr || value == nullptr) return 0;
    return replaceText(&property->value, value);
}

const char* propertyGetName(Property* property) {
    return property != nullptr ? property->name : nullptr;
}

const char* propertyGetValue(Property* property) {
    return property != nullptr ? property->value : nullptr;
}

int propertyDestroy(void* item) {
    auto* property = static_cast<Property*>(item);
    if (property == nullptr) return 1;
    free(property->name);
    free(property->value);
    free(property);
    return 1;
}

int checkDirExists(const char* path) {
    QV_DEBUG("qv_property: checkDirExists: Validating path of %s",
             path != nullptr ? path : "(null)");
    // stat and access instead of a trial chdir: another thread's relative
    // paths must never see a changed working directory.
    struct stat info;
    if (path != nullptr && stat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
        access(path, X_OK) == 0) {
        QV_DEBUG("qv_property: checkDirExists: %s path is valid. ", path);
        return 1;
    }
    QV_ERROR("qv_property: checkDirExists: %s path is not valid. ",
             path != nullptr ? path : "(null)");
    return 0;
}

int configSetPluginInstallRoot(const char* path) {
    if (path == nullptr) return 0;
    char* current = pluginInstallRoot.load(std::memory_order_acquire);
    // A reload that repeats the same root keeps the copy in place, so a
    // thread still reading it is never left with freed memory.
    if (current == nullptr || strcmp(current, path) != 0) {
        char* copy = strdup(path);
        if (copy == nullptr) return 0;
        free(pluginInstallRoot.exchange(copy, std::memory_order_acq_rel));
        current = copy;
    }
    QV_DEBUG("qv_property: propertySetValue: PluginInstallRoot : %s", current);
    if (checkDirExists(current) == 0) {
        QV_ERROR(
            "qv_property: propertySetValue: PluginInstallRoot has been set to a non existent location");
    }
    return 1;
}

const char* configGetPluginInstallRoot() {
    return pluginInstallRoot.load(std::memory_order_acquire);
}
