#include "shared_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "beneath.h"
#include "error_numbers.h"
#include "str_util.h"
#include "vboxlogging.h"

namespace {

constexpr const char* kSharedDir = "shared";
constexpr size_t kCopyBlock = 65536;

const char* noun(GuestFileKind kind) {
    switch (kind) {
        case GuestFileKind::progress: return "progress file";
        case GuestFileKind::completion: return "completion trigger file";
        case GuestFileKind::temporary_exit: return "temporary exit trigger file";
        case GuestFileKind::trickle: return "trickle trigger file";
        case GuestFileKind::upload: return "intermediate upload file";
    }
    return "file";
}

// Triggers that are refused are removed, so that a left-over never fires
// and the guest can write a good one; the progress file and uploads are
// the guest's own files and stay.
bool removes_refused(GuestFileKind kind) {
    return kind == GuestFileKind::completion || kind == GuestFileKind::temporary_exit ||
           kind == GuestFileKind::trickle;
}

std::string type_problem(mode_t mode) {
    if (S_ISLNK(mode)) return "it is a symbolic link";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
    if (S_ISSOCK(mode)) return "it is a socket";
    return "it is not a regular file";
}

// The warnings given, by kind and name: what was refused and the entry's
// identity, so that the same entry is not reported at every pass.
std::map<std::string, std::string>& warned() {
    static std::map<std::string, std::string> memory;
    return memory;
}

std::string memory_key(const std::string& name, GuestFileKind kind) {
    return std::to_string(static_cast<int>(kind)) + "/" + name;
}

void forget(const std::string& name, GuestFileKind kind) {
    // Nearly always nothing was refused: then no key is made.
    if (!warned().empty()) warned().erase(memory_key(name, kind));
}

// Why `name` cannot be an entry of the folder ("" when it can). The job
// names the same few files at every pass, so up to 64 names found good are
// kept and not examined again.
std::string name_problem(const std::string& name) {
    static std::vector<std::string> good;
    for (const std::string& g : good) {
        if (g == name) return "";
    }
    std::string problem = beneath_name_problem(name);
    if (problem.empty() && good.size() < 64) good.push_back(name);
    return problem;
}

// Logs the refusal unless the same one was logged last; true when logged.
bool warn_once(const std::string& name, GuestFileKind kind, const std::string& why,
               const struct stat* st, const std::string& action) {
    std::string signature = why;
    if (st) {
        signature += "@" + std::to_string(static_cast<unsigned long long>(st->st_dev)) + ":" +
                     std::to_string(static_cast<unsigned long long>(st->st_ino));
    }
    std::string& last = warned()[memory_key(name, kind)];
    if (last == signature) return false;
    last = signature;
    vboxlog_msg("WARNING: shared/%s is not a valid %s: %s; %s.", log_escaped(name).c_str(),
                noun(kind), why.c_str(), action.c_str());
    return true;
}

// A new descriptor of the shared folder itself, which must be a folder and
// no link; -1 when there is none.
int open_shared() {
    int fd;
    do {
        fd = open(kSharedDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The descriptor of the shared folder that the module keeps between looks,
// with the identity of the folder it was opened on.
struct KEPT_SHARED {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

KEPT_SHARED& kept_shared() {
    static KEPT_SHARED kept;
    return kept;
}

// The kept descriptor of the shared folder (the module's: callers never
// close it), opened again only when "shared" names another folder than
// the one it was opened on (the folder was replaced, or the working
// directory changed); -1 when "shared" is missing or no folder (a link
// included). A look costs one status call of the name instead of an open
// and a close.
int shared_folder() {
    KEPT_SHARED& kept = kept_shared();
    struct stat st;
    if (fstatat(AT_FDCWD, kSharedDir, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        kept.drop();
        return -1;
    }
    if (kept.fd >= 0 && st.st_dev == kept.dev && st.st_ino == kept.ino) return kept.fd;
    kept.drop();
    kept.fd = open_shared();
    // The identity is the opened folder's: the name may point elsewhere by now.
    struct stat opened;
    if (kept.fd >= 0 && fstat(kept.fd, &opened) == 0) {
        kept.dev = opened.st_dev;
        kept.ino = opened.st_ino;
    } else {
        kept.drop();
    }
    return kept.fd;
}

// An entry of the shared folder: the folder that holds it and its last
// component, or why it cannot be reached.
struct Entry {
    int parent = -1;
    bool owns_parent = true;  // false for the kept descriptor of the folder
    std::string leaf;
    bool reached = false;
    bool absent = false;
    std::string problem;  // when neither reached nor absent
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        if (parent >= 0 && owns_parent) close(parent);
    }
};

void reach(const std::string& name, Entry& e) {
    e.problem = name_problem(name);
    if (!e.problem.empty()) return;
    int shared = shared_folder();
    if (shared < 0) {
        e.absent = true;
        return;
    }
    // An entry of the folder itself needs no folder opened on its way.
    if (name.find('/') == std::string::npos) {
        e.parent = shared;
        e.owns_parent = false;
        e.leaf = name;
        e.reached = true;
        return;
    }
    e.parent = beneath_open_parent(shared, name, e.leaf);
    int saved = errno;
    if (e.parent >= 0) {
        e.reached = true;
    } else if (saved == ENOENT) {
        e.absent = true;
    } else if (saved == ELOOP || saved == EXDEV) {
        e.problem = "a folder on its way is a symbolic link";
    } else if (saved == ENOTDIR) {
        e.problem = "a folder on its way is not a folder";
    } else {
        e.problem = std::string("it cannot be reached (") + strerror(saved) + ")";
    }
}

int remove_entry(int parent, const std::string& leaf, mode_t mode) {
    return unlinkat(parent, leaf.c_str(), S_ISDIR(mode) ? AT_REMOVEDIR : 0);
}

// A refused entry of the shared folder: warned about, and removed where
// its kind says so.
GuestFileLook refuse_entry(const std::string& name, GuestFileKind kind, const Entry& e,
                           const struct stat& st, const std::string& why) {
    std::string action = "left alone";
    bool removed = false;
    if (removes_refused(kind)) {
        removed = remove_entry(e.parent, e.leaf, st.st_mode) == 0;
        action = removed ? "removed"
                         : std::string("left, as it cannot be removed (") + strerror(errno) + ")";
    }
    bool logged = warn_once(name, kind, why, &st, action);
    if (removed) forget(name, kind);  // a new entry there is news again
    return logged ? GuestFileLook::refused : GuestFileLook::refused_before;
}

GuestFileLook look_at(const std::string& name, GuestFileKind kind, Entry& e, struct stat& st) {
    reach(name, e);
    if (e.absent) {
        forget(name, kind);
        return GuestFileLook::absent;
    }
    if (!e.reached) {
        return warn_once(name, kind, e.problem, nullptr, "left alone")
                   ? GuestFileLook::refused
                   : GuestFileLook::refused_before;
    }
    if (fstatat(e.parent, e.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        forget(name, kind);
        return GuestFileLook::absent;
    }
    if (!S_ISREG(st.st_mode)) return refuse_entry(name, kind, e, st, type_problem(st.st_mode));
    // A good file ends the memory of an earlier refusal at that name.
    forget(name, kind);
    return GuestFileLook::file;
}

// Reads up to `bound` bytes from `offset` on.
bool read_bounded(int fd, off_t offset, size_t bound, std::string& text) {
    text.resize(bound);
    size_t got = 0;
    while (got < bound) {
        ssize_t n = pread(fd, &text[got], bound - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return true;
}

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

GuestFileLook shared_look(const std::string& name, GuestFileKind kind) {
    Entry e;
    struct stat st;
    return look_at(name, kind, e, st);
}

namespace {

// Reads the regular file that a look found at `e` as `kind` wants it; the
// status of the opened file in `now`. False, with `text` empty, when it
// turned out to be gone or refused.
bool read_entry(const std::string& name, GuestFileKind kind, const Entry& e, const struct stat& st,
                std::string& text, struct stat& now) {
    text.clear();
    int fd;
    do {
        fd = openat(e.parent, e.leaf.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Replaced by a link between the look and the open, or gone.
        if (errno == ELOOP) refuse_entry(name, kind, e, st, "it is a symbolic link");
        return false;
    }
    bool ok = fstat(fd, &now) == 0;
    if (ok && !S_ISREG(now.st_mode)) {
        refuse_entry(name, kind, e, now, type_problem(now.st_mode));
        ok = false;
    }
    if (ok) {
        const off_t size = now.st_size;
        switch (kind) {
            case GuestFileKind::progress: {
                off_t start = size > SHARED_PROGRESS_TAIL ? size - SHARED_PROGRESS_TAIL : 0;
                ok = read_bounded(fd, start, static_cast<size_t>(SHARED_PROGRESS_TAIL), text);
                break;
            }
            case GuestFileKind::completion:
            case GuestFileKind::temporary_exit:
                if (static_cast<unsigned long long>(size) > SHARED_TRIGGER_BOUND) {
                    warn_once(name, kind,
                              "it is larger than " + std::to_string(SHARED_TRIGGER_BOUND) +
                                  " bytes",
                              &now,
                              "only its first " + std::to_string(SHARED_TRIGGER_BOUND) +
                                  " bytes are read");
                }
                ok = read_bounded(fd, 0, SHARED_TRIGGER_BOUND, text);
                break;
            case GuestFileKind::trickle:
                if (static_cast<unsigned long long>(size) > SHARED_TRICKLE_BOUND) {
                    warn_once(name, kind,
                              "it is larger than " + std::to_string(SHARED_TRICKLE_BOUND) +
                                  " bytes",
                              &now, "not sent");
                    ok = false;
                } else {
                    // One byte more than the bound shows a file that grew.
                    ok = read_bounded(fd, 0, SHARED_TRICKLE_BOUND + 1, text) &&
                         text.size() <= SHARED_TRICKLE_BOUND;
                }
                break;
            case GuestFileKind::upload: ok = false; break;
        }
    }
    close(fd);
    if (!ok) text.clear();
    return ok;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether `st` is the file that `stamp` was taken of, unchanged since.
bool stamp_matches(const SHARED_STAMP& stamp, const struct stat& st) {
    return stamp.valid && stamp.dev == st.st_dev && stamp.ino == st.st_ino &&
           stamp.size == st.st_size && same_time(stamp.mtime, st.st_mtim) &&
           same_time(stamp.ctime, st.st_ctim);
}

// The stamp of a file just read. The kernel keeps file times in coarse
// steps, so a second write of the same size within one step of the read
// would leave all of them as they were: the stamp holds only for a file
// whose last change is a second old.
SHARED_STAMP stamp_of(const struct stat& st) {
    SHARED_STAMP stamp;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                       static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
    stamp.valid = age >= 1;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime = st.st_mtim;
    stamp.ctime = st.st_ctim;
    return stamp;
}

}  // namespace

bool shared_read(const std::string& name, GuestFileKind kind, std::string& text) {
    text.clear();
    Entry e;
    struct stat st, now;
    if (look_at(name, kind, e, st) != GuestFileLook::file) return false;
    return read_entry(name, kind, e, st, text, now);
}

SharedChange shared_read_changed(const std::string& name, GuestFileKind kind, SHARED_STAMP& stamp,
                                 std::string& text) {
    text.clear();
    Entry e;
    struct stat st, now;
    if (look_at(name, kind, e, st) != GuestFileLook::file) {
        stamp = SHARED_STAMP();
        return SharedChange::missing;
    }
    if (stamp_matches(stamp, st)) return SharedChange::unchanged;
    if (!read_entry(name, kind, e, st, text, now)) {
        stamp = SHARED_STAMP();
        return SharedChange::missing;
    }
    stamp = stamp_of(now);
    return SharedChange::read;
}

int shared_delete(const std::string& name) {
    Entry e;
    reach(name, e);
    if (e.absent) return 0;
    if (!e.reached) return ERR_UNLINK;
    struct stat st;
    if (fstatat(e.parent, e.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : ERR_UNLINK;
    }
    if (remove_entry(e.parent, e.leaf, st.st_mode) == 0 || errno == ENOENT) return 0;
    return ERR_UNLINK;
}

SharedCopy shared_copy_in(const std::string& source, const std::string& name) {
    const std::string shown = log_escaped(name);
    Entry e;
    reach(name, e);
    if (!e.reached) {
        vboxlog_msg("WARNING: Cannot copy '%s' into the shared directory: %s.", shown.c_str(),
                    e.absent ? "the shared directory or a folder on its way is missing"
                             : e.problem.c_str());
        return SharedCopy::failed;
    }
    struct stat st;
    if (fstatat(e.parent, e.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode)) return SharedCopy::kept;
        if (S_ISDIR(st.st_mode)) {
            vboxlog_msg(
                "WARNING: Cannot copy '%s' into the shared directory: shared/%s is a "
                "folder.",
                shown.c_str(), shown.c_str());
            return SharedCopy::failed;
        }
        // Never followed: the link itself (or the FIFO, socket or device)
        // goes, and the copy takes its place.
        vboxlog_msg("WARNING: shared/%s was not a regular file (%s); removed before the copy.",
                    shown.c_str(), type_problem(st.st_mode).substr(6).c_str());
        if (unlinkat(e.parent, e.leaf.c_str(), 0) != 0 && errno != ENOENT)
            return SharedCopy::failed;
    }
    int in;
    do {
        in = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) return SharedCopy::failed;
    struct stat src;
    if (fstat(in, &src) != 0 || !S_ISREG(src.st_mode)) {
        close(in);
        return SharedCopy::failed;
    }
    int out;
    do {
        out = openat(e.parent, e.leaf.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    } while (out < 0 && errno == EINTR);
    if (out < 0) {
        close(in);
        return SharedCopy::failed;
    }
    bool ok = true;
    std::string block(kCopyBlock, '\0');
    for (;;) {
        ssize_t n = read(in, &block[0], block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!write_all(out, block.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    if (close(out) != 0) ok = false;
    // A part copy would be kept as the guest's own file at the next start.
    if (!ok) unlinkat(e.parent, e.leaf.c_str(), 0);
    return ok ? SharedCopy::copied : SharedCopy::failed;
}

void shared_forget_warnings() { warned().clear(); }
