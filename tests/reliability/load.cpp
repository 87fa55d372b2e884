// The load campaign: each trial starts many tasks at once (16 by default),
// each in its own slot with its own client simulator, all against ONE
// hypervisor home, so that every call of every wrapper goes through the
// same registry and its lock. Each task has its own result name (hence its
// own VM), a guest of some seconds that burns CPU and reports progress,
// checkpoints every couple of seconds; some tasks are suspended and
// resumed on the way, and some are quit (their VM saved) and started again
// by their client simulator.
//
// Checked after each trial: every task finished with status 0; its VM was
// paused only for its checkpoints and its suspension; every call
// of the simulator came from a known caller (a task's slot as working
// directory and that task's wrapper as parent, or this program) and no
// call of a task names another task's VM or slot; each task forwarded two
// host ports (its web application's and its remote desktop's) that no
// other task got; the registry writes of
// the whole home form one unbroken chain of generations (two writes from
// one generation would be a lost update, a missing one a torn record);
// and afterwards the home holds no VM, no disk and no process.
//
// Figures: the wall time of a trial, the wrapper's own CPU time per task
// (user and system, as the client simulator read them from the kernel when
// the wrapper ended) and that of the VBoxManage calls it waited for, the
// simulator calls per task, the registry writes and the slowest call.
//
//   load [--tasks N] [--seed N] [--trials N] [--first N] [--jobs N]
//        [--time-limit S] [--verbose]

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

campaign::Options g_options;
int g_tasks = 16;

using corvane_e2e::Outcome;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

// Takes "--tasks N" (or "--tasks=N") out of argv.
void take_tasks_option(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        std::string arg = argv[i], value;
        if (arg == "--tasks" && i + 1 < *argc) {
            value = argv[++i];
        } else if (arg.compare(0, 8, "--tasks=") == 0) {
            value = arg.substr(8);
        } else {
            argv[out++] = argv[i];
            continue;
        }
        char* end = nullptr;
        long n = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end || n < 1 || n > 256) {
            fprintf(stderr, "%s: --tasks: a count from 1 to 256, not '%s'\n", argv[0],
                    value.c_str());
            exit(2);
        }
        g_tasks = static_cast<int>(n);
    }
    *argc = out;
    argv[out] = nullptr;
}

// One record of the simulator's callers log.
struct CallerRecord {
    long pid = 0, ppid = 0;
    std::string cwd;
    long long loaded = -1, written = -1;  // -1: none
    corvane_e2e::Args args;

    std::string line() const {
        std::string s;
        for (const std::string& a : args) s += (s.empty() ? "" : " ") + a;
        return s;
    }
};

// "START\tPID\tPPID\tCWD\tLOADED\tWRITTEN\tEXIT\tARG..." lines.
std::vector<CallerRecord> parse_callers(const std::string& log, int* malformed) {
    std::vector<CallerRecord> out;
    *malformed = 0;
    for (const std::string& line : corvane_e2e::lines_of(log)) {
        corvane_e2e::Args f = corvane_e2e::tab_fields(line);
        if (f.size() < 8) {
            ++*malformed;
            continue;
        }
        CallerRecord r;
        r.pid = atol(f[1].c_str());
        r.ppid = atol(f[2].c_str());
        r.cwd = f[3];
        r.loaded = f[4] == "-" ? -1 : atoll(f[4].c_str());
        r.written = f[5] == "-" ? -1 : atoll(f[5].c_str());
        size_t first = f[7] == "-q" ? 8 : 7;
        r.args.assign(f.begin() + static_cast<long>(first), f.end());
        out.push_back(r);
    }
    return out;
}

