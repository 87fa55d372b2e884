// Campaign: bad input. A corpus of broken files that a task reads (its job
// file, its init data, its checkpoint, and the files its guest writes into
// shared/: completion, temporary exit, trickle and progress files) is run
// through the real wrapper under the client simulator, one case per task.
// Each case must end as its row of bad_input/cases.txt says (the client
// simulator's verdict and the log lines given there), never by a signal, a
// sanitizer report or the time bound, and a finished task must leave
// nothing registered or running.
//
// The huge and the deeply nested files are made here from the campaign's
// seed; the others are files of the corpus folder. A run takes every case
// once by default; --trials N runs N cases, going round the table (the
// made files differ from round to round), starting at --first.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "campaign.h"

namespace {

using campaign::check_no_crash;
using campaign::ends_as;
using campaign::field;
using campaign::logged;
using campaign::split;
using campaign::TrialResult;
using campaign::wait_until;
using corvane_e2e::contains;
using corvane_e2e::lines_of;
using corvane_e2e::Outcome;
using corvane_e2e::read_if_present;
using corvane_e2e::starts_with;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

const std::string kCorpus = std::string(CAMPAIGN_SOURCE_DIR) + "/bad_input";

// ---- The table ----------------------------------------------------------

struct Case {
    int line = 0;  // in cases.txt
    std::string name;
    std::string target;  // the file it replaces, relative to the slot
    std::string source;  // a corpus file, or "@generator"
    std::string end;     // "finished S [notice]", "temporary D [notice]", "exit N"
    std::vector<std::string> checks;
};

std::string trimmed(std::string s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) start++;
    return s.substr(start);
}

const char* const kTargets[] = {"vbox_job.xml",         "init_data.xml",      "vbox_checkpoint.xml",
                                "shared/completed",     "shared/trickle.xml", "shared/progress",
                                "shared/temporary_exit"};

// The rows of cases.txt; an unreadable row is an error naming its line.
std::vector<Case> load_cases(std::string& error) {
    std::vector<Case> cases;
    const std::string path = kCorpus + "/cases.txt";
    std::string text = read_if_present(path);
    if (text.empty()) error = "cannot read " + path;
    int number = 0;
    for (const std::string& raw : lines_of(text)) {
        number++;
        std::string line = trimmed(raw);
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cols = split(line, " | ");
        auto bad = [&](const std::string& why) {
            if (error.empty()) error = "cases.txt:" + std::to_string(number) + ": " + why;
        };
        if (cols.size() != 5) {
            bad("not five columns");
            continue;
        }
        Case c;
        c.line = number;
        c.name = trimmed(cols[0]);
        c.target = trimmed(cols[1]);
        c.source = trimmed(cols[2]);
        c.end = trimmed(cols[3]);
        if (trimmed(cols[4]) != "-") {
            for (const std::string& check : split(cols[4], " ;; "))
                c.checks.push_back(trimmed(check));
        }
        bool known = false;
        for (const char* t : kTargets) known = known || c.target == t;
        if (!known) bad("unknown file " + c.target);
        if (!starts_with(c.end, "finished ") && !starts_with(c.end, "temporary ") &&
            !starts_with(c.end, "exit ")) {
            bad("unknown end " + c.end);
        }
        cases.push_back(c);
    }
    return cases;
}

// ---- Generated files ------------------------------------------------------

size_t between(std::mt19937_64& rng, size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
}

// Printable text without markup or line feeds: a value or comment filler.
std::string filler(std::mt19937_64& rng, size_t size) {
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_,;";
    std::string s(size, ' ');
    for (char& c : s) c = kChars[between(rng, 0, sizeof kChars - 2)];
    return s;
}

// Lines of filler, each ended by a line feed, `size` bytes in all.
std::string filler_lines(std::mt19937_64& rng, size_t size) {
    std::string s = filler(rng, size);
    for (size_t i = between(rng, 1, 120); i < s.size(); i += between(rng, 1, 200)) s[i] = '\n';
    if (!s.empty()) s.back() = '\n';
    return s;
}

// `depth` elements nested in one another around `inside`.
std::string nested(std::mt19937_64& rng, size_t lo, size_t hi, const std::string& inside) {
    size_t depth = between(rng, lo, hi);
    std::string s;
    s.reserve(depth * 13 + inside.size());
    for (size_t i = 0; i < depth; i++) s += "<wrap>";
    s += inside;
    for (size_t i = 0; i < depth; i++) s += "</wrap>";
    return s + "\n";
}

const std::string kJobHead =
    "<vbox_job>\n"
    "    <os_name>Linux26</os_name>\n"
    "    <enable_shared_directory/>\n"
    "    <enable_floppyio/>\n"
    "    <completion_trigger_file>completed</completion_trigger_file>\n";

