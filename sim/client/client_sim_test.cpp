// Smoke tests of the built tavro-client-sim: shell commands stand in for
// the application, and one of them plays the application's side of the
// shared area by writing into the mapped file with dd.

#include "client_sim.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

// The tests start the simulator program as a separate process in a fresh temporary folder, with
// its standard output and error sent to files there. They wait for it to end, then check its exit
// status, the printed lines and what it left in the slot, the project folder and the logs. Most go
// through one helper that adds a slot and a time bound, and a test that needs the process number
// or bare arguments starts and waits in two steps. The AppUsage tests call the accounting
// functions directly. The exchange tests depend on time: their shell commands sleep long enough
// for several polls, so shortening a sleep can end the application before its message is taken.
extern char** environ;

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using test_support::contains;

// Follows links, so a dangling link counts as missing.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Starts the simulator with `args`, its output going to files in `dir`.
pid_t spawn_sim(const TempDir& dir, const std::vector<std::string>& args) {
    // The pointers lead into `args`, whose strings must stay unchanged until posix_spawn returns.
    // The casts only satisfy its parameter type.
    std::vector<char*> argv = {const_cast<char*>(TAVRO_CLIENT_SIM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = dir.path("sim.out"), err = dir.path("sim.err");
    // The files are opened in the child, as descriptors 1 and 2. O_TRUNC matters when a test runs
    // the simulator twice in one folder: the second run's checks must not match the first run's
    // lines.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawn takes argv[0] as a path and makes no PATH search. It returns the error number
    // itself instead of setting errno. Passing environ gives the simulator the PATH of the test.
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << TAVRO_CLIENT_SIM;
    // A failed start gives -1, for which wait_sim() skips the wait and leaves the status at -1.
    return rc == 0 ? pid : -1;
}

// An exit status lies between 0 and 255, so -1 cannot be mistaken for one, and a simulator killed
// by a signal fails any check for an expected status.
struct SimRun {
    int status = -1;  // exit status, -1 if it did not exit
    std::string out;
    std::string err;
};

SimRun wait_sim(const TempDir& dir, pid_t pid) {
    SimRun run;
    int ws = 0;
    // The wait comes before the files are read, since the output is complete only once the
    // simulator has ended. The test on `pid` keeps -1 away from waitpid, where it would mean any
    // child.
    if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) run.status = WEXITSTATUS(ws);
    run.out = read_file(dir.path("sim.out"));
    run.err = read_file(dir.path("sim.err"));
    return run;
}

// Runs the simulator on the slot dir/slot with a safety bound, then `args`.
SimRun run_sim(const TempDir& dir, std::vector<std::string> args) {
    // The caller's arguments go last because they contain the "--" that begins the application's
    // command; options added after it would become part of that command. A row can also give its
    // own --timeout after this one.
    std::vector<std::string> all = {"--slot", dir.path("slot"), "--timeout", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return wait_sim(dir, spawn_sim(dir, all));
}

// `args` is what run_sim() appends to its defaults, and `status` is the exit status of the
// simulator, not of the application: an application that exits with 3 makes the simulator exit
// with 1.
struct EndRow {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<const char*> lines;  // each must be in the output
};

// The rows cover each source of the result. Exit status 0 alone does not give 0: the temporary
// exit rows and the row with finish status 2 have an application that exits with 0, yet the
// simulator returns 1. A death by signal shows in the summary as 128 plus the signal, so signal 9
// gives exit_status=137, and a program that cannot be started gives 127.
const EndRow kEnds[] = {
    {"exit 0",
     {"--", "/bin/true"},
     0,
     {"application exited with status 0", "ended without finish or temporary exit file",
      "summary: exit_status=0 runs=1 outcome=no_file slot="}},
    {"exit 3",
     {"--", "/bin/sh", "-c", "exit 3"},
     1,
     {"application exited with status 3", "summary: exit_status=3 runs=1 outcome=no_file"}},
    {"temporary exit",
     {"--", "sh", "-c", "printf '600\\nno VM yet\\nnotice\\n' > tavro_temporary_exit"},
     1,
     {"temporary exit: delay=600 reason=\"no VM yet\" notice",
      "outcome=temporary_exit delay=600 reason=\"no VM yet\" notice slot="}},
    {"unreadable delay",
     {"--", "sh", "-c", "echo soon > tavro_temporary_exit"},
     1,
     {"temporary exit: unreadable delay reason=\"\"",
      "outcome=temporary_exit delay=unreadable reason=\"\" slot="}},
    {"finish 0",
     {"--", "sh", "-c", "printf '0\\ndone\\n\\n' > tavro_finish_called"},
     0,
     {"finished: status=0 message=\"done\"", "outcome=finished status=0 message=\"done\" slot="}},
    {"finish status 2 with exit 0",
     {"--", "sh", "-c", "echo 2 > tavro_finish_called"},
     1,
     {"finished: status=2 message=\"\""}},
    {"killed",
     {"--", "sh", "-c", "kill -9 $$"},
     1,
     {"application killed by signal 9", "summary: exit_status=137 runs=1 outcome=killed signal=9"}},
    {"no such program",
     {"--", "/nonexistent/app"},
     1,
     {"cannot start /nonexistent/app: No such file or directory", "exit_status=127"}},
    {"timeout",
     {"--timeout", "0.5", "--", "sleep", "30"},
     1,
     {"timeout: the application still runs after", "outcome=killed signal=9"}},
};

TEST(ClientSimRun, ExitStatusAndSummaryFollowTheEnd) {
    for (const EndRow& row : kEnds) {
        // Each row gets its own folder, so that an exit file or finish file left in the slot by
        // one row cannot decide the outcome of the next.
        TempDir dir("client_sim");
        ASSERT_TRUE(dir.ok());
        SimRun run = run_sim(dir, row.args);
        EXPECT_EQ(run.status, row.status) << row.name << "\n" << run.out << run.err;
        for (const char* line : row.lines) {
            EXPECT_TRUE(contains(run.out, line)) << row.name << ": no '" << line << "' in\n"
                                                 << run.out;
        }
    }
}

TEST(AppUsage, StatTimesAreReadAfterTheLastParenthesis) {
    // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
    // majflt cmajflt utime stime cutime cstime ...
    const std::string tail = " 1 1 1 0 -1 4194560 10 0 0 0 250 50 1000 25 20 0 1 0 99\n";
    // With 100 ticks a second, the tail's utime 250 gives 2.5 s and stime 50 gives 0.5 s; cutime
    // 1000 and cstime 25 together give 10.25 s. The second row's name holds ") (", so a reader
    // that stopped at the first closing parenthesis would count the fields from the wrong place.
    // The row cut short has utime and stime but lacks the children's times.
    const struct {
        const char* name;
        std::string stat;
        bool ok;
        double user, system, children;
    } rows[] = {
        {"plain", "42 (corvane) Z" + tail, true, 2.5, 0.5, 10.25},
        {"name with blanks and parentheses", "42 (a) (b c) Z" + tail, true, 2.5, 0.5, 10.25},
        {"cut short", "42 (corvane) Z 1 1 1 0 -1 4194560 10 0 0 0 250 50", false, 0, 0, 0},
        {"not a number", "42 (corvane) Z 1 1 1 0 -1 4194560 10 0 0 0 2x0 50 0 0 20\n", false, 0, 0,
         0},
        {"negative", "42 (corvane) Z 1 1 1 0 -1 4194560 10 0 0 0 -1 50 0 0 20\n", false, 0, 0, 0},
        {"no parenthesis", "42 corvane Z" + tail, false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
    };
    for (const auto& row : rows) {
        AppUsage u;
        // The tick rate is passed as a fixed 100, so the expected seconds do not depend on the
        // host's own clock tick.
        EXPECT_EQ(parse_stat_times(row.stat, 100, &u), row.ok) << row.name;
        EXPECT_EQ(u.known, row.ok) << row.name;
        // For a refused text the expected times are 0, so values read before the fault, such as
        // the 250 in the row cut short, must not reach the result.
        EXPECT_DOUBLE_EQ(u.user, row.user) << row.name;
        EXPECT_DOUBLE_EQ(u.system, row.system) << row.name;
        EXPECT_DOUBLE_EQ(u.children, row.children) << row.name;
    }
}

TEST(AppUsage, RunsAddUpAndOneUnknownRunMakesTheTotalUnknown) {
    AppUsage a, b, total;
    // `total` starts with `known` false, just like a run without accounts, so add() has to treat
    // the first run differently from later ones. Here cpu is user 1 plus system 0.5, that is
    // 1.500, and the children's 2 seconds stay out of it.
    a.known = b.known = true;
    a.user = 1;
    a.children = 2;
    b.system = 0.5;
    total.add(a);
    total.add(b);
    EXPECT_EQ(usage_line(total), "usage: cpu=1.500 user=1.000 system=0.500 children_cpu=2.000");
    total.add(AppUsage());
    total.add(a);
    EXPECT_EQ(usage_line(total), "usage: unknown");
    // The opposite order: a known run added after an unknown first one must not make the total
    // known.
    AppUsage first_unknown;
    first_unknown.add(AppUsage());
    first_unknown.add(a);
    EXPECT_FALSE(first_unknown.known);
}

// The application's own CPU time and that of the children it waited for
// are told apart, and both are added up over the runs.
TEST(ClientSimRun, ReportsTheApplicationsCpuApartFromItsChildren) {
    // The loop uses only shell arithmetic, so its time falls to the shell that runs it. It
    // contains no single quote, which lets it stand inside sh -c '...' below. There the outer
    // shell still has an exit to run after the child, so it waits for the child and the time
    // counts as its children's.
    const std::string busy = "i=0; while [ $i -lt 400000 ]; do i=$((i+1)); done";
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The first run works itself and asks for a restart; the second has a
    // child do the work.
    const std::string app = "if [ -f ran ]; then sh -c '" + busy + "'; exit 0; fi; touch ran; " +
                            busy + "; echo 5 > tavro_temporary_exit";
    SimRun run = run_sim(
        dir, {"--restart-after-temporary-exit", "--restart-delay", "0.1", "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    std::vector<AppUsage> runs;
    // Each run prints one such line. Stepping `at` by one past the start of a match makes the next
    // search find the following line. sscanf returns 4 only when all four numbers were read.
    for (size_t at = 0; (at = run.out.find("application cpu: ", at)) != std::string::npos; at++) {
        AppUsage u;
        double total = 0;
        ASSERT_EQ(sscanf(run.out.c_str() + at,
                         "application cpu: %lf s (user %lf, system %lf), "
                         "its children %lf s",
                         &total, &u.user, &u.system, &u.children),
                  4)
            << run.out;
        // The sum compares three printed figures. With three decimals each is off by at most
        // 0.0005, together 0.0015.
        EXPECT_NEAR(total, u.cpu(), 0.0015);
        runs.push_back(u);
    }
    ASSERT_EQ(runs.size(), 2u) << run.out;
    EXPECT_GT(runs[0].cpu(), 0.1) << run.out;
    // Not zero, because `touch` is a child of the first run too; a quarter of the run's own time
    // leaves room for it.
    EXPECT_LT(runs[0].children, runs[0].cpu() / 4) << run.out;
    EXPECT_GT(runs[1].children, 0.1) << run.out;
    EXPECT_LT(runs[1].cpu(), runs[1].children / 4) << run.out;
    double cpu = 0, user = 0, system = 0, children = 0;
    // The leading newline ties the match to the start of a line.
    size_t at = run.out.find("\nusage: ");
    ASSERT_NE(at, std::string::npos) << run.out;
    ASSERT_EQ(sscanf(run.out.c_str() + at, "\nusage: cpu=%lf user=%lf system=%lf children_cpu=%lf",
                     &cpu, &user, &system, &children),
              4)
        << run.out;
    // Five rounded figures meet here, the total and user and system of both runs, so the error can
    // reach 5 times 0.0005, or 0.0025.
    EXPECT_NEAR(cpu, runs[0].cpu() + runs[1].cpu(), 0.003);
    EXPECT_NEAR(children, runs[0].children + runs[1].children, 0.003);
    EXPECT_LT(at, run.out.find("summary: ")) << "the usage comes just before the summary";
}

TEST(ClientSimRun, UsageErrorsExitWithTwo) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // Started without run_sim(), so the command line holds nothing but the bad order and the
    // program. The complaint is expected on standard error, unlike the reports of a run.
    SimRun run = wait_sim(dir, spawn_sim(dir, {"--at", "3:explode", "--", "/bin/true"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(contains(run.err, "--at: unknown order 'explode'")) << run.err;
    EXPECT_TRUE(contains(run.err, "usage: tavro-client-sim")) << run.err;
    EXPECT_FALSE(exists(dir.path("slot")));
}

TEST(ClientSimRun, RestartsAfterTemporaryExitsWithinTheBound) {
    // The first run asks for a temporary exit, the second finishes.
    const std::string app =
        "if [ -f ran ]; then echo 0 > tavro_finish_called; else touch ran; "
        "echo 5 > tavro_temporary_exit; fi";
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The slot lives on between the runs, so the file `ran` tells the second run that it is the
    // second. The delay on the command line replaces the 5 seconds the application asked for, and
    // the exit status follows the last run.
    SimRun run = run_sim(
        dir, {"--restart-after-temporary-exit", "--restart-delay", "0.2", "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "restarting in 0.2 s instead of 5 s")) << run.out;
    EXPECT_TRUE(contains(run.out, "summary: exit_status=0 runs=2 outcome=finished status=0"))
        << run.out;

    // A new folder is needed here: in the old one `ran` exists, and the application would finish
    // at once instead of asking for a temporary exit.
    TempDir bounded("client_sim");
    ASSERT_TRUE(bounded.ok());
    run = run_sim(bounded,
                  {"--restart-after-temporary-exit", "--max-restarts", "0", "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.out, "not restarting: 0 restarts done")) << run.out;
    EXPECT_TRUE(contains(run.out, "runs=1 outcome=temporary_exit delay=5")) << run.out;
}

TEST(ClientSimRun, LaysOutTheSlot) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    write_file(dir.path("job.xml"), "<vbox_job/>\n");
    write_file(dir.path("disk.vdi"), "guest script\n");
    // The slot is made beforehand to show that an existing folder is reused: an unrelated file
    // stays, while an old init_data.xml must go even when none is written, or the application
    // would read stale data.
    ASSERT_EQ(mkdir(dir.path("slot").c_str(), 0755), 0);
    write_file(dir.path("slot/init_data.xml"), "stale");
    write_file(dir.path("slot/kept.txt"), "kept");
    // The channels take 8192 bytes, as the size check in PlacesOrdersAndHeartbeats shows, so 4096
    // is too few. The simulator must then report this and run the application without messages,
    // not fail.
    SimRun run = run_sim(dir, {"--job", dir.path("job.xml"), "--image", dir.path("disk.vdi"),
                               "--no-init-data", "--shmem-size", "4096", "--", "/bin/true"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir.path("slot/vbox_job.xml")), "<vbox_job/>\n");
    EXPECT_EQ(read_file(dir.path("slot/disk.vdi")), "guest script\n");
    EXPECT_EQ(read_file(dir.path("slot/kept.txt")), "kept");
    EXPECT_FALSE(exists(dir.path("slot/init_data.xml")));
    struct stat st;
    ASSERT_EQ(stat(dir.path("slot/tavro_mmap_file").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    EXPECT_TRUE(contains(run.out, "too small for the channels")) << run.out;
    EXPECT_TRUE(exists(dir.path("project")));
}

// A given init data file goes in byte for byte, zero bytes and all, at the
// start and again at each re-read, after the application spoiled it.
TEST(ClientSimRun, LaysAGivenInitDataFileAsItStands) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    const char bytes[] = "<app_init_data>\n<slot>\0\x01\xff</slot>\n";
    // The length is given because construction from a plain pointer would stop at the zero byte in
    // the middle; the 1 taken off is the literal's own terminator.
    const std::string raw(bytes, sizeof bytes - 1);
    write_file(dir.path("raw.xml"), raw);
    SimRun run =
        run_sim(dir, {"--init-data", dir.path("raw.xml"), "--at", "0.5:reread", "--", "sh", "-c",
                      "cp init_data.xml first.xml; echo spoilt > init_data.xml; "
                      "sleep 2; cp init_data.xml second.xml"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(read_file(dir.path("slot/first.xml")), raw);
    EXPECT_EQ(read_file(dir.path("slot/second.xml")), raw);
    // A file that cannot be read has to stop the simulator with a failure at set-up, before any
    // application starts.
    run = run_sim(dir, {"--init-data", dir.path("missing.xml"), "--", "/bin/true"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_TRUE(contains(run.out, "cannot write init_data.xml")) << run.out;
}

// The application's side of the channels, in shell: put OFFSET TEXT places
// TEXT in the mailbox at OFFSET and then sets its flag byte.
const char* kShellChannels =
    "put() { printf '%s\\0' \"$2\" | dd of=tavro_mmap_file bs=1 seek=$(($1+1)) conv=notrunc "
    "2>/dev/null; printf '\\001' | dd of=tavro_mmap_file bs=1 seek=$1 conv=notrunc "
    "2>/dev/null; }\n";

// An upload's file is the slot's file of its name, or the target of the
// slot's own relative link into shared/; a link that the guest put into
// shared/ is never followed, nor a link that leads out of the slot.
TEST(ClientSimRun, UploadsFollowNoLinkOfTheGuest) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // This lies beside the slot, so ../host.txt leads to it from inside the slot. Its text must
    // not turn up in the project folder.
    write_file(dir.path("host.txt"), "host secret\n");
    std::string app =
        std::string(kShellChannels) +
        "mkdir shared; echo good > shared/ok.dat; ln -s shared/ok.dat ok.dat\n"
        "ln -s " +
        dir.path("host.txt") +
        " shared/evil.dat; ln -s shared/evil.dat evil.dat\n"
        "ln -s ../host.txt out.dat; mkfifo shared/fifo.dat; ln -s shared/fifo.dat fifo.dat\n"
        "for n in ok evil out fifo; do : > tavro_ufr_$n.dat; done\n"
        "put 6144 '<have_new_upload_file/>\n'\n"
        "sleep 0.5\n";
    // Offset 6144 is the trickle_out channel, and one notice there covers all four requests.
    // ok.dat leads to a regular file in shared/; evil.dat leads to a second link, which is not
    // followed; the target of out.dat is refused by its name, before any open; fifo.dat is opened
    // without blocking and then refused by its type.
    SimRun run = run_sim(dir, {"--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* line :
         {"upload: ok.dat status=0", "upload: evil.dat: a symbolic link on its way; not followed",
          "upload: evil.dat status=-161", "upload: out.dat: the slot's link leads out of the slot",
          "upload: fifo.dat: not a regular file"}) {
        EXPECT_TRUE(contains(run.out, line)) << "no '" << line << "' in\n" << run.out;
    }
    EXPECT_EQ(read_file(dir.path("project/uploads/ok.dat")), "good\n");
    // The destination is created only after the source has been opened and accepted, so a refused
    // upload leaves not even an empty file.
    for (const char* name : {"evil.dat", "out.dat", "fifo.dat"}) {
        EXPECT_FALSE(exists(dir.path(std::string("project/uploads/") + name))) << name;
    }
}

TEST(ClientSimRun, TakesStatusTricklesAndUploads) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    std::string app = std::string(kShellChannels) +
                      "put 5120 '<current_cpu_time>1.5e+00</current_cpu_time>\n"
                      "<checkpoint_cpu_time>1e+00</checkpoint_cpu_time>\n"
                      "<fraction_done>2.5e-01</fraction_done>\n'\n"
                      "put 3072 '<web_graphics_url>http://localhost:1234</web_graphics_url>'\n"
                      "printf '<variety>news</variety>\\nhello' > trickle_up.xml\n"
                      "echo data > result.dat; : > tavro_ufr_result.dat; : > tavro_ufr_gone.dat\n"
                      "mkdir tavro_ufr_adir; : > tavro_ufr_..\n"
                      "put 6144 '<have_new_trickle_up/>\n<have_new_upload_file/>\n'\n"
                      "sleep 0.5\n"
                      "put 5120 'garbage <current_cpu_time>'\n"
                      "sleep 0.5\n";
    // Offset 5120 is status_out and 3072 is graphics_out. The second status is put half a second
    // after the first, when the first has been taken, since `put` overwrites whatever the channel
    // holds. The trickle-up file has 29 bytes: 23 for the variety element, 1 for the newline and 5
    // for "hello".
    SimRun run = run_sim(dir, {"--message-log", dir.path("messages.log"), "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* line :
         {"status: fraction_done=0.250000 cpu_time=1.500 checkpoint_cpu_time=1.000 elapsed=",
          "graphics: <web_graphics_url>http://localhost:1234</web_graphics_url>",
          "trickle-up: variety=news bytes=29", "upload: result.dat status=0",
          "upload: gone.dat status=-161", "upload: \"tavro_ufr_adir\" is not a request file",
          "upload: refused request \"tavro_ufr_..\"",
          "status: unreadable message \"garbage <current_cpu_time>\""}) {
        EXPECT_TRUE(contains(run.out, line)) << "no '" << line << "' in\n" << run.out;
    }
    // The number is raised before it is used, so the first file in an empty project folder is
    // number 1.
    EXPECT_EQ(read_file(dir.path("project/trickle_up_1.xml")), "<variety>news</variety>\nhello");
    EXPECT_FALSE(exists(dir.path("slot/trickle_up.xml")));
    EXPECT_EQ(read_file(dir.path("project/uploads/result.dat")), "data\n");
    EXPECT_EQ(read_file(dir.path("slot/tavro_ufs_result.dat")), "<status>0</status>\n");
    EXPECT_EQ(read_file(dir.path("slot/tavro_ufs_gone.dat")), "<status>-161</status>\n");
    // The request is removed before the upload is tried, so a later notice does not serve it
    // again.
    EXPECT_FALSE(exists(dir.path("slot/tavro_ufr_result.dat")));
    std::string log = read_file(dir.path("messages.log"));
    EXPECT_TRUE(
        contains(log, "trickle_out out\n<have_new_trickle_up/>\n<have_new_upload_file/>\n--\n"))
        << log;
    // Both uploads, the good one and the missing one, are answered with a status file first; a
    // single notice is queued after the loop.
    EXPECT_TRUE(contains(log, "trickle_in in\n<upload_file_status/>\n--\n")) << log;
    EXPECT_TRUE(contains(log,
                         "graphics_out out\n<web_graphics_url>http://localhost:1234"
                         "</web_graphics_url>\n--\n"))
        << log;
}

TEST(ClientSimRun, PlacesOrdersAndHeartbeats) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The application takes the first heartbeat after the network is
    // suspended, so that the next one can be placed, then keeps a copy of
    // the area as it is.
    std::string app =
        "sleep 0.9; printf '\\0' | dd of=tavro_mmap_file bs=1 seek=4096 conv=notrunc "
        "2>/dev/null; sleep 1.9; cp tavro_mmap_file area.copy";
    // The orders fall due at 0.2 to 0.5 s. At 0.9 s the application clears the heartbeat's flag at
    // offset 4096, so the heartbeat due at about 1 s finds the channel free and already carries
    // the suspended network. Nobody reads that one, so it still stands when the area is copied at
    // about 2.8 s.
    SimRun run =
        run_sim(dir, {"--message-log", dir.path("messages.log"), "--at", "0.2:suspend", "--at",
                      "0.3:trickle-down=<news>hi</news>", "--at", "0.4:cpu-usage-limit=30", "--at",
                      "0.5:suspend-network", "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string area = read_file(dir.path("slot/area.copy"));
    ASSERT_EQ(area.size(), 8192u);
    // control_in holds the unread suspend order; the re-read waits behind it.
    EXPECT_EQ(area[0], 1);
    // The text begins after the flag byte, and c_str() ends it at its terminator, whatever follows
    // in the channel.
    EXPECT_EQ(std::string(area.c_str() + 1), "<suspend/>");
    EXPECT_EQ(area[4096], 1);
    EXPECT_TRUE(contains(area.c_str() + 4097, "<suspend_network>1</suspend_network>"));
    EXPECT_EQ(area[7168], 1);
    // The trickle notice was ordered after the suspend, which is still unread, but has a channel
    // of its own and is not held back.
    EXPECT_EQ(std::string(area.c_str() + 7169), "<have_trickle_down/>");
    EXPECT_EQ(read_file(dir.path("slot/trickle_down_1.xml")), "<news>hi</news>");
    // The file is rewritten when the order is carried out, before its message is queued, so the
    // new limit is there although <reread_app_info/> was never placed.
    EXPECT_TRUE(contains(read_file(dir.path("slot/init_data.xml")),
                         "<cpu_usage_limit>30.000000</cpu_usage_limit>"));
    std::string log = read_file(dir.path("messages.log"));
    EXPECT_TRUE(contains(log, "control_in in\n<suspend/>\n--\n")) << log;
    // Messages are logged when they are placed, not when they are queued.
    EXPECT_FALSE(contains(log, "<reread_app_info/>")) << log;
    EXPECT_TRUE(contains(log, "heartbeat_in in\n<heartbeat/>\n")) << log;
    EXPECT_TRUE(contains(run.out, "order: cpu-usage-limit=30")) << run.out;
}

// Uses the same clock as the event log, so its values can be compared with the log's times.
double wall_now() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

TEST(ClientSimRun, EventLogTimesPlacedOrdersAndEachEnd) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The first run takes the suspend order out of control_in, so that the
    // quit behind it can be placed, and asks for a temporary exit; the
    // second ends by a signal.
    std::string app =
        "if [ -f ran ]; then kill -9 $$; fi; touch ran; sleep 0.9; "
        "printf '\\0' | dd of=tavro_mmap_file bs=1 count=1 conv=notrunc "
        "2>/dev/null; sleep 0.5; echo 5 > tavro_temporary_exit; exit 3";
    double before = wall_now();
    SimRun run = run_sim(dir, {"--event-log", dir.path("events.log"), "--at", "0.3:suspend", "--at",
                               "0.4:quit", "--restart-after-temporary-exit", "--max-restarts", "1",
                               "--restart-delay", "0.1", "--", "sh", "-c", app});
    double after = wall_now();
    EXPECT_EQ(run.status, 1) << run.out;
    // Each order appears once although there are two runs: the schedule goes on across a restart
    // and does not begin again. The first run is logged by its exit status 3, whatever file it
    // left.
    const std::vector<std::string> expected = {"placed <suspend/>", "placed <quit/>", "exited 3",
                                               "exited signal 9"};
    std::string log = read_file(dir.path("events.log"));
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(log.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), expected.size()) << log;
    double previous = before;
    for (size_t i = 0; i < lines.size(); i++) {
        char* rest = nullptr;
        // strtod stops at the blank after the number, so `rest` holds the blank and the event's
        // name.
        double t = strtod(lines[i].c_str(), &rest);
        EXPECT_EQ(std::string(rest), " " + expected[i]) << log;
        // Six decimals, and the events in their order within the run.
        size_t dot = lines[i].find('.');
        EXPECT_EQ(lines[i].find(' '), dot + 7) << lines[i];
        // The log cuts the nanoseconds off to whole microseconds, so a time can read up to 1e-6
        // earlier than the moment it was taken.
        EXPECT_GE(t, previous - 1e-6) << log;
        EXPECT_LE(t, after) << log;
        previous = t;
    }
    // The quit waited in the queue until the application took the suspend.
    double suspend_at = strtod(lines[0].c_str(), nullptr);
    double quit_at = strtod(lines[1].c_str(), nullptr);
    // The orders are due only 0.1 s apart. The suspend goes in at about 0.3 s and is taken at
    // about 0.9 s, so the expected gap is near 0.6 s; 0.4 leaves room for slow starts yet rules
    // out a quit that did not wait.
    EXPECT_GE(quit_at - suspend_at, 0.4) << log;
}

TEST(ClientSimRun, OrdersCountFromTheOriginFile) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The application is "ready" 1.5 s after its start; the order, due 0.2 s
    // after that, must not come before it.
    std::string app = "sleep 1.5; touch ready; sleep 1.5; exit 0";
    double before = wall_now();
    SimRun run = run_sim(dir, {"--event-log", dir.path("events.log"), "--at-origin", "ready",
                               "--at", "0.2:suspend", "--", "sh", "-c", app});
    EXPECT_EQ(run.status, 0) << run.out;
    std::string log = read_file(dir.path("events.log"));
    ASSERT_NE(log.find(" placed <suspend/>"), std::string::npos) << log;
    double placed = strtod(log.c_str(), nullptr);
    // Counted from the start, the order would come at about 0.2 s; counted from the file it is due
    // at about 1.7 s. The upper bound lies before the application's end at about 3 s.
    EXPECT_GE(placed - before, 1.6) << log;
    EXPECT_LT(placed - before, 2.8) << log;
}

TEST(ClientSimRun, StopSignalKillsTheApplication) {
    TempDir dir("client_sim");
    ASSERT_TRUE(dir.ok());
    // The process number is needed for the signal, so the steps of run_sim() are done apart.
    // `exec` keeps the shell's process number, so app.pid names the `sleep` itself.
    pid_t sim = spawn_sim(dir, {"--slot", dir.path("slot"), "--timeout", "20", "--", "sh", "-c",
                                "echo $$ > app.pid; exec sleep 30"});
    ASSERT_GT(sim, 0);
    std::string pid_file = dir.path("slot/app.pid");
    // Waits up to 5 s, 100 times 50 ms, for the application to come up.
    for (int i = 0; i < 100 && !exists(pid_file); i++) usleep(50000);
    usleep(100000);  // the line is written just after the file is made
    int app = atoi(read_file(pid_file).c_str());
    // atoi gives 0 for a missing or empty file, and to kill() 0 would mean the test's own process
    // group.
    ASSERT_GT(app, 0);
    kill(sim, SIGTERM);
    SimRun run = wait_sim(dir, sim);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(contains(run.out, "signal 15: killing the application")) << run.out;
    EXPECT_TRUE(contains(run.out, "outcome=killed signal=9")) << run.out;
    // Signal 0 sends nothing and only asks whether the process exists. An ended process that was
    // not yet waited for still counts as existing, so this also checks that the simulator reaped
    // it before exiting.
    EXPECT_NE(kill(app, 0), 0) << "the application still runs";
}

}  // namespace
