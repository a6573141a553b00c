/*
 * Parses a Surrogate-Control header value into an EsiControl, which tells whether a response is
 * parsed and cached, until when and under which rules and dependency groups. esiControlCreate cuts
 * a private copy of the header into name, value and target, drops what is targeted at another
 * device and passes the rest to applyDirective, which fills the record. The caching decision falls
 * after the last directive, so their order does not affect it. A refused directive discards the
 * whole record. The accessors accept a null control, which is also what a failed creation returns.
 */
#include "esi/esiControl.h"

#include <climits>
#include <cstring>

#include "esi/esiCache.h"
#include "esi/esiUtil.h"
#include "qv_os.h"

namespace {

// Added to the creation time when no max-age directive is applied.
constexpr int64_t ESI_DEFAULT_MAX_AGE = 86400;

void refDestroy(void* ref);
int64_t leadingNumber(const char* value);
int applyDirective(EsiControl* control, const char* name, const char* value, int* noStore);

// Gives the list a destructor of the type it calls, so destroying the list also destroys its
// references.
void refDestroy(void* ref) {
    esiGroupRefDestroy(static_cast<EsiGroupRef*>(ref));
}

// The leading decimal digits ('300+60' is 300, none is 0); a number too large
// for 32 bits counts as the largest 32-bit one.
int64_t leadingNumber(const char* value) {
    int64_t number = 0;
    for (const char* p = value; esiIsDigit((unsigned char)*p); ++p) {
        number = number * 10 + (*p - '0');
        // Checking after every digit keeps the product far inside 64 bits: 4294967296 passes the
        // limit at its last digit and gives 2147483647.
        if (number > INT32_MAX) return INT32_MAX;
    }
    return number;
}

// Applies one directive meant for this device; 0, or -1 to refuse the header.
int applyDirective(EsiControl* control, const char* name, const char* value, int* noStore) {
    // name and value point into text that the caller frees after parsing, so whatever outlives the
    // call must be copied.
    if (strcmp(name, "cacheid") == 0) {
        if (value == nullptr) {
            ESI_ERROR("ESI: esiControlCreate: no value for 'cacheid'");
            return -1;
        }
        // Copied before the old rules are freed, so a failed copy leaves the record intact for the
        // caller to destroy. With several cacheid directives the last one wins.
        char* rules = esiStrDup(value);
        if (rules == nullptr) return -1;
        esiFree(control->rules);
        control->rules = rules;
    } else if (strcmp(name, "depid") == 0) {
        if (value == nullptr) {
            ESI_ERROR("ESI: esiControlCreate: no value for 'depid'");
            return -1;
        }
        // Unlike cacheid, depid accumulates: each directive adds another reference, still unbound
        // to a group.
        EsiGroupRef* ref = esiGroupRefCreate(value);
        if (ref == nullptr || esiListAddTail(control->dependencies, ref) == nullptr) return -1;
    } else if (strcmp(name, "no-store") == 0) {
        *noStore = 1;
        ESI_DEBUG("ESI: esiControlCreate: no store");
    } else if (strcmp(name, "max-age") == 0) {
        if (value == nullptr) {
            ESI_ERROR("ESI: esiControlCreate: no value for 'max-age'");
            return -1;
        }
        // With '300+60' the object expires 300 after creation; a value without leading digits
        // makes it expire at its creation time. A later max-age replaces an earlier one.
        control->expireTime = control->createTime + leadingNumber(value);
        ESI_DEBUG("ESI: esiControlCreate: expire time: %s", value);
    } else if (strcmp(name, "content") == 0) {
        if (value == nullptr) {
            ESI_ERROR("ESI: esiControlCreate: no value for 'content'");
            return -1;
        }
        // Any value turns parsing on; its text is only logged.
        control->shouldParse = 1;
        ESI_DEBUG("ESI: esiControlCreate: content: %s", value);
    } else if (strcmp(name, "serial") == 0) {
        ESI_DEBUG("ESI: esiControlCreate: serial");
    } else {
        // Unknown names are not an error, so the remaining directives still count.
        ESI_WARN("ESI: esiControlCreate: unknown directive: %s", name);
    }
    return 0;
}

}  // namespace

