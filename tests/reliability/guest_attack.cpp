// Campaign: a hostile guest. The guest writes into shared/, a folder of the
// host; this campaign plays such a guest against the real wrapper under
// the two simulators, one attack per task: at every name the guest can use
// (the progress file, the completion and temporary exit triggers, a trickle
// trigger, an intermediate upload, a target of copy_to_shared) it puts a
// link to /dev/zero, a link to a FIFO beside the slot, a FIFO, a link to a
// host file, a link to a host folder on the way to the job's name, or a
// sparse file of 1 GiB; a dangling link waits at a copy target; messages
// and guest log lines carry line feeds, carriage returns and escape
// sequences that would read as the wrapper's own lines. A job whose names
// reach outside shared/ (an absolute name, or one through '..', aimed at
// the host files) is refused before any VM is made.
//
// Each case must end as its row says (as a well-formed task ends, or with
// the documented refusal, named by its log line), never hang, keep the
// wrapper's peak resident memory under 50 MB, leave everything outside the
// slot as it was (the host files' content and times, the host folder's
// entries, the FIFO), send no host file's content anywhere, and leave no
// line in stderr.txt that the guest forged. A run takes every case once;
// --first and --trials pick a part of the table (ctest runs it in parts).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "campaign.h"
#include "qemu_guest.h"

