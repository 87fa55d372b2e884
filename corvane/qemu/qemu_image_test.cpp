// The disk image's format from its name and header: small hand-made
// headers for each rule, the real image tool's files where it is
// installed, and the controller refusing an image before it makes anything.

#include "qemu/qemu_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "command_runner.h"
#include "error_numbers.h"
#include "fake_executor.h"
#include "qemu/qemu_vm.h"
#include "test_support.h"

using test_support::contains;
using test_support::TempSlot;

namespace {

void put_be32(std::string& h, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_be64(std::string& h, size_t at, uint64_t v) {
    put_be32(h, at, static_cast<uint32_t>(v >> 32));
    put_be32(h, at + 4, static_cast<uint32_t>(v));
}
void put_le32(std::string& h, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) h[at + i] = static_cast<char>(v >> (8 * i));
}

// A qcow2 header of `version` (the v3 part 104 bytes long), padded to 512.
std::string qcow2(uint32_t version) {
    std::string h(512, '\0');
    h.replace(0, 4, "QFI\xfb", 4);
    put_be32(h, 4, version);
    put_be32(h, 20, 16);  // 64 KiB clusters
    if (version == 3) put_be32(h, 100, 104);
    return h;
}
std::string qcow2_with_backing(const std::string& file) {
    std::string h = qcow2(2);
    put_be64(h, 8, 200);
    put_be32(h, 16, static_cast<uint32_t>(file.size()));
    h.replace(200, file.size(), file);
    return h;
}
std::string qcow2_with_data_file(const std::string& file) {
    std::string h = qcow2(3);
    put_be64(h, 72, 1u << 2);
    // An unrelated extension first, then the data file's, then the end.
    put_be32(h, 104, 0x6803f857);
    put_be32(h, 108, 3);
    put_be32(h, 120, 0x44415441);
    put_be32(h, 124, static_cast<uint32_t>(file.size()));
    h.replace(128, file.size(), file);
    return h;
}
std::string vdi(uint32_t type) {
    std::string h(512, '\0');
    put_le32(h, 0x40, 0xbeda107f);
    put_le32(h, 0x44, 0x00010001);
    put_le32(h, 0x4c, type);
    return h;
}

const std::string RAW(4096, '\x5a');

}  // namespace

TEST(QemuImage, FormatFromNameAndHeader) {
    struct CASE {
        const char* name;
        std::string header;
        const char* format;  // nullptr: refused
        const char* said;    // in the refusal
    };
    const CASE cases[] = {
        {"vm_image.vdi", vdi(1), "vdi", ""},
        {"vm_cache.VDI", vdi(2), "vdi", ""},
        {"disk.qcow2", qcow2(2), "qcow2", ""},
        {"disk.qcow2", qcow2(3), "qcow2", ""},
        {"disk.img", RAW, "raw", ""},
        {"disk.raw", std::string(), "raw", ""},
        // A name that says nothing leaves the header to decide.
        {"disk.bin", qcow2(3), "qcow2", ""},
        {"disk", RAW, "raw", ""},
        // A name that disagrees with the header.
        {"vm_image.vdi", qcow2(3), nullptr,
         "vm_image.vdi is named as a vdi image but holds a qcow2"},
        {"vm_image.vdi", RAW, nullptr, "holds no vdi header"},
        {"vm_image.vdi", std::string(100, '\0'), nullptr, "holds no vdi header"},
        {"disk.img", vdi(1), nullptr, "named as a raw image but holds a vdi image"},
        {"disk.qcow2", std::string("# Disk DescriptorFile\n"), nullptr, "holds a vmdk image"},
        // Formats that are not taken, named for what they are.
        {"disk.vmdk", std::string("KDMV") + std::string(508, '\0'), nullptr,
         "is a vmdk image, which is not supported"},
        {"disk.bin", std::string("vhdxfile") + std::string(504, '\0'), nullptr, "is a vhdx image"},
        // Images that read other files, and damaged ones.
        {"disk.qcow2", qcow2_with_backing("/etc/shadow"), nullptr,
         "has a backing file '/etc/shadow'"},
        {"vm_image.vdi", qcow2_with_backing("/etc/shadow"), nullptr, "holds a qcow2 image"},
        {"disk.qcow2", qcow2_with_backing("/home/x/\x1b[2J"), nullptr,
         "backing file '/home/x/\\x1b[2J'"},
        {"disk.qcow2", qcow2_with_data_file("/srv/other.raw"), nullptr,
         "has an external data file '/srv/other.raw'"},
        {"disk.qcow2", qcow2(2).substr(0, 40), nullptr, "has a damaged qcow2 header"},
        {"disk.qcow2", qcow2(3).substr(0, 90), nullptr, "has a damaged qcow2 header"},
        {"disk.qcow2", qcow2(1), nullptr, "qcow image of version 1"},
        {"vm_image.vdi", vdi(4), nullptr, "VDI image of type 4 (one that reads a parent image)"},
    };
    for (const CASE& c : cases) {
        const qemu::IMAGE_FORMAT f = qemu::decide_image_format(c.name, c.header);
        if (c.format) {
            EXPECT_TRUE(f.ok) << c.name << ": " << f.error;
            EXPECT_EQ(f.format, c.format) << c.name;
        } else {
            EXPECT_FALSE(f.ok) << c.name << " taken as " << f.format;
            EXPECT_TRUE(contains(f.error, c.said)) << c.name << ": " << f.error;
        }
    }
    // A backing file's name beyond what was read is still refused.
    std::string far = qcow2(2);
    put_be64(far, 8, 1u << 30);
    put_be32(far, 16, 10);
    EXPECT_FALSE(qemu::decide_image_format("d.qcow2", far).ok);
}

