/*
 * Runs the file-system helpers against real files in a temporary directory, while time stands
 * still except when the code under test sleeps, so retries that last seconds cost no real waiting.
 * A fixture installs the fake clock before a test and removes it afterwards. Tests build a small
 * tree, call a helper, then compare its result code with what is left on disk, often through
 * direct system calls, so that a wrong helper cannot vouch for itself. Failures that need a
 * process-wide limit or a second lock holder are produced in a forked child, which reports through
 * its exit status or pipes.
 */
#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "util.h"

namespace {

using namespace test_support;

// Root bypasses permission bits, so tests that rely on a read-only directory skip themselves when
// this is true.
bool running_as_root() { return geteuid() == 0; }

// Permission bits including set-id and sticky, of the path itself and not of a link's target. A
// path that cannot be examined gives all ones, which no masked mode (at most 07777) can equal, so
// a comparison with an expected mode fails.
mode_t mode_of(const std::string& path) {
    struct stat sb;
    if (lstat(path.c_str(), &sb) != 0) return static_cast<mode_t>(-1);
    return sb.st_mode & 07777;
}

// Uses lstat(), so a dangling link still counts as present; a deletion test would otherwise take a
// link left behind for a removed one.
bool exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// The lowest free descriptor: it moves if an operation leaks one.
int lowest_free_fd() {
    // open() hands out the smallest unused number and close() frees it again, so two probes agree
    // when nothing in between stayed open. If 5 was free and a copy leaks it, the next probe gives
    // 6.
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

// Returns `pid`, or -1 with errno set; `status` has meaning only in the first case, so callers
// check the result before decoding it.
pid_t wait_child(pid_t pid, int& status) {
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Gives 0 at end of file, which on a pipe means that every writing end is closed. Callers compare
// with 1, so a peer that died is a failure and not a byte.
ssize_t read_retrying(int fd, void* buf, size_t n) {
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A clock that only the sleeps move forward. `on_sleep` runs at the start of
// every tavro_sleep() piece, with the number of pieces so far.
struct FakeClock {
    // The hooks take no object argument, so the clock's state is static and shared by all tests;
    // install() resets it so that nothing carries over.
    static double now;
    static int sleeps;
    // Seconds added at each reading. With 0 time passes only in sleeps; with 100 a second reading
    // is already beyond a 5 s deadline set from the first.
    static double advance_per_reading;
    static std::function<void(int)> on_sleep;

    static double read() {
        now += advance_per_reading;
        return now;
    }
    // The callback runs before time moves on, so a change it makes to the disk is in place when
    // the sleeper wakes and tries again. The count is raised first: the first piece is number 1.
    static void slept(double seconds) {
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
        now += seconds;
    }
    static void sleep_seconds(unsigned s) { slept(s); }
    // Both hooks feed one clock in seconds: 500000 microseconds move it by 0.5.
    static void sleep_microseconds(long us) { slept(us / 1e6); }

    static void install() {
        // Tests of elapsed time may subtract this same 1e9. A double of this size still resolves
        // steps well below a microsecond, so short sleeps are not lost in rounding.
        now = 1e9;
        sleeps = 0;
        advance_per_reading = 0;
        on_sleep = nullptr;
        TAVRO_TIME_HOOKS hooks{read, sleep_seconds, sleep_microseconds};
        tavro_set_time_hooks(&hooks);
    }
    static void remove() {
        tavro_set_time_hooks(nullptr);
        // The callbacks capture locals of a test body by reference; dropping the callback here
        // keeps it from running after those locals are gone.
        on_sleep = nullptr;
    }
};
double FakeClock::now;
int FakeClock::sleeps;
double FakeClock::advance_per_reading;
std::function<void(int)> FakeClock::on_sleep;

// The framework builds a new fixture object for each test, so each one starts with its own
// directory and a reset clock.
class FilesysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here leaves SetUp() before the clock is installed, and the framework
        // then skips the test body.
        ASSERT_TRUE(tmp.ok());
        FakeClock::install();
    }
    void TearDown() override { FakeClock::remove(); }
    std::string at(const std::string& name) const { return tmp.path(name); }

    TempDir tmp{"filesys_test"};
    // Initialised from `tmp`, so it must stay declared after it: members are initialised in order
    // of declaration.
    const std::string dir = tmp.path();
};

// Type tests.

TEST_F(FilesysTest, TypeTestsOnEachKindOfPath) {
    write_file(at("file"), "x");
    ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("link_file").c_str()), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("link_dir").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);

    // One expected answer per function under test, in the order of the checks in the loop below.
    struct Row {
        const char* name;
        bool file, dir, link, file_follow, dir_follow, exists, or_link_exists;
    };
    // The last four rows are the ones easily confused: a dangling link exists only as a link, a
    // FIFO exists but is neither file nor directory, and a path below a regular file fails with
    // "not a directory" rather than "no such file", yet must also give plain false.
    const Row rows[] = {
        {"file", true, false, false, true, false, true, true},
        {"dir", false, true, false, false, true, true, true},
        {"link_file", false, false, true, true, false, true, true},
        {"link_dir", false, false, true, false, true, true, true},
        {"dangling", false, false, true, false, false, false, true},
        {"fifo", false, false, false, false, false, true, true},
        {"missing", false, false, false, false, false, false, false},
        {"file/below_a_file", false, false, false, false, false, false, false},
    };
    for (const Row& r : rows) {
        std::string p = at(r.name);
        const char* c = p.c_str();
        EXPECT_EQ(is_file(c), r.file) << r.name;
        EXPECT_EQ(is_dir(c), r.dir) << r.name;
        EXPECT_EQ(is_symlink(c), r.link) << r.name;
        EXPECT_EQ(is_file_follow_symlinks(c), r.file_follow) << r.name;
        EXPECT_EQ(is_dir_follow_symlinks(c), r.dir_follow) << r.name;
        EXPECT_EQ(tavro_file_exists(c), r.exists) << r.name;
        EXPECT_EQ(tavro_file_or_symlink_exists(c), r.or_link_exists) << r.name;
    }
}

