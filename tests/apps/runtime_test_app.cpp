// A small application linked with the client runtime, for the end-to-end
// tests and the idle-cost benchmark. It starts the runtime as its options
// say, "works" in steps of 0.1 s for a given number of work seconds, does
// what its options schedule at given points of that work, and ends with a
// finish or a temporary exit. Everything it sees is printed on standard
// output (which the runtime leaves alone) as plain lines
//
//     app: <event> [key=value ...] t=<wall seconds since start>
//
// which the tests read. Work time stands still while the runtime holds the
// worker thread (a suspension); the t= stamp is wall time, so a test sees a
// suspension as a gap between stamps. Run without options for a list.

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "error_numbers.h"
#include "runtime_state.h"

namespace {

// What happens at the end of the work.
struct Ending {
    bool temporary_exit = false;  // else a finish
    int value = 0;                // the finish status or the delay
    bool has_text = false;        // a message or reason was given
    std::string text;
    bool notice = false;
};

// The step counts tenths of a second of work and is matched by equality in scheduled(), so an
// entry later than the last step is not sent.
struct TrickleUp {
    long step;
    std::string variety;
    std::string text;
};

// Each upload moves from waiting to requested to answered. scheduled() sets the first flag and
// polled() the second, so its result is printed once.
struct Upload {
    long step;
    std::string name;
    std::string content;
    bool requested = false;
    bool answered = false;
};

// The defaults describe a plain run: 50 steps, which is 5 s of work, then a finish with status 0
// and no message.
struct Config {
    std::string start = "init";
    double lock_wait = -1;  // negative: the runtime's own wait
    long steps = 50;        // work time in 0.1 s steps
    bool idle = false;
    // Pairs of step and fraction. Entries with the same step are all reported, in command-line
    // order.
    std::vector<std::pair<long, double>> fractions;
    // Steps count up from 0, so -1 matches none of them and means no critical section.
    long critical_begin = -1;
    long critical_end = -1;
    bool checkpoints = false;
    bool report_status = false;
    std::vector<TrickleUp> trickle_ups;
    std::vector<Upload> uploads;
    bool trickle_down = false;
    std::string web_graphics;
    bool need_network = false;
    bool reread = false;
    Ending ending;
};

// main() sets this before anything else, because say() subtracts it for every stamp.
double start_time;

// The monotonic clock keeps the stamps from jumping when the system's date is changed.
double now_monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// The attribute lets the compiler check the arguments of each call against its format string.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    // Longer text is cut to 1199 characters, which bounds what a message or a trickle-down file's
    // content can print.
    char text[1200];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    printf("app: %s t=%.2f\n", text, now_monotonic() - start_time);
    // Flushing each line lets a reader see it at once, and keeps it from being lost if the process
    // is then ended abruptly.
    fflush(stdout);
}

// Declared ahead because the parsers and the option table call it, while its own body walks that
// table.
[[noreturn]] void usage(const char* problem);

// Rounds to the nearest tenth of a second: "2.5" becomes 25 steps and "0.26" becomes 3.
long to_step(const std::string& seconds) {
    char* end = nullptr;
    double s = strtod(seconds.c_str(), &end);
    // Empty text needs its own test, since strtod then also stops at the terminator. Written as
    // !(s >= 0), the check refuses NaN as well as negatives, and the upper limit refuses infinity
    // and keeps the result within 10 million steps.
    if (seconds.empty() || *end != '\0' || !(s >= 0) || s > 1e6) usage("bad time");
    return lround(s * 10);
}

// Decimal only, with a sign allowed: "-1" passes, while "0x10" stops at the x and ends in usage().
int to_int(const std::string& text) {
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0') usage("bad number");
    return static_cast<int>(v);
}

