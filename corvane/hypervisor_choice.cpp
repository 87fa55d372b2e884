#include "hypervisor_choice.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "command_runner.h"
#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "qemu_vm.h"
#include "slot_files.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace {

// The first line of a tool's output, for a reason in the log.
std::string first_line(const std::string& text) {
    const size_t nl = text.find('\n');
    return text.substr(0, nl);
}

HOST_PROBE probe_virtualbox() {
    HOST_PROBE p;
    if (!qemu::program_available("VBoxManage")) return p;
    std::string output;
    const COMMAND_OUTCOME o = command_executor().execute({"VBoxManage", "--version"}, output, 30);
    if (o.outcome != RUN_OUTCOME::FINISHED || !WIFEXITED(o.wait_status) ||
        WEXITSTATUS(o.wait_status) != 0 || output.empty()) {
        p.fit = HOST_FIT::BROKEN;
        p.reason = o.outcome == RUN_OUTCOME::TIMED_OUT
                       ? "VBoxManage --version did not answer"
                       : "VBoxManage --version failed: " + first_line(output);
        return p;
    }
    p.fit = HOST_FIT::CAN_RUN;
    return p;
}

HOST_PROBE probe_qemu() {
    HOST_PROBE p;
    if (!qemu::program_available(qemu::emulator_program())) return p;
    if (!qemu::program_available(qemu::image_tool_program())) {
        p.fit = HOST_FIT::BROKEN;
        p.reason = "its image tool " + qemu::image_tool_program() + " was not found";
        return p;
    }
    if (!qemu::emulator_version_usable(p.reason)) {
        p.fit = HOST_FIT::BROKEN;
        return p;
    }
    p.fit = HOST_FIT::CAN_RUN;
    return p;
}

std::vector<BACKEND>& table() {
    static std::vector<BACKEND> rows = {
        {"virtualbox", "VirtualBox", probe_virtualbox,
         [] { return std::unique_ptr<VBOX_VM>(new vboxmanage::VBOX_VM()); }},
        {"qemu", "QEMU", probe_qemu, [] { return std::unique_ptr<VBOX_VM>(new qemu::VBOX_VM()); }},
    };
    return rows;
}

const BACKEND* find_backend(const std::string& name) {
    for (const BACKEND& row : table()) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

}  // namespace

const std::vector<BACKEND>& backends() { return table(); }

void register_backend(BACKEND row) {
    unregister_backend(row.name);
    table().push_back(std::move(row));
}

void unregister_backend(const std::string& name) {
    std::vector<BACKEND>& rows = table();
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->name == name) {
            rows.erase(it);
            return;
        }
    }
}

bool parse_hypervisor_choice(const std::string& text, std::string& choice) {
    std::string t;
    for (char c : text) {
        if (!isspace(static_cast<unsigned char>(c))) t += static_cast<char>(tolower(c));
    }
    if (!t.empty() && t != "auto" && !find_backend(t)) return false;
    choice = t;
    return true;
}

std::string read_hypervisor_element() {
    char path[1024];
    tavro_resolve_filename("vbox_job.xml", path, sizeof path);
    FILE* f = tavro_fopen(path, "r");
    if (!f) return std::string();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    std::string value;
    if (xp.parse_start("vbox_job")) {
        while (!xp.get_tag()) {
            if (xp.is_tag("/vbox_job")) break;
            if (xp.at_tag && xp.parse_string("hypervisor", value)) break;
        }
    }
    fclose(f);
    return value;
}

std::unique_ptr<VBOX_VM> make_controller(const std::string& choice) {
    const BACKEND* row = find_backend(choice);
    const char* how = choice.empty() ? "default" : choice.c_str();
    if (choice == "auto") {
        for (const BACKEND& candidate : table()) {
            const HOST_PROBE p = candidate.probe ? candidate.probe() : HOST_PROBE();
            if (p.fit == HOST_FIT::CAN_RUN) {
                row = &candidate;
                break;
            }
            if (p.fit == HOST_FIT::BROKEN) {
                vboxlog_msg("Detected: Hypervisor %s is installed but cannot be used (%s)",
                            candidate.display.c_str(), p.reason.c_str());
            }
        }
    }
    // No row fits: the default's own detection then fails the task as it
    // would without a choice.
    if (!row) row = &table().front();
    vboxlog_msg("Detected: Hypervisor %s (%s)", row->display.c_str(), how);
    return row->make();
}
