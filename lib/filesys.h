#ifndef TAVRO_FILESYS_H
#define TAVRO_FILESYS_H

// File-system helpers shared by the wrapper, the client runtime and the
// diagnostics: type tests on paths, directory scanning, deletion and renaming
// with a bounded retry, copying, directory creation, size measurement and an
// exclusive lock file. Failures are the codes of error_numbers.h; nothing here
// prints, except get_filesystem_info() on failure.
//
// Every path buffer these functions fill or build holds 1024 bytes; longer
// results are cut. The functions keep no state between calls apart from
// tavro_failed_file, and may be called from any thread. A DirScanner or a
// FILE_LOCK belongs to one thread at a time. Deletion and renaming retry for
// about 5 s (plus one back-off of up to 2 s), reading the clock and sleeping
// through dtime() and tavro_sleep().

#include <dirent.h>
#include <sys/types.h>

#include <string>

#include "error_numbers.h"

constexpr int TAVRO_PATH_MAX = 1024;

// Path of the last file that tavro_delete_file() failed to delete. Written
// only on failure (cut to the buffer), never cleared; last writer wins.
extern char tavro_failed_file[TAVRO_PATH_MAX];

// Type tests: true or false, never an error; a path that cannot be examined
// is false. The plain forms examine the path itself, the _follow_symlinks
// forms and tavro_file_exists() the target of a link.
bool is_file(const char* path);
bool is_dir(const char* path);
bool is_symlink(const char* path);
bool is_file_follow_symlinks(const char* path);
bool is_dir_follow_symlinks(const char* path);
bool tavro_file_exists(const char* path);
// True also for a dangling symbolic link.
bool tavro_file_or_symlink_exists(const char* path);

// open(2), tried again while a signal interrupts it; the descriptor, or -1
// with errno set.
int open_retrying(const char* path, int flags, mode_t mode);
// True when the directory holds nothing but "." and "..", or cannot be opened.
bool is_dir_empty(const char* path);

// Directory streams. dir_open() gives null when the directory cannot be
// opened; dir_close() ignores null.
DIR* dir_open(const char* path);
void dir_close(DIR* dir);
// Next entry other than "." and ".." (hidden names included), copied into
// `name` (when not null) cut to `size` bytes with the terminator. 0, or -143
// (ERR_READDIR) when the stream has no further entry.
int dir_scan(char* name, DIR* dir, int size);

// Scans one directory, skipping every name that begins with a dot. Owns its
// stream, which the destructor closes.
class DirScanner {
public:
    explicit DirScanner(const std::string& path);
    ~DirScanner();
    DirScanner(const DirScanner&) = delete;
    DirScanner& operator=(const DirScanner&) = delete;
    // True with the next name; false at the end, or at once when the
    // directory could not be opened.
    bool scan(std::string& name);

private:
    DIR* dirp;
};

// 0 when the path is gone (also when it never existed); -110 (ERR_UNLINK)
// after the retry, with the path in tavro_failed_file.
int tavro_delete_file(const char* path);
// One attempt of a rename: the system call, else the move utility; 0 or -109.
int tavro_rename_aux(const char* from, const char* to);
// 0, or -109 (ERR_RENAME) after the retry.
int tavro_rename(const char* from, const char* to);
// Copies contents, then owner, group and mode of the source file. 0; -108
// (ERR_FOPEN) when either file cannot be opened or both name the same file;
// -104 (ERR_FREAD) on a read error; -105 (ERR_FWRITE) when a write is short.
int tavro_copy(const char* from, const char* to);
// 0 when the path exists or an empty file was created there; -1 otherwise.
int tavro_touch_file(const char* path);
// 0, or -218 (ERR_TRUNCATE); the size is cut to a whole number of bytes.
int tavro_truncate(const char* path, double size);
// Size of the path (a link's target). 0, or -161 (ERR_NOT_FOUND) with `size`
// untouched.
int file_size(const char* path, double& size);
// Total size of the regular files in a directory (and, with `recurse`, in the
// directories below it); symbolic links and special files count nothing.
// 0, or -111 (ERR_OPENDIR) with `size` set to 0.
int dir_size(const char* path, double& size, bool recurse = true);
// Removes everything inside a directory, never following a link out of it,
// and leaves the directory. 0, also when it cannot be opened; -110 at the
// first entry that cannot be removed.
int clean_out_dir(const char* path);

// 0 when the path already is a directory (link not followed) or was created
// with mode 0771 exactly, whatever the file-creation mask; -192 (ERR_MKDIR).
int tavro_mkdir(const char* path);
// 0, or -227 (ERR_RMDIR).
int tavro_rmdir(const char* path);
// Creates the directories of the relative `filepath` below the existing
// `dirpath`, all but the last component (which names a file). 0; -116
// (ERR_NULL) for a null argument; -118 (ERR_BUFFER_OVERFLOW) when the two
// lengths together exceed 1023; or the first error of tavro_mkdir().
int tavro_make_dirs(const char* dirpath, const char* filepath);
// Sets the group (owner unchanged); gid 0 does nothing. 0, or -223 (ERR_CHOWN).
int tavro_chown(const char* path, gid_t gid);
// Fills the 1024-byte `path` with the current directory; returns it, or null
// (with `path` empty) on failure.
char* tavro_getcwd(char* path);
// Fills the 1024-byte `path` with the current directory, followed by "/" and
// `relname` when that is not empty; empty when the current directory cannot
// be read.
void relative_to_absolute(const char* relname, char* path);
// Total and free bytes (free as seen by an unprivileged user) of the file
// system holding `path`. 0; on failure prints "statvfs" and the system's
// error text on standard error and returns -236 (ERR_STATVFS).
int get_filesystem_info(double& total, double& free, const char* path);

// Replaces the file `path` with `text` so that a reader, or a restart after a
// crash, finds either its old or its new complete content: the text is
// written to `temp` (a fixed name in the same directory), synced, renamed
// over `path`, and the directory is synced. 0; -108 (ERR_FOPEN) when `temp`
// cannot be created; -105 (ERR_FWRITE); -217 (ERR_FSYNC); -109 (ERR_RENAME);
// -116 (ERR_NULL). After a failure `path` is as it was and `temp` is gone.
int tavro_replace_file(const char* path, const char* temp, const std::string& text);

// Holds a non-blocking exclusive record lock on a file. The lock belongs to
// the process: it goes when the descriptor is closed or the process ends.
// Owns `fd`, which the destructor closes (the file itself stays).
struct FILE_LOCK {
    int fd;
    bool locked;

    FILE_LOCK();
    ~FILE_LOCK();
    FILE_LOCK(const FILE_LOCK&) = delete;
    FILE_LOCK& operator=(const FILE_LOCK&) = delete;

    // 0; -121 (ERR_OPEN) when the file cannot be opened or created; -154
    // (ERR_FCNTL) when another process holds the lock (the descriptor stays
    // open, so a later call retries on it).
    int lock(const char* filename);
    // Closes the descriptor and, when this object held the lock, deletes the
    // file. Always 0.
    int unlock(const char* filename);
};

#endif
