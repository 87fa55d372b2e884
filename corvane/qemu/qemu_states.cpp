// qemu::VBOX_VM: the QMP connection, the start and the VM's states as
// supervision reads them, pause and resume.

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
#include "qemu_console.h"
#include "qemu_file_modes.h"
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

namespace {

// QMP states as the controller's flags.
VM_STATE_FLAGS flags_of(const std::string& status) {
    if (status == "running" || status == "suspended" || status == "watchdog") {
        return {true, false, false, false, false};
    }
    if (status == "paused" || status == "debug" || status == "io-error") {
        return {true, false, false, true, false};
    }
    if (status == "save-vm" || status == "finish-migrate" || status == "postmigrate") {
        return {true, true, false, false, false};
    }
    if (status == "prelaunch" || status == "inmigrate" || status == "restore-vm") {
        return {true, false, true, false, false};
    }
    if (status == "guest-panicked" || status == "internal-error" || status == "aborted") {
        return {false, false, false, false, true};
    }
    return {false, false, false, false, false};  // shutdown, poweroff
}

}  // namespace

bool VBOX_VM::ensure_connected(double timeout) {
    if (qmp_.connected()) return true;
    if (!tavro_file_exists(socket_path().c_str())) return false;
    return qmp_.connect(socket_path(), timeout) == 0;
}

int VBOX_VM::qmp(const std::string& command, const json& arguments, json& result,
                 std::string& error, double timeout, bool trace) {
    if (!ensure_connected(CONNECT_TIMEOUT)) {
        error = "no QMP connection";
        return QMP_CLIENT::FAILED;
    }
    return qmp_.execute(command, arguments, result, error, timeout, trace);
}

int VBOX_VM::start() {
    APP_INIT_DATA init_data;
    tavro_get_init_data(init_data);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), init_data.slot);
    if (!definition_.is_object() && !read_definition()) {
        vboxlog_msg("VM failed to start: its definition %s cannot be read.",
                    definition_path().c_str());
        return ERR_NOT_FOUND;
    }
    if (enable_floppyio && !floppy && !floppy_image_filename.empty()) {
        floppy.reset(
            new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), FloppyIONS::F_NOCREATE));
    }
    // A start after a quit with saved state goes on from that state unless a
    // checkpoint is to be restored.
    if (!load_pending_) {
        const std::string saved = definition_.value("saved_state", std::string());
        if (!saved.empty()) {
            load_pending_ = true;
            load_tag_ = saved;
        }
    }
    forget_process();
    vm_pid = 0;
    quit_requested_ = false;
    // Each start begins the console anew.
    relay_.restart();
    remove_console_files(console_log_path());
    if (socket_path().size() >= sizeof(sockaddr_un::sun_path)) {
        vboxlog_msg("VM failed to start: the slot path is too long for the control socket (%s).",
                    socket_path().c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    // A folder made by an earlier version, or narrowed by no one, becomes
    // the owner's alone before the VM writes into it.
    make_vm_folder_owner_only(vm_directory());
    std::vector<std::string> argv = launch_arguments(launch_definition());
    if (load_pending_) argv.push_back("-S");
    std::string output;
    int rc = run_tool(argv, output, START_TIME_LIMIT, "start VM");
    // What the emulator printed is the hypervisor's log of this start,
    // which the failure checks read; like everything in the VM folder it is
    // the owner's alone.
    write_owner_only_file(vm_log_source(), output);
    if (rc) {
        vboxlog_msg("VM failed to start.");
        return rc == VBOX_RETRY_LATER ? rc : QEMU_E_NOT_STARTED;
    }
    vm_pid = read_pid_file();
    if (!vm_pid || !ensure_connected(CONNECT_TIMEOUT)) {
        vboxlog_msg("VM failed to start.");
        if (vm_pid) kill_program(vm_pid);
        return QEMU_E_NOT_STARTED;
    }
    // As soon as the VM answers: until then its display refuses every
    // viewer.
    set_remote_desktop_password();
    if (load_pending_) {
        std::string error;
        vboxlog_msg("Loading the VM state of snapshot '%s'.", load_tag_.c_str());
        rc = snapshot_job("snapshot-load", load_tag_, error, SAVE_TIMEOUT);
        json result;
        if (rc == 0) rc = qmp("cont", nullptr, result, error);
        if (rc) {
            vboxlog_msg("VM failed to start: the snapshot '%s' cannot be loaded: %s",
                        load_tag_.c_str(), error.c_str());
            quit_process(QUIT_TIMEOUT);
            return ERR_EXEC;
        }
        load_pending_ = false;
        if (!definition_.value("saved_state", std::string()).empty()) {
            // The saved state has served; a checkpoint's snapshot stays.
            const std::string saved = definition_["saved_state"];
            definition_["saved_state"] = "";
            write_definition();
            if (saved != definition_.value("current_snapshot", std::string())) {
                std::string ignored;
                snapshot_job("snapshot-delete", saved, ignored, SAVE_TIMEOUT);
            }
        }
    }
    vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
    return 0;
}

int VBOX_VM::query_state(std::string& status) {
    std::string error;
    if (!ensure_connected(CONNECT_TIMEOUT)) return QMP_CLIENT::FAILED;
    return qmp_.query_status(status, error, POLL_TIMEOUT);
}

void VBOX_VM::poll(bool log_state) {
    std::string state;
    // An answer on the VM's own control socket shows its process alive, so
    // the process is looked at only when there is no answer. A VM that did
    // not answer in time is asked again in the next pass, not at once.
    const bool was_connected = qmp_.connected();
    bool known = was_connected && query_state(state) == 0;
    if (!known && process_running()) {
        if (!was_connected) known = query_state(state) == 0;
    } else if (!known) {
        // Without its process the VM is off: by request, or it ended by
        // itself while running.
        if (vm_pid != 0 && online && !quit_requested_) {
            vboxlog_msg("Status Report: qemu is no longer running.");
            state = "aborted";
        } else {
            state = "poweroff";
        }
        if (vm_pid != 0) forget_process();
        vm_pid = 0;
        known = true;
    }
    if (known) {
        const VM_STATE_FLAGS flags = flags_of(state);
        apply_vm_state(state, flags, log_state);
    }
    drain_console();
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    json result;
    std::string error;
    int rc = qmp("stop", nullptr, result, error);
    if (rc == 0) {
        suspended = true;
        return 0;
    }
    vboxlog_msg("Error in pause VM for VM: %d\n%s", rc, error.c_str());
    return QEMU_E_REFUSED;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    json result;
    std::string error;
    int rc = qmp("cont", nullptr, result, error);
    if (rc == 0) {
        suspended = false;
        return 0;
    }
    vboxlog_msg("Error in resume VM for VM: %d\n%s", rc, error.c_str());
    return QEMU_E_REFUSED;
}

}  // namespace qemu
