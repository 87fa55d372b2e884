// vboxmanage::VBOX_VM: construction, the recurring command prefixes, and the
// discovery queries that tell the wrapper where the hypervisor keeps its
// data, which version runs, and what it already knows about this task.

#include "vbox_vboxmanage.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "api.h"
#include "error_numbers.h"
#include "filesys.h"
#include "util.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

const char NOTE_SESSION_LOCK[] =
    "   NOTE: VM session lock error encountered.\n"
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char NOTE_SERVICE_CRASHED[] =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "    operation and this job cannot be recovered.\n";

}  // namespace

VM_OUTCOME VBOX_VM::outcome_of(int result) const {
    switch (result) {
        case VBOX_E_INVALID_OBJECT_STATE_CODE: return VM_OUTCOME::UNMANAGEABLE;
        case RPC_S_SERVER_UNAVAILABLE_CODE: return VM_OUTCOME::SERVICE_FAILED;
        default: return ::VBOX_VM::outcome_of(result);
    }
}

const char* VBOX_VM::start_failure_note(VM_OUTCOME outcome) const {
    switch (outcome) {
        case VM_OUTCOME::UNMANAGEABLE: return NOTE_SESSION_LOCK;
        case VM_OUTCOME::SERVICE_FAILED: return NOTE_SERVICE_CRASHED;
        default: return nullptr;
    }
}

namespace {

bool contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}

// The rest of the line after the first `marker` in `output`, white space
// stripped; false when the marker is absent.
bool value_after(const std::string& output, const char* marker, std::string& value) {
    size_t at = output.find(marker);
    if (at == std::string::npos) return false;
    at += std::char_traits<char>::length(marker);
    size_t end = output.find('\n', at);
    value = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    strip_whitespace(value);
    return true;
}

// A medium query that found the medium registered: the command worked and
// the tool named none of the ways in which it reports an unknown medium.
bool medium_known(int rc, const std::string& output) {
    return rc == 0 && !contains(output, "VBOX_E_FILE_ERROR") &&
           !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

// A line that is a version: at least "major.minor" in digits and dots, then
// only letters, digits, "_", "." and "-" (a revision such as "r120293", a
// build suffix such as "_Ubuntu" or "_OSE").
bool is_version_line(const std::string& line) {
    size_t i = 0;
    int dots = 0;
    bool digit_last = false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (isdigit(static_cast<unsigned char>(c))) {
            digit_last = true;
        } else if (c == '.' && digit_last) {
            digit_last = false;
            ++dots;
        } else {
            break;
        }
    }
    if (dots == 0 || !isdigit(static_cast<unsigned char>(line[0]))) return false;
    for (; i < line.size(); ++i) {
        char c = line[i];
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') {
            return false;
        }
    }
    return true;
}

// The version query's output split into the version (its last line that is
// a version) and the rest (warnings printed on the same output). Without a
// version line the whole output is the version, its line breaks removed.
void split_version_output(const std::string& output, std::string& number, std::string& warning) {
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin <= output.size()) {
        size_t end = output.find('\n', begin);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        begin = end + 1;
    }
    size_t version_at = lines.size();
    for (size_t i = lines.size(); i-- > 0;) {
        std::string candidate = lines[i];
        strip_whitespace(candidate);
        if (is_version_line(candidate)) {
            number = candidate;
            version_at = i;
            break;
        }
    }
    warning.clear();
    if (version_at == lines.size()) {
        number.clear();
        for (char c : output) {
            if (c != '\n' && c != '\r') number += c;
        }
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == version_at) continue;
        std::string text = lines[i];
        strip_whitespace(text);
        if (text.empty()) continue;
        if (!warning.empty()) warning += ' ';
        warning += text;
    }
}

// The hypervisor's own words for a kernel driver that is not there, as its
// host query and its version query print them.
bool names_missing_kernel_driver(const std::string& text) {
    return contains(text, "WARNING: The vboxdrv kernel module is not loaded.") ||
           contains(text, "WARNING: The character device /dev/vboxdrv does not exist.");
}

}  // namespace

VBOX_VM::VBOX_VM() = default;

VBOX_VM::~VBOX_VM() = default;

VBOX_COMMAND VBOX_VM::modify_command() const {
    VBOX_COMMAND c;
    c.plain("modifyvm").quoted(vm_name);
    return c;
}

VBOX_COMMAND VBOX_VM::attach_command() const {
    VBOX_COMMAND c;
    c.plain("storageattach").quoted(vm_name);
    return c;
}

VBOX_COMMAND VBOX_VM::control_command() const {
    VBOX_COMMAND c;
    c.plain("controlvm").quoted(vm_name);
    return c;
}

VBOX_COMMAND VBOX_VM::snapshot_command() const {
    VBOX_COMMAND c;
    c.plain("snapshot").quoted(vm_name);
    return c;
}

// The tool keeps no status reports beside its logs, which
// dump_hypervisor_logs already covers.
void VBOX_VM::dump_hypervisor_status_reports() {}

