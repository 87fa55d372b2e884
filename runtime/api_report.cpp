// The calls the application makes while it works and when it ends:
// progress and status, checkpoints and critical sections, trickles and
// uploads, network wishes, graphics addresses, and the ways out of the
// process. Most only set the runtime's state; the timer thread carries the
// resulting messages to the client.

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "error_numbers.h"
#include "filesys.h"
#include "procinfo.h"
#include "runtime_state.h"
#include "slot_files.h"
#include "util.h"

namespace {

constexpr const char* kTrickleUpFile = "trickle_up.xml";
// Seconds a new trickle-up waits for the client to take the previous one.
constexpr double kTrickleTakeWait = 3.0;

bool untaken_trickle_up() {
    struct stat st;
    return stat(kTrickleUpFile, &st) == 0 && S_ISREG(st.st_mode);
}
constexpr const char* kTemporaryExitFile = "tavro_temporary_exit";
constexpr const char* kFinishFile = "tavro_finish_called";
constexpr const char* kUploadRequestPrefix = "tavro_ufr_";
constexpr int kStatusAbort = 194;

// runtime_mutex held by the worker thread. SIGALRM is blocked meanwhile:
// its handler may hold the worker while the client keeps it suspended, and
// the timer thread needs this mutex to apply the very order that resumes it.
class WorkerLock {
public:
    WorkerLock() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
        pthread_mutex_lock(&runtime_mutex);
    }
    ~WorkerLock() { unlock(); }
    WorkerLock(const WorkerLock&) = delete;
    WorkerLock& operator=(const WorkerLock&) = delete;

    void unlock() {
        if (!held_) return;
        held_ = false;
        pthread_mutex_unlock(&runtime_mutex);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

private:
    sigset_t saved_;
    bool held_ = true;
};

// Ends the process when the timer thread asked for it meanwhile.
void exit_if_ordered() {
    if (worker_thread_exit_flag) tavro_exit(worker_thread_exit_status);
}

// The suspension that a suspend order during a critical section left for
// its end: holds the worker until resumed, or until an exit is ordered.
void suspend_until_resumed() {
    if (options.control_descendants) suspend_or_resume_descendants(false);
    while (tavro_status.suspended && !worker_thread_exit_flag) tavro_sleep(1);
    exit_if_ordered();
}

void set_graphics_address(char (&field)[256], atomic_field<bool>& pending, const char* addr) {
    if (standalone) return;
    WorkerLock lock;
    tavro_strlcpy(field, addr ? addr : "", sizeof field);
    pending = true;
}

// Writes `text` to `path`, replacing it. false when it cannot be written
// whole (a partial file is removed).
bool write_small_file(const char* path, const std::string& text) {
    FILE* f = fopen(path, "w");
    if (!f) return false;
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0) written = false;
    if (!written) unlink(path);
    return written;
}

}  // namespace

// Progress and status.

int tavro_fraction_done(double f) {
    fraction_done = f;
    return 0;
}

double tavro_get_fraction_done() { return fraction_done; }

void tavro_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

int tavro_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return tavro_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

namespace {

// The figures of one status message and its text. A caller reports about
// once a second while most figures stay as they were (the VM's CPU time is
// read only now and then, the progress moves slowly), so the text is
// formatted again only when a figure changed. Per thread: the reporting
// calls come from the worker, but nothing needs to lock for that.
struct STATUS_TEXT {
    double figures[5] = {};
    int other_pid = 0;
    bool made = false;
    char text[MSG_CHANNEL_SIZE];
};

void compose_status(STATUS_TEXT& status) {
    char* buf = status.text;
    const size_t size = sizeof status.text;
    int n = snprintf(buf, size,
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     status.figures[0], status.figures[1], status.figures[2]);
    auto append = [&](const char* format, auto value) {
        if (n >= 0 && static_cast<size_t>(n) < size) {
            int more = snprintf(buf + n, size - n, format, value);
            n = more < 0 ? more : n + more;
        }
    };
    if (status.other_pid != 0) append("<other_pid>%d</other_pid>\n", status.other_pid);
    if (status.figures[3] != 0) append("<bytes_sent>%f</bytes_sent>\n", status.figures[3]);
    if (status.figures[4] != 0) append("<bytes_received>%f</bytes_received>\n", status.figures[4]);
}

}  // namespace

