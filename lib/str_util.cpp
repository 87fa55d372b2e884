/*
 * Formats durations, dates and byte counts, splits command lines and serial numbers, and keeps a
 * decaying average and a source of normal deviates. Small private helpers carry the edge cases:
 * cut_to_int() bounds the duration formatters, append_format() lets ndays_to_string() build its
 * text piece by piece, and utf8_at() tells log_escaped() what is a character. linux_cpu_time()
 * reads one line and leaves the field counting to parse_proc_stat_ticks().
 */
#include "str_util.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "error_numbers.h"
#include "util.h"

namespace {

// A double cut towards zero to an int, saturating instead of overflowing
// (NaN becomes 0).
int cut_to_int(double x) {
    // Tested first because every ordered comparison with NaN is false, so it would pass both
    // limits below and reach the cast, which is undefined for it.
    if (std::isnan(x)) return 0;
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(x);
}

// A time that is not finite, or too large for a 64-bit time_t, is replaced by 0, the epoch, since
// casting it would be undefined. False only when localtime_r itself fails, for instance on a year
// that does not fit struct tm.
bool local_time(double t, struct tm& tm) {
    time_t secs = std::isfinite(t) && std::fabs(t) < 9e18 ? static_cast<time_t>(t) : 0;
    return localtime_r(&secs, &tm) != nullptr;
}

// Appends printf-style text at buf + used without passing `len`; returns the
// new length (capped at len - 1, as snprintf leaves it).
template <typename... Args>
size_t append_format(char* buf, size_t len, size_t used, const char* format, Args... args) {
    // With room for nothing but the closing zero the text stays as it is. This also keeps len -
    // used below from wrapping round.
    if (used + 1 >= len) return used;
    int n = snprintf(buf + used, len - used, format, args...);
    if (n < 0) return used;
    // snprintf returns the length it wanted, not what it wrote: 12 characters into an empty buffer
    // of 8 give n = 12, and the cap brings the result to 7, where the zero stands.
    return std::min(used + static_cast<size_t>(n), len - 1);
}

void remove_all(char* s, const char* marker) {
    size_t marker_len = strlen(marker);
    char* p = s;
    while ((p = strstr(p, marker)) != nullptr) {
        // The tail moves down over the marker, so source and target overlap. p stays where it is,
        // so a second marker directly behind the first is found too.
        strcpy_overlap(p, p + marker_len);
    }
}

}  // namespace

bool parse_proc_stat_ticks(const char* stat_line, unsigned long long& utime,
                           unsigned long long& stime) {
    // Searching from the right is what keeps a command name such as "a b) c" from shifting the
    // fields.
    const char* p = strrchr(stat_line, ')');
    if (!p) return false;
    p++;
    // Fields 3 to 13 (state, parent, ..., major faults) come before the two
    // tick counts.
    for (int field = 3; field <= 13; field++) {
        while (*p == ' ') p++;
        if (!*p) return false;
        while (*p && *p != ' ') p++;
    }
    // p stands behind field 13; sscanf skips the blank and must convert both numbers, so a line
    // that ends after the first one fails.
    return sscanf(p, "%llu %llu", &utime, &stime) == 2;
}

double linux_cpu_time(int pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char line[1024];
    bool read_ok = fgets(line, sizeof(line), f) != nullptr;
    fclose(f);
    unsigned long long utime, stime;
    // The order matters: the line is parsed only if it was read, and the ticks are used only if
    // parsing set them.
    if (!read_ok || !parse_proc_stat_ticks(line, utime, stime)) return 0;
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    // sysconf gives -1 on failure; 100 ticks then stands in, which also rules out a division by
    // zero.
    if (ticks_per_second <= 0) ticks_per_second = 100;
    return static_cast<double>(utime + stime) / ticks_per_second;
}

