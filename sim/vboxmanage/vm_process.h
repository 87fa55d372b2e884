// The detached VM process that startvm leaves running: it writes the VM's
// Logs/VBox.log (its lines stamped with the VM's uptime) and plays the guest
// script, a text of one command a line, from the position its position file
// holds (after a saved state or a restored snapshot) or from the start.
//
// The process lives in its own session with its standard streams on
// /dev/null and no descriptor of its starter, so a caller reading startvm's
// output through a pipe sees the end of it when startvm ends. It never takes
// the registry lock: what it reports goes into its position file. SIGTERM
// asks it to save its state (record the position and end), SIGUSR1 pauses
// the guest and SIGUSR2 resumes it (the position file's status reads
// "paused" once the guest stands still), SIGKILL powers it off. A paused
// process keeps answering, and ends like a running one when its folder is
// removed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vbsim {

struct VmStart {
    std::string vm_name;
    std::string folder;                        // the VM's folder (its Logs and position file)
    std::string script_path;                   // empty: no bootable medium, the guest idles
    std::string shared_path;                   // the shared folder named "shared"; may be empty
    bool resume = false;                       // continue from the position file
    std::vector<std::string> extra_log_lines;  // written right after the header
};

// Starts a VM process in two steps, so that the caller can record its pid
// before the guest runs: spawn() forks it (it waits), release() lets it go
// and waits until its log header is written. Destroying a launcher that was
// not released makes the waiting process end without doing anything.
class VmLauncher {
public:
    VmLauncher() = default;
    ~VmLauncher();
    VmLauncher(const VmLauncher&) = delete;
    VmLauncher& operator=(const VmLauncher&) = delete;

    // 0, or an errno value when the process cannot be made.
    int spawn(const VmStart& start);
    pid_t pid() const { return pid_; }
    unsigned long long start_time() const { return start_time_; }
    // True when the process reported that its log is open and its guest
    // about to run (within `seconds`).
    bool release(double seconds);

private:
    pid_t pid_ = 0;
    unsigned long long start_time_ = 0;
    int go_fd_ = -1;     // parent's end: one byte lets the child run
    int ready_fd_ = -1;  // parent's end: a byte, then end of file, once it runs
};

// Writes the log of a VM that fails to power up: the header and `lines`,
// after moving an older log aside. 0 or an errno value.
int write_failed_start_log(const VmStart& start, const std::vector<std::string>& lines);

// Parts of the guest script player, exposed for tests: the command of one
// script line and its text after the command word.
struct GuestLine {
    std::string command;  // empty for a blank line or a comment
    std::string rest;
};
GuestLine parse_guest_line(const std::string& line);
// True when `name` may be written inside the shared folder: relative, not
// empty, no ".." component.
bool safe_shared_name(const std::string& name);

}  // namespace vbsim
