#ifndef CORVANE_SHARED_DIR_H
#define CORVANE_SHARED_DIR_H

// The one way into the slot's "shared" folder. The guest writes there, and
// it is a folder of the host, so whatever it holds is treated as hostile:
// every name is resolved below "shared/" only (no absolute name, no ".."),
// no symbolic link is followed in any component, only regular files are
// read (a FIFO, a device, a folder or a link is never opened for reading),
// reads stop at a bound per kind of file, and deletions go through the
// descriptor of the folder that holds the entry. What the wrapper refuses
// is logged as one WARNING line naming the entry, why, and what was done,
// once for as long as the same entry stays; names are logged escaped.
//
// What a refused entry means for each kind:
//
//   kind             read of a regular file           refused entry
//   progress         its last 32 bytes, any size      left alone; progress unchanged
//   completion       its first 4096 bytes (a larger   removed, not acted on: the task
//   temporary exit   file: a warning, the head read)  goes on and waits for a good one
//   trickle          whole, up to 262144 bytes; a     removed unread (by the caller,
//                    larger one is refused            which removes every trickle)
//   upload           never read by the wrapper        left alone, not uploaded
//
// An entry whose name is malformed or lies beyond a link is never touched.
// The completion and temporary exit bound holds two numbers and a message
// of 1023 bytes with room to spare; the client is given the message cut to
// that anyway. The module keeps one descriptor of the shared folder between
// calls (close-on-exec), checked against the name at every call. Main
// thread only (the memory of warnings and that descriptor are not locked).

#include <sys/types.h>
#include <time.h>

#include <string>

enum class GuestFileKind { progress, completion, temporary_exit, trickle, upload };

constexpr off_t SHARED_PROGRESS_TAIL = 32;
constexpr size_t SHARED_TRIGGER_BOUND = 4096;
constexpr size_t SHARED_TRICKLE_BOUND = 262144;

// What is at a name in "shared/".
enum class GuestFileLook {
    absent,          // nothing (or no shared folder)
    file,            // a regular file
    refused,         // something else; the warning was logged just now
    refused_before,  // the same refused entry as the last look: nothing logged
};

// Looks at `name` as a file of `kind`, and deals with a refused entry as
// the table above says.
GuestFileLook shared_look(const std::string& name, GuestFileKind kind);

// Reads `name` as a file of `kind` into `text` (only its tail for the
// progress file). False, with `text` empty, when it is absent or refused.
bool shared_read(const std::string& name, GuestFileKind kind, std::string& text);

// What identifies one state of a file read before: its identity, size and
// times. Not valid until a read set it.
struct SHARED_STAMP {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime = {0, 0};
    timespec ctime = {0, 0};
};

// shared_read() for a file that is read again and again: when the file
// found at `name` is still the one of `stamp`, with the same size and
// times, nothing is read (`unchanged`, `text` empty). Otherwise it is read
// as shared_read() reads it and `stamp` becomes that of the file read
// (`read`); `missing` (stamp cleared) when it is absent or refused. A file
// changed within the last second is read at every call: file times move in
// coarse steps, so a second write of the same size in the step of the read
// could leave them all as they were.
enum class SharedChange { missing, unchanged, read };
SharedChange shared_read_changed(const std::string& name, GuestFileKind kind, SHARED_STAMP& stamp,
                                 std::string& text);

// Removes the entry at `name` itself (a link, not what it points to; a
// folder only when empty). 0 when it is gone, also when it never was;
// -110 (ERR_UNLINK) otherwise.
int shared_delete(const std::string& name);

// Copies the slot file `source` to `name` in "shared/", creating the target
// anew (O_CREAT | O_EXCL | O_NOFOLLOW) with the mode the file-creation mask
// gives. A regular file already there is kept (the guest may have changed
// it in an earlier run); a link, FIFO, socket or device there is removed
// first, with a warning; a folder there fails the copy.
enum class SharedCopy { copied, kept, failed };
SharedCopy shared_copy_in(const std::string& source, const std::string& name);

// For tests: forgets the warnings already given.
void shared_forget_warnings();

#endif