std::string base_init_data() { return read_if_present(kCorpus + "/init_base.xml"); }

// `extra` put into the base init data just before `before`.
std::string init_data_with(const std::string& extra, const std::string& before) {
    std::string s = base_init_data();
    size_t at = s.find(before);
    return at == std::string::npos ? s : s.insert(at, extra);
}

const size_t MB = 1024 * 1024;

const std::map<std::string, std::function<std::string(std::mt19937_64&)>> kGenerators = {
    {"@huge_job_value",
     [](std::mt19937_64& r) {
         return kJobHead + "    <os_name>" + filler(r, between(r, 1 * MB, 3 * MB)) +
                "</os_name>\n</vbox_job>\n";
     }},
    {"@nested_job",
     [](std::mt19937_64& r) {
         return kJobHead + nested(r, 20000, 60000, "<memory_size_mb>256</memory_size_mb>") +
                "</vbox_job>\n";
     }},
    {"@huge_job",
     [](std::mt19937_64& r) {
         // A comment of megabytes, and one element given many times: the
         // last value counts.
         std::string s = kJobHead + "<!-- " + filler(r, between(r, 2 * MB, 5 * MB)) + " -->\n";
         for (size_t i = between(r, 20000, 60000); i > 0; i--) {
             s +=
                 "<memory_size_mb>" + std::to_string(between(r, 1, 100000)) + "</memory_size_mb>\n";
         }
         return s + "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n";
     }},
    {"@huge_init_value",
     [](std::mt19937_64& r) {
         return init_data_with("<team_name>" + filler(r, between(r, 1 * MB, 3 * MB)) +
                                   "</team_name>\n",
                               "</app_init_data>");
     }},
    {"@nested_init",
     [](std::mt19937_64& r) {
         return init_data_with(nested(r, 200000, 500000, "<x>1</x>"), "<host_info>");
     }},
    {"@nested_init_host_info",
     [](std::mt19937_64& r) {
         return init_data_with(nested(r, 200000, 500000, "<p_ncpus>2</p_ncpus>"), "</host_info>");
     }},
    {"@nested_init_preferences",
     [](std::mt19937_64& r) {
         return init_data_with(nested(r, 200000, 500000, "<cpu_usage_limit>50</cpu_usage_limit>"),
                               "</global_preferences>");
     }},
    {"@huge_init",
     [](std::mt19937_64& r) {
         return init_data_with("<project_preferences>\n" +
                                   filler_lines(r, between(r, 2 * MB, 5 * MB)) +
                                   "</project_preferences>\n",
                               "<host_info>");
     }},
    {"@huge_checkpoint",
     [](std::mt19937_64& r) {
         return "<vbox_checkpoint>\n<elapsed_time>" + std::string(between(r, 1 * MB, 3 * MB), '9') +
                "</elapsed_time>\n</vbox_checkpoint>\n";
     }},
    {"@nested_checkpoint",
     [](std::mt19937_64& r) {
         return "<vbox_checkpoint>\n" + nested(r, 20000, 60000, "<elapsed_time>1</elapsed_time>") +
                "</vbox_checkpoint>\n";
     }},
    {"@huge_completion",
     [](std::mt19937_64& r) { return "0\n1\n" + filler_lines(r, between(r, 2 * MB, 5 * MB)); }},
    {"@huge_temporary_exit",
     [](std::mt19937_64& r) { return "600\n1\n" + filler_lines(r, between(r, 2 * MB, 5 * MB)); }},
    {"@huge_trickle",
     [](std::mt19937_64& r) { return filler_lines(r, between(r, 2 * MB, 5 * MB)); }},
    {"@nested_trickle", [](std::mt19937_64& r) { return nested(r, 200000, 500000, "deep"); }},
    {"@huge_progress",
     [](std::mt19937_64& r) {
         std::string s;
         size_t size = between(r, 2 * MB, 5 * MB);
         char line[32];
         while (s.size() < size) {
             snprintf(line, sizeof line, "%.6f\n", std::uniform_real_distribution<double>(0, 1)(r));
             s += line;
         }
         return s + "0.625000\n";
     }},
};

// ---- Running a case ------------------------------------------------------

// The content of the source "@directory": the file's place is taken by a
// directory of that name.
const std::string kDirectory("\0directory\0", 11);

// The job of every case but the job file's own: every file of the guest
// named, and `extra`.
std::string base_job(const std::string& extra) {
    return corvane_e2e::job_xml(
        "    <fraction_done_filename>progress</fraction_done_filename>\n"
        "    <trickle_trigger_file>trickle.xml</trickle_trigger_file>\n" +
        extra);
}

