// qemu::VBOX_VM: discovery, the VM definition, the start and the process,
// supervision over QMP, snapshots, and the resource controls.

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
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

namespace {

constexpr double START_TIME_LIMIT = 120;  // the detaching launch's own end
constexpr double CONNECT_TIMEOUT = 10;
constexpr double POLL_TIMEOUT = 5;        // one query-status
constexpr double SAVE_TIMEOUT = 600;      // a snapshot job with the VM's memory
constexpr double POWERDOWN_TIMEOUT = 10;  // the guest's own shutdown
constexpr double QUIT_TIMEOUT = 15;       // the process's end after quit
constexpr double SAVE_BLOCKED_RETRY = 3;  // a save blocked by the mounted share
constexpr const char* DEFINITION_SUFFIX = ".qemu.json";

std::string env_or(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? v : fallback;
}

bool write_whole_file(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out << text;
        out.flush();
        if (!out) return false;
    }
    return rename(temp.c_str(), path.c_str()) == 0;
}

bool read_small_file(const std::string& path, std::string& text, size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string out;
    char buf[4096];
    while (in && out.size() <= limit) {
        in.read(buf, sizeof buf);
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (out.size() > limit) return false;
    text.swap(out);
    return true;
}

// The command line as one text for the trace and replay files.
std::string line_of(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv) {
        if (!line.empty()) line += ' ';
        if (a.find_first_of(" \t\"'\\") == std::string::npos && !a.empty()) {
            line += a;
        } else {
            line += '"';
            for (char c : a) {
                if (c == '"' || c == '\\') line += '\\';
                line += c;
            }
            line += '"';
        }
    }
    return line;
}

// A comma inside a QEMU option value is written twice.
std::string option_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

std::string base_name_without_extension(const std::string& name) {
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    return dot == std::string::npos || dot == 0 ? base : base.substr(0, dot);
}

// QMP states as the controller's flags.
VM_STATE_FLAGS flags_of(const std::string& status) {
    if (status == "running" || status == "suspended" || status == "watchdog") {
        return {true, false, false, false, false};
    }
    if (status == "paused" || status == "debug" || status == "io-error") {
        return {true, false, false, true, false};
    }
    if (status == "save-vm" || status == "finish-migrate" || status == "postmigrate") {
        return {true, true, false, false, false};
    }
    if (status == "prelaunch" || status == "inmigrate" || status == "restore-vm") {
        return {true, false, true, false, false};
    }
    if (status == "guest-panicked" || status == "internal-error" || status == "aborted") {
        return {false, false, false, false, true};
    }
    return {false, false, false, false, false};  // shutdown, poweroff
}

}  // namespace

std::string emulator_program() { return env_or("CORVANE_QEMU", "qemu-system-x86_64"); }
std::string image_tool_program() { return env_or("CORVANE_QEMU_IMG", "qemu-img"); }

bool program_available(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        size_t colon = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

bool kvm_usable(std::string& why) {
    const std::string forced = env_or("CORVANE_QEMU_ACCEL", "");
    if (forced == "kvm" || forced == "tcg") {
        why = "CORVANE_QEMU_ACCEL=" + forced;
        return forced == "kvm";
    }
    int fd = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("/dev/kvm: ") + strerror(errno);
        return false;
    }
    int version = ioctl(fd, KVM_GET_API_VERSION, 0);
    close(fd);
    if (version != KVM_API_VERSION) {
        why = "/dev/kvm answers no usable API version";
        return false;
    }
    std::string cpuinfo;
    read_small_file("/proc/cpuinfo", cpuinfo, 16u << 20);
    std::istringstream lines(cpuinfo);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            if (w == "vmx" || w == "svm") {
                why = "/dev/kvm and the processor's " + w;
                return true;
            }
        }
        break;
    }
    why = "the processor offers no hardware virtualisation to this system";
    return false;
}

VBOX_VM::VBOX_VM() {
    // A VM that this controller has not yet seen counts as off, so that
    // the first state a poll logs is a change from "poweroff".
    logged_vm_state = "poweroff";
    qmp_.set_observer(
        [](const char* kind, const std::string& text, const std::string& reply, int rc) {
            vbm_trace(std::string("QMP ") + kind + " " + text, reply, rc);
        });
}

VBOX_VM::~VBOX_VM() = default;

// The slot is the working directory for the life of the process: its path
// is read once per VM name.
std::string VBOX_VM::vm_directory() {
    if (vm_dir_name_ != vm_master_name || vm_dir_.empty()) {
        vm_dir_ = slot_path(vm_master_name);
        vm_dir_name_ = vm_master_name;
    }
    return vm_dir_;
}
std::string VBOX_VM::definition_path() {
    return vm_directory() + "/" + vm_master_name + DEFINITION_SUFFIX;
}
std::string VBOX_VM::socket_path() { return vm_directory() + "/qmp.sock"; }
std::string VBOX_VM::pid_path() { return vm_directory() + "/qemu.pid"; }
std::string VBOX_VM::serial_log_path() { return vm_directory() + "/Logs/VBox.log"; }
std::string VBOX_VM::vm_log_source() { return serial_log_path(); }

