// The shared folder's export: the security model the slot's file system
// supports, and the option that carries it.

#include "qemu_share.h"

#include <sys/xattr.h>

#include <cerrno>

namespace qemu {

namespace {

constexpr const char* PROBE_ATTRIBUTE = "user.corvane.share-probe";

}  // namespace

std::string share_security_model(const std::string& dir) {
    // Any failure of the probe (no such attributes here, a folder that
    // cannot be probed) picks mapped-file, which keeps the guest's metadata
    // off the host on every file system.
    if (setxattr(dir.c_str(), PROBE_ATTRIBUTE, "1", 1, 0) == 0) {
        (void)removexattr(dir.c_str(), PROBE_ATTRIBUTE);
        return "mapped-xattr";
    }
    return "mapped-file";
}

std::string share_fsdev_option(const std::string& dir, const std::string& security_model) {
    std::string path;
    for (char c : dir) {
        path += c;
        if (c == ',') path += ',';
    }
    // fmode and dmode are the host modes of what the guest creates: owner
    // only, whatever mode the guest asks for.
    return "local,id=shared0,security_model=" + security_model +
           ",fmode=0600,dmode=0700,path=" + path;
}

}  // namespace qemu
