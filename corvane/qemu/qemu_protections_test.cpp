// What keeps a QEMU guest from reaching the host's other users: the share's
// security model, owner-only modes, the remote desktop's password, and the
// bounded console on disk. The helpers on their own, then the controller
// against a real QEMU (skipped where QEMU is not installed).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_runner.h"
#include "qemu/qemu_console.h"
#include "qemu/qemu_file_modes.h"
#include "qemu/qemu_remote_desktop.h"
#include "qemu/qemu_share.h"
#include "qemu/qemu_vm.h"
#include "test_support.h"

using test_support::contains;
using test_support::read_file;
using test_support::TempSlot;
using test_support::write_file;

namespace {

// The entry itself is judged, not what it links to. A failed lstat gives 01000000, a bit outside
// the 07777 mask, so a missing path can never pass for one with the expected mode.
unsigned mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 01000000;
}

// Sets the process's file-creation mask for a scope.
class ScopedUmask {
public:
    // umask() sets the new mask and returns the old one, so a single call does both. The mask
    // belongs to the whole process, so the destructor has to put it back for the tests that
    // follow.
    explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
    ~ScopedUmask() { umask(saved_); }

private:
    mode_t saved_;
};

TEST(QemuShare, ExportsUnderAMappedModelWithOwnerOnlyHostModes) {
    TempSlot slot("qemu_share");
    ASSERT_TRUE(slot.ok());
    ASSERT_EQ(mkdir("shared", 0755), 0);
    // A folder that cannot be probed gets the model that works everywhere.
    EXPECT_EQ(qemu::share_security_model("missing"), "mapped-file");
    // Either model is right here, since the answer depends on the file system under the slot. The
    // check only rules out a third value.
    const std::string model = qemu::share_security_model("shared");
    EXPECT_TRUE(model == "mapped-xattr" || model == "mapped-file") << model;
    // The probe leaves nothing behind.
    char names[256];
    EXPECT_EQ(listxattr("shared", names, sizeof names), model == "mapped-xattr" ? 0 : -1);

    // The comma in the folder's name comes out doubled, "/slot,a/shared" as "/slot,,a/shared". A
    // single one would end the path there and start a new option.
    EXPECT_EQ(qemu::share_fsdev_option("/slot,a/shared", "mapped-xattr"),
              "local,id=shared0,security_model=mapped-xattr,fmode=0600,dmode=0700,"
              "path=/slot,,a/shared");
}

TEST(QemuFileModes, NarrowsToTheOwnerWithoutFollowingLinks) {
    TempSlot slot("qemu_modes");
    ASSERT_TRUE(slot.ok());
    // Under 022 the folders made here really are 0755 and the plain files 0644. Both are open to
    // others, so the narrowing below has something to change and the untouched modes can be told
    // apart.
    ScopedUmask mask(022);
    ASSERT_EQ(mkdir("vm", 0755), 0);
    ASSERT_EQ(mkdir("vm/Logs", 0755), 0);
    write_file("vm/disk.qcow2", "memory");
    write_file("vm/Logs/console.log", "console");
    write_file("outside", "not the VM's");
    ASSERT_EQ(mkdir("outside_dir", 0755), 0);
    // The target is resolved from inside "vm", so this link leads to "outside" beside the folder.
    // The second link stands for the other case, a link handed over as the folder itself.
    ASSERT_EQ(symlink("../outside", "vm/link"), 0);
    ASSERT_EQ(symlink("outside_dir", "linked_dir"), 0);

    qemu::make_vm_folder_owner_only("vm");
    for (const char* path : {"vm", "vm/Logs"}) EXPECT_EQ(mode_of(path), 0700u) << path;
    for (const char* path : {"vm/disk.qcow2", "vm/Logs/console.log"}) {
        EXPECT_EQ(mode_of(path), 0600u) << path;
    }
    EXPECT_EQ(mode_of("outside"), 0644u) << "a link in the VM folder was followed";

    // A link given as the folder is an error, and its target keeps 0755. A folder that is not
    // there yet is made with 0700, while a missing file counts as success, as there is nothing to
    // narrow.
    EXPECT_NE(qemu::make_owner_only_dir("linked_dir"), 0);
    EXPECT_EQ(mode_of("outside_dir"), 0755u);
    EXPECT_EQ(qemu::make_owner_only_dir("new_dir"), 0);
    EXPECT_EQ(mode_of("new_dir"), 0700u);
    EXPECT_EQ(qemu::make_owner_only_file("missing"), 0);
}

