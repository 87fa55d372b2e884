// VBOX_BASE: the hypervisor's logs read through copies in the slot, the
// guest log relay, the failure patterns found in the VM's log, the check
// for the VM's definition file and the floppy channel.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "error_numbers.h"
#include "filesys.h"
#include "str_util.h"
#include "util.h"
#include "vbox_common.h"
#include "vboxlogging.h"

namespace {

// The last guest line relayed, for the next run of the wrapper.
constexpr const char* GUEST_LOG_MARK_FILE = "vbox_guest_log_mark.txt";

// A tail that comes this close to the buffer's size may start inside a
// line, so its first line is dropped.
constexpr unsigned int PARTIAL_LINE_ALLOWANCE = 115;

// Reads the whole file, or with `max_len` above 0 at most its last `max_len`
// bytes, keeping every byte. False when it cannot be opened or read.
bool read_bytes(const std::string& path, std::string& out, size_t max_len) {
    int fd;
    do {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    off_t start = 0;
    if (ok && max_len > 0 && st.st_size > static_cast<off_t>(max_len)) {
        start = st.st_size - static_cast<off_t>(max_len);
    }
    std::string text;
    char buf[16384];
    while (ok && (max_len == 0 || text.size() < max_len)) {
        size_t want = sizeof buf;
        if (max_len > 0 && max_len - text.size() < want) want = max_len - text.size();
        ssize_t n = pread(fd, buf, want, start + static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (ok) out.swap(text);
    return ok;
}

// A tail read into a buffer of `buffer_size` bytes that comes close to
// filling it may start inside a line: its first line goes.
void drop_partial_line(std::string& text, unsigned int buffer_size) {
    unsigned int threshold =
        buffer_size > PARTIAL_LINE_ALLOWANCE ? buffer_size - PARTIAL_LINE_ALLOWANCE : 0;
    if (text.size() >= threshold) {
        size_t nl = text.find('\n');
        text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
}

// Fills `log` from `path` by the rules shared by the three readers.
int read_log(const std::string& path, std::string& log, bool tail_only, unsigned int buffer_size,
             int missing_result) {
    if (!tavro_file_exists(path.c_str())) return missing_result;
    std::string text;
    if (tail_only && buffer_size == 0) {
        log.clear();
        return 0;
    }
    if (!read_bytes(path, text, tail_only ? buffer_size : 0)) return 0;
    if (tail_only) drop_partial_line(text, buffer_size);
    log.swap(text);
    return 0;
}

// Reads the four numbers of a time stamp "%d:%d:%d.%d" at the start of
// `line`, like sscanf would but refusing numbers that do not fit an int.
bool parse_timestamp(const char* line, VBOX_TIMESTAMP& ts) {
    int* fields[4] = {&ts.hours, &ts.minutes, &ts.seconds, &ts.fraction};
    const char separators[4] = {':', ':', '.', '\0'};
    const char* p = line;
    for (int i = 0; i < 4; i++) {
        char* end = nullptr;
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
        *fields[i] = static_cast<int>(v);
        p = end;
        if (separators[i]) {
            if (*p != separators[i]) return false;
            p++;
        }
    }
    return true;
}

bool later(const VBOX_TIMESTAMP& a, const VBOX_TIMESTAMP& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    const std::string source = virtualbox_home_directory + "/VBoxSVC.log";
    const std::string copy = slot_path("VBoxSVC.log");
    if (tavro_file_exists(source.c_str())) refresh_log_copy(source, copy, system_log_copy_);
    return read_log(copy, log, tail_only, buffer_size, 0);
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    const std::string source = vm_log_source();
    const std::string copy = slot_path("VBox.log");
    if (tavro_file_exists(source.c_str())) refresh_log_copy(source, copy, vm_log_copy_);
    return read_log(copy, log, tail_only, buffer_size, 0);
}

std::string VBOX_BASE::vm_log_source() { return slot_path(vm_master_name + "/" + vm_log_name()); }

std::string VBOX_BASE::vm_log_name() const { return "Logs/VBox.log"; }

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int buffer_size) {
    return read_log(slot_path("vbox_trace.txt"), log, tail_only, buffer_size, ERR_NOT_FOUND);
}

namespace {

// A log for the wrapper's own: its lines stay lines, and every control
// character within them (a carriage return or an escape sequence that a
// guest put into its log) is shown escaped.
std::string escaped_lines(const std::string& log) {
    std::string out;
    size_t start = 0;
    for (;;) {
        size_t nl = log.find('\n', start);
        std::string line =
            log.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += log_escaped(line);
        if (nl == std::string::npos) return out;
        out += '\n';
        start = nl + 1;
    }
}

}  // namespace

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
    std::string system_log, vm_execution_log, trace_log;
    unsigned long exit_code = 0;
    get_system_log(system_log, true, 8192);
    get_vm_log(vm_execution_log, true, 8192);
    get_trace_log(trace_log, true, 8192);
    get_vm_exit_code(exit_code);
    if (include_logs) {
        fprintf(stderr,
                "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n"
                "    VM Trace Log:\n\n%s",
                escaped_lines(system_log).c_str(), escaped_lines(vm_execution_log).c_str(),
                escaped_lines(trace_log).c_str());
    }
    if (exit_code != 0) {
        fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
                static_cast<unsigned int>(exit_code));
    }
}

void VBOX_BASE::dump_vmguestlog_entries() {
    std::string log;
    get_vm_log(log, true, 16384);
    relay_guest_log_lines(log);
}

bool VBOX_BASE::update_vm_log() {
    // The path is put together on the stack: the look of every pass costs
    // one stat and no allocation. A path too long for the system is one
    // that no stat would find.
    const std::string name = vm_log_name();
    char source[PATH_MAX];
    const size_t folder = vm_master_name.size();
    const bool fits = folder + 1 + name.size() < sizeof source;
    if (fits) {
        memcpy(source, vm_master_name.data(), folder);
        source[folder] = '/';
        memcpy(source + folder + 1, name.c_str(), name.size() + 1);
    }
    LOG_SEEN seen;
    seen.looked = true;
    struct stat st;
    if (fits && stat(source, &st) == 0 && S_ISREG(st.st_mode)) {
        seen.exists = true;
        seen.device = st.st_dev;
        seen.inode = st.st_ino;
        seen.size = st.st_size;
#if defined(__APPLE__)
        seen.mtime_ns =
            static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
        seen.mtime_ns =
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
    }
    const bool changed = !(seen == vm_log_seen_);
    const char copy[] = "VBox.log";
    if (changed) {
        vm_log_seen_ = seen;
        if (seen.exists) refresh_log_copy(source, copy, vm_log_copy_);
        vm_log_unread_ = true;
    }
    if (!changed && !(online && vm_log_unread_)) return false;
    // One read of the longer tail serves both: the guest relay looks at
    // 16384 bytes, vm_log keeps the last 8192 of them, each from a whole
    // line.
    std::string raw;
    if (!tavro_file_exists(copy) || !read_bytes(copy, raw, 16384)) return changed;
    if (changed) {
        std::string log = raw;
        drop_partial_line(log, 16384);
        relay_guest_log_lines(log);
    }
    if (online) {
        if (raw.size() > 8192) raw.erase(0, raw.size() - 8192);
        drop_partial_line(raw, 8192);
        vm_log.swap(raw);
        vm_log_unread_ = false;
    }
    return changed;
}

void VBOX_BASE::relay_guest_log_lines(const std::string& log) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(log.substr(start, nl - start));
    }
    // An earlier run of the wrapper relayed the guest's lines up to the one
    // kept in the slot: when the log still holds it, the relay goes on
    // after it rather than showing them all again.
    if (!guest_log_mark_read_) {
        guest_log_mark_read_ = true;
        std::string mark;
        if (read_file_string(GUEST_LOG_MARK_FILE, mark) == 0) {
            while (!mark.empty() && mark.back() == '\n') mark.pop_back();
            VBOX_TIMESTAMP ts;
            for (const std::string& line : lines) {
                if (line == mark && parse_timestamp(line.c_str(), ts)) vm_log_timestamp = ts;
            }
        }
    }
    // A VM started again writes a new log, whose times start again from 0.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        VBOX_TIMESTAMP ts;
        if (!parse_timestamp(it->c_str(), ts)) continue;
        if (later(vm_log_timestamp, ts)) vm_log_timestamp = VBOX_TIMESTAMP();
        break;
    }
    const std::string* relayed = nullptr;
    for (const std::string& line : lines) {
        size_t at = line.find("Guest Log:");
        VBOX_TIMESTAMP ts;
        if (at == std::string::npos || !parse_timestamp(line.c_str(), ts)) continue;
        if (!later(ts, vm_log_timestamp)) continue;
        vm_log_timestamp = ts;
        // The guest wrote this text: a carriage return or an escape
        // sequence in it must not pass for a line of the wrapper's own.
        std::string text = line.substr(at);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        vboxlog_msg("%s", log_escaped(text).c_str());
        relayed = &line;
    }
    if (relayed) {
        if (FILE* f = fopen(GUEST_LOG_MARK_FILE, "w")) {
            fprintf(f, "%s\n", relayed->c_str());
            fclose(f);
        }
    }
}

