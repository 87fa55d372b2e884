#ifndef TAVRO_PROCINFO_H
#define TAVRO_PROCINFO_H

// Process information and control: a snapshot of every process on the host
// with its resource use, the processor time of a process together with all
// its descendants, the list of a process's descendants (so that the runtime
// can suspend, resume or end everything it started), and small wrappers that
// start a program, kill it, wait for it and probe whether it exists.
//
// The snapshot comes from the platform: /proc on Linux, the process-status
// tool on macOS. Its parsers work on single lines so that tests and fuzzers
// feed them bytes directly. The caller owns every map and vector passed in.
// Nothing keeps state between calls except the brand id, which is read once
// per process (safely, from whichever thread asks first); every function may
// be called from any thread. Signals to processes that have gone are
// ignored, and an id of 0 or less (the caller's own process group, or every
// process) is never signalled, waited for or probed.

#include <cstdio>
#include <map>
#include <vector>

#include "error_numbers.h"

// One process in a snapshot. Sizes are bytes, times seconds.
class PROCINFO {
public:
    int pid;
    int ppid;
    double virtual_size;
    double resident_size;
    double spare_size;            // not filled by the snapshot
    unsigned long page_faults;    // page-ins (major faults)
    double user_time;             // user and system time together
    double system_time;           // 0 in a snapshot
    bool client_owned;            // the client's, or the measured application's
    bool low_priority;            // false in a snapshot
    char command[256];            // the executable's name
    bool visited;                 // already counted in a tree walk
    double fault_rate;            // not filled by the snapshot
    std::vector<int> child_pids;  // direct children, in snapshot order

    PROCINFO() { clear(); }
    // Zeroes every field and empties the child list.
    void clear();
};

// A snapshot: process id to record, in ascending id order.
typedef std::map<int, PROCINFO> PROC_MAP;

// Snapshots and tree walks.

// Replaces the contents of `pm` with a snapshot of all processes, marks the
// client's own and links the children. 0; -108 (ERR_FOPEN) when the process
// list cannot be opened; -139 (ERR_GETS) when it yields nothing.
int procinfo_setup(PROC_MAP& pm);
// Appends each process's id to its parent's child_pids when the parent is in
// the snapshot.
void find_children(PROC_MAP& pm);
// Adds into `pi` the usage of the process `pi.pid`, of those in
// `other_pids` (may be null) and of all their descendants, marking them
// visited and client-owned. A process whose command equals
// `graphics_exec_file` (may be null) is marked client-owned as well.
void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec_file);
// Adds the times of the descendants of `parent` into `pi` and raises its
// sizes to the largest descendant's. Handling of a process's children stops
// at the first one already visited.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator parent);
// Makes `pi` the total usage of every process that is neither client-owned
// nor low-priority nor one of the hypervisor's service processes.
void procinfo_non_tavro(PROCINFO& pi, PROC_MAP& pm);
// Processor time of `pid` and all its descendants, seconds; 0 when no
// snapshot could be taken or `pid` is not in it. This and get_descendants()
// take a snapshot of the one process tree only, where the platform allows.
double process_tree_cpu_time(int pid);
// `pids` becomes the ids of all descendants of `pid`, depth first (each
// process before its own descendants, children in snapshot order); empty
// when no snapshot could be taken.
void get_descendants(int pid, std::vector<int>& pids);

// Signals and waiting.

// True when a non-blocking wait on any of `pids` finds it running or just
// ended (and thereby reaps it); only the caller's own children can be found.
bool any_process_exists(const std::vector<int>& pids);
// Sends SIGTERM to each of `pids`.
void kill_all(const std::vector<int>& pids);
// With `child_pid` 0, sends SIGTERM to every descendant of the calling
// process. Else sends SIGTERM to `child_pid`, waits up to 10 s (1 s at a
// time through tavro_sleep) for the descendants to go, and then sends
// SIGTERM to the ones collected at the start and to all present ones.
void kill_descendants(int child_pid);
// Sends SIGCONT (`resume`) or SIGSTOP to every descendant of the calling
// process.
void suspend_or_resume_descendants(bool resume);
// The same for one process; the result of kill() (0, or -1 with errno).
int suspend_or_resume_process(int pid, bool resume);
// The scheduling priority of priority class 1 to 5 (19, 10, 0, -10, -16);
// 0 for any other class.
int process_priority_value(int priority);

// Starting, killing and waiting.

// Starts `file` with the argument vector `argv` (`argc` is not used) in
// `dir` (the current directory when null). A child that cannot enter `dir`
// or run `file` ends with the error number as its exit status. With `nsecs`
// not 0, waits a fixed 3 s and returns -1 if the child has already ended
// (it is then reaped). Else stores the child's id in `pid` and returns 0;
// -147 (ERR_FORK) when no child can be made.
int run_program(const char* dir, const char* file, int argc, char* const argv[], double nsecs,
                int& pid);
// Sends SIGKILL; 0, or -164 (ERR_KILL) when it cannot be sent. An id of 1
// or less (the init process, the caller's group, every process) is refused
// with -164 and nothing is signalled.
int kill_program(int pid);
// Waits until the child `pid` ends and returns its wait status word as the
// platform gives it; -1 when `pid` is not a child that can be waited for.
int get_exit_status(int pid);
// False only when no process `pid` exists; a process that may not be
// signalled (another user's) exists.
bool process_exists(int pid);

// Line parsers behind the snapshots. Both take any text without reading or
// writing out of bounds, and clear `p` before filling it.

// One line of "ps -axcopid,ppid,rss,vsz,pagein,time,command": pid, parent,
// RSS and VSZ in KiB, page-ins, CPU time as minutes:seconds, then the
// command (the rest of the line without its line end, at most 255 bytes).
// True when the line held all seven numbers.
bool parse_ps_line(const char* line, PROCINFO& p);
// One /proc/<pid>/stat line; the command is the text between the first "("
// and the last ")". Ticks and pages are turned into seconds and bytes with
// the given units. True when every field up to the resident size was there.
bool parse_proc_stat_line(const char* line, long ticks_per_second, long page_size, PROCINFO& p);

// Client identity.

// The brand id of one "BrandId=%ld" line read from `f`; 0 when there is none.
long read_brand_id(FILE* f);
// The client's brand id, read once from the platform's branding file; 0 when
// the file is absent, unreadable or the platform has none.
long tavro_brand_id();
// Whether a command belongs to the client: it contains "tavro" or
// "screensaverengine", or the client program name of brand `brand_id`
// (letter case ignored).
bool is_client_command(const char* command, long brand_id);

// Platform seam, one definition per platform source.

// Fills `pm` (empty on entry) with the platform's process list: ids, sizes,
// page-ins, times and commands, nothing else. Codes as procinfo_setup.
int procinfo_platform_snapshot(PROC_MAP& pm);
// Fills `pm` (empty on entry) with records of `pid` and at least all its
// descendants, in the same form; where the platform can find a process's
// children directly it reads no others. Codes as procinfo_setup, with -139
// also when `pid` does not exist.
int procinfo_platform_subtree(int pid, PROC_MAP& pm);
// The path of the branding file; null when the platform has none.
const char* branding_file_path();
// The text of error number `err` in a form that a forked child may call
// before exec (no locks, no allocation); never null.
const char* child_safe_error_text(int err);

#endif
