// The guest operating system types the simulator knows, as VirtualBox
// lists them: createvm refuses any other --ostype, as the real tool does,
// and "list ostypes" prints them. No state.
#pragma once

#include <string>
#include <vector>

namespace vbsim {

const std::vector<std::string>& guest_os_types();

// The type `name` stands for, in its listed spelling (case does not
// matter, as with the real tool); "" when there is none.
std::string find_guest_os_type(const std::string& name);

}  // namespace vbsim