// Splits "a:b:rest" into at most `parts` pieces; the last keeps its
// separators.
std::vector<std::string> split(const std::string& value, size_t parts, char separator = ':') {
    std::vector<std::string> out;
    size_t pos = 0;
    // Stops one piece short of the limit, so the remainder stays whole: "3:a:b:c" in 3 parts gives
    // "3", "a" and "b:c".
    while (out.size() + 1 < parts) {
        size_t colon = value.find(separator, pos);
        if (colon == std::string::npos) break;
        out.push_back(value.substr(pos, colon - pos));
        pos = colon + 1;
    }
    // Added even when empty, so the result has at least one piece and callers may read the first
    // without a check.
    out.push_back(value.substr(pos));
    return out;
}

// "N[:TEXT[:notice]]", for a finish and a temporary exit alike.
Ending parse_ending(const std::string& value, bool temporary_exit) {
    Ending e;
    e.temporary_exit = temporary_exit;
    // Two pieces leave any colons in the text alone; the notice mark is then looked for at its
    // end. "0:a:b:notice" gives value 0, text "a:b" and a notice.
    std::vector<std::string> p = split(value, 2);
    e.value = to_int(p[0]);
    if (p.size() > 1) {
        std::string text = p[1];
        const std::string mark = ":notice";
        // The length test comes first because the subtraction would wrap around on a shorter text.
        if (text.size() >= mark.size() &&
            text.compare(text.size() - mark.size(), mark.size(), mark) == 0) {
            e.notice = true;
            text.erase(text.size() - mark.size());
        } else if (text == "notice") {  // "N:notice": a notice without a reason
            e.notice = true;
            // Returns before has_text is set, so end() passes a null text rather than an empty
            // one.
            return e;
        }
        // Set even for empty text: "0:" asks for an empty message, which differs from no message.
        e.has_text = true;
        e.text = text;
    }
    return e;
}

struct OptionRow {
    const char* name;
    const char* arg;  // null: a flag without value
    const char* help;
    // The table's lambdas capture nothing, so they convert to this plain function pointer; they
    // reach the settings through the Config argument.
    void (*apply)(Config&, const std::string&);
};

const OptionRow option_table[] = {
    {"--start", "MODE", "init (default), parallel, wrapper, or a comma list of TAVRO_OPTIONS flags",
     [](Config& c, const std::string& v) { c.start = v; }},
    {"--lock-wait", "S", "seconds before the second try at the slot lock",
     [](Config& c, const std::string& v) { c.lock_wait = to_step(v) / 10.0; }},
    {"--seconds", "S", "work time before the ending (default 5)",
     [](Config& c, const std::string& v) { c.steps = to_step(v); }},
    {"--idle", nullptr, "no work: the main thread only sleeps until the process is ended",
     [](Config& c, const std::string&) { c.idle = true; }},
    {"--fraction", "T:F", "at work time T, tavro_fraction_done(F) (repeatable)",
     [](Config& c, const std::string& v) {
         std::vector<std::string> p = split(v, 2);
         if (p.size() != 2) usage("--fraction T:F");
         c.fractions.emplace_back(to_step(p[0]), atof(p[1].c_str()));
     }},
    {"--critical", "A:B", "a critical section from work time A to B",
     [](Config& c, const std::string& v) {
         std::vector<std::string> p = split(v, 2);
         if (p.size() != 2) usage("--critical A:B");
         c.critical_begin = to_step(p[0]);
         c.critical_end = to_step(p[1]);
     }},
    {"--checkpoints", nullptr, "checkpoint whenever tavro_time_to_checkpoint() allows",
     [](Config& c, const std::string&) { c.checkpoints = true; }},
    {"--report-status", nullptr, "tavro_report_app_status() once a second",
     [](Config& c, const std::string&) { c.report_status = true; }},
    {"--trickle-up", "T:VARIETY:TEXT", "at work time T, send a trickle-up (repeatable)",
     [](Config& c, const std::string& v) {
         std::vector<std::string> p = split(v, 3);
         if (p.size() != 3) usage("--trickle-up T:VARIETY:TEXT");
         c.trickle_ups.push_back({to_step(p[0]), p[1], p[2]});
     }},
    {"--upload", "T:NAME:CONTENT", "at work time T, write NAME and ask for its upload (repeatable)",
     [](Config& c, const std::string& v) {
         std::vector<std::string> p = split(v, 3);
         if (p.size() != 3) usage("--upload T:NAME:CONTENT");
         c.uploads.push_back({to_step(p[0]), p[1], p[2]});
     }},
    {"--trickle-down", nullptr, "take, print and remove trickle-down files",
     [](Config& c, const std::string&) { c.trickle_down = true; }},
    {"--web-graphics", "URL", "announce a web graphics address at the start",
     [](Config& c, const std::string& v) { c.web_graphics = v; }},
    {"--need-network", nullptr, "ask for the network at the start",
     [](Config& c, const std::string&) { c.need_network = true; }},
    {"--reread", nullptr, "re-read the init data whenever reread_app_info is set",
     [](Config& c, const std::string&) { c.reread = true; }},
    {"--finish", "N[:MSG[:notice]]", "end with a finish (default: status 0, no message)",
     [](Config& c, const std::string& v) { c.ending = parse_ending(v, false); }},
    {"--temporary-exit", "D[:REASON[:notice]]", "end with a temporary exit",
     [](Config& c, const std::string& v) { c.ending = parse_ending(v, true); }},
};

