// The VBoxManage simulator's registry: the VMs of one hypervisor home with
// their settings, storage, shared folders, NAT rules, bandwidth groups,
// snapshots and run state, and the registered media. It lives in the file
// "sim-registry.txt" of the home, one record a line with escaped fields (so
// any byte of a name or path survives), and each VM also in its definition
// file "<folder>/<name>.vbox", from which registervm brings it back.
//
// A Store belongs to one call. Callers hold the RegistryLock of the home for
// the whole of a command, so concurrent calls never see or write a half
// state. VM processes never take the lock; what they report (script
// position, counters, how they ended) lives in their position file and is
// merged here when a call loads the registry.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "position.h"

namespace vbsim {

struct Controller {
    std::string name;
    std::string bus;    // ide, sata, scsi, sas, floppy, usb, pcie, virtio (lower case)
    std::string model;  // as given, e.g. PIIX4, IntelAHCI
    bool hostiocache = true;
    int ports = 2;
};

struct Attachment {
    std::string controller;
    int port = 0;
    int device = 0;
    std::string type;    // hdd, dvddrive, fdd
    std::string medium;  // absolute path; empty for an empty drive
};

struct SharedFolder {
    std::string name;
    std::string host_path;
};

struct NatRule {
    std::string name, proto, host_ip, host_port, guest_ip, guest_port;
};

struct BandwidthGroup {
    std::string name;
    std::string type;              // network or disk
    unsigned long long limit = 0;  // bytes per second
};

struct Snapshot {
    std::string uuid;
    std::string parent;  // empty for a root
    std::string name;
    std::string description;
    bool online = false;  // taken of a running, paused or saved VM
    Position position;
    double time = 0;
};

struct Machine {
    std::string name;
    std::string uuid;
    std::string ostype;
    std::string cfg_file;  // absolute path of the definition file
    std::string state = "poweroff";
    double state_time = 0;
    pid_t pid = 0;                     // the VM process while running or paused
    unsigned long long pid_start = 0;  // its start time, against reuse of the pid
    std::map<std::string, std::string> settings;
    std::vector<Controller> controllers;
    std::vector<Attachment> attachments;
    std::vector<SharedFolder> shared_folders;
    std::vector<NatRule> nat_rules;
    std::vector<BandwidthGroup> bandwidth_groups;
    std::vector<Snapshot> snapshots;  // in the order they were taken
    std::string current_snapshot;     // uuid, empty when none

    std::string folder() const;         // the folder of the definition file
    std::string position_file() const;  // the VM process's position file
    std::string log_folder() const;
    std::string setting(const std::string& key) const;
    Controller* find_controller(const std::string& name);
    Snapshot* find_snapshot(const std::string& uuid_or_name);
};

struct Medium {
    std::string kind;  // disk, dvd, floppy
    std::string uuid;
    std::string path;
};

struct Registry {
    std::vector<Machine> vms;
    std::vector<Medium> media;
    // How many times the registry file was written: every save makes it one
    // more. Saves hold the lock, so the writes of a home form one chain;
    // two writes that start from the same generation mean the lock failed.
    unsigned long long generation = 0;
};

// States in which a VM process exists (or should).
bool is_running_like(const std::string& state);
// States from which a VM can be started or its snapshot restored.
bool is_off_state(const std::string& state);

// Text forms. The parsers are false (with a reason) on a malformed text.
std::string format_registry(const Registry& reg);
bool parse_registry(const std::string& text, Registry* reg, std::string* why);
std::string format_machine(const Machine& vm);
bool parse_machine(const std::string& text, Machine* vm, std::string* why);

// An exclusive fcntl lock on "sim-registry.lock" of the home, waited for
// (through signals) on construction and released by unlock() or the
// destructor.
class RegistryLock {
public:
    explicit RegistryLock(const std::string& home);
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
    bool locked() const { return locked_; }
    int error() const { return error_; }
    void lock();
    void unlock();

private:
    std::string path_;
    int fd_ = -1;
    bool locked_ = false;
    int error_ = 0;
};

// The generations this process's Stores saw: the one of the first load and
// the last one written; -1 when none was loaded, or none written. The
// callers log records them for every call.
struct GenerationRecord {
    long long loaded = -1;
    long long written = -1;
};
GenerationRecord generation_record();

// One line of the callers log "sim-callers.log" of the home, with its
// newline: START, PID, PPID, the working directory, the generations loaded
// and written ("-" for none), EXIT and the arguments, tab separated and
// escaped as in the calls log.
std::string caller_record_line(double start, long pid, long ppid, const std::string& cwd,
                               const GenerationRecord& gen, int status,
                               const std::vector<std::string>& args);

// The registry of one home, loaded and saved by one call under the lock.
class Store {
public:
    explicit Store(std::string home) : home_(std::move(home)) {}
    const std::string& home() const { return home_; }
    // Reads the registry (an absent file is an empty one) and brings the
    // state of every VM with a process up to date; false with `why` when
    // the file cannot be read or parsed.
    bool load(std::string* why);
    // Writes the registry, one generation on, and the definition file of
    // every VM that changed; 0 or an errno value. A call that changes nothing itself passes false,
    // and then only states brought up to date by load() are written.
    int save(bool command_changes = true);
    // Writes one VM's definition file now; 0 or an errno value.
    int write_definition(const Machine& vm);

    Registry& reg() { return reg_; }
    Machine* find_vm(const std::string& name_or_uuid);
    Medium* find_medium(const std::string& kind, const std::string& path_or_uuid);
    // Any kind: the medium of that path or uuid.
    Medium* find_any_medium(const std::string& path_or_uuid);
    // Registers a medium of that path (giving it `uuid`, or a new one) when
    // it is not yet known; the medium either way.
    Medium& register_medium(const std::string& kind, const std::string& path,
                            const std::string& uuid = "");
    void forget_medium(const std::string& path);
    // VMs with an attachment of that path.
    std::vector<Machine*> users_of(const std::string& path);
    // Brings a VM's state in line with its process: a dead process reads as
    // poweroff, saved or aborted by how it ended, a live one as running,
    // paused or in a Guru Meditation by what it reports.
    void refresh_state(Machine& vm);
    void set_state(Machine& vm, const std::string& state);

private:
    std::string home_;
    Registry reg_;
    std::string loaded_text_;
    bool refreshed_ = false;  // load() changed a VM's state
};

}  // namespace vbsim
