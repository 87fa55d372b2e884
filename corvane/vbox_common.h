#ifndef CORVANE_VBOX_COMMON_H
#define CORVANE_VBOX_COMMON_H

// The VM controller: one object holds everything the wrapper knows about
// the task's virtual machine (the job description it derives from, the VM's
// names and files, what was learnt about the installed hypervisor, and the
// VM's last observed state) and does every hypervisor action through its
// virtual operations. VBOX_BASE implements the operations that do not
// depend on how the hypervisor is driven (bringing the VM up with run(),
// cleanup(), the version checks, the logs and the failure patterns found in
// them, the floppy channel) and the command runner through which every
// hypervisor command goes. Each backend lives in a folder of its own and
// derives from VBOX_VM, the abstract type the driver's functions take:
// vboxmanage::VBOX_VM (virtualbox/) does the rest with VBoxManage commands,
// qemu::VBOX_VM (qemu/) with QEMU and its QMP socket. The driver acts on a
// result only through outcome_of() (vm_outcome.h), never on a backend's
// number, and gets its controller from the table of backends
// (hypervisor_choice.h). What the backends share is here: the bounded tool
// run that keeps status flowing to the client (run_bounded,
// keep_status_flowing), the port leases, the detector of changes to the
// hypervisor's own log (update_vm_log over vm_log_name()), the guest log
// relay, and the trace and replay files.
//
// The command runner starts "VBoxManage -q" and the command's pieces as an
// argument vector (vbox_command.h, command_runner.h), bounded in time, turns
// its output into a result code, retries the failures known to pass, writes
// the failure block to the wrapper log, and keeps two files in the slot: the
// trace "vbox_trace.txt" (every attempt with its result and output) and the
// replay list "vbox_replay.txt" (the bare command lines).
//
// The controller works in the current directory, which is the slot. It is
// used by the main thread only; it reads, and never writes, the runtime's
// status record.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "command_runner.h"
#include "floppyio.h"
#include "log_copy.h"
#include "port_lease.h"
#include "vbox_command.h"
#include "vbox_results.h"
#include "vboxjob.h"
#include "vm_outcome.h"

struct APP_INIT_DATA;

// How the command runner treats a call that fails. Under every policy the
// transient codes (a locked session, an unreachable service) are tried
// again, and a command killed at its time limit is neither retried nor left
// unlogged.
struct VBM_OPTIONS {
    bool log_error;       // the failure block goes to the wrapper log when the call finally fails
    bool retry_failures;  // every failure is retried, not only the transient ones
    bool log_trace;       // each attempt writes a trace and a replay record
};
// A change or a query that must succeed: every failure is retried, the
// last one logged, each attempt traced.
constexpr VBM_OPTIONS VBM_RETRY_ALL = {true, true, true};
// A step that a repeat would not mend (a start, a stop, a restore): the
// failure is logged, each attempt traced.
constexpr VBM_OPTIONS VBM_TRY_ONCE = {true, false, true};
// A question whose failure is itself an answer, or a step whose result the
// caller ignores: traced only.
constexpr VBM_OPTIONS VBM_QUIET = {false, false, true};
// The state poll of every pass: neither logged nor traced, so that the
// trace does not grow by a record a second.
constexpr VBM_OPTIONS VBM_UNTRACED = {false, false, false};

// Time stamp of a guest log line: "%d:%d:%d.%d" as hours, minutes, seconds
// and the digits after the point read as one integer.
struct VBOX_TIMESTAMP {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    int fraction = 0;
};

// What a hypervisor's VM state means for the controller: a VM process that
// runs the guest, one that writes or reads its saved state, one that stands
// still, one that died; none set for a VM without a process.
struct VM_STATE_FLAGS {
    bool online;
    bool saving;
    bool restoring;
    bool suspended;
    bool crashed;
};

class VBOX_BASE : public VBOX_JOB {
public:
    std::string virtualbox_home_directory;
    std::string virtualbox_guest_additions;
    std::string virtualbox_version;                // "VirtualBox VboxManage Interface (Version: X)"
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;  // made by create_vm when the job wants it
    std::string vm_log;                            // last 8192-byte tail of the VM's log
    VBOX_TIMESTAMP vm_log_timestamp;               // newest guest log line relayed
    std::string vm_master_name;
    std::string vm_master_description;
    std::string vm_name;  // the name every command addresses
    std::string vm_cpu_count;
    std::string image_filename;
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    double current_cpu_time;
    bool suspended;
    bool network_suspended;
    bool online;
    bool saving;
    bool restoring;
    bool crashed;
    // The state that the last logging poll saw, which the next one reports
    // a change from; polls that do not log leave it.
    std::string logged_vm_state;
    bool register_only;
    int rd_host_port;
    bool headless;
    int vm_pid;
    // The host ports of this VM's forwards and remote desktop, leased for as
    // long as this process runs, so that tasks starting together never pick
    // the same one.
    PORT_LEASES port_leases;
    // The last command that finally failed with its failure block: the
    // step, the command line and the tool's first error line, for the
    // log's summary line. Empty until one fails.
    std::string last_failure;
    // Whether "VBoxManage was not found on PATH" was logged: said once,
    // since every later call would only repeat it, and not tried again.
    bool tool_missing_said;
    // Called about once a second while a hypervisor command runs (the
    // driver reports its status to the client meanwhile); empty for none.
    std::function<void()> while_waiting;

