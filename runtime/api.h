#ifndef TAVRO_API_H
#define TAVRO_API_H

// The client runtime: the application's side of the protocol with the TAVRO
// client. The application calls a start-up function once near the start of
// main; from then on a timer thread exchanges messages with the client every
// period (0.1 s unless the application chose another with
// tavro_set_timer_period()) through the shared area (msg_channel.h): it
// takes heartbeats and orders, records them in tavro_status, sends status,
// trickle and upload notices, counts down to the next checkpoint permission
// and watches whether the client is still alive. When the runtime carries
// out the client's orders itself (act_on_control), an interval timer
// (SIGALRM) of the same period lands on the calling (worker) thread, where
// the runtime ends the process or holds the work while it is suspended;
// without that option it has no duty and is not armed.
//
// Threads: the start-up and every call below belong to the worker thread,
// except tavro_status and tavro_get_status(), which any thread may read.
// The runtime's state lives for the whole process; the process ends through
// tavro_finish(), tavro_temporary_exit() or the runtime's own exits, without
// static destructors.

#include <string>

#include "app_ipc.h"
#include "atomic_field.h"

// Start-up options: eight flags, 0 or 1, in this order.
struct TAVRO_OPTIONS {
    int spare;                // never read
    int slot_owner;           // take "tavro_lockfile", write the finish marker
    int watch_client;         // read heartbeats; act on or flag a dead client
    int handle_control_msgs;  // read suspend, resume, quit, abort, reread, network
    int report_status;        // send the status message once a second
    int act_on_control;       // carry out suspend, quit, abort, dead client itself
    int run_in_child;         // parallel mode: the work runs in a forked child
    int control_descendants;  // suspension, resumption and exit act on descendants
};

// The client's orders and hints as the runtime last saw them. The timer
// thread writes tavro_status; the application reads it without a lock, and
// clears reread_app_info once it has acted on it. Every field is an atomic
// single word.
struct TAVRO_STATUS {
    atomic_field<int> no_heartbeat;  // client found dead, runtime did not exit
    atomic_field<int> suspended;
    atomic_field<int> quit_request;
    atomic_field<int> reread_app_info;  // the init data changed; re-read it
    atomic_field<int> abort_request;
    atomic_field<double> wss;      // bytes, from the heartbeat
    atomic_field<double> max_wss;  // bytes, from the heartbeat
    atomic_field<int> network_suspended;
};
extern TAVRO_STATUS tavro_status;

// The result of one upload the application asked for.
struct UPLOAD_FILE_STATUS {
    std::string name;  // logical file name
    int status;        // the client's result, 0 for success
};

// When set, the timer thread only sleeps. Set for good by the finish.
extern atomic_field<bool> tavro_disable_timer_thread;

// Start-up.

// The timer thread's period, from 0.01 to 1 s; call before the start-up.
// Every duty of the thread is defined in seconds and holds at any period
// (status once a second, the checkpoint countdown, the client watch); only
// the delay before an order is seen grows with it, up to one period. 0, or
// -178 (ERR_INVALID_PARAM) for a period outside that range (the period
// stays as it was).
int tavro_set_timer_period(double seconds);

// Diagnostics with the standard flags if not yet initialised, then
// tavro_init_options() with slot_owner, watch_client, handle_control_msgs,
// report_status and act_on_control set.
int tavro_init();
// The start-up: the common part below, the timer thread and, with
// act_on_control, the SIGALRM handler and the interval timer. With run_in_child in `opt`, parallel
// mode (see tavro_init_parallel). 0 or an error of the diagnostics, the thread library, sigaction
// or setitimer; a missing client is not an error (the runtime then runs standalone).
int tavro_init_options(TAVRO_OPTIONS* opt);
// The common part of every start-up: options, diagnostics, status, the slot
// lock, the init data, the shared area, the CPU-time and checkpoint
// bookkeeping. 0 or the error of the diagnostics.
int tavro_init_options_general(TAVRO_OPTIONS& opt);
// Parallel mode: returns 0 in a forked child that does the work and reports
// status; this process stays behind relaying the client's orders to it and
// never returns (it ends with the child's status).
int tavro_init_parallel();
// Records the calling thread as the worker and starts the timer thread.
// 0 or the thread library's error number.
int start_timer_thread();
// (Re)reads "init_data.xml" into the runtime's record, replacing it whole:
// the timer thread never sees a half-filled record. 0, -108 (ERR_FOPEN)
// when the file is missing, or the parser's error.
int tavro_parse_init_data_file();
int tavro_set_min_checkpoint_period(int seconds);
bool tavro_is_standalone();
// A copy of the runtime's init data record. 0.
int tavro_get_init_data(APP_INIT_DATA& out);
int tavro_get_init_data_p(APP_INIT_DATA* out);
// The task's CPU time as last computed. 0.
int tavro_wu_cpu_time(double& out);
// Takes "<dir>/lockfile" for the rest of the process, trying once a second
// for up to `timeout` seconds (at least once). 0; -194 (ERR_ALREADY_RUNNING)
// when another process holds it; other lock errors as they are.
int wait_client_mutex(const char* dir, double timeout);
// The prefix of every runtime log line: local "%H:%M:%S (pid):", cut to
// `len` - 1 characters. Returns `buf`.
char* tavro_msg_prefix(char* buf, int len);

