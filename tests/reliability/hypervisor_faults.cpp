// The hypervisor-fault campaign: each trial runs one task (a guest of a few
// seconds, saved state, checkpoints every couple of seconds) under the
// client simulator, which starts the wrapper again after every temporary
// exit, while the VBoxManage simulator's fault file makes a fixed share of
// all calls, chosen by the trial's seed, fail transiently: a session lock
// (0x80BB0007), an unreachable service (0x80080005), output carrying
// RPC_S_SERVER_UNAVAILABLE, a slow call, or a call that hangs until the
// wrapper's command bound (CORVANE_COMMAND_TIMEOUT, a few seconds) kills it.
//
// Checked for every trial: the task finishes, within the restarts the
// client allows, with the status its guest asked for (a temporary exit is
// fine when a later start completes the task), or with -148 when the
// service dropped out while the VM was started or restored, which the
// wrapper takes for a crash of the service; the CPU time of the last
// checkpoint that the client hears of never goes back; the client never
// had to kill the wrapper; and afterwards no VM, disk or process of the
// task is left with the hypervisor.
//
//   hypervisor_faults [--seed N] [--trials N] [--first N] [--jobs N]
//                     [--time-limit S] [--verbose] [--rate PERCENT]

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

campaign::Options g_options;
double g_rate = 5;  // percent of all calls that get a fault

using corvane_e2e::Outcome;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

// The wrapper's bound on every hypervisor call, in seconds: a hung call
// costs this much. Slow calls stay well below it.
const char* const COMMAND_TIMEOUT = "4";

enum FaultKind { SESSION_LOCK, SERVICE_UNREACHABLE, RPC_UNAVAILABLE, SLOW, HANG, KIND_COUNT };
const char* const KIND_NAMES[KIND_COUNT] = {"0x80BB0007", "0x80080005", "RPC_S_SERVER_UNAVAILABLE",
                                            "slow", "hang"};

// One trial's plan, drawn from its seed.
struct Plan {
    bool by_duration = false;  // the task ends by job_duration, else by the completion file
    int completion_status = 0;
    double burn = 1;
    double sleep = 4;
    double duration = 8;
    double delay = 1;          // seconds of a slow call
    double share[KIND_COUNT];  // how the fault rate is split among the kinds
    uint64_t fault_seed = 0;

    int expected_status() const { return by_duration || completion_status == 0 ? 0 : 1; }
    std::string describe() const {
        char text[200];
        if (by_duration) {
            snprintf(text, sizeof text, "job_duration %.0f s", duration);
        } else {
            snprintf(text, sizeof text, "completion file with status %d after %.1f s",
                     completion_status, sleep);
        }
        std::string out = text;
        snprintf(text, sizeof text, ", burn %.1f s, slow calls %.1f s, fault seed %" PRIu64, burn,
                 delay, fault_seed);
        return out + text;
    }
};

Plan draw_plan(std::mt19937_64& rng) {
    Plan p;
    p.by_duration = campaign::pick(rng, 2) == 0;
    p.completion_status = campaign::pick(rng, 4) == 0 ? 3 : 0;
    p.burn = campaign::uniform(rng, 0.5, 1.5);
    p.sleep = campaign::uniform(rng, 3, 6);
    p.duration = campaign::uniform(rng, 6, 10);
    p.delay = campaign::uniform(rng, 0.3, 2);
    double total = 0;
    for (double& s : p.share) total += s = campaign::uniform(rng, 0.2, 1);
    for (double& s : p.share) s /= total;
    p.fault_seed = rng() >> 1;
    return p;
}

// The fault file: one rule for every kind, on every command. Rules are
// tried in order and a rate rule that does not fire passes the call on, so
// each rule's rate is its share of what the rules above let through: the
// file as a whole hits `g_rate` percent of the calls.
std::string fault_file(const Plan& p) {
    char line[160];
    snprintf(line, sizeof line, "seed %" PRIu64 "\n", p.fault_seed);
    std::string text = line;
    const char* const actions[KIND_COUNT] = {
        "code 0x80BB0007 VBOX_E_INVALID_OBJECT_STATE", "code 0x80080005 CO_E_SERVER_EXEC_FAILURE",
        "output VBoxManage: error: The RPC server is unavailable (RPC_S_SERVER_UNAVAILABLE)",
        "delay", "hang"};
    const double rate = g_rate / 100;
    double taken = 0;
    for (int k = 0; k < KIND_COUNT; k++) {
        double percent = 100 * rate * p.share[k] / (1 - rate * taken);
        taken += p.share[k];
        snprintf(line, sizeof line, "* %.6f%% %s", percent, actions[k]);
        text += line;
        if (k == SLOW) {
            snprintf(line, sizeof line, " %.2f", p.delay);
            text += line;
        }
        text += "\n";
    }
    return text;
}

