/*
 * Pins down the behaviour of the preference records: hour windows, weekday overrides, XML reading,
 * venue choice, writing and the mask of given preferences. Most tests feed a small XML text
 * through parse_prefs, which returns the status, the venue result, the values and the mask
 * together, and then compare these with a table row. Writing tests go the other way, through
 * write_all and write_subset, and compare the output byte for byte. flags_set ties the two
 * together by counting the flags a parse left behind. The tests share no records, so they can run
 * in any order.
 */
#include "prefs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "error_numbers.h"
#include "test_support.h"
#include "util.h"

namespace {

using test_support::MemoryDoc;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::write_file;
using test_support::written;

// The result of reading one document with GLOBAL_PREFS::parse.
struct Parsed {
    // Starts at 0, which is also the success status, but parse_prefs always assigns it before a
    // test looks at it.
    int rc = 0;
    bool venue_found = false;
    // Constructed with the defaults, then reset by parse() itself through init() and init_bools(),
    // so what a test sees is the state a parse leaves and not the constructor's.
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
};

// Reads into a fresh record on each call, so no value or flag carries over from one table row to
// the next. The status is handed back and not asserted here, because several tests expect a
// failure and then look at the values read before it. The local `doc` hides the function of the
// same name inside this body.
Parsed parse_prefs(const std::string& xml, const char* venue = "") {
    Parsed out;
    MemoryDoc doc(xml);
    out.rc = out.prefs.parse(doc.xp(), venue, out.venue_found, out.mask);
    return out;
}

// A document holding `body` inside the global_preferences element.
std::string doc(const std::string& body) {
    // The body is placed as it is, without escaping, so callers must write entities such as &amp;
    // themselves. An empty body gives an element with no preferences in it, which still parses
    // with status 0.
    return "<global_preferences>\n" + body + "\n</global_preferences>\n";
}

// Takes a non-const reference because write() is not a const member. The status check sits inside
// the callback, so a non-zero status fails the calling test while the text written so far is still
// returned for comparison.
std::string write_all(GLOBAL_PREFS& p) {
    return written([&](MIOFILE& mf) { EXPECT_EQ(0, p.write(mf)); });
}

// Unlike write_all, the result can be an empty string: with no flag set, write_subset() leaves out
// even the enclosing element.
std::string write_subset(GLOBAL_PREFS& p, GLOBAL_PREFS_MASK& mask) {
    return written([&](MIOFILE& mf) { EXPECT_EQ(0, p.write_subset(mf, mask)); });
}

// How many of the mask's flags are set, counted over its bytes: the mask is
// nothing but its 34 flags.
static_assert(sizeof(GLOBAL_PREFS_MASK) == 34, "the mask holds only its flags");
// Counting bytes spares the tests a list of flag names, and it also catches a flag that was set by
// mistake next to the right one. It holds only while each byte of the mask is a flag; a member of
// another type or any padding would be counted too, which the size check above guards against. A
// new flag changes the size and needs that number raised.
int flags_set(const GLOBAL_PREFS_MASK& m) {
    unsigned char bytes[sizeof m];
    memcpy(bytes, &m, sizeof m);
    int n = 0;
    for (unsigned char b : bytes) n += b != 0;
    return n;
}

// Local time of a calendar date, as the preferences' weekday rules see it.
double local_time(int year, int month, int day, int hour, int minute) {
    // Zeroing first leaves the seconds at 0 and gives the fields not set below a defined value
    // before mktime reads the structure.
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0. The
    // day of the month stays 1-based.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value lets mktime find out whether daylight saving time holds on that date. With
    // a fixed 0 or 1 the result could be an hour off in some time zones, and the hour tests would
    // then depend on where they run.
    tm.tm_isdst = -1;
    return static_cast<double>(mktime(&tm));
}

// Each row gives a span, an hour and the expected answers of both suspended() and mode(). An
// ordinary window such as 8 to 17 allows 17.0 but not 17.5, while 22 to 6 allows 22.0 and 3.0 but
// no longer 6.0, so the end bound is treated differently once the window crosses midnight.
TEST(TimeSpan, SuspendedAndMode) {
    // Comparisons with NaN are false, so a NaN hour is neither before the start nor after the end.
    // The two NaN rows fix the outcome as not suspended for both shapes of window.
    const double nan = std::nan("");
    struct Case {
        double start, end, hour;
        bool suspended;
        int mode;
    } cases[] = {
        // Both bounds belong to the allowed window.
        {8, 17, 8.0, false, TIME_SPAN::MODE_WINDOW},
        {8, 17, 17.0, false, TIME_SPAN::MODE_WINDOW},
        {8, 17, 17.5, true, TIME_SPAN::MODE_WINDOW},
        {8, 17, 7.99, true, TIME_SPAN::MODE_WINDOW},
        // A window across midnight: allowed from 22 to 6, the end excluded.
        {22, 6, 6.0, true, TIME_SPAN::MODE_WINDOW},
        {22, 6, 21.9, true, TIME_SPAN::MODE_WINDOW},
        {22, 6, 22.0, false, TIME_SPAN::MODE_WINDOW},
        {22, 6, 3.0, false, TIME_SPAN::MODE_WINDOW},
        {22, 6, 23.99, false, TIME_SPAN::MODE_WINDOW},
        {22, 6, 0.0, false, TIME_SPAN::MODE_WINDOW},
        // Unrestricted and never.
        {0, 0, 12, false, TIME_SPAN::MODE_UNRESTRICTED},
        {5, 5, 3, false, TIME_SPAN::MODE_UNRESTRICTED},
        {0, 24, 23.5, false, TIME_SPAN::MODE_UNRESTRICTED},
        {24, 0, 12, true, TIME_SPAN::MODE_NEVER},
        {24, 0, 0, true, TIME_SPAN::MODE_NEVER},
        // A span from 0 to 23.983 is a window that excludes the last minute.
        {0, 23.983, 23.99, true, TIME_SPAN::MODE_WINDOW},
        // A NaN hour falls on no side of a window.
        {8, 17, nan, false, TIME_SPAN::MODE_WINDOW},
        {22, 6, nan, false, TIME_SPAN::MODE_WINDOW},
    };
    // The span is built anew per row, and the streamed text names the hours, since a failed EXPECT
    // in a loop would otherwise not tell which row it came from.
    for (const Case& c : cases) {
        TIME_SPAN span(c.start, c.end);
        EXPECT_EQ(c.suspended, span.suspended(c.hour))
            << c.start << "-" << c.end << " at " << c.hour;
        EXPECT_EQ(c.mode, span.mode()) << c.start << "-" << c.end;
    }
}

// Sets one day through each overload of set(), then makes calls with bad day numbers and looks for
// damage to the seven valid days.
TEST(WeekPrefs, SetUnsetAndDaysOutOfRange) {
    WEEK_PREFS week;
    week.set(1, 8, 17);
    TIME_SPAN span(22, 6);
    week.set(6, &span);
    // The values lie just below and just above the range, far above it, and at the smallest int.
    // That last one is written as a subtraction because 2147483648 does not fit in an int before
    // the minus sign is applied. Each of the three operations must ignore them, as an unchecked
    // index would write outside days[7].
    for (int day : {-1, 7, 1000, -2147483647 - 1}) {
        week.set(day, 1, 2);
        week.set(day, &span);
        week.unset(day);
    }
    EXPECT_TRUE(week.days[1].is_set);
    EXPECT_EQ(8, week.days[1].start_hour);
    EXPECT_TRUE(week.days[6].is_set);
    EXPECT_EQ(22, week.days[6].start_hour);
    EXPECT_EQ(6, week.days[6].end_hour);
    // Together with the checks of days 1 and 6 this covers the whole week, so a bad index that was
    // folded into the range, for example 7 taken as 0, would show up here.
    for (int day : {0, 2, 3, 4, 5}) EXPECT_FALSE(week.days[day].is_set) << day;

    week.unset(1);
    EXPECT_FALSE(week.days[1].is_set);
    EXPECT_EQ(17, week.days[1].end_hour) << "unset keeps the hours";
    // clear() differs from unset(): it also puts the hours back to 0, as the start hour of day 6
    // going from 22 to 0 shows.
    week.clear();
    EXPECT_FALSE(week.days[6].is_set);
    EXPECT_EQ(0, week.days[6].start_hour);
}

// The weekday span replaces the every-day span and is not combined with it. Monday noon lies
// inside 8 to 17 but is suspended, because Monday has its own window of 20 to 22; Monday 21:30,
// hour 21.5, is allowed although the every-day window ended at 17. Tuesday has no span and follows
// 8 to 17.
TEST(TimePrefs, WeekdaySpanReplacesTheEveryDaySpan) {
    TIME_PREFS prefs(8, 17);
    prefs.week.set(1, 20, 22);  // Monday
    // 1 January 2024 was a Monday, which is what links these dates to index 1 of the week.
    const double monday_noon = local_time(2024, 1, 1, 12, 0);
    const double tuesday_noon = local_time(2024, 1, 2, 12, 0);
    const double monday_night = local_time(2024, 1, 1, 21, 30);
    EXPECT_TRUE(prefs.suspended(monday_noon));
    EXPECT_FALSE(prefs.suspended(monday_night));
    EXPECT_FALSE(prefs.suspended(tuesday_noon));
    // One minute past the end is hour 17 + 1/60, just beyond the inclusive bound of 17, so minutes
    // count and not only whole hours.
    EXPECT_TRUE(prefs.suspended(local_time(2024, 1, 2, 17, 1)));
    // Fractions of a second are cut: 17:00:00.9 is still within 8 to 17.
    EXPECT_FALSE(prefs.suspended(local_time(2024, 1, 2, 17, 0) + 0.9));
    // Past 2038 (beyond a 32-bit time_t) the days and hours still count.
    EXPECT_TRUE(prefs.suspended(local_time(2100, 1, 4, 12, 0)));  // a Monday
    EXPECT_FALSE(prefs.suspended(local_time(2100, 1, 4, 21, 30)));
    EXPECT_FALSE(prefs.suspended(local_time(2100, 1, 5, 12, 0)));

    // After clearing, the every-day span is 0 to 0, whose equal bounds allow each hour, and the
    // Monday span no longer applies. Had the Monday span survived, noon would still be suspended.
    prefs.clear();
    EXPECT_FALSE(prefs.suspended(monday_noon)) << "cleared: unrestricted";
    EXPECT_FALSE(prefs.week.days[1].is_set);
}

TEST(TimePrefs, TimesThatCannotBeBrokenDownAreNeverSuspended) {
    TIME_PREFS never(24, 0);
    // Proves first that this span suspends an ordinary time. Without that, the false results below
    // could come from a span that never suspends anything. ASSERT stops the test here, since the
    // rest would mean nothing.
    ASSERT_TRUE(never.suspended(local_time(2024, 1, 1, 12, 0)));
    const double cases[] = {std::nan(""), INFINITY, -INFINITY, 1e300, -1e300,
                            9.2e18,  // within a 64-bit time_t, beyond the calendar's years
                            -9.2e18};
    // Even with a span that allows no hour the answer must be false, so the check that the time
    // can be broken down has to come before the weekday and hour are used. Converting NaN, an
    // infinity or 1e300 to an integer time type is undefined in C++, which is why such values must
    // be turned away before the cast.
    for (double t : cases) EXPECT_FALSE(never.suspended(t)) << t;
}

// Compares three starting states that are easy to mix up: the constructor's defaults, the state
// after parsing an empty document, and enabled_defaults().
TEST(GlobalPrefs, DefaultsParseStartAndEnabledDefaults) {
    GLOBAL_PREFS p;
    EXPECT_EQ(100, p.cpu_usage_limit);
    EXPECT_EQ(60, p.cpu_scheduling_period_minutes);
    EXPECT_EQ(0.5, p.ram_max_used_busy_fraction);
    EXPECT_EQ(0.75, p.vm_max_used_fraction);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_FALSE(p.network_wifi_only);
    EXPECT_FALSE(p.override_file_present);
    EXPECT_EQ(0, p.mod_time);
    EXPECT_STREQ("", p.source_project);

    // A document that omits the flags reads them as false, except
    // network_wifi_only, which reads as true.
    Parsed empty = parse_prefs(doc(""));
    ASSERT_EQ(0, empty.rc);
    // The constructor left this flag true, as checked above. A parse runs init_bools() after
    // init(), so an omitted flag ends up false while numeric preferences, such as the limit of 100
    // below, keep their default.
    EXPECT_FALSE(empty.prefs.run_if_user_active);
    EXPECT_FALSE(empty.prefs.confirm_before_connecting);
    EXPECT_TRUE(empty.prefs.network_wifi_only);
    EXPECT_EQ(100, empty.prefs.cpu_usage_limit);
    EXPECT_EQ(0, flags_set(empty.mask));

    // Plants a Wednesday span so that the check below can tell whether enabled_defaults() also
    // resets the weekday spans and not just the every-day hours.
    p.cpu_time_prefs.week.set(3, 1, 2);
    p.enabled_defaults();
    EXPECT_EQ(23.983, p.cpu_time_prefs.end_hour);
    EXPECT_EQ(23.983, p.net_time_prefs.end_hour);
    EXPECT_FALSE(p.cpu_time_prefs.week.days[3].is_set) << "defaults clear the weekdays";
    EXPECT_EQ(10000, p.daily_xfer_limit_mb);
    EXPECT_EQ(30, p.daily_xfer_period_days);
    EXPECT_EQ(100, p.disk_max_used_gb);
    EXPECT_EQ(1.0, p.disk_min_free_gb);
    // 100 × 1024 bytes per second; the plain default checked by the writing test is 0, meaning no
    // limit.
    EXPECT_EQ(102400, p.max_bytes_sec_down);
    EXPECT_EQ(102400, p.max_bytes_sec_up);
}

// One element per row, with the value it must end up as and whether its flag is set. Out-of-range
// input is handled in two ways: a cpu_usage_limit of -5 becomes 0 and still counts as given, while
// a daily_xfer_limit_mb of -1 leaves 0 and does not. Text that is no number, such as "fifty",
// keeps the default of 100 and sets no flag.
TEST(GlobalPrefs, ElementFixUps) {
    using Get = double (*)(const GLOBAL_PREFS&);
    // These lambdas capture nothing, so they convert to plain function pointers and can sit in the
    // table. Each returns a double, so that double, int and bool preferences can share one
    // expected-value column; the ints and bools used here are represented exactly.
    const Get cpu = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
    const Get ncpus_pct = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
    const Get period = [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; };
    const Get busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; };
    const Get idle = [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_fraction; };
    const Get vm = [](const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; };
    const Get xfer_mb = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
    const Get xfer_days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
    const Get max_cpus = [](const GLOBAL_PREFS& p) { return double(p.max_cpus); };
    const Get buf_min = [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; };
    const Get buf_add = [](const GLOBAL_PREFS& p) { return p.work_buf_additional_days; };
    const Get disk_interval = [](const GLOBAL_PREFS& p) { return p.disk_interval; };
    const Get up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
    const Get down = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_down; };
    const Get battery = [](const GLOBAL_PREFS& p) { return p.battery_charge_min_pct; };
    const Get start = [](const GLOBAL_PREFS& p) { return p.cpu_time_prefs.start_hour; };
    const Get net_end = [](const GLOBAL_PREFS& p) { return p.net_time_prefs.end_hour; };
    const Get wifi = [](const GLOBAL_PREFS& p) { return double(p.network_wifi_only); };
    const Get host = [](const GLOBAL_PREFS& p) { return double(p.host_specific); };
    using M = GLOBAL_PREFS_MASK;
    // The pointer to member lets a row name its own flag, so the loop can check that one and then
    // use the total count to prove that no other flag was touched.
    struct Case {
        std::string element;
        Get get;
        double want;
        bool M::*flag;  // null: the element has no flag
        bool flag_set;
    } cases[] = {
        {"<cpu_usage_limit>50</cpu_usage_limit>", cpu, 50, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>150</cpu_usage_limit>", cpu, 100, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>-5</cpu_usage_limit>", cpu, 0, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>nan</cpu_usage_limit>", cpu, 0, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>inf</cpu_usage_limit>", cpu, 100, &M::cpu_usage_limit, true},
        {"<cpu_usage_limit>fifty</cpu_usage_limit>", cpu, 100, &M::cpu_usage_limit, false},
        {"<max_ncpus_pct>120</max_ncpus_pct>", ncpus_pct, 100, &M::max_ncpus_pct, true},
        {"<max_ncpus_pct>-1</max_ncpus_pct>", ncpus_pct, 0, &M::max_ncpus_pct, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>", period, 60,
         &M::cpu_scheduling_period_minutes, true},
        {"<cpu_scheduling_period_minutes>0.00005</cpu_scheduling_period_minutes>", period, 60,
         &M::cpu_scheduling_period_minutes, true},
        {"<cpu_scheduling_period_minutes>-nan</cpu_scheduling_period_minutes>", period, 60,
         &M::cpu_scheduling_period_minutes, true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>", period, 30,
         &M::cpu_scheduling_period_minutes, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1.0, &M::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", busy, 0.4, &M::ram_max_used_busy_pct,
         true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", idle, 1.0, &M::ram_max_used_idle_pct,
         true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", vm, 0, &M::vm_max_used_pct, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", vm, 0.8, &M::vm_max_used_pct, true},
        {"<daily_xfer_limit_mb>500</daily_xfer_limit_mb>", xfer_mb, 500, &M::daily_xfer_limit_mb,
         true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>", xfer_mb, 0, &M::daily_xfer_limit_mb,
         false},
        {"<daily_xfer_limit_mb>nan</daily_xfer_limit_mb>", xfer_mb, 0, &M::daily_xfer_limit_mb,
         false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>", xfer_days, 7,
         &M::daily_xfer_period_days, true},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>", xfer_days, 0,
         &M::daily_xfer_period_days, false},
        {"<max_cpus>3</max_cpus>", max_cpus, 3, &M::max_cpus, true},
        {"<max_cpus>-4</max_cpus>", max_cpus, 0, &M::max_cpus, true},
        {"<max_cpus>99999999999</max_cpus>", max_cpus, 0, &M::max_cpus, false},
        {"<work_buf_min_days>-2</work_buf_min_days>", buf_min, 0, &M::work_buf_min_days, true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>", buf_add, 0,
         &M::work_buf_additional_days, true},
        {"<disk_interval>-3</disk_interval>", disk_interval, 0, &M::disk_interval, true},
        {"<max_bytes_sec_up>-1</max_bytes_sec_up>", up, 0, &M::max_bytes_sec_up, true},
        {"<max_bytes_sec_down>2048</max_bytes_sec_down>", down, 2048, &M::max_bytes_sec_down, true},
        {"<battery_charge_min_pct>75</battery_charge_min_pct>", battery, 75,
         &M::battery_charge_min_pct, true},
        {"<start_hour>8.5</start_hour>", start, 8.5, &M::start_hour, true},
        {"<net_end_hour>6</net_end_hour>", net_end, 6, &M::net_end_hour, true},
        // These two are read but never flagged.
        {"<network_wifi_only>0</network_wifi_only>", wifi, 0, nullptr, false},
        {"<host_specific/>", host, 1, nullptr, false},
    };
    for (const Case& c : cases) {
        Parsed r = parse_prefs(doc(c.element));
        ASSERT_EQ(0, r.rc) << c.element;
        // Percentages are stored as fractions, so 40 becomes 0.4 through a division. The
        // comparison allows a few units of rounding in the last place, which an exact one would
        // not.
        EXPECT_DOUBLE_EQ(c.want, c.get(r.prefs)) << c.element;
        // Exactly one flag or none, which also covers the rows without a flag: reading
        // network_wifi_only must leave the mask empty.
        EXPECT_EQ(c.flag_set ? 1 : 0, flags_set(r.mask)) << c.element;
        if (c.flag) {
            EXPECT_EQ(c.flag_set, r.mask.*c.flag) << c.element;
        }
    }
}

