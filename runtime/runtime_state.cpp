// The runtime's state: one definition of every value that the start-up, the
// timer thread and the reporting calls share (see runtime_state.h for who
// writes what), and the reset that puts it back for the next test.

#include "runtime_state.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "error_numbers.h"

#include "util.h"

TAVRO_STATUS tavro_status;
atomic_field<bool> tavro_disable_timer_thread;

TAVRO_OPTIONS options;
atomic_field<bool> standalone;
APP_CLIENT_SHM* app_client_shm = nullptr;
FILE_LOCK file_lock;

APP_INIT_DATA aid;
pthread_mutex_t aid_mutex = PTHREAD_MUTEX_INITIALIZER;
INIT_DATA_VIEW timer_view;

atomic_field<double> initial_wu_cpu_time;
atomic_field<double> last_wu_cpu_time;
atomic_field<double> last_checkpoint_cpu_time;
// -1 lies outside the range 0 to 1, so this start value cannot be mistaken for a task at 0.
atomic_field<double> fraction_done{-1.0};
atomic_field<int> app_min_checkpoint_period;
atomic_field<int> time_until_checkpoint;
atomic_field<bool> ready_to_checkpoint;
atomic_field<int> in_critical_section;
atomic_field<bool> suspend_request;

atomic_field<long> timer_period_us{static_cast<long>(DEFAULT_TIMER_PERIOD * 1e6 + 0.5)};
atomic_field<int> interrupt_count;
atomic_field<int> running_interrupt_count;
atomic_field<int> heartbeat_giveup_count;

atomic_field<bool> finishing;
atomic_field<bool> worker_thread_exit_flag;
atomic_field<int> worker_thread_exit_status;

atomic_field<bool> handle_trickle_downs;
// A message may have arrived before this run started.
atomic_field<bool> have_trickle_down{true};
atomic_field<bool> have_new_trickle_up;
atomic_field<bool> have_new_upload_file;
atomic_field<bool> want_network;
atomic_field<bool> network_wait;
atomic_field<double> bytes_sent;
atomic_field<double> bytes_received;
std::atomic<void (*)()> timer_callback{nullptr};
char web_graphics_url[256];
char remote_desktop_addr[256];
atomic_field<bool> send_web_graphics_url;
atomic_field<bool> send_remote_desktop_addr;

std::vector<UPLOAD_FILE_STATUS> upload_file_status;
pthread_mutex_t runtime_mutex = PTHREAD_MUTEX_INITIALIZER;

atomic_field<unsigned long> client_order_count;

namespace {

pthread_mutex_t order_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t order_cond;
pthread_once_t order_cond_once = PTHREAD_ONCE_INIT;

// The condition waits on the monotonic clock, so that a wall clock set
// forward or back neither cuts a wait short nor stretches it. Where the
// clock of a condition cannot be chosen, the wall clock serves, and a wait
// that a clock change cut short is only an early pass.
#if defined(__APPLE__)
constexpr clockid_t kOrderClock = CLOCK_REALTIME;
void init_order_cond() { pthread_cond_init(&order_cond, nullptr); }
#else
constexpr clockid_t kOrderClock = CLOCK_MONOTONIC;
void init_order_cond() {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&order_cond, &attr);
    pthread_condattr_destroy(&attr);
}
#endif

}  // namespace

void note_client_order() {
    pthread_once(&order_cond_once, init_order_cond);
    pthread_mutex_lock(&order_mutex);
    ++client_order_count;
    pthread_cond_broadcast(&order_cond);
    pthread_mutex_unlock(&order_mutex);
}

unsigned long tavro_order_count() { return client_order_count; }

