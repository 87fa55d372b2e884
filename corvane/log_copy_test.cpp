/*
 * Runs refresh_log_copy on real files in temporary folders and tells from the copy's inode and
 * modification time which path it took. A whole copy is renamed into place and so has a new inode,
 * an append keeps the inode, and an untouched copy keeps both. The usual course is a first refresh
 * that fills a LOG_COPY_STATE, a change to the source or the copy, and a second refresh with that
 * same state, since the cheap paths depend on what it recorded. Other tests cover the copy's mode,
 * long runs of appends and failures.
 */
#include "log_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

struct FILE_ID {
    ino_t inode = 0;
    long long mtime_ns = 0;
    bool operator==(const FILE_ID& o) const { return inode == o.inode && mtime_ns == o.mtime_ns; }
};

// A missing file gives zeros. The "copy removed" row relies on this: its inode before the refresh
// is 0, which differs from that of the new copy.
FILE_ID id_of(const std::string& path) {
    struct stat st;
    FILE_ID id;
    if (stat(path.c_str(), &st) == 0) {
        id.inode = st.st_ino;
        id.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return id;
}

// Without O_CREAT a missing file fails the assertion instead of being made. An ASSERT here leaves
// this helper, not the test that called it.
void append(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Writes `text` at `offset` without truncating, so the inode and the size
// (when the text stays inside the file) are kept.
void overwrite(const std::string& path, off_t offset, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    close(fd);
}

// Sets a fixed time far in the past, so the change shows even when the write before it falls
// within the same clock tick as the recorded time.
void set_mtime(const std::string& path, time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Names that begin with a dot are skipped, "." and ".." among them; a folder that cannot be opened
// counts as 0.
int entries(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

enum class HOW { WHOLE, APPENDED, UNTOUCHED };

TEST(LogCopyTest, CopyFollowsTheSourceCheaplyWhenItOnlyGrew) {
    // 3001 bytes, more than the 512 that are compared before an append, so a change near the start
    // lies outside that window.
    const std::string first = std::string(3000, 'a') + "\n";
    const struct {
        const char* name;
        std::function<void(const std::string& source, const std::string& copy)> change;
        HOW how;
    } rows[] = {
        {"unchanged", [](const std::string&, const std::string&) {}, HOW::UNTOUCHED},
        {"appended",
         [](const std::string& s, const std::string&) { append(s, "more lines\nand more\n"); },
         HOW::APPENDED},
        {"shrunk", [](const std::string& s, const std::string&) { write_file(s, "short\n"); },
         HOW::WHOLE},
        {"replaced by a new file with the same bytes near the old end",
         [&](const std::string& s, const std::string&) {
             // The old file lives on as ".1", so its inode cannot be reused. The new file's first
             // 3001 bytes end in the same 1000 letters and newline as the old one, so the window
             // would match at the old end; the inode is what gives it away.
             ASSERT_EQ(rename(s.c_str(), (s + ".1").c_str()), 0);
             write_file(s, std::string(2000, 'b') + std::string(1000, 'a') + "\nnew\n");
         },
         HOW::WHOLE},
        {"rewritten in place, longer",
         [](const std::string& s, const std::string&) { write_file(s, std::string(3100, 'c')); },
         HOW::WHOLE},
        {"rewritten in place, same size",
         [](const std::string& s, const std::string&) {
             // Bytes 2990 to 2999 of 3001 change, so inode and size stay the same and the
             // modification time alone shows the rewrite.
             overwrite(s, 2990, "XXXXXXXXXX");
             set_mtime(s, 1000000);
         },
         HOW::WHOLE},
        {"copy grew by someone else",
         [](const std::string& s, const std::string& c) {
             // The copy is now 3006 bytes against the 3001 recorded. The source grows too, so an
             // append would be due if the copy had been left alone.
             append(c, "junk\n");
             append(s, "tail\n");
         },
         HOW::WHOLE},
        {"copy changed in place by someone else",
         [](const std::string& s, const std::string& c) {
             // The copy keeps its size and its last 512 bytes, so the modification time is the one
             // sign that it changed.
             overwrite(c, 0, "junk");
             set_mtime(c, 1000000);
             append(s, "tail\n");
         },
         HOW::WHOLE},
        {"copy removed",
         [](const std::string& s, const std::string& c) {
             unlink(c.c_str());
             append(s, "tail\n");
         },
         HOW::WHOLE},
    };
    for (const auto& row : rows) {
        TempDir dir("logcopy");
        ASSERT_TRUE(dir.ok());
        const std::string source = write_file(dir.path("VBox.log"), first);
        const std::string copy = dir.path("copy.log");
        LOG_COPY_STATE state;
        ASSERT_EQ(refresh_log_copy(source, copy, state), 0) << row.name;
        ASSERT_EQ(read_file(copy), first) << row.name;

        row.change(source, copy);
        // Taken after the change, because some rows alter the copy themselves; the comparison must
        // show the work of the refresh alone.
        const FILE_ID before = id_of(copy);
        EXPECT_EQ(refresh_log_copy(source, copy, state), 0) << row.name;
        EXPECT_EQ(read_file(copy), read_file(source)) << row.name;
        const FILE_ID after = id_of(copy);
        switch (row.how) {
            case HOW::UNTOUCHED: EXPECT_TRUE(after == before) << row.name; break;
            case HOW::APPENDED: EXPECT_EQ(after.inode, before.inode) << row.name; break;
            // The temporary file exists while the old copy still does, so the two cannot share an
            // inode.
            case HOW::WHOLE: EXPECT_NE(after.inode, before.inode) << row.name; break;
        }
        // Another refresh without a change touches nothing.
        EXPECT_EQ(refresh_log_copy(source, copy, state), 0) << row.name;
        EXPECT_TRUE(id_of(copy) == after) << row.name;
        // No temporary file is left beside the copy.
        const int files = 2 + (access((source + ".1").c_str(), F_OK) == 0);
        // The source and the copy make two; the row that renamed the source leaves its ".1" as a
        // third.
        EXPECT_EQ(entries(dir.path()), files) << row.name;
    }
}

// A copy gets the mode the umask gives a new file, never the source's and
// never wider: a log may name the user's paths and the task's settings.
TEST(LogCopyTest, CopyFollowsTheUmask) {
    // Mask 0022 gives 0666 & ~0022 = 0644, and 0077 gives 0600.
    for (mode_t mask : {0022, 0077}) {
        test_support::ScopedUmask scoped(mask);
        TempDir dir("logcopy");
        const std::string source = dir.path("VBox.log");
        const std::string copy = dir.path("copy.log");
        write_file(source, "line one\n");
        // chmod is not subject to the umask, so the source is 0666 under both masks and a copy
        // that took its mode would be noticed.
        ASSERT_EQ(chmod(source.c_str(), 0666), 0);
        LOG_COPY_STATE state;
        ASSERT_EQ(refresh_log_copy(source, copy, state), 0);
        EXPECT_EQ(test_support::file_mode(copy), 0666 & ~mask) << std::oct << mask;
        // Appended to, and copied whole again after a rewrite: the same.
        write_file(source, "line one\nline two\n");
        ASSERT_EQ(refresh_log_copy(source, copy, state), 0);
        EXPECT_EQ(test_support::file_mode(copy), 0666 & ~mask) << std::oct << mask;
        // 4 bytes where 18 were recorded: the source shrank, so the copy is made anew and its mode
        // comes from a new temporary file.
        write_file(source, "new\n");
        ASSERT_EQ(refresh_log_copy(source, copy, state), 0);
        EXPECT_EQ(read_file(copy), "new\n");
        EXPECT_EQ(test_support::file_mode(copy), 0666 & ~mask) << std::oct << mask;
        EXPECT_EQ(entries(dir.path()), 2) << "no temporary file is left";
    }
}

TEST(LogCopyTest, ManyAppendsGiveTheSameBytesAsOneCopy) {
    TempDir dir("logcopy");
    ASSERT_TRUE(dir.ok());
    // An empty source means the early appends have less than 512 bytes before them: after the
    // first line, 32 bytes long, the window is 32 bytes.
    const std::string source = write_file(dir.path("src"), "");
    const std::string copy = dir.path("copy");
    LOG_COPY_STATE state;
    std::string expected;
    for (int i = 0; i < 200; i++) {
        std::string line = "00:00:" + std::to_string(i) + " line with a zero byte "s + '\0' + "\n";
        // The padding runs from 0 to 4995 characters (i = 135 gives 4995, i = 136 gives 32), so
        // appends both shorter and longer than the window occur. The zero byte shows that lengths,
        // not terminators, decide what is copied.
        line += std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
        append(source, line);
        expected += line;
        ASSERT_EQ(refresh_log_copy(source, copy, state), 0) << i;
    }
    EXPECT_EQ(read_file(copy), expected);
}

TEST(LogCopyTest, FailuresForgetTheState) {
    TempDir dir("logcopy");
    ASSERT_TRUE(dir.ok());
    const std::string source = write_file(dir.path("src"), "one\n");
    const std::string copy = dir.path("copy");
    const std::string folder = dir.path("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    LOG_COPY_STATE state;
    ASSERT_EQ(refresh_log_copy(source, copy, state), 0);
    EXPECT_TRUE(state.valid);

    // Each row fails at another step: opening the source, the check for a regular file, making the
    // temporary file, and the rename onto a directory.
    const struct {
        const char* name;
        std::string source;
        std::string copy;
    } rows[] = {
        {"missing source", dir.path("missing"), copy},
        {"source is a directory", folder, copy},
        {"copy in a missing folder", source, dir.path("no/such/copy")},
        {"copy is a directory", source, folder},
    };
    for (const auto& row : rows) {
        // A fresh copy of the valid state for each row, so every failure has something to forget.
        LOG_COPY_STATE s = state;
        EXPECT_EQ(refresh_log_copy(row.source, row.copy, s), ERR_FOPEN) << row.name;
        EXPECT_FALSE(s.valid) << row.name;
    }
    EXPECT_EQ(read_file(copy), "one\n");  // a failure leaves the old copy alone
    // The source, the copy and the folder. The last row did make a temporary file beside the
    // folder, and the failed rename had to remove it.
    EXPECT_EQ(entries(dir.path()), 3);
    EXPECT_EQ(entries(folder), 0);
}

}  // namespace