int tavro_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction,
                                int other_pid, double sent, double received) {
    if (standalone || !app_client_shm) return 0;
    thread_local STATUS_TEXT status;
    const double figures[5] = {cpu_time, checkpoint_cpu_time, fraction, sent, received};
    // Compared bit for bit: a NaN equals itself here, and -0 differs from 0.
    if (!status.made || other_pid != status.other_pid ||
        memcmp(figures, status.figures, sizeof figures) != 0) {
        memcpy(status.figures, figures, sizeof figures);
        status.other_pid = other_pid;
        compose_status(status);
        status.made = true;
    }
    return app_client_shm->shm->status_out.send_msg(status.text) ? 0 : ERR_WRITE;
}

int tavro_get_status(TAVRO_STATUS* s) {
    *s = tavro_status;
    return 0;
}

double tavro_elapsed_time() { return running_interrupt_count * timer_period(); }

// Checkpoints and critical sections.

int tavro_time_to_checkpoint() {
    if (!ready_to_checkpoint) return 0;
    ++in_critical_section;
    return 1;
}

int tavro_checkpoint_completed() {
    double cpu = task_cpu_time();
    last_wu_cpu_time = cpu;
    last_checkpoint_cpu_time = cpu;
    time_until_checkpoint = checkpoint_interval();
    tavro_end_critical_section();
    ready_to_checkpoint = false;
    return 0;
}

void tavro_begin_critical_section() { ++in_critical_section; }

void tavro_end_critical_section() {
    // Only the worker changes the depth, so a plain read and store suffice.
    int depth = in_critical_section;
    if (depth > 0) in_critical_section = depth - 1;
    if (in_critical_section > 0 || !options.act_on_control) return;
    if (tavro_status.no_heartbeat || tavro_status.quit_request) tavro_exit(0);
    if (tavro_status.abort_request) tavro_exit(kStatusAbort);
    WorkerLock lock;
    if (!suspend_request) return;
    suspend_request = false;
    tavro_status.suspended = 1;
    lock.unlock();
    suspend_until_resumed();
}

// Trickles, uploads, network, hooks.

int tavro_send_trickle_up(char* variety, char* text) {
    // The file holds one message. One the client has not taken yet (it
    // moves the file away once told, and it is told once a second) is
    // waited for rather than overwritten and lost. Without a client nobody
    // takes it, and a newer message simply replaces it.
    if (!standalone && app_client_shm) {
        const double deadline = tavro_monotonic_time() + kTrickleTakeWait;
        while (untaken_trickle_up() && tavro_monotonic_time() < deadline) tavro_sleep(0.1);
        if (untaken_trickle_up()) return ERR_TIMEOUT;
    }
    FILE* f = tavro_fopen(kTrickleUpFile, "wb");
    if (!f) return ERR_FOPEN;
    bool written = fprintf(f, "<variety>%s</variety>\n", variety) >= 0;
    size_t len = strlen(text);
    if (written) written = fwrite(text, 1, len, f) == len;
    if (fclose(f) != 0) written = false;
    if (!written) return ERR_WRITE;
    have_new_trickle_up = true;
    return 0;
}

int tavro_receive_trickle_down(char* buf, int len) {
    handle_trickle_downs = true;
    // Taken before the search and given back when a file is found: a notice
    // the timer thread records during the search is kept for the next call.
    if (!have_trickle_down.exchange(false)) return 0;
    DirScanner scanner(".");
    std::string name;
    while (scanner.scan(name)) {
        if (name.find("trickle_down") == std::string::npos) continue;
        have_trickle_down = true;
        if (!buf || len < 1) return 0;
        tavro_strlcpy(buf, name.c_str(), static_cast<size_t>(len));
        return 1;
    }
    return 0;
}

