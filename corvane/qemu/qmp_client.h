#ifndef CORVANE_QEMU_QMP_CLIENT_H
#define CORVANE_QEMU_QMP_CLIENT_H

// A client of the QEMU machine protocol over one unix-domain stream socket.
// The connection is opened once, the greeting read and the capabilities
// negotiated, and then kept for every later command: supervision sends one
// small command per pass and no process is started for it. A reply is
// checked and read without building a JSON tree (qmp_reply.h); a tree is
// made only for callers that ask for one. Every wait for
// the peer has a deadline on the monotonic clock; a reply that does not
// come in time, a line beyond the size bound or a broken stream closes the
// connection, since the next reply could no longer be matched to its
// command. Asynchronous events that arrive between replies are handed to
// the observer and otherwise dropped. Every command and its reply (or the
// reason there is none) also goes to the observer, which writes the trace.
// One thread at a time.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qmp_reply.h"

class QMP_CLIENT {
public:
    // What the client saw: kind is "command", "event" or "connect"; text is
    // the line sent (or the event, or the socket path); reply the answer,
    // or the failure in words; rc 0 or the command's result.
    using OBSERVER = std::function<void(const char* kind, const std::string& text,
                                        const std::string& reply, int rc)>;

    // Results besides 0.
    static constexpr int FAILED = -1;       // connection refused, broken or closed
    static constexpr int TIMED_OUT = -2;    // no answer before the deadline
    static constexpr int ERROR_REPLY = -3;  // the peer answered with an error

    QMP_CLIENT() = default;
    ~QMP_CLIENT();
    QMP_CLIENT(const QMP_CLIENT&) = delete;
    QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

    void set_observer(OBSERVER observer) { observer_ = std::move(observer); }

    // Connects to the socket at `path` and negotiates, all within
    // `timeout` seconds. 0, FAILED or TIMED_OUT; an earlier connection is
    // closed first.
    int connect(const std::string& path, double timeout);
    bool connected() const { return fd_ >= 0; }
    void close();

    // Sends {"execute": command, "arguments": arguments} (arguments left out
    // when null) and waits up to `timeout` seconds for its reply. 0 with the
    // "return" value in `result`; ERROR_REPLY with the error's description
    // in `error`; FAILED or TIMED_OUT with the reason in `error` (the
    // connection is then closed). With `trace` false the observer hears of
    // the command only when it fails.
    int execute(const std::string& command, const nlohmann::json& arguments, nlohmann::json& result,
                std::string& error, double timeout, bool trace = true);
    // The same with the request as its JSON text (one line, no line feed)
    // and the "return" value as JSON text, unparsed: valid until the next
    // call on this client.
    int execute_text(const std::string& request, std::string_view& result, std::string& error,
                     double timeout, bool trace = true);
    // query-status: 0 with the run state ("running", "paused", ...) in
    // `status`; else as execute, or FAILED (connection closed) when the
    // reply has no state word. Untraced unless it fails.
    int query_status(std::string& status, std::string& error, double timeout);
    // Waits up to `timeout` seconds for the event `name` (such as
    // "SHUTDOWN"); other events go to the observer on the way. True when
    // it came; false when the time ran out (the connection stays open) or
    // the stream broke (it is closed).
    bool wait_for_event(const char* name, double timeout);
    // After a quit: waits up to `timeout` seconds for the peer to close the
    // connection, which QEMU does at its end, after its disks are closed.
    // Events that come first are handed to the observer. True when the
    // peer closed it; false when the time ran out (the connection stays
    // open) or the stream broke otherwise (it is closed).
    bool wait_for_close(double timeout);

    // The longest line accepted from the peer.
    static constexpr size_t MAX_LINE = 1 << 20;

private:
    int fd_ = -1;
    std::string buffer_;
    std::string reply_;            // the last message read; QMP_MESSAGE views point into it
    long receive_timeout_ms_ = 0;  // the socket's receive time-out as last set (0: none)
    bool peer_closed_ = false;     // the peer ended the stream
    OBSERVER observer_;

    // Reads the next complete line into `line` by the monotonic `deadline`.
    int read_line(std::string& line, double deadline, std::string& error);
    // Reads messages into reply_ up to the first that is not an event, or
    // with `events` the next message of any kind.
    int read_message(QMP_MESSAGE& message, double deadline, std::string& error,
                     bool events = false);
    // Lets the next receive wait at most until `deadline`.
    bool bound_receive(double deadline);
    int send_line(const std::string& line, double deadline, std::string& error);
    void notify(const char* kind, const std::string& text, const std::string& reply, int rc);
};

#endif
