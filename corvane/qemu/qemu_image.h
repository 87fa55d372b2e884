#ifndef CORVANE_QEMU_QEMU_IMAGE_H
#define CORVANE_QEMU_QEMU_IMAGE_H

// The format of a project's disk image, decided before the image tool
// reads it. The image is the project's, not the host's: its format is
// stated to the image tool, never guessed by it, and is decided from both
// the file's name and its header, so that a file that says one thing and
// is another is refused. An image that would make QEMU read another host
// file (a backing file, an external data file, a parent image) is refused
// too, naming that file, since its bytes would reach the guest's disk.
// Pure functions over bytes, apart from check_disk_image's reading.

#include <cstdint>
#include <string>

namespace qemu {

struct IMAGE_FORMAT {
    bool ok = false;
    std::string format;  // QEMU's driver name ("vdi", "qcow2", "raw") when ok
    std::string error;   // one line naming the image and the fault when not ok
};

// The format that a disk image's file name claims by its extension, in
// QEMU's driver names; empty when the extension names none.
std::string format_of_name(const std::string& name);

// The format that `header` (the file's first bytes, as many as it has up
// to kHeaderBytes) shows; "raw" when it carries no known header. Formats
// the wrapper does not accept are named too ("vmdk", "vhdx", ...).
std::string format_of_header(const std::string& header);

// Decides the format of the image `name` from its name and its first
// bytes, and refuses one that disagrees with its name, is of a format the
// wrapper does not take, or reads other files.
IMAGE_FORMAT decide_image_format(const std::string& name, const std::string& header);

// The same for the file at `path` (shown as `name`), reading its header.
IMAGE_FORMAT check_disk_image(const std::string& path, const std::string& name);

// How much of the file's start decides: a qcow2 header, its extensions and
// its backing file name lie in its first cluster (at most 2 MiB).
inline constexpr size_t kHeaderBytes = 2u << 20;

}  // namespace qemu

#endif
