#include "sim_output.h"

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct BarRow {
    double fraction;
    int width;
    const char* bar;
};

const BarRow kBars[] = {
    {0, 10, "[----------]"},
    {0.5, 10, "[#####-----]"},
    {0.999, 10, "[#########-]"},  // rounded down: full only when done
    {1, 10, "[##########]"},
    {0.25, 4, "[#---]"},
    {-0.5, 4, "[----]"},
    {7, 4, "[####]"},
    {NAN, 4, "[----]"},
    {INFINITY, 4, "[####]"},
    {0.5, 0, "[]"},
};

TEST(SimOutput, ProgressBar) {
    for (const BarRow& row : kBars) {
        EXPECT_EQ(progress_bar(row.fraction, row.width), row.bar)
            << row.fraction << " width " << row.width;
    }
}

struct DurationRow {
    double seconds;
    const char* text;
};

const DurationRow kDurations[] = {
    {0, "0:00:00"},      {59.9, "0:00:59"}, {61, "0:01:01"},  {3600, "1:00:00"},
    {90061, "25:01:01"}, {-3, "0:00:00"},   {NAN, "0:00:00"}, {1e300, "99999:00:00"},
};

TEST(SimOutput, Durations) {
    for (const DurationRow& row : kDurations) {
        EXPECT_EQ(format_duration(row.seconds), row.text) << row.seconds;
    }
}

TEST(SimOutput, ProgressLineShowsAllFour) {
    ProgressView view;
    view.fraction_done = 0.5;
    view.cpu_time = 83;
    view.elapsed = 120;
    view.state = "suspended";
    // Half of the 30 cells is 15, and 83 seconds are 0:01:23.
    EXPECT_EQ(progress_line(view),
              "[###############---------------]  50.0%  cpu 0:01:23  elapsed 0:02:00  suspended");
    view.fraction_done = 2;
    EXPECT_NE(progress_line(view).find("100.0%"), std::string::npos);
}

TEST(SimOutput, StatusLineForm) {
    EXPECT_EQ(status_line(0.25, 1.5, 1, 3.04, "suspended"),
              "status: fraction_done=0.250000 cpu_time=1.500 checkpoint_cpu_time=1.000 "
              "elapsed=3.0 state=suspended");
    // The largest finite values are shown whole, not cut.
    std::string big = status_line(1e308, 1e308, 1e308, 0, "running");
    // Looks at the tail, which a buffer that was too small would lose first.
    EXPECT_NE(big.find(" elapsed=0.0 state=running"), std::string::npos) << big.size();
}

struct PrintableRow {
    std::string in;
    const char* out;
};

// The row with a NUL gives its length of 8, because a string built from the bare literal would end
// at "nul".
const PrintableRow kPrintables[] = {
    {"plain text", "plain text"},
    {"two\nlines\r", "two\\nlines\\r"},
    {"tab\there", "tab\\there"},
    {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/"},
    {std::string("nul\0byte", 8), "nul\\x00byte"},
    {"\x1b[2J", "\\x1b[2J"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
    {"lone \xff, cut \xc3", "lone \\xff, cut \\xc3"},
    {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
};

TEST(SimOutput, PrintableKeepsOneLine) {
    for (const PrintableRow& row : kPrintables) {
        EXPECT_EQ(printable(row.in), row.out) << row.out;
    }
    // The dots come on top of the limit: four bytes of input give seven of output.
    EXPECT_EQ(printable(std::string(10, 'x'), 4), "xxxx...");
}

TEST(SimOutput, StampIsClockTime) {
    // Only the shape is compared, since the digits depend on the local time zone.
    EXPECT_TRUE(std::regex_match(clock_stamp(1700000000), std::regex(R"(\[\d\d:\d\d:\d\d\])")));
}

// What a Console wrote into a memory stream.
template <class Use>
std::string console_output(bool live, Use&& use) {
    // The Console lives inside the lambda, so its destructor has ended any open live line before
    // the stream goes back to the helper.
    return test_support::written_to_file([&](FILE* f) {
        Console console(f, live);
        use(console);
    });
}

TEST(SimOutput, LiveLineIsFinishedBeforeOtherLines) {
    std::string out = console_output(true, [](Console& c) {
        c.live("one");
        c.live("two");
        c.bare("line");
        c.live("three");
    });
    EXPECT_EQ(out, "\rone\x1b[K\rtwo\x1b[K\nline\n\rthree\x1b[K\n");
    // Without a terminal the live line is not drawn at all.
    EXPECT_EQ(console_output(false,
                             [](Console& c) {
                                 c.live("one");
                                 c.bare("line");
                             }),
              "line\n");
}

}  // namespace
