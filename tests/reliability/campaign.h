// What every reliability campaign shares: its command line (a seed, a count
// of trials, a time bound, how many trials run at once), a pool that runs
// the trials and gathers their violations and figures, the checks that a
// finished task left nothing behind in its hypervisor home, and a few
// process helpers.
//
// A campaign is a GoogleTest program whose one test runs the trials; it
// prints its figures at the end and fails when any trial broke a promise
// or the time bound stopped it short of its count. Trials draw every
// random choice from their own seed (the campaign's seed and the trial's
// number), so a failing trial is rerun alone with --seed S --first N
// --trials 1.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane_e2e_harness.h"

namespace campaign {

using corvane_e2e::Args;

struct Options {
    uint64_t seed = 1;
    int trials = 10;
    int first = 0;            // number of the first trial
    double time_limit = 600;  // seconds for the whole campaign
    int jobs = 4;             // trials at once
    bool verbose = false;     // print every trial's line as it ends
};

// Takes --seed, --trials, --first, --time-limit, --jobs and --verbose (as
// "--name value" or "--name=value") out of argv and leaves the rest for
// GoogleTest. Exits with 2 and a usage line on a malformed value.
inline Options parse_options(int* argc, char** argv, Options defaults) {
    Options o = defaults;
    int out = 1;
    auto bad = [&](const std::string& what) {
        fprintf(stderr,
                "%s: %s\nusage: %s [--seed N] [--trials N] [--first N] [--time-limit S] "
                "[--jobs N] [--verbose] [GoogleTest options]\n",
                argv[0], what.c_str(), argv[0]);
        exit(2);
    };
    for (int i = 1; i < *argc; i++) {
        std::string arg = argv[i], name = arg, value;
        size_t eq = arg.find('=');
        bool ours = false;
        for (const char* known : {"--seed", "--trials", "--first", "--time-limit", "--jobs"}) {
            if (arg.compare(0, eq, known) == 0 && (eq != std::string::npos || arg == known)) {
                ours = true;
            }
        }
        if (arg == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (!ours) {
            argv[out++] = argv[i];
            continue;
        }
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < *argc) {
            value = argv[++i];
        } else {
            bad(arg + " needs a value");
        }
        char* end = nullptr;
        errno = 0;
        double v = strtod(value.c_str(), &end);
        if (value.empty() || *end || errno || !std::isfinite(v) || v < 0) {
            bad(name + ": not a number: " + value);
        }
        if (name == "--seed") {
            o.seed = strtoull(value.c_str(), nullptr, 10);
        } else if (name == "--trials") {
            o.trials = static_cast<int>(std::min(v, 1e6));
        } else if (name == "--first") {
            o.first = static_cast<int>(std::min(v, 1e6));
        } else if (name == "--time-limit") {
            o.time_limit = v;
        } else {
            o.jobs = std::max(1, static_cast<int>(std::min(v, 256.0)));
        }
    }
    *argc = out;
    argv[out] = nullptr;
    return o;
}

// A trial's random source: the same campaign seed and trial number give the
// same choices.
inline std::mt19937_64 trial_random(uint64_t seed, int trial) {
    std::seed_seq seq{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                      static_cast<uint32_t>(trial), 0x5eedu};
    return std::mt19937_64(seq);
}
inline double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
inline int pick(std::mt19937_64& rng, int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(rng);
}

// What one trial found: broken promises, figures to add up, and a line.
struct TrialResult {
    std::vector<std::string> violations;
    std::map<std::string, double> figures;  // summed over trials; see Report
    std::string line;                       // what the trial did, one line
    std::string detail;                     // printed with the violations

    void violation(const std::string& what) { violations.push_back(what); }
    void check(bool ok, const std::string& what) {
        if (!ok) violation(what);
    }
};

// The campaign's totals.
struct Report {
    int run = 0;
    int failed = 0;
    bool stopped_by_time = false;
    double wall = 0;
    std::map<std::string, double> sums;
    std::map<std::string, double> maxima;
    std::map<std::string, std::vector<double>> values;