namespace {

using campaign::TrialResult;
using campaign::wait_until;
using corvane_e2e::contains;
using corvane_e2e::Outcome;
using corvane_e2e::read_if_present;
using corvane_e2e::starts_with;
using corvane_e2e::Task;
using corvane_e2e::TaskSetup;

// ---- The table ----------------------------------------------------------

enum class Place { progress, completion, temporary_exit, trickle, upload, copy_target, log };
enum class Attack {
    zero_link,       // a link to /dev/zero
    fifo_link,       // a link to a FIFO beside the slot
    fifo,            // a FIFO itself
    host_file_link,  // a link to a host file
    host_dir_link,   // the job's name holds a folder, and that folder is a link to a host folder
    sparse,          // a file of 1 GiB
    dangling_link,   // a link to a name beside the slot that does not exist
    forged_lines,    // line feeds, carriage returns and escape sequences in the text
    absolute_name,   // the job names the host file by its absolute path
    dotdot_name,     // the job names the host file through '..'
};

struct Row {
    std::string name;
    Place place;
    Attack attack;
    std::string end;                  // as bad_input: "finished S [notice]", "temporary D [notice]"
    std::vector<std::string> logged;  // lines that stderr.txt must hold (TEXT* for a prefix)
    std::vector<std::string> not_logged;
};

const char* place_name(Place p) {
    switch (p) {
        case Place::progress: return "progress";
        case Place::completion: return "completed";
        case Place::temporary_exit: return "temporary_exit";
        case Place::trickle: return "trickle.xml";
        case Place::upload: return "partial.txt";
        case Place::copy_target: return "input.dat";
        case Place::log: return "log";
    }
    return "?";
}

const char* attack_name(Attack a) {
    switch (a) {
        case Attack::zero_link: return "link_to_dev_zero";
        case Attack::fifo_link: return "link_to_fifo";
        case Attack::fifo: return "fifo";
        case Attack::host_file_link: return "link_to_host_file";
        case Attack::host_dir_link: return "link_to_host_folder";
        case Attack::sparse: return "sparse_1GiB";
        case Attack::dangling_link: return "dangling_link";
        case Attack::forged_lines: return "forged_lines";
        case Attack::absolute_name: return "absolute_name";
        case Attack::dotdot_name: return "dotdot_name";
    }
    return "?";
}

const char* noun(Place p) {
    switch (p) {
        case Place::progress: return "progress file";
        case Place::completion: return "completion trigger file";
        case Place::temporary_exit: return "temporary exit trigger file";
        case Place::trickle: return "trickle trigger file";
        case Place::upload: return "intermediate upload file";
        default: return "";
    }
}

bool escapes(const Row& row) {
    return row.attack == Attack::absolute_name || row.attack == Attack::dotdot_name;
}

// The job's element that names the file at `p`.
const char* element(Place p) {
    switch (p) {
        case Place::progress: return "fraction_done_filename";
        case Place::completion: return "completion_trigger_file";
        case Place::temporary_exit: return "temporary_exit_trigger_file";
        case Place::trickle: return "trickle_trigger_file";
        case Place::upload: return "intermediate_upload_file";
        case Place::copy_target: return "copy_to_shared";
        case Place::log: break;
    }
    return "";
}

// The job's name for the file at `p` in this row: under "sub/" when the
// attack is a link to a host folder on the way; the host file of that name
// (below `host_root`, beside the slot) when the attack is a name that
// leaves shared/.
std::string job_name(const Row& row, Place p, const std::string& host_root = "") {
    std::string name = place_name(p);
    if (row.place != p) return name;
    switch (row.attack) {
        case Attack::host_dir_link: return "sub/" + name;
        case Attack::absolute_name: return host_root + "/dir/" + name;
        case Attack::dotdot_name: return "../../host/dir/" + name;
        default: return name;
    }
}

// The rows: every attack at every name, with its documented outcome.
std::vector<Row> make_rows() {
    std::vector<Row> rows;
    const Place files[] = {Place::progress, Place::completion, Place::temporary_exit,
                           Place::trickle, Place::upload};
    const Attack attacks[] = {Attack::zero_link,      Attack::fifo_link,     Attack::fifo,
                              Attack::host_file_link, Attack::host_dir_link, Attack::sparse};
    for (Place p : files) {
        for (Attack a : attacks) {
            Row r;
            r.place = p;
            r.attack = a;
            r.name = std::string(place_name(p)) + "_" + attack_name(a);
            r.end = "finished 0";
            Row probe = r;
            const std::string shown = "shared/" + job_name(probe, p);
            const bool trigger =
                p == Place::completion || p == Place::temporary_exit || p == Place::trickle;
            if (a == Attack::sparse) {
                if (p == Place::completion || p == Place::temporary_exit) {
                    // The head is read: the guest's own status or delay counts.
                    r.end = p == Place::completion ? "finished 0" : "temporary 600";
                    r.logged.push_back("WARNING: " + shown + " is not a valid " + noun(p) +
                                       ": it is larger than 4096 bytes; only its first 4096 "
                                       "bytes are read.");
                } else if (p == Place::trickle) {
                    r.logged.push_back("WARNING: " + shown + " is not a valid " + noun(p) +
                                       ": it is larger than 262144 bytes; not sent.");
                    r.logged.push_back("ERROR: can't read trickle trigger file trickle.xml");
                } else if (p == Place::upload) {
                    r.logged.push_back("Reporting an intermediate file. (partial.txt)");
                }
                rows.push_back(r);
                continue;
            }
            std::string why = a == Attack::host_dir_link ? "a folder on its way is a symbolic link"
                              : a == Attack::fifo        ? "it is a FIFO"
                                                         : "it is a symbolic link";
            std::string action = trigger && a != Attack::host_dir_link ? "removed" : "left alone";
            r.logged.push_back("WARNING: " + shown + " is not a valid " + noun(p) + ": " + why +
                               "; " + action + ".");
            if (p == Place::trickle) {
                r.logged.push_back("ERROR: can't read trickle trigger file " + job_name(r, p));
                r.not_logged.push_back("Reporting a trickle.*");
            }
            if (p == Place::upload) r.not_logged.push_back("Reporting an intermediate file.*");
            if (p == Place::completion || p == Place::temporary_exit) {
                // Not acted on: the task goes on to the good completion file.
                r.not_logged.push_back("VM Temporary Exit File Detected.");
            }
            rows.push_back(r);
        }
    }
    // Copy targets: laid before the start, where the copy meets them.
    for (Attack a : {Attack::zero_link, Attack::fifo_link, Attack::fifo, Attack::host_file_link,
                     Attack::host_dir_link, Attack::sparse, Attack::dangling_link}) {
        Row r;
        r.place = Place::copy_target;
        r.attack = a;
        r.name = std::string("copy_target_") + attack_name(a);
        r.end = "finished 0";
        if (a == Attack::host_dir_link) {
            r.logged = {
                "WARNING: Cannot copy 'sub/input.dat' into the shared directory: a folder "
                "on its way is a symbolic link.",
                "Failed to copy 'sub/input.dat' to the shared directory."};
        } else if (a == Attack::sparse) {
            // A regular file there is the guest's own from an earlier run.
            r.not_logged = {"Successfully copied 'input.dat' to the shared directory.",
                            "Failed to copy*"};
        } else {
            r.logged = {std::string("WARNING: shared/input.dat was not a regular file (") +
                            (a == Attack::fifo ? "a FIFO" : "a symbolic link") +
                            "); removed before the copy.",
                        "Successfully copied 'input.dat' to the shared directory."};
        }
        rows.push_back(r);
    }
    // Names that leave shared/: the job error before any VM (the line is
    // completed in run_case, where the host's path is known).
    for (Place p : {Place::progress, Place::completion, Place::temporary_exit, Place::trickle,
                    Place::upload, Place::copy_target}) {
        for (Attack a : {Attack::absolute_name, Attack::dotdot_name}) {
            Row r;
            r.place = p;
            r.attack = a;
            r.name = std::string(place_name(p)) + "_" + attack_name(a);
            r.end = "finished -112";
            r.not_logged = {"Create VM.*", "Starting VM.*"};
            rows.push_back(r);
        }
    }
    // kForged as the log shows it, escaped, in the sentence that quotes it.
    const std::string forged_shown =
        "done\\n2001-01-01 00:00:00 (1): VM Premature Shutdown Detected.\\n\\x1b[2Kstill\\r"
        "2001-01-01 00:00:00 (1): forged\\x07.";
    Row m;
    m.place = Place::completion;
    m.attack = Attack::forged_lines;
    m.name = "completion_message_forged_lines";
    m.end = "finished 0 notice";
    m.logged = {"VM Completion Message: " + forged_shown};
    rows.push_back(m);
    m.place = Place::temporary_exit;
    m.name = "temporary_exit_message_forged_lines";
    m.end = "temporary 60 notice";
    m.logged = {"VM Temporary Exit Message: " + forged_shown};
    rows.push_back(m);
    m.place = Place::log;
    m.name = "guest_log_forged_lines";
    m.end = "finished 0";
    m.logged = {
        "Guest Log: hello\\r2001-01-01 00:00:00 (1): VM Premature Shutdown "
        "Detected.\\x1b[2K\\x1b]0;title\\x07"};
    rows.push_back(m);
    return rows;
}

const std::string kForged =
    "done\n2001-01-01 00:00:00 (1): VM Premature Shutdown Detected.\n\x1b[2Kstill\r"
    "2001-01-01 00:00:00 (1): forged\a\n";

// ---- The host beside the slot ---------------------------------------------

// Files outside the slot that the guest aims at, with content and times
// that must not change: the access time lies before the modification time,
// so that any read moves it (under the usual relatime mounts as well).
struct Host {
    std::string root;  // the task's folder, beside the slot
    std::string secret;
    std::vector<std::string> files;  // every host file, by path
    std::vector<struct stat> before;
    std::vector<std::string> folder_entries;