// A guest that asks to finish with 0 after `seconds`.
std::string finishing_guest(int seconds) {
    return "sleep " + std::to_string(seconds) + "\nwrite completed 0\\n\nhang\n";
}

// Writes a file of shared/ whole: through a temporary file and a rename,
// so that the wrapper never reads it half written (or makes the directory
// that takes its place).
bool write_shared(const Task& task, const std::string& target, const std::string& content) {
    if (content == kDirectory) {
        unlink(task.slot(target).c_str());
        return mkdir(task.slot(target).c_str(), 0755) == 0;
    }
    std::string temp = task.slot("shared/.bad_input.tmp");
    FILE* f = fopen(temp.c_str(), "wb");
    bool ok = f && fwrite(content.data(), 1, content.size(), f) == content.size();
    if (f && fclose(f) != 0) ok = false;
    return ok && rename(temp.c_str(), task.slot(target).c_str()) == 0;
}

// The fractions of the client simulator's status lines in `output`.
std::vector<double> fractions_in(const std::string& output) {
    std::vector<double> out;
    for (const std::string& line : lines_of(output)) {
        size_t at = line.find("status: fraction_done=");
        if (at != std::string::npos) out.push_back(atof(line.c_str() + at + 22));
    }
    return out;
}

bool shows_fraction(const std::string& output, double v) {
    for (double f : fractions_in(output)) {
        if (std::fabs(f - v) < 1e-6) return true;
    }
    return false;
}

double expected_fraction(const Case& c) {
    for (const std::string& check : c.checks) {
        if (starts_with(check, "fraction=")) return atof(check.c_str() + 9);
    }
    return NAN;
}

// What happened while the case ran, for its checks.
struct Played {
    std::string progress_window;  // the client simulator's output while the progress file stood
};

// Plays the guest: writes a case's file into shared/ once the VM is
// online, and, for the files after which the task goes on, waits for the
// wrapper to take it and then writes a completion file of status 0.
void play_shared(const Task& task, const Case& c, const std::string& content, Played& played,
                 TrialResult& r) {
    const std::string output = task.folder("output.txt");
    if (!wait_until([&] { return e2e::file_exists(task.slot("vbox_checkpoint.xml")); }, 90)) {
        r.violation("the VM did not come online within 90 s");
        return;
    }
    const bool progress = c.target == "shared/progress";
    if (progress) {
        // A good value first, so that every expected value shows a change.
        write_shared(task, c.target, "0.25\n");
        if (!wait_until([&] { return shows_fraction(read_if_present(output), 0.25); }, 60)) {
            r.violation("the progress 0.25 of a good file was never reported");
        }
    }
    size_t before = read_if_present(output).size();
    if (!write_shared(task, c.target, content)) {
        r.violation("cannot write " + c.target);
        write_shared(task, "shared/completed", "0\n");
        return;
    }
    if (c.target == "shared/trickle.xml") {
        // Taken: sent and removed, or found unreadable.
        auto taken = [&] {
            return !e2e::file_exists(task.slot(c.target)) ||
                   contains(read_if_present(task.slot("stderr.txt")),
                            "ERROR: can't read trickle trigger file");
        };
        if (!wait_until(taken, 60)) r.violation("the trickle file was not taken within 60 s");
    } else if (progress) {
        double v = expected_fraction(c);
        if (std::isnan(v)) {
            // No value to wait for (a refused file): a few passes.
            usleep(3 * 1000 * 1000);
        } else {
            wait_until([&] { return shows_fraction(read_if_present(output).substr(before), v); },
                       30);
        }
        played.progress_window = read_if_present(output).substr(before);
    } else if (content == kDirectory) {
        // No trigger file: refused and removed; the guest then finishes.
        if (!wait_until([&] { return !e2e::file_exists(task.slot(c.target)); }, 60)) {
            r.violation("the directory at " + c.target + " was not removed within 60 s");
        }
    } else {
        return;  // a completion or temporary exit file ends the task
    }
    write_shared(task, "shared/completed", "0\n");
}

void check_row(const Case& c, const Outcome& o, const Played& played, TrialResult& r) {
    for (const std::string& check : c.checks) {
        if (starts_with(check, "fraction=")) {
            double v = atof(check.c_str() + 9);
            std::vector<double> seen = fractions_in(played.progress_window);
            r.check(shows_fraction(played.progress_window, v),
                    "progress " + check.substr(9) + " was not reported (reported: " +
                        std::to_string(seen.empty() ? -1 : seen.back()) + ")");
        } else if (starts_with(check, "out:")) {
            r.check(contains(o.output, check.substr(4)),
                    "the client simulator did not show " + check.substr(4));
        } else if (starts_with(check, "!")) {
            r.check(!logged(o.stderr_txt, check.substr(1)), "logged: " + check.substr(1));
        } else {
            r.check(logged(o.stderr_txt, check), "not logged: " + check);
        }
    }
}

