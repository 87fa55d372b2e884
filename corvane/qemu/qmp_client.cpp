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
    double ms = std::ceil(left * 1000);
    return ms > 1e9 ? 1000000000 : static_cast<int>(ms);
}

}  // namespace

QMP_CLIENT::~QMP_CLIENT() { close(); }

void QMP_CLIENT::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
}

void QMP_CLIENT::notify(const char* kind, const std::string& text, const std::string& reply,
                        int rc) {
    if (observer_) observer_(kind, text, reply, rc);
}

int QMP_CLIENT::connect(const std::string& path, double timeout) {
    close();
    const double deadline = tavro_monotonic_time() + timeout;
    std::string error;
    int rc = FAILED;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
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
        error = strerror(errno);
        close();
        notify("connect", path, error, FAILED);
        return FAILED;
    }
    nlohmann::json greeting;
    rc = read_message(greeting, deadline, error);
    if (rc == 0 && !greeting.contains("QMP")) {
        rc = FAILED;
        error = "the peer did not greet with QMP: " + greeting.dump();
    }
    if (rc != 0) {
        close();
        notify("connect", path, error, rc);
        return rc;
    }
    notify("connect", path, greeting.dump(), 0);
    nlohmann::json result;
    return execute("qmp_capabilities", nullptr, result, error, deadline - tavro_monotonic_time());
}

int QMP_CLIENT::send_line(const std::string& line, double deadline, std::string& error) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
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
            continue;
        }
        error = std::string("send failed: ") + strerror(errno);
        return FAILED;
    }
    return 0;
}

int QMP_CLIENT::read_line(std::string& line, double deadline, std::string& error) {
    for (;;) {
        size_t nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return 0;
        }
        if (buffer_.size() > MAX_LINE) {
            error = "a line from the peer passed the size bound";
            return FAILED;
        }
        pollfd p = {fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, millis_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::string("poll failed: ") + strerror(errno);
            return FAILED;
        }
        if (ready == 0) {
            error = "no reply before the deadline";
            return TIMED_OUT;
        }
        char buf[8192];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) {
            error = std::string("receive failed: ") + strerror(errno);
            return FAILED;
        }
        if (n == 0) {
            error = "the peer closed the connection";
            return FAILED;
        }
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

int QMP_CLIENT::read_message(nlohmann::json& message, double deadline, std::string& error) {
    for (;;) {
        std::string line;
        int rc = read_line(line, deadline, error);
        if (rc) return rc;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) {
            error = "the peer sent a line that is no JSON object";
            return FAILED;
        }
        if (parsed.contains("event")) {
            notify("event", line, std::string(), 0);
            continue;
        }
        message = std::move(parsed);
        return 0;
    }
}

int QMP_CLIENT::execute(const std::string& command, const nlohmann::json& arguments,
                        nlohmann::json& result, std::string& error, double timeout, bool trace) {
    error.clear();
    result = nullptr;
    nlohmann::json request = {{"execute", command}};
    if (!arguments.is_null()) request["arguments"] = arguments;
    const std::string line = request.dump();
    if (fd_ < 0) {
        error = "not connected";
        notify("command", line, error, FAILED);
        return FAILED;
    }
    const double deadline = tavro_monotonic_time() + (timeout > 0 ? timeout : 0);
    int rc = send_line(line + "\n", deadline, error);
    nlohmann::json reply;
    if (rc == 0) rc = read_message(reply, deadline, error);
    if (rc != 0) {
        close();
        notify("command", line, error, rc);
        return rc;
    }
    if (reply.contains("return")) {
        result = reply["return"];
    } else if (reply.contains("error")) {
        const nlohmann::json& e = reply["error"];
        error = e.is_object() && e.contains("desc") && e["desc"].is_string()
                    ? e["desc"].get<std::string>()
                    : e.dump();
        rc = ERROR_REPLY;
    } else {
        error = "a reply with neither return nor error";
        rc = FAILED;
        close();
    }
    if (trace || rc != 0) notify("command", line, reply.dump(), rc);
    return rc;
}