int VBOX_VM::run_tool(const std::vector<std::string>& argv, std::string& output, double time_limit,
                      const char* item) {
    output.clear();
    COMMAND_OUTCOME outcome = command_executor().execute(argv, output, time_limit);
    int rc = 0;
    if (outcome.outcome == RUN_OUTCOME::SPAWN_FAILED) {
        output = std::string("cannot be started: ") + strerror(outcome.error_number);
        rc = ERR_EXEC;
    } else if (outcome.outcome == RUN_OUTCOME::TIMED_OUT) {
        rc = VBOX_RETRY_LATER;
    } else if (!WIFEXITED(outcome.wait_status) || WEXITSTATUS(outcome.wait_status) != 0) {
        rc = ERR_EXEC;
    }
    const std::string line = line_of(argv);
    vbm_trace(line, output, rc);
    if (rc && item) {
        vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item, rc, line.c_str(),
                    output.c_str());
    }
    return rc;
}

int VBOX_VM::initialize() {
    std::string output;
    const std::string program = emulator_program();
    if (!program_available(program)) {
        vboxlog_msg("QEMU (%s) was not found.", program.c_str());
        return ERR_NOT_FOUND;
    }
    int rc = run_tool({program, "--version"}, output, 30, "version check");
    if (rc) return rc;
    const std::string marker = "version ";
    size_t at = output.find(marker);
    if (at == std::string::npos) return ERR_NOT_FOUND;
    at += marker.size();
    size_t end = output.find_first_of(" \n(", at);
    qemu_version = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string why;
    use_kvm = kvm_usable(why);
    vboxlog_msg("Detected: QEMU %s (accelerator: %s; %s)", qemu_version.c_str(),
                use_kvm ? "KVM" : "TCG", why.c_str());
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    if (!program_available(image_tool_program())) {
        vboxlog_msg("WARNING: The QEMU image tool (%s) was not found.",
                    image_tool_program().c_str());
        message = "The QEMU image tool was not found.";
        return false;
    }
    return true;
}

// --- the definition ------------------------------------------------------

bool VBOX_VM::read_definition() {
    std::string text;
    if (!read_small_file(definition_path(), text, 1u << 20)) return false;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    definition_ = parsed;
    return true;
}

bool VBOX_VM::write_definition() {
    return write_whole_file(definition_path(), definition_.dump(2) + "\n");
}

int VBOX_VM::is_registered() {
    return tavro_file_exists(definition_path().c_str()) ? 0 : ERR_NOT_FOUND;
}

// The definition is the registration: there is nothing to register again.
bool VBOX_VM::is_vm_machine_configuration_available() { return false; }
int VBOX_VM::register_vm() {
    vm_name = vm_master_name;
    return read_definition() ? 0 : ERR_NOT_FOUND;
}
bool VBOX_VM::is_disk_image_registered() { return false; }
int VBOX_VM::deregister_stale_vm() { return 0; }
bool VBOX_VM::is_extpack_installed() { return true; }
int VBOX_VM::get_guest_additions(std::string& path) {
    path.clear();
    return ERR_NOT_FOUND;
}
int VBOX_VM::get_default_network_interface(std::string& name) {
    name.clear();
    return ERR_NOT_FOUND;
}

