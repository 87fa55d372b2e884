#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "slot_files.h"
#include "util.h"

extern char** environ;

char tavro_failed_file[TAVRO_PATH_MAX];

namespace {

constexpr double RETRY_PERIOD = 5;  // seconds of retries after the first failure
constexpr double MAX_BACKOFF = 2;   // longest sleep between two attempts
constexpr double RAND_LIMIT = 2147483647.0;
constexpr size_t COPY_BLOCK = 65536;

bool lstat_ok(const char* path, struct stat& sb) { return path && lstat(path, &sb) == 0; }

bool stat_ok(const char* path, struct stat& sb) { return path && stat(path, &sb) == 0; }

// dir + "/" + name into out; false (out unusable) when it does not fit, since
// a cut path would name some other file.
bool join_path(char* out, const char* dir, const char* name) {
    int n = snprintf(out, TAVRO_PATH_MAX, "%s/%s", dir, name);
    return n >= 0 && n < TAVRO_PATH_MAX;
}

// Tries `attempt` once, then again after random sleeps of up to 2 s until it
// succeeds or 5 s have passed since the first failure. The deadline is looked
// at only after a failed retry, so there is always at least one retry.
template <class Attempt>
int retry_with_backoff(Attempt attempt) {
    int retval = attempt();
    if (retval == 0) return 0;
    // On the monotonic clock: a wall clock set forward would end the
    // retries early, one set back would prolong them.
    const double start = tavro_monotonic_time();
    for (;;) {
        tavro_sleep(MAX_BACKOFF * (rand() / RAND_LIMIT));
        retval = attempt();
        if (retval == 0) return 0;
        if (start + RETRY_PERIOD <= tavro_monotonic_time()) return retval;
    }
}

int delete_once(const char* path) { return unlink(path) == 0 ? 0 : ERR_UNLINK; }

pid_t wait_retrying(pid_t pid, int& status) {
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Runs the move utility on two paths, each one argument of its own and "--"
// before them, so that no character of a path is read as an option or by a
// shell. Its output is discarded: these helpers print nothing.
int run_mv(const char* from, const char* to) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return ERR_RENAME;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>("mv"), const_cast<char*>("--"), const_cast<char*>(from),
                    const_cast<char*>(to), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "mv", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return ERR_RENAME;
    int status = 0;
    if (wait_retrying(pid, status) != pid) return ERR_RENAME;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : ERR_RENAME;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Copies the open `from` into the open `to`; 0, ERR_FREAD or ERR_FWRITE.
int copy_contents(FILE* from, FILE* to) {
    char buf[COPY_BLOCK];
    for (;;) {
        size_t n = fread(buf, 1, sizeof(buf), from);
        if (n == 0) break;
        if (fwrite(buf, 1, n, to) < n) return ERR_FWRITE;
    }
    // A read error also ends the loop; it must not pass for the end of file.
    return ferror(from) ? ERR_FREAD : 0;
}

// Owner, group and mode come from the file whose data was copied (a link
// given as the source is followed, as its contents were). Failures are
// ignored: an unprivileged user cannot give a file away, and the copy stands.
void copy_owner_and_mode(int fd, const struct stat& src) {
    int ignored = fchown(fd, src.st_uid, src.st_gid);
    ignored = fchmod(fd, src.st_mode & 07777);
    (void)ignored;
}

}  // namespace

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Type tests.

bool is_file(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISREG(sb.st_mode);
}

bool is_dir(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb) && S_ISLNK(sb.st_mode);
}

bool is_file_follow_symlinks(const char* path) {
    struct stat sb;
    return stat_ok(path, sb) && S_ISREG(sb.st_mode);
}

bool is_dir_follow_symlinks(const char* path) {
    struct stat sb;
    return stat_ok(path, sb) && S_ISDIR(sb.st_mode);
}

bool tavro_file_exists(const char* path) {
    struct stat sb;
    return stat_ok(path, sb);
}

bool tavro_file_or_symlink_exists(const char* path) {
    struct stat sb;
    return lstat_ok(path, sb);
}

bool is_dir_empty(const char* path) {
    DIR* dir = dir_open(path);
    if (!dir) return true;
    bool empty = dir_scan(nullptr, dir, 0) != 0;
    dir_close(dir);
    return empty;
}

// Directory scanning.

DIR* dir_open(const char* path) { return path ? opendir(path) : nullptr; }

void dir_close(DIR* dir) {
    if (dir) closedir(dir);
}

int dir_scan(char* name, DIR* dir, int size) {
    if (!dir) return ERR_READDIR;
    for (;;) {
        struct dirent* de = readdir(dir);
        if (!de) return ERR_READDIR;
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        if (name && size > 0) tavro_strlcpy(name, de->d_name, static_cast<size_t>(size));
        return 0;
    }
}

DirScanner::DirScanner(const std::string& path) : dirp(opendir(path.c_str())) {}

DirScanner::~DirScanner() {
    if (dirp) closedir(dirp);
}

bool DirScanner::scan(std::string& name) {
    if (!dirp) return false;
    for (;;) {
        struct dirent* de = readdir(dirp);
        if (!de) return false;
        if (de->d_name[0] == '.') continue;
        name = de->d_name;
        return true;
    }
}

