// vboxmanage::VBOX_VM: the failure markers that VirtualBox writes into the
// VM's log (VBox.log), which the driver's start-failure and supervision
// policies ask about.

#include <initializer_list>
#include <string>

#include "vbox_vboxmanage.h"

namespace vboxmanage {

namespace {

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
    for (const char* n : needles) {
        if (text.find(n) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

bool VBOX_VM::is_logged_failure_vm_extensions_disabled() {
    // The 4.x names first, then those of 5.x and later for the same
    // conditions (the firmware switched VT-x off in every CPU mode, or in
    // the mode in use).
    return contains_any(vm_log, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                 "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
                                 "VERR_VMX_MSR_SMX_VMX_DISABLED"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_in_use() {
    return contains_any(vm_log, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool VBOX_VM::is_logged_failure_vm_extensions_not_supported() {
    return contains_any(vm_log, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool VBOX_VM::is_logged_failure_vm_powerup() {
    // E_FAIL is spelt NS_ERROR_FAILURE on Linux and macOS hosts.
    return contains_any(vm_log, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))",
                                 "Power up failed (vrc=VINF_SUCCESS, rc=NS_ERROR_FAILURE "
                                 "(0X80004005))"});
}

bool VBOX_VM::is_logged_failure_host_out_of_memory() {
    return contains_any(vm_log, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

bool VBOX_VM::is_logged_failure_guest_job_out_of_memory() {
    return contains_any(vm_log, {"EXIT_OUT_OF_MEMORY"});
}

}  // namespace vboxmanage
