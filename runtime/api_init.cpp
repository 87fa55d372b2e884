// The runtime's start-up: options, diagnostics, the slot lock, the init
// data, the shared area, the timer thread and, when the runtime carries out
// the client's orders itself, the interval timer whose signal lets it end or
// hold the worker thread; the parallel mode's
// relay; the init data accessors and the client mutex.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "runtime_state.h"
#include "shmem.h"
#include "slot_files.h"
#include "util.h"

namespace {

constexpr const char* kInitDataFile = "init_data.xml";
constexpr int kDefaultCheckpointSeconds = 300;

pthread_t worker_thread_handle;
pthread_t timer_thread_handle;

const char* prefix(char (&buf)[256]) { return tavro_msg_prefix(buf, sizeof buf); }

// The timer thread's stack: small, since it only exchanges short messages,
// but never below what the thread library needs, and larger under a
// sanitizer, whose frames are several times the size.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TIMER_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TIMER_STACK_SANITIZED 1
#endif
#endif
#ifdef TIMER_STACK_SANITIZED
constexpr size_t kTimerStackSize = 1024 * 1024;
#else
constexpr size_t kTimerStackSize = 32768;
#endif

size_t timer_thread_stack_size() {
    long min = sysconf(_SC_THREAD_STACK_MIN);
    return std::max<size_t>(kTimerStackSize,
                            min > 0 ? static_cast<size_t>(min) : PTHREAD_STACK_MIN);
}

// The worker's SIGALRM handler. It ends the process when the timer thread
// asked for it, and holds the worker while the client keeps it suspended
// outside a critical section; an exit ordered meanwhile still ends it.
void worker_signal_handler(int) {
    int saved_errno = errno;
    if (worker_thread_exit_flag) tavro_exit(worker_thread_exit_status);
    if (options.act_on_control) {
        while (tavro_status.suspended && in_critical_section == 0 && !worker_thread_exit_flag) {
            tavro_sleep(1);
        }
        if (worker_thread_exit_flag) tavro_exit(worker_thread_exit_status);
    }
    errno = saved_errno;
}

int install_interval_timer() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = worker_signal_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    int retval = sigaction(SIGALRM, &sa, nullptr);
    if (retval) {
        perror("tavro start_timer_thread() sigaction");
        return retval;
    }
    struct itimerval value;
    const long period = timer_period_us;
    value.it_value.tv_sec = period / 1000000;
    value.it_value.tv_usec = period % 1000000;
    value.it_interval = value.it_value;
    retval = setitimer(ITIMER_REAL, &value, nullptr);
    if (retval) perror("tavro start_timer_thread() setitimer");
    return retval;
}

// Takes the slot's lock, waiting once for a holder that is going away. A
// second failure leaves through a temporary exit; should even that file not
// be written, the process ends all the same, since two processes must never
// work in one slot.
void take_slot_lock() {
    int retval = file_lock.lock(SLOT_LOCK_FILE);
    if (!retval) return;
    char buf[256];
    if (retval == ERR_OPEN) {
        // Not a holder that goes away: the slot itself takes no file, and
        // no wait or later start will change that. A temporary exit (which
        // cannot be written there either) would have the client try again
        // for ever; a failure status tells it the task cannot run here.
        const int err = errno;
        char dir[1024] = ".";
        if (!getcwd(dir, sizeof dir)) snprintf(dir, sizeof dir, ".");
        fprintf(stderr,
                "%s Can't acquire lockfile (%d): cannot create %s in the slot %s (%s); the slot "
                "must be writable - ending with status %d\n",
                prefix(buf), retval, SLOT_LOCK_FILE, dir, strerror(err), retval);
        tavro_finish(retval);
    }
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n", prefix(buf), retval,
            static_cast<int>(runtime_lock_retry_seconds + 0.5));
    tavro_sleep(runtime_lock_retry_seconds);
    retval = file_lock.lock(SLOT_LOCK_FILE);
    if (!retval) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n", prefix(buf), retval);
    tavro_temporary_exit(600, "Waiting to acquire lock", false);
    tavro_exit(0);
}

// Attaches the client's System V segment, refusing one too small for the
// area (every channel past its end would fault).
int attach_segment(int key, SHM_AREA** area) {
    int id = shmget(key, 0, 0);
    struct shmid_ds ds;
    if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_segsz < SHM_AREA_SIZE) {
        return ERR_SHMGET;
    }
    void* p = nullptr;
    int retval = attach_shmem(key, &p);
    if (retval) return retval;
    *area = static_cast<SHM_AREA*>(p);
    return 0;
}

// Publishes the client's area in app_client_shm. 0, or the attach's error
// (app_client_shm stays null).
int attach_client_area(int shm_key) {
    SHM_AREA* area = nullptr;
    int retval = shm_key == -1 ? attach_shared_area_file(MMAPPED_FILE_NAME, &area)
                               : attach_segment(shm_key, &area);
    if (retval) return retval;
    app_client_shm = new APP_CLIENT_SHM;
    app_client_shm->shm = area;
    return 0;
}