void usage(const char* problem) {
    fprintf(stderr, "runtime_test_app: %s\nusage: runtime_test_app [options]\n", problem);
    for (const OptionRow& row : option_table) {
        std::string synopsis = std::string(row.name) + (row.arg ? std::string(" ") + row.arg : "");
        fprintf(stderr, "  %-38s %s\n", synopsis.c_str(), row.help);
    }
    fflush(stderr);
    // _exit runs no exit handlers and flushes no streams, hence the explicit flush before it.
    _exit(2);
}

Config parse_args(int argc, char** argv) {
    Config c;
    for (int i = 1; i < argc; i++) {
        const OptionRow* found = nullptr;
        for (const OptionRow& row : option_table) {
            if (strcmp(argv[i], row.name) == 0) found = &row;
        }
        if (!found) usage(argv[i]);
        std::string value;
        if (found->arg) {
            if (i + 1 >= argc) usage(found->name);
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with "--".
            value = argv[++i];
        }
        found->apply(c, value);
    }
    return c;
}

// The TAVRO_OPTIONS of a comma list such as "slot_owner,watch_client".
TAVRO_OPTIONS options_from_list(const std::string& list) {
    struct Flag {
        const char* name;
        // A pointer to member ties each name to its field, so the loop below can set any flag
        // without a chain of comparisons.
        int TAVRO_OPTIONS::*field;
    };
    static const Flag flags[] = {
        {"slot_owner", &TAVRO_OPTIONS::slot_owner},
        {"watch_client", &TAVRO_OPTIONS::watch_client},
        {"handle_control_msgs", &TAVRO_OPTIONS::handle_control_msgs},
        {"report_status", &TAVRO_OPTIONS::report_status},
        {"act_on_control", &TAVRO_OPTIONS::act_on_control},
        {"run_in_child", &TAVRO_OPTIONS::run_in_child},
        {"control_descendants", &TAVRO_OPTIONS::control_descendants},
    };
    TAVRO_OPTIONS opt;
    // Flags that the list does not name stay 0; "none" therefore gives options with every flag
    // off.
    memset(&opt, 0, sizeof opt);
    for (const std::string& name : split(list, 100, ',')) {
        if (name.empty() || name == "none") continue;
        bool known = false;
        for (const Flag& f : flags) {
            if (name == f.name) {
                opt.*f.field = 1;
                known = true;
            }
        }
        if (!known) usage(("unknown flag " + name).c_str());
    }
    return opt;
}

int start_runtime(const std::string& mode) {
    if (mode == "init") return tavro_init();
    if (mode == "parallel") return tavro_init_parallel();
    // Static, so the address given to the runtime stays valid after this function returns.
    static TAVRO_OPTIONS opt;
    // Any mode other than the named ones is read as a flag list, so a misspelt mode ends in
    // usage() as an unknown flag.
    opt =
        options_from_list(mode == "wrapper" ? "slot_owner,watch_client,handle_control_msgs" : mode);
    return tavro_init_options(&opt);
}

