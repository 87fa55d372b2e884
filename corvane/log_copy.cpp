#include "log_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "error_numbers.h"

namespace {

// Bytes just before the old end that must still agree between the source
// and the copy before new bytes are appended: a log rewritten from the
// start (a new run of the program that writes it, keeping the inode) would
// otherwise get a copy that mixes two logs.
constexpr off_t CHECK_WINDOW = 512;
constexpr size_t CHUNK = 65536;

long long mtime_ns(const struct stat& st) {
#if defined(__APPLE__)
    return static_cast<long long>(st.st_mtimespec.tv_sec) * 1000000000LL + st.st_mtimespec.tv_nsec;
#else
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
#endif
}

// Closes a descriptor when it goes.
class FD {
public:
    explicit FD(int fd = -1) : fd_(fd) {}
    ~FD() {
        if (fd_ >= 0) close(fd_);
    }
    FD(const FD&) = delete;
    FD& operator=(const FD&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    // Closes now; false when the close reports a failed write.
    bool close_now() {
        int fd = fd_;
        fd_ = -1;
        return fd < 0 || close(fd) == 0 || errno == EINTR;
    }

private:
    int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to `size` bytes at `offset`; the count read, short only at the
// end of the file; -1 on an error.
ssize_t read_at(int fd, char* buf, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, buf + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_all(int fd, const char* buf, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, buf, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the source from `offset` to its end onto `out`; the number of bytes
// copied, or -1.
off_t copy_from(int in, off_t offset, int out) {
    std::vector<char> buf(CHUNK);
    off_t copied = 0;
    for (;;) {
        ssize_t n = read_at(in, buf.data(), buf.size(), offset + copied);
        if (n < 0) return -1;
        if (n == 0) return copied;
        if (!write_all(out, buf.data(), static_cast<size_t>(n))) return -1;
        copied += n;
        if (static_cast<size_t>(n) < buf.size()) return copied;
    }
}

// The same bytes lie just before `end` in both files.
bool window_matches(int source, int copy, off_t end) {
    off_t w = end < CHECK_WINDOW ? end : CHECK_WINDOW;
    if (w == 0) return true;
    char a[CHECK_WINDOW];
    char b[CHECK_WINDOW];
    return read_at(source, a, static_cast<size_t>(w), end - w) == w &&
           read_at(copy, b, static_cast<size_t>(w), end - w) == w &&
           memcmp(a, b, static_cast<size_t>(w)) == 0;
}

// Records what a refresh left: the source after copying `source_size`
// bytes of it, and the copy as it now stands.
bool record(LOG_COPY_STATE& state, int source, off_t source_size, int copy) {
    struct stat s, c;
    if (fstat(source, &s) != 0 || fstat(copy, &c) != 0) return false;
    state.valid = true;
    state.source_device = s.st_dev;
    state.source_inode = s.st_ino;
    state.source_size = source_size;
    state.source_mtime_ns = mtime_ns(s);
    state.copy_size = c.st_size;
    state.copy_mtime_ns = mtime_ns(c);
    return true;
}

// The source grew since the last refresh and the copy is still what that
// refresh left: appending the new bytes gives the same copy as a whole copy.
// True when the copy is up to date afterwards (also when nothing changed).
bool try_append(int source, const struct stat& now, const std::string& copy,
                LOG_COPY_STATE& state) {
    if (!state.valid || now.st_dev != state.source_device || now.st_ino != state.source_inode ||
        now.st_size < state.source_size || state.copy_size != state.source_size) {
        return false;
    }
    struct stat c;
    if (stat(copy.c_str(), &c) != 0 || !S_ISREG(c.st_mode) || c.st_size != state.copy_size ||
        mtime_ns(c) != state.copy_mtime_ns) {
        return false;
    }
    if (now.st_size == state.source_size) {
        // Same size: unchanged only when the modification time agrees too;
        // a rewrite of the same length gets a whole copy.
        return mtime_ns(now) == state.source_mtime_ns;
    }
    FD out(open_retrying(copy.c_str(), O_RDWR | O_APPEND));
    if (!out.ok() || !window_matches(source, out.get(), state.source_size)) return false;
    off_t added = copy_from(source, state.source_size, out.get());
    if (added < 0) return false;
    bool recorded = record(state, source, state.source_size + added, out.get());
    return out.close_now() && recorded;
}

// A new temporary file beside `copy`, created with the mode the umask
// gives a new file (never wider), so the copy is as private as the user
// keeps their files; -1 when none can be made.
int create_temp_beside(const std::string& copy, std::string& temp) {
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = copy + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
        int fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A whole copy through a temporary file beside the copy and a rename, so a
// reader never finds a half-written copy.
bool whole_copy(int source, const std::string& copy, LOG_COPY_STATE& state) {
    std::string temp;
    FD out(create_temp_beside(copy, temp));
    if (!out.ok()) return false;
    off_t copied = copy_from(source, 0, out.get());
    bool ok = copied >= 0 && record(state, source, copied, out.get());
    ok = out.close_now() && ok;
    if (ok && rename(temp.c_str(), copy.c_str()) == 0) return true;
    unlink(temp.c_str());
    return false;
}

}  // namespace

int refresh_log_copy(const std::string& source, const std::string& copy, LOG_COPY_STATE& state) {
    FD in(open_retrying(source.c_str(), O_RDONLY));
    struct stat now;
    if (!in.ok() || fstat(in.get(), &now) != 0 || !S_ISREG(now.st_mode)) {
        state = LOG_COPY_STATE();
        return ERR_FOPEN;
    }
    if (try_append(in.get(), now, copy, state)) return 0;
    if (whole_copy(in.get(), copy, state)) return 0;
    state = LOG_COPY_STATE();
    return ERR_FOPEN;
}