// The image tool's own files: what it writes is read as it means it.
TEST(QemuImage, ImagesMadeByTheImageTool) {
    if (!qemu::program_available(qemu::image_tool_program())) {
        GTEST_SKIP() << "qemu-img is not installed";
    }
    TempSlot slot("qemu_image");
    auto make = [](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {qemu::image_tool_program(), "create", "-q"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        COMMAND_OUTCOME o = SPAWN_EXECUTOR().execute(argv, out, 30);
        EXPECT_EQ(o.wait_status, 0) << out;
    };
    make({"-f", "raw", "base.raw", "1M"});
    make({"-f", "vdi", "plain.vdi", "1M"});
    make({"-f", "qcow2", "plain.qcow2", "1M"});
    make({"-f", "qcow2", "-b", "base.raw", "-F", "raw", "backed.qcow2"});
    make({"-f", "qcow2", "-o", "data_file=data.raw", "external.qcow2", "1M"});

    EXPECT_EQ(qemu::check_disk_image("plain.vdi", "plain.vdi").format, "vdi");
    EXPECT_EQ(qemu::check_disk_image("plain.qcow2", "plain.qcow2").format, "qcow2");
    const qemu::IMAGE_FORMAT backed = qemu::check_disk_image("backed.qcow2", "backed.qcow2");
    EXPECT_FALSE(backed.ok);
    EXPECT_TRUE(contains(backed.error, "backing file 'base.raw'")) << backed.error;
    const qemu::IMAGE_FORMAT external = qemu::check_disk_image("external.qcow2", "external.qcow2");
    EXPECT_FALSE(external.ok);
    EXPECT_TRUE(contains(external.error, "external data file 'data.raw'")) << external.error;
    const qemu::IMAGE_FORMAT missing = qemu::check_disk_image("none.vdi", "none.vdi");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(contains(missing.error, "none.vdi cannot be read")) << missing.error;
}

// A refused image ends the creation before anything is made or run.
TEST(QemuImage, CreationRefusesABackedImageBeforeMakingAnything) {
    TempSlot slot("qemu_image_create");
    const std::string secret = "/var/lib/secret.img";
    test_support::write_file("vm_image.vdi", qcow2_with_backing(secret));
    test_support::FakeExecutor fake;
    test_support::FakeExecutorScope scope(fake);
    qemu::VBOX_VM vm;
    vm.vm_master_name = "tavro_imagetest";
    vm.image_filename = "vm_image.vdi";
    vm.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_0.img";
    test_support::StderrCapture log;
    EXPECT_EQ(vm.create_vm(), ERR_BAD_FORMAT);
    const std::string text = log.text();
    EXPECT_TRUE(contains(text,
                         "ERROR: The disk image vm_image.vdi is named as a vdi image but "
                         "holds a qcow2 image."))
        << text;
    EXPECT_TRUE(fake.calls.empty()) << fake.calls.front();
    struct stat st;
    EXPECT_NE(stat("tavro_imagetest", &st), 0);
    EXPECT_NE(stat("vm_floppy_0.img", &st), 0);

    // Named for what it is, the same image is refused for its backing file.
    vm.image_filename = "vm_image.qcow2";
    test_support::write_file("vm_image.qcow2", qcow2_with_backing(secret));
    test_support::StderrCapture log2;
    EXPECT_EQ(vm.create_vm(), ERR_BAD_FORMAT);
    EXPECT_TRUE(contains(log2.text(), "has a backing file '/var/lib/secret.img'"));
    EXPECT_TRUE(fake.calls.empty());
    EXPECT_NE(stat("tavro_imagetest", &st), 0);
}