// One 0.1 s step of work. A signal cuts nanosleep short with the time left,
// and the time the runtime held the thread in its handler is not part of
// it, so a suspension does not count as work.
void sleep_step() {
    timespec left = {0, 100 * 1000 * 1000};
    // The same struct is request and remainder: a signal after 30 ms leaves 70 ms for the next
    // round. Any error other than EINTR ends the loop.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void sleep_forever() {
    // pause() returns after each handled signal, so it has to be called again.
    for (;;) pause();
}

// Drives the work loop on the calling thread and keeps what was last printed, so that polling
// reports changes rather than repeating itself.
class Worker {
public:
    explicit Worker(Config& c) : cfg(c) {}

    [[noreturn]] void run() {
        // The ending is tested after the step's events and before the sleep. With 50 steps, passes
        // 0 to 50 run with 50 sleeps between them, so an event at exactly 5 s still happens, and
        // zero work seconds still give one pass.
        for (long step = 0;; step++) {
            scheduled(step);
            polled();
            if (step % 10 == 0) each_second(step);
            if (step >= cfg.steps) end();
            sleep_step();
        }
    }

private:
    // A reference, so the upload flags change in the caller's Config, which must outlive the
    // worker.
    Config& cfg;
    TAVRO_STATUS shown;  // the status last printed
    // While this is false, shown holds no value and must not be read.
    bool status_shown = false;
    int network_poll_shown = -1;
    int checkpoints = 0;
    double fraction = 0;

    void show_status_if_changed() {
        TAVRO_STATUS s;
        tavro_get_status(&s);
        // Testing status_shown first makes the first call print unconditionally. Status is sampled
        // once per pass, so a flag set and cleared between two passes goes unseen.
        if (status_shown && s.suspended == shown.suspended &&
            s.quit_request == shown.quit_request && s.abort_request == shown.abort_request &&
            s.no_heartbeat == shown.no_heartbeat && s.reread_app_info == shown.reread_app_info &&
            s.network_suspended == shown.network_suspended) {
            return;
        }
        say("status suspended=%d quit_request=%d abort_request=%d no_heartbeat=%d "
            "reread_app_info=%d network_suspended=%d",
            int(s.suspended), int(s.quit_request), int(s.abort_request), int(s.no_heartbeat),
            int(s.reread_app_info), int(s.network_suspended));
        shown = s;
        status_shown = true;
    }

    void scheduled(long step) {
        for (const auto& f : cfg.fractions) {
            if (f.first != step) continue;
            // Kept for each_second(), which runs later in the same pass and so reports the new
            // value.
            fraction = f.second;
            say("fraction_done %g rc=%d", f.second, tavro_fraction_done(f.second));
        }
        if (step == cfg.critical_begin) {
            tavro_begin_critical_section();
            say("critical section begin");
        }
        if (step == cfg.critical_end) {
            // Printed on both sides of the call, so time spent inside it shows as a gap between
            // the stamps.
            say("critical section ending");
            tavro_end_critical_section();
            say("critical section ended");
        }
        for (TrickleUp& t : cfg.trickle_ups) {
            if (t.step != step) continue;
            // Taking the address of the first character gives a writable, null-terminated buffer,
            // even for an empty string.
            int rc = tavro_send_trickle_up(&t.variety[0], &t.text[0]);
            say("trickle-up variety=%s rc=%d", t.variety.c_str(), rc);
        }
        for (Upload& u : cfg.uploads) {
            if (u.step != step) continue;
            FILE* f = fopen(u.name.c_str(), "wb");
            if (f) {
                fwrite(u.content.data(), 1, u.content.size(), f);
                // The file is closed before the request, so its buffered content has been written
                // out by then.
                fclose(f);
            }
            // Set whatever the request returns; polled() follows in the same pass and starts
            // asking for the status right away.
            u.requested = true;
            say("upload request %s rc=%d", u.name.c_str(), tavro_upload_file(u.name));
        }
    }

