#ifndef CORVANE_QEMU_QEMU_VM_H
#define CORVANE_QEMU_QEMU_VM_H

// The VM controller that runs the VM with QEMU. There is no registry:
// creating the VM writes its definition (every setting needed to start it
// again) into the VM's folder in the slot, "<vm>/<vm>.qemu.json", beside a
// qcow2 copy of each disk image (the project's image is never written;
// its format is decided from its name and header and stated to the image
// tool, see qemu_image.h); the VM counts as registered while that
// definition exists. The definition's text is qemu_definition.h's: paths
// relative to the slot, any byte kept. A start runs qemu-system-x86_64
// detached in a session of its own, with a pid file and a QMP socket in
// the VM folder (the socket named relative to the slot, so that it fits a
// socket address whatever the slot's length). The serial console stays in
// a ring in QEMU's memory, drained into "Logs/console.log"
// (qemu_console.h); it is the guest's: its "Guest Log:" lines are relayed,
// escaped and bounded, and nothing in it counts as a hypervisor failure.
// The VM folder and its files are the owner's alone (qemu_file_modes.h),
// the share is exported under a mapped security model (qemu_share.h), and
// the remote desktop asks for a password (qemu_remote_desktop.h).
// The hypervisor's own log ("Logs/qemu.log", the one the failure checks
// read) holds what the emulator printed at each start. Supervision speaks QMP
// over one persistent connection with a deadline on every reply.
// Checkpoints are internal snapshots of the qcow2 images with the VM's
// state, taken and removed with the snapshot jobs (the floppy is left out);
// the name of the current one is kept in the definition. A quit with saved
// state is a snapshot and a quit; the next start loads it. Every QEMU
// invocation and every QMP exchange goes into the trace and replay files.
// The definitions are split by concern: the VM folder, tool runs and the
// process (qemu_vm.cpp), discovery (_discovery), the definition and its
// removal (_definition), the command line (_command_line), QMP and the
// states with start, pause and resume (_states), snapshots (_snapshots),
// the end of the VM (_shutdown), the logs (_logs), the console (_console),
// the remote desktop (_remote_desktop), and the resource controls
// (_resources); qemu_internal.h holds what they share.
// Main thread only.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "guest_log_relay.h"
#include "log_copy.h"
#include "qemu_results.h"
#include "qmp_client.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace qemu {

// The emulator and its image tool: the names searched on PATH, or the
// programs named by CORVANE_QEMU and CORVANE_QEMU_IMG.
std::string emulator_program();
std::string image_tool_program();
// True when a program of that name or path can be run.
bool program_available(const std::string& program);
// Whether the host can run this VM with KVM: /dev/kvm opens and the
// processor offers hardware virtualisation (a nested software module also
// provides /dev/kvm, but guests do not boot under it). CORVANE_QEMU_ACCEL
// ("kvm" or "tcg") decides instead when set. `why` says what decided.
bool kvm_usable(std::string& why);
// Whether a QEMU of `version` ("7.2.22", as --version prints it) is new
// enough for this controller, and the oldest one that is.
bool qemu_version_supported(const std::string& version);
std::string minimum_qemu_version();
// The version in the emulator's --version output ("" when none), and the
// reason given for one that is too old.
std::string version_in(const std::string& output);
std::string too_old(const std::string& version);
// Asks the emulator its version (bounded); false with `reason` when it
// cannot say or is too old. The host probe's check.
bool emulator_version_usable(std::string& reason);

class VBOX_VM : public ::VBOX_VM {
public:
    VBOX_VM();
    ~VBOX_VM() override;