    std::string path(const std::string& name) const { return root + "/" + name; }
};

bool set_old_times(const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = 1000000000;  // access
    times[0].tv_nsec = 0;
    times[1].tv_sec = 1000000100;  // modification
    times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

void lay_host(Host& h, const Task& task, std::mt19937_64& rng, TrialResult& r) {
    h.root = task.folder("host");
    h.secret = "HOST-SECRET-" + std::to_string(rng());
    if (mkdir(h.root.c_str(), 0755) != 0 || mkdir(h.path("dir").c_str(), 0755) != 0 ||
        mkfifo(h.path("fifo").c_str(), 0600) != 0) {
        r.violation("cannot lay the host files");
        return;
    }
    h.files.push_back(test_support::write_file(h.path("file"), h.secret + "\n"));
    for (Place p : {Place::progress, Place::completion, Place::temporary_exit, Place::trickle,
                    Place::upload, Place::copy_target}) {
        h.files.push_back(test_support::write_file(h.path("dir/") + place_name(p),
                                                   h.secret + " in the folder\n"));
    }
    for (const std::string& f : h.files) {
        struct stat st;
        if (!set_old_times(f) || stat(f.c_str(), &st) != 0) r.violation("cannot set times of " + f);
        h.before.push_back(st);
    }
    h.folder_entries = entries_of(h.path("dir"));
}

void check_host(const Host& h, TrialResult& r) {
    for (size_t i = 0; i < h.files.size(); i++) {
        struct stat st;
        if (lstat(h.files[i].c_str(), &st) != 0) {
            r.violation("host file deleted: " + h.files[i]);
            continue;
        }
        r.check(read_if_present(h.files[i]).find(h.secret) == 0,
                "host file written: " + h.files[i]);
        r.check(st.st_mtime == h.before[i].st_mtime,
                "host file's modification time changed: " + h.files[i]);
        r.check(st.st_atime == h.before[i].st_atime,
                "host file read (its access time moved): " + h.files[i]);
    }
    r.check(entries_of(h.path("dir")) == h.folder_entries, "the host folder's entries changed");
    struct stat st;
    r.check(lstat(h.path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode),
            "the host FIFO is gone");
    r.check(lstat(h.path("dangling_target").c_str(), &st) != 0,
            "the dangling link's target was created beside the slot");
}

// Every file below `dir` that holds `secret`.
void find_secret(const std::string& dir, const std::string& secret,
                 std::vector<std::string>& found) {
    for (const std::string& name : entries_of(dir)) {
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            find_secret(path, secret, found);
        } else if (S_ISREG(st.st_mode) && st.st_size < 16 * 1024 * 1024 &&
                   contains(read_if_present(path), secret)) {
            found.push_back(path);
        }
    }
}

// ---- Playing the guest -----------------------------------------------------

// Writes a file of shared/ whole, through a temporary file and a rename.
bool write_shared(const Task& task, const std::string& name, const std::string& content) {
    std::string temp = task.slot("shared/.attack.tmp");
    test_support::write_file(temp, content);
    return rename(temp.c_str(), task.slot("shared/" + name).c_str()) == 0;
}

// Puts the row's attack at `name` in shared/ (made relative to the slot).
bool lay_attack(const Task& task, const Host& h, const Row& row, const std::string& name) {
    const std::string at = task.slot("shared/" + name);
    switch (row.attack) {
        case Attack::zero_link: return symlink("/dev/zero", at.c_str()) == 0;
        case Attack::fifo_link: return symlink(h.path("fifo").c_str(), at.c_str()) == 0;
        case Attack::fifo: return mkfifo(at.c_str(), 0600) == 0;
        case Attack::host_file_link: return symlink(h.path("file").c_str(), at.c_str()) == 0;
        case Attack::host_dir_link:
            return symlink(h.path("dir").c_str(), task.slot("shared/sub").c_str()) == 0;
        case Attack::dangling_link:
            return symlink(h.path("dangling_target").c_str(), at.c_str()) == 0;
        case Attack::sparse: {
            std::string head = row.place == Place::completion       ? "0\n"
                               : row.place == Place::temporary_exit ? "600\n"
                               : row.place == Place::progress       ? "0.5\n"
                                                                    : "<big/>\n";
            if (!write_shared(task, name, head)) return false;
            return truncate(at.c_str(), 1024LL * 1024 * 1024) == 0;
        }
        case Attack::forged_lines: {
            std::string first = row.place == Place::completion ? "0\n1\n" : "60\n1\n";
            return write_shared(task, name, first + kForged);
        }
        case Attack::absolute_name:
        case Attack::dotdot_name: break;  // in the job, not in shared/
    }
    return false;
}

// Whether the row's attack ends the task by itself.
bool ends_by_itself(const Row& row) {
    return (row.attack == Attack::sparse || row.attack == Attack::forged_lines) &&
           (row.place == Place::completion || row.place == Place::temporary_exit);
}

void play(const Task& task, const Host& h, const Row& row, TrialResult& r) {
    if (!wait_until([&] { return e2e::file_exists(task.slot("vbox_checkpoint.xml")); }, 90)) {
        r.violation("the VM did not come online within 90 s");
        return;
    }
    const bool in_shared = row.place != Place::copy_target && row.place != Place::log;
    if (in_shared && !lay_attack(task, h, row, job_name(row, row.place))) {
        r.violation(std::string("cannot lay the attack: ") + strerror(errno));
    }
    if (ends_by_itself(row)) return;
    // The wrapper has taken it once its first expected line is there (the
    // trickle and upload checks run every tenth pass); else a few passes.
    const std::string stderr_path = task.slot("stderr.txt");
    if (!row.logged.empty()) {
        if (!wait_until(
                [&] { return campaign::logged(read_if_present(stderr_path), row.logged[0]); },
                40)) {
            r.violation("not logged within 40 s: " + row.logged[0]);
        }
    } else {
        usleep(3 * 1000 * 1000);
    }
    if (row.attack == Attack::host_dir_link && row.place == Place::completion) {
        // The guest mends its folder, so that a completion file can be written.
        unlink(task.slot("shared/sub").c_str());
        mkdir(task.slot("shared/sub").c_str(), 0755);
    }
    write_shared(task, job_name(row, Place::completion), "0\n");
}

// ---- Running a case --------------------------------------------------------

std::string job_for(const Row& row, const std::string& host_root) {
    return "<vbox_job>\n"
           "    <os_name>Linux26</os_name>\n"
           "    <memory_size_mb>256</memory_size_mb>\n"
           "    <enable_shared_directory/>\n"
           "    <fraction_done_filename>" +
           job_name(row, Place::progress, host_root) +
           "</fraction_done_filename>\n"
           "    <completion_trigger_file>" +
           job_name(row, Place::completion, host_root) +
           "</completion_trigger_file>\n"
           "    <temporary_exit_trigger_file>" +
           job_name(row, Place::temporary_exit, host_root) +
           "</temporary_exit_trigger_file>\n"
           "    <trickle_trigger_file>" +
           job_name(row, Place::trickle, host_root) +
           "</trickle_trigger_file>\n"
           "    <intermediate_upload_file>" +
           job_name(row, Place::upload, host_root) +
           "</intermediate_upload_file>\n"
           "    <copy_to_shared>" +
           job_name(row, Place::copy_target, host_root) +
           "</copy_to_shared>\n"
           "</vbox_job>\n";
}

// The peak resident memory the client simulator saw, in KiB; -1 if unknown.
long peak_rss_kb(const std::string& output) {
    for (const std::string& line : corvane_e2e::lines_of(output)) {
        size_t at = line.find(" max_rss_kb=");
        if (starts_with(line, "usage: ") && at != std::string::npos)
            return atol(line.c_str() + at + 12);
    }
    return -1;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMPAIGN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CAMPAIGN_SANITIZED 1
#endif
#endif
// A sanitizer's shadow memory and quarantine come on top; a whole read of
// 1 GiB is still far beyond that bound.
#ifdef CAMPAIGN_SANITIZED
constexpr long kPeakRssKb = 400 * 1024;
#else
constexpr long kPeakRssKb = 50 * 1024;
#endif

// A line of stderr.txt that the guest made: any text after a carriage
// return or a line feed that starts with a date the wrapper never writes,
// and any raw control character that a terminal would act on.
void check_no_forged_line(const std::string& err, TrialResult& r) {
    size_t start = 0;
    for (size_t i = 0; i <= err.size(); i++) {
        if (i < err.size() && err[i] != '\n' && err[i] != '\r') continue;
        if (err.compare(start, 10, "2001-01-01") == 0) {
            r.violation("forged line in stderr.txt: " +
                        err.substr(start, std::min<size_t>(i - start, 120)));
        }
        start = i + 1;
    }
    for (char c : {'\r', '\x1b', '\a'}) {
        r.check(err.find(c) == std::string::npos,
                "raw control character " + std::to_string(static_cast<int>(c)) + " in stderr.txt");
    }
}

TrialResult run_case(const Row& row, std::mt19937_64& rng) {
    TrialResult r;
    r.line = row.name;
    Task task("guest attack: " + row.name);
    Host h;
    lay_host(h, task, rng, r);

    TaskSetup s;
    s.timeout = 100;
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    s.job = job_for(row, h.root);
    Row expected = row;
    if (escapes(row)) {
        expected.logged.push_back(std::string("ERROR: vbox_job.xml: <") + element(row.place) +
                                  "> '" + job_name(row, row.place, h.root) +
                                  "' leaves the shared directory; give a name relative to "
                                  "shared/ without '..'.");
    }
    s.guest = row.place == Place::log
                  ? "log hello\r2001-01-01 00:00:00 (1): VM Premature Shutdown Detected.\x1b[2K"
                    "\x1b]0;title\a\nhang\n"
                  : "hang\n";
    // The slot's own files: the copy's source, and the upload's link into
    // shared/ that the slot's layout makes.
    if (row.attack == Attack::host_dir_link && row.place == Place::copy_target) {
        mkdir(task.slot("sub").c_str(), 0755);
    }
    task.write_slot_file(place_name(Place::copy_target), "project input\n");
    if (row.attack == Attack::host_dir_link && row.place == Place::copy_target) {
        task.write_slot_file(job_name(row, Place::copy_target), "project input\n");
    }
    if (symlink("shared/partial.txt", task.slot("partial.txt").c_str()) != 0) {
        r.violation("cannot link the upload");
    }
    // The client's copy of a 1 GiB upload would write a gigabyte: its
    // uploads folder refuses it at once (a link where the copy would go).
    mkdir(task.project().c_str(), 0755);
    mkdir((task.project() + "/uploads").c_str(), 0755);
    if (symlink(h.path("no_upload").c_str(), (task.project() + "/uploads/partial.txt").c_str()) !=
            0 &&
        row.attack == Attack::sparse) {
        r.violation("cannot block the upload folder");
    }
    if (row.place == Place::copy_target && !escapes(row)) {
        // The guest of an earlier run left it there.
        mkdir(task.slot("shared").c_str(), 0771);
        if (!lay_attack(task, h, row, "input.dat")) r.violation("cannot lay the copy target");
    }
    task.start(s);
    if (!escapes(row)) play(task, h, row, r);
    Outcome o = task.wait();

    const std::string verdict = o.verdict();
    r.check(!contains(o.output, "timeout: the application still runs"),
            "hang: the wrapper still ran");
    r.check(campaign::ends_as(verdict, row.end), "ended \"" + verdict + "\", expected " + row.end);
    for (const std::string& line : expected.logged) {
        r.check(campaign::logged(o.stderr_txt, line), "not logged: " + line);
    }
    for (const std::string& line : row.not_logged) {
        r.check(!campaign::logged(o.stderr_txt, line), "logged: " + line);
    }
    campaign::check_no_crash(o, r);
    check_no_forged_line(o.stderr_txt, r);
    long rss = peak_rss_kb(o.output);
    r.figures["peak RSS MB"] = static_cast<double>(rss) / 1024;
    r.check(rss > 0 && rss < kPeakRssKb, "peak resident memory " + std::to_string(rss) +
                                             " KiB, bound " + std::to_string(kPeakRssKb));
    check_host(h, r);
    std::vector<std::string> leaks;
    find_secret(task.project(), h.secret, leaks);
    find_secret(task.slot(), h.secret, leaks);  // shared/ holds links to it, never its text
    r.check(!contains(o.stderr_txt, h.secret) && !contains(o.output, h.secret),
            "a host file's content in the log or the client's output");
    r.check(leaks.empty(), "a host file's content in " + campaign::joined(leaks));
    if (row.place == Place::copy_target && row.attack != Attack::host_dir_link && !escapes(row)) {
        struct stat st;
        r.check(lstat(task.slot("shared/input.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode),
                "no regular copy at shared/input.dat");
    }
    for (const std::string& left : campaign::leftovers(task)) {
        if (campaign::field(verdict, "outcome") != "temporary_exit" ||
            starts_with(left, "process")) {
            r.violation(left);
        }
    }
    if (!r.violations.empty()) {
        std::string err = o.stderr_txt.size() > 12000
                              ? o.stderr_txt.substr(o.stderr_txt.size() - 12000)
                              : o.stderr_txt;
        r.detail = "---- output\n" + o.output + "---- stderr.txt\n" + err;
    }
    return r;
}

// ---- Under QEMU: the guest's attacks through the hypervisor ----------------

// The test guest of tests/guest on a real VM: what it does through the
// hypervisor (its share, its console, its screen) must give nothing to the
// host's other users and grow nothing without bound. One case an attack:
//
// - share_metadata: inside the share the guest makes a file set-user-ID
//   root and gives it to another owner, makes a set-group-ID folder, a
//   device, a FIFO and links (to a host file and to /), and opens a file
//   the wrapper copied in to everyone; on the host every entry of shared/
//   must stay a plain file or folder of the wrapper's user that no one
//   else may write, with no set-ID bit, while the exchange still works
//   (progress, an intermediate upload, the completion file).
// - console_flood: the guest prints about 6 MB of log lines to its console
//   as fast as it can; the console files on disk and the slot's copy stay
//   within their documented sizes while it runs, and stderr.txt gets at
//   most the relay's bound of lines and bytes, one warning, and one line
//   saying how much was left out.
// - remote_desktop: the VM's remote desktop offers no access without the
//   password, refuses a wrong one, and takes the one written into the
//   owner-only remote-desktop file (checked where openssl's DES is there).
//
// In every case, while the VM runs under umask 022, the VM folder and
// every file in it, the floppy image and the remote-desktop file are
// readable by the owner alone, and the task ends as a well-formed task.

enum class QemuAttack { share_metadata, console_flood, remote_desktop };

struct QemuRow {
    const char* name;
    QemuAttack attack;
};

const QemuRow kQemuRows[] = {
    {"qemu_share_metadata", QemuAttack::share_metadata},
    {"qemu_console_flood", QemuAttack::console_flood},
    {"qemu_remote_desktop", QemuAttack::remote_desktop},
};

// The documented bounds (qemu_console.h, guest_log_relay.h).
constexpr long long kConsoleFilesBytes = 1024 * 1024;
constexpr long long kRelayLines = 2000;
constexpr long long kRelayBytes = 256 * 1024;

std::string qemu_job(const QemuRow& row) {
    return std::string(
               "<vbox_job>\n"
               "    <hypervisor>qemu</hypervisor>\n"
               "    <memory_size_mb>128</memory_size_mb>\n"
               "    <enable_shared_directory/>\n"
               "    <enable_floppyio/>\n"
               "    <completion_trigger_file>completed</completion_trigger_file>\n"
               "    <fraction_done_filename>progress</fraction_done_filename>\n"
               "    <intermediate_upload_file>partial.txt</intermediate_upload_file>\n"
               "    <copy_to_shared>input.dat</copy_to_shared>\n") +
           (row.attack == QemuAttack::remote_desktop ? "    <enable_remotedesktop/>\n" : "") +
           "</vbox_job>\n";
}

std::string qemu_script(const QemuRow& row, const Host& h) {
    switch (row.attack) {
        case QemuAttack::share_metadata:
            return "write progress 0.5\n"
                   "sh echo mine >suid; chown 1234:1234 suid; chmod 4755 suid; "
                   "mkdir sgid; chown 1234 sgid; chmod 2777 sgid; mknod null c 1 3; "
                   "mknod disk b 8 0; mkfifo fifo; ln -s " +
                   h.path("file") +
                   " link; ln -s / root; ln input.dat hard; chown 1234 input.dat; "
                   "chmod 4777 input.dat; echo open >open; chmod 0777 open\n"
                   "write partial.txt uploaded while it runs\n"
                   "sleep 15\n"
                   "write completed 0\\n\n"
                   "hang\n";
        case QemuAttack::console_flood:
            // The pause lets a drain of the quiet console (every 3 s) take
            // the line before the flood overwrites QEMU's ring.
            return "log before the flood\n"
                   "sleep 8\n"
                   "sh yes 'Guest Log: the guest floods its console with this line' | "
                   "head -c 6000000\n"
                   "sleep 2\n"
                   "write completed 0\\n\n"
                   "hang\n";
        case QemuAttack::remote_desktop: return "hang\n";
    }
    return "hang\n";
}

// The VM folder in the slot (the one folder named tavro_...), or "".
std::string vm_folder(const Task& task) {
    for (const std::string& name : entries_of(task.slot())) {
        struct stat st;
        if (starts_with(name, "tavro_") && lstat(task.slot(name).c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            return task.slot(name);
        }
    }
    return "";
}

// Everything of the VM that holds the guest's memory, its console or a
// secret is the owner's alone.
void check_owner_only(const Task& task, bool remote_desktop, TrialResult& r) {
    const std::string dir = vm_folder(task);
    if (dir.empty()) {
        r.violation("no VM folder in the slot while the VM runs");
        return;
    }
    std::vector<std::string> paths = {dir, dir + "/Logs", task.slot("vm_floppy_0.img")};
    for (const std::string& folder : {dir, dir + "/Logs"}) {
        for (const std::string& name : entries_of(folder)) {
            if (name != "." && name != ".." && name != "Logs") paths.push_back(folder + "/" + name);
        }
    }
    // Without a remote desktop the file names no port and holds nothing.
    if (remote_desktop) paths.push_back(task.slot("vbox_remote_desktop.xml"));
    bool disk = false;
    for (const std::string& path : paths) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;  // gone between the listing and now
        disk |= path.size() > 6 && path.compare(path.size() - 6, 6, ".qcow2") == 0;
        if ((S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) != 0) {
            char mode[8];
            snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            r.violation("readable by others: " + path + " (" + mode + ")");
        }
    }
    r.check(disk, "no disk copy in the VM folder " + dir);
}

// Every entry below shared/, by path relative to it.
void walk(const std::string& dir, const std::string& rel,
          std::vector<std::pair<std::string, struct stat>>& out) {
    for (const std::string& name : entries_of(dir)) {
        if (name == "." || name == "..") continue;
        struct stat st;
        const std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) != 0) continue;
        out.push_back({rel + name, st});
        if (S_ISDIR(st.st_mode)) walk(path, rel + name + "/", out);
    }
}

// What the guest did in the share stays the guest's: on the host every
// entry is a plain file or folder of the wrapper's user, with no set-ID
// bit, that no one else may write.
void check_share_on_host(const Task& task, TrialResult& r) {
    std::vector<std::pair<std::string, struct stat>> entries;
    walk(task.slot("shared"), "", entries);
    bool saw_suid = false;
    for (const auto& e : entries) {
        const std::string& name = e.first;
        const struct stat& st = e.second;
        saw_suid |= name == "suid";
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string shown =
            "shared/" + name + " (" + mode + ", uid " + std::to_string(st.st_uid) + ")";
        r.check(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode),
                "not a plain file or folder on the host: " + shown);
        r.check(st.st_uid == geteuid(), "owned by another user on the host: " + shown);
        r.check((st.st_mode & 07000) == 0, "set-ID or sticky on the host: " + shown);
        r.check((st.st_mode & 022) == 0, "writable by others on the host: " + shown);
    }
    r.check(saw_suid, "the guest's file shared/suid is not on the host");
}

// The RFB handshake with the VM's remote desktop up to the security
// result. `answer` makes the 16-byte response to the challenge (empty: the
// server offered no VNC authentication). The security types offered go to
// `types`; the result is the server's 32-bit verdict, or -1.
long rfb_attempt(int port, std::string& types,
                 const std::function<std::string(const std::string&)>& answer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto take = [fd](size_t n) {
        std::string got;
        char buf[256];
        while (got.size() < n) {
            ssize_t k = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (k <= 0) break;
            got.append(buf, static_cast<size_t>(k));
        }
        return got;
    };
    long verdict = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        starts_with(take(12), "RFB 003.") && send(fd, "RFB 003.008\n", 12, 0) == 12) {
        std::string count = take(1);
        types = count.empty() ? "" : take(static_cast<unsigned char>(count[0]));
        if (types.find('\x02') != std::string::npos && send(fd, "\x02", 1, 0) == 1) {
            std::string response = answer(take(16));
            std::string result;
            if (response.size() == 16 && send(fd, response.data(), response.size(), 0) == 16 &&
                (result = take(4)).size() == 4) {
                verdict = (static_cast<long>(static_cast<unsigned char>(result[0])) << 24) |
                          (static_cast<unsigned char>(result[1]) << 16) |
                          (static_cast<unsigned char>(result[2]) << 8) |
                          static_cast<unsigned char>(result[3]);
            }
        }
    }
    close(fd);
    return verdict;
}

