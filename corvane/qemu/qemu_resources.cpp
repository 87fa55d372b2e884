// qemu::VBOX_VM: network access, the CPU cap in a cgroup, priority.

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

int VBOX_VM::set_network_access(bool enabled) {
    // The flag is set before the command is sent, so it holds the state that was asked for even
    // when QEMU cannot be reached.
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    json result;
    std::string error;
    // Setting the link down acts like pulling the cable of "net0": the adapter stays in the guest
    // and the VM goes on running.
    int rc = qmp("set_link", {{"name", "net0"}, {"up", enabled}}, result, error);
    if (rc) {
        vboxlog_msg("Error in %s for VM: %s", enabled ? "enable network" : "disable network",
                    error.c_str());
        return ERR_EXEC;
    }
    return 0;
}

// The parameter is left untouched, so a caller must look at the return code before using the
// number. The received count goes through here too, and the two share one warning per object.
int VBOX_VM::get_vm_network_bytes_sent(double&) {
    if (!warned_counters_) {
        vboxlog_msg(
            "WARNING: QEMU's user-mode network keeps no byte counters; the task's "
            "network traffic is not reported.");
        warned_counters_ = true;
    }
    return ERR_NOT_IMPLEMENTED;
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return get_vm_network_bytes_sent(bytes);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    // 0 stands for no limit and is logged as 1024GB, not as a throttle of 0KB.
    if (kilobytes == 0) {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    } else {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    }
    if (!warned_bandwidth_) {
        vboxlog_msg(
            "WARNING: QEMU's user-mode network has no bandwidth limit; the network "
            "throttle cannot be applied.");
        warned_bandwidth_ = true;
    }
    // Success is returned although no limit is in force, so that a preference QEMU cannot honour
    // does not stop the task. The warning is logged once, however often the setting changes.
    return 0;
}

namespace {

// This process's own group in the cgroup hierarchy that holds the cpu
// controller: v2 (the unified one, where the controller is delegated to
// its children) or else v1. The folder in which the VM's group is made;
// empty when neither is usable.
std::string cpu_cgroup_parent(int& version) {
    std::string self;
    read_small_file("/proc/self/cgroup", self, 1u << 16);
    std::istringstream lines(self);
    std::string v2_path, v1_path;
    for (std::string line; std::getline(lines, line);) {
        // A line starting with "0::" is the unified hierarchy, so "0::/user.slice/app" gives
        // "/user.slice/app".
        if (line.compare(0, 3, "0::") == 0) {
            v2_path = line.substr(3);
            continue;
        }
        // "N:cpu:/path" or "N:cpu,cpuacct:/path"
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // The commas at both ends let the search match whole names only: "cpu,cpuacct" becomes
        // ",cpu,cpuacct," and matches, while "cpuset" or "cpuacct" alone does not.
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",cpu,") != std::string::npos) v1_path = line.substr(second + 1);
    }
    auto join = [](const std::string& root, const std::string& path) {
        // A path of "/" adds nothing, so the result has no trailing slash before the leaf name is
        // joined on.
        return root + (path == "/" ? std::string() : path);
    };
    std::string delegated;
    if (!v2_path.empty()) {
        const std::string parent = join("/sys/fs/cgroup", v2_path);
        // This file lists the controllers that a group hands to its children. Without cpu in it, a
        // child group would have no cpu.max to write.
        if (read_small_file(parent + "/cgroup.subtree_control", delegated, 4096) &&
            (" " + delegated).find(" cpu") != std::string::npos) {
            version = 2;
            return parent;
        }
    }
    // The v1 controller is mounted under either name, depending on the system.
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        if (!v1_path.empty() && is_dir(root)) {
            version = 1;
            return join(root, v1_path);
        }
    }
    version = 0;
    return std::string();
}

// The name follows from the process id alone, so remove_cpu_cgroup() can find the group even when
// cgroup_dir_ is empty.
std::string cpu_cgroup_leaf(int pid) { return "corvane_qemu_" + std::to_string(pid); }

