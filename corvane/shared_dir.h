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
// that anyway. Main thread only (the memory of warnings is not locked).

#include <sys/types.h>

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
