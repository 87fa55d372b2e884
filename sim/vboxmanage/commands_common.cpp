/*
 * Turns a command word into its function by scanning a constant table, and holds the steps the
 * commands share. A command typically resolves its VM with require_vm, reads its options with
 * parse_options and then acts. Both helpers print the error themselves and leave the exit code in
 * *rc, so the caller just returns it. Errors other than syntax errors are built in fail, which
 * fills a SimError and hands it to the call's Output.
 */
#include "commands.h"

#include <unistd.h>

#include <cstring>

#include "sim_text.h"

namespace vbsim {

namespace {

// Two words, showhdinfo and showmediuminfo, lead to the same function. The last column is false
// for the commands that only report, and for debugvm.
constexpr CommandEntry kCommands[] = {
    {"--version", cmd_version, false},
    {"list", cmd_list, false},
    {"showvminfo", cmd_showvminfo, false},
    {"showhdinfo", cmd_showhdinfo, false},
    {"showmediuminfo", cmd_showhdinfo, false},
    {"createvm", cmd_createvm, true},
    {"registervm", cmd_registervm, true},
    {"unregistervm", cmd_unregistervm, true},
    {"modifyvm", cmd_modifyvm, true},
    {"sharedfolder", cmd_sharedfolder, true},
    {"bandwidthctl", cmd_bandwidthctl, true},
    {"storagectl", cmd_storagectl, true},
    {"storageattach", cmd_storageattach, true},
    {"closemedium", cmd_closemedium, true},
    {"startvm", cmd_startvm, true},
    {"controlvm", cmd_controlvm, true},
    {"debugvm", cmd_debugvm, false},
    {"snapshot", cmd_snapshot, true},
    {"--sim-shutdown", cmd_sim_shutdown, true},
};

const OptionDef* find_def(const std::vector<OptionDef>& defs, const std::string& name) {
    for (const OptionDef& s : defs) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

}  // namespace

const CommandEntry* find_command(const std::string& word) {
    for (const CommandEntry& e : kCommands) {
        if (word == e.word) return &e;
    }
    return nullptr;
}

// Clears opts but not positional, which is appended to. After a failure opts can still hold the
// options read before the bad word, so callers must stop on false.
bool parse_options(Call& c, size_t start, const std::vector<OptionDef>& defs, OptionList* opts,
                   int* rc, std::vector<std::string>* positional) {
    opts->clear();
    for (size_t i = start; i < c.args.size(); ++i) {
        const std::string& a = c.args[i];
        // A lone "-" or an empty word counts as positional, not as an option.
        if (a.size() < 2 || a[0] != '-') {
            if (positional) {
                positional->push_back(a);
                continue;
            }
            *rc = c.out.syntax("Invalid parameter '" + a + "'");
            return false;
        }
        std::string name = a;
        std::string value;
        bool inline_value = false;
        size_t eq = a.find('=');
        // Splits at the first "=", so "--name=a=b" gives the name "--name" and the value "a=b".
        if (eq != std::string::npos && a.compare(0, 2, "--") == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const OptionDef* def = find_def(defs, name);
        if (!def) {
            *rc = c.out.syntax("Unknown option: " + name);
            return false;
        }
        if (def->takes_value && !inline_value) {
            if (i + 1 >= c.args.size()) {
                *rc = c.out.syntax("Missing argument to '" + name + "'");
                return false;
            }
            // The next word is taken whatever it looks like: "--name --register" names the VM
            // "--register".
            value = c.args[++i];
        } else if (!def->takes_value && inline_value) {
            *rc = c.out.syntax("Option " + name + " takes no value");
            return false;
        }
        opts->emplace_back(name, value);
    }
    return true;
}

bool has_option(const OptionList& opts, const std::string& name) {
    for (const auto& o : opts) {
        if (o.first == name) return true;
    }
    return false;
}

// The last occurrence wins when an option is repeated, and an option given with an empty value
// yields "" rather than the fallback.
std::string option_value(const OptionList& opts, const std::string& name,
                         const std::string& fallback) {
    std::string v = fallback;
    for (const auto& o : opts) {
        if (o.first == name) v = o.second;
    }
    return v;
}

int fail(Call& c, uint32_t code, const std::string& message, const std::string& component,
         const std::string& context, const std::string& source) {
    SimError e;
    e.code = code;
    e.component = component;
    e.message = message;
    e.context = context;
    e.source = source;
    return c.out.error(e);
}

int vm_not_found(Call& c, const std::string& key) {
    return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                "Could not find a registered machine named '" + key + "'", "VirtualBox",
                "FindMachine(" + c.args[0] + ")", "Misc");
}

// On success *rc is left untouched. The pointer refers to an element of the registry's VM vector,
// so adding or erasing a VM makes it invalid.
Machine* require_vm(Call& c, size_t index, int* rc) {
    if (index >= c.args.size()) {
        *rc = c.out.syntax("Missing the name or UUID of a virtual machine; usage: VBoxManage " +
                           c.args[0] + " <uuid|vmname> ...");
        return nullptr;
    }
    Machine* vm = c.store.find_vm(c.args[index]);
    if (!vm) *rc = vm_not_found(c, c.args[index]);
    return vm;
}

int invalid_state(Call& c, const std::string& message, const std::string& component) {
    return fail(c, VBOX_E_INVALID_VM_STATE, message, component, c.args[0] + " state check", "Misc");
}

std::string mr_quote(const std::string& value) {
    std::string out = "\"";
    for (char ch : value) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// ".." becomes "__" and "a/b" becomes "a_b", so two different VM names can map to one file name.
std::string file_name_for(const std::string& name) {
    if (name == "." || name == "..") return std::string(name.size(), '_');
    std::string out = name;
    for (char& ch : out) {
        if (ch == '/') ch = '_';
    }
    return out;
}

std::string default_machine_folder(const Store& store) { return store.home() + "/Machines"; }

void delete_vm_files(const Machine& vm) {
    remove_tree(vm.log_folder());
    remove_tree(vm.folder() + "/Snapshots");
    unlink(vm.position_file().c_str());
    unlink(vm.cfg_file.c_str());
    // Comes last because rmdir removes only an empty folder; if other files are still in it, the
    // call fails and the folder stays.
    rmdir(vm.folder().c_str());
}

}  // namespace vbsim
