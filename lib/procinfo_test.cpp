/*
 * Checks the process-information functions in three stages: the line parsers on literal strings,
 * the tree walks on snapshots built by hand, and the remaining calls on real forked children. Real
 * children report over a Pipe once they have reached the state a test needs, so a test receives
 * first and calls the code afterwards. Child objects end and reap what they forked, which matters
 * because several functions act on every descendant of the test process and a leftover would
 * disturb later tests. The fixture for real processes puts FakeClock behind the sleep calls, so
 * waits of seconds cost no time and can be counted.
 */
#include "procinfo.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util.h"

namespace {

using test_support::StderrCapture;
using test_support::TempDir;

// Line parsers.

TEST(ProcinfoParseTest, PsLines) {
    // The command field has 256 bytes, so these 300 characters must be cut to 255 plus the
    // terminating zero.
    const std::string long_command(300, 'x');
    // Sizes come in KiB and the time as minutes:seconds, so 12:03.50 becomes 12 * 60 + 3.5 = 723.5
    // seconds. The zeros in the refused rows are fillers that are not compared.
    const struct {
        std::string line;
        bool ok;
        int pid, ppid;
        double resident_size, virtual_size;
        unsigned long page_faults;
        double user_time;
        std::string command;
    } cases[] = {
        {"  123     1   2048   4096    17 12:03.50 Some Helper (x)\n", true, 123, 1, 2048 * 1024.0,
         4096 * 1024.0, 17, 723.5, "Some Helper (x)"},
        {"1 0 0 0 0 0:00.00 init", true, 1, 0, 0, 0, 0, 0, "init"},
        {"7\t3\t10\t20\t0\t1:00.25\tcmd\r\n", true, 7, 3, 10240, 20480, 0, 60.25, "cmd"},
        // Nothing after the time: a record without a command.
        {"5 1 1 1 1 0:01.00\n", true, 5, 1, 1024, 1024, 1, 1, ""},
        // A virtual size beyond the range of int (more than 2 TiB).
        {"8 1 10 4294967296 3 0:00.10 big", true, 8, 1, 10240, 4294967296.0 * 1024, 3, 0.1, "big"},
        {"9 1 1 1 1 0:00.00 " + long_command + "\n", true, 9, 1, 1024, 1024, 1, 0,
         long_command.substr(0, 255)},
        // Short lines, junk and numbers out of range end the list.
        {"  PID  PPID    RSS      VSZ PAGEIN      TIME COMMAND\n", false, 0, 0, 0, 0, 0, 0, ""},
        {"5 1 1 1 1 0\n", false, 0, 0, 0, 0, 0, 0, ""},
        {"5 1 1 1 1 12.50 x\n", false, 0, 0, 0, 0, 0, 0, ""},
        {"5 1 1 1 1 12: x\n", false, 0, 0, 0, 0, 0, 0, ""},
        {"5 1 1 1\n", false, 0, 0, 0, 0, 0, 0, ""},
        {"", false, 0, 0, 0, 0, 0, 0, ""},
        {"\xff\xfe garbage \x01", false, 0, 0, 0, 0, 0, 0, ""},
        {"99999999999 1 1 1 1 0:00.00 x", false, 0, 0, 0, 0, 0, 0, ""},
        {"5 1 1 1 1 0:nan x", false, 0, 0, 0, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        PROCINFO p;
        p.child_pids.push_back(99);  // left over from an earlier use
        ASSERT_EQ(parse_ps_line(c.line.c_str(), p), c.ok) << c.line;
        // Only the verdict counts for a refused line; what the parser left in the record by then
        // is not checked.
        if (!c.ok) continue;
        EXPECT_EQ(p.pid, c.pid) << c.line;
        EXPECT_EQ(p.ppid, c.ppid) << c.line;
        // Whole KiB counts times 1024 are exact in a double, so the sizes are compared for
        // equality, while the times below allow for rounding.
        EXPECT_EQ(p.resident_size, c.resident_size) << c.line;
        EXPECT_EQ(p.virtual_size, c.virtual_size) << c.line;
        EXPECT_EQ(p.page_faults, c.page_faults) << c.line;
        EXPECT_DOUBLE_EQ(p.user_time, c.user_time) << c.line;
        EXPECT_EQ(p.system_time, 0) << c.line;
        EXPECT_EQ(p.command, c.command) << c.line;
        // The 99 put in before the call must be gone, which shows that the parser clears the
        // record before it fills it.
        EXPECT_TRUE(p.child_pids.empty()) << c.line;
        EXPECT_FALSE(p.client_owned || p.visited || p.low_priority) << c.line;
    }
}

// All good rows share one tail, so they differ only in the command, the one field that may itself
// hold blanks and parentheses.
TEST(ProcinfoParseTest, ProcStatLines) {
    // Fields from 3 on: state, ppid, pgrp, session, tty, tpgid, flags,
    // minflt, cminflt, majflt (12), cmajflt, utime (14), stime (15), cutime,
    // cstime, priority, nice, threads, itrealvalue, starttime, vsize (23),
    // rss (24), rsslim.
    const char* TAIL =
        " S 7 42 42 0 -1 4194560 100 0 9 0 150 50 3 4 20 0 1 0 12345 123456 10 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
    // In "42 (a (b) c)" the command runs from the first "(" to the last ")". In "42 ) (worker" the
    // last ")" stands before the first "(", so there is no command and the line is refused. The
    // row that ends at 123456 lacks the resident size, the last field needed.
    const struct {
        std::string line;
        bool ok;
        std::string command;
    } cases[] = {
        {std::string("42 (worker)") + TAIL, true, "worker"},
        {std::string("42 (a (b) c)") + TAIL, true, "a (b) c"},
        {std::string("42 ()") + TAIL, true, ""},
        {"42 (worker) S 7 42 42 0 -1 4194560 100 0 9 0 150 50 3 4 20 0 1 0 12345 123456\n", false,
         ""},
        {std::string("42 worker") + TAIL, false, ""},
        {std::string("(worker)") + TAIL, false, ""},
        {std::string("42 ) (worker") + TAIL, false, ""},
        {"42 (worker) S x 42 42 0 -1 1 1 0 x 0 1 1 0 0 20 0 1 0 1 1 1\n", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        PROCINFO p;
        // The units are passed in, so the results do not depend on the host: at 100 ticks a second
        // 200 ticks are 2.0 seconds, and 10 pages of 4096 bytes are 40960 bytes.
        ASSERT_EQ(parse_proc_stat_line(c.line.c_str(), 100, 4096, p), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(p.pid, 42) << c.line;
        EXPECT_EQ(p.ppid, 7) << c.line;
        EXPECT_EQ(p.command, c.command) << c.line;
        EXPECT_EQ(p.page_faults, 9u) << c.line;
        EXPECT_DOUBLE_EQ(p.user_time, 2.0) << c.line;  // (150 + 50) ticks
        EXPECT_EQ(p.system_time, 0) << c.line;
        EXPECT_EQ(p.virtual_size, 123456) << c.line;
        EXPECT_EQ(p.resident_size, 10 * 4096) << c.line;
    }
}

// A 64-bit kernel's counters pass 2^32 while a program built for 32 bits
// reads them: the process still counts, its fault count held at the most
// that unsigned long holds.
TEST(ProcinfoParseTest, FaultCountsBeyond32Bits) {
    // With a 64-bit unsigned long this is 4294967296 itself; with a 32-bit one it is ULONG_MAX,
    // 4294967295.
    const unsigned long held =
        static_cast<unsigned long>(std::min<unsigned long long>(4294967296ULL, ULONG_MAX));
    PROCINFO p;
    ASSERT_TRUE(parse_ps_line("8 1 10 20 4294967296 0:01.50 big\n", p));
    EXPECT_EQ(p.page_faults, held);
    EXPECT_DOUBLE_EQ(p.user_time, 1.5);

    // The record still holds the values of the line before, so the checks below also depend on the
    // parser starting from a cleared one.
    ASSERT_TRUE(parse_proc_stat_line(
        "42 (vm) S 7 42 42 0 -1 4194560 100 0 4294967296 0 150 50 3 4 20 0 1 0 12345 123456 10 "
        "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
        100, 4096, p));
    EXPECT_EQ(p.page_faults, held);
    EXPECT_DOUBLE_EQ(p.user_time, 2.0);
    EXPECT_EQ(p.command, std::string("vm"));

    // Beyond 64 bits the number is garbage, and the line is refused.
    EXPECT_FALSE(parse_ps_line("8 1 10 20 18446744073709551616 0:01.50 big\n", p));
}

TEST(ProcinfoParseTest, BrandIdLine) {
    // The text must match from its first character, so a leading blank gives 0, and a number too
    // large for long gives 0 instead of a clamped value. The single zero byte needs an explicit
    // length, since a plain literal would make an empty string.
    const struct {
        std::string text;
        long expected;
    } cases[] = {
        {"BrandId=2\n", 2},
        {"BrandId=3", 3},
        {"BrandId=0\n", 0},
        {"Brand=2\n", 0},
        {"BrandId=x\n", 0},
        {" BrandId=1\n", 0},
        {"BrandId=99999999999999999999999\n", 0},
        {std::string("\0", 1), 0},
    };
    for (const auto& c : cases) {
        // fmemopen() takes a pointer to writable memory, so it gets a copy of the constant row.
        std::string text = c.text;
        FILE* f = fmemopen(&text[0], text.size(), "r");
        ASSERT_NE(f, nullptr) << c.text;
        EXPECT_EQ(read_brand_id(f), c.expected) << c.text;
        fclose(f);
    }
    // A null stream counts as a file without a brand line.
    EXPECT_EQ(read_brand_id(nullptr), 0);
}

TEST(ProcinfoParseTest, ClientCommands) {
    // A match may lie anywhere in the command and in any letter case, as in "xTaVrOy", but "tavr"
    // is one letter short. An empty command must not match under a brand id either, and the odd id
    // -1 does not hinder the match on the name.
    const struct {
        const char* command;
        long brand_id;
        bool expected;
    } cases[] = {
        {"tavro", 0, true},   {"TAVRO Manager", 0, true},
        {"xTaVrOy", 0, true}, {"ScreenSaverEngine", 0, true},
        {"tavr", 0, false},   {"worker", 0, false},
        {"worker", 1, false}, {"", 2, false},
        {"", 4, false},       {"tavro", -1, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_client_command(c.command, c.brand_id), c.expected)
            << c.command << " brand " << c.brand_id;
    }
}

TEST(ProcinfoParseTest, PriorityValues) {
    // Classes just outside 1 to 5, and one far outside, must all give 0.
    const int cases[][2] = {{1, 19}, {2, 10}, {3, 0},  {4, -10},    {5, -16},
                            {0, 0},  {6, 0},  {-1, 0}, {INT_MAX, 0}};
    for (const auto& c : cases) EXPECT_EQ(process_priority_value(c[0]), c[1]) << c[0];
}

// Tree walks over snapshots built by hand.

struct Row {
    // The tables below fill these members by position: ids, user and system time, virtual and
    // resident size, then the command.
    int pid, ppid;
    double user_time, system_time, virtual_size, resident_size;
    const char* command;
};

// Builds a snapshot as the platform code would leave it, then links the children. Linking comes
// after the last row because a parent must be in the map to receive a child, and it is done once
// because find_children() appends and would list each child twice on a second call.
PROC_MAP make_snapshot(const std::vector<Row>& rows) {
    PROC_MAP pm;
    for (const Row& r : rows) {
        // The record is created here by its constructor, so fields not set below start out
        // cleared.
        PROCINFO& p = pm[r.pid];
        p.pid = r.pid;
        p.ppid = r.ppid;
        p.user_time = r.user_time;
        p.system_time = r.system_time;
        p.virtual_size = r.virtual_size;
        p.resident_size = r.resident_size;
        safe_strcpy(p.command, r.command);
    }
    find_children(pm);
    return pm;
}

// 10 has children 20 and 30; 20 has child 40; 50 stands alone; 60 is the
// graphics program; 70's parent is not in the snapshot.
const std::vector<Row> TREE = {
    {10, 1, 1, 0.5, 100, 10, "app"},    {20, 10, 2, 0, 300, 5, "worker"},
    {30, 10, 4, 0, 200, 30, "worker"},  {40, 20, 8, 0, 50, 1, "helper"},
    {50, 1, 16, 0, 1000, 100, "other"}, {60, 1, 32, 0, 1, 1, "graphics"},
    {70, 2, 64, 0, 1, 1, "orphan"},
};

TEST(ProcinfoTreeTest, FindChildrenLinksInSnapshotOrder) {
    PROC_MAP pm = make_snapshot(TREE);
    EXPECT_EQ(pm[10].child_pids, (std::vector<int>{20, 30}));
    EXPECT_EQ(pm[20].child_pids, (std::vector<int>{40}));
    EXPECT_TRUE(pm[50].child_pids.empty());
    // count() is used here because pm[1] would itself create the record.
    EXPECT_EQ(pm.count(1), 0u);  // a missing parent is not created
    EXPECT_EQ(pm.count(2), 0u);
}

TEST(ProcinfoTreeTest, AppTotalsSumTimesAndTakeLargestChildSizes) {
    // The user times in TREE are different powers of two, so the expected sum of 15 can only come
    // from processes 10, 20, 30 and 40, each counted once.
    PROC_MAP pm = make_snapshot(TREE);
    PROCINFO total;
    // Only the root's id is set; the totals are added to the zeros that the constructor left.
    total.pid = 10;
    procinfo_app(total, nullptr, pm, "graphics");
    EXPECT_DOUBLE_EQ(total.user_time, 1 + 2 + 4 + 8);
    EXPECT_DOUBLE_EQ(total.system_time, 0.5);
    // The root's own sizes, raised to the largest descendant's.
    EXPECT_EQ(total.virtual_size, 300);
    // The two maxima are found separately: the virtual size came from process 20, the resident
    // size comes from process 30.
    EXPECT_EQ(total.resident_size, 30);
    for (int pid : {10, 20, 30, 40}) {
        EXPECT_TRUE(pm[pid].visited && pm[pid].client_owned) << pid;
    }
    EXPECT_FALSE(pm[50].visited || pm[50].client_owned);
    EXPECT_TRUE(pm[60].client_owned);  // named as the graphics program, not counted
    EXPECT_FALSE(pm[60].visited);
}

TEST(ProcinfoTreeTest, AppTotalsAddOtherIdsAsRoots) {
    PROC_MAP pm = make_snapshot(TREE);
    PROCINFO total;
    total.pid = 20;
    std::vector<int> others = {50};
    procinfo_app(total, &others, pm, nullptr);
    EXPECT_DOUBLE_EQ(total.user_time, 2 + 8 + 16);
    // Process 20 gives 300, since its child 40 has only 50, and process 50 gives 1000, so the
    // result is 1300.
    EXPECT_EQ(total.virtual_size, 300 + 1000);  // roots are summed
    EXPECT_EQ(total.resident_size, 5 + 100);
    // The walk goes downwards only: neither the parent 10 nor the sibling 30 of the root is
    // touched, and without a graphics name process 60 stays unmarked.
    EXPECT_FALSE(pm[10].visited || pm[30].visited || pm[60].client_owned);
}

TEST(ProcinfoTreeTest, ChildTotalsStopAtFirstVisitedChild) {
    PROC_MAP pm = make_snapshot({{10, 1, 0, 0, 0, 0, "p"},
                                 {20, 10, 1, 0, 0, 0, "a"},
                                 {25, 20, 2, 0, 0, 0, "a1"},
                                 {30, 10, 4, 0, 0, 0, "b"},
                                 {40, 10, 8, 0, 0, 0, "c"}});
    // The visited child lies between two unvisited ones, which shows that the walk stops there
    // instead of skipping it.
    pm[30].visited = true;
    PROCINFO total;
    add_child_totals(total, pm, pm.find(10));
    // 1 comes from process 20 and 2 from its child 25.
    EXPECT_DOUBLE_EQ(total.user_time, 1 + 2);  // 40, after the visited 30, is left out
    EXPECT_FALSE(pm[40].visited || pm[40].client_owned);
}

TEST(ProcinfoTreeTest, NonTavroLeavesOutClientAndServices) {
    PROC_MAP pm = make_snapshot({{1, 0, 1, 0.5, 10, 1, "init"},
                                 {2, 1, 2, 0, 20, 2, "tavro_client"},
                                 {3, 1, 4, 0, 40, 4, "VBoxSVC"},
                                 {4, 1, 8, 0, 80, 8, "VBoxXPCOMIPCD"},
                                 {5, 1, 16, 0, 160, 16, "batch"},
                                 {6, 1, 32, 0, 320, 32, "editor"}});
    pm[2].client_owned = true;
    pm[5].low_priority = true;
    PROCINFO total;
    // The total starts with leftovers in several fields; the checks below pass only if the
    // function clears it before adding.
    total.pid = 77;
    total.user_time = 1000;
    total.child_pids = {1};
    safe_strcpy(total.command, "stale");
    procinfo_non_tavro(total, pm);
    EXPECT_EQ(total.pid, 0);
    // Only processes 1 and 6 remain: 2 is client-owned, 5 has low priority, and 3 and 4 are left
    // out by their names. The times are powers of two, so any wrong inclusion changes the sum.
    EXPECT_DOUBLE_EQ(total.user_time, 1 + 32);
    EXPECT_DOUBLE_EQ(total.system_time, 0.5);
    EXPECT_EQ(total.virtual_size, 330);
    EXPECT_EQ(total.resident_size, 33);
    EXPECT_STREQ(total.command, "");
    EXPECT_TRUE(total.child_pids.empty());
}

// Real processes. Every child dies with the test process, and the objects
// below kill and reap the ones still there when they go.

class Pipe {
public:
    Pipe() {
        // A constructor cannot use the ASSERT macros, which return a value-less return from the
        // function, so the failure is only recorded. Both descriptors then stay -1 and are not
        // closed.
        if (pipe(fds_) != 0) ADD_FAILURE() << "pipe: " << strerror(errno);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }
    template <class T>
    void send(const T& value) {
        // Runs in forked children, so a failed write ends the process at once with _exit() and
        // does not go back into the test framework. The raw bytes are sent, so the receiver must
        // name the same type.
        if (write(fds_[1], &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(90);
    }
    // False when nothing came within 20 s.
    template <class T>
    bool receive(T& value) {
        char* out = reinterpret_cast<char*>(&value);
        size_t got = 0;
        // A read may deliver only part of the value, so the loop goes on until all its bytes are
        // there.
        while (got < sizeof value) {
            pollfd pfd = {fds_[0], POLLIN, 0};
            // The test process keeps its own write end open, so a child that dies without sending
            // does not cause an end of file here; the timeout is what ends the wait.
            if (poll(&pfd, 1, 20000) <= 0) return false;
            ssize_t n = read(fds_[0], out + got, sizeof value - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

private:
    // Setting the descriptor to -1 makes a second close do nothing. Otherwise it could hit an
    // unrelated file that has been given the same number since.
    static void close_fd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    int fds_[2] = {-1, -1};
};

// A forked child that runs `body` and ends; it dies with its parent.
class Child {
public:
    template <class BODY>
    explicit Child(BODY body) {
        // Taken before the fork, so that the child can compare it with its parent's id below.
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that ends after the prctl() call. If the
            // parent went before that, the child already has another parent and ends itself here.
            if (getppid() != parent) _exit(91);
            body();
            // The child must not return into the test: it holds copies of the Child objects made
            // before it, and their destructors would kill its siblings.
            _exit(0);
        }
        if (pid_ < 0) ADD_FAILURE() << "fork: " << strerror(errno);
    }
    ~Child() {
        // After a failed fork the id is -1, and kill(-1) would signal every process the user may
        // reach. A reaped id may already belong to another process, so it is left alone too.
        if (pid_ > 0 && !reaped_) {
            // SIGKILL also ends a child that is stopped or ignores SIGTERM, so the wait that
            // follows cannot hang on either.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // With a copy, two destructors would signal and reap the same id.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    int pid() const { return pid_; }
    // Waits for the child's end; its wait status word.
    int wait() {
        // The status stays -1 when the wait fails for a reason other than an interruption.
        int status = -1;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status;
    }
    // The child was reaped by the code under test.
    void reaped_elsewhere() { reaped_ = true; }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

[[noreturn]] void idle() {
    // pause() returns after a handled signal, hence the loop.
    for (;;) pause();
}

double own_cpu_time() {
    // This clock counts the whole process and starts from zero in a forked child, so burn_cpu() in
    // a child measures the child's own work only.
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Burns processor time until the process has used `seconds`; gives the
// amount it has used.
double burn_cpu(double seconds) {
    // Being volatile keeps the compiler from dropping a loop whose result nobody uses.
    volatile double x = 1;
    while (own_cpu_time() < seconds) {
        for (int i = 0; i < 100000; i++) x = x * 1.0000001 + 1e-9;
    }
    // The last round of the loop overshoots the target a little, so callers compare with this
    // measured amount and not with the one they asked for.
    return own_cpu_time();
}

// The state letter of /proc/<pid>/stat; 0 when it cannot be read.
char proc_state(int pid) {
    std::string text;
    if (read_file_string(("/proc/" + std::to_string(pid) + "/stat").c_str(), text) != 0) return 0;
    // The command may hold ")" itself, so the last one is taken; the state letter follows it after
    // one blank, at close + 2.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

// A clock that never waits, for the sleeps of kill_descendants() and
// run_program(). With `wait_for_ended_child`, a sleep lasts until a child
// of the test has ended (without reaping it), so that a check made after
// the sleep finds it ended.
struct FakeClock {
    // The hooks are handed over as bare function addresses, so the state they share has to be
    // static.
    static double now;
    static std::vector<unsigned> second_sleeps;
    static bool wait_for_ended_child;

    static double get_now() { return now; }
    static void sleep_s(unsigned seconds) {
        second_sleeps.push_back(seconds);
        // Time moves on by the length of the sleep, so code that watches the clock for a deadline
        // still reaches it.
        now += seconds;
        if (wait_for_ended_child) {
            siginfo_t info;
            // WNOWAIT leaves the ended child for the code under test to reap. The call returns at
            // once when a child has already ended or there is none, but it blocks while all
            // children run, so the flag suits only tests whose child is sure to end.
            waitid(P_ALL, 0, &info, WEXITED | WNOWAIT);
        }
    }
    static void sleep_us(long usec) { now += usec / 1e6; }
};
double FakeClock::now;
std::vector<unsigned> FakeClock::second_sleeps;
bool FakeClock::wait_for_ended_child;

class ProcinfoProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is static and outlives each test, so time, recorded sleeps and the flag are
        // reset here.
        FakeClock::now = 1e6;
        FakeClock::second_sleeps.clear();
        FakeClock::wait_for_ended_child = false;
        TAVRO_TIME_HOOKS hooks = {FakeClock::get_now, FakeClock::sleep_s, FakeClock::sleep_us};
        tavro_set_time_hooks(&hooks);
    }
    void TearDown() override { tavro_set_time_hooks(nullptr); }
};

TEST_F(ProcinfoProcessTest, SnapshotHoldsThisProcess) {
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    getrusage(RUSAGE_SELF, &after);
    double cpu = 0;
    ASSERT_EQ(tavro_calling_thread_cpu_time(cpu), 0);

    auto self = pm.find(getpid());
    ASSERT_NE(self, pm.end());
    const PROCINFO& p = self->second;
    EXPECT_EQ(p.ppid, getppid());
    EXPECT_TRUE(p.client_owned);  // the calling process, whatever its name
    EXPECT_FALSE(p.visited || p.low_priority);
    // The kernel's own name for the process ends with a line end, which is stripped before the
    // comparison.
    std::string comm;
    ASSERT_EQ(read_file_string("/proc/self/comm", comm), 0);
    strip_whitespace(comm);
    EXPECT_EQ(p.command, comm);
    EXPECT_GT(p.resident_size, 0);
    EXPECT_GE(p.virtual_size, p.resident_size);
    // The snapshot counts the whole process but the reference covers this thread alone, so the two
    // agree only while other threads of the test have used next to no time.
    EXPECT_NEAR(p.user_time, cpu, 0.05);
    EXPECT_EQ(p.system_time, 0);
    // The snapshot was taken between the two readings. Only when no major fault happened between
    // them is the expected count known exactly.
    if (before.ru_majflt == after.ru_majflt) {
        EXPECT_EQ(p.page_faults, static_cast<unsigned long>(after.ru_majflt));
    }
    auto parent = pm.find(getppid());
    // The parent can be absent, for instance when it lies outside this process's pid namespace.
    if (parent != pm.end()) {
        const std::vector<int>& children = parent->second.child_pids;
        EXPECT_NE(std::find(children.begin(), children.end(), getpid()), children.end());
        EXPECT_TRUE(std::is_sorted(children.begin(), children.end()));
    }
}

TEST_F(ProcinfoProcessTest, SnapshotKeepsCommandsWithBlanksAndParentheses) {
    Pipe ready;
    // The kernel keeps 15 bytes of a name set this way. "ScreenSaverEngi" has just that length,
    // too short to hold the whole word that marks the client.
    const struct {
        const char* name;
        bool client_owned;
    } cases[] = {{"tavro (x) y)", true}, {"plain (p) q", false}, {"ScreenSaverEngi", false}};
    std::vector<std::unique_ptr<Child>> children;
    for (const auto& c : cases) {
        children.push_back(std::make_unique<Child>([&] {
            prctl(PR_SET_NAME, c.name);
            ready.send('r');
            idle();
        }));
        char r;
        // Until the child has renamed itself it carries the test program's name, so the snapshot
        // has to wait for this message.
        ASSERT_TRUE(ready.receive(r)) << c.name;
    }
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    for (size_t i = 0; i < children.size(); i++) {
        const PROCINFO& p = pm[children[i]->pid()];
        EXPECT_STREQ(p.command, cases[i].name) << cases[i].name;
        EXPECT_EQ(p.client_owned, cases[i].client_owned) << cases[i].name;
        EXPECT_EQ(p.ppid, getpid()) << cases[i].name;
    }
}

TEST_F(ProcinfoProcessTest, TreeCpuTimeCountsBusyDescendants) {
    Pipe ids, root_cpu, leaf_cpu;
    Child root([&] {
        Child leaf([&] {
            leaf_cpu.send(burn_cpu(0.3));
            idle();
        });
        // The leaf is forked inside the root, so the test can learn its id only through a pipe.
        ids.send(leaf.pid());
        root_cpu.send(burn_cpu(0.2));
        idle();
    });
    int leaf = 0;
    double root_used = 0, leaf_used = 0;  // as each process measured itself
    ASSERT_TRUE(ids.receive(leaf));
    ASSERT_TRUE(root_cpu.receive(root_used));
    // Each process sends its figure after its burning is done, so from here on both are idle and
    // their times hardly change.
    ASSERT_TRUE(leaf_cpu.receive(leaf_used));

    // /proc counts whole clock ticks of 10 ms, user and system apart.
    double tree = process_tree_cpu_time(root.pid());
    // Each process has two counters, user and system, and each may lose almost one tick of 10 ms:
    // up to 40 ms for two processes, within the 50 ms allowed. For the leaf alone it is 20 ms,
    // within 30.
    EXPECT_GE(tree, root_used + leaf_used - 0.05);
    EXPECT_LE(tree, root_used + leaf_used + 0.05);  // idle now; nothing else is counted
    double leaf_tree = process_tree_cpu_time(leaf);
    EXPECT_GE(leaf_tree, leaf_used - 0.03);
    EXPECT_LE(leaf_tree, leaf_used + 0.03);

    // The full snapshot gives the same tree and the same total.
    PROC_MAP pm;
    ASSERT_EQ(procinfo_setup(pm), 0);
    EXPECT_EQ(pm[root.pid()].child_pids, std::vector<int>{leaf});
    PROCINFO total;
    total.pid = root.pid();
    procinfo_app(total, nullptr, pm, nullptr);
    EXPECT_NEAR(total.user_time, tree, 0.02);

    Child gone([] {});
    // The child must be reaped as well as ended, because an unreaped one is still listed under its
    // id.
    gone.wait();
    EXPECT_EQ(process_tree_cpu_time(gone.pid()), 0);
}

TEST_F(ProcinfoProcessTest, DescendantsDepthFirstInChildOrder) {
    Pipe report;
    Child first([&] {
        Child grandchild([] { idle(); });
        report.send(grandchild.pid());
        idle();
    });
    int grandchild = 0;
    ASSERT_TRUE(report.receive(grandchild));
    Child second([] { idle(); });

    // Children come in ascending id order, each followed by its own.
    std::vector<int> expected;
    // Ids usually rise, but they wrap around at the system's limit, so the second child may have
    // the lower one.
    if (first.pid() < second.pid()) {
        expected = {first.pid(), grandchild, second.pid()};
    } else {
        expected = {second.pid(), first.pid(), grandchild};
    }
    // The leftover id must vanish, since the function replaces the contents of the vector and does
    // not append.
    std::vector<int> pids = {12345};
    get_descendants(getpid(), pids);
    EXPECT_EQ(pids, expected);
    // A process without children gives an empty list, and the result of the call before is
    // dropped.
    get_descendants(grandchild, pids);
    EXPECT_TRUE(pids.empty());
}

// A process of several threads lists each thread's children apart: one
// forked by a thread other than the first must be found too. The forking
// thread stays, since the children of a thread that ends pass to another.
TEST_F(ProcinfoProcessTest, DescendantsForkedByAnotherThread) {
    Pipe report;
    Child parent([&] {
        std::thread([&] {
            pid_t grandchild = fork();
            if (grandchild == 0) {
                // On Linux this signal is sent when the forking thread ends, not only its process,
                // which is one more reason for that thread to stay.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                idle();
            }
            // The cast fixes the type sent to the int that the test receives.
            report.send(static_cast<int>(grandchild));
            idle();
        }).detach();
        idle();
    });
    int grandchild = 0;
    ASSERT_TRUE(report.receive(grandchild));
    // A failed fork would have sent -1.
    ASSERT_GT(grandchild, 0);
    std::vector<int> pids;
    get_descendants(parent.pid(), pids);
    EXPECT_EQ(pids, std::vector<int>{grandchild});
}

TEST_F(ProcinfoProcessTest, KillDescendantsWithoutChildTermsAllAtOnce) {
    Child a([] { idle(); });
    Child b([] { idle(); });
    kill_descendants(0);
    for (Child* c : {&a, &b}) {
        int status = c->wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
    EXPECT_TRUE(FakeClock::second_sleeps.empty());
}

TEST_F(ProcinfoProcessTest, KillDescendantsReturnsOnceChildHasGone) {
    // Each wait lasts until the child has ended, as a real second would.
    FakeClock::wait_for_ended_child = true;
    Child a([] { idle(); });
    kill_descendants(a.pid());
    // Without this the destructor would signal and wait for an id that is no longer the test's
    // child.
    a.reaped_elsewhere();  // the existence checks reap it
    EXPECT_FALSE(process_exists(a.pid()));
    // The check that reaps the ended child still reports it as existing, so a second wait may
    // follow before a check finds nothing.
    EXPECT_LE(FakeClock::second_sleeps.size(), 2u);
}

TEST_F(ProcinfoProcessTest, KillDescendantsWaitsTenSecondsThenTermsAll) {
    Pipe ready;
    Child stubborn([&] {
        // The signal is ignored before the ready message goes out; otherwise SIGTERM could arrive
        // first and end the child.
        signal(SIGTERM, SIG_IGN);
        ready.send('r');
        idle();
    });
    char r;
    ASSERT_TRUE(ready.receive(r));
    Child other([] { idle(); });

    kill_descendants(stubborn.pid());
    EXPECT_EQ(FakeClock::second_sleeps, std::vector<unsigned>(10, 1));
    int status = other.wait();  // spared until the ten waits were over
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_TRUE(process_exists(stubborn.pid()));
    // process_exists() is also true for an ended child nobody has reaped, so this wait shows that
    // it still runs: 0 means there is no end to report.
    EXPECT_EQ(waitpid(stubborn.pid(), &status, WNOHANG), 0);
}

TEST_F(ProcinfoProcessTest, SuspendAndResumeOneProcess) {
    Child c([] { idle(); });
    int status;
    ASSERT_EQ(suspend_or_resume_process(c.pid(), false), 0);
    // With WUNTRACED the wait returns once the child has stopped, so the state read afterwards is
    // settled. WCONTINUED does the same for the resume below.
    ASSERT_EQ(waitpid(c.pid(), &status, WUNTRACED), c.pid());
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(proc_state(c.pid()), 'T');

    ASSERT_EQ(suspend_or_resume_process(c.pid(), true), 0);
    ASSERT_EQ(waitpid(c.pid(), &status, WCONTINUED), c.pid());
    EXPECT_TRUE(WIFCONTINUED(status));
    EXPECT_NE(proc_state(c.pid()), 'T');
}

TEST_F(ProcinfoProcessTest, SuspendAndResumeAllDescendants) {
    Pipe report;
    Child a([&] {
        Child grandchild([] { idle(); });
        report.send(grandchild.pid());
        idle();
    });
    int grandchild = 0;
    ASSERT_TRUE(report.receive(grandchild));
    Child b([] { idle(); });
    int status;

    suspend_or_resume_descendants(false);
    for (int pid : {a.pid(), b.pid()}) {
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        EXPECT_EQ(proc_state(pid), 'T') << pid;
    }
    // Not this test's child: poll for the stop to land.
    for (int i = 0; i < 200 && proc_state(grandchild) != 'T'; i++) usleep(10000);
    EXPECT_EQ(proc_state(grandchild), 'T');

    suspend_or_resume_descendants(true);
    for (int pid : {a.pid(), b.pid()}) {
        ASSERT_EQ(waitpid(pid, &status, WCONTINUED), pid);
        EXPECT_NE(proc_state(pid), 'T') << pid;
    }
    for (int i = 0; i < 200 && proc_state(grandchild) == 'T'; i++) usleep(10000);
    EXPECT_NE(proc_state(grandchild), 'T');
}

TEST_F(ProcinfoProcessTest, ProcessExists) {
    EXPECT_TRUE(process_exists(1));
    EXPECT_TRUE(process_exists(getpid()));
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
    Child gone([] {});
    // An ended child keeps its id until it is reaped, and the probe would still find it.
    gone.wait();
    EXPECT_FALSE(process_exists(gone.pid()));
}

TEST_F(ProcinfoProcessTest, ProcessOfAnotherUserExists) {
    if (geteuid() != 0) {
        // Not root: pid 1 already belongs to another user.
        errno = 0;
        // Signal 0 delivers nothing and only tests whether the process exists and may be
        // signalled. EPERM confirms that pid 1 is there but belongs to someone else.
        ASSERT_NE(kill(1, 0), 0);
        ASSERT_EQ(errno, EPERM);
        EXPECT_TRUE(process_exists(1));
        return;
    }
    // As root, probe from a child that has become an unprivileged user.
    Child probe([] {
        // The group has to change first: once the user id is no longer root, setgid() would be
        // refused.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        if (kill(1, 0) == 0 || errno != EPERM) _exit(3);
        _exit(process_exists(1) ? 0 : 1);
    });
    int status = probe.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // Codes 2 and up mean that the setting could not be arranged, so the test is skipped; 1 means
    // that process_exists() gave the wrong answer and fails below.
    if (WEXITSTATUS(status) >= 2) GTEST_SKIP() << "cannot probe as another user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcinfoProcessTest, IdsOfZeroOrLessAreNeverSignalled) {
    // In a process group of its own, a signal to "group 0" would reach the
    // probe itself, which then stops or dies instead of exiting.
    Child probe([] {
        setpgid(0, 0);
        // Each call must report its refusal; a stop signal sent to group 0 would halt the probe
        // here.
        bool refused = suspend_or_resume_process(0, false) == -1 && kill_program(0) == ERR_KILL &&
                       get_exit_status(0) == -1;
        // kill_all() returns nothing, so the proof is that the probe lives on to reach _exit().
        kill_all({0});
        _exit(refused ? 0 : 1);
    });
    int status;
    // WUNTRACED lets the wait return for a stopped probe too; without it a failure would hang the
    // test.
    ASSERT_EQ(waitpid(probe.pid(), &status, WUNTRACED), probe.pid());
    probe.reaped_elsewhere();
    if (WIFSTOPPED(status)) {
        kill(probe.pid(), SIGKILL);
        waitpid(probe.pid(), &status, 0);
        FAIL() << "the probe stopped itself";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ProcinfoProcessTest, KillProgramRefusesInit) {
    // A refused id makes no system call at all, so errno stays as it was;
    // an attempted kill would set it (EPERM) or, as root, reach init.
    errno = 0;
    EXPECT_EQ(kill_program(1), ERR_KILL);
    EXPECT_EQ(errno, 0);
}

TEST_F(ProcinfoProcessTest, RunProgramWithoutCheckReturnsAtOnce) {
    TempDir dir("procinfo");
    ASSERT_TRUE(dir.ok());
    // Kept in a named string because the table holds only a pointer to its characters.
    const std::string missing_dir = dir.path("missing");
    const struct {
        const char* dir;
        std::vector<std::string> args;  // the program, then its arguments
        int exit_status;
        const char* error_text;
    } cases[] = {
        {nullptr, {"/bin/sh", "-c", "exit 7"}, 7, ""},
        {dir.path().c_str(), {"/bin/sh", "-c", "pwd > here.txt"}, 0, ""},
        {missing_dir.c_str(), {"/bin/sh", "-c", "exit 0"}, ENOENT, ""},
        {nullptr, {"/nonexistent/program"}, ENOENT, "execv: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        std::vector<char*> argv;
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // argc is not used by run_program(), so this null pointer is what ends the argument list.
        argv.push_back(nullptr);
        int pid = -7;
        // Set up before the start, since the message of a failed execv() comes from the child.
        StderrCapture capture;
        ASSERT_EQ(
            run_program(c.dir, argv[0], static_cast<int>(argv.size() - 1), argv.data(), 0, pid), 0)
            << c.args.back();
        ASSERT_GT(pid, 0) << c.args.back();
        int status = get_exit_status(pid);
        EXPECT_TRUE(WIFEXITED(status)) << c.args.back();
        // A child that cannot enter the directory or run the program exits with the error number,
        // so both cases give ENOENT although run_program() itself returned 0.
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.args.back();
        EXPECT_EQ(capture.text(), c.error_text) << c.args.back();
    }
    EXPECT_TRUE(FakeClock::second_sleeps.empty());
    char resolved[PATH_MAX];
    // The shell may print the path with symbolic links resolved, so the expected text is resolved
    // as well.
    ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
    EXPECT_EQ(test_support::read_file(dir.path("here.txt")), std::string(resolved) + "\n");
    EXPECT_EQ(get_exit_status(12345678), -1);  // not a child
}

TEST_F(ProcinfoProcessTest, RunProgramCheckSeesEarlyEnd) {
    FakeClock::wait_for_ended_child = true;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("exit 0"), nullptr};
    int pid = -7;
    // The 1 only switches the check on; the wait is 3 seconds whatever the value.
    EXPECT_EQ(run_program(nullptr, argv[0], 3, argv, 1, pid), -1);
    // On an early end the caller's variable keeps its old value.
    EXPECT_EQ(pid, -7);
    EXPECT_EQ(FakeClock::second_sleeps, std::vector<unsigned>{3});
    // Asks for any child at all, so it also relies on earlier tests having reaped theirs.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // the ended child was reaped
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcinfoProcessTest, RunProgramCheckPassesRunningChildThenKill) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
    int pid = -7;
    // 0.5 would become 0 if it were cut to a whole number, and the check would be skipped.
    ASSERT_EQ(run_program(nullptr, argv[0], 2, argv, 0.5, pid), 0);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(FakeClock::second_sleeps, std::vector<unsigned>{3});
    EXPECT_TRUE(process_exists(pid));
    EXPECT_EQ(kill_program(pid), 0);
    // No Child object guards this process, so the test has to reap it here; only then is its id
    // free and the second kill refused.
    int status = get_exit_status(pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_EQ(kill_program(pid), ERR_KILL);  // gone and reaped
}

}  // namespace
