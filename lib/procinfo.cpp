#include "procinfo.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "safe_output.h"
#include "util.h"

namespace {

// The client program of each branded edition (brand ids 1 to 3). The
// editions' names are not known to this build; an empty entry matches no
// process.
const char* const BRANDED_CLIENT_NAMES[3] = {"", "", ""};

// The hypervisor's service processes, which belong neither to the client
// nor to the rest of the host's load.
const char* const HYPERVISOR_SERVICES[] = {"VBoxSVC", "VBoxXPCOMIPCD"};

constexpr size_t COMMAND_SIZE = sizeof(PROCINFO::command);

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignore_case(const char* haystack, const char* needle) {
    size_t n = strlen(needle);
    if (n == 0) return false;
    for (; *haystack; haystack++) {
        size_t i = 0;
        while (i < n && haystack[i] && ascii_lower(haystack[i]) == ascii_lower(needle[i])) i++;
        if (i == n) return true;
    }
    return false;
}

bool is_hypervisor_service(const char* command) {
    for (const char* name : HYPERVISOR_SERVICES) {
        if (strstr(command, name)) return true;
    }
    return false;
}

// Number readers that behave like scanf's %d, %lu and %lf (leading white
// space, an optional sign) but fail instead of overflowing. On success they
// advance `p` past the number.
bool scan_integer(const char*& p, long long lo, long long hi, long long& out) {
    char* end;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p || errno == ERANGE || v < lo || v > hi) return false;
    p = end;
    out = v;
    return true;
}

bool scan_int(const char*& p, int& out) {
    long long v;
    if (!scan_integer(p, INT_MIN, INT_MAX, v)) return false;
    out = static_cast<int>(v);
    return true;
}

bool scan_unsigned(const char*& p, unsigned long long hi, unsigned long long& out) {
    char* end;
    errno = 0;
    unsigned long long v = strtoull(p, &end, 10);
    if (end == p || errno == ERANGE || v > hi) return false;
    p = end;
    out = v;
    return true;
}

// A counter of the kernel as an unsigned long, held at its largest value: a
// 64-bit kernel counts beyond 32 bits, where a 32-bit program's unsigned
// long ends, and refusing the number would drop the whole process.
unsigned long count_of(unsigned long long n) {
    return n > ULONG_MAX ? ULONG_MAX : static_cast<unsigned long>(n);
}

// A NaN or infinite time would poison every total it is added to.
bool scan_finite(const char*& p, double& out) {
    char* end;
    double v = strtod(p, &end);
    if (end == p || !std::isfinite(v)) return false;
    p = end;
    out = v;
    return true;
}

// Copies [begin, end) into the record's command, cut to what fits.
void set_command(PROCINFO& p, const char* begin, const char* end) {
    size_t n = std::min(static_cast<size_t>(end - begin), COMMAND_SIZE - 1);
    memcpy(p.command, begin, n);
    p.command[n] = 0;
}

// Walks of the child links keep an explicit stack rather than recursing, so
// a long chain of processes cannot exhaust the calling thread's stack.
struct WalkFrame {
    const PROCINFO* proc;
    size_t next_child;
};

void add_usage(PROCINFO& total, const PROCINFO& p) {
    total.user_time += p.user_time;
    total.system_time += p.system_time;
    total.virtual_size += p.virtual_size;
    total.resident_size += p.resident_size;
}

bool listed(int pid, const std::vector<int>* pids) {
    return pids && std::find(pids->begin(), pids->end(), pid) != pids->end();
}

// Appends the descendants of `pid` to `pids`, each process before its own
// descendants. A child id is listed even when its own walk stops at once.
void append_descendants(PROC_MAP& pm, int pid, std::vector<int>& pids) {
    auto root = pm.find(pid);
    if (root == pm.end() || root->second.visited) return;
    root->second.visited = true;
    std::vector<WalkFrame> stack{{&root->second, 0}};
    while (!stack.empty()) {
        WalkFrame& top = stack.back();
        if (top.next_child == top.proc->child_pids.size()) {
            stack.pop_back();
            continue;
        }
        int id = top.proc->child_pids[top.next_child++];
        pids.push_back(id);
        auto child = pm.find(id);
        if (child == pm.end() || child->second.visited) continue;
        child->second.visited = true;
        stack.push_back({&child->second, 0});
    }
}

// Ids of 0 or less address process groups or every process; none of the
// functions here may reach them by accident.
void send_signal(int pid, int sig) {
    if (pid > 0) kill(pid, sig);
}

