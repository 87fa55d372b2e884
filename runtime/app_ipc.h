#ifndef TAVRO_APP_IPC_H
#define TAVRO_APP_IPC_H

// APP_INIT_DATA: what the client tells the application in the slot's
// "init_data.xml" before it starts it: who and where it is (project, user,
// host, work unit, slot), the resources the task may use, the credit and
// progress figures it may show, the shared-memory key, and the host
// description, proxy settings and global preferences. parse_init_data_file
// reads the file into the record and write_init_data_file writes it in the
// same format.
//
// The record owns project_preferences, a heap text from malloc (or null):
// clear, assignment and the destructor release it, and every copy gets a
// copy of its own. Everything else is held by value. One thread at a time
// per record.
//
// The file comes from outside the application: any bytes give a parsed
// record or an error, texts are cut to their arrays, and no message of the
// reader shows the content of an element (which could be the authenticator
// or a proxy password).

#include <cstdio>

#include "hostinfo.h"
#include "prefs.h"
#include "proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The whole project_preferences element as read, start and end tags
    // included; null for none. Owned (malloc).
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char tavro_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;  // seconds
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;      // bytes
    double rsc_disk_bound;        // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;
    int gpu_opencl_dev_index;
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds
    int shm_key;               // -1: the memory-mapped file; else a System V key
    double wu_cpu_time;        // seconds used by earlier runs of the task

    // A cleared record.
    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
    ~APP_INIT_DATA();

    // Every number 0 (gpu_device_num and gpu_opencl_dev_index -1), every
    // flag false, every text empty, no project_preferences; the host
    // description and proxy settings cleared (the coprocessors with them)
    // and the preferences at their defaults.
    void clear();
    // Makes this record a copy of `other`, with a project_preferences text of
    // its own (none when it cannot be allocated); the text this record held
    // is released. Copying a record onto itself changes nothing.
    void copy(const APP_INIT_DATA& other);
};

// Writes the record as an app_init_data element to `f`. Returns 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Reads an app_init_data document from `f` (at its start) into `aid`,
// which is cleared first once the start tag is found. 0; -112
// (ERR_XML_PARSE) when the start tag is missing (the record unchanged) or
// the input ends before the end tag (the fields read so far set); the
// error of the global preferences or of the project_preferences copy
// (-112, -101). The problems met are reported on standard error.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

#endif