// Progress and status.

int tavro_fraction_done(double f);
// -1 until the application gives a value.
double tavro_get_fraction_done();
void tavro_network_usage(double sent, double received);
int tavro_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
// Sends one status message now, from the calling thread. 0; -103
// (ERR_WRITE) when status_out is still full (the message is lost). 0 at once
// in standalone mode.
int tavro_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received);
// Copies tavro_status. 0.
int tavro_get_status(TAVRO_STATUS* s);
// The number of the client's orders the runtime has recorded so far (a
// control message, a dead client, a change of the network suspension); it
// only grows.
unsigned long tavro_order_count();
// Sleeps up to `seconds` on the monotonic clock, ending early as soon as
// the order count differs from `seen` (a value of tavro_order_count()
// taken before): an application that sleeps between rounds of work can so
// act on an order at once. true when an order ended (or preceded) the wait.
// Any thread but the timer thread.
bool tavro_sleep_until_order(double seconds, unsigned long seen);
// Seconds of timer ticks while not suspended.
double tavro_elapsed_time();
// User plus system CPU time of the whole process, seconds.
double tavro_worker_thread_cpu_time();

// Checkpoints and critical sections.

// 1 when a checkpoint is allowed now, and then a critical section is open
// until tavro_checkpoint_completed(); else 0.
int tavro_time_to_checkpoint();
int tavro_checkpoint_completed();
void tavro_begin_critical_section();
// Closes one section (never below 0). When the last one closes and the
// runtime acts on orders, a quit, abort or dead client recorded meanwhile
// ends the process, and a suspend recorded meanwhile suspends it here.
void tavro_end_critical_section();

// Trickles, uploads, network, hooks.

// Writes "trickle_up.xml" and marks a notice for the client. 0; -108 when
// the file cannot be opened; -103 when the text cannot be written whole.
int tavro_send_trickle_up(char* variety, char* text);
// Copies into `buf` the name of a trickle-down file waiting in the slot.
// 1 when a name was returned, else 0.
int tavro_receive_trickle_down(char* buf, int len);
// Asks the client to upload the file of logical name `name`. 0, the
// resolver's error, or -108 when the request file cannot be created.
int tavro_upload_file(std::string& name);
// The client's result for `name`; -161 (ERR_NOT_FOUND) until it arrives.
int tavro_upload_status(std::string& name);
// A trickle-up or upload notice that the timer thread has not yet passed
// to the client is waiting.
bool tavro_messages_pending();
void tavro_need_network();
// 1 while waiting for the network, 0 once the client said it is available.
int tavro_network_poll();
void tavro_network_done();
// `fn` runs once a second on the timer thread; null removes it. It must not
// block: the whole tick waits for it.
void tavro_register_timer_callback(void (*fn)());
// Announce a graphics address to the client (cut to 255 characters).
// Nothing happens in standalone mode.
void tavro_web_graphics_url(char* url);
void tavro_remote_desktop_addr(char* addr);

// Ending the task.

[[noreturn]] void tavro_finish(int status);
// Sends the last status, writes "tavro_finish_called" (with slot_owner) and
// ends the process with `status`.
[[noreturn]] void tavro_finish_message(int status, const char* msg, bool is_notice);
// Writes "tavro_temporary_exit" (delay; reason; "notice") and ends the
// process with status 0. Returns -108 only when the file cannot be written;
// the caller must then end the process itself.
int tavro_temporary_exit(int delay, const char* reason = nullptr, bool is_notice = false);
// Releases the slot lock, kills descendants with control_descendants, marks
// the diagnostics finished, flushes every stream and ends the process at
// once with `status` (no static destructors, no exit handlers).
[[noreturn]] void tavro_exit(int status);

#endif
