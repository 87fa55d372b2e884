// The fault file "sim-faults.txt" of a hypervisor home: rules that make
// chosen calls of the simulator fail, print other output, wait, hang, exit
// with another status, or make a started VM log extra lines or fail to
// power up. One rule a line: MATCH COUNT ACTION [ARGUMENT]; "#" comments and
// blank lines are skipped. COUNT is a number of calls, "*" for every call,
// or a rate "P%": the rule then fires on each matching call with that
// probability, without limit. The draws come from a generator seeded by the
// file's "seed N" line, whose whole state is the seed and the number of
// draws made, so the same seed and the same order of calls give the same
// faults. The file is read at every call; its counts are decremented and
// the generator advanced under the registry lock. Parsing works on a
// string, so tests feed it texts directly. No state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim {

struct FaultRule {
    size_t line = 0;       // index of its line in the file
    size_t count_pos = 0;  // where COUNT starts in that line
    size_t count_len = 0;
    std::string command;     // command word, or "*" for any call
    std::string sub;         // the word after the VM name (or after "list"); empty: any
    bool unlimited = false;  // COUNT "*"
    double rate = 0;         // COUNT "P%": the probability P/100 (then unlimited too)
    long long count = 0;
    std::string action;     // code, output, append, warning, delay, hang, vmlog, vmfail, exit
    std::string argument;   // the rest of the line after ACTION and one blank
    uint32_t code = 0;      // code: the result code
    std::string code_name;  // code: its name, default E_FAIL
    double seconds = 0;     // delay
    int status = 0;         // exit
};

struct FaultFile {
    std::vector<std::string> lines;
    std::vector<FaultRule> rules;
    uint64_t seed = 0;  // from the "seed N" line; 0 without one
};

// The generator of the rate rules: draw number k of a seed is a fixed
// function of the two, so its state is the seed and the count of draws.
struct FaultRandom {
    uint64_t seed = 0;
    uint64_t draws = 0;
    // The next draw, uniform in [0, 1).
    double next();
};
// Its state file's text, "seed S draws N\n", and back; a text that is not
// such a line, or names another seed than `seed`, starts at draw 0.
std::string format_fault_random(const FaultRandom& random);
FaultRandom parse_fault_random(const std::string& text, uint64_t seed);

// False with `why` ("line N: ...") on a malformed rule.
bool parse_faults(const std::string& text, FaultFile* file, std::string* why);
// The file's text with the current counts.
std::string format_faults(const FaultFile& file);

// What the rules do to one call: at most one primary rule (the first that
// matches with a count left and, for a rate rule, whose draw fires), and for
// startvm every matching vmlog rule as well, so that extra VM log lines
// combine with a failing start. A rate rule draws only when it could
// apply, so the draws follow the calls alone. Counts of the rules used are
// decremented; `changed` tells whether any was. `applied` lists the rules
// used, by their index in `file.rules`.
struct FaultEffects {
    bool has_primary = false;
    FaultRule primary;
    std::vector<std::string> vm_log_lines;
    std::vector<size_t> applied;
};
FaultEffects select_faults(FaultFile& file, const std::string& command, const std::string& sub,
                           FaultRandom* random, bool* changed);

}  // namespace vbsim
