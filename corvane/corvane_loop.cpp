// The driver's last phase: one pass about every second until the task ends.
// Each step of a pass is a function of its own, called in order by
// supervision_pass(); a step that ends the task returns its TASK_END.

#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "api.h"
#include "corvane.h"
#include "graphics.h"
#include "procinfo.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

constexpr double STATUS_REPORT_INTERVAL = 6000;  // seconds of elapsed time
constexpr double NET_USAGE_PASSES = 600;
// Longest time, in seconds, that a pass keeps the VM state of an earlier
// query when nothing says it changed.
constexpr double VM_QUERY_INTERVAL = 5;
const char REASON_UNMANAGEABLE[] = "VM job unmanageable, restarting later.";

int to_int(double value) {
    if (!std::isfinite(value)) return 0;
    if (value >= INT_MAX) return INT_MAX;
    if (value <= INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// A guest's message on its log line: its final line feeds would leave the
// line's closing full stop alone on the next one, and whatever else it
// holds is escaped, so that it cannot end the line or start one of its own.
std::string log_text(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return log_escaped(text);
}

// A message as the end of a log line: its own closing mark is kept, else a
// full stop ends it.
std::string sentence(std::string text) {
    // The log line ends where a zero byte would end it.
    text.resize(std::min(text.size(), text.find('\0')));
    if (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?')) {
        return text;
    }
    return text + ".";
}

// The status to finish with for a VM process's wait status: its exit
// status, or 128 plus the signal that ended it. The wait status itself
// would reach the client cut to 8 bits, where an exit with 1 (256) reads
// as success.
int exit_status_of(unsigned long wait_status) {
    const int status = static_cast<int>(wait_status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

// A snapshot, and when it was taken, the checkpoint file and the client's
// note. The result of the snapshot. A skipped snapshot leaves the file as it
// was: it names the times of the snapshot that is still the current one,
// which a restart goes back to.
int take_checkpoint(DRIVER_STATE& d) {
    d.vm_query_due = true;
    int rc = d.vm->create_snapshot(d.elapsed_time);
    if (d.vm->outcome_of(rc) == VM_OUTCOME::CHECKPOINT_SKIPPED) {
        vboxlog_msg("Checkpoint skipped; the last checkpoint (elapsed time %d s) stays current.",
                    static_cast<int>(d.last_checkpoint_elapsed_time));
    }
    if (rc) return rc;
    int written = d.checkpoint.update(d.elapsed_time, d.cpu_time);
    if (written) {
        vboxlog_msg("WARNING: Cannot write the checkpoint file (%d); the previous one is kept.",
                    written);
    }
    tavro_checkpoint_completed();
    return 0;
}

// The graphics status file, for a job that shows graphics.
void write_graphics_status(DRIVER_STATE& d) {
    if (d.vm->enable_graphics_support) {
        tavro_write_graphics_status(d.cpu_time, d.elapsed_time, d.fraction_done);
    }
}

// The client is gone or wants the task to stop for now: the VM is saved
// (or powered off) and the task exits to be run again later.
TASK_END check_quit(DRIVER_STATE& d) {
    if (!tavro_status.no_heartbeat && !tavro_status.quit_request) return {};
    VBOX_VM& vm = *d.vm;
    const bool lost = tavro_status.no_heartbeat;
    vboxlog_msg(lost ? "Client order: heartbeat lost." : "Client order: quit requested.");
    flush_guest_messages(vm);
    vm.reset_vm_process_priority();
    if (vm.enable_vm_savestate_usage) {
        // A state that cannot be saved for a checkpoint cannot be saved for
        // the stop either: the VM is powered off and the task goes on from
        // its last checkpoint.
        if (vm.outcome_of(take_checkpoint(d)) == VM_OUTCOME::CHECKPOINT_SKIPPED) {
            vm.poweroff();
        } else {
            vm.stop();
        }
    } else {
        vm.poweroff();
    }
    return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY)
        .because(lost ? "the client's heartbeat was lost" : "the client asked the task to quit");
}

// The client aborts the task: the VM is removed and the task finishes
// with 194.
TASK_END check_abort(DRIVER_STATE& d) {
    if (!tavro_status.abort_request) return {};
    vboxlog_msg("Client order: abort requested.");
    flush_guest_messages(*d.vm);
    d.vm->reset_vm_process_priority();
    d.vm->cleanup();
    d.vm->dump_hypervisor_logs(true);
    return TASK_END::finish(194).because("the client aborted the task");
}

// The guest says the job is done.
TASK_END check_completion(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!completion_file_exists(vm)) return {};
    vboxlog_msg("VM Completion File Detected.");
    read_completion_file_info(d.exit_code, d.is_notice, d.message, vm);
    if (!d.message.empty()) {
        vboxlog_msg("VM Completion Message: %s", sentence(log_text(d.message)).c_str());
    }
    // What the guest wrote just before its completion file still goes out.
    flush_guest_messages(vm);
    vm.reset_vm_process_priority();
    vm.cleanup();
    const int status = static_cast<int>(d.exit_code);
    std::string why = status == 0 ? "the guest reported its job done"
                                  : "the guest's completion file reported a failure";
    if (!d.message.empty()) why += ": " + log_text(d.message);
    if (d.is_notice) return TASK_END::finish_with_notice(status, d.message).because(why);
    return TASK_END::finish(status).because(why);
}

// The guest asks to be run again later.
TASK_END check_guest_temporary_exit(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!temporary_exit_file_exists(vm)) return {};
    vboxlog_msg("VM Temporary Exit File Detected.");
    read_temporary_exit_file_info(d.temporary_exit_delay, d.is_notice, d.message, vm);
    if (!d.message.empty()) {
        vboxlog_msg("VM Temporary Exit Message: %s", sentence(log_text(d.message)).c_str());
    }
    delete_temporary_exit_trigger_file(vm);
    flush_guest_messages(vm);
    vm.reset_vm_process_priority();
    take_checkpoint(d);
    vm.poweroff();
    std::string why = "the guest asked to be run again later";
    if (!d.message.empty()) why += ": " + log_text(d.message);
    if (d.is_notice) {
        return TASK_END::temporary_exit(d.temporary_exit_delay, d.message, true).because(why);
    }
    return TASK_END::temporary_exit(d.temporary_exit_delay).because(why);
}

// The VM ran out of memory or stopped.
TASK_END check_vm_health(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (vm.online) {
        if (!vm.is_logged_failure_guest_job_out_of_memory()) return {};
        vboxlog_msg("ERROR: VM reports there is not enough memory to finish the task.");
        flush_guest_messages(vm);
        vm.reset_vm_process_priority();
        vm.dump_hypervisor_logs(true);
        // The task is over: its VM and media are removed, not only stopped.
        vm.cleanup();
        return TASK_END::finish(205).because(
            "the guest ran out of memory; the job needs a larger <memory_size_mb>");
    }
    // The log's tail was last read while the VM was online; why it stopped
    // is in what it wrote since.
    vm.get_vm_log(vm.vm_log, true, 8192);
    if (vm.is_logged_failure_host_out_of_memory()) {
        vboxlog_msg("NOTE: VirtualBox has failed to allocate enough memory to continue.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for "
            "another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY,
                                        "VM Hypervisor was unable to allocate enough memory.");
    }
    flush_guest_messages(vm);
    vm.cleanup();
    if (vm.crashed || (vm.job_duration && vm.job_duration > d.elapsed_time)) {
        vboxlog_msg("VM Premature Shutdown Detected.");
        vm.dump_hypervisor_logs(true);
        vm.get_vm_exit_code(d.exit_code);
        const int status = exit_status_of(d.exit_code);
        return TASK_END::finish(status ? status : 194)
            .because(vm.crashed ? "the VM crashed (premature shutdown)"
                                : "the VM stopped before its job_duration (premature shutdown)");
    }
    vboxlog_msg("Virtual machine exited.");
    vm.dump_hypervisor_logs(false);
    return TASK_END::finish(0).because("the VM shut down by itself");
}

// The slower checks, every 10th pass: the VM's CPU time, the guest's
// trickle triggers and intermediate uploads.
void every_tenth_pass(DRIVER_STATE& d) {
    if (d.pass_count % 10 != 0) return;
    d.cpu_time = d.vm->get_vm_cpu_time() + d.restored_cpu_time;
    check_trickle_triggers(*d.vm);
    check_intermediate_uploads(*d.vm);
}

// The byte totals waiting to go out, tried again in every pass until the
// client took them.
void report_network_usage(DRIVER_STATE& d) {
    if (!d.report_net_usage) return;
    if (tavro_report_app_status_aux(d.cpu_time, d.last_checkpoint_cpu_time, d.fraction_done,
                                    d.vm->vm_pid, d.bytes_sent, d.bytes_received) == 0) {
        d.report_net_usage = false;
    }
}

// The fraction done (from the job's duration or the guest's file) and the
// status report to the client.
void report_progress(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (vm.job_duration) {
        d.fraction_done = d.elapsed_time / vm.job_duration;
    } else if (!vm.fraction_done_filename.empty()) {
        read_fraction_done(d.fraction_done, vm);
    }
    if (d.fraction_done > 1) d.fraction_done = 1;
    // The client's status mailbox holds one message, and the one sent here
    // fills it for the rest of the pass: a separate byte report later in
    // the pass would find it full pass after pass, unless the client took
    // it in those few milliseconds. Byte totals still waiting to go out
    // therefore travel with this report.
    if (d.report_net_usage) {
        report_network_usage(d);
        return;
    }
    tavro_report_app_status(d.cpu_time, d.last_checkpoint_cpu_time, d.fraction_done);
}

// A few lines on the task's totals every 6000 s of elapsed time.
void log_status_report(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (d.elapsed_time - d.last_status_report_time < STATUS_REPORT_INTERVAL) return;
    if (vm.job_duration) vboxlog_msg("Status Report: Job Duration: '%f'", vm.job_duration);
    if (d.elapsed_time) vboxlog_msg("Status Report: Elapsed Time: '%f'", d.elapsed_time);
    vboxlog_msg("Status Report: CPU Time: '%f'", d.cpu_time);
    if (d.init_data.global_preferences.daily_xfer_limit_mb) {
        vboxlog_msg("Status Report: Network Bytes Sent (Total): '%f'", d.bytes_sent);
        vboxlog_msg("Status Report: Network Bytes Received (Total): '%f'", d.bytes_received);
    }
    vm.dump_hypervisor_status_reports();
    d.last_status_report_time = d.elapsed_time;
}

// A periodic checkpoint, when the interval has passed and the client
// permits one.
TASK_END checkpoint_if_due(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    // The interval is tested first: asking the runtime opens a critical
    // section that only a completed checkpoint closes.
    if (d.elapsed_time <
            vm.minimum_checkpoint_interval + d.last_checkpoint_elapsed_time + d.checkpoint_offset ||
        d.elapsed_time < d.checkpoint_retry_time) {
        return {};
    }
    if (!tavro_time_to_checkpoint()) return {};
    d.checkpoint_offset = 0;
    int rc = take_checkpoint(d);
    if (vm.outcome_of(rc) == VM_OUTCOME::CHECKPOINT_SKIPPED) {
        // The last checkpoint stays the one a restart goes back to, so its
        // times stay the ones reported; the runtime still wants a
        // checkpoint, and gets the next try after a short wait.
        tavro_end_critical_section();
        d.checkpoint_retry_time = d.elapsed_time + CHECKPOINT_SKIPPED_RETRY_DELAY;
        return {};
    }
    if (rc) {
        vboxlog_msg(
            "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", rc);
        vm.poweroff();
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY, REASON_UNMANAGEABLE);
    }
    d.last_checkpoint_elapsed_time = d.elapsed_time;
    d.last_checkpoint_cpu_time = d.cpu_time;
    return {};
}

