// The commands of the VBoxManage simulator: one function per command word,
// found through a table, each working on the registry of one call under the
// registry lock and printing through the call's Output. Shared helpers for
// option parsing and the common errors live here too. Used by one call at a
// time; no state outside the Call.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "output.h"
#include "registry.h"

namespace vbsim {

// One call of the simulator after "-q": args[0] is the command word.
struct Call {
    std::vector<std::string> args;
    Store& store;
    Output& out;
    // Extra VM log lines from the fault file (startvm).
    std::vector<std::string> vm_log_lines;
    // startvm: the VM fails to power up with this line in its log...
    bool vm_fail = false;
    std::string vm_fail_text;
    // ...or the start fails with this error after its log was written.
    bool start_error = false;
    SimError start_error_value;
};

using CommandFn = int (*)(Call&);

struct CommandEntry {
    const char* word;
    CommandFn fn;
    bool changes;  // a successful call changes the registry (service log line)
};

// The entry of a command word, or null for an unknown one.
const CommandEntry* find_command(const std::string& word);

// Options of the form "--name value", "--name=value" or a flag "--name".
struct OptionDef {
    const char* name;
    bool takes_value;
};
using OptionList = std::vector<std::pair<std::string, std::string>>;
// Parses args[start...]; an unknown option or a missing value prints a
// syntax error and is false with *rc = 1. Words that are not options are
// refused too unless `positional` collects them.
bool parse_options(Call& c, size_t start, const std::vector<OptionDef>& defs, OptionList* opts,
                   int* rc, std::vector<std::string>* positional = nullptr);
bool has_option(const OptionList& opts, const std::string& name);
std::string option_value(const OptionList& opts, const std::string& name,
                         const std::string& fallback = "");

// The VM named by args[index] (name or uuid). A missing word is a syntax
// error, an unknown VM the not-found error; both null with *rc = 1.
Machine* require_vm(Call& c, size_t index, int* rc);
int vm_not_found(Call& c, const std::string& key);
// The error for a VM in the wrong state.
int invalid_state(Call& c, const std::string& message, const std::string& component = "Machine");
int fail(Call& c, uint32_t code, const std::string& message, const std::string& component,
         const std::string& context, const std::string& source);
// Quotes a value for machine-readable output: backslash, quote and newline
// escaped.
std::string mr_quote(const std::string& value);
// A file name made from a VM name: "/" replaced, "." and ".." avoided.
std::string file_name_for(const std::string& name);
// The default folder for VMs created without --basefolder.
std::string default_machine_folder(const Store& store);
// Deletes a VM's folder contents that belong to it: logs, saved state,
// snapshot folder; and the folder when it is left empty.
void delete_vm_files(const Machine& vm);

// Commands.
int cmd_version(Call& c);
int cmd_list(Call& c);
int cmd_showvminfo(Call& c);
int cmd_showhdinfo(Call& c);
int cmd_createvm(Call& c);
int cmd_registervm(Call& c);
int cmd_unregistervm(Call& c);
int cmd_modifyvm(Call& c);
int cmd_sharedfolder(Call& c);
int cmd_bandwidthctl(Call& c);
int cmd_storagectl(Call& c);
int cmd_storageattach(Call& c);
int cmd_closemedium(Call& c);
int cmd_startvm(Call& c);
int cmd_controlvm(Call& c);
int cmd_debugvm(Call& c);
int cmd_snapshot(Call& c);
int cmd_sim_shutdown(Call& c);

// Kills the VM process of `vm` (running, paused or stuck) and waits for it
// to end; the VM's state is left to the caller.
void kill_vm_process(Machine& vm);

}  // namespace vbsim
