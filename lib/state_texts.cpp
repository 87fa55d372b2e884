/*
 * Turns numeric state codes into constant texts by searching small tables. Each public function
 * hands its own table and fallback text to the shared lookup(), which compares codes row by row,
 * so a table may start above 0 and leave gaps. The tables are constant and the results point at
 * string literals, so there is nothing to initialise or free. A new code needs only a new row.
 */
#include "state_texts.h"

#include <cstddef>

namespace {

struct STATE_TEXT {
    int code;
    const char* text;
};

// Takes the table by reference to an array, so the compiler deduces N and the loop cannot run past
// the last row; a plain pointer would not compile here. The first row with an equal code wins, and
// without one the caller's fallback is returned.
template <size_t N>
const char* lookup(const STATE_TEXT (&table)[N], int code, const char* fallback) {
    for (const STATE_TEXT& row : table) {
        if (row.code == code) return row.text;
    }
    return fallback;
}

const STATE_TEXT network_status_texts[] = {
    {0, "online"},
    {1, "need connection"},
    {2, "don't need connection"},
    {3, "reference site lookup pending"},
};

// Codes start at 1, so 0 gets the fallback "Unknown reason".
const STATE_TEXT rpc_reason_texts[] = {
    {1, "Requested by user"},
    {2, "To report completed tasks"},
    {3, "To fetch work"},
    {4, "To send trickle-up message"},
    {5, "Requested by account manager"},
    {6, "Project initialization"},
    {7, "Requested by project"},
};

// Codes are compared as whole numbers and not tested bit by bit: 3 matches neither 1 nor 2 and
// gives "unknown reason". The rows after 4096 count up by one, so 4097 is a reason of its own and
// not 4096 combined with 1. There is no row for 64.
const STATE_TEXT suspend_reason_texts[] = {
    {1, "on batteries"},
    {2, "computer is in use"},
    {4, "user request"},
    {8, "time of day"},
    {16, "CPU benchmarks in progress"},
    {32, "need disk space - check preferences"},
    {128, "no recent user activity"},
    {256, "initial delay"},
    {512, "an exclusive app is running"},
    {1024, "CPU is busy"},
    {2048, "network transfer limit exceeded"},
    {4096, "requested by operating system"},
    {4097, "not connected to WiFi network"},
    {4098, "battery low"},
    {4099, "battery thermal protection"},
    {4100, "GUI not active"},
};

const STATE_TEXT run_mode_texts[] = {
    {1, "always"},
    {2, "according to prefs"},
    {3, "never"},
};

const STATE_TEXT battery_state_texts[] = {
    {1, "discharging"},
    {2, "charging"},
    {3, "full"},
    {4, "overheated"},
};

const STATE_TEXT result_client_state_texts[] = {
    {0, "new"},       {1, "downloading"}, {2, "downloaded"}, {3, "compute error"},
    {4, "uploading"}, {5, "uploaded"},    {6, "aborted"},    {7, "upload failed"},
};

const STATE_TEXT result_scheduler_state_texts[] = {
    {0, "uninitialized"},
    {1, "preempted"},
    {2, "scheduled"},
};

// Several rows share a line, but each still carries its own code; the position in the table has no
// meaning to the search.
const STATE_TEXT active_task_state_texts[] = {
    {0, "UNINITIALIZED"}, {1, "EXECUTING"},     {2, "EXITED"},        {3, "WAS_SIGNALED"},
    {4, "EXIT_UNKNOWN"},  {5, "ABORT_PENDING"}, {6, "ABORTED"},       {7, "COULDNT_START"},
    {8, "QUIT_PENDING"},  {9, "SUSPENDED"},     {10, "COPY_PENDING"},
};

const STATE_TEXT batch_state_texts[] = {
    {0, "uninitialized"}, {1, "in progress"}, {2, "completed"}, {3, "aborted"}, {4, "retired"},
};

}  // namespace

const char* network_status_string(int code) {
    return lookup(network_status_texts, code, "unknown");
}

const char* rpc_reason_string(int code) { return lookup(rpc_reason_texts, code, "Unknown reason"); }

const char* suspend_reason_string(int code) {
    return lookup(suspend_reason_texts, code, "unknown reason");
}

const char* run_mode_string(int code) { return lookup(run_mode_texts, code, "unknown"); }

const char* battery_state_string(int code) { return lookup(battery_state_texts, code, "unknown"); }

const char* result_client_state_string(int code) {
    return lookup(result_client_state_texts, code, "unknown");
}

const char* result_scheduler_state_string(int code) {
    return lookup(result_scheduler_state_texts, code, "unknown");
}

// The fallback here is capitalised, unlike the "unknown" of the other state functions, so a
// comparison with the fallback text must take account of case.
const char* active_task_state_string(int code) {
    return lookup(active_task_state_texts, code, "Unknown");
}

const char* batch_state_string(int code) { return lookup(batch_state_texts, code, "unknown"); }
