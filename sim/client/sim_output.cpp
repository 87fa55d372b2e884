#include "sim_output.h"

#include <cmath>
#include <ctime>

#include "util.h"

std::string clock_stamp(double t) {
    time_t secs = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    // Both calls can fail, for instance when the year does not fit struct tm. The placeholder is
    // as wide as a real stamp, so columns stay aligned.
    if (!localtime_r(&secs, &tm) || !strftime(buf, sizeof buf, "[%H:%M:%S]", &tm)) {
        return "[--:--:--]";
    }
    return buf;
}

namespace {

// Length of the well-formed UTF-8 sequence of two to four bytes at `s`
// (at most `n` bytes available); 0 when there is none.
size_t utf8_sequence(const unsigned char* s, size_t n) {
    size_t len = s[0] >= 0xf0 && s[0] <= 0xf4 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 ? 2 : 0;
    // Bytes 0xf5 to 0xff land in the three-byte branch above, so they are refused here by value.
    // The check against `n` must precede the loop, which reads up to s[len - 1].
    if (s[0] > 0xf4 || len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (len == 3 && s[0] == 0xe0 && s[1] < 0xa0) return 0;
    if (len == 3 && s[0] == 0xed && s[1] >= 0xa0) return 0;
    if (len == 4 && s[0] == 0xf0 && s[1] < 0x90) return 0;
    if (len == 4 && s[0] == 0xf4 && s[1] >= 0x90) return 0;
    return len;
}

void append_hex(std::string& out, unsigned char c) {
    char hex[8];
    snprintf(hex, sizeof hex, "\\x%02x", c);
    out += hex;
}

}  // namespace

std::string printable(const std::string& text, size_t max_len) {
    std::string out;
    size_t n = text.size() < max_len ? text.size() : max_len;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < n; i++) {
        unsigned char c = bytes[i];
        if (c >= 0x80) {
            size_t len = utf8_sequence(bytes + i, n - i);
            if (len) {
                out.append(text, i, len);
                i += len - 1;
            } else {
                append_hex(out, c);
            }
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_hex(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    if (n < text.size()) out += "...";
    return out;
}

std::string progress_bar(double fraction, int width) {
    if (width < 0) width = 0;
    if (!(fraction > 0)) fraction = 0;  // NaN too
    if (fraction > 1) fraction = 1;
    // `filled` lies in 0..width after the clamps, so neither repeat count below can be negative.
    // With 0.999 and 30 cells, 29.97 gives 29.
    int filled = static_cast<int>(std::floor(fraction * width));
    return "[" + std::string(filled, '#') + std::string(width - filled, '-') + "]";
}

std::string format_duration(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    // Capped before the cast, because converting a double that does not fit a long is undefined;
    // this covers infinity too.
    if (seconds > 99999 * 3600.0) seconds = 99999 * 3600.0;
    long total = static_cast<long>(seconds);
    char buf[32];
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    return buf;
}

std::string progress_line(const ProgressView& view) {
    // Clamped here as well as in progress_bar(), because the percentage is printed from this
    // value. NaN fails the comparison and becomes 0.
    double fraction = view.fraction_done > 0 ? view.fraction_done : 0;
    if (fraction > 1) fraction = 1;
    char percent[16];
    snprintf(percent, sizeof percent, "%5.1f%%", fraction * 100);
    return progress_bar(fraction, 30) + " " + percent + "  cpu " + format_duration(view.cpu_time) +
           "  elapsed " + format_duration(view.elapsed) + "  " + view.state;
}

std::string status_line(double fraction_done, double cpu_time, double checkpoint_cpu_time,
                        double elapsed, const char* state) {
    // Room for three finite doubles of any size in fixed notation.
    char buf[1200];
    snprintf(buf, sizeof buf,
             "status: fraction_done=%.6f cpu_time=%.3f checkpoint_cpu_time=%.3f elapsed=%.1f "
             "state=%s",
             fraction_done, cpu_time, checkpoint_cpu_time, elapsed, state);
    return buf;
}

Console::Console(FILE* out, bool live_line) : out_(out), live_line_(live_line) {}

// May still write a newline, so the stream must outlive the Console.
Console::~Console() { finish_live(); }

void Console::line(const std::string& text) { bare(clock_stamp(dtime()) + " " + text); }

void Console::bare(const std::string& text) {
    finish_live();
    fprintf(out_, "%s\n", text.c_str());
    fflush(out_);
}

void Console::live(const std::string& text) {
    if (!live_line_) return;
    fprintf(out_, "\r%s\x1b[K", text.c_str());
    // The text has no newline, so a line-buffered stream would hold it back without this flush.
    fflush(out_);
    live_shown_ = true;
}

void Console::finish_live() {
    if (!live_shown_) return;
    fputc('\n', out_);
    fflush(out_);
    live_shown_ = false;
}
