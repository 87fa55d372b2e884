// tavro-client-sim: plays the client for one task. See sim_options.h for the
// command line and client_sim.h for what it does.

#include <cstdio>
#include <string>

#include "client_sim.h"
#include "sim_options.h"

int main(int argc, char** argv) {
    SimOptions opts;
    std::string error;
    if (parse_sim_options(argc, argv, opts, error) != 0) {
        fprintf(stderr, "tavro-client-sim: %s\n%s", error.c_str(), sim_usage());
        return 2;
    }
    if (opts.help) {
        fputs(sim_usage(), stdout);
        return 0;
    }
    // Whole lines reach a pipe as they are printed, in order with what the
    // application writes to the same output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    install_sim_signal_handlers();
    ClientSim sim(opts, stdout);
    return sim.run();
}
