// The crash-and-restart campaign: each trial runs one task, with saved
// state and checkpoints every few seconds, under the client simulator, and
// kills the wrapper with SIGKILL at chosen moments: at a uniform moment of
// the run, inside a snapshot command, inside the checkpoint write, during
// the start-up and during the final cleanup. After each kill the client
// simulator starts the wrapper again on the same slot, as the client
// would, until the task finishes.
//
// Checked all along: every checkpoint file seen parses, and its elapsed and
// CPU time never go below those of the checkpoint that was complete at an
// earlier kill; the CPU times in the status lines of a later run never go
// below it either; no more than one VM process of the task ever runs; the
// task finishes with the guest's status 0 within a bounded number of
// starts; and afterwards nothing of it is left with the hypervisor.
//
//   crash_restart [--seed N] [--trials N] [--first N] [--jobs N]
//                 [--time-limit S] [--verbose]

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

campaign::Options g_options;

using campaign::children_of;
using campaign::command_line;
using campaign::leftovers;
using campaign::processes_of_home;
using corvane_e2e::Outcome;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

enum KillKind { UNIFORM, SNAPSHOT, CHECKPOINT_WRITE, START_UP, CLEANUP, KIND_COUNT };
const char* const KIND_NAMES[KIND_COUNT] = {"uniform", "snapshot", "checkpoint write", "start-up",
                                            "cleanup"};

// Where one run is to be killed.
struct KillPlan {
    KillKind kind = UNIFORM;
    double at = 0;           // UNIFORM: seconds after the start; START_UP: upper bound
    int skip = 0;            // SNAPSHOT, CHECKPOINT_WRITE: matching events let pass first
    bool on_rename = false;  // CHECKPOINT_WRITE: at the rename instead of the temporary file
    double linger = 0;       // SNAPSHOT: seconds into the call; CLEANUP: after the completion file
    std::string word;        // CLEANUP: the command word to kill inside ("" for a time)
    std::string describe() const {
        char text[160];
        switch (kind) {
            case UNIFORM: snprintf(text, sizeof text, "uniform at %.2f s", at); break;
            case SNAPSHOT:
                snprintf(text, sizeof text, "snapshot call #%d + %.2f s", skip, linger);
                break;
            case CHECKPOINT_WRITE:
                snprintf(text, sizeof text, "checkpoint write #%d at the %s", skip,
                         on_rename ? "rename" : "temporary file");
                break;
            case START_UP: snprintf(text, sizeof text, "start-up before %.2f s", at); break;
            default:
                if (word.empty()) {
                    snprintf(text, sizeof text, "cleanup %.2f s after completion", linger);
                } else {
                    snprintf(text, sizeof text, "cleanup inside%s", word.c_str());
                }
        }
        return text;
    }
};

// Elapsed and CPU time of a checkpoint file.
struct Times {
    double elapsed = 0;
    double cpu = 0;
};

// A checkpoint as the wrapper writes it, whole; false for anything else
// (a torn, empty or foreign file).
bool parse_checkpoint(const std::string& text, Times* t) {
    static const std::regex form(
        "<vbox_checkpoint>\n"
        "    <elapsed_time>([0-9]+\\.[0-9]{6})</elapsed_time>\n"
        "    <cpu_time>([0-9]+\\.[0-9]{6})</cpu_time>\n"
        "    <webapi_port>-?[0-9]+</webapi_port>\n"
        "    <remote_desktop_port>-?[0-9]+</remote_desktop_port>\n"
        "</vbox_checkpoint>\n");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return false;
    t->elapsed = atof(m[1].str().c_str());
    t->cpu = atof(m[2].str().c_str());
    return true;
}

