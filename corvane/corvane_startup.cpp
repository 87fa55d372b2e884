// The driver's first phase, the one exit path, and the whole program.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api.h"
#include "corvane.h"
#include "corvane_usage_text.h"
#include "diagnostics.h"
#include "util.h"
#include "vboxlogging.h"

TASK_END TASK_END::finish(int status) {
    TASK_END end;
    end.kind = FINISH;
    end.status = status;
    return end;
}

TASK_END TASK_END::finish_with_notice(int status, const std::string& message) {
    TASK_END end = finish(status);
    end.message = message;
    end.is_notice = true;
    return end;
}

TASK_END TASK_END::temporary_exit(int delay, const std::string& reason, bool is_notice) {
    TASK_END end;
    end.kind = TEMPORARY_EXIT;
    end.delay = delay;
    end.message = reason;
    end.is_notice = is_notice;
    return end;
}

TASK_END TASK_END::plain_exit(int status) {
    TASK_END end;
    end.kind = PLAIN_EXIT;
    end.status = status;
    return end;
}

namespace {

// A command-line number that cannot be used as one (NaN, infinite) counts
// as not given; a finite one is kept within what the later conversions to
// int can hold.
double usable_number(double value) {
    if (!std::isfinite(value)) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return value;
}

// The value after an option, read with `convert`; a missing value or one
// that is no number is logged and leaves the setting as it was.
template <class T>
void option_value(int argc, char** argv, int& i, T& setting, T (*convert)(const char*)) {
    const char* option = argv[i];
    if (i + 1 >= argc) {
        vboxlog_msg("WARNING: Option %s needs a value; it is ignored.", option);
        return;
    }
    const char* text = argv[++i];
    char* end = nullptr;
    strtod(text, &end);
    if (end == text) {
        vboxlog_msg(
            "WARNING: Option %s has the value '%s', which is not a number; it is "
            "ignored.",
            option, text);
        return;
    }
    setting = convert(text);
}

double to_double(const char* text) { return usable_number(atof(text)); }
int to_int(const char* text) { return atoi(text); }

}  // namespace

bool wants_help(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) return true;
    }
    return false;
}

std::string command_line_text(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; i++) {
        if (i) line += ' ';
        std::string arg = argv[i];
        // Blanks, quotes and control characters are shown so that the line
        // reads back as the arguments it was.
        bool plain = !arg.empty() && arg.find_first_of(" '\"\\") == std::string::npos;
        for (char c : arg) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        for (char c : arg) {
            if (c == '\'') {
                line += "'\\''";
            } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
                line += hex;
            } else {
                line += c;
            }
        }
        line += '\'';
    }
    return line;
}

void parse_command_line(int argc, char** argv, COMMAND_LINE_SETTINGS& settings) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--trickle")) {
            option_value(argc, argv, i, settings.trickle_period, to_double);
        } else if (!strcmp(arg, "--ncpus")) {
            option_value(argc, argv, i, settings.ncpus, to_double);
        } else if (!strcmp(arg, "--memory_size_mb")) {
            option_value(argc, argv, i, settings.memory_size_mb, to_double);
        } else if (!strcmp(arg, "--vmimage")) {
            option_value(argc, argv, i, settings.vmimage, to_int);
        } else if (!strcmp(arg, "--register_only")) {
            settings.register_only = true;
        } else {
            // The client may pass the options of a newer wrapper: the run
            // goes on without it. A known option written with '-' for '_'
            // is named as it is spelt.
            std::string spelt = arg;
            if (spelt.compare(0, 2, "--") == 0) {
                std::replace(spelt.begin() + 2, spelt.end(), '-', '_');
            }
            const bool known =
                spelt != arg && (spelt == "--memory_size_mb" || spelt == "--register_only");
            vboxlog_msg("WARNING: Unknown option '%s' is ignored%s%s.", arg,
                        known ? "; the option is spelt " : "", known ? spelt.c_str() : "");
        }
    }
    // A negative period would make every pass send a trickle message.
    if (settings.trickle_period < 0) settings.trickle_period = 0;
}

unsigned int checkpoint_seed(double now) {
    const uint32_t seconds = static_cast<uint32_t>(static_cast<int64_t>(now));
    struct stat st;
    if (stat("vm_image.vdi", &st) != 0) return seconds;
    return static_cast<uint32_t>(static_cast<int64_t>(st.st_mtime)) * seconds;
}

