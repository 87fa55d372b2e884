// qemu::VBOX_VM: the VM definition, which is the VM's registration: its
// creation (disk copies, floppy, forwards, display) and its removal.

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
#include "qemu_definition.h"
#include "qemu_file_modes.h"
#include "qemu_image.h"
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

namespace {

constexpr int kMaxDepth = 8;  // the definition's own nesting is 3

// Every string value of `value` passed through `convert`; false when one
// fails or the nesting is deeper than any definition's.
template <class CONVERT>
bool map_strings(json& value, CONVERT convert, int depth) {
    // The depth is tested before anything else, so the recursion stops after a fixed number of
    // calls however deep the text nests. The root is depth 0: a value at depth 8 still passes, one
    // at depth 9 fails the whole walk.
    if (depth > kMaxDepth) return false;
    if (value.is_string()) {
        std::string out;
        // A failure leaves the strings visited earlier already converted, so both callers work on
        // a value of their own and drop it when this returns false.
        if (!convert(value.get_ref<const std::string&>(), out)) return false;
        value = std::move(out);
        return true;
    }
    if (value.is_object() || value.is_array()) {
        // Iterating over a JSON object gives its values only, so member names are neither encoded
        // nor decoded.
        for (json& item : value) {
            if (!map_strings(item, convert, depth + 1)) return false;
        }
    }
    // Numbers, booleans and null have no text to convert and pass unchanged.
    return true;
}

// Gives 0 to 15, or -1 for any other character. Lower-case digits are read too, although
// encode_definition_text writes upper case only.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A missing member counts as the right kind, which makes the top-level members optional. One that
// is present but null does not pass.
bool is_kind(const json& o, const char* key, json::value_t kind) {
    if (!o.contains(key)) return true;
    const json& v = o[key];
    // The JSON library stores a non-negative number it parses as unsigned, a type of its own, so
    // comparing type() with number_integer would refuse a plain 256. is_number_integer() covers
    // both.
    if (kind == json::value_t::number_integer) return v.is_number_integer();
    return v.type() == kind;
}

// Whether `v` is a whole number from `low` to `high`.
bool in_range(const json& v, long long low, long long high) {
    // Unsigned values are compared as unsigned: 18446744073709551615 taken as a long long would
    // turn into -1. `high` must not be negative here, since it is cast as well.
    if (v.is_number_unsigned()) {
        const unsigned long long u = v.get<unsigned long long>();
        return (low <= 0 || u >= static_cast<unsigned long long>(low)) &&
               u <= static_cast<unsigned long long>(high);
    }
    return v.is_number_integer() && v.get<long long>() >= low && v.get<long long>() <= high;
}

// What is wrong with the members the controller reads, or "".
std::string definition_fault(const json& d) {
    // Checks stop at the first fault, and each container's type is tested before its items are
    // looked at, so the member accesses further down cannot throw.
    if (!d.is_object()) return "it is not an object";
    for (const char* key :
         {"name", "description", "iso", "floppy", "shared", "current_snapshot", "saved_state"}) {
        if (!is_kind(d, key, json::value_t::string)) return std::string(key) + " is not a text";
    }
    struct RANGE {
        const char* key;
        long long low, high;
    };
    for (const RANGE& r :
         {RANGE{"memory_mb", 1, 1 << 24}, RANGE{"cpus", 1, 1024}, RANGE{"vnc_port", 0, 65535}}) {
        // The kind is tested before the range so that 1.5 is reported as not a whole number and
        // not as out of range.
        if (!is_kind(d, r.key, json::value_t::number_integer)) {
            return std::string(r.key) + " is not a whole number";
        }
        if (d.contains(r.key) && !in_range(d[r.key], r.low, r.high)) {
            return std::string(r.key) + " is out of range";
        }
    }
    if (!is_kind(d, "network", json::value_t::boolean)) return "network is not true or false";
    if (!is_kind(d, "disks", json::value_t::array)) return "disks is not a list";
    if (d.contains("disks")) {
        for (const json& disk : d["disks"]) {
            if (!disk.is_object()) return "a disk is not an object";
            for (const char* key : {"source", "file", "node"}) {
                // Unlike the top-level members, all three of these must be present in every disk.
                if (!disk.contains(key) || !disk[key].is_string()) {
                    return std::string("a disk's ") + key + " is not a text";
                }
            }
            // The node name goes into QEMU's options as it is.
            const std::string& node = disk["node"].get_ref<const std::string&>();
            // Letters and digits alone leave no room for a comma, which would begin a further
            // option on QEMU's command line. The names create_vm gives, "disk0" and "cache0",
            // pass.
            if (node.empty() || node.size() > 31 ||
                node.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") !=
                    std::string::npos) {
                return "a disk's node name is not a short lower-case word";
            }
        }
    }
    if (!is_kind(d, "forwards", json::value_t::array)) return "forwards is not a list";
    if (d.contains("forwards")) {
        for (const json& f : d["forwards"]) {
            if (!f.is_object()) return "a forward is not an object";
            for (const char* key : {"host", "guest"}) {
                // Both ports are required. Port 0 is refused here, while vnc_port may be 0. A
                // value that is not a number fails in_range as well and gets the same message.
                if (!f.contains(key) || !in_range(f[key], 1, 65535)) {
                    return std::string("a forward's ") + key + " port is not a port";
                }
            }
        }
    }
    return std::string();
}

}  // namespace

