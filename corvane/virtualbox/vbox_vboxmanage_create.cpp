// vboxmanage::VBOX_VM: building the task's VM from the job description, and
// registering again a VM whose definition an earlier run left in the slot.
//
// create_vm is one ordered sequence of commands. An essential step is logged
// and retried, and its failure ends the sequence with its code, leaving the
// VM half configured for the cleanup to remove; an optional step's result
// is ignored.

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "api.h"
#include "error_numbers.h"
#include "host_features.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

constexpr const char* kDiskController = "Hard Disk Controller";
constexpr const char* kFloppyController = "Floppy Controller";

bool contains(const char* text, const char* needle) { return strstr(text, needle) != nullptr; }

bool is_one_of(const std::string& text, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (text == name) return true;
    }
    return false;
}

// The memory size truncated to a whole number of megabytes. A value beyond
// the range of int (or not a number) from the job file would make the
// conversion undefined; it is held at the range's ends (0 for not a number),
// and the tool rejects it.
int whole_megabytes(double mb) {
    if (!(mb == mb)) return 0;
    if (mb >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (mb <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(mb);
}

// One modifyvm step: its log line, the options after the prefix, the step's
// name, and whether it is essential.
struct MODIFY_STEP {
    std::string note;
    VBOX_COMMAND options;
    const char* item;
    bool essential;
};

// Runs the steps of one create_vm on its controller. An essential step is
// logged and retried, and the caller ends the sequence on its failure; an
// optional step is neither, and its result is ignored.
struct STEPS {
    VBOX_BASE& vm;
    std::string output;

    int essential(VBOX_COMMAND command, const char* item) {
        return vm.vbm_popen(command, output, item, VBM_RETRY_ALL);
    }
    void optional(VBOX_COMMAND command, const char* item) {
        vm.vbm_popen(command, output, item, VBM_QUIET);
    }
    // The steps in order, each after its log line; 0 or the code of the
    // first essential one that failed.
    int modify(const VBOX_COMMAND& prefix, const std::vector<MODIFY_STEP>& list) {
        for (const MODIFY_STEP& step : list) {
            vboxlog_msg("%s", step.note.c_str());
            VBOX_COMMAND command = prefix;
            command.append(step.options);
            if (!step.essential) {
                optional(command, step.item);
            } else if (int rc = essential(command, step.item)) {
                return rc;
            }
        }
        return 0;
    }
};

// NAT with the cable out, or bridged on the host's first bridgeable
// interface; then the cable in or out as the job wants network access.
int configure_network(STEPS& steps, const VBOX_COMMAND& modify_prefix) {
    VBOX_BASE& vm = steps.vm;
    int rc;
    if (vm.network_bridged_mode) {
        if ((rc = steps.modify(modify_prefix, {{"Setting Network Configuration for Bridged Mode.",
                                                VBOX_COMMAND().plain("--nic1", "bridged",
                                                                     "--cableconnected1", "off"),
                                                "set bridged mode", true}}))) {
            return rc;
        }
        std::string interface_name;
        vm.get_default_network_interface(interface_name);
        rc = steps.modify(modify_prefix,
                          {{"Setting Bridged Interface. (" + interface_name + ")",
                            VBOX_COMMAND().plain("--bridgeadapter1").quoted(interface_name),
                            "set bridged interface", true}});
    } else {
        rc = steps.modify(modify_prefix, {{"Setting Network Configuration for NAT.",
                                           VBOX_COMMAND().plain("--nic1", "nat", "--natdnsproxy1",
                                                                "on", "--cableconnected1", "off"),
                                           "set nat mode", true}});
    }
    if (rc) return rc;
    if (vm.enable_network) {
        return steps.modify(modify_prefix, {{"Enabling VM Network Access.",
                                             VBOX_COMMAND().plain("--cableconnected1", "on"),
                                             "enable network", true}});
    }
    return steps.modify(modify_prefix, {{"Disabling VM Network Access.",
                                         VBOX_COMMAND().plain("--cableconnected1", "off"),
                                         "disable network", true}});
}

// The disk controller of the job's type and model (with the options that
// type takes), and the floppy controller when the job uses the floppy.
int add_storage_controllers(STEPS& steps) {
    VBOX_BASE& vm = steps.vm;
    vboxlog_msg("Adding storage controller(s) to VM.");
    VBOX_COMMAND controller;
    controller.plain("storagectl").quoted(vm.vm_name);
    controller.plain("--name").quoted(kDiskController);
    controller.plain("--add").quoted(vm.vm_disk_controller_type);
    controller.plain("--controller").quoted(vm.vm_disk_controller_model);
    if (is_one_of(vm.vm_disk_controller_type, {"sata", "SATA", "scsi", "SCSI", "sas", "SAS"})) {
        controller.plain("--hostiocache", "off");
    }
    if (is_one_of(vm.vm_disk_controller_type, {"sata", "SATA"})) {
        controller.plain(
            vm.is_virtualbox_version_newer(4, 3, 0) ? "--portcount" : "--sataportcount", "3");
    }
    if (int rc = steps.essential(controller, "add storage controller (fixed disk)")) return rc;
    if (!vm.enable_floppyio) return 0;
    VBOX_COMMAND floppy;
    floppy.plain("storagectl").quoted(vm.vm_name);
    floppy.plain("--name").quoted(kFloppyController).plain("--add", "floppy");
    return steps.essential(floppy, "add storage controller (floppy)");
}

// Whether hardware acceleration must be switched off on this host, each
// reason logged. Later rules can only add a reason, never take one away.
bool acceleration_disabled(APP_INIT_DATA& init, const std::string& vm_cpu_count) {
    const char* features = init.host_info.p_features;
    bool disabled = false;
    if (!contains(features, "vmx") && !contains(features, "svm")) {
        vboxlog_msg(
            "Hardware acceleration CPU extensions not detected. Disabling VirtualBox "
            "hardware acceleration support.");
        disabled = true;
    }
    if (contains(features, "hypervisor")) {
        vboxlog_msg(
            "Running under Hypervisor. Disabling VirtualBox hardware acceleration "
            "support.");
        disabled = true;
    }
    if (is_tavro_client_version_newer(init, 7, 2, 16)) {
        if (init.vm_extensions_disabled) {
            vboxlog_msg(
                "Hardware acceleration failed with previous execution. Disabling "
                "VirtualBox hardware acceleration support.");
            disabled = true;
        }
    } else if (vm_cpu_count == "1" && !tavro_is_standalone()) {
        // A run without a client has no client version: the fallback for
        // old clients does not concern it.
        vboxlog_msg(
            "Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.");
        disabled = true;
        vboxlog_msg(
            "NOTE: Upgrading to TAVRO 7.2.16 or better may re-enable hardware "
            "acceleration.");
    }
    return disabled;
}

// The disks on the main controller: the contextualisation ISO (with the
// Guest Additions and the cache disk behind it), or the boot disk and the
// Guest Additions. The Guest Additions go on even when their path is empty.
int attach_disks(STEPS& steps, const VBOX_COMMAND& attach_prefix,
                 const std::function<std::string(const std::string&)>& in_slot) {
    const VBOX_BASE& vm = steps.vm;
    struct DISK {
        bool wanted;
        std::string note;
        const char* port;
        bool hard_disk;  // an hdd with a fresh identifier, else a DVD drive
        std::string path;
        const char* item;
    };
    const bool iso = vm.enable_isocontextualization;
    const DISK disks[] = {
        {iso, "Adding virtual ISO 9660 disk drive to VM. (" + vm.iso_image_filename + ")", "0",
         false, in_slot(vm.iso_image_filename), "storage attach (ISO 9660 image)"},
        {iso, "Adding VirtualBox Guest Additions to VM.", "2", false, vm.virtualbox_guest_additions,
         "storage attach (guest additions image)"},
        {iso && vm.enable_cache_disk,
         "Adding virtual cache disk drive to VM. (" + vm.cache_disk_filename + ")", "1", true,
         in_slot(vm.cache_disk_filename), "storage attach (cached disk)"},
        {!iso, "Adding virtual disk drive to VM. (" + vm.image_filename + ")", "0", true,
         in_slot(vm.image_filename), "storage attach (fixed disk)"},
        {!iso, "Adding VirtualBox Guest Additions to VM.", "1", false,
         vm.virtualbox_guest_additions, "storage attach (guest additions image)"},
    };
    for (const DISK& disk : disks) {
        if (!disk.wanted) continue;
        vboxlog_msg("%s", disk.note.c_str());
        VBOX_COMMAND attach = attach_prefix;
        attach.plain("--storagectl").quoted(kDiskController);
        attach.plain("--port", disk.port, "--device", "0");
        if (disk.hard_disk) {
            attach.plain("--type", "hdd", "--setuuid").quoted("");
        } else {
            attach.plain("--type", "dvddrive");
        }
        attach.plain("--medium").quoted(disk.path);
        if (int rc = steps.essential(attach, disk.item)) return rc;
    }
    return 0;
}

// The job's web application port joins the forwarding rules, on a free
// host port when none was saved; then one rule per record.
int add_port_forwards(STEPS& steps, const VBOX_COMMAND& modify_prefix) {
    VBOX_BASE& vm = steps.vm;
    if (vm.pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = vm.pf_guest_port;
        pf.host_port = vm.pf_host_port;
        pf.is_remote = false;
        if (!pf.host_port) {
            if (int rc = vm.lease_free_host_port(pf.host_port)) return rc;
            vm.pf_host_port = pf.host_port;
        }
        vm.port_forwards.push_back(pf);
    }
    for (const VBOX_PORT_FORWARD& pf : vm.port_forwards) {
        vboxlog_msg("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
        char rule[64];
        snprintf(rule, sizeof rule, ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port,
                 pf.guest_port);
        VBOX_COMMAND forward = modify_prefix;
        forward.plain("--natpf1").quoted(rule);
        if (int rc = steps.essential(forward, "add updated port forwarding rule")) return rc;
    }
    return 0;
}

}  // namespace

int VBOX_VM::register_vm() {
    vm_name = vm_master_name;
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    vboxlog_msg("Register VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);

    VBOX_COMMAND command;
    command.plain("registervm").quoted(slot_path(vm_name + "/" + vm_name + ".vbox"));
    std::string output;
    return vbm_popen(command, output, "register", VBM_RETRY_ALL);
}

int VBOX_VM::create_vm() {
    vm_name = vm_master_name;
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    use_own_host_features(init.host_info);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);

    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        vboxlog_msg("Updating drive controller type and model for desired configuration.");
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAHCI";
    }

    STEPS steps{*this, std::string()};
    // The VM's folder goes into the slot; like the media paths, it falls
    // back to the working directory itself when the slot path cannot be read.
    std::string slot;
    if (!get_slot_directory(slot)) slot = ".";
    VBOX_COMMAND create;
    create.plain("createvm", "--name").quoted(vm_name);
    create.plain("--basefolder").quoted(slot);
    create.plain("--ostype").quoted(os_name);
    create.plain("--register");
    int rc = steps.essential(create, "create");
    if (rc) return rc;

    steps.optional(modify_command().plain("--description").quoted(vm_master_description),
                   "modifydescription");

    const int memory = whole_megabytes(memory_size_mb);
    if ((rc = steps.modify(
             modify_command(),
             {
                 {"Setting Memory Size for VM. (" + std::to_string(memory) + "MB)",
                  VBOX_COMMAND().plain("--memory", std::to_string(memory)), "modifymem", true},
                 {"Setting CPU Count for VM. (" + vm_cpu_count + ")",
                  VBOX_COMMAND().plain("--cpus", vm_cpu_count), "modifycpu", true},
                 {"Setting Chipset Options for VM.",
                  VBOX_COMMAND().plain("--acpi", "on", "--ioapic", "on"), "modifychipset", true},
                 {"Setting Boot Options for VM.",
                  VBOX_COMMAND().plain("--boot1", "disk", "--boot2", "dvd", "--boot3", "none",
                                       "--boot4", "none"),
                  "modifyboot", true},
             }))) {
        return rc;
    }

    if ((rc = configure_network(steps, modify_command()))) return rc;

    steps.modify(modify_command(),
                 {
                     {"Disabling USB Support for VM.", VBOX_COMMAND().plain("--usb", "off"),
                      "modifyusb", false},
                     {"Disabling COM Port Support for VM.",
                      VBOX_COMMAND().plain("--uart1", "off", "--uart2", "off"), "modifycom", false},
                     {"Disabling LPT Port Support for VM.",
                      VBOX_COMMAND().plain("--lpt1", "off", "--lpt2", "off"), "modifylpt", false},
                     {"Disabling Audio Support for VM.", VBOX_COMMAND().plain("--audio", "none"),
                      "modifyaudio", false},
                     {"Disabling Clipboard Support for VM.",
                      VBOX_COMMAND().plain("--clipboard", "disabled"), "modifyclipboard", false},
                     {"Disabling Drag and Drop Support for VM.",
                      VBOX_COMMAND().plain("--draganddrop", "disabled"), "modifydragdrop", false},
                 });

    if (acceleration_disabled(init, vm_cpu_count)) {
        if (os_name.find("_64") != std::string::npos) {
            vboxlog_msg(
                "ERROR: Invalid configuration.  VM type requires acceleration but the "
                "current configuration cannot support it.");
            return ERR_INVALID_PARAM;
        }
        if ((rc = steps.modify(
                 modify_command(),
                 {{"Disabling hardware acceleration support for virtualization.",
                   VBOX_COMMAND().plain("--hwvirtex", "off"), "VT-x/AMD-V support", true}}))) {
            return rc;
        }
    }

    if ((rc = add_storage_controllers(steps))) return rc;
    auto in_slot = [this](const std::string& name) { return slot_path(name); };
    if ((rc = attach_disks(steps, attach_command(), in_slot))) return rc;

    if (enable_floppyio) {
        if ((rc = create_floppy_image())) return rc;
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        VBOX_COMMAND attach = attach_command();
        attach.plain("--storagectl").quoted(kFloppyController);
        attach.plain("--port", "0", "--device", "0", "--medium");
        attach.quoted(slot_path(floppy_image_filename));
        if ((rc = steps.essential(attach, "storage attach (floppy disk)"))) return rc;
    }

    // A VM without networking has no traffic to limit.
    if (enable_network && is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
        VBOX_COMMAND group;
        group.plain("bandwidthctl").quoted(vm_name).plain("add").quoted(vm_name + "_net");
        group.plain("--type", "network", "--limit", "1024G");
        if ((rc = steps.essential(group, "network throttle group (add)"))) return rc;
    }

    if (enable_network && (rc = add_port_forwards(steps, modify_command()))) return rc;

    if (enable_remotedesktop) {
        vboxlog_msg("Enabling remote desktop for VM.");
        if (is_extpack_installed()) {
            if ((rc = lease_free_host_port(rd_host_port))) return rc;
            // The console takes no login and is announced as a localhost
            // address, so no other machine may reach it.
            VBOX_COMMAND vrde = modify_command();
            vrde.plain("--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
                       "--vrdeauthtype", "null", "--vrdeport", std::to_string(rd_host_port),
                       "--vrdeaddress", "127.0.0.1");
            if ((rc = steps.essential(vrde, "remote desktop"))) return rc;
        } else {
            vboxlog_msg("Required extension pack not installed, remote desktop not enabled.");
        }
    }

    if (!enable_shared_directory) return 0;
    vboxlog_msg("Enabling shared directory for VM.");
    VBOX_COMMAND share;
    share.plain("sharedfolder", "add").quoted(vm_name);
    share.plain("--name").quoted("shared").plain("--hostpath").quoted(slot_path("shared"));
    return steps.essential(share, "enable shared dir");
}

}  // namespace vboxmanage
