#include "beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> g_force_walk{false};
// Set once the kernel has shown that it lacks the call (or a sandbox
// forbids it), so that later opens go straight to the walk.
std::atomic<bool> g_no_openat2{false};

int open_nofollow(int dirfd, const std::string& component, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(dirfd, component.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The folders on the way, one at a time, each opened without following a
// link; then the last component with the caller's flags.
int walk(int dirfd, const std::string& name, int flags, mode_t mode) {
    int cur = dirfd;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) break;
        const std::string component = name.substr(start, slash - start);
        int next = open_nofollow(cur, component, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
        int saved = errno;
        // A link refused as no folder: say that it is a link, as the
        // kernel's own resolution does.
        struct stat st;
        if (next < 0 && saved == ENOTDIR &&
            fstatat(cur, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            saved = ELOOP;
        }
        if (cur != dirfd) close(cur);
        if (next < 0) {
            errno = saved;
            return -1;
        }
        cur = next;
        start = slash + 1;
    }
    int fd = open_nofollow(cur, name.substr(start), flags, mode);
    int saved = errno;
    if (cur != dirfd) close(cur);
    errno = saved;
    return fd;
}

}  // namespace

std::string beneath_name_problem(const std::string& name) {
    if (name.empty()) return "its name is empty";
    if (name[0] == '/') return "its name is absolute";
    if (name.find('\0') != std::string::npos) return "its name holds a zero byte";
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string component =
            name.substr(start, slash == std::string::npos ? slash : slash - start);
        if (component == "..") return "its name holds '..'";
        if (component.empty()) return "its name holds an empty component";
        if (component == ".") return "its name holds '.'";
        if (slash == std::string::npos) return "";
        start = slash + 1;
    }
}

namespace {

int open_once(int dirfd, const std::string& name, int flags, mode_t mode) {
    if (!g_force_walk && !g_no_openat2) {
        int fd = beneath_openat2(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
        // EPERM is what a sandbox's filter answers for a call it does not
        // know; a real refusal of the open comes again from the walk.
        g_no_openat2 = true;
    }
    return walk(dirfd, name, flags, mode);
}

}  // namespace

int beneath_open(int dirfd, const std::string& name, int flags, mode_t mode) {
    if (!beneath_name_problem(name).empty()) {
        errno = EINVAL;
        return -1;
    }
    int fd = open_once(dirfd, name, flags, mode);
    if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY)) {
        // A folder asked for, and a link found at the last component: the
        // system calls it no folder, but it is the link that is refused.
        std::string leaf;
        int parent = beneath_open_parent(dirfd, name, leaf);
        struct stat st;
        bool link = parent >= 0 && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
        if (parent >= 0) close(parent);
        errno = link ? ELOOP : ENOTDIR;
    }
    return fd;
}

int beneath_open_parent(int dirfd, const std::string& name, std::string& leaf) {
    if (!beneath_name_problem(name).empty()) {
        errno = EINVAL;
        return -1;
    }
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        leaf = name;
        return fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    }
    leaf = name.substr(slash + 1);
    return beneath_open(dirfd, name.substr(0, slash), O_RDONLY | O_DIRECTORY | O_NONBLOCK);
}

void beneath_force_walk(bool force) { g_force_walk = force; }
