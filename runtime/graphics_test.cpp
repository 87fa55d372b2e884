/*
 * Exercises the graphics status file and the shared memory file with real files, named relative to
 * a temporary slot. Values go from the global tavro_status and the write call into the file, then
 * back through the parser into a Reading, whose presets show which outputs were touched. Other
 * tests make the write fail at opening, writing and renaming in turn, and check the error code.
 * The flags and the init data outlive a single test, so the fixture resets the runtime state after
 * each one.
 */
#include "graphics.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "runtime_state.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::read_file;
using test_support::TempSlot;
using test_support::write_file;

// The outputs of one reading, preset to values no file gives.
struct Reading {
    double updated_time = -7, cpu_time = -7, elapsed_time = -7, fraction_done = -7;
    TAVRO_STATUS status;
    // With -7 everywhere, an output that was zeroed by the parser (0) differs from one it never
    // reached (-7).
    Reading() {
        status.no_heartbeat = status.suspended = status.quit_request = -7;
        status.reread_app_info = status.abort_request = status.network_suspended = -7;
        status.wss = status.max_wss = -7;
    }
    int parse() {
        return tavro_parse_graphics_status(&updated_time, &cpu_time, &elapsed_time, &fraction_done,
                                           &status);
    }
};

class Graphics : public ::testing::Test {
protected:
    void TearDown() override { runtime_reset_state(); }
    // Each test asserts ok() before anything else, since the files it then creates or changes have
    // relative names.
    TempSlot slot_{"graphics"};
};

TEST_F(Graphics, StatusWrittenInLayoutAndReadBack) {
    ASSERT_TRUE(slot_.ok());
    // Distinct values show that each flag lands in its own element.
    tavro_status.no_heartbeat = 1;
    tavro_status.suspended = 2;
    tavro_status.quit_request = 3;
    tavro_status.abort_request = 4;
    tavro_status.network_suspended = 5;
    // The writer leaves out these three fields. They are set to nonzero here so that the zeros
    // read back below prove the file does not carry them.
    tavro_status.reread_app_info = 1;
    tavro_status.wss = 1e9;
    tavro_status.max_wss = 2e9;
    double before = dtime();
    // The file keeps six decimals, so 1234.5678901 comes back as 1234.567890, while 99.25 and
    // 0.4375 survive exactly.
    ASSERT_EQ(tavro_write_graphics_status(1234.5678901, 99.25, 0.4375), 0);
    double after = dtime();

    Reading r;
    ASSERT_EQ(r.parse(), 0);
    EXPECT_NEAR(r.cpu_time, 1234.567890, 1e-9);
    EXPECT_DOUBLE_EQ(r.elapsed_time, 99.25);
    EXPECT_DOUBLE_EQ(r.fraction_done, 0.4375);
    // Rounding to six decimals can move the time by up to 5e-7 either way, so it may fall just
    // outside the two clock readings.
    EXPECT_GE(r.updated_time, before - 1e-6);
    EXPECT_LE(r.updated_time, after + 1e-6);
    const std::pair<const char*, int> flags[] = {
        // clang-format off
        {"no_heartbeat", r.status.no_heartbeat},   {"suspended", r.status.suspended},
        {"quit_request", r.status.quit_request},   {"abort_request", r.status.abort_request},
        {"network_suspended", r.status.network_suspended}, {"reread_app_info", r.status.reread_app_info},
        // clang-format on
    };
    // Counts 1 to 5 along the flags in the order they were set above; the reread_app_info row
    // expects 0 and does not advance it.
    int expected = 1;
    for (const auto& flag : flags) {
        EXPECT_EQ(flag.second, flag.first == std::string("reread_app_info") ? 0 : expected++)
            << flag.first;
    }
    EXPECT_EQ(r.status.wss, 0);
    EXPECT_EQ(r.status.max_wss, 0);

    char text[1024];
    snprintf(text, sizeof text,
             "<graphics_status>\n"
             "    <updated_time>%f</updated_time>\n"
             "    <cpu_time>1234.567890</cpu_time>\n"
             "    <elapsed_time>99.250000</elapsed_time>\n"
             "    <fraction_done>0.437500</fraction_done>\n"
             "    <tavro_status>\n"
             "        <no_heartbeat>1</no_heartbeat>\n"
             "        <suspended>2</suspended>\n"
             "        <quit_request>3</quit_request>\n"
             "        <abort_request>4</abort_request>\n"
             "        <network_suspended>5</network_suspended>\n"
             "    </tavro_status>\n"
             "</graphics_status>\n",
             r.updated_time);
    EXPECT_EQ(read_file(GRAPHICS_STATUS_FILE), text);
    EXPECT_NE(access("graphics_status.xml.tmp", F_OK), 0) << "no temporary file stays";
}

// The parser returns before zeroing anything when the file cannot be opened, so the presets
// remain.
TEST_F(Graphics, MissingStatusFileLeavesOutputsUntouched) {
    ASSERT_TRUE(slot_.ok());
    Reading r;
    EXPECT_EQ(r.parse(), ERR_FOPEN);
    EXPECT_EQ(r.cpu_time, -7);
    EXPECT_EQ(r.updated_time, -7);
    EXPECT_EQ(r.status.quit_request, -7);
    EXPECT_EQ(r.status.wss, -7);
}