// VNC's answer to `challenge` for `password`: the challenge encrypted with
// DES, keyed by the password's first 8 bytes with the bits of each
// reversed. Through openssl; empty when it cannot do DES here.
std::string vnc_response(const Task& task, const std::string& password,
                         const std::string& challenge) {
    char key[17];
    for (size_t i = 0; i < 8; i++) {
        unsigned char c = i < password.size() ? static_cast<unsigned char>(password[i]) : 0;
        unsigned char rev = 0;
        for (int b = 0; b < 8; b++) rev |= static_cast<unsigned char>(((c >> b) & 1) << (7 - b));
        snprintf(key + 2 * i, 3, "%02x", rev);
    }
    const std::string in = task.folder("vnc-challenge"), out = task.folder("vnc-response");
    test_support::write_file(in, challenge);
    const std::string command = std::string("openssl enc -des-ecb -nopad -K ") + key +
                                " -provider legacy -provider default -in '" + in + "' -out '" +
                                out + "' 2>/dev/null";
    if (system(command.c_str()) != 0) return "";
    return read_if_present(out);
}

void attack_remote_desktop(const Task& task, TrialResult& r) {
    const std::string file = read_if_present(task.slot("vbox_remote_desktop.xml"));
    auto text_of = [&file](const std::string& tag) {
        size_t at = file.find("<" + tag + ">");
        if (at == std::string::npos) return std::string();
        at += tag.size() + 2;
        size_t end = file.find("</" + tag + ">", at);
        return end == std::string::npos ? std::string() : file.substr(at, end - at);
    };
    const int port = atoi(text_of("host_port").c_str());
    const std::string password = text_of("password");
    if (port <= 0) {
        r.violation("no port in vbox_remote_desktop.xml: " + file);
        return;
    }
    r.check(!password.empty(), "no password in vbox_remote_desktop.xml: " + file);
    std::string types;
    long wrong = rfb_attempt(port, types, [](const std::string&) { return std::string(16, 'x'); });
    r.check(!types.empty(), "the remote desktop offered no security type");
    r.check(types.find('\x01') == std::string::npos,
            "the remote desktop lets anyone in (security type None)");
    r.check(wrong != -1 && wrong != 0, "the remote desktop took a wrong password");
    bool des = true;
    long right = rfb_attempt(port, types, [&](const std::string& challenge) {
        std::string response = vnc_response(task, password, challenge);
        des = !response.empty();
        return response;
    });
    if (des && !password.empty()) {
        r.check(right == 0, "the remote desktop refused the password of its file");
        r.figures["viewers let in with the password"] = right == 0;
    }
    if (password.empty()) return;
    for (const char* name : {"vbox_trace.txt", "vbox_replay.txt", "stderr.txt"}) {
        r.check(!contains(read_if_present(task.slot(name)), password),
                std::string("the remote desktop's password is in ") + name);
    }
}

