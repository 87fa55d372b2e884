/*
 * Checks the exit file readers at two levels. Tables of texts go straight to the parse functions,
 * without touching the disk, and each row lists every field expected back. The last test writes
 * real files into a temporary folder to cover what only the read functions do: error numbers for a
 * missing file or a directory, and the limit on the bytes read.
 */
#include "exit_files.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// One text and the fields it must give. When delay_ok is false the expected delay is 0, since a
// refused number leaves the struct's default in place.
struct TemporaryExitRow {
    const char* name;
    std::string text;
    bool delay_ok;
    int delay;
    std::string reason;
    bool notice;
};

// The two oversized numbers fail for different reasons. "99999999999" has 11 characters, passes
// the length check and is refused by range, while the line of 100000 nines is cut to 1024
// characters and refused by length. In both the later lines are still read.
const TemporaryExitRow kTemporaryExits[] = {
    {"delay only", "600\n", true, 600, "", false},
    {"delay without newline", "600", true, 600, "", false},
    {"reason", "86400\nVM job unmanageable, restarting later.\n", true, 86400,
     "VM job unmanageable, restarting later.", false},
    {"notice", "60\nWaiting for the hypervisor\nnotice\n", true, 60, "Waiting for the hypervisor",
     true},
    {"crlf lines", "60\r\nwhy\r\nnotice\r\n", true, 60, "why", true},
    {"blanks around the number", "  42 \n", true, 42, "", false},
    {"negative delay", "-5\n", true, -5, "", false},
    {"third line not notice", "60\nwhy\nnoticed\n", true, 60, "why", false},
    {"empty file", "", false, 0, "", false},
    {"garbage", "soon\nwhy\n", false, 0, "why", false},
    {"number with garbage", "60s\n", false, 0, "", false},
    {"beyond int", "99999999999\n", false, 0, "", false},
    {"huge digit line", std::string(100000, '9') + "\nwhy\n", false, 0, "why", false},
    {"binary", std::string("\x01\xff\x7f", 3) + "\n\x02\n", false, 0, "\x02", false},
};

// The row's name is added to each check because a failure inside the loop would not otherwise tell
// which text caused it.
TEST(ExitFiles, TemporaryExitReadings) {
    for (const TemporaryExitRow& row : kTemporaryExits) {
        TemporaryExitFile f = parse_temporary_exit(row.text);
        EXPECT_EQ(f.delay_ok, row.delay_ok) << row.name;
        EXPECT_EQ(f.delay, row.delay) << row.name;
        EXPECT_EQ(f.reason, row.reason) << row.name;
        EXPECT_EQ(f.notice, row.notice) << row.name;
    }
}

struct FinishRow {
    const char* name;
    std::string text;
    bool status_ok;
    int status;
    std::string message;
    bool notice;
};

const FinishRow kFinishes[] = {
    {"status only", "0\n", true, 0, "", false},
    {"message without notice", "1\nfailed\n\n", true, 1, "failed", false},
    {"message with notice", "194\nThe job was aborted\nnotice\n", true, 194, "The job was aborted",
     true},
    {"negative status", "-1000\n", true, -1000, "", false},
    {"empty file", "", false, 0, "", false},
    {"blank first line", "\nmessage\n", false, 0, "message", false},
    {"garbage", "done!\n", false, 0, "", false},
};

TEST(ExitFiles, FinishReadings) {
    for (const FinishRow& row : kFinishes) {
        FinishFile f = parse_finish_called(row.text);
        EXPECT_EQ(f.status_ok, row.status_ok) << row.name;
        EXPECT_EQ(f.status, row.status) << row.name;
        EXPECT_EQ(f.message, row.message) << row.name;
        EXPECT_EQ(f.notice, row.notice) << row.name;
    }
}

TEST(ExitFiles, LongTextsAreCut) {
    std::string reason(5000, 'r');
    TemporaryExitFile f = parse_temporary_exit("60\n" + reason + "\nnotice\n");
    EXPECT_EQ(f.reason, std::string(EXIT_FILE_MAX_TEXT, 'r'));
    // Cutting happens after the split into lines, so a 5000 character reason does not hide the
    // third line.
    EXPECT_TRUE(f.notice);
}

TEST(ExitFiles, FilesAreReadWithinBounds) {
    TempDir dir("exit_files");
    ASSERT_TRUE(dir.ok());
    TemporaryExitFile t;
    EXPECT_EQ(read_temporary_exit(dir.path("absent"), t), ERR_NOT_FOUND);

    write_file(dir.path("good"), "600\nWaiting to acquire lock\n");
    ASSERT_EQ(read_temporary_exit(dir.path("good"), t), 0);
    EXPECT_TRUE(t.delay_ok);
    EXPECT_EQ(t.delay, 600);
    EXPECT_EQ(t.reason, "Waiting to acquire lock");

    // A file far beyond the bound: its first line is all digits, so what is
    // read of it cannot be a number.
    write_file(dir.path("huge"), std::string(4 * EXIT_FILE_MAX_BYTES, '7'));
    ASSERT_EQ(read_temporary_exit(dir.path("huge"), t), 0);
    // t still holds true from the good file, so this also shows that a successful read replaces
    // the earlier result.
    EXPECT_FALSE(t.delay_ok);

    FinishFile f;
    ASSERT_EQ(mkdir(dir.path("a_directory").c_str(), 0755), 0);
    EXPECT_NE(read_finish_called(dir.path("a_directory"), f), 0);
    // A directory exists, so it must not be reported like an absent file.
    EXPECT_NE(read_finish_called(dir.path("a_directory"), f), ERR_NOT_FOUND);

    write_file(dir.path("finish"), "3\nbad input\nnotice\n");
    ASSERT_EQ(read_finish_called(dir.path("finish"), f), 0);
    EXPECT_EQ(f.status, 3);
    EXPECT_EQ(f.message, "bad input");
    EXPECT_TRUE(f.notice);
}

}  // namespace
