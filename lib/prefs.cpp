/*
 * Holds computing preferences, decides from them whether a given time is suspended, and reads and
 * writes them as XML. Reading starts from defaults, then hands each tag to a chain of element
 * readers that correct the value, store it and raise the matching flag in a mask. A venue section
 * that matches the caller's venue starts over from the defaults and ends the reading. Writing has
 * two forms: the full set, or only the elements whose mask flag is raised. Hours exist as one
 * general span and optional weekday spans, for computing and for network use separately, and a
 * weekday span replaces the general one.
 */
#include "prefs.h"

#include <cstring>
#include <ctime>
#include <limits>

#include "error_numbers.h"
#include "slot_files.h"
#include "util.h"

// Time spans

bool TIME_SPAN::suspended(double hour) const {
    // The special pairs must be tested before the comparisons: equal hours, or 0 to 24, mean no
    // restriction, while 24 to 0 means suspended all day. Left to the last line, 24 to 0 would
    // give the same answer, but 8 to 8 would suspend the hours before 8.
    const double s = start_hour, e = end_hour;
    if (s == e) return false;
    if (s == 0 && e == 24) return false;
    if (s == 24 && e == 0) return true;
    // A window within one day, its end included: with 8 to 17, hour 17.0 still runs, while 17.01
    // and 7.99 are suspended.
    if (s < e) return hour < s || hour > e;
    // A window across midnight, its end excluded: with 22 to 6, hours 23 and 3 run, while 6.0 and
    // 21.99 are suspended.
    return hour >= e && hour < s;
}

// Sorts the span by the same special pairs as suspended(), so a change to one set of tests has to
// be made in both.
int TIME_SPAN::mode() const {
    if (start_hour == end_hour || (start_hour == 0 && end_hour == 24)) return MODE_UNRESTRICTED;
    if (start_hour == 24 && end_hour == 0) return MODE_NEVER;
    return MODE_WINDOW;
}

namespace {

// The weekday index check of every WEEK_PREFS operation; compared as
// unsigned so that negative days fail the same test.
bool is_weekday(int day) { return static_cast<unsigned>(day) < 7; }

}  // namespace

// Resets the hours as well as the is_set flags, unlike unset().
void WEEK_PREFS::clear() {
    for (TIME_SPAN& day : days) day = TIME_SPAN();
}

// An invalid weekday is ignored without a report. The hours are stored as given, with no range
// check, and the day's span takes effect at once because is_set is raised here.
void WEEK_PREFS::set(int day, double start_hour, double end_hour) {
    if (!is_weekday(day)) return;
    days[day].start_hour = start_hour;
    days[day].end_hour = end_hour;
    days[day].is_set = true;
}

void WEEK_PREFS::set(int day, TIME_SPAN* span) {
    if (!is_weekday(day) || !span) return;
    set(day, span->start_hour, span->end_hour);
}

// Only the flag drops; the old hours stay in place but are no longer used by suspended() or
// written out.
void WEEK_PREFS::unset(int day) {
    if (!is_weekday(day)) return;
    days[day].is_set = false;
}

// Hours 0 and 0 are equal, which suspended() reads as no restriction, so a cleared object allows
// every hour.
void TIME_PREFS::clear() {
    start_hour = 0;
    end_hour = 0;
    week.clear();
}