// The client's preferences changed (and always in the first pass).
void follow_preference_change(DRIVER_STATE& d) {
    if (!tavro_status.reread_app_info) return;
    tavro_status.reread_app_info = 0;
    vboxlog_msg("Preference change detected");
    tavro_parse_init_data_file();
    tavro_get_init_data_p(&d.init_data);
    set_throttles(d.init_data, *d.vm);
    vboxlog_msg("Checkpoint Interval is now %d seconds.", to_int(d.init_data.checkpoint_period));
}

// The task has run its job's duration: the VM is removed and the task
// finishes with 0.
TASK_END check_job_duration(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!vm.job_duration || d.elapsed_time <= vm.job_duration) return {};
    flush_guest_messages(vm);
    vm.cleanup();
    if (vm.enable_tuvo_dataformat) {
        if (FILE* f = fopen("output", "w")) {
            fputs("Work Unit completed!\n", f);
            fclose(f);
        }
    }
    return TASK_END::finish(0).because("the job ran its job_duration");
}

// The part of a pass that runs only while the client lets the task run:
// resume, progress, reports, checkpoint, trickle, preferences, duration.
TASK_END run_steps(DRIVER_STATE& d) {
    if (TASK_END end = resume_if_paused(d)) return end;
    every_tenth_pass(d);
    report_progress(d);
    log_status_report(d);
    if (TASK_END end = checkpoint_if_due(d)) return end;
    if (d.settings.trickle_period != 0) {
        check_trickle_period(d.elapsed_time, d.settings.trickle_period, d.last_trickle_report_time);
    }
    follow_preference_change(d);
    return check_job_duration(d);
}