int VBOX_VM::create_vm() {
    vm_name = vm_master_name;
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);

    const std::string dir = vm_directory();
    if (!is_dir(dir.c_str()) && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        vboxlog_msg("Cannot make the VM folder %s: %s", dir.c_str(), strerror(errno));
        return ERR_MKDIR;
    }
    const std::string logs = dir + "/Logs";
    if (!is_dir(logs.c_str()) && mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) {
        vboxlog_msg("Cannot make the VM log folder %s: %s", logs.c_str(), strerror(errno));
        return ERR_MKDIR;
    }

    json def;
    def["name"] = vm_master_name;
    def["description"] = vm_master_description;
    int memory = static_cast<int>(memory_size_mb);
    def["memory_mb"] = memory > 0 ? memory : 256;
    int cpus = atoi(vm_cpu_count.c_str());
    def["cpus"] = cpus > 0 ? cpus : 1;

    // Each disk image becomes a qcow2 copy in the VM folder: the states of
    // the snapshots live in it, and the project's image is never written.
    json disks = json::array();
    auto add_disk = [&](const std::string& source, const char* node) -> int {
        const std::string copy = dir + "/" + base_name_without_extension(source) + ".qcow2";
        const std::string temp = copy + ".part";
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", source.c_str());
        std::string output;
        int rc = run_tool({image_tool_program(), "convert", "-O", "qcow2", slot_path(source), temp},
                          output, 1800, "disk image conversion");
        if (rc) {
            unlink(temp.c_str());
            return rc;
        }
        if (rename(temp.c_str(), copy.c_str()) != 0) return ERR_RENAME;
        disks.push_back({{"source", source}, {"file", copy}, {"node", node}});
        return 0;
    };
    int rc = 0;
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
        def["iso"] = slot_path(iso_image_filename);
        if (enable_cache_disk && (rc = add_disk(cache_disk_filename, "cache0"))) return rc;
    } else {
        if ((rc = add_disk(image_filename, "disk0"))) return rc;
    }
    def["disks"] = disks;

    if (enable_floppyio) {
        if ((rc = create_floppy_image())) return rc;
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        def["floppy"] = slot_path(floppy_image_filename);
    }

    def["network"] = enable_network;
    json forwards = json::array();
    if (pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.host_port = pf_host_port;
        if (!pf.host_port) {
            if ((rc = tavro_get_port(false, pf.host_port))) return rc;
            pf_host_port = pf.host_port;
        }
        port_forwards.push_back(pf);
    }
    bool warned_remote = false;
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        // The user-mode network stack listens on the loopback address only:
        // nothing of the guest is reachable from other machines.
        if (pf.is_remote && !warned_remote) {
            vboxlog_msg(
                "WARNING: Port forwards are bound to 127.0.0.1 under QEMU; the request "
                "to open them to other machines is ignored.");
            warned_remote = true;
        }
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        forwards.push_back({{"host", pf.host_port}, {"guest", pf.guest_port}});
    }
    def["forwards"] = forwards;

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        // A VNC display is a port from 5900 on.
        if (rd_host_port < 5900) rd_host_port = 0;
        for (int tries = 0; rd_host_port == 0 && tries < 100; tries++) {
            int port = 0;
            if ((rc = tavro_get_port(false, port))) return rc;
            if (port >= 5900) rd_host_port = port;
        }
        if (rd_host_port) def["vnc_port"] = rd_host_port;
    }
    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        def["shared"] = slot_path("shared");
    }
    def["current_snapshot"] = "";
    def["saved_state"] = "";
    definition_ = def;
    if (!write_definition()) {
        vboxlog_msg("Cannot write the VM definition %s: %s", definition_path().c_str(),
                    strerror(errno));
        return ERR_FWRITE;
    }
    return 0;
}

int VBOX_VM::deregister_vm(bool delete_media) {
    vboxlog_msg("Deregistering VM. (%s)", vm_master_name.c_str());
    if (process_running()) quit_process(QUIT_TIMEOUT);
    qmp_.close();
    read_definition();
    const std::string dir = vm_directory();
    if (delete_media && definition_.is_object() && definition_.contains("disks")) {
        for (const json& d : definition_["disks"]) {
            if (d.contains("file") && d["file"].is_string()) {
                const std::string file = d["file"].get<std::string>();
                // Only the copies in the VM folder are corvane's own.
                if (file.compare(0, dir.size() + 1, dir + "/") == 0) unlink(file.c_str());
            }
        }
    }
    if (delete_media && enable_floppyio && !floppy_image_filename.empty()) {
        floppy.reset();
        unlink(slot_path(floppy_image_filename).c_str());
    }
    unlink(socket_path().c_str());
    unlink(pid_path().c_str());
    unlink(definition_path().c_str());
    if (delete_media) {
        // The folder goes with the serial log once nothing else is in it.
        unlink(serial_log_path().c_str());
        rmdir((dir + "/Logs").c_str());
        rmdir(dir.c_str());
    }
    definition_ = json();
    return 0;
}

// --- the process -----------------------------------------------------------

int VBOX_VM::read_pid_file() {
    std::string text;
    if (!read_small_file(pid_path(), text, 64)) return 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || v <= 1 || v > INT32_MAX) return 0;
    return static_cast<int>(v);
}

bool VBOX_VM::process_running() {
    if (vm_pid == 0) vm_pid = read_pid_file();
    if (vm_pid <= 1) return false;
    if (!process_exists(vm_pid)) {
        verified_pid_ = 0;
        return false;
    }
    // The id may have passed to another program since the VM ended; a
    // process is checked once, since its id stays its own while it lives.
    if (verified_pid_ == vm_pid) return true;
    std::string cmdline;
    if (!read_small_file("/proc/" + std::to_string(vm_pid) + "/cmdline", cmdline, 1u << 20)) {
        return true;
    }
    if (cmdline.find(pid_path()) == std::string::npos) return false;
    verified_pid_ = vm_pid;
    return true;
}

void VBOX_VM::cleanup_for_test() {
    if (process_running()) quit_process(5);
}

void VBOX_VM::forget_process() {
    qmp_.close();
    // A group that still holds a process stays (rmdir refuses it).
    remove_cpu_cgroup(vm_pid);
    unlink(pid_path().c_str());
    unlink(socket_path().c_str());
}