// Turns the time into a local weekday and a fractional hour, then asks one span. A time that
// cannot be converted counts as not suspended.
bool TIME_PREFS::suspended(double t) const {
    // Converting a double outside the range of time_t (or NaN) is undefined,
    // so such a time is refused before the cast; localtime_r refuses years
    // that its calendar cannot hold.
    const double lowest = static_cast<double>(std::numeric_limits<time_t>::min());
    // The upper bound is the negated minimum because that is a power of two and exact as a double.
    // With a 64-bit time_t the maximum, 2^63 - 1, would round up to 2^63, which is already out of
    // range.
    if (!(t >= lowest && t < -lowest)) return false;
    const time_t whole = static_cast<time_t>(t);
    struct tm local;
    if (!localtime_r(&whole, &local)) return false;
    // 17:30:00 becomes (17 * 3600 + 30 * 60) / 3600 = 17.5.
    const double hour = (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 3600.0;
    // The weekday span replaces the general one and is not combined with it. It covers that
    // calendar day only: with 22 to 6 set for Monday, 03:00 on Tuesday is judged by Tuesday's span
    // or, if that is not set, by the general hours.
    if (is_weekday(local.tm_wday) && week.days[local.tm_wday].is_set) {
        return week.days[local.tm_wday].suspended(hour);
    }
    return TIME_SPAN::suspended(hour);
}

// Mask

void GLOBAL_PREFS_MASK::clear() { *this = GLOBAL_PREFS_MASK(false); }

void GLOBAL_PREFS_MASK::set_all() {
    *this = GLOBAL_PREFS_MASK(true);
    // Lowered again after the constructor raised it, so write_subset() with this mask leaves the
    // element out.
    suspend_cpu_usage = false;
}

// write_subset() relies on this to decide whether to write anything. Weekday spans do not count
// here, since parse_day() raises no flag. A new flag has to be added both here and to the
// constructor below.
bool GLOBAL_PREFS_MASK::are_prefs_set() const {
    return battery_charge_min_pct || battery_max_temperature || confirm_before_connecting ||
           cpu_scheduling_period_minutes || cpu_usage_limit || daily_xfer_limit_mb ||
           daily_xfer_period_days || disk_interval || disk_max_used_gb || disk_max_used_pct ||
           disk_min_free_gb || dont_verify_images || end_hour || hangup_if_dialed ||
           idle_time_to_run || leave_apps_in_memory || max_bytes_sec_down || max_bytes_sec_up ||
           max_cpus || max_ncpus_pct || net_end_hour || net_start_hour || network_wifi_only ||
           ram_max_used_busy_pct || ram_max_used_idle_pct || run_if_user_active ||
           run_gpu_if_user_active || run_on_batteries || start_hour || suspend_cpu_usage ||
           suspend_if_no_recent_input || vm_max_used_pct || work_buf_additional_days ||
           work_buf_min_days;
}

// Looks at a chosen few of the flags only, so it can be false while are_prefs_set() is true, for
// instance when just max_cpus is raised.
bool GLOBAL_PREFS_MASK::are_simple_prefs_set() const {
    return start_hour || end_hour || net_start_hour || net_end_hour || disk_max_used_gb ||
           cpu_usage_limit || run_on_batteries || run_if_user_active || idle_time_to_run;
}

// Gives each flag the same value; clear() and set_all() assign a fresh object built this way, so a
// flag missing from the list would escape both.
GLOBAL_PREFS_MASK::GLOBAL_PREFS_MASK(bool all)
    : battery_charge_min_pct(all),
      battery_max_temperature(all),
      confirm_before_connecting(all),
      cpu_scheduling_period_minutes(all),
      cpu_usage_limit(all),
      daily_xfer_limit_mb(all),
      daily_xfer_period_days(all),
      disk_interval(all),
      disk_max_used_gb(all),
      disk_max_used_pct(all),
      disk_min_free_gb(all),
      dont_verify_images(all),
      end_hour(all),
      hangup_if_dialed(all),
      idle_time_to_run(all),
      leave_apps_in_memory(all),
      max_bytes_sec_down(all),
      max_bytes_sec_up(all),
      max_cpus(all),
      max_ncpus_pct(all),
      net_end_hour(all),
      net_start_hour(all),
      network_wifi_only(all),
      ram_max_used_busy_pct(all),
      ram_max_used_idle_pct(all),
      run_if_user_active(all),
      run_gpu_if_user_active(all),
      run_on_batteries(all),
      start_hour(all),
      suspend_cpu_usage(all),
      suspend_if_no_recent_input(all),
      vm_max_used_pct(all),
      work_buf_additional_days(all),
      work_buf_min_days(all) {}

// Preferences: defaults

GLOBAL_PREFS::GLOBAL_PREFS() {
    // init() leaves override_file_present alone, so it is set here once and a later parse(), which
    // calls init() again, keeps whatever value it has by then.
    init();
    override_file_present = false;
}

// Sets the preference values but not the source texts, mod_time, host_specific or
// override_file_present. parse_override() depends on that: it calls this in the middle of a
// document, after those may have been read.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_time_prefs.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_time_prefs.clear();
    network_wifi_only = false;
    // The memory limits are held as fractions, while the XML elements carry percentages: 0.5 here
    // is 50 in a document.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Starts from defaults() and then replaces some values with actual limits, so the call to
// defaults() has to come first.
void GLOBAL_PREFS::enabled_defaults() {
    defaults();
    cpu_time_prefs.start_hour = 0;
    // 23.983 is about 23:58:59. The pair 0 and 23.983 is not one of the special pairs, so mode()
    // reports a window, and suspended() is true for the last minute or so of the day.
    cpu_time_prefs.end_hour = 23.983;
    daily_xfer_limit_mb = 10000;
    daily_xfer_period_days = 30;
    disk_max_used_gb = 100;
    disk_min_free_gb = 1.0;
    max_bytes_sec_down = 102400;
    max_bytes_sec_up = 102400;
    net_time_prefs.start_hour = 0;
    net_time_prefs.end_hour = 23.983;
}

// Sets what these switches mean when a document does not name them, which differs from defaults()
// for some: run_if_user_active and confirm_before_connecting go from true to false,
// network_wifi_only from false to true. It must run after defaults(), which would otherwise
// overwrite it.
void GLOBAL_PREFS::init_bools() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

// Resets the values and also where they came from and when they changed, for a reading that starts
// from nothing.
void GLOBAL_PREFS::init() {
    defaults();
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
}

// Preferences: reading

namespace {

// The corrections applied to a value as it is read. Every test is written so
// that NaN fails it and takes the replacement, as a value out of range does.
double non_negative(double x) { return x >= 0 ? x : 0; }
// 150 becomes 100 and -5 becomes 0. NaN fails the first test, goes on to non_negative() and
// becomes 0 too.
double percent(double x) { return x > 100 ? 100 : non_negative(x); }
// Anything below 0.0001, zero and negative values included, becomes the default period of 60
// rather than a tiny one.
double scheduling_period(double x) { return x >= 0.0001 ? x : 60; }
// Stores the value as read, for elements without a correction; it lets the table call a function
// in every row without a null test.
double same(double x) { return x; }

// One row ties an element name to the field it fills, the flag it raises and the correction it
// gets. parse_element() uses flag and fix without a test, so neither may be null.
struct DoubleElement {
    const char* name;
    double GLOBAL_PREFS::*field;
    bool GLOBAL_PREFS_MASK::*flag;
    double (*fix)(double);
};

// A row here is enough for reading an element; write() and write_subset() name their elements
// separately and need their own lines.
const DoubleElement kDoubleElements[] = {
    {"battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
     &GLOBAL_PREFS_MASK::battery_charge_min_pct, same},
    {"battery_max_temperature", &GLOBAL_PREFS::battery_max_temperature,
     &GLOBAL_PREFS_MASK::battery_max_temperature, same},
    {"idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, &GLOBAL_PREFS_MASK::idle_time_to_run,
     same},
    {"suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
     &GLOBAL_PREFS_MASK::suspend_if_no_recent_input, same},
    {"suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, &GLOBAL_PREFS_MASK::suspend_cpu_usage,
     same},
    {"work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, &GLOBAL_PREFS_MASK::work_buf_min_days,
     non_negative},
    {"work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
     &GLOBAL_PREFS_MASK::work_buf_additional_days, non_negative},
    {"max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, &GLOBAL_PREFS_MASK::max_ncpus_pct, percent},
    {"disk_interval", &GLOBAL_PREFS::disk_interval, &GLOBAL_PREFS_MASK::disk_interval,
     non_negative},
    {"cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
     &GLOBAL_PREFS_MASK::cpu_scheduling_period_minutes, scheduling_period},
    {"disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, &GLOBAL_PREFS_MASK::disk_max_used_gb,
     same},
    {"disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, &GLOBAL_PREFS_MASK::disk_max_used_pct,
     same},
    {"disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, &GLOBAL_PREFS_MASK::disk_min_free_gb,
     same},
    {"max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, &GLOBAL_PREFS_MASK::max_bytes_sec_up,
     non_negative},
    {"max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down,
     &GLOBAL_PREFS_MASK::max_bytes_sec_down, non_negative},
    {"cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, &GLOBAL_PREFS_MASK::cpu_usage_limit,
     percent},
};

struct BoolElement {
    const char* name;
    bool GLOBAL_PREFS::*field;
    // With a null flag the value is still stored, but the mask does not show that the document
    // gave it.
    bool GLOBAL_PREFS_MASK::*flag;  // null: the element has no flag
};

const BoolElement kBoolElements[] = {
    {"run_on_batteries", &GLOBAL_PREFS::run_on_batteries, &GLOBAL_PREFS_MASK::run_on_batteries},
    {"run_if_user_active", &GLOBAL_PREFS::run_if_user_active,
     &GLOBAL_PREFS_MASK::run_if_user_active},
    {"run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
     &GLOBAL_PREFS_MASK::run_gpu_if_user_active},
    {"leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory,
     &GLOBAL_PREFS_MASK::leave_apps_in_memory},
    {"confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
     &GLOBAL_PREFS_MASK::confirm_before_connecting},
    {"hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, &GLOBAL_PREFS_MASK::hangup_if_dialed},
    {"dont_verify_images", &GLOBAL_PREFS::dont_verify_images,
     &GLOBAL_PREFS_MASK::dont_verify_images},
    {"network_wifi_only", &GLOBAL_PREFS::network_wifi_only, nullptr},
    {"host_specific", &GLOBAL_PREFS::host_specific, nullptr},
};

// A percentage element stored as a fraction. With `zero_is_full`, 0 stands
// for no limit, that is 100 percent.
bool parse_fraction(XML_PARSER& xp, const char* name, bool zero_is_full, double& fraction,
                    bool& flag) {
    // Read into a local first, so that the fraction keeps its value when the tag is another
    // element. 75 is stored as 0.75; 0 is stored as 1.0 with zero_is_full and as 0 without it.
    double pct;
    if (!xp.parse_double(name, pct)) return false;
    if (zero_is_full && pct == 0) pct = 100;
    fraction = pct / 100;
    flag = true;
    return true;
}

// The hour is stored uncorrected, and the flag rises only when the tag was this element.
bool parse_hour(XML_PARSER& xp, const char* name, double& hour, bool& flag) {
    if (!xp.parse_double(name, hour)) return false;
    flag = true;
    return true;
}

// A tag that opens a venue: one whose name holds "venue", unless it is an
// end tag, which can open nothing.
bool opens_venue(const char* tag) { return tag[0] != '/' && strstr(tag, "venue"); }

// The tag text keeps the closing slash of an element such as <venue/>. The length test protects
// the index n - 1 when the text is empty.
bool is_self_closed(const char* tag) {
    size_t n = strlen(tag);
    return n > 0 && tag[n - 1] == '/';
}

// Offers the current tag to every element reader; true when one took it.
bool parse_element(GLOBAL_PREFS& p, XML_PARSER& xp, GLOBAL_PREFS_MASK& mask) {
    // Each reader returns false when the tag is not its own, so the chain goes on until the first
    // match and the order matters little as long as names differ.
    if (xp.parse_str_cut("source_project", p.source_project, sizeof p.source_project) ||
        xp.parse_str_cut("source_scheduler", p.source_scheduler, sizeof p.source_scheduler)) {
        return true;
    }
    double d;
    if (xp.parse_double("mod_time", d)) {
        // A stamp from the future (or NaN) would make every later change
        // look older; it counts as now.
        const double now = dtime();
        p.mod_time = d <= now ? d : now;
        return true;
    }
    // d is shared by the rows, but it is used only after parse_double() has reported a match.
    for (const DoubleElement& e : kDoubleElements) {
        if (xp.parse_double(e.name, d)) {
            p.*e.field = e.fix(d);
            mask.*e.flag = true;
            return true;
        }
    }
    for (const BoolElement& e : kBoolElements) {
        // Read straight into the field, as a switch needs no correction.
        if (xp.parse_bool(e.name, p.*e.field)) {
            if (e.flag) mask.*e.flag = true;
            return true;
        }
    }
    // These are the general spans. The same names inside day_prefs do not arrive here, because
    // parse_day() consumes them up to its end tag.
    if (parse_hour(xp, "start_hour", p.cpu_time_prefs.start_hour, mask.start_hour) ||
        parse_hour(xp, "end_hour", p.cpu_time_prefs.end_hour, mask.end_hour) ||
        parse_hour(xp, "net_start_hour", p.net_time_prefs.start_hour, mask.net_start_hour) ||
        parse_hour(xp, "net_end_hour", p.net_time_prefs.end_hour, mask.net_end_hour)) {
        return true;
    }
    if (xp.is_tag("day_prefs")) {
        // A malformed weekday is dropped on its own; the rest of the document
        // still counts.
        p.parse_day(xp);
        return true;
    }
    int i;
    if (xp.parse_int("max_cpus", i)) {
        // A negative count becomes 0, and the flag still rises: the element was given, even if its
        // value was corrected.
        p.max_cpus = i < 0 ? 0 : i;
        mask.max_cpus = true;
        return true;
    }
    // Only the two ram limits read 0 as full; a vm limit of 0 stays 0.
    if (parse_fraction(xp, "vm_max_used_pct", false, p.vm_max_used_fraction,
                       mask.vm_max_used_pct) ||
        parse_fraction(xp, "ram_max_used_busy_pct", true, p.ram_max_used_busy_fraction,
                       mask.ram_max_used_busy_pct) ||
        parse_fraction(xp, "ram_max_used_idle_pct", true, p.ram_max_used_idle_fraction,
                       mask.ram_max_used_idle_pct)) {
        return true;
    }
    if (xp.parse_double("daily_xfer_limit_mb", d)) {
        // A negative limit or NaN is dropped: the previous value and the flag stay as they were.
        // True is still returned, so the element is not treated as unknown.
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            mask.daily_xfer_limit_mb = true;
        }
        return true;
    }
    if (xp.parse_int("daily_xfer_period_days", i)) {
        if (i >= 0) {
            p.daily_xfer_period_days = i;
            mask.daily_xfer_period_days = true;
        }
        return true;
    }
    return false;
}

}  // namespace

// A complete reading: everything the document leaves out gets its starting value. parse_override()
// alone instead keeps the current values and changes what the document names, unless a matching
// venue resets them.
int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* venue, bool& venue_found,
                        GLOBAL_PREFS_MASK& mask) {
    init();
    init_bools();
    return parse_override(xp, venue, venue_found, mask);
}

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* venue, bool& venue_found,
                                 GLOBAL_PREFS_MASK& mask) {
    // A null venue is treated as the empty name, since strcmp below needs a string.
    if (!venue) venue = "";
    venue_found = false;
    mask.clear();
    bool in_venue = false;
    bool in_correct_venue = false;
    char attrs[256];
    // Two flags carry the state: in_venue while inside any venue section, in_correct_venue while
    // that section is the one asked for. General elements are applied only outside a venue, and
    // venue elements only inside the matching one.
    while (!xp.get_tag(attrs, sizeof attrs)) {
        if (!xp.at_tag || xp.is_tag("global_preferences")) continue;
        if (xp.is_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.is_tag("/venue")) {
                // The matching section is the last word: general elements that follow it in the
                // document are not read.
                if (in_correct_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_correct_venue) continue;
        } else if (opens_venue(xp.tag_text)) {
            char name[256];
            parse_attr(attrs, "name", name, sizeof name);
            // An empty venue element (<venue/>) ends where it starts.
            const bool closed = is_self_closed(xp.tag_text);
            if (strcmp(name, venue) == 0) {
                // General settings read so far are discarded, not inherited. With a general
                // cpu_usage_limit of 50 and a matching venue that does not name it, the result is
                // 100 with its flag lowered. Source texts, mod_time and host_specific survive.
                defaults();
                init_bools();
                mask.clear();
                venue_found = true;
                // An empty matching section has no end tag to wait for, so the result is the plain
                // starting values.
                if (closed) return 0;
                in_venue = true;
                in_correct_venue = true;
            } else {
                // Waiting for the end tag of a self-closed section would make the loop skip the
                // general elements after it.
                in_venue = !closed;
            }
            continue;
        }
        if (parse_element(*this, xp, mask)) continue;
        xp.skip_unexpected(xp.tag_text, false, "GLOBAL_PREFS::parse_override");
    }
    // The input ended before the closing tag. Fields and flags set up to that point are not rolled
    // back.
    return ERR_XML_PARSE;
}