// The VM's cable follows the client's network suspension.
void follow_network_suspension(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!vm.enable_network) return;
    const bool client_suspends = tavro_status.network_suspended;
    if (client_suspends && !vm.network_suspended) {
        vboxlog_msg("Client order: network suspended.");
        vm.set_network_access(false);
    }
    if (!client_suspends && vm.network_suspended) {
        vboxlog_msg("Client order: network resumed.");
        vm.set_network_access(true);
    }
}

// The byte totals, every 600th pass, under a daily transfer limit.
void query_network_usage(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!d.init_data.global_preferences.daily_xfer_limit_mb || !vm.enable_network || vm.suspended) {
        return;
    }
    if (--d.net_usage_countdown > 0) return;
    d.net_usage_countdown = NET_USAGE_PASSES;
    double bytes = 0;
    if (vm.get_vm_network_bytes_sent(bytes) == 0 && bytes != d.bytes_sent) {
        d.bytes_sent = bytes;
        d.report_net_usage = true;
    }
    if (vm.get_vm_network_bytes_received(bytes) == 0 && bytes != d.bytes_received) {
        d.bytes_received = bytes;
        d.report_net_usage = true;
    }
}

// Pace the loop and count the time the task ran. Both are measured
// on the monotonic clock, so that a wall clock set forward or back during
// a pass neither credits the task with time it did not run nor takes any
// away. The pause ends early when the runtime records an order of the
// client (since the pass began), so that the next pass acts on it at once;
// such a pass counts what it lasted.
void account_time(DRIVER_STATE& d, double pass_start, unsigned long orders_at_start) {
    PASS_TIMING timing = pass_timing(tavro_monotonic_time() - pass_start);
    if (timing.sleep > 0 && tavro_sleep_until_order(timing.sleep, orders_at_start)) {
        const double lasted = tavro_monotonic_time() - pass_start;
        timing.counted = lasted >= 0 && lasted < 1 ? lasted : 1;
    }
    if (!tavro_status.suspended && !d.vm->suspended) d.elapsed_time += timing.counted;
    d.pass_count++;
}

