#ifndef TAVRO_SIM_CLIENT_SIM_H
#define TAVRO_SIM_CLIENT_SIM_H

// ClientSim plays the client for one task: it lays out the slot (job file,
// other files, init_data.xml, the shared area), starts the application in
// it, and while the application runs polls ten times a second: it reaps the
// application, takes status, graphics and trickle messages, carries out the
// scheduled orders, places queued messages, sends a heartbeat each second
// and keeps the progress display. When the application ends it reports how,
// and after a temporary exit may start it again. Everything the application
// leaves (channel texts, files in the slot) is outside input.
//
// One object per process, used by the main thread only: it forks, waits for
// its child and reacts to the stop signals that install_sim_signal_handlers()
// arranges. The object owns the mapping of the shared area, the System V
// segment it created (removed at the end), the message log and the event
// log.

#include <sys/types.h>
#include <cstdio>
#include <deque>
#include <string>

#include "client_messages.h"
#include "exit_files.h"
#include "msg_channel.h"
#include "sim_options.h"
#include "sim_output.h"

// The CPU time of one run of the application, in seconds: its own (user
// and system, all its threads), and that of the children it waited for
// (its VBoxManage calls, say). Read from the kernel's accounts of the ended
// process just before it is reaped; `known` is false when they could not be
// read.
struct AppUsage {
    bool known = false;
    double user = 0;
    double system = 0;
    double children = 0;
    // The largest resident set of any run, in KiB, of the application or of
    // a process it waited for (the wait's own account); 0 when not known.
    long max_rss_kb = 0;
    int runs = 0;  // runs summed by add()

    double cpu() const { return user + system; }
    // Adds one run; a run whose accounts are missing makes the total
    // unknown, rather than quietly smaller.
    void add(const AppUsage& run);
};

// The times of a /proc/PID/stat text, with `ticks` clock ticks a second;
// false when the text has not the form of one.
bool parse_stat_times(const std::string& stat, long ticks, AppUsage* usage);
// "usage: cpu=C user=U system=S children_cpu=K" with three decimals, the
// application's totals over every run, and " max_rss_kb=N" when that is
// known; "usage: unknown" when the times are not known.
std::string usage_line(const AppUsage& total);

// How one run of the application ended.
struct RunResult {
    AppUsage usage;
    bool signaled = false;  // killed by a signal rather than exiting
    int code = 0;           // exit status, or the signal's number
    bool timed_out = false;
    int interrupt_signal = 0;  // the simulator's own SIGINT/SIGTERM/SIGHUP, or 0
    bool has_temporary_exit = false;
    TemporaryExitFile temporary_exit;
    bool has_finish = false;
    FinishFile finish;
};

enum class Outcome { Finished, TemporaryExit, NoFile, Killed };

// The outcome of a run: killed when a signal ended it, else after the file
// it left (a temporary exit first), else no_file.
Outcome run_outcome(const RunResult& r);
const char* outcome_name(Outcome o);
// The simulator's own exit status after `last`: 0 when it ended with status
// 0, not by a signal or a stop signal, without a temporary exit and, if it
// left a finish file, with a readable status 0 there; else 1.
int sim_exit_status(const RunResult& last);
// "summary: exit_status=N runs=K outcome=... slot=PATH".
std::string summary_line(const RunResult& last, int runs, const std::string& slot);

// Makes SIGINT, SIGTERM and SIGHUP ask the simulator to stop (and kill the
// application), and ignores SIGPIPE so that a closed output cannot end the
// simulator while the application runs.
void install_sim_signal_handlers();

class ClientSim {
public:
    ClientSim(const SimOptions& opts, FILE* out);
    ~ClientSim();
    ClientSim(const ClientSim&) = delete;
    ClientSim& operator=(const ClientSim&) = delete;

    // The simulator's whole life; returns its exit status (0, 1, or 2 when
    // a value given on the command line proves unusable at set-up).
    int run();

private:
    // Set-up (client_sim_setup.cpp). Each returns 0, or an exit status
    // after printing why.
    int set_up();
    int set_up_slot();
    int set_up_project();
    int copy_files();
    int set_up_shared_area();
    int set_up_init_data();
    int open_logs();
    void describe_host();
    int write_init_data();
    void release_shared_area();

    // One run (client_sim.cpp).
    void prepare_run();
    bool start_application();
    void supervise(RunResult& r);
    bool reap(RunResult& r, bool wait);
    void kill_application_group();
    void finish_run(RunResult& r);
    void report_run(const RunResult& r);
    bool wait_before_restart(const RunResult& r, int restarts);

    // The exchange with the application (client_sim_exchange.cpp).
    void take_messages(double now);
    void on_status(const char* text, double now);
    void on_trickle_notice(const char* text);
    void handle_trickle_up(bool announced);
    void handle_upload_requests();
    int upload(const std::string& name);
    void run_due_orders(double now);
    void carry_out(const ScheduledOrder& order, double now);
    void write_trickle_down(const std::string& text);
    void queue(std::deque<std::string>& q, const char* what);
    void place_queued();
    void send_heartbeat(double now);
    void show_progress(double now);
    void log_message(const char* channel, const char* direction, const char* text);
    // "<seconds since the epoch, 6 decimals> <what>" on the event log, for
    // benchmarks that time the application's reactions against other logs.
    void log_event(const std::string& what);

    std::string in_slot(const std::string& name) const { return slot_ + "/" + name; }

    SimOptions opts_;
    Console console_;
    std::string slot_;
    std::string project_;
    std::string temp_root_;  // the fresh temporary folder, if one was made
    std::string program_;    // the command's file, absolute when it holds a slash

    void* shm_ = nullptr;         // the mapping or the attached segment
    unsigned long shm_size_ = 0;  // bytes mapped from the file
    SHM_AREA* area_ = nullptr;    // the channels, when the area is large enough
    FILE* message_log_ = nullptr;
    FILE* event_log_ = nullptr;

    pid_t pid_ = 0;            // the running application, 0 between runs
    double first_start_ = -1;  // monotonic time of the first start
    double origin_ = -1;       // when the schedule's clock started; < 0: not yet
    double run_start_ = 0;     // monotonic time of the current start
    size_t next_order_ = 0;    // the first order of the schedule not yet due
    std::deque<std::string> control_queue_;
    std::deque<std::string> trickle_in_queue_;
    bool heartbeats_on_ = true;
    bool network_suspended_ = false;
    double next_heartbeat_ = 0;
    double max_wss_ = 0;
    bool suspended_ = false;
    StatusReport status_;
    double next_display_ = 0;
    int trickle_ups_ = 0;
    int trickle_downs_ = 0;
    AppUsage usage_;  // summed over the runs
};

#endif
