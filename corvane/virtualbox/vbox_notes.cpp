// vboxmanage::VBOX_VM: the notes that the driver logs in VirtualBox's words,
// and the versions of VirtualBox that are known not to run the task's VM.

#include <string>

#include "vbox_vboxmanage.h"

namespace vboxmanage {

bool VBOX_VM::version_refused() const {
    // A plain search in the display text, so a later version whose number
    // holds one of these (4.2.60) is refused too.
    for (const char* refused : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (virtualbox_version.find(refused) != std::string::npos) return true;
    }
    return false;
}

const char* VBOX_VM::hypervisor_note(VM_NOTE which) const {
    switch (which) {
        case VM_NOTE::HEADFULL_SERVICE:
            return "NOTE: TAVRO cannot be installed as a service and run VirtualBox in headfull "
                   "mode at the same time.";
        case VM_NOTE::VERSION_REFUSED:
            return "Incompatible version of VirtualBox detected. Please upgrade to a later "
                   "version.";
        case VM_NOTE::VERSION_REFUSED_REASON:
            return "Incompatible version of VirtualBox detected; please upgrade.";
        case VM_NOTE::START_EXTENSIONS_NOT_SUPPORTED:
            return "   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
                   "was configured to require\n"
                   "    hardware acceleration for virtual machines, but your processor does not "
                   "support the required feature.\n"
                   "    Please report this issue to the project so that it can be addresssed.\n";
        case VM_NOTE::START_EXTENSIONS_IN_USE:
            return "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                   "hardware acceleration\n"
                   "    for virtual machines feature in exclusive mode.\n";
        case VM_NOTE::START_HOST_OUT_OF_MEMORY:
            return "   NOTE: VirtualBox has failed to allocate enough memory to start the "
                   "configured virtual machine.\n"
                   "    This might be a temporary problem and so this job will be rescheduled "
                   "for another time.\n";
        case VM_NOTE::HOST_OUT_OF_MEMORY:
            return "NOTE: VirtualBox has failed to allocate enough memory to continue.";
    }
    return nullptr;
}

}  // namespace vboxmanage
