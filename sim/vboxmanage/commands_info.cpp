// Queries: version, list, showvminfo, showhdinfo.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "commands.h"
#include "ostypes.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// Answers the queries about the host, the version, the machines and the media by printing text in
// the shape of VBoxManage output. The command functions at the end check their arguments, pick a
// listing and return the exit code, while the helpers before them write through c.out. Machines,
// media and snapshots come from the registry in c.store, and no function here assigns to their
// fields. The version is worked out anew for each call, so the listing of extension packs follows
// the same text that the version command prints. One listing may leave a trace on disk: the system
// properties create the Guest Additions ISO when it is absent.
long processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell. Falling back to 1 keeps the per-processor loop in
    // list_hostinfo printing at least one entry.
    return n > 0 ? n : 1;
}

// Takes the sysconf name of a page count, so that total and available memory share one
// calculation. The result is rounded down to whole megabytes: 4194304 pages of 4096 bytes give
// 16384.
long long memory_mb(int name) {
    long pages = sysconf(name);
    long size = sysconf(_SC_PAGESIZE);
    // A failed sysconf call returns -1. Without this fallback of 1024 MB the listing could show a
    // zero or negative size.
    if (pages <= 0 || size <= 0) return 1024;
    // The cast comes before the multiplication, so the byte count is computed in long long even
    // where long has 32 bits.
    return static_cast<long long>(pages) * size / (1024 * 1024);
}

// Mixes values read from the host (time, processor count, memory, kernel release) with fixed ones
// such as the speed and the processor features. The one count from processor_count fills all four
// count lines, so hardware threads are not told apart from cores.
void list_hostinfo(Call& c) {
    utsname u;
    // The structure is filled only when uname returns 0. On failure its release field is
    // uninitialised and must not be read.
    std::string release = uname(&u) == 0 ? u.release : "unknown";
    long cpus = processor_count();
    c.out.print("Host Information:\n\n");
    c.out.print("Host time: " + wall_stamp(wall_now()) + "\n");
    c.out.printf("Processor online count: %ld\n", cpus);
    c.out.printf("Processor count: %ld\n", cpus);
    c.out.printf("Processor online core count: %ld\n", cpus);
    c.out.printf("Processor core count: %ld\n", cpus);
    c.out.print("Processor supports HW virtualization: yes\n");
    c.out.print("Processor supports PAE: yes\n");
    c.out.print("Processor supports long mode: yes\n");
    c.out.print("Processor supports nested HW virtualization: yes\n");
    c.out.print("Processor supports unrestricted guest: yes\n");
    for (long i = 0; i < cpus; ++i) {
        c.out.printf("Processor#%ld speed: 2400 MHz\n", i);
        c.out.printf("Processor#%ld description: Simulated Processor\n", i);
    }
    c.out.printf("Memory size: %lld MByte\n", memory_mb(_SC_PHYS_PAGES));
#ifdef _SC_AVPHYS_PAGES
    // This sysconf name is an extension and not defined on every system. Where it is not, the line
    // is left out of the listing.
    c.out.printf("Memory available: %lld MByte\n", memory_mb(_SC_AVPHYS_PAGES));
#endif
    c.out.print("Operating system: Linux\n");
    c.out.print("Operating system version: " + release + "\n");
}

// The version the simulator plays: the first line of "sim-version.txt" in
// the home, or the default. A "--version" output rule changes only what that
// call prints; this file changes what every listing that depends on the
// version prints.
std::string simulated_version(Call& c) {
    std::string text;
    if (!read_file(c.store.home() + "/sim-version.txt", &text)) return kDefaultVersion;
    std::vector<std::string> lines = split_lines(text);
    // Only the first word of the first line counts, so "7.2.6 test" plays version 7.2.6. The empty
    // case hands back the empty line list itself, which has the same type as the word list and
    // leads to the default below.
    std::vector<std::string> words = lines.empty() ? lines : split_words(lines[0]);
    return words.empty() ? kDefaultVersion : words[0];
}

