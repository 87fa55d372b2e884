#include "corvane_guest_files.h"

#include <sys/types.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api.h"
#include "app_ipc.h"
#include "error_numbers.h"
#include "filesys.h"
#include "shared_dir.h"
#include "slot_files.h"
#include "str_util.h"
#include "util.h"
#include "vboxlogging.h"

namespace {

constexpr const char* kInitDataFile = "init_data.xml";
constexpr size_t kTriggerPiece = 1023;  // trigger files are read in pieces of this size

bool is_present(const std::string& name, GuestFileKind kind) {
    return !name.empty() && shared_look(name, kind) == GuestFileLook::file;
}

// Takes the next piece of a line from `text` at `pos`: characters up to and
// including the line feed, at most kTriggerPiece of them. Zero bytes are
// kept. False at the end of the text when nothing was taken.
bool read_piece(const std::string& text, size_t& pos, std::string& piece) {
    piece.clear();
    while (piece.size() < kTriggerPiece && pos < text.size()) {
        char c = text[pos++];
        piece.push_back(c);
        if (c == '\n') break;
    }
    return !piece.empty();
}

// The integer at the start of a line, read as atoi reads it (blanks, a
// sign, digits, and nothing after them counts), but held within int rather
// than wrapped: a status of 4294967296 must not read as success, nor a
// delay of 4294967896 seconds as 600.
int leading_int(const std::string& line) {
    long long value = strtoll(line.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// The common reading of the completion and temporary exit triggers: line 1
// (its integer), line 2 (the notice flag, set only when the line is there)
// and all further lines joined as they stand. A file that cannot be read
// gives 0 and no message.
void read_trigger_file(const std::string& name, GuestFileKind kind, int& first, bool& is_notice,
                       std::string& message) {
    first = 0;
    message.clear();
    std::string text;
    if (name.empty() || !shared_read(name, kind, text)) return;
    size_t pos = 0;
    std::string piece;
    if (read_piece(text, pos, piece)) {
        first = leading_int(piece);
        if (read_piece(text, pos, piece)) {
            is_notice = leading_int(piece) != 0;
            while (read_piece(text, pos, piece)) message += piece;
        }
    }
}

std::string formatted(const char* format, double value) {
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

namespace {

// The last number of a progress file's tail, held between 0 and 1; 0
// without any number.
double parse_progress_tail(const std::string& tail) {
    double value = 0;
    size_t pos = 0;
    while (pos < tail.size()) {
        size_t nl = tail.find('\n', pos);
        std::string line = tail.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? tail.size() : nl + 1;
        double number;
        // "nan" converts too, but is no progress: it would pass every
        // comparison below and reach the client. An infinity is held at 0 or 1.
        if (sscanf(line.c_str(), "%lf", &number) == 1 && !std::isnan(number)) value = number;
    }
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    return value;
}

// The progress file as last read: which file, its stamp and its value, so
// that a pass reads it only when it changed. Main thread only.
struct PROGRESS_MEMORY {
    std::string name;
    SHARED_STAMP stamp;
    double value = 0;
};

PROGRESS_MEMORY& progress_memory() {
    static PROGRESS_MEMORY memory;
    return memory;
}

}  // namespace

void read_fraction_done(double& fraction_done, VBOX_JOB& job) {
    // An empty name would be the shared directory itself.
    if (job.fraction_done_filename.empty()) return;
    PROGRESS_MEMORY& memory = progress_memory();
    if (memory.name != job.fraction_done_filename) {
        memory = PROGRESS_MEMORY();
        memory.name = job.fraction_done_filename;
    }
    std::string tail;
    switch (shared_read_changed(memory.name, GuestFileKind::progress, memory.stamp, tail)) {
        case SharedChange::missing: return;
        case SharedChange::unchanged: break;
        case SharedChange::read: memory.value = parse_progress_tail(tail); break;
    }
    fraction_done = memory.value;
}

bool completion_file_exists(VBOX_JOB& job) {
    return is_present(job.completion_trigger_file, GuestFileKind::completion);
}

void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_JOB& job) {
    int status = 0;
    read_trigger_file(job.completion_trigger_file, GuestFileKind::completion, status, is_notice,
                      message);
    exit_code = status != 0 ? 1 : 0;
}

bool temporary_exit_file_exists(VBOX_JOB& job) {
    return is_present(job.temporary_exit_trigger_file, GuestFileKind::temporary_exit);
}

void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   VBOX_JOB& job) {
    read_trigger_file(job.temporary_exit_trigger_file, GuestFileKind::temporary_exit, delay,
                      is_notice, message);
}

void delete_temporary_exit_trigger_file(VBOX_JOB& job) {
    // An empty name would address the shared directory itself.
    if (job.temporary_exit_trigger_file.empty()) return;
    shared_delete(job.temporary_exit_trigger_file);
}

void check_trickle_triggers(VBOX_JOB& job) {
    for (const std::string& name : job.trickle_trigger_files) {
        if (name.empty()) continue;
        const std::string shown = log_escaped(name);
        GuestFileLook look = shared_look(name, GuestFileKind::trickle);
        if (look == GuestFileLook::refused) {
            // Refused and removed (or left where it cannot be) with its warning.
            vboxlog_msg("ERROR: can't read trickle trigger file %s", shown.c_str());
        }
        if (look != GuestFileLook::file) continue;
        vboxlog_msg("Reporting a trickle. (%s)", shown.c_str());
        std::string text;
        if (!shared_read(name, GuestFileKind::trickle, text)) {
            vboxlog_msg("ERROR: can't read trickle trigger file %s", shown.c_str());
        } else {
            std::string variety = name;
            int retval = tavro_send_trickle_up(&variety[0], &text[0]);
            if (retval) {
                vboxlog_msg("tavro_send_trickle_up() failed: %s (%d)", tavroerror(retval), retval);
                vboxlog_msg("WARNING: The trickle message %s was dropped.", name.c_str());
            }
        }
        // Removed sent or not, so that each trigger is handled once; the
        // guest writes it again for its next message.
        shared_delete(name);
    }
}

void check_intermediate_uploads(VBOX_JOB& job) {
    for (VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_uploads) {
        // Only a regular file of the shared folder is offered: the client
        // would copy whatever a link there points to.
        if (!is_present(upload.file, GuestFileKind::upload)) continue;
        const std::string shown = log_escaped(upload.file);
        if (!upload.upload_requested && !upload.upload_done) {
            vboxlog_msg("Reporting an intermediate file. (%s)", shown.c_str());
            std::string name = upload.file;
            int retval = tavro_upload_file(name);
            if (retval) {
                vboxlog_msg("tavro_upload_file() failed: %s", tavroerror(retval));
                upload.upload_done = true;
            } else {
                upload.upload_requested = true;
            }
        }
        if (upload.upload_requested && !upload.upload_done) {
            std::string name = upload.file;
            if (tavro_upload_status(name) == 0) {
                vboxlog_msg("Intermediate file uploaded. (%s)", shown.c_str());
                upload.upload_done = true;
            }
        }
    }
}

void flush_guest_messages(VBOX_JOB& job) {
    check_trickle_triggers(job);
    check_intermediate_uploads(job);
    if (tavro_is_standalone()) return;
    // Long enough for the timer thread's tick and a client that answers
    // within a second or two; short enough not to hold up the end.
    constexpr double kFlushWait = 5;
    const double deadline = tavro_monotonic_time() + kFlushWait;
    auto unconfirmed = [&job] {
        for (const VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_uploads) {
            if (upload.upload_requested && !upload.upload_done) return true;
        }
        return false;
    };
    while ((tavro_messages_pending() || unconfirmed()) && tavro_monotonic_time() < deadline) {
        tavro_sleep(0.1);
        check_intermediate_uploads(job);
    }
    for (const VBOX_INTERMEDIATE_UPLOAD& upload : job.intermediate_uploads) {
        if (upload.upload_requested && !upload.upload_done) {
            vboxlog_msg(
                "WARNING: The upload of %s was asked for but not confirmed before the "
                "end.",
                upload.file.c_str());
        }
    }
}

std::string floppy_content(const APP_INIT_DATA& init_data, const VBOX_JOB& job, bool& ok) {
    ok = true;
    if (job.enable_tuvo_dataformat) {
        std::string content;
        content += std::string("TAVRO_USERNAME=") + init_data.user_name + "\n";
        content += std::string("TAVRO_AUTHENTICATOR=") + init_data.authenticator + "\n";
        content += "TAVRO_USERID=" + std::to_string(init_data.userid) + "\n";
        content += "TAVRO_HOSTID=" + std::to_string(init_data.hostid) + "\n";
        content +=
            "TAVRO_USER_TOTAL_CREDIT=" + formatted("%.17g", init_data.user_total_credit) + "\n";
        content +=
            "TAVRO_HOST_TOTAL_CREDIT=" + formatted("%.17g", init_data.host_total_credit) + "\n";
        return content;
    }
    std::string content;
    if (read_file_string(kInitDataFile, content)) {
        ok = false;
        content.clear();
    }
    return content;
}

void set_floppy_image(APP_INIT_DATA& init_data, VM_CONTROLLER& vm) {
    if (!vm.job().enable_floppyio) return;
    bool ok;
    std::string content = floppy_content(init_data, vm.job(), ok);
    if (!ok) vboxlog_msg("WARNING: Cannot write init_data.xml to floppy abstration device");
    // Only a channel in use carries anything; a VM registered again from
    // its definition has none, and then nothing is dropped either.
    if (vm.floppy_in_use() && content.size() > FLOPPY_CONTENT_LIMIT) {
        vboxlog_msg(
            "WARNING: The floppy carries at most %lu bytes; %lu bytes of the task's "
            "context were dropped.",
            static_cast<unsigned long>(FLOPPY_CONTENT_LIMIT),
            static_cast<unsigned long>(content.size() - FLOPPY_CONTENT_LIMIT));
        content.resize(FLOPPY_CONTENT_LIMIT);
    }
    vm.write_floppy(content);
}
