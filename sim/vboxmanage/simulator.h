// Entry point of one call of the VBoxManage simulator: finds the hypervisor
// home, takes the registry lock, applies the fault file, runs the command
// and saves the registry. Used once per process, from main().
#pragma once

#include <string>
#include <vector>

namespace vbsim {

// The home of this call: $VBOX_USER_HOME, else $HOME/.VirtualBox; empty
// when neither variable is set.
std::string sim_home();

// Runs the call with the arguments after the program name; its exit status.
int run_simulator(const std::vector<std::string>& args);

// One line of the calls log: START, DURATION, PID, EXIT and the escaped
// arguments, tab separated, with its newline.
std::string calls_log_line(double start, double duration, long pid, int status,
                           const std::vector<std::string>& args);

}  // namespace vbsim
