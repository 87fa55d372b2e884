#include "port_lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error_numbers.h"
#include "network.h"

namespace {

// How many free ports to try before giving up: each one offered is leased
// elsewhere only when another task was handed it a moment ago.
constexpr int FREE_PORT_ATTEMPTS = 32;

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// An exclusive lock that is not waited for; false when another open file
// holds one.
bool try_lock(int fd) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether `path` still names the file open as `fd`: a holder that released
// its lease removed the file after this taker opened it.
bool still_named(int fd, const std::string& path) {
    struct stat open_file, named;
    return fstat(fd, &open_file) == 0 && lstat(path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Writes the holder's process id into the lease file, for whoever looks.
void write_holder(int fd) {
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0) return;
    ssize_t n;
    do {
        n = pwrite(fd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

PORT_LEASES::PORT_LEASES(std::string folder) : folder_(std::move(folder)) {}

PORT_LEASES::~PORT_LEASES() { release_all(); }

std::string PORT_LEASES::default_folder() {
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st;
        if (stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) {
            return std::string(runtime) + "/corvane-ports";
        }
    }
    return "/tmp/corvane-ports-" + std::to_string(geteuid());
}

std::string PORT_LEASES::lock_path(int port) const {
    return folder_ + "/port-" + std::to_string(port) + ".lock";
}

// The folder must be this user's own, reached without a link and closed to
// others: in a folder that another user controls, leases could be faked or
// withheld.
bool PORT_LEASES::folder_ready() {
    if (checked_) return problem_.empty();
    checked_ = true;
    // Chosen at the first use, so that the environment of that moment
    // counts.
    if (folder_.empty()) folder_ = default_folder();
    if (mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        problem_ = "cannot make " + folder_ + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (lstat(folder_.c_str(), &st) != 0) {
        problem_ = "cannot examine " + folder_ + ": " + strerror(errno);
    } else if (!S_ISDIR(st.st_mode)) {
        problem_ = folder_ + " is not a folder";
    } else if (st.st_uid != geteuid()) {
        problem_ = folder_ + " belongs to another user";
    } else if (st.st_mode & 0077) {
        problem_ = folder_ + " is open to other users";
    }
    return problem_.empty();
}

const std::string& PORT_LEASES::problem() {
    folder_ready();
    return problem_;
}

bool PORT_LEASES::lease(int port) {
    if (port <= 0 || port > 65535) return false;
    if (holds(port)) return true;
    if (!folder_ready()) return false;
    const std::string path = lock_path(port);
    // A few rounds at most: each new round means a holder released the
    // lease and removed its file between our open and our lock.
    for (int round = 0; round < 8; ++round) {
        int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
        if (fd < 0) return false;
        if (!try_lock(fd)) {
            close(fd);
            return false;
        }
        if (still_named(fd, path)) {
            write_holder(fd);
            held_[port] = fd;
            return true;
        }
        close(fd);
    }
    return false;
}

int PORT_LEASES::lease_free_port(int& port) {
    if (!folder_ready()) return tavro_get_port(false, port);
    for (int attempt = 0; attempt < FREE_PORT_ATTEMPTS; ++attempt) {
        int candidate = 0;
        if (int rc = tavro_get_port(false, candidate)) return rc;
        // A port this task holds already is free to the system but not
        // to a second use: one task's forwards never share a host port.
        if (holds(candidate)) continue;
        if (lease(candidate)) {
            port = candidate;
            return 0;
        }
    }
    return ERR_BIND;
}

void PORT_LEASES::release(int port) {
    auto it = held_.find(port);
    if (it == held_.end()) return;
    // Removed while still locked, so that no one takes a file that is
    // about to go; a taker that opened it already sees it gone.
    unlink(lock_path(port).c_str());
    close(it->second);
    held_.erase(it);
}

void PORT_LEASES::release_all() {
    while (!held_.empty()) release(held_.begin()->first);
}
