#include "diagnostics.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "crash_backtrace.h"
#include "error_numbers.h"
#include "filesys.h"
#include "parse.h"
#include "safe_output.h"
#include "slot_files.h"
#include "util.h"

namespace {

constexpr int kPathSize = 1024;
// Bytes of an init data line that are examined: room for the longest value
// with its tags and indentation. The rest of a longer line is dropped.
constexpr size_t kInitDataLineKept = 4096;
constexpr size_t kAlternateStackSize = 64 * 1024;

bool diagnostics_initialized = false;
int flags = 0;
char stdout_log[kPathSize];
char stdout_archive[kPathSize];
char stderr_log[kPathSize];
char stderr_archive[kPathSize];
FILE* stdout_file = nullptr;
FILE* stderr_file = nullptr;
double stdout_file_size = 0;
double stderr_file_size = 0;
double max_stdout_file_size = DIAG_DEFAULT_MAX_FILE_SIZE;
double max_stderr_file_size = DIAG_DEFAULT_MAX_FILE_SIZE;
char tavro_dir[1024];
char tavro_install_dir[1024];
bool tavro_proxy_enabled = false;
char tavro_proxy[256];
char symstore[256];
// Read or written by other threads and by the signal handlers.
std::atomic<bool> aborted_via_gui{false};
std::atomic<int> signal_exit_code{DIAG_DEFAULT_SIGNAL_EXIT_CODE};
std::atomic<bool> crash_report_started{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handlers need lock-free atomics");

// One of the two redirected streams with the flags and state that belong to it.
struct LogStream {
    FILE* stream;
    int save_old_flag;
    int to_file_flag;
    int to_new_file_flag;
    char* log;
    char* archive;
    FILE*& redirected;
    double& size;
    double& max_size;
};

LogStream stderr_stream() {
    return {stderr,
            DIAG_SAVE_OLD_STDERR,
            DIAG_STDERR_TO_FILE,
            DIAG_STDERR_TO_NEW_FILE,
            stderr_log,
            stderr_archive,
            stderr_file,
            stderr_file_size,
            max_stderr_file_size};
}

LogStream stdout_stream() {
    return {stdout,
            DIAG_SAVE_OLD_STDOUT,
            DIAG_STDOUT_TO_FILE,
            DIAG_STDOUT_TO_NEW_FILE,
            stdout_log,
            stdout_archive,
            stdout_file,
            stdout_file_size,
            max_stdout_file_size};
}

void forget_paths_and_values() {
    for (char* text :
         {stdout_log, stdout_archive, stderr_log, stderr_archive, tavro_dir, tavro_install_dir}) {
        text[0] = '\0';
    }
    tavro_proxy[0] = '\0';
    symstore[0] = '\0';
    tavro_proxy_enabled = false;
}

// "<dir>/<prefix>.<ext>", or "<prefix>.<ext>" for an empty dir. False (and
// `out` empty) when it does not fit: a cut path would name another file.
bool form_path(char* out, const char* dir, const char* prefix, const char* ext) {
    int n = *dir ? snprintf(out, kPathSize, "%s/%s.%s", dir, prefix, ext)
                 : snprintf(out, kPathSize, "%s.%s", prefix, ext);
    if (n >= 0 && n < kPathSize) return true;
    out[0] = '\0';
    return false;
}

// Leaves all four paths empty when any cannot be formed, so that the
// redirections fail instead of writing somewhere unexpected.
void form_paths(const char* stdout_prefix, const char* stderr_prefix) {
    char dir[kPathSize] = "";
    if (flags & DIAG_USER_LOG_DIR) {
        if (diagnostics_user_log_dir(dir, sizeof dir) != 0) return;
        tavro_mkdir(dir);
    }
    bool formed = form_path(stdout_log, dir, stdout_prefix, "txt") &&
                  form_path(stdout_archive, dir, stdout_prefix, "old") &&
                  form_path(stderr_log, dir, stderr_prefix, "txt") &&
                  form_path(stderr_archive, dir, stderr_prefix, "old");
    if (!formed) {
        for (char* path : {stdout_log, stdout_archive, stderr_log, stderr_archive}) path[0] = '\0';
    }
}

// Points the descriptor of `stream` at `path`, appending, emptied first when
// `empty`. The stream object and its descriptor number stay: the standard
// streams keep working, child processes inherit the redirection, and a
// failure leaves the stream as it was. Appending also after emptying keeps
// processes that share the file from overwriting each other's lines.
// `old_size` (when given) gets the file's size before any write.
int redirect(FILE* stream, const char* path, bool empty, double* old_size) {
    if (!*path) return ERR_FOPEN;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (empty ? O_TRUNC : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return ERR_FOPEN;
    if (old_size) {
        struct stat st;
        *old_size = fstat(fd, &st) == 0 ? static_cast<double>(st.st_size) : 0;
    }
    fflush(stream);
    int target = fileno(stream);
    int result;
    if (fd == target) {
        // The descriptor was closed and open() reused its number.
        result = fcntl(fd, F_SETFD, 0);
    } else {
        do {
            result = dup2(fd, target);
        } while (result < 0 && errno == EINTR);
        close(fd);
    }
    if (result < 0) return ERR_FOPEN;
    clearerr(stream);
    return 0;
}

// A missing log is no error: there is simply nothing to keep.
void archive_old_log(const LogStream& s) {
    if ((flags & s.save_old_flag) && *s.log && *s.archive) tavro_copy(s.log, s.archive);
}

// Standard error is unbuffered from the start on every platform this runs
// on, and the stream object is kept, so it stays unbuffered; standard output
// keeps its buffering.
int redirect_log(const LogStream& s) {
    int retval = 0;
    if (flags & s.to_file_flag) {
        retval = redirect(s.stream, s.log, false, &s.size);
    } else if (flags & s.to_new_file_flag) {
        retval = redirect(s.stream, s.log, true, nullptr);
    } else {
        return 0;
    }
    if (retval == 0) s.redirected = s.stream;
    return retval;
}

int rotate_if_due(const LogStream& s) {
    if (!(flags & s.to_file_flag) || !(s.size > s.max_size)) return 0;
    if (!s.redirected) return ERR_FOPEN;
    fflush(s.stream);
    // Without its archive the log is kept: emptying it would lose it.
    int retval = tavro_copy(s.log, s.archive);
    if (retval) return retval;
    s.size = 0;
    return redirect(s.stream, s.log, true, nullptr);
}

void read_init_data_file() {
    FILE* f = tavro_fopen("init_data.xml", "r");
    if (!f) return;
    DIAG_INIT_DATA values;
    diagnostics_read_init_data(f, values);
    fclose(f);
    tavro_strlcpy(tavro_dir, values.tavro_dir, sizeof tavro_dir);
    tavro_strlcpy(symstore, values.symstore, sizeof symstore);
    tavro_strlcpy(tavro_proxy, values.proxy, sizeof tavro_proxy);
    tavro_proxy_enabled = values.proxy_enabled;
}

// One line without its line feed, its first size-1 bytes kept. False at the
// end of input when nothing was left to read.
bool read_line(FILE* f, char* line, size_t size) {
    size_t len = 0;
    bool any = false;
    int c;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (len + 1 < size) line[len++] = static_cast<char>(c);
    }
    line[len] = '\0';
    return any;
}

// True when the line holds `tag` with a value; the value is kept only when
// it fits `field` whole.
template <size_t N>
bool read_value(const char* line, const char* tag, char (&field)[N]) {
    char value[kInitDataLineKept];
    if (!parse_str(line, tag, value, sizeof value)) return false;
    if (strlen(value) < N) tavro_strlcpy(field, value, N);
    return true;
}

void read_port(const char* text, int& port) {
    errno = 0;
    char* end;
    long value = strtol(text, &end, 0);
    if (end == text || *end || errno != 0 || value < INT_MIN || value > INT_MAX) return;
    port = static_cast<int>(value);
}

// asctime's form, "Wed Jun  3 21:49:08 1993", without its line end; the
// names are always English, whatever the locale.
void asctime_text(time_t t, char* out, size_t size) {
    static const char days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        tavro_strlcpy(out, "?", size);
        return;
    }
    snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", days[tm.tm_wday], months[tm.tm_mon],
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900 + tm.tm_year);
}