bool wait_for_order_until(long long deadline_ns, unsigned long seen) {
    pthread_once(&order_cond_once, init_order_cond);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long left =
        deadline_ns - (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    struct timespec deadline;
    clock_gettime(kOrderClock, &deadline);
    if (left > 0) {
        deadline.tv_sec += static_cast<time_t>(left / 1000000000LL);
        deadline.tv_nsec += static_cast<long>(left % 1000000000LL);
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&order_mutex);
    int rc = 0;
    while (client_order_count == seen && rc != ETIMEDOUT && left > 0) {
        rc = pthread_cond_timedwait(&order_cond, &order_mutex, &deadline);
    }
    const bool woken = client_order_count != seen;
    pthread_mutex_unlock(&order_mutex);
    return woken;
}

bool tavro_sleep_until_order(double seconds, unsigned long seen) {
    if (client_order_count != seen) return true;
    if (!(seconds > 0)) return false;
    // Under a test's clock the wait is one of its sleeps.
    if (tavro_time_hooks_installed()) {
        tavro_sleep(seconds);
        return client_order_count != seen;
    }
    // Beyond eleven days a wait is as good as endless, and its nanoseconds
    // still fit the clock's type.
    seconds = std::min(seconds, 1e6);
    if (worker_may_tick()) return worker_wait_ticking(seconds, seen);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return wait_for_order_until(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec +
                                    static_cast<long long>(seconds * 1e9),
                                seen);
}

double timer_period() { return timer_period_us / 1e6; }

int ticks_for(double seconds) {
    const double ticks = std::ceil(seconds * 1e6 / static_cast<double>(timer_period_us) - 1e-9);
    return ticks < 1 ? 1 : static_cast<int>(ticks);
}

bool tick_reaches_multiple(int tick, double seconds) {
    if (tick <= 0) return false;
    const long long period = timer_period_us;
    const long long span = static_cast<long long>(seconds * 1e6 + 0.5);
    if (span <= 0) return true;
    return (tick * period) / span != ((tick - 1) * period) / span;
}

int tavro_set_timer_period(double seconds) {
    if (!(seconds >= 0.01 && seconds <= 1)) return ERR_INVALID_PARAM;
    timer_period_us = static_cast<long>(seconds * 1e6 + 0.5);
    return 0;
}

void (*runtime_exit_hook)(int status) = nullptr;
double runtime_lock_retry_seconds = 35;

// cpu starts at 0, so if the call leaves it unset, the result is the time of earlier runs alone.
// With 50 s measured now and 1000 s from before, it is 1050.
double task_cpu_time() {
    double cpu = 0;
    tavro_calling_thread_cpu_time(cpu);
    return cpu + initial_wu_cpu_time;
}

int checkpoint_interval() {
    // The period loses its fraction before the comparison: a minimum of 60 and a period of 300.9
    // give 300. With both at 0, as after a reset, the result is 0.
    return std::max<int>(app_min_checkpoint_period, static_cast<int>(timer_view.checkpoint_period));
}

void runtime_reset_state() {
    tavro_status = TAVRO_STATUS();
    tavro_disable_timer_thread = false;

    options = TAVRO_OPTIONS();
    standalone = false;
    app_client_shm = nullptr;  // the test that set it owns the area
    // Let go of a lock the last test took, without deleting its file.
    if (file_lock.fd >= 0) close(file_lock.fd);
    file_lock.fd = -1;
    file_lock.locked = false;

    pthread_mutex_lock(&aid_mutex);
    aid.clear();
    timer_view = INIT_DATA_VIEW();
    pthread_mutex_unlock(&aid_mutex);

    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    fraction_done = -1;
    app_min_checkpoint_period = 0;
    time_until_checkpoint = 0;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;

    timer_period_us = static_cast<long>(DEFAULT_TIMER_PERIOD * 1e6 + 0.5);
    client_order_count = 0;
    interrupt_count = 0;
    running_interrupt_count = 0;
    heartbeat_giveup_count = 0;

    finishing = false;
    worker_thread_exit_flag = false;
    worker_thread_exit_status = 0;

    handle_trickle_downs = false;
    have_trickle_down = true;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    want_network = false;
    network_wait = false;
    bytes_sent = 0;
    bytes_received = 0;
    timer_callback = nullptr;

    pthread_mutex_lock(&runtime_mutex);
    web_graphics_url[0] = 0;
    remote_desktop_addr[0] = 0;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    upload_file_status.clear();
    pthread_mutex_unlock(&runtime_mutex);

    runtime_exit_hook = nullptr;
    runtime_lock_retry_seconds = 35;
}
