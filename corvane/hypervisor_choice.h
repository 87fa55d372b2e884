#ifndef CORVANE_HYPERVISOR_CHOICE_H
#define CORVANE_HYPERVISOR_CHOICE_H

// Which hypervisor runs the task's VM. The job file's <hypervisor> element
// says "virtualbox", "qemu" or "auto" (the default): auto takes VirtualBox
// when VBoxManage is on PATH and answers its version query, else QEMU when
// its emulator is found, else VirtualBox (whose detection then fails as it
// always has). The choice is read before the job file's full parse, since
// the controller it makes is the one that the first checks use.

#include <memory>
#include <string>

#include "vbox_common.h"

enum class HYPERVISOR_CHOICE { AUTO, VIRTUALBOX, QEMU };

// The choice named by `text` (case-insensitive, surrounding blanks
// ignored); an empty text is AUTO. False for any other text.
bool parse_hypervisor_choice(const std::string& text, HYPERVISOR_CHOICE& choice);
const char* hypervisor_choice_name(HYPERVISOR_CHOICE choice);

// The <hypervisor> text of the slot's job file (through its link file),
// empty when the file or the element is missing. Logs nothing: the full
// parse reports what is wrong with the file.
std::string read_hypervisor_element();

// The controller for `choice`. For AUTO, `is_fallback_possible` tells
// whether QEMU may take over should VirtualBox not answer. Logs the
// "Detected:" line of the choice.
std::unique_ptr<VBOX_VM> make_controller(HYPERVISOR_CHOICE choice, bool& is_fallback_possible);
// A QEMU controller.
std::unique_ptr<VBOX_VM> make_qemu_controller();

#endif