// major * 10000 + minor * 100 + release of a version such as "7.1.4r165100".
long version_number(const std::string& version) {
    int major = 0, minor = 0, release = 0;
    // The third number may be missing: "7.1" fills two fields, keeps release at 0 and gives 70100.
    // In "7.1.4r165100" the last %d stops at the "r", which gives 70104. With fewer than two
    // numbers the result is 0, which sorts before any real version.
    if (sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &release) < 2) return 0;
    // The order of the results matches the order of the versions only while minor and release stay
    // below 100. 7.2.6 becomes 70206, above 70100 for 7.1.0.
    return major * 10000L + minor * 100L + release;
}

// As the real tool lists its pack: named "Oracle VM VirtualBox Extension
// Pack" up to 7.0, "Oracle VirtualBox Extension Pack" from 7.1 on; the
// remote desktop module is gone from the pack of 7.2.6 on (an empty module
// line).
void list_extpacks(Call& c) {
    const std::string version = simulated_version(c);
    const long number = version_number(version);
    // Cuts the revision or a pre-release tag: "7.1.4r165100" becomes "7.1.4" and "7.1.0_BETA1"
    // becomes "7.1.0". With neither character present, find_first_of returns npos and substr
    // copies the whole text.
    const std::string pack_version = version.substr(0, version.find_first_of("r_"));
    const bool renamed = number >= 70100;
    // 7.2.5 gives 70205 and still has the module, 7.2.6 gives 70206 and has not. A version that
    // cannot be parsed counts as 0 and so gets the old pack name together with the module.
    const bool has_vrde = number < 70206;
    c.out.print("Extension Packs: 1\n");
    c.out.print(
        std::string("Pack no. 0:   ") +
        (renamed ? "Oracle VirtualBox Extension Pack" : "Oracle VM VirtualBox Extension Pack") +
        "\n");
    c.out.print("Version:      " + pack_version + "\n");
    c.out.print("Revision:     161095\n");
    c.out.print("Edition:      \n");
    // The same flag steers the description and the module line further down, so the two cannot
    // contradict each other.
    c.out.print(std::string("Description:  Host webcam, ") + (has_vrde ? "remote desktop, " : "") +
                "PXE boot ROM, disk encryption.\n");
    c.out.print(std::string("VRDE Module:  ") + (has_vrde ? "VBoxVRDP" : "") + "\n");
    c.out.print("Crypto Module: \n");
    c.out.print("Usable:       true\n");
    c.out.print("Why unusable: \n");
}

// Returns the ISO's path in the simulator's home. A file that is already there is left as it is.
std::string guest_additions_iso(Call& c) {
    std::string iso = c.store.home() + "/VBoxGuestAdditions.iso";
    // The path must name a file that can be attached.
    if (!path_exists(iso)) append_file(iso, "");
    return iso;
}

// Only the machine folder and the ISO path depend on the simulator's home; the other lines are
// fixed text. Asking for the ISO path is what may create that file.
void list_systemproperties(Call& c) {
    c.out.print("API version:                     7_0\n");
    c.out.print("Minimum guest RAM size:          4 Megabytes\n");
    c.out.print("Maximum guest RAM size:          2097152 Megabytes\n");
    c.out.print("Maximum guest CPU count:         64\n");
    c.out.print("Maximum Devices per SATA Port:   1\n");
    c.out.print("Maximum SATA Port count:         30\n");
    c.out.print("Default machine folder:          " + default_machine_folder(c.store) + "\n");
    c.out.print("VRDE auth library:               VBoxAuth\n");
    c.out.print("Default hard disk format:        VDI\n");
    c.out.print("Log history count:               3\n");
    c.out.print("Default Guest Additions ISO:     " + guest_additions_iso(c) + "\n");
}

