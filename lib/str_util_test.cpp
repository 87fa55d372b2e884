/*
 * Checks the string utilities mostly with tables of inputs and expected results, each run through
 * one loop that names the failing row. Bounds are checked with guard bytes behind the buffers, and
 * the processor time against the calling thread's own clock. Some tests touch state of the whole
 * process: the time zone, which is put back afterwards, and the sequence of rand() together with
 * the deviate cached in rand_normal(), which can carry over from one test to the next.
 */
#include "str_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "util.h"

namespace {

// The failing rows stop at different points. Values up to 10 end the line at field 13, so no tick
// count follows; up to 11 there is only the first count; the row with 12 has enough fields but no
// closing parenthesis to count from.
TEST(StrUtilTest, ParseProcStatTicks) {
    const struct {
        const char* line;
        bool ok;
        unsigned long long utime, stime;
    } cases[] = {
        {"1234 (bash) S 1 1234 1234 34816 1234 4194560 1402 0 0 0 150 25 0 0 20 0 1\n", true, 150,
         25},
        // A command name with blanks and a parenthesis of its own.
        {"42 (a b) c) R 1 42 42 0 -1 4194304 10 0 0 0 7 3 0 0 20 0 1\n", true, 7, 3},
        {"42 (x) R 1 2 3 4 5 6 7 8 9 10", false, 0, 0},
        {"42 (x) R 1 2 3 4 5 6 7 8 9 10 11", false, 0, 0},
        {"42 x R 1 2 3 4 5 6 7 8 9 10 11 12", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        unsigned long long utime = 0, stime = 0;
        ASSERT_EQ(parse_proc_stat_ticks(c.line, utime, stime), c.ok) << c.line;
        // The outputs are compared only after success, since a failed parse promises nothing about
        // them.
        if (c.ok) {
            EXPECT_EQ(utime, c.utime) << c.line;
            EXPECT_EQ(stime, c.stime) << c.line;
        }
    }
}

TEST(StrUtilTest, LinuxCpuTimeOfThisProcess) {
    // volatile keeps the compiler from dropping the loop, whose only purpose is to use processor
    // time.
    volatile double x = 0;
    double own = 0;
    while (own < 0.2) {
        for (int i = 0; i < 1000000; i++) x = x + std::sqrt(static_cast<double>(i));
        // A failing clock call ends the test here, where a plain check would let the loop go on
        // with a time that may never reach 0.2.
        ASSERT_EQ(tavro_calling_thread_cpu_time(own), 0);
    }
    double from_proc = linux_cpu_time(getpid());
    EXPECT_GT(from_proc, 0.1);
    // One figure covers the whole process in clock ticks, the other this thread alone, so they
    // agree only roughly, and only while the other threads use little time.
    EXPECT_NEAR(from_proc, own, 0.1);
    EXPECT_EQ(linux_cpu_time(INT_MAX), 0);  // no such process
}

// The rows sit on both sides of each change of form: 59 and 60, 3599 and 3600, 86399 and 86400.
// 59.9 shows that the fraction is cut and not rounded, and 7322 seconds are 2 h 2 min 2 s on top
// of ten days.
TEST(StrUtilTest, TimediffFormat) {
    const struct {
        double diff;
        const char* expected;
    } cases[] = {
        // clang-format off
        {0, "00:00:00"},          {59, "00:00:59"},          {59.9, "00:00:59"},
        {60, "00:01:00"},         {3599, "00:59:59"},        {3600, "01:00:00"},
        {86399, "23:59:59"},      {86400, "1 days 00:00:00"}, {90061, "1 days 01:01:01"},
        {864000 + 7322, "10 days 02:02:02"},
        // clang-format on
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timediff_format(c.diff), c.expected) << c.diff;
    }
}

TEST(StrUtilTest, MysqlTimestampInLocalTime) {
    const char* tz = getenv("TZ");
    // Copied because setenv below may invalidate the text that getenv returned; later tz serves
    // only to tell a set variable from a missing one.
    std::string old_tz = tz ? tz : "";
    setenv("TZ", "UTC0", 1);
    // localtime_r need not look at TZ again by itself, so each change is followed by tzset().
    tzset();
    char buf[MYSQL_TIMESTAMP_LEN];
    // The fraction .7 must not move the result to the next second.
    mysql_timestamp(1000000000.7, buf);
    EXPECT_STREQ(buf, "20010909014640");
    setenv("TZ", "EST5", 1);  // five hours behind
    tzset();
    mysql_timestamp(1000000000, buf);
    // 01:46:40 less five hours falls on the evening before, so the date changes as well.
    EXPECT_STREQ(buf, "20010908204640");
    if (tz) {
        setenv("TZ", old_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// 59.999 must stay at 59s99 and not round up to a full minute, and 360000 seconds stay 100 hours
// because the hours are never turned into days.
TEST(StrUtilTest, SecsToHmsf) {
    const struct {
        double secs;
        const char* expected;
    } cases[] = {
        {0, "0h00m00s00"},        {3725.5, "1h02m05s50"}, {59.999, "0h00m59s99"},
        {360000, "100h00m00s00"}, {-5, "0h00m00s00"},
    };
    for (const auto& c : cases) {
        char buf[SECS_TO_HMSF_LEN];
        secs_to_hmsf(c.secs, buf);
        EXPECT_STREQ(buf, c.expected) << c.secs;
    }
}

// The same duration is run with different smallest units. For 2 h 3 min 4.5 s the rest moves into
// the last unit: 4.5 / 60 makes 3.08 min, and 3.075 / 60 makes 2.05 hr. 400 days are 1.095 years,
// or one year of 365.25 days and 34.75 days. Unit 5 lies above years and gives an empty text.
TEST(StrUtilTest, NdaysToString) {
    const double hms = (2 * 3600 + 3 * 60 + 4.5) / 86400.0;  // 2 h 3 min 4.5 s
    const struct {
        double days;
        int smallest_unit;
        const char* expected;
    } cases[] = {
        {1.5, 0, "1 days 12 hr 0.00 sec "},
        {1.5, 3, "1.50 days "},
        {1.0, 3, "1.00 day "},
        {0.5, 3, "0.50 day "},
        {1.5, -1, "1 days 12 hr "},
        {400, 4, "1.095 yr "},
        {400, 3, "1 yr 34.75 days "},
        {hms, 0, "2 hr 3 min 4.50 sec "},
        {hms, 1, "2 hr 3.08 min "},
        {hms, 2, "2.05 hr "},
        {hms, -1, "2 hr 3 min 4 sec "},
        {0, 0, "0.00 sec "},
        {1.5, 5, ""},
    };
    for (const auto& c : cases) {
        char buf[NDAYS_STRING_LEN];
        ASSERT_EQ(ndays_to_string(c.days, c.smallest_unit, buf), 0) << c.days;
        EXPECT_STREQ(buf, c.expected) << c.days << " unit " << c.smallest_unit;
    }
}

TEST(StrUtilTest, NdaysToStringRefusesAndCuts) {
    char buf[NDAYS_STRING_LEN] = "untouched";
    // -1e-9 shows that even the smallest step below zero is refused and not taken for 0.
    for (double bad : {-1.0, -1e-9, std::nan(""), static_cast<double>(INFINITY)}) {
        EXPECT_EQ(ndays_to_string(bad, 0, buf), ERR_NULL) << bad;
    }
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(ndays_to_string(1.5, 0, nullptr), ERR_NULL);

    // One byte more than the length passed, as a guard. "1 days " and its zero fill the 8 bytes
    // exactly, so the hours are dropped and the ninth byte must keep its Z.
    char small[9];
    memset(small, 'Z', sizeof(small));
    ASSERT_EQ(ndays_to_string(1.5, 0, small, 8), 0);
    EXPECT_STREQ(small, "1 days ");
    EXPECT_EQ(small[8], 'Z');
    // Far more years than an int holds are still written in full.
    ASSERT_EQ(ndays_to_string(365.25 * 1e12, 3, buf), 0);
    // The days are written although they are zero, because they are the smallest unit asked for.
    EXPECT_STREQ(buf, "1000000000000 yr 0.00 day ");
}

// 1023 and 1024 sit on either side of the first unit, and 2048 TB stays in TB as no larger unit
// exists. With a total the unit follows the total alone, so 3 MB of 2 GB shows as 0.00 and 5 GB of
// 1 MB as 5120.00.
TEST(StrUtilTest, NbytesToString) {
    const double KB = 1024, MB = KB * 1024, GB = MB * 1024, TB = GB * 1024;
    const struct {
        double nbytes, total;
        const char* expected;
    } cases[] = {
        {1536, 0, "1.50 KB"},
        {512, 2048, "0.50/2.00 KB"},
        {100, 0, "100 bytes"},
        {0, 0, "0 bytes"},
        {100, 500, "100/500 bytes"},
        {1023, 0, "1023 bytes"},
        {1024, 0, "1.00 KB"},
        {MB, 0, "1.00 MB"},
        {1.5 * GB, 0, "1.50 GB"},
        {2 * TB, 0, "2.00 TB"},
        {2048 * TB, 0, "2048.00 TB"},
        {3 * MB, 2 * GB, "0.00/2.00 GB"},
        {5 * GB, MB, "5120.00/1.00 MB"},
    };
    for (const auto& c : cases) {
        char buf[64];
        nbytes_to_string(c.nbytes, c.total, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.expected) << c.nbytes << "/" << c.total;
    }
    char small[5];
    memset(small, 'Z', sizeof(small));
    nbytes_to_string(1536, 0, small, 4);
    // Four bytes hold three characters of "1.50 KB" and the zero; the fifth is the guard.
    EXPECT_STREQ(small, "1.5");
    EXPECT_EQ(small[4], 'Z');
}

// The two markers are removed independently, so a lone closing one disappears as well, while _(
// without a quote is no marker and stays.
TEST(StrUtilTest, StripTranslation) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"_(\"Hello\")", "Hello"},      {"say _(\"a\") and _(\"b\")!", "say a and b!"},
        {"plain text", "plain text"},   {"end\")", "end"},
        {"_(no quote)", "_(no quote)"}, {"", ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        safe_strcpy(buf, c.input);
        strip_translation(buf);
        EXPECT_STREQ(buf, c.expected) << c.input;
    }
}

TEST(StrUtilTest, LfTerminate) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"abc", "abc\n"},
        {"", "\n"},
        {"abc\n", "abc\n"},
        {"a\nb", "a\nb\n"},
    };
    for (const auto& c : cases) {
        // The text must come from malloc, as strdup provides, because lf_terminate() may call
        // realloc on it. The result replaces s, and that pointer is the one to free.
        char* s = strdup(c.input);
        s = lf_terminate(s);
        EXPECT_STREQ(s, c.expected) << c.input;
        free(s);
    }
    EXPECT_EQ(lf_terminate(nullptr), nullptr);
}

