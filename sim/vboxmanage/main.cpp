// The VBoxManage simulator's executable: runs one call and, when it ends,
// appends it to the calls log of its home and, with who made it and the
// registry generations it saw, to the callers log.
#include <limits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "registry.h"
#include "sim_text.h"
#include "simulator.h"

int main(int argc, char** argv) {
    double start = vbsim::wall_now();
    double t0 = vbsim::mono_now();
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = vbsim::run_simulator(args);
    std::string home = vbsim::sim_home();
    if (!home.empty()) {
        vbsim::append_file(
            home + "/sim-calls.log",
            vbsim::calls_log_line(start, vbsim::mono_now() - t0, getpid(), status, args));
        char cwd[PATH_MAX];
        vbsim::append_file(home + "/sim-callers.log",
                           vbsim::caller_record_line(start, getpid(), getppid(),
                                                     getcwd(cwd, sizeof cwd) ? cwd : "?",
                                                     vbsim::generation_record(), status, args));
    }
    return status;
}
