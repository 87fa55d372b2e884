// qemu::VBOX_VM: the emulator's command line, from the definition.

#include "qemu_vm.h"

#include <fcntl.h>
#include <linux/kvm.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api.h"
#include "app_ipc.h"
#include "command_runner.h"
#include "error_numbers.h"
#include "filesys.h"
#include "network.h"
#include "procinfo.h"
#include "qemu_console.h"
#include "qemu_internal.h"
#include "qemu_share.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

namespace {

// A comma inside a QEMU option value is written twice.
std::string option_value(const std::string& text) {
    // "a,b" becomes "a,,b"; with a single comma QEMU would read "b" as the next option.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

}  // namespace

// Builds the argument vector from the definition, one element per argument and the program first.
// Because of -nodefaults, each drive, network card and console the guest has must be added here;
// an optional part whose key is missing or of the wrong type is left out.
std::vector<std::string> VBOX_VM::launch_arguments(const json& def) const {
    std::vector<std::string> a = {emulator_program()};
    auto add = [&a](std::initializer_list<std::string> items) {
        for (const std::string& s : items) a.push_back(s);
    };
    auto text = [&def](const char* key) {
        return def.contains(key) && def[key].is_string() ? def[key].get<std::string>()
                                                         : std::string();
    };
    // A missing key or a value that is not an integer gives the fallback, so an empty definition
    // asks for 256 MB and one processor.
    auto number = [&def](const char* key, int fallback) {
        return def.contains(key) && def[key].is_number_integer() ? def[key].get<int>() : fallback;
    };
    const std::string dir = text("dir");
    // The pid file is a plain argument, not an option list, so its commas are not doubled.
    // wait=off lets QEMU start before anyone connects to the control socket, and -no-shutdown
    // keeps the process there after the guest powers off, so its state can still be asked for.
    add({"-name", option_value(text("name")), "-machine", use_kvm ? "pc,accel=kvm" : "pc,accel=tcg",
         "-m", std::to_string(number("memory_mb", 256)), "-smp", std::to_string(number("cpus", 1)),
         "-nodefaults", "-no-user-config", "-display", "none", "-vga", "std", "-no-shutdown",
         "-daemonize", "-pidfile", dir + "/qemu.pid", "-chardev",
         "socket,id=qmp0,path=" + option_value(text("socket")) + ",server=on,wait=off", "-mon",
         "chardev=qmp0,mode=control",
         // A guest's kernel panic stops it in the state guest-panicked,
         // which supervision reads as a crash.
         "-device", "pvpanic", "-action", "panic=pause",
         // The console stays in a ring in QEMU's memory, drained each poll
         // (qemu_console.h): nothing the guest prints grows a file.
         "-chardev", "ringbuf,id=serial0,size=" + std::to_string(CONSOLE_RING_BYTES), "-serial",
         "chardev:serial0"});
    // One counter for the CD and the disks, lowest first: with an ISO and two disks they get 0, 1
    // and 2; without the ISO the first disk gets 0.
    int boot = 0;
    if (!text("iso").empty()) {
        add({"-blockdev",
             "driver=file,node-name=cd0-file,read-only=on,filename=" + option_value(text("iso")),
             "-blockdev", "driver=raw,node-name=cd0,read-only=on,file=cd0-file", "-device",
             "ide-cd,drive=cd0,bootindex=" + std::to_string(boot++)});
    }
    if (def.contains("disks") && def["disks"].is_array()) {
        for (const json& d : def["disks"]) {
            // A row without both keys is skipped before boot++ runs, so it leaves no gap in the
            // boot order.
            if (!d.contains("node") || !d.contains("file")) continue;
            const std::string node = d["node"];
            const std::string file = d["file"];
            add({"-blockdev",
                 "driver=file,node-name=" + node + "-file,filename=" + option_value(file),
                 "-blockdev", "driver=qcow2,node-name=" + node + ",file=" + node + "-file",
                 "-device",
                 "virtio-blk-pci,drive=" + node + ",bootindex=" + std::to_string(boot++)});
        }
    }
    // The floppy gets no bootindex and so takes no place in the order above.
    if (!text("floppy").empty()) {
        add({"-blockdev",
             "driver=file,node-name=floppy0-file,filename=" + option_value(text("floppy")),
             "-blockdev", "driver=raw,node-name=floppy0,file=floppy0-file", "-device",
             "floppy,unit=0,drive=floppy0"});
    }
    std::string netdev = "user,id=net0";
    // Anything but a literal true, including a missing key, restricts the guest's network. The
    // forwards added below still work then, as restrict does not affect explicit forwarding rules.
    if (!(def.contains("network") && def["network"].is_boolean() && def["network"].get<bool>())) {
        netdev += ",restrict=on";
    }
    if (def.contains("forwards") && def["forwards"].is_array()) {
        for (const json& f : def["forwards"]) {
            if (!f.contains("host") || !f.contains("guest")) continue;
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(f["host"].get<int>()) +
                      "-:" + std::to_string(f["guest"].get<int>());
        }
    }
    // The forwards are part of this one argument, so it can be added only after the loop has
    // finished.
    add({"-netdev", netdev, "-device", "virtio-net-pci,netdev=net0"});
    if (!text("shared").empty()) {
        // The guest mounts the folder by the tag "shared"; the fsdev id in the device must match
        // the one in the option that share_fsdev_option builds.
        const std::string shared = text("shared");
        add({"-fsdev", share_fsdev_option(shared, share_security_model(shared)), "-device",
             "virtio-9p-pci,fsdev=shared0,mount_tag=shared"});
    }
    int vnc = number("vnc_port", 0);
    // VNC takes a display number, not a port: 5901 becomes display 1. A port below 5900, the
    // fallback 0 included, means no viewer.
    if (vnc >= 5900) {
        // Refuses every viewer until start() sets the password.
        add({"-vnc", "127.0.0.1:" + std::to_string(vnc - 5900) + ",password=on"});
    }
    return a;
}

}  // namespace qemu
