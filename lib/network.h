#ifndef TAVRO_NETWORK_H
#define TAVRO_NETWORK_H

// Small socket and address helpers: a free TCP port, stream sockets and their
// flags, host name resolution and the comparison and classification of IPv4
// and IPv6 addresses. Descriptors and address records belong to the caller.
// Everything may be called from any thread; the text of socket_error_str()
// lives in a buffer of the calling thread, overwritten by its next call.

#include <netdb.h>
#include <sys/socket.h>

// A TCP port that is free at the moment of the call (bound and released
// again, so not reserved): on the loopback address, or on every address when
// is_remote. 0; the error of tavro_socket(); -180 (ERR_BIND) when binding or
// reading back the port fails.
int tavro_get_port(bool is_remote, int& port);

// A close-on-exec stream socket of the given family into fd. 0, or -153
// (ERR_SOCKET) after a time-stamped message on standard error.
int tavro_socket(int& fd, int family);
// Sets or clears O_NONBLOCK; 0 or -154 (ERR_FCNTL).
int tavro_socket_asynch(int fd, bool nonblocking);
// The result of close().
int tavro_close_socket(int fd);
// The socket's pending error (an errno value, 0 for none); the errno of the
// query when it cannot be made.
int get_socket_error(int fd);
// Nothing to do on this platform: the resolver rereads its configuration.
void reset_dns();
// The text of the resolver's last error code (h_errno).
const char* socket_error_str();

// The IPv4 stream addresses of name, in the resolver's order: the first that
// is not a loopback address ends up in addr, else the last one. 0, or -135
// (ERR_GETADDRINFO) after a time-stamped message on standard error.
int resolve_hostname(const char* name, sockaddr_storage& addr);
// The choice of resolve_hostname() from a resolver result list: the IPv4
// entries are copied into addr in turn, stopping after the first that is not
// in 127.0.0.0/8. addr is zeroed first and stays so without IPv4 entries.
void pick_resolved_address(const addrinfo* list, sockaddr_storage& addr);
// A numeric IPv4 address, a numeric IPv6 address, or else resolve_hostname().
int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& addr);
// True for 127.0.0.1 exactly and for ::1.
bool is_localhost(sockaddr_storage& addr);
// True when both are IPv4 or both IPv6 and the addresses (not ports) match.
bool same_ip_addr(sockaddr_storage& a, sockaddr_storage& b);

#endif
