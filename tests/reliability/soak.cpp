// The soak run: one task supervised for a long time (an hour by default)
// while the client suspends and resumes it, changes its CPU limit, rereads
// its preferences and suspends and resumes its network every few minutes.
// Every window of the run reports the wrapper's CPU time per supervision
// pass (a pass polls the VM's state once) and its resident memory; at the
// end the task must have finished with status 0, left nothing behind, and
// its resident memory must not have grown beyond noise since the first
// window.
//
//   soak [--seed N] [--duration S] [--every S] [--window S]
//
// Not part of `make test`: `make soak` runs it (SOAK_SECONDS sets --duration).

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

struct SoakOptions {
    uint64_t seed = 1;
    double duration = 3600;  // seconds of guest work
    double every = 150;      // seconds between the client's orders
    double window = 300;     // seconds per reported window
};
SoakOptions g_soak;

// Takes the soak's own options out of argv; the rest goes to GoogleTest.
void parse_soak_options(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        std::string arg = argv[i];
        double* target = arg == "--duration" ? &g_soak.duration
                         : arg == "--every"  ? &g_soak.every
                         : arg == "--window" ? &g_soak.window
                                             : nullptr;
        bool seed = arg == "--seed";
        if ((target || seed) && i + 1 < *argc) {
            char* end = nullptr;
            double v = strtod(argv[++i], &end);
            if (*end || !(v > 0)) {
                fprintf(stderr, "%s: %s needs a positive number\n", argv[0], arg.c_str());
                exit(2);
            }
            if (seed) {
                g_soak.seed = static_cast<uint64_t>(v);
            } else {
                *target = v;
            }
            continue;
        }
        argv[out++] = argv[i];
    }
    *argc = out;
    argv[out] = nullptr;
}

// CPU seconds of every thread of `pid` so far, or -1 once it is gone.
double process_cpu_seconds(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    double total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string text = campaign::proc_text(dir + "/" + e->d_name + "/schedstat");
        total += strtoull(text.c_str(), nullptr, 10) / 1e9;
    }
    closedir(d);
    return total;
}

