#ifndef CORVANE_HYPERVISOR_CHOICE_H
#define CORVANE_HYPERVISOR_CHOICE_H

// The table of backends and the choice among them. Each row is one
// hypervisor: the name a job's <hypervisor> element gives it, the name the
// "Detected:" line shows, a probe of the host, and the function that makes
// its controller. The driver holds the controller only through the VBOX_VM
// interface and never names a backend; this table's file is the one place
// outside the backend folders that does.
//
// The choice: a job without <hypervisor> runs on the first row (VirtualBox)
// only, since its image is made for that hypervisor, and its detection
// failing ends the task with the temporary exit "Detection of VM
// Hypervisor failed."; "auto" is the job's opt-in to any row and takes the
// first whose probe says the host can run it; a row's name takes that row.
// The choice is read before the job file's full parse, since the
// controller it makes is the one that the first checks use.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vbox_common.h"

// What a probe found on this host.
enum class HOST_FIT {
    CAN_RUN,   // the hypervisor is here and answers
    NOT_HERE,  // it is not installed
    BROKEN,    // it is installed but cannot be used; the probe says why
};

struct HOST_PROBE {
    HOST_FIT fit = HOST_FIT::NOT_HERE;
    std::string reason;  // for BROKEN
};

struct BACKEND {
    std::string name;     // the <hypervisor> text that asks for it, lower case
    std::string display;  // "Detected: Hypervisor DISPLAY (...)"
    std::function<HOST_PROBE()> probe;
    std::function<std::unique_ptr<VBOX_VM>()> make;
};

// The rows in the order "auto" tries them; the first is the default.
const std::vector<BACKEND>& backends();
// Adds a row at the end (a test's own controller registers so).
void register_backend(BACKEND row);
// Removes the row of that name; for tests that registered one.
void unregister_backend(const std::string& name);

// The choice named by `text`, case-insensitive with surrounding blanks
// ignored: "" (no element), "auto", or the name of a row. False for any
// other text.
bool parse_hypervisor_choice(const std::string& text, std::string& choice);

// The <hypervisor> text of the slot's job file (through its link file),
// empty when the file or the element is missing. Logs nothing: the full
// parse reports what is wrong with the file.
std::string read_hypervisor_element();

// The controller for `choice` (as parse_hypervisor_choice gives it). Logs
// the "Detected:" line of the choice and, under "auto", each installed
// hypervisor that its probe found broken.
std::unique_ptr<VBOX_VM> make_controller(const std::string& choice);

#endif
