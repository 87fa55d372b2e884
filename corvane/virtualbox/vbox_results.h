#ifndef CORVANE_VBOX_RESULTS_H
#define CORVANE_VBOX_RESULTS_H

// The result codes that the VM controller and the driver act on. One int
// carries three kinds of them:
//
//   - the system's error numbers (error_numbers.h); the controller gives
//     ERR_FOPEN when the hypervisor tool cannot be started, ERR_NOT_FOUND
//     when the hypervisor does not know the VM (or a query found nothing),
//     ERR_NOT_EXITED when a VM left running cannot be powered off, and the
//     driver ends a task the hypervisor service failed with ERR_EXEC;
//   - the codes the hypervisor tool prints, 32-bit values with the top bit
//     set (0x8...), so negative as ints and far below -1000 (below);
//   - the controller's own values, from -1000 down, which no error number
//     takes.

#include "error_numbers.h"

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

// The controller's own values.
//
// The VM environment must be cleaned up and the task tried again later.
// Also the result of a command killed at its time limit.
constexpr int VBOX_RETRY_LATER = -1000;
// run() in register-only mode registered or created the VM and stopped
// there, as asked. The driver ends such a run with status 0; the value
// never leaves the process.
constexpr int VBOX_REGISTERED_ONLY = -1001;
// create_snapshot() could not save the VM's state at this moment (the
// guest holds something that blocks a save) and took no checkpoint: the
// last snapshot stays the current one. Not a failure: the driver keeps its
// checkpoint file as it was and tries again shortly. Only a backend whose
// saves can be blocked gives it.
constexpr int VBOX_CHECKPOINT_SKIPPED = -1002;

#endif
