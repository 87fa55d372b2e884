#include "sim_options.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "util.h"

namespace {

// Value readers. Each takes the whole text or refuses it, saying why in
// `why`; leading blanks, trailing garbage, NaN and infinities are refused.

bool starts_clean(const std::string& s) { return !s.empty() && !is_ascii_space(s[0]); }

// Both limits are inclusive, and out is written only on success.
bool to_long(const std::string& s, long lo, long hi, long& out, std::string& why) {
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    long v = starts_clean(s) ? strtol(s.c_str(), &end, 10) : 0;
    // The test for a clean start must come first: when it fails strtol was not called and end is
    // still null, so *end must not be reached.
    if (!starts_clean(s) || *end || errno == ERANGE) {
        why = "'" + s + "' is not a whole number";
        return false;
    }
    if (v < lo || v > hi) {
        why = "'" + s + "' is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
              ")";
        return false;
    }
    out = v;
    return true;
}

// The default limits are those of int, which makes the cast below lossless; narrower limits passed
// by a caller keep that true.
bool to_int(const std::string& s, int& out, std::string& why, long lo = INT_MIN,
            long hi = INT_MAX) {
    long v;
    if (!to_long(s, lo, hi, v, why)) return false;
    out = static_cast<int>(v);
    return true;
}

bool to_number(const std::string& s, double& out, std::string& why, double lo = -HUGE_VAL,
               double hi = HUGE_VAL) {
    errno = 0;
    char* end = nullptr;
    double v = starts_clean(s) ? strtod(s.c_str(), &end) : 0;
    // strtod reads "inf" and "nan" without an error, so they need the isfinite test; "1e999"
    // overflows and is caught by errno. Because of this an upper limit of HUGE_VAL means no limit
    // at all.
    if (!starts_clean(s) || *end || errno == ERANGE || !std::isfinite(v)) {
        why = "'" + s + "' is not a number";
        return false;
    }
    if (v < lo || v > hi) {
        why = "'" + s + "' is out of range";
        return false;
    }
    out = v;
    return true;
}

bool to_flag(const std::string& s, bool& out, std::string& why) {
    if (s != "0" && s != "1") {
        why = "'" + s + "' is neither 0 nor 1";
        return false;
    }
    out = s == "1";
    return true;
}

// Refuses a text that does not fit instead of cutting it. One byte is kept for the closing zero,
// so a buffer of 4 takes "abc" but not "abcd". A zero byte inside the text is refused too, as the
// copy would end there.
bool to_text(const std::string& s, char* out, size_t size, std::string& why) {
    if (s.size() >= size || memchr(s.data(), 0, s.size())) {
        why = "longer than " + std::to_string(size - 1) + " characters";
        return false;
    }
    tavro_strlcpy(out, s.c_str(), size);
    return true;
}

// Only emptiness is checked; whether the path exists is not looked at here.
bool to_path(const std::string& s, std::string& out, std::string& why) {
    if (s.empty()) {
        why = "empty path";
        return false;
    }
    out = s;
    return true;
}

// "M.m.r", three whole numbers.
bool to_version(const std::string& s, APP_INIT_DATA& aid, std::string& why) {
    std::vector<std::string> parts = split(s, '.');
    int v[3];
    std::string ignored;
    // The count is tested first so that the parts are indexed only when there are three. The
    // numbers go to v before aid is touched, so "7.20.x" changes none of the version fields. The
    // lower limit 0 refuses negative parts.
    if (parts.size() != 3 || !to_int(parts[0], v[0], ignored, 0) ||
        !to_int(parts[1], v[1], ignored, 0) || !to_int(parts[2], v[2], ignored, 0)) {
        why = "'" + s + "' is not of the form M.m.r";
        return false;
    }
    aid.major_version = v[0];
    aid.minor_version = v[1];
    aid.release = v[2];
    return true;
}

// Options that set one field of a given type. The accessors are functions
// rather than member pointers because most fields lie inside the init data.

struct SwitchOption {  // takes no value
    const char* name;
    bool& (*field)(SimOptions&);
    // Written to the field when the switch is given: "--help" stores true, while "--no-shmem"
    // stores false in create_shmem.
    bool value;
};

struct IntOption {
    const char* name;
    int& (*field)(SimOptions&);
    long lo, hi;
};

struct NumberOption {
    const char* name;
    double& (*field)(SimOptions&);
    double lo, hi;
};

struct FlagOption {  // "0" or "1"
    const char* name;
    bool& (*field)(SimOptions&);
};

struct TextOption {
    const char* name;
    char* (*field)(SimOptions&);
    // Size of the whole buffer, closing zero included, as to_text expects it.
    size_t size;
};

struct PathOption {  // not empty
    const char* name;
    std::string& (*field)(SimOptions&);
};

// Options with a reading of their own.
struct CustomOption {
    const char* name;
    bool (*apply)(SimOptions&, const std::string& value, std::string& why);
};

#define FIELD(type, expr) [](SimOptions& o) -> type { return expr; }
// Fills two columns of a row, the accessor and the buffer size, from one member name, so the size
// cannot drift from the buffer it belongs to.
#define TEXT_FIELD(member) FIELD(char*, o.aid.member), sizeof(APP_INIT_DATA::member)

const SwitchOption kSwitches[] = {
    {"--help", FIELD(bool&, o.help), true},
    {"--no-init-data", FIELD(bool&, o.write_init_data), false},
    {"--no-shmem", FIELD(bool&, o.create_shmem), false},
    {"--no-heartbeat", FIELD(bool&, o.heartbeats), false},
    {"--restart-after-temporary-exit", FIELD(bool&, o.restart_after_temporary_exit), true},
};

const IntOption kIntOptions[] = {
    {"--slot-number", FIELD(int&, o.aid.slot), 0, INT_MAX},
    {"--userid", FIELD(int&, o.aid.userid), INT_MIN, INT_MAX},
    {"--teamid", FIELD(int&, o.aid.teamid), INT_MIN, INT_MAX},
    {"--hostid", FIELD(int&, o.aid.hostid), INT_MIN, INT_MAX},
    {"--daily-xfer-period-days", FIELD(int&, o.aid.global_preferences.daily_xfer_period_days), 0,
     INT_MAX},
    {"--max-restarts", FIELD(int&, o.max_restarts), 0, INT_MAX},
};

// The shares of the work run from 0 to 1, but the CPU limit is a percentage from 0 to 100. Credits
// may be negative; the other amounts may not.
const NumberOption kNumberOptions[] = {
    {"--user-total-credit", FIELD(double&, o.aid.user_total_credit), -HUGE_VAL, HUGE_VAL},
    {"--user-expavg-credit", FIELD(double&, o.aid.user_expavg_credit), -HUGE_VAL, HUGE_VAL},
    {"--host-total-credit", FIELD(double&, o.aid.host_total_credit), -HUGE_VAL, HUGE_VAL},
    {"--host-expavg-credit", FIELD(double&, o.aid.host_expavg_credit), -HUGE_VAL, HUGE_VAL},
    {"--ncpus", FIELD(double&, o.aid.ncpus), 0, HUGE_VAL},
    {"--checkpoint-period", FIELD(double&, o.aid.checkpoint_period), 0, HUGE_VAL},
    {"--wu-cpu-time", FIELD(double&, o.aid.wu_cpu_time), 0, HUGE_VAL},
    {"--starting-elapsed-time", FIELD(double&, o.aid.starting_elapsed_time), 0, HUGE_VAL},
    {"--fraction-done-start", FIELD(double&, o.aid.fraction_done_start), 0, 1},
    {"--fraction-done-end", FIELD(double&, o.aid.fraction_done_end), 0, 1},
    {"--cpu-usage-limit", FIELD(double&, o.aid.global_preferences.cpu_usage_limit), 0, 100},
    {"--max-bytes-sec-up", FIELD(double&, o.aid.global_preferences.max_bytes_sec_up), 0, HUGE_VAL},
    {"--max-bytes-sec-down", FIELD(double&, o.aid.global_preferences.max_bytes_sec_down), 0,
     HUGE_VAL},
    {"--daily-xfer-limit-mb", FIELD(double&, o.aid.global_preferences.daily_xfer_limit_mb), 0,
     HUGE_VAL},
    {"--rsc-memory-bound", FIELD(double&, o.aid.rsc_memory_bound), 0, HUGE_VAL},
    {"--rsc-disk-bound", FIELD(double&, o.aid.rsc_disk_bound), 0, HUGE_VAL},
    {"--rsc-fpops-est", FIELD(double&, o.aid.rsc_fpops_est), 0, HUGE_VAL},
    {"--timeout", FIELD(double&, o.timeout), 0, HUGE_VAL},
    {"--restart-delay", FIELD(double&, o.restart_delay), 0, HUGE_VAL},
};

const FlagOption kFlagOptions[] = {
    {"--vbox-window", FIELD(bool&, o.aid.vbox_window)},
    {"--using-sandbox", FIELD(bool&, o.aid.using_sandbox)},
};

// "--host-name" also fills a text buffer, but has its row among the custom options because it must
// record that it was given.
const TextOption kTextOptions[] = {
    {"--result-name", TEXT_FIELD(result_name)},
    {"--wu-name", TEXT_FIELD(wu_name)},
    {"--app-name", TEXT_FIELD(app_name)},
    {"--user-name", TEXT_FIELD(user_name)},
    {"--team-name", TEXT_FIELD(team_name)},
    {"--authenticator", TEXT_FIELD(authenticator)},
    {"--features", TEXT_FIELD(host_info.p_features)},
};

const PathOption kPathOptions[] = {
    {"--slot", FIELD(std::string&, o.slot)},
    {"--job", FIELD(std::string&, o.job_file)},
    {"--init-data", FIELD(std::string&, o.init_data_file)},
    {"--project-dir", FIELD(std::string&, o.project_dir)},
    {"--message-log", FIELD(std::string&, o.message_log)},
    {"--event-log", FIELD(std::string&, o.event_log)},
    {"--at-origin", FIELD(std::string&, o.at_origin)},
};

#undef TEXT_FIELD
#undef FIELD

const CustomOption kCustomOptions[] = {
    {"--image",
     [](SimOptions& o, const std::string& a, std::string& w) {
         std::string path;
         if (!to_path(a, path, w)) return false;
         o.files.push_back(path);
         return true;
     }},
    {"--shmem-size",
     [](SimOptions& o, const std::string& a, std::string& w) {
         long v;
         // The largest size accepted is 1073741824 bytes, which fits in a long even where that has
         // 32 bits.
         if (!to_long(a, 0, 1L << 30, v, w)) return false;
         o.shmem_size = static_cast<unsigned long>(v);
         return true;
     }},
    {"--sysv-key",
     [](SimOptions& o, const std::string& a, std::string& w) {
         if (!to_int(a, o.sysv_key, w)) return false;
         // 0 would make a private segment that no other process can find;
         // -1 names the memory-mapped file in the init data.
         if (o.sysv_key == 0 || o.sysv_key == -1) {
             w = "the key must not be 0 or -1";
             return false;
         }
         // Set only once the key has passed both checks, so use_sysv goes with a usable key.
         o.use_sysv = true;
         return true;
     }},
    {"--client-version",
     [](SimOptions& o, const std::string& a, std::string& w) { return to_version(a, o.aid, w); }},
    {"--client-pid",
     [](SimOptions& o, const std::string& a, std::string& w) {
         // Assigned on every use, so a later number undoes an earlier "self" and the last one
         // given counts. With "self" the number is not parsed and aid.client_pid keeps its value.
         o.client_pid_self = a == "self";
         return o.client_pid_self || to_int(a, o.aid.client_pid, w, 0);
     }},
    {"--host-name",
     [](SimOptions& o, const std::string& a, std::string& w) {
         o.host_name_given = true;
         return to_text(a, o.aid.host_info.domain_name, sizeof o.aid.host_info.domain_name, w);
     }},
    {"--at",
     [](SimOptions& o, const std::string& a, std::string& w) {
         ScheduledOrder order;
         if (parse_scheduled_order(a, order, w) != 0) return false;
         o.schedule.push_back(order);
         return true;
     }},
    {"--upload-status",
     [](SimOptions& o, const std::string& a, std::string& w) {
         // 0 is a valid status, so the value alone could not tell a given status from the default
         // behaviour.
         o.upload_status_given = true;
         return to_int(a, o.upload_status, w);
     }},
};

// N is deduced from the array, so a table can grow without a count to update. The pointer returned
// points into the table itself, and null means that the name is not there.
template <class Row, size_t N>
const Row* find_row(const Row (&rows)[N], const std::string& name) {
    for (const Row& row : rows) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

bool is_switch(const std::string& name) { return find_row(kSwitches, name) != nullptr; }

// Must cover the same tables as apply_option. A table left out here makes its options unknown to
// the parser, even if apply_option can handle them.
bool known_option(const std::string& name) {
    return is_switch(name) || find_row(kIntOptions, name) || find_row(kNumberOptions, name) ||
           find_row(kFlagOptions, name) || find_row(kTextOptions, name) ||
           find_row(kPathOptions, name) || find_row(kCustomOptions, name);
}

// Applies the known option `name` with its value (ignored by switches).
bool apply_option(SimOptions& o, const std::string& name, const std::string& value,
                  std::string& why) {
    if (const SwitchOption* s = find_row(kSwitches, name)) {
        s->field(o) = s->value;
        return true;
    }
    if (const IntOption* r = find_row(kIntOptions, name)) {
        return to_int(value, r->field(o), why, r->lo, r->hi);
    }
    if (const NumberOption* r = find_row(kNumberOptions, name)) {
        return to_number(value, r->field(o), why, r->lo, r->hi);
    }
    if (const FlagOption* r = find_row(kFlagOptions, name)) return to_flag(value, r->field(o), why);
    if (const TextOption* r = find_row(kTextOptions, name)) {
        return to_text(value, r->field(o), r->size, why);
    }
    if (const PathOption* r = find_row(kPathOptions, name)) return to_path(value, r->field(o), why);
    // The last table is used without a null check, which relies on the caller having asked
    // known_option first.
    return find_row(kCustomOptions, name)->apply(o, value, why);
}

struct OrderName {
    const char* name;
    OrderKind kind;
};

// Orders without an argument, matched by their whole name. The two that carry a value after "="
// are handled by prefix in parse_order.
const OrderName kPlainOrders[] = {
    {"suspend", OrderKind::Suspend},
    {"resume", OrderKind::Resume},
    {"quit", OrderKind::Quit},
    {"abort", OrderKind::Abort},
    {"reread", OrderKind::Reread},
    {"network", OrderKind::Network},
    {"suspend-network", OrderKind::SuspendNetwork},
    {"resume-network", OrderKind::ResumeNetwork},
    {"stop-heartbeat", OrderKind::StopHeartbeat},
    {"start-heartbeat", OrderKind::StartHeartbeat},
    {"kill", OrderKind::Kill},
};

// In the call from parse_scheduled_order, as_given refers to order.as_given, so this function must
// not change that field while it is still reading the text. It sets kind, and value or text where
// the order has one.
bool parse_order(const std::string& as_given, ScheduledOrder& order, std::string& why) {
    for (const OrderName& o : kPlainOrders) {
        if (as_given == o.name) {
            order.kind = o.kind;
            return true;
        }
    }
    const std::string limit = "cpu-usage-limit=";
    const std::string trickle = "trickle-down=";
    if (as_given.compare(0, limit.size(), limit) == 0) {
        order.kind = OrderKind::CpuUsageLimit;
        // "cpu-usage-limit=50" stores 50 in value; an empty or out of range percentage is refused
        // with the reader's reason.
        return to_number(as_given.substr(limit.size()), order.value, why, 0, 100);
    }
    if (as_given.compare(0, trickle.size(), trickle) == 0) {
        order.kind = OrderKind::TrickleDown;
        // The rest is taken as it stands, further "=" signs or nothing at all included.
        order.text = as_given.substr(trickle.size());
        return true;
    }
    why = "unknown order '" + as_given + "'";
    return false;
}

}  // namespace

// The usage text repeats these defaults by hand, such as 7.20.2 and demo_task_0, so a change here
// needs the same change there.
SimOptions::SimOptions() {
    aid.major_version = 7;
    aid.minor_version = 20;
    aid.release = 2;
    safe_strcpy(aid.result_name, "demo_task_0");
    safe_strcpy(aid.wu_name, "demo_task");
    safe_strcpy(aid.app_name, "corvane");
    safe_strcpy(aid.user_name, "volunteer");
    aid.userid = 1;
    aid.hostid = 1;
    safe_strcpy(aid.authenticator, "sim_authenticator");
    aid.ncpus = 1;
    aid.checkpoint_period = 60;
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    aid.shm_key = -1;
    aid.global_preferences.cpu_usage_limit = 100;
    aid.global_preferences.max_bytes_sec_up = 0;
    aid.global_preferences.max_bytes_sec_down = 0;
    aid.global_preferences.daily_xfer_limit_mb = 0;
    aid.global_preferences.daily_xfer_period_days = 0;
}

int parse_scheduled_order(const std::string& text, ScheduledOrder& order, std::string& error) {
    // Only the first colon separates, so "2.5:trickle-down=a:b" gives the time 2.5 and the text
    // "a:b".
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "'" + text + "' is not of the form T:ORDER";
        return ERR_INVALID_PARAM;
    }
    // Everything is gathered in a local order and copied out at the end, so a refused text leaves
    // the caller's order as it was.
    ScheduledOrder parsed;
    std::string why;
    if (!to_number(text.substr(0, colon), parsed.at, why, 0)) {
        error = "time " + why;
        return ERR_INVALID_PARAM;
    }
    parsed.as_given = text.substr(colon + 1);
    if (!parse_order(parsed.as_given, parsed, error)) return ERR_INVALID_PARAM;
    order = parsed;
    return 0;
}