// A time of 1000 lies in the past and is kept. 1e12 seconds is more than 31,000 years ahead, and
// it is replaced by the current time, as are NaN and infinity.
TEST(GlobalPrefs, ModTimeFromTheFutureIsNow) {
    struct Case {
        std::string value;
        bool is_now;
    } cases[] = {{"1000", false}, {"1e12", true}, {"nan", true}, {"inf", true}};
    for (const Case& c : cases) {
        // The replacement time is not known exactly, so the clock is read before and after the
        // parse and the stored value must lie between the two readings. This relies on the clock
        // not being set back in between.
        const double before = dtime();
        Parsed r = parse_prefs(doc("<mod_time>" + c.value + "</mod_time>"));
        const double after = dtime();
        ASSERT_EQ(0, r.rc) << c.value;
        if (c.is_now) {
            EXPECT_GE(r.prefs.mod_time, before) << c.value;
            EXPECT_LE(r.prefs.mod_time, after) << c.value;
        } else {
            EXPECT_EQ(1000, r.prefs.mod_time) << c.value;
        }
        EXPECT_EQ(0, flags_set(r.mask)) << c.value;
    }
}

// The array holds 256 characters including the terminator, so a text of 300 keeps its first 255.
// The second element shows that entities are decoded before the text is stored: a&amp;b becomes
// a&b.
TEST(GlobalPrefs, TextsAreCutToTheirArrays) {
    const std::string project(300, 'p');
    Parsed r = parse_prefs(doc("<source_project>" + project + "</source_project>" +
                               "<source_scheduler>a&amp;b</source_scheduler>"));
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(project.substr(0, 255), r.prefs.source_project);
    EXPECT_STREQ("a&b", r.prefs.source_scheduler);
}

