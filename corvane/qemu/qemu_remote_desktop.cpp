// qemu::VBOX_VM: the remote desktop's password, set over QMP after each
// start and handed to the owner in an owner-only file of the slot.

#include "qemu_remote_desktop.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "error_numbers.h"
#include "qemu_file_modes.h"
#include "qemu_internal.h"
#include "qemu_vm.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

std::string new_remote_desktop_password() {
    static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned ALPHABET_SIZE = sizeof ALPHABET - 1;  // 62
    std::string password;
    while (password.size() < REMOTE_DESKTOP_PASSWORD_LENGTH) {
        unsigned char bytes[32];
        ssize_t n = getrandom(bytes, sizeof bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::string();
        for (ssize_t i = 0; i < n && password.size() < REMOTE_DESKTOP_PASSWORD_LENGTH; i++) {
            // Bytes from 248 up are dropped, so that every character is
            // equally likely (248 = 4 x 62).
            if (bytes[i] < 4 * ALPHABET_SIZE) password += ALPHABET[bytes[i] % ALPHABET_SIZE];
        }
    }
    return password;
}

std::string remote_desktop_file_text(int port, const std::string& password) {
    return "<remote_desktop>\n  <host_port>" + std::to_string(port) + "</host_port>\n  <password>" +
           password + "</password>\n</remote_desktop>\n";
}

std::string hide_passwords(const std::string& text) {
    static const std::string KEY = "\"password\":";
    std::string out = text;
    for (size_t at = out.find(KEY); at != std::string::npos; at = out.find(KEY, at + 1)) {
        size_t open = out.find_first_not_of(' ', at + KEY.size());
        if (open == std::string::npos || out[open] != '"') continue;
        size_t close = open + 1;
        while (close < out.size() && out[close] != '"') close += out[close] == '\\' ? 2 : 1;
        if (close >= out.size()) close = out.size() - 1;
        out.replace(open, close - open + 1, "\"(hidden)\"");
    }
    return out;
}

int VBOX_VM::set_remote_desktop_password() {
    const int port = definition_.value("vnc_port", 0);
    if (port < 5900) return 0;
    const std::string password = new_remote_desktop_password();
    json result;
    std::string error;
    int rc = password.empty() ? QMP_CLIENT::FAILED
                              : qmp("change-vnc-password", {{"password", password}}, result, error);
    if (rc) {
        // The display was started asking for a password that was never
        // set: it stays closed to everyone, which is the safe side.
        vboxlog_msg(
            "WARNING: The remote desktop's password could not be set (%s); the remote desktop "
            "refuses every viewer.",
            password.empty() ? "no random source" : error.c_str());
        return rc;
    }
    if (write_owner_only_file(slot_path(REMOTE_DESKTOP_FILE),
                              remote_desktop_file_text(port, password)) != 0) {
        vboxlog_msg("WARNING: Cannot write %s: %s; the remote desktop's password is not known.",
                    REMOTE_DESKTOP_FILE, strerror(errno));
        return ERR_FWRITE;
    }
    return 0;
}

}  // namespace qemu
