#include "simulator.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "faults.h"
#include "output.h"
#include "registry.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// Reports a failure of the simulator itself in the form of a command error, and passes on the
// status from out.error() so that callers can return it directly.
int internal_error(Output& out, const std::string& message) {
    SimError e;
    e.code = E_FAIL;
    e.message = message;
    e.context = "simulator";
    return out.error(e);
}

// The word a fault rule's ":" part is matched against: for list,
// sharedfolder and closemedium the word after the command, for the others
// the word after the VM name.
std::string sub_word(const std::vector<std::string>& args) {
    // args must not be empty, which run_simulator() checks first. For "controlvm vm1 poweroff" the
    // index is 2 and the word "poweroff"; for "list -l vms" the option is skipped and the word is
    // "vms".
    const std::string& cmd = args[0];
    size_t index = cmd == "list" || cmd == "sharedfolder" || cmd == "closemedium" ? 1 : 2;
    if (cmd == "list") {
        while (index < args.size() && args[index].size() > 1 && args[index][0] == '-') ++index;
    }
    return index < args.size() ? args[index] : "";
}

// One line of the faults log for a rule applied to a call: the wall time,
// the pid, the rule's line number in the fault file, its action and
// argument, then the call's arguments (without "-q"), tab separated.
std::string faults_log_line(const FaultRule& r, const std::vector<std::string>& args) {
    // Only numbers go through the fixed buffer; texts of unknown length are appended to the string
    // below.
    char head[96];
    snprintf(head, sizeof head, "%.6f\t%ld\t%zu\t", wall_now(), static_cast<long>(getpid()),
             r.line + 1);
    std::string line = head + escape_log_arg(r.action) + "\t" + escape_log_arg(r.argument);
    for (const std::string& a : args) line += "\t" + escape_log_arg(a);
    return line + "\n";
}

// Reads the fault file and takes the rules for this call; false (with the
// error printed) when the file is malformed. The rate rules' generator
// lives in "sim-faults.state" beside it; every rule applied is appended to
// "sim-faults.log", so tests can count what was injected (a hung call
// leaves no line in the calls log).
bool apply_fault_file(const std::string& home, const std::vector<std::string>& args,
                      FaultEffects* fx, Output& out, int* rc) {
    std::string path = home + "/sim-faults.txt";
    std::string text;
    // A fault file that cannot be read means no faults, so a home without one behaves normally.
    if (!read_file(path, &text)) return true;
    FaultFile file;
    std::string why;
    if (!parse_faults(text, &file, &why)) {
        *rc = internal_error(out, "The fault file " + path + " is malformed: " + why);
        return false;
    }
    const std::string state_path = home + "/sim-faults.state";
    std::string state;
    if (!read_file(state_path, &state)) state.clear();
    FaultRandom random = parse_fault_random(state, file.seed);
    // Remembered so that the state file is written only when choosing the rules used up random
    // numbers.
    const uint64_t draws = random.draws;
    bool changed = false;
    *fx = select_faults(file, args[0], sub_word(args), &random, &changed);
    // Saved while the registry lock is held, so the next call chooses from the changed rules.
    if (changed) write_file_atomic(path, format_faults(file));
    if (random.draws != draws) write_file_atomic(state_path, format_fault_random(random));
    std::string log;
    for (size_t i : fx->applied) log += faults_log_line(file.rules[i], args);
    if (!log.empty()) append_file(home + "/sim-faults.log", log);
    return true;
}

// Builds the error without printing it: run_simulator() either reports it at once or hands it to
// startvm through Call.
SimError fault_error(const FaultRule& r, const std::string& command) {
    SimError e;
    e.code = r.code;
    e.name = r.code_name;
    e.message = "The call '" + command + "' failed";
    e.context = command;
    return e;
}

// The result of the append is ignored, so a log that cannot be written does not fail a call that
// has succeeded.
void service_log(const std::string& home, const std::vector<std::string>& args) {
    std::string line = wall_stamp(wall_now()) + " " + std::to_string(getpid());
    for (const std::string& a : args) line += " " + escape_log_arg(a);
    append_file(home + "/VBoxSVC.log", line + "\n");
}