// What breaks the chain of registry writes 1, 2, ... N: a write that did
// not count on from the generation it loaded, a generation written twice
// (two calls held the registry at once) or one missing. Empty when none.
std::vector<std::string> chain_breaks(const std::vector<CallerRecord>& records, long long* last) {
    std::vector<std::string> out;
    std::map<long long, std::vector<const CallerRecord*>> writers;
    for (const CallerRecord& r : records) {
        if (r.written < 0) continue;
        if (r.written <= r.loaded) {
            out.push_back("a write that did not count on: " + r.line());
            continue;
        }
        for (long long g = r.loaded + 1; g <= r.written; g++) writers[g].push_back(&r);
    }
    *last = writers.empty() ? 0 : writers.rbegin()->first;
    for (long long g = 1; g <= *last; g++) {
        auto it = writers.find(g);
        if (it == writers.end()) {
            out.push_back("generation " + std::to_string(g) + " has no writer on record");
        } else if (it->second.size() > 1) {
            std::string who;
            for (const CallerRecord* r : it->second) {
                who += " [" + std::to_string(r->pid) + " in " + r->cwd + ": " + r->line() + "]";
            }
            out.push_back("generation " + std::to_string(g) + " written by " +
                          std::to_string(it->second.size()) + " calls:" + who);
        }
    }
    return out;
}

// The wrapper's process ids: those in the prefixes of its log lines.
std::set<long> wrapper_pids(const Outcome& o) {
    std::set<long> pids;
    for (const std::string& line : corvane_e2e::lines_of(o.stderr_txt)) {
        bool dated = line.size() > 21 && line[4] == '-' && line[10] == ' ' && line[20] == '(';
        if (dated) pids.insert(atol(line.c_str() + 21));
    }
    return pids;
}

// "usage: cpu=C user=U system=S children_cpu=K" of the client simulator.
bool wrapper_usage(const Outcome& o, double* cpu, double* children) {
    for (const std::string& line : corvane_e2e::lines_of(o.output)) {
        double user = 0, system = 0;
        if (sscanf(line.c_str(), "usage: cpu=%lf user=%lf system=%lf children_cpu=%lf", cpu, &user,
                   &system, children) == 4) {
            return true;
        }
    }
    return false;
}

// What the client does with a task besides letting it run.
enum Kind { PLAIN, SUSPEND, QUIT_AND_RESTART, KIND_COUNT };

