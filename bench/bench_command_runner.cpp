// The cost of starting one hypervisor command: the command runner's own
// executor (the program started directly, its output read through one pipe,
// bounded by a monotonic deadline) against the reference of a shell pipe,
// popen("/bin/true") read to its end and closed, measured in the same run.
// Each side runs /bin/true --runs N times (default 2000), in alternating
// rounds of 100 so that a change in the machine's load hits both alike.
// Prints the wall time per call of each, the ratio reference / runner and
// the goal (at least 2); the figure is reported, not asserted.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command_runner.h"

namespace {

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool run_through_runner(SPAWN_EXECUTOR& executor) {
    static const std::vector<std::string> argv = {"/bin/true"};
    std::string output;
    COMMAND_OUTCOME r = executor.execute(argv, output, 120);
    return r.outcome == RUN_OUTCOME::FINISHED;
}

bool run_through_shell() {
    FILE* p = popen("/bin/true", "r");
    if (!p) return false;
    char buf[256];
    while (fread(buf, 1, sizeof buf, p) > 0) {
    }
    return pclose(p) != -1;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 2000;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = atoi(argv[++i]);
    }
    if (runs < 1) {
        fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
        return 2;
    }
    const int round = 100;
    SPAWN_EXECUTOR executor;
    double runner_time = 0, shell_time = 0;
    for (int done = 0; done < runs; done += round) {
        int n = runs - done < round ? runs - done : round;
        double t0 = monotonic_now();
        for (int i = 0; i < n; i++) {
            if (!run_through_runner(executor)) {
                fprintf(stderr, "bench_command_runner: the runner failed to run /bin/true\n");
                return 1;
            }
        }
        double t1 = monotonic_now();
        for (int i = 0; i < n; i++) {
            if (!run_through_shell()) {
                fprintf(stderr, "bench_command_runner: popen failed to run /bin/true\n");
                return 1;
            }
        }
        double t2 = monotonic_now();
        runner_time += t1 - t0;
        shell_time += t2 - t1;
    }
    printf("starting /bin/true %d times\n", runs);
    printf("  command runner:        %8.3f ms per call (%.3f s in all)\n", runner_time / runs * 1e3,
           runner_time);
    printf("  popen through /bin/sh: %8.3f ms per call (%.3f s in all)\n", shell_time / runs * 1e3,
           shell_time);
    printf("  ratio (popen / runner): %.2f\n", shell_time / runner_time);
    printf("  goal: >= 2.00\n");
    return 0;
}
