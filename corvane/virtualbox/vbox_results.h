#ifndef CORVANE_VBOX_RESULTS_H
#define CORVANE_VBOX_RESULTS_H

// The result codes of the VirtualBox controller. One int carries three
// kinds of them:
//
//   - the system's error numbers (error_numbers.h); the controller gives
//     ERR_FOPEN when the hypervisor tool cannot be started, ERR_NOT_FOUND
//     when the hypervisor does not know the VM (or a query found nothing),
//     ERR_NOT_EXITED when a VM left running cannot be powered off, and the
//     driver ends a task the hypervisor service failed with ERR_EXEC;
//   - the codes the hypervisor tool prints, 32-bit values with the top bit
//     set (0x8...), so negative as ints and far below -1000 (below);
//   - the controllers' own values, from -1000 down (vm_outcome.h).
//
// outcome_of() maps them onto the outcomes that the driver acts on.

#include "error_numbers.h"
#include "vm_outcome.h"

// Codes of the hypervisor tool.
constexpr int VBOX_E_OBJECT_NOT_FOUND_CODE = static_cast<int>(0x80BB0001u);
constexpr int VBOX_E_INVALID_VM_STATE_CODE = static_cast<int>(0x80BB0002u);
constexpr int VBOX_E_INVALID_OBJECT_STATE_CODE = static_cast<int>(0x80BB0007u);  // session locked
constexpr int RPC_E_SERVER_UNAVAILABLE_CODE = static_cast<int>(0x80080005u);  // service unreachable
constexpr int RPC_S_SERVER_UNAVAILABLE_CODE =
    static_cast<int>(0x800706BAu);  // from the output text
constexpr int E_FAIL_CODE = static_cast<int>(0x80004005u);
constexpr int E_ACCESSDENIED_CODE = static_cast<int>(0x80070005u);
constexpr int E_INVALIDARG_CODE = static_cast<int>(0x80070057u);

#endif
