/*
 * Turns a configured proxy name into the set of numeric addresses that a request's peer address is
 * compared with. tproxySetHostname does the work: it drops the earlier name and addresses,
 * resolves the new name and stores the text of each IPv4 or IPv6 result through addAddress, which
 * skips repeats. Matching is then a plain text comparison in tproxyHasAddress, with no further
 * lookup. If storing the addresses fails, they are all cleared, so a proxy with only part of its
 * addresses matches nothing.
 */
#include "qv_trusted_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "qv_log.h"

namespace {
// Gives the %s of the log messages a real string when the text is null.
const char* printable(const char* text) {
    return text != nullptr ? text : "(null)";
}

// Leaves the pointers null and the count 0, so it can be called again, and on a proxy that never
// had an address. The host name is not touched.
void clearAddresses(TrustedProxy* proxy) {
    for (int32_t i = 0; i < proxy->addressCount; ++i) free(proxy->addresses[i]);
    free(proxy->addresses);
    proxy->addresses = nullptr;
    proxy->addressCount = 0;
    free(proxy->address);
    proxy->address = nullptr;
}

// Numeric text of one resolved address into buffer (INET6_ADDRSTRLEN bytes);
// false for a family other than IPv4 and IPv6 or a failed conversion.
bool numericText(const addrinfo* info, char* buffer) {
    if (info->ai_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(info->ai_addr);
        // ai_addr points to the structure that belongs to ai_family, so the family has to be
        // tested before the cast. The IPv4 limit is smaller than the buffer, which is sized for
        // IPv6.
        return inet_ntop(AF_INET, &in->sin_addr, buffer, INET_ADDRSTRLEN) != nullptr;
    }
    if (info->ai_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(info->ai_addr);
        return inet_ntop(AF_INET6, &in6->sin6_addr, buffer, INET6_ADDRSTRLEN) != nullptr;
    }
    return false;
}

// Keeps a copy of text unless the proxy holds it already; false when out of memory.
bool addAddress(TrustedProxy* proxy, const char* text) {
    if (tproxyHasAddress(proxy, text) != 0) return true;
    auto** grown =
        static_cast<char**>(realloc(proxy->addresses, sizeof(char*) * (proxy->addressCount + 1)));
    if (grown == nullptr) return false;
    // Stored before the copy is attempted, because realloc may have moved the array and freed the
    // old block. If strdup then fails, the array merely has one unused slot, and the count still
    // covers only valid texts.
    proxy->addresses = grown;
    char* copy = strdup(text);
    if (copy == nullptr) return false;
    proxy->addresses[proxy->addressCount++] = copy;
    return true;
}
}  // namespace

TrustedProxy* tproxyCreate() {
    QV_DEBUG("qv_trusted_proxy: tproxyCreate: Creating trusted proxy server");
    // set by calloc: hostname, address, addresses, addressCount
    auto* proxy = static_cast<TrustedProxy*>(calloc(1, sizeof(TrustedProxy)));
    if (proxy == nullptr) {
        QV_ERROR("qv_trusted_proxy: tproxyCreate: Failed to create trusted proxy server");
        return nullptr;
    }
    return proxy;
}

