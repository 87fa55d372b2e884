/*
 * Exercises the diagnostics module from outside, through real redirected files, real signals and
 * real process ends. A case that changes process-wide state does so in a forked child that works
 * in a slot folder; its body reports by returned text, and the parent then compares that text, the
 * exit status and the files left behind. The init data reader keeps no such state, so its table
 * runs in the test process over in-memory streams. Many cases are tables that reuse the same file
 * names, so each round first removes or rewrites what the round before left.
 */
#include "diagnostics.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_numbers.h"
#include "test_support.h"

// Crash sites with names of their own, exported so that the crash report can
// name them. Outside the anonymous namespace for that reason.
extern "C" __attribute__((noinline)) void diag_test_touch_protected_page() {
    // The page is mapped without any access right, so the store below faults inside this function;
    // volatile keeps the compiler from dropping a store whose result nobody reads.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A store through MAP_FAILED would fault too and pass for the intended crash. Aborting yields
    // the SIGABRT line instead, so the caller's check of the signal line fails.
    if (page == MAP_FAILED) abort();
    *static_cast<volatile int*>(page) = 1;
}

// Volatile, so that the compiler cannot know the start depth and work out the recursion in
// advance.
volatile int diag_test_recursion_start = 0;

// Each call holds at least the 512 bytes of its frame array, so a stack of 256 KiB is used up
// after at most 512 calls.
extern "C" __attribute__((noinline)) int diag_test_recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    // The depth starts at 0 and grows, so the stack runs out long before this holds. It gives the
    // recursion a formal end, without which the compiler could treat it as endless.
    if (depth < 0) return 0;
    // Reading the volatile frame after the inner call returns keeps every frame alive; as a plain
    // tail call the recursion could become a loop that uses no stack.
    return diag_test_recurse(depth + 1) + frame[0];
}

namespace {

using namespace test_support;

// A double because the rotation table gives its sizes as doubles; 2 * kMiB is 2097152, exactly the
// default rotation limit.
constexpr double kMiB = 1024.0 * 1024.0;

// lstat() does not follow links, so a dangling link counts as existing. A failure of any kind
// counts as absent.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Turns a wait status into text, so that a failed comparison shows at once whether the child
// exited or was killed: "exit 193" against "signal 11", for instance.
std::string describe(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// What a child process left: how it ended and the text its body returned.
struct Child {
    // The raw status from waitpid(), to be read through describe(); it stays -1 when no child
    // could be started.
    int status;
    std::string said;
};

// Each case runs in a child process of its own: the module is initialised
// once per process and redirects the process's own standard streams. The
// child works in "<root>/slot"; the parent checks the files afterwards.
class DiagnosticsTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no case runs without its slot.
    void SetUp() override {
        ASSERT_TRUE(root_.ok());
        ASSERT_EQ(mkdir(slot().c_str(), 0755), 0);
    }

    std::string slot() const { return root_.path("slot"); }
    std::string slot(const std::string& name) const { return slot() + "/" + name; }
    // For what must lie beside the slot, such as a home folder, and not among the logs.
    std::string root(const std::string& name) const { return root_.path(name); }

    // Runs `body` in a child in the slot. A body that returns ends the child
    // with status 0, its text handed back as `said`; one that ends the
    // process itself leaves `said` empty.
    Child run(const std::function<std::string()>& body) {
        // Kept outside the slot, so that it cannot mix with the files under test. A case may call
        // run() several times, hence the old text is removed first; otherwise a child that crashes
        // would seem to have said what its predecessor said.
        const std::string said_path = root_.path("said");
        unlink(said_path.c_str());
        // fork() copies unwritten stream buffers. Without these flushes the child could write the
        // parent's pending output a second time, possibly into a log that the test compares byte
        // by byte.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // 120 and 121 mark failures of the harness itself and differ from the statuses that
            // the cases expect (0, 42 and 193).
            if (chdir(slot().c_str()) != 0) _exit(120);
            std::string said = body();
            // _exit() does not flush streams, so text that a body left in the buffer of standard
            // output would be missing from its log.
            fflush(stdout);
            // The text travels through a file of its own because the body may have redirected both
            // standard streams.
            int fd = open(said_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 ||
                write(fd, said.data(), said.size()) != static_cast<ssize_t>(said.size())) {
                _exit(121);
            }
            // Ends the child without the exit handlers and static destructors that it inherited
            // from the test process.
            _exit(0);
        }
        Child child{-1, ""};
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            return child;
        }
        // A signal that interrupts the wait is no result; the call is repeated until the child's
        // status has been collected.
        while (waitpid(pid, &child.status, 0) < 0 && errno == EINTR) {
        }
        // The file is missing when the body ended the process itself, and `said` then stays empty.
        if (exists(said_path)) child.said = read_file(said_path);
        return child;
    }

    TempDir root_{"diagnostics"};
};

// Labels a failed row with its flags in the four-digit form of the header, such as 0x00a0. The
// longest result, "0x" and eight digits, fits the buffer with its end.
std::string flags_text(int flags) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%04x", flags);
    return buf;
}

// ---- initialisation