    double median(const std::string& name) const {
        auto it = values.find(name);
        if (it == values.end() || it->second.empty()) return NAN;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double sum(const std::string& name) const {
        auto it = sums.find(name);
        return it == sums.end() ? 0 : it->second;
    }
    double max(const std::string& name) const {
        auto it = maxima.find(name);
        return it == maxima.end() ? 0 : it->second;
    }
    // Every figure: its sum, median and maximum over the trials.
    void print_figures(const char* title) const {
        printf("\n== %s\n", title);
        printf("trials run: %d, with violations: %d%s, wall time %.1f s\n", run, failed,
               stopped_by_time ? " (stopped by the time bound)" : "", wall);
        for (const auto& kv : sums) {
            printf("  %-32s sum %12.3f  median %10.3f  max %10.3f\n", kv.first.c_str(), kv.second,
                   median(kv.first), max(kv.first));
        }
        fflush(stdout);
    }
};

// Runs trials first .. first+trials-1 of `trial(number, rng)`, `jobs` at a
// time, until all ran or the time bound passed (then no new trial starts).
// Violations are printed as they come, each with its trial's detail.
template <typename Fn>
Report run_trials(const Options& o, Fn trial) {
    Report rep;
    std::mutex mu;
    std::atomic<int> next{o.first};
    const int end = o.first + o.trials;
    const double t0 = e2e::monotonic_now();
    auto worker = [&] {
        for (;;) {
            if (e2e::monotonic_now() - t0 > o.time_limit) {
                std::lock_guard<std::mutex> g(mu);
                rep.stopped_by_time = rep.stopped_by_time || next.load() < end;
                return;
            }
            int n = next++;
            if (n >= end) return;
            std::mt19937_64 rng = trial_random(o.seed, n);
            double started = e2e::monotonic_now();
            TrialResult r = trial(n, rng);
            r.figures["trial seconds"] = e2e::monotonic_now() - started;
            std::lock_guard<std::mutex> g(mu);
            rep.run++;
            for (const auto& kv : r.figures) {
                rep.sums[kv.first] += kv.second;
                rep.values[kv.first].push_back(kv.second);
                rep.maxima[kv.first] = std::max(rep.maxima[kv.first], kv.second);
            }
            if (!r.violations.empty()) {
                rep.failed++;
                printf("VIOLATION trial %d (seed %" PRIu64 "): %s\n", n, o.seed, r.line.c_str());
                for (const std::string& v : r.violations) printf("  - %s\n", v.c_str());
                if (!r.detail.empty()) printf("%s\n", r.detail.c_str());
            } else if (o.verbose) {
                printf("ok trial %d: %s\n", n, r.line.c_str());
            }
            fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < std::min(o.jobs, std::max(1, o.trials)); i++) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    rep.wall = e2e::monotonic_now() - t0;
    return rep;
}

// Every campaign's verdict: all its trials ran and none broke a promise.
inline void expect_all_passed(const Report& rep, const Options& o) {
    EXPECT_EQ(rep.failed, 0);
    EXPECT_FALSE(rep.stopped_by_time);
    EXPECT_EQ(rep.run, o.trials);
}

// A guest of `steps` seconds of work, each burning `burn` seconds of CPU,
// sleeping the rest and reporting its progress, then the completion file
// with status 0; it hangs there until the wrapper has seen the file.
inline std::string working_guest(const std::string& name, int steps, double burn) {
    std::string g = "log " + name + " guest: starting\n";
    for (int i = 1; i <= steps; i++) {
        char line[128];
        snprintf(line, sizeof line, "burn %.2f\nsleep %.2f\nwrite progress %.4f\\n\n", burn,
                 1 - burn, static_cast<double>(i) / steps);
        g += line;
    }
    return g + "write completed 0\\n\nhang\n";
}

// The text of a /proc file, or "" when it cannot be read (the process went,
// or it is not ours to read): no test failure, unlike the harness's reader.
inline std::string proc_text(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

// The processes whose environment names `home` as VBOX_USER_HOME: the VM
// processes of that hypervisor home and any call of the simulator still
// running in it (and the wrapper and client simulator while they run).
inline std::vector<int> processes_of_home(const std::string& home) {
    std::vector<int> pids;
    const std::string wanted = "VBOX_USER_HOME=" + home;
    DIR* d = opendir("/proc");
    if (!d) return pids;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0 || pid == getpid()) continue;
        std::string env = proc_text("/proc/" + std::string(e->d_name) + "/environ");
        size_t pos = 0;
        bool match = false;
        while (pos < env.size() && !match) {
            size_t zero = env.find('\0', pos);
            if (zero == std::string::npos) zero = env.size();
            match = env.compare(pos, zero - pos, wanted) == 0;
            pos = zero + 1;
        }
        std::string stat = proc_text("/proc/" + std::string(e->d_name) + "/stat");
        size_t paren = stat.rfind(')');
        bool zombie =
            paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
        if (match && !zombie) pids.push_back(pid);
    }
    closedir(d);
    return pids;
}

// The command line of `pid`, its arguments joined by blanks.
inline std::string command_line(int pid) {
    std::string s = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(s.begin(), s.end(), '\0', ' ');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// The direct children of `pid`.
inline std::vector<int> children_of(int pid) {
    std::vector<int> kids;
    std::string text =
        proc_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (size_t pos = 0; pos < text.size();) {
        size_t blank = text.find(' ', pos);
        if (blank == std::string::npos) blank = text.size();
        int k = atoi(text.substr(pos, blank - pos).c_str());
        if (k > 0) kids.push_back(k);
        pos = blank + 1;
    }
    return kids;
}

// What a finished task (or a home after all its tasks finished) left
// behind: registered VMs, registered disks, and processes still running in
// the home, each as one line; empty when nothing. Processes get `grace`
// seconds to go first.
inline std::vector<std::string> leftovers(const corvane_e2e::Task& task, double grace = 5) {
    std::vector<std::string> out;
    for (const std::string& vm : task.registered_vms()) out.push_back("VM still registered: " + vm);
    for (const std::string& line : e2e::lines_of(task.registered_hdds())) {
        if (e2e::starts_with(line, "Location:")) out.push_back("disk still registered: " + line);
    }
    double deadline = e2e::monotonic_now() + grace;
    std::vector<int> pids;
    for (;;) {
        pids = processes_of_home(task.home());
        if (pids.empty() || e2e::monotonic_now() > deadline) break;
        usleep(100 * 1000);
    }
    for (int pid : pids) {
        out.push_back("process still running in the home: " + std::to_string(pid) + " " +
                      command_line(pid));
    }
    return out;
}

// Joins lines for a report.
inline std::string joined(const std::vector<std::string>& lines, const char* sep = "; ") {
    std::string s;
    for (const std::string& l : lines) s += (s.empty() ? "" : sep) + l;
    return s;
}

// Splits `text` at every `sep`.
inline std::vector<std::string> split(const std::string& text, const std::string& sep) {
    std::vector<std::string> parts;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(sep, pos);
        parts.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return parts;
        pos = at + sep.size();
    }
}

// A field "key=value" of the verdict, up to the next blank.
inline std::string field(const std::string& verdict, const std::string& key) {
    size_t at = e2e::starts_with(verdict, key + "=") ? 0 : verdict.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + (at == 0 ? 1 : 2);
    return verdict.substr(at, verdict.find(' ', at) - at);
}

// Whether the verdict is the expected end.
inline bool ends_as(const std::string& verdict, const std::string& end) {
    std::vector<std::string> words = split(end, " ");
    const bool notice = words.size() > 2 && words[2] == "notice";
    const bool has_notice =
        verdict.size() >= 7 && verdict.compare(verdict.size() - 7, 7, " notice") == 0;
    if (words[0] == "finished") {
        return field(verdict, "outcome") == "finished" && field(verdict, "status") == words[1] &&
               notice == has_notice;
    }
    if (words[0] == "temporary") {
        return field(verdict, "outcome") == "temporary_exit" &&
               field(verdict, "delay") == words[1] && notice == has_notice;
    }
    return field(verdict, "outcome") == "no_file" && field(verdict, "exit_status") == words[1];
}

// The message of a line of stderr.txt: after the wrapper's prefix
// ("YYYY-MM-DD HH:MM:SS (PID): ") or the runtime's ("HH:MM:SS (PID): ").
inline std::string message_of(const std::string& line) {
    std::string m = corvane_e2e::log_message(line);
    if (m != line) return m;
    bool runtime =
        line.size() > 10 && line[2] == ':' && line[5] == ':' && line[8] == ' ' && line[9] == '(';
    size_t close = line.find("): ");
    return runtime && close != std::string::npos ? line.substr(close + 3) : line;
}

inline bool logged(const std::string& stderr_txt, const std::string& text) {
    const bool prefix = !text.empty() && text.back() == '*';
    const std::string want = prefix ? text.substr(0, text.size() - 1) : text;
    for (const std::string& line : e2e::lines_of(stderr_txt)) {
        std::string m = message_of(line);
        if (prefix ? e2e::starts_with(m, want) : m == want) return true;
    }
    return false;
}

// Polls `ready` every 100 ms until it holds (true) or `seconds` have
// passed (false).
inline bool wait_until(const std::function<bool()>& ready, double seconds) {
    double deadline = e2e::monotonic_now() + seconds;
    while (!ready()) {
        if (e2e::monotonic_now() > deadline) return false;
        usleep(100 * 1000);
    }
    return true;
}

// Signs of a crash or an undefined operation anywhere in what the task left.
inline void check_no_crash(const corvane_e2e::Outcome& o, TrialResult& r) {
    for (const char* mark :
         {"runtime error:", "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
          "killed by signal", "Segmentation fault"}) {
        r.check(!e2e::contains(o.stderr_txt, mark) && !e2e::contains(o.output, mark),
                std::string("crash sign \"") + mark + "\"");
    }
}

}  // namespace campaign
