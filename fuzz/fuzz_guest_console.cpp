// Feeds arbitrary console text to the relay of the guest's log lines, in
// pieces: the first byte gives the piece size (1 to 256), the second how
// many times the rest is fed (1 to 256), so that inputs reach the bound.
// Checks what the relay promises: every line it writes is one line with no
// control character, is a guest line from its marker on or one of its two
// notes, and the guest's lines stay within the bound of lines and bytes,
// with at most one warning.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "guest_log_relay.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const int rounds = data[1] + 1;
    const char* text = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    long long guest_lines = 0, guest_bytes = 0, warnings = 0, notes = 0;
    GUEST_LOG_RELAY relay([&](const std::string& line) {
        for (unsigned char c : line) {
            if (c < 0x20 || c == 0x7f) __builtin_trap();
        }
        if (starts_with(line, GUEST_LOG_RELAY::MARKER)) {
            // An escape takes at most six bytes for three of the guest's.
            if (line.size() > 4 * GUEST_LOG_RELAY::LONGEST_LINE) __builtin_trap();
            guest_lines++;
            guest_bytes += static_cast<long long>(line.size());
        } else if (starts_with(line, "WARNING: The guest has logged more than ")) {
            warnings++;
        } else if (starts_with(line, "NOTE: ")) {
            notes++;
        } else {
            __builtin_trap();
        }
    });
    for (int r = 0; r < rounds; r++) {
        for (size_t at = 0; at < length; at += piece) {
            relay.feed(text + at, std::min(piece, length - at));
        }
    }
    relay.report_left_out();
    if (guest_lines > GUEST_LOG_RELAY::MAX_LINES || guest_bytes > GUEST_LOG_RELAY::MAX_BYTES) {
        __builtin_trap();
    }
    if (warnings > 1 || notes > 1 || notes != warnings) __builtin_trap();
    if (guest_lines != relay.lines_relayed() || guest_bytes != relay.bytes_relayed()) {
        __builtin_trap();
    }
    return 0;
}
