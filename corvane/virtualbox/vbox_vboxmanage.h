#ifndef CORVANE_VBOX_VBOXMANAGE_H
#define CORVANE_VBOX_VBOXMANAGE_H

// The VM controller that drives the hypervisor with VBoxManage commands:
// every pure operation of VBOX_BASE, each one or a few commands through the
// command runner. It adds no data members. The definitions are split by
// concern: discovery and host checks (vbox_vboxmanage.cpp), creation and
// registration (_create), removal (_remove), state and lifecycle
// (_lifecycle), snapshots (_snapshots), resource controls and statistics
// (_resources). Main thread only.

#include <string>

#include "vbox_common.h"

namespace vboxmanage {

class VBOX_VM : public ::VBOX_VM {
public:
    VBOX_VM();
    ~VBOX_VM() override;

    // The tool's locked session is UNMANAGEABLE, its unreachable service
    // SERVICE_FAILED.
    VM_OUTCOME outcome_of(int result) const override;
    const char* start_failure_note(VM_OUTCOME outcome) const override;

    // The markers of VirtualBox's failures in the VM's log
    // (vbox_log_markers.cpp).
    bool is_logged_failure_vm_extensions_disabled() override;
    bool is_logged_failure_vm_extensions_in_use() override;
    bool is_logged_failure_vm_extensions_not_supported() override;
    bool is_logged_failure_vm_powerup() override;
    bool is_logged_failure_host_out_of_memory() override;
    bool is_logged_failure_guest_job_out_of_memory() override;

    int initialize() override;
    int create_vm() override;
    int register_vm() override;
    int deregister_vm(bool delete_media) override;
    int deregister_stale_vm() override;
    void poll(bool log_state) override;
    int start() override;
    int stop() override;
    int poweroff() override;
    int pause() override;
    int resume() override;
    int create_snapshot(double elapsed_time) override;
    int cleanup_snapshots(bool delete_active) override;
    int restore_snapshot() override;
    void dump_hypervisor_status_reports() override;
    int is_registered() override;
    bool is_system_ready(std::string& message) override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& path) override;
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percentage) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    // Fills `version` with the display text of the installed version; on
    // failure returns the runner's code and leaves `version` unchanged. An
    // output with nothing in it is no version: ERR_NOT_FOUND. Lines that the
    // tool printed before or after the version line (a warning that its
    // kernel driver is missing) are kept in `version_warning` and logged
    // once.
    int get_version_information(std::string& version);

    // What the version query printed beside the version; the host checks
    // look into it.
    std::string version_warning;

private:
    // The command prefixes that recur: modifyvm "<vm>", storageattach
    // "<vm>", controlvm "<vm>", snapshot "<vm>", each as the first pieces
    // of a new command.
    VBOX_COMMAND modify_command() const;
    VBOX_COMMAND attach_command() const;
    VBOX_COMMAND control_command() const;
    VBOX_COMMAND snapshot_command() const;
    // stop() and poweroff(): one shape, the command and texts differing.
    int stop_or_poweroff(bool save_state);
};

}  // namespace vboxmanage

#endif
