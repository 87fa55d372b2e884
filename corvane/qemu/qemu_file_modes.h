#ifndef CORVANE_QEMU_QEMU_FILE_MODES_H
#define CORVANE_QEMU_QEMU_FILE_MODES_H

// Owner-only modes for what the QEMU controller keeps in the VM folder. The
// disk copies hold the checkpoints' memory (and so whatever the guest had
// in memory, the floppy's authenticator included), the definition names
// every file of the VM, and the console holds what the guest printed: none
// is for the host's other users, whatever the process's file-creation mask.
// The folder itself is 0700, so nothing inside is reachable by another
// user even while a tool is still writing it, and each file is 0600.

#include <string>

namespace qemu {

// Makes `dir` a folder of mode 0700: creates it, or narrows the mode of
// the folder that is already there (a link is not followed). 0, or
// ERR_MKDIR with errno set.
int make_owner_only_dir(const std::string& dir);

// Narrows a regular file at `path` to 0600 (a link is not followed);
// anything else, and a missing file, is left alone. 0, or -1 with errno
// set.
int make_owner_only_file(const std::string& path);

// Replaces `path` with `text` through a temporary file beside it that is
// created 0600 (so the text is never readable by others, not even for a
// moment), synced and renamed over `path`. 0, or -1 with errno set; the
// old file is then intact and no temporary file remains.
int write_owner_only_file(const std::string& path, const std::string& text);

// Both of the above over the VM folder: the folder and its Logs folder
// 0700, each regular file directly in either 0600.
void make_vm_folder_owner_only(const std::string& dir);

}  // namespace qemu

#endif
