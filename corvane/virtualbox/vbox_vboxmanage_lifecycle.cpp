// State and lifecycle of the VM: reading its state into the controller's
// flags, starting it, saving or powering it off, pausing and resuming it,
// and following the hypervisor process that runs it.

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "api.h"
#include "app_ipc.h"
#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

struct STATE_ROW {
    const char* state;
    VM_STATE_FLAGS flags;
};

constexpr VM_STATE_FLAGS RUNNING = {true, false, false, false, false};
constexpr VM_STATE_FLAGS PAUSED = {true, false, false, true, false};
constexpr VM_STATE_FLAGS SAVING = {true, true, false, false, false};
constexpr VM_STATE_FLAGS RESTORING = {true, false, true, false, false};
constexpr VM_STATE_FLAGS CRASHED = {false, false, false, false, true};
constexpr VM_STATE_FLAGS OFF = {false, false, false, false, false};

// Every state the tool reports, by what it means for the controller: a VM
// process that runs the guest (also while it is snapshotted, teleported
// away or being stopped), one that stands still, one that writes or reads
// its saved state, one that died, and a VM without a process (also while
// it is being set up, snapshotted offline or restored from a snapshot).
const STATE_ROW STATE_TABLE[] = {
    {"running", RUNNING},
    {"starting", RUNNING},
    {"stopping", RUNNING},
    {"livesnapshotting", RUNNING},
    {"onlinesnapshotting", RUNNING},
    {"deletingsnapshotlive", RUNNING},
    {"deletingsnapshotlivepaused", RUNNING},
    {"teleporting", RUNNING},
    {"paused", PAUSED},
    {"teleportingpausedvm", PAUSED},
    {"saving", SAVING},
    {"restoring", RESTORING},
    {"teleportingin", RESTORING},
    {"aborted", CRASHED},
    {"aborted-saved", CRASHED},
    {"gurumeditation", CRASHED},
    {"stuck", CRASHED},
    {"poweroff", OFF},
    {"saved", OFF},
    {"teleported", OFF},
    {"settingup", OFF},
    {"snapshotting", OFF},
    {"deletingsnapshot", OFF},
    {"restoringsnapshot", OFF},
};

// The flags of a state the table names; null for any other.
const VM_STATE_FLAGS* known_flags(const std::string& state) {
    for (const STATE_ROW& row : STATE_TABLE) {
        if (state == row.state) return &row.flags;
    }
    return nullptr;
}

// A state the table does not name is taken as off, as the tool's own off
// states are, and said once per name, so that a newer tool's states show in
// the log without filling it.
void note_unknown_state(const std::string& state) {
    static std::set<std::string> told;
    if (told.size() < 64 && told.insert(state).second) {
        vboxlog_msg("NOTE: VM state '%s' is not known; it is taken as off.", state.c_str());
    }
}

// The text after `VMState="` up to the next double quote; false when the
// output holds no state.
bool find_vm_state(const std::string& output, std::string& state) {
    static const char MARKER[] = "VMState=\"";
    size_t at = output.find(MARKER);
    if (at == std::string::npos) return false;
    at += sizeof MARKER - 1;
    size_t end = output.find('"', at);
    state = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
}

// A process id as the VM log writes it: leading decimal digits of a
// positive value; 0 for anything else, so that a damaged line can never
// name process 0, a process group or every process.
int parse_process_id(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || value <= 0 || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

}  // namespace

void VBOX_VM::poll(bool log_state) {
    if (vm_pid != 0 && !process_exists(vm_pid)) {
        vboxlog_msg("Status Report: virtualbox/vboxheadless is no longer running.");
    }

    VBOX_COMMAND command;
    command.plain("showvminfo").quoted(vm_name).plain("--machinereadable");
    std::string output;
    std::string state;
    // A failed query keeps the last known state: the driver acts on that.
    if (vbm_popen(command, output, "VM state", VBM_UNTRACED) == 0 && find_vm_state(output, state)) {
        // The first state seen at all is where the log starts: a VM restored
        // from its saved state starts from 'saved', not from 'poweroff'.
        if (logged_vm_state.empty()) logged_vm_state = log_state ? "poweroff" : state;
        const VM_STATE_FLAGS* known = known_flags(state);
        const VM_STATE_FLAGS& flags = known ? *known : OFF;
        if (log_state && !known) note_unknown_state(state);
        apply_vm_state(state, flags, log_state);
    }

    update_vm_log();
}

