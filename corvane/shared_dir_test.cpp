#include "shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "beneath.h"
#include "error_numbers.h"
#include "filesys.h"
#include "test_support.h"

namespace {

using test_support::contains;
using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempSlot;
using test_support::write_file;

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs every case twice: with the kernel's own resolution where it has
// one, and with the component walk.
class SharedDirTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        ASSERT_EQ(mkdir("shared", 0755), 0);
        // Beside the slot: what a guest must never reach.
        write_file("../host.txt", "host secret\n");
        ASSERT_EQ(mkdir("../hostdir", 0755), 0);
        write_file("../hostdir/x", "host folder file\n");
        ASSERT_EQ(mkfifo("../host.fifo", 0600), 0);
        ASSERT_EQ(stat("../host.txt", &host_before_), 0);
        beneath_force_walk(GetParam());
        shared_forget_warnings();
    }
    void TearDown() override {
        beneath_force_walk(false);
        shared_forget_warnings();
        // Nothing beside the slot changed or went.
        struct stat now;
        ASSERT_EQ(stat("../host.txt", &now), 0);
        EXPECT_EQ(read_file("../host.txt"), "host secret\n");
        EXPECT_EQ(now.st_mtime, host_before_.st_mtime);
        EXPECT_EQ(read_file("../hostdir/x"), "host folder file\n");
    }

    TempSlot slot_{"shareddir"};
    struct stat host_before_;
};

INSTANTIATE_TEST_SUITE_P(Resolution, SharedDirTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Walk" : "Kernel";
                         });

struct Attack {
    const char* what;
    const char* name;  // the job's name for the file
    void (*lay)();     // makes it in shared/
    const char* why;   // the warning's reason
    bool removable;    // the entry itself is in shared/ (not beyond a link)
};

const Attack kAttacks[] = {
    {"link to /dev/zero", "f", [] { symlink("/dev/zero", "shared/f"); }, "it is a symbolic link",
     true},
    {"link to a FIFO", "f", [] { symlink("../../host.fifo", "shared/f"); }, "it is a symbolic link",
     true},
    {"FIFO", "f", [] { mkfifo("shared/f", 0600); }, "it is a FIFO", true},
    {"link to a host file", "f", [] { symlink("../../host.txt", "shared/f"); },
     "it is a symbolic link", true},
    {"dangling link", "f", [] { symlink("../../nothing", "shared/f"); }, "it is a symbolic link",
     true},
    {"folder", "f", [] { mkdir("shared/f", 0755); }, "it is a folder", true},
    {"link to a host folder on the way", "sub/x", [] { symlink("../../hostdir", "shared/sub"); },
     "a folder on its way is a symbolic link", false},
    {"name with ..", "../../host.txt", [] {}, "its name holds '..'", false},
    {"absolute name", "/etc/hostname", [] {}, "its name is absolute", false},
};

TEST_P(SharedDirTest, EveryAttackIsRefusedForEveryKind) {
    const struct {
        GuestFileKind kind;
        const char* noun;
        bool removes;
    } kinds[] = {
        {GuestFileKind::progress, "progress file", false},
        {GuestFileKind::completion, "completion trigger file", true},
        {GuestFileKind::temporary_exit, "temporary exit trigger file", true},
        {GuestFileKind::trickle, "trickle trigger file", true},
        {GuestFileKind::upload, "intermediate upload file", false},
    };
    for (const auto& k : kinds) {
        for (const Attack& a : kAttacks) {
            const std::string label = std::string(k.noun) + ", " + a.what;
            test_support::remove_tree("shared");
            ASSERT_EQ(mkdir("shared", 0755), 0);
            a.lay();
            shared_forget_warnings();
            StderrCapture capture;
            EXPECT_EQ(shared_look(a.name, k.kind), GuestFileLook::refused) << label;
            std::string text = "stale";
            EXPECT_FALSE(shared_read(a.name, k.kind, text)) << label;
            EXPECT_EQ(text, "") << label;
            const std::string log = capture.text();
            const std::string warning = std::string("WARNING: shared/") + a.name +
                                        " is not a valid " + k.noun + ": " + a.why + "; ";
            // Once, though looked at and read; a removed entry is gone, so
            // the read finds nothing.
            EXPECT_EQ(count_of(log, warning), 1) << label << "\n" << log;
            EXPECT_EQ(count_of(log, "\n"), 1) << label << "\n" << log;
            if (a.removable) {
                EXPECT_EQ(entry_exists(std::string("shared/") + a.name), !k.removes) << label;
                EXPECT_TRUE(contains(log, k.removes ? "; removed.\n" : "; left alone.\n"))
                    << label << "\n"
                    << log;
            } else {
                EXPECT_TRUE(contains(log, "; left alone.\n")) << label << "\n" << log;
            }
        }
    }
    EXPECT_TRUE(entry_exists("../host.fifo"));
}

