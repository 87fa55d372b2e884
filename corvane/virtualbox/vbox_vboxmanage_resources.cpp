// Resource controls and statistics: the VM's network byte counters, its
// network cable, its CPU and network limits, and the scheduling priority of
// the hypervisor process that runs it.

#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// The number between a double quote and the next one, read as a decimal
// value; 0 for text that is not one (and for infinities and NaN, which no
// byte counter can hold).
double counter_value(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    double value = strtod(begin, &end);
    return end != begin && std::isfinite(value) ? value : 0;
}

// The sum of every counter value in the statistics output: each follows
// `c="` and ends at the next double quote.
double sum_counters(const std::string& output) {
    static const char MARKER[] = "c=\"";
    double total = 0;
    size_t at = output.find(MARKER);
    while (at != std::string::npos) {
        at += sizeof MARKER - 1;
        size_t end = output.find('"', at);
        if (end == std::string::npos) break;
        total += counter_value(output.substr(at, end - at));
        at = output.find(MARKER, end + 1);
    }
    return total;
}

void set_process_priority(int pid, int nice_value) {
    // 0, a negative id or 1 would reach this process, a group or init.
    if (pid <= 1) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice_value);
}

// The counters of every network device matching `pattern`: on success
// `bytes` is their sum, otherwise it is left unchanged.
int read_network_counters(VBOX_VM& vm, const char* pattern, const char* item, double& bytes) {
    VBOX_COMMAND command;
    command.plain("debugvm").quoted(vm.vm_name).plain("statistics", "--pattern").quoted(pattern);
    std::string output;
    int rc = vm.vbm_popen(command, output, item, VBM_RETRY_ALL);
    if (rc != 0) return rc;
    bytes = sum_counters(output);
    return 0;
}

}  // namespace

int VBOX_VM::get_vm_network_bytes_sent(double& bytes) {
    return read_network_counters(*this, "/Devices/*/TransmitBytes", "get bytes sent", bytes);
}

int VBOX_VM::get_vm_network_bytes_received(double& bytes) {
    return read_network_counters(*this, "/Devices/*/ReceiveBytes", "get bytes received", bytes);
}

int VBOX_VM::set_network_access(bool enabled) {
    // Follows the request whatever the command does, so that the driver,
    // which calls only when this differs from the client's wish, does not
    // repeat a failing command every pass.
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    VBOX_COMMAND command = modify_command();
    command.plain("--cableconnected1", enabled ? "on" : "off");
    std::string output;
    return vbm_popen(command, output, enabled ? "enable network" : "disable network",
                     VBM_RETRY_ALL);
}

int VBOX_VM::set_cpu_usage(int percentage) {
    vboxlog_msg("Setting CPU throttle for VM. (%d%%)", percentage);
    VBOX_COMMAND command = control_command();
    command.plain("cpuexecutioncap", std::to_string(percentage));
    std::string output;
    return vbm_popen(command, output, "CPU throttle", VBM_RETRY_ALL);
}

int VBOX_VM::set_network_usage(int kilobytes) {
    // Without networking there is no traffic, and no group to set.
    if (!enable_network) return 0;
    if (kilobytes != 0) {
        vboxlog_msg("Setting network throttle for VM. (%dKB)", kilobytes);
    } else {
        vboxlog_msg("Setting network throttle for VM. (1024GB)");
    }

    VBOX_COMMAND command;
    const char* item;
    // Only versions after 4.2.0 have the bandwidth group that creation made;
    // older ones limit the adapter's speed instead.
    if (is_virtualbox_version_newer(4, 2, 0)) {
        command.plain("bandwidthctl").quoted(vm_name).plain("set").quoted(vm_name + "_net");
        if (kilobytes != 0) {
            command.plain("--limit", std::to_string(kilobytes) + "K");
            item = "network throttle (set)";
        } else {
            command.plain("--limit", "1024G");
            item = "network throttle (set default value)";
        }
    } else {
        command = modify_command();
        command.plain("--nicspeed1", std::to_string(kilobytes));
        item = "network throttle";
    }
    std::string output;
    return vbm_popen(command, output, item, VBM_RETRY_ALL);
}

void VBOX_VM::lower_vm_process_priority() { set_process_priority(vm_pid, 10); }

void VBOX_VM::reset_vm_process_priority() { set_process_priority(vm_pid, 0); }

}  // namespace vboxmanage