std::string timediff_format(double diff) {
    int s = cut_to_int(diff);
    int sec = s % 60;
    // Each part is the count of its unit less what the next larger unit holds. For 90061 seconds:
    // 1501 - 25 * 60 = 1 minute, 25 - 1 * 24 = 1 hour, and 1 second, after 1 day.
    int min = s / 60 - (s / 3600) * 60;
    int hr = s / 3600 - (s / 86400) * 24;
    char buf[64];
    if (s > -60 && s < 60) {
        snprintf(buf, sizeof(buf), "00:00:%02d", sec);
    } else if (s > -3600 && s < 3600) {
        snprintf(buf, sizeof(buf), "00:%02d:%02d", min, sec);
    } else if (s > -86400 && s < 86400) {
        snprintf(buf, sizeof(buf), "%02d:%02d:%02d", hr, min, sec);
    } else {
        snprintf(buf, sizeof(buf), "%d days %02d:%02d:%02d", s / 86400, hr, min, sec);
    }
    return buf;
}

void mysql_timestamp(double t, char* buf) {
    struct tm tm;
    if (!local_time(t, tm)) {
        buf[0] = 0;
        return;
    }
    char text[64];
    // Formatted in a larger local buffer first, so that a year of more than four digits is cut by
    // the copy and does not run past the caller's 15 bytes.
    snprintf(text, sizeof(text), "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    tavro_strlcpy(buf, text, MYSQL_TIMESTAMP_LEN);
}

void secs_to_hmsf(double secs, char* buf) {
    // Written as a negation so that NaN becomes 0 along with the negative values.
    if (!(secs > 0)) secs = 0;
    unsigned s = static_cast<unsigned>(std::max(0, cut_to_int(secs)));
    // The cap matters once cut_to_int() has saturated: secs - s may then be huge or infinite, and
    // it holds the field at 99. In the normal case 3725.5 leaves 0.5, which gives 50.
    unsigned hundredths = static_cast<unsigned>(std::min(99.0, (secs - s) * 100));
    snprintf(buf, SECS_TO_HMSF_LEN, "%uh%02um%02us%02u", s / 3600, (s % 3600) / 60, s % 60,
             hundredths);
}

int ndays_to_string(double days, int smallest_unit, char* buf, size_t len) {
    // !(days >= 0) also catches NaN. The refusal comes before the first write, so the buffer keeps
    // its old contents.
    if (!buf || !(days >= 0) || !std::isfinite(days)) return ERR_NULL;
    if (len == 0) return 0;
    buf[0] = 0;
    struct UNIT {
        int code;
        double value;
        const char* name;
        int decimals;
    };
    // From the largest unit down; each takes the rest left by the one above.
    const UNIT units[] = {
        {4, days / 365.25, "yr", 3},
        {3, fmod(days, 365.25), "day", 2},
        {2, fmod(days * 24, 24), "hr", 2},
        {1, fmod(days * 24 * 60, 60), "min", 2},
        {0, fmod(days * 24 * 60 * 60, 60), "sec", 2},
    };
    size_t used = 0;
    for (const UNIT& unit : units) {
        // Units run from 4 down to 0. A negative smallest_unit never stops the loop and never
        // equals a code, so every unit takes the whole-number branch; a value above 4 stops it at
        // once and leaves an empty text.
        if (smallest_unit >= 0 && unit.code < smallest_unit) break;
        bool is_day = unit.code == 3;
        // The smallest unit is written even when it is zero, and it alone carries decimals: 1.5
        // days down to seconds ends in "0.00 sec ".
        if (unit.code == smallest_unit) {
            used = append_format(buf, len, used, "%.*f %s%s ", unit.decimals, unit.value, unit.name,
                                 is_day && unit.value > 1 ? "s" : "");
        } else if (unit.value > 1) {
            // "%.0f" rounds, so without trunc 1.5 days would show as 2 days with 12 hours still to
            // follow.
            used = append_format(buf, len, used, "%.0f %s%s ", std::trunc(unit.value), unit.name,
                                 is_day ? "s" : "");
        }
    }
    return 0;
}

int ndays_to_string(double days, int smallest_unit, char* buf) {
    return ndays_to_string(days, smallest_unit, buf, NDAYS_STRING_LEN);
}

void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len) {
    if (!buf || len <= 0) return;
    struct UNIT {
        double size;
        const char* name;
    };
    const UNIT units[] = {
        {1024.0 * 1024 * 1024 * 1024, "TB"},
        {1024.0 * 1024 * 1024, "GB"},
        {1024.0 * 1024, "MB"},
        {1024.0, "KB"},
    };
    // The total picks the unit for both numbers, so 512 of 2048 reads "0.50/2.00 KB". The units
    // are tried from the largest down, and the first that fits wins.
    double scale_by = total_bytes != 0 ? total_bytes : nbytes;
    for (const UNIT& unit : units) {
        if (scale_by >= unit.size) {
            if (total_bytes != 0) {
                snprintf(buf, len, "%0.2f/%0.2f %s", nbytes / unit.size, total_bytes / unit.size,
                         unit.name);
            } else {
                snprintf(buf, len, "%0.2f %s", nbytes / unit.size, unit.name);
            }
            return;
        }
    }
    if (total_bytes != 0) {
        snprintf(buf, len, "%0.0f/%0.0f bytes", nbytes, total_bytes);
    } else {
        snprintf(buf, len, "%0.0f bytes", nbytes);
    }
}

