// The cost of one supervision poll: the wall time of poll(true) on a
// running VM whose VBox.log holds 2 MB (the state query plus the log tail
// and the guest log relay read from it), against the bare state query that
// the poll is built around: the simulator's `showvminfo` started directly
// through the real executor, in the same run. The two are measured in
// alternating rounds so that drift in the host's load hits both alike.
// Before every call of either kind the log grows by one line, a guest log
// line every tenth time, as a running VM's log does, so that the poll's
// incremental copy and its relay of new guest lines are exercised; the bare
// side pays for the same appends.
// Prints both per-call times, the ratio and the goal (at most 1.3), and
// min / median / max of the ratio over the rounds; the figure is reported,
// not asserted.
//
// Runs against the VBoxManage simulator of the build (its directory is a
// compile definition) in a temporary home and slot that are removed at the
// end, together with the VM process.
//
// Usage: bench_poll [--calls N]   (N calls of each kind, default 400)

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"
#include "command_runner.h"
#include "vbox_vboxmanage.h"

#ifndef VBOXMANAGE_SIM_DIR
#error "VBOXMANAGE_SIM_DIR must name the directory of the VBoxManage simulator"
#endif

using namespace bench;

namespace {

constexpr const char* VM = "tavro_bench0123456789";
constexpr size_t LOG_BYTES = 2 * 1024 * 1024;
constexpr int ROUNDS = 10;

// One simulator call; its output in `output`. True when it printed no
// failure code.
bool run_tool(const std::vector<std::string>& args, std::string& output) {
    std::vector<std::string> argv = {"VBoxManage", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    SPAWN_EXECUTOR executor;
    COMMAND_OUTCOME outcome = executor.execute(argv, output, 120);
    return outcome.outcome == RUN_OUTCOME::FINISHED && output.find("(0x") == std::string::npos &&
           output.find("error:") == std::string::npos;
}

// A registered VM in the slot with an idle guest, started; false (with a
// message) when any step fails.
bool start_vm(const std::string& slot) {
    if (!write_text(slot + "/vm_image.vdi", "log bench guest up\n", "w")) return false;
    const std::vector<std::vector<std::string>> steps = {
        {"createvm", "--name", VM, "--basefolder", slot, "--ostype", "Linux26", "--register"},
        {"storagectl", VM, "--name", "Hard Disk Controller", "--add", "sata"},
        {"storageattach", VM, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--medium", slot + "/vm_image.vdi"},
        {"startvm", VM, "--type", "headless"},
    };
    for (const std::vector<std::string>& step : steps) {
        std::string output;
        if (!run_tool(step, output)) {
            fprintf(stderr, "bench_poll: %s failed:\n%s", step[0].c_str(), output.c_str());
            return false;
        }
    }
    return true;
}

// The VM's log grown to 2 MB of ordinary lines with a guest line now and
// then, stamped after what the VM process wrote; its process id, or 0 when
// the log never named one.
int grow_vm_log(const std::string& slot) {
    const std::string log = slot + "/" + VM + "/Logs/VBox.log";
    int pid = 0;
    for (int i = 0; i < 100 && pid == 0; ++i) {
        std::string text = read_text(log);
        size_t at = text.find("Process ID: ");
        if (at != std::string::npos) pid = atoi(text.c_str() + at + 12);
        if (pid == 0) usleep(50 * 1000);
    }
    if (pid == 0) return 0;
    std::string filler;
    char line[160];
    for (int i = 0; filler.size() < LOG_BYTES; ++i) {
        int seconds = 10 + i / 100;
        if (i % 50 == 0) {
            snprintf(line, sizeof line, "%02d:%02d:%02d.%06d Guest Log: progress line %d\n",
                     seconds / 3600, seconds / 60 % 60, seconds % 60, i % 1000000, i);
        } else {
            snprintf(line, sizeof line,
                     "%02d:%02d:%02d.%06d PGM: periodic device statistics, entry %d, all "
                     "within bounds\n",
                     seconds / 3600, seconds / 60 % 60, seconds % 60, i % 1000000, i);
        }
        filler += line;
    }
    return write_text(log, filler, "a") ? pid : 0;
}

// Appends one line to the VM log: a guest log line when `n` is a multiple
// of 10, stamped after everything written before it.
void append_log_line(int fd, int n) {
    char line[160];
    const int seconds = 20000 + n / 10;
    int len;
    if (n % 10 == 0) {
        len = snprintf(line, sizeof line, "%02d:%02d:%02d.%06d Guest Log: bench line %d\n",
                       seconds / 3600, seconds / 60 % 60, seconds % 60, n % 1000000, n);
    } else {
        len = snprintf(line, sizeof line,
                       "%02d:%02d:%02d.%06d PGM: periodic device statistics, entry %d\n",
                       seconds / 3600, seconds / 60 % 60, seconds % 60, n % 1000000, n);
    }
    if (write(fd, line, static_cast<size_t>(len)) != len) perror("bench_poll: append");
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

int parse_calls(int argc, char** argv) {
    int calls = 400;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc) {
            calls = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--calls N]\n", argv[0]);
            exit(2);
        }
    }
    if (calls < ROUNDS) {
        fprintf(stderr, "%s: --calls must be at least %d\n", argv[0], ROUNDS);
        exit(2);
    }
    return calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = parse_calls(argc, argv);
    const int per_round = calls / ROUNDS;

    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_poll.XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("mkdtemp");
        return 1;
    }
    const std::string slot = dir + "/slot";
    const std::string home = dir + "/vbox";
    mkdir(slot.c_str(), 0755);
    mkdir(home.c_str(), 0755);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    put_first_on_path(VBOXMANAGE_SIM_DIR);