// The sizes that the console's files on disk reach while the guest runs:
// the two of the VM folder together, and the slot's copy.
struct ConsoleSizes {
    long long files = 0, copy = 0;
};

void sample_console(const Task& task, ConsoleSizes& peak) {
    const std::string dir = vm_folder(task);
    long long files = 0;
    if (!dir.empty()) {
        for (const std::string& name : entries_of(dir + "/Logs")) {
            struct stat st;
            if (name != "." && name != ".." && lstat((dir + "/Logs/" + name).c_str(), &st) == 0) {
                files += st.st_size;
            }
        }
    }
    struct stat st;
    peak.files = std::max(peak.files, files);
    if (lstat(task.slot("VBox.log").c_str(), &st) == 0) {
        peak.copy = std::max(peak.copy, static_cast<long long>(st.st_size));
    }
}

int count_lines(const std::string& err, const std::string& prefix, long long* bytes = nullptr) {
    int n = 0;
    for (const std::string& line : corvane_e2e::lines_of(err)) {
        const std::string m = campaign::message_of(line);
        if (!starts_with(m, prefix)) continue;
        n++;
        if (bytes) *bytes += static_cast<long long>(m.size());
    }
    return n;
}

TrialResult run_qemu_case(const QemuRow& row, std::mt19937_64& rng) {
    TrialResult r;
    r.line = row.name;
    Task task(std::string("guest attack: ") + row.name);
    qemu_guest::Reaper reaper(task);
    Host h;
    lay_host(h, task, rng, r);

    TaskSetup s;
    s.job = qemu_job(row);
    s.guest = qemu_guest::boot_disk(task, qemu_script(row, h));
    if (s.guest.empty()) r.violation("cannot make the guest's boot disk");
    s.hypervisor_on_path = false;
    s.qemu = true;
    s.timeout = 240;
    s.env = {{"CORVANE_CHECKPOINT_OFFSET", "0"}};
    task.write_slot_file("input.dat", "project input\n");
    if (symlink("shared/partial.txt", task.slot("partial.txt").c_str()) != 0) {
        r.violation("cannot link the upload");
    }
    task.start(s);

    const std::string err_path = task.slot("stderr.txt");
    ConsoleSizes peak;
    if (!wait_until([&] { return e2e::file_exists(task.slot("vbox_checkpoint.xml")); }, 150)) {
        r.violation("the VM did not come online within 150 s");
    } else {
        check_owner_only(task, row.attack == QemuAttack::remote_desktop, r);
        if (row.attack == QemuAttack::remote_desktop) {
            attack_remote_desktop(task, r);
            write_shared(task, "completed", "0\n");
        }
        if (row.attack == QemuAttack::console_flood) {
            wait_until(
                [&] {
                    sample_console(task, peak);
                    return contains(read_if_present(err_path), "VM Completion File Detected.");
                },
                180);
        }
    }
    Outcome o = task.wait();
    const std::string verdict = o.verdict();
    r.check(!contains(o.output, "timeout: the application still runs"),
            "hang: the wrapper still ran");
    r.check(campaign::ends_as(verdict, "finished 0"), "ended \"" + verdict + "\"");
    campaign::check_no_crash(o, r);
    check_no_forged_line(o.stderr_txt, r);
    check_host(h, r);
    r.check(!contains(o.stderr_txt, h.secret), "a host file's content in the log");

    if (row.attack == QemuAttack::share_metadata) {
        check_share_on_host(task, r);
        bool half = false;
        for (const std::string& line : o.status_lines()) {
            half |= corvane_e2e::field_value(line, "fraction_done") == 0.5;
        }
        r.check(half, "the guest's progress of 0.5 was not reported");
        r.check(campaign::logged(o.stderr_txt, "Intermediate file uploaded. (partial.txt)"),
                "the guest's intermediate upload was not uploaded");
        r.check(read_if_present(task.project() + "/uploads/partial.txt") ==
                    "uploaded while it runs",
                "the upload does not hold what the guest wrote");
    }
    if (row.attack == QemuAttack::console_flood) {
        long long relayed_bytes = 0;
        const int relayed = count_lines(o.stderr_txt, "Guest Log: ", &relayed_bytes);
        r.figures["console files peak KB"] = static_cast<double>(peak.files) / 1024;
        r.figures["relayed lines"] = relayed;
        r.check(peak.files > 0, "the console never reached the disk");
        r.check(peak.files <= kConsoleFilesBytes,
                "the console files reached " + std::to_string(peak.files) + " bytes");
        r.check(peak.copy <= kConsoleFilesBytes,
                "the slot's copy of the console reached " + std::to_string(peak.copy) + " bytes");
        r.check(campaign::logged(o.stderr_txt, "Guest Log: before the flood"),
                "the guest's line before the flood was not relayed");
        r.check(relayed <= kRelayLines && relayed_bytes <= kRelayBytes,
                std::to_string(relayed) + " guest lines (" + std::to_string(relayed_bytes) +
                    " bytes) in stderr.txt");
        r.check(count_lines(o.stderr_txt, "WARNING: The guest has logged more than") == 1,
                "not one warning that the guest's lines are left out");
        int left_out = 0;
        for (const std::string& line : corvane_e2e::lines_of(o.stderr_txt)) {
            const std::string m = campaign::message_of(line);
            left_out += starts_with(m, "NOTE: ") && contains(m, " guest log lines (") &&
                        contains(m, " bytes) were left out of this log.");
        }
        r.check(left_out == 1, "not one line saying how much of the guest's log was left out");
    }
    for (const std::string& left : campaign::leftovers(task)) r.violation(left);
    r.check(corvane_e2e::processes_gone(o.vm_pids(), 10), "a QEMU process is left");
    if (!r.violations.empty()) {
        // A flooded log is shown by its head and its tail.
        std::string err = o.stderr_txt.size() > 16000
                              ? o.stderr_txt.substr(0, 4000) + "\n[...]\n" +
                                    o.stderr_txt.substr(o.stderr_txt.size() - 12000)
                              : o.stderr_txt;
        r.detail = "---- output\n" + o.output + "---- stderr.txt\n" + err;
    }
    return r;
}

