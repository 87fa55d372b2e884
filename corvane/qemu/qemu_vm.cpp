// qemu::VBOX_VM: the VM folder's files, the bounded tool run, the helpers
// that the controller's files share, and the VM's process.

#include "qemu_vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api.h"
#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "filesys.h"
#include "network.h"
#include "procinfo.h"
#include "qemu_internal.h"
#include "qemu_remote_desktop.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

bool read_small_file(const std::string& path, std::string& text, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string out;
    char buf[4096];
    while (in && out.size() <= limit) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (out.size() > limit) return false;
    text.swap(out);
    return true;
}

// The command line as one text for the trace and replay files.
std::string line_of(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        if (a.find_first_of(" \t\"'\\") == std::string::npos && !a.empty()) {
            line += a;
        } else {
            line += '"';
            for (char c : a) {
                if (c == '"' || c == '\\') line += '\\';
                line += c;
            }
            line += '"';
        }
    }
    return line;
}

std::string base_name_without_extension(const std::string& name) {
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

VBOX_VM::VBOX_VM() {
    // A VM that this controller has not yet seen counts as off, so that
    // the first state a poll logs is a change from "poweroff".
    logged_vm_state = "poweroff";
    qmp_.set_observer(
        [](const char* kind, const std::string& text, const std::string& reply, int rc) {
            vbm_trace(std::string("QMP ") + kind + " " + hide_passwords(text), reply, rc);
        });
}

VBOX_VM::~VBOX_VM() = default;

VM_OUTCOME VBOX_VM::outcome_of(int result) const {
    switch (result) {
        case QEMU_E_REFUSED: return VM_OUTCOME::UNMANAGEABLE;
        case QEMU_E_NOT_STARTED: return VM_OUTCOME::SERVICE_FAILED;
        default: return ::VBOX_VM::outcome_of(result);
    }
}

const char* VBOX_VM::start_failure_note(VM_OUTCOME outcome) const {
    switch (outcome) {
        case VM_OUTCOME::UNMANAGEABLE:
            return "   NOTE: QEMU refused to manage the VM in its present state.\n"
                   "    This might be a temporary problem and so this job will be rescheduled "
                   "for another time.\n";
        case VM_OUTCOME::SERVICE_FAILED:
            return "   NOTE: QEMU did not start the VM; its messages are in the log above.\n"
                   "    This job cannot be recovered.\n";
        default: return nullptr;
    }
}

// The slot is the working directory for the life of the process: its path
// is read once per VM name.
std::string VBOX_VM::vm_directory() {
    if (vm_dir_name_ != vm_master_name || vm_dir_.empty()) {
        vm_dir_ = slot_path(vm_master_name);
        vm_dir_name_ = vm_master_name;
    }
    return vm_dir_;
}
std::string VBOX_VM::definition_path() {
    return vm_directory() + "/" + vm_master_name + DEFINITION_SUFFIX;
}
// A socket address holds at most 107 bytes, while a slot may lie deep in
// a user's home: the socket is named from the slot, which is the working
// directory of the wrapper for the life of its process, and of the QEMU it
// starts until QEMU has bound the socket and detached. The name depends on
// the VM's name only, so a restarted wrapper finds the socket of a QEMU
// left by an earlier one.
std::string VBOX_VM::socket_path() { return vm_master_name + "/qmp.sock"; }
std::string VBOX_VM::pid_path() { return vm_directory() + "/qemu.pid"; }
std::string VBOX_VM::console_log_path() { return vm_directory() + "/Logs/console.log"; }
std::string VBOX_VM::vm_log_name() const { return "Logs/qemu.log"; }

int VBOX_VM::run_tool(const std::vector<std::string>& argv, std::string& output, double time_limit,
                      const char* item) {
    output.clear();
    COMMAND_OUTCOME outcome = run_bounded(argv, output, time_limit);
    int rc = 0;
    if (outcome.outcome == RUN_OUTCOME::SPAWN_FAILED) {
        output = std::string("cannot be started: ") + strerror(outcome.error_number);
        rc = ERR_EXEC;
    } else if (outcome.outcome == RUN_OUTCOME::TIMED_OUT) {
        rc = VBOX_RETRY_LATER;
    } else if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
        rc = ERR_EXEC;
    }
    const std::string line = line_of(argv);
    vbm_trace(line, output, rc);
    if (rc && item) {
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, rc, line.c_str(),
                    output.c_str());
    }
    return rc;
}

int VBOX_VM::read_pid_file() {
    std::string text;
    if (!read_small_file(pid_path(), text, 64)) return 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v <= 1 || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

bool VBOX_VM::process_running() {
    if (vm_pid == 0) vm_pid = read_pid_file();
    if (vm_pid <= 1) return false;
    if (process_ended(vm_pid)) {
        verified_pid_ = 0;
        return false;
    }
    // The id may have passed to another program since the VM ended; a
    // process is checked once, since its id stays its own while it lives.
    if (verified_pid_ == vm_pid) return true;
    std::string cmdline;
    if (!read_small_file("/proc/" + std::to_string(vm_pid) + "/cmdline", cmdline, 1u << 20)) {
        return true;
    }
    if (cmdline.find(pid_path()) == std::string::npos) return false;
    verified_pid_ = vm_pid;
    return true;
}

void VBOX_VM::cleanup_for_test() {
    if (process_running()) quit_process(5);
}

void VBOX_VM::forget_process() {
    qmp_.close();
    relay_.report_left_out();
    // A group that still holds a process stays (rmdir refuses it).
    remove_cpu_cgroup(vm_pid);
    unlink(pid_path().c_str());
    unlink(socket_path().c_str());
}

int VBOX_VM::get_vm_process_id() {
    if (vm_pid == 0) vm_pid = read_pid_file();
    return vm_pid ? 0 : ERR_NOT_FOUND;
}

// The VM's process is not a child of the wrapper: it detached at its start.
int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    return 0;
}

}  // namespace qemu