int VBOX_VM::get_vm_process_id() {
    if (vm_pid == 0) vm_pid = read_pid_file();
    return vm_pid ? 0 : ERR_NOT_FOUND;
}

// The VM's process is not a child of the wrapper: it detached at its start.
int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
    exit_code = 0;
    return 0;
}

bool VBOX_VM::ensure_connected(double timeout) {
    if (qmp_.connected()) return true;
    if (!tavro_file_exists(socket_path().c_str())) return false;
    return qmp_.connect(socket_path(), timeout) == 0;
}

int VBOX_VM::qmp(const std::string& command, const json& arguments, json& result,
                 std::string& error, double timeout, bool trace) {
    if (!ensure_connected(CONNECT_TIMEOUT)) {
        error = "no QMP connection";
        return QMP_CLIENT::FAILED;
    }
    return qmp_.execute(command, arguments, result, error, timeout, trace);
}

std::vector<std::string> VBOX_VM::snapshot_devices() const {
    std::vector<std::string> nodes;
    if (definition_.is_object() && definition_.contains("disks")) {
        for (const json& d : definition_["disks"]) {
            if (d.contains("node") && d["node"].is_string()) nodes.push_back(d["node"]);
        }
    }
    return nodes;
}

std::vector<std::string> VBOX_VM::launch_arguments(const json& def) const {
    std::vector<std::string> a = {emulator_program()};
    auto add = [&a](std::initializer_list<std::string> items) {
        for (const std::string& s : items) a.push_back(s);
    };
    auto text = [&def](const char* key) {
        return def.contains(key) && def[key].is_string() ? def[key].get<std::string>()
                                                         : std::string();
    };
    auto number = [&def](const char* key, int fallback) {
        return def.contains(key) && def[key].is_number_integer() ? def[key].get<int>() : fallback;
    };
    const std::string dir = text("dir");
    add({"-name", option_value(text("name")), "-machine", use_kvm ? "pc,accel=kvm" : "pc,accel=tcg",
         "-m", std::to_string(number("memory_mb", 256)), "-smp", std::to_string(number("cpus", 1)),
         "-nodefaults", "-no-user-config", "-display", "none", "-vga", "std", "-no-shutdown",
         "-daemonize", "-pidfile", dir + "/qemu.pid", "-chardev",
         "socket,id=qmp0,path=" + option_value(dir + "/qmp.sock") + ",server=on,wait=off", "-mon",
         "chardev=qmp0,mode=control",
         // A guest's kernel panic stops it in the state guest-panicked,
         // which supervision reads as a crash.
         "-device", "pvpanic", "-action", "panic=pause", "-chardev",
         "file,id=serial0,path=" + option_value(dir + "/Logs/VBox.log"), "-serial",
         "chardev:serial0"});
    int boot = 0;
    if (!text("iso").empty()) {
        add({"-blockdev",
             "driver=file,node-name=cd0-file,read-only=on,filename=" + option_value(text("iso")),
             "-blockdev", "driver=raw,node-name=cd0,read-only=on,file=cd0-file", "-device",
             "ide-cd,drive=cd0,bootindex=" + std::to_string(boot++)});
    }
    if (def.contains("disks") && def["disks"].is_array()) {
        for (const json& d : def["disks"]) {
            if (!d.contains("node") || !d.contains("file")) continue;
            const std::string node = d["node"];
            const std::string file = d["file"];
            add({"-blockdev",
                 "driver=file,node-name=" + node + "-file,filename=" + option_value(file),
                 "-blockdev", "driver=qcow2,node-name=" + node + ",file=" + node + "-file",
                 "-device",
                 "virtio-blk-pci,drive=" + node + ",bootindex=" + std::to_string(boot++)});
        }
    }
    if (!text("floppy").empty()) {
        add({"-blockdev",
             "driver=file,node-name=floppy0-file,filename=" + option_value(text("floppy")),
             "-blockdev", "driver=raw,node-name=floppy0,file=floppy0-file", "-device",
             "floppy,unit=0,drive=floppy0"});
    }
    std::string netdev = "user,id=net0";
    if (!(def.contains("network") && def["network"].is_boolean() && def["network"].get<bool>())) {
        netdev += ",restrict=on";
    }
    if (def.contains("forwards") && def["forwards"].is_array()) {
        for (const json& f : def["forwards"]) {
            if (!f.contains("host") || !f.contains("guest")) continue;
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(f["host"].get<int>()) +
                      "-:" + std::to_string(f["guest"].get<int>());
        }
    }
    add({"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0"});
    if (!text("shared").empty()) {
        add({"-fsdev", "local,id=shared0,security_model=none,path=" + option_value(text("shared")),
             "-device", "virtio-9p-pci,fsdev=shared0,mount_tag=shared"});
    }
    int vnc = number("vnc_port", 0);
    if (vnc >= 5900) {
        add({"-vnc", "127.0.0.1:" + std::to_string(vnc - 5900)});
    }
    return a;
}

