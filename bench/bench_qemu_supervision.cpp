// The QEMU backend's supervision cost: corvane run by the client simulator
// with a job for QEMU (no duration; a VM whose firmware finds no system to
// boot and waits) for about N loop passes and then quit, against a
// reference in the same run: a minimal loop that sends one query-status a
// second over QMP to a QEMU of its own and reads the reply, for as many
// iterations. Both run at the same time. Prints the CPU time per pass of
// each and their ratio with its goal (at most 1.5); the figures are
// reported, not asserted.
//
// corvane's CPU time is every thread's time from /proc/<pid>/task/*/schedstat
// (nanoseconds), sampled until just before it exits, from the moment the
// loop starts (the checkpoint file appears just before its first pass) to
// the quit; its children (the image conversion) are not counted. The
// reference measures its own process CPU clock over its loop.
//
// Usage: bench_qemu_supervision [--passes N] [--runs K]   (N defaults to
// 60, or 15 when CORVANE_BENCH_QUICK is set to anything but 0; K to 1).
// With several runs, each run is printed and the summary gives the
// min / median / max of each figure. Needs qemu-system-x86_64
// and qemu-img on PATH; without them it says so and ends with 0.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ftw.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"

#if !defined(CORVANE_PATH) || !defined(CLIENT_SIM_PATH)
#error "CORVANE_PATH and CLIENT_SIM_PATH must name the built programs"
#endif

using namespace bench;

namespace {

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
}

bool on_path(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// Every live thread's time; `main_thread` gets the main thread's alone.
double threads_cpu(pid_t pid, double& main_thread) {
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(task_dir.c_str());
    if (!d) return -1;
    double total = 0;
    main_thread = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        double t = schedstat_seconds(task_dir + "/" + e->d_name + "/schedstat");
        if (t <= 0) continue;
        total += t;
        if (atoi(e->d_name) == pid) main_thread = t;
    }
    closedir(d);
    return total;
}