TEST_F(DiagnosticsTest, SecondInitAndConflictingFlagsAreRejectedAndChangeNothing) {
    // The first two rows ask for both forms of one stream's redirection, which is refused. The
    // refused call still counts as the initialisation, so the second call gets -178 in every row.
    struct Case {
        int first_flags;
        int first_result;
    } cases[] = {
        {DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE, ERR_INVALID_PARAM},  // 0x00a0
        {DIAG_STDOUT_TO_FILE | DIAG_STDOUT_TO_NEW_FILE, ERR_INVALID_PARAM},  // 0x0140
        {DIAG_STDERR_TO_FILE, 0},
    };
    for (const Case& c : cases) {
        write_file(slot("stderr.txt"), "old\n");
        write_file(slot("stdout.txt"), "old\n");
        Child child = run([&] {
            int first = diagnostics_init(c.first_flags, "stdout", "stderr");
            // The second call would empty both logs and trace to stdout.
            int second = diagnostics_init(DIAG_STDERR_TO_NEW_FILE | DIAG_STDOUT_TO_NEW_FILE |
                                              DIAG_TRACE_STDOUT,
                                          "stdout", "stderr");
            // After the two results come three state values: initialised, the first call's flags
            // all kept, and the second call's trace flag absent. diagnostics_is_flag_set() returns
            // the masked bits, so comparing with the whole set demands every bit and not just one
            // of them.
            std::string said =
                std::to_string(first) + " " + std::to_string(second) + " " +
                std::to_string(diagnostics_is_initialized()) + " " +
                std::to_string(diagnostics_is_flag_set(c.first_flags) == c.first_flags) + " " +
                std::to_string(diagnostics_is_flag_set(DIAG_TRACE_STDOUT));
            diagnostics_finish();
            said += " " + std::to_string(diagnostics_is_initialized());
            return said;
        });
        EXPECT_EQ(describe(child.status), "exit 0") << flags_text(c.first_flags);
        // The first row therefore reads "-178 -178 1 1 0 0" and the last "0 -178 1 1 0 0"; the
        // final 0 is the state after diagnostics_finish().
        EXPECT_EQ(child.said, std::to_string(c.first_result) + " -178 1 1 0 0")
            << flags_text(c.first_flags);
        // Nothing is written to either stream, so any difference would come from a log being
        // emptied by a call that should have been refused.
        EXPECT_EQ(read_file(slot("stderr.txt")), "old\n") << flags_text(c.first_flags);
        EXPECT_EQ(read_file(slot("stdout.txt")), "old\n") << flags_text(c.first_flags);
    }
}

// After the module is finished it can be initialised again, and the new flags replace the old
// ones: the trace flag of the first call reads 0 afterwards. The line in the log shows that the
// second call really redirected.
TEST_F(DiagnosticsTest, InitAgainAfterFinish) {
    Child child = run([] {
        int first = diagnostics_init(DIAG_TRACE_STDOUT, "stdout", "stderr");
        tavro_finish_diag();
        int second = diagnostics_init(DIAG_STDERR_TO_FILE, "stdout", "stderr");
        fputs("after\n", stderr);
        return std::to_string(first) + " " + std::to_string(second) + " " +
               std::to_string(diagnostics_is_flag_set(DIAG_TRACE_STDOUT));
    });
    EXPECT_EQ(child.said, "0 0 0");
    EXPECT_EQ(read_file(slot("stderr.txt")), "after\n");
}

// ---- redirection and archives

TEST_F(DiagnosticsTest, RedirectionsAppendOrEmptyTheLogAtDescriptorLevel) {
    struct Case {
        int flags;
        const char* log;
        // The log's content before the run; nullopt means that no log exists, which the append
        // form must cope with by creating one.
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {DIAG_STDERR_TO_FILE, "stderr.txt", "old\n", "old\nstream\nraw\n"},
        {DIAG_STDERR_TO_FILE, "stderr.txt", std::nullopt, "stream\nraw\n"},
        {DIAG_STDERR_TO_NEW_FILE, "stderr.txt", "old\n", "stream\nraw\n"},
        {DIAG_STDOUT_TO_FILE, "stdout.txt", "old\n", "old\nstream\nraw\n"},
        {DIAG_STDOUT_TO_NEW_FILE, "stdout.txt", "old\n", "stream\nraw\n"},
    };
    for (const Case& c : cases) {
        // Both logs go, not just the one in use, because the check at the end of the round expects
        // the other stream's log to be absent.
        for (const char* name : {"stderr.txt", "stdout.txt"}) unlink(slot(name).c_str());
        if (c.before) write_file(slot(c.log), *c.before);
        const bool to_stderr = c.flags & (DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE);
        Child child = run([&] {
            int retval = diagnostics_init(c.flags, "stdout", "stderr");
            FILE* stream = to_stderr ? stderr : stdout;
            fputs("stream\n", stream);
            // The stream's text has to reach the descriptor before the raw write below, or the two
            // lines could land in the log in the wrong order.
            fflush(stream);
            // Child processes write to the descriptor, not the stream.
            if (write(to_stderr ? 2 : 1, "raw\n", 4) != 4) return std::string("short write");
            return std::to_string(retval);
        });
        EXPECT_EQ(child.said, "0") << flags_text(c.flags);
        EXPECT_EQ(read_file(slot(c.log)), c.after) << flags_text(c.flags);
        // Redirecting one stream must not create the log of the other.
        EXPECT_FALSE(exists(slot(to_stderr ? "stdout.txt" : "stderr.txt"))) << flags_text(c.flags);
    }
}

