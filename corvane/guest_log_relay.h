#ifndef CORVANE_GUEST_LOG_RELAY_H
#define CORVANE_GUEST_LOG_RELAY_H

// The relay of a guest's log lines from its console into the wrapper log.
// The console is text that the untrusted guest wrote, as fast and as much
// as it likes, and the wrapper log (stderr.txt) goes back to the project
// with the result, so the relay is bounded over the whole run of the
// wrapper: at most MAX_LINES lines and MAX_BYTES bytes of the guest's are
// relayed; the first line past the bound is replaced by one warning that
// the rest is left out, and report_left_out() then says once how many lines
// and bytes were left out (when the VM stops). A line is relayed from the
// marker "Guest Log:" on, cut to LONGEST_LINE bytes, with every control
// character escaped, so that no text of the guest's can pass for a line of
// the wrapper's; console lines without the marker are not relayed. The
// console text is taken in pieces as it arrives: a line that is not yet
// complete is held (at most LONGEST_LINE bytes of it) until its line feed
// comes. One thread at a time.

#include <cstddef>
#include <functional>
#include <string>

class GUEST_LOG_RELAY {
public:
    static constexpr long long MAX_LINES = 2000;
    static constexpr long long MAX_BYTES = 256 * 1024;
    static constexpr size_t LONGEST_LINE = 1023;
    static constexpr const char* MARKER = "Guest Log:";

    // Receives each line to write to the wrapper log, without a line feed.
    using SINK = std::function<void(const std::string& line)>;

    explicit GUEST_LOG_RELAY(SINK sink) : sink_(std::move(sink)) {}

    // The next bytes of the console.
    void feed(const char* data, size_t size);
    void feed(const std::string& text) { feed(text.data(), text.size()); }

    // The console begins anew (a new start of the VM): a line held
    // incomplete is dropped. The bound goes on counting.
    void restart();

    // When lines were left out since the last report: one line saying how
    // many lines and bytes, then the count begins again.
    void report_left_out();

    long long lines_relayed() const { return lines_; }
    long long bytes_relayed() const { return bytes_; }
    long long lines_left_out() const { return left_lines_; }
    long long bytes_left_out() const { return left_bytes_; }

private:
    SINK sink_;
    std::string partial_;       // the start of a line whose line feed has not come
    bool partial_cut_ = false;  // that line passed LONGEST_LINE: the rest of it is dropped
    long long lines_ = 0, bytes_ = 0;
    long long left_lines_ = 0, left_bytes_ = 0;
    bool bound_passed_ = false;

    void line(std::string text);
};

#endif