// One block per type, as the real tool prints them; corvane does not read
// this (it keeps its own list), but a user of the demo may.
void list_ostypes(Call& c) {
    for (const std::string& type : guest_os_types()) {
        // The length test must come first, because size() - 3 would wrap around for a shorter name
        // and compare would throw. "Ubuntu_64" counts as 64 bit; a name that merely ends in "64"
        // without the underscore does not.
        const bool wide = type.size() > 3 && type.compare(type.size() - 3, 3, "_64") == 0;
        c.out.print("ID:          " + type + "\n");
        c.out.print("Description: " + type + "\n");
        c.out.print(std::string("64 bit:      ") + (wide ? "true" : "false") + "\n\n");
    }
}

// Describes one made-up adapter, whatever interfaces the host has. Its IP address lies in a block
// reserved for documentation. The blank line at the end closes the adapter's block.
void list_bridgedifs(Call& c) {
    c.out.print(
        "Name:            eth0\n"
        "GUID:            30687465-0000-4000-8000-020000000001\n"
        "DHCP:            Disabled\n"
        "IPAddress:       192.0.2.10\n"
        "NetworkMask:     255.255.255.0\n"
        "IPV6Address:     \n"
        "IPV6NetworkMaskPrefixLength: 0\n"
        "HardwareAddress: 02:00:00:00:00:01\n"
        "MediumType:      Ethernet\n"
        "Wireless:        No\n"
        "Status:          Up\n"
        "VBoxNetworkName: HostInterfaceNetworking-eth0\n\n");
}

// Shared by the media listings and showhdinfo. Only the latter passes with_users, which adds the
// machines that have the medium attached.
void print_medium(Call& c, const Medium& m, bool with_users) {
    struct stat st;
    // Rounds the file size up to whole megabytes: 1 byte gives 1, 1048576 bytes give 1 and 1048577
    // give 2. An empty file gives 0, and so does one that stat cannot reach.
    long long mb = stat(m.path.c_str(), &st) == 0 ? (st.st_size + (1 << 20) - 1) >> 20 : 0;
    c.out.print("UUID:           " + m.uuid + "\n");
    c.out.print("Parent UUID:    base\n");
    // A registered medium whose file has gone is still listed, marked as inaccessible, rather than
    // skipped or treated as an error.
    c.out.print(std::string("State:          ") +
                (path_exists(m.path) ? "created" : "inaccessible") + "\n");
    c.out.print("Type:           normal (base)\n");
    c.out.print("Location:       " + m.path + "\n");
    if (m.kind == "disk") {
        c.out.print("Storage format: VDI\n");
        c.out.printf("Capacity:       %lld MBytes\n", mb);
    } else {
        c.out.print("Storage format: RAW\n");
        c.out.printf("Size on disk:   %lld MBytes\n", mb);
    }
    c.out.print("Encryption:     disabled\n");
    if (!with_users) return;
    std::vector<Machine*> users = c.store.users_of(m.path);
    for (size_t i = 0; i < users.size(); ++i) {
        // The label stands only before the first machine; later ones are indented to line up under
        // it. A medium without users gets no such line at all.
        c.out.print(std::string(i == 0 ? "In use by VMs:   " : "                 ") +
                    users[i]->name + " (UUID: " + users[i]->uuid + ")\n");
    }
}

// Prints the machines in registry order. The running variant goes by is_running_like, the same
// test that controlvm and debugvm apply, not by a comparison with "running".
void list_vms(Call& c, bool running_only) {
    for (const Machine& vm : c.store.reg().vms) {
        if (running_only && !is_running_like(vm.state)) continue;
        c.out.print("\"" + vm.name + "\" {" + vm.uuid + "}\n");
    }
}

void list_media(Call& c, const std::string& kind) {
    bool first = true;
    for (const Medium& m : c.store.reg().media) {
        if (m.kind != kind) continue;
        // The blank line goes before each block but the first, and the line after the loop closes
        // the last one. If no medium is of the wanted kind, nothing is printed.
        if (!first) c.out.print("\n");
        first = false;
        print_medium(c, m, false);
    }
    if (!first) c.out.print("\n");
}

