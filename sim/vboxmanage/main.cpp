// The VBoxManage simulator's executable: runs one call and appends it to
// the calls log of its home when it ends.
#include <unistd.h>

#include <string>
#include <vector>

#include "sim_text.h"
#include "simulator.h"

int main(int argc, char** argv) {
    double start = vbsim::wall_now();
    double t0 = vbsim::mono_now();
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = vbsim::run_simulator(args);
    std::string home = vbsim::sim_home();
    if (!home.empty()) {
        vbsim::append_file(home + "/sim-calls.log",
                           vbsim::calls_log_line(start, vbsim::mono_now() - t0, getpid(), status,
                                                 args));
    }
    return status;
}
