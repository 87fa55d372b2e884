#ifndef CORVANE_VBOX_OSTYPES_H
#define CORVANE_VBOX_OSTYPES_H

// The guest operating system types that VirtualBox's createvm takes as
// --ostype, so that a job naming another one is refused before any VM is
// made. The list is kept here rather than asked of the tool: corvane sends
// VirtualBox a fixed set of commands, and the types of a release only ever
// grow. It errs on the side of taking a name: a name missing here would
// fail a job that a newer VirtualBox runs. Plain functions; no state.

#include <string>
#include <vector>

namespace vboxmanage {

// Every type identifier, in the tool's own spelling.
const std::vector<std::string>& guest_os_types();

// Whether VirtualBox knows `name` as a guest type; as the tool does, case
// does not matter.
bool is_guest_os_type(const std::string& name);

// The known type nearest to `name` (fewest single-character edits, case
// ignored), or "" when none is near enough to be a likely misspelling.
std::string nearest_guest_os_type(const std::string& name);

}  // namespace vboxmanage

#endif
