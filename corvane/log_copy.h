#ifndef CORVANE_LOG_COPY_H
#define CORVANE_LOG_COPY_H

// Keeping a copy of a growing log file up to date cheaply. The hypervisor's
// logs are read through copies in the slot, refreshed before every read
// (about twice a second while a VM runs), and real logs grow to megabytes.
// refresh_log_copy leaves the copy byte for byte equal to the source, as a
// whole-file copy would, but when the source only grew since the last
// refresh it appends just the new bytes, and when it did not change it
// touches nothing. Anything else (a new or replaced source, a source that
// shrank or was rewritten, a copy that someone else changed) gets a whole
// copy. One state per copy; one thread at a time.

#include <sys/types.h>

#include <string>

// What the last refresh left: the source's identity and size, and the
// copy's size and modification time, so that a changed copy is noticed.
struct LOG_COPY_STATE {
    bool valid = false;
    dev_t source_device = 0;
    ino_t source_inode = 0;
    off_t source_size = 0;
    long long source_mtime_ns = 0;
    off_t copy_size = 0;
    long long copy_mtime_ns = 0;
};

// Brings `copy` up to date with `source`. 0; ERR_FOPEN (-108) when the
// source cannot be read or the copy cannot be written (the state is then
// forgotten, so the next refresh copies the whole file).
int refresh_log_copy(const std::string& source, const std::string& copy, LOG_COPY_STATE& state);

#endif
