#ifndef CORVANE_VM_OUTCOME_H
#define CORVANE_VM_OUTCOME_H

// What a controller's result means for the driver. Each backend returns its
// own codes (the system's error numbers, the codes its tool prints, its own
// values) and maps them onto these through outcome_of(); the driver's
// policies (a reschedule after a refused pause, the start-failure notes,
// the retries) follow the outcome and never a backend's number.

// The controllers' own values, from -1000 down, which no error number and
// no tool's code takes; every backend gives them alike.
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

enum class VM_OUTCOME {
    DONE,                // the step succeeded
    RETRY_LATER,         // the VM environment must be cleaned up and the task tried again later
    UNMANAGEABLE,        // the hypervisor refused the step in the VM's present state: reschedule
    ALREADY_RUNNING,     // a VM left running could not be powered off
    SERVICE_FAILED,      // the hypervisor itself failed: the task cannot go on
    INCOMPLETE_VM,       // a creation stopped halfway left a VM without its disk
    CHECKPOINT_SKIPPED,  // the VM's state could not be saved now; the last snapshot stays
    REGISTERED_ONLY,     // a register-only run registered the VM and stopped, as asked
    FAILED,              // any other failure
};

#endif
