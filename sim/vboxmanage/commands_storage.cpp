// Storage: storagectl, storageattach, closemedium.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "commands.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// One row of the bus table. A new controller starts with ports, max_ports caps what --portcount
// may ask for, and devices bounds --device when a medium is attached.
struct BusInfo {
    const char* bus;
    const char* models;  // blank separated, the first is the default
    int ports;           // default port count
    int max_ports;
    int devices;       // devices per port
    // When set, only the default count is accepted: an ide controller takes --portcount 2 and
    // refuses 1, although 1 is below its maximum.
    bool fixed_ports;  // the port count cannot be changed
};

// Bus words must be in lower case, because find_bus lowers only the word it is given and a capital
// here would never match. Each row needs at least one model, since add_controller takes the first
// word without checking.
constexpr BusInfo kBuses[] = {
    {"ide", "PIIX4 PIIX3 ICH6", 2, 2, 2, true},
    {"sata", "IntelAHCI", 30, 30, 1, false},
    {"scsi", "LSILogic BusLogic", 16, 16, 1, false},
    {"sas", "LSILogicSAS", 8, 255, 1, false},
    {"floppy", "I82078", 1, 1, 2, true},
    {"usb", "USB", 8, 8, 1, false},
    {"pcie", "NVMe", 1, 255, 1, false},
    {"virtio", "VirtIO", 1, 255, 1, false},
};

std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values other than EOF, which a plain
    // char can hold for bytes above 127.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The result points into the static table, so callers never free it; an unknown word gives null.
// It serves both the user's --add word and the bus an existing controller carries.
const BusInfo* find_bus(const std::string& bus) {
    for (const BusInfo& b : kBuses) {
        if (lower(bus) == b.bus) return &b;
    }
    return nullptr;
}

// The model of that bus spelled as `model` in any case, or "" when the bus
// has no such model.
std::string bus_model(const BusInfo& b, const std::string& model) {
    // Both sides are lowered but the table's spelling is returned, so "intelahci" on sata is
    // stored as "IntelAHCI". A model of another bus, such as "NVMe" on sata, gives "".
    for (const std::string& m : split_words(b.models)) {
        if (lower(m) == lower(model)) return m;
    }
    return "";
}

// Everything but hdd and fdd maps to dvd, so the type has to be validated and settled before this
// is called.
const char* medium_kind(const std::string& type) {
    return type == "hdd" ? "disk" : type == "fdd" ? "floppy" : "dvd";
}

// The controller is built in a local and joins the machine only in the last step, so each refusal
// before that leaves the machine unchanged.
int add_controller(Call& c, Machine& vm, const std::string& name, const OptionList& opts) {
    std::string bus_word = option_value(opts, "--add");
    const BusInfo* bus = find_bus(bus_word);
    if (!bus) return c.out.syntax("Invalid --add argument '" + bus_word + "'");
    std::string model = split_words(bus->models)[0];
    // Without this option the bus's first model stands, IntelAHCI for sata. An option given with
    // an empty value matches no model and is refused rather than defaulted.
    if (has_option(opts, "--controller")) {
        model = bus_model(*bus, option_value(opts, "--controller"));
        if (model.empty()) {
            return fail(c, E_INVALIDARG,
                        "Invalid controller type '" + option_value(opts, "--controller") +
                            "' for a " + bus->bus + " controller",
                        "StorageController", "COMSETTER(ControllerType)", "StorageController");
        }
    }
    if (vm.find_controller(name)) {
        return fail(c, VBOX_E_OBJECT_IN_USE,
                    "Storage controller named '" + name + "' already exists", "Machine",
                    "AddStorageController(" + name + ")", "StorageController");
    }
    Controller ctl{name, bus->bus, model, true, bus->ports};
    std::string cache = option_value(opts, "--hostiocache", "on");
    if (cache != "on" && cache != "off")
        return c.out.syntax("Invalid --hostiocache argument '" + cache + "'");
    ctl.hostiocache = cache == "on";
    // Both spellings set the same field. If both are given, each must be valid and
    // --sataportcount, handled second, wins.
    for (const char* opt : {"--portcount", "--sataportcount"}) {
        if (!has_option(opts, opt)) continue;
        long long n = 0;
        std::string v = option_value(opts, opt);
        if (!parse_int(v, &n))
            return c.out.syntax(std::string("Invalid ") + opt + " argument '" + v + "'");
        // The range is checked before n is narrowed to int. On sas, which starts with 8 ports, 255
        // passes and 256 fails; on floppy only 1 passes.
        if (n < 1 || n > bus->max_ports || (bus->fixed_ports && n != bus->ports)) {
            return fail(c, E_INVALIDARG,
                        "Invalid port count " + v + " for a " + bus->bus + " controller",
                        "StorageController", "COMSETTER(PortCount)", "StorageController");
        }
        ctl.ports = static_cast<int>(n);
    }
    vm.controllers.push_back(ctl);
    return 0;
}

