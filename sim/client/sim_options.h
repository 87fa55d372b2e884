#ifndef TAVRO_SIM_OPTIONS_H
#define TAVRO_SIM_OPTIONS_H

// The command line of tavro-client-sim, the stand-in for the client that
// lays out a slot, starts one application in it and talks to it through the
// shared area. parse_sim_options() turns the arguments into a SimOptions:
// where the slot and the project folder are, which files to copy in, the
// values of the init data, the shared-area form, and the schedule of orders
// to give the application. It only parses: nothing is created or checked on
// disk. Plain data, one thread at a time.

#include <string>
#include <vector>

#include "app_ipc.h"

// What a scheduled order does.
enum class OrderKind {
    Suspend,         // "<suspend/>" on control_in
    Resume,          // "<resume/>"
    Quit,            // "<quit/>"
    Abort,           // "<abort/>"
    Reread,          // rewrite init_data.xml, then "<reread_app_info/>"
    CpuUsageLimit,   // change cpu_usage_limit, then as Reread
    Network,         // "<network_available/>"
    SuspendNetwork,  // heartbeats carry suspend_network from now on
    ResumeNetwork,   // ... and no longer
    StopHeartbeat,
    StartHeartbeat,
    TrickleDown,  // a trickle_down_<n>.xml file, then "<have_trickle_down/>"
    Kill,         // SIGKILL the application
};

// One `--at T:ORDER`.
struct ScheduledOrder {
    double at = 0;  // seconds after the first start of the application
    OrderKind kind = OrderKind::Suspend;
    double value = 0;      // the percentage of CpuUsageLimit
    std::string text;      // the message of TrickleDown
    std::string as_given;  // ORDER as given, for the output
};

struct SimOptions {
    // Slot and files.
    std::string slot;                // empty: a fresh temporary folder
    std::string job_file;            // copied in as vbox_job.xml; empty: none
    std::vector<std::string> files;  // copied in under their base names
    std::string project_dir;         // empty: a folder "project" beside the slot
    bool write_init_data = true;
    std::string init_data_file;  // copied in as init_data.xml, as it stands; empty: written
    bool create_shmem = true;
    unsigned long shmem_size = 8192;
    bool use_sysv = false;
    int sysv_key = 0;

    // Init data. project_dir, shm_key, the host name (unless given) and the
    // client's pid (when client_pid_self) are filled in at set-up.
    APP_INIT_DATA aid;
    bool client_pid_self = true;
    bool host_name_given = false;

    // While the application runs.
    bool heartbeats = true;
    std::vector<ScheduledOrder> schedule;  // sorted by time, ties in given order
    std::string at_origin;    // slot file whose appearance starts the schedule's clock; empty: the
                              // first start
    std::string message_log;  // empty: none
    std::string event_log;    // timed order placements and ends; empty: none
    double timeout = 0;       // seconds per (re)start; 0: no limit
    bool restart_after_temporary_exit = false;
    double restart_delay = 1;
    int max_restarts = 20;
    bool upload_status_given = false;
    int upload_status = 0;

    std::vector<std::string> command;  // the application and its arguments
    bool help = false;

    // The defaults of every value above.
    SimOptions();
};

// Fills `opts` from argv[1..argc-1]. 0; ERR_INVALID_PARAM (-178) with
// `error` naming the option at fault and why (an unknown option, a missing
// or malformed value, no command). "--help" sets `help` and needs no command.
int parse_sim_options(int argc, const char* const* argv, SimOptions& opts, std::string& error);

// Reads one `T:ORDER` text. 0, or ERR_INVALID_PARAM with `error` saying why.
int parse_scheduled_order(const std::string& text, ScheduledOrder& order, std::string& error);

// The usage text: the synopsis and every option, one per line.
const char* sim_usage();

#endif
