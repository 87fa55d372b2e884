#include "vboxcheckpoint.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using namespace test_support;

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Spelled out here, not taken from the class, so that a changed file name in the writer makes
// these tests fail.
const char* const kCheckpoint = "vbox_checkpoint.xml";
const char* const kWebapi = "vbox_webapi.xml";
const char* const kRemoteDesktop = "vbox_remote_desktop.xml";

// Builds the exact bytes a checkpoint should have. %f prints six decimals, so 20 becomes
// 20.000000; the tests stay with values that such a text holds exactly.
std::string checkpoint_text(double elapsed, double cpu, int webapi, int rd) {
    // Roomy enough for extreme values: the largest double takes up to 317 characters under %f, and
    // two of them plus the fixed text and two ports stay below 1024.
    char buf[1024];
    snprintf(buf, sizeof buf,
             "<vbox_checkpoint>\n    <elapsed_time>%f</elapsed_time>\n    <cpu_time>%f</cpu_time>\n"
             "    <webapi_port>%d</webapi_port>\n"
             "    <remote_desktop_port>%d</remote_desktop_port>\n</vbox_checkpoint>\n",
             elapsed, cpu, webapi, rd);
    return buf;
}

// Each test runs in a slot of its own under a fresh temporary directory.
class VboxCheckpointTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so without a slot no test writes
    // its files into whatever directory the runner was started in.
    void SetUp() override { ASSERT_TRUE(slot_.ok()); }

    // Bare names of whatever is in the slot. The directory is listed in no particular order, hence
    // the set: tests can compare it with an expected set and notice an extra file as well as a
    // missing one.
    static std::set<std::string> slot_entries() {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename());
        return names;
    }

    // Parses the slot's checkpoint; `log` gets the log messages without
    // their prefix.
    static int parse_logged(VBOX_CHECKPOINT& cp, Strings& log) {
        // Has to stand before the parse to catch its messages. It lives until the function
        // returns, so the caller's own output is outside it.
        StderrCapture capture;
        int retval = cp.parse();
        // Matches date, time and a number in parentheses, which differ between runs. Static, so
        // the table of cases compiles the expression once.
        static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \(\d+\): )");
        std::istringstream in(capture.text());
        std::string line;
        log.clear();
        while (std::getline(in, line)) log.push_back(std::regex_replace(line, prefix, ""));
        return retval;
    }

    // A member, so the slot exists before SetUp looks at it and outlasts the locals of the test
    // body.
    TempSlot slot_{"vboxcheckpoint_test"};
};

// ERR_FOPEN is how a caller tells a first start from a damaged checkpoint, which gives
// ERR_XML_PARSE. The zeros come from the constructor, as nothing was read.
TEST_F(VboxCheckpointTest, FirstRunHasNoFile) {
    VBOX_CHECKPOINT cp;
    EXPECT_EQ(cp.parse(), ERR_FOPEN);
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.cpu_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);
    EXPECT_EQ(cp.remote_desktop_port, 0);
}

TEST_F(VboxCheckpointTest, UpdateWritesExactLayoutsAndReadsBack) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8081;
    // Both times are exact in binary and within six decimals, so they survive the trip through
    // text and can be compared with == below.
    ASSERT_EQ(cp.update(1234.5, 1100.25), 0);
    EXPECT_EQ(read_file(kCheckpoint),
              "<vbox_checkpoint>\n    <elapsed_time>1234.500000</elapsed_time>\n"
              "    <cpu_time>1100.250000</cpu_time>\n    <webapi_port>8081</webapi_port>\n"
              "    <remote_desktop_port>0</remote_desktop_port>\n</vbox_checkpoint>\n");
    EXPECT_EQ(read_file(kWebapi), "<webapi>\n  <host_port>8081</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file(kRemoteDesktop),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
    // The temporary name is absent because the rename has turned that file into the checkpoint.
    // Both port files are there, even though one port is 0.
    EXPECT_EQ(slot_entries(), (std::set<std::string>{kCheckpoint, kWebapi, kRemoteDesktop}));

    // A second record, so that the values checked can only have come from the file.
    VBOX_CHECKPOINT back;
    ASSERT_EQ(back.parse(), 0);
    EXPECT_EQ(back.elapsed_time, 1234.5);
    EXPECT_EQ(back.cpu_time, 1100.25);
    EXPECT_EQ(back.webapi_port, 8081);
    EXPECT_EQ(back.remote_desktop_port, 0);
}