int VBOX_VM::start() {
    APP_INIT_DATA init_data;
    tavro_get_init_data(init_data);
    vboxlog_msg("Starting VM. (%s, slot#%d)", vm_name.c_str(), init_data.slot);
    if (!definition_.is_object() && !read_definition()) {
        vboxlog_msg("VM failed to start: its definition %s cannot be read.",
                    definition_path().c_str());
        return ERR_NOT_FOUND;
    }
    if (enable_floppyio && !floppy && !floppy_image_filename.empty()) {
        floppy.reset(
            new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), FloppyIONS::F_NOCREATE));
    }
    // A start after a quit with saved state goes on from that state unless a
    // checkpoint is to be restored.
    if (!load_pending_) {
        const std::string saved = definition_.value("saved_state", std::string());
        if (!saved.empty()) {
            load_pending_ = true;
            load_tag_ = saved;
        }
    }
    forget_process();
    vm_pid = 0;
    quit_requested_ = false;
    relayed_up_to_ = 0;
    relaying_ = true;
    if (socket_path().size() >= sizeof(sockaddr_un::sun_path)) {
        vboxlog_msg("VM failed to start: the slot path is too long for the control socket (%s).",
                    socket_path().c_str());
        return ERR_BUFFER_OVERFLOW;
    }
    json def = definition_;
    def["dir"] = vm_directory();
    std::vector<std::string> argv = launch_arguments(def);
    if (load_pending_) argv.push_back("-S");
    std::string output;
    int rc = run_tool(argv, output, START_TIME_LIMIT, "start VM");
    if (rc) {
        vboxlog_msg("VM failed to start.");
        return rc;
    }
    vm_pid = read_pid_file();
    if (!vm_pid || !ensure_connected(CONNECT_TIMEOUT)) {
        vboxlog_msg("VM failed to start.");
        if (vm_pid) kill_program(vm_pid);
        return ERR_TIMEOUT;
    }
    if (load_pending_) {
        std::string error;
        vboxlog_msg("Loading the VM state of snapshot '%s'.", load_tag_.c_str());
        rc = snapshot_job("snapshot-load", load_tag_, error, SAVE_TIMEOUT);
        json result;
        if (rc == 0) rc = qmp("cont", nullptr, result, error);
        if (rc) {
            vboxlog_msg("VM failed to start: the snapshot '%s' cannot be loaded: %s",
                        load_tag_.c_str(), error.c_str());
            quit_process(QUIT_TIMEOUT);
            return ERR_EXEC;
        }
        load_pending_ = false;
        if (!definition_.value("saved_state", std::string()).empty()) {
            // The saved state has served; a checkpoint's snapshot stays.
            const std::string saved = definition_["saved_state"];
            definition_["saved_state"] = "";
            write_definition();
            if (saved != definition_.value("current_snapshot", std::string())) {
                std::string ignored;
                snapshot_job("snapshot-delete", saved, ignored, SAVE_TIMEOUT);
            }
        }
    }
    vboxlog_msg("Successfully started VM. (PID = '%d')", vm_pid);
    return 0;
}

void VBOX_VM::poll(bool log_state) {
    std::string state;
    bool known = false;
    if (process_running()) {
        json result;
        std::string error;
        if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT, false) == 0 &&
            result.is_object() && result.contains("status") && result["status"].is_string()) {
            state = result["status"].get<std::string>();
            known = true;
        }
    } else {
        // Without its process the VM is off: by request, or it ended by
        // itself while running.
        if (vm_pid != 0 && online && !quit_requested_) {
            vboxlog_msg("Status Report: qemu is no longer running.");
            state = "aborted";
        } else {
            state = "poweroff";
        }
        if (vm_pid != 0) forget_process();
        vm_pid = 0;
        known = true;
    }
    if (known) {
        const VM_STATE_FLAGS flags = flags_of(state);
        apply_vm_state(state, flags, log_state);
    }
    read_serial_log_if_changed();
}

int VBOX_VM::quit_process(double timeout) {
    quit_requested_ = true;
    json result;
    std::string error;
    if (qmp_.connected() || ensure_connected(2)) qmp("quit", nullptr, result, error, 5);
    qmp_.close();
    const double deadline = tavro_monotonic_time() + timeout;
    const int pid = vm_pid;
    // The process is gone once no process of its id exists (a process that
    // is ending no longer shows its command line).
    while (pid > 1 && process_exists(pid) && tavro_monotonic_time() < deadline) tavro_sleep(0.1);
    if (pid <= 1 || !process_exists(pid) || !process_running()) {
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
    for (int i = 0; i < 50 && process_exists(vm_pid); i++) tavro_sleep(0.1);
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
    // The guest is asked to shut down (the power button), and given a while.
    if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT) == 0 && result.is_object()) {
        status = result.value("status", std::string());
    }
    if (status == "running") {
        if (qmp("system_powerdown", nullptr, result, error) == 0) {
            const double deadline = tavro_monotonic_time() + POWERDOWN_TIMEOUT;
            while (tavro_monotonic_time() < deadline) {
                if (qmp("query-status", nullptr, result, error, POLL_TIMEOUT, false) != 0) break;
                if (result.is_object() && result.value("status", std::string()) == "shutdown") {
                    break;
                }
                tavro_sleep(0.2);
            }
        }
    }
    int rc = quit_process(QUIT_TIMEOUT);
    online = false;
    suspended = false;
    if (rc == 0) vboxlog_msg("Successfully stopped VM.");
    return rc;
}