// Options are applied to opts from left to right: a later single value replaces an earlier one,
// while repeatable options add up. On an error opts keeps what was set before it and should not be
// used.
int parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& error) {
    int i = 1;
    for (; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--") {
            // Steps past the "--" itself, so the command starts at the next word and may begin
            // with a dash.
            i++;
            break;
        }
        // The first word that is not an option begins the command.
        if (arg.empty() || arg[0] != '-') break;
        std::string name = arg, value;
        size_t eq = arg.find('=');
        // Only the first "=" splits, so "--at=5:cpu-usage-limit=50" gives the name "--at" and the
        // value "5:cpu-usage-limit=50".
        bool inline_value = arg.compare(0, 2, "--") == 0 && eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        if (!known_option(name)) {
            error = name + ": unknown option";
            return ERR_INVALID_PARAM;
        }
        bool takes_value = !is_switch(name);
        if (takes_value && !inline_value) {
            if (i + 1 >= argc) {
                error = name + ": missing value";
                return ERR_INVALID_PARAM;
            }
            // The next word is taken whatever it looks like, which lets "--userid -5" pass a
            // negative number. It also means that "--slot --" uses "--" as the folder.
            value = argv[++i];
        } else if (!takes_value && inline_value) {
            error = name + ": takes no value";
            return ERR_INVALID_PARAM;
        }
        std::string why;
        if (!apply_option(opts, name, value, why)) {
            error = name + ": " + why;
            return ERR_INVALID_PARAM;
        }
    }
    for (; i < argc; i++) opts.command.push_back(argv[i]);
    // "--help" is accepted without a command, since main then prints the usage and runs nothing.
    if (opts.command.empty() && !opts.help) {
        error = "no application command given (after --)";
        return ERR_INVALID_PARAM;
    }
    // Checks that involve two options wait until all are read, so the order in which they were
    // given does not matter.
    if (!opts.write_init_data && !opts.init_data_file.empty()) {
        error = "--init-data: not with --no-init-data";
        return ERR_INVALID_PARAM;
    }
    // Equal values pass. A start of 0.5 is fine with the default end of 1, but not with an end of
    // 0.2.
    if (opts.aid.fraction_done_start > opts.aid.fraction_done_end) {
        error = "--fraction-done-start: greater than --fraction-done-end";
        return ERR_INVALID_PARAM;
    }
    // The sort is stable so that orders with the same time keep their command line order: "--at
    // 5:suspend --at 5:resume" suspends first. The times are finite because to_number refuses NaN,
    // which would break the comparison.
    std::stable_sort(opts.schedule.begin(), opts.schedule.end(),
                     [](const ScheduledOrder& a, const ScheduledOrder& b) { return a.at < b.at; });
    return 0;
}

