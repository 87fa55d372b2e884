// The fault file "sim-faults.txt" of a hypervisor home: rules that make
// chosen calls of the simulator fail, print other output, wait, hang, exit
// with another status, or make a started VM log extra lines or fail to
// power up. One rule a line: MATCH COUNT ACTION [ARGUMENT]; "#" comments and
// blank lines are skipped. The file is read at every call and its counts
// are decremented under the registry lock. Parsing works on a string, so
// tests feed it texts directly. No state of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vbsim {

struct FaultRule {
    size_t line = 0;         // index of its line in the file
    size_t count_pos = 0;    // where COUNT starts in that line
    size_t count_len = 0;
    std::string command;     // command word, or "*" for any call
    std::string sub;         // the word after the VM name (or after "list"); empty: any
    bool unlimited = false;  // COUNT "*"
    long long count = 0;
    std::string action;      // code, output, append, delay, hang, vmlog, vmfail, exit
    std::string argument;    // the rest of the line after ACTION and one blank
    uint32_t code = 0;       // code: the result code
    std::string code_name;   // code: its name, default E_FAIL
    double seconds = 0;      // delay
    int status = 0;          // exit
};

struct FaultFile {
    std::vector<std::string> lines;
    std::vector<FaultRule> rules;
};

// False with `why` ("line N: ...") on a malformed rule.
bool parse_faults(const std::string& text, FaultFile* file, std::string* why);
// The file's text with the current counts.
std::string format_faults(const FaultFile& file);

// What the rules do to one call: at most one primary rule (the first that
// matches with a count left), and for startvm every matching vmlog rule as
// well, so that extra VM log lines combine with a failing start. Counts of
// the rules used are decremented; `changed` tells whether any was.
struct FaultEffects {
    bool has_primary = false;
    FaultRule primary;
    std::vector<std::string> vm_log_lines;
};
FaultEffects select_faults(FaultFile& file, const std::string& command, const std::string& sub,
                           bool* changed);

}  // namespace vbsim
