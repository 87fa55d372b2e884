/*
 * Checks the small utilities one group at a time: clocks and sleeps, time stamps, string editing,
 * bounded copies, file reading and numbers. The time hooks are one process-wide setting, so a test
 * that installs a fake clock has to remove it again, in the fixture's teardown or in its own body,
 * or later tests would run on made-up time. The time stamp fixture does the same with the TZ
 * variable. Many of the string and file tests walk a table of inputs and expected results, and
 * print the input when a case fails.
 */
#include "util.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using namespace test_support;

// A fake clock: sleeps only advance it, and every sleep is recorded as
// ("s", seconds) or ("us", microseconds).
struct FakeClock {
    // The hooks are plain function pointers without a context argument, so the clock's state has
    // to be static. It therefore outlives each test and must be reset before the next.
    static double now;
    static std::vector<std::pair<std::string, double>> sleeps;
    // Fraction of each second sleep that actually passes, as when a signal
    // cuts the sleep short.
    static double second_sleep_share;

    static double get_now() { return now; }
    static void sleep_s(unsigned seconds) {
        sleeps.emplace_back("s", seconds);
        now += seconds * second_sleep_share;
    }
    static void sleep_us(long usec) {
        sleeps.emplace_back("us", static_cast<double>(usec));
        // Moving the clock forward is what lets tavro_sleep() finish: it reads the clock again
        // after each sleep to work out what is left.
        now += usec / 1e6;
    }
};
double FakeClock::now;
std::vector<std::pair<std::string, double>> FakeClock::sleeps;
double FakeClock::second_sleep_share;

class UtilSleepTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::now = 1000000.0;
        FakeClock::sleeps.clear();
        FakeClock::second_sleep_share = 1.0;
        // The fourth member, monotonic, is left null, so tavro_monotonic_time() follows get_now as
        // well and one variable drives both clocks.
        TAVRO_TIME_HOOKS hooks = {FakeClock::get_now, FakeClock::sleep_s, FakeClock::sleep_us};
        tavro_set_time_hooks(&hooks);
    }
    void TearDown() override { tavro_set_time_hooks(nullptr); }
};

// The end time is set 10 ms early, at start + 0.49. After 500000 microseconds the remainder is
// -0.01, so the loop stops after a single sleep.
TEST_F(UtilSleepTest, HalfSecondIsOneMicrosecondSleep) {
    tavro_sleep(0.5);
    ASSERT_EQ(FakeClock::sleeps.size(), 1u);
    EXPECT_EQ(FakeClock::sleeps[0].first, "us");
    EXPECT_EQ(FakeClock::sleeps[0].second, 500000);
}

// The first sleep uses the full request, floor(2.3) = 2 seconds. The remainder is then measured
// against the end time, which is 10 ms early: 2.29 - 2 = 0.29 s, hence 290000 and not 300000. The
// tolerance covers the truncation to whole microseconds.
TEST_F(UtilSleepTest, WholeSecondsThenMicroseconds) {
    tavro_sleep(2.3);
    ASSERT_EQ(FakeClock::sleeps.size(), 2u);
    EXPECT_EQ(FakeClock::sleeps[0].first, "s");
    EXPECT_EQ(FakeClock::sleeps[0].second, 2);
    EXPECT_EQ(FakeClock::sleeps[1].first, "us");
    EXPECT_NEAR(FakeClock::sleeps[1].second, 290000, 2);
}

TEST_F(UtilSleepTest, ZeroNegativeAndNanDoNotSleep) {
    for (double d : {0.0, -1.0, -0.001, std::nan("")}) {
        FakeClock::sleeps.clear();
        tavro_sleep(d);
        EXPECT_TRUE(FakeClock::sleeps.empty()) << d;
    }
}

// The wall clock set back an hour during a sleep (a time correction) must
// not make the sleep an hour longer: the made-up part runs on the
// monotonic clock.
namespace steady {
double wall = 0, mono = 0;
int sleeps = 0;
double get_wall() { return wall; }
double get_mono() { return mono; }
void sleep_s(unsigned s) {
    ++sleeps;
    mono += s;
    // Only the first sleep sets the wall clock back: a 2 s sleep moves it by 2 - 3600 = -3598 s
    // while the monotonic clock gains 2 s.
    wall += s - (sleeps == 1 ? 3600.0 : 0.0);
}
void sleep_us(long us) {
    ++sleeps;
    mono += us / 1e6;
    wall += us / 1e6;
}
}  // namespace steady