TEST(GlobalPrefs, Venues) {
    // The top level and the venue give different preferences, so the result shows which set was
    // taken. Reading for "work" gives the default limit of 100 and 2 processors; reading for
    // another name gives the limit of 50 and the default of 0 processors.
    const std::string work_venue =
        doc("<cpu_usage_limit>50</cpu_usage_limit>\n"
            "<venue name=\"work\">\n  <max_cpus>2</max_cpus>\n</venue>\n");
    // The expected limit and processor count use the parse defaults of 100 and 0 for whatever the
    // chosen set does not give. The flag count shows whether flags from the discarded top level
    // were dropped too: in the "match" row it is 1 and not 2.
    struct Case {
        const char* label;
        std::string xml;
        const char* venue;
        int rc;
        bool found;
        double cpu_usage_limit;
        int max_cpus;
        int flags;
    } cases[] = {
        // The matching venue discards what came before it.
        {"match", work_venue, "work", 0, true, 100, 2, 1},
        {"other venue", work_venue, "home", 0, false, 50, 0, 1},
        {"empty name, named venue", work_venue, "", 0, false, 50, 0, 1},
        // Nothing after the matching venue's end is read.
        {"after the venue",
         doc("<venue name=\"work\"><max_cpus>2</max_cpus></venue>"
             "<cpu_usage_limit>30</cpu_usage_limit>"),
         "work", 0, true, 100, 2, 1},
        {"after another venue",
         doc("<venue name=\"work\"><max_cpus>2</max_cpus></venue>"
             "<cpu_usage_limit>30</cpu_usage_limit>"),
         "home", 0, false, 30, 0, 1},
        // A venue without a name attribute matches the empty venue name.
        {"unnamed venue",
         doc("<cpu_usage_limit>50</cpu_usage_limit><venue><max_cpus>2</max_cpus></venue>"), "", 0,
         true, 100, 2, 1},
        {"unnamed venue, named host",
         doc("<cpu_usage_limit>50</cpu_usage_limit><venue><max_cpus>2</max_cpus></venue>"), "work",
         0, false, 50, 0, 1},
        // Several venues: only the matching one counts, wherever it stands.
        {"second venue",
         doc("<venue name=\"home\"><max_cpus>1</max_cpus></venue>"
             "<venue name=\"work\"><max_cpus>4</max_cpus></venue>"),
         "work", 0, true, 100, 4, 1},
        // A stray end tag opens no venue.
        {"stray end tag",
         doc("<cpu_usage_limit>50</cpu_usage_limit></venue><max_cpus>2</max_cpus>"), "", 0, false,
         50, 2, 2},
        // An empty venue element ends where it starts.
        {"empty matching venue",
         doc("<cpu_usage_limit>50</cpu_usage_limit><venue/><max_cpus>2</max_cpus>"), "", 0, true,
         100, 0, 0},
        {"empty other venue",
         doc("<venue name=\"home\"/><max_cpus>2</max_cpus><cpu_usage_limit>5</cpu_usage_limit>"),
         "", 0, false, 5, 2, 2},
        // Exact comparison of the name.
        {"name prefix", doc("<venue name=\"workshop\"><max_cpus>2</max_cpus></venue>"), "work", 0,
         false, 100, 0, 0},
        // The matching venue must end.
        {"unended venue", "<global_preferences><venue name=\"work\"><max_cpus>2</max_cpus>", "work",
         ERR_XML_PARSE, true, 100, 2, 1},
        {"unended venue, global end",
         "<global_preferences><venue name=\"work\"><max_cpus>2</max_cpus></global_preferences>",
         "work", 0, true, 100, 2, 1},
    };
    for (const Case& c : cases) {
        Parsed r = parse_prefs(c.xml, c.venue);
        // The status is only expected and not asserted, as the row with the unended venue fails
        // and still has to report the venue as found and keep its 2 processors. When the global
        // end tag closes such a venue, the status is 0.
        EXPECT_EQ(c.rc, r.rc) << c.label;
        EXPECT_EQ(c.found, r.venue_found) << c.label;
        EXPECT_EQ(c.cpu_usage_limit, r.prefs.cpu_usage_limit) << c.label;
        EXPECT_EQ(c.max_cpus, r.prefs.max_cpus) << c.label;
        EXPECT_EQ(c.flags, flags_set(r.mask)) << c.label;
    }
    // The matching venue also restarts the flags from their parse start.
    Parsed r = parse_prefs(doc("<run_if_user_active>1</run_if_user_active>"
                               "<network_wifi_only>0</network_wifi_only>"
                               "<venue name=\"w\"></venue>"),
                           "w");
    EXPECT_EQ(0, r.rc);
    // The venue is empty, so nothing in it can set these two flags. Seeing false and true here
    // means that both top-level values, 1 and 0, were thrown away when the venue began.
    EXPECT_FALSE(r.prefs.run_if_user_active);
    EXPECT_TRUE(r.prefs.network_wifi_only);
}

