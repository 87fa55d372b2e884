#ifndef CORVANE_VBOX_COMMAND_H
#define CORVANE_VBOX_COMMAND_H

// A hypervisor command as an ordered list of pieces. Each piece is one
// argument of the program, whatever characters it holds (blanks, quotes,
// "$(...)", semicolons), because the command runner starts the program
// directly with this argument vector and never through a shell. A piece is
// marked plain or quoted; the mark matters only for the command line shown
// in the wrapper log, the trace file and the replay file, which joins the
// pieces with single blanks and puts double quotes around the quoted ones:
//
//   VBOX_COMMAND c;
//   c.plain("showvminfo").quoted(vm_name).plain("--machinereadable");
//   c.line()  ->  showvminfo "tavro_0123456789abcdef" --machinereadable
//
// The argument vector and the displayed line therefore come from one source
// and cannot drift apart. A plain value, one thread at a time.

#include <cstddef>
#include <string>
#include <vector>

class VBOX_COMMAND {
public:
    struct PIECE {
        std::string text;
        bool quoted;
    };

    VBOX_COMMAND() = default;

    // Appends each text as a plain piece, one argument each:
    // c.plain("--boot1", "disk", "--boot2", "dvd").
    template <class... T>
    VBOX_COMMAND& plain(const T&... texts) {
        (add(std::string(texts), false), ...);
        return *this;
    }
    // Appends one piece shown between double quotes.
    VBOX_COMMAND& quoted(const std::string& text) { return add(text, true); }
    // Appends every piece of `other`, marks kept.
    VBOX_COMMAND& append(const VBOX_COMMAND& other);

    const std::vector<PIECE>& pieces() const { return pieces_; }
    bool empty() const { return pieces_.empty(); }
    // The argument vector: the texts of the pieces, in order.
    std::vector<std::string> arguments() const;
    // The displayed command line (see above). Empty for no pieces.
    std::string line() const;

private:
    VBOX_COMMAND& add(std::string text, bool quoted);

    std::vector<PIECE> pieces_;
};

// Time bounds of one hypervisor command, in seconds of a monotonic clock.
// A command that has not ended by then is killed with its process group.
constexpr double VBM_QUERY_TIME_LIMIT = 120;    // --version, list, showvminfo,
                                                // showhdinfo, snapshot list, debugvm
constexpr double VBM_STATE_TIME_LIMIT = 3600;   // startvm, controlvm savestate,
                                                // snapshot take/restorecurrent/delete
constexpr double VBM_COMMAND_TIME_LIMIT = 900;  // every other command
// Environment variable whose value (seconds, a positive number) replaces all
// three bounds, for tests and for slow hosts.
constexpr const char* VBM_TIMEOUT_VARIABLE = "CORVANE_COMMAND_TIMEOUT";

// The bound for the command's arguments (its pieces from `first` on: those
// after the program and its "-q"): one of the three constants by the
// command's kind, or the value of CORVANE_COMMAND_TIMEOUT when that is set
// to a positive number.
double vbm_time_limit(const VBOX_COMMAND& command, size_t first = 0);
// Whether the arguments (as above) take a snapshot, save the VM's state or
// restore it: calls that may run for minutes, and whose beginning and end
// the log shows.
bool vbm_is_long_command(const VBOX_COMMAND& command, size_t first = 0);

#endif