// Whether this pass must ask the hypervisor for the VM's state: when the
// VM's log changed (the hypervisor logs its state changes there), when an
// order of the client or a state change of ours (a pause, a resume, a
// snapshot) is pending, when the VM's process is not known to be alive, or
// when the last query is VM_QUERY_INTERVAL old. Otherwise the state of the
// last query stands.
bool vm_query_needed(const DRIVER_STATE& d, bool log_changed, unsigned long orders, double now) {
    const VBOX_VM& vm = *d.vm;
    if (log_changed || d.vm_query_due || orders != d.orders_at_vm_query) return true;
    if (tavro_status.quit_request || tavro_status.no_heartbeat || tavro_status.abort_request ||
        tavro_status.reread_app_info) {
        return true;
    }
    if ((tavro_status.suspended != 0) != vm.suspended) return true;
    if (vm.enable_network && (tavro_status.network_suspended != 0) != vm.network_suspended) {
        return true;
    }
    if (!vm.online || vm.vm_pid <= 0 || !process_exists(vm.vm_pid)) return true;
    return !(now - d.last_vm_query_time < VM_QUERY_INTERVAL);
}

// The VM's log, and its state when it can have changed.
void poll_vm(DRIVER_STATE& d, unsigned long orders, double now) {
    const bool log_changed = d.vm->update_vm_log();
    if (!vm_query_needed(d, log_changed, orders, now)) return;
    d.vm->poll(true);
    d.last_vm_query_time = now;
    d.orders_at_vm_query = orders;
    d.vm_query_due = false;
}