// A weekday's processing and network spans are set independently, each as soon as one of its two
// hours is given; the missing hour is then 0, so a start of 8 alone gives 8 to 0. An element with
// a weekday but no hours sets neither. A later element for the same day replaces the earlier
// start, as in the row that ends with 2.
TEST(GlobalPrefs, DayPrefs) {
    struct Case {
        const char* label;
        std::string body;
        int day;                // the weekday to look at
        bool cpu_set, net_set;  // its spans
        double start, end, net_start, net_end;
    } cases[] = {
        {"start only",
         "<day_prefs><day_of_week>1</day_of_week><start_hour>8</start_hour></day_prefs>", 1, true,
         false, 8, 0, 0, 0},
        {"both spans",
         "<day_prefs><day_of_week>6</day_of_week><start_hour>9</start_hour>"
         "<end_hour>17.5</end_hour><net_start_hour>1</net_start_hour>"
         "<net_end_hour>5</net_end_hour></day_prefs>",
         6, true, true, 9, 17.5, 1, 5},
        {"net only",
         "<day_prefs><day_of_week>0</day_of_week><net_end_hour>3</net_end_hour></day_prefs>", 0,
         false, true, 0, 0, 0, 3},
        {"no hours", "<day_prefs><day_of_week>2</day_of_week></day_prefs>", 2, false, false, 0, 0,
         0, 0},
        {"no weekday", "<day_prefs><start_hour>8</start_hour></day_prefs>", 0, false, false, 0, 0,
         0, 0},
        {"weekday 7",
         "<day_prefs><day_of_week>7</day_of_week><start_hour>8</start_hour></day_prefs>", 0, false,
         false, 0, 0, 0, 0},
        {"weekday -1",
         "<day_prefs><day_of_week>-1</day_of_week><start_hour>8</start_hour></day_prefs>", 6, false,
         false, 0, 0, 0, 0},
        {"huge weekday",
         "<day_prefs><day_of_week>4294967297</day_of_week><start_hour>8</start_hour></day_prefs>",
         1, false, false, 0, 0, 0, 0},
        {"NaN weekday",
         "<day_prefs><day_of_week>nan</day_of_week><start_hour>8</start_hour></day_prefs>", 0,
         false, false, 0, 0, 0, 0},
        {"later one wins",
         "<day_prefs><day_of_week>3</day_of_week><start_hour>1</start_hour></day_prefs>"
         "<day_prefs><day_of_week>3</day_of_week><start_hour>2</start_hour></day_prefs>",
         3, true, false, 2, 0, 0, 0},
        // Not an every-day hour: the weekday's own elements stay inside it.
        {"every-day hours untouched",
         "<day_prefs><day_of_week>5</day_of_week><end_hour>4</end_hour></day_prefs>", 5, true,
         false, 0, 4, 0, 0},
    };
    StderrCapture quiet;  // refused weekdays are named on standard error
    for (const Case& c : cases) {
        // A bad weekday drops that element only: what follows is still read.
        Parsed r = parse_prefs(doc(c.body + "<max_cpus>2</max_cpus>"));
        // The overall status stays 0 even for a refused weekday, although parse_day() itself
        // returns an error for it. The max_cpus element that follows proves that reading went on
        // at the right place.
        ASSERT_EQ(0, r.rc) << c.label;
        EXPECT_EQ(2, r.prefs.max_cpus) << c.label;
        const TIME_SPAN& cpu = r.prefs.cpu_time_prefs.week.days[c.day];
        const TIME_SPAN& net = r.prefs.net_time_prefs.week.days[c.day];
        EXPECT_EQ(c.cpu_set, cpu.is_set) << c.label;
        EXPECT_EQ(c.net_set, net.is_set) << c.label;
        // Hours are compared only for a span that should be set; for the others the is_set check
        // above is the whole requirement.
        if (c.cpu_set) {
            EXPECT_EQ(c.start, cpu.start_hour) << c.label;
            EXPECT_EQ(c.end, cpu.end_hour) << c.label;
        }
        if (c.net_set) {
            EXPECT_EQ(c.net_start, net.start_hour) << c.label;
            EXPECT_EQ(c.net_end, net.end_hour) << c.label;
        }
        // start_hour and end_hour are also names of top-level elements, so these two checks make
        // sure that the ones inside day_prefs do not reach the every-day span.
        EXPECT_EQ(0, r.prefs.cpu_time_prefs.start_hour) << c.label;
        EXPECT_EQ(0, r.prefs.cpu_time_prefs.end_hour) << c.label;
        // Counts the set spans over all seven days and both kinds. A weekday that was wrapped
        // instead of refused would show here wherever it landed: 4294967297 is 2^32 + 1 and would
        // become day 1 if it were cut to 32 bits.
        int days_set = 0;
        for (int d = 0; d < 7; d++) {
            days_set += r.prefs.cpu_time_prefs.week.days[d].is_set +
                        r.prefs.net_time_prefs.week.days[d].is_set;
        }
        EXPECT_EQ(int(c.cpu_set) + int(c.net_set), days_set) << c.label;
    }
}

