#ifndef CORVANE_QEMU_QEMU_RESULTS_H
#define CORVANE_QEMU_QEMU_RESULTS_H

// The QEMU controller's own result codes, beside the system's error numbers
// and the controllers' shared values (vm_outcome.h). outcome_of() maps them
// onto the outcomes that the driver acts on.

#include "vm_outcome.h"

// The VM refused a QMP command that changes its run state (stop, cont).
constexpr int QEMU_E_REFUSED = -1100;
// The emulator did not start the VM: it exited with an error at launch, or
// left no process or control socket behind.
constexpr int QEMU_E_NOT_STARTED = -1101;

#endif
