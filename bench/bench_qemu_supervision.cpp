// The QEMU backend's supervision cost and reaction times on a real guest:
// corvane run by the client simulator with a job for QEMU whose disk is the
// test guest of tests/guest, playing a script that logs a console line and
// writes its progress into the shared folder every second. In the same run
// a reference boots a twin VM of the same guest (the same QEMU options that
// matter: TCG, memory, the disk as qcow2, the serial console into a file,
// the 9p share) and sends it one query-status a second over QMP, a minimal
// C loop. Both count from the booted guest's first progress write.
//
// Figures per run, each printed with its goal:
//   CPU per second: every thread of corvane from /proc/<pid>/task/*/schedstat
//                   over PASSES seconds of the loop (its children, the image
//                   conversion, are not counted), against the reference's
//                   own process CPU clock over its PASSES polls; goal at
//                   most 1.5x;
//   suspend -> pause: from the placing of "<suspend/>" (the client
//                   simulator's event log) to QEMU's STOP event, whose time
//                   stamp QEMU writes itself (corvane's trace holds it);
//                   goal median under 0.35 s, worst under 0.7 s;
//   quit -> exit:   from the placing of "<quit/>" to the end of corvane's
//                   process as the client simulator sees it; goal under 1 s.
// The suspend falls at a different point of the 1 s pass in each run (the
// golden ratio's fraction of a second apart). Progress and the end of each
// run go to standard error; the summary gives min / median / max.
//
// Usage: bench_qemu_supervision [--passes N] [--runs K]   (N defaults to
// 20, or 10 when CORVANE_BENCH_QUICK is set to anything but 0; K to 3).
// Needs qemu-system-x86_64 and qemu-img on PATH and the test guest's tools;
// without them it says so and ends with 0.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <ftw.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"

#if !defined(CORVANE_PATH) || !defined(CLIENT_SIM_PATH) || !defined(GUEST_TOOLS_DIR)
#error \
    "CORVANE_PATH, CLIENT_SIM_PATH and GUEST_TOOLS_DIR must name the built programs and the guest tools"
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

