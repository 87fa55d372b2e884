#ifndef CORVANE_VM_CONTROLLER_H
#define CORVANE_VM_CONTROLLER_H

// The one interface through which the driver works the task's virtual
// machine, whatever the hypervisor. It holds the verbs the driver needs
// (bring the VM up, poll its state, pause, resume, checkpoint, stop, power
// off, remove, set its limits, look at its log, report its process) and the
// few queries the driver acts on: the state the last poll saw, the job the
// VM runs, the names and files the driver gave it. A verb's result is the
// backend's own code; what it means for the driver is outcome_of(result)
// (vm_outcome.h), and the driver decides by that outcome alone, never by a
// backend's number. Where the driver logs a note in a hypervisor's words,
// the backend supplies the words (hypervisor_note, start_failure_note); the
// driver's neutral text stands where it has none.
//
// A backend is a class that implements this interface and a row in the
// table of backends (hypervisor_choice.h), which makes it; the driver holds
// the controller only as a VM_CONTROLLER and includes no backend's header.
// Both backends of this project derive from VBOX_BASE (vbox_common.h),
// which implements the interface over the VM controller's own members and
// operations.
//
// A controller is used by the main thread only.

#include <functional>
#include <string>

#include "vboxjob.h"
#include "vm_outcome.h"

// What the last poll saw (and pause, resume and the network switch set).
struct VM_STATE {
    bool online = false;             // a running-like state
    bool saving = false;             // writing its saved state
    bool restoring = false;          // reading its saved state
    bool suspended = false;          // paused
    bool crashed = false;            // aborted
    bool network_suspended = false;  // the VM's network cable is disconnected
    int pid = 0;                     // the hypervisor's process that runs this VM; 0 while unknown
};

// What the driver decides about the VM before it brings it up: its names,
// its files in the slot, its processor count and how it starts.
struct VM_SETUP {
    std::string master_name;         // the VM's registered name
    std::string master_description;  // the result name, or "standalone"
    std::string image_filename;      // the disk image in the slot
    std::string iso_image_filename;
    std::string cache_disk_filename;
    std::string floppy_image_filename;
    std::string cpu_count;       // decimal text
    bool headless = true;        // started without a window
    bool register_only = false;  // run() stops once the VM is registered
};

// The host ports of the VM's web application forward and remote desktop;
// 0 for none (or, before creation, for one to be picked).
struct VM_PORTS {
    int webapi = 0;
    int remote_desktop = 0;
};

// A failure that the hypervisor's own log shows (never the guest's
// console).
enum class LOGGED_FAILURE {
    VM_EXTENSIONS_DISABLED,       // hardware virtualisation switched off in the firmware
    VM_EXTENSIONS_NOT_SUPPORTED,  // the processor lacks it
    VM_EXTENSIONS_IN_USE,         // another hypervisor holds it
    HOST_OUT_OF_MEMORY,           // the host lacked memory for the VM
    GUEST_JOB_OUT_OF_MEMORY,      // the guest's job ran out of memory
};

// The notes whose words are the hypervisor's own where it has them.
enum class VM_NOTE {
    HEADFULL_SERVICE,                // a client run as a service cannot show the VM's window
    VERSION_REFUSED,                 // the log line for a refused hypervisor version
    VERSION_REFUSED_REASON,          // the client's reason for it
    START_EXTENSIONS_NOT_SUPPORTED,  // a start failed: the processor lacks virtualisation
    START_EXTENSIONS_IN_USE,         // a start failed: another hypervisor holds it
    START_HOST_OUT_OF_MEMORY,        // a start failed: the host lacked memory
    HOST_OUT_OF_MEMORY,              // the running VM stopped for lack of host memory
};

class VM_CONTROLLER {
public:
    virtual ~VM_CONTROLLER() = default;

    // The job description the VM runs, read into the controller by its
    // parse().
    virtual VBOX_JOB& job() = 0;
    virtual const VBOX_JOB& job() const = 0;
    // What the job asks that this hypervisor cannot run, as the text of a
    // job error; "" when nothing.
    virtual std::string job_mistake() const = 0;