// Whether `pid` runs (a zombie counts as gone).
bool alive(int pid) {
    std::string stat = campaign::proc_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A VM process of the simulator: a session leader forked by a startvm call,
// whose command line it keeps.
bool is_vm_process(int pid) {
    std::string stat = campaign::proc_text("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return false;
    int ppid = 0, pgrp = 0, session = 0;
    char state = 0;
    if (sscanf(stat.c_str() + paren + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) {
        return false;
    }
    return session == pid && corvane_e2e::contains(command_line(pid), " startvm ");
}

std::vector<int> vm_processes(const std::string& home) {
    std::vector<int> out;
    for (int pid : processes_of_home(home)) {
        if (is_vm_process(pid)) out.push_back(pid);
    }
    return out;
}

// Every other process of the home: calls of the simulator, and the wrapper
// and client simulator while they run.
std::vector<int> other_processes(const std::string& home) {
    std::vector<int> out;
    for (int pid : processes_of_home(home)) {
        if (!is_vm_process(pid)) out.push_back(pid);
    }
    return out;
}

// Watches the slot for the checkpoint's temporary file and its rename.
class SlotWatch {
public:
    explicit SlotWatch(const std::string& slot) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0) inotify_add_watch(fd_, slot.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~SlotWatch() {
        if (fd_ >= 0) close(fd_);
    }
    SlotWatch(const SlotWatch&) = delete;
    SlotWatch& operator=(const SlotWatch&) = delete;
    bool ok() const { return fd_ >= 0; }

    // Waits up to `ms` milliseconds; counts the temporary files created and
    // the checkpoints renamed into place since the last call.
    void wait(int ms, int* temporaries, int* renames) {
        *temporaries = *renames = 0;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        alignas(inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            for (char* at = buf; at < buf + n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(at);
                std::string name = e->len ? e->name : "";
                if ((e->mask & IN_CREATE) && name == "vbox_checkpoint.xml.tmp") ++*temporaries;
                if ((e->mask & IN_MOVED_TO) && name == "vbox_checkpoint.xml") ++*renames;
                at += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    int fd_;
};

// What one run of the client simulator showed while it was watched.
struct RunWatch {
    bool killed = false;
    double killed_at = -1;     // seconds after the start
    double completed_at = -1;  // the guest's completion file was first seen
    double online_at = -1;     // first checkpoint write of the run, seconds after the start
};

class Trial {
public:
    Trial(int number, std::mt19937_64& rng) : n_(number), rng_(rng), task_(label(number)) {}

    campaign::TrialResult run() {
        const int steps = 10 + campaign::pick(rng_, 8);
        const int kills = 1 + campaign::pick(rng_, 3);
        std::vector<KillPlan> plans;
        for (int k = 0; k < kills; k++) {
            // Every kind comes first in some trial; the rest are drawn.
            KillKind kind = k == 0 ? static_cast<KillKind>(n_ % KIND_COUNT)
                                   : static_cast<KillKind>(campaign::pick(rng_, KIND_COUNT));
            plans.push_back(plan(kind, steps));
        }
        TaskSetup s;
        s.job = corvane_e2e::job_xml(
            "    <enable_vm_savestate_usage/>\n"
            "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
            "    <fraction_done_filename>progress</fraction_done_filename>\n");
        s.guest = campaign::working_guest("crash campaign", steps, 0.4);
        s.sim = {"--checkpoint-period", "1"};
        s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
        s.timeout = 240;
        // Slow snapshot calls widen the window of a kill inside one.
        double snapshot_delay = 0;
        for (const KillPlan& p : plans) {
            if (p.kind == SNAPSHOT) snapshot_delay = 0.3 + campaign::uniform(rng_, 0, 0.9);
        }
        if (snapshot_delay > 0) {
            char rule[64];
            snprintf(rule, sizeof rule, "snapshot * delay %.2f\n", snapshot_delay);
            s.faults = rule;
        }
        // So do slow removal calls for a kill inside one of them.
        for (const KillPlan& p : plans) {
            if (p.kind != CLEANUP || p.word.empty() ||
                corvane_e2e::contains(s.faults, "closemedium")) {
                continue;
            }
            char rules[256];
            double d = campaign::uniform(rng_, 0.2, 0.6);
            snprintf(rules, sizeof rules,
                     "controlvm:poweroff * delay %.2f\nbandwidthctl:remove * delay %.2f\n"
                     "storagectl * delay %.2f\nunregistervm * delay %.2f\n"
                     "closemedium * delay %.2f\n",
                     d, d, d, d, d);
            s.faults += rules;
        }

        const int max_runs = kills + 5;
        size_t next_plan = 0;
        int runs = 0;
        bool finished = false;
        std::string line_kills;
        while (runs < max_runs && !finished && r_.violations.empty()) {
            const KillPlan* p = next_plan < plans.size() ? &plans[next_plan] : nullptr;
            runs++;
            Times before = floor_;
            RunWatch w = watch_run(s, p);
            Outcome o = task_.wait();
            check_status_lines(o, before);
            last_dump_ = o.dump();
            if (w.killed) {
                next_plan++;
                after_kill(*p, w, before);
                line_kills += std::string(line_kills.empty() ? "" : ", ") + p->describe();
                continue;
            }
            if (p) {
                // The run ended before the moment came (a cleanup kill is
                // not carried over to a run that may not clean up).
                r_.figures["planned kills that missed"] += 1;
                if (p->kind == CLEANUP) next_plan++;
            }
            const std::string v = o.verdict();
            if (corvane_e2e::contains(v, "outcome=finished")) {
                finished = true;
                r_.check(v == "exit_status=0 runs=1 outcome=finished status=0 message=\"\"",
                         "the task ended with \"" + v + "\", not with the guest's status 0");
            } else if (!corvane_e2e::contains(v, "outcome=temporary_exit")) {
                r_.violation("run " + std::to_string(runs) +
                             " ended without a finish or a "
                             "temporary exit: \"" +
                             v + "\"");
            } else {
                r_.figures["temporary exits"] += 1;
            }
        }
        if (!finished && r_.violations.empty()) {
            r_.violation("the task did not finish within " + std::to_string(max_runs) + " starts");
        }
        if (r_.violations.empty()) {
            std::vector<std::string> left = leftovers(task_);
            r_.check(left.empty(), "left behind: " + campaign::joined(left));
        }
        r_.figures["restarts"] = runs - 1;
        for (int k = 0; k < KIND_COUNT; k++) {
            r_.figures[std::string("kills: ") + KIND_NAMES[k]] += 0;
        }
        if (kills_done_ > 0) {
            r_.figures["work lost per kill (s)"] = lost_total_ / kills_done_;
            r_.figures["work lost, worst kill (s)"] = lost_worst_;
        }
        char head[128];
        snprintf(head, sizeof head, "%d steps, %d runs; kills: ", steps, runs);
        r_.line = head + (line_kills.empty() ? std::string("none") : line_kills);
        if (!r_.violations.empty()) {
            // The last run's end, and the task's first calls (its creation).
            std::string calls = e2e::read_if_present(task_.home() + "/sim-calls.log");
            r_.detail = tail(last_dump_, 12000) + "---- the first calls\n" + calls.substr(0, 6000);
        }
        return r_;
    }

private:
    static std::string label(int number) { return "crash trial " + std::to_string(number); }

    static std::string tail(const std::string& text, size_t bytes) {
        return text.size() <= bytes ? text : "...\n" + text.substr(text.size() - bytes);
    }

    KillPlan plan(KillKind kind, int steps) {
        KillPlan p;
        p.kind = kind;
        switch (kind) {
            case UNIFORM: p.at = campaign::uniform(rng_, 0.2, 3.0 + steps * 1.1); break;
            case SNAPSHOT:
                p.skip = campaign::pick(rng_, 4);
                p.linger = campaign::uniform(rng_, 0, 0.8);
                break;
            case CHECKPOINT_WRITE:
                p.skip = campaign::pick(rng_, 4);
                p.on_rename = campaign::pick(rng_, 2) == 1;
                break;
            case START_UP: p.at = campaign::uniform(rng_, 0.05, 3.0); break;
            default: {
                static const char* const words[] = {" poweroff",
                                                    " snapshot ",
                                                    " bandwidthctl ",
                                                    " storagectl ",
                                                    " unregistervm ",
                                                    " closemedium ",
                                                    ""};
                p.word = words[campaign::pick(rng_, 7)];
                p.linger = campaign::uniform(rng_, 0, 7);
            }
        }
        return p;
    }

    // Starts a run and watches it until the wrapper ends, killing it as
    // `p` says (no kill when null).
    RunWatch watch_run(const TaskSetup& s, const KillPlan* p) {
        RunWatch w;
        SlotWatch slot(task_.slot());
        if (!slot.ok()) r_.violation("cannot watch the slot");
        task_.start(s);
        const double t0 = e2e::monotonic_now();
        int wrapper = -1;
        while (wrapper < 0 && e2e::monotonic_now() - t0 < 60 && alive(task_.client_pid())) {
            std::vector<int> kids = children_of(task_.client_pid());
            if (!kids.empty()) wrapper = kids.front();
            usleep(2 * 1000);
        }
        if (wrapper < 0) return w;
        int temporaries_seen = 0, renames_seen = 0, snapshots_seen = 0;
        std::set<int> calls_seen;
        double snapshot_call_at = -1, last_vm_check = 0;
        double& completed_at = w.completed_at;
        const std::string completed = task_.slot("shared/completed");
        while (alive(wrapper)) {
            int temporaries = 0, renames = 0;
            slot.wait(5, &temporaries, &renames);
            const double now = e2e::monotonic_now() - t0;
            if ((temporaries || renames) && w.online_at < 0) w.online_at = now;
            temporaries_seen += temporaries;
            renames_seen += renames;
            if (renames) check_checkpoint("a checkpoint written during a run");
            if (now - last_vm_check > 0.1) {
                last_vm_check = now;
                std::vector<int> vms = vm_processes(task_.home());
                r_.check(vms.size() <= 1,
                         "VM processes running side by side: " + std::to_string(vms.size()));
            }
            if (completed_at < 0 && e2e::file_exists(completed)) completed_at = now;
            if (!p || w.killed) continue;
            bool kill_now = false;
            switch (p->kind) {
                case UNIFORM: kill_now = now >= p->at; break;
                case START_UP: kill_now = now >= p->at || w.online_at >= 0; break;
                case CHECKPOINT_WRITE:
                    kill_now = (p->on_rename ? renames_seen : temporaries_seen) > p->skip;
                    break;
                case SNAPSHOT:
                    if (snapshot_call_at < 0) {
                        for (int kid : children_of(wrapper)) {
                            if (calls_seen.insert(kid).second &&
                                corvane_e2e::contains(command_line(kid), " snapshot ") &&
                                snapshots_seen++ == p->skip) {
                                snapshot_call_at = now;
                            }
                        }
                    }
                    kill_now = snapshot_call_at >= 0 && now >= snapshot_call_at + p->linger;
                    break;
                default:
                    if (completed_at < 0) break;
                    if (p->word.empty()) {
                        kill_now = now >= completed_at + p->linger;
                        break;
                    }
                    for (int kid : children_of(wrapper)) {
                        kill_now = kill_now || corvane_e2e::contains(command_line(kid), p->word);
                    }
            }
            if (kill_now && kill(wrapper, SIGKILL) == 0) {
                w.killed = true;
                w.killed_at = now;
            }
        }
        return w;
    }

    // After a kill: the calls the dead wrapper left running end, the
    // checkpoint in place parses and becomes the new floor.
    void after_kill(const KillPlan& p, const RunWatch& w, const Times& before) {
        kills_done_++;
        r_.figures[std::string("kills: ") + KIND_NAMES[p.kind]] += 1;
        const double deadline = e2e::monotonic_now() + 60;
        while (!other_processes(task_.home()).empty() && e2e::monotonic_now() < deadline) {
            usleep(50 * 1000);
        }
        std::vector<int> left = other_processes(task_.home());
        if (!left.empty()) {
            r_.violation("a call of the killed wrapper still runs after 60 s: " +
                         command_line(left.front()));
        }
        r_.check(vm_processes(task_.home()).size() <= 1, "more than one VM process after a kill");
        check_checkpoint("the checkpoint after a kill (" + p.describe() + ")");
        // The wrapper counts about one second of elapsed time per second
        // from when its VM is online until it sees the completion file;
        // what it had counted past the checkpoint in place is lost.
        if (w.online_at >= 0 && w.killed_at > w.online_at) {
            double until =
                w.completed_at >= 0 ? std::min(w.killed_at, w.completed_at) : w.killed_at;
            double lost = before.elapsed + std::max(0.0, until - w.online_at) - floor_.elapsed;
            lost = std::max(0.0, lost);
            lost_total_ += lost;
            lost_worst_ = std::max(lost_worst_, lost);
        }
    }

    // The checkpoint file, when present, parses and is not below the floor;
    // it then becomes the floor.
    void check_checkpoint(const std::string& what) {
        std::string text = e2e::read_if_present(task_.slot("vbox_checkpoint.xml"));
        if (text.empty()) return;
        Times t;
        if (!parse_checkpoint(text, &t)) {
            r_.violation(what + " does not parse: \"" + text + "\"");
            return;
        }
        // The file holds six decimals.
        r_.check(t.elapsed >= floor_.elapsed - 1e-6 && t.cpu >= floor_.cpu - 1e-6,
                 what + " went back: elapsed " + std::to_string(t.elapsed) + ", cpu " +
                     std::to_string(t.cpu) + " after elapsed " + std::to_string(floor_.elapsed) +
                     ", cpu " + std::to_string(floor_.cpu));
        floor_.elapsed = std::max(floor_.elapsed, t.elapsed);
        floor_.cpu = std::max(floor_.cpu, t.cpu);
    }

    // No status of a run reports less CPU time than the checkpoint that was
    // in place when it started.
    void check_status_lines(const Outcome& o, const Times& before) {
        for (const std::string& line : o.status_lines()) {
            // The status shows three decimals.
            double cpu = corvane_e2e::field_value(line, "cpu_time");
            double checkpoint_cpu = corvane_e2e::field_value(line, "checkpoint_cpu_time");
            if (cpu < before.cpu - 0.0015 || checkpoint_cpu < before.cpu - 0.0015) {
                r_.violation("a status below the checkpoint's CPU time " +
                             std::to_string(before.cpu) + ": " + line);
                return;
            }
        }
    }

    const int n_;
    std::mt19937_64& rng_;
    Task task_;
    campaign::TrialResult r_;
    Times floor_;
    int kills_done_ = 0;
    double lost_total_ = 0, lost_worst_ = 0;
    std::string last_dump_;
};

TEST(CrashRestart, KilledWrapperRestartsWithoutLoss) {
    campaign::Report rep = campaign::run_trials(g_options, [](int n, std::mt19937_64& rng) {
        Trial trial(n, rng);
        return trial.run();
    });
    rep.print_figures("crash and restart");
    double kills = 0;
    for (int k = 0; k < KIND_COUNT; k++) kills += rep.sum(std::string("kills: ") + KIND_NAMES[k]);
    printf("kills in all: %.0f; restarts per trial: %.2f on average\n", kills,
           rep.run ? rep.sum("restarts") / rep.run : 0.0);
    fflush(stdout);
    campaign::expect_all_passed(rep, g_options);
}

}  // namespace

int main(int argc, char** argv) {
    // Without --time-limit the long form (200 trials) has room to finish.
    campaign::Options defaults;
    defaults.time_limit = 7200;
    g_options = campaign::parse_options(&argc, argv, defaults);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