int draw_checkpoint_offset() {
    if (const char* fixed = getenv(CHECKPOINT_OFFSET_VARIABLE)) {
        char* end = nullptr;
        errno = 0;
        long value = strtol(fixed, &end, 10);
        const bool digits_first = *fixed >= '0' && *fixed <= '9';
        if (digits_first && end && *end == '\0' && errno == 0 && value >= 0 && value < 600) {
            return static_cast<int>(value);
        }
        vboxlog_msg(
            "WARNING: Ignoring %s='%s': it must be a whole number of seconds from 0 to "
            "599.",
            CHECKPOINT_OFFSET_VARIABLE, fixed);
    }
    // rand() gives 0 to RAND_MAX, which is 2147483647 here.
    const double r = rand();
    return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

namespace {

// Run by hand, without a client, the terminal is where the user looks.
void tell_terminal_standalone() {
    if (!tavro_is_standalone()) return;
    char dir[1024] = ".";
    if (!getcwd(dir, sizeof dir)) snprintf(dir, sizeof dir, ".");
    printf(
        "corvane: no client here (no init_data.xml): running standalone in %s.\n"
        "corvane: the VM tavro_standalone is made from the slot's disk image and removed at "
        "the end; the disk image is yours and is kept.\n"
        "corvane: the log is %s/stderr.txt\n",
        dir, dir);
    fflush(stdout);
}

}  // namespace

void start_up(DRIVER_STATE& d, int argc, char** argv) {
    tavro_init_diagnostics(DIAG_STANDARD_FLAGS);

    TAVRO_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.slot_owner = 1;
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    // The driver's own pass waits for orders (the timer thread ends the
    // pause when one arrives), so the timer needs no 0.1 s tick to make
    // them quick; each tick costs a wake-up.
    tavro_set_timer_period(RUNTIME_TIMER_PERIOD);
    tavro_init_options(&options);

    vboxlog_msg("corvane (%d.%d.%d): starting", CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR,
                CORVANE_VERSION_RELEASE);
    vboxlog_msg("Command line: %s", command_line_text(argc, argv).c_str());

    tavro_parse_init_data_file();
    tavro_get_init_data(d.init_data);

    const std::string wanted = read_hypervisor_element();
    if (!parse_hypervisor_choice(wanted, d.hypervisor)) {
        vboxlog_msg("WARNING: Unknown hypervisor '%s' in the job file; using the default.",
                    wanted.c_str());
        d.hypervisor.clear();
    }
    d.vm = make_controller(d.hypervisor);
    tell_terminal_standalone();

    parse_command_line(argc, argv, d.settings);
    d.vm->register_only = d.settings.register_only;

    srand(checkpoint_seed(dtime()));
    d.checkpoint_offset = draw_checkpoint_offset();
    vboxlog_msg("Feature: Checkpoint interval offset (%d seconds)",
                static_cast<int>(d.checkpoint_offset));
    if (d.settings.trickle_period > 0) {
        vboxlog_msg("Feature: Enabling trickle-ups (Interval: %f)", d.settings.trickle_period);
    }
}

std::string summary_line(const TASK_END& end) {
    char head[128];
    std::string why = end.why;
    switch (end.kind) {
        case TASK_END::FINISH:
            snprintf(head, sizeof head, "finished with status %d", end.status);
            if (why.empty()) why = end.status == 0 ? "the task is done" : "see the lines above";
            break;
        case TASK_END::TEMPORARY_EXIT:
            snprintf(head, sizeof head, "temporary exit for %d seconds", end.delay);
            if (why.empty()) why = end.message.empty() ? "see the lines above" : end.message;
            break;
        case TASK_END::PLAIN_EXIT: snprintf(head, sizeof head, "exit %d", end.status); break;
        case TASK_END::NONE: snprintf(head, sizeof head, "ended"); break;
    }
    // One line, whatever the reason holds (a guest's message among them).
    for (char& c : why) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!why.empty() && why.back() == ' ') why.pop_back();
    return std::string("corvane: ") + head + (why.empty() ? "" : ": " + why);
}

namespace {

// Without a client nobody reads the slot's log: the terminal hears how the
// run ended and where its log is.
void tell_terminal(const std::string& summary) {
    if (!tavro_is_standalone()) return;
    char dir[1024] = ".";
    if (!getcwd(dir, sizeof dir)) snprintf(dir, sizeof dir, ".");
    printf("%s\ncorvane: the log is %s/stderr.txt\n", summary.c_str(), dir);
    fflush(stdout);
}

}  // namespace

void end_task(const TASK_END& end) {
    const std::string summary = summary_line(end);
    vboxlog_msg("%s", summary.c_str());
    tell_terminal(summary);
    const char* reason = end.message.empty() ? nullptr : end.message.c_str();
    switch (end.kind) {
        case TASK_END::FINISH:
            if (end.is_notice) tavro_finish_message(end.status, end.message.c_str(), true);
            tavro_finish(end.status);
        case TASK_END::TEMPORARY_EXIT:
            tavro_temporary_exit(end.delay, reason, end.is_notice);
            // The client was not told, but going on could clean up the VM
            // and its checkpoint; ending now lets the client start the task
            // again with its progress intact.
            vboxlog_msg(
                "ERROR: Cannot tell the client about the temporary exit; ending now with "
                "the VM and its checkpoint left in place.");
            {
                // The summary above promised a temporary exit: the last
                // line says how the run really ends.
                TASK_END plain = TASK_END::plain_exit(0);
                plain.why =
                    "the temporary exit file could not be written; the VM and its checkpoint "
                    "are kept for the next start";
                const std::string last = summary_line(plain);
                vboxlog_msg("%s", last.c_str());
                tell_terminal(last);
            }
            tavro_exit(0);
        case TASK_END::PLAIN_EXIT: tavro_exit(end.status);
        case TASK_END::NONE: break;
    }
    // A phase never returns without an end; should one do so, the task is
    // tried again rather than reported as finished.
    vboxlog_msg("ERROR: The driver stopped without an end; ending now.");
    tavro_exit(0);
}

bool asks_for_version(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--version")) return true;
    }
    return false;
}

void print_usage(FILE* out) { fputs(CORVANE_USAGE_TEXT, out); }

void corvane_main(int argc, char** argv) {
    // Before anything else: no runtime, no log, no file in the folder.
    if (wants_help(argc, argv)) {
        print_usage(stdout);
        fflush(stdout);
        _exit(0);
    }
    if (asks_for_version(argc, argv)) {
        printf("corvane %s\n", CORVANE_VERSION_TEXT);
        _exit(fflush(stdout) == 0 ? 0 : 1);
    }
    DRIVER_STATE d;
    start_up(d, argc, argv);
    TASK_END end = prepare_and_launch(d);
    if (!end) end = supervise(d);
    end_task(end);
}