// Calls parse_day() directly to see its status, which parse() does not pass on. The inputs leave
// out the day_prefs start tag because the caller is expected to have read it.
TEST(GlobalPrefs, DayPrefsParseOnItsOwn) {
    struct Case {
        std::string rest;  // after the day_prefs start tag
        int rc;
    } cases[] = {
        {"<day_of_week>2</day_of_week><start_hour>1</start_hour></day_prefs>", 0},
        {"<day_of_week>7</day_of_week></day_prefs>", ERR_XML_PARSE},
        {"</day_prefs>", ERR_XML_PARSE},
        {"<day_of_week>2</day_of_week><start_hour>1</start_hour>", ERR_XML_PARSE},
        {"", ERR_XML_PARSE},
    };
    for (const Case& c : cases) {
        MemoryDoc doc(c.rest);
        GLOBAL_PREFS p;
        EXPECT_EQ(c.rc, p.parse_day(doc.xp())) << c.rest;
        // Success and a stored span must go together. In the row that ends after start_hour, both
        // the weekday and the hour were read, yet nothing may be stored, so the spans can be set
        // only once the end tag has been seen.
        EXPECT_EQ(c.rc == 0, p.cpu_time_prefs.week.days[2].is_set) << c.rest;
    }
}

TEST(GlobalPrefs, UnknownElements) {
    // Top-level unknown elements are skipped whole and quietly; inside a
    // weekday they are named on standard error.
    StderrCapture capture;
    // The limit of 5 stands inside an unknown element and must not be taken for a top-level
    // preference, so skipping has to follow nested elements down to the matching end tag. The
    // override_file_present element is written by write() but not read back, and it must not
    // change the record either.
    Parsed r = parse_prefs(doc(
        "<extra><cpu_usage_limit>5</cpu_usage_limit><deeper><x/></deeper></extra>"
        "<override_file_present>1</override_file_present>"
        "<day_prefs><day_of_week>4</day_of_week><odd>1</odd><start_hour>3</start_hour></day_prefs>"
        "<max_cpus>2</max_cpus>"));
    const std::string err = capture.text();
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(100, r.prefs.cpu_usage_limit) << "an unknown element's children are not read";
    EXPECT_FALSE(r.prefs.override_file_present);
    EXPECT_EQ(2, r.prefs.max_cpus);
    EXPECT_TRUE(r.prefs.cpu_time_prefs.week.days[4].is_set);
    EXPECT_EQ(3, r.prefs.cpu_time_prefs.week.days[4].start_hour);
    // The odd element is skipped and named, and the start_hour after it is still read. find()
    // returns npos when the text is missing, so this check wants the message present and the one
    // below wants no mention of the top-level element.
    EXPECT_NE(std::string::npos,
              err.find("Unrecognized XML tag '<odd>' in GLOBAL_PREFS::parse_day; skipping"))
        << err;
    EXPECT_EQ(std::string::npos, err.find("extra")) << err;
}

