/*
 * Turns the registry and its machines into text and back, guards a home with a file lock, and
 * carries a Store through one command. A command takes the RegistryLock, calls load(), changes
 * entries through the pointers that the find methods return, calls save() and lets the lock go.
 * load() merges what VM processes reported; save() compares new text with the loaded text and
 * writes when they differ. Registry and definition files share the same machine records, so one
 * writer and one reader serve both.
 */
#include "registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim_text.h"

namespace vbsim {

namespace {

constexpr const char* kRegistryHeader = "vbox-sim-registry 1";
constexpr const char* kMachineHeader = "vbox-sim-machine 1";

std::string num(long long v) { return std::to_string(v); }
std::string unum(unsigned long long v) { return std::to_string(v); }
std::string real(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::string strip_braces(const std::string& s) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
    return s;
}

// The record order is fixed and settings is a sorted map, so equal machines give equal text, which
// save() relies on. A field added here needs a new field count in machine_record, or the written
// files can no longer be read.
void machine_lines(const Machine& vm, std::string* out) {
    auto add = [out](const std::vector<std::string>& f) {
        *out += join_record(f);
        *out += '\n';
    };
    add({"vm", vm.name, vm.uuid, vm.ostype, vm.cfg_file});
    add({"state", vm.state, real(vm.state_time), num(vm.pid), unum(vm.pid_start)});
    for (const auto& kv : vm.settings) add({"set", kv.first, kv.second});
    for (const Controller& c : vm.controllers) {
        add({"ctl", c.name, c.bus, c.model, c.hostiocache ? "1" : "0", num(c.ports)});
    }
    for (const Attachment& a : vm.attachments) {
        add({"att", a.controller, num(a.port), num(a.device), a.type, a.medium});
    }
    for (const SharedFolder& s : vm.shared_folders) add({"sf", s.name, s.host_path});
    for (const NatRule& r : vm.nat_rules) {
        add({"nat", r.name, r.proto, r.host_ip, r.host_port, r.guest_ip, r.guest_port});
    }
    for (const BandwidthGroup& b : vm.bandwidth_groups) add({"bw", b.name, b.type, unum(b.limit)});
    for (const Snapshot& s : vm.snapshots) {
        add({"snap", s.uuid, s.parent, s.name, s.description, s.online ? "1" : "0", real(s.time),
             num(s.position.line), real(s.position.done), unum(s.position.sent),
             unum(s.position.received)});
    }
    if (!vm.current_snapshot.empty()) add({"current", vm.current_snapshot});
}

bool to_int(const std::string& s, long long* v) { return parse_int(s, v); }

bool to_uint(const std::string& s, unsigned long long* v) {
    long long n = 0;
    // Parsed as signed first, so -1 is refused instead of wrapping round to a huge unsigned value.
    if (!parse_int(s, &n) || n < 0) return false;
    *v = static_cast<unsigned long long>(n);
    return true;
}

// Applies one record line to a machine being read; false when malformed.
bool machine_record(const std::vector<std::string>& f, Machine* vm) {
    // f must hold at least the tag. The size tests count the tag too, so a vm record with four
    // values has size 5.
    const std::string& tag = f[0];
    long long a = 0, b = 0;
    double d = 0;
    if (tag == "vm" && f.size() == 5) {
        vm->name = f[1];
        vm->uuid = f[2];
        vm->ostype = f[3];
        vm->cfg_file = f[4];
        return true;
    }
    if (tag == "state" && f.size() == 5) {
        // Stored before the numbers are checked, so a false return can leave the machine half
        // filled. Both parsers read into a local object and drop it on failure.
        vm->state = f[1];
        unsigned long long start = 0;
        if (!parse_double(f[2], &d) || !to_int(f[3], &a) || !to_uint(f[4], &start)) return false;
        vm->state_time = d;
        vm->pid = static_cast<pid_t>(a);
        vm->pid_start = start;
        return true;
    }
    if (tag == "set" && f.size() == 3) {
        vm->settings[f[1]] = f[2];
        return true;
    }
    if (tag == "ctl" && f.size() == 6) {
        if (!to_int(f[5], &a)) return false;
        vm->controllers.push_back({f[1], f[2], f[3], f[4] == "1", static_cast<int>(a)});
        return true;
    }
    if (tag == "att" && f.size() == 6) {
        if (!to_int(f[2], &a) || !to_int(f[3], &b)) return false;
        vm->attachments.push_back({f[1], static_cast<int>(a), static_cast<int>(b), f[4], f[5]});
        return true;
    }
    if (tag == "sf" && f.size() == 3) {
        vm->shared_folders.push_back({f[1], f[2]});
        return true;
    }
    if (tag == "nat" && f.size() == 7) {
        vm->nat_rules.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
        return true;
    }
    if (tag == "bw" && f.size() == 4) {
        unsigned long long limit = 0;
        if (!to_uint(f[3], &limit)) return false;
        vm->bandwidth_groups.push_back({f[1], f[2], limit});
        return true;
    }
    // The position's status is not stored, so a snapshot read back has the default, running.
    if (tag == "snap" && f.size() == 11) {
        Snapshot s;
        s.uuid = f[1];
        s.parent = f[2];
        s.name = f[3];
        s.description = f[4];
        s.online = f[5] == "1";
        if (!parse_double(f[6], &s.time) || !to_int(f[7], &a) || !parse_double(f[8], &d) ||
            !to_uint(f[9], &s.position.sent) || !to_uint(f[10], &s.position.received)) {
            return false;
        }
        s.position.line = static_cast<long>(a);
        s.position.done = d;
        vm->snapshots.push_back(s);
        return true;
    }
    if (tag == "current" && f.size() == 2) {
        vm->current_snapshot = f[1];
        return true;
    }
    return false;
}

// One call is one process with one Store; its generations go to the
// callers log when the call ends.
GenerationRecord g_generations;

std::string line_error(size_t index, const char* what) {
    return "line " + std::to_string(index + 1) + ": " + what;
}

}  // namespace

bool is_running_like(const std::string& state) {
    return state == "running" || state == "paused" || state == "gurumeditation" ||
           state == "starting" || state == "stopping" || state == "saving" ||
           state == "restoring" || state == "livesnapshotting";
}

bool is_off_state(const std::string& state) {
    return state == "poweroff" || state == "saved" || state == "aborted";
}

std::string Machine::folder() const { return dir_name(cfg_file); }
std::string Machine::position_file() const { return folder() + "/sim-position"; }
std::string Machine::log_folder() const { return folder() + "/Logs"; }

std::string Machine::setting(const std::string& key) const {
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

Controller* Machine::find_controller(const std::string& ctl) {
    for (Controller& c : controllers) {
        if (c.name == ctl) return &c;
    }
    return nullptr;
}

Snapshot* Machine::find_snapshot(const std::string& key) {
    // Uuids are tried over the whole list before names, so a snapshot named like another's uuid
    // cannot hide it. Braces are dropped for the uuid alone. Of equal names the first in the list
    // wins.
    std::string id = strip_braces(key);
    for (Snapshot& s : snapshots) {
        if (s.uuid == id) return &s;
    }
    for (Snapshot& s : snapshots) {
        if (s.name == key) return &s;
    }
    return nullptr;
}

std::string format_machine(const Machine& vm) {
    std::string out = std::string(kMachineHeader) + "\n";
    machine_lines(vm, &out);
    return out;
}

bool parse_machine(const std::string& text, Machine* vm, std::string* why) {
    std::vector<std::string> lines = split_lines(text);
    if (lines.empty() || lines[0] != kMachineHeader) {
        *why = "not a machine definition";
        return false;
    }
    Machine out;
    std::vector<std::string> f;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        if (!split_record(lines[i], &f) || !machine_record(f, &out)) {
            *why = line_error(i, "malformed record");
            return false;
        }
    }
    if (out.name.empty() || out.uuid.empty()) {
        *why = "no machine record";
        return false;
    }
    *vm = std::move(out);
    return true;
}

std::string format_registry(const Registry& reg) {
    std::string out = std::string(kRegistryHeader) + "\n";
    // A registry never written keeps the form it had before generations.
    if (reg.generation > 0) out += join_record({"generation", unum(reg.generation)}) + "\n";
    for (const Machine& vm : reg.vms) {
        out += "machine\n";
        machine_lines(vm, &out);
        out += "end\n";
    }
    for (const Medium& m : reg.media) {
        out += join_record({"medium", m.kind, m.uuid, m.path});
        out += '\n';
    }
    return out;
}

bool parse_registry(const std::string& text, Registry* reg, std::string* why) {
    std::vector<std::string> lines = split_lines(text);
    Registry out;
    if (lines.empty()) {
        *reg = out;
        return true;
    }
    if (lines[0] != kRegistryHeader) {
        *why = "unknown registry format";
        return false;
    }
    Machine* vm = nullptr;
    std::vector<std::string> f;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.empty()) continue;
        if (line == "machine" && !vm) {
            out.vms.emplace_back();
            // Stays valid because vms cannot grow again until the end line clears the pointer.
            vm = &out.vms.back();
            continue;
        }
        if (line == "end" && vm) {
            if (vm->name.empty() || vm->uuid.empty()) {
                *why = line_error(i, "machine without name");
                return false;
            }
            vm = nullptr;
            continue;
        }
        if (!split_record(line, &f)) {
            *why = line_error(i, "malformed field");
            return false;
        }
        // The comma expression appends the medium and yields true. The size test before it keeps a
        // short record from being appended or indexed past its end.
        bool ok = vm                     ? machine_record(f, vm)
                  : f[0] == "generation" ? f.size() == 2 && to_uint(f[1], &out.generation)
                                         : f[0] == "medium" && f.size() == 4 &&
                                               (out.media.push_back({f[1], f[2], f[3]}), true);
        if (!ok) {
            *why = line_error(i, "malformed record");
            return false;
        }
    }
    if (vm) {
        *why = "machine record not ended";
        return false;
    }
    *reg = std::move(out);
    return true;
}