TEST_F(DiagnosticsTest, ArchivesOnlyWhenAskedAndOnlyWhenALogExisted) {
    // `log_before` says whether a previous log exists, `archived` whether an archive must be there
    // afterwards. A request to save without a previous log must leave no archive, not an empty
    // one.
    struct Case {
        int flags;
        const char* log;
        bool log_before;
        const char* archive;
        bool archived;
        std::string log_after;
    } cases[] = {
        {DIAG_SAVE_OLD_STDERR | DIAG_STDERR_TO_FILE, "stderr.txt", true, "stderr.old", true,
         "previous\nnow\n"},
        {DIAG_SAVE_OLD_STDERR | DIAG_STDERR_TO_FILE, "stderr.txt", false, "stderr.old", false,
         "now\n"},
        {DIAG_STDERR_TO_FILE, "stderr.txt", true, "stderr.old", false, "previous\nnow\n"},
        {DIAG_SAVE_OLD_STDOUT | DIAG_STDOUT_TO_NEW_FILE, "stdout.txt", true, "stdout.old", true,
         "now\n"},
        {DIAG_SAVE_OLD_STDOUT | DIAG_STDOUT_TO_FILE, "stdout.txt", false, "stdout.old", false,
         "now\n"},
    };
    for (const Case& c : cases) {
        for (const char* name : {c.log, c.archive}) unlink(slot(name).c_str());
        if (c.log_before) write_file(slot(c.log), "previous\n");
        const bool to_stderr = strcmp(c.log, "stderr.txt") == 0;
        Child child = run([&] {
            int retval = diagnostics_init(c.flags, "stdout", "stderr");
            fputs("now\n", to_stderr ? stderr : stdout);
            return std::to_string(retval);
        });
        EXPECT_EQ(child.said, "0") << flags_text(c.flags) << " " << c.log_before;
        EXPECT_EQ(read_file(slot(c.log)), c.log_after)
            << flags_text(c.flags) << " " << c.log_before;
        // Fatal on a mismatch, since the check that follows reads the archive and needs it to
        // exist.
        ASSERT_EQ(exists(slot(c.archive)), c.archived)
            << flags_text(c.flags) << " " << c.log_before;
        if (c.archived) {
            EXPECT_EQ(read_file(slot(c.archive)), "previous\n") << flags_text(c.flags);
        }
    }
}

