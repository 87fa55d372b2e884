/*
 * Runs small system programs through the real executor and checks the captured output, the outcome
 * and the wait status. Most tests go through run(); the filtering of the environment is also
 * checked by calling tool_environment() on hand-built lists, and the last test covers the swap of
 * executors. The runs share one process-wide spawner, so its descriptors and the environment it
 * built carry over from one run to the next. The signal handler, the timer and the installed
 * executor belong to the whole process too, so the tests that change them put them back before
 * they end.
 */
#include "command_runner.h"

#include <dirent.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_executor.h"
#include "filesys.h"
#include "test_support.h"
#include "vbox_sim_fixture.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempSlot;

double monotonic_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct RUN {
    COMMAND_OUTCOME outcome;
    std::string output;
};

// Uses a SPAWN_EXECUTOR directly rather than command_executor(), so an installed fake has no
// effect here. The default limit of 30 s turns a program that hangs into a TIMED_OUT result
// instead of a stuck test.
RUN run(const std::vector<std::string>& argv, double time_limit = 30) {
    RUN r;
    r.outcome = SPAWN_EXECUTOR().execute(argv, r.output, time_limit);
    return r;
}

// The count includes ".", ".." and the descriptor that opendir() itself holds. That surplus is the
// same at each call, so two counts can be compared, but one alone is not the number of open files.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

// True once `pid` is neither running nor left as a zombie: a killed
// grandchild is reparented and reaped by whoever adopts it.
bool gone_within(pid_t pid, double seconds) {
    double end = monotonic_now() + seconds;
    do {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // No stat file, or one that can't be read any more, means that the process has been
        // reaped.
        if (!stat || !std::getline(stat, text)) return true;
        // The program's name stands in parentheses and may itself hold blanks or ")", so the
        // search is for the last one. The state letter follows two places on: in "12 (sh) Z 1" the
        // parenthesis is at 6 and the Z at 8.
        size_t close_paren = text.rfind(')');
        if (close_paren != std::string::npos && close_paren + 2 < text.size() &&
            (text[close_paren + 2] == 'Z' || text[close_paren + 2] == 'X')) {
            return true;
        }
        usleep(10000);
    } while (monotonic_now() < end);
    return false;
}

TEST(CommandRunnerTest, StandardOutputAndErrorArriveTogetherInOrder) {
    // Both streams share one pipe, so the texts arrive in the order written; with a pipe for each,
    // "err" could not be placed between the other two. Exit status 3 still counts as FINISHED.
    RUN r = run({"sh", "-c", "echo out; echo err >&2; echo more; exit 3"});
    ASSERT_EQ(r.outcome.outcome, RUN_OUTCOME::FINISHED);
    EXPECT_EQ(r.output, "out\nerr\nmore\n");
    ASSERT_TRUE(WIFEXITED(r.outcome.wait_status));
    EXPECT_EQ(WEXITSTATUS(r.outcome.wait_status), 3);
}

