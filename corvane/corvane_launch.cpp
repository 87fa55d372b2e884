// The driver's second phase: checks, the job, the VM's names and resources,
// the checkpoint, bringing the VM up, and waiting until it is online.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "api.h"
#include "corvane.h"
#include "error_numbers.h"
#include "filesys.h"
#include "md5.h"
#include "shared_dir.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

// Seconds the wait for an online VM may take after the launch.
constexpr double ONLINE_TIMEOUT = 300;

const char NOTE_UNMANAGEABLE[] =
    "   NOTE: The hypervisor refused to manage the VM in its present state.\n"
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char NOTE_ALREADY_RUNNING[] =
    "   NOTE: VM was already running.\n"
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char NOTE_RETRY_LATER[] =
    "    TAVRO will be notified that it needs to clean up the environment.\n"
    "    This is a temporary problem and so this job will be rescheduled for another time.\n";
const char NOTE_SERVICE_FAILED[] =
    "    The hypervisor failed while starting the VM.  This job cannot be recovered.\n";
const char NOTE_EXTENSIONS_DISABLED[] =
    "   NOTE: TAVRO has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
const char NOTE_EXTENSIONS_NOT_SUPPORTED[] =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char NOTE_EXTENSIONS_IN_USE[] =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char NOTE_HOST_OUT_OF_MEMORY[] =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

const char REASON_CLEANED_UP[] = "VM environment needed to be cleaned up.";

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void report_vm_process(DRIVER_STATE& d) {
    tavro_report_app_status_aux(d.restored_cpu_time, d.restored_cpu_time, d.fraction_done,
                                d.vm->vm_pid, 0, 0);
}

// Is there a usable hypervisor, and may this client run a VM? Each refusal
// is a temporary exit.
TASK_END check_hypervisor(DRIVER_STATE& d) {
    const APP_INIT_DATA& init = d.init_data;
    int rc = d.vm->initialize();
    VBOX_VM& vm = *d.vm;
    if (rc) {
        vboxlog_msg("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY,
                                        "Detection of VM Hypervisor failed.");
    }
    if (!vm.virtualbox_version.empty()) {
        vboxlog_msg("Detected: %s", vm.virtualbox_version.c_str());
    }
    if (exists((std::string(init.project_dir) + "/app_info.xml").c_str())) {
        vboxlog_msg("Detected: Anonymous Platform Enabled");
    }
    if (init.using_sandbox) vboxlog_msg("Detected: Sandbox Configuration Enabled");
    if (init.vbox_window || tavro_is_standalone()) {
        vboxlog_msg("Detected: Headless Mode Disabled");
        vm.headless = false;
    }
    if (init.using_sandbox && init.vbox_window) {
        vboxlog_msg("Invalid configuration detected.");
        vboxlog_msg(
            "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull "
            "mode at the same time.");
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY,
                                        "Incompatible configuration detected.");
    }
    for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (vm.virtualbox_version.find(refused) == std::string::npos) continue;
        vboxlog_msg(
            "Incompatible version of VirtualBox detected. Please upgrade to a later "
            "version.");
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY,
                                        "Incompatible version of VirtualBox detected; please "
                                        "upgrade.",
                                        true);
    }
    if (!vm.is_system_ready(d.message)) {
        vboxlog_msg(
            "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
            "date.");
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY, d.message);
    }
    return {};
}

// The job description; a task shipped without a readable one finishes
// with the parser's error.
TASK_END read_job(DRIVER_STATE& d) {
    int rc = d.vm->VBOX_JOB::parse();
    if (rc) {
        vboxlog_msg("ERROR: Cannot parse job file: %d", rc);
        return TASK_END::finish(rc).because(
            rc == ERR_FOPEN ? "vbox_job.xml is missing or cannot be read"
                            : "vbox_job.xml is malformed (another root element, or no end tag)");
    }
    vboxlog_msg("Detected: Minimum checkpoint interval (%f seconds)",
                d.vm->minimum_checkpoint_interval);
    return {};
}

// The shared directory and the files the job copies into it. Problems are
// logged; the task goes on without them.
void prepare_shared_directory(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (!vm.enable_shared_directory) return;
    struct stat st;
    if (stat("shared", &st) != 0) {
        int rc = tavro_mkdir("shared");
        if (rc) vboxlog_msg("ERROR: couldn't created shared directory: %s.", tavroerror(rc));
    } else if (!S_ISDIR(st.st_mode)) {
        vboxlog_msg("ERROR: 'shared' exists but is not a directory.");
    }
    for (const std::string& name : vm.copy_to_shared) {
        // What the guest changed in an earlier run of the task is kept.
        SharedCopy copy = shared_copy_in(name, name);
        if (copy == SharedCopy::kept) continue;
        vboxlog_msg(copy == SharedCopy::copied ? "Successfully copied '%s' to the shared directory."
                                               : "Failed to copy '%s' to the shared directory.",
                    log_escaped(name).c_str());
    }
}