// '%' is encoded along with the unprintable bytes, or the original text "%41" would read back as
// "A". It is written as "%2541" instead, which decodes to "%41" again. The byte 0xE9 becomes
// "%E9".
std::string encode_definition_text(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        // A plain char may be signed. Without the cast a byte from 0x80 up could be negative and b
        // >> 4 would index before the start of kHex.
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e || b == '%') {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        } else {
            out += c;
        }
    }
    return out;
}

// The result is built aside and swapped in at the end, so `bytes` is unchanged when the text is
// damaged.
bool decode_definition_text(const std::string& text, std::string& bytes) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text. For "a%4" the '%' is at 1 and the size is 3, so 1
        // + 2 < 3 is false, both digits become -1 and the text is refused.
        const int high = i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
        if (low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        // Steps over the two digits; the loop's own increment steps over the '%'.
        i += 2;
    }
    bytes.swap(out);
    return true;
}

bool render_definition(const json& definition, std::string& text, std::string& error) {
    // Encoding is done on a copy, so the caller's definition keeps its raw bytes.
    json encoded = definition;
    if (!map_strings(
            encoded,
            [](const std::string& in, std::string& out) {
                out = encode_definition_text(in);
                return true;
            },
            0)) {
        error = "the definition is nested too deeply";
        return false;
    }
    // dump() throws on text that is not UTF-8. The values are plain ASCII by now, but member names
    // were not encoded, so the exception is still turned into an error.
    try {
        text = encoded.dump(2) + "\n";
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// The order is parse, decode, check: definition_fault sees the decoded strings, the ones the
// controller will use. `definition` is assigned only after every step has passed, so a failed read
// leaves the caller's earlier value in place.
bool parse_definition(const std::string& text, json& definition, std::string& error) {
    try {
        // With the last argument false, bad syntax gives a discarded value instead of an
        // exception.
        json parsed = json::parse(text, nullptr, false);
        if (parsed.is_discarded()) {
            error = "it is not JSON";
            return false;
        }
        if (!map_strings(parsed, decode_definition_text, 0)) {
            error = "a text in it is damaged, or it is nested too deeply";
            return false;
        }
        error = definition_fault(parsed);
        if (!error.empty()) return false;
        definition = std::move(parsed);
        return true;
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
}

// Only a damaged definition is logged here; a file that cannot be read just returns false. In both
// cases definition_ keeps what it held before, which deregister_vm makes use of.
bool VBOX_VM::read_definition() {
    std::string text;
    if (!read_small_file(definition_path(), text, 1u << 20)) return false;
    std::string error;
    if (!parse_definition(text, definition_, error)) {
        vboxlog_msg("ERROR: The VM definition %s is damaged: %s.",
                    log_escaped(definition_path()).c_str(), error.c_str());
        return false;
    }
    return true;
}

bool VBOX_VM::write_definition() {
    std::string text, error;
    if (!render_definition(definition_, text, error)) {
        vboxlog_msg("ERROR: The VM definition cannot be written: %s.", error.c_str());
        // Rendering fails without a system call, so errno is set by hand: create_vm prints
        // strerror(errno) when this method returns false.
        errno = EINVAL;
        return false;
    }
    // The definition is the VM's registration: a crash leaves the old one
    // or the new one whole, never a part.
    const std::string path = definition_path();
    return tavro_replace_file(path.c_str(), (path + ".tmp").c_str(), text) == 0 &&
           make_owner_only_file(path) == 0;
}

// The definition as a start needs it: its paths made absolute (QEMU's
// working directory is the slot only until it detaches), and the VM
// folder's files named.
json VBOX_VM::launch_definition() {
    // A copy is changed, so the absolute paths, and the "dir" and "socket" members added below,
    // never get into definition_ and from there into the file, whose paths stay relative to the
    // slot.
    json def = definition_;
    for (const char* key : {"iso", "floppy", "shared"}) {
        if (def.contains(key) && def[key].is_string()) def[key] = in_slot(def[key]);
    }
    if (def.contains("disks") && def["disks"].is_array()) {
        for (json& disk : def["disks"]) {
            if (disk.is_object() && disk.contains("file") && disk["file"].is_string()) {
                disk["file"] = in_slot(disk["file"]);
            }
        }
    }
    def["dir"] = vm_directory();
    def["socket"] = socket_path();
    return def;
}

// An empty path stays empty, so an unset file does not turn into the slot folder itself. An
// absolute path is kept as it is.
std::string VBOX_VM::in_slot(const std::string& path) {
    return path.empty() || path[0] == '/' ? path : slot_path(path);
}

// Only the file's existence counts: a VM with a damaged definition is still registered, and the
// damage shows when the definition is read.
int VBOX_VM::is_registered() {
    return tavro_file_exists(definition_path().c_str()) ? 0 : ERR_NOT_FOUND;
}

// The definition is the registration: there is nothing to register again.

int VBOX_VM::register_vm() {
    vm_name = vm_master_name;
    return read_definition() ? 0 : ERR_NOT_FOUND;
}

// Images are checked first, then the folders, disk copies, floppy and ports are made, and the
// definition is written last, so is_registered() does not find a new VM before all its parts
// exist. An early return can leave the folder and copies behind; deregister_vm with delete_media
// clears those without needing a definition.
int VBOX_VM::create_vm() {
    vm_name = vm_master_name;
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);

    // The disk images are checked before anything is made: a refused image
    // leaves no VM folder behind.
    std::vector<std::string> sources;
    // At most one image is listed: the VM image without an ISO, or the cache disk with one. The
    // add_disk calls below repeat these conditions, which is why formats[0] belongs to the image
    // they pass.
    if (!enable_isocontextualization) {
        sources.push_back(image_filename);
    } else if (enable_cache_disk) {
        sources.push_back(cache_disk_filename);
    }
    std::vector<std::string> formats;
    for (const std::string& source : sources) {
        const IMAGE_FORMAT format = check_disk_image(slot_path(source), source);
        if (!format.ok) {
            vboxlog_msg("ERROR: %s", format.error.c_str());
            return ERR_BAD_FORMAT;
        }
        formats.push_back(format.format);
    }

    const std::string dir = vm_directory();
    if (make_owner_only_dir(dir) != 0) {
        vboxlog_msg("Cannot make the VM folder %s: %s", dir.c_str(), strerror(errno));
        return ERR_MKDIR;
    }
    const std::string logs = dir + "/Logs";
    if (make_owner_only_dir(logs) != 0) {
        vboxlog_msg("Cannot make the VM log folder %s: %s", logs.c_str(), strerror(errno));
        return ERR_MKDIR;
    }

    json def;
    def["name"] = vm_master_name;
    def["description"] = vm_master_description;
    int memory = static_cast<int>(memory_size_mb);
    def["memory_mb"] = memory > 0 ? memory : 256;
    // atoi gives 0 for empty or non-numeric text, which becomes one processor. As with the memory
    // size above, a 0 in the file would be refused as out of range at the next read.
    int cpus = atoi(vm_cpu_count.c_str());
    def["cpus"] = cpus > 0 ? cpus : 1;

    // Each disk image becomes a qcow2 copy in the VM folder: the states of
    // the snapshots live in it, and the project's image is never written.
    // The definition names the copies relative to the slot.
    json disks = json::array();
    auto add_disk = [&](const std::string& source, const std::string& format,
                        const char* node) -> int {
        // Only the base name is kept: "vm_image.vdi" becomes "<vm>/vm_image.qcow2". deregister_vm
        // rebuilds the same name from the image's, so the two must change together.
        const std::string copy_name =
            vm_master_name + "/" + base_name_without_extension(source) + ".qcow2";
        const std::string copy = slot_path(copy_name);
        const std::string temp = copy + ".part";
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", source.c_str());
        std::string output;
        // The format found by the check is named with -f, so the tool does not guess it from the
        // image's contents. The output goes to the ".part" name, and the rename afterwards gives
        // it the final name only once the conversion has succeeded.
        int rc = run_tool(
            {image_tool_program(), "convert", "-f", format, "-O", "qcow2", slot_path(source), temp},
            output, 1800, "disk image conversion");
        if (rc) {
            unlink(temp.c_str());
            return rc;
        }
        if (rename(temp.c_str(), copy.c_str()) != 0) return ERR_RENAME;
        make_owner_only_file(copy);
        disks.push_back({{"source", source}, {"file", copy_name}, {"node", node}});
        return 0;
    };
    int rc = 0;
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
        def["iso"] = iso_image_filename;
        if (enable_cache_disk && (rc = add_disk(cache_disk_filename, formats[0], "cache0"))) {
            return rc;
        }
    } else {
        if ((rc = add_disk(image_filename, formats[0], "disk0"))) return rc;
    }
    def["disks"] = disks;

    if (enable_floppyio) {
        if ((rc = create_floppy_image())) return rc;
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        def["floppy"] = floppy_image_filename;
    }

    def["network"] = enable_network;
    json forwards = json::array();
    if (pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.host_port = pf_host_port;
        // A host port of 0 asks for any free one. The leased port is stored in pf_host_port too,
        // so that the member agrees with the definition, where a forward's host port may not be 0.
        if (!pf.host_port) {
            if ((rc = lease_free_host_port(pf.host_port))) return rc;
            pf_host_port = pf.host_port;
        }
        port_forwards.push_back(pf);
    }
    bool warned_remote = false;
    for (const VBOX_PORT_FORWARD& pf : port_forwards) {
        // The user-mode network stack listens on the loopback address only:
        // nothing of the guest is reachable from other machines.
        if (pf.is_remote && !warned_remote) {
            vboxlog_msg(
                "WARNING: Port forwards are bound to 127.0.0.1 under QEMU; the request "
                "to open them to other machines is ignored.");
            warned_remote = true;
        }
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        forwards.push_back({{"host", pf.host_port}, {"guest", pf.guest_port}});
    }
    def["forwards"] = forwards;

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        // A VNC display is a port from 5900 on.
        if (rd_host_port < 5900) rd_host_port = 0;
        // A leased port may lie below 5900, so up to 100 leases are tried. If none fits,
        // rd_host_port stays 0, "vnc_port" is left out and the VM is created without it.
        for (int tries = 0; rd_host_port == 0 && tries < 100; tries++) {
            int port = 0;
            if ((rc = lease_free_host_port(port))) return rc;
            if (port >= 5900) rd_host_port = port;
        }
        if (rd_host_port) def["vnc_port"] = rd_host_port;
    }
    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        def["shared"] = "shared";
    }
    def["current_snapshot"] = "";
    def["saved_state"] = "";
    definition_ = def;
    if (!write_definition()) {
        vboxlog_msg("Cannot write the VM definition %s: %s", definition_path().c_str(),
                    strerror(errno));
        return ERR_FWRITE;
    }
    return 0;
}

