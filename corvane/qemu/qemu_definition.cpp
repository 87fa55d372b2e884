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
#include "qemu_file_modes.h"
#include "qemu_internal.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

using nlohmann::json;

namespace qemu {

bool VBOX_VM::read_definition() {
    std::string text;
    if (!read_small_file(definition_path(), text, 1u << 20)) return false;
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    definition_ = parsed;
    return true;
}

bool VBOX_VM::write_definition() {
    // The definition is the VM's registration: a crash leaves the old one
    // or the new one whole, never a part.
    const std::string path = definition_path();
    return tavro_replace_file(path.c_str(), (path + ".tmp").c_str(), definition_.dump(2) + "\n") ==
               0 &&
           make_owner_only_file(path) == 0;
}

int VBOX_VM::is_registered() {
    return tavro_file_exists(definition_path().c_str()) ? 0 : ERR_NOT_FOUND;
}

// The definition is the registration: there is nothing to register again.

int VBOX_VM::register_vm() {
    vm_name = vm_master_name;
    return read_definition() ? 0 : ERR_NOT_FOUND;
}

int VBOX_VM::create_vm() {
    vm_name = vm_master_name;
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    vboxlog_msg("Create VM. (%s, slot#%d)", vm_master_name.c_str(), init.slot);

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
    int cpus = atoi(vm_cpu_count.c_str());
    def["cpus"] = cpus > 0 ? cpus : 1;

    // Each disk image becomes a qcow2 copy in the VM folder: the states of
    // the snapshots live in it, and the project's image is never written.
    json disks = json::array();
    auto add_disk = [&](const std::string& source, const char* node) -> int {
        const std::string copy = dir + "/" + base_name_without_extension(source) + ".qcow2";
        const std::string temp = copy + ".part";
        vboxlog_msg("Adding virtual disk drive to VM. (%s)", source.c_str());
        std::string output;
        int rc = run_tool({image_tool_program(), "convert", "-O", "qcow2", slot_path(source), temp},
                          output, 1800, "disk image conversion");
        if (rc) {
            unlink(temp.c_str());
            return rc;
        }
        if (rename(temp.c_str(), copy.c_str()) != 0) return ERR_RENAME;
        make_owner_only_file(copy);
        disks.push_back({{"source", source}, {"file", copy}, {"node", node}});
        return 0;
    };
    int rc = 0;
    if (enable_isocontextualization) {
        vboxlog_msg("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
        def["iso"] = slot_path(iso_image_filename);
        if (enable_cache_disk && (rc = add_disk(cache_disk_filename, "cache0"))) return rc;
    } else {
        if ((rc = add_disk(image_filename, "disk0"))) return rc;
    }
    def["disks"] = disks;

    if (enable_floppyio) {
        if ((rc = create_floppy_image())) return rc;
        vboxlog_msg("Adding virtual floppy disk drive to VM.");
        def["floppy"] = slot_path(floppy_image_filename);
    }

    def["network"] = enable_network;
    json forwards = json::array();
    if (pf_guest_port) {
        VBOX_PORT_FORWARD pf;
        pf.guest_port = pf_guest_port;
        pf.host_port = pf_host_port;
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
        for (int tries = 0; rd_host_port == 0 && tries < 100; tries++) {
            int port = 0;
            if ((rc = lease_free_host_port(port))) return rc;
            if (port >= 5900) rd_host_port = port;
        }
        if (rd_host_port) def["vnc_port"] = rd_host_port;
    }
    if (enable_shared_directory) {
        vboxlog_msg("Enabling shared directory for VM.");
        def["shared"] = slot_path("shared");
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

int VBOX_VM::deregister_vm(bool delete_media) {
    vboxlog_msg("Deregistering VM. (%s)", vm_master_name.c_str());
    if (process_running()) quit_process(QUIT_TIMEOUT);
    qmp_.close();
    read_definition();
    const std::string dir = vm_directory();
    if (delete_media && definition_.is_object() && definition_.contains("disks")) {
        for (const json& d : definition_["disks"]) {
            if (d.contains("file") && d["file"].is_string()) {
                const std::string file = d["file"].get<std::string>();
                // Only the copies in the VM folder are corvane's own.
                if (file.compare(0, dir.size() + 1, dir + "/") == 0) unlink(file.c_str());
            }
        }
    }
    if (delete_media && enable_floppyio && !floppy_image_filename.empty()) {
        floppy.reset();
        unlink(slot_path(floppy_image_filename).c_str());
    }
    unlink(socket_path().c_str());
    unlink(pid_path().c_str());
    unlink(definition_path().c_str());
    if (delete_media) {
        // The folder goes with the serial log once nothing else is in it.
        remove_console_files(console_log_path());
        unlink(vm_log_source().c_str());
        rmdir((dir + "/Logs").c_str());
        rmdir(dir.c_str());
    }
    definition_ = json();
    return 0;
}

// --- the process -----------------------------------------------------------

}  // namespace qemu