// Resident memory of `pid` in kB, or -1.
long resident_kb(int pid) {
    std::string status = campaign::proc_text("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// The guest: `seconds` of work, a little CPU each second, progress every
// minute, then the completion file.
std::string soak_guest(double seconds) {
    std::string g = "log soak guest: starting\n";
    int total = static_cast<int>(seconds);
    for (int s = 0; s < total; s++) {
        g += s % 10 == 0 ? "burn 0.2\nsleep 0.8\n" : "sleep 1\n";
        if (s % 60 == 59) {
            char line[64];
            snprintf(line, sizeof line, "write progress %.4f\\n\n", (s + 1.0) / total);
            g += line;
        }
    }
    return g + "write completed 0\\n\n";
}

// The client's orders: one every `every` seconds, drawn from the seed,
// each suspension resumed 20-60 s later.
corvane_e2e::Args soak_orders(std::mt19937_64& rng, double duration, double every) {
    corvane_e2e::Args args;
    auto order = [&](double at, const std::string& what) {
        char text[96];
        snprintf(text, sizeof text, "%.1f:%s", at, what.c_str());
        args.push_back("--at");
        args.push_back(text);
    };
    bool network_suspended = false;
    for (double t = every; t < duration - every; t += every) {
        double at = t + campaign::uniform(rng, -every / 4, every / 4);
        switch (campaign::pick(rng, 4)) {
            case 0:
                order(at, "suspend");
                order(at + campaign::uniform(rng, 20, 60), "resume");
                break;
            case 1:
                order(at, "cpu-usage-limit=" + std::to_string(20 + campaign::pick(rng, 81)));
                break;
            case 2: order(at, "reread"); break;
            default:
                order(at, network_suspended ? "resume-network" : "suspend-network");
                network_suspended = !network_suspended;
        }
    }
    if (network_suspended) order(duration - every / 2, "resume-network");
    return args;
}

struct Window {
    double wall = 0;  // seconds since the wrapper was found
    double cpu = 0;   // its CPU seconds in the window
    int passes = 0;   // state polls in the window
    long rss_kb = 0;  // resident memory at the window's end
};

TEST(Soak, OneTaskUnderChangingOrders) {
    std::mt19937_64 rng = campaign::trial_random(g_soak.seed, 0);
    corvane_e2e::Task task("soak");
    corvane_e2e::TaskSetup s;
    s.job = corvane_e2e::job_xml(
        "    <minimum_checkpoint_interval>60</minimum_checkpoint_interval>\n"
        "    <enable_network/>\n");
    s.guest = soak_guest(g_soak.duration);
    s.sim = {"--checkpoint-period", "60"};
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    corvane_e2e::Args orders = soak_orders(rng, g_soak.duration, g_soak.every);
    s.sim.insert(s.sim.end(), orders.begin(), orders.end());
    s.timeout = g_soak.duration * 1.5 + 600;
    printf("soak: %.0f s of guest work, %zu orders, windows of %.0f s, seed %" PRIu64 "\n",
           g_soak.duration, orders.size() / 2, g_soak.window, g_soak.seed);
    fflush(stdout);
    task.start(s);

    // The wrapper is the client simulator's child.
    int wrapper = -1;
    double found_by = e2e::monotonic_now() + 60;
    while (wrapper < 0 && e2e::monotonic_now() < found_by) {
        std::vector<int> kids = campaign::children_of(task.client_pid());
        if (!kids.empty()) wrapper = kids.front();
        usleep(50 * 1000);
    }
    ASSERT_GT(wrapper, 0) << "the client simulator started no wrapper";

    const std::string calls_log = task.home() + "/sim-calls.log";
    auto polls_so_far = [&] {
        int n = 0;
        for (const corvane_e2e::Call& c :
             corvane_e2e::parse_calls(e2e::read_if_present(calls_log))) {
            n +=
                c.args.size() == 3 && c.args[0] == "showvminfo" && c.args[2] == "--machinereadable";
        }
        return n;
    };
    std::vector<Window> windows;
    const double t0 = e2e::monotonic_now();
    double cpu_before = process_cpu_seconds(wrapper);
    int polls_before = polls_so_far();
    printf("%8s %10s %8s %14s %10s\n", "t (s)", "cpu (s)", "passes", "cpu/pass (ms)", "rss (kB)");
    for (;;) {
        double window_end = e2e::monotonic_now() + g_soak.window;
        while (e2e::monotonic_now() < window_end && process_cpu_seconds(wrapper) >= 0) sleep(1);
        double cpu = process_cpu_seconds(wrapper);
        long rss = resident_kb(wrapper);
        if (cpu < 0 || rss < 0) break;  // the wrapper ended within the window
        int polls = polls_so_far();
        Window w{e2e::monotonic_now() - t0, cpu - cpu_before, polls - polls_before, rss};
        windows.push_back(w);
        printf("%8.0f %10.3f %8d %14.3f %10ld\n", w.wall, w.cpu, w.passes,
               w.passes ? 1000 * w.cpu / w.passes : 0.0, w.rss_kb);
        fflush(stdout);
        cpu_before = cpu;
        polls_before = polls;
    }

    corvane_e2e::Outcome o = task.wait();
    std::vector<std::string> left = campaign::leftovers(task);
    printf("\n== soak figures\n");
    printf("verdict: %s\n", o.verdict().c_str());
    if (!windows.empty()) {
        const Window& first = windows.front();
        const Window& last = windows.back();
        printf("resident memory: %ld kB in the first window, %ld kB in the last (%+ld kB)\n",
               first.rss_kb, last.rss_kb, last.rss_kb - first.rss_kb);
        double cpu = 0;
        int passes = 0;
        for (const Window& w : windows) {
            cpu += w.cpu;
            passes += w.passes;
        }
        printf("CPU per pass over %d passes: %.3f ms\n", passes,
               passes ? 1000 * cpu / passes : 0.0);
    }
    printf("left behind: %s\n", left.empty() ? "nothing" : campaign::joined(left).c_str());
    fflush(stdout);

    EXPECT_TRUE(e2e::contains(o.verdict(), "outcome=finished status=0 ")) << o.dump();
    EXPECT_TRUE(left.empty()) << campaign::joined(left);
    ASSERT_GE(windows.size(), 2u) << "the run was too short for two windows";
    // Noise: the allocator's arenas and the log buffers settle within a few
    // hundred kB; steady growth over an hour shows up far above that.
    const long noise_kb = 512;
    EXPECT_LE(windows.back().rss_kb, windows.front().rss_kb + noise_kb)
        << "resident memory grew over the run";
}

}  // namespace

int main(int argc, char** argv) {
    parse_soak_options(&argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