    VBOX_BASE();
    virtual ~VBOX_BASE();
    VBOX_BASE(const VBOX_BASE&) = delete;
    VBOX_BASE& operator=(const VBOX_BASE&) = delete;

    // What a result of this controller's operations means for the driver:
    // the base maps the system's error numbers and the controllers' own
    // values, each backend adds its own codes.
    virtual VM_OUTCOME outcome_of(int result) const;
    // The note that the driver logs when a start ends with `outcome`, in
    // the hypervisor's own words; nullptr where the driver's own serves.
    virtual const char* start_failure_note(VM_OUTCOME outcome) const;

    virtual int initialize() = 0;
    virtual int create_vm() = 0;
    virtual int register_vm() = 0;
    virtual int deregister_vm(bool delete_media) = 0;
    virtual int deregister_stale_vm() = 0;
    virtual void poll(bool log_state) = 0;
    virtual int start() = 0;
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    // 0 when the checkpoint was taken, VBOX_CHECKPOINT_SKIPPED when the
    // VM's state could not be saved at this moment (the last snapshot
    // stays current), else the failing step's code.
    virtual int create_snapshot(double elapsed_time) = 0;
    virtual int cleanup_snapshots(bool delete_active) = 0;
    virtual int restore_snapshot() = 0;
    // From whatever the hypervisor knows of this task to a started VM:
    // registers again or creates, powers off a VM left running, restores the
    // current snapshot when asked, then starts. 0 or the first failing
    // step's code; VBOX_REGISTERED_ONLY after registering with
    // register_only (ERR_FOPEN when a registration query that failed
    // otherwise than "not known" is not confirmed by a second one);
    // ERR_NOT_EXITED when a VM left running cannot be powered off;
    // VBOX_RETRY_LATER when the client quit or went silent before the start.
    virtual int run(bool do_restore_snapshot);
    // Powers off and removes the VM with its media; failures are ignored.
    virtual void cleanup();
    virtual void dump_hypervisor_logs(bool include_logs);
    virtual void dump_hypervisor_status_reports() = 0;
    virtual void dump_vmguestlog_entries();
    // Looks whether the VM's log changed since the last look (its file, size
    // or modification time; one stat, by a path relative to the slot, which
    // is the working directory). When it did, or at the first look,
    // refreshes the slot's copy and relays the guest's new log lines; while
    // the VM is online, a changed log's tail also goes into vm_log (the last
    // 8192 bytes from a whole line). The tail is read once for both. true
    // when it changed.
    virtual bool update_vm_log();
    virtual int is_registered() = 0;  // 0, ERR_NOT_FOUND (not known), or a failure code
    virtual bool is_system_ready(std::string& message) = 0;
    virtual bool is_vm_machine_configuration_available();
    virtual bool is_disk_image_registered() = 0;
    virtual bool is_extpack_installed() = 0;
    virtual bool is_logged_failure_vm_extensions_disabled();
    virtual bool is_logged_failure_vm_extensions_in_use();
    virtual bool is_logged_failure_vm_extensions_not_supported();
    virtual bool is_logged_failure_vm_powerup();
    virtual bool is_logged_failure_host_out_of_memory();
    virtual bool is_logged_failure_guest_job_out_of_memory();
    // Strictly newer than major.minor.release; false when no version is known.
    virtual bool is_virtualbox_version_newer(int major, int minor, int release);
    virtual int get_guest_additions(std::string& path) = 0;
    // The working directory (the slot); false and empty when it cannot be
    // read or is longer than 255 bytes.
    virtual bool get_slot_directory(std::string& dir);
    virtual int get_default_network_interface(std::string& name) = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_process_id() = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;
    // The CPU time of the VM's process and its descendants, never less than
    // the last figure (current_cpu_time, which it updates).
    virtual double get_vm_cpu_time();
    // Fill `log` from the hypervisor's service log, the VM's log or the
    // trace file: the whole file, or with tail_only at most its last
    // buffer_size bytes starting at a whole line. 0; the trace reader gives
    // ERR_NOT_FOUND when there is no trace; a missing log leaves `log` unchanged.
    virtual int get_system_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size);
    virtual int set_network_access(bool enabled) = 0;
    virtual int set_cpu_usage(int percentage) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    // 0; 1 when the floppy channel is not in use; ERR_READ or ERR_WRITE
    // when the channel fails.
    virtual int read_floppy(std::string& data);
    virtual int write_floppy(std::string& data);
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;
    virtual int launch_vboxsvc();  // always ERR_EXEC: nothing starts the service directly
    virtual int launch_vboxvm();

    // The command runner. `command` holds the arguments for VBoxManage; on
    // return it holds the whole command ("VBoxManage", "-q" in front), whose
    // line() callers reuse in their own messages. `output` gets the output
    // of the last attempt; `item` names the step in the failure block.
    // `options` say whether that block is written, which failures are
    // retried (at most six attempts, pauses from 1 s doubling on transient
    // codes) and whether each attempt is traced. 0, the code the tool
    // printed, ERR_FOPEN when it cannot be started, or VBOX_RETRY_LATER when
    // it was killed at its time limit (never retried, always logged).
    int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item,
                  VBM_OPTIONS options);
    // One attempt: no retries, no logging except a failed start. 0, the code
    // in the output, ERR_FOPEN, or VBOX_RETRY_LATER.
    int vbm_popen_raw(VBOX_COMMAND& command, std::string& output);
    // Writes the replay line, then the trace record.
    static void vbm_trace(const std::string& command, const std::string& output, int result);
    static void vbm_replay(const std::string& command);

    // Runs a hypervisor tool other than through vbm_popen (a backend's own
    // programs), bounded by `time_limit` seconds, with while_waiting called
    // about once a second meanwhile so that the client keeps hearing from
    // the task. The outcome as the command executor gives it.
    COMMAND_OUTCOME run_bounded(const std::vector<std::string>& argv, std::string& output,
                                double time_limit);
    // Calls while_waiting when a second has passed since the last call made
    // here: for a backend's own waits (a snapshot job, a process's end).
    void keep_status_flowing();

    // A free local host port, leased to this VM: 0 or the error of finding
    // one.
    int lease_free_host_port(int& port);
    // Leases the host ports that the VM already uses (kept in the checkpoint
    // or set by the job); one held by another task is logged, not changed.
    void lease_host_ports();

