#include "vbox_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "api.h"
#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "procinfo.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

constexpr const char* TRACE_FILE = "vbox_trace.txt";
constexpr const char* REPLAY_FILE = "vbox_replay.txt";

constexpr const char* SESSION_LOCKED_MARK = "Another VirtualBox management";
constexpr const char* SESSION_LOCKED_NOTES =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. TAVRO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
constexpr const char* SERVICE_UNAVAILABLE_MARK = "Unable to communicate with VirtualBox";
constexpr const char* SERVICE_UNAVAILABLE_NOTES =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
    "be reinstalled.\n\n";

constexpr int MAX_RETRIES = 5;  // six attempts in all

// Strictly greater, compared as (major, minor, release).
bool version_newer(int have_major, int have_minor, int have_release, int major, int minor,
                   int release) {
    if (have_major != major) return have_major > major;
    if (have_minor != minor) return have_minor > minor;
    return have_release > release;
}

// Appends `text` to the slot file `name` in one write, so a record is
// complete once the call returns. A file that cannot be opened is skipped.
void append_record(const char* name, const std::string& text) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string local_time_text() {
    char buf[64] = "";
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

// The tool's own error block is its lines that start with the tool's name
// and ": error:" ("VBoxManage: error: ...", on Windows hosts
// "VBoxManage.exe: error: ..."). Everything else in the output may be text
// that the tool echoes from a VM's settings (its description holds the
// task's name), which must never decide the result.
//
// The output is scanned in place, without copying a line: only the lines
// that hold ": error:" are looked at, so that an answer without an error
// (the state query of every pass) costs one search of its text. Calls `each`
// with every error line in order (without its line feed) until it returns
// true; true when it did.
template <class EACH>
bool find_error_line(std::string_view output, EACH each) {
    static constexpr std::string_view MARK = ": error:";
    size_t from = 0;
    for (;;) {
        const size_t at = output.find(MARK, from);
        if (at == std::string_view::npos) return false;
        const size_t nl = output.rfind('\n', at);
        const size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
        size_t end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        // The first ": error:" of the line decides what stands before it.
        const std::string_view program = output.substr(begin, at - begin);
        if ((program == "VBoxManage" || program == "VBoxManage.exe") &&
            each(output.substr(begin, end - begin))) {
            return true;
        }
        if (end == output.size()) return false;
        from = end + 1;
    }
}

// The hexadecimal code that follows the first "(0x" in `text` from `from`;
// false when there is none. Text that is no number gives 0; a code wider
// than 32 bits still marks a failure.
bool code_after(std::string_view text, size_t from, int& rc) {
    size_t at = text.find("(0x", from);
    if (at == std::string_view::npos) return false;
    unsigned long long v = 0;
    for (size_t i = at + 3; i < text.size(); i++) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            break;
        }
        v = v * 16 + static_cast<unsigned>(digit);
        if (v > 0xFFFFFFFFull) {
            v = 0xFFFFFFFFull;
            break;
        }
    }
    rc = static_cast<int>(static_cast<unsigned int>(v));
    return true;
}

// The code of a "Details: code NAME (0x...)" error line; false when the
// line is none.
bool details_code(std::string_view line, int& rc) {
    size_t at = line.find("Details: code ");
    return at != std::string_view::npos && code_after(line, at, rc);
}

bool mentions_unavailable(std::string_view line) {
    return line.find("RPC_S_SERVER_UNAVAILABLE") != std::string_view::npos;
}

}  // namespace

bool vbm_error_lines_contain(const std::string& output, const char* text) {
    return find_error_line(output, [text](std::string_view line) {
        return line.find(text) != std::string_view::npos;
    });
}

int vbm_result_from_output(const std::string& output) {
    // Only the tool's error lines count. Of those, the "Details: code" line
    // names the failure of the call; an earlier "(0x" may be another number,
    // such as the exit code of the VM's process in a failed start.
    int first = 0;
    bool have_first = false;
    bool unavailable = false;
    find_error_line(output, [&](std::string_view line) {
        int rc = 0;
        if (details_code(line, rc)) {
            first = rc;
            have_first = true;
            unavailable = unavailable || mentions_unavailable(line);
            return true;
        }
        if (!have_first) have_first = code_after(line, 0, first);
        if (mentions_unavailable(line)) unavailable = true;
        return false;
    });
    return unavailable ? RPC_S_SERVER_UNAVAILABLE_CODE : first;
}

