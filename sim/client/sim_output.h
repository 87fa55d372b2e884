#ifndef TAVRO_SIM_OUTPUT_H
#define TAVRO_SIM_OUTPUT_H

// What tavro-client-sim prints: time-stamped lines, the live progress line
// on a terminal, the plain status line otherwise, and texts from the
// application made safe to show on one line. The formatters are pure
// functions; Console owns nothing but the state of the live line and is
// used by one thread.

#include <cstdio>
#include <string>

// "[HH:MM:SS]" of the local time `t` (seconds since the epoch).
std::string clock_stamp(double t);

// `text` as one printable line: "\n", "\r", "\t" and "\\" as such escapes,
// a double quote as \", other control bytes and bytes that are not part of
// well-formed UTF-8 as \xNN. Cut to `max_len` bytes of the input, with
// "..." appended when cut.
std::string printable(const std::string& text, size_t max_len = 1024);

// "[####----]" of `width` cells, the share of '#' cells being `fraction`
// rounded down, clamped to 0..1 (NaN counts as 0).
std::string progress_bar(double fraction, int width);

// Seconds as "H:MM:SS" (hours unbounded, at most 99999); negative or NaN
// counts as 0.
std::string format_duration(double seconds);

// What the live line shows.
struct ProgressView {
    double fraction_done = 0;
    double cpu_time = 0;
    double elapsed = 0;
    const char* state = "running";
};

// "[#####-----]  50.0%  cpu 0:01:23  elapsed 0:02:00  running".
std::string progress_line(const ProgressView& view);

// "status: fraction_done=%.6f cpu_time=%.3f checkpoint_cpu_time=%.3f
// elapsed=%.1f state=%s", the plain form of one status message.
std::string status_line(double fraction_done, double cpu_time, double checkpoint_cpu_time,
                        double elapsed, const char* state);

// Prints to one stream. On a terminal the live line is rewritten in place
// ("\r", the text, clear to the end of the line) and finished with a newline
// before any other line is printed; elsewhere live() prints nothing.
class Console {
public:
    Console(FILE* out, bool live_line);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    bool live_line() const { return live_line_; }
    // "[HH:MM:SS] text" and a newline.
    void line(const std::string& text);
    // `text` and a newline, no time stamp.
    void bare(const std::string& text);
    void live(const std::string& text);
    // Ends the live line, if one is shown, with a newline.
    void finish_live();

private:
    FILE* out_;
    bool live_line_;
    bool live_shown_ = false;
};

#endif