TEST_F(DiagnosticsTest, LogNamesAndTheUserLogFolder) {
    const std::string home = root("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // The path that the Linux platform part forms. The home folder starts out empty, so this row
    // also depends on ".local" and ".local/share" being created on the way.
    const std::string user_dir = home + "/.local/share/TAVRO";
    struct Case {
        const char* name;
        // Held as a function and called inside the child, so that the changes to HOME end with
        // that child and do not reach the test process or later rows.
        std::function<int()> init;
        std::string log;
        int result;
    } cases[] = {
        {"runtime", [] { return tavro_init_diagnostics(DIAG_STDERR_TO_FILE); }, slot("stderr.txt"),
         0},
        {"graphics", [] { return tavro_init_graphics_diagnostics(DIAG_STDERR_TO_FILE); },
         slot("stderrgfx.txt"), 0},
        {"user folder",
         [&] {
             setenv("HOME", home.c_str(), 1);
             return diagnostics_init(DIAG_STDERR_TO_FILE | DIAG_USER_LOG_DIR, "stdout", "stderr");
         },
         user_dir + "/stderr.txt", 0},
        {"no home",
         [] {
             // diagnostics_user_log_dir() itself gives ERR_NOT_FOUND without HOME; what the caller
             // of diagnostics_init() gets to see is ERR_FOPEN.
             unsetenv("HOME");
             return diagnostics_init(DIAG_STDERR_TO_FILE | DIAG_USER_LOG_DIR, "stdout", "stderr");
         },
         "", ERR_FOPEN},
    };
    for (const Case& c : cases) {
        Child child = run([&] {
            int retval = c.init();
            // After a failed initialisation standard error is still the test run's own, and the
            // line would only clutter its output.
            if (retval == 0) fputs("logged\n", stderr);
            return std::to_string(retval);
        });
        EXPECT_EQ(child.said, std::to_string(c.result)) << c.name;
        if (!c.log.empty()) {
            EXPECT_EQ(read_file(c.log), "logged\n") << c.name;
        }
    }
    struct stat st;
    ASSERT_EQ(stat(user_dir.c_str(), &st), 0);
    // The mask strips the file type bits. The exact mode is expected: full access for owner and
    // group, passage only for others, unlike the 0700 given to the missing parents.
    EXPECT_EQ(st.st_mode & 07777, 0771u);
}

// ---- init data

struct InitDataCase {
    std::string name;
    std::string text;
    // This and the fields below are the values expected in DIAG_INIT_DATA after reading `text`.
    std::string tavro_dir;
    std::string symstore;
    bool proxy_enabled;
    std::string proxy;
};

// Takes the text by value because fmemopen() needs a writable pointer and the empty case has to be
// altered.
DIAG_INIT_DATA read_init_data(std::string text) {
    DIAG_INIT_DATA values;
    if (text.empty()) text.push_back('\0');  // a stream over no bytes is not portable
    // The size is passed explicitly, so a zero byte inside the text reaches the reader as data and
    // does not end the stream.
    FILE* f = fmemopen(&text[0], text.size(), "r");
    EXPECT_NE(f, nullptr);
    diagnostics_read_init_data(f, values);
    fclose(f);
    return values;
}

TEST(DiagnosticsInitData, ReadsTheNamedLinesOfAnyInput) {
    // The longest directory that fits the field of 1024 bytes together with its terminating zero;
    // one more character makes the value too long.
    const std::string dir1023(1023, 'd');
    // Chosen for the edge of the proxy field of 256 bytes: with ":1234" the text has 255
    // characters and fits, with ":65535" it has 256 and leaves no room for the terminating zero.
    const std::string name250(250, 'n');
    // Longer than the 4095 bytes kept of a line, so whatever follows it on the same line is out of
    // reach.
    const std::string long_junk(5000, 'j');
    // Has no port line on purpose: a row that adds none, or one with an invalid port, must end
    // with port 0.
    const std::string proxy_lines =
        "<use_http_proxy/>\n<http_server_name>proxy.example</http_server_name>\n";
    auto port_line = [](const std::string& port) {
        return "<http_server_port>" + port + "</http_server_port>\n";
    };
    // Some rows need a word. 0x1f90 is 8080, so the port is read with its base taken from the
    // prefix. A port of 2147483648 is one above the largest int and gives 0, not the nearest valid
    // value. With 4100 characters of value the closing tag lies past the kept 4095 bytes, so the
    // directory stays empty, yet the next line is read normally. The proxy line after the long
    // line counts too, and without a server name the text is just ":0".
    const InitDataCase cases[] = {
        {"full",
         "<app_init_data>\n<tavro_dir>/var/lib/tavro</tavro_dir>\n<symstore>http://s/</"
         "symstore>\n" +
             proxy_lines + port_line("80") +
             "<http_user_passwd>secret</http_user_passwd>\n</app_init_data>\n",
         "/var/lib/tavro", "http://s/", true, "proxy.example:80"},
        {"proxy not enabled",
         "<http_server_name>proxy.example</http_server_name>\n" + port_line("80"), "", "", false,
         ""},
        {"no port", proxy_lines, "", "", true, "proxy.example:0"},
        {"port in base 0", proxy_lines + port_line("0x1f90"), "", "", true, "proxy.example:8080"},
        {"largest int port", proxy_lines + port_line("2147483647"), "", "", true,
         "proxy.example:2147483647"},
        {"port above int", proxy_lines + port_line("2147483648"), "", "", true, "proxy.example:0"},
        {"port above long", proxy_lines + port_line("99999999999999999999"), "", "", true,
         "proxy.example:0"},
        {"port not a number", proxy_lines + port_line("80abc"), "", "", true, "proxy.example:0"},
        {"empty port", proxy_lines + port_line(""), "", "", true, "proxy.example:0"},
        {"later port wins", proxy_lines + port_line("81") + port_line("82"), "", "", true,
         "proxy.example:82"},
        {"proxy text too long",
         "<use_http_proxy/>\n<http_server_name>" + name250 + "</http_server_name>\n" +
             port_line("65535"),
         "", "", true, ""},
        {"proxy text just fits",
         "<use_http_proxy/>\n<http_server_name>" + name250 + "</http_server_name>\n" +
             port_line("1234"),
         "", "", true, name250 + ":1234"},
        {"after the end", "</app_init_data>\n<tavro_dir>/x</tavro_dir>\n", "", "", false, ""},
        {"element split over lines", "<tavro_dir>/a\n/b</tavro_dir>\n<symstore>s</symstore>\n", "",
         "s", false, ""},
        {"entities and blanks", "  <tavro_dir> /a&amp;b </tavro_dir>\r\n", "/a&b", "", false, ""},
        {"longest directory", "<tavro_dir>" + dir1023 + "</tavro_dir>\n", dir1023, "", false, ""},
        {"directory too long", "<tavro_dir>" + dir1023 + "d</tavro_dir>\n", "", "", false, ""},
        {"value past the 255th byte",
         std::string(300, ' ') + "<tavro_dir>/far</tavro_dir>\n" + proxy_lines +
             std::string(240, ' ') + port_line("8080"),
         "/far", "", true, "proxy.example:8080"},
        {"long line's head counts, its tail does not",
         "<symstore>x</symstore>" + long_junk + "<tavro_dir>/tail</tavro_dir>\n<use_http_proxy/>\n",
         "", "x", true, ":0"},
        {"value cut by the kept length",
         "<tavro_dir>" + std::string(4100, 'c') + "</tavro_dir>\n<symstore>next</symstore>\n", "",
         "next", false, ""},
        {"zero byte hides the rest of its line",
         std::string("<symstore>a") + '\0' + "b</symstore>\n<tavro_dir>/t</tavro_dir>\n", "/t", "",
         false, ""},
        {"no final line feed", "<tavro_dir>/end</tavro_dir>", "/end", "", false, ""},
        {"empty", "", "", "", false, ""},
    };
    for (const InitDataCase& c : cases) {
        DIAG_INIT_DATA v = read_init_data(c.text);
        EXPECT_EQ(std::string(v.tavro_dir), c.tavro_dir) << c.name;
        EXPECT_EQ(std::string(v.symstore), c.symstore) << c.name;
        EXPECT_EQ(v.proxy_enabled, c.proxy_enabled) << c.name;
        EXPECT_EQ(std::string(v.proxy), c.proxy) << c.name;
    }
}

TEST_F(DiagnosticsTest, InitDataValuesAreRemembered) {
    write_file(slot("init_data.xml"),
               "<app_init_data>\n<tavro_dir>/data</tavro_dir>\n<use_http_proxy/>\n"
               "<http_server_name>p.example</http_server_name>\n"
               "<http_server_port>3128</http_server_port>\n</app_init_data>\n");
    // Joins all five getters into one text, to be called inside the child after initialisation.
    // The values end with "|" plus the install directory, which is empty, so each expected text
    // stops at a bar.
    auto getters = [] {
        return std::string(diagnostics_get_tavro_dir()) + "|" + diagnostics_get_symstore() + "|" +
               diagnostics_get_proxy() + "|" + std::to_string(diagnostics_is_proxy_enabled()) +
               "|" + diagnostics_get_tavro_install_dir();
    };
    Child with_file = run([&] {
        // Flags of 0 still read the file, because this entry point adds DIAG_READ_INIT_DATA;
        // diagnostics_init() with 0 further down does not.
        int retval = tavro_init_diagnostics(0);
        std::string said = std::to_string(retval) + " " + getters();
        // The init data's symbol store was empty: the first one set stays.
        diagnostics_set_symstore("first");
        diagnostics_set_symstore("second");
        return said + " " + diagnostics_get_symstore();
    });
    EXPECT_EQ(with_file.said, "0 /data||p.example:3128|1| first");
    // Without the flag the file is not read.
    Child without_flag = run(
        [&] { return std::to_string(diagnostics_init(0, "stdout", "stderr")) + " " + getters(); });
    EXPECT_EQ(without_flag.said, "0 |||0|");
    // Without the file the initialisation must still return 0 and leave all values empty.
    unlink(slot("init_data.xml").c_str());
    Child without_file =
        run([&] { return std::to_string(tavro_init_diagnostics(0)) + " " + getters(); });
    EXPECT_EQ(without_file.said, "0 |||0|");
}

TEST_F(DiagnosticsTest, SymstoreIsCutTo255Characters) {
    Child child = run([] {
        // Must leave the store unset: had the null argument counted as a value, the next call
        // would be ignored. Neither call needs the module to be initialised.
        diagnostics_set_symstore(nullptr);
        // The temporary string is gone before the getter runs, so the module has to hold a copy of
        // its own.
        diagnostics_set_symstore(std::string(300, 's').c_str());
        return std::string(diagnostics_get_symstore());
    });
    EXPECT_EQ(child.said, std::string(255, 's'));
}

// ---- trace

// The messages of a log of trace lines, after checking each line's stamp:
// "[" asctime's form "]", 26 characters in all up to the year 9999.
std::vector<std::string> traced_messages(const std::string& log) {
    // Static, so the expression is compiled only once. The day may be padded with a blank, and
    // seconds up to 69 match, which leaves room for a leap second.
    static const std::regex stamp(
        "\\[(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\]");
    const std::string marker = " TRACE: ";
    std::vector<std::string> messages;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        std::string line =
            log.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Moves on before the line is judged, so the `continue` below cannot visit the same line
        // again.
        pos = end == std::string::npos ? log.size() : end + 1;
        // The length is tested first because compare() throws when its start lies past the end of
        // the string. A last line without a line feed counts as bad, since each trace must end its
        // line.
        if (end == std::string::npos || line.size() < 26 + marker.size() ||
            !std::regex_match(line.substr(0, 26), stamp) ||
            line.compare(26, marker.size(), marker) != 0) {
            // A malformed line becomes an entry of its own and not a failure here; the caller's
            // comparison then fails and shows the start of the line.
            messages.push_back("bad line: " + line.substr(0, 80));
            continue;
        }
        messages.push_back(line.substr(26 + marker.size()));
    }
    return messages;
}