// Makes `fresh` the runtime's record and the timer thread's view of it in
// one step under aid_mutex.
void install_init_data(const APP_INIT_DATA& fresh) {
    pthread_mutex_lock(&aid_mutex);
    aid = fresh;
    timer_view.client_pid = fresh.client_pid;
    timer_view.checkpoint_period = fresh.checkpoint_period;
    timer_view.fraction_done_start = fresh.fraction_done_start;
    timer_view.fraction_done_end = fresh.fraction_done_end;
    timer_view.wu_cpu_time = fresh.wu_cpu_time;
    pthread_mutex_unlock(&aid_mutex);
}

int read_init_data(APP_INIT_DATA& fresh) {
    char buf[256];
    FILE* f = tavro_file_exists(kInitDataFile) ? tavro_fopen(kInitDataFile, "r") : nullptr;
    if (!f) {
        fprintf(stderr, "%s Can't open init data file - running in standalone mode\n", prefix(buf));
        return ERR_FOPEN;
    }
    int retval = parse_init_data_file(f, fresh);
    fclose(f);
    if (retval) {
        fprintf(stderr, "%s Can't parse init data file - running in standalone mode\n",
                prefix(buf));
    }
    return retval;
}

void kill_and_reap(pid_t child) {
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The exit status of an ended child: its own, or 128 plus the signal that
// ended it.
int child_status(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return 1;
}

// Applies one control message to the working child. false when the relay
// is to end.
bool relay_order(pid_t child, const char* msg) {
    if (strstr(msg, "<suspend/>")) {
        kill(child, SIGSTOP);
    } else if (strstr(msg, "<resume/>")) {
        kill(child, SIGCONT);
    } else if (strstr(msg, "<quit/>")) {
        return false;
    } else if (strstr(msg, "<abort/>")) {
        kill_and_reap(child);
        tavro_exit(194);
    }
    return true;
}

// The parallel mode's parent: relays the client's orders to the working
// child and ends with it.
[[noreturn]] void relay_loop(pid_t child) {
    for (;;) {
        tavro_sleep(timer_period());
        ++interrupt_count;
        if (app_client_shm) {
            if (options.watch_client) handle_heartbeat_msg();
            char msg[MSG_CHANNEL_SIZE];
            msg[MSG_CHANNEL_SIZE - 1] = 0;
            if (app_client_shm->shm->control_in.get_msg(msg)) {
                msg[MSG_CHANNEL_SIZE - 1] = 0;
                if (!relay_order(child, msg)) break;
            }
            if (options.watch_client && client_dead()) break;
        }
        int wait_status = 0;
        if (tick_reaches_multiple(interrupt_count, 1) &&
            waitpid(child, &wait_status, WNOHANG) == child) {
            tavro_finish(child_status(wait_status));
        }
    }
    kill_and_reap(child);
    tavro_exit(0);
}

int init_parallel(TAVRO_OPTIONS opt) {
    fflush(nullptr);  // nothing buffered may be written twice
    pid_t child = fork();
    if (child < 0) return ERR_FORK;
    if (child == 0) {
        opt.slot_owner = 0;
        opt.watch_client = 0;
        opt.handle_control_msgs = 0;
        opt.run_in_child = 0;
        opt.control_descendants = 0;
        return tavro_init_options(&opt);
    }
    opt.report_status = 0;
    int retval = tavro_init_options_general(opt);
    if (retval) {
        kill_and_reap(child);
        return retval;
    }
    relay_loop(child);
}

// The options of an application that leaves the client's orders to the
// runtime: it owns the slot, watches the client, takes and carries out its
// orders and reports status.
TAVRO_OPTIONS self_acting_options() {
    TAVRO_OPTIONS opt = TAVRO_OPTIONS();
    opt.slot_owner = 1;
    opt.watch_client = 1;
    opt.handle_control_msgs = 1;
    opt.report_status = 1;
    opt.act_on_control = 1;
    return opt;
}

}  // namespace

char* tavro_msg_prefix(char* buf, int len) {
    if (!buf || len < 1) return buf;
    size_t size = static_cast<size_t>(len);
    time_t now = time(nullptr);
    struct tm tm;
    char when[256];
    if (now == static_cast<time_t>(-1)) {
        tavro_strlcpy(buf, "time() failed", size);
    } else if (!localtime_r(&now, &tm)) {
        tavro_strlcpy(buf, "localtime() failed", size);
    } else if (strftime(when, sizeof when, "%H:%M:%S", &tm) == 0) {
        tavro_strlcpy(buf, "strftime() failed", size);
    } else if (snprintf(buf, size, "%s (%d):", when, static_cast<int>(getpid())) < 0) {
        tavro_strlcpy(buf, "sprintf() failed", size);
    }
    return buf;
}

