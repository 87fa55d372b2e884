#ifndef CORVANE_VBOXJOB_H
#define CORVANE_VBOXJOB_H

// The job description: the VM's shape and the wrapper's duties for one task,
// read once from the slot file "vbox_job.xml" (usually a link file that the
// client resolves to the project's copy). VBOX_JOB holds the file's values
// and is the base of the VM controller; VBOX_PORT_FORWARD and
// VBOX_INTERMEDIATE_UPLOAD are its repeatable elements. Plain values; one
// thread at a time.

#include <cstdio>
#include <string>
#include <vector>

struct XML_PARSER;

// One host-to-guest TCP port forwarding rule.
struct VBOX_PORT_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    bool is_remote = false;  // listen on every host interface, not loopback only
    int nports = 0;          // in the file only: expand into this many rules

    void clear();
    // Reads the inside of one port_forward element, the parser standing just
    // after its start tag, up to the end tag. 0; -112 (ERR_XML_PARSE) at the
    // end of input, or when the host or the guest port is missing (logged;
    // the values read stay set).
    int parse(XML_PARSER& xp);
};

// One file that the guest may produce for upload while the task runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file;  // relative to the "shared" directory
    bool upload_requested = false;
    bool upload_done = false;

    void clear();
};

// The names of every element a job file may hold at its top level, and
// whether `name` is one of them.
std::vector<std::string> vbox_job_elements();
bool is_job_element(const char* name);

// The word of `words` that `word` most likely misspells: the nearest by
// single-character edits (case ignored), within a third of the word's
// length. "" when none is that near, or when `word` is one of them.
std::string nearest_word(const std::string& word, const std::vector<std::string>& words);

class VBOX_JOB {
public:
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_tuvo_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_hulm;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;  // seconds; 0 for no limit
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;  // seconds
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_uploads;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;
    std::string hypervisor;  // "auto", "virtualbox" or "qemu"; read early by the driver
    // What parse() found wrong, each logged once as a WARNING: the names of
    // unknown elements, and those of numeric elements whose value is not a
    // number (left at their earlier value).
    std::vector<std::string> unknown_elements;
    std::vector<int> unknown_element_lines;  // the line of each, from 1
    std::vector<std::string> bad_values;
    bool job_duration_given;  // the file holds a <job_duration> element
    // Why parse() gave -112, for the task's last line: where the document
    // is broken and which tag is at fault. Empty after a good parse.
    std::string parse_error;

    VBOX_JOB();

    // Sets every scalar and string to its default and empties port_forwards
    // and intermediate_uploads; copy_to_shared and trickle_trigger_files are
    // kept, since only the one parse of the task fills them.
    void clear();

    // Reads the slot's "vbox_job.xml" (through its link file, if any) into
    // the record, adding to what it holds. 0; -108 (ERR_FOPEN, logged with
    // the resolved path) when it cannot be opened, the record unchanged;
    // -112 (ERR_XML_PARSE) when the root is not vbox_job or the input ends
    // before its end tag, the values read so far staying set.
    int parse();
    // The same on an open stream holding the whole document (not closed).
    int parse(FILE* f);
    // The inside of the vbox_job element, the parser standing just after its
    // start tag, up to the end tag. 0 or -112.
    int parse(XML_PARSER& xp);

    // The first value of the job that no hypervisor can run as given, as
    // the text of a job error that names the element and what to write
    // instead: a duration that is not above zero, a trigger file that the
    // guest cannot write without the shared directory (naming an unknown
    // element that misspells it). "" when there is none.
    std::string mistake() const;

private:
    bool parse_number_element(XML_PARSER& xp, std::vector<std::string>& reported);
    bool parse_scalar(XML_PARSER& xp);
    bool parse_list_item(XML_PARSER& xp);
    void add_port_forward(const VBOX_PORT_FORWARD& rule);
};

#endif