// A segment runs from its opening bracket to the first closing one, so "[a[b][c]" splits into
// "[a[b]" and "[c]". With two TAVRO segments the later one is kept.
TEST(StrUtilTest, ParseSerialnum) {
    const struct {
        const char* serialnum;
        const char *tavro, *vbox, *other;
    } cases[] = {
        {"[TAVRO|7.2|x86][vbox|6.1.2][CUDA|GTX][INTEL|gpu]", "[TAVRO|7.2|x86]", "[vbox|6.1.2]",
         "[CUDA|GTX][INTEL|gpu]"},
        {"no brackets [TAVRO]", "", "", ""},
        {"", "", "", ""},
        {"[a]x[TAVRO]", "", "", "[a]"},  // stops where no '[' follows
        {"[a][TAVRO", "", "", "[a]"},    // stops where no ']' is left
        {"[TAVRO 1][TAVRO 2]", "[TAVRO 2]", "", ""},
        {"[TAVRO with vbox][vbox]", "[TAVRO with vbox]", "[vbox]", ""},
        {"[][x]", "", "", "[][x]"},
        {"[a[b][c]", "", "", "[a[b][c]"},
    };
    for (const auto& c : cases) {
        // Old contents in each buffer show that the function empties the outputs, even when the
        // input has no segments at all.
        char tavro[PARSE_SERIALNUM_PART_LEN] = "stale";
        char vbox[PARSE_SERIALNUM_PART_LEN] = "stale";
        char other[PARSE_SERIALNUM_PART_LEN] = "stale";
        parse_serialnum(c.serialnum, tavro, vbox, other);
        EXPECT_STREQ(tavro, c.tavro) << c.serialnum;
        EXPECT_STREQ(vbox, c.vbox) << c.serialnum;
        EXPECT_STREQ(other, c.other) << c.serialnum;
    }
}