// The port files are written once per slot and never brought up to date.
TEST_F(VboxCheckpointTest, PortFilesKeepTheFirstPorts) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8081;
    ASSERT_EQ(cp.update(10, 5), 0);
    // Both ports change after the first update has created the port files. The second update must
    // carry 9090 and 3390 into the checkpoint while the port files stay at 8081 and 0.
    cp.webapi_port = 9090;
    cp.remote_desktop_port = 3390;
    ASSERT_EQ(cp.update(20, 15), 0);
    EXPECT_EQ(read_file(kCheckpoint), checkpoint_text(20, 15, 9090, 3390));
    EXPECT_EQ(read_file(kWebapi), "<webapi>\n  <host_port>8081</host_port>\n</webapi>\n");
    EXPECT_EQ(read_file(kRemoteDesktop),
              "<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n");
}

// The log column separates two kinds of bad value. Text that does not convert, such as x1, leaves
// its element unread, so start and end tag are each reported; a value that converts but is out of
// range gives one message and its element is consumed. Port 65535 is accepted, 70000 is not.
TEST_F(VboxCheckpointTest, ParseCases) {
    struct {
        const char* xml;
        int result;
        double elapsed, cpu;
        int webapi, rd;
        Strings log;
    } cases[] = {
        // clang-format off
        {"<vbox_checkpoint>\n    <elapsed_time>1234.500000</elapsed_time>\n"
         "    <cpu_time>1100.250000</cpu_time>\n",
         ERR_XML_PARSE, 1234.5, 1100.25, 0, 0, {}},
        {"<vbox_job><elapsed_time>5</elapsed_time></vbox_job>", ERR_XML_PARSE, 0, 0, 0, 0, {}},
        {"", ERR_XML_PARSE, 0, 0, 0, 0, {}},
        {"<?xml version=\"1.0\"?>\n<vbox_checkpoint><webapi_port>80</webapi_port>"
         "<remote_desktop_port>3389</remote_desktop_port></vbox_checkpoint>",
         0, 0, 0, 80, 3389, {}},
        // Unknown elements are not skipped: what they wrap is still read.
        {"<vbox_checkpoint><old><cpu_time>7</cpu_time></old>note</vbox_checkpoint>", 0, 0, 7, 0,
         0,
         {"VBOX_CHECKPOINT::parse(): unexpected text old",
          "VBOX_CHECKPOINT::parse(): unexpected text /old",
          "VBOX_CHECKPOINT::parse(): unexpected text note"}},
        {"<vbox_checkpoint><elapsed_time>x1</elapsed_time></vbox_checkpoint>", 0, 0, 0, 0, 0,
         {"VBOX_CHECKPOINT::parse(): unexpected text elapsed_time",
          "VBOX_CHECKPOINT::parse(): unexpected text /elapsed_time"}},
        // Values no checkpoint can hold are left out: a start from zero.
        {"<vbox_checkpoint><elapsed_time>nan</elapsed_time><cpu_time>-1</cpu_time>"
         "<webapi_port>70000</webapi_port><remote_desktop_port>-5</remote_desktop_port>"
         "</vbox_checkpoint>",
         0, 0, 0, 0, 0,
         {"VBOX_CHECKPOINT::parse(): elapsed_time out of range, ignored",
          "VBOX_CHECKPOINT::parse(): cpu_time out of range, ignored",
          "VBOX_CHECKPOINT::parse(): webapi_port out of range, ignored",
          "VBOX_CHECKPOINT::parse(): remote_desktop_port out of range, ignored"}},
        {"<vbox_checkpoint><elapsed_time>inf</elapsed_time><cpu_time>nan</cpu_time>"
         "<webapi_port>65535</webapi_port></vbox_checkpoint>",
         0, 0, 0, 65535, 0,
         {"VBOX_CHECKPOINT::parse(): elapsed_time out of range, ignored",
          "VBOX_CHECKPOINT::parse(): cpu_time out of range, ignored"}},
        // clang-format on
    };
    for (const auto& c : cases) {
        write_file(kCheckpoint, c.xml);
        // Made anew for each case: parse() does not clear the record, so values of the case before
        // would show through.
        VBOX_CHECKPOINT cp;
        Strings log;
        EXPECT_EQ(parse_logged(cp, log), c.result) << c.xml;
        EXPECT_EQ(cp.elapsed_time, c.elapsed) << c.xml;
        EXPECT_EQ(cp.cpu_time, c.cpu) << c.xml;
        EXPECT_EQ(cp.webapi_port, c.webapi) << c.xml;
        EXPECT_EQ(cp.remote_desktop_port, c.rd) << c.xml;
        EXPECT_EQ(log, c.log) << c.xml;
    }
}