TASK_END supervision_pass(DRIVER_STATE& d) {
    const double pass_start = tavro_monotonic_time();
    const unsigned long orders = tavro_order_count();
    poll_vm(d, orders, pass_start);
    write_graphics_status(d);
    if (TASK_END end = check_quit(d)) return end;
    if (TASK_END end = check_abort(d)) return end;
    if (TASK_END end = check_completion(d)) return end;
    if (TASK_END end = check_guest_temporary_exit(d)) return end;
    if (TASK_END end = check_vm_health(d)) return end;
    if (tavro_status.suspended) {
        if (TASK_END end = hold_suspended(d)) return end;
    } else if (TASK_END end = run_steps(d)) {
        return end;
    }
    follow_network_suspension(d);
    query_network_usage(d);
    report_network_usage(d);
    account_time(d, pass_start, orders);
    return {};
}

}  // namespace

// The client has the task suspended; the VM is paused once.
TASK_END hold_suspended(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (vm.suspended) return {};
    vboxlog_msg("Client order: suspended.");
    d.vm_query_due = true;
    if (vm.outcome_of(vm.pause()) == VM_OUTCOME::UNMANAGEABLE) {
        vboxlog_msg("ERROR: VM task failed to pause, rescheduling task for a later time.");
        vm.poweroff();
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY, REASON_UNMANAGEABLE);
    }
    return {};
}

// The client lets the task run again: a VM still paused is resumed.
TASK_END resume_if_paused(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!vm.suspended) return {};
    vboxlog_msg("Client order: resumed.");
    d.vm_query_due = true;
    if (vm.outcome_of(vm.resume()) == VM_OUTCOME::UNMANAGEABLE) {
        vboxlog_msg("ERROR: VM task failed to resume, rescheduling task for a later time.");
        vm.poweroff();
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY, REASON_UNMANAGEABLE);
    }
    return {};
}

PASS_TIMING pass_timing(double duration) {
    if (!(duration >= 0) || duration > 60) duration = 0;
    PASS_TIMING timing;
    timing.sleep = 1 - duration;
    timing.counted = timing.sleep > 0 ? 1 : duration;
    if (timing.sleep < 0) timing.sleep = 0;
    return timing;
}

void set_throttles(APP_INIT_DATA& init_data, VBOX_VM& vm) {
    const GLOBAL_PREFS& prefs = init_data.global_preferences;
    double cpu = prefs.cpu_usage_limit;
    if (cpu == 0 || !std::isfinite(cpu)) cpu = 100;
    vm.set_cpu_usage(cpu < 1 ? 1 : to_int(cpu));

    const double down = prefs.max_bytes_sec_down;
    const double up = prefs.max_bytes_sec_up;
    double limit = 0;
    if (down && up) {
        limit = down < up ? down : up;
    } else {
        limit = down ? down : up;
    }
    // Kilobytes per second; a limit below 1 KB/s is 1, since 0 would lift
    // the limit altogether.
    if (limit) vm.set_network_usage(limit < 1024 ? 1 : to_int(limit / 1024));
}

void check_trickle_period(double elapsed_time, double trickle_period,
                          double& last_trickle_report_time) {
    if (elapsed_time - last_trickle_report_time < trickle_period) return;
    last_trickle_report_time = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char variety[] = "cpu_time";
    char text[400];  // "%f" of the largest double fits
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_report_time);
    int rc = tavro_send_trickle_up(variety, text);
    if (rc) vboxlog_msg("Sending Trickle-Up Event failed (%d).", rc);
}

TASK_END supervise(DRIVER_STATE& d) {
    for (;;) {
        if (TASK_END end = supervision_pass(d)) return end;
    }
}