int tproxySetHostname(TrustedProxy* proxy, const char* name) {
    QV_DEBUG("qv_trusted_proxy: tproxySetHostname: setting proxy server hostname |%s|",
             printable(name));
    if (name == nullptr) {
        QV_DEBUG("qv_trusted_proxy: tproxySetHostname: hostname is NULL");
        return 0;
    }
    if (proxy == nullptr) return 0;
    // The old name and addresses go first, so a failure below cannot leave the new name paired
    // with the old addresses. Pointers handed out earlier by the getters end here.
    free(proxy->hostname);
    proxy->hostname = nullptr;
    clearAddresses(proxy);

    // "[v6]": the host is the text between the brackets
    if (name[0] == '[') {
        const char* close = strchr(name, ']');
        if (close == nullptr) {
            QV_ERROR("qv_trusted_proxy: tproxySetHostname: invalid IPv6 format |%s|", name);
            return 0;
        }
        // For "[::1]" the bracket is found at offset 4, so 4 - 1 = 3 characters are copied from
        // offset 1, giving "::1". Text after the bracket is ignored.
        proxy->hostname = strndup(name + 1, static_cast<size_t>(close - name - 1));
    } else {
        proxy->hostname = strdup(name);
    }
    if (proxy->hostname == nullptr) return 0;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Restricting the lookup to stream sockets keeps getaddrinfo from returning the same address
    // once for each socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    int rc = getaddrinfo(proxy->hostname, nullptr, &hints, &result);
    if (rc != 0) {
        QV_ERROR("qv_trusted_proxy: tproxySetHostname: Failed to resolve address [%s], error %d",
                 name, rc);
        // The name stays stored but the address count is 0, so this proxy matches no request.
        return 0;
    }

    char text[INET6_ADDRSTRLEN];
    // The first result must be convertible, since it supplies the proxy's main address; a later
    // result that cannot be converted is only skipped.
    bool ok = numericText(result, text);
    if (ok) {
        proxy->address = strdup(text);
        // The first address is kept twice, as separate copies: once on its own and once as entry 0
        // of the array, so clearAddresses can free both.
        ok = proxy->address != nullptr && addAddress(proxy, text);
    } else {
        QV_ERROR(
            "qv_trusted_proxy: tproxySetHostname : Failed to resolve hostname [%s] to IP, error=%d",
            name, 0);
    }
    // A name may stand for several hosts: each of them is the proxy.
    for (const addrinfo* info = result->ai_next; ok && info != nullptr; info = info->ai_next) {
        // Running out of memory sets ok to false, which ends the loop and discards the whole set
        // below.
        if (numericText(info, text)) ok = addAddress(proxy, text);
    }
    freeaddrinfo(result);
    if (!ok) {
        clearAddresses(proxy);
        return 0;
    }
    QV_DEBUG("qv_trusted_proxy: tproxySetHostname : Proxy server hostname/IP : [%s] | [%s]", name,
             proxy->address);
    return 1;
}

const char* tproxyGetHostname(TrustedProxy* proxy) {
    return proxy != nullptr ? proxy->hostname : nullptr;
}

const char* tproxyGetAddress(TrustedProxy* proxy) {
    return proxy != nullptr ? proxy->address : nullptr;
}

int32_t tproxyGetAddressCount(TrustedProxy* proxy) {
    return proxy != nullptr ? proxy->addressCount : 0;
}

const char* tproxyGetAddressAt(TrustedProxy* proxy, int32_t index) {
    if (proxy == nullptr || index < 0 || index >= proxy->addressCount) return nullptr;
    return proxy->addresses[index];
}

// Both sides must be in the form inet_ntop writes. An address held as "::1" does not match
// "0:0:0:0:0:0:0:1", although both mean the same host.
int tproxyHasAddress(TrustedProxy* proxy, const char* address) {
    if (proxy == nullptr || address == nullptr) return 0;
    for (int32_t i = 0; i < proxy->addressCount; ++i) {
        if (strcmp(proxy->addresses[i], address) == 0) return 1;
    }
    return 0;
}

int tproxyDestroy(void* item) {
    auto* proxy = static_cast<TrustedProxy*>(item);
    if (proxy == nullptr) return 1;
    QV_DEBUG("qv_trusted_proxy: tproxyDestroy: Destroying tproxy : |%s|",
             printable(proxy->hostname));
    // Works on a proxy whose tproxySetHostname failed as well, because each field is then either
    // null or a valid owned pointer.
    free(proxy->hostname);
    clearAddresses(proxy);
    free(proxy);
    QV_DEBUG("qv_trusted_proxy: tproxyDestroy: Destroyed trusted proxy.");
    return 1;
}