std::string VBOX_VM::save_blockers() {
    json result;
    std::string error;
    if (qmp("query-migrate", nullptr, result, error) != 0) return std::string();
    std::string reasons;
    if (result.is_object() && result.contains("blocked-reasons") &&
        result["blocked-reasons"].is_array()) {
        for (const json& r : result["blocked-reasons"]) {
            if (!r.is_string()) continue;
            if (!reasons.empty()) reasons += "; ";
            reasons += r.get<std::string>();
        }
    }
    return reasons;
}

int VBOX_VM::snapshot_job(const char* kind, const std::string& tag, std::string& error,
                          double timeout) {
    static int counter = 0;
    const std::string id =
        std::string(kind) + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    json args = {{"job-id", id}, {"tag", tag}, {"devices", snapshot_devices()}};
    const std::vector<std::string> devices = snapshot_devices();
    if (devices.empty()) {
        error = "the VM has no disk that holds snapshots";
        return -1;
    }
    if (strcmp(kind, "snapshot-delete") != 0) args["vmstate"] = devices.front();
    json result;
    if (qmp(kind, args, result, error) != 0) return -1;
    const double deadline = tavro_monotonic_time() + timeout;
    for (;;) {
        if (qmp("query-jobs", nullptr, result, error, 10, false) != 0) return -1;
        const json* job = nullptr;
        if (result.is_array()) {
            for (const json& j : result) {
                if (j.is_object() && j.value("id", std::string()) == id) job = &j;
            }
        }
        if (!job) {
            error = "the job " + id + " went missing";
            return -1;
        }
        if (job->value("status", std::string()) == "concluded") {
            vbm_trace("QMP job " + id, job->dump(), 0);
            const std::string failure = job->value("error", std::string());
            json ignored;
            std::string e2;
            qmp("job-dismiss", {{"id", id}}, ignored, e2);
            if (!failure.empty()) {
                error = failure;
                return -1;
            }
            return 0;
        }
        if (tavro_monotonic_time() >= deadline) {
            error = "the job " + id + " did not end in time";
            json ignored;
            std::string e2;
            qmp("job-cancel", {{"id", id}}, ignored, e2);
            return -1;
        }
        tavro_sleep(0.05);
    }
}

int VBOX_VM::pause() {
    reset_vm_process_priority();
    json result;
    std::string error;
    int rc = qmp("stop", nullptr, result, error);
    if (rc == 0) {
        suspended = true;
        return 0;
    }
    vboxlog_msg("Error in pause VM for VM: %d\n%s", rc, error.c_str());
    return ERR_EXEC;
}

int VBOX_VM::resume() {
    lower_vm_process_priority();
    json result;
    std::string error;
    int rc = qmp("cont", nullptr, result, error);
    if (rc == 0) {
        suspended = false;
        return 0;
    }
    vboxlog_msg("Error in resume VM for VM: %d\n%s", rc, error.c_str());
    return ERR_EXEC;
}

int VBOX_VM::save_snapshot(const std::string& tag, std::string& error, bool& blocked) {
    blocked = false;
    // A snapshot of the same name (one taken by a run killed before it
    // recorded it, at the same elapsed second) is replaced.
    bool listed = false;
    for (const std::string& name : snapshot_names(listed)) {
        if (name == tag) snapshot_job("snapshot-delete", tag, error, SAVE_TIMEOUT);
    }
    // A guest mounts the share only while it writes: a save that finds it
    // mounted is tried again for a few seconds, the guest running between
    // the tries, before the save counts as blocked.
    const bool was_suspended = suspended;
    const double deadline = tavro_monotonic_time() + SAVE_BLOCKED_RETRY;
    for (;;) {
        error = save_blockers();
        if (error.empty()) {
            pause();
            if (snapshot_job("snapshot-save", tag, error, SAVE_TIMEOUT) == 0) return 0;
            if (error.find("mounted") == std::string::npos &&
                error.find("blocked") == std::string::npos) {
                return ERR_EXEC;
            }
        }
        if (tavro_monotonic_time() >= deadline) {
            blocked = true;
            if (!was_suspended && suspended) resume();
            return ERR_EXEC;
        }
        if (!was_suspended && suspended) resume();
        tavro_sleep(0.2);
    }
}

