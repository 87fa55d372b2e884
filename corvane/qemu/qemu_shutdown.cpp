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

bool process_ended(int pid) {
    if (pid <= 0) return true;
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? true : !process_exists(pid);
    char text[512];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return !process_exists(pid);
    text[n] = '\0';
    // "pid (name) S ...": the name may hold anything, so the fields are
    // counted from the last parenthesis. A leader that has exited shows Z
    // while its other threads may still be on their way out: the process
    // has ended once the leader is the last of its threads (field 20).
    const char* paren = strrchr(text, ')');
    if (!paren || paren[1] != ' ') return !process_exists(pid);
    const char state = paren[2];
    if (state != 'Z' && state != 'X') return false;
    const char* field = paren + 2;
    for (int i = 3; i < 20 && field; i++) {
        field = strchr(field, ' ');
        if (field) field++;
    }
    return field && atoi(field) <= 1;
}

int VBOX_VM::quit_process(double timeout) {
    quit_requested_ = true;
    const double deadline = tavro_monotonic_time() + timeout;
    json result;
    std::string error;
    const int pid = vm_pid;
    if (qmp_.connected() || ensure_connected(2)) {
        // QEMU answers the quit, closes its disks and then its control
        // socket: the end of the stream comes within milliseconds of its
        // end. The process is looked at between waits in case something
        // else holds the socket open.
        if (qmp("quit", nullptr, result, error, 5) == 0) {
            while (qmp_.connected() && tavro_monotonic_time() < deadline) {
                if (qmp_.wait_for_close(0.25) || process_ended(pid)) break;
                keep_status_flowing();
            }
        }
    }
    qmp_.close();
    // A daemonized QEMU that has ended stays a zombie until the init
    // process reaps it, which can take seconds: a zombie counts as gone.
    while (pid > 1 && !process_ended(pid) && tavro_monotonic_time() < deadline) {
        keep_status_flowing();
        tavro_sleep(0.02);
    }
    if (pid <= 1 || process_ended(pid) || !process_running()) {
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
    for (int i = 0; i < 250 && !process_ended(vm_pid); i++) tavro_sleep(0.02);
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
    // The guest is asked to shut down (the power button), and given a
    // while. Its end shows as QEMU's SHUTDOWN event, waited for on the
    // stream; the state is asked for each second besides, in case the
    // event was read with an earlier reply.
    if (query_state(status) == 0 && status == "running") {
        if (qmp("system_powerdown", nullptr, result, error) == 0) {
            const double deadline = tavro_monotonic_time() + POWERDOWN_TIMEOUT;
            while (tavro_monotonic_time() < deadline) {
                const double left = deadline - tavro_monotonic_time();
                if (qmp_.wait_for_event("SHUTDOWN", left < 1 ? left : 1)) break;
                if (query_state(status) != 0 || status == "shutdown") break;
                keep_status_flowing();
            }
        }
    }
    int rc = quit_process(QUIT_TIMEOUT);
    online = false;
    suspended = false;
    if (rc == 0) vboxlog_msg("Successfully stopped VM.");
    return rc;
}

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
        definition_["saved_state"] = "";
        write_definition();
        return poweroff();
    }
    definition_["saved_state"] = tag;
    write_definition();
    int rc = quit_process(QUIT_TIMEOUT);
    online = false;
    suspended = false;
    if (rc == 0) vboxlog_msg("Successfully stopped VM.");
    return rc;
}

}  // namespace qemu