// A directory with only a hidden file is not empty, while one that cannot be opened counts as
// empty; a caller cannot tell the latter from a truly empty one.
TEST_F(FilesysTest, IsDirEmpty) {
    ASSERT_EQ(mkdir(at("empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("hidden_only").c_str(), 0700), 0);
    write_file(at("hidden_only/.h"), "");
    EXPECT_TRUE(is_dir_empty(at("empty").c_str()));
    EXPECT_FALSE(is_dir_empty(at("hidden_only").c_str()));
    EXPECT_TRUE(is_dir_empty(at("missing").c_str()));
}

// Directory scanning.

TEST_F(FilesysTest, DirScanKeepsDotFilesAndScannerSkipsThem) {
    // "..x" starts like the parent entry but is an ordinary name, so dir_scan() must compare whole
    // names, while the scanner drops it for its leading dot.
    for (const char* name : {"a", ".hidden", "..x", "b"}) write_file(at(name), "");

    std::set<std::string> scanned;
    DIR* d = dir_open(dir.c_str());
    ASSERT_NE(d, nullptr);
    char name[TAVRO_PATH_MAX];
    while (dir_scan(name, d, sizeof(name)) == 0) scanned.insert(name);
    // Asking again after the end must repeat the end code, not start over or fail differently.
    EXPECT_EQ(dir_scan(name, d, sizeof(name)), ERR_READDIR);
    dir_close(d);
    // Directory order is unspecified, so the names are compared as a set.
    EXPECT_EQ(scanned, (std::set<std::string>{"a", ".hidden", "..x", "b"}));

    std::set<std::string> from_scanner;
    DirScanner scanner(dir);
    std::string entry;
    while (scanner.scan(entry)) from_scanner.insert(entry);
    EXPECT_EQ(from_scanner, (std::set<std::string>{"a", "b"}));

    DirScanner missing(at("missing"));
    EXPECT_FALSE(missing.scan(entry));
    EXPECT_EQ(dir_open(at("missing").c_str()), nullptr);
    dir_close(nullptr);
}

TEST_F(FilesysTest, DirScanCutsLongNamesAndAcceptsNoBuffer) {
    ASSERT_EQ(mkdir(at("one").c_str(), 0700), 0);
    write_file(at("one/abcdef"), "");
    DIR* d = dir_open(at("one").c_str());
    ASSERT_NE(d, nullptr);
    char name[8];
    memset(name, 'Z', sizeof(name));
    // Size 4 leaves room for three letters and the terminator: "abc" and its zero fill indexes 0
    // to 3, and index 4 must keep its 'Z'.
    ASSERT_EQ(dir_scan(name, d, 4), 0);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(name[4], 'Z');  // nothing written past the given size
    dir_close(d);

    d = dir_open(at("one").c_str());
    ASSERT_NE(d, nullptr);
    // Without a buffer the entry is still consumed: the directory holds one name, so the second
    // call finds the end.
    EXPECT_EQ(dir_scan(nullptr, d, 0), 0);
    EXPECT_EQ(dir_scan(nullptr, d, 0), ERR_READDIR);
    dir_close(d);
}

// Deletion.

TEST_F(FilesysTest, DeleteRemovesFilesAndLinksButNotTheirTargets) {
    write_file(at("file"), "x");
    write_file(at("target"), "keep");
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    for (const char* name : {"file", "link", "dangling"}) {
        EXPECT_EQ(tavro_delete_file(at(name).c_str()), 0) << name;
        EXPECT_FALSE(exists(at(name))) << name;
    }
    EXPECT_EQ(read_file(at("target")), "keep");
    // No sleep means each deletion succeeded at its first attempt.
    EXPECT_EQ(FakeClock::sleeps, 0);
}

// Covers both ways a path can be absent: a missing component, and a component that is a regular
// file. Neither may enter the retry, hence the check for zero sleeps.
TEST_F(FilesysTest, DeleteOfAnAbsentPathSucceedsAtOnce) {
    write_file(at("file"), "x");
    for (const char* name : {"missing", "missing_dir/x", "file/below_a_file"}) {
        EXPECT_EQ(tavro_delete_file(at(name).c_str()), 0) << name;
    }
    EXPECT_EQ(FakeClock::sleeps, 0);
}

// unlink() refuses a directory even to root, so it serves as a path that
// cannot be deleted.
TEST_F(FilesysTest, DeleteThatKeepsFailingGivesUpAfterFiveSeconds) {
    std::string stuck = at("stuck");
    ASSERT_EQ(mkdir(stuck.c_str(), 0700), 0);
    // The function writes this buffer only on failure and never clears it, so it is emptied first;
    // otherwise a path left by an earlier test could be mistaken for this one.
    tavro_failed_file[0] = 0;
    double start = FakeClock::now;
    EXPECT_EQ(tavro_delete_file(stuck.c_str()), ERR_UNLINK);
    EXPECT_STREQ(tavro_failed_file, stuck.c_str());
    double spent = FakeClock::now - start;
    EXPECT_GE(spent, 5.0);
    // 5 s of retrying plus a last back-off of up to 2 s begun just before the deadline; the 0.01
    // allows for rounding in the sums.
    EXPECT_LE(spent, 7.0 + 0.01);  // one back-off sleep at most past the deadline
    EXPECT_GT(FakeClock::sleeps, 1);
    EXPECT_TRUE(is_dir(stuck.c_str()));
}

TEST_F(FilesysTest, DeleteSucceedsOnARetry) {
    std::string path = at("later");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    // During the second sleep the directory becomes a file, which unlink()
    // can remove.
    FakeClock::on_sleep = [&](int n) {
        // Waiting for the second piece leaves the directory in place through the first, so success
        // cannot come from the first attempt.
        if (n == 2) {
            rmdir(path.c_str());
            write_file(path, "x");
        }
    };
    EXPECT_EQ(tavro_delete_file(path.c_str()), 0);
    EXPECT_FALSE(exists(path));
}

// The clock jumps 100 s per reading, so the 5 s limit is over as soon as it is checked. The path
// becomes deletable only during the first sleep, so a result of 0 shows that an attempt follows
// that sleep regardless of the deadline.
TEST_F(FilesysTest, DeleteRetriesOnceEvenWhenTheDeadlineHasPassed) {
    std::string path = at("later");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    FakeClock::advance_per_reading = 100;  // every reading is past any deadline
    FakeClock::on_sleep = [&](int n) {
        if (n == 1) {
            rmdir(path.c_str());
            write_file(path, "x");
        }
    };
    EXPECT_EQ(tavro_delete_file(path.c_str()), 0);
    EXPECT_FALSE(exists(path));
}

TEST_F(FilesysTest, DeleteInReadOnlyFolderFails) {
    if (running_as_root()) GTEST_SKIP() << "root may delete in any folder";
    ASSERT_EQ(mkdir(at("ro").c_str(), 0700), 0);
    write_file(at("ro/f"), "x");
    // Removing a name needs write permission on the directory, not on the file; 0500 takes it away
    // while still letting the path be examined.
    ASSERT_EQ(chmod(at("ro").c_str(), 0500), 0);
    EXPECT_EQ(tavro_delete_file(at("ro/f").c_str()), ERR_UNLINK);
    EXPECT_STREQ(tavro_failed_file, at("ro/f").c_str());
    EXPECT_TRUE(exists(at("ro/f")));
}

// Renaming.

TEST_F(FilesysTest, RenameMovesAndReplaces) {
    write_file(at("a"), "one");
    write_file(at("b"), "old");
    EXPECT_EQ(tavro_rename(at("a").c_str(), at("b").c_str()), 0);
    EXPECT_FALSE(exists(at("a")));
    EXPECT_EQ(read_file(at("b")), "one");
}

// rename() refuses to put a file over a directory, whereas a plain mv would move the file into it
// and report success. Checking both the source and the directory's contents tells these outcomes
// apart.
TEST_F(FilesysTest, RenameOntoADirectoryFailsAndMovesNothing) {
    write_file(at("a"), "one");
    ASSERT_EQ(mkdir(at("d").c_str(), 0700), 0);
    EXPECT_EQ(tavro_rename(at("a").c_str(), at("d").c_str()), ERR_RENAME);
    EXPECT_EQ(read_file(at("a")), "one");
    EXPECT_TRUE(is_dir_empty(at("d").c_str()));
}

// A stand-in for the move utility, first on PATH: it records its arguments,
// one a line with a line "=" after each call, and exits with `status`.
class FilesysMvTest : public FilesysTest {
protected:
    void SetUp() override {
        FilesysTest::SetUp();
        ASSERT_EQ(mkdir(at("bin").c_str(), 0700), 0);
        const char* path = getenv("PATH");
        // Copied into a string because the setenv() below may invalidate the pointer that getenv()
        // returned.
        old_path = path ? path : "";
        // The private directory goes in front, so a `mv` placed there hides the system's one while
        // other commands are still found.
        setenv("PATH", (at("bin") + ":" + old_path).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        FilesysTest::TearDown();
    }
    // The status is written into the script itself, so it holds for each later run until the
    // script is replaced. printf with '%s\n' logs an argument literally, without interpreting
    // backslashes. The log path stands in single quotes, so the temporary directory's path must
    // not contain one.
    void fake_mv(int status) {
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                             at("mv.log") + "'\necho = >> '" + at("mv.log") + "'\nexit " +
                             std::to_string(status) + "\n";
        write_file(at("bin/mv"), script);
        // Without the execute bit the script would not be run from PATH. ASSERT_EQ in a helper
        // returns only from the helper; the calling test goes on.
        ASSERT_EQ(chmod(at("bin/mv").c_str(), 0700), 0);
    }
    std::string old_path;
};

// A missing source makes rename() fail, so the move utility is run.
TEST_F(FilesysMvTest, FallbackPassesEachPathAsOneArgument) {
    fake_mv(0);
    // Spaces, quotes, a command substitution and a semicolon: any shell reading this name would
    // split it or run the touch, while an argument passed directly stays whole.
    std::string from = at("-n $(touch pwned) 'q' \"dq\";x");
    std::string to = at("to `id` *");
    // The script moves nothing, so 0 here shows that the utility's exit status alone decides the
    // result.
    EXPECT_EQ(tavro_rename(from.c_str(), to.c_str()), 0);
    // One line per argument: the "--" that ends option parsing, the two paths unchanged, then a
    // single "=", so the utility ran exactly once.
    EXPECT_EQ(read_file(at("mv.log")), "--\n" + from + "\n" + to + "\n=\n");
    EXPECT_FALSE(exists(at("pwned")));
    // A touch run by a shell would create its file in the current directory, which need not be the
    // temporary one, so both places are checked.
    EXPECT_FALSE(exists("pwned"));
}

TEST_F(FilesysMvTest, FailingFallbackIsRetriedThenReported) {
    fake_mv(1);
    EXPECT_EQ(tavro_rename(at("missing").c_str(), at("to").c_str()), ERR_RENAME);
    std::string log = read_file(at("mv.log"));
    size_t calls = 0;
    // Each run of the script ends its record with one "=" line, so counting these counts the
    // attempts.
    for (size_t p = log.find("=\n"); p != std::string::npos; p = log.find("=\n", p + 1)) ++calls;
    EXPECT_GE(calls, 2u) << log;
    // Measured from the 1e9 at which install() starts the clock.
    EXPECT_GE(FakeClock::now - 1e9, 5.0);
}

TEST_F(FilesysMvTest, MissingMoveUtilityCountsAsFailure) {
    // PATH is replaced here, not extended, and fake_mv() was not called, so no `mv` can be found.
    setenv("PATH", at("bin").c_str(), 1);  // holds no mv
    // Calls the single attempt directly; going through tavro_rename() would add the whole retry.
    EXPECT_EQ(tavro_rename_aux(at("missing").c_str(), at("to").c_str()), ERR_RENAME);
}

// Copying.

TEST_F(FilesysTest, CopyTransfersContentsAndMode) {
    std::string data;
    // A repeating alphabet rather than one letter, so that a lost or misplaced block changes the
    // contents; 200000 bytes take more than one typical stdio buffer.
    for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
    write_file(at("src"), data);
    ASSERT_EQ(chmod(at("src").c_str(), 0604), 0);
    write_file(at("dst"), std::string(300000, 'z'));  // longer: must be emptied first
    // Under this mask a file created with mode 0604 would end up 0600, so the expected 0604 is
    // reached only if the mode is set explicitly after creation. The mask belongs to the process,
    // so it is put back before any check.
    mode_t old_mask = umask(077);
    int rc = tavro_copy(at("src").c_str(), at("dst").c_str());
    umask(old_mask);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(at("dst")), data);
    EXPECT_EQ(mode_of(at("dst")), 0604u);

    write_file(at("empty"), "");
    EXPECT_EQ(tavro_copy(at("empty").c_str(), at("empty_copy").c_str()), 0);
    EXPECT_EQ(read_file(at("empty_copy")), "");
}

// The link's own mode differs from its target's (commonly 0777). Taking the mode from the link
// would open a 0600 file's copy to everybody.
TEST_F(FilesysTest, CopyThroughALinkTakesTheTargetsMode) {
    write_file(at("secret"), "s");
    ASSERT_EQ(chmod(at("secret").c_str(), 0600), 0);
    ASSERT_EQ(symlink(at("secret").c_str(), at("link").c_str()), 0);
    EXPECT_EQ(tavro_copy(at("link").c_str(), at("copy").c_str()), 0);
    EXPECT_EQ(read_file(at("copy")), "s");
    EXPECT_EQ(mode_of(at("copy")), 0600u);
}

TEST_F(FilesysTest, CopyFailsToOpenWithoutLeakingTheSource) {
    write_file(at("src"), "data");
    int fd_before = lowest_free_fd();
    // The source opens and the destination does not, which is the path on which the source's
    // descriptor could be left open.
    EXPECT_EQ(tavro_copy(at("src").c_str(), at("no_dir/dst").c_str()), ERR_FOPEN);
    EXPECT_EQ(lowest_free_fd(), fd_before);
    EXPECT_EQ(tavro_copy(at("missing").c_str(), at("dst").c_str()), ERR_FOPEN);
    // A missing source must be noticed before the destination is created.
    EXPECT_FALSE(exists(at("dst")));
    EXPECT_EQ(lowest_free_fd(), fd_before);
}

TEST_F(FilesysTest, CopyOntoItselfKeepsTheData) {
    write_file(at("src"), "precious");
    ASSERT_EQ(link(at("src").c_str(), at("hard").c_str()), 0);
    ASSERT_EQ(symlink(at("src").c_str(), at("soft").c_str()), 0);
    // The hard link and the symbolic link have different names but lead to the same inode, so
    // comparing path strings is not enough. Opening the destination for writing with truncation
    // before noticing this would already have emptied the source.
    for (const char* to : {"src", "hard", "soft"}) {
        EXPECT_EQ(tavro_copy(at("src").c_str(), at(to).c_str()), ERR_FOPEN) << to;
        EXPECT_EQ(read_file(at("src")), "precious") << to;
    }
}

TEST_F(FilesysTest, CopyReportsAReadError) {
    // Reading address 0 of the process's own memory fails with an I/O error.
    FILE* probe = fopen("/proc/self/mem", "rb");
    if (!probe) GTEST_SKIP() << "no /proc/self/mem";
    fclose(probe);
    // The source opens normally, so the error arises in reading; an open failure would give
    // ERR_FOPEN instead.
    EXPECT_EQ(tavro_copy("/proc/self/mem", at("dst").c_str()), ERR_FREAD);
}

// A file size limit makes writes fail, also for root. The copy runs in a
// child, which reports the result through its exit status.
TEST_F(FilesysTest, CopyReportsAFailedWrite) {
    struct Row {
        const char* what;
        size_t source_size;
    };
    // The limit is 100 bytes. 200000 bytes overrun it while blocks are being written; 500 bytes
    // fit the stdio buffer, so the error shows up only when that buffer is flushed, and a copy
    // that ignored the result of flushing or closing would report success.
    const Row rows[] = {
        {"short write of a block", 200000},
        {"failure when the buffer is flushed", 500},
    };
    for (const Row& r : rows) {
        write_file(at("src"), std::string(r.source_size, 'x'));
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // By default this signal kills the process at the limit; ignored, the write fails with
            // an error that the copy can report.
            signal(SIGXFSZ, SIG_IGN);
            // Set only in the child, since the limit covers every file a process writes and would
            // also hit the parent's later rows.
            struct rlimit lim = {100, 100};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(1);
            // Exit statuses run from 0 to 255 and the error codes are negative, so the code is
            // negated here and back in the parent: -105 travels as 105. _exit() avoids running the
            // parent's inherited exit handlers and flushing its buffered output twice.
            _exit(-tavro_copy(at("src").c_str(), at("dst").c_str()));
        }
        int status = 0;
        ASSERT_EQ(wait_child(pid, status), pid) << r.what;
        ASSERT_TRUE(WIFEXITED(status)) << r.what;
        EXPECT_EQ(-WEXITSTATUS(status), ERR_FWRITE) << r.what;
    }
}

// Small file operations.

TEST_F(FilesysTest, TouchCreatesOnlyWhatIsMissing) {
    write_file(at("full"), "content");
    EXPECT_EQ(tavro_touch_file(at("full").c_str()), 0);
    EXPECT_EQ(read_file(at("full")), "content");
    EXPECT_EQ(tavro_touch_file(at("new").c_str()), 0);
    EXPECT_EQ(read_file(at("new")), "");
    // The failure value is a plain -1, not one of the named error codes.
    EXPECT_EQ(tavro_touch_file(at("no_dir/new").c_str()), -1);
}

TEST_F(FilesysTest, Truncate) {
    struct Row {
        double size;
        int result;
        double expected_size;
    };
    // The second and third columns are the result and the size afterwards. 4.9 is cut to 4, and
    // 100 lengthens the 10-byte file. Negative, non-finite and too large sizes are refused and
    // leave 10 bytes. 4294967303 is 2^32 + 7, so an offset squeezed into 32 bits would give 7.
    const Row rows[] = {
        // clang-format off
        {4.9, 0, 4},          {100, 0, 100},       {0, 0, 0},
        {-1, ERR_TRUNCATE, 10}, {NAN, ERR_TRUNCATE, 10}, {INFINITY, ERR_TRUNCATE, 10},
        {1e30, ERR_TRUNCATE, 10},
        // Beyond 32 bits (a sparse file): the offset keeps all its bits.
        {4294967303.0, 0, 4294967303.0},
        // clang-format on
    };
    for (const Row& r : rows) {
        // Rewritten for each row, so a size of 10 after a refusal means the file was left alone.
        write_file(at("f"), "0123456789");
        EXPECT_EQ(tavro_truncate(at("f").c_str(), r.size), r.result) << r.size;
        double size = -1;
        EXPECT_EQ(file_size(at("f").c_str(), size), 0);
        EXPECT_EQ(size, r.expected_size) << r.size;
    }
    EXPECT_EQ(tavro_truncate(at("missing").c_str(), 1), ERR_TRUNCATE);
}

TEST_F(FilesysTest, FileSizeFollowsLinks) {
    write_file(at("f"), std::string(123, 'x'));
    ASSERT_EQ(symlink(at("f").c_str(), at("link").c_str()), 0);
    double size = -1;
    EXPECT_EQ(file_size(at("f").c_str(), size), 0);
    EXPECT_EQ(size, 123);
    size = -1;
    EXPECT_EQ(file_size(at("link").c_str(), size), 0);
    EXPECT_EQ(size, 123);
    // An impossible size as marker: after a failure it must still be there.
    size = -7;
    EXPECT_EQ(file_size(at("missing").c_str(), size), ERR_NOT_FOUND);
    EXPECT_EQ(size, -7);
}

// Sizes and cleaning of trees.

TEST_F(FilesysTest, DirSizeCountsRegularFilesOnly) {
    // One megabyte, far more than the tree holds, so following the link to it would show at once
    // in the total.
    write_file(at("big"), std::string(1 << 20, 'b'));  // outside the measured tree
    ASSERT_EQ(mkdir(at("top").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/sub/deeper").c_str(), 0700), 0);
    write_file(at("top/a"), std::string(100, 'a'));
    write_file(at("top/.hidden"), std::string(10, 'h'));
    write_file(at("top/sub/b"), std::string(1000, 'b'));
    write_file(at("top/sub/deeper/c"), std::string(5, 'c'));
    ASSERT_EQ(symlink(at("big").c_str(), at("top/link_to_big").c_str()), 0);
    ASSERT_EQ(symlink(at("top/sub").c_str(), at("top/link_to_sub").c_str()), 0);
    ASSERT_EQ(mkfifo(at("top/fifo").c_str(), 0600), 0);

    double size = -1;
    EXPECT_EQ(dir_size(at("top").c_str(), size, false), 0);
    // 100 + 10: hidden files count, subdirectories do not.
    EXPECT_EQ(size, 110);
    EXPECT_EQ(dir_size(at("top").c_str(), size, true), 0);
    // The 110 above plus 1000 and 5 from the two lower levels. Following the link to "sub" would
    // add those 1005 bytes a second time.
    EXPECT_EQ(size, 1115);
    size = -1;
    EXPECT_EQ(dir_size(at("missing").c_str(), size, true), ERR_OPENDIR);
    // Unlike file_size(), a failure here sets the size to 0, replacing the -1.
    EXPECT_EQ(size, 0);
}

TEST_F(FilesysTest, CleanOutDirEmptiesANestedTreeAndStaysInside) {
    ASSERT_EQ(mkdir(at("outside").c_str(), 0700), 0);
    write_file(at("outside/keep"), "k");
    ASSERT_EQ(mkdir(at("top").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/a/b").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/empty").c_str(), 0700), 0);
    write_file(at("top/f"), "1");
    write_file(at("top/.hidden"), "2");
    write_file(at("top/a/g"), "3");
    write_file(at("top/a/b/.h"), "4");
    // Points to a directory outside the tree. The link itself must be removed; descending through
    // it would delete "outside/keep".
    ASSERT_EQ(symlink(at("outside").c_str(), at("top/a/link_out").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("top/dangling").c_str()), 0);

    EXPECT_EQ(clean_out_dir(at("top").c_str()), 0);
    EXPECT_TRUE(is_dir(at("top").c_str()));
    EXPECT_TRUE(is_dir_empty(at("top").c_str()));
    EXPECT_EQ(read_file(at("outside/keep")), "k");
    EXPECT_EQ(clean_out_dir(at("missing").c_str()), 0);
}

TEST_F(FilesysTest, CleanOutDirStopsAtAnEntryThatStays) {
    if (running_as_root()) GTEST_SKIP() << "root may delete in any folder";
    ASSERT_EQ(mkdir(at("top").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(at("top/ro").c_str(), 0700), 0);
    write_file(at("top/ro/f"), "x");
    // 0500 still lets the directory be listed, so the scan finds "f" and fails only when removing
    // it.
    ASSERT_EQ(chmod(at("top/ro").c_str(), 0500), 0);
    EXPECT_EQ(clean_out_dir(at("top").c_str()), ERR_UNLINK);
    // The name recorded is that of the nested entry which resisted, not of the directory being
    // cleaned.
    EXPECT_STREQ(tavro_failed_file, at("top/ro/f").c_str());
    EXPECT_TRUE(exists(at("top/ro/f")));
}

// An entry whose full path does not fit the 1024-byte buffer cannot be named;
// a cut path would name some other file (here: its sibling "short...").
TEST_F(FilesysTest, CleanOutDirReportsAnEntryItCannotName) {
    // The loop ends with a depth of 799 to 999 bytes, provided the start is shorter. From a
    // 30-byte start it adds four levels of 201 bytes, reaching 834.
    std::string deep = dir;
    while (deep.size() + 201 < 1000) {
        deep += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    // Makes the full path 1031 bytes, too long for the buffer, while the name alone stays within
    // the usual 255-byte limit. For a depth of 834 it has 196 letters.
    std::string long_name = std::string(1030 - deep.size(), 'n');
    // The name that a cut would produce: depth, slash and name add up to 1023 bytes, which with
    // the terminator fill the buffer. For 834 that is 188 letters.
    std::string sibling = long_name.substr(0, TAVRO_PATH_MAX - 2 - deep.size());
    write_file(deep + "/" + long_name, "x");
    write_file(deep + "/" + sibling, "y");

    EXPECT_EQ(clean_out_dir(deep.c_str()), ERR_UNLINK);
    EXPECT_TRUE(exists(deep + "/" + long_name));
    double size = -1;
    EXPECT_EQ(dir_size(deep.c_str(), size, false), 0);
    // Cleaning may or may not have reached the sibling before it stopped, so 0 and 1 are both
    // right. A cut path would measure the 1-byte sibling for both entries and give 2.
    EXPECT_LE(size, 1);  // the sibling at most, never the unnamed entry twice
}

// Directories.

TEST_F(FilesysTest, MkdirGivesExactlyTheGroupMode) {
    mode_t old_mask = umask(077);
    int rc = tavro_mkdir(at("new").c_str());
    // umask() returns the mask it replaces, so this one call restores the old mask and reads what
    // tavro_mkdir() left in force.
    mode_t mask_after = umask(old_mask);
    EXPECT_EQ(rc, 0);
    // With the mask 077 a plain mkdir() with 0771 would give 0700.
    EXPECT_EQ(mode_of(at("new")), 0771u);
    EXPECT_EQ(mask_after, 077u);

    ASSERT_EQ(mkdir(at("private").c_str(), 0700), 0);
    EXPECT_EQ(tavro_mkdir(at("private").c_str()), 0);
    // An existing directory is accepted as it is; its mode is not widened to 0771.
    EXPECT_EQ(mode_of(at("private")), 0700u);
}

TEST_F(FilesysTest, MkdirFailures) {
    write_file(at("file"), "x");
    ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(at("dir").c_str(), at("link_dir").c_str()), 0);
    // Three obstacles: a regular file in the way, a link to a directory (which does not count as
    // one, since links are not followed) and an absent parent.
    for (const char* name : {"file", "link_dir", "missing/new"}) {
        EXPECT_EQ(tavro_mkdir(at(name).c_str()), ERR_MKDIR) << name;
    }
    EXPECT_EQ(tavro_rmdir(at("dir").c_str()), 0);
    EXPECT_FALSE(exists(at("dir")));
    EXPECT_EQ(tavro_rmdir(at("dir").c_str()), ERR_RMDIR);
}

TEST_F(FilesysTest, MakeDirsCreatesAllButTheLastComponent) {
    // `made` lists the directories expected below the base. A trailing slash leaves an empty last
    // component, so "a/b/" creates "b" too, and a doubled slash acts as one.
    struct Row {
        const char* filepath;
        std::vector<const char*> made;
    };
    const Row rows[] = {
        {"a/b/c.txt", {"a", "a/b"}},
        {"a/b/", {"a", "a/b"}},
        {"a//b/c", {"a", "a/b"}},
        {"c.txt", {}},
        {"", {}},
    };
    for (const Row& r : rows) {
        ASSERT_EQ(mkdir(at("base").c_str(), 0700), 0);
        EXPECT_EQ(tavro_make_dirs(at("base").c_str(), r.filepath), 0) << r.filepath;
        for (const char* d : r.made) {
            EXPECT_TRUE(is_dir(at("base/" + std::string(d)).c_str())) << r.filepath << " " << d;
        }
        double size = 0;
        EXPECT_EQ(dir_size(at("base").c_str(), size, true), 0);
        EXPECT_EQ(size, 0) << r.filepath;  // no file made
        DirScanner top(at("base"));
        std::string name;
        size_t entries = 0;
        while (top.scan(name)) ++entries;
        // The base may hold "a" or nothing. This also catches an empty stray file, such as one
        // named "c.txt", which adds nothing to the size checked above.
        EXPECT_EQ(entries, r.made.empty() ? 0u : 1u) << r.filepath;
        // Each row needs a new base, or directories made by an earlier row would satisfy this one.
        remove_tree(at("base"));
    }
}

TEST_F(FilesysTest, MakeDirsLimitAndErrors) {
    std::string base = at("base");
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    // Components of 200 bytes up to a total of exactly 1023 bytes.
    std::string filepath;
    while (base.size() + filepath.size() + 201 <= 1023) filepath += std::string(200, 'd') + "/";
    // Fills the two lengths up to exactly 1023, the largest total accepted. For a base of 35 bytes
    // the loop adds four components (804 bytes) and this adds 184 letters.
    filepath += std::string(1023 - base.size() - filepath.size(), 'f');
    ASSERT_EQ(base.size() + filepath.size(), 1023u);
    std::string deepest = base + "/" + filepath.substr(0, filepath.rfind('/'));
    EXPECT_EQ(tavro_make_dirs(base.c_str(), filepath.c_str()), 0);
    EXPECT_TRUE(is_dir(deepest.c_str()));

    // Two bytes of "x/" and 1022 less the base make a total of 1024, one above the limit.
    std::string too_long = "x/" + std::string(1022 - base.size(), 'f');
    EXPECT_EQ(tavro_make_dirs(base.c_str(), too_long.c_str()), ERR_BUFFER_OVERFLOW);
    // The length must be checked before the first directory is made, so a refused call leaves
    // nothing behind.
    EXPECT_FALSE(exists(base + "/x"));

    write_file(base + "/file", "");
    // The first component is an existing regular file, so the error of the first tavro_mkdir()
    // must come back and end the walk.
    EXPECT_EQ(tavro_make_dirs(base.c_str(), "file/sub/f.txt"), ERR_MKDIR);
    EXPECT_EQ(tavro_make_dirs(nullptr, "a/b"), ERR_NULL);
}

// Ownership and places.

TEST_F(FilesysTest, ChownSetsTheGroupOnly) {
    write_file(at("f"), "");
    struct stat before;
    ASSERT_EQ(stat(at("f").c_str(), &before), 0);
    // The path does not exist, so 0 is possible only if gid 0 returns before touching the file
    // system; the last check in this test gives the same path another gid and fails.
    EXPECT_EQ(tavro_chown(at("missing").c_str(), 0), 0);  // gid 0: nothing to do
    // Root may give any group; others their own.
    gid_t gid = running_as_root() ? 1 : getegid();
    if (gid == 0) GTEST_SKIP() << "no group other than 0 to set";
    EXPECT_EQ(tavro_chown(at("f").c_str(), gid), 0);
    struct stat after;
    ASSERT_EQ(stat(at("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_gid, gid);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(tavro_chown(at("missing").c_str(), gid), ERR_CHOWN);
}

TEST_F(FilesysTest, RelativeToAbsolute) {
    ScopedChdir keep(dir);
    ASSERT_TRUE(keep.ok());
    char real[TAVRO_PATH_MAX];
    // The expected text comes from getcwd() rather than `dir`, because the temporary path may lead
    // through a symbolic link that the system resolves.
    ASSERT_NE(getcwd(real, sizeof(real)), nullptr);

    // The 16 bytes beyond the promised 1024 act as a guard zone, filled with 'Z' further down to
    // reveal an overrun.
    char path[TAVRO_PATH_MAX + 16];
    EXPECT_EQ(tavro_getcwd(path), path);
    EXPECT_STREQ(path, real);
    relative_to_absolute("", path);
    EXPECT_STREQ(path, real);
    relative_to_absolute("x/y.txt", path);
    EXPECT_EQ(std::string(path), std::string(real) + "/x/y.txt");

    memset(path, 'Z', sizeof(path));
    relative_to_absolute(std::string(3000, 'n').c_str(), path);
    EXPECT_EQ(strlen(path), TAVRO_PATH_MAX - 1u);  // cut, not overrun
    for (size_t i = TAVRO_PATH_MAX; i < sizeof(path); ++i) EXPECT_EQ(path[i], 'Z') << i;
}

TEST_F(FilesysTest, RelativeToAbsoluteWithoutACurrentDirectory) {
    ASSERT_EQ(mkdir(at("gone").c_str(), 0700), 0);
    ScopedChdir keep(at("gone"));
    ASSERT_TRUE(keep.ok());
    // Removes the directory while it is the current one, which makes getcwd() fail on systems that
    // do not remember its name.
    ASSERT_EQ(rmdir(at("gone").c_str()), 0);
    char probe[TAVRO_PATH_MAX];
    if (getcwd(probe, sizeof(probe))) GTEST_SKIP() << "this system names a removed directory";
    // Starts with text in it, so the empty string found afterwards must have been written by the
    // failing call.
    char path[TAVRO_PATH_MAX] = "junk";
    EXPECT_EQ(tavro_getcwd(path), nullptr);
    EXPECT_STREQ(path, "");
    strcpy(path, "junk");
    relative_to_absolute("x", path);
    EXPECT_STREQ(path, "");
}

TEST_F(FilesysTest, FilesystemInfo) {
    double total = -1, free = -1;
    EXPECT_EQ(get_filesystem_info(total, free, dir.c_str()), 0);
    EXPECT_GT(total, 0);
    EXPECT_GE(free, 0);
    EXPECT_LE(free, total);

    StderrCapture capture;
    int rc = get_filesystem_info(total, free, at("missing").c_str());
    std::string err = capture.text();
    EXPECT_EQ(rc, ERR_STATVFS);
    // The whole text is compared, so anything printed by the call besides this one line also fails
    // the test.
    EXPECT_EQ(err, std::string("statvfs: ") + strerror(ENOENT) + "\n");
}

// Lock file.

// Replacement goes through the temporary name and never through a link left
// there; the target in another directory is replaced whole.
TEST_F(FilesysTest, ReplaceFileGoesThroughItsTemporaryName) {
    ASSERT_EQ(mkdir(at("sub").c_str(), 0700), 0);
    write_file(at("sub/data"), "old");
    write_file(at("victim"), "untouched");
    // A link left at the temporary name. Opening that name for writing without removing the link
    // would write into "victim".
    ASSERT_EQ(symlink(at("victim").c_str(), at("sub/data.tmp").c_str()), 0);

    EXPECT_EQ(tavro_replace_file(at("sub/data").c_str(), at("sub/data.tmp").c_str(), "new\n"), 0);
    EXPECT_EQ(read_file(at("sub/data")), "new\n");
    EXPECT_EQ(read_file(at("victim")), "untouched");
    // The test that also sees dangling links is used, so a link still at the temporary name would
    // not go unnoticed.
    EXPECT_FALSE(tavro_file_or_symlink_exists(at("sub/data.tmp").c_str()));

    // A temporary file that cannot be created leaves the target as it was.
    EXPECT_EQ(tavro_replace_file(at("sub/data").c_str(), at("missing/data.tmp").c_str(), "x"),
              ERR_FOPEN);
    EXPECT_EQ(read_file(at("sub/data")), "new\n");
}

TEST_F(FilesysTest, LockCreatesHoldsAndUnlockRemoves) {
    std::string file = at("lockfile");
    FILE_LOCK fl;
    EXPECT_EQ(fl.fd, -1);
    EXPECT_FALSE(fl.locked);
    EXPECT_EQ(fl.lock(file.c_str()), 0);
    EXPECT_TRUE(fl.locked);
    ASSERT_GE(fl.fd, 0);
    // Close-on-exec keeps the descriptor from passing into programs that this process starts by
    // exec.
    EXPECT_TRUE(fcntl(fl.fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(is_file(file.c_str()));
    EXPECT_EQ(fl.unlock(file.c_str()), 0);
    EXPECT_EQ(fl.fd, -1);
    EXPECT_FALSE(fl.locked);
    // The file goes because this object held the lock; the two-process test below shows the
    // opposite case.
    EXPECT_FALSE(exists(file));

    FILE_LOCK nowhere;
    EXPECT_EQ(nowhere.lock(at("no_dir/lockfile").c_str()), ERR_OPEN);
    // A failed open must leave the object as new, with no descriptor to close.
    EXPECT_EQ(nowhere.fd, -1);
}

// A child takes the lock and tells the parent through a pipe; it lets go
// (by unlock or by exiting) when the parent writes to a second pipe.
TEST_F(FilesysTest, LockIsExclusiveBetweenProcesses) {
    // The two releases differ on disk: unlock() deletes the file, while exiting only drops the
    // lock and leaves the file.
    for (bool child_exits : {false, true}) {
        std::string file = at("lockfile");
        int to_child[2], to_parent[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(to_parent), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each side closes the ends it does not use, so that the death of one side reaches the
            // other as end of file instead of an endless wait.
            close(to_child[1]);
            close(to_parent[0]);
            FILE_LOCK held;
            char c = held.lock(file.c_str()) == 0 ? 'L' : 'E';
            // Each failure in the child has its own exit status, which tells the step that went
            // wrong.
            if (write(to_parent[1], &c, 1) != 1) _exit(2);
            if (read_retrying(to_child[0], &c, 1) != 1) _exit(3);
            if (!child_exits) {
                held.unlock(file.c_str());
                if (write(to_parent[1], &c, 1) != 1) _exit(4);
                // The child stays alive until told again, so the parent's success in between can
                // come only from unlock() and not from the end of the process.
                if (read_retrying(to_child[0], &c, 1) != 1) _exit(5);
            }
            // _exit() runs no destructors, so in the exiting case the system itself releases the
            // lock.
            _exit(0);
        }
        close(to_child[0]);
        close(to_parent[1]);
        char c = 0;
        ASSERT_EQ(read_retrying(to_parent[0], &c, 1), 1) << child_exits;
        ASSERT_EQ(c, 'L') << child_exits;

        FILE_LOCK mine;
        // Record locks conflict only between processes, which is why the holder has to be a forked
        // child.
        EXPECT_EQ(mine.lock(file.c_str()), ERR_FCNTL) << child_exits;
        EXPECT_FALSE(mine.locked) << child_exits;
        EXPECT_GE(mine.fd, 0) << child_exits;
        // Giving up a lock never held leaves the holder's file alone.
        FILE_LOCK other;
        EXPECT_EQ(other.lock(file.c_str()), ERR_FCNTL) << child_exits;
        EXPECT_EQ(other.unlock(file.c_str()), 0) << child_exits;
        EXPECT_TRUE(exists(file)) << child_exits;
        // unlock() closed the descriptor, so this call opens the file anew and must still find it
        // locked.
        EXPECT_EQ(other.lock(file.c_str()), ERR_FCNTL) << child_exits;

        ASSERT_EQ(write(to_child[1], "g", 1), 1);
        int status = 0;
        if (child_exits) {
            // Record locks are gone once the process has ended, so waiting for the child makes the
            // next attempt certain to find the file free.
            ASSERT_EQ(wait_child(pid, status), pid);
        } else {
            ASSERT_EQ(read_retrying(to_parent[0], &c, 1), 1);
        }
        // After an unlock() in the child the name is already deleted, but the descriptor opened by
        // the first attempt still refers to the same file, and the lock is taken on that.
        EXPECT_EQ(mine.lock(file.c_str()), 0) << child_exits;  // retried on the same descriptor
        EXPECT_TRUE(mine.locked) << child_exits;
        if (!child_exits) {
            ASSERT_EQ(write(to_child[1], "g", 1), 1);
            ASSERT_EQ(wait_child(pid, status), pid);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child_exits;
        mine.unlock(file.c_str());
        // Never held the lock, so this only closes its descriptor. It comes after the other unlock
        // because closing any descriptor of a file drops all of the process's record locks on it.
        other.unlock(file.c_str());
        close(to_child[1]);
        close(to_parent[0]);
    }
}

}  // namespace