// Attachments refer to their controller by name, so they must go with it; otherwise they would
// reappear on a later controller of the same name. The media registry is not touched.
int remove_controller(Call& c, Machine& vm, const std::string& name) {
    if (!vm.find_controller(name)) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                    "Could not find a storage controller named '" + name + "'", "Machine",
                    "RemoveStorageController(" + name + ")", "StorageController");
    }
    auto& att = vm.attachments;
    att.erase(std::remove_if(att.begin(), att.end(),
                             [&name](const Attachment& a) { return a.controller == name; }),
              att.end());
    auto& ctls = vm.controllers;
    ctls.erase(std::remove_if(ctls.begin(), ctls.end(),
                              [&name](const Controller& x) { return x.name == name; }),
               ctls.end());
    return 0;
}

}  // namespace

// When the machine lookup or the option parsing fails, rc already holds the exit status to return.
// The syntax of the call is judged before the machine's state, so a malformed call gets a usage
// error even on a running machine.
int cmd_storagectl(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    OptionList opts;
    if (!parse_options(c, 2,
                       {{"--name", true},
                        {"--add", true},
                        {"--controller", true},
                        {"--hostiocache", true},
                        {"--portcount", true},
                        {"--sataportcount", true},
                        {"--bootable", true},
                        {"--remove", false},
                        {"--rename", true}},
                       &opts, &rc)) {
        return rc;
    }
    std::string name = option_value(opts, "--name");
    if (!has_option(opts, "--name") || name.empty())
        return c.out.syntax("Parameter --name is required");
    bool remove = has_option(opts, "--remove");
    // The one comparison catches both bad cases: both options given (true and true) and neither
    // given (false and false).
    if (remove == has_option(opts, "--add")) {
        return c.out.syntax("Exactly one of --add and --remove is required");
    }
    if (is_running_like(vm->state)) {
        return invalid_state(c, "The machine '" + vm->name + "' is " + vm->state +
                                    ": storage controllers cannot be changed");
    }
    return remove ? remove_controller(c, *vm, name) : add_controller(c, *vm, name, opts);
}