bool write_control(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A control file takes its value from one write, so a short write counts as a failure and is
    // not continued.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// The VM's cgroup, named after its process, goes once the process is gone.
void VBOX_VM::remove_cpu_cgroup(int pid) {
    if (pid <= 1) return;
    int version = 0;
    const std::string parent = cpu_cgroup_parent(version);
    // The kernel removes a cgroup only when no process is left in it, and its control files do not
    // stand in the way. The parent is worked out again because only the id is passed in.
    if (!parent.empty()) rmdir((parent + "/" + cpu_cgroup_leaf(pid)).c_str());
    cgroup_dir_.clear();
}

// Sets the cap and returns 0, or fills `why` for the caller's warning. The group is made at the
// first real cap and reused afterwards, so a later 100% lifts the limit in place.
int VBOX_VM::apply_cpu_cap(int percentage, std::string& why) {
    if (vm_pid <= 1) {
        why = "the VM is not running";
        return ERR_NOT_FOUND;
    }
    // No cap, and none to lift: nothing to do.
    if (percentage >= 100 && cgroup_dir_.empty()) return 0;
    int cpus = definition_.is_object() ? definition_.value("cpus", 1) : 1;
    if (cpus < 1) cpus = 1;
    const long period = 100000;
    // The quota is CPU time per period over all virtual CPUs: 50% of 4 CPUs is 100000 * 50 / 100 *
    // 4 = 200000, or two full host CPUs.
    long quota = period * percentage / 100 * cpus;
    // The kernel refuses quotas under 1000 microseconds, which a percentage of 0 would give.
    if (quota < 1000) quota = 1000;
    if (cgroup_dir_.empty()) {
        const std::string parent = cpu_cgroup_parent(cgroup_version_);
        if (parent.empty()) {
            why = "no cgroup with a cpu controller is available to this process";
            return ERR_NOT_IMPLEMENTED;
        }
        const std::string dir = parent + "/" + cpu_cgroup_leaf(vm_pid);
        // A group that already exists is taken over, as it may remain from an earlier process with
        // the same id.
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "the cgroup " + dir + " cannot be made: " + strerror(errno);
            return ERR_NOT_IMPLEMENTED;
        }
        cgroup_dir_ = dir;
    }
    bool ok;
    if (cgroup_version_ == 2) {
        // One line holds both values, "200000 100000" in the example above, or "max 100000" for no
        // limit.
        ok = write_control(cgroup_dir_ + "/cpu.max",
                           (percentage >= 100 ? std::string("max") : std::to_string(quota)) + " " +
                               std::to_string(period));
    } else {
        // v1 keeps the two values in separate files, and a quota of -1 means no limit.
        ok = write_control(cgroup_dir_ + "/cpu.cfs_period_us", std::to_string(period)) &&
             write_control(cgroup_dir_ + "/cpu.cfs_quota_us",
                           percentage >= 100 ? std::string("-1") : std::to_string(quota));
    }
    // The process is moved in after the limit is written, so it never runs in the group uncapped.
    // Repeating this for a process already inside changes nothing.
    ok = ok && write_control(cgroup_dir_ + "/cgroup.procs", std::to_string(vm_pid));
    if (!ok) {
        why = "the cgroup " + cgroup_dir_ + " cannot be written: " + strerror(errno);
        // The half-made group is dropped and forgotten, so that the next call starts again from
        // the search for a parent.
        rmdir(cgroup_dir_.c_str());
        cgroup_dir_.clear();
        return ERR_NOT_IMPLEMENTED;
    }
    vbm_trace("cgroup v" + std::to_string(cgroup_version_) + " " + cgroup_dir_ + " cpu cap " +
                  std::to_string(percentage) + "%",
              std::string(), 0);
    return 0;
}

// A cap that cannot be applied is reported once and then treated as success, so the VM runs on at
// full speed.
int VBOX_VM::set_cpu_usage(int percentage) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percentage);
    std::string why;
    if (apply_cpu_cap(percentage, why) == 0) return 0;
    if (!warned_cpu_cap_) {
        vboxlog_msg("WARNING: The CPU throttle cannot be applied to the VM under QEMU (%s).",
                    why.c_str());
        warned_cpu_cap_ = true;
    }
    return 0;
}

void VBOX_VM::lower_vm_process_priority() {
    // An id of 0 would mean the calling process to setpriority(), so without the check this
    // program would lower itself when no VM runs.
    if (vm_pid > 1) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
}

void VBOX_VM::reset_vm_process_priority() {
    if (vm_pid > 1) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
}

}  // namespace qemu
