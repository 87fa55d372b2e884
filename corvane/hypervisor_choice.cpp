/*
 * Turns a hypervisor word into a controller object by way of one table of backends, each row
 * holding a name, a probe and a factory. A named backend is taken without probing it, while "auto"
 * probes the rows in table order and stops at the first that can run. The table is shared and can
 * change through registration, so row pointers handed out by a choice hold only until the next
 * change.
 */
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
    // Without a line feed nl is npos, and substr then gives the whole text.
    return text.substr(0, nl);
}

HOST_PROBE probe_virtualbox() {
    HOST_PROBE p;
    if (!qemu::program_available("VBoxManage")) return p;
    std::string output;
    const COMMAND_OUTCOME o = command_executor().execute({"VBoxManage", "--version"}, output, 30);
    // The order matters: the wait status is looked at only for a finished run, and the exit code
    // only after a normal exit. Success without any output counts as broken too.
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
    // Built on first use, so it is ready whenever a caller registers a row. The order has meaning:
    // "auto" asks from the front, and the front row is the fallback.
    static std::vector<BACKEND> rows = {
        {"virtualbox", "VirtualBox", probe_virtualbox,
         [] { return std::unique_ptr<VM_CONTROLLER>(new vboxmanage::VBOX_VM()); }, true},
        {"qemu", "QEMU", probe_qemu,
         [] { return std::unique_ptr<VM_CONTROLLER>(new qemu::VBOX_VM()); }},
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
    // Keeps names unique. A replaced row moves to the end: registering "virtualbox" again puts it
    // behind "qemu", which then becomes the default.
    unregister_backend(row.name);
    table().push_back(std::move(row));
}

void unregister_backend(const std::string& name) {
    std::vector<BACKEND>& rows = table();
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->name == name) {
            rows.erase(it);
            // Erasing invalidates the iterator, so the loop must end here; unique names mean there
            // is no second match to look for.
            return;
        }
    }
}

bool parse_hypervisor_choice(const std::string& text, std::string& choice) {
    std::string t;
    for (char c : text) {
        // Drops white space inside the word as well as around it, so " Q emu" becomes "qemu".
        if (!isspace(static_cast<unsigned char>(c))) t += static_cast<char>(tolower(c));
    }
    // An empty word is accepted and stands for the default. On a refusal choice keeps its former
    // value.
    if (!t.empty() && t != "auto" && !find_backend(t)) return false;
    choice = t;
    return true;
}

std::string hypervisor_words() {
    std::vector<std::string> words = {"auto"};
    for (const BACKEND& row : table()) words.push_back(row.name);
    std::string text;
    for (size_t i = 0; i < words.size(); ++i) {
        // The last word is joined by "and": the built-in rows give "auto, virtualbox and qemu".
        if (i) text += i + 1 == words.size() ? " and " : ", ";
        text += words[i];
    }
    return text;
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
            // The first hypervisor element wins. A file that cannot be opened, another root
            // element or no such element gives an empty string.
            if (xp.at_tag && xp.parse_string("hypervisor", value)) break;
        }
    }
    fclose(f);
    return value;
}

BACKEND_CHOICE choose_backend(const std::string& choice) {
    BACKEND_CHOICE chosen;
    chosen.row = find_backend(choice);
    if (choice == "auto") {
        for (const BACKEND& candidate : table()) {
            const HOST_PROBE p = candidate.probe ? candidate.probe() : HOST_PROBE();
            // Rows that were passed over are kept with their answers so that the caller can log
            // why.
            chosen.asked.emplace_back(&candidate, p);
            if (p.fit == HOST_FIT::CAN_RUN) {
                chosen.row = &candidate;
                break;
            }
        }
    }
    // No row fits: the default's own detection then fails the task as it
    // would without a choice.
    if (!chosen.row) chosen.row = &table().front();
    return chosen;
}

std::unique_ptr<VM_CONTROLLER> make_controller(const std::string& choice) {
    const BACKEND_CHOICE chosen = choose_backend(choice);
    for (const auto& asked : chosen.asked) {
        // Only "auto" fills this list, so a backend chosen by name or by default gets no such
        // line.
        if (asked.second.fit != HOST_FIT::BROKEN) continue;
        vboxlog_msg("Detected: Hypervisor %s is installed but cannot be used (%s)",
                    asked.first->display.c_str(), asked.second.reason.c_str());
    }
    const char* how = choice.empty() ? "default" : choice.c_str();
    vboxlog_msg("Detected: Hypervisor %s (%s)", chosen.row->display.c_str(), how);
    return chosen.row->make();
}
