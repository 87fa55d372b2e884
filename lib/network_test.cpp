/*
 * Exercises the port, socket, resolver and address helpers against the real system, so the tests
 * need a working loopback interface and a resolver that knows localhost. Socket tests open their
 * own descriptors, close them, and in places use the closed number again to provoke an error.
 * Address tests turn text into a record with address_of() and back with text_of(), so expectations
 * can be written as plain strings. The choice among several resolved addresses is checked on
 * hand-built result lists, which keeps it independent of any name server.
 */
#include "network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using test_support::StderrCapture;

// The record is zeroed first, so a failed conversion is recorded as a test failure and the caller
// still gets defined bytes, with family 0. EXPECT is used because ASSERT returns without a value
// and cannot stand in a function that returns one.
sockaddr_storage address_of(const char* text) {
    sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    EXPECT_EQ(resolve_hostname_or_ip_addr(text, addr), 0) << text;
    return addr;
}

// Any family other than AF_INET takes the IPv6 branch. For a zeroed record inet_ntop() then
// refuses family 0 and leaves buf untouched, so the result is the empty string it was initialised
// with.
std::string text_of(const sockaddr_storage& addr) {
    char buf[INET6_ADDRSTRLEN] = "";
    const void* a =
        addr.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(addr).sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    inet_ntop(addr.ss_family, a, buf, sizeof buf);
    return buf;
}