    void polled() {
        show_status_if_changed();
        if (cfg.checkpoints && tavro_time_to_checkpoint()) {
            say("checkpoint %d", ++checkpoints);
            tavro_checkpoint_completed();
        }
        for (Upload& u : cfg.uploads) {
            if (!u.requested || u.answered) continue;
            int status = tavro_upload_status(u.name);
            // Treated as no answer yet, so the next pass asks again. Any other value, an error
            // included, is taken as final.
            if (status == ERR_NOT_FOUND) continue;
            u.answered = true;
            say("upload %s status=%d", u.name.c_str(), status);
        }
        if (cfg.trickle_down) take_trickle_down();
        if (cfg.need_network && tavro_network_poll() != network_poll_shown) {
            network_poll_shown = tavro_network_poll();
            say("network_poll=%d", network_poll_shown);
        }
        // Reads the runtime's own status rather than the printed copy. It comes after
        // show_status_if_changed(), so the set flag can be printed before reread() clears it.
        if (cfg.reread && tavro_status.reread_app_info) reread();
    }

    void take_trickle_down() {
        char name[256];
        // Takes at most one file per pass, so several waiting files are spread over successive
        // steps.
        if (!tavro_receive_trickle_down(name, sizeof name)) return;
        FILE* f = fopen(name, "rb");
        std::string content;
        if (f) {
            char buf[1024];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
            fclose(f);
        }
        say("trickle-down %s content=%s", name, content.c_str());
        unlink(name);
    }

    void reread() {
        // Cleared before the parse, so a request that arrives during it stays set and is handled
        // on the next pass.
        tavro_status.reread_app_info = 0;
        int rc = tavro_parse_init_data_file();
        APP_INIT_DATA aid;
        tavro_get_init_data(aid);
        say("reread rc=%d cpu_usage_limit=%g", rc, aid.global_preferences.cpu_usage_limit);
    }

    void each_second(long step) {
        say("work tick %ld", step / 10);
        if (cfg.report_status) {
            double cpu = tavro_worker_thread_cpu_time();
            int rc = tavro_report_app_status(cpu, 0, fraction);
            if (rc != 0) say("report_app_status rc=%d", rc);
        }
    }

    [[noreturn]] void end() {
        const Ending& e = cfg.ending;
        // The pointer leads into the configuration's own string, which stays alive through the
        // calls below.
        const char* text = e.has_text ? e.text.c_str() : nullptr;
        if (e.temporary_exit) {
            say("temporary exit delay=%d", e.value);
            int rc = tavro_temporary_exit(e.value, text, e.notice);
            // Reached only if the call returns, which here means failure; the exit below keeps the
            // promise that end() does not return.
            say("temporary exit failed rc=%d", rc);
            tavro_exit(1);
        }
        say("finishing status=%d", e.value);
        tavro_finish_message(e.value, text, e.notice);
    }
};

}  // namespace

int main(int argc, char** argv) {
    start_time = now_monotonic();
    Config cfg = parse_args(argc, argv);
    // Must precede the first output to stdout. Parsing before it is fine, since usage() writes to
    // stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Has to be set before the runtime starts, as the wait belongs to the start itself.
    if (cfg.lock_wait >= 0) runtime_lock_retry_seconds = cfg.lock_wait;

    int rc = start_runtime(cfg.start);
    // A failed start is printed too, and the run goes on, so a test can see the code and what
    // follows.
    say("started rc=%d standalone=%d pid=%d", rc, int(tavro_is_standalone()), int(getpid()));
    // Idle mode stops here: no scheduled event, poll or ending takes place.
    if (cfg.idle) sleep_forever();

    if (!cfg.web_graphics.empty()) tavro_web_graphics_url(&cfg.web_graphics[0]);
    if (cfg.need_network) tavro_need_network();
    // run() does not return, so the temporary worker and cfg last until the process ends.
    Worker(cfg).run();
}
