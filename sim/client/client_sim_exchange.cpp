// The exchange with the running application: messages taken from its
// channels, orders and notices placed on the client's channels, heartbeats,
// trickles, uploads and the progress display.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "beneath.h"
#include "client_sim.h"
#include "error_numbers.h"
#include "filesys.h"
#include "procinfo.h"
#include "util.h"

namespace {

constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
// How much of a trickle-up file is read to find its variety.
constexpr unsigned long kTrickleHeadBytes = 4096;

// A string shorter than the prefix is safe here: compare clamps the count to what is there and
// then reports a difference.
bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The text without the line ends it finishes with.
std::string without_final_newlines(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// Resident bytes of process `pid` and its descendants; -1 when unknown.
double resident_size(pid_t pid) {
    PROC_MAP pm;
    // Only a failure of the process listing itself gives -1. A process absent from the map adds
    // nothing, so a pid that is not listed yields 0.
    if (procinfo_platform_subtree(pid, pm) != 0) return -1;
    find_children(pm);
    double total = 0;
    // Walks the tree with an explicit stack, taking the last pid and pushing its children. With 10
    // the parent of 11 and 12, it visits 10, 12, 11 and adds up their sizes.
    std::vector<int> todo = {static_cast<int>(pid)};
    while (!todo.empty()) {
        auto it = pm.find(todo.back());
        todo.pop_back();
        if (it == pm.end()) continue;
        total += it->second.resident_size;
        todo.insert(todo.end(), it->second.child_pids.begin(), it->second.child_pids.end());
    }
    return total;
}

// `dir`/`stem`<n>`ext` for the first n from `n` up whose name is free, so
// that a reused folder keeps what an earlier run left there.
std::string free_name(const std::string& dir, const char* stem, int& n, const char* ext) {
    std::string path;
    do {
        // The counter goes up before the test and stays raised for the caller. Starting from 0
        // with trickle_up_1.xml present, the result is trickle_up_2.xml and n is 2, so the next
        // call begins at 3.
        path = dir + "/" + stem + std::to_string(++n) + ext;
    } while (tavro_file_or_symlink_exists(path.c_str()));
    return path;
}

// Moves a file, copying it across file systems.
int move_file(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) == 0) return 0;
    // A rename cannot cross file systems, and EXDEV says just that; other errors are final. In the
    // copying path the source is deleted only after a successful copy, so a failed copy leaves it
    // in place. A failed delete is reported although the copy exists.
    if (errno != EXDEV) return ERR_RENAME;
    int retval = tavro_copy(from.c_str(), to.c_str());
    return retval ? retval : tavro_delete_file(from.c_str());
}

}  // namespace

// Writes one record: a line with channel and direction, the text, then a line "--". The text gets
// a newline only if it lacks one, so "--" starts its own line. The length is tested first because
// an empty text has no last character to look at.
void ClientSim::log_message(const char* channel, const char* direction, const char* text) {
    if (!message_log_) return;
    size_t len = strlen(text);
    fprintf(message_log_, "%s %s\n%s%s--\n", channel, direction, text,
            len && text[len - 1] == '\n' ? "" : "\n");
    fflush(message_log_);
}

void ClientSim::log_event(const std::string& what) {
    if (!event_log_) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole microseconds, padded to six digits: 1234567 ns becomes 1234 and prints as .001234.
    // Without the padding it would read as a much larger fraction.
    fprintf(event_log_, "%lld.%06ld %s\n", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000,
            what.c_str());
    fflush(event_log_);
}

// Takes at most one message from each channel per call, so anything further waits for a later
// poll. The three channels share one buffer, which works because each message is fully handled
// before the next is fetched.
void ClientSim::take_messages(double now) {
    if (!area_) return;
    char buf[MSG_CHANNEL_BUF_SIZE];
    if (area_->status_out.get_msg(buf)) {
        log_message("status_out", "out", buf);
        on_status(buf, now);
    }
    if (area_->graphics_out.get_msg(buf)) {
        log_message("graphics_out", "out", buf);
        console_.line("graphics: " + printable(without_final_newlines(buf)));
    }
    if (area_->trickle_out.get_msg(buf)) {
        log_message("trickle_out", "out", buf);
        on_trickle_notice(buf);
    }
}

