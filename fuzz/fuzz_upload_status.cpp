// Feeds arbitrary bytes to what the timer thread reads from the client: as
// the first line of an upload result file, both to the line parser directly
// (also unterminated, straight from the input, when it is long enough to
// hold the longest line read) and through the file in a slot; and as the
// unterminated texts of the heartbeat and control mailboxes. Properties
// checked: nothing reads past the input or a mailbox (the sanitizers see
// it); the parser reads no further than 255 characters, so the unterminated
// and the terminated forms agree; and the status recorded from the file is
// the one the parser gives for its first line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_slot.h"
#include "msg_channel.h"
#include "runtime_state.h"

namespace {

constexpr size_t kLineMax = 255;

void check(bool ok) {
    if (!ok) abort();
}

void ignore_exit(int) {}

// The first line as the reader of the file gets it: up to and including the
// first line end, at most 255 bytes.
std::string first_line(const uint8_t* data, size_t size) {
    size_t n = 0;
    while (n < size && n < kLineMax && data[n] != '\n') ++n;
    if (n < size && n < kLineMax) ++n;  // the line end itself
    return std::string(reinterpret_cast<const char*>(data), n);
}

// Fills the mailbox's text with the input, padded without a terminator.
void fill_raw(MSG_CHANNEL& channel, const uint8_t* data, size_t size) {
    memset(channel.text, 'p', sizeof channel.text);
    memcpy(channel.text, data, size < sizeof channel.text ? size : sizeof channel.text);
    __atomic_store_n(&channel.full, 1, __ATOMIC_RELEASE);
}

void check_line_parser(const uint8_t* data, size_t size) {
    std::string line = first_line(data, size);
    int status = 0;
    bool parsed = parse_upload_status_line(line.c_str(), status);
    if (size >= kLineMax && memchr(data, '\n', kLineMax) == nullptr) {
        int raw_status = 0;
        bool raw = parse_upload_status_line(reinterpret_cast<const char*>(data), raw_status);
        check(raw == parsed && (!raw || raw_status == status));
    }
}

void check_result_file(SHM_AREA& area, const uint8_t* data, size_t size) {
    fuzz_slot::write_slot_file("tavro_ufs_x", data, size);
    handle_trickle_downs = true;
    area.trickle_in.send_msg("<upload_file_status/>");
    timer_tick();
    int expected = 0;
    bool parsed = size > 0 && parse_upload_status_line(first_line(data, size).c_str(), expected);
    std::string name = "x";
    int status = tavro_upload_status(name);
    check(parsed ? status == expected : status == -161);
}

void check_mailboxes(SHM_AREA& area, const uint8_t* data, size_t size) {
    options.watch_client = 1;
    options.handle_control_msgs = 1;
    fill_raw(area.heartbeat_in, data, size);
    fill_raw(area.control_in, data, size);
    timer_tick();
    check(!area.heartbeat_in.has_msg() && !area.control_in.has_msg());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_slot::enter_fuzz_slot("fuzz_upload_status");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_line_parser(data, size);

    std::unique_ptr<SHM_AREA> area(new SHM_AREA());
    APP_CLIENT_SHM handle;
    handle.shm = area.get();
    runtime_reset_state();
    app_client_shm = &handle;
    runtime_exit_hook = ignore_exit;
    check_result_file(*area, data, size);
    check_mailboxes(*area, data, size);
    runtime_reset_state();
    return 0;
}
