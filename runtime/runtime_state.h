#ifndef TAVRO_RUNTIME_STATE_H
#define TAVRO_RUNTIME_STATE_H

// The runtime's shared state and its inner steps, for the runtime's own
// sources and for its tests; applications use api.h only.
//
// Who writes what: the start-up writes everything before the timer thread
// exists. Afterwards the timer thread writes the counters, the checkpoint
// permission, tavro_status and the pending-notice flags it clears; the
// worker thread writes the progress, the network figures, the critical
// section depth and the flags it sets. Every such value is an atomic_field,
// read and written without a lock. `runtime_mutex` guards the handling of
// one control message against the end of a critical section, and the upload
// results. The init data record `aid` is replaced whole under `aid_mutex`;
// the timer thread never reads it but its own copies (`timer_view`), which
// are swapped in at the same time.

#include <pthread.h>

#include <string>
#include <vector>

#include "api.h"
#include "app_ipc.h"
#include "atomic_field.h"
#include "filesys.h"
#include "msg_channel.h"

// The slot's lock file, held for the whole run by a slot owner.
constexpr const char* SLOT_LOCK_FILE = "tavro_lockfile";
// Seconds without a heartbeat after which the client counts as gone.
constexpr double HEARTBEAT_GIVEUP_SECONDS = 30;
// Seconds between two probes of the client's process.
constexpr double CLIENT_PROBE_SECONDS = 10;
// The timer's period unless the application chose another, seconds.
constexpr double DEFAULT_TIMER_PERIOD = 0.1;

// Options, mode, init data.

extern TAVRO_OPTIONS options;
extern atomic_field<bool> standalone;
extern APP_CLIENT_SHM* app_client_shm;  // null in standalone mode
extern FILE_LOCK file_lock;

// The init data record. Read and replaced only under aid_mutex.
extern APP_INIT_DATA aid;
extern pthread_mutex_t aid_mutex;

// What the timer thread and the reporting read of the init data, copied
// from each record as it is swapped in.
struct INIT_DATA_VIEW {
    atomic_field<int> client_pid;
    atomic_field<double> checkpoint_period;
    atomic_field<double> fraction_done_start;
    atomic_field<double> fraction_done_end;
    atomic_field<double> wu_cpu_time;
};
extern INIT_DATA_VIEW timer_view;

// CPU time, progress, checkpoints.

extern atomic_field<double> initial_wu_cpu_time;
extern atomic_field<double> last_wu_cpu_time;
extern atomic_field<double> last_checkpoint_cpu_time;
extern atomic_field<double> fraction_done;
extern atomic_field<int> app_min_checkpoint_period;
extern atomic_field<int> time_until_checkpoint;
extern atomic_field<bool> ready_to_checkpoint;
extern atomic_field<int> in_critical_section;
extern atomic_field<bool> suspend_request;

// Ticks. The timer thread ticks every `timer_period_us` microseconds (set
// before the thread starts); every duty that runs by counting ticks is
// defined in seconds and turned into ticks with the helpers below, so that
// it holds at any period.

extern atomic_field<long> timer_period_us;
extern atomic_field<int> interrupt_count;
extern atomic_field<int> running_interrupt_count;
extern atomic_field<int> heartbeat_giveup_count;

// Ending.

extern atomic_field<bool> finishing;
extern atomic_field<bool> worker_thread_exit_flag;
extern atomic_field<int> worker_thread_exit_status;

// Trickles, uploads, network, graphics.

extern atomic_field<bool> handle_trickle_downs;
extern atomic_field<bool> have_trickle_down;
extern atomic_field<bool> have_new_trickle_up;
extern atomic_field<bool> have_new_upload_file;
extern atomic_field<bool> want_network;
extern atomic_field<bool> network_wait;
extern atomic_field<double> bytes_sent;
extern atomic_field<double> bytes_received;
extern std::atomic<void (*)()> timer_callback;
extern char web_graphics_url[256];
extern char remote_desktop_addr[256];
extern atomic_field<bool> send_web_graphics_url;
extern atomic_field<bool> send_remote_desktop_addr;

// Upload results, in arrival order. Under runtime_mutex.
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;
extern pthread_mutex_t runtime_mutex;

// The timer's period in seconds.
double timer_period();
// Ticks that make up at least `seconds`.
int ticks_for(double seconds);
// Tick `tick` is the first at or past a whole multiple of `seconds` since
// start-up (with the 0.1 s period and 1 s, every tenth tick).
bool tick_reaches_multiple(int tick, double seconds);