void strip_translation(char* s) {
    remove_all(s, "_(\"");
    remove_all(s, "\")");
}

char* lf_terminate(char* s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    if (n > 0 && s[n - 1] == '\n') return s;
    // Two more bytes, for the newline and the zero. If realloc fails the old block is still valid,
    // which is why s can be returned; after success the caller must use only the returned pointer.
    char* bigger = static_cast<char*>(realloc(s, n + 2));
    if (!bigger) return s;
    bigger[n] = '\n';
    bigger[n + 1] = 0;
    return bigger;
}

void parse_serialnum(const char* serialnum, char* tavro_part, size_t tavro_len, char* vbox_part,
                     size_t vbox_len, char* other_part, size_t other_len) {
    // The outputs are emptied before the first return, so a caller never sees old contents,
    // whatever the input.
    tavro_strlcpy(tavro_part, "", tavro_len);
    tavro_strlcpy(vbox_part, "", vbox_len);
    tavro_strlcpy(other_part, "", other_len);
    if (serialnum[0] != '[') return;
    std::string_view rest(serialnum);
    while (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        // A segment without its closing bracket is dropped, and the segments already stored stay.
        if (close == std::string_view::npos) break;
        std::string segment(rest.substr(0, close + 1));
        // Tested before "vbox", so a segment that holds both words counts as a TAVRO one. These
        // two outputs are overwritten by a later match, while other_part grows.
        if (segment.find("TAVRO") != std::string::npos) {
            tavro_strlcpy(tavro_part, segment.c_str(), tavro_len);
        } else if (segment.find("vbox") != std::string::npos) {
            tavro_strlcpy(vbox_part, segment.c_str(), vbox_len);
        } else {
            tavro_strlcat(other_part, segment.c_str(), other_len);
        }
        rest.remove_prefix(close + 1);
    }
}

void parse_serialnum(const char* serialnum, char* tavro_part, char* vbox_part, char* other_part) {
    parse_serialnum(serialnum, tavro_part, PARSE_SERIALNUM_PART_LEN, vbox_part,
                    PARSE_SERIALNUM_PART_LEN, other_part, PARSE_SERIALNUM_PART_LEN);
}

int parse_command_line(char* line, char** argv) {
    int argc = 0;
    char* p = line;
    for (;;) {
        while (is_ascii_space(*p)) p++;
        if (!*p) break;
        // A quote counts only at the start of a word: a"b c gives the words a"b and c.
        if (*p == '"' || *p == '\'') {
            char quote = *p++;
            argv[argc++] = p;
            char* close = strchr(p, quote);
            if (!close) break;  // an unclosed quote runs to the end of the line
            *close = 0;
            // Scanning goes on right behind the closing quote, so 'a b'c gives two words, "a b"
            // and "c", without a blank between them.
            p = close + 1;
        } else {
            argv[argc++] = p;
            while (*p && !is_ascii_space(*p)) p++;
            // Stops on the closing zero; stepping over it would continue the scan behind the end
            // of the line.
            if (!*p) break;
            *p++ = 0;
        }
    }
    argv[argc] = nullptr;
    return argc;
}