    // Names, files and start mode: configuration() as last configured,
    // configure() to change them. Commands then address the VM by its
    // master name.
    virtual VM_SETUP configuration() const = 0;
    virtual void configure(const VM_SETUP& setup) = 0;
    // The VM's host ports, and using these (kept by the checkpoint): they
    // are leased to this task, so that no task starting now picks them.
    virtual VM_PORTS host_ports() const = 0;
    virtual void use_host_ports(const VM_PORTS& ports) = 0;
    // Called about once a second while a long hypervisor step runs, so
    // that the client keeps hearing from the task; empty for none.
    virtual void report_while_waiting(std::function<void()> report) = 0;

    // The hypervisor: found and asked its version (0, else a failure), its
    // version as the "Detected:" line shows it ("" when it has none),
    // whether that version is one known not to run VMs, and whether it
    // answers (false with the reason for the client in `message`).
    virtual int initialize() = 0;
    virtual std::string version_text() const = 0;
    virtual bool version_refused() const = 0;
    virtual bool is_system_ready(std::string& message) = 0;

    // What the result of a verb means for the driver.
    virtual VM_OUTCOME outcome_of(int result) const = 0;
    // The note for a start that ended with `outcome`, and the note `which`,
    // in the hypervisor's words; nullptr where the driver's own serves.
    virtual const char* start_failure_note(VM_OUTCOME outcome) const = 0;
    virtual const char* hypervisor_note(VM_NOTE which) const = 0;
    // The note `which` in the hypervisor's words, else `own`.
    const char* note_or(VM_NOTE which, const char* own) const {
        const char* words = hypervisor_note(which);
        return words ? words : own;
    }
    // The summary of the last command that finally failed ("" for none),
    // for the log's last line.
    virtual std::string failure_summary() const = 0;

    // From whatever the hypervisor knows of this task to a started VM,
    // restoring the current snapshot when asked.
    virtual int run(bool do_restore_snapshot) = 0;
    // 0 when the hypervisor knows the VM, ERR_NOT_FOUND when it does not.
    virtual int is_registered() = 0;
    // The VM's definition file is in the slot.
    virtual bool is_vm_machine_configuration_available() = 0;
    // Reads the VM's state; with log_state, changes are logged.
    virtual void poll(bool log_state) = 0;
    virtual VM_STATE state() const = 0;
    virtual int pause() = 0;
    virtual int resume() = 0;
    // 0, or a code whose outcome CHECKPOINT_SKIPPED means no checkpoint
    // was taken now and the last one stays current.
    virtual int create_snapshot(double elapsed_time) = 0;
    // Saves the VM's state and ends it; powers it off.
    virtual int stop() = 0;
    virtual int poweroff() = 0;
    // Removes the VM from the hypervisor, with its media or without.
    virtual int deregister_vm(bool delete_media) = 0;
    // Powers off and removes the VM with its media; failures are ignored.
    virtual void cleanup() = 0;

    // Limits and the network switch.
    virtual int set_cpu_usage(int percentage) = 0;
    virtual int set_network_usage(int kilobytes) = 0;
    virtual int set_network_access(bool enabled) = 0;
    virtual void lower_vm_process_priority() = 0;
    virtual void reset_vm_process_priority() = 0;

    // Figures of the VM's process: its CPU time (never less than before),
    // the bytes its network sent and received, the exit status it ended
    // with.
    virtual double get_vm_cpu_time() = 0;
    virtual int get_vm_network_bytes_sent(double& bytes) = 0;
    virtual int get_vm_network_bytes_received(double& bytes) = 0;
    virtual int get_vm_exit_code(unsigned long& exit_code) = 0;

    // The hypervisor's log: looks whether it changed (relaying the guest's
    // new lines; true when it did), reads its tail now (for a VM that is
    // not online), and what it shows.
    virtual bool update_vm_log() = 0;
    virtual void read_log_tail() = 0;
    virtual bool log_shows(LOGGED_FAILURE failure) = 0;
    // Writes the hypervisor's logs (and, with include_logs, the VM's) to the
    // wrapper log; the periodic status lines of the hypervisor.
    virtual void dump_hypervisor_logs(bool include_logs) = 0;
    virtual void dump_hypervisor_status_reports() = 0;

    // The floppy channel into the guest: in use this run, and writing it
    // (0; 1 when not in use; else a failure).
    virtual bool floppy_in_use() const = 0;
    virtual int write_floppy(std::string& data) = 0;
};

#endif