TEST_F(UtilSleepTest, WallClockSetBackDoesNotStretchTheSleep) {
    steady::wall = 1.0e9;
    steady::mono = 500;
    TAVRO_TIME_HOOKS hooks = {steady::get_wall, steady::sleep_s, steady::sleep_us,
                              steady::get_mono};
    // Replaces the hooks that SetUp installed; TearDown still removes these.
    tavro_set_time_hooks(&hooks);
    tavro_sleep(2);
    // The end is 500 + 1.99 and one sleep brings the monotonic clock to 502, so nothing is left.
    // Measured on the wall clock, 3599.99 s would seem to remain and more sleeps would follow.
    EXPECT_NEAR(steady::mono - 500, 2, 0.011);
    EXPECT_EQ(steady::sleeps, 1);
}

TEST_F(UtilSleepTest, CutShortSleepIsMadeUp) {
    FakeClock::second_sleep_share = 0.5;  // each second sleep passes half its time
    double start = FakeClock::now;
    tavro_sleep(4);
    // 4 s asked: 4 -> 2 s passed, 1.99 left -> 1 s asked, 0.5 passed, 1.49
    // left -> 1 s asked, 0.5 passed, 0.99 left -> microseconds to the end.
    EXPECT_GE(FakeClock::now - start, 4 - 0.01 - 1e-6);
    // The time that passes adds up to 2 + 0.5 + 0.5 + 0.99 = 3.99 s, the early end time, so the
    // total stays below the 4 s asked for.
    EXPECT_LE(FakeClock::now - start, 4.0);
    ASSERT_GE(FakeClock::sleeps.size(), 4u);
    EXPECT_EQ(FakeClock::sleeps[0], std::make_pair(std::string("s"), 4.0));
    EXPECT_EQ(FakeClock::sleeps[1], std::make_pair(std::string("s"), 1.0));
    EXPECT_EQ(FakeClock::sleeps[2], std::make_pair(std::string("s"), 1.0));
    EXPECT_EQ(FakeClock::sleeps[3].first, "us");
    EXPECT_NEAR(FakeClock::sleeps[3].second, 990000, 2);
    for (size_t i = 4; i < FakeClock::sleeps.size(); i++) {
        EXPECT_EQ(FakeClock::sleeps[i].first, "us");
        EXPECT_LE(FakeClock::sleeps[i].second, 2);  // rounding crumbs only
    }
}

TEST_F(UtilSleepTest, DtimeAndDdayUseTheClock) {
    // The quarter second is exact in binary, so the sums and the fmod() in dday() carry no
    // rounding error and can be compared for equality.
    FakeClock::now = 3 * 86400 + 4000.25;
    EXPECT_EQ(dtime(), 3 * 86400 + 4000.25);
    EXPECT_EQ(dday(), 3 * 86400);
}

TEST(UtilClockTest, RealClockIsRestored) {
    // A lambda without captures converts to the plain function pointer that the hook needs.
    TAVRO_TIME_HOOKS hooks = {[] { return 5.0; }, nullptr, nullptr};
    tavro_set_time_hooks(&hooks);
    EXPECT_EQ(dtime(), 5.0);
    tavro_set_time_hooks(nullptr);
    EXPECT_NEAR(dtime(), static_cast<double>(time(nullptr)), 2);
    double d = dday();
    EXPECT_EQ(fmod(d, 86400), 0);
    EXPECT_LE(dtime() - d, 86400);
}

// The monotonic clock follows its own hook, else the wall-clock hook, else
// the system's monotonic clock, which is unaffected by the wall-clock hook
// being removed and never runs backwards.
TEST(UtilClockTest, MonotonicClockFollowsItsHooks) {
    TAVRO_TIME_HOOKS wall_only = {[] { return 7.0; }, nullptr, nullptr};
    tavro_set_time_hooks(&wall_only);
    EXPECT_EQ(tavro_monotonic_time(), 7.0);
    // The monotonic hook is the last member, after the two sleeps, so both sleeps have to be
    // written out as null to reach it.
    TAVRO_TIME_HOOKS both = {[] { return 7.0; }, nullptr, nullptr, [] { return 11.0; }};
    tavro_set_time_hooks(&both);
    EXPECT_EQ(tavro_monotonic_time(), 11.0);
    EXPECT_EQ(dtime(), 7.0);
    tavro_set_time_hooks(nullptr);
    double a = tavro_monotonic_time();
    double b = tavro_monotonic_time();
    EXPECT_NE(a, 7.0);
    EXPECT_NE(a, 11.0);
    // Two readings in quick succession may be equal, so only a step backwards fails.
    EXPECT_LE(a, b);
}