TrialResult run_case(const Case& c, std::mt19937_64& rng) {
    TrialResult r;
    r.line = c.name + " (" + c.target + ", cases.txt:" + std::to_string(c.line) + ")";
    std::string content;
    if (c.source == "@directory") {
        content = kDirectory;
    } else if (c.source[0] == '@') {
        auto gen = kGenerators.find(c.source);
        if (gen == kGenerators.end()) {
            r.violation("no generator " + c.source);
            return r;
        }
        content = gen->second(rng);
    } else {
        struct stat st;
        std::string path = kCorpus + "/" + c.source;
        if (stat(path.c_str(), &st) != 0) {
            r.violation("no corpus file " + path);
            return r;
        }
        content = read_if_present(path);
    }
    r.figures["cases " + c.target] = 1;
    r.figures["input megabytes"] = static_cast<double>(content.size()) / MB;

    Task task("bad input: " + c.name);
    TaskSetup s;
    s.timeout = 150;
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    s.guest = "hang\n";
    s.job = base_job("");
    const bool shared = starts_with(c.target, "shared/");
    // (The harness reads the slot's checkpoint as a file at the end, so no
    // row puts a directory there.)
    auto lay_in_slot = [&](const std::string& name) {
        if (content != kDirectory) {
            task.write_slot_file(name, content);
        } else if (mkdir(task.slot(name).c_str(), 0755) != 0) {
            r.violation("cannot make the directory " + name);
        }
    };
    if (c.target == "vbox_job.xml") {
        s.job.clear();  // the slot's own file, laid in below, even when empty
        lay_in_slot("vbox_job.xml");
        s.guest = finishing_guest(1);
    } else if (c.target == "init_data.xml") {
        s.sim = {"--init-data", test_support::write_file(task.folder("init_data.case"), content)};
        // Late enough for the first pass to apply the preferences.
        s.guest = finishing_guest(4);
    } else if (c.target == "vbox_checkpoint.xml") {
        // A job that ends by its duration, with a web forward whose host
        // port comes from the checkpoint.
        s.job = base_job(
            "    <job_duration>5</job_duration>\n    <enable_network/>\n"
            "    <pf_guest_port>80</pf_guest_port>\n");
        lay_in_slot("vbox_checkpoint.xml");
    }
    task.start(s);
    Played played;
    if (shared) play_shared(task, c, content, played, r);
    Outcome o = task.wait();

    const std::string verdict = o.verdict();
    r.figures["outcome " + (field(verdict, "outcome").empty() ? std::string("none")
                                                              : field(verdict, "outcome"))] = 1;
    r.check(!contains(o.output, "timeout: the application still runs"),
            "hang: the wrapper still ran after " + std::to_string(static_cast<int>(s.timeout)) +
                " s");
    r.check(ends_as(verdict, c.end), "ended \"" + verdict + "\", expected " + c.end);
    check_row(c, o, played, r);
    check_no_crash(o, r);
    // A finished task leaves nothing with the hypervisor; after a temporary
    // exit the VM stays for the next start, but no VM process runs on.
    for (const std::string& left : campaign::leftovers(task)) {
        if (field(verdict, "outcome") != "temporary_exit" || starts_with(left, "process")) {
            r.violation(left);
        }
    }
    if (!r.violations.empty()) {
        // The start and the end of the story; the nested and huge cases log
        // megabytes.
        std::string err = o.stderr_txt.size() > 12000
                              ? o.stderr_txt.substr(0, 6000) + "\n[...]\n" +
                                    o.stderr_txt.substr(o.stderr_txt.size() - 6000)
                              : o.stderr_txt;
        std::string out =
            o.output.size() > 8000 ? o.output.substr(o.output.size() - 8000) : o.output;
        r.detail = "---- output\n" + out + "---- stderr.txt\n" + err;
    }
    return r;
}

campaign::Options g_options;
int g_case_count = 0;

TEST(BadInput, EveryCaseEndsAsDocumented) {
    std::string error;
    std::vector<Case> cases = load_cases(error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(cases.empty());
    campaign::Report rep = campaign::run_trials(g_options, [&](int trial, std::mt19937_64& rng) {
        return run_case(cases[static_cast<size_t>(trial) % cases.size()], rng);
    });
    rep.print_figures("bad input");
    campaign::expect_all_passed(rep, g_options);
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    g_case_count = static_cast<int>(load_cases(error).size());
    campaign::Options defaults;
    defaults.trials = g_case_count;  // every case once
    g_options = campaign::parse_options(&argc, argv, defaults);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