TEST_F(DiagnosticsTest, TraceWritesOneDatedLineWhereTheFlagsSay) {
    using Messages = std::vector<std::string>;
    const std::string long_message(5000, 'm');
    // The standard flags send standard error to its file and the trace to standard error. The
    // second row redirects without a trace flag and expects silence, and the last one expects 5000
    // characters to be cut to 4095.
    struct Case {
        int flags;
        std::string message;
        Messages on_stderr;
        Messages on_stdout;
    } cases[] = {
        {DIAG_STANDARD_FLAGS, "hello 42", {"hello 42"}, {}},
        {DIAG_STDERR_TO_FILE, "hello 42", {}, {}},
        {DIAG_STDERR_TO_FILE | DIAG_TRACE_STDOUT, "hello 42", {}, {"hello 42"}},
        {DIAG_STDERR_TO_FILE | DIAG_TRACE_STDOUT | DIAG_TRACE_STDERR, "both", {"both"}, {"both"}},
        {DIAG_STANDARD_FLAGS, long_message, {long_message.substr(0, 4095)}, {}},
    };
    for (const Case& c : cases) {
        for (const char* name : {"stderr.txt", "stdout.txt"}) unlink(slot(name).c_str());
        Child child = run([&] {
            // Standard output is redirected in every row, so both logs exist to be read and a
            // trace on the wrong stream is caught.
            int retval = diagnostics_init(c.flags | DIAG_STDOUT_TO_FILE, "stdout", "stderr");
            tavro_trace("%s", c.message.c_str());
            // Any output of this call would turn up as a bad line in the messages compared below.
            tavro_info("never %d", 1);
            return std::to_string(retval);
        });
        EXPECT_EQ(child.said, "0") << flags_text(c.flags);
        EXPECT_EQ(traced_messages(read_file(slot("stderr.txt"))), c.on_stderr)
            << flags_text(c.flags);
        EXPECT_EQ(traced_messages(read_file(slot("stdout.txt"))), c.on_stdout)
            << flags_text(c.flags);
    }
}