TEST_P(SharedDirTest, SameRefusedEntryIsReportedOnceUntilItChanges) {
    ASSERT_EQ(symlink("/dev/zero", "shared/progress"), 0);
    StderrCapture capture;
    std::string text;
    EXPECT_EQ(shared_look("progress", GuestFileKind::progress), GuestFileLook::refused);
    for (int i = 0; i < 5; i++) {
        EXPECT_FALSE(shared_read("progress", GuestFileKind::progress, text));
        EXPECT_EQ(shared_look("progress", GuestFileKind::progress), GuestFileLook::refused_before);
    }
    // A good file in between: a new link is news again.
    unlink("shared/progress");
    write_file("shared/progress", "0.5\n");
    EXPECT_TRUE(shared_read("progress", GuestFileKind::progress, text));
    EXPECT_EQ(shared_look("progress", GuestFileKind::progress), GuestFileLook::file);
    unlink("shared/progress");
    ASSERT_EQ(symlink("/dev/zero", "shared/progress"), 0);
    EXPECT_EQ(shared_look("progress", GuestFileKind::progress), GuestFileLook::refused);
    EXPECT_EQ(count_of(capture.text(), "WARNING: shared/progress is not a valid progress file"), 2)
        << capture.text();
}

TEST_P(SharedDirTest, ReadsStopAtTheBoundOfTheirKind) {
    // Sparse files of 1 GiB: nothing but a bounded read is made of them.
    const double GiB = 1024.0 * 1024 * 1024;
    write_file("shared/big", "7\n1\nhead of a huge file\n");
    ASSERT_EQ(tavro_truncate("shared/big", GiB), 0);
    std::string text;
    StderrCapture capture;
    ASSERT_TRUE(shared_read("big", GuestFileKind::completion, text));
    EXPECT_EQ(text.size(), SHARED_TRIGGER_BOUND);
    EXPECT_EQ(text.substr(0, 24), "7\n1\nhead of a huge file\n");
    ASSERT_TRUE(shared_read("big", GuestFileKind::progress, text));
    EXPECT_EQ(text, std::string(SHARED_PROGRESS_TAIL, '\0'));
    EXPECT_FALSE(shared_read("big", GuestFileKind::trickle, text));
    EXPECT_EQ(text, "");
    const std::string log = capture.text();
    EXPECT_TRUE(contains(log,
                         "WARNING: shared/big is not a valid completion trigger file: it is "
                         "larger than 4096 bytes; only its first 4096 bytes are read.\n"))
        << log;
    EXPECT_TRUE(contains(log,
                         "WARNING: shared/big is not a valid trickle trigger file: it is "
                         "larger than 262144 bytes; not sent.\n"))
        << log;

    // At the bound a trickle is read whole.
    write_file("shared/t", std::string(SHARED_TRICKLE_BOUND, 't'));
    ASSERT_TRUE(shared_read("t", GuestFileKind::trickle, text));
    EXPECT_EQ(text.size(), SHARED_TRICKLE_BOUND);
    write_file("shared/sub_file", "x");
    EXPECT_FALSE(shared_read("sub_file", GuestFileKind::upload, text)) << "uploads are never read";
}

