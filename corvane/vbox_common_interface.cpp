// VBOX_BASE as the driver's VM_CONTROLLER: the interface read from and
// written into the controller's own members, so that each backend keeps
// its operations as they are.

#include <utility>

#include "vbox_common.h"

VM_SETUP VBOX_BASE::configuration() const {
    VM_SETUP s;
    s.master_name = vm_master_name;
    s.master_description = vm_master_description;
    s.image_filename = image_filename;
    s.iso_image_filename = iso_image_filename;
    s.cache_disk_filename = cache_disk_filename;
    s.floppy_image_filename = floppy_image_filename;
    s.cpu_count = vm_cpu_count;
    s.headless = headless;
    s.register_only = register_only;
    return s;
}

void VBOX_BASE::configure(const VM_SETUP& s) {
    vm_master_name = s.master_name;
    vm_master_description = s.master_description;
    image_filename = s.image_filename;
    iso_image_filename = s.iso_image_filename;
    cache_disk_filename = s.cache_disk_filename;
    floppy_image_filename = s.floppy_image_filename;
    vm_cpu_count = s.cpu_count;
    headless = s.headless;
    register_only = s.register_only;
    // vm_name has no counterpart in configuration(): it is derived here from the master name,
    // replacing whatever name it held before.
    vm_name = vm_master_name;
}

VM_PORTS VBOX_BASE::host_ports() const {
    VM_PORTS p;
    p.webapi = pf_host_port;
    p.remote_desktop = rd_host_port;
    return p;
}

void VBOX_BASE::use_host_ports(const VM_PORTS& p) {
    pf_host_port = p.webapi;
    rd_host_port = p.remote_desktop;
    // Both ports are stored first because the lease takes no arguments: called any earlier, it
    // would run while the members still hold the previous numbers.
    lease_host_ports();
}

void VBOX_BASE::report_while_waiting(std::function<void()> report) {
    while_waiting = std::move(report);
}

VM_STATE VBOX_BASE::state() const {
    VM_STATE s;
    s.online = online;
    s.saving = saving;
    s.restoring = restoring;
    s.suspended = suspended;
    s.crashed = crashed;
    s.network_suspended = network_suspended;
    s.pid = vm_pid;
    return s;
}

// Goes through get_vm_log(), so the slot's copy is refreshed before at most its last 8192 bytes
// are taken. A tail of 8077 bytes or more loses its first line, which may be cut. With no copy to
// read, vm_log keeps its earlier text.
void VBOX_BASE::read_log_tail() { get_vm_log(vm_log, true, 8192); }

bool VBOX_BASE::log_shows(LOGGED_FAILURE failure) {
    switch (failure) {
        case LOGGED_FAILURE::VM_EXTENSIONS_DISABLED:
            return is_logged_failure_vm_extensions_disabled();
        case LOGGED_FAILURE::VM_EXTENSIONS_NOT_SUPPORTED:
            return is_logged_failure_vm_extensions_not_supported();
        case LOGGED_FAILURE::VM_EXTENSIONS_IN_USE: return is_logged_failure_vm_extensions_in_use();
        case LOGGED_FAILURE::HOST_OUT_OF_MEMORY: return is_logged_failure_host_out_of_memory();
        case LOGGED_FAILURE::GUEST_JOB_OUT_OF_MEMORY:
            return is_logged_failure_guest_job_out_of_memory();
    }
    // The switch has no default, so a compiler can warn about an enumerator added without a case.
    // A value outside the cases ends here and counts as not logged.
    return false;
}