void trace_to(FILE* stream, double& size, const char* when, const char* message) {
    int written = fprintf(stream, "[%s] TRACE: %s\n", when, message);
    if (written > 0) size += written;
}

const char* signal_line(int sig) {
    switch (sig) {
        case SIGHUP: return "SIGHUP: terminal line hangup";
        case SIGINT: return "SIGINT: interrupt program";
        case SIGILL: return "SIGILL: illegal instruction";
        case SIGABRT: return "SIGABRT: abort called";
        case SIGBUS: return "SIGBUS: bus error";
        case SIGSEGV: return "SIGSEGV: segmentation violation";
        case SIGSYS: return "SIGSYS: system call given invalid argument";
        case SIGPIPE: return "SIGPIPE: write on a pipe with no reader";
        default: return nullptr;
    }
}

void handle_signal(int sig, const void* context) {
    int saved_errno = errno;
    if (const char* line = signal_line(sig)) {
        safe_write(2, line);
    } else {
        safe_write(2, "unknown signal ");
        safe_write_decimal(2, sig);
    }
    safe_write(2, "\n");
    if (sig == SIGHUP || sig == SIGPIPE) {
        errno = saved_errno;
        return;
    }
    // A fatal signal while a report is being written (a fault inside it, or
    // a second thread crashing) ends the process without a second report.
    if (!crash_report_started.exchange(true)) write_crash_backtrace(context);
    safe_write(2, "\nExiting...\n");
    _exit(signal_exit_code.load());
}