TEST_P(SharedDirTest, NestedNamesResolveWithinTheFolder) {
    ASSERT_EQ(mkdir("shared/a", 0755), 0);
    ASSERT_EQ(mkdir("shared/a/b", 0755), 0);
    write_file("shared/a/b/c", "0\n");
    std::string text;
    EXPECT_EQ(shared_look("a/b/c", GuestFileKind::completion), GuestFileLook::file);
    EXPECT_TRUE(shared_read("a/b/c", GuestFileKind::completion, text));
    EXPECT_EQ(text, "0\n");
    EXPECT_EQ(shared_look("a/b/missing", GuestFileKind::completion), GuestFileLook::absent);
    EXPECT_EQ(shared_look("a/nofolder/c", GuestFileKind::completion), GuestFileLook::absent);
    EXPECT_EQ(shared_delete("a/b/c"), 0);
    EXPECT_FALSE(entry_exists("shared/a/b/c"));
    EXPECT_EQ(shared_delete("a/b/c"), 0) << "already gone";

    // A link to a folder on the way: nothing beyond it is deleted either.
    ASSERT_EQ(symlink("../../hostdir", "shared/a/link"), 0);
    EXPECT_EQ(shared_delete("a/link/x"), ERR_UNLINK);
    EXPECT_EQ(shared_delete("../../host.txt"), ERR_UNLINK);
    // The link itself goes, not what it points to.
    EXPECT_EQ(shared_delete("a/link"), 0);
    EXPECT_TRUE(is_dir("../hostdir"));

    // No shared folder: nothing is there.
    test_support::remove_tree("shared");
    EXPECT_EQ(shared_look("a", GuestFileKind::progress), GuestFileLook::absent);
    // A link in its place is no shared folder.
    ASSERT_EQ(symlink("../hostdir", "shared"), 0);
    EXPECT_EQ(shared_look("x", GuestFileKind::completion), GuestFileLook::absent);
    EXPECT_FALSE(shared_read("x", GuestFileKind::completion, text));
    EXPECT_EQ(shared_delete("x"), 0);
}

