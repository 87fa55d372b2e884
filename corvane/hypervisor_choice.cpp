#include "hypervisor_choice.h"

#include <cctype>
#include <cstdio>

#include "filesys.h"
#include "miofile.h"
#include "parse.h"
#include "qemu/qemu_vm.h"
#include "slot_files.h"
#include "vbox_vboxmanage.h"
#include "vboxlogging.h"

bool parse_hypervisor_choice(const std::string& text, HYPERVISOR_CHOICE& choice) {
    std::string t;
    for (char c : text) {
        if (!isspace(static_cast<unsigned char>(c))) t += static_cast<char>(tolower(c));
    }
    if (t.empty() || t == "auto") {
        choice = HYPERVISOR_CHOICE::AUTO;
    } else if (t == "virtualbox") {
        choice = HYPERVISOR_CHOICE::VIRTUALBOX;
    } else if (t == "qemu") {
        choice = HYPERVISOR_CHOICE::QEMU;
    } else {
        return false;
    }
    return true;
}

const char* hypervisor_choice_name(HYPERVISOR_CHOICE choice) {
    switch (choice) {
        case HYPERVISOR_CHOICE::VIRTUALBOX: return "virtualbox";
        case HYPERVISOR_CHOICE::QEMU: return "qemu";
        case HYPERVISOR_CHOICE::AUTO: break;
    }
    return "auto";
}

std::string read_hypervisor_element() {
    char path[1024];
    tavro_resolve_filename("vbox_job.xml", path, sizeof path);
    FILE* f = tavro_fopen(path, "r");
    if (!f) return std::string();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    std::string value;
    if (xp.parse_start("vbox_job")) {
        while (!xp.get_tag()) {
            if (xp.is_tag("/vbox_job")) break;
            if (xp.at_tag && xp.parse_string("hypervisor", value)) break;
        }
    }
    fclose(f);
    return value;
}

std::unique_ptr<VBOX_VM> make_qemu_controller() { return std::make_unique<qemu::VBOX_VM>(); }

std::unique_ptr<VBOX_VM> make_controller(HYPERVISOR_CHOICE choice, bool& is_fallback_possible) {
    is_fallback_possible = false;
    const char* how = hypervisor_choice_name(choice);
    if (choice == HYPERVISOR_CHOICE::AUTO) {
        const bool have_vbox = qemu::program_available("VBoxManage");
        const bool have_qemu = qemu::program_available(qemu::emulator_program());
        if (!have_vbox && have_qemu) choice = HYPERVISOR_CHOICE::QEMU;
        is_fallback_possible = have_vbox && have_qemu;
    }
    if (choice == HYPERVISOR_CHOICE::QEMU) {
        vboxlog_msg("Detected: Hypervisor QEMU (%s)", how);
        return make_qemu_controller();
    }
    vboxlog_msg("Detected: Hypervisor VirtualBox (%s)", how);
    return std::make_unique<vboxmanage::VBOX_VM>();
}
