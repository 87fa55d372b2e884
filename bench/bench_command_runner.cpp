// The cost of starting one hypervisor command: the command runner's own
// executor (the program started directly, its output read through one pipe,
// bounded by a monotonic deadline) against the reference of a shell pipe,
// popen() of the same command line read to its end and closed, measured in
// the same run. Three commands: /bin/true (no output at all: the cost of
// starting a program), the VBoxManage simulator's --version (the
// hypervisor tool's shortest real call) and `head -c 65536 /dev/zero` (a
// program printing 64 KiB, so that reading the output counts). Each command
// runs --runs N times on each side (default 2000 for /bin/true, a tenth of
// that for the others), the two sides interleaved call by call, each pair
// started by the other side than the pair before, so that a change in the
// machine's load and any warm cache hit both alike; all of it --rounds
// times (default 3). Prints, per command, min / median / max over the
// rounds of the wall time per call of each side and of the ratio
// reference / runner, and the goal (at least 2 in every round, for
// /bin/true; the others are for information); the figures are reported,
// not asserted.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_runner.h"

#ifndef VBOXMANAGE_SIM_DIR
#error "VBOXMANAGE_SIM_DIR must name the directory of the VBoxManage simulator"
#endif

namespace {

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Case {
    const char* name;
    std::vector<std::string> argv;  // for the runner
    std::string shell_line;         // the same for popen
    size_t output_bytes;            // what both must read, 0 when unknown
    int runs;
};

// One call through the runner; false when it failed or read the wrong amount.
bool run_through_runner(SPAWN_EXECUTOR& executor, const Case& c) {
    std::string output;
    COMMAND_OUTCOME r = executor.execute(c.argv, output, 120);
    return r.outcome == RUN_OUTCOME::FINISHED &&
           (!c.output_bytes || output.size() == c.output_bytes);
}

bool run_through_shell(const Case& c) {
    FILE* p = popen(c.shell_line.c_str(), "r");
    if (!p) return false;
    char buf[16384];
    size_t total = 0, n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) total += n;
    return pclose(p) != -1 && (!c.output_bytes || total == c.output_bytes);
}

// "min / median / max" of `values`, each with `format`.
std::string spread(std::vector<double> values, const char* format) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    const std::string f = std::string(format) + " / " + format + " / " + format;
    char buf[128];
    snprintf(buf, sizeof buf, f.c_str(), values.front(), median, values.back());
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 2000, rounds = 3;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = atoi(argv[++i]);
        } else {
            runs = 0;
            break;
        }
    }
    if (runs < 1 || rounds < 1) {
        fprintf(stderr, "usage: %s [--runs N] [--rounds R]\n", argv[0]);
        return 2;
    }
    const std::string sim = std::string(VBOXMANAGE_SIM_DIR) + "/VBoxManage";
    const int fewer = runs / 10 > 0 ? runs / 10 : 1;
    const Case cases[] = {
        {"/bin/true", {"/bin/true"}, "/bin/true", 0, runs},
        {"simulator --version", {sim, "-q", "--version"}, "'" + sim + "' -q --version", 0, fewer},
        {"64 KiB printer",
         {"head", "-c", "65536", "/dev/zero"},
         "head -c 65536 /dev/zero",
         65536,
         fewer},
    };
    SPAWN_EXECUTOR executor;
    int status = 0;
    for (const Case& c : cases) {
        std::vector<double> runner_ms, shell_ms, ratios;
        for (int round = 0; round < rounds; round++) {
            double runner_time = 0, shell_time = 0;
            for (int i = 0; i < c.runs; i++) {
                for (int side = 0; side < 2; side++) {
                    const bool runner = (side == 0) == (i % 2 == 0);
                    const double t0 = monotonic_now();
                    const bool ok = runner ? run_through_runner(executor, c) : run_through_shell(c);
                    const double t = monotonic_now() - t0;
                    if (!ok) {
                        fprintf(stderr, "bench_command_runner: %s failed to run %s\n",
                                runner ? "the runner" : "popen", c.name);
                        return 1;
                    }
                    (runner ? runner_time : shell_time) += t;
                }
            }
            runner_ms.push_back(runner_time / c.runs * 1e3);
            shell_ms.push_back(shell_time / c.runs * 1e3);
            ratios.push_back(shell_time / runner_time);
        }
        printf("starting %s %d times on each side, %d rounds (min / median / max)\n", c.name,
               c.runs, rounds);
        printf("  command runner:         %s ms per call\n", spread(runner_ms, "%.3f").c_str());
        printf("  popen through /bin/sh:  %s ms per call\n", spread(shell_ms, "%.3f").c_str());
        if (&c == &cases[0]) {
            const bool met = *std::min_element(ratios.begin(), ratios.end()) >= 2;
            printf("  ratio (popen / runner): %s (goal: at least 2.00 in every round, %s)\n",
                   spread(ratios, "%.2f").c_str(), met ? "met" : "NOT met");
        } else {
            printf("  ratio (popen / runner): %s (for information)\n",
                   spread(ratios, "%.2f").c_str());
        }
    }
    return status;
}
