/*
 * Checks the rules for names and the opening of names below a folder. The fixture builds a small
 * tree with one real file and three symbolic links, holds a descriptor on its top and sets the
 * process-wide walk switch, which tear-down puts back. Its tests run twice, once with the kernel's
 * resolution tried first and once with the walk forced, and expect the same descriptors and errno
 * values both ways.
 */
#include "beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::TempSlot;
using test_support::write_file;

TEST(BeneathTest, NameForms) {
    const struct {
        const char* name;
        const char* problem;
    } rows[] = {
        {"a", ""},
        {"a/b/c.txt", ""},
        {".hidden", ""},
        {"a..b", ""},
        {"", "its name is empty"},
        {"/etc/passwd", "its name is absolute"},
        {"..", "its name holds '..'"},
        {"a/../../b", "its name holds '..'"},
        {"a/..", "its name holds '..'"},
        {"a//b", "its name holds an empty component"},
        {"a/", "its name holds an empty component"},
        {"./a", "its name holds '.'"},
    };
    for (const auto& row : rows) EXPECT_EQ(beneath_name_problem(row.name), row.problem) << row.name;
    // The length is given because a C string would end at the zero byte and pass as the valid name
    // "a".
    EXPECT_EQ(beneath_name_problem(std::string("a\0b", 3)), "its name holds a zero byte");
}

class BeneathOpenTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(slot_.ok());
        ASSERT_EQ(mkdir("top", 0755), 0);
        ASSERT_EQ(mkdir("top/dir", 0755), 0);
        write_file("top/dir/file", "inside");
        write_file("outside", "outside");
        // A link's target is resolved from the folder that holds the link, so this one leaves top.
        // "dirlink" stays inside top and must be refused all the same.
        ASSERT_EQ(symlink("../outside", "top/link"), 0);
        ASSERT_EQ(symlink("..", "top/up"), 0);
        ASSERT_EQ(symlink("dir", "top/dirlink"), 0);
        top_ = open("top", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(top_, 0);
        beneath_force_walk(GetParam());
    }
    void TearDown() override {
        beneath_force_walk(false);
        if (top_ >= 0) close(top_);
    }
    TempSlot slot_{"beneath"};
    // Stays -1 when set-up stops before the open; tear-down still runs then and must close
    // nothing.
    int top_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathOpenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Where the system lacks the call, the "Kernel" run falls back to the
                             // walk and still has to pass.
                             return info.param ? "Walk" : "Kernel";
                         });

TEST_P(BeneathOpenTest, OpensOnlyWhatLiesBelowWithoutLinks) {
    int fd = beneath_open(top_, "dir/file", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    // EINVAL comes from the check of the name, before anything is opened; the other errors come
    // from resolving it.
    const struct {
        const char* name;
        int error;
    } refused[] = {
        {"link", ELOOP},         {"up/outside", ELOOP},   {"dirlink/file", ELOOP},
        {"../outside", EINVAL},  {"/etc/passwd", EINVAL}, {"dir/file/x", ENOTDIR},
        {"dir/missing", ENOENT},
    };
    for (const auto& row : refused) {
        // Cleared so that a value left by the row before cannot satisfy this one.
        errno = 0;
        EXPECT_EQ(beneath_open(top_, row.name, O_RDONLY), -1) << row.name;
        EXPECT_EQ(errno, row.error) << row.name;
    }
}

TEST_P(BeneathOpenTest, ParentOfANameAndItsLeaf) {
    std::string leaf;
    int dir = beneath_open_parent(top_, "dir/file", leaf);
    ASSERT_GE(dir, 0);
    EXPECT_EQ(leaf, "file");
    struct stat st;
    EXPECT_EQ(fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    close(dir);

    // The last component is only named, not opened, so a link there is no error.
    dir = beneath_open_parent(top_, "link", leaf);
    ASSERT_GE(dir, 0) << "the folder itself, for a one-component name";
    EXPECT_EQ(leaf, "link");
    ASSERT_EQ(fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(dir);

    EXPECT_EQ(beneath_open_parent(top_, "dirlink/file", leaf), -1);
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
