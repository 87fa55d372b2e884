// qemu::VBOX_VM: the VM's end: a stop with saved state, a power-off and
// the quit of the process.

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

// Asks QEMU to quit, waits up to `timeout` seconds, and kills the process if it is still there. On
// success vm_pid is 0. If the kill fails, its error is returned and vm_pid stays, so the process
// can still be found.
int VBOX_VM::quit_process(double timeout) {
    quit_requested_ = true;
    json result;
    std::string error;
    // The reply is not checked, because the connection may drop as the process goes. The wait
    // below decides.
    if (qmp_.connected() || ensure_connected(2)) qmp("quit", nullptr, result, error, 5);
    qmp_.close();
    const double deadline = tavro_monotonic_time() + timeout;
    const int pid = vm_pid;
    // The process is gone once no process of its id exists (a process that
    // is ending no longer shows its command line).
    while (pid > 1 && process_exists(pid) && tavro_monotonic_time() < deadline) {
        keep_status_flowing();
        tavro_sleep(0.1);
    }
    // An id that still exists but no longer passes process_running() is not killed. The VM counts
    // as gone.
    if (pid <= 1 || !process_exists(pid) || !process_running()) {
        forget_process();
        vm_pid = 0;
        return 0;
    }
    vboxlog_msg("VM did not power off when requested.");
    int rc = kill_program(vm_pid);
    if (rc) {
        vboxlog_msg("VM was NOT successfully terminated.");
        return rc;
    }
    vboxlog_msg("VM was successfully terminated.");
    vbm_trace("kill -KILL " + std::to_string(vm_pid), std::string(), 0);
    // Up to 50 waits of 0.1 seconds give the killed process 5 seconds to disappear.
    for (int i = 0; i < 50 && process_exists(vm_pid); i++) tavro_sleep(0.1);
    forget_process();
    vm_pid = 0;
    return 0;
}

int VBOX_VM::poweroff() {
    vboxlog_msg("Powering off VM.");
    if (!process_running()) {
        forget_process();
        vm_pid = 0;
        online = false;
        return 0;
    }
    quit_requested_ = true;
    json result;
    std::string error;
    std::string status;
    // The guest is asked to shut down (the power button), and given a while.
    if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT) == 0 && result.is_object()) {
        status = result.value("status", std::string());
    }
    // Only a running guest can react to the power button. One in another state goes straight to
    // the quit.
    if (status == "running") {
        if (qmp("system_powerdown", nullptr, result, error) == 0) {
            const double deadline = tavro_monotonic_time() + POWERDOWN_TIMEOUT;
            while (tavro_monotonic_time() < deadline) {
                // A query that fails means there is no one left to wait for. A status of
                // "shutdown" means that the guest is down while QEMU still runs, and
                // quit_process() then ends it.
                if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT, false) != 0) break;
                if (result.is_object() && result.value("status", std::string()) == "shutdown") {
                    break;
                }
                tavro_sleep(0.2);
            }
        }
    }
    // This also covers a guest that ignored the button until the deadline.
    int rc = quit_process(QUIT_TIMEOUT);
    online = false;
    suspended = false;
    if (rc == 0) vboxlog_msg("Successfully stopped VM.");
    return rc;
}

// Saves the state under a fixed tag and ends the process, or falls back to poweroff() when the
// save fails.
int VBOX_VM::stop() {
    vboxlog_msg("Stopping VM.");
    if (!process_running()) return 0;
    std::string error;
    const std::string tag = "tavro_saved_state";
    bool blocked = false;
    if (save_snapshot(tag, error, blocked) != 0) {
        // No task is lost: it goes on from its last checkpoint.
        vboxlog_msg("WARNING: The VM's state cannot be saved (%s); powering it off instead.",
                    error.c_str());
        // The entry is cleared so that the definition names no saved state that was not taken.
        definition_["saved_state"] = "";
        write_definition();
        return poweroff();
    }
    // The tag is recorded after the save has succeeded and before the process ends, so an
    // interruption during the quit does not lose track of it.
    definition_["saved_state"] = tag;
    write_definition();
    int rc = quit_process(QUIT_TIMEOUT);
    online = false;
    suspended = false;
    if (rc == 0) vboxlog_msg("Successfully stopped VM.");
    return rc;
}

}  // namespace qemu
