#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

// The wrapper's driver: the program that the client starts in the task's
// slot. It runs in three phases that share one DRIVER_STATE:
//
//   start_up            diagnostics, the runtime, the banner, the command
//                       line, the VM controller, the checkpoint offset;
//   prepare_and_launch  hypervisor and configuration checks, the job, the
//                       shared directory, the VM's names and resources, the
//                       checkpoint, run(), the wait until the VM is online;
//   supervise           one pass about every second until the task ends.
//
// A phase that ends the task returns a TASK_END; end_task() is the one
// place where the process ends: a finish, a temporary exit, or the plain end
// with status 197 (no finish marker, no temporary exit file). A temporary
// exit whose file cannot be written still ends the process, with status 0,
// leaving the VM and its checkpoint as they are.
//
// Everything here runs on the main thread. The driver reads the runtime's
// tavro_status without a lock and writes only its reread_app_info.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "app_ipc.h"
#include "corvane_guest_files.h"
#include "corvane_version.h"
#include "hypervisor_choice.h"
#include "vbox_common.h"
#include "vboxcheckpoint.h"

// Version in the start banner and of --version, from the build's
// configuration (the project version in CMakeLists.txt).
constexpr int CORVANE_VERSION_MAJOR = CORVANE_CONFIGURED_VERSION_MAJOR;
constexpr int CORVANE_VERSION_MINOR = CORVANE_CONFIGURED_VERSION_MINOR;
constexpr int CORVANE_VERSION_RELEASE = CORVANE_CONFIGURED_VERSION_PATCH;
constexpr const char* CORVANE_VERSION_TEXT = CORVANE_CONFIGURED_VERSION;

// Delay of every temporary exit the driver makes on its own account.
constexpr int DRIVER_TEMPORARY_EXIT_DELAY = 86400;
// Seconds of elapsed time between a skipped checkpoint and the next try.
constexpr double CHECKPOINT_SKIPPED_RETRY_DELAY = 10;
// The runtime timer's period in the wrapper, seconds: how soon an order of
// the client is seen (and the pause between passes cut short) against how
// often the timer thread wakes.
constexpr double RUNTIME_TIMER_PERIOD = 0.5;
// Entry's result when the checkpoint already passed the job's duration.
constexpr int DRIVER_EXPIRED_STATUS = 197;
// Environment variable with a fixed checkpoint offset (whole seconds,
// 0 to 599) in place of the random one.
constexpr const char* CHECKPOINT_OFFSET_VARIABLE = "CORVANE_CHECKPOINT_OFFSET";

// The command-line settings; all zero when not given.
struct COMMAND_LINE_SETTINGS {
    double trickle_period = 0;  // seconds; 0: no periodic trickle; never negative
    double ncpus = 0;
    double memory_size_mb = 0;
    int vmimage = 0;  // 0: "vm_image.vdi"
    bool register_only = false;
};

// Reads the options from argv[1..argc-1]. Unknown arguments, an option
// that needs a value but stands last, and a value that is no number are
// each logged as a WARNING and skipped; a negative --trickle counts as 0.
void parse_command_line(int argc, char** argv, COMMAND_LINE_SETTINGS& settings);
// --help or -h stands among the arguments.
bool wants_help(int argc, char** argv);
// The arguments as one line for the log, quoted where they hold blanks,
// quotes or control characters.
std::string command_line_text(int argc, char** argv);
// Writes the usage text (that of --help and of the manual page).
void print_usage(FILE* out);

// How the task ends.
struct TASK_END {
    enum Kind { NONE, FINISH, TEMPORARY_EXIT, PLAIN_EXIT };
    Kind kind = NONE;
    int status = 0;       // FINISH, PLAIN_EXIT: the exit status
    int delay = 0;        // TEMPORARY_EXIT: seconds
    std::string message;  // FINISH: the notice, with is_notice; TEMPORARY_EXIT: the reason
    bool is_notice = false;
    std::string why;  // the reason in words for the log's last line; "" for the default

    explicit operator bool() const { return kind != NONE; }
    // The same end, with the reason that the log's summary line gives.
    TASK_END because(const std::string& reason) const {
        TASK_END end = *this;
        end.why = reason;
        return end;
    }

    static TASK_END finish(int status);
    static TASK_END finish_with_notice(int status, const std::string& message);
    // An empty reason means none.
    static TASK_END temporary_exit(int delay, const std::string& reason = "",
                                   bool is_notice = false);
    static TASK_END plain_exit(int status);
};