void ClientSim::on_status(const char* text, double now) {
    StatusReport report;
    // An unreadable message returns before status_ is touched, so the progress display goes on
    // with the last good report.
    if (!parse_status_message(text, report)) {
        console_.line("status: unreadable message \"" + printable(without_final_newlines(text)) +
                      "\"");
        return;
    }
    // A report without a fraction keeps the last one shown.
    if (!report.has_fraction_done) report.fraction_done = status_.fraction_done;
    status_ = report;
    // With a live line the report is just stored, and show_progress() draws it at its own pace;
    // otherwise each readable report prints a line of its own.
    if (console_.live_line()) return;
    console_.line(status_line(status_.fraction_done, status_.cpu_time, status_.checkpoint_cpu_time,
                              now - run_start_, suspended_ ? "suspended" : "running"));
}

void ClientSim::show_progress(double now) {
    if (!console_.live_line() || now < next_display_) return;
    // Limits redrawing to about once a second however often this is polled. The time is counted
    // from this drawing, so a late poll shifts the ones after it.
    next_display_ = now + 1;
    ProgressView view;
    view.fraction_done = status_.fraction_done;
    view.cpu_time = status_.cpu_time;
    view.elapsed = now - run_start_;
    view.state = suspended_ ? "suspended" : "running";
    console_.live(progress_line(view));
}

void ClientSim::on_trickle_notice(const char* text) {
    TrickleNotice notice = parse_trickle_notice(text);
    if (!notice.trickle_up && !notice.upload) {
        console_.line("trickle_out: unexpected message \"" +
                      printable(without_final_newlines(text)) + "\"");
    }
    // One message may carry both notices, so these are two independent tests rather than
    // alternatives.
    if (notice.trickle_up) handle_trickle_up(true);
    if (notice.upload) handle_upload_requests();
}

// Moves the application's trickle-up file into the project folder under a free number. `announced`
// says whether a notice led here; without one, a missing file is normal and passes silently.
void ClientSim::handle_trickle_up(bool announced) {
    std::string path = in_slot(TRICKLE_UP_FILE);
    struct stat st;
    // lstat does not follow a symbolic link, so a link under this name fails the regular-file test
    // below and stays in the slot.
    if (lstat(path.c_str(), &st) != 0) {
        if (announced) console_.line("trickle-up: notice without trickle_up.xml");
        return;
    }
    if (!S_ISREG(st.st_mode)) {
        console_.line("trickle-up: trickle_up.xml is not a regular file; left in the slot");
        return;
    }
    std::string head, variety;
    // The variety has to be read before the move, while the file is still at this path. An
    // unreadable one changes only the printed line; the file is moved all the same.
    bool readable = read_file_string(path.c_str(), head, kTrickleHeadBytes) == 0 &&
                    trickle_variety(head, variety);
    int retval = move_file(path, free_name(project_, "trickle_up_", trickle_ups_, ".xml"));
    std::string what = readable ? "variety=" + printable(variety) : "unreadable variety";
    console_.line("trickle-up: " + what +
                  " bytes=" + std::to_string(static_cast<long long>(st.st_size)));
    if (retval) {
        console_.line(std::string("trickle-up: cannot move it into the project folder: ") +
                      tavroerror(retval));
    }
}