// ---- rotation

// The tracked size starts at the log's size and grows by trace output: with
// a limit of 1000 bytes, 900 old bytes and a short trace line stay, a second
// line passes the limit.
TEST_F(DiagnosticsTest, TrackedSizeStartsAtTheOldSizeAndGrowsByTraceOutput) {
    const std::string old_log(900, 'x');
    write_file(slot("stderr.txt"), old_log);
    Child child = run([] {
        int init = tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        // Were these bytes counted, the size would be 1400 and the first cycle below would already
        // rotate.
        fputs(std::string(500, 'u').c_str(), stderr);  // untracked
        // The 0 leaves the limit of standard output alone; 1000 applies to standard error.
        diagnostics_set_max_file_sizes(0, 1000);
        // Exactly 26 characters of stamp, 8 of marker, 5 of message and a line feed: 40.
        tavro_trace("%s", "first");  // about 40 bytes: 940 in all
        int first = diagnostics_cycle_logs();
        bool rotated_early = exists("stderr.old");
        // Adds 26 + 8 + 60 + 1 = 95 bytes, which takes the tracked size from 940 to 1035, past the
        // limit of 1000.
        tavro_trace("%s", std::string(60, 's').c_str());
        int second = diagnostics_cycle_logs();
        fputs("after\n", stderr);
        return std::to_string(init) + " " + std::to_string(first) + " " +
               std::to_string(rotated_early) + " " + std::to_string(second);
    });
    EXPECT_EQ(child.said, "0 0 0 0");
    const std::string archive = read_file(slot("stderr.old"));
    // The archive is a copy of the whole file, so the 500 untracked bytes are in it as well, right
    // after the 900 old ones.
    EXPECT_EQ(archive.substr(0, 1400), old_log + std::string(500, 'u'));
    EXPECT_NE(archive.find(std::string(60, 's') + "\n"), std::string::npos);
    // Holds only what came after the rotation: the log was emptied and the stream still leads into
    // it.
    EXPECT_EQ(read_file(slot("stderr.txt")), "after\n");
    EXPECT_FALSE(exists(slot("stdout.old")));
}

TEST_F(DiagnosticsTest, RotationAtTheDefaultLimit) {
    // A log of exactly 2 MiB stays, because the limit must be exceeded and not just reached.
    struct Case {
        int flags;
        const char* log;
        const char* archive;
        double size;
        bool rotated;
    } cases[] = {
        {DIAG_STDERR_TO_FILE, "stderr.txt", "stderr.old", 3 * kMiB, true},
        {DIAG_STDOUT_TO_FILE, "stdout.txt", "stdout.old", 3 * kMiB, true},
        {DIAG_STDERR_TO_FILE, "stderr.txt", "stderr.old", 2 * kMiB, false},
        // An emptied log is not tracked.
        {DIAG_STDERR_TO_NEW_FILE, "stderr.txt", "stderr.old", 0, false},
    };
    for (const Case& c : cases) {
        for (const char* name : {"stderr.txt", "stderr.old", "stdout.txt", "stdout.old"}) {
            unlink(slot(name).c_str());
        }
        std::string old_log(static_cast<size_t>(c.size), 'o');
        write_file(slot(c.log), old_log);
        const bool to_stderr = c.flags & (DIAG_STDERR_TO_FILE | DIAG_STDERR_TO_NEW_FILE);
        Child child = run([&] {
            int init = diagnostics_init(c.flags, "stdout", "stderr");
            // Runs straight after initialisation with no trace in between, so the tracked size is
            // just the size found at redirection.
            int cycle = diagnostics_cycle_logs();
            fputs("after\n", to_stderr ? stderr : stdout);
            return std::to_string(init) + " " + std::to_string(cycle);
        });
        std::string label = std::string(c.log) + " " + std::to_string(c.size);
        EXPECT_EQ(child.said, "0 0") << label;
        ASSERT_EQ(exists(slot(c.archive)), c.rotated) << label;
        if (c.rotated) {
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
            EXPECT_TRUE(read_file(slot(c.archive)) == old_log) << label;
            EXPECT_EQ(read_file(slot(c.log)), "after\n") << label;
        } else if (c.size > 0) {
            // The 6 bytes are "after\n", appended to a log that was left in place.
            EXPECT_EQ(read_file(slot(c.log)).size(), old_log.size() + 6) << label;
        }
    }
}