// An empty body is enough: having a handler at all keeps SIGALRM from ending the process, which is
// its default action, and makes it interrupt the sleep.
void count_alarm(int) {}

// The real sleeps run under a 0.1 s interval signal in the product; here a
// faster one interrupts them many times over.
TEST(UtilClockTest, RealSleepSurvivesSignals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count_alarm;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction old_sa;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old_sa), 0);
    // First expiry and interval are both 5000 microseconds, so a sleep of 1.2 s is interrupted
    // some 240 times. The handler has to be in place before the timer starts.
    struct itimerval timer = {{0, 5000}, {0, 5000}};
    struct itimerval old_timer;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, &old_timer), 0);

    double start = dtime();
    tavro_sleep(1.2);
    double elapsed = dtime() - start;

    struct itimerval off = {{0, 0}, {0, 0}};
    // The timer stops before the old handler returns; a late alarm could otherwise meet the
    // default action and end the test program.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_sa, nullptr);
    // Only a lower bound is checked, since a busy machine may wake the process late. The 0.01 is
    // the margin by which tavro_sleep() may end early.
    EXPECT_GE(elapsed, 1.2 - 0.01);
}

TEST(UtilClockTest, ProcessCpuTime) {
    // Volatile keeps the compiler from dropping the loop, whose result is otherwise unused.
    volatile double x = 0;
    double cpu = -1;
    // Processor time may be counted in coarse steps and still read 0 after one round, so the work
    // repeats until it shows, at most 100 times.
    for (int round = 0; round < 100 && cpu <= 0; round++) {
        for (int i = 0; i < 2000000; i++) x = x + std::sqrt(static_cast<double>(i));
        ASSERT_EQ(tavro_calling_thread_cpu_time(cpu), 0);
    }
    EXPECT_GT(cpu, 0);
}

// Time stamps in a fixed zone, whatever the machine's zone is.
class UtilTimeStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The value is copied because setenv() below may invalidate the pointer that getenv()
        // returned. had_tz_ keeps an unset variable apart from an empty one, so that TearDown can
        // restore either.
        if (tz) old_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        // localtime_r() need not look at TZ again by itself, so the change is applied explicitly,
        // here and after the restore.
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(UtilTimeStringTest, TimeToString) {
    EXPECT_STREQ(time_to_string(0), "---");
    EXPECT_STREQ(time_to_string(1000000000.9), "09-Sep-2001 01:46:40");
    // 31536000 is 365 days, which leads to the start of 1971, and 3661 is one hour, one minute and
    // one second.
    EXPECT_STREQ(time_to_string(31536000 + 3661), "01-Jan-1971 01:01:01");
    // Beyond 2^31 seconds, where a 32-bit time_t ends.
    EXPECT_STREQ(time_to_string(4102444800.0 + 3661), "01-Jan-2100 01:01:01");
}

TEST_F(UtilTimeStringTest, PrecisionTimeToString) {
    const struct {
        double t;
        const char* expected;
    } cases[] = {
        {1000000000.25, "2001-09-09 01:46:40.2500"},
        {1000000000.0, "2001-09-09 01:46:40.0000"},
        // Cut, not rounded: never five digits, never the next second.
        {1000000000.99995, "2001-09-09 01:46:40.9999"},
        {std::nextafter(1.0, 0.0), "1970-01-01 00:00:00.9999"},
        {4102444800.5, "2100-01-01 00:00:00.5000"},  // beyond a 32-bit time_t
        // Before the epoch the fraction counts up from the earlier second...
        {-0.25, "1969-12-31 23:59:59.7500"},
        // ...and a fraction that rounds to a whole second carries into it.
        {-1e-20, "1970-01-01 00:00:00.0000"},
    };
    // In the last case floor(-1e-20) is -1 and the difference rounds to exactly 1.0, which gives
    // 10000 ten-thousandths; the carry then moves the second from -1 to 0.
    for (const auto& c : cases) {
        EXPECT_STREQ(precision_time_to_string(c.t), c.expected) << c.t;
    }
}

