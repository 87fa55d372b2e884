/*
 * Tests link file resolution and tavro_fopen in a temporary directory made for each test. The
 * retry tests get real EINTR failures: opening a FIFO that has no writer blocks until an interval
 * timer interrupts it. Hooked sleeps record the waits in globals instead of spending them, and
 * Interrupter ties timer, signal handler and hooks to a scope.
 */
#include "slot_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using namespace test_support;

class SlotFiles : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }
    std::string path(const char* name) const { return dir_.path(name); }
    void write(const char* name, const std::string& text) const { write_file(path(name), text); }

    TempDir dir_{"slot_files"};
};

// Resolves each file through both the buffer and the string version. Only the first line counts,
// so data.xml, with its element on the second line, resolves to itself. sym.xml points to a link
// file and still resolves to its own path, not to the path named in that file.
TEST_F(SlotFiles, ResolvesLinkFilesAndNothingElse) {
    write("link.xml", "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
    write("spaced.xml", "  <soft_link>  ../p/a&amp;b.xml \n");
    write("spaced2.xml", "<soft_link>  ../p/a&amp;b.xml </soft_link>\n");
    write("data.xml", "<vbox_job>\n<soft_link>x</soft_link>\n</vbox_job>\n");
    write("first_line.xml", "<vbox_job><soft_link>taken</soft_link></vbox_job>\n");
    write("no_end.xml", "<soft_link>no end\n");
    ASSERT_EQ(symlink(path("link.xml").c_str(), path("sym.xml").c_str()), 0);
    struct Case {
        const char* name;
        std::string resolved;
    } cases[] = {
        {"link.xml", "../../projects/p/job_1.xml"},
        {"spaced.xml", path("spaced.xml")},  // no '<' after the text: not a link
        {"spaced2.xml", "../p/a&b.xml"},
        {"data.xml", path("data.xml")},
        {"first_line.xml", "taken"},
        {"no_end.xml", path("no_end.xml")},
        {"sym.xml", path("sym.xml")},  // a symbolic link is used as it is
        {"missing.xml", path("missing.xml")},
    };
    for (const Case& c : cases) {
        // Starting from junk shows that the output is filled even when the name is not a link.
        char physical[1024] = "junk";
        EXPECT_EQ(tavro_resolve_filename(path(c.name).c_str(), physical, sizeof physical), 0)
            << c.name;
        EXPECT_EQ(std::string(physical), c.resolved) << c.name;
        std::string s = "junk";
        EXPECT_EQ(tavro_resolve_filename_s(path(c.name).c_str(), s), 0) << c.name;
        EXPECT_EQ(s, c.resolved) << c.name;
    }
}

// Size 1 leaves room for the zero alone and gives an empty text, size 2 gives "." and size 8 gives
// "../../p". The missing file takes the other path, where the logical name itself is cut.
TEST_F(SlotFiles, ResolveNeverOverrunsItsBuffer) {
    write("link.xml", "<soft_link>../../projects/p/job_1.xml</soft_link>\n");
    // Exactly sized heap buffers: a write past them is caught by ASan.
    for (int size : {1, 2, 8}) {
        char* physical = static_cast<char*>(malloc(static_cast<size_t>(size)));
        EXPECT_EQ(tavro_resolve_filename(path("link.xml").c_str(), physical, size), 0);
        EXPECT_EQ(std::string(physical), std::string("../../projects").substr(0, size - 1));
        EXPECT_EQ(tavro_resolve_filename(path("missing.xml").c_str(), physical, size), 0);
        EXPECT_EQ(std::string(physical), path("missing.xml").substr(0, size - 1));
        free(physical);
    }
}

TEST_F(SlotFiles, ResolveNullName) {
    char physical[16];
    std::string s;
    EXPECT_EQ(tavro_resolve_filename(nullptr, physical, sizeof physical), ERR_NULL);
    EXPECT_EQ(tavro_resolve_filename_s(nullptr, s), ERR_NULL);
}

// A clock that moves only when a hooked sleep asks it to, so that the waits
// between retries are counted, not spent.
double fake_clock = 1e9;
// The length of each hooked sleep in seconds, in call order.
std::vector<double> waits;
// Runs after the wait is recorded, so a callback sees the current wait in the count.
void (*on_wait)() = nullptr;
double fake_now() { return fake_clock; }
void fake_sleep_seconds(unsigned s) {
    waits.push_back(s);
    fake_clock += s;
    if (on_wait) on_wait();
}
void fake_sleep_microseconds(long us) {
    waits.push_back(us / 1e6);
    fake_clock += us / 1e6;
    if (on_wait) on_wait();
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt the open.
void on_alarm(int) {}

// Interrupts every blocking call of this thread with SIGALRM (no automatic
// restart) until destroyed, with the sleep hooks installed.
class Interrupter {
public:
    Interrupter() {
        waits.clear();
        TAVRO_TIME_HOOKS hooks = {fake_now, fake_sleep_seconds, fake_sleep_microseconds};
        tavro_set_time_hooks(&hooks);
        struct sigaction sa;
        // Zeroed flags leave out SA_RESTART; with it the blocked open could resume and never
        // report EINTR.
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &old_);
        // The first signal comes after 20 ms and then one every 20 ms, since each new try needs
        // its own interruption.
        struct itimerval every_20ms = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every_20ms, nullptr);
    }
    ~Interrupter() {
        struct itimerval off = {{0, 0}, {0, 0}};
        // The timer stops before the old handler returns, because a late SIGALRM under the default
        // action would end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
        tavro_set_time_hooks(nullptr);
        on_wait = nullptr;
    }

private:
    struct sigaction old_;
};