TEST_F(DiagnosticsTest, RotationKeepsTheLogWhenItsArchiveCannotBeWritten) {
    write_file(slot("stderr.txt"), std::string(3 * 1024 * 1024, 'o'));
    // A folder where the archive should go cannot be opened as a file.
    ASSERT_EQ(mkdir(slot("stderr.old").c_str(), 0755), 0);
    Child child = run([] {
        tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        // The copy fails first, so its error is returned and the log is not emptied.
        int cycle = diagnostics_cycle_logs();
        fputs("after\n", stderr);
        return std::to_string(cycle);
    });
    EXPECT_EQ(child.said, std::to_string(ERR_FOPEN));
    // All 3145728 old bytes plus the 6 of "after\n": nothing was lost and standard error still
    // leads into the log.
    EXPECT_EQ(read_file(slot("stderr.txt")).size(), 3u * 1024 * 1024 + 6);
}

// ---- signals

// True when a line of the report's image list names `image`.
bool lists_image(const std::string& report, const std::string& image) {
    const std::string header = "\nLoaded images:\n";
    size_t pos = report.find(header);
    if (pos == std::string::npos) return false;
    // The list lasts as long as lines start with two blanks. `pos` may equal the report's length
    // here, which compare() accepts and treats as a mismatch, so the loop ends there too.
    for (pos += header.size(); report.compare(pos, 2, "  ") == 0;) {
        size_t end = report.find('\n', pos);
        if (end == std::string::npos) return false;
        if (report.substr(pos, end - pos).find(image) != std::string::npos) return true;
        pos = end + 1;
    }
    return false;
}

// The report's parts: a numbered frame line as the symbol lookup writes it,
// the image list, and the registers when the handler had a context.
void expect_crash_report(const std::string& text, bool with_registers, const std::string& label) {
    // In this expression a dot does not match a line feed, so frame 0 and its bracketed address
    // must share one line.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("\nBacktrace \\([0-9]+ frames\\):\n#0 .*\\[0x[0-9a-f]+\\]\n")))
        << label << "\n"
        << text;
    EXPECT_TRUE(lists_image(text, "lib_tests")) << label;
    // Compares presence with expectation, so registers that appear without a signal context fail
    // as much as missing ones.
    EXPECT_EQ(text.find("\nRegisters:\n") != std::string::npos, with_registers) << label;
}

TEST_F(DiagnosticsTest, FatalSignalsWriteTheirLineAReportAndEndWith193) {
    struct Case {
        const char* name;
        std::function<void()> crash;
        std::string line;
        bool with_registers;
        // A function name that must appear in the report, or null where the signal is raised
        // inside a library call and no function of this test marks the spot.
        const char* crash_site;
    } cases[] = {
        {"segv", [] { diag_test_touch_protected_page(); }, "SIGSEGV: segmentation violation", true,
         "diag_test_touch_protected_page"},
        {"abort", [] { abort(); }, "SIGABRT: abort called", true, nullptr},
        {"ill", [] { raise(SIGILL); }, "SIGILL: illegal instruction", true, nullptr},
        {"bus", [] { raise(SIGBUS); }, "SIGBUS: bus error", true, nullptr},
        {"sys", [] { raise(SIGSYS); }, "SIGSYS: system call given invalid argument", true, nullptr},
        // Called as a handler by the runtime: no context, so no registers.
        {"int", [] { tavro_catch_signal(SIGINT); }, "SIGINT: interrupt program", false, nullptr},
        {"unknown", [] { tavro_catch_signal(SIGUSR1); },
         "unknown signal " + std::to_string(SIGUSR1), false, nullptr},
    };
    for (const Case& c : cases) {
        // The standard flags append, and the checks below need the signal's line at the very start
        // of the log.
        unlink(slot("stderr.txt").c_str());
        Child child = run([&] {
            tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
            c.crash();
            // Reached only if the handler returns; the child would then exit with 0 and fail the
            // check for 193.
            return std::string("survived");
        });
        EXPECT_EQ(describe(child.status), "exit 193") << c.name;
        const std::string text = read_file(slot("stderr.txt"));
        EXPECT_EQ(text.substr(0, c.line.size() + 1), c.line + "\n") << c.name;
        expect_crash_report(text, c.with_registers, c.name);
        if (c.crash_site) {
            EXPECT_NE(text.find(c.crash_site), std::string::npos) << c.name << "\n" << text;
        }
        const std::string tail = "\nExiting...\n";
        // The size test comes first, since the subtraction would wrap around for a text shorter
        // than the tail.
        EXPECT_TRUE(text.size() > tail.size() &&
                    text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
            << c.name;
    }
}

TEST_F(DiagnosticsTest, SignalExitCodeCanBeChanged) {
    Child child = run([] {
        tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        // Set after the handlers are installed: the status is looked up when the signal arrives,
        // not when the handler is installed.
        set_signal_exit_code(42);
        diag_test_touch_protected_page();
        return std::string("survived");
    });
    EXPECT_EQ(describe(child.status), "exit 42");
}

TEST_F(DiagnosticsTest, HandlersOfANewThreadReportItsStackOverflow) {
    Child child = run([] {
        tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A small fixed stack makes the overflow quick and independent of the system's default
        // size.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        pthread_create(
            &thread, &attr,
            [](void*) -> void* {
                // Has to run on the new thread itself, because an alternate signal stack belongs
                // to one thread. Without it the handler would have no stack left to run on once
                // the recursion has used up the thread's own.
                diagnostics_thread_init();
                diag_test_recurse(diag_test_recursion_start);
                return nullptr;
            },
            nullptr);
        // Not expected to return, because the handler ends the whole process and not only the
        // thread.
        pthread_join(thread, nullptr);
        return std::string("survived");
    });
    EXPECT_EQ(describe(child.status), "exit 193");
    const std::string text = read_file(slot("stderr.txt"));
    // rfind() with position 0 can match only at the start, so this checks how the log begins.
    EXPECT_EQ(text.rfind("SIGSEGV: segmentation violation\n", 0), 0u) << text.substr(0, 300);
    expect_crash_report(text, true, "thread");
}

