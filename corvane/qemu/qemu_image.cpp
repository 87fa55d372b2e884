// qemu::decide_image_format: a disk image's format from its name and its
// header, and the refusal of images that read other files.

#include "qemu_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "str_util.h"

namespace qemu {

namespace {

uint32_t be32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
uint64_t be64(const std::string& b, size_t at) {
    return (static_cast<uint64_t>(be32(b, at)) << 32) | be32(b, at + 4);
}
uint32_t le32(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}
bool starts_with(const std::string& b, size_t at, const char* magic, size_t length) {
    return b.size() >= at + length && b.compare(at, length, magic, length) == 0;
}

// Headers by their magic. Only the first three are accepted; the others
// are named so that the refusal says what the file is.
constexpr uint32_t kVdiSignature = 0xbeda107f;  // little-endian at 0x40
constexpr uint32_t kVdiTypeDynamic = 1, kVdiTypeStatic = 2;
struct MAGIC {
    const char* format;
    size_t offset;
    const char* bytes;
    size_t length;
};
const MAGIC kMagics[] = {
    {"qcow2", 0, "QFI\xfb", 4},
    {"vmdk", 0, "KDMV", 4},
    {"vmdk", 0, "COWD", 4},
    {"vmdk", 0, "# Disk DescriptorFile", 21},
    {"vhdx", 0, "vhdxfile", 8},
    {"vpc", 0, "conectix", 8},
    {"qed", 0, "QED\0", 4},
    {"luks", 0, "LUKS\xba\xbe", 6},
    {"parallels", 0, "WithoutFreeSpace", 16},
    {"parallels", 0, "WithouFreSpacExt", 16},
    {"bochs", 0, "Bochs Virtual HD Image", 22},
    {"cloop", 0, "#!/bin/sh\n#V2.0 Format\n", 23},
};

struct NAMED_FORMAT {
    const char* extension;
    const char* format;
};
const NAMED_FORMAT kExtensions[] = {
    {"vdi", "vdi"},   {"qcow2", "qcow2"}, {"img", "raw"}, {"raw", "raw"},
    {"vmdk", "vmdk"}, {"vhdx", "vhdx"},   {"vhd", "vpc"}, {"qed", "qed"},
};

bool accepted(const std::string& format) {
    return format == "vdi" || format == "qcow2" || format == "raw";
}

IMAGE_FORMAT refused(const std::string& name, const std::string& why) {
    IMAGE_FORMAT r;
    r.error = "The disk image " + log_escaped(name) + " " + why;
    return r;
}

// A qcow2 header extension that names the external data file.
constexpr uint32_t kQcow2DataFileExtension = 0x44415441;
constexpr uint64_t kQcow2IncompatibleDataFile = 1u << 2;

// The text at [offset, offset + length) of the header, or a note that it
// lies beyond what was read.
std::string name_at(const std::string& header, uint64_t offset, uint64_t length) {
    if (offset > header.size() || length > header.size() - offset) {
        return "(its name lies beyond the header)";
    }
    return "'" + log_escaped(header.substr(offset, length)) + "'";
}

IMAGE_FORMAT check_qcow2(const std::string& name, const std::string& h) {
    if (h.size() < 72) return refused(name, "has a damaged qcow2 header.");
    const uint32_t version = be32(h, 4);
    if (version != 2 && version != 3) {
        return refused(name, "is a qcow image of version " + std::to_string(version) +
                                 ", which is not supported.");
    }
    const uint64_t backing_offset = be64(h, 8);
    if (backing_offset != 0) {
        return refused(name, "has a backing file " + name_at(h, backing_offset, be32(h, 16)) +
                                 ": images that read other files are refused.");
    }
    if (version == 3) {
        if (h.size() < 104) return refused(name, "has a damaged qcow2 header.");
        if (be64(h, 72) & kQcow2IncompatibleDataFile) {
            std::string file = "(unnamed)";
            // The header extensions follow the header: type, length, data
            // padded to 8 bytes, up to a type of 0.
            for (uint64_t at = be32(h, 100); at + 8 <= h.size();) {
                const uint32_t type = be32(h, at), length = be32(h, at + 4);
                if (type == 0) break;
                if (type == kQcow2DataFileExtension) {
                    file = name_at(h, at + 8, length);
                    break;
                }
                at += 8 + ((static_cast<uint64_t>(length) + 7) & ~static_cast<uint64_t>(7));
            }
            return refused(name, "has an external data file " + file +
                                     ": images that read other files are refused.");
        }
    }
    IMAGE_FORMAT r;
    r.ok = true;
    r.format = "qcow2";
    return r;
}

IMAGE_FORMAT check_vdi(const std::string& name, const std::string& h) {
    if (h.size() < 0x50) return refused(name, "has a damaged VDI header.");
    const uint32_t type = le32(h, 0x4c);
    if (type != kVdiTypeDynamic && type != kVdiTypeStatic) {
        // Differencing and undo images read their parent image.
        return refused(name, "is a VDI image of type " + std::to_string(type) +
                                 " (one that reads a parent image), which is refused.");
    }
    IMAGE_FORMAT r;
    r.ok = true;
    r.format = "vdi";
    return r;
}

}  // namespace

std::string format_of_name(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string();
    std::string extension = base.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const NAMED_FORMAT& e : kExtensions) {
        if (extension == e.extension) return e.format;
    }
    return std::string();
}

std::string format_of_header(const std::string& header) {
    if (header.size() >= 0x44 && le32(header, 0x40) == kVdiSignature) return "vdi";
    for (const MAGIC& m : kMagics) {
        if (starts_with(header, m.offset, m.bytes, m.length)) return m.format;
    }
    return "raw";
}

IMAGE_FORMAT decide_image_format(const std::string& name, const std::string& header) {
    const std::string named = format_of_name(name);
    const std::string found = format_of_header(header);
    if (!named.empty() && named != found) {
        if (found == "raw") {
            return refused(name,
                           "is named as a " + named + " image but holds no " + named + " header.");
        }
        return refused(name, "is named as a " + named + " image but holds a " + found + " image.");
    }
    if (!accepted(found)) {
        return refused(name, "is a " + found + " image, which is not supported under QEMU.");
    }
    if (found == "qcow2") return check_qcow2(name, header);
    if (found == "vdi") return check_vdi(name, header);
    IMAGE_FORMAT r;
    r.ok = true;
    r.format = found;
    return r;
}

IMAGE_FORMAT check_disk_image(const std::string& path, const std::string& name) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refused(name, std::string("cannot be read: ") + strerror(errno) + ".");
    std::string header(kHeaderBytes, '\0');
    size_t got = 0;
    while (got < header.size()) {
        const ssize_t n = read(fd, &header[got], header.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            return refused(name, std::string("cannot be read: ") + strerror(error) + ".");
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    header.resize(got);
    return decide_image_format(name, header);
}

}  // namespace qemu
