#include "util.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

namespace {

double real_now() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// Sleeps the whole interval: a signal that cuts nanosleep short resumes it
// with the time that was left, so the 0.1 s interval timer cannot shorten it.
void sleep_timespec(struct timespec request) {
    struct timespec left;
    while (nanosleep(&request, &left) != 0 && errno == EINTR) {
        request = left;
    }
}

void real_sleep_seconds(unsigned seconds) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = 0;
    sleep_timespec(ts);
}

void real_sleep_microseconds(long usec) {
    if (usec <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(usec / 1000000);
    ts.tv_nsec = (usec % 1000000) * 1000;
    sleep_timespec(ts);
}

TAVRO_TIME_HOOKS time_hooks = {nullptr, nullptr, nullptr, nullptr};

void sleep_seconds(unsigned seconds) {
    if (time_hooks.sleep_seconds) {
        time_hooks.sleep_seconds(seconds);
    } else {
        real_sleep_seconds(seconds);
    }
}

void sleep_microseconds(long usec) {
    if (time_hooks.sleep_microseconds) {
        time_hooks.sleep_microseconds(usec);
    } else {
        real_sleep_microseconds(usec);
    }
}

// Whole seconds of a time stamp; non-finite or out-of-range values become 0
// rather than undefined conversions.
time_t whole_seconds(double t) {
    if (!std::isfinite(t)) return 0;
    if (t >= 9.2e18 || t <= -9.2e18) return 0;
    return static_cast<time_t>(static_cast<long long>(t));
}

// Reads a stream whose size the file system does not report (pseudo-files
// such as those under /proc say 0): everything to the end, then keeps the
// first or last max_len bytes.
int read_unsized(FILE* f, char*& buf, unsigned long max_len, bool tail) {
    size_t cap = 4096, len = 0;
    char* data = static_cast<char*>(malloc(cap + 1));
    if (!data) return ERR_MALLOC;
    for (;;) {
        if (len == cap) {
            char* bigger = static_cast<char*>(realloc(data, cap * 2 + 1));
            if (!bigger) {
                free(data);
                return ERR_MALLOC;
            }
            data = bigger;
            cap *= 2;
        }
        size_t n = fread(data + len, 1, cap - len, f);
        len += n;
        if (n == 0) break;
        if (!tail && max_len && len >= max_len) break;
    }
    if (ferror(f)) {
        free(data);
        return ERR_FREAD;
    }
    if (max_len && len > max_len) {
        if (tail) memmove(data, data + (len - max_len), max_len);
        len = max_len;
    }
    data[len] = 0;
    buf = data;
    return 0;
}

int read_sized(FILE* f, off_t size, char*& buf, unsigned long max_len, bool tail) {
    unsigned long long amount = static_cast<unsigned long long>(size);
    if (max_len && amount > max_len) {
        if (tail && fseeko(f, static_cast<off_t>(amount - max_len), SEEK_SET) != 0) {
            return ERR_FREAD;
        }
        amount = max_len;
    }
    if (amount >= SIZE_MAX) return ERR_MALLOC;
    char* data = static_cast<char*>(malloc(static_cast<size_t>(amount) + 1));
    if (!data) return ERR_MALLOC;
    size_t n = fread(data, 1, static_cast<size_t>(amount), f);
    if (n < amount && ferror(f)) {
        free(data);
        return ERR_FREAD;
    }
    data[n] = 0;
    buf = data;
    return 0;
}

}  // namespace

void tavro_set_time_hooks(const TAVRO_TIME_HOOKS* hooks) {
    if (hooks) {
        time_hooks = *hooks;
    } else {
        time_hooks = TAVRO_TIME_HOOKS{nullptr, nullptr, nullptr, nullptr};
    }
}

bool tavro_time_hooks_installed() {
    return time_hooks.now || time_hooks.monotonic || time_hooks.sleep_seconds ||
           time_hooks.sleep_microseconds;
}

double dtime() { return time_hooks.now ? time_hooks.now() : real_now(); }