TEST_F(DiagnosticsTest, SigpipeAndSighupReturnAndTheProgramGoesOn) {
    Child child = run([] {
        tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        int fds[2];
        if (pipe(fds) != 0) return std::string("no pipe");
        // With the only reading end closed, the write below raises SIGPIPE.
        close(fds[0]);
        // Cleared so that EPIPE can come only from the write.
        errno = 0;
        ssize_t n = write(fds[1], "x", 1);
        std::string said = std::to_string(n) + " " + (errno == EPIPE ? "EPIPE" : strerror(errno));
        // Called directly because SIGHUP is not among the signals that initialisation installs a
        // handler for.
        tavro_catch_signal(SIGHUP);
        return said + " went on";
    });
    EXPECT_EQ(describe(child.status), "exit 0");
    EXPECT_EQ(child.said, "-1 EPIPE went on");
    // An exact match: neither signal may add a crash report or the exit line.
    EXPECT_EQ(read_file(slot("stderr.txt")),
              "SIGPIPE: write on a pipe with no reader\nSIGHUP: terminal line hangup\n");
}

// The type that the language allows a signal handler to write; the code outside the handler reads
// it after raise().
volatile sig_atomic_t handled_signal = 0;
void note_signal(int sig) { handled_signal = sig; }

std::string disposition_of(int sig) {
    struct sigaction a;
    if (sigaction(sig, nullptr, &a) != 0) return "?";
    // Asked first, because with SA_SIGINFO the three-argument handler is the one in force and
    // sa_handler must not be used.
    if (a.sa_flags & SA_SIGINFO) return "siginfo";
    if (a.sa_handler == SIG_IGN) return "ignored";
    if (a.sa_handler == SIG_DFL) return "default";
    return a.sa_handler == note_signal ? "ours" : "other";
}

TEST_F(DiagnosticsTest, IgnoredSignalsStayIgnoredUnlessForced) {
    Child child = run([] {
        std::string said;
        signal(SIGUSR2, SIG_IGN);
        tavro_set_signal_handler(SIGUSR2, note_signal);
        said += disposition_of(SIGUSR2);
        int forced = tavro_set_signal_handler_force(SIGUSR2, note_signal);
        // raise() returns only after the handler has run, so the value can be checked at once; a
        // signal still ignored would leave it at 0.
        raise(SIGUSR2);
        said += " " + std::to_string(forced) + " " + disposition_of(SIGUSR2) + " " +
                std::to_string(handled_signal == SIGUSR2);
        // A disposition that is not ignored is replaced, its mask and options kept.
        struct sigaction old;
        // SA_RESTART and SIGUSR1 in the mask serve as marks: both must still be there after the
        // handler has been replaced.
        memset(&old, 0, sizeof old);
        old.sa_handler = SIG_DFL;
        old.sa_flags = SA_RESTART;
        sigemptyset(&old.sa_mask);
        sigaddset(&old.sa_mask, SIGUSR1);
        sigaction(SIGHUP, &old, nullptr);
        tavro_set_signal_handler(SIGHUP, note_signal);
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        said += " " + disposition_of(SIGHUP) + " " +
                std::to_string((now.sa_flags & SA_RESTART) != 0) + " " +
                std::to_string(sigismember(&now.sa_mask, SIGUSR1));
        // The fatal-signal handlers obey the same rule.
        signal(SIGPIPE, SIG_IGN);
        // SIGPIPE is ignored before the module installs its handlers and must remain so, while
        // SIGSEGV, which was not ignored, gets the handler that receives the context.
        tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        said += " " + disposition_of(SIGPIPE) + " " + disposition_of(SIGSEGV);
        return said;
    });
    // In order: still ignored; the forced call's result 0, our handler, signal seen; on SIGHUP our
    // handler, option kept, mask kept; then SIGPIPE and SIGSEGV after initialisation.
    EXPECT_EQ(child.said, "ignored 0 ours 1 ours 1 1 ignored siginfo");
}

}  // namespace
