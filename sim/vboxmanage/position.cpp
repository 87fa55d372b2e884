/*
 * Stores a progress record as a small text file of one key and value per line, and tells whether a
 * given process still runs. A process is identified by its pid together with its start time,
 * because the system reuses pids. Callers note the start time while the process lives and pass it
 * back to the later checks.
 */
#include "position.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "sim_text.h"

namespace vbsim {

// The status must be a single word without blanks, as parse_position refuses a line that does not
// have exactly two words.
std::string format_position(const Position& p) {
    char buf[256];
    snprintf(buf, sizeof buf, "line %ld\ndone %.6f\nsent %llu\nreceived %llu\nstatus %s\n", p.line,
             p.done, p.sent, p.received, p.status.c_str());
    return buf;
}

// Keys may come in any order; a missing one keeps its default and a repeated one takes the last
// value. An unknown key or a text without entries fails and leaves *p untouched.
bool parse_position(const std::string& text, Position* p) {
    Position out;
    int seen = 0;
    for (const std::string& line : split_lines(text)) {
        std::vector<std::string> w = split_words(line);
        if (w.empty()) continue;
        if (w.size() != 2) return false;
        long long n = 0;
        double d = 0;
        if (w[0] == "line" && parse_int(w[1], &n) && n >= 0) {
            out.line = static_cast<long>(n);
        } else if (w[0] == "done" && parse_double(w[1], &d) && d >= 0) {
            out.done = d;
        } else if (w[0] == "sent" && parse_int(w[1], &n) && n >= 0) {
            out.sent = static_cast<unsigned long long>(n);
        } else if (w[0] == "received" && parse_int(w[1], &n) && n >= 0) {
            out.received = static_cast<unsigned long long>(n);
        } else if (w[0] == "status") {
            out.status = w[1];
        } else {
            return false;
        }
        ++seen;
    }
    if (seen == 0) return false;
    *p = out;
    return true;
}

bool read_position(const std::string& path, Position* p) {
    std::string text;
    return read_file(path, &text) && parse_position(text, p);
}

int write_position(const std::string& path, const Position& p) {
    return write_file_atomic(path, format_position(p));
}

namespace {

// The state letter and start time from /proc/<pid>/stat; false when the
// process does not exist or /proc cannot tell.
bool read_proc_stat(pid_t pid, char* state, unsigned long long* start) {
    std::string text;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", &text)) return false;
    // The command name may hold blanks and parentheses: fields start after
    // the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    // Field n of the stat line lands at index n - 3, so field 22 is f[19].
    std::vector<std::string> f = split_words(text.substr(close + 2));
    // f[0] is field 3 (state); the start time is field 22.
    if (f.size() < 20) return false;
    *state = f[0][0];
    *start = strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

bool proc_available() {
    // The answer is looked up once and kept for the life of this process.
    static int known = -1;
    if (known < 0) known = path_exists("/proc/self/stat") ? 1 : 0;
    return known == 1;
}

}  // namespace

// Gives 0 when nothing can be read, which process_alive takes as "do not compare start times".
unsigned long long process_start_time(pid_t pid) {
    char state = 0;
    unsigned long long start = 0;
    return read_proc_stat(pid, &state, &start) ? start : 0;
}

bool process_alive(pid_t pid, unsigned long long start_time) {
    // kill gives 0 and negative pids the meaning of process groups, so they must not reach it.
    if (pid <= 0) return false;
    // EPERM means that the process exists but belongs to another user.
    if (!proc_available()) return kill(pid, 0) == 0 || errno == EPERM;
    char state = 0;
    unsigned long long start = 0;
    if (!read_proc_stat(pid, &state, &start)) return false;
    // A zombie still has its pid but has finished running, so it counts as gone.
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    return start_time == 0 || start == start_time;
}

bool wait_process_gone(pid_t pid, unsigned long long start_time, double seconds) {
    double end = mono_now() + seconds;
    // The process is checked before the clock, so a wait of 0 seconds still makes one check.
    while (process_alive(pid, start_time)) {
        if (mono_now() >= end) return false;
        sleep_seconds(0.002);
    }
    return true;
}

}  // namespace vbsim
