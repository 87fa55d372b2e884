// The timer thread: every period (0.1 s by default) it takes the client's
// heartbeats, orders and trickle notices from the shared area, records them
// in tavro_status (and carries them out when the runtime acts on orders
// itself), wakes a worker that waits for orders, and once a second counts
// down to the next checkpoint permission, watches the client,
// sends status, trickle and upload notices and graphics addresses, and runs
// the application's callback. While a worker waits for orders and no tick
// can end a thread, the worker runs these ticks in its own wake-ups instead
// and the timer thread sleeps, so that the process wakes for one of them.
//
// Everything the client writes into the area, and every upload result file
// it leaves in the slot, is outside input: texts are read into buffers of
// our own, ended there, and parsed without trusting their length or form.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crash_backtrace.h"
#include "diagnostics.h"
#include "filesys.h"
#include "parse.h"
#include "procinfo.h"
#include "runtime_state.h"
#include "slot_files.h"
#include "util.h"

namespace {

constexpr const char* kUploadStatusPrefix = "tavro_ufs_";
// Longest upload result file name and first line that are read.
constexpr size_t kUploadLineMax = 255;

// Writes one runtime log line: the prefix, a blank, the message, a line end.
void runtime_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void runtime_log(const char* format, ...) {
    char prefix[256];
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fprintf(stderr, "%s %s\n", tavro_msg_prefix(prefix, sizeof prefix), text);
}

// Takes one message of `channel` into `buf`, ended within the buffer
// whatever the client wrote. false when the channel is empty.
bool take_msg(MSG_CHANNEL& channel, char (&buf)[MSG_CHANNEL_SIZE]) {
    buf[MSG_CHANNEL_SIZE - 1] = 0;
    if (!channel.get_msg(buf)) return false;
    buf[MSG_CHANNEL_SIZE - 1] = 0;
    return true;
}

// Stores the number right after `tag` in `field`, when there is a finite one.
void parse_finite_after(const char* msg, const char* tag, atomic_field<double>& field) {
    const char* p = strstr(msg, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end != p && std::isfinite(v)) field = v;
}

// Appends printf-style text to `buf` (`size` bytes), never past its end.
void append(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append(char* buf, size_t size, const char* format, ...) {
    size_t used = strnlen(buf, size);
    if (used + 1 >= size) return;
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf + used, size - used, format, ap);
    va_end(ap);
}

// The application's fraction mapped onto the client's progress range. A
// range whose end is not above its start (none given, or a cleared record)
// counts as the whole task, so that progress is never reported as frozen.
double mapped_fraction(double f) {
    double start = timer_view.fraction_done_start;
    double end = timer_view.fraction_done_end;
    if (!(end > start)) {
        start = 0;
        end = 1;
    }
    return start + f * (end - start);
}

// The timer thread's own status message with the task's CPU time now.
// true when the channel took it.
bool send_status_now() {
    double cpu = task_cpu_time();
    last_wu_cpu_time = cpu;
    return update_app_progress(cpu, last_checkpoint_cpu_time);
}

// Sends the pending trickle-up and upload notices as one message. Each flag
// is taken before the message is composed and given back only when the
// channel refused it, so a notice the worker raises meanwhile is never lost.
void send_trickle_notices() {
    if (standalone || !app_client_shm) return;
    if (!have_new_trickle_up && !have_new_upload_file) return;
    bool trickle_up = have_new_trickle_up.exchange(false);
    bool upload = have_new_upload_file.exchange(false);
    char buf[MSG_CHANNEL_SIZE] = "";
    if (trickle_up) append(buf, sizeof buf, "<have_new_trickle_up/>\n");
    if (upload) append(buf, sizeof buf, "<have_new_upload_file/>\n");
    if (app_client_shm->shm->trickle_out.send_msg(buf)) return;
    if (trickle_up) have_new_trickle_up = true;
    if (upload) have_new_upload_file = true;
}

// Announces one pending graphics address when graphics_out is empty.
void send_graphics_address(atomic_field<bool>& pending, const char* tag, const char* addr) {
    if (!pending || !app_client_shm) return;
    MSG_CHANNEL& channel = app_client_shm->shm->graphics_out;
    if (channel.has_msg()) return;
    char buf[MSG_CHANNEL_SIZE];
    snprintf(buf, sizeof buf, "<%s>%s</%s>", tag, addr, tag);
    if (channel.send_msg(buf)) pending = false;
}

void send_graphics_addresses() {
    // Nearly always nothing is pending: then the lock is not taken. The
    // worker copies an address in and raises its flag under the same lock,
    // so a flag seen here guards a complete address.
    if (!send_web_graphics_url && !send_remote_desktop_addr) return;
    RuntimeMutexLock lock;
    send_graphics_address(send_web_graphics_url, "web_graphics_url", web_graphics_url);
    send_graphics_address(send_remote_desktop_addr, "remote_desktop_addr", remote_desktop_addr);
}

void handle_trickle_in() {
    char buf[MSG_CHANNEL_SIZE];
    if (!take_msg(app_client_shm->shm->trickle_in, buf)) return;
    if (strstr(buf, "<have_trickle_down/>")) have_trickle_down = true;
    if (strstr(buf, "<upload_file_status/>")) handle_upload_file_status();
}

void handle_control_in() {
    char buf[MSG_CHANNEL_SIZE];
    if (!take_msg(app_client_shm->shm->control_in, buf)) return;
    bool ended = false;
    {
        RuntimeMutexLock lock;
        ended = handle_process_control_msg(buf, lock);
    }
    if (!ended) note_client_order();
}

// The messages of the shared area, one per channel.
void exchange_messages() {
    if (!app_client_shm) return;
    if (options.watch_client) handle_heartbeat_msg();
    if (handle_trickle_downs) handle_trickle_in();
    if (options.handle_control_msgs) handle_control_in();
}

void check_client() {
    if (!options.watch_client || !client_dead()) return;
    runtime_log("timer handler: client dead, exiting");
    if (options.act_on_control && in_critical_section == 0) {
        exit_from_timer_thread(0);
    } else {
        tavro_status.no_heartbeat = 1;
        note_client_order();
    }
}

// The work of the first tick of every second.
void once_a_second() {
    if (!ready_to_checkpoint) {
        if (--time_until_checkpoint <= 0) ready_to_checkpoint = true;
    }
    check_client();
    if (options.report_status && !tavro_status.suspended) send_status_now();
    send_trickle_notices();
    if (void (*callback)() = timer_callback.load()) callback();
    send_graphics_addresses();
}

constexpr long kNanosPerSecond = 1000000000L;

long long nanoseconds(const timespec& t) {
    return static_cast<long long>(t.tv_sec) * kNanosPerSecond + t.tv_nsec;
}

long long monotonic_ns() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanoseconds(now);
}