protected:
    // Absolute path of `name` in the slot directory.
    std::string slot_path(const std::string& name);
    // Takes the flags of the state a poll found; with log_state, says that
    // the VM no longer runs (unless it crashed) and any change from
    // logged_vm_state, which then becomes `state`.
    void apply_vm_state(const std::string& state, const VM_STATE_FLAGS& flags, bool log_state);
    // Makes the floppy image of the floppy channel: 0, or ERR_FWRITE with
    // the failure logged.
    int create_floppy_image();
    // The VM's own log as the hypervisor writes it, which get_vm_log copies
    // into the slot's "VBox.log" and reads from there: the VM folder's
    // vm_log_name(). Only the hypervisor writes it, never the guest, so its
    // failure markers are the hypervisor's own.
    virtual std::string vm_log_source();
    virtual std::string vm_log_name() const;

private:
    // The VM log as the last look found it.
    struct LOG_SEEN {
        bool looked = false;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long mtime_ns = 0;
        bool operator==(const LOG_SEEN& o) const {
            return looked == o.looked && exists == o.exists && device == o.device &&
                   inode == o.inode && size == o.size && mtime_ns == o.mtime_ns;
        }
    };

    void relay_guest_log_lines(const std::string& log);
    // Says once that ports go without leases, and why.
    void note_unleased_ports();

    bool guest_log_mark_read_ = false;
    double status_kept_at_ = 0;  // keep_status_flowing's last call
    LOG_COPY_STATE system_log_copy_;
    LOG_COPY_STATE vm_log_copy_;
    LOG_SEEN vm_log_seen_;
    bool vm_log_unread_ = false;  // changed while the VM was not online
};

// The abstract controller type that the driver's functions take.
class VBOX_VM : public VBOX_BASE {};

// The client's version in the init data is strictly newer than
// major.minor.release.
bool is_tavro_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release);

// The result of a VBoxManage call as its output states it, read from the
// tool's error lines only ("VBoxManage: error: ...", "VBoxManage.exe:
// error: ..."): the code of the "Details: code NAME (0x...)" line when there
// is one, else the hexadecimal code after the first "(0x" of those lines,
// else 0. "RPC_S_SERVER_UNAVAILABLE" in them gives 0x800706BA.
int vbm_result_from_output(const std::string& output);
// Whether one of the tool's error lines (as above) holds `text`: a marker
// that the tool prints only there, never one echoed from a VM's settings.
bool vbm_error_lines_contain(const std::string& output, const char* text);

#endif