TEST(QemuFileModes, OwnerOnlyWriteReplacesWholeWhateverTheUmask) {
    TempSlot slot("qemu_write");
    ASSERT_TRUE(slot.ok());
    // A mask of 0 takes no bits away, so the 0600 checked below must come from the function itself
    // and not from the process's settings.
    ScopedUmask mask(0);
    write_file("file.xml", "old");
    // The old file is open to everyone. Its mode must not carry over to the new content.
    ASSERT_EQ(chmod("file.xml", 0666), 0);
    ASSERT_EQ(qemu::write_owner_only_file("file.xml", "new"), 0);
    EXPECT_EQ(read_file("file.xml"), "new");
    EXPECT_EQ(mode_of("file.xml"), 0600u);
    // No temporary name may remain after a success, and a write into a folder that does not exist
    // has to report an error.
    EXPECT_NE(access("file.xml.tmp", F_OK), 0);
    EXPECT_NE(qemu::write_owner_only_file("no_dir/file.xml", "x"), 0);
}

TEST(QemuRemoteDesktop, PasswordsAreFreshAndHiddenFromTheTrace) {
    const std::string a = qemu::new_remote_desktop_password();
    const std::string b = qemu::new_remote_desktop_password();
    ASSERT_EQ(a.size(), qemu::REMOTE_DESKTOP_PASSWORD_LENGTH);
    // Two draws of 8 from 62 characters agree by chance about once in 2 x 10^14 times, so equal
    // values mean that the source is not random.
    EXPECT_NE(a, b);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return isalnum(c) != 0; })) << a;

    EXPECT_EQ(qemu::remote_desktop_file_text(5901, "Ab3"),
              "<remote_desktop>\n  <host_port>5901</host_port>\n  <password>Ab3</password>\n"
              "</remote_desktop>\n");
    // The cases are a plain value, two members on one line (one with a space after the colon and
    // an escaped quote inside), a line without a password, which stays as it is, and a value that
    // never closes, which is hidden to the end of the text.
    const struct {
        const char* line;
        const char* traced;
    } cases[] = {
        {R"j({"execute":"change-vnc-password","arguments":{"password":"s3cret"}})j",
         R"j({"execute":"change-vnc-password","arguments":{"password":"(hidden)"}})j"},
        {R"j({"password": "a\"b", "password":"c"})j",
         R"j({"password": "(hidden)", "password":"(hidden)"})j"},
        {R"j({"execute":"query-status"})j", R"j({"execute":"query-status"})j"},
        {R"j({"password":"unended)j", R"j({"password":"(hidden)")j"},
    };
    for (const auto& c : cases) EXPECT_EQ(qemu::hide_passwords(c.line), c.traced) << c.line;
}