    // A refused stop or cont is UNMANAGEABLE, an emulator that does not
    // start the VM SERVICE_FAILED.
    VM_OUTCOME outcome_of(int result) const override;
    const char* start_failure_note(VM_OUTCOME outcome) const override;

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
    bool is_vm_machine_configuration_available() override;
    bool is_disk_image_registered() override;
    bool is_extpack_installed() override;
    int get_guest_additions(std::string& path) override;
    int get_default_network_interface(std::string& name) override;
    int get_vm_network_bytes_sent(double& bytes) override;
    int get_vm_network_bytes_received(double& bytes) override;
    int get_vm_process_id() override;
    int get_vm_exit_code(unsigned long& exit_code) override;
    int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) override;
    // The guest's new console text (see qemu_console.h): drained from
    // QEMU's ring into the console file and the relay of its lines.
    void dump_vmguestlog_entries() override;
    // The hypervisor's log as the base looks at it, then the console
    // drained: a guest line is relayed in the pass that finds it, and a
    // change of either asks for the VM's state.
    bool update_vm_log() override;
    // Drains QEMU's console ring into the console files and the relay;
    // true when it brought anything new.
    bool drain_console();
    int set_network_access(bool enabled) override;
    int set_cpu_usage(int percentage) override;
    int set_network_usage(int kilobytes) override;
    void lower_vm_process_priority() override;
    void reset_vm_process_priority() override;

    std::string qemu_version;  // "7.2.22"; set by initialize
    bool use_kvm = false;      // set by initialize

    // The argument vector of a start (without -S), from the definition.
    std::vector<std::string> launch_arguments(const nlohmann::json& definition) const;
    // The VM folder's files, absolute.
    std::string vm_directory();
    std::string definition_path();
    // The QMP socket, relative to the slot (the working directory of the
    // wrapper and of the QEMU it starts), so that it fits a socket address
    // whatever the slot path's length.
    std::string socket_path();
    std::string pid_path();
    std::string console_log_path();

    // Ends a VM process left by a test.
    void cleanup_for_test();

protected:
    std::string vm_log_name() const override;

private:
    QMP_CLIENT qmp_;
    nlohmann::json definition_;    // as read or written last
    bool quit_requested_ = false;  // this process asked the VM to end
    bool load_pending_ = false;    // the next start loads `load_tag_`
    std::string load_tag_;
    // The guest's lines into the wrapper log, bounded over the whole run.
    GUEST_LOG_RELAY relay_{[](const std::string& line) { vboxlog_msg("%s", line.c_str()); }};
    bool warned_console_ = false;
    bool console_talking_ = false;      // the last drain brought text
    double console_drained_at_ = -1e9;  // on the monotonic clock
    bool warned_bandwidth_ = false;
    bool warned_counters_ = false;
    bool warned_cpu_cap_ = false;
    std::string cgroup_dir_;            // the CPU cap's cgroup, once made
    std::string vm_dir_, vm_dir_name_;  // vm_directory() and the name it is for
    int verified_pid_ = 0;              // a VM process whose command line was checked
    int cgroup_version_ = 0;

    // Reads the definition file into definition_; false, logged when the
    // file is damaged, when it is missing or damaged.
    bool read_definition();
    bool write_definition();
    // definition_ with its paths absolute and the VM folder's files named
    // ("dir", "socket"), for launch_arguments.
    nlohmann::json launch_definition();
    // A path of the definition (relative to the slot) as the host opens it.
    std::string in_slot(const std::string& path);
    // Runs an external tool bounded in time and traces it; 0, or -148.
    int run_tool(const std::vector<std::string>& argv, std::string& output, double time_limit,
                 const char* item);
    // Connects when no connection is open and the socket exists.
    bool ensure_connected(double timeout);
    // One QMP command, traced; 0 or the client's result.
    int qmp(const std::string& command, const nlohmann::json& arguments, nlohmann::json& result,
            std::string& error, double timeout = 10, bool trace = true);
    // Runs a snapshot job ("snapshot-save", "snapshot-load", "snapshot-delete")
    // on the VM's disks and waits for its end; 0, or -1 with `error` set.
    int snapshot_job(const char* kind, const std::string& tag, std::string& error, double timeout);
    // Saves the VM's state and disks into the snapshot `tag`, the VM paused
    // (and left paused on success). 0; else ERR_EXEC with `error` set and
    // `blocked` true when the guest kept the share mounted throughout.
    int save_snapshot(const std::string& tag, std::string& error, bool& blocked);
    // The reasons that block a state save now (empty when none).
    std::string save_blockers();
    // The VM's run state over QMP (connecting when needed); 0 or the
    // client's result.
    int query_state(std::string& status);
    // quit, then the process's end within `timeout`, then SIGKILL.
    int quit_process(double timeout);
    bool process_running();
    int read_pid_file();
    void forget_process();
    std::vector<std::string> snapshot_devices() const;
    // The snapshots in the first disk; `ok` false when they cannot be read.
    std::vector<std::string> snapshot_names(bool& ok);
    int apply_cpu_cap(int percentage, std::string& why);
    // A new password for the remote desktop, set over QMP and written to
    // the owner-only remote-desktop file; 0 also when there is no remote
    // desktop.
    int set_remote_desktop_password();
    void remove_cpu_cgroup(int pid);
};

}  // namespace qemu

#endif
