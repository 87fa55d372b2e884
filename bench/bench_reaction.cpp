// How fast the wrapper follows the client's orders: corvane run by the
// client simulator against the VBoxManage simulator, 20 trials, each in a
// slot and a home of its own, a few at a time. In each trial the client
// places "<suspend/>", then "<resume/>" 2 s later and "<quit/>" 2 s after
// that (a job without enable_vm_savestate_usage: the quit powers the VM
// off). Measured:
//
//   suspend: from the placing of "<suspend/>" (the simulator's event log)
//            to the start of the `controlvm ... pause` call (the START
//            column of the VBoxManage simulator's calls log);
//   quit:    from the placing of "<quit/>" to the end of corvane's process
//            as the client simulator sees it (its event log; the simulator
//            looks every 0.1 s, as a client would).
//
// The suspend falls at a different point of the 1 s pass in each trial
// (the order times step by the golden ratio's fraction of a second), so the
// trials sample the whole pass. A trial whose order came before the first
// loop pass, or that did not end by its quit, is reported and left out.
// Prints min / median / max over the trials of each with their goals
// (suspend: median under 0.35 s and worst under 0.7 s; quit: every exit
// within 1 s); the figures
// are reported, not asserted.
//
// Usage: bench_reaction [--trials N] [--parallel P]   (default 20 trials,
// or 5 when the environment variable CORVANE_BENCH_QUICK is set to anything
// but 0; P defaults to half the processors, 1 to 4)

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_process.h"

#if !defined(CORVANE_PATH) || !defined(CLIENT_SIM_PATH) || !defined(VBOXMANAGE_SIM_DIR)
#error "CORVANE_PATH, CLIENT_SIM_PATH and VBOXMANAGE_SIM_DIR must name the built programs"
#endif

using namespace bench;

namespace {

// Seconds after the start when the suspend is placed, plus the trial's
// fraction of a second: past corvane's start-up (about 20 quick calls, the
// VM's start and the wait until it is online), with room for a loaded host.
constexpr double kSuspendBase = 4;
constexpr double kResumeAfter = 2;
constexpr double kQuitAfter = 4;

const char* const kJob =
    "<vbox_job>\n"
    "    <os_name>Linux26_64</os_name>\n"
    "    <memory_size_mb>256</memory_size_mb>\n"
    "    <enable_shared_directory/>\n"
    "    <minimum_checkpoint_interval>86400</minimum_checkpoint_interval>\n"
    "    <completion_trigger_file>completed</completion_trigger_file>\n"
    "</vbox_job>\n";
// The guest script: one line in the VM log, then it idles.
const char* const kGuest = "log bench guest up\n";

struct Trial {
    std::string dir;
    double suspend_at = 0;  // seconds after the start
    pid_t sim = -1;

