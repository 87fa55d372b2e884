/*
 * Helpers for sockets and IP addresses: opening, switching blocking mode, closing, finding a free
 * port, and choosing and comparing addresses. The functions that open or configure a socket return
 * 0 or an ERR_ code, while get_socket_error returns an errno value. Addresses travel as
 * sockaddr_storage, and ss_family decides which concrete layout is read, so it must be set first.
 */
#include "network.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "error_numbers.h"
#include "util.h"

namespace {

// Prints "<time>: <what>: <reason>", the layout of perror() behind a time
// stamp.
void print_timed_error(const char* what, const char* reason) {
    fprintf(stderr, "%s: %s: %s\n", time_to_string(dtime()), what, reason);
}

int open_close_on_exec_stream_socket(int family) {
#ifdef SOCK_CLOEXEC
    // Set atomically, so that a fork in another thread cannot inherit it.
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#endif
}

const in_addr& ipv4_of(const sockaddr_storage& a) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr;
}

const in6_addr& ipv6_of(const sockaddr_storage& a) {
    return reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
}

// s_addr is in network order, so its first byte in memory is the first octet on any machine; any
// 127.x.x.x address counts. sa must be an IPv4 address.
bool is_loopback_net(const sockaddr* sa) {
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return reinterpret_cast<const unsigned char*>(&a.s_addr)[0] == 127;
}

}  // namespace

int tavro_socket(int& fd, int family) {
    fd = open_close_on_exec_stream_socket(family);
    if (fd < 0) {
        // Printing may change errno, so it is saved for the message and put back for the caller.
        int saved = errno;
        print_timed_error("socket", strerror(saved));
        errno = saved;
        return ERR_SOCKET;
    }
    return 0;
}

int tavro_socket_asynch(int fd, bool nonblocking) {
    // The present flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

// close() is not retried after EINTR: the descriptor is released either way,
// and a second close could hit a descriptor that another thread just opened.
int tavro_close_socket(int fd) { return close(fd); }

int get_socket_error(int fd) {
    int value = 0;
    socklen_t size = sizeof value;
    // Reading SO_ERROR also clears it, so a second call reports 0 unless a new error came up.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size) < 0) return errno;
    return value;
}

void reset_dns() {}

const char* socket_error_str() {
    // Per thread, so the returned text holds until the same thread formats another number.
    static thread_local char buf[80];
    switch (h_errno) {
        case HOST_NOT_FOUND: return "host not found";
        case TRY_AGAIN: return "host not found or server failure";
        case NO_RECOVERY: return "a nonrecoverable error occurred";
        case NO_DATA: return "valid name, no data record of requested type";
        case NETDB_INTERNAL:
            snprintf(buf, sizeof buf, "network internal error %d", errno);
            return buf;
        default: snprintf(buf, sizeof buf, "error %d", h_errno); return buf;
    }
}

int tavro_get_port(bool is_remote, int& port) {
    int fd;
    int retval = tavro_socket(fd, AF_INET);
    if (retval) return retval;

    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname then reports.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
        tavro_close_socket(fd);
        return ERR_BIND;
    }
    port = ntohs(addr.sin_port);
    tavro_close_socket(fd);
    return 0;
}

// Prefers the first IPv4 address outside loopback. If there are only loopback ones, the last is
// kept; with no IPv4 entry addr stays zeroed, with family AF_UNSPEC.
void pick_resolved_address(const addrinfo* list, sockaddr_storage& addr) {
    memset(&addr, 0, sizeof addr);
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen > sizeof addr) continue;
        memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
        if (!is_loopback_net(ai->ai_addr)) break;
    }
}

bool is_localhost(sockaddr_storage& addr) {
    switch (addr.ss_family) {
        case AF_INET6: return memcmp(&ipv6_of(addr), &in6addr_loopback, sizeof(in6_addr)) == 0;
        case AF_INET: return ntohl(ipv4_of(addr).s_addr) == INADDR_LOOPBACK;
        default: return false;
    }
}

// Ports are ignored, and an IPv4-mapped IPv6 address does not equal its IPv4 form, as the families
// differ.
bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    switch (a.ss_family) {
        case AF_INET6: return memcmp(&ipv6_of(a), &ipv6_of(b), sizeof(in6_addr)) == 0;
        case AF_INET: return ipv4_of(a).s_addr == ipv4_of(b).s_addr;
        default: return false;
    }
}