int VBOX_VM::create_snapshot(double elapsed_time) {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Creating new snapshot for VM.");
    const bool was_suspended = suspended;
    char tag[64];
    snprintf(tag, sizeof tag, "tavro_%d", static_cast<int>(elapsed_time));
    std::string error;
    bool blocked = false;
    if (save_snapshot(tag, error, blocked) != 0) {
        // The checkpoint is left out rather than the task given up; the
        // last snapshot stays current, and the driver keeps its checkpoint
        // file and tries again later.
        if (blocked) {
            vboxlog_msg("WARNING: Checkpoint skipped: the VM's state cannot be saved now (%s).",
                        error.c_str());
            return VBOX_CHECKPOINT_SKIPPED;
        }
        vboxlog_msg("Error in create new snapshot for VM: %s", error.c_str());
        return ERR_EXEC;
    }
    definition_["current_snapshot"] = tag;
    write_definition();
    if (!was_suspended) resume();
    poll(false);
    if (int rc = cleanup_snapshots(false)) return rc;
    vboxlog_msg("Checkpoint completed.");
    return 0;
}

std::vector<std::string> VBOX_VM::snapshot_names(bool& ok) {
    std::vector<std::string> names;
    ok = false;
    json result;
    std::string error;
    const std::vector<std::string> devices = snapshot_devices();
    if (devices.empty()) {
        ok = true;
        return names;
    }
    if (qmp("query-named-block-nodes", {{"flat", true}}, result, error) != 0) return names;
    ok = true;
    if (!result.is_array()) return names;
    for (const json& node : result) {
        if (!node.is_object() || node.value("node-name", std::string()) != devices.front())
            continue;
        if (!node.contains("image") || !node["image"].is_object() ||
            !node["image"].contains("snapshots") || !node["image"]["snapshots"].is_array()) {
            continue;
        }
        for (const json& snap : node["image"]["snapshots"]) {
            if (!snap.is_object()) continue;
            const std::string name = snap.value("name", std::string());
            if (!name.empty()) names.push_back(name);
        }
    }
    return names;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
    if (!process_running()) {
        if (delete_active && definition_.is_object()) definition_["current_snapshot"] = "";
        return 0;
    }
    bool ok = false;
    const std::vector<std::string> names = snapshot_names(ok);
    if (!ok) return ERR_EXEC;
    const std::string current = definition_.value("current_snapshot", std::string());
    const std::string saved = definition_.value("saved_state", std::string());
    std::string error;
    for (const std::string& name : names) {
        if (!delete_active && (name == current || name == saved)) continue;
        if (!delete_active) vboxlog_msg("Deleting stale snapshot.");
        if (snapshot_job("snapshot-delete", name, error, SAVE_TIMEOUT) != 0) {
            if (!delete_active) {
                vboxlog_msg("Error in delete stale snapshot for VM: %s", error.c_str());
            }
            return ERR_EXEC;
        }
    }
    if (delete_active) {
        definition_["current_snapshot"] = "";
        definition_["saved_state"] = "";
        write_definition();
    }
    return 0;
}