// The process is stopped and the QMP connection closed before any file is removed. Without
// delete_media only the socket, the pid file and the definition go; the disk copies, the logs and
// the folder stay.
int VBOX_VM::deregister_vm(bool delete_media) {
    vboxlog_msg("Deregistering VM. (%s)", vm_master_name.c_str());
    if (process_running()) quit_process(QUIT_TIMEOUT);
    qmp_.close();
    // The result is not checked: after a failed read definition_ holds its earlier value, perhaps
    // none, and removal goes on with that.
    read_definition();
    const std::string dir = vm_directory();
    if (delete_media && definition_.is_object() && definition_.contains("disks")) {
        for (const json& d : definition_["disks"]) {
            if (d.contains("file") && d["file"].is_string()) {
                const std::string file = in_slot(d["file"].get<std::string>());
                // Only the copies in the VM folder are corvane's own.
                if (file.compare(0, dir.size() + 1, dir + "/") == 0 &&
                    file.find("/../") == std::string::npos) {
                    unlink(file.c_str());
                }
            }
        }
    }
    if (delete_media) {
        // The copies that creation makes, also when the definition that
        // names them is damaged or was never written.
        for (const std::string& source : {image_filename, cache_disk_filename}) {
            if (source.empty()) continue;
            const std::string copy = dir + "/" + base_name_without_extension(source) + ".qcow2";
            unlink(copy.c_str());
            // A conversion that was cut short leaves its output under this name. Unlinking a file
            // that is already gone merely fails, and the result is ignored.
            unlink((copy + ".part").c_str());
        }
    }
    if (delete_media && enable_floppyio && !floppy_image_filename.empty()) {
        floppy.reset();
        unlink(slot_path(floppy_image_filename).c_str());
    }
    unlink(socket_path().c_str());
    unlink(pid_path().c_str());
    // From here on is_registered() answers ERR_NOT_FOUND.
    unlink(definition_path().c_str());
    if (delete_media) {
        // The folder goes with the serial log once nothing else is in it.
        remove_console_files(console_log_path());
        unlink(vm_log_source().c_str());
        // rmdir removes empty folders only, so Logs must go before the folder that holds it, and a
        // file put there by anything else keeps both.
        rmdir((dir + "/Logs").c_str());
        rmdir(dir.c_str());
    }
    definition_ = json();
    return 0;
}

// --- the process -----------------------------------------------------------

}  // namespace qemu
