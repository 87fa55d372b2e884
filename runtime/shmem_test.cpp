#include "shmem.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using test_support::read_file;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::write_file;

// The bytes of the file with `size` characters of a repeating pattern.
std::string pattern(size_t size) {
    std::string s;
    for (size_t i = 0; i < size; ++i) s.push_back(static_cast<char>('A' + i % 23));
    return s;
}

// umask() tells the old mask only while setting a new one, so the mask is put back at once. A file
// created by another thread in between would be made without any mask.
mode_t current_umask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Runs `fn` in a child process whose files may not grow past `limit` bytes
// (a write beyond fails with EFBIG instead of raising SIGXFSZ); the child's
// result, which must lie in -255..0.
int result_under_file_size_limit(rlim_t limit, const std::function<int()>& fn) {
    // The limit holds for a whole process, and an ordinary process cannot raise its hard limit
    // again, so it is lowered in a child.
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
        // An exit status carries 8 bits, so the sign is dropped here and put back by the parent:
        // -144 leaves as 144 and returns as -144. A positive 1 becomes 255 and returns as -255.
        // _exit keeps the child from flushing output buffers copied from the parent.
        _exit(-fn() & 0xff);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        ADD_FAILURE() << "child did not end normally";
        return 1;
    }
    return -WEXITSTATUS(status);
}

TEST(ShmemMmap, CreateMapsSizeBytesAndNeverShortensFile) {
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    struct Row {
        const char* name;
        long existing;  // length of the file before, -1: none
        unsigned long size;
        size_t length_after;
    };
    const Row rows[] = {
        {"missing", -1, 8192, 8192},
        {"shorter", 100, 8192, 8192},
        {"longer", 20000, 8192, 20000},
        {"same", 4096, 4096, 4096},
    };
    mode_t mask = current_umask();
    for (const Row& row : rows) {
        std::string path = dir.path(row.name);
        std::string before = row.existing >= 0 ? pattern(static_cast<size_t>(row.existing)) : "";
        if (row.existing >= 0) write_file(path, before);
        void* p = &p;
        ASSERT_EQ(create_shmem_mmap(path.c_str(), row.size, &p), 0) << row.name;
        ASSERT_NE(p, nullptr) << row.name;
        char* bytes = static_cast<char*>(p);
        // What was in the file shows in the mapping, the rest reads as zero,
        // and a write at the mapping's last byte reaches the file.
        std::string expected = before.substr(0, row.size);
        expected.resize(row.size, '\0');
        EXPECT_EQ(std::string(bytes, row.size), expected) << row.name;
        bytes[row.size - 1] = '!';
        EXPECT_EQ(detach_shmem_mmap(p, row.size), 0) << row.name;

        std::string after = read_file(path);
        ASSERT_EQ(after.size(), row.length_after) << row.name;
        EXPECT_EQ(after[row.size - 1], '!') << row.name;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << row.name;
        if (row.existing < 0) {
            EXPECT_EQ(st.st_mode & 0777, 0660 & ~mask) << row.name;
        }
    }
}

// Size 0 is refused before the file is opened. The other two rows fail in open, which finds no
// parent folder or refuses to open a folder for writing.
TEST(ShmemMmap, CreateFailuresLeavePointerNull) {
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    struct Row {
        const char* name;
        std::string path;
        unsigned long size;
    };
    const Row rows[] = {
        {"size 0", dir.path("zero"), 0},
        {"missing folder", dir.path("no/such/file"), 8192},
        {"a folder", dir.path(), 8192},
    };
    for (const Row& row : rows) {
        // Starting from a non-null value shows that the null seen afterwards was stored by the
        // call.
        void* p = &p;
        EXPECT_EQ(create_shmem_mmap(row.path.c_str(), row.size, &p), ERR_SHMGET) << row.name;
        EXPECT_EQ(p, nullptr) << row.name;
    }
    EXPECT_NE(access(dir.path("zero").c_str(), F_OK), 0) << "size 0 creates no file";
}

// A file that cannot be lengthened must not be mapped: the pages past its end
// would kill the process at the first touch.
TEST(ShmemMmap, CreateRefusesFileThatCannotBeExtended) {
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    std::string path = dir.path("limited");
    int result = result_under_file_size_limit(4096, [&] {
        void* p = &p;
        int r = create_shmem_mmap(path.c_str(), 8192, &p);
        // A failure that left the pointer set is turned into 1, which reaches the parent as -255
        // and so cannot pass for ERR_SHMGET.
        return r == 0 || p == nullptr ? r : 1;
    });
    EXPECT_EQ(result, ERR_SHMGET);
}