pid_t wait_for(pid_t pid, int& status, int options) {
    pid_t r;
    do {
        r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Runs in the forked child of a process that may have other threads, so it
// makes only async-signal-safe calls (no stdio, whose locks another thread
// may have held at the fork) and ends with _exit, which runs none of the
// parent's exit handlers and flushes none of its buffers a second time.
[[noreturn]] void exec_in_child(const char* dir, const char* file, char* const argv[]) {
    if (dir && chdir(dir) != 0) _exit(errno);
    execv(file, argv);
    int err = errno;
    safe_write(2, "execv: ");
    safe_write(2, child_safe_error_text(err));
    safe_write(2, "\n");
    _exit(err);
}

// A snapshot of `pid` with its descendants, linked: all the tree functions
// look at. Client marks are left out; the walks set their own.
int take_tree_snapshot(int pid, PROC_MAP& pm) {
    pm.clear();
    int retval = procinfo_platform_subtree(pid, pm);
    if (retval) return retval;
    find_children(pm);
    return 0;
}

}  // namespace

void PROCINFO::clear() {
    pid = 0;
    ppid = 0;
    virtual_size = 0;
    resident_size = 0;
    spare_size = 0;
    page_faults = 0;
    user_time = 0;
    system_time = 0;
    client_owned = false;
    low_priority = false;
    command[0] = 0;
    visited = false;
    fault_rate = 0;
    child_pids.clear();
}

// Snapshots and tree walks.

int procinfo_setup(PROC_MAP& pm) {
    long brand_id = tavro_brand_id();
    pm.clear();
    int retval = procinfo_platform_snapshot(pm);
    if (retval) return retval;
    int self = static_cast<int>(getpid());
    for (auto& entry : pm) {
        PROCINFO& p = entry.second;
        p.client_owned = p.pid == self || is_client_command(p.command, brand_id);
    }
    find_children(pm);
    return 0;
}

void find_children(PROC_MAP& pm) {
    for (auto& entry : pm) {
        auto parent = pm.find(entry.second.ppid);
        if (parent != pm.end()) parent->second.child_pids.push_back(entry.first);
    }
}

void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec_file) {
    for (auto it = pm.begin(); it != pm.end(); ++it) {
        PROCINFO& p = it->second;
        if (p.pid == pi.pid || listed(p.pid, other_pids)) {
            add_usage(pi, p);
            p.client_owned = true;
            p.visited = true;
            add_child_totals(pi, pm, it);
        }
        if (graphics_exec_file && strcmp(graphics_exec_file, p.command) == 0) {
            p.client_owned = true;
        }
    }
}

void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator parent) {
    std::vector<WalkFrame> stack{{&parent->second, 0}};
    while (!stack.empty()) {
        WalkFrame& top = stack.back();
        if (top.next_child == top.proc->child_pids.size()) {
            stack.pop_back();
            continue;
        }
        auto found = pm.find(top.proc->child_pids[top.next_child++]);
        if (found == pm.end()) continue;
        PROCINFO& child = found->second;
        if (child.visited) {
            // This parent's remaining children are left out as well.
            stack.pop_back();
            continue;
        }
        pi.user_time += child.user_time;
        pi.system_time += child.system_time;
        pi.virtual_size = std::max(pi.virtual_size, child.virtual_size);
        pi.resident_size = std::max(pi.resident_size, child.resident_size);
        child.visited = true;
        child.client_owned = true;
        stack.push_back({&child, 0});
    }
}

void procinfo_non_tavro(PROCINFO& pi, PROC_MAP& pm) {
    pi.clear();
    for (const auto& entry : pm) {
        const PROCINFO& p = entry.second;
        if (p.client_owned || p.low_priority || is_hypervisor_service(p.command)) continue;
        add_usage(pi, p);
    }
}

double process_tree_cpu_time(int pid) {
    PROC_MAP pm;
    if (take_tree_snapshot(pid, pm)) return 0;
    PROCINFO total;
    total.pid = pid;
    procinfo_app(total, nullptr, pm, nullptr);
    return total.user_time + total.system_time;
}

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (take_tree_snapshot(pid, pm)) return;
    append_descendants(pm, pid, pids);
}

// Signals and waiting.