int VBOX_VM::restore_snapshot() {
    if (disable_automatic_checkpoints) return 0;
    vboxlog_msg("Restore from previously saved snapshot.");
    if (!definition_.is_object()) read_definition();
    const std::string current = definition_.value("current_snapshot", std::string());
    if (current.empty()) {
        vboxlog_msg("NOTE: The VM has no snapshot to restore; it starts as it is.");
        return 0;
    }
    // The snapshot is loaded into the process that start() launches.
    load_pending_ = true;
    load_tag_ = current;
    vboxlog_msg("Restore completed.");
    return 0;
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

// --- logs, resources ---------------------------------------------------------

// QEMU keeps no log of a service beside the VM's own.
int VBOX_VM::get_system_log(std::string& log, bool, unsigned int) {
    (void)log;
    return 0;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

// An unchanged serial log gives the same tail and no new guest line: it is
// read again only when it changed (its identity, size or time), when the
// VM came online, or when a start began the relay anew. A pass that finds
// it unchanged spares a dozen file calls and two buffers.
void VBOX_VM::read_serial_log_if_changed() {
    SERIAL_LOG_SEEN seen;
    struct stat st;
    if (stat(serial_log_path().c_str(), &st) == 0) {
        seen.exists = true;
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
        seen.size = st.st_size;
        seen.mtime_ns =
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    seen.online = online;
    seen.relaying = relaying_;
    seen.relayed_up_to = relayed_up_to_;
    if (seen == serial_log_seen_) return;
    if (online) get_vm_log(vm_log, true, 8192);
    dump_vmguestlog_entries();
    seen.relayed_up_to = relayed_up_to_;
    serial_log_seen_ = seen;
}

void VBOX_VM::dump_vmguestlog_entries() {
    // At most this much new log is looked at per pass: a guest that writes
    // faster is skipped over rather than read into memory.
    constexpr long long WINDOW = 64 * 1024;
    constexpr size_t LONGEST_LINE = 1023;
    int fd = open(serial_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    const long long size = static_cast<long long>(st.st_size);
    if (size < relayed_up_to_) relayed_up_to_ = 0;  // a new start truncated it
    // The log of a VM that an earlier process started was relayed by it.
    if (!relaying_) relayed_up_to_ = size;
    if (size - relayed_up_to_ > WINDOW) relayed_up_to_ = size - WINDOW;
    std::string text(static_cast<size_t>(size - relayed_up_to_), '\0');
    ssize_t n = text.empty() ? 0 : pread(fd, &text[0], text.size(), relayed_up_to_);
    close(fd);
    if (n <= 0) return;
    text.resize(static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        size_t at = line.find("Guest Log:");
        if (at == std::string::npos) continue;
        line.erase(0, at);
        // The guest's text is shown, never obeyed: its controls are
        // escaped, so that no line of its own can pass for the wrapper's.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() > LONGEST_LINE) line.resize(LONGEST_LINE);
        line = log_escaped(line);
        vboxlog_msg("%s", line.c_str());
    }
    relayed_up_to_ += static_cast<long long>(start);
}

int VBOX_VM::set_network_access(bool enabled) {
    network_suspended = !enabled;
    vboxlog_msg(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
    json result;
    std::string error;
    int rc = qmp("set_link", {{"name", "net0"}, {"up", enabled}}, result, error);
    if (rc) {
        vboxlog_msg("Error in %s for VM: %s", enabled ? "enable network" : "disable network",
                    error.c_str());
        return ERR_EXEC;
    }
    return 0;
}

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
        if (line.compare(0, 3, "0::") == 0) {
            v2_path = line.substr(3);
            continue;
        }
        // "N:cpu:/path" or "N:cpu,cpuacct:/path"
        size_t first = line.find(':');
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers.find(",cpu,") != std::string::npos) v1_path = line.substr(second + 1);
    }
    auto join = [](const std::string& root, const std::string& path) {
        return root + (path == "/" ? std::string() : path);
    };
    std::string delegated;
    if (!v2_path.empty()) {
        const std::string parent = join("/sys/fs/cgroup", v2_path);
        if (read_small_file(parent + "/cgroup.subtree_control", delegated, 4096) &&
            (" " + delegated).find(" cpu") != std::string::npos) {
            version = 2;
            return parent;
        }
    }
    for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
        if (!v1_path.empty() && is_dir(root)) {
            version = 1;
            return join(root, v1_path);
        }
    }
    version = 0;
    return std::string();
}

std::string cpu_cgroup_leaf(int pid) { return "corvane_qemu_" + std::to_string(pid); }

bool write_control(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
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
    if (!parent.empty()) rmdir((parent + "/" + cpu_cgroup_leaf(pid)).c_str());
    cgroup_dir_.clear();
}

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
    long quota = period * percentage / 100 * cpus;
    if (quota < 1000) quota = 1000;
    if (cgroup_dir_.empty()) {
        const std::string parent = cpu_cgroup_parent(cgroup_version_);
        if (parent.empty()) {
            why = "no cgroup with a cpu controller is available to this process";
            return ERR_NOT_IMPLEMENTED;
        }
        const std::string dir = parent + "/" + cpu_cgroup_leaf(vm_pid);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            why = "the cgroup " + dir + " cannot be made: " + strerror(errno);
            return ERR_NOT_IMPLEMENTED;
        }
        cgroup_dir_ = dir;
    }
    bool ok;
    if (cgroup_version_ == 2) {
        ok = write_control(cgroup_dir_ + "/cpu.max",
                           (percentage >= 100 ? std::string("max") : std::to_string(quota)) + " " +
                               std::to_string(period));
    } else {
        ok = write_control(cgroup_dir_ + "/cpu.cfs_period_us", std::to_string(period)) &&
             write_control(cgroup_dir_ + "/cpu.cfs_quota_us",
                           percentage >= 100 ? std::string("-1") : std::to_string(quota));
    }
    ok = ok && write_control(cgroup_dir_ + "/cgroup.procs", std::to_string(vm_pid));
    if (!ok) {
        why = "the cgroup " + cgroup_dir_ + " cannot be written: " + strerror(errno);
        rmdir(cgroup_dir_.c_str());
        cgroup_dir_.clear();
        return ERR_NOT_IMPLEMENTED;
    }
    vbm_trace("cgroup v" + std::to_string(cgroup_version_) + " " + cgroup_dir_ + " cpu cap " +
                  std::to_string(percentage) + "%",
              std::string(), 0);
    return 0;
}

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
    if (vm_pid > 1) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
}

void VBOX_VM::reset_vm_process_priority() {
    if (vm_pid > 1) setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
}

}  // namespace qemu
