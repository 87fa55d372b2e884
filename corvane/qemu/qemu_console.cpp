// qemu::VBOX_VM: the guest's console, drained from QEMU's ring each poll
// into a bounded ring of files and the bounded relay into the wrapper log.

#include "qemu_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qemu_internal.h"
#include "qemu_vm.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

namespace {

// '=' also gives -1, so padding anywhere but at the end makes base64_decode fail.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// O_NOFOLLOW makes the open fail when the name is a symbolic link, and mode 0600 keeps a new file
// to its owner.
int open_console_file(const std::string& path, int extra_flags) {
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extra_flags,
                0600);
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // A count of zero is a failure too; otherwise the loop could spin without progress.
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool base64_decode(const std::string& text, std::string& bytes) {
    bytes.clear();
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) end--;
    // One digit left over carries 6 bits, too few for a byte. Missing padding is accepted.
    if (end % 4 == 1) return false;
    bytes.reserve(end / 4 * 3 + 2);
    // "TWE=" has the digits 19, 22 and 4. After two there are 12 bits, which give 'M' and leave 4;
    // the third makes 10, which give 'a' and leave 2 that are dropped. Older bits shift off the
    // top of the unsigned value harmlessly.
    unsigned value = 0;
    int bits = 0;
    for (size_t i = 0; i < end; i++) {
        int s = sextet(text[i]);
        if (s < 0) return false;
        value = (value << 6) | static_cast<unsigned>(s);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return true;
}

int append_to_console_file(const std::string& path, const std::string& bytes) {
    // Each of the two files gets half the limit, so the current one and its ".1" stay within it
    // together.
    constexpr long long HALF = CONSOLE_FILE_BYTES / 2;
    const char* data = bytes.data();
    size_t size = bytes.size();
    // Of a piece larger than one file the newest bytes are kept.
    if (static_cast<long long>(size) > HALF) {
        data += size - static_cast<size_t>(HALF);
        size = static_cast<size_t>(HALF);
    }
    int fd = open_console_file(path, 0);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) st.st_size = 0;
    // An empty file is not rotated. The rename replaces the previous ".1", which is where the
    // oldest output is dropped.
    if (st.st_size > 0 &&
        static_cast<long long>(st.st_size) + static_cast<long long>(size) > HALF) {
        close(fd);
        if (rename(path.c_str(), (path + ".1").c_str()) != 0) {
            // Without the rename the file is begun anew rather than let grow.
            fd = open_console_file(path, O_TRUNC);
        } else {
            fd = open_console_file(path, O_EXCL);
        }
        if (fd < 0) return -1;
    }
    const bool ok = write_all(fd, data, size);
    // close may change errno, and drain_console prints it in its warning.
    int saved = errno;
    close(fd);
    errno = saved;
    return ok ? 0 : -1;
}

void remove_console_files(const std::string& path) {
    unlink(path.c_str());
    unlink((path + ".1").c_str());
}

// Returns whether any output came, and keeps the same answer in console_talking_. The time is
// noted before the connection check, so an attempt without a connection counts as well.
bool VBOX_VM::drain_console() {
    console_drained_at_ = tavro_monotonic_time();
    console_talking_ = false;
    if (!qmp_.connected()) return false;
    bool any = false;
    // At most one ring's worth is read per call, so a guest that prints without pause cannot hold
    // up the poll.
    for (int read = 0; read < CONSOLE_RING_BYTES; read += CONSOLE_READ_BYTES) {
        json result;
        std::string error;
        // Not traced: the trace would grow with the console.
        if (qmp("ringbuf-read",
                {{"device", "serial0"}, {"size", CONSOLE_READ_BYTES}, {"format", "base64"}}, result,
                error, POLL_TIMEOUT, false) != 0 ||
            !result.is_string()) {
            break;
        }
        std::string bytes;
        if (!base64_decode(result.get<std::string>(), bytes) || bytes.empty()) break;
        any = true;
        // A failed write is warned of once, and the relay still gets the bytes.
        if (append_to_console_file(console_log_path(), bytes) != 0 && !warned_console_) {
            warned_console_ = true;
            vboxlog_msg("WARNING: Cannot write the guest's console to %s: %s",
                        console_log_path().c_str(), strerror(errno));
        }
        relay_.feed(bytes);
        // A short read means the ring is empty, which saves another request.
        if (bytes.size() < static_cast<size_t>(CONSOLE_READ_BYTES)) break;
    }
    console_talking_ = any;
    return any;
}

}  // namespace qemu