// Called with the opening tag already read. Values are gathered in locals and applied only at the
// end tag, so day_of_week may stand anywhere in the element, and a missing or invalid day changes
// nothing.
int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day_of_week = -1;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    bool has_cpu = false, has_net = false;
    while (!xp.get_tag()) {
        if (!xp.at_tag) continue;
        if (xp.is_tag("/day_prefs")) {
            if (!is_weekday(day_of_week)) return ERR_XML_PARSE;
            // A bound that was not given counts as 0. With only a start_hour of 8 the span is 8 to
            // 0, which wraps: suspended before 8, running from 8 to midnight.
            if (has_cpu) cpu_time_prefs.week.set(day_of_week, start, end);
            if (has_net) net_time_prefs.week.set(day_of_week, net_start, net_end);
            return 0;
        }
        if (xp.parse_int("day_of_week", day_of_week)) continue;
        if (xp.parse_double("start_hour", start) || xp.parse_double("end_hour", end)) {
            has_cpu = true;
            continue;
        }
        if (xp.parse_double("net_start_hour", net_start) ||
            xp.parse_double("net_end_hour", net_end)) {
            has_net = true;
            continue;
        }
        xp.skip_unexpected(xp.tag_text, true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

// When the file cannot be opened, it returns before touching the preferences or venue_found. The
// mask is local, so the caller does not learn which elements were given; parse() is the call for
// that.
int GLOBAL_PREFS::parse_file(const char* path, const char* venue, bool& venue_found) {
    FILE* f = tavro_fopen(path, "r");
    if (!f) return ERR_FOPEN;
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    GLOBAL_PREFS_MASK mask;
    int retval = parse(xp, venue, venue_found, mask);
    // Closed after every outcome of the parse, and not before, as the parser reads from f through
    // mf.
    fclose(f);
    return retval;
}

// Preferences: writing

namespace {

// %f gives six decimals, so 0.1 is written as 0.100000 and smaller differences are lost in the
// text.
void put(MIOFILE& out, const char* name, double value) {
    out.printf("   <%s>%f</%s>\n", name, value, name);
}

void put(MIOFILE& out, const char* name, int value) {
    out.printf("   <%s>%d</%s>\n", name, value, name);
}

// The literals 1 and 0 are ints and so select the int version; passing value itself would call
// this function again without end.
void put(MIOFILE& out, const char* name, bool value) { put(out, name, value ? 1 : 0); }

// The type of the value is kept as T, so the call inside picks the same put() version as a direct
// call would.
template <class T>
void put_if(MIOFILE& out, bool given, const char* name, T value) {
    if (given) put(out, name, value);
}

}  // namespace

// Writes the full set whatever was given in a document, in the element names that parse_element()
// reads. source_scheduler and host_specific are not written.
int GLOBAL_PREFS::write(MIOFILE& out) {
    // The source is a text from outside; escaping keeps the element intact
    // whatever it holds, and the reader undoes it.
    char project[2048];
    xml_escape(source_project, project, sizeof project);
    out.printf("<global_preferences>\n   <source_project>%s</source_project>\n", project);
    put(out, "mod_time", mod_time);
    put(out, "battery_charge_min_pct", battery_charge_min_pct);
    put(out, "battery_max_temperature", battery_max_temperature);
    put(out, "run_on_batteries", run_on_batteries);
    put(out, "run_if_user_active", run_if_user_active);
    put(out, "run_gpu_if_user_active", run_gpu_if_user_active);
    put(out, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    put(out, "suspend_cpu_usage", suspend_cpu_usage);
    put(out, "start_hour", cpu_time_prefs.start_hour);
    put(out, "end_hour", cpu_time_prefs.end_hour);
    put(out, "net_start_hour", net_time_prefs.start_hour);
    put(out, "net_end_hour", net_time_prefs.end_hour);
    put(out, "leave_apps_in_memory", leave_apps_in_memory);
    put(out, "confirm_before_connecting", confirm_before_connecting);
    put(out, "hangup_if_dialed", hangup_if_dialed);
    put(out, "dont_verify_images", dont_verify_images);
    put(out, "work_buf_min_days", work_buf_min_days);
    put(out, "work_buf_additional_days", work_buf_additional_days);
    put(out, "max_ncpus_pct", max_ncpus_pct);
    put(out, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes);
    put(out, "disk_interval", disk_interval);
    put(out, "disk_max_used_gb", disk_max_used_gb);
    put(out, "disk_max_used_pct", disk_max_used_pct);
    put(out, "disk_min_free_gb", disk_min_free_gb);
    // The reverse of parse_fraction(): 0.75 goes out as 75. A ram limit that was read as 0 is held
    // as 1.0 and so goes out as 100.
    put(out, "vm_max_used_pct", vm_max_used_fraction * 100);
    put(out, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    put(out, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    put(out, "idle_time_to_run", idle_time_to_run);
    put(out, "max_bytes_sec_up", max_bytes_sec_up);
    put(out, "max_bytes_sec_down", max_bytes_sec_down);
    put(out, "cpu_usage_limit", cpu_usage_limit);
    put(out, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    put(out, "daily_xfer_period_days", daily_xfer_period_days);
    // parse_element() has no entry for this name, so reading the text back does not restore it.
    put(out, "override_file_present", override_file_present);
    put(out, "network_wifi_only", network_wifi_only);
    // Left out at 0, which init() restores when the text is read by parse().
    put_if(out, max_cpus != 0, "max_cpus", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes only flagged elements, and with no flag raised not even the enclosing tags. No source or
// mod_time is written.
int GLOBAL_PREFS::write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask) {
    if (!mask.are_prefs_set()) return 0;
    out.printf("<global_preferences>\n");
    put_if(out, mask.run_on_batteries, "run_on_batteries", run_on_batteries);
    put_if(out, mask.run_if_user_active, "run_if_user_active", run_if_user_active);
    put_if(out, mask.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
    put_if(out, mask.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
    put_if(out, mask.suspend_if_no_recent_input, "suspend_if_no_recent_input",
           suspend_if_no_recent_input);
    put_if(out, mask.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
    put_if(out, mask.start_hour, "start_hour", cpu_time_prefs.start_hour);
    put_if(out, mask.end_hour, "end_hour", cpu_time_prefs.end_hour);
    put_if(out, mask.net_start_hour, "net_start_hour", net_time_prefs.start_hour);
    put_if(out, mask.net_end_hour, "net_end_hour", net_time_prefs.end_hour);
    put_if(out, mask.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
    put_if(out, mask.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
    put_if(out, mask.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
    put_if(out, mask.confirm_before_connecting, "confirm_before_connecting",
           confirm_before_connecting);
    put_if(out, mask.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
    put_if(out, mask.dont_verify_images, "dont_verify_images", dont_verify_images);
    put_if(out, mask.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
    put_if(out, mask.work_buf_additional_days, "work_buf_additional_days",
           work_buf_additional_days);
    put_if(out, mask.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
    // Unlike write(), this puts out a 0 when flagged, so that a text read as an override can set
    // the value back to 0.
    put_if(out, mask.max_cpus, "max_cpus", max_cpus);
    put_if(out, mask.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
           cpu_scheduling_period_minutes);
    put_if(out, mask.disk_interval, "disk_interval", disk_interval);
    put_if(out, mask.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
    put_if(out, mask.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
    put_if(out, mask.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
    put_if(out, mask.vm_max_used_pct, "vm_max_used_pct", vm_max_used_fraction * 100);
    put_if(out, mask.ram_max_used_busy_pct, "ram_max_used_busy_pct",
           ram_max_used_busy_fraction * 100);
    put_if(out, mask.ram_max_used_idle_pct, "ram_max_used_idle_pct",
           ram_max_used_idle_fraction * 100);
    put_if(out, mask.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
    put_if(out, mask.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
    put_if(out, mask.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
    put_if(out, mask.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    put_if(out, mask.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
    put_if(out, mask.network_wifi_only, "network_wifi_only", network_wifi_only);
    // Weekday spans go by their own is_set and not by the mask: once any flag is raised, all set
    // days are written.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// Writes one element for each weekday that has a span of either kind, in the form parse_day()
// reads. A kind that is not set is left out, so reading back does not turn it into a 0 to 0 span.
void GLOBAL_PREFS::write_day_prefs(MIOFILE& out) {
    for (int day = 0; day < 7; day++) {
        const TIME_SPAN& cpu = cpu_time_prefs.week.days[day];
        const TIME_SPAN& net = net_time_prefs.week.days[day];
        if (!cpu.is_set && !net.is_set) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        if (cpu.is_set) {
            // Two decimals here, against six for the general hours: 23.983 is written as 23.98, a
            // step of 0.01 hour being 36 seconds.
            out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.is_set) {
            out.printf(
                "      <net_start_hour>%.02f</net_start_hour>\n"
                "      <net_end_hour>%.02f</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}