TEST(CommandRunnerTest, LargeOutputIsReadWhole) {
    // One million bytes take at least 62 reads of the executor's 16384-byte buffer and exceed a
    // pipe's usual capacity, so the program can end only if its output is drained while it runs.
    RUN r = run({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x"});
    ASSERT_EQ(r.outcome.outcome, RUN_OUTCOME::FINISHED);
    EXPECT_EQ(r.output, std::string(1000000, 'x'));
}

TEST(CommandRunnerTest, ArgumentsReachTheProgramUnchanged) {
    TempSlot slot("runner");
    ASSERT_TRUE(slot.ok());
    const std::vector<std::string> values = {"a b",
                                             "\"quoted\"",
                                             "it's",
                                             "$(touch made_by_shell)",
                                             "`touch made_by_shell`",
                                             "x; touch made_by_shell",
                                             "",
                                             "*",
                                             "$HOME",
                                             "line\nbreak",
                                             "back\\slash"};
    // printf repeats its format for each further argument, which gives one bracketed text per
    // value: a split, joined or dropped argument, the empty one included, would show.
    std::vector<std::string> argv = {"printf", "[%s]\n"};
    argv.insert(argv.end(), values.begin(), values.end());
    RUN r = run(argv);
    ASSERT_EQ(r.outcome.outcome, RUN_OUTCOME::FINISHED);
    std::string expected;
    for (const std::string& v : values) expected += "[" + v + "]\n";
    EXPECT_EQ(r.output, expected);
    EXPECT_FALSE(tavro_file_exists("made_by_shell"));
}

TEST(CommandRunnerTest, StandardInputIsDevNull) {
    if (access("/proc/self/fd/0", F_OK) != 0) GTEST_SKIP() << "no /proc here";
    RUN r = run({"readlink", "/proc/self/fd/0"});
    EXPECT_EQ(r.output, "/dev/null\n");
    // A program that reads its input gets end of file at once.
    r = run({"cat"}, 10);
    EXPECT_EQ(r.outcome.outcome, RUN_OUTCOME::FINISHED);
    EXPECT_EQ(r.output, "");
}

TEST(CommandRunnerTest, EnvironmentWithoutTranslations) {
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::vector<std::string> expected;
    } rows[] = {
        {"empty", {}, {"LC_MESSAGES=C"}},
        {"kept and dropped",
         {"PATH=/bin", "LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LANGUAGE=de:en",
          "LC_MESSAGES=de_DE", "LC_CTYPE=de_DE.UTF-8"},
         {"PATH=/bin", "LANG=de_DE.UTF-8", "LC_CTYPE=de_DE.UTF-8", "LC_MESSAGES=C"}},
        {"names that only begin alike",
         {"LC_ALLX=1", "LANGUAGES=2", "LC_MESSAGESX=3", "XLC_ALL=4"},
         {"LC_ALLX=1", "LANGUAGES=2", "LC_MESSAGESX=3", "XLC_ALL=4", "LC_MESSAGES=C"}},
    };
    for (const auto& row : rows) {
        std::vector<std::string> texts = row.env;
        std::vector<char*> env;
        // These pointers lead into `texts`, which must stay unchanged while `env` is in use.
        for (std::string& t : texts) env.push_back(&t[0]);
        env.push_back(nullptr);
        EXPECT_EQ(tool_environment(env.data()), row.expected) << row.name;
    }
    EXPECT_EQ(tool_environment(nullptr), std::vector<std::string>{"LC_MESSAGES=C"});

    // And the program really gets it.
    ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    ScopedEnv language("LANGUAGE", "de");
    ScopedEnv kept("CORVANE_RUNNER_TEST", "kept");
    RUN r = run({"sh", "-c",
                 "echo \"${LC_ALL-unset} ${LANGUAGE-unset} $LC_MESSAGES $CORVANE_RUNNER_TEST\""});
    EXPECT_EQ(r.output, "unset unset C kept\n");
}

// The environment is kept between spawns: every change of the process's
// own, a new value, a new name or one removed, must reach the next program.
TEST(CommandRunnerTest, EnvironmentChangesReachTheNextProgram) {
    const std::vector<std::string> show = {"sh", "-c", "echo \"${CORVANE_RUNNER_ENV-unset}\""};
    unsetenv("CORVANE_RUNNER_ENV");
    EXPECT_EQ(run(show).output, "unset\n");
    {
        ScopedEnv first("CORVANE_RUNNER_ENV", "one");
        EXPECT_EQ(run(show).output, "one\n");
        setenv("CORVANE_RUNNER_ENV", "two", 1);
        EXPECT_EQ(run(show).output, "two\n");
        // Nothing changed since the last run, so this one takes the environment kept by the
        // spawner.
        EXPECT_EQ(run(show).output, "two\n");
    }
    unsetenv("CORVANE_RUNNER_ENV");
    EXPECT_EQ(run(show).output, "unset\n");
}

TEST(CommandRunnerTest, ProgramThatCannotStart) {
    // A name searched on PATH, a path used as it stands, and an empty vector, which execute()
    // turns down with EINVAL before it makes a pipe.
    const std::vector<std::vector<std::string>> rows = {
        {"corvane-no-such-program-here"},
        {"/nonexistent/VBoxManage", "-q"},
        {},
    };
    for (const auto& argv : rows) {
        RUN r = run(argv);
        std::string name = argv.empty() ? "(empty)" : argv[0];
        EXPECT_EQ(r.outcome.outcome, RUN_OUTCOME::SPAWN_FAILED) << name;
        EXPECT_NE(r.outcome.error_number, 0) << name;
        EXPECT_EQ(r.output, "") << name;
    }
    EXPECT_EQ(run({"corvane-no-such-program-here"}).outcome.error_number, ENOENT);
}

TEST(CommandRunnerTest, ProgramPastItsLimitIsKilledWithItsGroup) {
    // In the first three rows a sleep still holds the pipe at the limit, so reading times out,
    // even where the shell has already ended. In the last the pipe closes early, and the wait for
    // the program's end times out instead.
    const struct {
        const char* name;
        const char* script;  // prints the pid that must be gone afterwards
    } rows[] = {
        {"plain sleep", "echo $$; exec sleep 30"},
        {"waits for a child", "sleep 30 & echo $!; wait"},
        {"leaves a child holding the output", "sleep 30 & echo $!"},
        {"closes its output and lingers", "echo $$; exec >/dev/null 2>&1; sleep 30"},
    };
    for (const auto& row : rows) {
        double start = monotonic_now();
        RUN r = run({"sh", "-c", row.script}, 0.5);
        double took = monotonic_now() - start;
        EXPECT_EQ(r.outcome.outcome, RUN_OUTCOME::TIMED_OUT) << row.name;
        // Far below the 30 s of the sleep: the limit ended it, not the sleep.
        EXPECT_LT(took, 10) << row.name;
        pid_t pid = atoi(r.output.c_str());
        // atoi() gives 0 for empty output, which would make the check below look at the wrong
        // process.
        ASSERT_GT(pid, 1) << row.name << ": " << r.output;
        EXPECT_TRUE(gone_within(pid, 5)) << row.name;
    }
    // ECHILD means that this process has no child at all, running or zombie.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing left unreaped
    EXPECT_EQ(errno, ECHILD);
}

// Does nothing, but has to exist: an ignored signal would not interrupt a blocking call.
void on_alarm(int) {}

TEST(CommandRunnerTest, SignalsDoNotCutTheCommandShort) {
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = on_alarm;  // no SA_RESTART: every blocking call sees EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    // Fires every 2000 microseconds, so a wait of 0.3 s is interrupted up to about 150 times.
    itimerval tick = {{0, 2000}, {0, 2000}}, old_tick;
    ASSERT_EQ(setitimer(ITIMER_REAL, &tick, &old_tick), 0);

    RUN finished = run({"sh", "-c", "sleep 0.3; echo done; exec >&-; sleep 0.2"});
    RUN stopped = run({"sleep", "30"}, 0.4);

    // The timer is put back before the handler: a late SIGALRM meeting the default action would
    // end the test process.
    setitimer(ITIMER_REAL, &old_tick, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    EXPECT_EQ(finished.outcome.outcome, RUN_OUTCOME::FINISHED);
    EXPECT_EQ(finished.output, "done\n");
    EXPECT_TRUE(WIFEXITED(finished.outcome.wait_status));
    EXPECT_EQ(stopped.outcome.outcome, RUN_OUTCOME::TIMED_OUT);
}

TEST(CommandRunnerTest, NoDescriptorIsLeft) {
    if (access("/proc/self/fd", F_OK) != 0) GTEST_SKIP() << "no /proc here";
    // The spawner's own two descriptors come with the first run and stay;
    // no run may add any to them.
    run({"true"});
    int before = open_descriptors();
    run({"true"});
    run({"corvane-no-such-program-here"});
    run({"sleep", "30"}, 0.2);
    EXPECT_EQ(open_descriptors(), before);
    // Nor does the program inherit the pipe's read end: no descriptor but
    // its standard output and error leads to the pipe they write to.
    RUN r = run({"sh", "-c",
                 "o=$(readlink /proc/$$/fd/1); for f in /proc/$$/fd/*; do case $f in "
                 "*/1|*/2) ;; *) [ \"$(readlink $f)\" = \"$o\" ] && echo leak $f;; esac; done; "
                 "echo checked"});
    // The closing "checked" shows that the script ran to its end; empty output would not prove the
    // absence of leaks.
    EXPECT_EQ(r.output, "checked\n");
}

TEST(CommandRunnerTest, InstalledExecutorReplacesTheRealOne) {
    test_support::FakeExecutor fake;
    EXPECT_NE(dynamic_cast<SPAWN_EXECUTOR*>(&command_executor()), nullptr);
    set_command_executor(&fake);
    EXPECT_EQ(&command_executor(), &fake);
    // Must come before `fake` goes out of scope, as only its address is stored.
    set_command_executor(nullptr);
    EXPECT_NE(dynamic_cast<SPAWN_EXECUTOR*>(&command_executor()), nullptr);
}

}  // namespace