TEST(StrUtilTest, ParseSerialnumBoundsEachPart) {
    std::string longest = "[TAVRO" + std::string(400, 'x') + "]";
    std::string serial = longest + "[vbox" + std::string(300, 'v') + "]" + "[a][b][c]";
    // The guard follows directly behind the part, so a write even one byte too long would change
    // it.
    struct GUARDED {
        char part[PARSE_SERIALNUM_PART_LEN];
        char guard[8];
    } tavro, vbox, other;
    for (GUARDED* g : {&tavro, &vbox, &other}) memset(g->guard, 'G', sizeof(g->guard));
    parse_serialnum(serial.c_str(), tavro.part, vbox.part, other.part);
    // The segment has 407 characters, so just its first 255 and the zero fit.
    EXPECT_EQ(std::string(tavro.part), longest.substr(0, PARSE_SERIALNUM_PART_LEN - 1));
    EXPECT_EQ(strlen(vbox.part), PARSE_SERIALNUM_PART_LEN - 1);
    EXPECT_STREQ(other.part, "[a][b][c]");
    for (GUARDED* g : {&tavro, &vbox, &other}) {
        EXPECT_EQ(std::string(g->guard, sizeof(g->guard)), std::string(8, 'G'));
    }

    char t[8], v[8], o[8];
    parse_serialnum("[TAVRO-long][vbox][abc][def]", t, sizeof(t), v, sizeof(v), o, sizeof(o));
    EXPECT_STREQ(t, "[TAVRO-");
    EXPECT_STREQ(v, "[vbox]");
    // Appending is cut as well: "[abc]" takes five of the seven characters, which leaves room for
    // two of the next segment.
    EXPECT_STREQ(o, "[abc][d");
}