namespace {

// How many pieces of `command` are the "VBoxManage -q" in front of its
// arguments, which decide the command's time bound: 2, or 0 when it has
// none.
size_t prefix_length(const VBOX_COMMAND& command) {
    const std::vector<VBOX_COMMAND::PIECE>& p = command.pieces();
    return p.size() >= 2 && p[0].text == "VBoxManage" && p[1].text == "-q" ? 2 : 0;
}

// The command's arguments without that prefix, for its messages.
VBOX_COMMAND without_prefix(const VBOX_COMMAND& command) {
    const std::vector<VBOX_COMMAND::PIECE>& p = command.pieces();
    VBOX_COMMAND rest;
    for (size_t i = prefix_length(command); i < p.size(); i++) {
        if (p[i].quoted) {
            rest.quoted(p[i].text);
        } else {
            rest.plain(p[i].text);
        }
    }
    return rest;
}

// Adds the explanation of a transient code to `notes` once per call;
// true when `rc` is one of the transient codes.
bool note_transient(int rc, std::string& notes) {
    const char* mark = nullptr;
    const char* text = nullptr;
    if (rc == VBOX_E_INVALID_OBJECT_STATE_CODE) {
        mark = SESSION_LOCKED_MARK;
        text = SESSION_LOCKED_NOTES;
    } else if (rc == RPC_E_SERVER_UNAVAILABLE_CODE) {
        mark = SERVICE_UNAVAILABLE_MARK;
        text = SERVICE_UNAVAILABLE_NOTES;
    } else {
        return false;
    }
    if (notes.find(mark) == std::string::npos) notes += text;
    return true;
}

// The tool's first error message in `output`, without its "VBoxManage:
// error: " in front; else the first line that is not blank.
std::string first_error_line(const std::string& output) {
    std::string first;
    size_t start = 0;
    while (start < output.size()) {
        size_t nl = output.find('\n', start);
        std::string line =
            output.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? output.size() : nl + 1;
        const std::string mark = "error: ";
        size_t at = line.find(mark);
        if (at != std::string::npos) return line.substr(at + mark.size());
        if (first.empty() && line.find_first_not_of(" \t\r") != std::string::npos) first = line;
    }
    return first;
}

std::string seconds_text(double seconds) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", seconds);
    return buf;
}

}  // namespace

VBOX_BASE::VBOX_BASE() {
    // The job record's own constructor has set its defaults; one more
    // clear() leaves it exactly as a freshly reset job.
    clear();
    current_cpu_time = 0.0;
    suspended = false;
    network_suspended = false;
    online = false;
    saving = false;
    restoring = false;
    crashed = false;
    register_only = false;
    rd_host_port = 0;
    headless = true;
    vm_pid = 0;
    tool_missing_said = false;
}

VBOX_BASE::~VBOX_BASE() { floppy.reset(); }

VM_OUTCOME VBOX_BASE::outcome_of(int result) const {
    switch (result) {
        case 0: return VM_OUTCOME::DONE;
        case VBOX_RETRY_LATER: return VM_OUTCOME::RETRY_LATER;
        case VBOX_REGISTERED_ONLY: return VM_OUTCOME::REGISTERED_ONLY;
        case VBOX_CHECKPOINT_SKIPPED: return VM_OUTCOME::CHECKPOINT_SKIPPED;
        case ERR_NOT_EXITED: return VM_OUTCOME::ALREADY_RUNNING;
        case ERR_INVALID_PARAM: return VM_OUTCOME::INCOMPLETE_VM;
        default: return VM_OUTCOME::FAILED;
    }
}

const char* VBOX_BASE::start_failure_note(VM_OUTCOME) const { return nullptr; }