void catch_signal_with_context(int sig, siginfo_t*, void* context) { handle_signal(sig, context); }

bool is_ignored(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

// Installs the handler of `replacement` (and its own options) over the
// disposition `old`, keeping that one's mask and options. SA_SIGINFO comes
// from the replacement alone: it decides how the handler is called.
int replace_handler(int sig, const struct sigaction& old, struct sigaction replacement) {
    replacement.sa_mask = old.sa_mask;
    replacement.sa_flags |= old.sa_flags & ~SA_SIGINFO;
    return sigaction(sig, &replacement, nullptr);
}

struct sigaction plain_handler(void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    return action;
}

// The fatal-signal handler with the signal context, on the alternate stack
// when the thread has one.
void install_fatal_handler(int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || is_ignored(old)) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = catch_signal_with_context;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    replace_handler(sig, old, action);
}

// A stack overflow leaves no stack for the handler: the thread gets a stack
// of its own for signals, unless it has one already (a sanitizer's, or ours
// from an earlier call). The memory stays for the thread's life; it is
// mapped rather than allocated so that leak checkers do not count it.
void use_alternate_signal_stack() {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = mmap(nullptr, kAlternateStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack;
    memset(&stack, 0, sizeof stack);
    stack.ss_sp = memory;
    stack.ss_size = kAlternateStackSize;
    if (sigaltstack(&stack, nullptr) != 0) munmap(memory, kAlternateStackSize);
}

}  // namespace

int tavro_init_diagnostics(int init_flags) {
    return diagnostics_init(init_flags | DIAG_READ_INIT_DATA, "stdout", "stderr");
}

int tavro_init_graphics_diagnostics(int init_flags) {
    return diagnostics_init(init_flags | DIAG_READ_INIT_DATA, "stdoutgfx", "stderrgfx");
}

int diagnostics_init(int init_flags, const char* stdout_prefix, const char* stderr_prefix) {
    if (diagnostics_initialized) return ERR_INVALID_PARAM;
    diagnostics_initialized = true;
    flags = init_flags;
    forget_paths_and_values();
    auto both = [](int a, int b) { return (flags & a) && (flags & b); };
    if (both(DIAG_STDERR_TO_FILE, DIAG_STDERR_TO_NEW_FILE) ||
        both(DIAG_STDOUT_TO_FILE, DIAG_STDOUT_TO_NEW_FILE) || !stdout_prefix || !stderr_prefix) {
        return ERR_INVALID_PARAM;
    }
    form_paths(stdout_prefix, stderr_prefix);
    archive_old_log(stderr_stream());
    archive_old_log(stdout_stream());
    int retval = redirect_log(stderr_stream());
    if (retval) return retval;
    retval = redirect_log(stdout_stream());
    if (retval) return retval;
    tavro_install_signal_handlers();
    if (flags & DIAG_READ_INIT_DATA) read_init_data_file();
    return 0;
}