// Quotes are tried closed, unclosed, empty, inside a word and directly followed by more text. The
// byte 0xa0, a blank in some character sets, must not separate words, since only ASCII white space
// does.
TEST(StrUtilTest, ParseCommandLine) {
    using V = std::vector<std::string>;
    const struct {
        const char* line;
        V expected;
    } cases[] = {
        {"run 'two words' \"x\"", V{"run", "two words", "x"}},
        {"", V{}},
        {" \t\n ", V{}},
        {"  a\tb\n", V{"a", "b"}},
        {"''", V{""}},
        {"a '' b", V{"a", "", "b"}},
        {"'unclosed quote", V{"unclosed quote"}},
        {"\"", V{""}},
        {"a\"b c", V{"a\"b", "c"}},
        {"'a b'c", V{"a b", "c"}},
        {"\"it's\" 'say \"hi\"'", V{"it's", "say \"hi\""}},
        {"\xa0 x\xa0y", V{"\xa0", "x\xa0y"}},
    };
    for (const auto& c : cases) {
        std::string line = c.line;
        // The splitter writes zeros into its input, so it gets a copy that can be changed, with
        // the closing zero added by hand.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        // Uses the size the header promises to be enough. Filling it with a non-null pointer means
        // that the null found after the last word was really stored by the function.
        std::vector<char*> argv(buf.size() / 2 + 2, reinterpret_cast<char*>(1));
        int argc = parse_command_line(buf.data(), argv.data());
        // ASSERT and not EXPECT, because the loop below indexes the expected words with argc.
        ASSERT_EQ(argc, static_cast<int>(c.expected.size())) << '"' << c.line << '"';
        for (int i = 0; i < argc; i++) EXPECT_EQ(argv[i], c.expected[i]) << c.line;
        EXPECT_EQ(argv[argc], nullptr) << c.line;
    }
}