TEST(QemuConsole, DecodesBase64) {
    // Four characters carry 24 bits, so "TWFu" gives three bytes. Missing padding is accepted
    // ("TWE"), but a lone "T" holds only 6 bits and makes no byte. Foreign characters, a line
    // break and surplus padding are refused.
    const struct {
        const char* text;
        bool ok;
        const char* bytes;
    } cases[] = {
        {"", true, ""},      {"TWFu", true, "Man"}, {"TWE=", true, "Ma"}, {"TWE", true, "Ma"},
        {"TQ==", true, "M"}, {"T", false, ""},      {"TW@=", false, ""},  {"TWFu\n", false, ""},
        {"====", false, ""}, {"TQ===", false, ""},
    };
    for (const auto& c : cases) {
        std::string bytes;
        EXPECT_EQ(qemu::base64_decode(c.text, bytes), c.ok) << c.text;
        // The output is compared only after a success. Nothing is required of it when the text is
        // refused.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    std::string bytes;
    ASSERT_TRUE(qemu::base64_decode("AP8KGw==", bytes));
    // The length is given because the first byte is zero, and a string built from the bare literal
    // would end there and be empty.
    EXPECT_EQ(bytes, std::string("\x00\xff\n\x1b", 4));
}

TEST(QemuConsole, TheFilesOnDiskAreARingOfTheDocumentedSize) {
    TempSlot slot("qemu_console");
    ASSERT_TRUE(slot.ok());
    ScopedUmask mask(0);
    // The ring is two files, the current one and the older ".1", and neither is meant to outgrow
    // half of the total.
    constexpr size_t HALF = qemu::CONSOLE_FILE_BYTES / 2;
    const std::string piece(100 * 1024, 'a');
    long long largest = 0;
    // Forty pieces of 100 KiB make 4,096,000 bytes. The last character of each is its number
    // modulo 10, which shows later which piece came last.
    for (int i = 0; i < 40; i++) {
        std::string p = piece;
        p.back() = static_cast<char>('0' + i % 10);
        ASSERT_EQ(qemu::append_to_console_file("console.log", p), 0);
        struct stat a, b;
        // A file that does not exist counts as 0, as ".1" does until the current file is first
        // moved aside.
        long long sum = (stat("console.log", &a) == 0 ? a.st_size : 0) +
                        (stat("console.log.1", &b) == 0 ? b.st_size : 0);
        largest = std::max(largest, sum);
    }
    // The upper bound is the promised limit. The lower one shows that the older file was really
    // kept, since a single half could not exceed it.
    EXPECT_LE(largest, qemu::CONSOLE_FILE_BYTES);
    EXPECT_GT(largest, qemu::CONSOLE_FILE_BYTES / 2);
    // The latest text is kept, and nothing but the owner reads it.
    const std::string current = read_file("console.log");
    // The last piece has i = 39, and 39 % 10 = 9.
    EXPECT_EQ(current.back(), '9');
    EXPECT_EQ(mode_of("console.log"), 0600u);
    EXPECT_EQ(mode_of("console.log.1"), 0600u);

    // A piece larger than half the ring keeps only its end.
    std::string big(3 * HALF, 'b');
    big.replace(big.size() - 3, 3, "end");
    ASSERT_EQ(qemu::append_to_console_file("console.log", big), 0);
    // The old current file has moved to ".1" whole, and the new one holds exactly half of the
    // ring. Reading from HALF - 3 gives "end" only if the file stops at HALF, so this also proves
    // that the tail was kept and not the start.
    EXPECT_EQ(read_file("console.log").size() + read_file("console.log.1").size(),
              HALF + current.size());
    EXPECT_EQ(read_file("console.log").substr(HALF - 3), "end");

    // A link in its place is not followed.
    qemu::remove_console_files("console.log");
    EXPECT_NE(access("console.log.1", F_OK), 0);
    write_file("elsewhere", "kept");
    ASSERT_EQ(symlink("elsewhere", "console.log"), 0);
    // The append has to fail, and the link's target must keep its text. Otherwise guest output
    // could be written into another file.
    EXPECT_NE(qemu::append_to_console_file("console.log", "guest"), 0);
    EXPECT_EQ(read_file("elsewhere"), "kept");
}

// Both programs are needed, the image tool to make the disk and the emulator to run it.
bool have_qemu() {
    return qemu::program_available(qemu::emulator_program()) &&
           qemu::program_available(qemu::image_tool_program());
}

// The security types that the RFB server at `port` offers.
std::string rfb_security_types(int port) {
    // The handshake goes in turns: the server sends a 12-byte version, the client answers with its
    // own, then the server sends a count and that many type bytes. If a step fails the result is
    // empty, which no test here expects.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv = {5, 0};
    // A server that accepts but stays silent fails the read after 5 seconds instead of hanging the
    // test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string types;
    char buf[64];
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        recv(fd, buf, 12, MSG_WAITALL) == 12 && send(fd, "RFB 003.008\n", 12, 0) == 12 &&
        recv(fd, buf, 1, MSG_WAITALL) == 1) {
        // The cast keeps a count above 127 from turning negative. A count of 0 is how the server
        // refuses the connection, and no types follow it.
        const int n = static_cast<unsigned char>(buf[0]);
        if (n > 0 && recv(fd, buf, static_cast<size_t>(n), MSG_WAITALL) == n) types.assign(buf, n);
    }
    close(fd);
    return types;
}

