// The VM process's position file and the identity of VM processes.
//
// A VM process keeps where it is in its guest script (line index, seconds
// done inside that line), its network byte counters and its status in a
// small file of the VM's folder, written through a temporary file and a
// rename, so a command can read it at any time, also while the process is
// stopped. The identity helpers tell a live VM process from a dead one or
// from an unrelated process that got the same pid later. Stateless.
#pragma once

#include <sys/types.h>

#include <string>

namespace vbsim {

struct Position {
    long line = 0;    // index of the script line being played
    double done = 0;  // seconds done inside that line (sleep, burn)
    unsigned long long sent = 0;
    unsigned long long received = 0;
    // running, guru, poweroff (the guest shut down), saved (ended on a
    // save request); a process that died otherwise leaves "running".
    std::string status = "running";
};

std::string format_position(const Position& p);
bool parse_position(const std::string& text, Position* p);
// False when the file is missing or malformed (`p` then untouched).
bool read_position(const std::string& path, Position* p);
int write_position(const std::string& path, const Position& p);

// The start time of a process in clock ticks since boot (0 when it cannot
// be read); together with the pid it names one process.
unsigned long long process_start_time(pid_t pid);
// True while the process with that pid and start time lives (a zombie does
// not count). A start time of 0 checks the pid alone.
bool process_alive(pid_t pid, unsigned long long start_time);
// Waits up to `seconds` for the process to end; true when it did.
bool wait_process_gone(pid_t pid, unsigned long long start_time, double seconds);

}  // namespace vbsim