double process_cpu() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One line from `fd` (blocking), false at the end of the stream.
bool read_line(int fd, std::string& buffer, std::string& line) {
    for (;;) {
        size_t nl = buffer.find('\n');
        if (nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        buffer.append(buf, static_cast<size_t>(n));
    }
}

// The reference: a QEMU of its own, then `passes` query-status a second.
// Writes "<cpu seconds> <failed replies>" to `report`.
void reference_loop(const std::string& dir, int passes, int report) {
    const std::string sock = dir + "/ref.sock";
    std::string out;
    pid_t q = start_logged({"qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "64",
                            "-nodefaults", "-display", "none", "-daemonize", "-pidfile",
                            dir + "/ref.pid", "-qmp", "unix:" + sock + ",server=on,wait=off"},
                           dir + "/ref.log");
    wait_child(q);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    int failed = 0;
    std::string buffer, line;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failed = passes;
    const char caps[] = "{\"execute\":\"qmp_capabilities\"}\n";
    if (!failed) {
        read_line(fd, buffer, line);  // the greeting
        if (write(fd, caps, sizeof caps - 1) < 0) failed = passes;
        read_line(fd, buffer, line);
    }
    const double start = process_cpu();
    const char query[] = "{\"execute\":\"query-status\"}\n";
    for (int i = 0; i < passes && !failed; i++) {
        if (write(fd, query, sizeof query - 1) < 0) failed++;
        // Events may come before the reply.
        while (read_line(fd, buffer, line) && line.find("\"return\"") == std::string::npos) {
        }
        sleep_through(1.0);
    }
    const double used = process_cpu() - start;
    const char quit[] = "{\"execute\":\"quit\"}\n";
    if (write(fd, quit, sizeof quit - 1) < 0) failed++;
    close(fd);
    char msg[64];
    int len = snprintf(msg, sizeof msg, "%.6f %d\n", used, failed);
    if (write(report, msg, static_cast<size_t>(len)) < 0) _exit(1);
}

// One run's figures, in seconds per pass.
struct RUN {
    double corvane = 0, main_thread = 0, reference = 0;
};

// One measurement: corvane and the reference side by side for `passes`
// passes in a fresh directory. False (with the reason on stderr) when
// either side did not run.
bool measure_once(int passes, RUN& run) {
    const std::string dir = make_temp_dir("bench_qemu_supervision");
    if (dir.empty()) return false;
    const std::string slot = dir + "/slot";
    mkdir(slot.c_str(), 0755);
    write_text(
        dir + "/vbox_job.xml",
        "<vbox_job>\n  <hypervisor>qemu</hypervisor>\n  <memory_size_mb>64</memory_size_mb>\n"
        "  <enable_shared_directory/>\n</vbox_job>\n");
    pid_t mk = start_logged({"qemu-img", "create", "-q", "-f", "vdi", dir + "/vm_image.vdi", "16M"},
                            dir + "/img.log");
    wait_child(mk);

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    pid_t reference = fork();
    if (reference == 0) {
        close(pipe_fds[0]);
        reference_loop(dir, passes, pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);

    const std::string log = dir + "/client.log";
    const std::string at = std::to_string(passes) + ":quit";
    pid_t sim = start_logged({CLIENT_SIM_PATH, "--slot", slot, "--project-dir", dir + "/project",
                              "--job", dir + "/vbox_job.xml", "--image", dir + "/vm_image.vdi",
                              "--at-origin", "vbox_checkpoint.xml", "--at", at, "--timeout",
                              std::to_string(passes + 120), "--", CORVANE_PATH},
                             log);
    pid_t app = sim > 0 ? wait_for_pid_in_log(log, "starting ", "(pid ", 30) : -1;
    double at_loop = -1, last = -1, main_at_loop = 0, main_last = 0;
    const std::string checkpoint = slot + "/vbox_checkpoint.xml";
    while (app > 0) {
        double main_thread = 0;
        double cpu = threads_cpu(app, main_thread);
        if (cpu < 0) break;
        if (at_loop < 0 && access(checkpoint.c_str(), F_OK) == 0) {
            at_loop = cpu;
            main_at_loop = main_thread;
        }
        // The quit's own work (its power-off) is left out of the loop figure.
        if (read_text(slot + "/stderr.txt").find("Powering off VM.") != std::string::npos) break;
        last = cpu;
        main_last = main_thread;
        usleep(50 * 1000);
    }
    if (sim > 0) wait_child(sim);
    double reference_cpu = -1;
    int reference_failed = 0;
    char line[128] = "";
    ssize_t n = read(pipe_fds[0], line, sizeof line - 1);
    if (n > 0) {
        line[n] = '\0';
        sscanf(line, "%lf %d", &reference_cpu, &reference_failed);
    }
    close(pipe_fds[0]);
    wait_child(reference);

    bool ok = false;
    if (at_loop < 0 || last < at_loop) {
        fprintf(stderr, "bench_qemu_supervision: the loop was not seen:\n%s",
                read_text(log).c_str());
    } else if (reference_cpu < 0 || reference_failed) {
        fprintf(stderr, "bench_qemu_supervision: the reference loop did not run (%d failed)\n",
                reference_failed);
    } else {
        run.corvane = (last - at_loop) / passes;
        run.main_thread = (main_last - main_at_loop) / passes;
        run.reference = reference_cpu / passes;
        ok = true;
    }
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return ok;
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "min / median / max" of `values`, each scaled by `scale`.
std::string spread(std::vector<double> values, double scale, const char* format) {
    const double median = median_of(values);
    std::sort(values.begin(), values.end());
    char text[128];
    std::string out;
    for (double v : {values.front(), median, values.back()}) {
        snprintf(text, sizeof text, format, v * scale);
        if (!out.empty()) out += " / ";
        out += text;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* quick = getenv("CORVANE_BENCH_QUICK");
    int passes = quick && strcmp(quick, "0") != 0 ? 15 : 60;
    int runs = 1;
    for (int i = 1; i + 1 < argc; i++) {
        if (!strcmp(argv[i], "--passes")) passes = atoi(argv[++i]);
        else if (!strcmp(argv[i], "--runs")) runs = atoi(argv[++i]);
    }
    if (passes < 5) passes = 5;
    if (runs < 1) runs = 1;
    if (!on_path("qemu-system-x86_64") || !on_path("qemu-img")) {
        printf(
            "bench_qemu_supervision: skipped: qemu-system-x86_64 or qemu-img is not installed\n");
        return 0;
    }
    setenv("CORVANE_QEMU_ACCEL", "tcg", 0);
    std::vector<double> corvane, main_thread, others, reference, ratio;
    for (int r = 0; r < runs; r++) {
        RUN run;
        if (!measure_once(passes, run)) return 1;
        corvane.push_back(run.corvane);
        main_thread.push_back(run.main_thread);
        others.push_back(run.corvane - run.main_thread);
        reference.push_back(run.reference);
        ratio.push_back(run.reference > 0 ? run.corvane / run.reference : 0);
        if (runs > 1) {
            printf(
                "  run %d: corvane %.3f ms (main %.3f, others %.3f), reference %.3f ms, "
                "ratio %.2f\n",
                r + 1, run.corvane * 1e3, run.main_thread * 1e3,
                (run.corvane - run.main_thread) * 1e3, run.reference * 1e3, ratio.back());
            fflush(stdout);
        }
    }
    printf(
        "QEMU supervision overhead: %d run(s) of %d loop passes of corvane and %d polls of "
        "the reference (min / median / max)\n",
        runs, passes, passes);
    printf("  corvane, loop only:      %s ms CPU per pass\n", spread(corvane, 1e3, "%.3f").c_str());
    printf("    main thread %s ms, other threads %s ms per pass\n",
           spread(main_thread, 1e3, "%.3f").c_str(), spread(others, 1e3, "%.3f").c_str());
    printf("  reference QMP loop:      %s ms CPU per poll\n",
           spread(reference, 1e3, "%.3f").c_str());
    const double median = median_of(ratio);
    printf("  ratio:                   %s (goal: at most 1.50 for the median, %s)\n",
           spread(ratio, 1, "%.2f").c_str(), verdict(median <= 1.5));
    return 0;
}
