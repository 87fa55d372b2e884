#ifndef CORVANE_CORVANE_GUEST_FILES_H
#define CORVANE_CORVANE_GUEST_FILES_H

// The files through which the job inside the VM talks to the wrapper. The
// guest writes them into the slot's "shared" directory, named by the job
// description: its progress, a request to end the task (the completion
// trigger), a request for a temporary exit, trickle messages and files to
// upload while the task runs. In the other direction the wrapper writes the
// task's context once per launch onto the floppy image.
//
// Every path is relative to the current directory, which is the slot. None
// of these functions ends the task or reports an error to its caller: a
// trigger file that cannot be read counts as empty, a failed trickle or
// upload is logged. Main thread only.

#include <string>

#include "vboxjob.h"
#include "vm_controller.h"

struct APP_INIT_DATA;

// The most the floppy carries to the guest; longer content is cut there.
constexpr size_t FLOPPY_CONTENT_LIMIT = 14334;

// Sets `fraction_done` to the last number found in the final 32 bytes of the
// progress file, held between 0 and 1 (0 when there is none). A file that
// cannot be opened leaves it unchanged.
void read_fraction_done(double& fraction_done, VBOX_JOB& job);

// The completion trigger named by the job exists in "shared" (never for an
// empty name).
bool completion_file_exists(VBOX_JOB& job);
// Line 1 gives the status reduced to 0 or 1, line 2 the notice flag (left
// as it was when the line is missing), the rest the message, line feeds
// included. A file that cannot be opened gives status 0 and no message.
void read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_JOB& job);

// The same two for the temporary exit trigger; line 1 is the delay in
// seconds, 0 when the file cannot be read.
bool temporary_exit_file_exists(VBOX_JOB& job);
void read_temporary_exit_file_info(int& delay, bool& is_notice, std::string& message,
                                   VBOX_JOB& job);
void delete_temporary_exit_trigger_file(VBOX_JOB& job);

// Sends each trickle trigger file present as a trickle-up message whose
// variety is the file's name, and removes it, sent or not.
void check_trickle_triggers(VBOX_JOB& job);
// Asks the client to upload each intermediate file once it exists, and
// marks it done when the client reports it uploaded (or the request failed).
void check_intermediate_uploads(VBOX_JOB& job);

// Before the task ends: sends every trickle trigger file present and asks
// for every intermediate upload present and not yet asked for, then waits
// a few seconds at most (not without a client) until the runtime has told
// the client and the client has confirmed the uploads. What cannot be sent
// is logged as dropped, with its name.
void flush_guest_messages(VBOX_JOB& job);

// The floppy content for this job: the six user lines when the job wants
// that format, else the whole of the slot's "init_data.xml" ("" with `ok`
// false when it cannot be read). Not cut to the floppy's size.
std::string floppy_content(const APP_INIT_DATA& init_data, const VBOX_JOB& job, bool& ok);
// Writes the floppy content when the job enables the floppy; content beyond
// FLOPPY_CONTENT_LIMIT is dropped with a warning naming how many bytes
// (none when the VM has no channel this run, so nothing is written at all).
void set_floppy_image(APP_INIT_DATA& init_data, VM_CONTROLLER& vm);

#endif