int VBOX_VM::start() {
    APP_INIT_DATA init_data;
    tavro_get_init_data(init_data);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), init_data.slot);

    // The id of an earlier VM process (one powered off or killed before
    // this start) must not pass for the new one, nor stay on record after a
    // failed start, where it would be reported and signalled as the VM's.
    vm_pid = 0;

    VBOX_COMMAND command;
    command.plain("startvm").quoted(vm_name);
    if (headless) command.plain("--type", "headless");
    std::string output;
    int rc = vbm_popen(command, output, "start VM", VBM_TRY_ONCE);
    if (rc != 0) {
        vboxlog_msg("VM failed to start.");
        return rc;
    }

    for (int attempt = 0; attempt < 46; ++attempt) {
        tavro_sleep(1);
        get_vm_process_id();
        if (vm_pid != 0) {
            vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
            return 0;
        }
    }
    vboxlog_msg("VM failed to start.");
    return ERR_TIMEOUT;
}

int VBOX_VM::stop() { return stop_or_poweroff(true); }

int VBOX_VM::poweroff() { return stop_or_poweroff(false); }

int VBOX_VM::stop_or_poweroff(bool save_state) {
    vboxlog_msg(save_state ? "Stopping VM." : "Powering off VM.");
    if (!online) return 0;

    VBOX_COMMAND command = control_command();
    command.plain(save_state ? "savestate" : "poweroff");
    std::string output;
    int rc = vbm_popen(command, output, save_state ? "stop VM" : "poweroff VM", VBM_TRY_ONCE);
    if (rc == 0) {
        // The wait is measured on the monotonic clock: a wall clock set
        // forward must not cut it short and kill a VM still saving.
        const double deadline = tavro_monotonic_time() + 300;
        poll(false);
        while ((online || saving) && tavro_monotonic_time() < deadline) {
            tavro_sleep(1);
            poll(false);
        }
    }

    if (!online) {
        vboxlog_msg("Successfully stopped VM.");
        return 0;
    }
    vboxlog_msg(save_state ? "VM did not stop when requested."
                           : "VM did not power off when requested.");
    // A VM found running was started by another process: its id comes
    // from the VM log. Without one nothing is signalled (kill_program
    // refuses the ids that would reach this process group or init).
    if (vm_pid == 0) get_vm_process_id();
    rc = kill_program(vm_pid);
    if (rc != 0) {
        vboxlog_msg("VM was NOT successfully terminated.");
        return rc;
    }
    vboxlog_msg("VM was successfully terminated.");
    return 0;
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    VBOX_COMMAND command = control_command();
    command.plain("pause");
    std::string output;
    int rc = vbm_popen(command, output, "pause VM", VBM_RETRY_ALL);
    if (rc == 0) suspended = true;
    return rc;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    VBOX_COMMAND command = control_command();
    command.plain("resume");
    std::string output;
    int rc = vbm_popen(command, output, "resume VM", VBM_RETRY_ALL);
    if (rc == 0) suspended = false;
    return rc;
}

int VBOX_VM::get_vm_process_id() {
    static const char MARKER[] = "Process ID: ";
    std::string log;
    get_vm_log(log, false, 8192);
    size_t at = log.find(MARKER);
    if (at == std::string::npos) return ERR_NOT_FOUND;
    at += sizeof MARKER - 1;
    size_t end = log.find('\n', at);
    std::string id = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    strip_whitespace(id);
    int pid = parse_process_id(id);
    if (pid == 0) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    // A wait on 0 or a negative id would collect any child of a group.
    if (vm_pid <= 0) return 0;
    int status = 0;
    pid_t collected;
    do {
        collected = waitpid(vm_pid, &status, WNOHANG);
    } while (collected < 0 && errno == EINTR);
    if (collected == vm_pid) exit_code = static_cast<unsigned int>(status);
    return 0;
}

}  // namespace vboxmanage
