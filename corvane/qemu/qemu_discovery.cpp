// qemu::VBOX_VM: finding the emulator, its image tool and KVM on this host.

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

#include <algorithm>
#include <cctype>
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

std::string emulator_program() { return env_or("CORVANE_QEMU", "qemu-system-x86_64"); }
std::string image_tool_program() { return env_or("CORVANE_QEMU_IMG", "qemu-img"); }

// A name with a slash is tested as a path; any other is looked for in each folder of PATH, as the
// shell does.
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
        // An empty entry in PATH means the current folder, so "/a::/b" is searched as "/a", "."
        // and "/b".
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st;
        // A folder can pass the X_OK test too, hence the check for a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string::npos) return false;
        start = colon + 1;
    }
}

// `why` is filled in for either answer, since initialize() logs it both ways. A forced choice
// comes first, then the device, its API version and the processor's flags.
bool kvm_usable(std::string& why) {
    const std::string forced = env_or("CORVANE_QEMU_ACCEL", "");
    // Any other value is ignored and detection goes on. Forcing "kvm" skips every check below.
    if (forced == "kvm" || forced == "tcg") {
        why = "CORVANE_QEMU_ACCEL=" + forced;
        return forced == "kvm";
    }
    // Opening for reading and writing tests this user's permission as well as the device's
    // presence.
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
        // Only the first "flags" line is read, so one processor answers for all. Without such a
        // line the loop ends and the last reason below is given.
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line);
        for (std::string w; words >> w;) {
            // Whole words are compared, so a longer flag that merely contains one of these does
            // not match. vmx is Intel's extension, svm is AMD's.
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

// The oldest QEMU this controller drives. QEMU 6.0 brought the two newest
// things it uses: the snapshot jobs over QMP (snapshot-save, snapshot-load,
// snapshot-delete with job-dismiss), which take every checkpoint and saved
// state, and the -action option that stops a panicked guest for
// supervision to see. Everything else (-blockdev, query-named-block-nodes,
// the user network's restrict=on, pvpanic, on/off option values) is older.
constexpr int kMinimumVersion[3] = {6, 0, 0};

std::string minimum_qemu_version() {
    return std::to_string(kMinimumVersion[0]) + "." + std::to_string(kMinimumVersion[1]) + "." +
           std::to_string(kMinimumVersion[2]);
}

// Reads up to three numbers separated by dots and stops at the first other character: "6.1.0-rc2"
// becomes 6, 1, 0 and "6" becomes 6, 0, 0. A pre-release therefore counts as its release.
bool qemu_version_supported(const std::string& version) {
    int parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        if (at >= version.size() || !isdigit(static_cast<unsigned char>(version[at]))) {
            // A version without even a major number is nothing to run on.
            if (i == 0) return false;
            break;
        }
        long value = 0;
        while (at < version.size() && isdigit(static_cast<unsigned char>(version[at]))) {
            // The cap keeps a long run of digits from overflowing and lets the value fit an int;
            // the digits after it are still consumed.
            value = std::min(value * 10 + (version[at++] - '0'), 1000000L);
        }
        parts[i] = static_cast<int>(value);
        if (at < version.size() && version[at] == '.') {
            at++;
        } else {
            break;
        }
    }
    for (int i = 0; i < 3; i++) {
        // The first part that differs decides, so 7.0.0 passes without its minor number being
        // looked at. Equal versions fall through to true.
        if (parts[i] != kMinimumVersion[i]) return parts[i] > kMinimumVersion[i];
    }
    return true;
}

// Takes the word after the first "version ": "QEMU emulator version 8.2.2 (...)" gives "8.2.2".
// The result is empty when the marker is missing, which the callers treat as a failure.
std::string version_in(const std::string& output) {
    const std::string marker = "version ";
    size_t at = output.find(marker);
    if (at == std::string::npos) return std::string();
    at += marker.size();
    const size_t end = output.find_first_of(" \r\n(", at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

bool emulator_version_usable(std::string& reason) {
    std::string output;
    const COMMAND_OUTCOME o =
        command_executor().execute({emulator_program(), "--version"}, output, 30);
    // WEXITSTATUS means something only for a process that exited by itself, so WIFEXITED is tested
    // before it.
    if (o.outcome != RUN_OUTCOME::FINISHED || !WIFEXITED(o.wait_status) ||
        WEXITSTATUS(o.wait_status) != 0) {
        reason = emulator_program() + " --version failed";
        return false;
    }
    const std::string version = version_in(output);
    if (version.empty()) {
        reason = emulator_program() + " --version names no version";
        return false;
    }
    if (qemu_version_supported(version)) return true;
    reason = too_old(version);
    return false;
}

std::string too_old(const std::string& version) {
    // The version is text from another program's output, so it is escaped before it goes into a
    // message.
    return "QEMU " + log_escaped(version) + " is too old: QEMU " + minimum_qemu_version() +
           " or later is needed.";
}

// Sets qemu_version and use_kvm. It must run before is_system_ready(), which judges the stored
// version and takes an empty one as too old. An old QEMU is not refused here: this method succeeds
// and is_system_ready() turns it down.
int VBOX_VM::initialize() {
    std::string output;
    const std::string program = emulator_program();
    if (!program_available(program)) {
        vboxlog_msg("QEMU (%s) was not found.", program.c_str());
        return ERR_NOT_FOUND;
    }
    int rc = run_tool({program, "--version"}, output, 30, "version check");
    if (rc) return rc;
    qemu_version = version_in(output);
    if (qemu_version.empty()) return ERR_NOT_FOUND;
    std::string why;
    use_kvm = kvm_usable(why);
    vboxlog_msg("Detected: QEMU %s (accelerator: %s; %s)", log_escaped(qemu_version).c_str(),
                use_kvm ? "KVM" : "TCG", why.c_str());
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    if (!qemu_version_supported(qemu_version)) {
        message = too_old(qemu_version);
        vboxlog_msg("WARNING: %s", message.c_str());
        return false;
    }
    // create_vm needs this tool to convert the disk images, so its absence is reported before any
    // VM is made.
    if (!program_available(image_tool_program())) {
        vboxlog_msg("WARNING: The QEMU image tool (%s) was not found.",
                    image_tool_program().c_str());
        message = "The QEMU image tool was not found.";
        return false;
    }
    return true;
}

// --- the definition ------------------------------------------------------

bool VBOX_VM::is_vm_machine_configuration_available() { return false; }

// The definition file is the only registration, so there is no separate record of disk images to
// ask about, nor a stale one for the next method to remove.
bool VBOX_VM::is_disk_image_registered() { return false; }
int VBOX_VM::deregister_stale_vm() { return 0; }
bool VBOX_VM::is_extpack_installed() { return true; }
int VBOX_VM::get_guest_additions(std::string& path) {
    // Cleared so that a caller who ignores the return value does not go on with an old path; the
    // network interface's name below is treated the same way.
    path.clear();
    return ERR_NOT_FOUND;
}
int VBOX_VM::get_default_network_interface(std::string& name) {
    name.clear();
    return ERR_NOT_FOUND;
}

}  // namespace qemu