bool any_process_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        if (pid <= 0) continue;
        int status;
        if (wait_for(pid, status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_all(const std::vector<int>& pids) {
    for (int pid : pids) send_signal(pid, SIGTERM);
}

void kill_descendants(int child_pid) {
    int self = static_cast<int>(getpid());
    std::vector<int> descendants;
    get_descendants(self, descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    send_signal(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        tavro_sleep(1);
    }
    kill_all(descendants);
    get_descendants(self, descendants);
    kill_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    get_descendants(static_cast<int>(getpid()), descendants);
    for (int pid : descendants) send_signal(pid, resume ? SIGCONT : SIGSTOP);
}

int suspend_or_resume_process(int pid, bool resume) {
    if (pid <= 0) {
        errno = ESRCH;
        return -1;
    }
    return kill(pid, resume ? SIGCONT : SIGSTOP);
}

int process_priority_value(int priority) {
    switch (priority) {
        case 1: return 19;
        case 2: return 10;
        case 3: return 0;
        case 4: return -10;
        case 5: return -16;
        default: return 0;
    }
}

// Starting, killing and waiting.

int run_program(const char* dir, const char* file, int /*argc*/, char* const argv[], double nsecs,
                int& pid) {
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) exec_in_child(dir, file, argv);
    if (nsecs != 0) {
        // The wait is fixed: `nsecs` only asks for the check.
        tavro_sleep(3);
        int status;
        if (wait_for(child, status, WNOHANG) == child) return -1;
    }
    pid = static_cast<int>(child);
    return 0;
}

int kill_program(int pid) {
    // 1 is the init process: a stale or garbled id must never reach it.
    if (pid <= 1 || kill(pid, SIGKILL) != 0) return ERR_KILL;
    return 0;
}

int get_exit_status(int pid) {
    if (pid <= 0) return -1;
    int status;
    return wait_for(pid, status, 0) == pid ? status : -1;
}

bool process_exists(int pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Line parsers.

bool parse_ps_line(const char* line, PROCINFO& p) {
    p.clear();
    const char* s = line;
    int pid, ppid, minutes;
    long long rss, vsz;
    unsigned long long page_ins;
    double seconds;
    bool ok = scan_int(s, pid) && scan_int(s, ppid) && scan_integer(s, LLONG_MIN, LLONG_MAX, rss) &&
              scan_integer(s, LLONG_MIN, LLONG_MAX, vsz) &&
              scan_unsigned(s, ULLONG_MAX, page_ins) && scan_int(s, minutes) && *s++ == ':' &&
              scan_finite(s, seconds);
    if (!ok) return false;
    while (*s != '\n' && is_ascii_space(static_cast<unsigned char>(*s))) s++;
    const char* end = s;
    while (*end && *end != '\n') end++;
    if (end > s && end[-1] == '\r') end--;
    set_command(p, s, end);
    p.pid = pid;
    p.ppid = ppid;
    p.resident_size = static_cast<double>(rss) * 1024;
    p.virtual_size = static_cast<double>(vsz) * 1024;
    p.page_faults = count_of(page_ins);
    p.user_time = minutes * 60.0 + seconds;
    return true;
}

bool parse_proc_stat_line(const char* line, long ticks_per_second, long page_size, PROCINFO& p) {
    p.clear();
    const char* open = strchr(line, '(');
    const char* close = strrchr(line, ')');
    if (!open || !close || close < open) return false;
    const char* s = line;
    int pid;
    if (!scan_int(s, pid) || s > open) return false;

    // The fields after the command, numbered as in proc(5) from 3 (state).
    const int LAST_FIELD = 24;
    const char* field[LAST_FIELD + 1] = {};
    s = close + 1;
    for (int i = 3; i <= LAST_FIELD; i++) {
        while (is_ascii_space(static_cast<unsigned char>(*s))) s++;
        if (!*s) return false;
        field[i] = s;
        while (*s && !is_ascii_space(static_cast<unsigned char>(*s))) s++;
    }
    int ppid;
    unsigned long long major_faults, utime, stime, vsize;
    long long rss;
    const char* f = field[4];
    if (!scan_int(f, ppid)) return false;
    f = field[12];
    if (!scan_unsigned(f, ULLONG_MAX, major_faults)) return false;
    f = field[14];
    if (!scan_unsigned(f, ULLONG_MAX, utime)) return false;
    f = field[15];
    if (!scan_unsigned(f, ULLONG_MAX, stime)) return false;
    f = field[23];
    if (!scan_unsigned(f, ULLONG_MAX, vsize)) return false;
    f = field[24];
    if (!scan_integer(f, LLONG_MIN, LLONG_MAX, rss)) return false;

    if (ticks_per_second <= 0) ticks_per_second = 100;
    if (page_size <= 0) page_size = 4096;
    set_command(p, open + 1, close);
    p.pid = pid;
    p.ppid = ppid;
    p.page_faults = count_of(major_faults);
    p.user_time = (static_cast<double>(utime) + static_cast<double>(stime)) / ticks_per_second;
    p.virtual_size = static_cast<double>(vsize);
    p.resident_size = static_cast<double>(rss) * page_size;
    return true;
}

// Client identity.

long read_brand_id(FILE* f) {
    char line[256];
    if (!f || !fgets(line, sizeof line, f)) return 0;
    const char PREFIX[] = "BrandId=";
    if (strncmp(line, PREFIX, sizeof PREFIX - 1) != 0) return 0;
    const char* s = line + sizeof PREFIX - 1;
    long long id;
    if (!scan_integer(s, LONG_MIN, LONG_MAX, id)) return 0;
    return static_cast<long>(id);
}

long tavro_brand_id() {
    static const long brand_id = [] {
        const char* path = branding_file_path();
        FILE* f = path ? fopen(path, "r") : nullptr;
        if (!f) return 0L;
        long id = read_brand_id(f);
        fclose(f);
        return id;
    }();
    return brand_id;
}

bool is_client_command(const char* command, long brand_id) {
    if (contains_ignore_case(command, "tavro")) return true;
    if (contains_ignore_case(command, "screensaverengine")) return true;
    if (brand_id >= 1 && brand_id <= 3) {
        return contains_ignore_case(command, BRANDED_CLIENT_NAMES[brand_id - 1]);
    }
    return false;
}