TEST(UtilStringTest, StripWhitespace) {
    // The literals with \xa0\x85 are split before "abc" because a hex escape takes in every hex
    // digit that follows, and a, b and c are hex digits.
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        // clang-format off
        {"  abc \t\n", "abc"},
        {"     ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\v\f\r x y\r\n", "x y"},
        // Bytes of 128 and above are text, whatever the locale says.
        {"\xa0\x85" "abc\xa0", "\xa0\x85" "abc\xa0"},
        {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
        // clang-format on
    };
    // Both overloads run on the same table, so they cannot drift apart unnoticed.
    for (const auto& c : cases) {
        char buf[64];
        safe_strcpy(buf, c.input);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.expected) << '"' << c.input << '"';
        std::string s = c.input;
        strip_whitespace(s);
        EXPECT_EQ(s, c.expected) << '"' << c.input << '"';
    }
}

TEST(UtilStringTest, StrcpyOverlapShiftsLeft) {
    char buf[] = "abcdefgh";
    // Source and destination overlap, which strcpy() does not allow; the forward byte copy reads
    // each byte before overwriting it.
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ(buf, "defgh");
    strcpy_overlap(buf + 1, buf + 2);
    EXPECT_STREQ(buf, "dfgh");
}

TEST(UtilStringTest, StringSubstitute) {
    // The check refuses when j + replacement length >= out_len - 1. For "a%sb" in 5 bytes, 0 + 3
    // is below 4 and the "a" is copied, then 1 + 3 reaches 4 and the result is cut to "a".
    const struct {
        const char* haystack;
        int out_len;
        const char* needle;
        const char* replacement;
        int expected_rc;
        const char* expected;
    } cases[] = {
        {"a%sb", 16, "%s", "abc", 0, "aabcb"},
        {"a%sb", 5, "%s", "abc", ERR_BUFFER_OVERFLOW, "a"},
        {"%s%s", 16, "%s", "", 0, ""},
        {"x %s y %s", 32, "%s", "<>", 0, "x <> y <>"},
        {"no match", 16, "%s", "abc", 0, "no match"},
        {"", 1, "%s", "", 0, ""},
        {"ab", 1, "%s", "", ERR_BUFFER_OVERFLOW, ""},
        // The room check counts the replacement even when none is made.
        {"abcd", 6, "%s", "xyz", ERR_BUFFER_OVERFLOW, "ab"},
        {"abc", 16, "", "x", 0, "abc"},
        {"%%s", 16, "%s", "1", 0, "%1"},
    };
    for (const auto& c : cases) {
        char out[64];
        memset(out, 'Z', sizeof(out));
        int rc = string_substitute(c.haystack, out, c.out_len, c.needle, c.replacement);
        EXPECT_EQ(rc, c.expected_rc) << c.haystack << " in " << c.out_len;
        EXPECT_STREQ(out, c.expected) << c.haystack << " in " << c.out_len;
        // The buffer was filled with 'Z', so a changed byte just past out_len reveals an overrun.
        EXPECT_EQ(out[c.out_len], 'Z') << "wrote past out_len: " << c.haystack;
    }
}

