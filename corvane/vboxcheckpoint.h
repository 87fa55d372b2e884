#ifndef CORVANE_VBOXCHECKPOINT_H
#define CORVANE_VBOXCHECKPOINT_H

// The progress of a task across restarts, kept in the slot file
// "vbox_checkpoint.xml": elapsed and CPU time at the last checkpoint and the
// two host ports the VM was given. Writing also leaves, once per slot,
// "vbox_webapi.xml" and "vbox_remote_desktop.xml" for other programs. All
// files live in the current directory, which is the slot. The checkpoint is
// replaced atomically: a reader (or a restart after a crash) finds either
// the previous or the new complete file. Plain value; one thread at a time.

#include <cstdio>

struct XML_PARSER;

class VBOX_CHECKPOINT {
public:
    double elapsed_time;
    double cpu_time;
    int webapi_port;          // 0 for none
    int remote_desktop_port;  // 0 for none

    // The temporary file that every write in the slot goes through. A writer
    // killed mid-write leaves at most this one behind; the next write
    // replaces it.
    static constexpr const char* temp_file = "vbox_checkpoint.xml.tmp";

    VBOX_CHECKPOINT();
    ~VBOX_CHECKPOINT();
    void clear();

    // Reads "vbox_checkpoint.xml" into the record without clearing it first:
    // fields the file does not name keep their values. 0; -108 (ERR_FOPEN)
    // when there is no file; -112 (ERR_XML_PARSE) when the root is not
    // vbox_checkpoint or the input ends early, the values read staying set.
    int parse();
    // The same on an open stream holding the whole document (not closed).
    int parse(FILE* f);
    // The inside of the vbox_checkpoint element, the parser standing just
    // after its start tag. 0 or -112.
    int parse(XML_PARSER& xp);

    // Replaces "vbox_checkpoint.xml" with the current fields, and creates each
    // port file that does not exist yet. 0, or the first failure: -108
    // (ERR_FOPEN) the temporary file cannot be created, -105 (ERR_FWRITE),
    // -217 (ERR_FSYNC), -109 (ERR_RENAME). After a failure the previous
    // checkpoint is intact and no temporary file remains.
    int write();
    // Stores the two times, then write(); write's result.
    int update(double elapsed_time, double cpu_time);
};

#endif
