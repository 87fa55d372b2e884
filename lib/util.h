#ifndef TAVRO_UTIL_H
#define TAVRO_UTIL_H

// Small utilities used throughout: the wall clock and sleeping, the time
// stamps of log lines, in-place string editing, whole-file reading and a few
// numeric helpers. Everything here is a free function without state of its
// own, except the static result buffers of time_to_string() and
// precision_time_to_string(), which the next call of the same function
// overwrites (so neither may be used from two threads at once).

#include <cstddef>
#include <string>
#include <vector>

#include "error_numbers.h"

// Clock and sleeping.

// Current wall time, seconds since the Unix epoch, microsecond resolution.
double dtime();
// Midnight UTC of the current day: dtime() - fmod(dtime(), 86400).
double dday();
// Sleeps for `seconds`, making up any part of the sleep that a signal cuts
// short; returns once the monotonic clock is within 10 ms of the requested
// end, so that a wall clock set forward or back neither shortens nor
// stretches it. A duration of 0 or less (or NaN) returns at once.
void tavro_sleep(double seconds);
// User plus system processor time of the whole process; -132 (ERR_GETRUSAGE)
// when the usage cannot be read, else 0.
int tavro_calling_thread_cpu_time(double& cpu);

// Seconds on a clock that never jumps when the wall clock is set (a laptop
// waking up, a time correction): for deadlines and waits. Its origin is
// arbitrary; only differences mean anything.
double tavro_monotonic_time();

// Test seam for the clocks and the sleeps behind dtime(),
// tavro_monotonic_time() and tavro_sleep(), so that retry schedules and
// waits can be checked without waiting. A null member keeps the real
// function, except that a null `monotonic` follows `now` when that is set,
// so one fake clock drives both. Install before other threads start.
struct TAVRO_TIME_HOOKS {
    double (*now)();                          // wall time, seconds
    void (*sleep_seconds)(unsigned seconds);  // second-resolution sleep
    void (*sleep_microseconds)(long usec);    // microsecond sleep
    double (*monotonic)() = nullptr;          // monotonic time, seconds
};
// Installs `hooks` (copied); nullptr restores the real clock and sleeps.
void tavro_set_time_hooks(const TAVRO_TIME_HOOKS* hooks);
// A test's hooks are installed: a wait of another kind (on a condition, say)
// must then be a tavro_sleep, so that the test's clock sees it.
bool tavro_time_hooks_installed();

// Time stamps.

// "---" for 0; else local time as "%d-%b-%Y %H:%M:%S". Static buffer.
const char* time_to_string(double t);
// Local time as "%Y-%m-%d %H:%M:%S" followed by ".%04d" ten-thousandths.
// Static buffer.
const char* precision_time_to_string(double t);

// Strings, in place.

// White space as every text of the system counts it: blank, tab, line feed,
// vertical tab, form feed and carriage return. Bytes of 128 and above (and
// EOF) never are, whatever the locale.
inline bool is_ascii_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes leading and trailing white space (ASCII only: bytes of 128 and
// above are never white space) and moves the text to the buffer's start.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);
// Copies src (with its terminating zero) to dst, byte by byte from the
// start; valid when dst lies before src in the same buffer.
void strcpy_overlap(char* dst, const char* src);
// Copies haystack to out (out_len bytes) replacing each needle by
// replacement; 0, or -118 (ERR_BUFFER_OVERFLOW) with out cut and ended.
int string_substitute(const char* haystack, char* out, int out_len, const char* needle,
                      const char* replacement);
// The pieces between delimiters; empty inner pieces stay, a delimiter at the
// very end adds no empty last piece.
std::vector<std::string> split(std::string s, char delim);

// Bounded copies: copy/append at most size-1 bytes and always end with a
// zero byte (when size > 0). They return the length they tried to create.
size_t tavro_strlcpy(char* dst, const char* src, size_t size);
size_t tavro_strlcat(char* dst, const char* src, size_t size);
template <size_t N>
inline void safe_strcpy(char (&dst)[N], const char* src) {
    tavro_strlcpy(dst, src, N);
}

// Files.

// Reads a file into a new buffer of size+1 (the caller frees it with free()),
// zero-terminated. With max_len non-zero and a larger file, reads max_len
// bytes: the last ones when `tail`, else the first. A file that reports a
// size of 0 (a pseudo-file under /proc) is read to its end. 0; -161
// (ERR_NOT_FOUND) when the path cannot be examined; -108 (ERR_FOPEN); -104
// (ERR_FREAD) when reading fails, as for a directory; -101 (ERR_MALLOC).
int read_file_malloc(const char* path, char*& buf, unsigned long max_len = 0, bool tail = false);
// The same into a string, which holds the text up to its first zero byte.
int read_file_string(const char* path, std::string& s, unsigned long max_len = 0,
                     bool tail = false);

// Numbers.

bool tavro_is_finite(double x);
// Aborts the process at once.
[[noreturn]] void tavro_crash();

#endif
