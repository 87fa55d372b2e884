// Helpers of the whole-process benchmarks: clocks, small files, children,
// and a thread's processor time. Header-only; each benchmark is one thread.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

inline double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

inline double wall_now() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sleeps the whole time, through interrupting signals.
inline void sleep_through(double seconds) {
    if (!(seconds > 0)) return;
    timespec left = {static_cast<time_t>(seconds),
                     static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The whole of `path`; "" when it cannot be read.
inline std::string read_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

inline bool write_text(const std::string& path, const std::string& text, const char* mode = "w") {
    FILE* f = fopen(path.c_str(), mode);
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = text.find(sep, at)) != std::string::npos; at = end + 1) {
        parts.push_back(text.substr(at, end - at));
    }
    if (at < text.size()) parts.push_back(text.substr(at));
    return parts;
}

inline void wait_child(pid_t pid, int* status = nullptr) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (status) *status = ws;
}

// Seconds a thread spent on the processor, from its schedstat file; < 0
// when the file cannot be read.
inline double schedstat_seconds(const std::string& path) {
    std::string text = read_text(path);
    return text.empty() ? -1 : strtoull(text.c_str(), nullptr, 10) / 1e9;
}

}  // namespace bench
