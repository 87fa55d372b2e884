// Feeds each input to the global preferences reader the way the init data
// reader does, with a venue name: the bytes before the first line feed are
// the venue's name, the rest is the document, which begins with the
// global_preferences element itself. An input without a line feed is all
// document, read with the empty venue name. After each parse the record is
// checked against the ranges that reading guarantees and written out in
// full and in part, so that the writers meet every value a parse can leave.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "miofile.h"
#include "parse.h"
#include "prefs.h"
#include "util.h"

namespace {

FILE* sink = nullptr;

void check(bool ok) {
    if (!ok) abort();
}

bool in_range(double x, double low, double high) { return x >= low && x <= high; }

// What every parse leaves, whatever the input: the corrected values are in
// their ranges (never NaN) and the texts end within their arrays.
void check_invariants(const GLOBAL_PREFS& p, double parsed_by) {
    check(in_range(p.cpu_usage_limit, 0, 100));
    check(in_range(p.max_ncpus_pct, 0, 100));
    check(p.max_cpus >= 0);
    check(p.work_buf_min_days >= 0 && p.work_buf_additional_days >= 0);
    check(p.disk_interval >= 0);
    check(p.max_bytes_sec_up >= 0 && p.max_bytes_sec_down >= 0);
    check(p.cpu_scheduling_period_minutes >= 0.0001);
    check(p.daily_xfer_limit_mb >= 0 && p.daily_xfer_period_days >= 0);
    check(p.mod_time <= parsed_by);
    check(memchr(p.source_project, 0, sizeof p.source_project) != nullptr);
    check(memchr(p.source_scheduler, 0, sizeof p.source_scheduler) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The weekday reader names unknown tags on the stderr stream; only the
    // stream is swapped, so the fuzzer's own reports stay visible.
    stderr = fopen("/dev/null", "w");
    sink = fopen("/dev/null", "w");
    if (!stderr || !sink) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
    std::string venue;
    const uint8_t* doc = data;
    if (newline) {
        // The name ends at a zero byte as any C string would.
        venue.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(newline - data));
        venue.resize(strlen(venue.c_str()));
        doc = newline + 1;
    }
    // A stream over no bytes is not portable; a zero byte ends input as well.
    std::vector<char> text(doc, data + size);
    text.push_back('\0');
    FILE* f = fmemopen(text.data(), text.size(), "r");
    if (!f) return 0;
    MIOFILE in;
    in.init_file(f);
    XML_PARSER xp(&in);
    GLOBAL_PREFS prefs;
    GLOBAL_PREFS_MASK mask;
    bool venue_found = false;
    const int rc = prefs.parse(xp, venue.c_str(), venue_found, mask);
    const double parsed_by = dtime();
    fclose(f);
    check(rc == 0 || rc == -112);
    check_invariants(prefs, parsed_by);

    prefs.cpu_time_prefs.suspended(parsed_by);
    prefs.net_time_prefs.suspended(prefs.mod_time);
    prefs.cpu_time_prefs.suspended(prefs.cpu_time_prefs.end_hour * 1e15);
    MIOFILE out;
    out.init_file(sink);
    prefs.write(out);
    prefs.write_subset(out, mask);
    return 0;
}