TEST_F(VboxCheckpointTest, ParseKeepsFieldsTheFileDoesNotName) {
    write_file(kCheckpoint, "<vbox_checkpoint><cpu_time>3</cpu_time></vbox_checkpoint>");
    VBOX_CHECKPOINT cp;
    // Set in the record but missing from the file, so 9 and 8081 must survive while cpu_time
    // becomes 3. A caller who wants a fresh start has to call clear() itself.
    cp.elapsed_time = 9;
    cp.webapi_port = 8081;
    ASSERT_EQ(cp.parse(), 0);
    EXPECT_EQ(cp.elapsed_time, 9);
    EXPECT_EQ(cp.cpu_time, 3);
    EXPECT_EQ(cp.webapi_port, 8081);
    cp.clear();
    EXPECT_EQ(cp.elapsed_time, 0);
    EXPECT_EQ(cp.webapi_port, 0);
}

// Whatever a killed writer left at the temporary name, a file or a link to
// a file elsewhere, is replaced without touching the link's target.
TEST_F(VboxCheckpointTest, StaleTemporaryFileIsReplaced) {
    write_file("../outside.txt", "keep me");
    for (bool as_link : {true, false}) {
        // Removes the name itself, not a link's target, and is no error when nothing is there. It
        // makes sure symlink() below finds the name free.
        fs::remove(VBOX_CHECKPOINT::temp_file);
        if (as_link) {
            ASSERT_EQ(symlink("../outside.txt", VBOX_CHECKPOINT::temp_file), 0);
        } else {
            // Cut off inside a tag, as a killed writer would leave it. Its bytes must not reach
            // the new checkpoint.
            write_file(VBOX_CHECKPOINT::temp_file, "<vbox_checkpoint>\n    <elapsed_ti");
        }
        VBOX_CHECKPOINT cp;
        ASSERT_EQ(cp.update(42, 41), 0) << as_link;
        EXPECT_EQ(read_file(kCheckpoint), checkpoint_text(42, 41, 0, 0)) << as_link;
        EXPECT_EQ(read_file("../outside.txt"), "keep me") << as_link;
        // lstat looks at the name without following it, so a link left behind would be noticed
        // too.
        struct stat st;
        EXPECT_NE(lstat(VBOX_CHECKPOINT::temp_file, &st), 0) << as_link;
    }
}

