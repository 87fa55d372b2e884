// The driver's first phase, the one exit path, and the whole program.

#include <sys/stat.h>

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

}  // namespace

void parse_command_line(int argc, char** argv, COMMAND_LINE_SETTINGS& settings) {
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (!strcmp(arg, "--trickle")) {
            if (has_value) settings.trickle_period = usable_number(atof(argv[++i]));
        } else if (!strcmp(arg, "--ncpus")) {
            if (has_value) settings.ncpus = usable_number(atof(argv[++i]));
        } else if (!strcmp(arg, "--memory_size_mb")) {
            if (has_value) settings.memory_size_mb = usable_number(atof(argv[++i]));
        } else if (!strcmp(arg, "--vmimage")) {
            if (has_value) settings.vmimage = atoi(argv[++i]);
        } else if (!strcmp(arg, "--register_only")) {
            settings.register_only = true;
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
        vboxlog_msg("WARNING: Ignoring %s='%s': it must be a whole number of seconds from 0 to "
                    "599.",
                    CHECKPOINT_OFFSET_VARIABLE, fixed);
    }
    // rand() gives 0 to RAND_MAX, which is 2147483647 here.
    const double r = rand();
    return static_cast<int>(r / 2147483647.0 * 100000.0) % 600;
}

void start_up(DRIVER_STATE& d, int argc, char** argv) {
    tavro_init_diagnostics(DIAG_STANDARD_FLAGS);

    TAVRO_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.slot_owner = 1;
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    tavro_init_options(&options);

    vboxlog_msg("corvane (%d.%d.%d): starting", CORVANE_VERSION_MAJOR, CORVANE_VERSION_MINOR,
                CORVANE_VERSION_RELEASE);

    tavro_parse_init_data_file();
    tavro_get_init_data(d.init_data);

    d.vm = std::make_unique<vboxmanage::VBOX_VM>();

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

void end_task(const TASK_END& end) {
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
            vboxlog_msg("ERROR: Cannot tell the client about the temporary exit; ending now with "
                        "the VM and its checkpoint left in place.");
            tavro_exit(0);
        case TASK_END::PLAIN_EXIT:
            tavro_exit(end.status);
        case TASK_END::NONE:
            break;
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

void corvane_main(int argc, char** argv) {
    // Answered before the diagnostics or the runtime start, so that nothing
    // is written into the folder it runs in.
    if (asks_for_version(argc, argv)) {
        printf("corvane %s\n", CORVANE_VERSION_TEXT);
        exit(fflush(stdout) == 0 ? 0 : 1);
    }
    DRIVER_STATE d;
    start_up(d, argc, argv);
    TASK_END end = prepare_and_launch(d);
    if (!end) end = supervise(d);
    end_task(end);
}
