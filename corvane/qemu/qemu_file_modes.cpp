// Owner-only modes for the VM folder and its files.

#include "qemu_file_modes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "error_numbers.h"

namespace qemu {

int make_owner_only_dir(const std::string& dir) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return ERR_MKDIR;
    // An existing folder is narrowed through a descriptor of the folder
    // itself, so that a link put in its place is never followed.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ERR_MKDIR;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0 || ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0)) {
        rc = ERR_MKDIR;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int make_owner_only_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP ? 0 : -1;
    struct stat st;
    int rc = 0;
    if (fstat(fd, &st) != 0) {
        rc = -1;
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        rc = -1;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

int write_owner_only_file(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    int saved = errno;
    if (close(fd) != 0 && ok && errno != EINTR) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

namespace {

void narrow_files_in(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        make_owner_only_file(dir + "/" + name);
    }
    closedir(d);
}

}  // namespace

void make_vm_folder_owner_only(const std::string& dir) {
    if (make_owner_only_dir(dir) != 0) return;
    narrow_files_in(dir);
    const std::string logs = dir + "/Logs";
    struct stat st;
    if (lstat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && make_owner_only_dir(logs) == 0) {
        narrow_files_in(logs);
    }
}

}  // namespace qemu