// Fills, replaces or empties one slot, identified by controller name, port and device. The
// attachment list is changed only after the checks have passed, so a refused call leaves the slot
// as it was.
int cmd_storageattach(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    OptionList opts;
    if (!parse_options(c, 2,
                       {{"--storagectl", true},
                        {"--port", true},
                        {"--device", true},
                        {"--type", true},
                        {"--medium", true},
                        {"--setuuid", true},
                        {"--mtype", true},
                        {"--nonrotational", true},
                        {"--discard", true},
                        {"--hotpluggable", true},
                        {"--comment", true},
                        {"--tempeject", true},
                        {"--forceunmount", false}},
                       &opts, &rc)) {
        return rc;
    }
    for (const char* required : {"--storagectl", "--port", "--medium"}) {
        if (!has_option(opts, required))
            return c.out.syntax(std::string("Parameter ") + required + " is required");
    }
    long long port = 0, device = 0;
    std::string port_text = option_value(opts, "--port"),
                device_text = option_value(opts, "--device", "0");
    if (!parse_int(port_text, &port))
        return c.out.syntax("Invalid --port argument '" + port_text + "'");
    if (!parse_int(device_text, &device))
        return c.out.syntax("Invalid --device argument '" + device_text + "'");
    // A missing --type stays empty for now; it can be settled only once the controller and the
    // slot's present content are known.
    std::string type = option_value(opts, "--type");
    if (!type.empty() && type != "hdd" && type != "dvddrive" && type != "fdd") {
        return c.out.syntax("Invalid --type argument '" + type + "'");
    }
    if (is_running_like(vm->state)) {
        return invalid_state(c, "The machine '" + vm->name + "' is " + vm->state +
                                    ": media cannot be attached");
    }
    std::string ctl_name = option_value(opts, "--storagectl");
    Controller* ctl = vm->find_controller(ctl_name);
    if (!ctl) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                    "Could not find a controller named '" + ctl_name + "'", "Machine",
                    "GetStorageControllerByName(" + ctl_name + ")", "Storage");
    }
    const BusInfo* bus = find_bus(ctl->bus);
    // Numbers count from 0: a sata controller with 30 ports takes ports 0 to 29 and only device 0.
    // A controller whose bus is not in the table gets one device per port. The later casts to int
    // rely on this check.
    if (port < 0 || port >= ctl->ports || device < 0 || device >= (bus ? bus->devices : 1)) {
        return fail(c, E_INVALIDARG,
                    "The port and/or device parameter are out of range [port=" + port_text +
                        ", device=" + device_text + "]",
                    "Machine", "AttachDevice(" + ctl_name + ")", "Storage");
    }
    auto& atts = vm->attachments;
    // The iterator points into atts, so nothing may add to or remove from that list before it is
    // used to erase or overwrite the slot below.
    auto at_slot = std::find_if(atts.begin(), atts.end(), [&](const Attachment& a) {
        return a.controller == ctl_name && a.port == port && a.device == device;
    });
    // The order decides the type. A floppy controller overrides whatever was asked for, and fdd on
    // any other bus is refused. A missing type is taken from the device already in the slot, so
    // changing the disc in a DVD drive needs no --type; a free slot becomes hdd.
    if (ctl->bus == "floppy") {
        type = "fdd";
    } else if (type == "fdd") {
        return fail(c, E_INVALIDARG, "A floppy drive needs a floppy controller", "Machine",
                    "AttachDevice(" + ctl_name + ")", "Storage");
    } else if (type.empty()) {
        type = at_slot != atts.end() ? at_slot->type : "hdd";
    }
    std::string medium = option_value(opts, "--medium");
    if (medium == "none") {
        if (at_slot == atts.end()) {
            return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                        "No storage device attached to device slot " + device_text + " on port " +
                            port_text + " of controller '" + ctl_name + "'",
                        "Machine", "DetachDevice(" + ctl_name + ")", "Storage");
        }
        // "none" removes the drive itself, whereas "emptydrive" below keeps a drive in the slot
        // with an empty medium path.
        atts.erase(at_slot);
        return 0;
    }
    Attachment att{ctl_name, static_cast<int>(port), static_cast<int>(device), type, ""};
    if (medium.empty() || medium == "emptydrive") {
        if (type == "hdd") {
            return fail(c, E_INVALIDARG, "An empty drive can only be a DVD or floppy drive",
                        "Machine", "AttachDevice(" + ctl_name + ")", "Storage");
        }
    } else {
        // Attachments store this absolute path and are compared with it as text, so the lookups
        // below must use it and not the user's spelling.
        std::string path = absolute_path(medium);
        const char* kind = medium_kind(type);
        Medium* other = c.store.find_any_medium(path);
        if (other && other->kind != kind) {
            return fail(c, E_INVALIDARG,
                        "The medium '" + path + "' is registered as a " + other->kind +
                            ", not as a " + kind,
                        "VirtualBox", "OpenMedium(" + medium + ")", "Storage");
        }
        if (!path_exists(path)) {
            return fail(c, VBOX_E_FILE_ERROR,
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "Medium", "OpenMedium(" + medium + ")", "Storage");
        }
        // Only disks are exclusive; a DVD or floppy image may sit in several drives. The slot
        // being written is left out of the search, so attaching a disk again where it already is
        // succeeds, while a second port of the same machine is refused.
        if (type == "hdd") {
            for (Machine* user : c.store.users_of(path)) {
                for (const Attachment& a : user->attachments) {
                    bool same_slot = user == vm && a.controller == ctl_name && a.port == port &&
                                     a.device == device;
                    if (a.medium == path && !same_slot) {
                        return fail(c, VBOX_E_OBJECT_IN_USE,
                                    "Medium '" + path + "' is already attached to the machine '" +
                                        user->name + "'",
                                    "Machine", "AttachDevice(" + ctl_name + ")", "Storage");
                    }
                }
            }
        }
        // Registration waits until the checks are over, so a refused attach registers nothing. An
        // empty --setuuid value asks for a newly made id.
        Medium& m = c.store.register_medium(kind, path);
        if (has_option(opts, "--setuuid")) {
            std::string id = option_value(opts, "--setuuid");
            m.uuid = id.empty() ? new_uuid() : id;
        }
        att.medium = path;
    }
    if (at_slot != atts.end()) {
        *at_slot = att;
    } else {
        atts.push_back(att);
    }
    return 0;
}