RegistryLock::RegistryLock(const std::string& home) : path_(home + "/sim-registry.lock") {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    lock();
}

RegistryLock::~RegistryLock() {
    // Closing the descriptor also drops the fcntl lock. Such locks belong to the process, so two
    // RegistryLocks of one home in one process do not exclude each other, and closing one releases
    // both.
    if (fd_ >= 0) close(fd_);
}

void RegistryLock::lock() {
    if (fd_ < 0 || locked_) return;
    struct flock fl;
    // Start and length stay zero, which covers the file from its first byte to its end, even while
    // it is empty.
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLKW waits for the holder, and a wait broken by a signal starts again. Any other error
    // leaves locked_ false, which the caller has to check since nothing is thrown.
    while (fcntl(fd_, F_SETLKW, &fl) != 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
    locked_ = true;
}

void RegistryLock::unlock() {
    if (fd_ < 0 || !locked_) return;
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    // The descriptor stays open so that lock() can take the lock again. Another process may have
    // written meanwhile, so a Store loaded before must then be loaded anew.
    fcntl(fd_, F_SETLK, &fl);
    locked_ = false;
}

GenerationRecord generation_record() { return g_generations; }

std::string caller_record_line(double start, long pid, long ppid, const std::string& cwd,
                               const GenerationRecord& gen, int status,
                               const std::vector<std::string>& args) {
    auto generation = [](long long g) { return g < 0 ? std::string("-") : num(g); };
    char head[96];
    // The buffer takes the three numbers; texts of unbounded length go into the string. A call
    // that loaded generation 4, wrote nothing and ended with status 0 has 4, - and 0 after its
    // folder.
    snprintf(head, sizeof head, "%.6f\t%ld\t%ld\t", start, pid, ppid);
    std::string line = head + escape_log_arg(cwd) + "\t" + generation(gen.loaded) + "\t" +
                       generation(gen.written) + "\t" + num(status);
    for (const std::string& a : args) line += "\t" + escape_log_arg(a);
    return line + "\n";
}

bool Store::load(std::string* why) {
    std::string text;
    if (!read_file(home_ + "/sim-registry.txt", &text)) {
        // ENOENT alone counts as an empty registry. Were another read error taken that way, the
        // next save would replace the file with an almost empty one. This relies on read_file
        // leaving errno as the failed call set it.
        if (errno != ENOENT) {
            *why = std::string("cannot read the registry: ") + strerror(errno);
            return false;
        }
        text.clear();
    }
    if (!parse_registry(text, &reg_, why)) {
        *why = "the registry " + home_ + "/sim-registry.txt is corrupt (" + *why + ")";
        return false;
    }
    // Keeps the text from before the refresh below, so a state changed there makes save() see a
    // difference.
    loaded_text_ = text;
    if (g_generations.loaded < 0) g_generations.loaded = static_cast<long long>(reg_.generation);
    for (Machine& vm : reg_.vms) {
        std::string state = vm.state;
        pid_t pid = vm.pid;
        refresh_state(vm);
        // The pid is compared too, because a VM can already read poweroff with its pid still set.
        // Clearing the pid is then the whole change and has to be written as well.
        if (vm.state != state || vm.pid != pid) refreshed_ = true;
    }
    return true;
}

int Store::write_definition(const Machine& vm) {
    return write_file_atomic(vm.cfg_file, format_machine(vm));
}

int Store::save(bool command_changes) {
    // Read-only calls leave both files alone unless a VM's state was
    // brought up to date, which keeps queries cheap.
    if (!command_changes && !refreshed_) return 0;
    std::string text = format_registry(reg_);
    // Compared before the generation is raised; with the new number in it the text would differ
    // every time. That is why the text is built twice.
    if (text == loaded_text_) return 0;
    reg_.generation++;
    text = format_registry(reg_);
    int rc = write_file_atomic(home_ + "/sim-registry.txt", text);
    if (rc != 0) {
        // Memory goes back to the generation on disk, so after a failed write from 4 to 5 a retry
        // writes 5, not 6.
        reg_.generation--;
        return rc;
    }
    g_generations.written = static_cast<long long>(reg_.generation);
    // The loaded text is parsed again to get the machines as they were, keyed by uuid so that a
    // renamed VM is compared with its old self. Definition files of unchanged VMs are left alone.
    Registry before;
    std::string why;
    parse_registry(loaded_text_, &before, &why);
    std::map<std::string, std::string> old_text;
    for (const Machine& vm : before.vms) old_text[vm.uuid] = format_machine(vm);
    for (const Machine& vm : reg_.vms) {
        auto it = old_text.find(vm.uuid);
        // A VM whose folder has gone cannot keep its definition file; the
        // registry still holds it, as the real tool keeps its entry.
        if (it == old_text.end() || it->second != format_machine(vm)) write_definition(vm);
    }
    loaded_text_ = text;
    refreshed_ = false;
    return 0;
}

Machine* Store::find_vm(const std::string& key) {
    // The name goes before the uuid, the reverse of find_snapshot. The result points into the vms
    // vector and is void once a VM is added or removed.
    for (Machine& vm : reg_.vms) {
        if (vm.name == key) return &vm;
    }
    std::string id = strip_braces(key);
    for (Machine& vm : reg_.vms) {
        if (vm.uuid == id) return &vm;
    }
    return nullptr;
}

Medium* Store::find_medium(const std::string& kind, const std::string& key) {
    std::string id = strip_braces(key);
    std::string path = key.empty() ? key : absolute_path(key);
    for (Medium& m : reg_.media) {
        if (m.kind == kind && (m.uuid == id || m.path == path)) return &m;
    }
    return nullptr;
}

Medium* Store::find_any_medium(const std::string& key) {
    for (const char* kind : {"disk", "dvd", "floppy"}) {
        if (Medium* m = find_medium(kind, key)) return m;
    }
    return nullptr;
}

Medium& Store::register_medium(const std::string& kind, const std::string& path,
                               const std::string& uuid) {
    // A known medium keeps its uuid, and the one passed in is ignored. The path is compared as
    // given, while find_medium makes its key absolute, so pass an absolute path here.
    for (Medium& m : reg_.media) {
        if (m.path == path && m.kind == kind) return m;
    }
    reg_.media.push_back({kind, uuid.empty() ? new_uuid() : uuid, path});
    return reg_.media.back();
}

void Store::forget_medium(const std::string& path) {
    for (size_t i = 0; i < reg_.media.size(); ++i) {
        if (reg_.media[i].path == path) {
            reg_.media.erase(reg_.media.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::vector<Machine*> Store::users_of(const std::string& path) {
    std::vector<Machine*> users;
    for (Machine& vm : reg_.vms) {
        for (const Attachment& a : vm.attachments) {
            // Leaving the inner loop lists a VM once even when it attaches the path twice. An
            // empty path would match VMs with an empty drive.
            if (a.medium == path) {
                users.push_back(&vm);
                break;
            }
        }
    }
    return users;
}

void Store::set_state(Machine& vm, const std::string& state) {
    // Setting the same state again keeps state_time, the moment the state was entered, and so
    // leaves the registry text unchanged.
    if (vm.state == state) return;
    vm.state = state;
    vm.state_time = wall_now();
}

void Store::refresh_state(Machine& vm) {
    if (!is_running_like(vm.state) && vm.pid == 0) return;
    Position pos;
    bool have = read_position(vm.position_file(), &pos);
    if (!process_alive(vm.pid, vm.pid_start)) {
        // A process that ended without reporting poweroff or saved counts as aborted, and so does
        // one whose position file cannot be read. A last status of running thus gives aborted.
        std::string end = "aborted";
        if (have && pos.status == "poweroff") end = "poweroff";
        if (have && pos.status == "saved") end = "saved";
        // Cleared so that the next refresh returns at its first test and a later process with the
        // same number is not taken for this VM.
        vm.pid = 0;
        vm.pid_start = 0;
        set_state(vm, end);
        return;
    }
    if (have && pos.status == "guru") set_state(vm, "gurumeditation");
    // Whether the guest stands still is the VM process's to tell, so that a
    // pause or resume call killed after its request went out still reads
    // right afterwards.
    bool pausable = vm.state == "running" || vm.state == "paused";
    // States such as saving or stopping fail the pausable test, so a report of running does not
    // undo a change under way. A Guru Meditation set just above is kept too.
    if (have && pausable && (pos.status == "paused" || pos.status == "running")) {
        set_state(vm, pos.status);
    }
}

}  // namespace vbsim
