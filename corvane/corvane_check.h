#ifndef CORVANE_CORVANE_CHECK_H
#define CORVANE_CORVANE_CHECK_H

// corvane --check [DIR]: a project administrator's look at a job before it
// ships. It reads DIR's vbox_job.xml and disk images (DIR defaults to the
// current folder) and runs the checks that a task's start runs before it
// makes anything: the job file's parse and its job errors, the disk images,
// the memory size, the guest type, trigger files without the shared
// folder. It walks the table of backends as a task would, with each row's
// probe answer, asks the chosen hypervisor the start's own questions (its
// version, whether it answers), and names what the guest must provide. The
// report is plain lines on `out` for a person at a terminal, ending in one
// verdict line.
//
// Nothing is created or registered and nothing is written into DIR: the
// hypervisor is asked only queries, from a scratch folder of its own under
// TMPDIR that takes its trace files and goes at the end. What the checks
// log (the wrapper log's lines on standard error) is taken from standard
// error while they run and shown in the report without its time prefix.
//
// Runs on the main thread of a process that has not started the client
// runtime; it changes the working directory while it runs and puts it back.

#include <cstdio>

// Exit statuses of a check.
constexpr int CHECK_WOULD_START = 0;
constexpr int CHECK_WOULD_NOT_START = 1;
constexpr int CHECK_CANNOT_CHECK = 2;  // a bad command line, or DIR is no folder

// --check stands among the arguments.
bool asks_for_check(int argc, char** argv);

// The whole check for the command line `argv` (which holds --check): the
// report on `out`, then one of the statuses above.
int run_check(int argc, char** argv, FILE* out);

#endif