// The block that the real tool prints on its output, before anything else,
// on a Linux host whose kernel driver is not loaded: the wording of 5.2 and
// later, or with "old" the earlier one.
std::string kernel_driver_warning(const std::string& which) {
    if (which == "old") {
        return "WARNING: The character device /dev/vboxdrv does not exist.\n"
               "\n"
               "\t You will not be able to start VMs until this problem is fixed.\n";
    }
    return "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
           "         available for the current kernel (4.15.1-2-ARCH) or it failed to\n"
           "         load. Please recompile the kernel module and install it by\n"
           "\n"
           "           sudo /sbin/vboxconfig\n"
           "\n"
           "         You will not be able to start VMs until this problem is fixed.\n";
}

[[noreturn]] void hang_forever() {
    while (true) pause();
}

}  // namespace

// An empty variable counts as unset. An empty result means that neither variable helps, and
// run_simulator() then refuses the call.
std::string sim_home() {
    const char* home = getenv("VBOX_USER_HOME");
    if (home && *home) return home;
    const char* user = getenv("HOME");
    if (user && *user) return std::string(user) + "/.VirtualBox";
    return "";
}

// Only builds the line. Escaping the arguments keeps a tab inside one from looking like a
// separator, so the first four fields are the numbers and each later field is one argument.
std::string calls_log_line(double start, double duration, long pid, int status,
                           const std::vector<std::string>& args) {
    char head[128];
    snprintf(head, sizeof head, "%.6f\t%.6f\t%ld\t%d", start, duration, pid, status);
    std::string line = head;
    for (const std::string& a : args) line += "\t" + escape_log_arg(a);
    return line + "\n";
}

int run_simulator(const std::vector<std::string>& all_args) {
    Output out;
    std::vector<std::string> args = all_args;
    while (!args.empty() && (args[0] == "-q" || args[0] == "--nologo")) args.erase(args.begin());
    if (args.empty()) {
        out.syntax("Usage: VBoxManage [-q] <command> [<arguments>]");
        return 1;
    }
    std::string home = sim_home();
    if (home.empty()) return internal_error(out, "Neither VBOX_USER_HOME nor HOME is set");
    if (int e = make_dirs(home)) {
        return internal_error(out, "Cannot create the home " + home + ": " + strerror(e));
    }
    RegistryLock lock(home);
    if (!lock.locked()) {
        return internal_error(out, "Cannot lock the registry of " + home + ": " +
                                       strerror(lock.error()));
    }
    FaultEffects fx;
    int rc = 0;
    if (args[0] != "--sim-shutdown" && !apply_fault_file(home, args, &fx, out, &rc)) return rc;
    const FaultRule& f = fx.primary;
    bool fault = fx.has_primary;
    bool start_error =
        fault && f.action == "code" && args[0] == "startvm" && !fx.vm_log_lines.empty();
    if (fault && f.action == "code" && !start_error) return out.error(fault_error(f, args[0]));
    if (fault && f.action == "output") {
        std::string text = decode_text(f.argument);
        if (text.empty() || text.back() != '\n') text += '\n';
        out.print(text);
        out.flush();
        return 0;
    }
    if (fault && (f.action == "delay" || f.action == "hang")) {
        lock.unlock();
        if (f.action == "hang") hang_forever();
        sleep_seconds(f.seconds);
        lock.lock();
        if (!lock.locked()) return internal_error(out, "Cannot lock the registry again");
    }
    if (fault && f.action == "warning") out.print(kernel_driver_warning(f.argument));
    const CommandEntry* entry = find_command(args[0]);
    if (!entry) {
        out.syntax("Unknown command: '" + args[0] + "'");
        out.flush();
        return 1;
    }
    Store store(home);
    std::string why;
    if (!store.load(&why)) return internal_error(out, why);
    Call call{args, store, out, fx.vm_log_lines, false, "", false, SimError()};
    if (fault && f.action == "vmfail") {
        call.vm_fail = true;
        call.vm_fail_text = decode_text(f.argument);
    }
    if (start_error) {
        call.start_error = true;
        call.start_error_value = fault_error(f, args[0]);
    }
    rc = entry->fn(call);
    if (int e = store.save(entry->changes)) {
        rc = internal_error(out, "Cannot write the registry of " + home + ": " + strerror(e));
    }
    if (rc == 0 && entry->changes) service_log(home, args);
    if (fault && f.action == "append") {
        std::string text = decode_text(f.argument);
        if (text.empty() || text.back() != '\n') text += '\n';
        out.print(text);
    }
    out.flush();
    if (fault && f.action == "exit") return f.status;
    return rc;
}

}  // namespace vbsim