    std::string home() const { return dir + "/vbox"; }
    std::string events() const { return dir + "/events.txt"; }
    std::string output() const { return dir + "/simulator.txt"; }
};

bool prepare(Trial& t) {
    if (mkdir(t.dir.c_str(), 0755) != 0 || mkdir(t.home().c_str(), 0755) != 0) return false;
    return write_text(t.dir + "/vbox_job.xml", kJob) && write_text(t.dir + "/vm_image.vdi", kGuest);
}

pid_t start_trial(const Trial& t) {
    auto order = [](double at, const char* what) {
        char text[64];
        snprintf(text, sizeof text, "%.3f:%s", at, what);
        return std::string(text);
    };
    const double quit_at = t.suspend_at + kQuitAfter;
    return start_logged({CLIENT_SIM_PATH,
                         "--slot",
                         t.dir + "/slot",
                         "--project-dir",
                         t.dir + "/project",
                         "--job",
                         t.dir + "/vbox_job.xml",
                         "--image",
                         t.dir + "/vm_image.vdi",
                         "--features",
                         "fpu vme de pse tsc msr pae mce cx8 apic sep vmx sse sse2",
                         "--event-log",
                         t.events(),
                         "--at",
                         order(t.suspend_at, "suspend"),
                         "--at",
                         order(t.suspend_at + kResumeAfter, "resume"),
                         "--at",
                         order(quit_at, "quit"),
                         "--timeout",
                         std::to_string(static_cast<int>(quit_at) + 60),
                         "--",
                         CORVANE_PATH},
                        t.output(), t.home());
}

// What one trial measured; `why` says what went wrong when it is invalid.
struct Outcome {
    bool valid = false;
    std::string why;
    double suspend = 0;  // seconds from the order to the pause call
    double quit = 0;     // seconds from the order to the process's end
};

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

// START of the first call in the calls log at or after `after` whose
// arguments (after "-q") begin with `verb` and hold `word`; -1 when none.
double call_time(const std::string& calls, const char* verb, const char* word, double after) {
    double found = -1;
    for (const std::string& line : split(calls, '\n')) {
        std::vector<std::string> fields = split(line, '\t');
        if (fields.size() < 5) continue;
        auto args = fields.begin() + 4;
        if (*args == "-q") ++args;
        if (args == fields.end() || *args != verb ||
            std::find(args, fields.end(), word) == fields.end()) {
            continue;
        }
        double start = atof(fields[0].c_str());
        if (start >= after && (found < 0 || start < found)) found = start;
    }
    return found;
}

Outcome analyse(const Trial& t) {
    Outcome o;
    const std::string events = read_text(t.events());
    const std::string calls = read_text(t.home() + "/sim-calls.log");
    const double suspended = event_time(events, "placed <suspend/>");
    const double quit = event_time(events, "placed <quit/>");
    double exited = -1;
    for (const std::string& line : split(events, '\n')) {
        if (line.find(" exited ") != std::string::npos) exited = atof(line.c_str());
    }
    // The first pass applies the client's CPU limit.
    const double first_pass = call_time(calls, "controlvm", "cpuexecutioncap", 0);
    const double pause = suspended < 0 ? -1 : call_time(calls, "controlvm", "pause", suspended);
    if (suspended < 0 || quit < 0 || exited < 0) {
        o.why = "the event log lacks an order or the end";
    } else if (first_pass < 0 || first_pass > suspended) {
        o.why = "the suspend came before the first loop pass";
    } else if (pause < 0) {
        o.why = "no pause call after the suspend";
    } else if (read_text(t.output()).find("outcome=temporary_exit") == std::string::npos) {
        o.why = "the task did not end by its quit";
    } else {
        o.valid = true;
        o.suspend = pause - suspended;
        o.quit = exited - quit;
    }
    return o;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) { return remove(path); }

struct Settings {
    int trials = 20;
    int parallel = 1;
};

Settings parse_settings(int argc, char** argv) {
    Settings s;
    const char* quick = getenv("CORVANE_BENCH_QUICK");
    if (quick && *quick && strcmp(quick, "0") != 0) s.trials = 5;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    s.parallel = static_cast<int>(std::min(4L, std::max(1L, cpus / 2)));
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--trials") == 0 && i + 1 < argc) {
            s.trials = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
            s.parallel = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: %s [--trials N] [--parallel P]\n", argv[0]);
            exit(2);
        }
    }
    if (s.trials < 1 || s.parallel < 1) {
        fprintf(stderr, "%s: --trials and --parallel must be at least 1\n", argv[0]);
        exit(2);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse_settings(argc, argv);
    const std::string dir = make_temp_dir("bench_reaction");
    if (dir.empty()) return 1;
    put_first_on_path(VBOXMANAGE_SIM_DIR);
    // A hung call ends as a failure within a minute rather than hanging the run.
    setenv("CORVANE_COMMAND_TIMEOUT", "60", 1);

    std::vector<Trial> trials(static_cast<size_t>(settings.trials));
    for (size_t i = 0; i < trials.size(); ++i) {
        trials[i].dir = dir + "/trial_" + std::to_string(i);
        trials[i].suspend_at = kSuspendBase + std::fmod(i * 0.6180339887, 1.0);
    }

    // A few trials at a time: the next starts when one ends.
    std::map<pid_t, size_t> running;
    std::vector<Outcome> outcomes(trials.size());
    size_t next = 0;
    while (next < trials.size() || !running.empty()) {
        while (next < trials.size() && running.size() < static_cast<size_t>(settings.parallel)) {
            Trial& t = trials[next];
            t.sim = prepare(t) ? start_trial(t) : -1;
            if (t.sim > 0) {
                running[t.sim] = next;
            } else {
                outcomes[next].why = "the trial could not be started";
            }
            next++;
        }
        if (running.empty()) continue;
        pid_t done = waitpid(-1, nullptr, 0);
        if (done < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto it = running.find(done);
        if (it == running.end()) continue;
        const Trial& t = trials[it->second];
        outcomes[it->second] = analyse(t);
        wait_child(start_logged({"VBoxManage", "--sim-shutdown"}, "", t.home()));
        running.erase(it);
    }

    std::vector<double> suspend, quit;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].valid) {
            suspend.push_back(outcomes[i].suspend);
            quit.push_back(outcomes[i].quit);
        } else {
            fprintf(stderr, "bench_reaction: trial %zu left out: %s\n%s", i,
                    outcomes[i].why.c_str(), read_text(trials[i].output()).c_str());
        }
    }

    int status = 1;
    if (!suspend.empty()) {
        const double suspend_median = median(suspend), quit_median = median(quit);
        const double suspend_worst = *std::max_element(suspend.begin(), suspend.end());
        const double quit_worst = *std::max_element(quit.begin(), quit.end());
        printf("reaction time: %zu of %d trials measured, %d at a time\n", suspend.size(),
               settings.trials, settings.parallel);
        printf("  suspend -> pause call:   %.3f / %.3f / %.3f s (min / median / max)\n",
               *std::min_element(suspend.begin(), suspend.end()), suspend_median, suspend_worst);
        printf("    goal: median under 0.35 s (%s), worst under 0.7 s (%s)\n",
               verdict(suspend_median < 0.35), verdict(suspend_worst < 0.7));
        printf("  quit -> process end:     %.3f / %.3f / %.3f s (min / median / max)\n",
               *std::min_element(quit.begin(), quit.end()), quit_median, quit_worst);
        printf("    goal: under 1 s (%s)\n", verdict(quit_worst < 1));
        status = 0;
    }
    nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    return status;
}