int diagnostics_thread_init() {
    tavro_install_signal_handlers();
    return 0;
}

int tavro_finish_diag() { return diagnostics_finish(); }

int diagnostics_finish() {
    diagnostics_initialized = false;
    return 0;
}

int diagnostics_is_initialized() { return diagnostics_initialized; }

int diagnostics_is_flag_set(int flag) { return flags & flag; }

char* diagnostics_get_tavro_dir() { return tavro_dir; }

char* diagnostics_get_tavro_install_dir() { return tavro_install_dir; }

char* diagnostics_get_symstore() { return symstore; }

char* diagnostics_get_proxy() { return tavro_proxy; }

int diagnostics_set_symstore(const char* s) {
    if (s && !symstore[0]) tavro_strlcpy(symstore, s, sizeof symstore);
    return 0;
}

int diagnostics_is_proxy_enabled() { return tavro_proxy_enabled; }

int diagnostics_set_aborted_via_gui() {
    aborted_via_gui.store(true);
    return 0;
}

int diagnostics_is_aborted_via_gui() { return aborted_via_gui.load(); }

int diagnostics_cycle_logs() {
    int retval = rotate_if_due(stderr_stream());
    if (retval) return retval;
    return rotate_if_due(stdout_stream());
}

void diagnostics_set_max_file_sizes(int max_stdout, int max_stderr) {
    if (max_stdout) max_stdout_file_size = max_stdout;
    if (max_stderr) max_stderr_file_size = max_stderr;
}

void tavro_trace(const char* format, ...) {
    if (!(flags & (DIAG_TRACE_STDERR | DIAG_TRACE_STDOUT))) return;
    static char message[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    char when[64];
    asctime_text(time(nullptr), when, sizeof when);
    if (flags & DIAG_TRACE_STDERR) trace_to(stderr, stderr_file_size, when, message);
    if (flags & DIAG_TRACE_STDOUT) trace_to(stdout, stdout_file_size, when, message);
}

void tavro_info(const char*, ...) {}

int diagnostics_trace_to_debugger() { return 0; }

int tavro_install_signal_handlers() {
    prepare_crash_backtrace();
    use_alternate_signal_stack();
    for (int sig : {SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS, SIGPIPE}) install_fatal_handler(sig);
    return 0;
}

void tavro_set_signal_handler(int sig, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || is_ignored(old)) return;
    replace_handler(sig, old, plain_handler(handler));
}

int tavro_set_signal_handler_force(int sig, void (*handler)(int)) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) return -1;
    return replace_handler(sig, old, plain_handler(handler));
}

void set_signal_exit_code(int code) { signal_exit_code.store(code); }

void tavro_catch_signal(int sig) { handle_signal(sig, nullptr); }

void diagnostics_read_init_data(FILE* f, DIAG_INIT_DATA& values) {
    memset(&values, 0, sizeof values);
    char line[kInitDataLineKept];
    char server[256] = "";
    int port = 0;
    while (read_line(f, line, sizeof line)) {
        if (strstr(line, "</app_init_data>")) break;
        if (read_value(line, "<tavro_dir>", values.tavro_dir)) continue;
        if (read_value(line, "<symstore>", values.symstore)) continue;
        if (strstr(line, "<use_http_proxy/>")) {
            values.proxy_enabled = true;
            continue;
        }
        if (read_value(line, "<http_server_name>", server)) continue;
        char port_text[kInitDataLineKept];
        if (parse_str(line, "<http_server_port>", port_text, sizeof port_text)) {
            read_port(port_text, port);
        }
    }
    if (!values.proxy_enabled) return;
    int n = snprintf(values.proxy, sizeof values.proxy, "%s:%d", server, port);
    // A cut address would name another host or port.
    if (n < 0 || static_cast<size_t>(n) >= sizeof values.proxy) values.proxy[0] = '\0';
}
