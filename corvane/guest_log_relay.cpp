// The bounded relay of a guest's console lines into the wrapper log.

#include "guest_log_relay.h"

#include <cstring>

#include "str_util.h"

void GUEST_LOG_RELAY::feed(const char* data, size_t size) {
    const char* end = data + size;
    while (data < end) {
        const char* nl =
            static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* stop = nl ? nl : end;
        // Only the first LONGEST_LINE bytes of a line can be shown; the
        // marker must lie within them as well.
        if (!partial_cut_) {
            // Cannot wrap below zero, because partial_ never grows past LONGEST_LINE. With 1000
            // bytes held and 50 arriving, room is 23, so 23 are taken and the line is marked as
            // cut.
            size_t room = LONGEST_LINE - partial_.size();
            size_t take = static_cast<size_t>(stop - data);
            if (take > room) {
                take = room;
                partial_cut_ = true;
            }
            partial_.append(data, take);
        }
        if (!nl) return;
        line(std::move(partial_));
        // A moved-from string has no specified content, so it is emptied before the next line is
        // gathered.
        partial_.clear();
        partial_cut_ = false;
        data = nl + 1;
    }
}

void GUEST_LOG_RELAY::restart() {
    partial_.clear();
    partial_cut_ = false;
}

void GUEST_LOG_RELAY::line(std::string text) {
    size_t at = text.find(MARKER);
    if (at == std::string::npos) return;
    text.erase(0, at);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    std::string shown = log_escaped(text);
    // Counted after escaping, as this is what reaches the log: a zero byte shown as \x00 counts as
    // four.
    const long long size = static_cast<long long>(shown.size());
    // The bound latches. After 259 lines of 1011 bytes, 295 bytes remain; the next such line
    // passes the bound, and from then on even a short line that would fit is left out.
    if (bound_passed_ || lines_ + 1 > MAX_LINES || bytes_ + size > MAX_BYTES) {
        if (!bound_passed_) {
            bound_passed_ = true;
            sink_("WARNING: The guest has logged more than " + std::to_string(MAX_LINES) +
                  " lines or " + std::to_string(MAX_BYTES) +
                  " bytes in this run; its further log lines are left out.");
        }
        left_lines_++;
        left_bytes_ += size;
        return;
    }
    lines_++;
    bytes_ += size;
    sink_(shown);
}

void GUEST_LOG_RELAY::report_left_out() {
    if (left_lines_ == 0) return;
    sink_("NOTE: " + std::to_string(left_lines_) + " guest log lines (" +
          std::to_string(left_bytes_) + " bytes) were left out of this log.");
    // Only the counts start again; bound_passed_ stays set, so the warning is not repeated.
    left_lines_ = 0;
    left_bytes_ = 0;
}
