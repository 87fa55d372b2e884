#ifndef TAVRO_DIAGNOSTICS_H
#define TAVRO_DIAGNOSTICS_H

// Start-up diagnostics of an application: standard error and standard output
// redirected into files of the slot (with the previous run's copy kept on
// request, and rotation once they grow too large), handlers for fatal
// signals that write a message and a crash report before the process ends
// with a fixed status, a trace function, and a few values remembered from
// "init_data.xml" (the client's data directory, a symbol store address, the
// HTTP proxy).
//
// The module is initialised once per process, on the main thread, before
// other threads exist; its state lives for the whole process. The getters
// return pointers into that state. Apart from the atomic "aborted" flag and
// exit status, nothing here takes a lock or is meant for two threads at a
// time; tavro_trace() in particular formats into one static buffer. The
// signal handlers run on whichever thread caused the signal and use only
// async-signal-safe calls up to the crash report (see crash_backtrace.h).

#include <cstdio>

// Flags of diagnostics_init(). 0x0001, 0x0002, 0x0004 and 0x0800 are accepted
// and kept but have no effect.
constexpr int DIAG_SAVE_OLD_STDERR = 0x0008;     // copy the old stderr log to its archive first
constexpr int DIAG_SAVE_OLD_STDOUT = 0x0010;     // the same for the stdout log
constexpr int DIAG_STDERR_TO_FILE = 0x0020;      // append standard error to its log; size tracked
constexpr int DIAG_STDOUT_TO_FILE = 0x0040;      // append standard output to its log; size tracked
constexpr int DIAG_STDERR_TO_NEW_FILE = 0x0080;  // standard error into its log, emptied first
constexpr int DIAG_STDOUT_TO_NEW_FILE = 0x0100;  // standard output into its log, emptied first
constexpr int DIAG_TRACE_STDERR = 0x0200;        // tavro_trace() writes to standard error
constexpr int DIAG_TRACE_STDOUT = 0x0400;        // tavro_trace() writes to standard output
constexpr int DIAG_READ_INIT_DATA = 0x1000;      // remember values from "init_data.xml"
constexpr int DIAG_USER_LOG_DIR = 0x2000;        // logs in the user's data folder, not the slot
// The set that the runtime and the wrapper start with: the three bits
// without effect, DIAG_STDERR_TO_FILE and DIAG_TRACE_STDERR.
constexpr int DIAG_STANDARD_FLAGS = 0x0227;

// Default rotation limit of each log, in bytes.
constexpr double DIAG_DEFAULT_MAX_FILE_SIZE = 2.0 * 1024 * 1024;
// Exit status after a fatal signal unless set_signal_exit_code() chose another.
constexpr int DIAG_DEFAULT_SIGNAL_EXIT_CODE = 193;

// Initialisation and end.

// diagnostics_init() with `flags` plus DIAG_READ_INIT_DATA and the logs
// "stdout" and "stderr" (stdout.txt, stderr.txt, stdout.old, stderr.old).
int tavro_init_diagnostics(int flags);
// The same with the logs "stdoutgfx" and "stderrgfx".
int tavro_init_graphics_diagnostics(int flags);
// Forms the log paths "<prefix>.txt" and archives "<prefix>.old" (in the
// working directory, or in the user's log folder with DIAG_USER_LOG_DIR),
// archives, redirects, installs the fatal-signal handlers and reads the init
// data, as the flags say. A redirection that fails leaves its stream as it
// was. 0; -178 (ERR_INVALID_PARAM) when already initialised (nothing
// changes), for both forms of one stream's redirection together, or for a
// null prefix (the module then counts as initialised); -108 (ERR_FOPEN) when
// a log cannot be opened (handlers and init data are then skipped).
int diagnostics_init(int flags, const char* stdout_prefix, const char* stderr_prefix);
// For a thread started after initialisation: installs the fatal-signal
// handlers again and gives the calling thread an alternate signal stack, so
// that even a stack overflow gets its report. 0.
int diagnostics_thread_init();
// Both mark the module as not initialised; nothing is closed or flushed. 0.
int tavro_finish_diag();
int diagnostics_finish();

