// Running VMs: startvm, controlvm, debugvm, and the test equipment's
// --sim-shutdown.
#include <fnmatch.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "commands.h"
#include "position.h"
#include "sim_text.h"
#include "vm_process.h"

namespace vbsim {

namespace {

// Starts the processes that stand for running machines, steers them with signals and keeps the
// machine records in step with them. A process is known by its pid together with its start time,
// and it reports back through the machine's position file. Starting goes in stages: spawn, record
// the pid, save the store, then release the guest. The control commands check syntax first, then
// the machine's state, and only then act. Only cmd_startvm saves the store itself, because its
// record must be on disk before the guest runs.
constexpr double kStartTimeout = 10;
// In seconds, like the others. When this wait runs out, save_state kills the process.
constexpr double kSaveTimeout = 60;
constexpr double kKillTimeout = 5;
// Running out of this wait is not an error; the pause or resume carries on regardless.
constexpr double kPauseTimeout = 2;

const char* kProgress = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// The medium at port 0, device 0 of the VM's first storage controller.
std::string boot_medium(const Machine& vm) {
    if (vm.controllers.empty()) return "";
    for (const Attachment& a : vm.attachments) {
        // The first controller is the one at index 0, and attachments refer to it by name. An
        // empty drive in that slot gives the same empty result as no attachment.
        if (a.controller == vm.controllers[0].name && a.port == 0 && a.device == 0) return a.medium;
    }
    return "";
}

// Only the folder named exactly "shared" is handed to the VM process; without one the path is
// empty.
std::string shared_folder_path(const Machine& vm) {
    for (const SharedFolder& s : vm.shared_folders) {
        if (s.name == "shared") return s.host_path;
    }
    return "";
}

// As the real tool reports a VM process that ended during its start: the
// process's exit code, "(0x1)" included, comes before the call's result on
// the details line, which hosts other than Windows name NS_ERROR_FAILURE.
int start_failed(Call& c, const Machine& vm, uint32_t code) {
    SimError e;
    e.code = code;
    if (code == E_FAIL) e.name = "NS_ERROR_FAILURE";
    e.component = "Machine";
    e.message = "The virtual machine '" + vm.name +
                "' has terminated unexpectedly during startup with exit code 1 (0x1).  More "
                "details may be available in '" +
                vm.log_folder() + "/VBox.log'";
    e.context = "LaunchVMProcess(" + vm.name + ")";
    e.source = "Misc";
    return c.out.error(e);
}

}  // namespace

// Ends the process at once, giving it no chance to record its position, and forgets it. The
// machine's state is left alone, so callers must set it afterwards. Without a live process it only
// clears the two fields.
void kill_vm_process(Machine& vm) {
    // The start time guards against a pid that the system has since given to another process. A
    // pid of 0 must not reach kill, which would then signal the caller's own process group.
    if (vm.pid > 0 && process_alive(vm.pid, vm.pid_start)) {
        kill(vm.pid, SIGKILL);
        wait_process_gone(vm.pid, vm.pid_start, kKillTimeout);
    }
    vm.pid = 0;
    vm.pid_start = 0;
}

int cmd_startvm(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    OptionList opts;
    if (!parse_options(c, 2, {{"--type", true}}, &opts, &rc)) return rc;
    // The session type is only checked for a known name; it is not passed on to the VM process.
    std::string type = option_value(opts, "--type", "gui");
    if (type != "headless" && type != "gui" && type != "separate" && type != "sdl") {
        return c.out.syntax("Invalid session type '" + type + "'");
    }
    if (!is_off_state(vm->state)) {
        return invalid_state(c, "The machine '" + vm->name + "' is already " + vm->state +
                                    " and cannot be started");
    }
    VmStart s;
    s.vm_name = vm->name;
    s.folder = vm->folder();
    s.script_path = boot_medium(*vm);
    s.shared_path = shared_folder_path(*vm);
    // Resuming needs both the saved state and a position file to continue from. If either is
    // missing, the guest starts from the beginning.
    s.resume = vm->state == "saved" && path_exists(vm->position_file());
    s.extra_log_lines = c.vm_log_lines;
    c.out.print("Waiting for VM \"" + vm->name + "\" to power on...\n");
    // A failure ordered for this call is played without spawning a process: the log is written as
    // if the machine had died, and the record keeps its state. If both kinds are set, the log gets
    // the extra text and start_error decides the reported error.
    if (c.vm_fail || c.start_error) {
        std::vector<std::string> lines = c.vm_log_lines;
        if (c.vm_fail) lines.push_back(c.vm_fail_text);
        write_failed_start_log(s, lines);
        if (c.start_error) return c.out.error(c.start_error_value);
        return start_failed(c, *vm, E_FAIL);
    }
    // A fresh start must not leave the position of an earlier run behind, as later commands would
    // read it as this guest's. A resume still needs the file.
    if (!s.resume) unlink(vm->position_file().c_str());
    VmLauncher launcher;
    if (launcher.spawn(s) != 0) return start_failed(c, *vm, E_FAIL);
    // Kept so that a failure below can put back the state the machine had, such as "saved" or
    // "poweroff".
    std::string before = vm->state;
    vm->pid = launcher.pid();
    vm->pid_start = launcher.start_time();
    c.store.set_state(*vm, "running");
    // The pid must be on record before the guest runs, so that no VM process
    // can outlive a starter that is killed from here on.
    if (c.store.save() != 0) {
        vm->pid = 0;
        c.store.set_state(*vm, before);
        return start_failed(c, *vm, E_FAIL);
    }
    // Lets the waiting guest go. If it does not come up in time, the process is killed before the
    // old state is put back, so that no guest runs on under a machine recorded as off.
    if (!launcher.release(kStartTimeout)) {
        kill_vm_process(*vm);
        c.store.set_state(*vm, before);
        return start_failed(c, *vm, E_FAIL);
    }
    c.out.print("VM \"" + vm->name + "\" has been successfully started.\n");
    return 0;
}

namespace {

// Waits until the VM process tells in its position file that its guest
// stands still (or runs again), so that what follows a pause (a snapshot, a
// CPU time reading) sees a guest that does nothing.
void wait_guest_paused(const Machine& vm, bool paused) {
    double end = mono_now() + kPauseTimeout;
    // Also stops when the process dies, since its file would then never change. A file that cannot
    // be read yet just leads to another try.
    while (mono_now() < end && process_alive(vm.pid, vm.pid_start)) {
        Position pos;
        if (read_position(vm.position_file(), &pos) && (pos.status == "paused") == paused) return;
        sleep_seconds(0.001);
    }
}

int save_state(Call& c, Machine& vm) {
    // A copy, because kill_vm_process sets vm.pid to 0.
    pid_t pid = vm.pid;
    // Asks the process to save and end. If it is stopped, this signal stays pending until the next
    // one lets it continue.
    kill(pid, SIGTERM);
    // Also a process stopped from outside gets to record its position.
    kill(pid, SIGCONT);
    bool ended = wait_process_gone(pid, vm.pid_start, kSaveTimeout);
    if (!ended) kill_vm_process(vm);
    Position pos;
    bool have = read_position(vm.position_file(), &pos);
    std::string state = "saved";
    // The guest may have ended by itself just before the request came.
    if (ended && have && pos.status == "poweroff") state = "poweroff";
    // A process that ended while its file still says, for example, "running" did not finish
    // saving, so the machine counts as aborted.
    if (ended && have && pos.status != "saved" && pos.status != "poweroff") state = "aborted";
    vm.pid = 0;
    vm.pid_start = 0;
    c.store.set_state(vm, state);
    c.out.print(kProgress);
    return 0;
}

}  // namespace

int cmd_controlvm(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    if (c.args.size() < 3) return c.out.syntax("Missing a controlvm subcommand");
    const std::string& sub = c.args[2];
    // Counts the command, the machine and the subcommand, plus a value for the two subcommands
    // that take one.
    size_t want_args = sub == "cpuexecutioncap" || sub == "setlinkstate1" ? 4 : 3;
    bool known = sub == "pause" || sub == "resume" || sub == "savestate" || sub == "poweroff" ||
                 sub == "cpuexecutioncap" || sub == "setlinkstate1";
    if (!known) return c.out.syntax("Invalid parameter '" + sub + "'");
    if (c.args.size() != want_args) {
        return c.out.syntax(c.args.size() < want_args ? "Missing argument to '" + sub + "'"
                                                      : "Unknown option: " + c.args[want_args]);
    }
    if (!is_running_like(vm->state)) {
        return invalid_state(c, "Machine '" + vm->name + "' is not currently running", "Console");
    }
    // A crashed guest can only be switched off.
    if (vm->state == "gurumeditation" && sub != "poweroff") {
        return invalid_state(c, "Machine '" + vm->name + "' is in a Guru Meditation", "Console");
    }
    if (sub == "poweroff") {
        kill_vm_process(*vm);
        // The position must go with the guest, so that nothing of this run remains to be read
        // later.
        unlink(vm->position_file().c_str());
        c.store.set_state(*vm, "poweroff");
        c.out.print(kProgress);
        return 0;
    }
    if (sub == "savestate") return save_state(c, *vm);
    if (sub == "pause" || sub == "resume") {
        bool pausing = sub == "pause";
        // Refuses a request that changes nothing: pausing a paused machine compares true with
        // true, resuming a running one false with false.
        if ((vm->state == "paused") == pausing) {
            return invalid_state(c,
                                 "Cannot " + sub + " the machine as it is " +
                                     (pausing ? "not running" : "not paused") +
                                     " (machine state: " + vm->state + ")",
                                 "Console");
        }
        // By default either signal would end a process, so this relies on the VM process handling
        // both. The state is recorded only after the wait below.
        kill(vm->pid, pausing ? SIGUSR1 : SIGUSR2);
        wait_guest_paused(*vm, pausing);
        c.store.set_state(*vm, pausing ? "paused" : "running");
        return 0;
    }
    const std::string& value = c.args[3];
    if (sub == "setlinkstate1") {
        if (value != "on" && value != "off")
            return c.out.syntax("Invalid link state '" + value + "'");
        // Changes the machine's record only, which showvminfo prints; no signal goes to the
        // process.
        vm->settings["cableconnected1"] = value;
        return 0;
    }
    long long cap = 0;
    if (!parse_int(value, &cap))
        return c.out.syntax("Invalid cpuexecutioncap argument '" + value + "'");
    // Text that is no number is a syntax error above, whereas a number out of range, such as 150,
    // is reported as an error of the machine. Both 1 and 100 are accepted.
    if (cap < 1 || cap > 100) {
        return fail(c, E_INVALIDARG, "Invalid CPU execution cap value " + value + " (1-100)",
                    "Machine", "COMSETTER(CPUExecutionCap)(" + value + ")", "ControlVM");
    }
    vm->settings["cpuexecutioncap"] = std::to_string(cap);
    return 0;
}

namespace {

// Tells whether the name fits at least one of the shell patterns separated by "|". No pattern at
// all fits everything.
bool pattern_matches(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    size_t start = 0;
    // Runs up to and including the end of the text, so "a|" yields "a" and then an empty pattern,
    // which fits only an empty name. After the last part start is size + 1, which ends the loop.
    while (start <= patterns.size()) {
        size_t bar = patterns.find('|', start);
        if (bar == std::string::npos) bar = patterns.size();
        if (fnmatch(patterns.substr(start, bar - start).c_str(), name.c_str(), 0) == 0) return true;
        start = bar + 1;
    }
    return false;
}

}  // namespace

int cmd_debugvm(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    if (c.args.size() < 3 || c.args[2] != "statistics") {
        return c.out.syntax(c.args.size() < 3 ? "Missing a debugvm subcommand"
                                              : "Invalid parameter '" + c.args[2] + "'");
    }
    OptionList opts;
    if (!parse_options(c, 3, {{"--pattern", true}, {"--descriptions", false}}, &opts, &rc))
        return rc;
    if (!is_running_like(vm->state)) {
        return invalid_state(c, "Machine '" + vm->name + "' is not currently running", "Console");
    }
    Position pos;
    // The figures come from the file that the VM process writes; the process itself is not asked.
    read_position(vm->position_file(), &pos);
    const std::pair<const char*, unsigned long long> counters[] = {
        {"/Devices/E1k0/ReceiveBytes", pos.received},
        {"/Devices/E1k0/TransmitBytes", pos.sent},
    };
    std::string pattern = option_value(opts, "--pattern");
    // The frame is printed even if no counter fits, which gives an empty but well-formed document
    // and still counts as success.
    c.out.print("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n");
    for (const auto& counter : counters) {
        if (!pattern_matches(pattern, counter.first)) continue;
        c.out.printf("<Counter c=\"%llu\" unit=\"bytes\" name=\"%s\"/>\n", counter.second,
                     counter.first);
    }
    c.out.print("</Statistics>\n");
    return 0;
}

int cmd_sim_shutdown(Call& c) {
    if (c.args.size() != 1) return c.out.syntax("Unknown option: " + c.args[1]);
    for (Machine& vm : c.store.reg().vms) {
        // Skips a machine only if it has neither a pid nor a running state, so a record in which
        // just one of the two is left over is cleared too.
        if (vm.pid == 0 && !is_running_like(vm.state)) continue;
        kill_vm_process(vm);
        unlink(vm.position_file().c_str());
        c.store.set_state(vm, "poweroff");
    }
    return 0;
}

}  // namespace vbsim