    int status = 1;
    int pid = 0;
    if (chdir(slot.c_str()) == 0 && start_vm(slot) && (pid = grow_vm_log(slot)) != 0) {
        vboxmanage::VBOX_VM vm;
        vm.vm_master_name = VM;
        vm.vm_name = VM;
        vm.vm_pid = pid;
        // The wrapper's own log (the guest lines it relays among them) goes
        // to a file of the slot while it is measured, as under the client.
        fflush(stderr);
        const int saved_stderr = dup(2);
        const int log_fd = open((slot + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log_fd >= 0) {
            dup2(log_fd, 2);
            close(log_fd);
        }
        // The first polls copy the whole log and relay its guest lines once;
        // supervision pays that only at the start.
        for (int i = 0; i < 3; ++i) vm.poll(true);

        const std::vector<std::string> query = {"VBoxManage", "-q", "showvminfo", VM,
                                                "--machinereadable"};
        SPAWN_EXECUTOR executor;
        std::string output;
        double poll_seconds = 0;
        double bare_seconds = 0;
        const std::string log = slot + "/" + VM + "/Logs/VBox.log";
        const int vm_log_fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        int line = 0;
        std::vector<double> round_ratios;
        for (int round = 0; round < ROUNDS && vm_log_fd >= 0; ++round) {
            double start = monotonic_now();
            for (int i = 0; i < per_round; ++i) {
                append_log_line(vm_log_fd, line++);
                vm.poll(true);
            }
            double middle = monotonic_now();
            for (int i = 0; i < per_round; ++i) {
                append_log_line(vm_log_fd, line++);
                executor.execute(query, output, 120);
            }
            double end = monotonic_now();
            poll_seconds += middle - start;
            bare_seconds += end - middle;
            if (end > middle) round_ratios.push_back((middle - start) / (end - middle));
        }
        const int measured = per_round * ROUNDS;
        if (vm_log_fd >= 0) close(vm_log_fd);
        fflush(stderr);
        if (saved_stderr >= 0) {
            dup2(saved_stderr, 2);
            close(saved_stderr);
        }
        if (vm_log_fd < 0) {
            fprintf(stderr, "bench_poll: cannot append to %s\n", log.c_str());
        } else if (!vm.online) {
            fprintf(stderr, "bench_poll: the VM was not seen running\n");
        } else {
            double poll_ms = poll_seconds / measured * 1e3;
            double bare_ms = bare_seconds / measured * 1e3;
            printf("bench_poll: %d calls each, VM log %zu bytes growing a line per call\n",
                   measured, LOG_BYTES);
            printf("  poll(true)          %8.3f ms per call\n", poll_ms);
            printf("  bare showvminfo     %8.3f ms per call\n", bare_ms);
            printf("  ratio               %8.3f (goal: at most 1.3)\n", poll_ms / bare_ms);
            std::sort(round_ratios.begin(), round_ratios.end());
            if (!round_ratios.empty()) {
                printf("  ratio per round     %.3f / %.3f / %.3f (min / median / max over %zu)\n",
                       round_ratios.front(), round_ratios[round_ratios.size() / 2],
                       round_ratios.back(), round_ratios.size());
            }
            status = 0;
        }
    }

    std::string output;
    run_tool({"--sim-shutdown"}, output);
    if (chdir("/") != 0) perror("chdir");
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