TEST_P(SharedDirTest, CopyCreatesTargetsAnewAndNeverFollowsALink) {
    write_file("input.dat", "project input");
    ASSERT_EQ(chmod("input.dat", 0755), 0);
    const mode_t old_mask = umask(027);
    StderrCapture capture;

    // A dangling link at the target: removed, and the copy takes its place
    // inside shared/ rather than at the link's target beside the slot.
    ASSERT_EQ(symlink("../../created_by_link", "shared/input.dat"), 0);
    EXPECT_EQ(shared_copy_in("input.dat", "input.dat"), SharedCopy::copied);
    EXPECT_FALSE(entry_exists("../created_by_link"));
    struct stat st;
    ASSERT_EQ(lstat("shared/input.dat", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the mode comes from the mask, not the source";
    EXPECT_EQ(read_file("shared/input.dat"), "project input");

    // A regular file there is the guest's: kept as it is.
    write_file("shared/input.dat", "changed by the guest");
    EXPECT_EQ(shared_copy_in("input.dat", "input.dat"), SharedCopy::kept);
    EXPECT_EQ(read_file("shared/input.dat"), "changed by the guest");

    // A link to a host file: the host file is neither written nor followed.
    unlink("shared/input.dat");
    ASSERT_EQ(symlink("../../host.txt", "shared/input.dat"), 0);
    EXPECT_EQ(shared_copy_in("input.dat", "input.dat"), SharedCopy::copied);
    EXPECT_EQ(read_file("shared/input.dat"), "project input");

    // A FIFO is replaced; a folder fails the copy; so does a path beyond a link.
    unlink("shared/input.dat");
    ASSERT_EQ(mkfifo("shared/input.dat", 0600), 0);
    EXPECT_EQ(shared_copy_in("input.dat", "input.dat"), SharedCopy::copied);
    unlink("shared/input.dat");
    ASSERT_EQ(mkdir("shared/input.dat", 0755), 0);
    EXPECT_EQ(shared_copy_in("input.dat", "input.dat"), SharedCopy::failed);
    ASSERT_EQ(symlink("../../hostdir", "shared/sub"), 0);
    write_file("sub_input", "s");
    EXPECT_EQ(shared_copy_in("sub_input", "sub/x"), SharedCopy::failed);
    EXPECT_EQ(shared_copy_in("input.dat", "../escaped"), SharedCopy::failed);
    EXPECT_FALSE(entry_exists("../escaped"));
    umask(old_mask);

    const std::string log = capture.text();
    EXPECT_EQ(count_of(log,
                       "WARNING: shared/input.dat was not a regular file (a symbolic link); "
                       "removed before the copy.\n"),
              2)
        << log;
    EXPECT_TRUE(contains(log, "WARNING: shared/input.dat was not a regular file (a FIFO)")) << log;
    EXPECT_TRUE(contains(log,
                         "WARNING: Cannot copy 'input.dat' into the shared directory: "
                         "shared/input.dat is a folder.\n"))
        << log;
    EXPECT_TRUE(contains(log,
                         "WARNING: Cannot copy '../escaped' into the shared directory: its "
                         "name holds '..'.\n"))
        << log;
}

TEST_P(SharedDirTest, NamesInWarningsAreEscaped) {
    const std::string name = "evil\n2001-01-01 00:00:00 (1): forged\x1b[2K";
    ASSERT_EQ(symlink("/dev/zero", ("shared/" + name).c_str()), 0);
    StderrCapture capture;
    EXPECT_EQ(shared_look(name, GuestFileKind::trickle), GuestFileLook::refused);
    const std::string log = capture.text();
    EXPECT_EQ(count_of(log, "\n"), 1) << log;
    EXPECT_TRUE(contains(log, "shared/evil\\n2001-01-01 00:00:00 (1): forged\\x1b[2K is not"))
        << log;
}

// The folder's descriptor is kept between calls: a folder put in the place
// of "shared", or a link there, must be seen at the next call.
TEST_P(SharedDirTest, KeptFolderFollowsWhatTheNameIs) {
    write_file("shared/p", "old\n");
    std::string text;
    ASSERT_TRUE(shared_read("p", GuestFileKind::trickle, text));
    EXPECT_EQ(text, "old\n");

    ASSERT_EQ(rename("shared", "shared.old"), 0);
    EXPECT_EQ(shared_look("p", GuestFileKind::trickle), GuestFileLook::absent);
    ASSERT_EQ(mkdir("shared", 0755), 0);
    EXPECT_EQ(shared_look("p", GuestFileKind::trickle), GuestFileLook::absent);
    write_file("shared/p", "new\n");
    ASSERT_TRUE(shared_read("p", GuestFileKind::trickle, text));
    EXPECT_EQ(text, "new\n");

    // A link in its place leads nowhere, not even to a folder with the file.
    ASSERT_EQ(rename("shared", "shared.new"), 0);
    ASSERT_EQ(symlink("shared.new", "shared"), 0);
    EXPECT_EQ(shared_look("p", GuestFileKind::trickle), GuestFileLook::absent);
    EXPECT_FALSE(shared_read("p", GuestFileKind::trickle, text));
    EXPECT_EQ(shared_delete("p"), 0);
    EXPECT_TRUE(entry_exists("shared.new/p"));
}

// A file read again and again is read only when it changed; a change in
// the second of the last read, even one of the same size, is never missed.
TEST_P(SharedDirTest, ReadChangedReadsOnlyAChangedFile) {
    SHARED_STAMP stamp;
    std::string text;
    write_file("shared/p", "0.5\n");
    EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text), SharedChange::read);
    EXPECT_EQ(text, "0.5\n");
    write_file("shared/p", "0.7\n");
    EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text), SharedChange::read);
    EXPECT_EQ(text, "0.7\n");

    // Once its last change is a second old, an unchanged file is not read.
    usleep(1100000);
    EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text), SharedChange::read);
    EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text),
              SharedChange::unchanged);
    EXPECT_EQ(text, "");

    const struct {
        const char* what;
        void (*change)();
        SharedChange expected;
        const char* text;
    } rows[] = {
        {"rewritten, same size", [] { write_file("shared/p", "0.9\n"); }, SharedChange::read,
         "0.9\n"},
        {"another file put in its place",
         [] {
             write_file("shared/q", "0.1\n");
             rename("shared/q", "shared/p");
         },
         SharedChange::read, "0.1\n"},
        {"removed", [] { unlink("shared/p"); }, SharedChange::missing, ""},
        {"a link", [] { symlink("../../host.txt", "shared/p"); }, SharedChange::missing, ""},
    };
    for (const auto& row : rows) {
        row.change();
        EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text), row.expected)
            << row.what;
        EXPECT_EQ(text, row.text) << row.what;
    }
    // A stamp cleared by a missing file makes the next good file count as new.
    unlink("shared/p");
    write_file("shared/p", "0.9\n");
    EXPECT_EQ(shared_read_changed("p", GuestFileKind::progress, stamp, text), SharedChange::read);
}

}  // namespace