TEST(ShmemMmap, AttachMapsWholeExistingFile) {
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    std::string path = write_file(dir.path("area"), pattern(5000));
    void* p = nullptr;
    ASSERT_EQ(attach_shmem_mmap(path.c_str(), &p), 0);
    ASSERT_NE(p, nullptr);
    char* bytes = static_cast<char*>(p);
    EXPECT_EQ(std::string(bytes, 5000), pattern(5000));
    bytes[4999] = '!';
    EXPECT_EQ(detach_shmem_mmap(p, 5000), 0);
    EXPECT_EQ(read_file(path).back(), '!');
    EXPECT_EQ(destroy_shmem_mmap(1), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "destroy leaves the file";
}

TEST(ShmemMmap, AttachRefusesMissingOrEmptyFile) {
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    // The missing file is not created, as attach opens without O_CREAT; the empty one opens but
    // has no bytes to map; the folder cannot be opened for writing.
    const std::string rows[] = {dir.path("missing"), write_file(dir.path("empty"), ""), dir.path()};
    for (const std::string& path : rows) {
        void* p = &p;
        EXPECT_EQ(attach_shmem_mmap(path.c_str(), &p), ERR_SHMGET) << path;
        EXPECT_EQ(p, nullptr) << path;
    }
}

// What another user of the machine can do: `attempt` runs in a child that
// has become "nobody" (uid and gid 65534, no other groups) and answers
// whether it wrote into the area. 1: it wrote; 0: it was refused; -1: the
// child could not become that user.
int as_other_user(const std::function<bool()>& attempt) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(attempt() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 2 ? -1 : WEXITSTATUS(status);
}

bool write_abort_into_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool wrote = pwrite(fd, "<abort/>", 8, 0) == 8;
    close(fd);
    return wrote;
}

// The mapped file is for its owner and group only: another user can
// neither open it for writing nor order the task about. A file made 0666
// beside it shows that only the file's mode stands in the way.
TEST(ShmemMmap, AnotherUserCannotWriteIntoTheArea) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    TempDir dir("shmem_mmap");
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string area = dir.path("tavro_mmap_file");
    const std::string open_to_all = dir.path("open_to_all");
    void* p = nullptr;
    {
        test_support::ScopedUmask mask(0);  // the mode alone decides
        ASSERT_EQ(create_shmem_mmap(area.c_str(), 8192, &p), 0);
    }
    write_file(open_to_all, "x");
    ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
    const int control = as_other_user([&] { return write_abort_into_file(open_to_all); });
    if (control < 0) GTEST_SKIP() << "cannot become the user nobody here";
    if (control != 1) GTEST_SKIP() << "nobody cannot reach " << dir.path() << " at all";

    EXPECT_EQ(as_other_user([&] { return write_abort_into_file(area); }), 0);
    EXPECT_EQ(std::string(static_cast<char*>(p), 8), std::string(8, '\0'));

    // A file of this user left wider by an earlier run is narrowed.
    EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
    ASSERT_EQ(chmod(area.c_str(), 0666), 0);
    ASSERT_EQ(create_shmem_mmap(area.c_str(), 8192, &p), 0);
    EXPECT_EQ(test_support::file_mode(area), 0660);
    EXPECT_EQ(as_other_user([&] { return write_abort_into_file(area); }), 0);
    EXPECT_EQ(detach_shmem_mmap(p, 8192), 0);
}

// Each test gets a key of its own from the process id (ctest runs each case
// in a process of its own) and removes its segment whatever the outcome.
class ShmemSysV : public ::testing::Test {
protected:
    void SetUp() override {
        // The low 24 bits of the process id fill the lower part: id 4660 (0x1234) gives
        // 0x5c001234. The fixed upper part keeps the key from being 0, which is IPC_PRIVATE and
        // would not find the segment again.
        key_ = 0x5c000000 | (getpid() & 0xffffff);
        // With size 0 and no flags shmget only looks the key up, so a missing segment is the
        // normal outcome and ENOSYS alone leads to a skip.
        if (shmget(key_, 0, 0) < 0 && errno == ENOSYS) {
            GTEST_SKIP() << "no System V shared memory here";
        }
        remove_segment();
    }
    void TearDown() override { remove_segment(); }

    void remove_segment() {
        int id = shmget(key_, 0, 0);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }

    int key_ = 0;
};