// File operations.

int tavro_delete_file(const char* path) {
    if (!path) return 0;
    struct stat sb;
    // The path itself is examined, so that a dangling link is deleted too;
    // only a path that is certainly absent counts as deleted at once.
    if (lstat(path, &sb) != 0 && (errno == ENOENT || errno == ENOTDIR)) return 0;
    int retval = retry_with_backoff([path] { return delete_once(path); });
    if (retval) {
        tavro_strlcpy(tavro_failed_file, path, sizeof(tavro_failed_file));
        return ERR_UNLINK;
    }
    return 0;
}

int tavro_rename_aux(const char* from, const char* to) {
    if (!from || !to) return ERR_RENAME;
    if (rename(from, to) == 0) return 0;
    // The move utility would put `from` inside an existing directory `to`
    // and report success; a rename onto a directory must fail instead.
    if (is_dir_follow_symlinks(to)) return ERR_RENAME;
    return run_mv(from, to);
}

int tavro_rename(const char* from, const char* to) {
    return retry_with_backoff([from, to] { return tavro_rename_aux(from, to); });
}

int tavro_copy(const char* from, const char* to) {
    FILE* src = tavro_fopen(from, "rb");
    if (!src) return ERR_FOPEN;
    struct stat src_stat, dst_stat;
    bool have_src_stat = fstat(fileno(src), &src_stat) == 0;
    // Opening the destination for writing empties it: never do that to the
    // source itself (the same path, or a hard link to it).
    if (have_src_stat && stat_ok(to, dst_stat) && same_file(src_stat, dst_stat)) {
        fclose(src);
        return ERR_FOPEN;
    }
    FILE* dst = tavro_fopen(to, "wb");
    if (!dst) {
        fclose(src);
        return ERR_FOPEN;
    }
    int retval = copy_contents(src, dst);
    // Buffered data reaches the disk only here; a failure now is a lost write.
    if (fflush(dst) != 0 && retval == 0) retval = ERR_FWRITE;
    if (have_src_stat) copy_owner_and_mode(fileno(dst), src_stat);
    fclose(src);
    if (fclose(dst) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

int tavro_touch_file(const char* path) {
    if (tavro_file_exists(path)) return 0;
    // Append mode: a file that appeared meanwhile is never emptied.
    FILE* f = tavro_fopen(path, "a");
    if (!f) return -1;
    fclose(f);
    return 0;
}

int tavro_truncate(const char* path, double size) {
    // Out of the range of a file offset (or NaN): the conversion itself
    // would be undefined.
    if (!(size > -9.2e18 && size < 9.2e18)) return ERR_TRUNCATE;
    off_t length = static_cast<off_t>(static_cast<long long>(size));
    return path && truncate(path, length) == 0 ? 0 : ERR_TRUNCATE;
}

int file_size(const char* path, double& size) {
    struct stat sb;
    if (!stat_ok(path, sb)) return ERR_NOT_FOUND;
    size = static_cast<double>(sb.st_size);
    return 0;
}

int dir_size(const char* path, double& size, bool recurse) {
    size = 0;
    DIR* dir = dir_open(path);
    if (!dir) return ERR_OPENDIR;
    char name[TAVRO_PATH_MAX];
    char subpath[TAVRO_PATH_MAX];
    while (dir_scan(name, dir, sizeof(name)) == 0) {
        // An entry whose path does not fit cannot be measured.
        if (!join_path(subpath, path, name)) continue;
        double x;
        if (is_dir(subpath)) {
            if (recurse && dir_size(subpath, x, true) == 0) size += x;
        } else if (is_file(subpath) && file_size(subpath, x) == 0) {
            size += x;
        }
    }
    dir_close(dir);
    return 0;
}

int clean_out_dir(const char* path) {
    DIR* dir = dir_open(path);
    if (!dir) return 0;
    char name[TAVRO_PATH_MAX];
    char subpath[TAVRO_PATH_MAX];
    int retval = 0;
    while (dir_scan(name, dir, sizeof(name)) == 0) {
        // A cut path would name another file; such an entry cannot be removed.
        if (!join_path(subpath, path, name)) {
            retval = ERR_UNLINK;
            break;
        }
        // Only a real directory is emptied: a link to a directory is removed
        // as a link, never followed out of the tree.
        if (is_dir(subpath)) {
            // What stays inside has already been retried and named in
            // tavro_failed_file; the directory cannot go either.
            retval = clean_out_dir(subpath);
            if (retval) break;
            tavro_rmdir(subpath);
        }
        if (tavro_delete_file(subpath) != 0) {
            retval = ERR_UNLINK;
            break;
        }
    }
    dir_close(dir);
    return retval;
}

// Directories, ownership, places.

int tavro_mkdir(const char* path) {
    if (!path) return ERR_MKDIR;
    if (is_dir(path)) return 0;
    // mkdir and then chmod, rather than clearing the file-creation mask, which
    // belongs to the whole process and would affect files that other threads
    // create meanwhile.
    if (mkdir(path, 0771) != 0) {
        // Another process may have made it just now.
        return errno == EEXIST && is_dir(path) ? 0 : ERR_MKDIR;
    }
    if (chmod(path, 0771) != 0) return ERR_MKDIR;
    return 0;
}

int tavro_rmdir(const char* path) { return path && rmdir(path) == 0 ? 0 : ERR_RMDIR; }

int tavro_make_dirs(const char* dirpath, const char* filepath) {
    if (!dirpath || !filepath) return ERR_NULL;
    if (strlen(dirpath) + strlen(filepath) > TAVRO_PATH_MAX - 1) return ERR_BUFFER_OVERFLOW;
    char cur[TAVRO_PATH_MAX];
    char rest[TAVRO_PATH_MAX];
    tavro_strlcpy(cur, dirpath, sizeof(cur));
    tavro_strlcpy(rest, filepath, sizeof(rest));
    char* p = rest;
    while (*p) {
        char* slash = strchr(p, '/');
        if (!slash) return 0;
        *slash = 0;
        // Fits: cur grows by "/" and a part of filepath that ends before a "/".
        tavro_strlcat(cur, "/", sizeof(cur));
        tavro_strlcat(cur, p, sizeof(cur));
        int retval = tavro_mkdir(cur);
        if (retval) return retval;
        p = slash + 1;
    }
    return 0;
}

int tavro_chown(const char* path, gid_t gid) {
    if (gid == 0) return 0;
    return path && chown(path, static_cast<uid_t>(-1), gid) == 0 ? 0 : ERR_CHOWN;
}

char* tavro_getcwd(char* path) {
    char* result = getcwd(path, TAVRO_PATH_MAX);
    if (!result) path[0] = 0;
    return result;
}

void relative_to_absolute(const char* relname, char* path) {
    // Without the current directory, "/" + relname would name a wrong place.
    if (!tavro_getcwd(path)) return;
    if (relname && *relname) {
        tavro_strlcat(path, "/", TAVRO_PATH_MAX);
        tavro_strlcat(path, relname, TAVRO_PATH_MAX);
    }
}

int get_filesystem_info(double& total, double& free, const char* path) {
    struct statvfs fs;
    if (!path || statvfs(path, &fs) != 0) {
        if (!path) errno = EFAULT;
        perror("statvfs");
        return ERR_STATVFS;
    }
    double block = static_cast<double>(fs.f_frsize);
    total = static_cast<double>(fs.f_blocks) * block;
    free = static_cast<double>(fs.f_bavail) * block;
    return 0;
}

// Lock file.

FILE_LOCK::FILE_LOCK() : fd(-1), locked(false) {}

FILE_LOCK::~FILE_LOCK() {
    if (fd >= 0) close(fd);
}

int FILE_LOCK::lock(const char* filename) {
    if (fd < 0) {
        fd = open_retrying(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
        if (fd < 0) return ERR_OPEN;
    }
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    int rc;
    do {
        rc = fcntl(fd, F_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return ERR_FCNTL;
    locked = true;
    return 0;
}

int FILE_LOCK::unlock(const char* filename) {
    if (fd >= 0) close(fd);
    fd = -1;
    // A holder that never got the lock must not remove the file another
    // process is locking: a third one would then lock a fresh file beside it.
    if (locked) tavro_delete_file(filename);
    locked = false;
    return 0;
}

// Atomic replacement.

namespace {

int write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ERR_FWRITE;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

int fsync_fd(int fd) {
    while (fsync(fd) != 0) {
        if (errno != EINTR) return ERR_FSYNC;
    }
    return 0;
}

// Makes a rename in the directory of `path` durable. A file system that
// cannot sync a directory (EINVAL) has nothing more to offer, which is not a
// failure.
int sync_directory_of(const char* path) {
    char dir[TAVRO_PATH_MAX];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        tavro_strlcpy(dir, ".", sizeof dir);
    } else if (slash == path) {
        tavro_strlcpy(dir, "/", sizeof dir);
    } else {
        size_t n = static_cast<size_t>(slash - path);
        if (n >= sizeof dir) return 0;
        memcpy(dir, path, n);
        dir[n] = 0;
    }
    int fd = open_retrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return 0;
    int retval = 0;
    while (fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno != EINVAL) retval = ERR_FSYNC;
        break;
    }
    close(fd);
    return retval;
}

}  // namespace

// The temporary name is fixed by the caller, so a writer killed mid-write
// leaves at most that one file behind. Whatever is found there (even a
// symbolic link) is removed first, and the new file is created exclusively,
// so no link is ever followed.
int tavro_replace_file(const char* path, const char* temp, const std::string& text) {
    if (!path || !temp) return ERR_NULL;
    unlink(temp);
    int fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return ERR_FOPEN;

    int retval = write_all(fd, text);
    if (!retval) retval = fsync_fd(fd);
    // On Linux a close cut short by a signal has still released the file.
    if (close(fd) != 0 && !retval && errno != EINTR) retval = ERR_FWRITE;
    if (!retval && rename(temp, path) != 0) retval = ERR_RENAME;
    if (retval) {
        unlink(temp);
        return retval;
    }
    return sync_directory_of(path);
}