// Builds the name of a slot from controller, port and device: "SATA-0-0" for the first one on a
// controller named "SATA". With the middle part "ImageUUID-" it becomes "SATA-ImageUUID-0-0".
std::string attachment_key(const Attachment& a, const char* middle = "") {
    return a.controller + "-" + middle + std::to_string(a.port) + "-" + std::to_string(a.device);
}

std::string medium_uuid(Call& c, const Attachment& a) {
    // Attachments and registered media use different words for the same thing: "hdd" is looked up
    // as "disk" and "fdd" as "floppy". Every other type is looked up as "dvd".
    const char* kind = a.type == "hdd" ? "disk" : a.type == "fdd" ? "floppy" : "dvd";
    Medium* m = c.store.find_medium(kind, a.medium);
    return m ? m->uuid : "";
}

// Walks the snapshot tree depth first, children in the order they were taken.
void walk_snapshots(const Machine& vm, const std::string& parent, int depth,
                    const std::function<void(const Snapshot&, int)>& visit) {
    // Each level scans the whole list for entries that name the given parent, and an empty parent
    // selects the roots. If A has the children B and C, taken in that order, and B has the child
    // D, the visits run A, B, D, C.
    for (const Snapshot& s : vm.snapshots) {
        if (s.parent != parent) continue;
        visit(s, depth);
        walk_snapshots(vm, s.uuid, depth + 1, visit);
    }
}

// Prints one key=value line per property for programs to read. Numbered groups such as controllers
// and forwarding rules follow their order in the machine's record, so a changed order there
// changes the keys.
void show_machine_readable(Call& c, Machine& vm) {
    auto kv = [&c](const std::string& key, const std::string& value) {
        c.out.print(key + "=" + mr_quote(value) + "\n");
    };
    // For the numeric settings, whose values go out as they are stored, without passing through
    // mr_quote.
    auto raw = [&c](const std::string& key, const std::string& value) {
        c.out.print(key + "=" + value + "\n");
    };
    kv("name", vm.name);
    kv("groups", "/");
    kv("ostype", vm.ostype);
    kv("UUID", vm.uuid);
    kv("CfgFile", vm.cfg_file);
    kv("SnapFldr", vm.folder() + "/Snapshots");
    kv("LogFldr", vm.log_folder());
    raw("memory", vm.setting("memory"));
    raw("vram", vm.setting("vram"));
    raw("cpuexecutioncap", vm.setting("cpuexecutioncap"));
    raw("cpus", vm.setting("cpus"));
    for (const char* key : {"acpi", "ioapic", "hwvirtex", "pae", "nestedpaging", "largepages",
                            "rtcuseutc", "boot1", "boot2", "boot3", "boot4"}) {
        kv(key, vm.setting(key));
    }
    kv("description", vm.setting("description"));
    kv("VMState", vm.state);
    kv("VMStateChangeTime", state_change_stamp(vm.state_time));
    for (size_t i = 0; i < vm.controllers.size(); ++i) {
        const Controller& ctl = vm.controllers[i];
        std::string n = std::to_string(i);
        kv("storagecontrollername" + n, ctl.name);
        kv("storagecontrollertype" + n, ctl.model);
        kv("storagecontrollerinstance" + n, "0");
        kv("storagecontrollerportcount" + n, std::to_string(ctl.ports));
        kv("storagecontrollerhostiocache" + n, ctl.hostiocache ? "on" : "off");
    }
    for (const Attachment& a : vm.attachments) {
        // kv puts only the value through mr_quote. Here the key goes through it as well, since it
        // begins with a controller name. An empty drive is still listed, with "emptydrive" in
        // place of a path.
        c.out.print(mr_quote(attachment_key(a)) + "=" +
                    mr_quote(a.medium.empty() ? "emptydrive" : a.medium) + "\n");
        std::string uuid = a.medium.empty() ? "" : medium_uuid(c, a);
        // An empty drive, or a medium that is not in the registry, has no UUID, and its line is
        // then left out.
        if (!uuid.empty())
            c.out.print(mr_quote(attachment_key(a, "ImageUUID-")) + "=" + mr_quote(uuid) + "\n");
    }
    kv("nic1", vm.setting("nic1"));
    kv("nictype1", vm.setting("nictype1"));
    kv("macaddress1", vm.setting("macaddress1"));
    kv("cableconnected1", vm.setting("cableconnected1"));
    kv("nicspeed1", vm.setting("nicspeed1"));
    if (vm.setting("nic1") == "bridged") kv("bridgeadapter1", vm.setting("bridgeadapter1"));
    kv("natdnsproxy1", vm.setting("natdnsproxy1"));
    for (size_t i = 0; i < vm.nat_rules.size(); ++i) {
        const NatRule& r = vm.nat_rules[i];
        // The six fields keep their places even when some are empty: a rule "ssh" from host port
        // 2222 to guest port 22, without addresses, reads "ssh,tcp,,2222,,22".
        kv("Forwarding(" + std::to_string(i) + ")", r.name + "," + r.proto + "," + r.host_ip + "," +
                                                        r.host_port + "," + r.guest_ip + "," +
                                                        r.guest_port);
    }
    for (const char* key :
         {"usb", "audio", "clipboard", "draganddrop", "uart1", "uart2", "lpt1", "lpt2", "vrde",
          "vrdeport", "vrdeaddress", "vrdeauthtype", "vrdeauthlibrary", "vrdeextpack"}) {
        kv(key, vm.setting(key));
    }
    for (size_t i = 0; i < vm.shared_folders.size(); ++i) {
        // Shared folders are numbered from 1, while controllers and forwarding rules start at 0.
        std::string n = std::to_string(i + 1);
        kv("SharedFolderNameMachineMapping" + n, vm.shared_folders[i].name);
        kv("SharedFolderPathMachineMapping" + n, vm.shared_folders[i].host_path);
    }
    if (Snapshot* cur = vm.find_snapshot(vm.current_snapshot)) {
        kv("CurrentSnapshotName", cur->name);
        kv("CurrentSnapshotUUID", cur->uuid);
    }
    // Starting from the empty parent visits the whole tree, each snapshot before its children. The
    // depth is not used here.
    walk_snapshots(vm, "", 0, [&kv](const Snapshot& s, int) {
        kv("SnapshotName", s.name);
        kv("SnapshotUUID", s.uuid);
    });
}