EsiControl* esiControlCreate(EsiResponse* response, const char* headerValue) {
    ESI_DEBUG("ESI: esiControlCreate: response=0x%p, header value = %s", (void*)response,
              esiStrVal(headerValue));
    if (headerValue == nullptr) return nullptr;
    auto* control = static_cast<EsiControl*>(esiMalloc(sizeof(EsiControl)));
    if (control == nullptr) return nullptr;
    control->dependencies = esiListCreate(nullptr, refDestroy);
    // the copy is cut in place: names, values and targets end with a NUL
    char* text = esiStrDup(headerValue);
    if (control->dependencies == nullptr || text == nullptr) {
        esiFree(text);
        esiControlDestroy(control);
        return nullptr;
    }
    control->createTime = osTime();
    control->expireTime = control->createTime + ESI_DEFAULT_MAX_AGE;
    int noStore = 0;
    char* p = text;
    for (;;) {
        while (esiIsSpace((unsigned char)*p)) ++p;
        if (*p == '\0') break;

        /* name */
        char* name = p;
        while (*p != '\0' && *p != '=' && *p != ',' && *p != ';' && !esiIsSpace((unsigned char)*p))
            ++p;
        // Kept because the separator is overwritten with a NUL next, yet it decides whether a
        // value or a target follows. White space ends a name too: 'max-age =300' yields max-age
        // without a value, and the header is refused.
        char stop = *p;
        char* value = nullptr;
        char* target = nullptr;
        if (*p != '\0') *p++ = '\0';

        /* value */
        if (stop == '=') {
            while (esiIsSpace((unsigned char)*p)) ++p;
            if (*p == '"') {
                // A quote after a backslash does not end the value, and the backslash stays in it.
                // Separators and spaces inside the quotes are ordinary characters.
                value = ++p;
                while (*p != '\0' && !(*p == '"' && p[-1] != '\\')) ++p;
                if (*p == '\0') {
                    ESI_ERROR(
                        "ESI: esiControlCreate: no closing \" in Surrogate-Control header value");
                    esiFree(text);
                    esiControlDestroy(control);
                    return nullptr;
                }
                *p++ = '\0';
                stop = *p;
                // Only a separator is consumed here; any other character after the closing quote
                // is left to start the next directive.
                if (*p == ';' || *p == ',') *p++ = '\0';
            } else {
                value = p;
                while (*p != '\0' && *p != ',' && *p != ';' && !esiIsSpace((unsigned char)*p)) ++p;
                stop = *p;
                if (*p != '\0') *p++ = '\0';
            }
        }

        /* target: up to white space, ',' or the end, whatever it holds */
        if (stop == ';') {
            while (esiIsSpace((unsigned char)*p)) ++p;
            // In 'max-age=300;devA, content=x' the target is 'devA', and the comma ends it. A
            // further ';' would become part of the target.
            target = p;
            while (*p != '\0' && *p != ',' && !esiIsSpace((unsigned char)*p)) ++p;
            stop = *p;
            if (*p != '\0') *p++ = '\0';
        }

        // an empty list element (", ,") is allowed and means nothing
        if (*name == '\0' && value == nullptr && target == nullptr) continue;
        const char* device = esiGetMyName();
        // An untargeted directive applies to every device. When this device has no name, all
        // targeted ones are skipped.
        if (target != nullptr && (device == nullptr || strcmp(target, device) != 0)) {
            ESI_DEBUG("ESI: esiControlCreate: skipping '%s'; targetted for '%s'", name, target);
            continue;
        }
        ESI_DEBUG("ESI: esiControlCreate: name='%s', value='%s'", name, esiStrVal(value));
        if (applyDirective(control, name, value, &noStore) != 0) {
            esiFree(text);
            esiControlDestroy(control);
            return nullptr;
        }
    }
    esiFree(text);
    // no-store wins wherever it stands in the header, and without a cacheid there are no rules to
    // cache under.
    control->shouldCache = control->rules != nullptr && !noStore;
    if (control->shouldCache)
        ESI_DEBUG("ESI: esiControlCreate: do cache it");
    else
        ESI_DEBUG("ESI: esiControlCreate: don't cache it");
    ESI_DEBUG("ESI: esiControlCreate: success");
    return control;
}

int esiControlShouldParse(EsiControl* control) {
    return control != nullptr && control->shouldParse;
}

int esiControlGetShouldCache(EsiControl* control) {
    return control != nullptr && control->shouldCache;
}

// Overrides the decision made from the header, without checking that rules exist.
void esiControlSetShouldCache(EsiControl* control, int flag) {
    if (control != nullptr) control->shouldCache = flag != 0;
}

int64_t esiControlGetCreateTime(EsiControl* control) {
    return control != nullptr ? control->createTime : 0;
}

int64_t esiControlGetExpireTime(EsiControl* control) {
    return control != nullptr ? control->expireTime : 0;
}

const char* esiControlGetRules(EsiControl* control) {
    return control != nullptr ? control->rules : nullptr;
}

// The list stays owned by the control and is destroyed with it.
EsiList* esiControlGetDependencies(EsiControl* control) {
    return control != nullptr ? control->dependencies : nullptr;
}

void esiControlDestroy(EsiControl* control) {
    if (control == nullptr) return;
    esiFree(control->rules);
    // Destroys the references as well. One still bound to a group leaves it here, which requires
    // the cache's lock to be held.
    esiListDestroy(control->dependencies);
    esiFree(control);
}
