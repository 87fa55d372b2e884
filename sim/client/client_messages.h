#ifndef TAVRO_SIM_CLIENT_MESSAGES_H
#define TAVRO_SIM_CLIENT_MESSAGES_H

// The client's side of the message texts: the heartbeat it composes, and
// readings of what the application sends (status, trickle notices, the
// variety of a trickle-up, the names in upload requests). Everything read
// here is outside input: the readers take any NUL-terminated text, never
// read past it, and accept a number only when it is finite. Pure functions.

#include <string>

// The values of one status_out message.
struct StatusReport {
    double cpu_time = 0;             // current_cpu_time
    double checkpoint_cpu_time = 0;  // 0 when absent
    bool has_fraction_done = false;
    double fraction_done = 0;
};

// Reads a status message. false, with `report` unchanged, when the text has
// no readable current_cpu_time or holds a value that cannot be read.
bool parse_status_message(const char* text, StatusReport& report);

// "<heartbeat/>" and a newline, then "<wss>%f</wss>" and "<max_wss>%f</max_wss>"
// lines when `wss` is known (0 or more), and
// "<suspend_network>1</suspend_network>" when the network is suspended.
std::string heartbeat_message(double wss, double max_wss, bool network_suspended);

// What a trickle_out message announces.
struct TrickleNotice {
    bool trickle_up = false;  // "<have_new_trickle_up/>"
    bool upload = false;      // "<have_new_upload_file/>"
};
TrickleNotice parse_trickle_notice(const char* text);

// The variety of a trickle-up file from its start: the text between
// "<variety>" and "</variety>" on the first line. false when there is none.
bool trickle_variety(const std::string& head, std::string& variety);

// The prefix of upload requests and results.
constexpr const char* UPLOAD_REQUEST_PREFIX = "tavro_ufr_";
constexpr const char* UPLOAD_RESULT_PREFIX = "tavro_ufs_";

// Whether the logical name of an upload request can name a file of the slot
// and of the upload folder: not empty, not "." or "..", no "/".
bool valid_upload_name(const std::string& name);

// The text of an upload result file: "<status>S</status>" and a newline.
std::string upload_status_text(int status);

#endif