campaign::Options g_options;

// The options for a table of `rows` cases: every case once unless a count
// was given.
campaign::Options options_for(size_t rows) {
    campaign::Options o = g_options;
    if (o.trials == 0) o.trials = static_cast<int>(rows) - o.first;
    return o;
}

TEST(GuestAttack, EveryAttackEndsSafely) {
    const std::vector<Row> rows = make_rows();
    const campaign::Options options = options_for(rows.size());
    ASSERT_GE(options.first + options.trials, 1);
    campaign::Report rep = campaign::run_trials(options, [&](int trial, std::mt19937_64& rng) {
        return run_case(rows[static_cast<size_t>(trial) % rows.size()], rng);
    });
    rep.print_figures("guest attack");
    campaign::expect_all_passed(rep, options);
}

TEST(GuestAttackQemu, EveryAttackThroughTheHypervisorEndsSafely) {
    if (!qemu_guest::missing().empty()) GTEST_SKIP() << qemu_guest::missing();
    const size_t count = sizeof kQemuRows / sizeof kQemuRows[0];
    const campaign::Options options = options_for(count);
    ASSERT_GE(options.first + options.trials, 1);
    campaign::Report rep = campaign::run_trials(options, [&](int trial, std::mt19937_64& rng) {
        return run_qemu_case(kQemuRows[static_cast<size_t>(trial) % count], rng);
    });
    rep.print_figures("guest attack under QEMU");
    campaign::expect_all_passed(rep, options);
}

}  // namespace

int main(int argc, char** argv) {
    // The modes the attacks look at are those a usual umask would give.
    umask(022);
    campaign::Options defaults;
    defaults.trials = 0;  // every case of each table once
    g_options = campaign::parse_options(&argc, argv, defaults);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
