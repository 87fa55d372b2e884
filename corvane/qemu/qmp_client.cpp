/*
 * Speaks QMP, QEMU's JSON line protocol, as a client over one Unix socket. A command passes
 * through execute_text(), which sends one line and then reads lines until one is not an event, so
 * replies are matched to requests purely by order. Bytes past the line just read wait in buffer_,
 * and the line itself stays in reply_ for scanning and for the observer. connect() must succeed
 * before commands are sent. Time limits are turned into absolute deadlines, so partial sends,
 * split lines and events do not extend a wait.
 */
#include "qmp_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "util.h"

namespace {

// Milliseconds left until `deadline` for poll(), at least 0.
int millis_until(double deadline) {
    double left = deadline - tavro_monotonic_time();
    if (left <= 0) return 0;
    // Rounding up keeps a wait from ending early: 0.0004 s left gives 1 ms, not 0, which callers
    // take as expired. The cap keeps the cast within the range of int.
    double ms = std::ceil(left * 1000);
    return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() { close(); }

// Can be called at any time, also when nothing is open. The receive time-out belongs to the old
// socket, so its cached value has to go with it, or bound_receive() would take a new socket for
// one already bounded. peer_closed_ is lost here too.
void QMP_CLIENT::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
    receive_timeout_ms_ = 0;
    peer_closed_ = false;
}

void QMP_CLIENT::notify(const char* kind, const std::string& text, const std::string& reply,
                        int rc) {
    if (observer_) observer_(kind, text, reply, rc);
}

// Drops an existing connection first. One deadline covers the connect, the greeting and the
// capabilities command together, so a slow greeting leaves less time for the last step.
int QMP_CLIENT::connect(const std::string& path, double timeout) {
    close();
    const double deadline = tavro_monotonic_time() + timeout;
    std::string error;
    int rc = FAILED;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating NUL must fit as well; the copy below takes
    // size() + 1 bytes.
    if (path.size() >= sizeof addr.sun_path) {
        notify("connect", path, "the socket path is too long", FAILED);
        return FAILED;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        notify("connect", path, strerror(errno), FAILED);
        return FAILED;
    }
    // A unix socket connects at once or fails; a full backlog shows as
    // EAGAIN, which is tried again until the deadline.
    for (;;) {
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN && tavro_monotonic_time() < deadline) {
            tavro_sleep(0.01);
            continue;
        }
        // The text is taken before close(), which may change errno.
        error = strerror(errno);
        close();
        notify("connect", path, error, FAILED);
        return FAILED;
    }
    // Receives block, bounded by the socket's receive time-out, so that a
    // reply costs one call rather than a poll and a read; sends stay
    // non-blocking (MSG_DONTWAIT).
    const int flags = fcntl(fd_, F_GETFL);
    if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::string("fcntl failed: ") + strerror(errno);
        close();
        notify("connect", path, error, FAILED);
        return FAILED;
    }
    QMP_MESSAGE greeting;
    rc = read_message(greeting, deadline, error);
    if (rc == 0 && greeting.kind != QMP_MESSAGE_KIND::GREETING) {
        rc = FAILED;
        error = "the peer did not greet with QMP: " + reply_;
    }
    if (rc != 0) {
        close();
        notify("connect", path, error, rc);
        return rc;
    }
    notify("connect", path, reply_, 0);
    // QMP accepts ordinary commands only after qmp_capabilities, so this is part of connecting and
    // its result becomes that of connect(). Time left that has turned negative is treated as 0 by
    // execute_text().
    std::string_view result;
    return execute_text("{\"execute\":\"qmp_capabilities\"}", result, error,
                        deadline - tavro_monotonic_time());
}

// Loops because a non-blocking send may take only part of the line. MSG_NOSIGNAL makes a vanished
// peer show up as an error here instead of a SIGPIPE that would end the process.
int QMP_CLIENT::send_line(const std::string& line, double deadline, std::string& error) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, millis_until(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                error = "no room to send before the deadline";
                return TIMED_OUT;
            }
            // The socket has room or is in error; the next send tells which.
            continue;
        }
        error = std::string("send failed: ") + strerror(errno);
        return FAILED;
    }
    return 0;
}

bool QMP_CLIENT::bound_receive(double deadline) {
    // The time-out is set again only when what is left falls well short of
    // it (or exceeds it), so that a run of commands with one time limit
    // sets it once; a wait overshoots its deadline by at most the slack.
    constexpr long SLACK_MS = 50;
    const long left = millis_until(deadline);
    // This must come before the socket option is set: a zero SO_RCVTIMEO means no time-out at all,
    // and the receive could block forever.
    if (left <= 0) return false;
    // With 5000 ms set, 4970 ms left keeps the setting, while 4950 ms left sets it anew.
    if (receive_timeout_ms_ > 0 && left <= receive_timeout_ms_ &&
        left > receive_timeout_ms_ - SLACK_MS) {
        return true;
    }
    // Split into seconds and microseconds: 2350 ms becomes 2 s and 350000 us.
    timeval tv = {static_cast<time_t>(left / 1000), static_cast<suseconds_t>(left % 1000 * 1000)};
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    receive_timeout_ms_ = left;
    return true;
}