// The value of "key=" in a summary line, up to the next blank.
std::string summary_field(const std::string& summary, const std::string& key) {
    size_t at = summary.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return summary.substr(at, summary.find(' ', at) - at);
}

// How many faults of each kind the faults log records; the rule of kind k
// stands on line k + 2 of the file (after the seed line).
std::vector<int> injected(const std::string& log) {
    std::vector<int> counts(KIND_COUNT, 0);
    for (const std::string& line : e2e::lines_of(log)) {
        corvane_e2e::Args fields = corvane_e2e::tab_fields(line);
        if (fields.size() < 3) continue;
        int k = atoi(fields[2].c_str()) - 2;
        if (k >= 0 && k < KIND_COUNT) counts[static_cast<size_t>(k)]++;
    }
    return counts;
}

// Whether the faults log shows the service dropping out on a start or a
// restore of the VM.
bool service_dropped_out_at_start(const std::string& log) {
    for (const std::string& line : e2e::lines_of(log)) {
        if (!corvane_e2e::contains(line, "RPC_S_SERVER_UNAVAILABLE")) continue;
        if (corvane_e2e::contains(line, "\tstartvm\t") ||
            corvane_e2e::contains(line, "\trestorecurrent")) {
            return true;
        }
    }
    return false;
}

int count_lines_containing(const std::string& text, const std::string& what) {
    int n = 0;
    for (const std::string& line : e2e::lines_of(text)) n += corvane_e2e::contains(line, what);
    return n;
}