// Orders of the client. The timer thread calls note_client_order() each
// time it recorded one (a control message, a dead client, a change of the
// network suspension); tavro_sleep_until_order() waits on it.
extern atomic_field<unsigned long> client_order_count;
void note_client_order();
// Waits until an order moves the count away from `seen` or the monotonic
// clock reaches `deadline_ns`; true when an order came (or had come).
bool wait_for_order_until(long long deadline_ns, unsigned long seen);

// Ticks on a waiting worker. While a worker waits for orders, it runs the
// ticks itself, spaced to end on the end of its wait, and the timer thread
// sleeps; the ticks run one at a time either way.

// Whether a worker may tick: the timer thread runs on the real clock, no
// tick can end its thread (the runtime does not act on orders itself), and
// the timer sends no status messages of its own.
bool worker_may_tick();
// tavro_sleep_until_order() with the worker ticking; true when an order
// ended (or preceded) the wait.
bool worker_wait_ticking(double seconds, unsigned long seen);
// When a waiting worker ticks next: at once when the `last` tick (0 for
// none) is a period old, else the ticks left until `end` spaced evenly, as
// many as whole periods fit (rounded, at least one), so that one falls on
// `end`; a period after `last` when `end` has come. Nanoseconds.
long long worker_tick_spacing(long long last, long long now, long long end, long long period);

// Inner steps.

// The task's CPU time: this process's user and system time plus the CPU
// time of earlier runs.
double task_cpu_time();
// Seconds from a checkpoint to the next permission: the larger of the
// application's minimum and the init data's period (never 0 once the init
// data has been read).
int checkpoint_interval();
// The timer thread's body: blocks SIGALRM, then a tick every period for ever.
void* timer_thread(void*);
// One tick of the timer thread, without its sleep.
void timer_tick();
// The next tick's deadline on the monotonic clock (nanoseconds), a period
// after the `previous` one. A deadline that is already past (the process was
// stopped, or the machine was busy; also the first tick, from 0) or a
// `previous` still ahead of `now` becomes a period from `now`, so that missed
// ticks are never made up in a burst and no wait is longer than a period.
long long next_tick_deadline(long long previous, long long now, long long period);
// The timer thread's status message with these figures. true when
// status_out took it; false when it was still full, and in standalone mode.
bool update_app_progress(double cpu_time, double checkpoint_cpu_time);
// Takes and applies one message of heartbeat_in.
void handle_heartbeat_msg();
// Holds runtime_mutex from its making to the end of its scope, or until
// unlock() lets go of it early. A thread that ends inside the scope (the
// timer thread after an order to end) unwinds through the destructor, which
// then releases nothing twice.
class RuntimeMutexLock {
public:
    RuntimeMutexLock() { pthread_mutex_lock(&runtime_mutex); }
    ~RuntimeMutexLock() { unlock(); }
    RuntimeMutexLock(const RuntimeMutexLock&) = delete;
    RuntimeMutexLock& operator=(const RuntimeMutexLock&) = delete;
    void unlock() {
        if (held_) pthread_mutex_unlock(&runtime_mutex);
        held_ = false;
    }

private:
    bool held_ = true;
};

// Applies one control message under `lock`, which the caller took. When the
// message ends the process, the lock is released before the timer thread
// ends; true then (only possible through the test hook below, since
// otherwise the thread does not return).
bool handle_process_control_msg(const char* msg, RuntimeMutexLock& lock);
// The client-death test with its message.
bool client_dead();
// Reads the upload results in the working directory (on
// "<upload_file_status/>").
void handle_upload_file_status();
// The status in the first line of an upload result file: the number after
// "<status>" as strtol with base 0 reads it. false when there is none.
bool parse_upload_status_line(const char* line, int& status);
// Asks the worker thread to end the process with `status`, and ends the
// timer thread (or, with runtime_exit_hook set, calls it and returns).
void exit_from_timer_thread(int status);

// Test seams.

// Called by exit_from_timer_thread() instead of ending the calling thread,
// so that ticks can be run on a test's thread. Null in production.
extern void (*runtime_exit_hook)(int status);
// The wait before the second try at the slot lock, seconds (35).
extern double runtime_lock_retry_seconds;
// Puts every value of this header back to its state at program start
// (no shared area, nothing pending, standalone false). Not for production.
void runtime_reset_state();

#endif