TEST(UtilStringTest, Split) {
    using V = std::vector<std::string>;
    const struct {
        const char* input;
        V expected;
    } cases[] = {
        {"a,b,c", V{"a", "b", "c"}}, {"a,,b,", V{"a", "", "b"}}, {"", V{}}, {",", V{""}},
        {",a", V{"", "a"}},          {"abc", V{"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split(c.input, ','), c.expected) << '"' << c.input << '"';
    }
}

TEST(UtilStringTest, BoundedCopies) {
    char buf[8];
    memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(tavro_strlcpy(buf, "hello", 3), 5u);
    EXPECT_STREQ(buf, "he");
    EXPECT_EQ(buf[3], 'Z');
    EXPECT_EQ(tavro_strlcpy(buf, "hello", 0), 5u);
    EXPECT_STREQ(buf, "he");  // size 0 writes nothing

    EXPECT_EQ(tavro_strlcpy(buf, "ab", sizeof(buf)), 2u);
    // Two bytes are in use, so 5 - 2 = 3 remain: "cd" and the zero. The result is the full length
    // wanted, 2 + 4 = 6, and a value of at least the size tells the caller that the text was cut.
    EXPECT_EQ(tavro_strlcat(buf, "cdef", 5), 6u);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(tavro_strlcat(buf, "xyz", 3), 3u + 3u);  // no zero within 3 bytes
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(tavro_strlcat(buf, "ef", sizeof(buf)), 6u);
    EXPECT_STREQ(buf, "abcdef");

    char small[4];
    // The template takes the size 4 from the array type, so three characters and the zero fit.
    safe_strcpy(small, "overlong");
    EXPECT_STREQ(small, "ove");
}

class UtilFileTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running without its directory.
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    TempDir dir_{"util_test"};
};

TEST_F(UtilFileTest, ReadFileMallocWholeHeadAndTail) {
    std::string path = write_file(dir_.path("ten"), "0123456789");
    const struct {
        unsigned long max_len;
        bool tail;
        const char* expected;
    } cases[] = {
        {0, false, "0123456789"}, {0, true, "0123456789"},  {4, true, "6789"}, {4, false, "0123"},
        {10, true, "0123456789"}, {20, true, "0123456789"}, {1, true, "9"},
    };
    // With max_len 4 and tail set, the read starts at offset 10 - 4 = 6. A limit equal to or above
    // the size leaves the whole file.
    for (const auto& c : cases) {
        char* buf = nullptr;
        ASSERT_EQ(read_file_malloc(path.c_str(), buf, c.max_len, c.tail), 0) << c.max_len;
        EXPECT_STREQ(buf, c.expected) << c.max_len << " tail " << c.tail;
        free(buf);
    }
}

TEST_F(UtilFileTest, ReadFileErrors) {
    char* buf = nullptr;
    std::string missing = dir_.path("missing");
    EXPECT_EQ(read_file_malloc(missing.c_str(), buf), ERR_NOT_FOUND);
    // The old text shows that the string is cleared even when the read fails.
    std::string s = "stale";
    EXPECT_EQ(read_file_string(missing.c_str(), s), ERR_NOT_FOUND);
    EXPECT_EQ(s, "");
    // A directory opens on this platform but cannot be read.
    EXPECT_EQ(read_file_malloc(dir_.path().c_str(), buf), ERR_FREAD);
}

TEST_F(UtilFileTest, ReadFileUnreadableIsFopenError) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
    std::string path = write_file(dir_.path("secret"), "x");
    // stat() needs no read permission on the file itself, so it still succeeds and the failure
    // comes from fopen().
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    char* buf = nullptr;
    EXPECT_EQ(read_file_malloc(path.c_str(), buf), ERR_FOPEN);
}

TEST_F(UtilFileTest, ReadFileStringStopsAtZeroByte) {
    // The length is given because building the string from the literal alone would stop at the
    // inner zero.
    std::string path = write_file(dir_.path("nul"), std::string("ab\0cd", 5));
    std::string s;
    ASSERT_EQ(read_file_string(path.c_str(), s), 0);
    EXPECT_EQ(s, "ab");
    std::string empty_path = write_file(dir_.path("empty"), "");
    // An empty file also reports size 0 and so takes the path for unsized files, where the first
    // read returns nothing and the result is an empty text.
    ASSERT_EQ(read_file_string(empty_path.c_str(), s), 0);
    EXPECT_EQ(s, "");
}

// Pseudo-files report a size of 0 but have content.
TEST_F(UtilFileTest, ReadFileOfUnsizedPseudoFile) {
    std::string s;
    ASSERT_EQ(read_file_string("/proc/self/status", s), 0);
    EXPECT_NE(s.find("Pid:"), std::string::npos);
    ASSERT_EQ(read_file_string("/proc/self/status", s, 5, false), 0);
    EXPECT_EQ(s, "Name:");
    // The size is unknown, so the tail is found by reading to the end and keeping the last 3
    // bytes; the file's closing line feed must be among them.
    ASSERT_EQ(read_file_string("/proc/self/status", s, 3, true), 0);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.back(), '\n');
}

TEST(UtilNumberTest, IsFinite) {
    EXPECT_TRUE(tavro_is_finite(0));
    EXPECT_TRUE(tavro_is_finite(-1e300));
    EXPECT_FALSE(tavro_is_finite(INFINITY));
    EXPECT_FALSE(tavro_is_finite(-INFINITY));
    EXPECT_FALSE(tavro_is_finite(std::nan("")));
}

// The death test runs the call in a child process, so the abort does not end the test program.
TEST(UtilNumberTest, CrashAborts) { EXPECT_DEATH(tavro_crash(), ""); }

}  // namespace