// State.

int diagnostics_is_initialized();
// The module's flags masked with `flag`: non-zero when any of them is set.
int diagnostics_is_flag_set(int flag);
char* diagnostics_get_tavro_dir();
// Always empty in this system.
char* diagnostics_get_tavro_install_dir();
char* diagnostics_get_symstore();
// "server:port" of the HTTP proxy, or empty.
char* diagnostics_get_proxy();
// Stores `symstore` (cut to 255 characters) only when none is stored yet;
// a null argument is ignored. 0.
int diagnostics_set_symstore(const char* symstore);
int diagnostics_is_proxy_enabled();
// Marks that the process ends because the client aborted the task; any
// thread may set it. 0.
int diagnostics_set_aborted_via_gui();
// 1 once marked, else 0.
int diagnostics_is_aborted_via_gui();

// Logs.

// Rotates each appended log whose tracked size exceeds its limit: the log is
// copied to its archive and emptied, and its counter starts again at 0. The
// counters grow by a log's size at redirection and by tavro_trace() output
// only. 0; -108 (ERR_FOPEN) when a log that is due has no redirected stream
// or cannot be opened again; the error of the copy when the archive cannot be
// written, in which case the log is kept as it is.
int diagnostics_cycle_logs();
// Rotation limits in bytes of standard output and standard error; 0 keeps
// the present limit.
void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr);

// Writes "[<local time as asctime gives it, without its line end>] TRACE:
// <message>\n" to standard error and/or standard output as DIAG_TRACE_STDERR
// and DIAG_TRACE_STDOUT say, and nothing when neither is set. The message is
// cut to 4095 characters.
void tavro_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Informational messages; this system prints none.
void tavro_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
// No debugger is attached to in this system. 0.
int diagnostics_trace_to_debugger();

// Signals.

// Installs tavro_catch_signal()'s behaviour for SIGILL, SIGABRT, SIGBUS,
// SIGSEGV, SIGSYS and SIGPIPE, in this order, each through
// tavro_set_signal_handler()'s rules, and prepares the crash report. The
// installed handler receives the signal context so that the report can show
// the registers. 0.
int tavro_install_signal_handlers();
// Installs `handler` for `sig` unless the signal is ignored at present,
// keeping the present disposition's mask and options.
void tavro_set_signal_handler(int sig, void (*handler)(int));
// The same even over an ignored signal; the result of sigaction().
int tavro_set_signal_handler_force(int sig, void (*handler)(int));
// Exit status of the process after a fatal signal.
void set_signal_exit_code(int code);
// The fatal-signal handler: writes the signal's line to standard error.
// SIGHUP and SIGPIPE return (a write that raised SIGPIPE then fails with
// EPIPE); every other signal writes the crash report and "\nExiting...\n"
// and ends the process at once, without exit handlers, with the status of
// set_signal_exit_code() (193 by default).
void tavro_catch_signal(int sig);

// Init data.

// The values that diagnostics_init() remembers from "init_data.xml".
struct DIAG_INIT_DATA {
    char tavro_dir[1024];
    char symstore[256];
    bool proxy_enabled;
    char proxy[256];  // "server:port" when the proxy is enabled and fits; else empty
};

// Reads `f` line by line up to a line with "</app_init_data>" or the end:
// "<tavro_dir>", "<symstore>", "<use_http_proxy/>", "<http_server_name>" and
// "<http_server_port>", each expected on a line of its own. Takes any bytes:
// a value that does not fit its field, a port that is not a whole number
// within the range of an int, and whatever a line holds past its first 4095
// bytes are ignored. Reads nothing else of the file (the authenticator and
// the proxy's credentials in particular). `values` is emptied first.
void diagnostics_read_init_data(FILE* f, DIAG_INIT_DATA& values);

// Platform part: forms in `dir` (`size` bytes) the user's log folder below
// $HOME and creates the folders above it that are missing. 0; -161
// (ERR_NOT_FOUND) without HOME; -118 (ERR_BUFFER_OVERFLOW) when the path does
// not fit. Creating the folder itself is left to the caller.
int diagnostics_user_log_dir(char* dir, int size);

#endif