// Answers the upload requests found in the slot: each accepted name is uploaded and gets a result
// file, then a single message tells the application that results are there.
void ClientSim::handle_upload_requests() {
    std::vector<std::string> requests;
    {
        // The names are collected first and the scan is closed before any work, because the loop
        // below removes and creates files in this same folder.
        DirScanner scanner(slot_);
        std::string name;
        while (scanner.scan(name)) {
            if (starts_with(name, UPLOAD_REQUEST_PREFIX)) requests.push_back(name);
        }
    }
    // Directory order is arbitrary; sorting makes the order of uploads and output lines
    // repeatable.
    std::sort(requests.begin(), requests.end());
    bool answered = false;
    for (const std::string& request : requests) {
        std::string name = request.substr(strlen(UPLOAD_REQUEST_PREFIX));
        std::string path = in_slot(request);
        struct stat st;
        // A request is an empty regular file; anything else under that name
        // is left alone rather than deleted with retries.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            console_.line("upload: \"" + printable(request) + "\" is not a request file; left");
            continue;
        }
        // The request is removed before it is judged, so a refused one is not met again at the
        // next notice.
        unlink(path.c_str());
        // The name comes from the application and becomes part of paths in the slot and the
        // project folder, so it must pass this check before upload() or the result file uses it.
        if (!valid_upload_name(name)) {
            console_.line("upload: refused request \"" + printable(request) + "\"");
            continue;
        }
        int status = upload(name);
        std::string result = in_slot(UPLOAD_RESULT_PREFIX + name);
        int retval = tavro_replace_file(result.c_str(), in_slot(".tavro_ufs.tmp").c_str(),
                                        upload_status_text(status));
        if (retval) {
            console_.line("upload: cannot write " + printable(UPLOAD_RESULT_PREFIX + name) + ": " +
                          tavroerror(retval));
            continue;
        }
        console_.line("upload: " + printable(name) + " status=" + std::to_string(status));
        answered = true;
    }
    // One message covers all results written in this call, and it is queued after they are in
    // place. If every request was refused or failed, nothing is queued, since the loop has already
    // printed why.
    if (answered) {
        queue(trickle_in_queue_, "<upload_file_status/>");
    } else if (requests.empty()) {
        console_.line("upload: notice without any request");
    }
}

namespace {

// Opens the slot's file of an upload's logical name for reading without
// following any link the guest could have placed: the name itself, or the
// target of a link that the slot's layout made (a relative one within the
// slot, such as shared/result.dat), resolved below the slot with no
// further link followed. Regular files only. The descriptor, or -1 with
// `why` set.
int open_upload_source(const std::string& slot, const std::string& name, std::string& why) {
    int dir = open(slot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        why = "no slot";
        return -1;
    }
    std::string physical = name;
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        char target[TAVRO_PATH_MAX];
        ssize_t n = readlinkat(dir, name.c_str(), target, sizeof target - 1);
        physical = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    }
    int fd = -1;
    std::string problem = beneath_name_problem(physical);
    if (!problem.empty()) {
        why = "the slot's link leads out of the slot (" + problem + ")";
    } else {
        fd = beneath_open(dir, physical, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            why = errno == ENOENT  ? "no such file in the slot"
                  : errno == ELOOP ? "a symbolic link on its way; not followed"
                                   : std::string(strerror(errno));
        } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "not a regular file";
            close(fd);
            fd = -1;
        }
    }
    close(dir);
    return fd;
}

int copy_descriptor(int in, const std::string& to) {
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return ERR_FOPEN;
    int retval = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) retval = ERR_FREAD;
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                retval = ERR_FWRITE;
                break;
            }
            done += w;
        }
        if (retval) break;
    }
    if (close(out) != 0 && retval == 0) retval = ERR_FWRITE;
    return retval;
}

}  // namespace

int ClientSim::upload(const std::string& name) {
    bool copied = false;
    std::string why;
    int in = open_upload_source(slot_, name, why);
    if (in >= 0) {
        std::string dir = project_ + "/uploads";
        int retval = tavro_mkdir(dir.c_str());
        if (!retval) retval = copy_descriptor(in, dir + "/" + name);
        close(in);
        copied = retval == 0;
        if (!copied) {
            console_.line("upload: cannot copy " + printable(name) + ": " + tavroerror(retval));
        }
    } else {
        console_.line("upload: " + printable(name) + ": " + why);
    }
    if (opts_.upload_status_given) return opts_.upload_status;
    return copied ? 0 : ERR_NOT_FOUND;
}

void ClientSim::run_due_orders(double now) {
    if (origin_ < 0) {
        // With an origin file the orders count from when it first appears
        // (for instance a file the application writes once it is ready),
        // so that a slow start does not move them before that moment.
        if (!opts_.at_origin.empty() && access(in_slot(opts_.at_origin).c_str(), F_OK) != 0) return;
        origin_ = opts_.at_origin.empty() ? first_start_ : now;
    }
    while (next_order_ < opts_.schedule.size() && opts_.schedule[next_order_].at <= now - origin_) {
        carry_out(opts_.schedule[next_order_++], now);
    }
}