int VBOX_BASE::run(bool do_restore_snapshot) {
    int rc = is_registered();
    // The service dropping out for a moment must not pass for a VM that
    // exists: a first start would then fail for good on a VM that is not
    // there. The query is asked again a few times before that.
    for (int attempt = 0; attempt < 5 && outcome_of(rc) == VM_OUTCOME::SERVICE_FAILED; ++attempt) {
        tavro_sleep(1);
        rc = is_registered();
    }
    // A query killed at its time bound means the hypervisor hangs: every
    // further step would wait as long, so the task is retried later.
    if (outcome_of(rc) == VM_OUTCOME::RETRY_LATER) return rc;
    bool created = false;
    if (rc == ERR_NOT_FOUND) {
        if (is_vm_machine_configuration_available()) {
            rc = register_vm();
        } else {
            if (is_disk_image_registered()) {
                rc = deregister_stale_vm();
                if (rc) return rc;
            }
            rc = create_vm();
            created = rc == 0;
            // A creation cut short by a transient failure leaves a VM
            // registered without all of its settings or media, and the next
            // start would find it and boot it as it is (without its disk the
            // guest never runs). The temporary exit that follows must not keep
            // it: it is removed again, its media kept, so that the next start
            // creates it anew; not when the hypervisor no longer answers.
            if ((outcome_of(rc) == VM_OUTCOME::RETRY_LATER ||
                 outcome_of(rc) == VM_OUTCOME::UNMANAGEABLE) &&
                is_registered() == 0) {
                deregister_vm(false);
            }
        }
        if (rc) return rc;
    }
    if (register_only) {
        // A registration query that failed in another way than "not known"
        // leaves it open whether the hypervisor has the VM: it is asked once
        // more, and a VM it still does not confirm fails the run as a tool
        // that cannot be started does.
        if (rc != 0) rc = is_registered();
        return rc == 0 ? VBOX_REGISTERED_ONLY : ERR_FOPEN;
    }

    vm_name = vm_master_name;
    poll(false);
    if (online && poweroff()) return ERR_NOT_EXITED;
    // A VM created just now has no snapshot: restoring one would fail the
    // task for good, when the checkpoint claims progress that no VM of the
    // task holds any more (a damaged checkpoint, a VM removed by hand).
    if (do_restore_snapshot && created) {
        vboxlog_msg(
            "NOTE: The checkpoint records progress, but the VM was created anew; it "
            "starts from the beginning.");
    } else if (do_restore_snapshot) {
        rc = restore_snapshot();
        if (rc) return rc;
    }
    if (tavro_status.no_heartbeat || tavro_status.quit_request) return VBOX_RETRY_LATER;
    return start();
}

void VBOX_BASE::cleanup() {
    poweroff();
    deregister_vm(true);
    tavro_sleep(5.0);
}

bool VBOX_BASE::is_virtualbox_version_newer(int major, int minor, int release) {
    size_t at = virtualbox_version.find("(Version: ");
    if (at == std::string::npos) return false;
    int have_major, have_minor, have_release;
    if (sscanf(virtualbox_version.c_str() + at + strlen("(Version: "), "%d.%d.%d", &have_major,
               &have_minor, &have_release) != 3) {
        return false;
    }
    return version_newer(have_major, have_minor, have_release, major, minor, release);
}

bool is_tavro_client_version_newer(APP_INIT_DATA& aid, int major, int minor, int release) {
    return version_newer(aid.major_version, aid.minor_version, aid.release, major, minor, release);
}

bool VBOX_BASE::get_slot_directory(std::string& dir) {
    // A slot path has no length limit of its own: the buffer grows until
    // the whole path fits, so that no caller is left with a relative name.
    std::vector<char> buf(256);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) {
            dir.clear();
            return false;
        }
        buf.resize(buf.size() * 2);
    }
    dir = buf.data();
    return !dir.empty();
}

void VBOX_BASE::note_unleased_ports() {
    static bool told = false;
    if (told) return;
    told = true;
    vboxlog_msg(
        "WARNING: Host ports are not leased (%s); a task that starts at the same time "
        "may pick the same port.",
        port_leases.problem().c_str());
}

int VBOX_BASE::lease_free_host_port(int& port) {
    if (!port_leases.problem().empty()) note_unleased_ports();
    return port_leases.lease_free_port(port);
}

void VBOX_BASE::lease_host_ports() {
    std::vector<int> ports;
    if (pf_host_port) ports.push_back(pf_host_port);
    if (rd_host_port) ports.push_back(rd_host_port);
    for (const VBOX_PORT_FORWARD& pf : port_forwards) ports.push_back(pf.host_port);
    if (ports.empty()) return;
    if (!port_leases.problem().empty()) {
        note_unleased_ports();
        return;
    }
    for (int port : ports) {
        if (!port_leases.lease(port)) {
            vboxlog_msg("WARNING: Host port %d is leased by another task.", port);
        }
    }
}