int tavro_init() {
    if (!diagnostics_is_initialized()) {
        int retval = tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        if (retval) return retval;
    }
    options = self_acting_options();
    return tavro_init_options(&options);
}

int tavro_init_parallel() {
    TAVRO_OPTIONS opt = self_acting_options();
    opt.run_in_child = 1;
    return tavro_init_options(&opt);
}

int tavro_init_options(TAVRO_OPTIONS* opt) {
    if (opt->run_in_child) return init_parallel(*opt);
    int retval = tavro_init_options_general(*opt);
    if (retval) return retval;
    retval = start_timer_thread();
    if (retval) return retval;
    // The signal's only duties are an exit that the timer thread orders and
    // the hold of a suspended worker, both of them only when the runtime
    // carries out the orders itself; otherwise it would only wake the
    // worker for nothing.
    return options.act_on_control ? install_interval_timer() : 0;
}

int tavro_init_options_general(TAVRO_OPTIONS& opt) {
    options = opt;
    if (!diagnostics_is_initialized()) {
        int retval = tavro_init_diagnostics(DIAG_STANDARD_FLAGS);
        if (retval) return retval;
    }
    tavro_status.no_heartbeat = 0;
    tavro_status.suspended = 0;
    tavro_status.quit_request = 0;
    tavro_status.abort_request = 0;

    if (options.slot_owner) take_slot_lock();
    char buf[256];
    if (tavro_parse_init_data_file()) {
        standalone = true;
    } else if (standalone) {
        fprintf(stderr, "%s Standalone mode, so not using shared memory.\n", prefix(buf));
    } else {
        pthread_mutex_lock(&aid_mutex);
        int shm_key = aid.shm_key;
        pthread_mutex_unlock(&aid_mutex);
        if (int attach_error = attach_client_area(shm_key)) {
            fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                    prefix(buf), attach_error);
            standalone = true;
        }
    }

    double wu_cpu_time = timer_view.wu_cpu_time;
    initial_wu_cpu_time = wu_cpu_time;
    last_checkpoint_cpu_time = wu_cpu_time;
    last_wu_cpu_time = wu_cpu_time;
    fraction_done = -1;
    time_until_checkpoint = checkpoint_interval();
    if (standalone) options.watch_client = 0;
    heartbeat_giveup_count = interrupt_count + ticks_for(HEARTBEAT_GIVEUP_SECONDS);
    return 0;
}

int start_timer_thread() {
    worker_thread_handle = pthread_self();
    // The thread starts with SIGALRM blocked, so the signal never lands on
    // it, not even before it has set its own mask.
    sigset_t alarm, saved;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, timer_thread_stack_size());
    // Nobody joins it: it runs until the process ends, or ends itself after
    // handing an exit to the worker.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int retval = pthread_create(&timer_thread_handle, &attr, timer_thread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (retval) {
        char buf[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d", prefix(buf), retval);
    }
    return retval;
}

int tavro_parse_init_data_file() {
    // A fresh record, swapped in whole: the timer thread never sees a
    // cleared or half-read one.
    APP_INIT_DATA fresh;
    fresh.checkpoint_period = kDefaultCheckpointSeconds;
    int retval = read_init_data(fresh);
    // No period (or less than the second that the countdown counts in) is
    // the default the runtime applies; a huge one still fits the countdown.
    if (!(fresh.checkpoint_period >= 1)) fresh.checkpoint_period = kDefaultCheckpointSeconds;
    fresh.checkpoint_period = std::min<double>(fresh.checkpoint_period, INT_MAX);
    install_init_data(fresh);
    return retval;
}

int tavro_set_min_checkpoint_period(int seconds) {
    app_min_checkpoint_period = seconds;
    if (time_until_checkpoint < seconds) time_until_checkpoint = seconds;
    return 0;
}

bool tavro_is_standalone() { return standalone; }

int tavro_get_init_data(APP_INIT_DATA& out) {
    pthread_mutex_lock(&aid_mutex);
    out = aid;
    pthread_mutex_unlock(&aid_mutex);
    return 0;
}

int tavro_get_init_data_p(APP_INIT_DATA* out) { return tavro_get_init_data(*out); }

int tavro_wu_cpu_time(double& out) {
    out = last_wu_cpu_time;
    return 0;
}

int wait_client_mutex(const char* dir, double timeout) {
    // Held until the process ends, like the slot lock itself.
    static FILE_LOCK* lock = new FILE_LOCK;
    char path[TAVRO_PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, "lockfile");
    const double start = tavro_monotonic_time();
    for (;;) {
        int retval = lock->lock(path);
        if (!retval) return 0;
        if (retval == ERR_FCNTL) retval = ERR_ALREADY_RUNNING;
        tavro_sleep(1);
        if (tavro_monotonic_time() - start > timeout) return retval;
    }
}