int tavro_upload_file(std::string& name) {
    std::string physical;
    int retval = tavro_resolve_filename_s(name.c_str(), physical);
    if (retval) return retval;
    // A logical name is a name in the slot: one with a path separator would
    // place the request elsewhere.
    if (name.empty() || name.find('/') != std::string::npos) return ERR_FOPEN;
    std::string request = kUploadRequestPrefix + name;
    FILE* f = tavro_fopen(request.c_str(), "wb");
    if (!f) return ERR_FOPEN;
    fclose(f);
    have_new_upload_file = true;
    handle_trickle_downs = true;
    return 0;
}

int tavro_upload_status(std::string& name) {
    WorkerLock lock;
    for (const UPLOAD_FILE_STATUS& s : upload_file_status) {
        if (s.name == name) return s.status;
    }
    return ERR_NOT_FOUND;
}

bool tavro_messages_pending() { return have_new_trickle_up || have_new_upload_file; }

void tavro_need_network() {
    want_network = true;
    network_wait = true;
}

int tavro_network_poll() { return network_wait ? 1 : 0; }

void tavro_network_done() { want_network = false; }

void tavro_register_timer_callback(void (*fn)()) { timer_callback = fn; }

void tavro_web_graphics_url(char* url) {
    set_graphics_address(web_graphics_url, send_web_graphics_url, url);
}

void tavro_remote_desktop_addr(char* addr) {
    set_graphics_address(remote_desktop_addr, send_remote_desktop_addr, addr);
}

// Ending the task.

namespace {

// Longest message line of the end files: a reader that takes lines into
// a buffer of 1024 bytes gets the whole of it, and the notice flag after
// it, however much text the application (or the guest behind it) gave.
constexpr size_t kEndFileText = 1023;

// A message as the one line that the end files give it: the client reads
// the line after it as the notice flag, so trailing line feeds are dropped,
// inner ones become blanks, and the text is cut to kEndFileText bytes.
std::string one_line(const char* text) {
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.size() > kEndFileText) line.resize(kEndFileText);
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '\r', ' ');
    return line;
}

}  // namespace

void tavro_finish(int status) { tavro_finish_message(status, nullptr, false); }

void tavro_finish_message(int status, const char* msg, bool is_notice) {
    fraction_done = 1;
    char prefix[256];
    fprintf(stderr, "%s called tavro_finish(%d)\n", tavro_msg_prefix(prefix, sizeof prefix),
            status);
    // The timer thread sends the last status meanwhile and then falls silent.
    finishing = true;
    tavro_sleep(2);
    tavro_disable_timer_thread = true;
    if (options.slot_owner) {
        std::string text = std::to_string(status) + "\n";
        if (msg) text += one_line(msg) + "\n" + (is_notice ? "notice" : "") + "\n";
        write_small_file(kFinishFile, text);  // best effort: the exit goes on without it
    }
    tavro_exit(status);
}

int tavro_temporary_exit(int delay, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay) + "\n";
    if (reason) {
        text += one_line(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    if (!write_small_file(kTemporaryExitFile, text)) return ERR_FOPEN;
    tavro_exit(0);
}

void tavro_exit(int status) {
    if (options.slot_owner && file_lock.locked) {
        int retval = file_lock.unlock(SLOT_LOCK_FILE);
        if (retval) {
            char prefix[256];
            fprintf(stderr, "%s Can't unlock lockfile (%d)\n",
                    tavro_msg_prefix(prefix, sizeof prefix), retval);
            perror("file unlock failed");
        }
    }
    if (options.control_descendants) kill_descendants(0);
    diagnostics_finish();
    fflush(nullptr);
    _exit(status);
}