void sleep_until_ns(long long deadline_ns) {
    timespec deadline = {static_cast<time_t>(deadline_ns / kNanosPerSecond),
                         static_cast<long>(deadline_ns % kNanosPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

// Who ticks. Ticks run one at a time under tick_mutex, on the timer thread,
// or on a worker that waits for orders (worker_wait_ticking), which then
// ticks in its own wake-ups and leaves the timer thread asleep: a waiting
// worker and the timer thread would otherwise wake apart, three times a
// second where two do.
pthread_mutex_t tick_mutex = PTHREAD_MUTEX_INITIALIZER;
long long last_tick_ns = 0;   // under tick_mutex; 0 before the first tick
bool worker_ticking = false;  // under tick_mutex
std::atomic<bool> timer_thread_running{false};

// How long the timer thread leaves the ticks to a waiting worker before it
// looks again. A worker that leaves its wait for a long piece of work (a
// hypervisor command) is relieved after this long at most; orders met
// meanwhile wait for the worker in any case.
constexpr long long kWorkerTickingGraceNs = 3LL * kNanosPerSecond;

long long period_ns() { return static_cast<long long>(timer_period_us) * 1000; }

// One tick now, under tick_mutex.
void tick_locked(long long now) {
    last_tick_ns = now;
    timer_tick();
}

// The timer thread's waits on the real clock: ticks a period apart on the
// monotonic clock (one reading of the clock and one sleep per tick, and a
// tick's own work does not stretch the period), none while a worker ticks.
void run_ticks() {
    long long deadline = 0;
    for (;;) {
        pthread_mutex_lock(&tick_mutex);
        const long long now = monotonic_ns();
        if (!worker_ticking && last_tick_ns != 0 && now >= last_tick_ns + period_ns()) {
            if (options.act_on_control) {
                // No worker ticks then, and a tick may end this thread: it
                // must not hold the lock.
                last_tick_ns = now;
                pthread_mutex_unlock(&tick_mutex);
                timer_tick();
                continue;
            }
            tick_locked(now);
        }
        if (last_tick_ns == 0) last_tick_ns = now;  // the first tick comes a period from now
        deadline = worker_ticking ? last_tick_ns + period_ns() + kWorkerTickingGraceNs
                                  : next_tick_deadline(last_tick_ns, now, period_ns());
        pthread_mutex_unlock(&tick_mutex);
        sleep_until_ns(deadline);
    }
}

// Under a test's clock the tick is one of its sleeps.
void run_ticks_on_hooked_clock() {
    for (;;) {
        tavro_sleep(static_cast<double>(period_ns()) / kNanosPerSecond);
        timer_tick();
    }
}

// Ends the calling thread with the mutex released, after the order to end
// has been handed to the worker; with the test hook, returns true instead.
bool end_for_order(int status, RuntimeMutexLock& lock) {
    lock.unlock();
    exit_from_timer_thread(status);
    return true;
}

}  // namespace

double tavro_worker_thread_cpu_time() {
    double cpu = 0;
    tavro_calling_thread_cpu_time(cpu);
    return cpu;
}

bool update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm) return false;
    char buf[MSG_CHANNEL_SIZE] = "";
    append(buf, sizeof buf, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
    append(buf, sizeof buf, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n", checkpoint_cpu_time);
    if (want_network) append(buf, sizeof buf, "<want_network>1</want_network>\n");
    double f = fraction_done;
    if (f >= 0) append(buf, sizeof buf, "<fraction_done>%e</fraction_done>\n", mapped_fraction(f));
    double sent = bytes_sent;
    double received = bytes_received;
    if (sent != 0) append(buf, sizeof buf, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(buf, sizeof buf, "<bytes_received>%f</bytes_received>\n", received);
    return app_client_shm->shm->status_out.send_msg(buf);
}

void handle_heartbeat_msg() {
    char buf[MSG_CHANNEL_SIZE];
    if (!app_client_shm || !take_msg(app_client_shm->shm->heartbeat_in, buf)) return;
    const int was_suspended = tavro_status.network_suspended;
    tavro_status.network_suspended = 0;
    if (strstr(buf, "<heartbeat/>")) {
        heartbeat_giveup_count = interrupt_count + ticks_for(HEARTBEAT_GIVEUP_SECONDS);
    }
    parse_finite_after(buf, "<wss>", tavro_status.wss);
    parse_finite_after(buf, "<max_wss>", tavro_status.max_wss);
    bool suspend_network = false;
    if (parse_bool(buf, "suspend_network", suspend_network)) {
        tavro_status.network_suspended = suspend_network ? 1 : 0;
    }
    if (tavro_status.network_suspended != was_suspended) note_client_order();
}

bool handle_process_control_msg(const char* msg, RuntimeMutexLock& lock) {
    bool act = options.act_on_control;
    bool open_section = in_critical_section > 0;
    if (strstr(msg, "<suspend/>")) {
        if (act && open_section) {
            suspend_request = true;
        } else {
            tavro_status.suspended = 1;
            if (act) {
                suspend_request = false;
                if (options.control_descendants) suspend_or_resume_descendants(false);
            }
        }
    }
    if (strstr(msg, "<resume/>")) {
        if (act) {
            if (tavro_status.suspended) {
                if (options.control_descendants) suspend_or_resume_descendants(true);
            } else if (suspend_request) {
                suspend_request = false;
            }
        }
        tavro_status.suspended = 0;
    }
    if (tavro_status.quit_request || strstr(msg, "<quit/>")) {
        tavro_status.quit_request = 1;
        if (act && !open_section) return end_for_order(0, lock);
    }
    if (tavro_status.abort_request || strstr(msg, "<abort/>")) {
        tavro_status.abort_request = 1;
        if (act && !open_section) {
            diagnostics_set_aborted_via_gui();
            write_crash_backtrace();
            return end_for_order(194, lock);
        }
    }
    if (strstr(msg, "<reread_app_info/>")) tavro_status.reread_app_info = 1;
    if (strstr(msg, "<network_available/>")) network_wait = false;
    return false;
}

bool client_dead() {
    int pid = timer_view.client_pid;
    if (pid > 0) {
        if (!tick_reaches_multiple(interrupt_count, CLIENT_PROBE_SECONDS)) return false;
        if (kill(pid, 0) == 0 || errno != ESRCH) return false;
        runtime_log("TAVRO client no longer exists - exiting");
        return true;
    }
    if (interrupt_count > heartbeat_giveup_count) {
        runtime_log("No heartbeat from client for 30 sec - exiting");
        return true;
    }
    return false;
}

bool parse_upload_status_line(const char* line, int& status) {
    char text[kUploadLineMax + 1];
    size_t n = strnlen(line, kUploadLineMax);
    memcpy(text, line, n);
    text[n] = 0;
    const char* tag = strstr(text, "<status>");
    if (!tag) return false;
    const char* number = tag + strlen("<status>");
    char* end = nullptr;
    errno = 0;
    long v = strtol(number, &end, 0);
    if (end == number || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    status = static_cast<int>(v);
    return true;
}

void handle_upload_file_status() {
    DirScanner scanner(".");
    std::string name;
    const size_t prefix_len = strlen(kUploadStatusPrefix);
    while (scanner.scan(name)) {
        if (name.size() > kUploadLineMax) name.resize(kUploadLineMax);
        if (name.compare(0, prefix_len, kUploadStatusPrefix) != 0) continue;
        FILE* f = tavro_fopen(name.c_str(), "r");
        if (!f) {
            runtime_log("handle_file_upload_status: can't open %s", name.c_str());
            continue;
        }
        char line[kUploadLineMax + 1];
        bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (got) line[strcspn(line, "\n")] = 0;
        int status = 0;
        if (!got || !parse_upload_status_line(line, status)) {
            runtime_log("handle_upload_file_status: can't parse %s", got ? line : name.c_str());
            continue;
        }
        RuntimeMutexLock lock;
        upload_file_status.push_back({name.substr(prefix_len), status});
    }
}

void exit_from_timer_thread(int status) {
    worker_thread_exit_status = status;
    worker_thread_exit_flag = true;
    if (runtime_exit_hook) {
        runtime_exit_hook(status);
        return;
    }
    pthread_exit(nullptr);
}

long long next_tick_deadline(long long previous, long long now, long long period) {
    const long long next = previous + period;
    if (next <= now || next > now + period) return now + period;
    return next;
}

void timer_tick() {
    if (tavro_disable_timer_thread) return;
    if (finishing) {
        // The final status (fraction done 1) is tried on every tick until
        // the client has taken the one before and the channel takes it; the
        // finish stops the thread after its 2 s in any case.
        bool placed = !options.report_status || standalone || !app_client_shm || send_status_now();
        if (placed) tavro_disable_timer_thread = true;
        return;
    }
    ++interrupt_count;
    if (!tavro_status.suspended) ++running_interrupt_count;
    exchange_messages();
    if (tick_reaches_multiple(interrupt_count, 1)) once_a_second();
}

void* timer_thread(void*) {
    diagnostics_thread_init();
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    if (tavro_time_hooks_installed()) run_ticks_on_hooked_clock();
    timer_thread_running = true;
    run_ticks();
    return nullptr;
}

long long worker_tick_spacing(long long last, long long now, long long end, long long period) {
    if (last == 0 || now - last >= period) return now;
    const long long left = end - last;
    if (left <= 0) return last + period;
    // As many ticks as periods fit, rounded, spaced evenly so the last one
    // falls on the end of the wait.
    long long count = (left + period / 2) / period;
    if (count < 1) count = 1;
    return last + left / count;
}

bool worker_may_tick() {
    // Only ticks that cannot end the calling thread may run on a worker: with
    // the runtime acting on orders itself a tick may end its thread. With the
    // timer's own status messages, the last one after a finish must not wait
    // for a timer thread that left the ticks to a worker.
    return timer_thread_running && !options.act_on_control && !options.report_status &&
           !tavro_time_hooks_installed();
}

bool worker_wait_ticking(double seconds, unsigned long seen) {
    const long long end = monotonic_ns() + static_cast<long long>(seconds * kNanosPerSecond);
    pthread_mutex_lock(&tick_mutex);
    worker_ticking = true;
    bool woken = false;
    for (;;) {
        long long now = monotonic_ns();
        long long next = worker_tick_spacing(last_tick_ns, now, end, period_ns());
        if (now >= next) {
            tick_locked(now);
            next = worker_tick_spacing(last_tick_ns, now, end, period_ns());
        }
        if (client_order_count != seen) {
            woken = true;
            break;
        }
        if (now >= end) break;
        pthread_mutex_unlock(&tick_mutex);
        const bool ordered = wait_for_order_until(next < end ? next : end, seen);
        pthread_mutex_lock(&tick_mutex);
        if (ordered) {
            woken = true;
            break;
        }
    }
    worker_ticking = false;
    pthread_mutex_unlock(&tick_mutex);
    return woken;
}
