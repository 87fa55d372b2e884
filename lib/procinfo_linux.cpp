// The process snapshot from /proc: one read of /proc/<pid>/stat per process,
// with no shell and no external tool. The snapshot of one process tree
// follows the kernel's lists of each thread's children instead of reading
// every process on the host. There is no branding file here.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "procinfo.h"

namespace {

// A directory entry of /proc that names a process: digits only.
bool process_entry_id(const char* name, int& pid) {
    if (*name < '1' || *name > '9') return false;
    long long v = 0;
    for (const char* c = name; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        v = v * 10 + (*c - '0');
        if (v > INT_MAX) return false;
    }
    pid = static_cast<int>(v);
    return true;
}

// "<pid>/<leaf>" into `path` (at least 48 bytes), without the cost of a
// formatted print: a snapshot builds one such path per process.
void process_path(char* path, int pid, const char* leaf) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid > 0);
    char* p = path;
    while (n > 0) *p++ = digits[--n];
    *p++ = '/';
    strcpy(p, leaf);
}

// Reads the stat line of one process into `buf` (zero-terminated); false
// when the process has gone meanwhile or the file cannot be read.
bool read_stat_line(int proc_fd, int pid, char* buf, size_t size) {
    char path[48];
    process_path(path, pid, "stat");
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t used = 0;
    while (used < size - 1) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
        // The kernel hands over the whole line at once; no second read.
        if (buf[used - 1] == '\n') break;
    }
    close(fd);
    buf[used] = 0;
    return used > 0;
}

// The number of threads in a stat line (field 20, counted from the pid as
// 1; the command before it may hold blanks and parentheses); 0 when the
// line is too short.
long stat_thread_count(const char* line) {
    const char* s = strrchr(line, ')');
    if (!s) return 0;
    s++;
    for (int field = 3; field < 20; field++) {
        while (*s == ' ') s++;
        while (*s && *s != ' ') s++;
        if (!*s) return 0;
    }
    return strtol(s, nullptr, 10);
}

// Whether this kernel lists the children of each thread in
// /proc/<pid>/task/<tid>/children; checked once.
bool kernel_lists_children() {
    static const bool listed = access("/proc/thread-self/children", F_OK) == 0;
    return listed;
}

// Appends the ids of one children file (" "-separated) to `out`.
void read_children_file(int proc_fd, const char* path, std::vector<int>& out) {
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const char* p = text.c_str();
    while (*p) {
        while (*p == ' ' || *p == '\n') p++;
        const char* start = p;
        long long v = 0;
        while (*p >= '0' && *p <= '9' && v <= INT_MAX) v = v * 10 + (*p++ - '0');
        if (p > start && v > 0 && v <= INT_MAX && (*p == ' ' || *p == '\n' || !*p)) {
            out.push_back(static_cast<int>(v));
        }
        while (*p && *p != ' ' && *p != '\n') p++;
    }
}

// Appends the children of every thread of process `pid` to `out`. A
// process of one thread has its list under its own id: no look into its
// task folder is needed.
void append_children(int proc_fd, int pid, long threads, std::vector<int>& out) {
    char path[64];
    if (threads == 1) {
        snprintf(path, sizeof path, "%d/task/%d/children", pid, pid);
        read_children_file(proc_fd, path, out);
        return;
    }
    snprintf(path, sizeof path, "%d/task", pid);
    int fd = openat(proc_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* tasks = fdopendir(fd);
    if (!tasks) {
        close(fd);
        return;
    }
    while (const dirent* entry = readdir(tasks)) {
        int tid;
        if (!process_entry_id(entry->d_name, tid)) continue;
        snprintf(path, sizeof path, "%d/task/%d/children", pid, tid);
        read_children_file(proc_fd, path, out);
    }
    closedir(tasks);
}

// Reads the record of process `pid`, and its number of threads when
// `threads` is given; false when it has gone meanwhile.
bool read_process(int proc_fd, int pid, PROCINFO& p, long* threads = nullptr) {
    static const long ticks_per_second = sysconf(_SC_CLK_TCK);
    static const long page_size = sysconf(_SC_PAGESIZE);
    // A stat line holds 52 numbers and a command of at most 64 bytes.
    char line[2048];
    if (!read_stat_line(proc_fd, pid, line, sizeof line) ||
        !parse_proc_stat_line(line, ticks_per_second, page_size, p) || p.pid != pid) {
        return false;
    }
    if (threads) *threads = stat_thread_count(line);
    return true;
}

}  // namespace

int procinfo_platform_snapshot(PROC_MAP& pm) {
    DIR* dir = opendir("/proc");
    if (!dir) return ERR_FOPEN;
    while (const dirent* entry = readdir(dir)) {
        int pid;
        PROCINFO p;
        if (!process_entry_id(entry->d_name, pid) || !read_process(dirfd(dir), pid, p)) continue;
        // The kernel lists processes in ascending order: each one goes at
        // the end of the map without a search.
        pm.emplace_hint(pm.end(), pid, std::move(p));
    }
    closedir(dir);
    return pm.empty() ? ERR_GETS : 0;
}

int procinfo_platform_subtree(int pid, PROC_MAP& pm) {
    if (!kernel_lists_children()) return procinfo_platform_snapshot(pm);
    int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return ERR_FOPEN;
    std::vector<int> pending = {pid};
    while (!pending.empty()) {
        int id = pending.back();
        pending.pop_back();
        // An id seen before can come again only through a reused id; its
        // record is already there.
        PROCINFO p;
        long threads = 0;
        if (pm.count(id) || !read_process(proc_fd, id, p, &threads)) continue;
        pm.emplace(id, std::move(p));
        append_children(proc_fd, id, threads, pending);
    }
    close(proc_fd);
    return pm.empty() ? ERR_GETS : 0;
}

const char* branding_file_path() { return nullptr; }

const char* child_safe_error_text(int err) {
    // The untranslated table entry: strerror() may take locale locks.
    const char* text = strerrordesc_np(err);
    return text ? text : "Unknown error";
}