bool VBOX_BASE::is_vm_machine_configuration_available() {
    const std::string path = slot_path(vm_master_name + "/" + vm_master_name + ".vbox");
    return tavro_file_exists(path.c_str());
}

// The failure markers are each hypervisor's own words in its own log: a
// backend that knows none finds none.
bool VBOX_BASE::is_logged_failure_vm_extensions_disabled() { return false; }
bool VBOX_BASE::is_logged_failure_vm_extensions_in_use() { return false; }
bool VBOX_BASE::is_logged_failure_vm_extensions_not_supported() { return false; }
bool VBOX_BASE::is_logged_failure_vm_powerup() { return false; }
bool VBOX_BASE::is_logged_failure_host_out_of_memory() { return false; }
bool VBOX_BASE::is_logged_failure_guest_job_out_of_memory() { return false; }

// A channel that failed (an image that could not be made, a broken file)
// answers with its own negative code; that is reported as a failed read or
// write rather than as success, so a caller that checks is not misled.
int VBOX_BASE::read_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    std::string received;
    if (floppy->receive(&received) < 0) {
        data.clear();
        return ERR_READ;
    }
    data = received;
    return 0;
}

int VBOX_BASE::write_floppy(std::string& data) {
    if (!enable_floppyio || !floppy) return 1;
    return floppy->send(data) < 0 ? ERR_WRITE : 0;
}