// Returns bind()'s own result and leaves errno as bind() set it, so the caller can print the
// reason.
int bind_loopback(int fd, int port) {
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

TEST(NetworkPort, FreePortCanBeBoundOnLoopback) {
    for (bool is_remote : {false, true}) {
        // Starts outside the valid range, so a call that reports success without storing a port
        // fails the checks below.
        int port = -1;
        ASSERT_EQ(tavro_get_port(is_remote, port), 0) << is_remote;
        EXPECT_GT(port, 0) << is_remote;
        EXPECT_LE(port, 65535) << is_remote;

        int fd;
        ASSERT_EQ(tavro_socket(fd, AF_INET), 0);
        EXPECT_EQ(bind_loopback(fd, port), 0) << "port " << port << ": " << strerror(errno);
        EXPECT_EQ(tavro_close_socket(fd), 0);
    }
}

TEST(NetworkSocket, IsCloseOnExecStreamSocket) {
    for (int family : {AF_INET, AF_INET6}) {
        int fd = -1;
        ASSERT_EQ(tavro_socket(fd, family), 0) << family;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << family;
        int type = 0;
        socklen_t len = sizeof type;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
        EXPECT_EQ(type, SOCK_STREAM) << family;
        EXPECT_EQ(tavro_close_socket(fd), 0);
        // Nothing opens a descriptor between the two closes, so the number is still unused and
        // close() must fail.
        EXPECT_NE(tavro_close_socket(fd), 0) << "second close of " << fd;
    }
}

TEST(NetworkSocket, UnknownFamilyIsSocketErrorWithTimedMessage) {
    int fd;
    StderrCapture capture;
    // No address family has this number, so socket() fails with EAFNOSUPPORT, whose text is looked
    // for in the message.
    int retval = tavro_socket(fd, 12345);
    std::string err = capture.text();
    EXPECT_EQ(retval, ERR_SOCKET);
    EXPECT_NE(err.find(": socket: "), std::string::npos) << err;
    EXPECT_NE(err.find(strerror(EAFNOSUPPORT)), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(NetworkSocket, AsynchSetsAndClearsNonBlocking) {
    int fd;
    ASSERT_EQ(tavro_socket(fd, AF_INET), 0);
    EXPECT_EQ(tavro_socket_asynch(fd, true), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(tavro_socket_asynch(fd, false), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    tavro_close_socket(fd);
    // The descriptor number is closed by now, so fcntl() fails and the error path is reached.
    EXPECT_EQ(tavro_socket_asynch(fd, true), ERR_FCNTL);
}

TEST(NetworkSocket, SocketErrorReportsRefusedConnection) {
    int port;
    ASSERT_EQ(tavro_get_port(false, port), 0);  // free, so nobody listens there
    int fd;
    ASSERT_EQ(tavro_socket(fd, AF_INET), 0);
    EXPECT_EQ(get_socket_error(fd), 0);
    // Non-blocking mode lets connect() return before the outcome is known, which leaves the
    // refusal as a pending error for get_socket_error() to fetch.
    ASSERT_EQ(tavro_socket_asynch(fd, true), 0);

    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // A loopback refusal may arrive during connect() or after it. Only in the second case is it
    // pending on the socket; in the first, connect() has already handed it over in errno.
    if (rc < 0 && errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        // A finished connection attempt, failed or not, wakes the poll. The limit of 5000 ms keeps
        // a lost event from hanging the test.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        EXPECT_EQ(get_socket_error(fd), ECONNREFUSED);
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    tavro_close_socket(fd);
    EXPECT_EQ(get_socket_error(fd), EBADF);
}

TEST(NetworkSocket, ErrorTextsOfResolverCodes) {
    const std::pair<int, const char*> cases[] = {
        {HOST_NOT_FOUND, "host not found"},
        {TRY_AGAIN, "host not found or server failure"},
        {NO_RECOVERY, "a nonrecoverable error occurred"},
        {NO_DATA, "valid name, no data record of requested type"},
        {77, "error 77"},
        {0, "error 0"},
    };
    for (const auto& c : cases) {
        h_errno = c.first;
        EXPECT_STREQ(socket_error_str(), c.second) << c.first;
    }
    // NETDB_INTERNAL means that the cause is in errno, so the expected text carries the number of
    // EIO and not the resolver code.
    h_errno = NETDB_INTERNAL;
    errno = EIO;
    EXPECT_EQ(std::string(socket_error_str()), "network internal error " + std::to_string(EIO));
}

TEST(NetworkResolve, LocalhostAndNumericAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.2", "127.0.0.2"},     {"10.1.2.3", "10.1.2.3"},   {"::1", "::1"},
        {"2001:db8::7", "2001:db8::7"}, {"localhost", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        sockaddr_storage addr = address_of(c.first);
        // Only IPv6 text contains a colon, so the expected text also tells the expected family.
        EXPECT_EQ(addr.ss_family, strchr(c.second, ':') ? AF_INET6 : AF_INET) << c.first;
        EXPECT_EQ(text_of(addr), c.second) << c.first;
    }
    sockaddr_storage addr;
    ASSERT_EQ(resolve_hostname("localhost", addr), 0);
    EXPECT_EQ(addr.ss_family, AF_INET);
    EXPECT_EQ(text_of(addr), "127.0.0.1");
}

// A resolver result list of IPv4 addresses, in the given order.
class ADDRESS_LIST {
public:
    // Both vectors get their full size before the loop because the entries point into them;
    // growing them later could move the elements and leave ai_addr and ai_next dangling. Three
    // texts give infos_[0] -> infos_[1] -> infos_[2] -> null.
    explicit ADDRESS_LIST(const std::vector<const char*>& texts)
        : addrs_(texts.size()), infos_(texts.size()) {
        for (size_t i = 0; i < texts.size(); ++i) {
            memset(&addrs_[i], 0, sizeof addrs_[i]);
            addrs_[i].sin_family = AF_INET;
            inet_pton(AF_INET, texts[i], &addrs_[i].sin_addr);
            memset(&infos_[i], 0, sizeof infos_[i]);
            infos_[i].ai_family = AF_INET;
            infos_[i].ai_addrlen = sizeof addrs_[i];
            infos_[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
            infos_[i].ai_next = i + 1 < texts.size() ? &infos_[i + 1] : nullptr;
        }
    }
    // The list stays valid only as long as this object lives. No texts give a null head, the form
    // of an empty result list.
    const addrinfo* head() const { return infos_.empty() ? nullptr : &infos_[0]; }

private:
    std::vector<sockaddr_in> addrs_;
    std::vector<addrinfo> infos_;
};

TEST(NetworkResolve, FirstNonLoopbackAddressWins) {
    struct CASE {
        std::vector<const char*> list;
        const char* chosen;
    };
    const CASE cases[] = {
        {{"127.0.0.1", "10.0.0.5", "10.0.0.6"}, "10.0.0.5"},
        {{"192.168.1.2", "127.0.0.1"}, "192.168.1.2"},
        {{"127.0.0.1", "127.1.2.3"}, "127.1.2.3"},  // all loopback: the last stays
        {{"128.0.0.1"}, "128.0.0.1"},
        {{}, ""},  // nothing to pick: addr stays zeroed
    };
    for (const CASE& c : cases) {
        ADDRESS_LIST list(c.list);
        sockaddr_storage addr;
        // The filler makes a missing reset visible: without zeroing, the empty list would leave
        // family 0x5555 instead of 0.
        memset(&addr, 0x55, sizeof addr);
        pick_resolved_address(list.head(), addr);
        EXPECT_EQ(addr.ss_family, c.list.empty() ? 0 : AF_INET) << c.chosen;
        EXPECT_EQ(text_of(addr), c.chosen) << c.chosen;
    }
}

// The empty name is refused by the resolver at once, without a query.
TEST(NetworkResolve, FailureIsGetaddrinfoErrorWithTimedMessage) {
    sockaddr_storage addr;
    StderrCapture capture;
    int retval = resolve_hostname_or_ip_addr("", addr);
    std::string err = capture.text();
    EXPECT_EQ(retval, ERR_GETADDRINFO);
    EXPECT_NE(err.find(": getaddrinfo: "), std::string::npos) << err;
    // "Success" is the C library's text for errno 0; finding it would mean that errno was printed
    // for a resolver code that does not set it.
    EXPECT_EQ(err.find("Success"), std::string::npos) << err;
}

TEST(NetworkAddress, IsLocalhost) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true}, {"127.0.0.2", false}, {"::1", true},
        {"::2", false},      {"10.0.0.1", false},  {"::ffff:127.0.0.1", false},
    };
    for (const auto& c : cases) {
        sockaddr_storage addr = address_of(c.first);
        EXPECT_EQ(is_localhost(addr), c.second) << c.first;
    }
    // A family that is neither IPv4 nor IPv6 must give false.
    sockaddr_storage unix_addr;
    memset(&unix_addr, 0, sizeof unix_addr);
    unix_addr.ss_family = AF_UNIX;
    EXPECT_FALSE(is_localhost(unix_addr));
}

TEST(NetworkAddress, SameIpAddr) {
    struct CASE {
        const char* a;
        const char* b;
        bool same;
    };
    const CASE cases[] = {
        // clang-format off
        {"10.0.0.1", "10.0.0.1", true},   {"10.0.0.1", "10.0.0.2", false},
        {"::1", "::1", true},             {"::1", "::2", false},
        {"127.0.0.1", "::1", false},      {"::ffff:10.0.0.1", "10.0.0.1", false},
        {"2001:db8::1", "2001:db8:0::1", true},
        // clang-format on
    };
    for (const CASE& c : cases) {
        sockaddr_storage a = address_of(c.a), b = address_of(c.b);
        EXPECT_EQ(same_ip_addr(a, b), c.same) << c.a << " " << c.b;
    }
    // Ports do not take part.
    sockaddr_storage a = address_of("10.0.0.1"), b = address_of("10.0.0.1");
    // Only b gets a port; a keeps 0 from the zeroed record.
    reinterpret_cast<sockaddr_in&>(b).sin_port = htons(80);
    EXPECT_TRUE(same_ip_addr(a, b));
    sockaddr_storage u1, u2;
    memset(&u1, 0, sizeof u1);
    memset(&u2, 0, sizeof u2);
    // The two records are identical byte for byte, yet the answer must be false because the family
    // has no IP address to compare.
    u1.ss_family = u2.ss_family = AF_UNIX;
    EXPECT_FALSE(same_ip_addr(u1, u2));
}

}  // namespace
