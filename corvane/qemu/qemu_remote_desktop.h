#ifndef CORVANE_QEMU_QEMU_REMOTE_DESKTOP_H
#define CORVANE_QEMU_QEMU_REMOTE_DESKTOP_H

// The remote desktop of a QEMU VM is a VNC display on 127.0.0.1 that asks
// for a password: any local user can reach the port, so the password is
// what keeps the guest's screen and keyboard to the task's owner. Each
// start draws a new one, sets it over QMP, and writes it with the port into
// "vbox_remote_desktop.xml" in the slot, a file only the owner can read,
// where the client's viewer (or the user) finds both. Until the password is
// set the display refuses every client. VNC's own authentication uses the
// first 8 characters of a password, so that is the length drawn.

#include <string>

namespace qemu {

inline constexpr const char* REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";
inline constexpr size_t REMOTE_DESKTOP_PASSWORD_LENGTH = 8;

// A new password of letters and digits from the system's random source;
// empty when that source cannot be read.
std::string new_remote_desktop_password();

// The content of the remote-desktop file.
std::string remote_desktop_file_text(int port, const std::string& password);

// `text` (a QMP line as sent) with the value of any "password" member
// replaced by "(hidden)", for the trace files, which other programs read.
std::string hide_passwords(const std::string& text);

}  // namespace qemu

#endif