bool is_cloexec(FILE* f) { return fcntl(fileno(f), F_GETFD) & FD_CLOEXEC; }

TEST_F(SlotFiles, FopenOpensCloseOnExec) {
    write("a.txt", "x");
    // The file exists beforehand because the "r" modes refuse a missing one. "r+e" already holds
    // the letter that tavro_fopen would add.
    for (const char* mode : {"r", "rb", "w", "a+", "r+e"}) {
        FILE* f = tavro_fopen(path("a.txt").c_str(), mode);
        ASSERT_NE(f, nullptr) << mode;
        EXPECT_TRUE(is_cloexec(f)) << mode;
        fclose(f);
    }
    FILE* created = tavro_fopen(path("new.txt").c_str(), "w");
    ASSERT_NE(created, nullptr);
    fclose(created);
}

// The two read modes fail at the existence check. The "w" open gets past it and fails in fopen
// with an error other than EINTR, so it is not retried either.
TEST_F(SlotFiles, FopenMissingFileForReadingFailsAtOnce) {
    Interrupter interrupter;
    EXPECT_EQ(tavro_fopen(path("missing.txt").c_str(), "r"), nullptr);
    EXPECT_EQ(tavro_fopen(path("missing.txt").c_str(), "r+"), nullptr);
    EXPECT_EQ(tavro_fopen(path("no/such/dir.txt").c_str(), "w"), nullptr);
    EXPECT_TRUE(waits.empty());
}

// One first try and five retries make six opens, with a wait before each retry, hence five waits
// of 0 to 1 second.
TEST_F(SlotFiles, FopenRetriesInterruptedOpensFiveTimes) {
    // Opening a FIFO for reading blocks until a writer comes, so each try is
    // cut short by the interval signal.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    srand(1);
    Interrupter interrupter;
    errno = 0;
    EXPECT_EQ(tavro_fopen(path("fifo").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EINTR);
    ASSERT_EQ(waits.size(), 5u);
    for (double w : waits) {
        EXPECT_GE(w, 0);
        EXPECT_LE(w, 1);
    }
}

// These are globals because on_wait is a plain function pointer and cannot carry state.
int writer_fd = -1;
std::string fifo_path;
void open_writer_on_second_wait() {
    // O_RDWR lets the open succeed on Linux with no reader present, where a nonblocking write-only
    // open would fail. The descriptor stays open so that the next read open finds a writer.
    if (waits.size() == 2) writer_fd = open(fifo_path.c_str(), O_RDWR | O_NONBLOCK);
}

// Tries 1 and 2 are interrupted, the second wait opens the writer, and try 3 succeeds, which makes
// two waits.
TEST_F(SlotFiles, FopenSucceedsOnceTheInterruptionsStop) {
    fifo_path = path("fifo");
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    srand(1);
    FILE* f;
    {
        // The inner scope stops the signals before the checks; the destructor leaves `waits`
        // filled, so it can still be counted afterwards.
        Interrupter interrupter;
        on_wait = open_writer_on_second_wait;
        f = tavro_fopen(fifo_path.c_str(), "r");
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(waits.size(), 2u);
    EXPECT_TRUE(is_cloexec(f));
    fclose(f);
    close(writer_fd);
}

}  // namespace
