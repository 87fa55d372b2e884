#ifndef TAVRO_CRASH_BACKTRACE_H
#define TAVRO_CRASH_BACKTRACE_H

// The crash report that the fatal-signal handler, and the runtime's timer
// thread before an abort, write to standard error (descriptor 2): the
// reporting thread's id, its registers when a signal context is given, its
// symbolised backtrace, and the executable images loaded in the process.
//
// The report is written with the platform's own facilities and, as far as
// they allow, with async-signal-safe calls only: no allocation, no standard
// I/O, plain write(2) on descriptor 2. What each platform file cannot do in
// that way is said there. Backtraces of the other threads are left out on
// purpose: no portable way reaches another thread's stack safely from a
// signal handler, and stopping the threads to walk them could hang the very
// process that is trying to end.
//
// Any thread may call write_crash_backtrace(); two reports written at the
// same time interleave. Symbol names are shown as the image's dynamic symbol
// table gives them (mangled, not demangled: demangling allocates), so
// executables export their symbols at link time.

// Writes the report. `signal_context` is the third argument of an SA_SIGINFO
// handler (a ucontext_t); without it the registers are left out.
void write_crash_backtrace(const void* signal_context = nullptr);

// Does once, outside any handler, the lazy set-up that the first backtrace
// would otherwise do inside one (loading the unwinder). Called where the
// fatal-signal handlers are installed; calling it again costs little.
void prepare_crash_backtrace();

#endif