// Reaching the end of the input before the closing global_preferences tag is an error wherever it
// happens: between elements, inside a weekday, an unknown element, a venue or a comment. The
// values already read are not rolled back.
TEST(GlobalPrefs, InputThatEndsEarlyFails) {
    using namespace std::string_literals;
    StderrCapture quiet;  // the weekday cut short is named on standard error
    // The last entry needs its `s` suffix. A plain literal would be measured up to the first zero
    // byte, the text after it would be lost, and the row would merely repeat an earlier one.
    const std::string cases[] = {
        "",
        "<global_preferences>",
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit>",
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit><day_prefs><day_of_week>1",
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit><unknown><a>",
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit><venue name=\"x\">",
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit><!-- no end",
        // A zero byte ends the input.
        "<global_preferences><cpu_usage_limit>50</cpu_usage_limit>\0</global_preferences>"s,
    };
    for (const std::string& xml : cases) {
        Parsed r = parse_prefs(xml);
        EXPECT_EQ(ERR_XML_PARSE, r.rc) << xml;
        // The search picks the rows that give the limit before they break off; in the first two
        // nothing was read, so there is no value to look at.
        if (xml.find("50") != std::string::npos) {
            EXPECT_EQ(50, r.prefs.cpu_usage_limit) << "values read so far stay: " << xml;
        }
    }
    // An attribute text longer than its buffer is cut, not overrun.
    const std::string long_name(1000, 'v');
    // The same 1000 characters are used in the document and as the wanted name, yet the venue is
    // not found: the name read from the document is cut to its buffer and no longer equals the
    // full one. The parse still succeeds and passes over the venue.
    Parsed r = parse_prefs(doc("<venue name=\"" + long_name + "\"><max_cpus>2</max_cpus></venue>"),
                           long_name.c_str());
    EXPECT_EQ(0, r.rc);
    EXPECT_FALSE(r.venue_found);
}

