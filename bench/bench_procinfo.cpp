// The process snapshot of every process (procinfo_setup) on a host where
// the benchmark has added 300 idle processes of its own, against its floor:
// a minimal C loop that opens, reads and closes /proc/<pid>/stat of every
// process and parses nothing (the kernel's work, which every reader pays,
// the process-status tool too). Beside it, the same snapshot against the
// process-status tool run once ("ps -A -o pid,ppid,time", started directly
// through a pipe), its output read and parsed into the same facts (process
// id, parent, CPU time) in a map; and the walk of one process tree
// (process_tree_cpu_time() of a process with 5 descendants) for
// information. All run in the same process over the same process list,
// --rounds rounds (default 5) of --calls calls (default 200; the tool runs
// a tenth as often), the sides taking turns in blocks of ten. Prints min /
// median / max over the rounds of each time and ratio, and the goals: the
// snapshot at most 1.1 times the C loop (judged on the median); the ratio
// against the tool is reported beside it.
//
// Every process the benchmark starts blocks reading one pipe and ends when
// that pipe closes, which happens when the benchmark ends however it ends.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "procinfo.h"

extern char** environ;

namespace {

const int IDLE_PROCESSES = 300;

// The tree measured: a root with children a and b; a has two children of
// its own and b one.
const std::vector<int> TREE_SHAPE = {2, 1};
const int TREE_PROCESSES = 6;

// The pipes every started process shares: `release` (read end held by the
// processes) ends them when its write end closes; `ready` gets one byte from
// each process once it has started its own children.
int release_fds[2] = {-1, -1};
int ready_fds[2] = {-1, -1};

[[noreturn]] void wait_for_release() {
    char c;
    while (read(release_fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    // Reap whatever children this process has, then go.
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
    _exit(0);
}

void signal_ready() {
    char c = 'r';
    while (write(ready_fds[1], &c, 1) < 0 && errno == EINTR) {
    }
}

// Forks a process that starts one child per entry of `grandchildren`, the
// i-th of which starts that many children of its own, and then waits for
// the release. Gives the new process's id, or -1.
pid_t start_process(const std::vector<int>& grandchildren) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    close(release_fds[1]);
    close(ready_fds[0]);
    for (int n : grandchildren) {
        if (start_process(std::vector<int>(n, 0)) < 0) _exit(1);
    }
    signal_ready();
    wait_for_release();
}

// Waits for `count` ready bytes; false when the pipe fails first.
bool wait_until_ready(int count) {
    char buf[64];
    while (count > 0) {
        ssize_t n = read(ready_fds[0], buf, std::min<size_t>(sizeof buf, count));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        count -= static_cast<int>(n);
    }
    return true;
}

// What the tool tells of a process, parsed.
struct ToolRow {
    int ppid = 0;
    double cpu_seconds = 0;
};

// "[[DD-]HH:]MM:SS" in seconds.
double tool_time_seconds(const char* text) {
    double days = 0;
    const char* dash = strchr(text, '-');
    if (dash) {
        days = atof(text);
        text = dash + 1;
    }
    double total = 0;
    for (const char* p = text; *p;) {
        total = total * 60 + strtod(p, nullptr);
        const char* colon = strchr(p, ':');
        if (!colon) break;
        p = colon + 1;
    }
    return days * 86400 + total;
}

// The tool's output parsed line by line (its header skipped) into `rows`.
void parse_tool_output(const std::string& text, std::map<int, ToolRow>& rows) {
    size_t start = text.find('\n');
    while (start != std::string::npos && start + 1 < text.size()) {
        ++start;
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        int pid = 0, ppid = 0;
        char time[64];
        if (sscanf(line.c_str(), "%d %d %63s", &pid, &ppid, time) == 3) {
            ToolRow& row = rows[pid];
            row.ppid = ppid;
            row.cpu_seconds = tool_time_seconds(time);
        }
        start = end;
    }
}

// Runs the tool once, reads its output to the end and parses it; the number
// of processes it listed, or -1 when it could not be run.
long run_tool_once() {
    int out[2];
    if (pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-A"), const_cast<char*>("-o"),
                    const_cast<char*>("pid,ppid,time"), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    std::map<int, ToolRow> rows;
    parse_tool_output(text, rows);
    return static_cast<long>(rows.size());
}

pid_t tree_root = -1;

// The floor of a full snapshot: a minimal C loop over /proc that opens,
// reads and closes /proc/<pid>/stat of every process and parses nothing.
// The number of stat lines read, or -1.
long read_every_stat() {
    DIR* dir = opendir("/proc");
    if (!dir) return -1;
    long lines = 0;
    char path[sizeof(dirent::d_name) + 8];
    char buf[2048];
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        snprintf(path, sizeof path, "%s/stat", e->d_name);
        int fd = openat(dirfd(dir), path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (read(fd, buf, sizeof buf) > 0) lines++;
        close(fd);
    }
    closedir(dir);
    return lines;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Mean seconds of one call of `run` over `calls` calls; < 0 when one failed.
template <class RUN>
double mean_seconds(int calls, RUN run) {
    const double start = seconds_now();
    for (int i = 0; i < calls; i++) {
        if (!run()) return -1;
    }
    return (seconds_now() - start) / calls;
}

struct Round {
    double floor = 0, full = 0, tool = 0, tree = 0;  // seconds per call
};

// One round: each side `calls` times, the sides taking turns in blocks of
// ten so that a change in the machine's load hits them alike.
bool run_round(int calls, Round& r) {
    const int block = 10;
    for (int done = 0; done < calls; done += block) {
        const double floor = mean_seconds(block, [] { return read_every_stat() > 0; });
        const double full = mean_seconds(block, [] {
            PROC_MAP pm;
            return procinfo_setup(pm) == 0;
        });
        const double tree = mean_seconds(block, [] {
            double t = process_tree_cpu_time(static_cast<int>(tree_root));
            benchmark::DoNotOptimize(t);
            return t >= 0;
        });
        const double tool = mean_seconds(1, [] { return run_tool_once() > 0; });
        if (floor < 0 || full < 0 || tree < 0 || tool < 0) return false;
        r.floor += floor * block / calls;
        r.full += full * block / calls;
        r.tree += tree * block / calls;
        r.tool += tool * block / calls;
    }
    return true;
}

// "min / median / max" of `values`.
std::string spread(std::vector<double> values, const char* format) {
    std::sort(values.begin(), values.end());
    char buf[128];
    const double median = values.size() % 2
                              ? values[values.size() / 2]
                              : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    std::string f = std::string(format) + " / " + format + " / " + format;
    snprintf(buf, sizeof buf, f.c_str(), values.front(), median, values.back());
    return buf;
}

// The tree must be what the benchmark claims to measure.
bool tree_is_complete() {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(tree_root), descendants);
    if (descendants.size() != 5) {
        fprintf(stderr, "the measured process has %zu descendants, not 5\n", descendants.size());
        return false;
    }
    return true;
}

// Closes the release pipe, which ends every started process, and reaps the
// direct children.
void release_all() {
    if (release_fds[1] >= 0) close(release_fds[1]);
    release_fds[1] = -1;
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5, calls = 200;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = atoi(argv[++i]);
        } else {
            rounds = 0;
        }
    }
    if (rounds < 1 || calls < 10) {
        fprintf(stderr, "usage: %s [--rounds N (5)] [--calls M (200, at least 10)]\n", argv[0]);
        return 2;
    }
    if (pipe(release_fds) != 0 || pipe(ready_fds) != 0) {
        perror("pipe");
        return 1;
    }
    int started = 0;
    bool ok = true;
    for (int i = 0; ok && i < IDLE_PROCESSES; i++) {
        ok = start_process({}) > 0;
        started += ok;
    }
    if (ok) {
        tree_root = start_process(TREE_SHAPE);
        ok = tree_root > 0;
        started += ok ? TREE_PROCESSES : 0;
    }
    close(release_fds[0]);
    close(ready_fds[1]);
    if (!ok) perror("fork");
    ok = ok && wait_until_ready(started) && tree_is_complete() && run_tool_once() > 0;

    if (ok) {
        printf("%d extra processes; %d rounds of %d calls of each\n", started, rounds, calls);
        std::vector<double> floor_ratio, tool_ratio, tree_ms, full_ms, floor_ms, tool_ms;
        for (int i = 0; ok && i < rounds; i++) {
            Round r;
            ok = run_round(calls, r);
            if (!ok) break;
            floor_ratio.push_back(r.full / r.floor);
            tool_ratio.push_back(r.tool / r.full);
            full_ms.push_back(r.full * 1e3);
            floor_ms.push_back(r.floor * 1e3);
            tool_ms.push_back(r.tool * 1e3);
            tree_ms.push_back(r.tree * 1e3);
        }
        if (ok) {
            printf("  full snapshot:          %s ms (min / median / max)\n",
                   spread(full_ms, "%.3f").c_str());
            printf("  C loop reading stat:    %s ms\n", spread(floor_ms, "%.3f").c_str());
            printf("  ps run and parsed:      %s ms\n", spread(tool_ms, "%.3f").c_str());
            printf("  process_tree_cpu_time:  %s ms (6 processes, for information)\n",
                   spread(tree_ms, "%.4f").c_str());
            std::vector<double> sorted = floor_ratio;
            std::sort(sorted.begin(), sorted.end());
            const double median_floor = sorted[sorted.size() / 2];
            printf("  snapshot / C loop:      %s (goal: at most 1.10, %s)\n",
                   spread(floor_ratio, "%.3f").c_str(), median_floor <= 1.1 ? "met" : "NOT met");
            printf("  ps parsed / snapshot:   %s (reported beside it)\n",
                   spread(tool_ratio, "%.2f").c_str());
        } else {
            fprintf(stderr, "bench_procinfo: a run failed\n");
        }
    }
    release_all();
    return ok ? 0 : 1;
}
