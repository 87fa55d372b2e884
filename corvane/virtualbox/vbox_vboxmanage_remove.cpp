// vboxmanage::VBOX_VM: removing the task's VM with its snapshots, bandwidth
// group, controllers and media, and clearing away what an earlier task left
// registered with the same disk image. Removal is best effort: each command
// is traced, none is logged or retried, and its result is ignored.

#include <string>

#include "api.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

namespace vboxmanage {

namespace {

// Runs one removal step: traced only. The runner itself tries again only
// the transient codes; a step stopped at its bound, or cut off by the
// service dropping out, is tried again here (a bound at most twice, so that
// a hung hypervisor does not hold the end of a task for long): a removal
// left undone keeps the task's VM or media registered after it is gone.
void remove_step(VBOX_BASE& vm, VBOX_COMMAND command, const char* item) {
    std::string output;
    int timeouts = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        VBOX_COMMAND copy = command;
        int rc = vm.vbm_popen(copy, output, item, VBM_QUIET);
        if (rc == VBOX_RETRY_LATER && ++timeouts < 2) continue;
        if (rc != RPC_S_SERVER_UNAVAILABLE_CODE) return;
    }
}

VBOX_COMMAND close_medium(const char* kind, const std::string& path, bool delete_media) {
    VBOX_COMMAND command;
    command.plain("closemedium", kind).quoted(path);
    if (delete_media) command.plain("--delete");
    return command;
}

VBOX_COMMAND remove_controller(const std::string& vm_name, const char* controller) {
    VBOX_COMMAND command;
    command.plain("storagectl").quoted(vm_name).plain("--name").quoted(controller);
    command.plain("--remove");
    return command;
}

// The identifier of the VM that a medium query names as its user, from
// "(UUID: " to the next ")"; empty when it names none.
std::string medium_user(const std::string& output) {
    const std::string marker = "(UUID: ";
    size_t at = output.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    size_t end = output.find(')', at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// The tool's answer for a medium it has no record of.
bool medium_unknown(const std::string& output) {
    return output.find("VBOX_E_FILE_ERROR") != std::string::npos ||
           output.find("VBOX_E_OBJECT_NOT_FOUND") != std::string::npos;
}

}  // namespace

int VBOX_VM::deregister_vm(bool delete_media) {
    APP_INIT_DATA init;
    tavro_get_init_data(init);
    vboxlog_msg("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), init.slot);

    cleanup_snapshots(true);

    if (enable_network && is_virtualbox_version_newer(4, 2, 0)) {
        vboxlog_msg("Removing network bandwidth throttle group from VM.");
        VBOX_COMMAND group;
        group.plain("bandwidthctl").quoted(vm_name).plain("remove").quoted(vm_name + "_net");
        remove_step(*this, group, "network throttle group (remove)");
    }

    vboxlog_msg("Removing storage controller(s) from VM.");
    remove_step(*this, remove_controller(vm_name, "Hard Disk Controller"),
                "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        remove_step(*this, remove_controller(vm_name, "Floppy Controller"),
                    "deregister storage controller (floppy disk)");
    }

    vboxlog_msg("Removing VM from VirtualBox.");
    VBOX_COMMAND unregister;
    unregister.plain("unregistervm").quoted(vm_name).plain("--delete");
    remove_step(*this, unregister, "delete VM");

    // Without a client the images are the user's own, brought by hand: they
    // are released, never deleted. The floppy is corvane's.
    const bool user_media = delete_media && tavro_is_standalone();
    const bool delete_images = delete_media && !user_media;
    if (user_media) {
        vboxlog_msg("Standalone run: the disk images in the slot are yours and are kept.");
    }
    if (enable_isocontextualization) {
        vboxlog_msg("Removing virtual ISO 9660 disk from VirtualBox.");
        remove_step(*this, close_medium("dvd", slot_path(iso_image_filename), delete_images),
                    "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            vboxlog_msg("Removing virtual cache disk from VirtualBox.");
            remove_step(*this, close_medium("disk", slot_path(cache_disk_filename), delete_images),
                        "remove virtual cache disk");
        }
    } else {
        vboxlog_msg("Removing virtual disk drive from VirtualBox.");
        remove_step(*this, close_medium("disk", slot_path(image_filename), delete_images),
                    "remove virtual disk");
    }
    if (enable_floppyio) {
        vboxlog_msg("Removing virtual floppy disk from VirtualBox.");
        remove_step(*this, close_medium("floppy", slot_path(floppy_image_filename), delete_media),
                    "remove virtual floppy disk");
    }
    return 0;
}

int VBOX_VM::deregister_stale_vm() {
    // The VM that holds `file`, if any: 0 with its identifier in `user`
    // (empty for none), or the failure of the query.
    std::string output;
    auto find_user = [this, &output](const std::string& file, std::string& user) {
        VBOX_COMMAND command;
        command.plain("showhdinfo").quoted(slot_path(file));
        int rc = vbm_popen(command, output, "get HDD info", VBM_RETRY_ALL);
        if (rc == 0) user = medium_user(output);
        return rc;
    };

    std::string user;
    if (int rc = find_user(image_filename, user)) {
        // A contextualised VM may boot from its ISO without the disk image
        // ever being registered; its cache disk is then what is stale.
        if (!enable_isocontextualization || !medium_unknown(output)) return rc;
    }
    if (user.empty() && enable_isocontextualization) {
        if (!enable_cache_disk) return 0;
        if (int rc = find_user(cache_disk_filename, user)) return rc;
        if (user.empty()) return 0;
    }
    if (!user.empty()) {
        // The stale VM goes, but the media stay: they are this task's own.
        vm_name = user;
        return deregister_vm(false);
    }

    remove_step(*this, close_medium("disk", slot_path(image_filename), false),
                "remove virtual disk");
    if (enable_floppyio) {
        remove_step(*this, close_medium("floppy", slot_path(floppy_image_filename), false),
                    "remove virtual floppy disk");
    }
    return 0;
}

}  // namespace vboxmanage
