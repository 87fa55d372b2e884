#ifndef TAVRO_PREFS_H
#define TAVRO_PREFS_H

// The user's computing preferences as the client hands them to the
// application in the init data: how hard and when the host may compute, how
// much disk, memory and network it may use, and the hours of each weekday in
// which processing and network use are allowed. A preferences document may
// hold alternative sets in named venue elements; the reader takes the set of
// the host's venue. GLOBAL_PREFS_MASK records which preferences a document
// gave, so that a partial writer can write only those.
//
// All records here are plain values: they own no resources and copy with the
// default copy. One thread at a time per record.

#include "miofile.h"
#include "parse.h"

// A window of hours within one day. Hours run from 0 to 24 and may have
// fractions; a start later than the end is a window across midnight.
struct TIME_SPAN {
    static constexpr int MODE_UNRESTRICTED = 7000;  // no restriction at all
    static constexpr int MODE_NEVER = 7001;         // never allowed (24 to 0)
    static constexpr int MODE_WINDOW = 7002;        // allowed within the window

    bool is_set = false;  // the span is given (used for the days of a week)
    double start_hour = 0;
    double end_hour = 0;

    TIME_SPAN() = default;
    TIME_SPAN(double start, double end) : start_hour(start), end_hour(end) {}

    // True when `hour` lies outside the allowed window; both bounds belong to
    // the window. A span whose start equals its end, or 0 to 24, allows every
    // hour; 24 to 0 allows none.
    bool suspended(double hour) const;
    // One of the MODE_* values above.
    int mode() const;
};

// Spans that replace the every-day span on single weekdays, indexed 0 for
// Sunday to 6 for Saturday (the weekday of the local-time breakdown). A day
// outside 0 to 6 makes each operation do nothing.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    // Every day not set, hours 0.
    void clear();
    void set(int day, double start_hour, double end_hour);
    // Copies the span's hours into the day and marks it set.
    void set(int day, TIME_SPAN* span);
    // Marks the day not set; its hours stay.
    void unset(int day);
};

// The span that holds on every day, with weekday spans that replace it.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() = default;
    TIME_PREFS(double start, double end) : TIME_SPAN(start, end) {}

    // Every-day hours 0, every weekday span cleared.
    void clear();
    // True when the local time `t` (seconds since the epoch, cut to whole
    // seconds) lies outside the allowed window of its weekday, or of every
    // day when its weekday has no span. A time that cannot be broken down
    // (not finite, or beyond the calendar) is never suspended.
    bool suspended(double t) const;
};

// One flag per preference element: which ones a document gave.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    // Every flag false.
    void clear();
    // Every flag true except suspend_cpu_usage.
    void set_all();
    // True when any flag is set.
    bool are_prefs_set() const;
    // True when any of the preferences on the simple settings page is set:
    // the four hours, disk_max_used_gb, cpu_usage_limit, run_on_batteries,
    // run_if_user_active, idle_time_to_run.
    bool are_simple_prefs_set() const;

private:
    // Every flag set to `all`.
    explicit GLOBAL_PREFS_MASK(bool all);
};

struct GLOBAL_PREFS {
    double mod_time;  // seconds since the epoch
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_time_prefs;
    double cpu_usage_limit;  // percent of processor time, 0 to 100
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // bytes per second, 0 for no limit
    double max_bytes_sec_up;    // bytes per second, 0 for no limit
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_time_prefs;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;  // 0 to 1; the element is a percentage
    double ram_max_used_idle_fraction;  // 0 to 1; the element is a percentage
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;  // 0 to 1; the element is a percentage
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;

    // Spans empty, then init(); no override file.
    GLOBAL_PREFS();
    // The default value of every preference (not the source, mod_time or
    // host_specific).
    void defaults();
    // defaults(), with the limits of a freshly enabled set of preferences.
    void enabled_defaults();
    // The flags that a document reads as false when it omits them (and
    // network_wifi_only, which it reads as true).
    void init_bools();
    // defaults(), no source, mod_time 0, not host specific.
    void init();

    // Reads a global_preferences element from its start (the start tag may
    // already have been read) after init() and init_bools(). Takes the
    // values of the venue named `venue` when the document holds one, else
    // the top-level values; `mask` gets the preferences given. 0, or -112
    // (ERR_XML_PARSE) when the input ends first; the values read so far stay.
    int parse(XML_PARSER& xp, const char* venue, bool& venue_found, GLOBAL_PREFS_MASK& mask);
    // The same over the current values.
    int parse_override(XML_PARSER& xp, const char* venue, bool& venue_found,
                       GLOBAL_PREFS_MASK& mask);
    // One day_prefs element whose start tag has been read: sets the weekday's
    // processing and network spans that it gives. 0, or -112 when the input
    // ends first or the weekday is missing or outside 0 to 6 (nothing set).
    int parse_day(XML_PARSER& xp);
    // parse() over the file at `path`. -108 (ERR_FOPEN) when it cannot be
    // opened, else parse()'s result.
    int parse_file(const char* path, const char* venue, bool& venue_found);

    // The whole global_preferences element. Returns 0.
    int write(MIOFILE& out);
    // The preferences flagged in `mask`, and every weekday span; nothing at
    // all when the mask is empty. Returns 0.
    int write_subset(MIOFILE& out, GLOBAL_PREFS_MASK& mask);
    // One day_prefs element per weekday that has a span set.
    void write_day_prefs(MIOFILE& out);
};

#endif