TEST_F(ShmemSysV, CreateAttachPrintDestroy) {
    void* a = nullptr;
    ASSERT_EQ(create_shmem(key_, 4096, 0, &a), 0);
    ASSERT_NE(a, nullptr);
    strcpy(static_cast<char*>(a), "<heartbeat/>");
    void* b = nullptr;
    ASSERT_EQ(attach_shmem(key_, &b), 0);
    EXPECT_STREQ(static_cast<char*>(b), "<heartbeat/>");

    int id = shmget(key_, 0, 0);
    // Capturing starts after the create and the attach, so the text holds the info line alone.
    // Both attachments are still open, hence nattach 2.
    StderrCapture capture;
    EXPECT_EQ(print_shmem_info(key_), 0);
    char expected[128];
    snprintf(expected, sizeof expected, "shmem key: %x\t\tid: %d, size: 4096, nattach: 2\n",
             static_cast<unsigned>(key_), id);
    EXPECT_EQ(capture.text(), expected);

    EXPECT_EQ(detach_shmem(a), 0);
    EXPECT_EQ(detach_shmem(b), 0);
    EXPECT_EQ(destroy_shmem(key_), 0);
    EXPECT_LT(shmget(key_, 0, 0), 0) << "the segment is gone";
}

// Only attach reports the missing segment on standard error; destroy counts it as done and the
// info call just returns its code.
TEST_F(ShmemSysV, MissingSegment) {
    StderrCapture capture;
    void* p = &p;
    EXPECT_EQ(attach_shmem(key_, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(destroy_shmem(key_), 0);
    EXPECT_EQ(print_shmem_info(key_), ERR_SHMGET);
    EXPECT_EQ(capture.text(), std::string("shmget in attach_shmem: ") + strerror(ENOENT) + "\n");
}

TEST_F(ShmemSysV, CreateGivesSegmentTheGroup) {
    // The owner of a segment may give it any group.
    const unsigned gid = 4242;
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key_, 4096, gid, &p), 0);
    struct shmid_ds buf;
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &buf), 0);
    EXPECT_EQ(buf.shm_perm.gid, gid);
    EXPECT_EQ(detach_shmem(p), 0);
}

bool write_abort_into_segment(int key) {
    int id = shmget(key, 0, 0);
    if (id < 0) return false;
    void* p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return false;
    memcpy(p, "<abort/>", 8);
    shmdt(p);
    return true;
}

// The segment is for its owner and group only. A segment made 0666 under
// another key shows that only the segment's mode stands in the way.
TEST_F(ShmemSysV, AnotherUserCannotWriteIntoTheSegment) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    const int control_key = key_ ^ 0x00800000;
    int control_id = shmget(control_key, 4096, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(control_id, 0) << strerror(errno);
    const int control = as_other_user([&] { return write_abort_into_segment(control_key); });
    shmctl(control_id, IPC_RMID, nullptr);
    if (control < 0) GTEST_SKIP() << "cannot become the user nobody here";
    ASSERT_EQ(control, 1);

    void* p = nullptr;
    ASSERT_EQ(create_shmem(key_, 4096, 0, &p), 0);
    struct shmid_ds buf;
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &buf), 0);
    EXPECT_EQ(buf.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(as_other_user([&] { return write_abort_into_segment(key_); }), 0);
    EXPECT_EQ(std::string(static_cast<char*>(p), 8), std::string(8, '\0'));
    EXPECT_EQ(detach_shmem(p), 0);
}

// A segment of the key that another user made first is refused: its maker
// could read and write all of it. One of this user's own, left open to all
// by an earlier run, is taken and narrowed.
TEST_F(ShmemSysV, ExistingSegmentOnlyWhenThisUsersOwn) {
    ASSERT_GE(shmget(key_, 4096, IPC_CREAT | 0666), 0);
    void* p = nullptr;
    ASSERT_EQ(create_shmem(key_, 4096, 0, &p), 0);
    struct shmid_ds buf;
    ASSERT_EQ(shmctl(shmget(key_, 0, 0), IPC_STAT, &buf), 0);
    EXPECT_EQ(buf.shm_perm.mode & 0777, 0660u);
    EXPECT_EQ(detach_shmem(p), 0);
    remove_segment();

    if (geteuid() != 0) GTEST_SKIP() << "a segment of another user needs root to make";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        _exit(shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot become nobody";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    StderrCapture capture;
    p = &p;
    EXPECT_EQ(create_shmem(key_, 4096, 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(test_support::contains(capture.text(), "belongs to another user"))
        << capture.text();
}

// Both shmget attempts inside create, with 0666 and then 0600, fail because 8192 exceeds the
// existing 4096 bytes. The message is printed once, after the second.
TEST_F(ShmemSysV, CreateFailsWhenExistingSegmentIsTooSmall) {
    ASSERT_GE(shmget(key_, 4096, IPC_CREAT | 0600), 0);
    StderrCapture capture;
    void* p = &p;
    EXPECT_EQ(create_shmem(key_, 8192, 0, &p), ERR_SHMGET);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(capture.text(), std::string("shmget: ") + strerror(EINVAL) + "\nshmem size: 8192\n");
}

}  // namespace