// The text is one string literal, so the pointer stays valid and is not to be freed. It is not
// built from the option tables, so a new option needs a row there and a line here.
const char* sim_usage() {
    return "usage: tavro-client-sim [options] -- COMMAND [ARG...]\n"
           "Slot and files:\n"
           "  --slot DIR                 slot directory (default: a fresh temporary folder)\n"
           "  --job FILE                 copied into the slot as vbox_job.xml\n"
           "  --image FILE               copied into the slot under its base name (repeatable)\n"
           "  --project-dir DIR          project folder (default: 'project' beside the slot)\n"
           "  --no-init-data             write no init_data.xml\n"
           "  --init-data FILE           copied into the slot as init_data.xml, as it stands,\n"
           "                             instead of the one written from the values below\n"
           "  --no-shmem                 create no tavro_mmap_file\n"
           "  --shmem-size N             size of tavro_mmap_file in bytes (default 8192)\n"
           "  --sysv-key K               a System V segment with key K instead of the file\n"
           "Init data (defaults in brackets):\n"
           "  --client-version M.m.r [7.20.2]   --result-name S [demo_task_0]\n"
           "  --wu-name S [demo_task]           --app-name S [corvane]\n"
           "  --slot-number N [0]               --client-pid N|self [self]\n"
           "  --user-name S [volunteer]         --team-name S ['']\n"
           "  --userid N [1]  --teamid N [0]  --hostid N [1]  --host-name S [this host]\n"
           "  --user-total-credit X  --user-expavg-credit X  --host-total-credit X\n"
           "  --host-expavg-credit X [0]        --authenticator S [sim_authenticator]\n"
           "  --ncpus N [1]  --checkpoint-period S [60]  --wu-cpu-time S [0]\n"
           "  --starting-elapsed-time S [0]  --fraction-done-start X [0]\n"
           "  --fraction-done-end X [1]\n"
           "  --features \"a b c\" ['']  --cpu-usage-limit P [100]\n"
           "  --max-bytes-sec-up B  --max-bytes-sec-down B  --daily-xfer-limit-mb M\n"
           "  --daily-xfer-period-days D  --rsc-memory-bound B  --rsc-disk-bound B\n"
           "  --rsc-fpops-est X [0]  --vbox-window 0|1 [0]  --using-sandbox 0|1 [0]\n"
           "While the application runs:\n"
           "  --no-heartbeat             send no heartbeats\n"
           "  --at T:ORDER               at T seconds after the first start (repeatable); ORDER:\n"
           "                             suspend resume quit abort reread cpu-usage-limit=P\n"
           "                             network suspend-network resume-network stop-heartbeat\n"
           "                             start-heartbeat trickle-down=TEXT kill\n"
           "  --at-origin FILE           count the --at times from when slot file FILE appears\n"
           "  --message-log FILE         append every channel message to FILE\n"
           "  --event-log FILE           append the wall time of each order placed and of each\n"
           "                             end of the application to FILE\n"
           "  --timeout S                kill the application S seconds after a start (0: never)\n"
           "  --restart-after-temporary-exit   start it again after a temporary exit\n"
           "  --restart-delay S [1]      --max-restarts N [20]\n"
           "  --upload-status S          status of every upload (default: 0 if copied, else -161)\n"
           "  --help                     this text\n"
           "Exit status: 0 when the last run ended with status 0 and no temporary exit;\n"
           "1 otherwise; 2 for a usage error.\n";
}