void push_unique(std::string s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

void update_average(double now, double work_start, double work, double half_life, double& average,
                    double& average_time) {
    const double ln2 = 0.6931471805599453;
    // An average_time of 0 marks an average that has no sample yet.
    if (average_time != 0) {
        // A clock that went back counts as no time passed. Then w is 1, and the test below avoids
        // dividing by d = 0.
        double d = std::max(0.0, now - average_time);
        // The weight of the old average, 0.5 after one half-life. With a half-life of one day, an
        // average of 100 and 10 units done in that day give 50 + 0.5 * 10 = 55.
        double w = exp(-d * ln2 / half_life);
        average *= w;
        if (1 - w > 1e-6) {
            average += (1 - w) * (work / (d / 86400));
        } else {
            // Too short an interval for the exact form: its first-order limit.
            average += work * ln2 * 86400 / half_life;
        }
    } else if (work != 0) {
        // The first sample is the plain rate per day: 100 units in half a day give 200.
        average = work / ((now - work_start) / 86400);
    }
    average_time = now;
}

double rand_normal() {
    static bool have_cached = false;
    static double cached;
    if (have_cached) {
        have_cached = false;
        return cached;
    }
    int r1;
    // rand() may give 0, whose logarithm would make the deviate infinite.
    do {
        r1 = rand();
    } while (r1 == 0);
    double u1 = r1 / 2147483647.0;
    double u2 = rand() / 2147483647.0;
    double r = sqrt(-2 * log(u1));
    double a = 6.2831852 * u2;
    // One pair of random numbers yields two independent deviates; the sine one is kept for the
    // next call, so rand() is drawn on every other call only.
    cached = r * sin(a);
    have_cached = true;
    return r * cos(a);
}

namespace {

// The form must hold exactly one conversion for an unsigned value.
void append_escape(std::string& out, const char* form, unsigned value) {
    char buf[16];
    snprintf(buf, sizeof buf, form, value);
    out += buf;
}

// The length of the well-formed UTF-8 sequence at `s` (of `n` bytes left)
// and its code point; 0 when there is none.
size_t utf8_at(const unsigned char* s, size_t n, unsigned& code) {
    // 0xf5 to 0xff lead no sequence at all: taken for a 3-byte lead, they
    // would carry a C1 control (0x9b, say) through as a continuation byte.
    size_t len = s[0] >= 0xf5 ? 0 : s[0] >= 0xf0 ? 4 : s[0] >= 0xe0 ? 3 : s[0] >= 0xc2 ? 2 : 0;
    // Checked before any further byte is read, so a sequence cut off by the end of the text is
    // refused without reading past it. A length of 0 covers stray continuation bytes and the leads
    // 0xc0 and 0xc1.
    if (len == 0 || len > n) return 0;
    // Keeps the payload bits of the lead byte: the mask is 0x1f for two bytes, 0x0f for three and
    // 0x07 for four.
    code = s[0] & (0x7f >> len);
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80) return 0;
        code = (code << 6) | (s[i] & 0x3f);
    }
    // The smallest code point that needs each length. The bytes e0 80 8a decode to 0x0a, below
    // 0x800, so this overlong line feed is refused, as are surrogates and values beyond Unicode.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[len] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
    return len;
}

}  // namespace

std::string log_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); i++) {
        const unsigned char c = s[i];
        if (c >= 0x80) {
            unsigned code = 0;
            size_t len = utf8_at(s + i, text.size() - i, code);
            if (len == 0) {
                // A byte of another character set; only the C1 range is
                // control there too.
                if (c < 0xa0) {
                    append_escape(out, "\\x%02x", c);
                } else {
                    out += static_cast<char>(c);
                }
            } else if (code < 0xa0 || code == 0x2028 || code == 0x2029) {
                append_escape(out, "\\u%04x", code);
            } else {
                out.append(text, i, len);
            }
            // The loop adds the last step itself. After a refused sequence only one byte is
            // consumed, so the next one is examined afresh.
            i += len ? len - 1 : 0;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Doubled so that a backslash followed by n in the text cannot be taken for an escaped
            // line feed.
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    append_escape(out, "\\x%02x", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}