std::string VBOX_BASE::slot_path(const std::string& name) {
    std::string dir;
    // Without a readable slot path the name relative to the working
    // directory still names the same file.
    if (!get_slot_directory(dir)) return name;
    return dir + "/" + name;
}

void VBOX_BASE::apply_vm_state(const std::string& state, const VM_STATE_FLAGS& flags,
                               bool log_state) {
    online = flags.online;
    saving = flags.saving;
    restoring = flags.restoring;
    suspended = flags.suspended;
    crashed = flags.crashed;
    if (!log_state) return;
    if (!online && !crashed) {
        vboxlog_msg("VM is no longer is a running state. It is in '%s'.", state.c_str());
    }
    if (state != logged_vm_state) {
        vboxlog_msg("VM state change detected. (old = '%s', new = '%s')", logged_vm_state.c_str(),
                    state.c_str());
        logged_vm_state = state;
    }
}

int VBOX_BASE::create_floppy_image() {
    floppy.reset(new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0));
    if (floppy->ready()) return 0;
    vboxlog_msg("Creating virtual floppy image failed.");
    vboxlog_msg("Error Code '%d' Error Message '%s'", floppy->error_code,
                floppy->error_text.c_str());
    return ERR_FWRITE;
}

double VBOX_BASE::get_vm_cpu_time() {
    if (vm_pid > 0) {
        double cpu = process_tree_cpu_time(vm_pid);
        if (cpu > current_cpu_time) current_cpu_time = cpu;
    }
    return current_cpu_time;
}

int VBOX_BASE::launch_vboxsvc() { return ERR_EXEC; }

int VBOX_BASE::launch_vboxvm() {
    std::vector<std::string> args;
    if (headless) {
        args = {"VboxHeadless.exe", "--startvm", vm_name, "--vrde", "config"};
    } else {
        args = {"VirtualBox.exe", "--startvm", vm_name, "--no-startvm-errormsgbox"};
    }
    std::string line;
    std::vector<char*> argv;
    for (std::string& a : args) {
        if (!line.empty()) line += ' ';
        line += a;
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    int pid = 0;
    int rc = run_program(nullptr, argv[0], static_cast<int>(args.size()), argv.data(), 0, pid);
    if (rc) {
        int err = errno;
        vboxlog_msg("Status Report: Launching virtualbox/vboxheadless failed!.");
        vboxlog_msg("        Error: %s (%d)", strerror(err), err);
        rc = ERR_FORK;
    } else {
        vm_pid = pid;
    }
    vbm_trace(line, std::string(), rc);
    return rc;
}

int VBOX_BASE::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item,
                         VBM_OPTIONS options) {
    VBOX_COMMAND full;
    full.plain("VBoxManage", "-q").append(command);
    command = std::move(full);
    // The line is shown only in the trace and in failure messages: a quiet
    // call that succeeds (the state query of every pass) never builds it.
    std::string line;
    auto command_line = [&]() -> const std::string& {
        if (line.empty()) line = command.line();
        return line;
    };

    std::string notes;
    double pause = 1.0;
    int rc = 0;
    for (int attempt = 0;; attempt++) {
        rc = vbm_popen_raw(command, output);
        if (options.log_trace) vbm_trace(command_line(), output, rc);
        if (rc == 0) return 0;

        bool timed_out = rc == VBOX_RETRY_LATER;
        if (timed_out) {
            notes += "The command was stopped after " +
                     seconds_text(vbm_time_limit(command, prefix_length(command))) +
                     " seconds without an end.\n\n";
        }
        bool transient = note_transient(rc, notes);
        if (transient && attempt > 0) pause *= 2;

        // A command that hung is not tried again: another try would most
        // likely hang as long, and the caller must hear of it at once.
        bool stop = timed_out || (!transient && !options.retry_failures) || attempt >= MAX_RETRIES;
        // A tool that is not there will not be there a second later.
        bool missing = rc == ERR_FOPEN && tool_missing_said;
        if (stop || missing) {
            if (options.log_error || timed_out) {
                std::string reason = first_error_line(output);
                if (!notes.empty()) output += "\nNotes:\n\n" + notes;
                vboxlog_msg("Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s", item ? item : "",
                            rc, command_line().c_str(), output.c_str());
                last_failure =
                    std::string(item ? item : "") + ": " + without_prefix(command).line();
                if (!reason.empty()) last_failure += ": " + reason;
            }
            return rc;
        }
        // A step that keeps its failures quiet keeps its retries quiet too.
        if (options.log_error) {
            vboxlog_msg("Hypervisor command failed in %s (%d); attempt %d of %d in %s s.",
                        item ? item : "", rc, attempt + 2, MAX_RETRIES + 1,
                        seconds_text(pause).c_str());
        }
        tavro_sleep(pause);
    }
}

