// One configured trusted proxy: the name it was given and its numeric addresses.
#pragma once

#include <cstdint>

// A proxy is recognised by the address a request comes from, never by a host
// name the client side reports: a name given in the file is resolved once,
// when the file is read, and every address it resolves to is kept.
struct TrustedProxy {
    char*   hostname;      // owned; an IPv6 literal is kept without its square brackets
    char*   address;       // owned; numeric text of the first address the name resolves to
    char**  addresses;     // owned; numeric texts of every address (the first is `address`'s text)
    int32_t addressCount;  // entries in addresses, no text twice
};

// No name and no address; null (logged at ERROR) when the allocation fails.
[[nodiscard]] TrustedProxy* tproxyCreate();

// Stores the name (the text between the brackets of "[v6]") and resolves it,
// keeping the numeric text of every address it resolves to. 0, logged, for a
// null name, a bracket without ']', a name that does not resolve or an address
// that cannot be written as text; the proxy is then unusable and the caller
// destroys it.
[[nodiscard]] int tproxySetHostname(TrustedProxy* proxy, const char* name);

const char* tproxyGetHostname(TrustedProxy* proxy);
const char* tproxyGetAddress(TrustedProxy* proxy);
int32_t     tproxyGetAddressCount(TrustedProxy* proxy);
// The address at 0-based `index`, or null.
const char* tproxyGetAddressAt(TrustedProxy* proxy, int32_t index);
// 1 when `address` (numeric text) equals one of the proxy's addresses exactly.
int tproxyHasAddress(TrustedProxy* proxy, const char* address);

// Frees the texts and the proxy; accepts null; returns 1. Takes void* so that
// it serves directly as a list destroy function.
int tproxyDestroy(void* proxy);
