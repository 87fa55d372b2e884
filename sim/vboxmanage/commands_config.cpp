// Creating, registering, changing and removing VMs: createvm, registervm,
// unregistervm, modifyvm, sharedfolder, bandwidthctl.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "commands.h"
#include "ostypes.h"
#include "sim_text.h"

namespace vbsim {

namespace {

// Built once on first use and then shared read-only; createvm copies the whole map into the new
// VM. The MAC address is left out because it has to differ from VM to VM.
const std::map<std::string, std::string>& default_settings() {
    static const std::map<std::string, std::string> d = {
        // clang-format off
        {"memory", "128"},        {"cpus", "1"},           {"vram", "8"},
        {"cpuexecutioncap", "100"}, {"acpi", "on"},        {"ioapic", "off"},
        {"hwvirtex", "on"},       {"pae", "on"},           {"nestedpaging", "on"},
        {"largepages", "on"},     {"rtcuseutc", "off"},    {"boot1", "floppy"},
        {"boot2", "dvd"},         {"boot3", "disk"},       {"boot4", "none"},
        {"description", ""},      {"nic1", "nat"},         {"nictype1", "82540EM"},
        {"cableconnected1", "on"}, {"nicspeed1", "0"},     {"natdnsproxy1", "off"},
        {"bridgeadapter1", ""},   {"usb", "off"},          {"audio", "default"},
        {"clipboard", "disabled"}, {"draganddrop", "disabled"}, {"uart1", "off"},
        {"uart2", "off"},         {"lpt1", "off"},         {"lpt2", "off"},
        {"vrde", "off"},          {"vrdeport", "3389"},    {"vrdeaddress", ""},
        {"vrdeauthtype", "null"}, {"vrdeauthlibrary", ""}, {"vrdeextpack", ""},
        // clang-format on
    };
    return d;
}

// Makes twelve digits from a fixed six-digit prefix and the start of a fresh UUID: one beginning
// 1a2b3c4d gives 0800271a2b3c. The dashes are removed first so that none can end up in the
// address.
std::string mac_address() {
    std::string u = new_uuid();
    u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
    return "080027" + u.substr(0, 6);
}

}  // namespace

// Checks names, paths and the OS type before touching the disk, then makes the folder, writes the
// definition and registers the VM last. A failed write therefore never leaves a registry entry
// without a settings file.
int cmd_createvm(Call& c) {
    int rc = 0;
    OptionList opts;
    if (!parse_options(c, 1,
                       {{"--name", true},
                        {"--basefolder", true},
                        {"--ostype", true},
                        {"--register", false},
                        {"--uuid", true},
                        {"--default", false},
                        {"--groups", true}},
                       &opts, &rc)) {
        return rc;
    }
    std::string name = option_value(opts, "--name");
    // has_option catches a missing --name and the second test an empty one, as in "--name=". An
    // empty name would otherwise make the base folder itself the VM's folder.
    if (!has_option(opts, "--name") || name.empty()) {
        return c.out.syntax("Parameter --name is required");
    }
    std::string base = option_value(opts, "--basefolder", default_machine_folder(c.store));
    // With the base /vms and the name a/b this gives the folder /vms/a_b, and the settings file
    // below becomes /vms/a_b/a_b.vbox. The VM itself keeps the name a/b.
    std::string folder = absolute_path(base) + "/" + file_name_for(name);
    std::string cfg = folder + "/" + file_name_for(name) + ".vbox";
    bool reg = has_option(opts, "--register");
    // The name has to be free only when the VM is registered by this call. Without --register the
    // registry is not consulted, and registervm makes the same check later.
    if (reg && c.store.find_vm(name)) {
        return fail(c, VBOX_E_FILE_ERROR, "A machine named '" + name + "' is already registered",
                    "VirtualBox", "CreateMachine(" + name + ")", "Misc");
    }
    // Also covers VMs that were created but never registered: their settings file is the only
    // trace of them, and write_definition below would target the same path.
    if (path_exists(cfg)) {
        return fail(c, VBOX_E_FILE_ERROR, "Machine settings file '" + cfg + "' already exists",
                    "VirtualBox", "CreateMachine(" + name + ")", "Misc");
    }
    Machine vm;
    vm.name = name;
    vm.uuid = option_value(opts, "--uuid", new_uuid());
    // A UUID in braces is 36 characters plus two, so 38. The stored form has no braces, and
    // messages that want them add their own.
    if (vm.uuid.size() == 38 && vm.uuid.front() == '{') vm.uuid = vm.uuid.substr(1, 36);
    vm.ostype = option_value(opts, "--ostype", "Other");
    if (vm.ostype.empty()) vm.ostype = "Other";
    // The lookup's result replaces the typed text, so the VM stores the type as the lookup returns
    // it. An empty result means the type is unknown, and the typed text then appears in the error.
    const std::string ostype = find_guest_os_type(vm.ostype);
    if (ostype.empty()) {
        return fail(c, E_INVALIDARG, "Guest OS type '" + vm.ostype + "' is invalid", "VirtualBox",
                    "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), "
                    "ComSafeArrayAsInParam(groups), bstrOsTypeId.raw(), createFlags.raw(), "
                    "machine.asOutParam())",
                    "Misc");
    }
    vm.ostype = ostype;
    vm.cfg_file = cfg;
    vm.state_time = wall_now();
    vm.settings = default_settings();
    vm.settings["macaddress1"] = mac_address();
    // make_dirs and write_definition return 0 on success and otherwise an errno value, which
    // strerror turns into the reason shown.
    if (int e = make_dirs(folder)) {
        return fail(c, VBOX_E_FILE_ERROR,
                    "Could not create the directory '" + folder + "' (" + strerror(e) + ")",
                    "VirtualBox", "CreateMachine(" + name + ")", "Misc");
    }
    if (int e = c.store.write_definition(vm)) {
        return fail(c, VBOX_E_FILE_ERROR,
                    "Could not write the settings file '" + cfg + "' (" + strerror(e) + ")",
                    "Machine", "SaveSettings()", "Misc");
    }
    // The registry receives a copy, so a change to the local vm after this line would not reach
    // it.
    if (reg) c.store.reg().vms.push_back(vm);
    c.out.print("Virtual machine '" + name + "' is created" + (reg ? " and registered" : "") +
                ".\n");
    c.out.print("UUID: " + vm.uuid + "\n");
    c.out.print("Settings file: '" + cfg + "'\n");
    return 0;
}

// Reads a settings file into a new Machine, refuses a clash with a registered VM, corrects state
// that can no longer hold, and adds the VM's media and then the VM to the registry. Nothing in the
// registry changes before the clash check has passed.
int cmd_registervm(Call& c) {
    if (c.args.size() != 2) return c.out.syntax("Usage: VBoxManage registervm <filename>");
    std::string cfg = absolute_path(c.args[1]);
    std::string text;
    if (!read_file(cfg, &text)) {
        return fail(c, VBOX_E_FILE_ERROR,
                    "Runtime error opening '" + cfg + "' for reading: " + strerror(errno),
                    "VirtualBox", "OpenMachine(" + c.args[1] + ")", "Misc");
    }
    Machine vm;
    std::string why;
    if (!parse_machine(text, &vm, &why)) {
        return fail(c, VBOX_E_FILE_ERROR, "Invalid machine settings file '" + cfg + "': " + why,
                    "VirtualBox", "OpenMachine(" + c.args[1] + ")", "Misc");
    }
    // Either clash is enough to refuse. Later commands find a VM by name or by UUID, so a
    // duplicate of one of them would make the lookup ambiguous.
    if (c.store.find_vm(vm.uuid) || c.store.find_vm(vm.name)) {
        return fail(c, VBOX_E_OBJECT_IN_USE,
                    "A machine named '" + vm.name + "' or with UUID {" + vm.uuid +
                        "} is already registered",
                    "VirtualBox", "RegisterMachine(" + c.args[1] + ")", "Misc");
    }
    // The location is the path given to this call, so a settings file that was moved is registered
    // where it lies now.
    vm.cfg_file = cfg;
    // A definition left by a VM that was running when its files were taken
    // away has no process any more.
    if (is_running_like(vm.state) || vm.pid != 0) {
        vm.state = "aborted";
        vm.pid = 0;
        vm.pid_start = 0;
    }
    // A saved VM without its position file has nothing to resume from, so it is registered as
    // powered off. A VM just set to aborted above is not affected.
    if (vm.state == "saved" && !path_exists(vm.position_file())) vm.state = "poweroff";
    for (const Attachment& a : vm.attachments) {
        // An attachment with an empty medium is a drive with nothing in it, so there is no file to
        // register.
        if (a.medium.empty()) continue;
        // Maps the attachment type to the medium kind: hdd to disk, fdd to floppy and any other
        // type to dvd.
        const char* kind = a.type == "hdd" ? "disk" : a.type == "fdd" ? "floppy" : "dvd";
        c.store.register_medium(kind, a.medium);
    }
    c.store.reg().vms.push_back(vm);
    return 0;
}

// Refuses a running VM, deletes files if asked to, and drops the registry entry last. Without a
// delete option the files stay on disk, and registervm can add the VM again.
int cmd_unregistervm(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    OptionList opts;
    if (!parse_options(c, 2, {{"--delete", false}, {"--delete-all", false}}, &opts, &rc)) return rc;
    if (is_running_like(vm->state)) {
        return invalid_state(c, "Cannot unregister the machine '" + vm->name + "' while it is " +
                                    vm->state);
    }
    bool delete_all = has_option(opts, "--delete-all");
    if (delete_all || has_option(opts, "--delete")) {
        for (const Attachment& a : vm->attachments) {
            // With --delete only hard disk files go; --delete-all also removes the files behind
            // the other drives, such as a DVD image. Empty drives are skipped in both cases.
            if (a.medium.empty() || (a.type != "hdd" && !delete_all)) continue;
            unlink(a.medium.c_str());
            // The medium is dropped from the registry together with its file, whether or not
            // unlink succeeded.
            c.store.forget_medium(a.medium);
        }
        // Has to run before the erase below: vm points into the vector, and after the erase it
        // would refer to the next VM or past the end.
        delete_vm_files(*vm);
    }
    auto& vms = c.store.reg().vms;
    // The pointer's distance from the start of the vector is its index. This holds only while vm
    // points into this same vector and nothing has been added or removed since the lookup.
    vms.erase(vms.begin() + (vm - vms.data()));
    return 0;
}

// ---- modifyvm ----

namespace {

// Decides how read_changes checks a value and how many words it takes. Port and NatRule can take a
// second word; the others take exactly one.
enum class Kind { OnOff, Text, Int, Words, Port, NatRule };

struct ModifyOption {
    const char* name;  // without the leading "--"
    Kind kind;
    const char* words;   // Words: the accepted values, blank separated
    // Both ends are included, so cpus accepts 1 and 64. Kinds other than Int ignore the two
    // numbers.
    long long min, max;  // Int: the range
    // A single option with false here makes modifyvm refuse the whole call for a running VM,
    // including the options that would be allowed.
    bool while_running;
};

// The name is also the key under which the value is stored in the VM's settings; ostype and natpf1
// are the exceptions and have places of their own. A new option of an existing kind needs only a
// row here, plus a default if new VMs should start with one.
constexpr ModifyOption kModifyOptions[] = {
    {"description", Kind::Text, "", 0, 0, true},
    {"memory", Kind::Int, "", 4, 2097152, false},
    {"cpus", Kind::Int, "", 1, 64, false},
    {"vram", Kind::Int, "", 0, 256, false},
    {"ostype", Kind::Text, "", 0, 0, false},
    {"acpi", Kind::OnOff, "", 0, 0, false},
    {"ioapic", Kind::OnOff, "", 0, 0, false},
    {"hwvirtex", Kind::OnOff, "", 0, 0, false},
    {"pae", Kind::OnOff, "", 0, 0, false},
    {"nestedpaging", Kind::OnOff, "", 0, 0, false},
    {"largepages", Kind::OnOff, "", 0, 0, false},
    {"rtcuseutc", Kind::OnOff, "", 0, 0, false},
    {"boot1", Kind::Words, "none floppy dvd disk net", 0, 0, false},
    {"boot2", Kind::Words, "none floppy dvd disk net", 0, 0, false},
    {"boot3", Kind::Words, "none floppy dvd disk net", 0, 0, false},
    {"boot4", Kind::Words, "none floppy dvd disk net", 0, 0, false},
    {"nic1", Kind::Words, "none null nat bridged intnet hostonly generic natnetwork", 0, 0, false},
    {"nictype1", Kind::Words, "Am79C970A Am79C973 82540EM 82543GC 82545EM virtio", 0, 0, false},
    {"macaddress1", Kind::Text, "", 0, 0, false},
    {"natdnsproxy1", Kind::OnOff, "", 0, 0, false},
    {"cableconnected1", Kind::OnOff, "", 0, 0, true},
    {"bridgeadapter1", Kind::Text, "", 0, 0, false},
    {"nicspeed1", Kind::Int, "", 0, 10000000, true},
    {"natpf1", Kind::NatRule, "", 0, 0, false},
    {"usb", Kind::OnOff, "", 0, 0, false},
    {"uart1", Kind::Port, "", 0, 0, false},
    {"uart2", Kind::Port, "", 0, 0, false},
    {"lpt1", Kind::Port, "", 0, 0, false},
    {"lpt2", Kind::Port, "", 0, 0, false},
    {"audio", Kind::Words, "none null default oss alsa pulse coreaudio dsound was", 0, 0, false},
    {"clipboard", Kind::Words, "disabled hosttoguest guesttohost bidirectional", 0, 0, false},
    {"draganddrop", Kind::Words, "disabled hosttoguest guesttohost bidirectional", 0, 0, false},
    {"vrde", Kind::OnOff, "", 0, 0, false},
    {"vrdeextpack", Kind::Text, "", 0, 0, false},
    {"vrdeauthlibrary", Kind::Text, "", 0, 0, false},
    {"vrdeauthtype", Kind::Words, "null external guest", 0, 0, false},
    {"vrdeport", Kind::Text, "", 0, 0, false},
    {"vrdeaddress", Kind::Text, "", 0, 0, false},
};

const ModifyOption* find_modify_option(const std::string& arg) {
    // Also keeps the comparison below in range: a word shorter than two characters fails here,
    // whereas compare with start 2 would throw on it.
    if (arg.compare(0, 2, "--") != 0) return nullptr;
    for (const ModifyOption& o : kModifyOptions) {
        // Compares the whole rest of the word, so "--memory" matches and the abbreviation "--mem"
        // does not.
        if (arg.compare(2, std::string::npos, o.name) == 0) return &o;
    }
    return nullptr;
}

// The match is exact and case-sensitive: "disk" is accepted for boot1, "Disk" is not.
bool is_word(const char* words, const std::string& v) {
    for (const std::string& w : split_words(words)) {
        if (w == v) return true;
    }
    return false;
}

// One change of a modifyvm call, checked before any is applied.
struct Change {
    // Points into the constant table, so it stays valid however often the Change is copied.
    const ModifyOption* option;
    std::string value;
    std::string extra;  // Port: the IRQ; NatRule "delete": unused
    bool nat_delete = false;
    NatRule rule;
};

// The number has to parse and lie between 1 and 65535, or start from 0 with allow_zero. NAT rules
// pass false, so port 0 is refused for them.
bool valid_port_number(const std::string& s, bool allow_zero) {
    long long n = 0;
    return parse_int(s, &n) && n >= (allow_zero ? 0 : 1) && n <= 65535;
}

bool valid_ip(const std::string& s) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes here. The
    // parsed bytes are not used; only success counts.
    unsigned char buf[16];
    // An empty address is valid, because both address fields of a NAT rule may be left blank.
    return s.empty() || inet_pton(AF_INET, s.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Parses "name,proto,hostip,hostport,guestip,guestport"; "" when fine,
// else the reason.
std::string parse_nat_rule(const std::string& text, NatRule* r) {
    std::vector<std::string> f;
    size_t start = 0;
    // Keeps empty fields, which the count below relies on: ",tcp,,2222,,22" splits into six
    // fields, with the name and both addresses empty. Text without a comma gives one field.
    while (true) {
        size_t comma = text.find(',', start);
        f.push_back(
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Has to come before the fields are read by index. A rule name containing a comma yields a
    // seventh field and is refused here.
    if (f.size() != 6) return "a NAT rule has six comma-separated fields";
    *r = {f[0], f[1], f[2], f[3], f[4], f[5]};
    if (r->proto != "tcp" && r->proto != "udp") return "invalid protocol '" + r->proto + "'";
    if (!valid_port_number(r->host_port, false)) return "invalid host port '" + r->host_port + "'";
    if (!valid_port_number(r->guest_port, false))
        return "invalid guest port '" + r->guest_port + "'";
    if (!valid_ip(r->host_ip)) return "invalid host address '" + r->host_ip + "'";
    if (!valid_ip(r->guest_ip)) return "invalid guest address '" + r->guest_ip + "'";
    // An unnamed rule is named after its protocol and ports: ",tcp,,2222,,22" becomes tcp_2222_22.
    // Later a delete has to use that name.
    if (r->name.empty()) r->name = r->proto + "_" + r->host_port + "_" + r->guest_port;
    return "";
}

// Reads the changes from args[2...]; false with *rc on the first bad one.
bool read_changes(Call& c, std::vector<Change>* changes, int* rc) {
    // Starts at 2 because args[0] is the command word and args[1] the VM.
    for (size_t i = 2; i < c.args.size(); ++i) {
        std::string arg = c.args[i];
        std::string value;
        bool inline_value = false;
        size_t eq = arg.find('=');
        if (eq != std::string::npos && arg.compare(0, 2, "--") == 0) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        const ModifyOption* o = find_modify_option(arg);
        if (!o) {
            *rc = c.out.syntax("Unknown option: " + arg);
            return false;
        }
        // Captures i by reference, so taking a word also moves the loop past it. At the end of the
        // arguments it returns false and leaves both i and the target unchanged.
        auto next = [&](std::string* out) {
            if (i + 1 >= c.args.size()) return false;
            *out = c.args[++i];
            return true;
        };
        // Only the first value can be written inline; a second word is always the next argument,
        // as in "--uart1=0x3F8 4".
        if (!inline_value && !next(&value)) {
            *rc = c.out.syntax("Missing argument to '" + arg + "'");
            return false;
        }
        Change ch{o, value, "", false, {}};
        std::string bad;
        switch (o->kind) {
            case Kind::OnOff:
                if (value != "on" && value != "off")
                    bad = "Invalid " + arg + " argument '" + value + "'";
                break;
            case Kind::Words:
                if (!is_word(o->words, value)) bad = "Invalid " + arg + " argument '" + value + "'";
                break;
            // Two different errors: text that is no number is a syntax error, while a number
            // outside the range, such as "--memory 3" with a minimum of 4, goes through fail with
            // E_INVALIDARG.
            case Kind::Int: {
                long long n = 0;
                if (!parse_int(value, &n)) {
                    bad = "Invalid " + arg + " argument '" + value + "'";
                } else if (n < o->min || n > o->max) {
                    *rc = fail(c, E_INVALIDARG,
                               "Invalid " + arg + " value " + value + " (must be in the range " +
                                   std::to_string(o->min) + " to " + std::to_string(o->max) + ")",
                               "Machine", "Set(" + arg + ")", "ModifyVM");
                    return false;
                }
                break;
            }
            case Kind::Port:
                // "off" stands alone; any other value is a port address and must be followed by
                // its IRQ. The address and the IRQ are not checked further here.
                if (value != "off" && !next(&ch.extra)) {
                    bad = "Missing IRQ argument to '" + arg + "'";
                }
                break;
            case Kind::NatRule:
                // "--natpf1 delete web" puts the rule name web into extra. Whether such a rule
                // exists is checked only when the change is applied.
                if (value == "delete") {
                    ch.nat_delete = true;
                    if (!next(&ch.extra)) bad = "Missing rule name to '" + arg + " delete'";
                } else {
                    // The parsed rule goes into ch.rule, while ch.value keeps the text as typed
                    // for the context of later errors.
                    std::string why = parse_nat_rule(value, &ch.rule);
                    if (!why.empty()) {
                        *rc = fail(c, E_INVALIDARG, "Invalid NAT rule '" + value + "': " + why,
                                   "NATEngine", "AddRedirect(" + value + ")", "ModifyVM");
                        return false;
                    }
                }
                break;
            case Kind::Text: break;
        }
        // The cases above that only set bad meet here and are reported as syntax errors; those
        // that called fail have already returned.
        if (!bad.empty()) {
            *rc = c.out.syntax(bad);
            return false;
        }
        changes->push_back(ch);
    }
    // Naming a VM without any option is an error, not a call that silently does nothing.
    if (changes->empty()) {
        *rc = c.out.syntax("No options given to modifyvm");
        return false;
    }
    return true;
}

// Adds or deletes one rule in the VM it is given and returns 0 or the exit code of the printed
// error. Rules added earlier in the same call are already in the list, so they count as duplicates
// too.
int apply_nat_change(Call& c, Machine& vm, const Change& ch) {
    auto& rules = vm.nat_rules;
    if (ch.nat_delete) {
        for (size_t i = 0; i < rules.size(); ++i) {
            if (rules[i].name == ch.extra) {
                // Returning right after the erase matters, since the erase shifts the following
                // rules and the index no longer fits. Names are unique among rules added here, so
                // one match is enough.
                rules.erase(rules.begin() + static_cast<long>(i));
                return 0;
            }
        }
        return fail(c, E_INVALIDARG, "A NAT rule named '" + ch.extra + "' does not exist",
                    "NATEngine", "RemoveRedirect(" + ch.extra + ")", "ModifyVM");
    }
    for (const NatRule& r : rules) {
        if (r.name == ch.rule.name) {
            return fail(c, E_INVALIDARG, "A NAT rule named '" + r.name + "' already exists",
                        "NATEngine", "AddRedirect(" + ch.value + ")", "ModifyVM");
        }
        // Host addresses are not compared, so two rules for tcp port 2222 clash even with
        // different host addresses. One for tcp and one for udp on the same port can coexist.
        if (r.proto == ch.rule.proto && r.host_port == ch.rule.host_port) {
            return fail(c, E_INVALIDARG,
                        "A NAT rule for host port " + r.host_port + " already exists ('" + r.name +
                            "')",
                        "NATEngine", "AddRedirect(" + ch.value + ")", "ModifyVM");
        }
    }
    rules.push_back(ch.rule);
    return 0;
}

}  // namespace

// Works in three passes: read and check the words, compare them with the VM's state, then apply
// them. A bad option at the end of the line is thus found before the first one takes effect.
int cmd_modifyvm(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    std::vector<Change> changes;
    if (!read_changes(c, &changes, &rc)) return rc;
    // Checked for the whole list before anything is applied. While the VM runs, "--description x
    // --memory 512" fails because of memory, and the description stays as it was too.
    if (is_running_like(vm->state)) {
        for (const Change& ch : changes) {
            if (!ch.option->while_running) {
                return invalid_state(c, "The machine '" + vm->name + "' is " + vm->state + ": --" +
                                            ch.option->name +
                                            " cannot be changed while the VM runs");
            }
        }
    }
    // Work on a copy so a failing change leaves the VM as it was.
    Machine changed = *vm;
    // Changes apply in the order typed, so a repeated option ends with its last value, and
    // deleting a rule before adding one of the same name replaces it in one call.
    for (const Change& ch : changes) {
        if (ch.option->kind == Kind::NatRule) {
            // Returns before the copy is written back, so changes applied earlier in this loop are
            // dropped with it.
            if (int e = apply_nat_change(c, changed, ch)) return e;
        } else if (ch.option->kind == Kind::Port && ch.value != "off") {
            // Port and IRQ are stored as one string, such as "0x3F8 4"; the plain value "off"
            // takes the last branch instead.
            changed.settings[ch.option->name] = ch.value + " " + ch.extra;
        } else if (std::string(ch.option->name) == "ostype") {
            // The OS type is a field of Machine, not an entry in the settings map.
            changed.ostype = ch.value;
        } else {
            changed.settings[ch.option->name] = ch.value;
        }
    }
    *vm = changed;
    return 0;
}

// ---- sharedfolder ----

int cmd_sharedfolder(Call& c) {
    // The length test comes first so that args[1] exists when it is compared. The subcommand
    // precedes the VM here, which is why require_vm is given index 2 and the options start at 3.
    if (c.args.size() < 3 || (c.args[1] != "add" && c.args[1] != "remove")) {
        return c.out.syntax(
            "Usage: VBoxManage sharedfolder add|remove <uuid|vmname> --name <name> ...");
    }
    int rc = 0;
    Machine* vm = require_vm(c, 2, &rc);
    if (!vm) return rc;
    bool add = c.args[1] == "add";
    OptionList opts;
    std::vector<OptionDef> defs = {{"--name", true}, {"--transient", false}};
    if (add) {
        // These options are known only to add; with remove they are reported as unknown.
        defs.insert(defs.end(), {{"--hostpath", true},
                                 {"--readonly", false},
                                 {"--automount", false},
                                 {"--auto-mount-point", true}});
    }
    if (!parse_options(c, 3, defs, &opts, &rc)) return rc;
    std::string name = option_value(opts, "--name");
    if (name.empty()) return c.out.syntax("Parameter --name is required");
    if (add && !has_option(opts, "--hostpath"))
        return c.out.syntax("Parameter --hostpath is required");
    // A running VM accepts only changes marked --transient, for add as well as for remove.
    if (is_running_like(vm->state) && !has_option(opts, "--transient")) {
        return invalid_state(c, "The machine '" + vm->name + "' is " + vm->state +
                                    ": only transient shared folders can be changed");
    }
    auto& folders = vm->shared_folders;
    // The one lookup serves both branches: add needs it to find nothing, remove needs a match. The
    // iterator is valid only until the list changes, which in both branches is the last step.
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&name](const SharedFolder& s) { return s.name == name; });
    if (add) {
        if (it != folders.end()) {
            return fail(c, VBOX_E_OBJECT_IN_USE,
                        "Shared folder named '" + name + "' already exists", "Machine",
                        "CreateSharedFolder(" + name + ")", "Misc");
        }
        // The path is made absolute so that the entry does not depend on the directory from which
        // the call was made.
        folders.push_back({name, absolute_path(option_value(opts, "--hostpath"))});
        return 0;
    }
    if (it == folders.end()) {
        return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                    "Could not find a shared folder named '" + name + "'", "Machine",
                    "RemoveSharedFolder(" + name + ")", "Misc");
    }
    folders.erase(it);
    return 0;
}

// ---- bandwidthctl ----

namespace {

// "N" (megabytes), or N with k/m/g (bits) or K/M/G (bytes) per second.
bool parse_limit(const std::string& text, unsigned long long* bytes) {
    // Needed before text.back(), which is undefined for an empty string.
    if (text.empty()) return false;
    unsigned long long mult = 1024ULL * 1024;
    unsigned long long div = 1;
    bool suffix = true;
    // Small letters count decimal bits and are divided by 8, capitals count binary bytes: "800k"
    // is 800 * 1000 / 8 = 100000 bytes, "10M" is 10 * 1048576 = 10485760. A bare "10" gives the
    // same as "10M".
    switch (text.back()) {
        case 'k':
            mult = 1000;
            div = 8;
            break;
        case 'm':
            mult = 1000000;
            div = 8;
            break;
        case 'g':
            mult = 1000000000;
            div = 8;
            break;
        case 'K': mult = 1024; break;
        case 'M': mult = 1024ULL * 1024; break;
        case 'G': mult = 1024ULL * 1024 * 1024; break;
        default: suffix = false;
    }
    long long n = 0;
    // The cap keeps the product within 64 bits: the largest, 1000000000 with G, is about 1.07e18.
    // Zero is accepted and negative numbers are not. The division by 8 loses nothing, since the
    // decimal multipliers are multiples of 8.
    if (!parse_int(suffix ? text.substr(0, text.size() - 1) : text, &n) || n < 0 ||
        n > 1000000000LL) {
        return false;
    }
    *bytes = static_cast<unsigned long long>(n) * mult / div;
    return true;
}

// Returns a pointer into the VM's vector, or null if there is no such group. Adding or removing a
// group makes the pointer invalid.
BandwidthGroup* find_group(Machine& vm, const std::string& name) {
    for (BandwidthGroup& g : vm.bandwidth_groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

}  // namespace

// Handles list first and on its own, then checks the subcommand, group name, options and state
// before looking up the group. The order decides which error is printed when several things are
// wrong.
int cmd_bandwidthctl(Call& c) {
    int rc = 0;
    Machine* vm = require_vm(c, 1, &rc);
    if (!vm) return rc;
    if (c.args.size() < 3)
        return c.out.syntax("Usage: VBoxManage bandwidthctl <vm> add|set|remove|list ...");
    const std::string& sub = c.args[2];
    // Returns before the state check, so groups can be listed while the VM runs.
    if (sub == "list") {
        OptionList opts;
        if (!parse_options(c, 3, {{"--machinereadable", false}}, &opts, &rc)) return rc;
        for (const BandwidthGroup& g : vm->bandwidth_groups) {
            std::string type = g.type == "network" ? "Network" : "Disk";
            c.out.print("Name: '" + g.name + "', Type: " + type +
                        ", Limit: " + std::to_string(g.limit) + " bytes/sec\n");
        }
        return 0;
    }
    if (sub != "add" && sub != "set" && sub != "remove") {
        return c.out.syntax("Unknown subcommand: '" + sub + "'");
    }
    if (c.args.size() < 4) return c.out.syntax("Missing the bandwidth group name");
    const std::string& group = c.args[3];
    OptionList opts;
    // Stays empty for remove, so parse_options refuses any option there.
    std::vector<OptionDef> defs;
    if (sub == "add") defs = {{"--type", true}, {"--limit", true}};
    if (sub == "set") defs = {{"--limit", true}};
    if (!parse_options(c, 4, defs, &opts, &rc)) return rc;
    // set is exempt, so a limit can be changed while the VM runs; adding and removing groups has
    // to wait until it is stopped.
    if (sub != "set" && is_running_like(vm->state)) {
        return invalid_state(c, "The machine '" + vm->name + "' is " + vm->state +
                                    ": bandwidth groups cannot be added or removed");
    }
    // Null is an error for set and remove but is what add needs, so each branch tests it for
    // itself.
    BandwidthGroup* g = find_group(*vm, group);
    if (sub == "remove") {
        if (!g) {
            return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                        "The bandwidth group '" + group + "' does not exist", "BandwidthControl",
                        "DeleteBandwidthGroup(" + group + ")", "BandwidthControl");
        }
        // The pointer is turned into an index, which works because find_group returned an element
        // of this same vector.
        vm->bandwidth_groups.erase(vm->bandwidth_groups.begin() +
                                   (g - vm->bandwidth_groups.data()));
        return 0;
    }
    unsigned long long limit = 0;
    std::string limit_text = option_value(opts, "--limit");
    // Tells a missing option from an empty one: "--limit=" passes this line and is then refused by
    // parse_limit as an invalid argument.
    if (!has_option(opts, "--limit")) return c.out.syntax("Parameter --limit is required");
    if (!parse_limit(limit_text, &limit))
        return c.out.syntax("Invalid --limit argument '" + limit_text + "'");
    if (sub == "set") {
        if (!g) {
            return fail(c, VBOX_E_OBJECT_NOT_FOUND,
                        "The bandwidth group '" + group + "' does not exist", "BandwidthControl",
                        "GetBandwidthGroup(" + group + ")", "BandwidthControl");
        }
        g->limit = limit;
        return 0;
    }
    std::string type = option_value(opts, "--type");
    // A missing --type arrives here as an empty string and is refused by the same test, so it
    // needs no check of its own.
    if (type != "network" && type != "disk") {
        return c.out.syntax("Invalid --type argument '" + type + "' (network or disk)");
    }
    // Tested after the options, so an add with a bad limit or type reports that first, even if the
    // group already exists.
    if (g) {
        return fail(c, VBOX_E_OBJECT_IN_USE, "The bandwidth group '" + group + "' already exists",
                    "BandwidthControl", "CreateBandwidthGroup(" + group + ")", "BandwidthControl");
    }
    vm->bandwidth_groups.push_back({group, type, limit});
    return 0;
}

}  // namespace vbsim
