#ifndef TAVRO_MSG_CHANNEL_H
#define TAVRO_MSG_CHANNEL_H

// The shared area between the client and the application: eight one-message
// mailboxes of 1024 bytes, 8192 bytes in all, no header. Each mailbox has
// exactly one writer and one reader (one process each side) and no lock:
// the writer fills the text and then sets the flag byte with release
// ordering; the reader sees the flag with acquire ordering, copies the text
// and then clears the flag. Neither side ever waits. The text in the area
// is outside input: a reader never reads past the mailbox, whether or not
// the writer terminated its text.

#include <cstddef>

// Size of one mailbox and the longest message it carries.
constexpr int MSG_CHANNEL_SIZE = 1024;
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;  // 1022 characters
// Size of a buffer that get_msg() may fill (text and terminator).
constexpr int MSG_CHANNEL_BUF_SIZE = MSG_CHANNEL_SIZE - 1;  // 1023 bytes

struct MSG_CHANNEL {
    // 0: empty; 1: holds a message not yet taken. Accessed only atomically.
    char full;
    char text[MSG_CHANNEL_SIZE - 1];

    // Takes the message if there is one: copies it into `msg` (at most 1022
    // characters and a terminator, so `msg` must hold 1023 bytes) and empties
    // the mailbox. false, with `msg` untouched, when the mailbox is empty.
    bool get_msg(char* msg);
    // Places `msg` (cut to 1022 characters) if the mailbox is empty. false,
    // changing nothing, when it is full: the message is dropped.
    bool send_msg(const char* msg);
    // Places `msg` whatever the mailbox holds.
    void send_msg_overwrite(const char* msg);
    // true while a message waits in the mailbox.
    bool has_msg() const;
};

// The whole area. "in": from the client to the application; "out": the
// other way.
struct SHM_AREA {
    MSG_CHANNEL control_in;  // suspend, resume, quit, abort, reread, network
    MSG_CHANNEL reserved_1;
    MSG_CHANNEL reserved_2;
    MSG_CHANNEL graphics_out;  // web graphics and remote desktop addresses
    MSG_CHANNEL heartbeat_in;  // heartbeat, working-set sizes, network suspension
    MSG_CHANNEL status_out;    // CPU times, progress, network bytes
    MSG_CHANNEL trickle_out;   // new trickle-up message or upload request
    MSG_CHANNEL trickle_in;    // trickle-down messages and upload results
};
constexpr unsigned long SHM_AREA_SIZE = 8192;
static_assert(sizeof(SHM_AREA) == SHM_AREA_SIZE, "the shared area is 8192 bytes");
static_assert(offsetof(SHM_AREA, status_out) == 5120, "channel offsets are fixed");

// Name of the memory-mapped file in the slot.
constexpr const char* MMAPPED_FILE_NAME = "tavro_mmap_file";

// The application's handle on the area: `shm` points into the mapping, null
// until attached.
struct APP_CLIENT_SHM {
    SHM_AREA* shm;

    APP_CLIENT_SHM();
    // Empties every mailbox: all 8192 bytes become 0.
    void reset_msgs();
};

// Maps the file `path` (the slot's "tavro_mmap_file") for use as the shared
// area, and refuses a file shorter than SHM_AREA_SIZE (unmapping it again),
// since every channel past its end would fault.
// 0 with *area set; -144 (ERR_SHMGET) otherwise, *area null.
int attach_shared_area_file(const char* path, SHM_AREA** area);

#endif