TEST_F(Graphics, StatusFileContents) {
    ASSERT_TRUE(slot_.ok());
    struct Row {
        const char* name;
        const char* content;
        int expected;
        double cpu_time;
        int suspended;
    };
    // Values read before an error stay in the outputs: "no end tag" fails yet gives 2.5. In the
    // last row the bare word "suspended" precedes the element of that name, and must be skipped as
    // text for the flag to become 1.
    const Row rows[] = {
        {"no start tag", "<status>\n<cpu_time>3</cpu_time>\n</status>\n", ERR_XML_PARSE, 0, 0},
        {"empty", "", ERR_XML_PARSE, 0, 0},
        {"cut short",
         "<graphics_status>\n    <updated_time>5.000000</updated_time>\n    <tavro_status>\n"
         "        <no_heartbeat>0</no_heartbeat>\n",
         ERR_XML_PARSE, 0, 0},
        {"no end tag", "<graphics_status>\n<cpu_time>2.5</cpu_time>\n", ERR_XML_PARSE, 2.5, 0},
        {"declaration, text and unknown elements",
         "<?xml version=\"1.0\"?>\n<graphics_status>\nnoise\n<unknown><deep>7</deep></unknown>\n"
         "<cpu_time>2.5</cpu_time>\n"
         "<tavro_status>suspended<suspended>1</suspended><other>9</other></tavro_status>\n"
         "</graphics_status>\n",
         0, 2.5, 1},
    };
    for (const Row& row : rows) {
        write_file(GRAPHICS_STATUS_FILE, row.content);
        // A new Reading per row keeps an earlier row's results from passing as this one's. The
        // updated time is not compared with 0 below, because the "cut short" row supplies 5.
        Reading r;
        EXPECT_EQ(r.parse(), row.expected) << row.name;
        EXPECT_EQ(r.cpu_time, row.cpu_time) << row.name;
        EXPECT_EQ(r.status.suspended, row.suspended) << row.name;
        // Whatever the file lacks reads as 0, the whole status included.
        EXPECT_EQ(r.elapsed_time, 0) << row.name;
        EXPECT_EQ(r.fraction_done, 0) << row.name;
        EXPECT_EQ(r.status.quit_request, 0) << row.name;
        EXPECT_EQ(r.status.reread_app_info, 0) << row.name;
        EXPECT_EQ(r.status.max_wss, 0) << row.name;
    }
}

// A write that cannot complete (here the file size limit stands in for a
// full disk) reports it and leaves the previous status file whole.
TEST_F(Graphics, FailedWriteKeepsPreviousFile) {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(tavro_write_graphics_status(1, 2, 0.5), 0);
    std::string previous = read_file(GRAPHICS_STATUS_FILE);
    // The size limit holds for a whole process, so a child takes it and the test process can go on
    // writing files.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Going over the limit raises SIGXFSZ, which would kill the child; when ignored, the write
        // fails with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        // The status text is longer than 100 bytes, so it cannot be written whole. Since stdio
        // buffers it, the error may only show at fclose, which the writer checks as well.
        struct rlimit rl = {100, 100};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
        // _exit ends the child without running the fixture's cleanup or the rest of the tests. An
        // exit code has eight bits, so -105 travels as 105 and the parent negates it again; 255
        // marks a failed setrlimit.
        _exit(-tavro_write_graphics_status(3, 4, 0.75) & 0xff);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(-WEXITSTATUS(status), ERR_FWRITE);
    EXPECT_EQ(read_file(GRAPHICS_STATUS_FILE), previous);
    EXPECT_NE(access("graphics_status.xml.tmp", F_OK), 0);
}

// A plain file cannot be renamed over a folder, so the write succeeds up to its last step and must
// then remove its temporary file.
TEST_F(Graphics, WriteFailsWhenFileIsAFolder) {
    ASSERT_TRUE(slot_.ok());
    ASSERT_EQ(mkdir(GRAPHICS_STATUS_FILE, 0755), 0);
    ASSERT_EQ(mkdir("graphics_status.xml/inside", 0755), 0);
    EXPECT_EQ(tavro_write_graphics_status(1, 2, 0.5), ERR_RENAME);
    EXPECT_NE(access("graphics_status.xml.tmp", F_OK), 0);
}

TEST_F(Graphics, WriteFailsInUnwritableFolder) {
    ASSERT_TRUE(slot_.ok());
    if (geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
    ASSERT_EQ(chmod(".", 0500), 0);
    // EXPECT, unlike ASSERT, lets the test continue after a mismatch, so the folder gets its write
    // permission back and its contents can be removed.
    EXPECT_EQ(tavro_write_graphics_status(1, 2, 0.5), ERR_FOPEN);
    chmod(".", 0755);
}

TEST_F(Graphics, MemoryFileNamedAfterProgramAndSlot) {
    ASSERT_TRUE(slot_.ok());
    write_file("init_data.xml", "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n");
    // The slot number in the memory file's name comes from the init data, so this must be parsed
    // before the name is asked for.
    ASSERT_EQ(tavro_parse_init_data_file(), 0);
    EXPECT_EQ(tavro_graphics_shmem_name("gfx"), "tavro_gfx_3");

    char* made = static_cast<char*>(tavro_graphics_make_shmem("gfx", 10000));
    ASSERT_NE(made, nullptr);
    struct stat st;
    ASSERT_EQ(stat("tavro_gfx_3", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_size, 10000);
    // The last of the 10000 bytes is used, which shows that both mappings reach the full size and
    // share the same file.
    made[9999] = 'g';
    char* got = static_cast<char*>(tavro_graphics_get_shmem("gfx"));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got[9999], 'g');
    EXPECT_EQ(munmap(made, 10000), 0);
    EXPECT_EQ(munmap(got, 10000), 0);

    // No memory file was made under this name, so there is nothing to attach; below, a size of 0
    // is refused before any file is created.
    EXPECT_EQ(tavro_graphics_get_shmem("other"), nullptr);
    EXPECT_EQ(tavro_graphics_make_shmem("empty", 0), nullptr);
}

}  // namespace
