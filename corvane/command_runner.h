#ifndef CORVANE_COMMAND_RUNNER_H
#define CORVANE_COMMAND_RUNNER_H

// Running one external program and capturing what it prints. The real
// executor starts the program directly from its argument vector (searched
// on PATH, never through a shell) in a process group of its own, with
// standard input from /dev/null and standard output and standard error on
// one pipe, and an environment that is the caller's without LC_ALL and
// LANGUAGE and with LC_MESSAGES=C, so that the tool's messages are never
// translated while paths keep the user's character set; that environment is
// built once and again only after setenv(), putenv() or unsetenv() changed
// the process's own (a text changed in place behind putenv() is not seen).
// It waits on a monotonic clock: a program that has not ended within its
// time limit is killed with its whole process group. Every blocking call
// survives EINTR.
//
// The executor is the seam where the hypervisor comes in: tests install a
// fake that records the argument vectors and answers with scripted output.
// One command at a time, on the thread that calls it.

#include <functional>
#include <string>
#include <vector>

enum class RUN_OUTCOME {
    FINISHED,      // the program ran and ended (whatever its exit status)
    SPAWN_FAILED,  // it could not be started; error_number says why
    TIMED_OUT,     // it was killed at its time limit
};

struct COMMAND_OUTCOME {
    RUN_OUTCOME outcome = RUN_OUTCOME::FINISHED;
    int error_number = 0;  // errno of a failed start
    int wait_status = 0;   // as waitpid gives it, when FINISHED
};

class COMMAND_EXECUTOR {
public:
    virtual ~COMMAND_EXECUTOR() = default;
    // Runs argv[0] with `argv`, replacing `output` with everything it wrote
    // on standard output and standard error, for at most `time_limit`
    // seconds (no limit when 0 or less).
    virtual COMMAND_OUTCOME execute(const std::vector<std::string>& argv, std::string& output,
                                    double time_limit) = 0;
};

// The real executor described above.
class SPAWN_EXECUTOR : public COMMAND_EXECUTOR {
public:
    COMMAND_OUTCOME execute(const std::vector<std::string>& argv, std::string& output,
                            double time_limit) override;
};

// The executor that the hypervisor command runner uses: the real one unless
// a test installed another. set_command_executor(nullptr) restores the real
// one; the installed object must outlive its use.
COMMAND_EXECUTOR& command_executor();
void set_command_executor(COMMAND_EXECUTOR* executor);

// Called by the real executor about once a second while a program runs,
// with the seconds it has run so far, on the thread that runs it: the
// driver keeps its status messages to the client flowing through a long
// call. Empty for none; set_command_wait_hook returns the one it replaces.
using COMMAND_WAIT_HOOK = std::function<void(double seconds)>;
COMMAND_WAIT_HOOK set_command_wait_hook(COMMAND_WAIT_HOOK hook);

// The environment the executor gives the program, built from `env` (a
// null-terminated list of "NAME=value" texts): every entry except LC_ALL,
// LANGUAGE and LC_MESSAGES, then "LC_MESSAGES=C".
std::vector<std::string> tool_environment(char* const* env);

#endif