// The reference: a twin VM of the same guest, then, from the guest's first
// progress write, `passes` query-status a second. Writes "<cpu seconds>
// <failed replies>" to `report`.
void reference_loop(const std::string& dir, const std::string& image, int passes, int report) {
    const std::string sock = dir + "/ref.sock", share = dir + "/ref-share";
    mkdir(share.c_str(), 0755);
    wait_child(start_logged({"qemu-img", "convert", "-O", "qcow2", image, dir + "/ref.qcow2"},
                            dir + "/ref.log"));
    pid_t q = start_logged({"qemu-system-x86_64",
                            "-machine",
                            "pc,accel=tcg",
                            "-m",
                            "128",
                            "-smp",
                            "1",
                            "-nodefaults",
                            "-no-user-config",
                            "-display",
                            "none",
                            "-vga",
                            "std",
                            "-daemonize",
                            "-pidfile",
                            dir + "/ref.pid",
                            "-qmp",
                            "unix:" + sock + ",server=on,wait=off",
                            "-serial",
                            "file:" + dir + "/ref-console.log",
                            "-blockdev",
                            "driver=file,node-name=d0-file,filename=" + dir + "/ref.qcow2",
                            "-blockdev",
                            "driver=qcow2,node-name=d0,file=d0-file",
                            "-device",
                            "virtio-blk-pci,drive=d0",
                            "-netdev",
                            "user,id=net0,restrict=on",
                            "-device",
                            "virtio-net-pci,netdev=net0",
                            "-fsdev",
                            "local,id=shared0,security_model=none,path=" + share,
                            "-device",
                            "virtio-9p-pci,fsdev=shared0,mount_tag=shared"},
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
    const double boot_deadline = monotonic_now() + 300;
    while (!failed && access((share + "/progress").c_str(), F_OK) != 0) {
        if (monotonic_now() > boot_deadline) failed = passes;
        usleep(50 * 1000);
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
    // QEMU drops a command still queued when its client goes, so the quit's
    // answer and the end of the stream are waited for, and a twin still
    // there after that is killed.
    const char quit[] = "{\"execute\":\"quit\"}\n";
    if (write(fd, quit, sizeof quit - 1) < 0) failed++;
    timeval bound = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    while (read_line(fd, buffer, line)) {
    }
    close(fd);
    const std::string twin = read_text(dir + "/ref.pid");
    const int twin_pid = atoi(twin.c_str());
    if (twin_pid > 1 && read_text("/proc/" + std::to_string(twin_pid) + "/cmdline").find(dir) !=
                            std::string::npos) {
        kill(twin_pid, SIGKILL);
    }
    char msg[64];
    int len = snprintf(msg, sizeof msg, "%.6f %d\n", used, failed);
    if (write(report, msg, static_cast<size_t>(len)) < 0) _exit(1);
}

// One run's figures: seconds of CPU per second of the loop, seconds of
// reaction.
struct RUN {
    double corvane = 0, main_thread = 0, reference = 0;
    double suspend = 0, quit = 0;
};

// The guest's script: a console line and the progress every second.
std::string guest_script(int seconds) {
    std::string script;
    for (int i = 1; i <= seconds; i++) {
        char step[160];
        snprintf(step, sizeof step, "log bench step %d\nwrite progress %.4f\nsleep 1\n", i,
                 static_cast<double>(i) / seconds);
        script += step;
    }
    return script;
}

// The time of the event log's first line "T <what>", or -1.
double event_time(const std::string& events, const std::string& what) {
    for (const std::string& line : split(events, '\n')) {
        size_t blank = line.find(' ');
        if (blank != std::string::npos && line.compare(blank + 1, std::string::npos, what) == 0) {
            return atof(line.c_str());
        }
    }
    return -1;
}

// The wall time QEMU stamped on the first STOP event in the trace at or
// after `after`, or -1.
double stop_event_time(const std::string& trace, double after) {
    const std::string mark = "\"event\": \"STOP\"";
    for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        size_t line = trace.rfind('\n', at);
        line = line == std::string::npos ? 0 : line;
        const size_t sec = trace.find("\"seconds\": ", line);
        const size_t usec = trace.find("\"microseconds\": ", line);
        if (sec == std::string::npos || usec == std::string::npos || sec > at || usec > at)
            continue;
        const double t = atof(trace.c_str() + sec + 11) + atof(trace.c_str() + usec + 16) / 1e6;
        if (t >= after) return t;
    }
    return -1;
}

// Processor seconds of every live thread of `pid` and of its main thread.
struct SAMPLE {
    double at = 0, total = -1, main_thread = 0;
};

// One measurement in a fresh directory: corvane and the reference side by
// side. False (with the reason on stderr) when either side did not run.
bool measure_once(int passes, double suspend_fraction, const std::string& image, RUN& run) {
    const std::string dir = make_temp_dir("bench_qemu_supervision");
    if (dir.empty()) return false;
    const std::string slot = dir + "/slot";
    mkdir(slot.c_str(), 0755);
    // The image is a raw disk; the client copies it into the slot.
    if (link(image.c_str(), (dir + "/vm_image.vdi").c_str()) != 0) {
        wait_child(start_logged({"cp", image, dir + "/vm_image.vdi"}, ""));
    }
    write_text(
        dir + "/vbox_job.xml",
        "<vbox_job>\n  <hypervisor>qemu</hypervisor>\n  <memory_size_mb>128</memory_size_mb>\n"
        "  <enable_shared_directory/>\n  "
        "<fraction_done_filename>progress</fraction_done_filename>\n"
        "  <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n"
        "</vbox_job>\n");

    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return false;
    pid_t reference = fork();
    if (reference == 0) {
        close(pipe_fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        reference_loop(dir, image, passes, pipe_fds[1]);
        _exit(0);
    }
    close(pipe_fds[1]);

    // The orders count from the booted guest's first progress write.
    const double suspend_at = passes + suspend_fraction;
    auto order = [](double at, const char* what) {
        char text[64];
        snprintf(text, sizeof text, "%.3f:%s", at, what);
        return std::string(text);
    };
    const std::string log = dir + "/client.log", events = dir + "/events.txt";
    pid_t sim = start_logged({CLIENT_SIM_PATH,
                              "--slot",
                              slot,
                              "--project-dir",
                              dir + "/project",
                              "--job",
                              dir + "/vbox_job.xml",
                              "--image",
                              dir + "/vm_image.vdi",
                              "--at-origin",
                              "shared/progress",
                              "--event-log",
                              events,
                              "--at",
                              order(suspend_at, "suspend"),
                              "--at",
                              order(suspend_at + 2, "resume"),
                              "--at",
                              order(suspend_at + 4, "quit"),
                              "--timeout",
                              std::to_string(passes + 240),
                              "--",
                              CORVANE_PATH},
                             log);
    pid_t app = sim > 0 ? wait_for_pid_in_log(log, "starting ", "(pid ", 30) : -1;
    // CPU samples from the origin to the suspend.
    SAMPLE first, last;
    const std::string origin = slot + "/shared/progress";
    double origin_at = -1;
    while (app > 0) {
        SAMPLE now;
        now.at = monotonic_now();
        now.total = threads_cpu(app, now.main_thread);
        if (now.total < 0) break;
        if (origin_at < 0 && access(origin.c_str(), F_OK) == 0) {
            origin_at = now.at;
            first = now;
            fprintf(stderr, "  the guest is up; %d s of supervision\n", passes);
        }
        if (origin_at >= 0 && now.at - origin_at <= passes) last = now;
        if (origin_at >= 0 && now.at - origin_at > passes + 0.5) break;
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

    const std::string event_log = read_text(events);
    const double suspended = event_time(event_log, "placed <suspend/>");
    const double quit = event_time(event_log, "placed <quit/>");
    double exited = -1;
    for (const std::string& l : split(event_log, '\n')) {
        if (l.find(" exited ") != std::string::npos) exited = atof(l.c_str());
    }
    const double paused =
        suspended < 0 ? -1 : stop_event_time(read_text(slot + "/vbox_trace.txt"), suspended);
    bool ok = false;
    if (origin_at < 0 || last.total <= first.total) {
        fprintf(stderr, "bench_qemu_supervision: the loop was not seen:\n%s\n%s",
                read_text(log).c_str(), read_text(slot + "/stderr.txt").c_str());
    } else if (reference_cpu < 0 || reference_failed) {
        fprintf(stderr, "bench_qemu_supervision: the reference loop did not run (%d failed): %s\n",
                reference_failed, read_text(dir + "/ref.log").c_str());
    } else if (paused < 0 || quit < 0 || exited < 0) {
        fprintf(stderr, "bench_qemu_supervision: no pause or no end after the orders:\n%s\n%s",
                read_text(log).c_str(), event_log.c_str());
    } else {
        const double seconds = last.at - first.at;
        run.corvane = (last.total - first.total) / seconds;
        run.main_thread = (last.main_thread - first.main_thread) / seconds;
        run.reference = reference_cpu / passes;
        run.suspend = paused - suspended;
        run.quit = exited - quit;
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

// The test guest's boot disk playing `script`, made in `dir`; "" (with
// the reason on stderr) when the guest cannot be built here.
std::string guest_image(const std::string& dir, const std::string& script) {
    const std::string script_path = dir + "/guest-script.txt", image = dir + "/guest.vdi";
    write_text(script_path, script);
    fprintf(stderr, "bench_qemu_supervision: building the test guest (kept in its cache)\n");
    const std::string tools = GUEST_TOOLS_DIR;
    const std::string build_log = dir + "/guest-build.log";
    int status = 0;
    wait_child(start_logged({"bash", tools + "/build.sh"}, build_log), &status);
    if (status == 0) {
        wait_child(start_logged({"bash", tools + "/make-image.sh", script_path, image}, build_log),
                   &status);
    }
    if (status != 0) {
        fprintf(stderr, "%s", read_text(build_log).c_str());
        return "";
    }
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    const char* quick = getenv("CORVANE_BENCH_QUICK");
    int passes = quick && strcmp(quick, "0") != 0 ? 10 : 20;
    int runs = 3;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--passes") && i + 1 < argc) {
            passes = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--runs") && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--passes N] [--runs K]\n", argv[0]);
            return 2;
        }
    }
    if (passes < 5) passes = 5;
    if (runs < 1) runs = 1;
    if (!on_path("qemu-system-x86_64") || !on_path("qemu-img")) {
        printf(
            "bench_qemu_supervision: skipped: qemu-system-x86_64 or qemu-img is not installed\n");
        return 0;
    }
    const std::string work = make_temp_dir("bench_qemu_guest");
    if (work.empty()) return 1;
    // The script outlasts the run: the boot, the passes, the orders.
    const std::string image = guest_image(work, guest_script(passes + 600));
    if (image.empty()) {
        printf("bench_qemu_supervision: skipped: the test guest cannot be built here\n");
        nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        return 0;
    }
    // Both VMs run under TCG, as the QEMU tests do.
    setenv("CORVANE_QEMU_ACCEL", "tcg", 0);
    std::vector<double> corvane, main_thread, others, reference, ratio, suspend, quit;
    for (int r = 0; r < runs; r++) {
        fprintf(stderr, "run %d of %d: booting the guest and its twin\n", r + 1, runs);
        RUN run;
        if (!measure_once(passes, std::fmod(r * 0.6180339887, 1.0), image, run)) {
            nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
            return 1;
        }
        corvane.push_back(run.corvane);
        main_thread.push_back(run.main_thread);
        others.push_back(run.corvane - run.main_thread);
        reference.push_back(run.reference);
        ratio.push_back(run.reference > 0 ? run.corvane / run.reference : 0);
        suspend.push_back(run.suspend);
        quit.push_back(run.quit);
        fprintf(stderr,
                "  run %d: corvane %.3f ms/s (main %.3f, others %.3f), reference %.3f ms/s, "
                "ratio %.2f; suspend -> pause %.3f s, quit -> exit %.3f s\n",
                r + 1, run.corvane * 1e3, run.main_thread * 1e3,
                (run.corvane - run.main_thread) * 1e3, run.reference * 1e3, ratio.back(),
                run.suspend, run.quit);
    }
    nftw(work.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    printf(
        "QEMU supervision on the test guest: %d run(s), %d s of the loop each, against a minimal "
        "loop sending one query-status a second to a twin VM (min / median / max)\n",
        runs, passes);
    printf("  corvane:                 %s ms CPU per second\n",
           spread(corvane, 1e3, "%.3f").c_str());
    printf("    main thread %s ms, other threads %s ms per second\n",
           spread(main_thread, 1e3, "%.3f").c_str(), spread(others, 1e3, "%.3f").c_str());
    printf("  reference QMP loop:      %s ms CPU per second\n",
           spread(reference, 1e3, "%.3f").c_str());
    printf("  ratio:                   %s (goal: at most 1.5x, %s)\n",
           spread(ratio, 1, "%.2f").c_str(), verdict(median_of(ratio) <= 1.5));
    const double suspend_worst = *std::max_element(suspend.begin(), suspend.end());
    printf(
        "  suspend -> pause:        %s s (goal: median under 0.35 s, %s; worst under 0.7 s, %s)\n",
        spread(suspend, 1, "%.3f").c_str(), verdict(median_of(suspend) < 0.35),
        verdict(suspend_worst < 0.7));
    const double quit_worst = *std::max_element(quit.begin(), quit.end());
    printf("  quit -> exit:            %s s (goal: under 1 s, %s)\n",
           spread(quit, 1, "%.3f").c_str(), verdict(quit_worst < 1));
    return 0;
}
