// qemu::VBOX_VM: the serial console's tail and the relay of its guest
// lines.

#include "qemu_vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api.h"
#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "filesys.h"
#include "network.h"
#include "procinfo.h"
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

// QEMU keeps no log of a service beside the VM's own.
int VBOX_VM::get_system_log(std::string& log, bool, unsigned int) {
    (void)log;
    return 0;
}

void VBOX_VM::dump_hypervisor_status_reports() {}

// An unchanged console gives no new guest line: it is read again only when
// it changed (its identity, size or time), when the VM came online, or when
// a start began the relay anew. A pass that finds it unchanged spares a
// dozen file calls and a buffer. The console never feeds vm_log: what a
// guest prints is not the hypervisor's word.
bool VBOX_VM::read_console_if_changed() {
    SERIAL_LOG_SEEN seen;
    struct stat st;
    if (stat(console_log_path().c_str(), &st) == 0) {
        seen.exists = true;
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
        seen.size = st.st_size;
        seen.mtime_ns =
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    seen.online = online;
    seen.relaying = relaying_;
    seen.relayed_up_to = relayed_up_to_;
    if (seen == serial_log_seen_) return false;
    dump_vmguestlog_entries();
    seen.relayed_up_to = relayed_up_to_;
    serial_log_seen_ = seen;
    return true;
}

bool VBOX_VM::update_vm_log() {
    const bool hypervisor_log = ::VBOX_VM::update_vm_log();
    const bool console = read_console_if_changed();
    return hypervisor_log || console;
}

void VBOX_VM::dump_vmguestlog_entries() {
    // At most this much new log is looked at per pass: a guest that writes
    // faster is skipped over rather than read into memory.
    constexpr long long WINDOW = 64 * 1024;
    constexpr size_t LONGEST_LINE = 1023;
    int fd = open(console_log_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    const long long size = static_cast<long long>(st.st_size);
    if (size < relayed_up_to_) relayed_up_to_ = 0;  // a new start truncated it
    // The log of a VM that an earlier process started was relayed by it.
    if (!relaying_) relayed_up_to_ = size;
    if (size - relayed_up_to_ > WINDOW) relayed_up_to_ = size - WINDOW;
    std::string text(static_cast<size_t>(size - relayed_up_to_), '\0');
    ssize_t n = text.empty() ? 0 : pread(fd, &text[0], text.size(), relayed_up_to_);
    close(fd);
    if (n <= 0) return;
    text.resize(static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = text.substr(start, nl - start);
        size_t at = line.find("Guest Log:");
        if (at == std::string::npos) continue;
        line.erase(0, at);
        // The guest's text is shown, never obeyed: its controls are
        // escaped, so that no line of its own can pass for the wrapper's.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.size() > LONGEST_LINE) line.resize(LONGEST_LINE);
        line = log_escaped(line);
        vboxlog_msg("%s", line.c_str());
    }
    relayed_up_to_ += static_cast<long long>(start);
}

}  // namespace qemu
