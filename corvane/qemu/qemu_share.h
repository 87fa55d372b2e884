#ifndef CORVANE_QEMU_QEMU_SHARE_H
#define CORVANE_QEMU_QEMU_SHARE_H

// The export of the slot's "shared" folder to the guest over virtio 9p.
// The guest is untrusted, so what it does in the share must not become an
// owner, a mode, a device or a link on the host that another program
// follows or runs. The share is exported with a mapped security model:
// QEMU creates every file on the host as a plain file (0600) or folder
// (0700) of the wrapper's own user and keeps the owner, mode and type the
// guest asked for as metadata of its own. A guest's `chmod 4755`, `chown
// root`, `mknod` or `ln -s` thus changes only what the guest sees; on the
// host the file stays a plain file of the wrapper's user that no one else
// can read. The metadata lives in extended attributes where the slot's
// file system takes them (mapped-xattr), else in hidden files beside the
// guest's (mapped-file), which works on any file system.

#include <string>

namespace qemu {

// "mapped-xattr" when `dir` takes user extended attributes (probed by
// setting and removing one on the folder itself), else "mapped-file".
std::string share_security_model(const std::string& dir);

// The -fsdev value that exports `dir` under `security_model`, with a
// comma in the path written twice as QEMU's option syntax needs.
std::string share_fsdev_option(const std::string& dir, const std::string& security_model);

}  // namespace qemu

#endif