// Takes a medium out of the registry and, with --delete, removes its file. A medium that is not
// registered also passes if its file exists, so --delete works on it too.
int cmd_closemedium(Call& c) {
    if (c.args.size() < 3) {
        return c.out.syntax(
            "Usage: VBoxManage closemedium disk|dvd|floppy <uuid|filename> [--delete]");
    }
    const std::string& kind = c.args[1];
    if (kind != "disk" && kind != "dvd" && kind != "floppy") {
        return c.out.syntax("Invalid medium type '" + kind + "'");
    }
    const std::string& key = c.args[2];
    int rc = 0;
    OptionList opts;
    if (!parse_options(c, 3, {{"--delete", false}}, &opts, &rc)) return rc;
    bool remove_file = has_option(opts, "--delete");
    Medium* m = c.store.find_medium(kind, key);
    // The path is copied out of the registry entry because it is still needed for unlink after
    // forget_medium has dropped that entry.
    std::string path = m ? m->path : absolute_path(key);
    if (!m) {
        // A second lookup without the kind separates a wrong kind word from an unknown medium: an
        // image registered as dvd but closed as disk gets its own message.
        Medium* other = c.store.find_any_medium(key);
        if (other) {
            return fail(c, E_INVALIDARG,
                        "The medium '" + other->path + "' is registered as a " + other->kind +
                            ", not as a " + kind,
                        "VirtualBox", "OpenMedium(" + key + ")", "Disk");
        }
        if (!path_exists(path)) {
            return fail(c, VBOX_E_FILE_ERROR,
                        "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
                        "Medium", "OpenMedium(" + key + ")", "Disk");
        }
    } else {
        std::vector<Machine*> users = c.store.users_of(path);
        // An attached medium is refused before the registry or the file is touched, so no machine
        // is left pointing at a forgotten medium.
        if (!users.empty()) {
            return fail(c, VBOX_E_OBJECT_IN_USE,
                        "Medium '" + path + "' cannot be closed because it is still attached to " +
                            std::to_string(users.size()) + " virtual machines",
                        "Medium", "Close()", "Disk");
        }
        c.store.forget_medium(path);
    }
    // A file that is already gone counts as deleted, so a registered medium whose file has
    // vanished can still be closed with --delete.
    if (remove_file && unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(c, VBOX_E_FILE_ERROR,
                    "Could not delete the medium storage unit '" + path + "' (" + strerror(errno) +
                        ")",
                    "Medium", "DeleteStorage()", "Disk");
    }
    return 0;
}

}  // namespace vbsim