// The verdict of a task that finished with status 0 after `runs` runs.
std::string finished_after(int runs) {
    return "exit_status=0 runs=" + std::to_string(runs) + " outcome=finished status=0 message=\"\"";
}

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double largest(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

campaign::TrialResult run_trial(int n, std::mt19937_64& rng) {
    campaign::TrialResult r;
    test_support::TempDir root("corvane_load");
    const std::string home = root.path("vbox");
    if (!root.ok() || mkdir(home.c_str(), 0755) != 0) {
        r.violation("cannot make the shared home");
        return r;
    }
    std::vector<std::unique_ptr<Task>> tasks;
    std::vector<Kind> kinds;
    int suspended = 0, quit = 0;
    for (int i = 0; i < g_tasks; i++) {
        const std::string name = "load_" + std::to_string(n) + "_" + std::to_string(i);
        tasks.push_back(std::make_unique<Task>(name, home));
        const Kind kind = static_cast<Kind>(campaign::pick(rng, KIND_COUNT));
        kinds.push_back(kind);
        TaskSetup s;
        s.job = corvane_e2e::job_xml(
            std::string(kind == QUIT_AND_RESTART ? "    <enable_vm_savestate_usage/>\n" : "") +
            "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n"
            "    <fraction_done_filename>progress</fraction_done_filename>\n"
            "    <enable_network/>\n"
            "    <pf_guest_port>80</pf_guest_port>\n"
            "    <enable_remotedesktop/>\n");
        s.guest = campaign::working_guest("load campaign", 6 + campaign::pick(rng, 7), 0.2);
        s.sim = {"--checkpoint-period", "1",         "--wu-name",     name,
                 "--result-name",       name + "_0", "--slot-number", std::to_string(i)};
        char order[2][32];
        if (kind == SUSPEND) {
            // Long enough for a few loop passes: the wrapper follows the
            // client's state once a pass, so a suspension that begins and
            // ends between two passes goes unseen.
            double at = campaign::uniform(rng, 1, 3);
            double back = at + campaign::uniform(rng, 4, 7);
            snprintf(order[0], sizeof order[0], "%.2f:suspend", at);
            snprintf(order[1], sizeof order[1], "%.2f:resume", back);
            s.sim.insert(s.sim.end(), {"--at", order[0], "--at", order[1]});
            suspended++;
        } else if (kind == QUIT_AND_RESTART) {
            // The client quits the task, which saves its VM and asks for a
            // restart; the next start finds its VM among the others.
            snprintf(order[0], sizeof order[0], "%.2f:quit", campaign::uniform(rng, 2, 4));
            s.sim.insert(s.sim.end(), {"--at", order[0], "--restart-after-temporary-exit",
                                       "--restart-delay", "1", "--max-restarts", "2"});
            quit++;
        }
        s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
        // Only a bound against a hang: under the sanitizers and on a loaded
        // machine a task of a dozen seconds may take minutes.
        s.timeout = 400;
        tasks.back()->start(s);
    }
    std::vector<Outcome> outcomes;
    for (auto& t : tasks) outcomes.push_back(t->wait());

    // Every task finished with status 0, in one run or, when it was quit,
    // in the run after (one run still when its guest was done before the
    // quit came), and its wrapper's CPU was measured.
    std::vector<double> cpu, children_cpu;
    int restarted = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        const Outcome& o = outcomes[i];
        const std::string v = o.verdict();
        const bool again = v == finished_after(2);
        restarted += again;
        const bool ok = v == finished_after(1) || (kinds[i] == QUIT_AND_RESTART && again);
        r.check(o.sim_status == 0 && ok,
                o.label + " ended: " + (v.empty() ? "without a summary" : v));
        double c = 0, k = 0;
        if (wrapper_usage(o, &c, &k)) {
            cpu.push_back(c);
            children_cpu.push_back(k);
        } else {
            r.violation(o.label + ": the client simulator reported no usage of the wrapper");
        }
    }

    // Who made each call, and what it addressed.
    int malformed = 0;
    std::vector<CallerRecord> records =
        parse_callers(e2e::read_if_present(home + "/sim-callers.log"), &malformed);
    r.check(malformed == 0, std::to_string(malformed) + " malformed records in the callers log");
    char own_cwd[4096];
    const std::string here = getcwd(own_cwd, sizeof own_cwd) ? own_cwd : "";
    std::map<std::string, size_t> task_of_slot;
    for (size_t i = 0; i < tasks.size(); i++) task_of_slot[tasks[i]->slot()] = i;
    std::vector<std::set<long>> wrappers;
    for (const Outcome& o : outcomes) wrappers.push_back(wrapper_pids(o));
    std::vector<std::vector<const CallerRecord*>> calls_of(tasks.size());
    for (const CallerRecord& c : records) {
        auto it = task_of_slot.find(c.cwd);
        if (it == task_of_slot.end()) {
            r.check(c.cwd == here, "a call from an unknown caller in " + c.cwd + ": " + c.line());
            continue;
        }
        r.check(wrappers[it->second].count(c.ppid) == 1,
                tasks[it->second]->label() + ": a call from its slot whose parent " +
                    std::to_string(c.ppid) + " is not its wrapper: " + c.line());
        calls_of[it->second].push_back(&c);
    }
    // Each task's VM is the one it created.
    std::vector<std::string> vm_of(tasks.size());
    for (size_t i = 0; i < tasks.size(); i++) {
        std::set<std::string> created;
        for (const CallerRecord* c : calls_of[i]) {
            if (c->args.size() >= 3 && c->args[0] == "createvm" && c->args[1] == "--name") {
                created.insert(c->args[2]);
            }
        }
        if (created.size() == 1) {
            vm_of[i] = *created.begin();
        } else {
            r.violation(tasks[i]->label() + " created " + std::to_string(created.size()) +
                        " VMs: " + campaign::joined({created.begin(), created.end()}));
        }
    }
    std::set<std::string> distinct(vm_of.begin(), vm_of.end());
    r.check(distinct.size() == tasks.size(), "two tasks gave their VMs one name");
    for (size_t i = 0; i < tasks.size(); i++) {
        for (const CallerRecord* c : calls_of[i]) {
            for (size_t j = 0; j < tasks.size(); j++) {
                if (j == i) continue;
                for (const std::string& a : c->args) {
                    bool vm = !vm_of[j].empty() && corvane_e2e::contains(a, vm_of[j]);
                    bool slot = corvane_e2e::contains(a, tasks[j]->slot());
                    if (vm || slot) {
                        r.violation(tasks[i]->label() + " addressed " +
                                    (vm ? "the VM" : "the slot") + " of " + tasks[j]->label() +
                                    ": " + c->line());
                    }
                }
            }
        }
    }

    // Every task forwarded host ports of its own: the web application's and
    // the remote desktop's, picked at once by tasks starting together, are
    // never one task's and another's.
    std::map<std::string, std::set<size_t>> users_of_port;
    for (size_t i = 0; i < tasks.size(); i++) {
        std::set<std::string> ports;
        for (const CallerRecord* c : calls_of[i]) {
            for (size_t k = 0; k + 1 < c->args.size(); k++) {
                const std::string& next = c->args[k + 1];
                if (c->args[k] == "--vrdeport") ports.insert(next);
                // ",tcp,127.0.0.1,PORT,,80"
                if (c->args[k] == "--natpf1" && next.compare(0, 15, ",tcp,127.0.0.1,") == 0) {
                    ports.insert(next.substr(15, next.find(',', 15) - 15));
                }
            }
        }
        r.check(ports.size() == 2,
                tasks[i]->label() + " forwarded " + std::to_string(ports.size()) +
                    " host ports, not 2: " + campaign::joined({ports.begin(), ports.end()}));
        for (const std::string& p : ports) users_of_port[p].insert(i);
    }
    for (const auto& entry : users_of_port) {
        if (entry.second.size() < 2) continue;
        std::vector<std::string> who;
        for (size_t i : entry.second) who.push_back(tasks[i]->label());
        r.violation("host port " + entry.first + " went to " + campaign::joined(who));
    }

    // The registry lock held: one chain of writes, ending at the registry's
    // own generation.
    long long last = 0;
    for (const std::string& b : chain_breaks(records, &last)) r.violation("registry: " + b);
    const std::string registry = e2e::read_if_present(home + "/sim-registry.txt");
    size_t at = registry.find("\ngeneration\t");
    long long on_file = at == std::string::npos ? 0 : atoll(registry.c_str() + at + 12);
    r.check(on_file == last, "the registry is at generation " + std::to_string(on_file) +
                                 " but the last write on record made " + std::to_string(last));

    // Nothing is left in the home.
    std::vector<std::string> left = campaign::leftovers(*tasks.front());
    for (const std::string& l : left) r.violation(l);
    if (!left.empty()) tasks.front()->vboxmanage({"--sim-shutdown"});

    // Each checkpoint snapshot is taken of a paused VM; besides those, a
    // suspended task's VM was paused once, the others' never, and every
    // pause was followed by a resume, except that a guest whose completion
    // file was already written may be found done while it is suspended.
    // A suspension that a heavily loaded wrapper did not see (or that came
    // when the guest was done) is counted, not held against it.
    std::vector<double> calls, snapshots;
    int missed = 0, done_while_suspended = 0;
    for (size_t i = 0; i < tasks.size(); i++) {
        calls.push_back(static_cast<double>(calls_of[i].size()));
        int takes = 0, paused = 0, resumed = 0;
        bool ended_paused = false;
        for (const CallerRecord* c : calls_of[i]) {
            bool control = c->args.size() >= 3 && c->args[0] == "controlvm";
            takes += c->args.size() >= 3 && c->args[0] == "snapshot" && c->args[2] == "take";
            paused += control && c->args[2] == "pause";
            resumed += control && c->args[2] == "resume";
            if (control && (c->args[2] == "pause" || c->args[2] == "resume")) {
                ended_paused = c->args[2] == "pause";
            }
        }
        snapshots.push_back(takes);
        const bool suspends = kinds[i] == SUSPEND;
        const bool seen = suspends && paused == takes + 1;
        missed += suspends && paused == takes;
        done_while_suspended += seen && ended_paused;
        const int want_resumed = paused - (seen && ended_paused ? 1 : 0);
        r.check((paused == takes || seen) && resumed == want_resumed,
                tasks[i]->label() + ": " + std::to_string(paused) + " pauses and " +
                    std::to_string(resumed) + " resumes for " + std::to_string(takes) +
                    " snapshots and " + (suspends ? "one suspension" : "no suspension"));
    }
    double slowest = 0;
    for (const corvane_e2e::Call& c :
         corvane_e2e::parse_calls(e2e::read_if_present(home + "/sim-calls.log"))) {
        slowest = std::max(slowest, c.duration);
    }
    r.figures["tasks"] = static_cast<double>(tasks.size());
    r.figures["tasks suspended and resumed"] = suspended;
    r.figures["suspensions the wrapper missed"] = missed;
    r.figures["tasks found done while suspended"] = done_while_suspended;
    r.figures["tasks quit and restarted"] = restarted;
    r.figures["tasks quit after their guest was done"] = quit - restarted;
    r.figures["wrapper cpu/task, mean (s)"] = mean(cpu);
    r.figures["wrapper cpu/task, max (s)"] = largest(cpu);
    r.figures["its VBoxManage calls cpu/task (s)"] = mean(children_cpu);
    r.figures["calls/task, mean"] = mean(calls);
    r.figures["calls/task, max"] = largest(calls);
    r.figures["checkpoint snapshots/task, mean"] = mean(snapshots);
    r.figures["registry writes"] = static_cast<double>(last);
    r.figures["slowest call (s)"] = slowest;
    char line[256];
    snprintf(line, sizeof line,
             "%zu tasks (%d suspended, %d unseen; %d restarted of %d quit): wrapper cpu/task "
             "mean %.3f s max %.3f s, calls/task mean %.0f max %.0f, %lld registry writes",
             tasks.size(), suspended, missed, restarted, quit, mean(cpu), largest(cpu), mean(calls),
             largest(calls), last);
    r.line = line;
    // The detail shows every task that a violation names.
    for (size_t i = 0; i < outcomes.size(); i++) {
        const Outcome& o = outcomes[i];
        bool named = false;
        for (const std::string& v : r.violations) {
            named = named || corvane_e2e::starts_with(v, o.label + ":") ||
                    corvane_e2e::starts_with(v, o.label + " ");
        }
        if (!named) continue;
        r.detail += "\n---- " + o.label + ": output\n" + o.output + "---- stderr.txt\n" +
                    o.stderr_txt + "---- its calls\n";
        for (const CallerRecord* c : calls_of[i]) r.detail += c->line() + "\n";
    }
    return r;
}

TEST(Load, ManyTasksShareOneHypervisorHome) {
    campaign::Report rep = campaign::run_trials(g_options, run_trial);
    rep.print_figures("load");
    const double tasks = rep.sum("tasks");
    if (tasks > 0) {
        printf("tasks in all: %.0f; wall time per trial: median %.1f s, max %.1f s\n", tasks,
               rep.median("trial seconds"), rep.max("trial seconds"));
    }
    fflush(stdout);
    campaign::expect_all_passed(rep, g_options);
}

}  // namespace

int main(int argc, char** argv) {
    take_tasks_option(&argc, argv);
    campaign::Options defaults;
    // A trial is already many tasks at once.
    defaults.jobs = 1;
    defaults.trials = 1;
    g_options = campaign::parse_options(&argc, argv, defaults);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