// Fixes the order, indentation and number format of the full output. Preferences are written with
// six decimals, weekday hours with two, and flags as 0 or 1.
TEST(GlobalPrefs, WriteFormat) {
    GLOBAL_PREFS p;
    // The text contains &, < and >. The expected output escapes the first two and leaves > as it
    // is.
    tavro_strlcpy(p.source_project, "https://example.test/a?x=1&y=<2>", sizeof p.source_project);
    p.mod_time = 1700000000.5;
    p.ram_max_used_busy_fraction = 1.0;
    p.ram_max_used_idle_fraction = 0.4;
    p.cpu_time_prefs.start_hour = 8;
    p.cpu_time_prefs.end_hour = 17;
    // Day 1 gets a span of each kind and must come out as one day_prefs element with four hours,
    // while day 6 has only a network span and gives two. The network end of 5.256 is written as
    // 5.26, so weekday hours finer than a hundredth do not survive writing.
    p.cpu_time_prefs.week.set(1, 8, 0);
    p.net_time_prefs.week.set(1, 1, 5.256);
    p.net_time_prefs.week.set(6, 22, 6);
    // host_specific and the source_scheduler set below have no line in the expected text: write()
    // leaves both out, so a document read back does not restore them.
    p.host_specific = true;
    tavro_strlcpy(p.source_scheduler, "sched", sizeof p.source_scheduler);
    // The memory fractions come out as percentages, 0.4 as 40.000000, in the form in which parse()
    // reads them.
    const std::string head =
        "<global_preferences>\n"
        "   <source_project>https://example.test/a?x=1&amp;y=&lt;2></source_project>\n"
        "   <mod_time>1700000000.500000</mod_time>\n"
        "   <battery_charge_min_pct>90.000000</battery_charge_min_pct>\n"
        "   <battery_max_temperature>40.000000</battery_max_temperature>\n"
        "   <run_on_batteries>0</run_on_batteries>\n"
        "   <run_if_user_active>1</run_if_user_active>\n"
        "   <run_gpu_if_user_active>0</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>0.000000</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>25.000000</suspend_cpu_usage>\n"
        "   <start_hour>8.000000</start_hour>\n"
        "   <end_hour>17.000000</end_hour>\n"
        "   <net_start_hour>0.000000</net_start_hour>\n"
        "   <net_end_hour>0.000000</net_end_hour>\n"
        "   <leave_apps_in_memory>0</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>1</confirm_before_connecting>\n"
        "   <hangup_if_dialed>0</hangup_if_dialed>\n"
        "   <dont_verify_images>0</dont_verify_images>\n"
        "   <work_buf_min_days>0.100000</work_buf_min_days>\n"
        "   <work_buf_additional_days>0.500000</work_buf_additional_days>\n"
        "   <max_ncpus_pct>0.000000</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>60.000000</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>60.000000</disk_interval>\n"
        "   <disk_max_used_gb>0.000000</disk_max_used_gb>\n"
        "   <disk_max_used_pct>90.000000</disk_max_used_pct>\n"
        "   <disk_min_free_gb>0.100000</disk_min_free_gb>\n"
        "   <vm_max_used_pct>75.000000</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>100.000000</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>40.000000</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>3.000000</idle_time_to_run>\n"
        "   <max_bytes_sec_up>0.000000</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>0.000000</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>100.000000</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>0.000000</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>0</daily_xfer_period_days>\n"
        "   <override_file_present>0</override_file_present>\n"
        "   <network_wifi_only>0</network_wifi_only>\n";
    const std::string days =
        "   <day_prefs>\n"
        "      <day_of_week>1</day_of_week>\n"
        "      <start_hour>8.00</start_hour>\n"
        "      <end_hour>0.00</end_hour>\n"
        "      <net_start_hour>1.00</net_start_hour>\n"
        "      <net_end_hour>5.26</net_end_hour>\n"
        "   </day_prefs>\n"
        "   <day_prefs>\n"
        "      <day_of_week>6</day_of_week>\n"
        "      <net_start_hour>22.00</net_start_hour>\n"
        "      <net_end_hour>6.00</net_end_hour>\n"
        "   </day_prefs>\n";
    const std::string tail = "</global_preferences>\n";
    // A max_cpus of 0 gives no line. Once it is 3, its line stands between the fixed part and the
    // weekdays, which is why the expected text is kept in three pieces.
    EXPECT_EQ(head + days + tail, write_all(p)) << "no max_cpus line while it is 0";
    p.max_cpus = 3;
    EXPECT_EQ(head + "   <max_cpus>3</max_cpus>\n" + days + tail, write_all(p));
}

// Compares the first output with the second and not with the source text, because the first pass
// may normalise: &gt; comes out as a plain > and a ram_max_used_busy_pct of 0 as 100. After that,
// writing and reading must change nothing. The weekday hours have at most two decimals, so the
// writer's rounding does not disturb them.
TEST(GlobalPrefs, WriteParseWriteGivesTheSameBytes) {
    Parsed first =
        parse_prefs(doc("<source_project>http://a.test/?p=1&amp;q=&lt;x&gt;</source_project>"
                        "<mod_time>1600000000.25</mod_time>"
                        "<run_on_batteries>1</run_on_batteries><run_gpu_if_user_active/>"
                        "<start_hour>22</start_hour><end_hour>6</end_hour>"
                        "<net_start_hour>1.5</net_start_hour><net_end_hour>23</net_end_hour>"
                        "<ram_max_used_busy_pct>0</ram_max_used_busy_pct>"
                        "<ram_max_used_idle_pct>40</ram_max_used_idle_pct>"
                        "<vm_max_used_pct>33</vm_max_used_pct>"
                        "<max_cpus>4</max_cpus><cpu_usage_limit>55.5</cpu_usage_limit>"
                        "<daily_xfer_limit_mb>123</daily_xfer_limit_mb>"
                        "<daily_xfer_period_days>9</daily_xfer_period_days>"
                        "<day_prefs><day_of_week>0</day_of_week><start_hour>1</start_hour>"
                        "<end_hour>2.25</end_hour></day_prefs>"
                        "<day_prefs><day_of_week>3</day_of_week><net_start_hour>20</net_start_hour>"
                        "<net_end_hour>4</net_end_hour></day_prefs>"));
    ASSERT_EQ(0, first.rc);
    const std::string once = write_all(first.prefs);
    Parsed second = parse_prefs(once);
    ASSERT_EQ(0, second.rc);
    EXPECT_EQ(once, write_all(second.prefs));
    EXPECT_STREQ("http://a.test/?p=1&q=<x>", second.prefs.source_project);
    // Given as 0, read as the full fraction 1.0, written as 100 and read as 1.0 again, so the
    // special meaning of 0 is applied once and then stays stable.
    EXPECT_EQ(1.0, second.prefs.ram_max_used_busy_fraction);
    EXPECT_TRUE(second.prefs.net_time_prefs.week.days[3].is_set);
    EXPECT_EQ(2.25, second.prefs.cpu_time_prefs.week.days[0].end_hour);
}