double tavro_monotonic_time() {
    if (time_hooks.monotonic) return time_hooks.monotonic();
    if (time_hooks.now) return time_hooks.now();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

double dday() {
    // One reading of the clock, so that a call at midnight cannot mix two days.
    double now = dtime();
    return now - fmod(now, 86400);
}

void tavro_sleep(double seconds) {
    if (!(seconds > 0)) return;  // negative or NaN: nothing to wait for
    // Made-up sleeps are measured on the monotonic clock: a wall clock set
    // back during the sleep would otherwise stretch it by as much.
    double end_time = tavro_monotonic_time() + seconds - 0.01;
    double remaining = seconds;
    while (remaining > 0) {
        if (remaining >= 1) {
            double whole = std::floor(remaining);
            sleep_seconds(whole >= UINT_MAX ? UINT_MAX : static_cast<unsigned>(whole));
        } else {
            long usec = static_cast<long>(remaining * 1e6) % 1000000;
            // Less than a microsecond left: close enough, and a zero sleep
            // under a stopped test clock would never end.
            if (usec == 0) break;
            sleep_microseconds(usec);
        }
        remaining = end_time - tavro_monotonic_time();
    }
}

int tavro_calling_thread_cpu_time(double& cpu) {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return ERR_GETRUSAGE;
    cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
    return 0;
}

const char* time_to_string(double t) {
    static char buf[100];
    if (t == 0) {
        safe_strcpy(buf, "---");
        return buf;
    }
    time_t x = whole_seconds(t);
    struct tm tm;
    if (!localtime_r(&x, &tm) || strftime(buf, sizeof(buf), "%d-%b-%Y %H:%M:%S", &tm) == 0) {
        buf[0] = 0;
    }
    return buf;
}

const char* precision_time_to_string(double t) {
    static char buf[100];
    // Rounding down (not towards zero) keeps the fraction of a time before
    // the epoch positive.
    double whole = std::floor(t);
    time_t secs = whole_seconds(whole);
    int fraction = secs == whole ? static_cast<int>((t - whole) * 10000) : 0;
    // A fraction a hair below one second can round up to 10000.
    if (fraction == 10000) {
        secs++;
        fraction = 0;
    }
    struct tm tm;
    char date[80];
    if (!localtime_r(&secs, &tm) || strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
        date[0] = 0;
    }
    snprintf(buf, sizeof(buf), "%s.%04d", date, fraction);
    return buf;
}

void strip_whitespace(char* s) {
    if (!s) return;
    char* start = s;
    while (is_ascii_space(*start)) start++;
    size_t n = strlen(start);
    while (n > 0 && is_ascii_space(start[n - 1])) n--;
    memmove(s, start, n);
    s[n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t begin = 0;
    while (begin < s.size() && is_ascii_space(s[begin])) begin++;
    size_t end = s.size();
    while (end > begin && is_ascii_space(s[end - 1])) end--;
    s = s.substr(begin, end - begin);
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

int string_substitute(const char* haystack, char* out, int out_len, const char* needle,
                      const char* replacement) {
    if (out_len < 1) return ERR_BUFFER_OVERFLOW;
    size_t needle_len = strlen(needle);
    size_t replacement_len = strlen(replacement);
    size_t i = 0, j = 0;
    while (haystack[i]) {
        // The room check counts the replacement even before a one-byte copy.
        if (j + replacement_len >= static_cast<size_t>(out_len) - 1) {
            out[j] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // An empty needle matches nowhere; it would otherwise never advance.
        if (needle_len && strncmp(haystack + i, needle, needle_len) == 0) {
            memcpy(out + j, replacement, replacement_len);
            j += replacement_len;
            i += needle_len;
        } else {
            out[j++] = haystack[i++];
        }
    }
    out[j] = 0;
    return 0;
}

std::vector<std::string> split(std::string s, char delim) {
    std::vector<std::string> pieces;
    std::istringstream in(s);
    std::string piece;
    while (std::getline(in, piece, delim)) pieces.push_back(piece);
    return pieces;
}

size_t tavro_strlcpy(char* dst, const char* src, size_t size) {
    size_t src_len = strlen(src);
    if (size > 0) {
        size_t n = src_len < size - 1 ? src_len : size - 1;
        memcpy(dst, src, n);
        dst[n] = 0;
    }
    return src_len;
}

size_t tavro_strlcat(char* dst, const char* src, size_t size) {
    size_t dst_len = strnlen(dst, size);
    if (dst_len == size) return size + strlen(src);  // dst not terminated within size
    return dst_len + tavro_strlcpy(dst + dst_len, src, size - dst_len);
}

int read_file_malloc(const char* path, char*& buf, unsigned long max_len, bool tail) {
    struct stat st;
    if (stat(path, &st) != 0) return ERR_NOT_FOUND;
    FILE* f = fopen(path, "rb");
    if (!f) return ERR_FOPEN;
    int retval = st.st_size > 0 ? read_sized(f, st.st_size, buf, max_len, tail)
                                : read_unsized(f, buf, max_len, tail);
    fclose(f);
    return retval;
}

int read_file_string(const char* path, std::string& s, unsigned long max_len, bool tail) {
    s.clear();
    char* buf = nullptr;
    int retval = read_file_malloc(path, buf, max_len, tail);
    if (retval) return retval;
    s = buf;
    free(buf);
    return 0;
}

bool tavro_is_finite(double x) { return std::isfinite(x); }

void tavro_crash() { abort(); }