// Prints a shorter selection of the same record for people. Labels are padded to 28 columns so
// that the values line up.
void show_human(Call& c, Machine& vm) {
    auto line = [&c](const char* label, const std::string& value) {
        c.out.printf("%-28s %s\n", label, value.c_str());
    };
    line("Name:", vm.name);
    line("Guest OS:", vm.ostype);
    line("UUID:", vm.uuid);
    line("Config file:", vm.cfg_file);
    line("Memory size:", vm.setting("memory") + "MB");
    line("Number of CPUs:", vm.setting("cpus"));
    line("CPU exec cap:", vm.setting("cpuexecutioncap") + "%");
    line("State:", vm.state + " (since " + wall_stamp(vm.state_time) + ")");
    line("Description:", vm.setting("description"));
    c.out.print("Storage Controllers:\n");
    for (size_t i = 0; i < vm.controllers.size(); ++i) {
        const Controller& ctl = vm.controllers[i];
        c.out.printf("#%zu: '%s', Type: %s, Ports: %d\n", i, ctl.name.c_str(), ctl.model.c_str(),
                     ctl.ports);
    }
    for (const Attachment& a : vm.attachments) {
        c.out.printf("%s (%d, %d): %s\n", a.controller.c_str(), a.port, a.device,
                     a.medium.empty() ? "Empty" : a.medium.c_str());
    }
    line("NIC 1:", "Attachment: " + vm.setting("nic1") +
                       ", Cable connected: " + vm.setting("cableconnected1"));
    for (const SharedFolder& s : vm.shared_folders) {
        c.out.print("Shared folder: Name: '" + s.name + "', Host path: '" + s.host_path + "'\n");
    }
    if (Snapshot* cur = vm.find_snapshot(vm.current_snapshot)) line("Current snapshot:", cur->name);
}

}  // namespace