// A complete line already in buffer_ is returned even when the deadline has passed; the time is
// checked only before more bytes are needed.
int QMP_CLIENT::read_line(std::string& line, double deadline, std::string& error) {
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line.assign(buffer_, 0, nl);
            buffer_.erase(0, nl + 1);
            return 0;
        }
        // Checked only while no newline is buffered, so buffer_ can pass MAX_LINE by at most one
        // 8192-byte chunk before the peer is given up.
        if (buffer_.size() > MAX_LINE) {
            error = "a line from the peer passed the size bound";
            return FAILED;
        }
        if (!bound_receive(deadline)) {
            error = "no reply before the deadline";
            return TIMED_OUT;
        }
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        // A time-out shows as EAGAIN; the deadline decides.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // QEMU's end can reset the stream rather than close it.
        if (n < 0 && errno != ECONNRESET) {
            error = std::string("receive failed: ") + strerror(errno);
            return FAILED;
        }
        if (n <= 0) {
            error = "the peer closed the connection";
            // Set for an orderly end and for a reset alike, so that wait_for_close() can tell the
            // end of the stream from other failures.
            peer_closed_ = true;
            return FAILED;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

// Each event goes to the observer, but is returned only if `events` is set; otherwise reading goes
// on under the same deadline.
int QMP_CLIENT::read_message(QMP_MESSAGE& message, double deadline, std::string& error,
                             bool events) {
    for (;;) {
        int rc = read_line(reply_, deadline, error);
        if (rc) return rc;
        if (reply_.find_first_not_of(" \t\r") == std::string::npos) continue;
        message = scan_qmp_message(reply_);
        if (message.kind == QMP_MESSAGE_KIND::INVALID) {
            error = "the peer sent a line that is no JSON object";
            return FAILED;
        }
        if (message.kind == QMP_MESSAGE_KIND::EVENT) {
            notify("event", reply_, std::string(), 0);
            if (!events) continue;
        }
        return 0;
    }
}

// On success `result` is a view rather than a copy, so it has to be used before the next message
// is read into reply_. ERROR_REPLY keeps the connection, since request and reply still pair up.
int QMP_CLIENT::execute_text(const std::string& request, std::string_view& result,
                             std::string& error, double timeout, bool trace) {
    error.clear();
    result = std::string_view();
    if (fd_ < 0) {
        error = "not connected";
        notify("command", request, error, FAILED);
        return FAILED;
    }
    const double deadline = tavro_monotonic_time() + (timeout > 0 ? timeout : 0);
    int rc = send_line(request + "\n", deadline, error);
    QMP_MESSAGE reply;
    if (rc == 0) rc = read_message(reply, deadline, error);
    if (rc != 0) {
        // Needed after a time-out too: a reply that came late would be taken for the answer to the
        // next command.
        close();
        notify("command", request, error, rc);
        return rc;
    }
    if (reply.kind == QMP_MESSAGE_KIND::RETURN) {
        result = reply.value;
    } else if (reply.kind == QMP_MESSAGE_KIND::ERROR) {
        std::string_view desc;
        if (!qmp_member(reply.value, "desc", desc) || !qmp_string_value(desc, error)) {
            // Without a readable "desc" the caller gets the raw error value as its message.
            error.assign(reply.value.data(), reply.value.size());
        }
        rc = ERROR_REPLY;
    } else {
        error = "a reply with neither return nor error";
        rc = FAILED;
    }
    // Turning `trace` off silences successes only; failures still reach the observer.
    if (trace || rc != 0) notify("command", request, reply_, rc);
    // A reply that answers nothing leaves the stream out of step.
    if (rc == FAILED) close();
    return rc;
}

// Null `arguments` leave the member out of the request. `result` stays null unless the command
// succeeds.
int QMP_CLIENT::execute(const std::string& command, const nlohmann::json& arguments,
                        nlohmann::json& result, std::string& error, double timeout, bool trace) {
    result = nullptr;
    nlohmann::json request = {{"execute", command}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    std::string_view text;
    int rc = execute_text(request.dump(), text, error, timeout, trace);
    // The scan has checked the text, so the parse cannot fail.
    if (rc == 0) result = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    return rc;
}

int QMP_CLIENT::query_status(std::string& status, std::string& error, double timeout) {
    static const std::string request = "{\"execute\":\"query-status\"}";
    std::string_view result, word;
    int rc = execute_text(request, result, error, timeout, false);
    if (rc != 0) return rc;
    // The reply was well formed and in step, so this FAILED leaves the connection open, unlike one
    // from execute_text(). That call reported nothing, as tracing was off, hence the notify here.
    if (!qmp_member(result, "status", word) || !qmp_string_value(word, status)) {
        error = "a state query answered without a state";
        notify("command", request, reply_, FAILED);
        return FAILED;
    }
    return 0;
}

// Sees only events not yet read: one that arrived ahead of a command's reply was already consumed
// by that command. A time-out keeps the connection, while any other failure closes it.
bool QMP_CLIENT::wait_for_event(const char* name, double timeout) {
    const double deadline = tavro_monotonic_time() + timeout;
    std::string error, event;
    while (fd_ >= 0) {
        QMP_MESSAGE message;
        const int rc = read_message(message, deadline, error, true);
        if (rc == TIMED_OUT) return false;
        if (rc != 0) break;
        if (message.kind == QMP_MESSAGE_KIND::EVENT && qmp_string_value(message.value, event) &&
            event == name) {
            return true;
        }
    }
    close();
    return false;
}

// True only if this call itself sees the stream end. If an earlier call met the end and closed the
// connection, the answer is false.
bool QMP_CLIENT::wait_for_close(double timeout) {
    const double deadline = tavro_monotonic_time() + timeout;
    std::string error;
    // Only events come once the quit is answered; the end of the stream is
    // what is waited for.
    while (fd_ >= 0) {
        QMP_MESSAGE message;
        const int rc = read_message(message, deadline, error);
        if (rc == TIMED_OUT) return false;
        if (rc != 0) break;
    }
    // Copied first because close() resets the flag.
    const bool closed = peer_closed_;
    close();
    return closed;
}