// The first occurrence sets the order, and the empty string is an element like any other, kept
// once.
TEST(StrUtilTest, PushUnique) {
    std::vector<std::string> v;
    for (const char* s : {"a", "b", "a", "", "b", ""}) push_unique(s, v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b", ""}));
}

// With a half-life of one day the first-order branch adds work * ln2, hence 3 + 0.693 for one unit
// of work. A clock that went back by a day must give the same result as no time passed.
TEST(StrUtilTest, UpdateAverage) {
    const double day = 86400;
    const struct {
        const char* what;
        double now, work_start, work, half_life, average, average_time;
        double expected_average;
    } cases[] = {
        {"first sample without work", 1000, 500, 0, day, 5, 0, 5},
        {"first sample", 1000 + day / 2, 1000, 100, day, 0, 0, 200},
        {"one half-life", 2 * day, 0, 10, day, 100, day, 100 * 0.5 + 0.5 * 10},
        {"no time passed", 5 * day, 0, 1, day, 3, 5 * day, 3 + 0.6931471805599453},
        {"clock went back", 5 * day, 0, 1, day, 3, 6 * day, 3 + 0.6931471805599453},
    };
    for (const auto& c : cases) {
        double average = c.average, average_time = c.average_time;
        update_average(c.now, c.work_start, c.work, c.half_life, average, average_time);
        EXPECT_NEAR(average, c.expected_average, 1e-9) << c.what;
        // average_time follows now in every case, even backwards and without any work.
        EXPECT_EQ(average_time, c.now) << c.what;
    }
}

TEST(StrUtilTest, RandNormalPairsFromOneDraw) {
    // Seeded twice with the same value: first to compute the expected pair by hand, then to let
    // rand_normal() draw the same two numbers.
    srand(12345);
    double u1 = rand() / 2147483647.0;
    double u2 = rand() / 2147483647.0;
    double r = std::sqrt(-2 * std::log(u1));
    double first = r * std::cos(6.2831852 * u2), second = r * std::sin(6.2831852 * u2);

    srand(12345);
    // A deviate cached by an earlier test may come first.
    double v1 = rand_normal(), v2 = rand_normal(), v3 = rand_normal();
    // Exact equality is meant, as both sides carry out the same operations. If an old deviate was
    // still cached it comes out as v1, and the pair then appears as v2 and v3.
    bool pair_first = v1 == first && v2 == second;
    bool pair_second = v2 == first && v3 == second;
    EXPECT_TRUE(pair_first || pair_second) << v1 << " " << v2 << " " << v3;
}

// With 40000 samples the mean has a standard error of 1 / 200 = 0.005 and the variance one of
// about 0.007, so the tolerance of 0.03 leaves four or more standard errors. The fixed seed keeps
// the outcome repeatable.
TEST(StrUtilTest, RandNormalIsStandardNormal) {
    srand(42);
    const int n = 40000;
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < n; i++) {
        double x = rand_normal();
        ASSERT_TRUE(std::isfinite(x));
        sum += x;
        sum_sq += x * x;
    }
    double mean = sum / n;
    EXPECT_NEAR(mean, 0, 0.03);
    // The mean of the squares less the square of the mean is the variance, which is 1 for a
    // standard normal deviate.
    EXPECT_NEAR(sum_sq / n - mean * mean, 1, 0.03);
}

TEST(StrUtilTest, LogEscapedKeepsTextOnOneLine) {
    const struct {
        // A std::string and not a char pointer, so that the row with a zero byte keeps all its 9
        // bytes. Some literals below are split in two because a hex escape takes in every hex
        // digit that follows: \xa8 followed by "arator" would swallow the a.
        std::string in;
        std::string out;
    } rows[] = {
        {"plain text, 100% done", "plain text, 100% done"},
        {"a\nb", "a\\nb"},
        {"cr\rover", "cr\\rover"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[2Kcleared", "\\x1b[2Kcleared"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"del\x7f", "del\\x7f"},
        // UTF-8 stays; its C1 controls and line separators do not.
        {"J\xc3\xb6rg \xe2\x82\xac", "J\xc3\xb6rg \xe2\x82\xac"},
        {"next\xc2\x85line", "next\\u0085line"},
        {"sep\xe2\x80\xa8"
         "arator",
         "sep\\u2028arator"},
        // Bytes of another character set stay, but its C1 range is escaped.
        {"J\xf6rg", "J\xf6rg"},
        {"csi\x9b"
         "2K",
         "csi\\x9b2K"},
        // Overlong and cut sequences are no UTF-8.
        {"\xc0\x8a", "\xc0\\x8a"},
        {"cut\xe2\x82", "cut\xe2\\x82"},
        // A byte that leads no sequence does not hide the C1 control after it.
        {"\xf5\x9b\x80", "\xf5\\x9b\\x80"},
        {"\xff\x9b\x9b", "\xff\\x9b\\x9b"},
    };
    // Full string comparison also covers the length, so text lost behind an embedded zero would
    // show up.
    for (const auto& row : rows) EXPECT_EQ(log_escaped(row.in), row.out) << row.in;
}

}  // namespace
