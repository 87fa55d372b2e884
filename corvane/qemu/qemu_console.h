#ifndef CORVANE_QEMU_QEMU_CONSOLE_H
#define CORVANE_QEMU_QEMU_CONSOLE_H

// The guest's serial console under QEMU, bounded at every step. The guest
// may write to it as fast and as long as it likes, so nothing it writes
// grows without bound:
//
// - QEMU keeps the console in a ring in its memory of CONSOLE_RING_BYTES
//   (the chardev "ringbuf"), never in a file: when no one reads it, the
//   oldest text is overwritten and the guest is never held up.
// - The ring is drained over QMP, at most CONSOLE_RING_BYTES at a time: in
//   every pass while the guest talks (the last drain brought text), else
//   every CONSOLE_IDLE_DRAIN_INTERVAL seconds, so that a quiet guest costs
//   a pass no exchange with QEMU; a guest that begins to talk fills less
//   than the ring in that time unless it floods, and then only its oldest
//   text is lost. Every poll of the VM's state drains it as well.
// - What was drained goes into the console file in the VM's Logs folder, a
//   ring of two files on disk: when the current one would pass
//   CONSOLE_FILE_BYTES / 2 it becomes "<name>.1" (replacing the older half)
//   and a new one begins, so the two hold at most CONSOLE_FILE_BYTES, the
//   latest of the console among them. The slot's copy of it is bounded by
//   the same size, since it copies the current file.
// - Its lines go to the bounded relay into the wrapper log
//   (GUEST_LOG_RELAY).

#include <string>

namespace qemu {

inline constexpr int CONSOLE_RING_BYTES = 256 * 1024;  // a power of two, as QEMU needs
inline constexpr int CONSOLE_READ_BYTES = 64 * 1024;   // one ringbuf-read
inline constexpr long long CONSOLE_FILE_BYTES = 1024 * 1024;
inline constexpr double CONSOLE_IDLE_DRAIN_INTERVAL = 3;  // seconds

// The bytes of base64 `text` (RFC 4648, padding optional, no other
// characters); false when `text` is not base64.
bool base64_decode(const std::string& text, std::string& bytes);

// Appends `bytes` to the console file at `path`, turning it into
// "<path>.1" when it would pass CONSOLE_FILE_BYTES / 2 (of a longer piece
// only its last CONSOLE_FILE_BYTES / 2 are kept). The files are 0600. 0,
// or -1 with errno set.
int append_to_console_file(const std::string& path, const std::string& bytes);

// Removes both files of the console at `path`.
void remove_console_files(const std::string& path);

}  // namespace qemu

#endif
