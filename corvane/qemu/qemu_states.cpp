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
    relayed_up_to_ = 0;
    relaying_ = true;
    if (socket_path().size() >= sizeof(sockaddr_un::sun_path)) {
        vboxlog_msg("VM failed to start: the slot path is too long for the control socket (%s).",
                    socket_path().c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    std::vector<std::string> argv = launch_arguments(launch_definition());
    if (load_pending_) argv.push_back("-S");
    std::string output;
    int rc = run_tool(argv, output, START_TIME_LIMIT, "start VM");
    // What the emulator printed is the hypervisor's log of this start,
    // which the failure checks read.
    tavro_replace_file(vm_log_source().c_str(), (vm_log_source() + ".tmp").c_str(), output);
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

void VBOX_VM::poll(bool log_state) {
    std::string state;
    bool known = false;
    if (process_running()) {
        json result;
        std::string error;
        if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT, false) == 0 &&
            result.is_object() && result.contains("status") && result["status"].is_string()) {
            state = result["status"].get<std::string>();
            known = true;
        }
    } else {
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
    read_console_if_changed();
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