// The memory sizes the hypervisor accepts, in MB.
constexpr double LEAST_MEMORY_MB = 4;
constexpr double MOST_MEMORY_MB = 2097152;

// The status of a task whose job cannot be used as it stands: the same as
// for a job file that cannot be parsed.
constexpr int JOB_ERROR_STATUS = ERR_XML_PARSE;

// A job mistake found before anything is made: one line that names what is
// wrong and what to do, and the task ends.
TASK_END job_error(const std::string& what) {
    vboxlog_msg("ERROR: %s", what.c_str());
    return TASK_END::finish(JOB_ERROR_STATUS).because("job error: " + what);
}

// Why the slot file `name` cannot serve as a disk of the VM; "" when it can.
std::string unusable_medium(const std::string& name) {
    struct stat st;
    if (stat(name.c_str(), &st) != 0) return strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (access(name.c_str(), R_OK) != 0) return strerror(errno);
    return "";
}

// Whether the slot takes a new file; `why` gets the system's reason.
bool slot_is_writable(std::string& why) {
    char name[64];
    snprintf(name, sizeof name, ".corvane_write_check_%d", static_cast<int>(getpid()));
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    close(fd);
    unlink(name);
    return true;
}

// A name the job gives for a file in shared/ must stay inside it.
bool leaves_shared(const std::string& name) {
    if (!name.empty() && name[0] == '/') return true;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        if (name.compare(start, slash == std::string::npos ? std::string::npos : slash - start,
                         "..") == 0) {
            return true;
        }
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// The job's mistakes that would otherwise surface in the middle of the
// VM's creation, or never: each ends the task before any hypervisor call
// that makes or changes a VM.
TASK_END check_job(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    std::string why;
    if (!slot_is_writable(why)) {
        char dir[1024] = ".";
        if (!getcwd(dir, sizeof dir)) snprintf(dir, sizeof dir, ".");
        return job_error(std::string("The slot ") + dir + " is not writable (" + why +
                         "): corvane keeps its checkpoint and logs there; give the client's "
                         "user write access to it.");
    }
    const double memory = vm.memory_size_mb;
    if (!(memory >= LEAST_MEMORY_MB && memory <= MOST_MEMORY_MB)) {
        char text[160];
        if (memory == 0) {
            snprintf(text, sizeof text, "no memory size is given");
        } else {
            snprintf(text, sizeof text,
                     memory < 1e9 && memory > -1e9 ? "the memory size is %.0f MB"
                                                   : "the memory size is %g MB",
                     memory);
        }
        return job_error(std::string("vbox_job.xml: ") + text +
                         "; set <memory_size_mb> (or --memory_size_mb) to 4 to 2097152 MB.");
    }
    std::vector<std::string> media;
    if (vm.enable_isocontextualization) {
        media.push_back(vm.iso_image_filename);
        if (vm.enable_cache_disk) media.push_back(vm.cache_disk_filename);
    } else {
        media.push_back(vm.image_filename);
    }
    for (const std::string& medium : media) {
        why = unusable_medium(medium);
        if (why.empty()) continue;
        return job_error("The disk image " + medium + " cannot be read in the slot (" + why +
                         "); ship it with the task (or fix --vmimage or the job's disks).");
    }
    struct NAMED {
        const char* element;
        std::string name;
    };
    std::vector<NAMED> shared_names = {
        {"fraction_done_filename", vm.fraction_done_filename},
        {"completion_trigger_file", vm.completion_trigger_file},
        {"temporary_exit_trigger_file", vm.temporary_exit_trigger_file},
    };
    for (const std::string& name : vm.copy_to_shared)
        shared_names.push_back({"copy_to_shared", name});
    for (const std::string& name : vm.trickle_trigger_files) {
        shared_names.push_back({"trickle_trigger_file", name});
    }
    for (const VBOX_INTERMEDIATE_UPLOAD& upload : vm.intermediate_uploads) {
        shared_names.push_back({"intermediate_upload_file", upload.file});
    }
    for (const NAMED& n : shared_names) {
        if (!leaves_shared(n.name)) continue;
        return job_error(std::string("vbox_job.xml: <") + n.element + "> '" + n.name +
                         "' leaves the shared directory; give a name relative to shared/ "
                         "without '..'.");
    }
    if (vm.job_duration == 0 && vm.completion_trigger_file.empty()) {
        vboxlog_msg(
            "WARNING: vbox_job.xml: neither <job_duration> nor <completion_trigger_file> "
            "is given; the task ends only when the guest powers the VM off.");
    } else if (vm.job_duration == 0 && !vm.enable_shared_directory) {
        vboxlog_msg(
            "WARNING: vbox_job.xml: <completion_trigger_file> is given without "
            "<enable_shared_directory/>; the guest cannot write it, and the task ends "
            "only when the guest powers the VM off.");
    }
    return {};
}

// The times and host ports of the checkpoint; a task already past its
// duration removes a VM left registered and ends with status 197.
TASK_END read_checkpoint(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    d.checkpoint.parse();
    d.elapsed_time = d.checkpoint.elapsed_time;
    d.restored_cpu_time = d.checkpoint.cpu_time;
    d.cpu_time = d.restored_cpu_time;
    d.last_checkpoint_cpu_time = d.restored_cpu_time;
    vm.pf_host_port = d.checkpoint.webapi_port;
    vm.rd_host_port = d.checkpoint.remote_desktop_port;
    // The ports of a VM made by an earlier run (and the job's own) are this
    // task's again, so that no task starting now picks them.
    vm.lease_host_ports();
    if (vm.job_duration == 0 || d.elapsed_time <= vm.job_duration) return {};
    // The task is over, but an earlier run may have been stopped between
    // its last checkpoint and its end: its VM and media would otherwise stay
    // registered for ever.
    vm.vm_name = vm.vm_master_name;
    if (vm.is_registered() == 0) {
        vm.poll(false);
        vm.cleanup();
    }
    return TASK_END::plain_exit(DRIVER_EXPIRED_STATUS)
        .because("the checkpoint is already past the job's job_duration; nothing is left to do");
}

// A VM that stays registered across a temporary exit keeps the host ports
// that its creation picked, and the checkpoint is where a later run learns
// them from: without it that run would announce no web application and
// record no ports for the rest of the task.
void keep_vm_ports(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    if (d.checkpoint.webapi_port == vm.pf_host_port &&
        d.checkpoint.remote_desktop_port == vm.rd_host_port) {
        return;
    }
    d.checkpoint.webapi_port = vm.pf_host_port;
    d.checkpoint.remote_desktop_port = vm.rd_host_port;
    d.checkpoint.update(d.elapsed_time, d.restored_cpu_time);
}

// The *temporary* end of the start-failure dispatch; `vm_kept` when the VM
// stays registered for the next run.
TASK_END temporary_start_failure(DRIVER_STATE& d, const char* note, const char* reason,
                                 bool vm_kept = true) {
    if (vm_kept) keep_vm_ports(d);
    if (d.vm->vm_pid) report_vm_process(d);
    tavro_sleep(5);
    if (note) vboxlog_msg("\n%s", note);
    return TASK_END::temporary_exit(d.temporary_exit_delay, reason ? reason : "");
}

// The *final* end of the start-failure dispatch.
TASK_END final_start_failure(DRIVER_STATE& d, const char* note, int status, bool clean_up,
                             bool dump_logs) {
    if (clean_up) d.vm->cleanup();
    d.checkpoint.update(d.elapsed_time, d.restored_cpu_time);
    if (note) vboxlog_msg("\n%s", note);
    if (dump_logs) d.vm->dump_hypervisor_logs(true);
    std::string why = "the VM could not be started";
    if (!d.vm->last_failure.empty()) why += ": " + d.vm->last_failure;
    return TASK_END::finish(status).because(why);
}

// Wait until the VM is online. The five minutes are
// measured on the monotonic clock: a wall clock set back would stretch the
// wait by as much, and one set forward would give up on a VM still booting.
TASK_END wait_until_online(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    const double deadline = tavro_monotonic_time() + ONLINE_TIMEOUT;
    do {
        vm.poll(false);
        if (vm.online && !vm.restoring) break;
        tavro_sleep(1);
    } while (tavro_monotonic_time() < deadline);
    vm.lower_vm_process_priority();
    vm.poll(true);
    if (!vm.online && tavro_monotonic_time() >= deadline) {
        vboxlog_msg("NOTE: VM failed to enter an online state within the timeout period.");
        vboxlog_msg(
            "  This might be a temporary problem and so this job will be rescheduled for "
            "another time.");
        vm.reset_vm_process_priority();
        vm.poweroff();
        vm.dump_hypervisor_logs(true);
        keep_vm_ports(d);
        return TASK_END::temporary_exit(DRIVER_TEMPORARY_EXIT_DELAY,
                                        "VM Hypervisor failed to enter an online state in a "
                                        "timely fashion.");
    }
    return {};
}

// The web application's and the remote desktop's addresses, to the
// client.
void announce_graphics(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    char address[256];
    if (vm.pf_host_port && !exists("graphics_app")) {
        snprintf(address, sizeof address, "http://localhost:%d", vm.pf_host_port);
        vboxlog_msg("Detected: Web Application Enabled (%s)", address);
        tavro_web_graphics_url(address);
    }
    if (vm.rd_host_port) {
        snprintf(address, sizeof address, "localhost:%d", vm.rd_host_port);
        vboxlog_msg("Detected: Remote Desktop Enabled (%s)", address);
        tavro_remote_desktop_addr(address);
    }
}

// The checkpoint file is first written once the VM has been made whole
// (when it is online, when a register-only run is done, or when a start
// fails). A VM registered while the slot has none may be one whose creation
// an earlier run did not finish, stopped halfway: started as it is it could
// lack its disk, floppy or shared folder and never get anywhere. It has done
// none of the task's work yet, so it goes (its media stay in the slot) and
// run() creates it anew.
void remove_unfinished_vm(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    // Without the VM's definition in the slot no VM of this slot exists,
    // and an ordinary first start asks the hypervisor nothing more.
    if (exists("vbox_checkpoint.xml") || !vm.is_vm_machine_configuration_available()) return;
    vm.vm_name = vm.vm_master_name;
    if (vm.is_registered() != 0) return;
    vboxlog_msg("NOTE: VM was registered before it was ever started; it is created anew.");
    vm.poll(false);
    vm.poweroff();
    vm.deregister_vm(false);
}

// Brings the VM up and online: run(), the register-only end or the
// start-failure dispatch, the VM's process reported to the client, the wait
// until online, the floppy image, the graphics addresses, and the first
// checkpoint file with the VM's host ports.
TASK_END launch(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    d.last_checkpoint_elapsed_time = d.elapsed_time;
    remove_unfinished_vm(d);
    int rc = vm.run(d.restored_cpu_time > 0);
    if (vm.outcome_of(rc) == VM_OUTCOME::REGISTERED_ONLY && vm.register_only) {
        vboxlog_msg("Register only: the VM is registered and left in place.");
        const char* registered = "the VM is registered (--register_only)";
        // The next run then knows the VM as whole, and the host ports its
        // creation picked.
        d.checkpoint.webapi_port = vm.pf_host_port;
        d.checkpoint.remote_desktop_port = vm.rd_host_port;
        d.checkpoint.update(d.elapsed_time, d.restored_cpu_time);
        return TASK_END::finish(0).because(registered);
    }
    if (rc) return dispatch_start_failure(d, rc);

    vboxlog_msg("Reporting VM Process ID to TAVRO.");
    report_vm_process(d);

    if (TASK_END end = wait_until_online(d)) return end;
    set_floppy_image(d.init_data, vm);
    announce_graphics(d);

    d.checkpoint.webapi_port = vm.pf_host_port;
    d.checkpoint.remote_desktop_port = vm.rd_host_port;
    d.checkpoint.update(d.elapsed_time, d.restored_cpu_time);

    // The first pass then applies the client's current preferences.
    tavro_status.reread_app_info = 1;
    return {};
}

}  // namespace