int VBOX_VM::initialize() {
    APP_INIT_DATA init;
    tavro_get_init_data(init);

    const char* home = getenv("HOME");
    if (const char* user_home = getenv("VBOX_USER_HOME")) {
        virtualbox_home_directory = user_home;
    } else if (home) {
        virtualbox_home_directory = std::string(home) + "/.VirtualBox";
    }
    // A sandboxed account has no usable home of its own: the hypervisor's
    // data goes beside the projects, where every task of this client finds it.
    if (init.using_sandbox || !home) {
        virtualbox_home_directory = std::string(init.project_dir) + "/../virtualbox";
        if (!is_dir(virtualbox_home_directory.c_str())) {
            tavro_mkdir(virtualbox_home_directory.c_str());
        }
        if (setenv("VBOX_USER_HOME", virtualbox_home_directory.c_str(), 1) != 0) {
            vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }

    int rc = get_version_information(virtualbox_version);
    if (rc) return rc;
    get_guest_additions(virtualbox_guest_additions);
    return 0;
}

int VBOX_VM::get_version_information(std::string& version) {
    VBOX_COMMAND command;
    command.plain("--version");
    std::string output;
    int rc = vbm_popen(command, output, "version check", VBM_RETRY_ALL);
    if (rc) return rc;
    std::string blank_free = output;
    strip_whitespace(blank_free);
    if (blank_free.empty()) return ERR_NOT_FOUND;
    std::string number;
    std::string warning;
    split_version_output(output, number, warning);
    // One query a process; the warning is logged the first time it is seen.
    if (!warning.empty() && version_warning.empty()) {
        vboxlog_msg("VirtualBox warned before its version: %s", warning.c_str());
    }
    version_warning = warning;
    version = "VirtualBox VboxManage Interface (Version: " + number + ")";
    return 0;
}

bool VBOX_VM::is_system_ready(std::string& message) {
    VBOX_COMMAND command;
    command.plain("list", "hostinfo");
    std::string output;
    bool ready = vbm_popen(command, output, "host info", VBM_RETRY_ALL) == 0;

    // Each later finding replaces the message of an earlier one.
    if (output.empty()) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).");
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        vboxlog_msg("WARNING: Communication with VM Hypervisor failed.");
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // The version query may have printed the same warning where the host
    // query did not.
    if (names_missing_kernel_driver(output) || names_missing_kernel_driver(version_warning)) {
        vboxlog_msg("WARNING: The vboxdrv kernel module is not loaded.");
        vboxlog_msg("WARNING: Please update/recompile VirtualBox kernel drivers.");
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

int VBOX_VM::is_registered() {
    VBOX_COMMAND command;
    command.plain("showvminfo").quoted(vm_master_name).plain("--machinereadable");
    std::string output;
    int rc = vbm_popen(command, output, "registration detection", VBM_QUIET);
    // The VM's own settings are in the same output (its description holds the
    // task's name): only the tool's error lines may say it is unknown.
    if (vbm_error_lines_contain(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    // A succeeded query that does not name the VM is odd enough to log, but
    // the tool did not deny knowing it.
    if (rc || !contains(output, ("name=\"" + vm_master_name + "\"").c_str())) {
        vboxlog_msg("Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s", rc,
                    command.line().c_str(), output.c_str());
    }
    return rc;
}

bool VBOX_VM::is_disk_image_registered() {
    auto query = [this](const std::string& file) {
        VBOX_COMMAND command;
        command.plain("showhdinfo").quoted(slot_path(file));
        std::string output;
        int rc = vbm_popen(command, output, "hdd registration", VBM_QUIET);
        return medium_known(rc, output);
    };
    if (query(image_filename)) return true;
    if (enable_isocontextualization && enable_cache_disk) return query(cache_disk_filename);
    return false;
}

bool VBOX_VM::is_extpack_installed() {
    VBOX_COMMAND command;
    command.plain("list", "extpacks");
    std::string output;
    int rc = vbm_popen(command, output, "extpack detection", VBM_QUIET);
    if (rc != 0) return false;
    // The pack was renamed without "VM" in 7.1.
    size_t at = output.find("Oracle VM VirtualBox Extension Pack");
    if (at == std::string::npos) at = output.find("Oracle VirtualBox Extension Pack");
    if (at == std::string::npos) return false;
    // Where the pack's block has a module line, that line says whether it
    // brings the remote desktop (7.2.6's has none: the line is empty); older
    // outputs without one name the module somewhere.
    size_t next = output.find("Pack no.", at);
    std::string block =
        output.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::string module;
    if (value_after(block, "VRDE Module:", module)) return !module.empty();
    return contains(output, "VBoxVRDP");
}

int VBOX_VM::get_guest_additions(std::string& path) {
    VBOX_COMMAND command;
    command.plain("list", "systemproperties");
    std::string output;
    int rc = vbm_popen(command, output, "guest additions", VBM_RETRY_ALL);
    if (!value_after(output, "Default Guest Additions ISO:", path)) return ERR_NOT_FOUND;
    return path.empty() ? ERR_NOT_FOUND : rc;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
    VBOX_COMMAND command;
    command.plain("list", "bridgedifs");
    std::string output;
    int rc = vbm_popen(command, output, "default interface", VBM_RETRY_ALL);
    if (!value_after(output, "Name:", name)) return ERR_NOT_FOUND;
    return name.empty() ? ERR_NOT_FOUND : rc;
}

}  // namespace vboxmanage