TEST(QemuVm, AStartedVmIsTheOwnersAloneAndItsDisplayAsksForThePassword) {
    if (!have_qemu()) GTEST_SKIP() << "qemu-system-x86_64 or qemu-img is not installed";
    TempSlot slot("qemu_protected");
    ASSERT_TRUE(slot.ok());
    ScopedUmask mask(022);
    // TCG is QEMU's software emulation, which works on hosts without KVM. It is set before the VM
    // object is initialized.
    setenv("CORVANE_QEMU_ACCEL", "tcg", 1);
    std::string out;
    // The disk is made as VDI, while the file list below names a qcow2 image in the VM's own
    // folder.
    SPAWN_EXECUTOR().execute(
        {qemu::image_tool_program(), "create", "-q", "-f", "vdi", "vm_image.vdi", "16M"}, out, 30);
    qemu::VBOX_VM vm;
    vm.vm_master_name = "tavro_protected";
    vm.vm_name = vm.vm_master_name;
    vm.image_filename = "vm_image.vdi";
    vm.vm_cpu_count = "1";
    vm.memory_size_mb = 64;
    vm.enable_remotedesktop = true;
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.create_vm(), 0);
    ASSERT_EQ(vm.start(), 0);

    std::vector<std::string> files = {"tavro_protected", "tavro_protected/Logs"};
    for (const char* name : {"vm_image.qcow2", "tavro_protected.qemu.json", "Logs/qemu.log"}) {
        files.push_back(std::string("tavro_protected/") + name);
    }
    // 077 picks the bits of the group and of others, so the owner's own bits may differ from file
    // to file.
    for (const std::string& f : files) {
        EXPECT_EQ(mode_of(f) & 077, 0u) << f << " is open to others";
    }
    EXPECT_EQ(mode_of("vbox_remote_desktop.xml"), 0600u);
    const std::string file = read_file("vbox_remote_desktop.xml");
    // 10 is the length of "<password>", so the text starts right after the tag and runs up to the
    // closing one.
    const size_t at = file.find("<password>") + 10;
    const std::string password = file.substr(at, file.find("</password>") - at);
    EXPECT_EQ(password.size(), qemu::REMOTE_DESKTOP_PASSWORD_LENGTH) << file;
    EXPECT_TRUE(contains(file, "<host_port>" + std::to_string(vm.rd_host_port) + "</host_port>"));
    // VNC authentication (2) only; never None (1).
    EXPECT_EQ(rfb_security_types(vm.rd_host_port), "\x02");
    // The command must appear in the trace. Without that, the missing password below would prove
    // nothing, as the exchange might simply not have been recorded.
    const std::string trace = read_file("vbox_trace.txt");
    EXPECT_TRUE(contains(trace, "change-vnc-password")) << trace.substr(0, 2000);
    EXPECT_FALSE(contains(trace, password));
    EXPECT_FALSE(contains(read_file("vbox_replay.txt"), password));

    ASSERT_EQ(vm.deregister_vm(true), 0);
}

}  // namespace