TEST(GlobalPrefs, WriteSubset) {
    GLOBAL_PREFS p;
    GLOBAL_PREFS_MASK mask;
    EXPECT_EQ("", write_subset(p, mask)) << "an empty mask writes nothing at all";
    // Weekday spans have no flag of their own. They are written along with any flagged preference
    // but cannot cause output by themselves.
    p.cpu_time_prefs.week.set(2, 1, 2);
    EXPECT_EQ("", write_subset(p, mask)) << "not even the weekdays";

    p.max_cpus = 2;
    mask.max_cpus = true;
    // One flag is enough to bring in the enclosing element and the weekday spans, while unflagged
    // preferences such as cpu_usage_limit stay out although they hold values.
    EXPECT_EQ(
        "<global_preferences>\n"
        "   <max_cpus>2</max_cpus>\n"
        "   <day_prefs>\n"
        "      <day_of_week>2</day_of_week>\n"
        "      <start_hour>1.00</start_hour>\n"
        "      <end_hour>2.00</end_hour>\n"
        "   </day_prefs>\n"
        "</global_preferences>\n",
        write_subset(p, mask));

    // A parsed document writes back the preferences it gave, in the
    // writer's order, the fractions as percentages.
    Parsed r = parse_prefs(
        doc("<network_wifi_only>1</network_wifi_only><cpu_usage_limit>70</cpu_usage_limit>"
            "<ram_max_used_idle_pct>0</ram_max_used_idle_pct><run_on_batteries>1</run_on_batteries>"
            "<mod_time>5</mod_time><source_project>x</source_project>"
            "<daily_xfer_period_days>4</daily_xfer_period_days>"));
    ASSERT_EQ(0, r.rc);
    // run_on_batteries comes first here although it was fourth in the document. The network flag,
    // mod_time and source_project were given too but set no flag, so they are missing, and a
    // ram_max_used_idle_pct of 0 is written as the 100 it stands for.
    EXPECT_EQ(
        "<global_preferences>\n"
        "   <run_on_batteries>1</run_on_batteries>\n"
        "   <ram_max_used_idle_pct>100.000000</ram_max_used_idle_pct>\n"
        "   <cpu_usage_limit>70.000000</cpu_usage_limit>\n"
        "   <daily_xfer_period_days>4</daily_xfer_period_days>\n"
        "</global_preferences>\n",
        write_subset(r.prefs, r.mask));

    // With every flag (the network flag included, which no parse sets) the
    // subset holds one line per preference but suspend_cpu_usage.
    mask.set_all();
    const std::string all = write_subset(p, mask);
    EXPECT_NE(std::string::npos, all.find("   <network_wifi_only>0</network_wifi_only>\n"));
    EXPECT_EQ(std::string::npos, all.find("suspend_cpu_usage"));
    // mod_time has no flag in the mask, so not even the full mask brings it out; only write()
    // does.
    EXPECT_EQ(std::string::npos, all.find("mod_time"));
    // A find() result of 0 means that the output begins with this text. write() in contrast puts
    // the source, the time and the battery values before run_on_batteries.
    EXPECT_EQ(0u, all.find("<global_preferences>\n   <run_on_batteries>0</run_on_batteries>\n"));
}

TEST(GlobalPrefsMask, SetAllClearAndQueries) {
    GLOBAL_PREFS_MASK m;
    EXPECT_FALSE(m.are_prefs_set());
    EXPECT_FALSE(m.are_simple_prefs_set());
    m.set_all();
    // All 34 flags but suspend_cpu_usage. A new flag that set_all() covers raises this number,
    // along with the size check near the top.
    EXPECT_EQ(33, flags_set(m));
    EXPECT_FALSE(m.suspend_cpu_usage);
    EXPECT_TRUE(m.are_simple_prefs_set());
    m.clear();
    EXPECT_EQ(0, flags_set(m));

    using M = GLOBAL_PREFS_MASK;
    struct Case {
        bool M::*flag;
        bool simple;
    } cases[] = {
        {&M::start_hour, true},         {&M::end_hour, true},
        {&M::net_start_hour, true},     {&M::net_end_hour, true},
        {&M::disk_max_used_gb, true},   {&M::cpu_usage_limit, true},
        {&M::run_on_batteries, true},   {&M::run_if_user_active, true},
        {&M::idle_time_to_run, true},   {&M::suspend_cpu_usage, false},
        {&M::work_buf_min_days, false}, {&M::network_wifi_only, false},
    };
    // A pointer to member has no readable printed form, so the row number identifies a failing
    // case.
    int row = 0;
    for (const Case& c : cases) {
        // A fresh mask with a single flag shows that each listed flag is enough alone.
        // suspend_cpu_usage must count in are_prefs_set() although set_all() leaves it out, and
        // the last three rows must not count as simple preferences.
        GLOBAL_PREFS_MASK one;
        one.*c.flag = true;
        EXPECT_TRUE(one.are_prefs_set()) << "row " << row;
        EXPECT_EQ(c.simple, one.are_simple_prefs_set()) << "row " << row;
        row++;
    }
}

// Runs several parses on one record, unlike the tests that go through parse_prefs, and so shows
// that parse_file() starts afresh each time.
TEST(GlobalPrefs, ParseFile) {
    TempDir dir("prefs");
    ASSERT_TRUE(dir.ok());
    GLOBAL_PREFS p;
    // Starts as true so that the last call has to store false itself for the check after it to
    // pass.
    bool found = true;
    EXPECT_EQ(ERR_FOPEN, p.parse_file(dir.path("missing.xml").c_str(), "", found));
    const std::string path = write_file(
        dir.path("prefs.xml"),
        doc("<cpu_usage_limit>20</cpu_usage_limit><venue name=\"home\"><max_cpus>6</max_cpus>"
            "</venue>"));
    EXPECT_EQ(0, p.parse_file(path.c_str(), "home", found));
    EXPECT_TRUE(found);
    EXPECT_EQ(6, p.max_cpus);
    EXPECT_EQ(100, p.cpu_usage_limit);
    // The same record is reused without clearing. The 6 processors from the home venue must go
    // back to 0 and the limit must change from 100 to the top-level 20, which happens only if the
    // defaults are restored before reading.
    EXPECT_EQ(0, p.parse_file(path.c_str(), "", found));
    EXPECT_FALSE(found);
    EXPECT_EQ(20, p.cpu_usage_limit);
    EXPECT_EQ(0, p.max_cpus);
}

}  // namespace