campaign::TrialResult run_trial(int trial, std::mt19937_64& rng) {
    campaign::TrialResult r;
    const Plan plan = draw_plan(rng);
    r.line = plan.describe();

    Task task("hypervisor faults, trial " + std::to_string(trial));
    TaskSetup s;
    std::string extra =
        "    <enable_vm_savestate_usage/>\n"
        "    <minimum_checkpoint_interval>2</minimum_checkpoint_interval>\n";
    char line[160];
    if (plan.by_duration) {
        snprintf(line, sizeof line, "    <job_duration>%.0f</job_duration>\n", plan.duration);
        extra += line;
        snprintf(line, sizeof line, "burn %.2f\nsleep 600\n", plan.burn);
    } else {
        snprintf(line, sizeof line, "burn %.2f\nsleep %.2f\nwrite completed %d\\n\nsleep 600\n",
                 plan.burn, plan.sleep, plan.completion_status);
    }
    s.job = corvane_e2e::job_xml(extra);
    s.guest = line;
    s.faults = fault_file(plan);
    s.sim = {"--checkpoint-period", "1", "--restart-after-temporary-exit", "--restart-delay", "0.5",
             "--max-restarts",      "20"};
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}, {"CORVANE_COMMAND_TIMEOUT", COMMAND_TIMEOUT}};
    // Bounds only catch a hang: a trial takes well under a minute.
    s.timeout = 400;
    task.start(s);
    Outcome o = task.wait();
    // The checks below ask the hypervisor themselves; they must get true
    // answers.
    task.set_faults("");
    const std::string faults_log = e2e::read_if_present(task.home() + "/sim-faults.log");

    const std::string summary = o.summary();
    const std::string outcome = summary_field(summary, "outcome");
    const int runs = atoi(summary_field(summary, "runs").c_str());
    r.check(o.sim_status >= 0, "the client simulator did not end within its bound");
    r.check(!corvane_e2e::contains(o.output, "killed by signal"),
            "the wrapper was killed: it hung past the client's bound");
    r.check(outcome == "finished", "the task did not finish: " + summary);
    // The service dropping out while the VM is started or restored ends
    // the task for good with -148: the wrapper cannot tell it from a
    // crash of the service that damaged the VM's saved state.
    const bool service_lost_at_start = service_dropped_out_at_start(faults_log);
    if (outcome == "finished") {
        std::string expected = std::to_string(plan.expected_status());
        std::string status = summary_field(summary, "status");
        if (status == "-148" && service_lost_at_start) {
            r.figures["finished -148: service gone at the start"] = 1;
        } else {
            r.check(status == expected, "finished with status " + status + ", not " + expected);
        }
    }

    // The CPU time of the last checkpoint, as the client hears it, never
    // goes back: a restart goes on from the newest checkpoint.
    double best = 0;
    for (const std::string& status : o.status_lines()) {
        double cpu = corvane_e2e::field_value(status, "checkpoint_cpu_time");
        if (cpu + 0.001 < best) {
            r.violation("checkpoint CPU time went back from " + std::to_string(best) + " to " +
                        std::to_string(cpu));
            break;
        }
        best = std::max(best, cpu);
    }
    if (!o.checkpoint.empty()) {
        r.check(corvane_e2e::element_value(o.checkpoint, "elapsed_time") >= 0 &&
                    corvane_e2e::contains(o.checkpoint, "</vbox_checkpoint>"),
                "the checkpoint file does not parse: " + o.checkpoint);
    }

    for (const std::string& left : campaign::leftovers(task)) r.violation(left);

    const std::vector<int> counts = injected(faults_log);
    int total = 0;
    for (int k = 0; k < KIND_COUNT; k++) {
        r.figures[std::string("faults: ") + KIND_NAMES[k]] = counts[static_cast<size_t>(k)];
        total += counts[static_cast<size_t>(k)];
    }
    r.figures["faults: all"] = total;
    r.figures["hypervisor calls"] = static_cast<double>(o.calls.size());
    r.figures["calls stopped at the bound"] =
        count_lines_containing(o.stderr_txt, " for VM: -1000");
    r.figures["temporary exits"] = count_lines_containing(o.output, "temporary exit: delay=");
    r.figures["restarts"] = runs > 0 ? runs - 1 : 0;
    r.figures[std::string("outcome: ") + (outcome.empty() ? "none" : outcome)] = 1;
    for (const std::string& l : e2e::lines_of(o.output)) {
        size_t at = l.find("temporary exit: delay=");
        if (at == std::string::npos) continue;
        size_t reason = l.find("reason=", at);
        r.figures["temporary exit, " +
                  (reason == std::string::npos ? "no reason" : l.substr(reason))] += 1;
    }
    r.line += ": " + summary + " (" + std::to_string(total) + " faults)";
    if (!r.violations.empty()) {
        r.detail = "---- fault file\n" + s.faults + "---- faults applied\n" + faults_log + o.dump();
    }
    return r;
}

TEST(HypervisorFaults, TransientFaultsNeitherLoseTheTaskNorLeakNorHang) {
    printf("hypervisor_faults: seed %" PRIu64 ", trials %d from %d, %d at once, fault rate %g%%\n",
           g_options.seed, g_options.trials, g_options.first, g_options.jobs, g_rate);
    campaign::Report rep = campaign::run_trials(g_options, run_trial);
    rep.print_figures("hypervisor faults");
    campaign::expect_all_passed(rep, g_options);
}

// Takes "--rate P" (percent, above 0 and at most 100) out of argv.
void parse_rate(int* argc, char** argv) {
    int out = 1;
    for (int i = 1; i < *argc; i++) {
        std::string arg = argv[i];
        if (arg != "--rate") {
            argv[out++] = argv[i];
            continue;
        }
        char* end = nullptr;
        g_rate = i + 1 < *argc ? strtod(argv[++i], &end) : 0;
        if (!end || *end || !(g_rate > 0 && g_rate <= 100)) {
            fprintf(stderr, "%s: --rate needs a percentage above 0, at most 100\n", argv[0]);
            exit(2);
        }
    }
    *argc = out;
    argv[out] = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    parse_rate(&argc, argv);
    campaign::Options defaults;
    defaults.seed = 7;
    g_options = campaign::parse_options(&argc, argv, defaults);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
