// Host name resolution, apart from the other socket helpers: the resolver
// needs the system's name-service modules at run time, which a statically
// linked program cannot load from another version of the C library. A
// program that resolves no names (the wrapper) thus links none of it.

#include "network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "error_numbers.h"
#include "util.h"

namespace {

// "<time>: <what>: <reason>", as the other socket helpers print it.
void print_timed_error(const char* what, const char* reason) {
    fprintf(stderr, "%s: %s: %s\n", time_to_string(dtime()), what, reason);
}

int getaddrinfo_restarting(const char* name, const addrinfo* hints, addrinfo** res) {
    int rc;
    do {
        rc = getaddrinfo(name, nullptr, hints, res);
    } while (rc == EAI_SYSTEM && errno == EINTR);
    return rc;
}

}  // namespace

int resolve_hostname(const char* name, sockaddr_storage& addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = getaddrinfo_restarting(name, &hints, &res);
    if (rc) {
        // The resolver's own code says why; errno is meaningful only for
        // EAI_SYSTEM.
        print_timed_error("getaddrinfo", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        return ERR_GETADDRINFO;
    }
    pick_resolved_address(res, addr);
    freeaddrinfo(res);
    return 0;
}

int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& addr) {
    sockaddr_storage numeric;
    memset(&numeric, 0, sizeof numeric);
    auto& v4 = reinterpret_cast<sockaddr_in&>(numeric);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        addr = numeric;
        return 0;
    }
    auto& v6 = reinterpret_cast<sockaddr_in6&>(numeric);
    if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        addr = numeric;
        return 0;
    }
    return resolve_hostname(text, addr);
}