void ClientSim::carry_out(const ScheduledOrder& order, double now) {
    console_.line("order: " + printable(order.as_given));
    switch (order.kind) {
        case OrderKind::Suspend: queue(control_queue_, "<suspend/>"); break;
        case OrderKind::Resume: queue(control_queue_, "<resume/>"); break;
        case OrderKind::Quit: queue(control_queue_, "<quit/>"); break;
        case OrderKind::Abort: queue(control_queue_, "<abort/>"); break;
        case OrderKind::Network: queue(control_queue_, "<network_available/>"); break;
        case OrderKind::CpuUsageLimit:
            // The application learns of the new limit by re-reading.
            opts_.aid.global_preferences.cpu_usage_limit = order.value;
            [[fallthrough]];
        case OrderKind::Reread:
            if (!opts_.write_init_data) {
                console_.line("reread: init_data.xml is not written (--no-init-data)");
            } else if (int retval = write_init_data()) {
                console_.line(std::string("reread: cannot rewrite init_data.xml: ") +
                              tavroerror(retval));
            }
            queue(control_queue_, "<reread_app_info/>");
            break;
        case OrderKind::SuspendNetwork: network_suspended_ = true; break;
        case OrderKind::ResumeNetwork: network_suspended_ = false; break;
        case OrderKind::StopHeartbeat: heartbeats_on_ = false; break;
        case OrderKind::StartHeartbeat:
            heartbeats_on_ = true;
            next_heartbeat_ = now;
            break;
        case OrderKind::TrickleDown: write_trickle_down(order.text); break;
        case OrderKind::Kill:
            if (pid_) kill(pid_, SIGKILL);
            break;
    }
}

void ClientSim::write_trickle_down(const std::string& text) {
    std::string path = free_name(slot_, "trickle_down_", trickle_downs_, ".xml");
    // The temporary name begins with a dot, which the application's search
    // for trickle-down files passes over.
    int retval = tavro_replace_file(path.c_str(), in_slot(".trickle_down.tmp").c_str(), text);
    if (retval) {
        console_.line("trickle-down: cannot write " + path + ": " + tavroerror(retval));
        return;
    }
    console_.line("trickle-down: " + path.substr(slot_.size() + 1) +
                  " bytes=" + std::to_string(text.size()));
    queue(trickle_in_queue_, "<have_trickle_down/>");
}

void ClientSim::queue(std::deque<std::string>& q, const char* what) {
    // Without channels nothing would ever drain the queue, so the message is reported and dropped.
    if (!area_) {
        console_.line(std::string("no shared area: ") + what + " not sent");
        return;
    }
    q.push_back(what);
}

void ClientSim::place_queued() {
    if (!area_) return;
    // One message per channel and tick, in order: a full channel holds back
    // only the messages behind it on the same channel.
    if (!control_queue_.empty() && area_->control_in.send_msg(control_queue_.front().c_str())) {
        // This refers to the queue's own front element, so pop_front() must stay last. suspended_
        // changes here, on placement, not when the order is carried out, so the display does not
        // claim a state the application has not yet been told of.
        const std::string& msg = control_queue_.front();
        log_event("placed " + msg);
        log_message("control_in", "in", msg.c_str());
        if (msg == "<suspend/>") suspended_ = true;
        if (msg == "<resume/>") suspended_ = false;
        control_queue_.pop_front();
    }
    if (!trickle_in_queue_.empty() &&
        area_->trickle_in.send_msg(trickle_in_queue_.front().c_str())) {
        log_message("trickle_in", "in", trickle_in_queue_.front().c_str());
        trickle_in_queue_.pop_front();
    }
}

void ClientSim::send_heartbeat(double now) {
    if (!area_ || !heartbeats_on_ || now < next_heartbeat_) return;
    next_heartbeat_ += 1;
    // Adding 1 to the due time keeps a steady beat: due 10.0, sent at 10.04, next 11.0. After a
    // stall until 13.5, 11.0 is already past, so the next is 14.5 and the missed ones are skipped
    // rather than sent in a burst.
    if (next_heartbeat_ <= now) next_heartbeat_ = now + 1;
    double wss = pid_ ? resident_size(pid_) : -1;
    // The peak starts at 0, so an unknown size of -1 never changes it.
    if (wss > max_wss_) max_wss_ = wss;
    std::string msg = heartbeat_message(wss, max_wss_, network_suspended_);
    // An unread heartbeat is left alone: overwriting a message the reader
    // may be copying could tear it. The next one follows a second later.
    if (area_->heartbeat_in.send_msg(msg.c_str())) log_message("heartbeat_in", "in", msg.c_str());
}