// The values that the phases share for the whole process.
struct DRIVER_STATE {
    APP_INIT_DATA init_data;
    VBOX_CHECKPOINT checkpoint;
    std::unique_ptr<VBOX_VM> vm;
    // The job file's <hypervisor> choice: "" (none), "auto" or a backend's
    // name (hypervisor_choice.h).
    std::string hypervisor;
    COMMAND_LINE_SETTINGS settings;
    double elapsed_time = 0;
    double restored_cpu_time = 0;
    double cpu_time = 0;
    double last_checkpoint_cpu_time = 0;
    double last_checkpoint_elapsed_time = 0;
    double fraction_done = 0;
    double checkpoint_offset = 0;
    // After a skipped checkpoint, the elapsed time before which it is not
    // tried again.
    double checkpoint_retry_time = 0;
    int temporary_exit_delay = DRIVER_TEMPORARY_EXIT_DELAY;
    unsigned long exit_code = 0;
    bool is_notice = false;
    std::string message;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool report_net_usage = false;
    double net_usage_countdown = 600;
    double last_status_report_time = 0;
    // Elapsed time of the last periodic trickle; from 0, so that a restarted
    // task already past the period sends one in its first pass.
    double last_trickle_report_time = 0;
    int pass_count = 1;
    // The loop's last query of the VM's state: when (monotonic clock), the
    // runtime's order count then, and whether a change of ours since wants
    // another.
    double last_vm_query_time = -INFINITY;
    unsigned long orders_at_vm_query = 0;
    bool vm_query_due = true;
};

// The phases.
void start_up(DRIVER_STATE& d, int argc, char** argv);
TASK_END prepare_and_launch(DRIVER_STATE& d);
TASK_END supervise(DRIVER_STATE& d);
// The log's last line for `end`: how the run ended and why, e.g.
// "corvane: finished with status 194: the client aborted the task".
std::string summary_line(const TASK_END& end);
// Ends the process as `end` says, through the runtime's exit path (no
// static destructors run while the runtime's timer thread is alive); the
// summary line is its last line in the log.
[[noreturn]] void end_task(const TASK_END& end);
// Whether the command line asks for the version (--version anywhere).
bool asks_for_version(int argc, char** argv);
// The whole program: --help and --version answered at once, else the three phases,
// then end_task().
[[noreturn]] void corvane_main(int argc, char** argv);

// Start-up pieces.

// The random seed: the modification time of "vm_image.vdi" times the
// current time, wrapping to 32 bits, or the current time alone.
unsigned int checkpoint_seed(double now);
// Whole seconds, 0 to 599: CORVANE_CHECKPOINT_OFFSET when it holds a whole
// number in that range (a bad value is logged and ignored), else drawn from
// rand().
int draw_checkpoint_offset();

// Preparation pieces.

// Names the VM and its files from the init data (or as a standalone run).
void name_vm(DRIVER_STATE& d, bool standalone);
// CPU count and memory size from the command line, the init data and the job.
void apply_resources(DRIVER_STATE& d);
// What to do when run() returned `result` (non-zero): always an end.
TASK_END dispatch_start_failure(DRIVER_STATE& d, int result);

// Loop pieces.

// The client's suspend and resume orders: the VM is paused or resumed once;
// a step that the hypervisor refuses in the VM's state (UNMANAGEABLE)
// powers it off and reschedules the task.
TASK_END hold_suspended(DRIVER_STATE& d);
TASK_END resume_if_paused(DRIVER_STATE& d);

// Seconds that a pass of `duration` seconds adds to the elapsed time, and
// how long it sleeps first: a negative pass or one above 60 s counts as 0;
// a pass shorter than 1 s sleeps the rest and counts as 1 s.
struct PASS_TIMING {
    double sleep = 0;
    double counted = 0;
};
PASS_TIMING pass_timing(double duration);

// Applies the client's CPU and network limits to the VM.
void set_throttles(APP_INIT_DATA& init_data, VBOX_VM& vm);
// Sends the periodic trickle-up once `trickle_period` seconds of elapsed
// time have passed since the last one, sent at `last_trickle_report_time`,
// which it then moves on to `elapsed_time`.
void check_trickle_period(double elapsed_time, double trickle_period,
                          double& last_trickle_report_time);

#endif
