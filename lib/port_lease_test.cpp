/*
 * Checks port leases with real lock files, inside one process and between forked ones. The lease
 * tests point several PORT_LEASES objects at one path below a fresh temporary directory, so that
 * the objects compete for the same files. The forking tests use pipes both to carry port numbers
 * to the parent and to order events: a child reports only after it has taken its leases. The last
 * tests cover which folders are refused and how the default one is chosen.
 */
#include "port_lease.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

class PortLeaseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    // Not created here: the first lease makes it with mode 0700, which folder_ready() demands.
    std::string folder() const { return dir_.path("leases"); }

    TempDir dir_{"port_lease"};
};

TEST_F(PortLeaseTest, OneHolderAtATime) {
    // Two objects in one process still exclude each other, because a flock lock belongs to the
    // open file and each object opens the lock file itself.
    PORT_LEASES a(folder()), b(folder());
    int port = 0;
    ASSERT_EQ(a.lease_free_port(port), 0) << a.problem();
    ASSERT_GT(port, 0);
    EXPECT_TRUE(a.holds(port));
    EXPECT_TRUE(a.lease(port)) << "a holder's own lease stays its own";
    EXPECT_FALSE(b.lease(port));
    EXPECT_FALSE(b.holds(port));
    struct stat st;
    ASSERT_EQ(stat((folder() + "/port-" + std::to_string(port) + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    a.release(port);
    EXPECT_FALSE(a.holds(port));
    EXPECT_TRUE(b.lease(port));
    EXPECT_FALSE(a.lease(port));
    b.release_all();
    EXPECT_TRUE(a.lease(port));
}

// The lease ends with its holder, however it ends; its file stays behind
// and is taken over.
TEST_F(PortLeaseTest, LeaseOfADeadHolderIsTakenOver) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        PORT_LEASES held(folder());
        int port = 0;
        if (held.lease_free_port(port) != 0 || !held.holds(port)) _exit(1);
        if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
        pause();
        _exit(0);
    }
    // With this end left open, a child that failed early would leave the read below waiting
    // instead of meeting end of file.
    close(ready[1]);
    int port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(ready[0]);
    PORT_LEASES taker(folder());
    EXPECT_FALSE(taker.lease(port)) << "its holder lives";
    // SIGKILL runs no destructor, so the file is not unlinked; the kernel drops the lock when it
    // closes the child's descriptors. The waitpid below makes sure that has happened before the
    // lease is tried again.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(test_support::file_mode(folder() + "/port-" + std::to_string(port) + ".lock") >= 0)
        << "a killed holder leaves its file";
    EXPECT_TRUE(taker.lease(port));
}

// Processes that pick ports at once never hold the same one.
TEST_F(PortLeaseTest, ConcurrentHoldersNeverShareAPort) {
    constexpr int CHILDREN = 6;
    constexpr int PORTS_EACH = 25;
    int results[2];
    int hold[2];
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(hold), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < CHILDREN; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(results[0]);
            close(hold[1]);
            PORT_LEASES mine(folder());
            std::vector<int> ports(PORTS_EACH, 0);
            for (int& p : ports) {
                if (mine.lease_free_port(p) != 0) p = 0;
            }
            // 25 ints of 4 bytes make 100 bytes, below the 512 that POSIX lets a pipe take in one
            // piece, so the answers of different children do not mix.
            if (write(results[1], ports.data(), sizeof(int) * ports.size()) < 0) _exit(1);
            char byte;
            // Held until the parent has all the answers.
            while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    close(results[1]);
    close(hold[0]);
    std::multiset<int> all;
    for (int i = 0; i < CHILDREN * PORTS_EACH; i++) {
        int p = 0;
        ASSERT_EQ(read(results[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));
        all.insert(p);
    }
    // Nothing is ever written to this pipe: closing its last write end gives the children end of
    // file, which is their signal to exit.
    close(hold[1]);
    close(results[0]);
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    EXPECT_EQ(all.count(0), 0u) << "every child got its ports";
    EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), all.size());
}

// A folder that others could write into, or a link, gives no lease; a port
// is still handed out, and the caller can say why it has no lease.
TEST_F(PortLeaseTest, FolderOfOthersGivesNoLease) {
    ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder().c_str(), 0777), 0);
    PORT_LEASES open_folder(folder());
    EXPECT_NE(open_folder.problem(), "");
    EXPECT_FALSE(open_folder.lease(40000));
    int port = 0;
    EXPECT_EQ(open_folder.lease_free_port(port), 0);
    EXPECT_GT(port, 0);
    EXPECT_FALSE(open_folder.holds(port));

    const std::string link = dir_.path("link");
    // The target is acceptable again, so only the link itself can cause the refusal.
    ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
    ASSERT_EQ(symlink(folder().c_str(), link.c_str()), 0);
    PORT_LEASES linked(link);
    EXPECT_NE(linked.problem(), "");
    EXPECT_FALSE(linked.lease(40000));

    // A new object is needed, since each one checks its folder once and keeps the result.
    PORT_LEASES fine(folder());
    EXPECT_EQ(fine.problem(), "");
    EXPECT_FALSE(fine.lease(0));
    EXPECT_FALSE(fine.lease(70000));
}

TEST_F(PortLeaseTest, DefaultFolderIsPerUser) {
    const std::string fallback = "/tmp/corvane-ports-" + std::to_string(geteuid());
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path());
        EXPECT_EQ(PORT_LEASES::default_folder(), dir_.path() + "/corvane-ports");
    }
    {
        ScopedEnv missing("XDG_RUNTIME_DIR", dir_.path("missing"));
        EXPECT_EQ(PORT_LEASES::default_folder(), fallback);
    }
    {
        ScopedEnv relative("XDG_RUNTIME_DIR", "run");
        EXPECT_EQ(PORT_LEASES::default_folder(), fallback);
    }
}

}  // namespace