// A writer killed at a random moment leaves the old or the new checkpoint,
// never a torn one, and at most one temporary file.
TEST_F(VboxCheckpointTest, KilledWriterLeavesAWholeCheckpoint) {
    VBOX_CHECKPOINT first;
    first.webapi_port = 8081;
    // Puts a whole checkpoint and both port files in place, so the parent's checks have something
    // to read from the first round on.
    ASSERT_EQ(first.update(0, 0), 0);
    // Seeded differently on each run, so repeated runs probe other moments, up to 30 ms after the
    // child's first update. The failure messages print the delay for that reason.
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30000);
    const std::set<std::string> allowed = {kCheckpoint, kWebapi, kRemoteDesktop,
                                           VBOX_CHECKPOINT::temp_file};

    // The slot is not tidied between rounds: a temporary file left by one killed child is met by
    // the next one.
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            VBOX_CHECKPOINT cp;
            cp.webapi_port = 8081;
            for (int i = 1; i <= 1000000; ++i) {
                // Both times get the same number, so a mixture of two checkpoints would show up as
                // a difference between them.
                cp.update(i, i);
                // One byte tells the parent that a first update is complete, so the kill falls
                // into the stream of later ones. If it cannot be sent, exit code 3 makes the
                // WIFSIGNALED check fail.
                if (i == 1 && ::write(ready[1], "x", 1) != 1) _exit(3);
            }
            // _exit skips destructors and the flushing of inherited buffers; a normal return would
            // run the fixture's cleanup in the child as well.
            _exit(0);
        }
        // The parent must give up its write end, or the read below would wait forever if the child
        // died before sending its byte.
        close(ready[1]);
        char c;
        ssize_t n;
        do {
            n = read(ready[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        close(ready[0]);
        int delay = delay_us(rng);
        usleep(static_cast<useconds_t>(delay));
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Confirms that the child was still writing when the signal came; had it left the loop,
        // the round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " delay " << delay;

        VBOX_CHECKPOINT back;
        ASSERT_EQ(back.parse(), 0) << "round " << round << " delay " << delay;
        EXPECT_EQ(back.elapsed_time, back.cpu_time) << "round " << round;
        // Rebuilding the text from the parsed values also catches stray bytes that the parser
        // would not report, such as leftovers after the end tag.
        EXPECT_EQ(read_file(kCheckpoint),
                  checkpoint_text(back.elapsed_time, back.cpu_time, 8081, 0))
            << "round " << round;
        for (const std::string& name : slot_entries()) {
            EXPECT_TRUE(allowed.count(name)) << name << " in round " << round;
        }
    }
}

// A write that fails half way (here: the file size limit) leaves the old
// checkpoint byte for byte, removes its temporary file and says so.
TEST_F(VboxCheckpointTest, FailedWriteKeepsTheOldCheckpoint) {
    VBOX_CHECKPOINT cp;
    cp.webapi_port = 8081;
    ASSERT_EQ(cp.update(1234.5, 1100.25), 0);
    const std::string before = read_file(kCheckpoint);

    // The limit and the ignored signal belong to the whole process, so they are set in a child and
    // the test runner keeps its own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process at the limit. Ignored, it lets the write fail
        // with an error that update() can return.
        signal(SIGXFSZ, SIG_IGN);
        // 40 bytes end inside the first number: the root line takes 18 and the indented
        // elapsed_time tag another 18, leaving room for four digits.
        struct rlimit limit = {40, 40};
        setrlimit(RLIMIT_FSIZE, &limit);
        VBOX_CHECKPOINT next;
        next.webapi_port = 8081;
        int r = next.update(99999, 99999);
        // Assertions made in the child would not count in the parent, so the outcome travels as an
        // exit code.
        _exit(r == ERR_FWRITE ? 0 : r == 0 ? 1 : 2);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the write reported success; 2: another error";
    EXPECT_EQ(read_file(kCheckpoint), before);
    EXPECT_EQ(slot_entries(), (std::set<std::string>{kCheckpoint, kWebapi, kRemoteDesktop}));
}

TEST_F(VboxCheckpointTest, ReadOnlySlotKeepsTheOldCheckpoint) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write into a read-only directory";
    VBOX_CHECKPOINT cp;
    ASSERT_EQ(cp.update(1, 1), 0);
    const std::string before = read_file(kCheckpoint);
    // Without write permission on the directory no new name can be created, so update() already
    // fails at its temporary file, even though the old checkpoint itself is still writable.
    ASSERT_EQ(chmod(".", 0555), 0);
    EXPECT_EQ(cp.update(2, 2), ERR_FOPEN);
    // Restored before the remaining checks so that the slot can be cleaned up. The check above is
    // an EXPECT because an ASSERT would return and leave the directory read-only.
    chmod(".", 0755);
    EXPECT_EQ(read_file(kCheckpoint), before);
    EXPECT_EQ(slot_entries(), (std::set<std::string>{kCheckpoint, kWebapi, kRemoteDesktop}));
}

}  // namespace