namespace {

// What the wait hook of one hypervisor call needs, reached through one
// pointer so that the hook is held without an allocation.
struct CALL_WATCH {
    const VBOX_COMMAND* command;
    const std::function<void()>* while_waiting;
    bool long_call;
    bool said_slow;
};

// A call of any kind that runs past this is logged while it runs.
constexpr double kSlowCall = 10;

}  // namespace

int VBOX_BASE::vbm_popen_raw(VBOX_COMMAND& command, std::string& output) {
    output.clear();
    const size_t first = prefix_length(command);
    CALL_WATCH watch = {&command, &while_waiting, vbm_is_long_command(command, first), false};
    if (watch.long_call) vboxlog_msg("Hypervisor call begins: %s", command.line().c_str());
    COMMAND_WAIT_HOOK previous = set_command_wait_hook([w = &watch](double seconds) {
        if (!w->long_call && !w->said_slow && seconds >= kSlowCall) {
            w->said_slow = true;
            vboxlog_msg("Hypervisor call running for %.0f s: %s", seconds,
                        w->command->line().c_str());
        }
        if (*w->while_waiting) (*w->while_waiting)();
    });
    const double began = tavro_monotonic_time();
    COMMAND_OUTCOME outcome =
        command_executor().execute(command.arguments(), output, vbm_time_limit(command, first));
    const double took = tavro_monotonic_time() - began;
    set_command_wait_hook(std::move(previous));
    if (watch.long_call || watch.said_slow || took >= kSlowCall) {
        const int rc = outcome.outcome == RUN_OUTCOME::FINISHED    ? vbm_result_from_output(output)
                       : outcome.outcome == RUN_OUTCOME::TIMED_OUT ? VBOX_RETRY_LATER
                                                                   : ERR_FOPEN;
        vboxlog_msg("Hypervisor call ended after %.1f s (%d): %s", took, rc,
                    command.line().c_str());
    }
    switch (outcome.outcome) {
        case RUN_OUTCOME::SPAWN_FAILED:
            if (outcome.error_number == ENOENT && !command.empty() &&
                command.pieces()[0].text.find('/') == std::string::npos) {
                if (!tool_missing_said) {
                    const char* path = getenv("PATH");
                    vboxlog_msg("VBoxManage was not found on PATH (%s).", path ? path : "unset");
                }
                tool_missing_said = true;
            } else {
                vboxlog_msg("vbm_popen popen failed! (%d).", outcome.error_number);
            }
            return ERR_FOPEN;
        case RUN_OUTCOME::TIMED_OUT: return VBOX_RETRY_LATER;
        case RUN_OUTCOME::FINISHED: break;
    }
    return vbm_result_from_output(output);
}

COMMAND_OUTCOME VBOX_BASE::run_bounded(const std::vector<std::string>& argv, std::string& output,
                                       double time_limit) {
    COMMAND_WAIT_HOOK previous = set_command_wait_hook([this](double) {
        if (while_waiting) while_waiting();
    });
    COMMAND_OUTCOME outcome = command_executor().execute(argv, output, time_limit);
    set_command_wait_hook(std::move(previous));
    return outcome;
}

void VBOX_BASE::keep_status_flowing() {
    const double now = tavro_monotonic_time();
    if (now - status_kept_at_ < 1) return;
    status_kept_at_ = now;
    if (while_waiting) while_waiting();
}

void VBOX_BASE::vbm_trace(const std::string& command, const std::string& output, int result) {
    vbm_replay(command);
    char head[128];
    snprintf(head, sizeof head, "%s (%d): ", local_time_text().c_str(), static_cast<int>(getpid()));
    char code[32];
    snprintf(code, sizeof code, "%d", result);
    append_record(TRACE_FILE, std::string(head) + "\nCommand: " + command + "\nExit Code: " + code +
                                  "\nOutput:\n" + output + "\n");
}

void VBOX_BASE::vbm_replay(const std::string& command) {
    append_record(REPLAY_FILE, command + "\n");
}