void name_vm(DRIVER_STATE& d, bool standalone) {
    VBOX_VM& vm = *d.vm;
    char name[256];
    vm.vm_master_name = "tavro_";
    vm.image_filename = "vm_image.vdi";
    if (standalone) {
        vm.vm_master_name += "standalone";
        vm.vm_master_description = "standalone";
        if (vm.enable_floppyio) vm.floppy_image_filename = "vm_floppy.img";
    } else {
        vm.vm_master_name += md5_string(std::string(d.init_data.result_name)).substr(0, 16);
        vm.vm_master_description = d.init_data.result_name;
        if (d.settings.vmimage) {
            snprintf(name, sizeof name, "%s_%d.%s", "vm_image", d.settings.vmimage, "vdi");
            vm.image_filename = name;
        }
        if (vm.enable_floppyio) {
            snprintf(name, sizeof name, "%s_%d.%s", "vm_floppy", d.init_data.slot, "img");
            vm.floppy_image_filename = name;
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}

void apply_resources(DRIVER_STATE& d) {
    VBOX_VM& vm = *d.vm;
    const double given_cpus = d.settings.ncpus;
    const double init_cpus = d.init_data.ncpus;
    if (init_cpus > 1 || given_cpus > 1) {
        const double cpus = std::ceil(given_cpus != 0 ? given_cpus : init_cpus);
        // The init data's count comes from the client; keep it within int.
        char text[32];
        snprintf(text, sizeof text, "%d", cpus > INT_MAX ? INT_MAX : static_cast<int>(cpus));
        vm.vm_cpu_count = text;
    } else {
        vm.vm_cpu_count = "1";
    }
    const double given_memory = d.settings.memory_size_mb;
    if (vm.memory_size_mb > 1 || given_memory > 1) {
        vm.memory_size_mb = std::ceil(given_memory != 0 ? given_memory : vm.memory_size_mb);
    }
}

TASK_END dispatch_start_failure(DRIVER_STATE& d, int result) {
    VBOX_VM& vm = *d.vm;
    const VM_OUTCOME outcome = vm.outcome_of(result);
    const char* own_note = vm.start_failure_note(outcome);
    switch (outcome) {
        case VM_OUTCOME::UNMANAGEABLE:
            return temporary_start_failure(d, own_note ? own_note : NOTE_UNMANAGEABLE,
                                           REASON_CLEANED_UP);
        case VM_OUTCOME::ALREADY_RUNNING:
            return temporary_start_failure(d, NOTE_ALREADY_RUNNING, REASON_CLEANED_UP);
        case VM_OUTCOME::RETRY_LATER:
            return temporary_start_failure(d, NOTE_RETRY_LATER, REASON_CLEANED_UP);
        case VM_OUTCOME::INCOMPLETE_VM:
            // Only a creation stopped halfway gives this: the VM is
            // registered without its disk, and a later start would find it
            // and boot it as it is. It never ran, so it is only removed
            // from the hypervisor; the slot's disk image, which the next
            // start needs, is kept.
            vm.deregister_vm(false);
            return temporary_start_failure(d, nullptr,
                                           "Please upgrade TAVRO to the latest version.", false);
        case VM_OUTCOME::SERVICE_FAILED:
            // The task is over for good, so its VM goes too: left registered
            // it would stay in the hypervisor after the slot is gone.
            return final_start_failure(d, own_note ? own_note : NOTE_SERVICE_FAILED, ERR_EXEC, true,
                                       false);
        default: break;
    }
    // The VM's log is otherwise read only while the VM is online, which a
    // VM that failed to start never was: its reasons are in the log now.
    vm.get_vm_log(vm.vm_log, true, 8192);
    if (vm.is_logged_failure_vm_extensions_disabled()) {
        return final_start_failure(d, NOTE_EXTENSIONS_DISABLED, ERR_EXEC, true, false);
    }
    if (vm.is_logged_failure_vm_extensions_not_supported()) {
        return final_start_failure(d, NOTE_EXTENSIONS_NOT_SUPPORTED, result, true, false);
    }
    if (vm.is_logged_failure_vm_extensions_in_use()) {
        return temporary_start_failure(d, NOTE_EXTENSIONS_IN_USE,
                                       "Forign VM Hypervisor locked hardware acceleration "
                                       "features.");
    }
    if (vm.is_logged_failure_host_out_of_memory()) {
        return temporary_start_failure(d, NOTE_HOST_OUT_OF_MEMORY,
                                       "VM Hypervisor was unable to allocate enough memory to "
                                       "start VM.");
    }
    return final_start_failure(d, nullptr, result, true, true);
}

TASK_END prepare_and_launch(DRIVER_STATE& d) {
    if (TASK_END end = check_hypervisor(d)) return end;
    if (TASK_END end = read_job(d)) return end;
    name_vm(d, tavro_is_standalone());
    apply_resources(d);
    if (TASK_END end = check_job(d)) return end;
    prepare_shared_directory(d);
    if (TASK_END end = read_checkpoint(d)) return end;
    // A restore, a snapshot or a save may take minutes: the client still
    // hears from the task every second meanwhile, with the times that the
    // checkpoint restored and the loop keeps up to date.
    d.vm->while_waiting = [&d] {
        tavro_report_app_status(d.cpu_time, d.last_checkpoint_cpu_time, d.fraction_done);
    };
    return launch(d);
}