int cmd_version(Call& c) {
    // The command itself is args[0], so a second entry is already one too many.
    if (c.args.size() > 1) return c.out.syntax("Unknown option: " + c.args[1]);
    c.out.print(simulated_version(c) + "\n");
    return 0;
}

int cmd_list(Call& c) {
    // Skips the leading options, which do not affect the listing. They count only before the
    // subcommand.
    size_t i = 1;
    while (i < c.args.size() && (c.args[i] == "-l" || c.args[i] == "--long" || c.args[i] == "-s" ||
                                 c.args[i] == "--sorted")) {
        ++i;
    }
    // Exactly one word must remain. "list -l vms" stops at index 2 of 3 and passes; "list -l" has
    // nothing left and reports a missing subcommand; "list vms -l" stops at index 1 and reports
    // the last word.
    if (i + 1 != c.args.size()) {
        return c.out.syntax(i >= c.args.size() ? "Missing subcommand for 'list'"
                                               : "Unknown option: " + c.args.back());
    }
    const std::string& what = c.args[i];
    if (what == "hostinfo") {
        list_hostinfo(c);
    } else if (what == "extpacks") {
        list_extpacks(c);
    } else if (what == "systemproperties") {
        list_systemproperties(c);
    } else if (what == "bridgedifs") {
        list_bridgedifs(c);
    } else if (what == "ostypes") {
        list_ostypes(c);
    } else if (what == "vms" || what == "runningvms") {
        list_vms(c, what == "runningvms");
    } else if (what == "hdds") {
        list_media(c, "disk");
    } else if (what == "dvds") {
        list_media(c, "dvd");
    } else if (what == "floppies") {
        list_media(c, "floppy");
    } else {
        return c.out.syntax("Unknown subcommand: '" + what + "'");
    }
    return 0;
}

int cmd_showvminfo(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    OptionList opts;
    if (!parse_options(c, 2, {{"--machinereadable", false}, {"--details", false}, {"--log", true}},
                       &opts, &rc)) {
        return rc;
    }
    // A log request wins over the other options and returns before any machine details are
    // printed.
    if (has_option(opts, "--log")) {
        long long n = 0;
        std::string which = option_value(opts, "--log");
        if (!parse_int(which, &n) || n < 0)
            return c.out.syntax("Invalid --log argument '" + which + "'");
        // Number 0 stands for the current log, "VBox.log". A higher number is appended, so 2 reads
        // "VBox.log.2".
        std::string path = vm->log_folder() + "/VBox.log" + (n ? "." + which : "");
        std::string text;
        if (!read_file(path, &text)) {
            return fail(c, VBOX_E_FILE_ERROR, "Could not open the log file '" + path + "'",
                        "Machine", "ReadLog", "Info");
        }
        c.out.print(text);
        return 0;
    }
    if (has_option(opts, "--machinereadable")) {
        show_machine_readable(c, *vm);
    } else {
        show_human(c, *vm);
    }
    return 0;
}

int cmd_showhdinfo(Call& c) {
    if (c.args.size() != 2) {
        // Prints the command word as it was typed, so the usage text fits whichever name led here.
        return c.out.syntax("Usage: VBoxManage " + c.args[0] + " <uuid|filename>");
    }
    const std::string& key = c.args[1];
    if (Medium* m = c.store.find_any_medium(key)) {
        print_medium(c, *m, true);
        return 0;
    }
    std::string path = absolute_path(key);
    // Two failures are kept apart: a path with no file behind it, and a file that exists but that
    // the registry does not know as a medium.
    if (!path_exists(path)) {
        return fail(c, VBOX_E_FILE_ERROR,
                    "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                    "Medium", "OpenMedium(" + key + ")", "Disk");
    }
    return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                "Could not find an open hard disk with location '" + path + "'", "VirtualBox",
                "FindMedium(" + key + ")", "Disk");
}

}  // namespace vbsim
